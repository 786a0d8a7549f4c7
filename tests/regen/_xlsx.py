"""Workbook packages for the XLSX regeneration tests, built with zipfile, and a directory patcher."""

from __future__ import annotations

import io
import struct
import zipfile
from pathlib import Path

SHEET_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships"
WORKSHEET_TYPE = REL_NS + "/worksheet"
DECLARATION = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'

CONTENT_TYPES = (
    DECLARATION + '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
    '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
    '<Default Extension="xml" ContentType="application/xml"/>'
    '<Override PartName="/xl/workbook.xml" ContentType='
    '"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
    "</Types>"
)
ROOT_RELS = (
    DECLARATION + f'<Relationships xmlns="{PKG_REL_NS}">'
    '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
    'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>'
)
STYLES = (
    DECLARATION + f'<styleSheet xmlns="{SHEET_NS}"><fonts count="1"><font><sz val="11"/></font>'
    '</fonts><fills count="1"><fill><patternFill patternType="none"/></fill></fills>'
    '<borders count="1"><border/></borders>'
    '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
    '<cellXfs count="2"><xf numFmtId="0" xfId="0"/><xf numFmtId="0" xfId="0" applyFont="1"/>'
    '</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/>'
    "</cellStyles></styleSheet>"
)


def sheet_xml(rows: str, *, prefix: str = "", before: str = "", after: str = "") -> str:
    """A worksheet whose ``sheetData`` holds ``rows``; with a prefix, SpreadsheetML is bound to it."""
    if prefix:
        p = prefix + ":"
        return (
            f'{DECLARATION}<{p}worksheet xmlns:{prefix}="{SHEET_NS}" xmlns:r="{REL_NS}">'
            f"{before}<{p}sheetData>{rows}</{p}sheetData>{after}</{p}worksheet>"
        )
    return (
        f'{DECLARATION}<worksheet xmlns="{SHEET_NS}" xmlns:r="{REL_NS}">'
        f"{before}<sheetData>{rows}</sheetData>{after}</worksheet>"
    )


def inline(ref: str | None, text: str, style: str | None = None) -> str:
    attributes = "" if ref is None else f' r="{ref}"'
    if style is not None:
        attributes += f' s="{style}"'
    return f'<c{attributes} t="inlineStr"><is><t>{text}</t></is></c>'


def shared(ref: str | None, index: object) -> str:
    attributes = "" if ref is None else f' r="{ref}"'
    return f'<c{attributes} t="s"><v>{index}</v></c>'


def row(*cells: str, r: object = None) -> str:
    number = "" if r is None else f' r="{r}"'
    return f"<row{number}>{''.join(cells)}</row>"


def workbook_xml(names: list[str]) -> str:
    entries = "".join(
        f'<sheet name="{name}" sheetId="{index + 1}" r:id="rId{index + 1}"/>'
        for index, name in enumerate(names)
    )
    return (
        f'{DECLARATION}<workbook xmlns="{SHEET_NS}" xmlns:r="{REL_NS}">'
        f"<sheets>{entries}</sheets></workbook>"
    )


def relationships_xml(targets: list[str], extra: str = "") -> str:
    entries = "".join(
        f'<Relationship Id="rId{index + 1}" Type="{WORKSHEET_TYPE}" Target="{target}"/>'
        for index, target in enumerate(targets)
    )
    return f'{DECLARATION}<Relationships xmlns="{PKG_REL_NS}">{entries}{extra}</Relationships>'


def shared_strings_xml(*items: str, namespace: str = SHEET_NS) -> str:
    """Each item is the inside of one ``si``."""
    body = "".join(f"<si>{item}</si>" for item in items)
    return f'{DECLARATION}<sst xmlns="{namespace}" count="{len(items)}">{body}</sst>'


def plain(*texts: str) -> list[str]:
    return [f"<t>{text}</t>" for text in texts]


def build_workbook(
    path: Path,
    sheets: list[tuple[str, str]],
    *,
    strings: list[str] | None = None,
    members: dict[str, str | bytes] | None = None,
    comment: bytes = b"",
    compression: int = zipfile.ZIP_DEFLATED,
    workbook: str | None = None,
    relationships: str | None = None,
) -> Path:
    """A workbook package: content types, relationships, styles, the sheets and shared strings."""
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr("[Content_Types].xml", CONTENT_TYPES)
        archive.writestr("_rels/.rels", ROOT_RELS)
        archive.writestr(
            "xl/workbook.xml",
            workbook if workbook is not None else workbook_xml([n for n, _ in sheets]),
        )
        archive.writestr(
            "xl/_rels/workbook.xml.rels",
            relationships
            if relationships is not None
            else relationships_xml([f"worksheets/sheet{i + 1}.xml" for i in range(len(sheets))]),
        )
        archive.writestr("xl/styles.xml", STYLES)
        for index, (_, xml) in enumerate(sheets):
            archive.writestr(f"xl/worksheets/sheet{index + 1}.xml", xml)
        if strings is not None:
            archive.writestr("xl/sharedStrings.xml", shared_strings_xml(*strings))
        for name, data in (members or {}).items():
            if name.endswith("/"):
                archive.mkdir(name)
            else:
                archive.writestr(name, data)
        archive.comment = comment
    return path


def open_archive(members: dict[str, str | bytes]) -> zipfile.ZipFile:
    """An archive in memory holding ``members``, open for reading."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            if name.endswith("/"):
                archive.mkdir(name)
            else:
                archive.writestr(name, data)
    return zipfile.ZipFile(io.BytesIO(buffer.getvalue()))


_CENTRAL = struct.Struct("<4s4B4HL2L5H2L")
_FIELDS = {"flags": 5, "compress_size": 10, "file_size": 11, "external_attr": 17}


def patch_central_directory(path: Path, name: str, **fields: int) -> None:
    """Overwrite fields of one central-directory record: flags, sizes, external attributes."""
    data = bytearray(path.read_bytes())
    end = data.rfind(b"PK\x05\x06")
    size, offset = struct.unpack_from("<2L", data, end + 12)
    position = offset
    while position < offset + size:
        record = list(_CENTRAL.unpack_from(data, position))
        length = _CENTRAL.size + record[12] + record[13] + record[14]
        found = bytes(data[position + _CENTRAL.size : position + _CENTRAL.size + record[12]])
        if found.decode("utf-8") == name:
            for field, value in fields.items():
                record[_FIELDS[field]] = value
            _CENTRAL.pack_into(data, position, *record)
            path.write_bytes(bytes(data))
            return
        position += length
    raise AssertionError(f"no record named {name}")


def members(path: Path) -> dict[str, bytes]:
    with zipfile.ZipFile(path) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}
