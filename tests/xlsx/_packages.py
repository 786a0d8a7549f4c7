"""Small XLSX packages and ZIP archives built by hand for the reader and preflight tests."""

from __future__ import annotations

import struct
import zipfile
from dataclasses import dataclass
from pathlib import Path

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
WORKSHEET_TYPE = REL_NS + "/worksheet"

DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'


def sheet_xml(rows: str, *, namespace: str = SHEET_NS) -> str:
    return f'{DECLARATION}<worksheet xmlns="{namespace}"><sheetData>{rows}</sheetData></worksheet>'


def inline(ref: str, text: str) -> str:
    return f'<c r="{ref}" t="inlineStr"><is><t>{text}</t></is></c>'


def row(*cells: str, r: str | None = None) -> str:
    number = f' r="{r}"' if r is not None else ""
    return f"<row{number}>{''.join(cells)}</row>"


def workbook_xml(sheets: list[tuple[str, str]], *, date1904: bool = False) -> str:
    entries = "".join(
        f'<sheet name="{name}" sheetId="{index + 1}" r:id="{rid}"/>'
        for index, (name, rid) in enumerate(sheets)
    )
    properties = '<workbookPr date1904="1"/>' if date1904 else ""
    return (
        f'{DECLARATION}<workbook xmlns="{SHEET_NS}" xmlns:r="{REL_NS}">{properties}'
        f"<sheets>{entries}</sheets></workbook>"
    )


def relationships_xml(relationships: list[tuple[str, str, str]]) -> str:
    """(Id, Target, TargetMode or "") triples."""
    entries = "".join(
        f'<Relationship Id="{rid}" Type="{WORKSHEET_TYPE}" Target="{target}"'
        + (f' TargetMode="{mode}"' if mode else "")
        + "/>"
        for rid, target, mode in relationships
    )
    return f'{DECLARATION}<Relationships xmlns="{PKG_REL_NS}">{entries}</Relationships>'


def shared_strings_xml(*items: str) -> str:
    """Each item is the inside of one ``si``."""
    body = "".join(f"<si>{item}</si>" for item in items)
    return f'{DECLARATION}<sst xmlns="{SHEET_NS}" count="{len(items)}">{body}</sst>'


def styles_xml(cell_formats: list[int], custom: dict[int, str] | None = None) -> str:
    formats = "".join(
        f'<numFmt numFmtId="{key}" formatCode="{code}"/>' for key, code in (custom or {}).items()
    )
    xfs = "".join(f'<xf numFmtId="{number}"/>' for number in cell_formats)
    return (
        f'{DECLARATION}<styleSheet xmlns="{SHEET_NS}"><numFmts>{formats}</numFmts>'
        f"<cellXfs>{xfs}</cellXfs></styleSheet>"
    )


def write_package(
    path: Path,
    sheets: list[tuple[str, str]],
    *,
    shared: str | None = None,
    styles: str | None = None,
    date1904: bool = False,
    members: dict[str, str] | None = None,
) -> str:
    """A workbook whose sheets (name, worksheet XML) are xl/worksheets/sheetN.xml."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr(
            "xl/workbook.xml",
            workbook_xml(
                [(name, f"rId{index + 1}") for index, (name, _) in enumerate(sheets)],
                date1904=date1904,
            ),
        )
        archive.writestr(
            "xl/_rels/workbook.xml.rels",
            relationships_xml(
                [
                    (f"rId{index + 1}", f"worksheets/sheet{index + 1}.xml", "")
                    for index in range(len(sheets))
                ]
            ),
        )
        for index, (_, xml) in enumerate(sheets):
            archive.writestr(f"xl/worksheets/sheet{index + 1}.xml", xml)
        if shared is not None:
            archive.writestr("xl/sharedStrings.xml", shared)
        if styles is not None:
            archive.writestr("xl/styles.xml", styles)
        for name, text in (members or {}).items():
            archive.writestr(name, text)
    return str(path)


@dataclass
class Entry:
    """One central-directory entry as the preflight reads it; the data itself is empty."""

    name: str
    compressed: int = 0
    uncompressed: int = 0
    flags: int = 0
    attributes: int = 0


_LIMIT32 = 0xFFFFFFFF


def write_raw_zip(path: Path, entries: list[Entry]) -> str:
    """A ZIP archive whose central directory states exactly ``entries``' fields.

    Sizes past 32 bits go into zip64 extra fields, and more than 65535 entries into a
    zip64 end record, as a ZIP writer would put them. No member holds data.
    """
    local = bytearray()
    central = bytearray()
    for entry in entries:
        name = entry.name.encode("utf-8")
        flags = entry.flags | 0x800
        offset = len(local)
        local += struct.pack("<4s5H3L2H", b"PK\x03\x04", 20, flags, 0, 0, 0, 0, 0, 0, len(name), 0)
        local += name
        extra = b""
        usize, csize = entry.uncompressed, entry.compressed
        wide = [value for value in (usize, csize) if value > _LIMIT32]
        if wide:
            fields = b"".join(struct.pack("<Q", v) for v in (usize, csize) if v > _LIMIT32)
            extra = struct.pack("<2H", 1, len(fields)) + fields
            usize = _LIMIT32 if usize > _LIMIT32 else usize
            csize = _LIMIT32 if csize > _LIMIT32 else csize
        central += struct.pack(
            "<4s4B4HL2L5H2L",
            b"PK\x01\x02",
            45,
            3,
            45,
            0,
            flags,
            0,
            0,
            0,
            0,
            csize,
            usize,
            len(name),
            len(extra),
            0,
            0,
            0,
            entry.attributes,
            offset,
        )
        central += name + extra
    start = len(local)
    tail = bytearray()
    count = len(entries)
    if count > 0xFFFF:
        end64 = start + len(central)
        tail += struct.pack(
            "<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, count, count, len(central), start
        )
        tail += struct.pack("<4sLQL", b"PK\x06\x07", 0, end64, 1)
        count = 0xFFFF
    tail += struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, count, count, len(central), start, 0)
    Path(path).write_bytes(bytes(local + central + tail))
    return str(path)
