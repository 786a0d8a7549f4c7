"""Packed ZIP records: what `zipfile` reads back and writes from them is what it does from its own."""

from __future__ import annotations

import io
import zipfile

import pytest

from movra.io.zip_entries import ZipEntries, compact_writer, open_packed


def _slots(info: zipfile.ZipInfo) -> dict[str, object]:
    return {name: getattr(info, name, "<unset>") for name in zipfile.ZipInfo.__slots__}


def _info(name: str, **fields: object) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, (2024, 2, 29, 23, 59, 58))
    info.header_offset = info.CRC = 0
    for field, value in fields.items():
        setattr(info, field, value)
    return info


# Members as a package holds them: names in UTF-8 and cp437, a directory, a comment,
# an extra field, another compression, attributes.
MEMBERS = [
    (_info("mimetype"), b"application/vnd.adobe.indesign-idml-package"),
    (_info("Stories/"), b""),
    (_info("Stories/Story_é€.xml", comment=b"note", compress_type=zipfile.ZIP_DEFLATED), b"<a/>"),
    (_info("x", extra=b"\x99\x99\x02\x00ab", external_attr=0o644 << 16), b"x" * 1000),
    (_info("caf\x82", flag_bits=0), b"cp437"),
]


def _package(packed: bool) -> bytes:
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", allowZip64=True) as archive:
        if packed:
            compact_writer(archive)
        archive.comment = b"package"
        for info, data in MEMBERS:
            with archive.open(info, "w") as member:
                member.write(data)
    return buffer.getvalue()


def test_a_writer_with_packed_records_writes_the_same_archive():
    assert _package(packed=True) == _package(packed=False)


def test_records_read_packed_come_back_whole_and_open_their_members():
    data = _package(packed=False)
    with zipfile.ZipFile(io.BytesIO(data)) as plain, open_packed(io.BytesIO(data)) as packed:
        entries = packed.infolist()
        assert isinstance(entries, ZipEntries)
        assert len(entries) == len(MEMBERS)
        # Iterated twice: the records stay.
        for _ in range(2):
            rebuilt = list(entries)
            assert [_slots(info) for info in rebuilt] == [_slots(i) for i in plain.infolist()]
        assert [packed.read(info) for info in rebuilt] == [data for _, data in MEMBERS]


def test_zip64_sizes_and_offsets_survive_packing():
    info = _info("big", file_size=2**33 + 5, compress_size=2**32 + 1, header_offset=2**34, CRC=7)
    info._raw_time = 0xBF7D
    (rebuilt,) = ZipEntries([info])
    assert _slots(rebuilt) == _slots(info)


@pytest.mark.parametrize(
    ("names", "expected"),
    [
        pytest.param(["b", "a", "c"], ["a", "b", "c"], id="sorted"),
        pytest.param(["Stories/b", "x", "Stories/a"], ["Stories/a", "Stories/b"], id="chosen"),
        pytest.param(["x"], [], id="none"),
        pytest.param(["é", "e", "ü"], ["e", "é", "ü"], id="code-point-order"),
    ],
)
def test_records_sorted_by_name_keep_only_those_chosen(names, expected):
    infos = [_info(name, comment=name.encode()) for name in names]
    keep = (lambda name: name.startswith("Stories/")) if "x" in names else (lambda name: True)
    chosen = list(ZipEntries(infos).sorted_by_name(keep))
    assert [info.filename for info in chosen] == expected
    assert [info.comment for info in chosen] == [name.encode() for name in expected]
