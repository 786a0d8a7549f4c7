"""Damaged ZIP packages are refused by every package reader and regenerator with the
library's own error naming the file (mutated packages found these)."""

from __future__ import annotations

import io
import struct
import zipfile
from pathlib import Path

import pytest

import movra
import movra.parse.write.regen as regen
from movra.data.structure import BaseStructure, Data
from movra.office.errors import OfficeError

ROOT = Path(__file__).parents[2]
SAMPLES = {
    "docx": ROOT / "examples" / "samples" / "letter.docx",
    "pptx": ROOT / "tests" / "office" / "fixtures" / "txt-text.pptx",
    "idml": ROOT / "tests" / "data" / "idml" / "interview.idml",
}
# A member each reader leaves unopened (regeneration copies it).
UNREAD = {"xlsx": "_rels/.rels", "docx": "docProps/app.xml", "pptx": "docProps/app.xml"}


def sample(kind: str, tmp_path: Path) -> bytes:
    if kind == "xlsx":
        path = tmp_path / "seed.xlsx"
        document = BaseStructure("en", "fr", {"k": Data(source="x")})
        movra.write.xlsx(document, str(path))
        return path.read_bytes()
    return SAMPLES[kind].read_bytes()


def directory_offset_raised(data: bytes, name: str) -> bytes:
    damaged = bytearray(data)
    at = damaged.rfind(b"PK\x05\x06")
    offset = struct.unpack_from("<I", damaged, at + 16)[0]
    struct.pack_into("<I", damaged, at + 16, offset + 0x54B8_0000)
    return bytes(damaged)


def version_needed(data: bytes, name: str) -> bytes:
    damaged = bytearray(data)
    at = damaged.find(b"PK\x01\x02")
    while at >= 0:
        struct.pack_into("<H", damaged, at + 6, 0xC0)  # "19.2"
        at = damaged.find(b"PK\x01\x02", at + 4)
    return bytes(damaged)


def local_header_broken(data: bytes, name: str) -> bytes:
    damaged = bytearray(data)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        names = archive.namelist()
        victim = UNREAD.get(name) if UNREAD.get(name) in names else names[-1]
        at = archive.getinfo(victim).header_offset
    damaged[at : at + 4] = b"PX\x03\x04"
    return bytes(damaged)


DAMAGE = {
    "directory-offset": directory_offset_raised,
    "version-needed": version_needed,
    "local-header": local_header_broken,
}


def read(kind: str, path: Path) -> BaseStructure:
    return getattr(movra.parse, kind)(str(path), "en", "fr", progress=False)


@pytest.mark.parametrize("damage", DAMAGE.values(), ids=DAMAGE.keys())
@pytest.mark.parametrize("kind", ["xlsx", "docx", "pptx", "idml"])
def test_a_damaged_package_is_refused_naming_it(tmp_path, kind, damage):
    original = sample(kind, tmp_path)
    good = tmp_path / f"good.{kind}"
    good.write_bytes(original)
    path = tmp_path / f"damaged.{kind}"
    path.write_bytes(damage(original, kind))
    expected = (ValueError, OfficeError)
    try:
        document = read(kind, path)
    except expected as error:
        assert str(path) in str(error)
        return
    # What the reader leaves unopened, regeneration copies: it fails there.
    assert damage is local_header_broken
    for unit in document.data.values():
        unit.target = "T"
    keywords = {"target_locale": "fr"} if kind in ("docx", "pptx") else {}
    output = tmp_path / f"out.{kind}"
    with pytest.raises(expected, match=str(path)):
        getattr(regen, kind)(document, str(path), str(output), **keywords)
    assert not output.exists()


def test_the_damage_error_is_still_the_zipfile_error(tmp_path):
    path = tmp_path / "plain.idml"
    path.write_bytes(b"PK\x03\x04 not really")
    with pytest.raises(zipfile.BadZipFile) as raised:
        read("idml", path)
    assert isinstance(raised.value, ValueError) and str(path) in str(raised.value)
