"""Small ZIP packages for the Office package tests, and central-directory patches."""

from __future__ import annotations

import io
import struct
import subprocess
import warnings
import zipfile
import zlib
from collections.abc import Iterable, Mapping
from pathlib import Path
from typing import Any

FIXTURES = Path(__file__).resolve().parent / "fixtures"

REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
OFFICE_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PRESENTATION_NS = "http://schemas.openxmlformats.org/presentationml/2006/main"
CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types"

DOCX_MAIN = "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"
PPTX_MAIN = "application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"

CONTENT_TYPES_XML = (
    f'<Types xmlns="{CT_NS}"><Default Extension="xml" ContentType="application/xml"/></Types>'
)

Members = Mapping[str, str | bytes] | Iterable[tuple[str, str | bytes]]


def zip_bytes(members: Members, *, compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    """An archive holding the members in the given order (a repeated name is written twice)."""
    pairs = members.items() if isinstance(members, Mapping) else members
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in pairs:
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            if isinstance(data, str):
                data = data.encode()
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")  # a repeated name is written on purpose
                archive.writestr(info, data)
    return buffer.getvalue()


def open_zip(data: bytes) -> zipfile.ZipFile:
    return zipfile.ZipFile(io.BytesIO(data))


def _central_entries(data: bytes) -> Iterable[tuple[int, str]]:
    """(offset, raw name decoded as latin-1) of each central-directory header."""
    position = data.find(b"PK\x01\x02")
    while position >= 0:
        name_length, extra_length, comment_length = struct.unpack_from("<HHH", data, position + 28)
        name = data[position + 46 : position + 46 + name_length].decode("latin-1")
        yield position, name
        position = data.find(
            b"PK\x01\x02", position + 46 + name_length + extra_length + comment_length
        )


def _patch(data: bytes, name: str, offset: int, fmt: str, value: int) -> bytes:
    out = bytearray(data)
    for position, raw in _central_entries(data):
        if raw == name:
            struct.pack_into(fmt, out, position + offset, value)
            return bytes(out)
    raise KeyError(name)


def set_flag_bits(data: bytes, name: str, bits: int) -> bytes:
    """The archive with `bits` set in the central-directory flag of entry `name`."""
    for position, raw in _central_entries(data):
        if raw == name:
            (flags,) = struct.unpack_from("<H", data, position + 8)
            return _patch(data, name, 8, "<H", flags | bits)
    raise KeyError(name)


def nul_in_names(data: bytes) -> bytes:
    """The archive with every "|" of its entry names (local and central records) made NUL."""
    out = bytearray(data)
    for signature, name_at in ((b"PK\x03\x04", 26), (b"PK\x01\x02", 28)):
        position = data.find(signature)
        while position >= 0:
            (length,) = struct.unpack_from("<H", data, position + name_at)
            start = position + name_at + (4 if signature == b"PK\x03\x04" else 18)
            out[start : start + length] = data[start : start + length].replace(b"|", b"\0")
            position = data.find(signature, position + 4)
    return bytes(out)


def unicode_path_zip(stored: str, unicode_name: str) -> bytes:
    """A package with one entry stored as `stored` and a Unicode path field naming it
    `unicode_name` (which Python's ZIP reader then reports as its name)."""
    raw = unicode_name.encode()
    field = struct.pack("<HHBL", 0x7075, 5 + len(raw), 1, zlib.crc32(stored.encode())) + raw
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("[Content_Types].xml", CONTENT_TYPES_XML)
        info = zipfile.ZipInfo(stored)
        info.extra = field
        archive.writestr(info, "<a/>")
    return buffer.getvalue()


def set_sizes(
    data: bytes, name: str, *, compressed: int | None = None, uncompressed: int | None = None
) -> bytes:
    """The archive with the central-directory sizes of `name` replaced (32-bit values)."""
    if compressed is not None:
        data = _patch(data, name, 20, "<L", compressed)
    if uncompressed is not None:
        data = _patch(data, name, 24, "<L", uncompressed)
    return data


def zip64_sizes_zip(entries: Iterable[tuple[str, int, int]]) -> bytes:
    """An archive whose entries declare the given (name, compressed, uncompressed) sizes
    through Zip64 extra fields; the members themselves are empty."""
    entries = list(entries)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for name, compressed, uncompressed in entries:
            info = zipfile.ZipInfo(name)
            info.extra = struct.pack("<HHQQ", 0x0001, 16, uncompressed, compressed)
            archive.writestr(info, b"")
    data = buffer.getvalue()
    for name, _, _ in entries:
        data = set_sizes(data, name, compressed=0xFFFFFFFF, uncompressed=0xFFFFFFFF)
    return data


# ---------------------------------------------------------------------------
# Presentation parts


def rel_type(suffix: str) -> str:
    return OFFICE_REL_NS + suffix


def rels_xml(*relationships: tuple[str, ...] | str) -> str:
    """A relationships part. Each relationship is (Id, type suffix, Target[, TargetMode]),
    or a raw XML text inserted as it stands."""
    body = []
    for relationship in relationships:
        if isinstance(relationship, str):
            body.append(relationship)
            continue
        identifier, suffix, target, *mode = relationship
        extra = f' TargetMode="{mode[0]}"' if mode else ""
        body.append(
            f'<Relationship Id="{identifier}" Type="{rel_type(suffix)}" Target="{target}"{extra}/>'
        )
    return f'<Relationships xmlns="{REL_NS}">{"".join(body)}</Relationships>'


def presentation_xml(*relationship_ids: str | None) -> str:
    """A presentation part listing slide entries with these r:id values (None: no id)."""
    entries = []
    for index, rid in enumerate(relationship_ids):
        reference = "" if rid is None else f' r:id="{rid}"'
        entries.append(f'<p:sldId id="{256 + index}"{reference}/>')
    return (
        f'<p:presentation xmlns:p="{PRESENTATION_NS}" xmlns:r="{OFFICE_REL_NS}">'
        f"<p:sldIdLst>{''.join(entries)}</p:sldIdLst></p:presentation>"
    )


def slide_xml(show: str | None = None) -> str:
    attribute = "" if show is None else f' show="{show}"'
    return f'<p:sld xmlns:p="{PRESENTATION_NS}"{attribute}><p:cSld/></p:sld>'


def part_xml(root: str = "p:root") -> str:
    return f'<{root} xmlns:p="{PRESENTATION_NS}"/>'


def pptx_content_types() -> str:
    return (
        f'<Types xmlns="{CT_NS}"><Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/ppt/presentation.xml" ContentType="{PPTX_MAIN}"/></Types>'
    )


def deck(
    *,
    hidden: Iterable[int] = (),
    order: Iterable[int] = (1, 2, 3),
) -> dict[str, str]:
    """Three slides with notes, layouts, masters, comments, charts and diagram data.

    slide1: layout1, notesSlide1, comment1, chart1, data1
    slide2: layout2, notesSlide2, comment2, chart2, data2
    slide3: layout1
    layout1 and layout2: master1; layout3 and master2 are referenced by nothing.
    notesSlide1 and notesSlide2: notesMaster1.
    """
    hidden = set(hidden)
    members: dict[str, str] = {
        "[Content_Types].xml": pptx_content_types(),
        "_rels/.rels": rels_xml(("rId1", "/officeDocument", "ppt/presentation.xml")),
        "ppt/presentation.xml": presentation_xml(*(f"rId{n}" for n in order)),
        "ppt/_rels/presentation.xml.rels": rels_xml(
            *((f"rId{n}", "/slide", f"slides/slide{n}.xml") for n in (1, 2, 3)),
            ("rId9", "/slideMaster", "slideMasters/slideMaster1.xml"),
        ),
        "ppt/slides/_rels/slide1.xml.rels": rels_xml(
            ("rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"),
            ("rId2", "/notesSlide", "../notesSlides/notesSlide1.xml"),
            ("rId3", "/comments", "../comments/comment1.xml"),
            ("rId4", "/chart", "../charts/chart1.xml"),
            ("rId5", "/diagramData", "../diagrams/data1.xml"),
        ),
        "ppt/slides/_rels/slide2.xml.rels": rels_xml(
            ("rId1", "/slideLayout", "../slideLayouts/slideLayout2.xml"),
            ("rId2", "/notesSlide", "../notesSlides/notesSlide2.xml"),
            ("rId3", "/comments", "../comments/comment2.xml"),
            ("rId4", "/chart", "../charts/chart2.xml"),
            ("rId5", "/diagramData", "../diagrams/data2.xml"),
        ),
        "ppt/slides/_rels/slide3.xml.rels": rels_xml(
            ("rId1", "/slideLayout", "../slideLayouts/slideLayout1.xml"),
        ),
        "ppt/slideLayouts/_rels/slideLayout1.xml.rels": rels_xml(
            ("rId1", "/slideMaster", "../slideMasters/slideMaster1.xml"),
        ),
        "ppt/slideLayouts/_rels/slideLayout2.xml.rels": rels_xml(
            ("rId1", "/slideMaster", "../slideMasters/slideMaster1.xml"),
        ),
        "ppt/notesSlides/_rels/notesSlide1.xml.rels": rels_xml(
            ("rId1", "/notesMaster", "../notesMasters/notesMaster1.xml"),
            ("rId2", "/slide", "../slides/slide1.xml"),
        ),
        "ppt/notesSlides/_rels/notesSlide2.xml.rels": rels_xml(
            ("rId1", "/notesMaster", "../notesMasters/notesMaster1.xml"),
            ("rId2", "/slide", "../slides/slide2.xml"),
        ),
        "docProps/app.xml": part_xml(),
        "docProps/core.xml": part_xml(),
        "docProps/custom.xml": part_xml(),
    }
    for n in (1, 2, 3):
        members[f"ppt/slides/slide{n}.xml"] = slide_xml("0" if n in hidden else None)
    for name in (
        "slideLayouts/slideLayout1",
        "slideLayouts/slideLayout2",
        "slideLayouts/slideLayout3",
        "slideMasters/slideMaster1",
        "slideMasters/slideMaster2",
        "notesSlides/notesSlide1",
        "notesSlides/notesSlide2",
        "notesMasters/notesMaster1",
        "handoutMasters/handoutMaster1",
        "comments/comment1",
        "comments/comment2",
        "charts/chart1",
        "charts/chart2",
        "diagrams/data1",
        "diagrams/data2",
    ):
        members[f"ppt/{name}.xml"] = part_xml()
    return members


class RecordingZipFile(zipfile.ZipFile):
    """A ZipFile that notes the name of every member it opens."""

    def __init__(self, *args: object, **kwargs: object) -> None:
        super().__init__(*args, **kwargs)  # type: ignore[arg-type]
        self.opened: list[str] = []

    def open(self, name, *args, **kwargs):  # type: ignore[override]
        self.opened.append(name if isinstance(name, str) else name.filename)
        return super().open(name, *args, **kwargs)


def recording_zip(members: Members) -> RecordingZipFile:
    return RecordingZipFile(io.BytesIO(zip_bytes(members)))


# ---------------------------------------------------------------------------
# Word packages

WORD_NS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"


def docx_content_types() -> str:
    return (
        f'<Types xmlns="{CT_NS}"><Default Extension="xml" ContentType="application/xml"/>'
        f'<Override PartName="/word/document.xml" ContentType="{DOCX_MAIN}"/></Types>'
    )


def word_part(*paragraphs: str, root: str = "w:document") -> str:
    """A WordprocessingML part; each paragraph text becomes one w:p of one run."""
    body = "".join(
        f'<w:p><w:r><w:t xml:space="preserve">{text}</w:t></w:r></w:p>' if text else "<w:p/>"
        for text in paragraphs
    )
    inner = f"<w:body>{body}</w:body>" if root == "w:document" else body
    return f'<{root} xmlns:w="{WORD_NS}">{inner}</{root}>'


def docx_bytes(*paragraphs: str, **parts: str) -> bytes:
    """A DOCX package whose main document holds these paragraphs, plus named parts.

    Keyword names are part names with "/" written as "__" and ".xml" left out
    (``word__header1="..."`` is word/header1.xml).
    """
    members = {
        "[Content_Types].xml": docx_content_types(),
        "word/document.xml": word_part(*paragraphs),
    }
    for key, text in parts.items():
        members[key.replace("__", "/") + ".xml"] = text
    return zip_bytes(members)


def empty_entries_zip(count: int) -> bytes:
    """An archive of `count` empty stored entries named e0, e1, …"""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_STORED) as archive:
        for index in range(count):
            archive.writestr(zipfile.ZipInfo(f"e{index}"), b"")
    return buffer.getvalue()


def without_fingerprints(document: Any) -> Any:
    """`document` with no record of the package it was read from, so any source is taken."""
    document.extensions.pop("office.source_fingerprint", None)
    for unit in document.data.values():
        unit.extensions.pop("office.source_fingerprint", None)
    return document


def with_symbolic_link(data: bytes, name: str, target: str = "../../etc/passwd") -> bytes:
    """`data` with one more entry, marked as a symbolic link to `target`."""
    buffer = io.BytesIO(data)
    with zipfile.ZipFile(buffer, "a") as archive:
        info = zipfile.ZipInfo(name)
        info.create_system = 3
        info.external_attr = 0o120777 << 16
        archive.writestr(info, target)
    return buffer.getvalue()


def warning_codes(warnings: Iterable[Any], units: Iterable[str]) -> list[str]:
    """The codes of `warnings` but a plain translation's, which may name any of
    `units`: those are told where a paragraph holds links, formatting or fields."""
    known = set(units)
    return [
        w.code
        for w in warnings
        if not (w.code == "office.plain_translation" and w.unit_id in known)
    ]


def rendered_text(package: Path) -> str:
    """The words LibreOffice shows of `package`, converted to PDF beside it, one space apart."""
    subprocess.run(
        [
            "soffice",
            "--headless",
            "--convert-to",
            "pdf",
            "--outdir",
            str(package.parent),
            str(package),
        ],
        check=True,
        timeout=180,
        capture_output=True,
    )
    text = subprocess.run(
        ["pdftotext", str(package.with_suffix(".pdf")), "-"],
        check=True,
        timeout=60,
        capture_output=True,
        text=True,
    ).stdout
    return " ".join(text.split())
