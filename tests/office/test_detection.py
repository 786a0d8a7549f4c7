"""Package type detection, bounded part reads and the one XML parse of Office parts."""

from __future__ import annotations

import io
import zipfile

import pytest
from lxml import etree

from movra.office.backend import (
    _detect_ooxml_format,
    _local_name,
    _parse_xml,
    _preflight_zip,
    _read_office_xml,
)
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from tests.office._packages import CT_NS, DOCX_MAIN, PPTX_MAIN, open_zip, set_sizes, zip_bytes

CT = "[Content_Types].xml"
MACRO = "Macro-enabled Office packages are not supported"
UNSUPPORTED = "Unsupported OOXML package type"


def types_xml(*entries: str, namespace: str = CT_NS) -> str:
    return f'<Types xmlns="{namespace}">{"".join(entries)}</Types>'


def default(extension: str, content_type: str) -> str:
    return f'<Default Extension="{extension}" ContentType="{content_type}"/>'


def override(part: str, content_type: str) -> str:
    return f'<Override PartName="{part}" ContentType="{content_type}"/>'


XML_DEFAULT = default("xml", "application/xml")

# (id, content types part, other member names, result or (error class, message))
DETECTION = [
    (
        "docx-by-main-type",
        types_xml(XML_DEFAULT, override("/word/main.xml", DOCX_MAIN)),
        ["word/main.xml"],
        "docx",
    ),
    ("docx-by-marker", types_xml(XML_DEFAULT), ["word/document.xml"], "docx"),
    (
        "docx-marker-beats-presentation-type",
        types_xml(override("/ppt/presentation.xml", PPTX_MAIN)),
        ["word/document.xml", "ppt/presentation.xml"],
        "docx",
    ),
    (
        "docx-type-for-an-absent-part",
        types_xml(override("/word/document.xml", DOCX_MAIN)),
        [],
        "docx",
    ),
    (
        "docx-type-in-other-case-goes-on",
        types_xml(override("/word/document2.xml", DOCX_MAIN.upper())),
        ["ppt/presentation.xml"],
        "pptx",
    ),
    (
        "docx-type-in-other-case-alone",
        types_xml(override("/word/document2.xml", DOCX_MAIN.replace("main", "Main"))),
        ["word/document2.xml"],
        (OfficeUnsupportedPackageError, UNSUPPORTED),
    ),
    ("pptx-by-main-type", types_xml(override("/ppt/p.xml", PPTX_MAIN)), ["ppt/p.xml"], "pptx"),
    ("pptx-by-marker", types_xml(XML_DEFAULT), ["ppt/presentation.xml"], "pptx"),
    ("xlsx-by-marker", types_xml(XML_DEFAULT), ["xl/workbook.xml"], "xlsx"),
    (
        "presentation-type-before-workbook",
        types_xml(override("/x.xml", PPTX_MAIN)),
        ["xl/workbook.xml"],
        "pptx",
    ),
    ("idml-by-stories", types_xml(XML_DEFAULT), ["Stories/Story_u1.xml", "designmap.xml"], "idml"),
    (
        "stories-in-other-case",
        types_xml(XML_DEFAULT),
        ["stories/Story_u1.xml"],
        (OfficeUnsupportedPackageError, UNSUPPORTED),
    ),
    (
        "nothing-matches",
        types_xml(XML_DEFAULT),
        ["word/other.xml"],
        (OfficeUnsupportedPackageError, UNSUPPORTED),
    ),
    (
        "macro-default",
        types_xml(
            default("bin", "application/vnd.ms-office.VBAPROJECT"),
            override("/word/document.xml", DOCX_MAIN),
        ),
        ["word/document.xml"],
        (OfficeUnsupportedPackageError, MACRO),
    ),
    (
        "macro-override-after-the-main-type",
        types_xml(
            override("/word/document.xml", DOCX_MAIN),
            override("/word/x.xml", "application/vnd.ms-word.document.MACROENABLED.main+xml"),
        ),
        ["word/document.xml"],
        (OfficeUnsupportedPackageError, MACRO),
    ),
    (
        "macro-entry-in-another-namespace",
        types_xml(default("bin", "application/vnd.ms-office.vbaProject"), namespace="urn:other"),
        ["word/document.xml"],
        (OfficeUnsupportedPackageError, MACRO),
    ),
    (
        "macro-type-on-other-elements-is-not-read",
        types_xml(
            '<Other ContentType="application/vnd.ms-office.vbaProject"/>',
            '<Default Extension="xml" ContentType="application/xml">'
            '<Override ContentType="macroEnabled"/></Default>',
        ),
        ["word/document.xml"],
        "docx",
    ),
    (
        "later-override-replaces-the-earlier",
        types_xml(override("/word/a.xml", DOCX_MAIN), override("//word/a.xml", "application/xml")),
        ["word/a.xml"],
        (OfficeUnsupportedPackageError, UNSUPPORTED),
    ),
    (
        "later-override-wins-the-other-way",
        types_xml(override("/word/a.xml", "application/xml"), override("word/a.xml", DOCX_MAIN)),
        ["word/a.xml"],
        "docx",
    ),
    (
        "comments-and-instructions-are-skipped",
        types_xml("<!-- note -->", "<?pi data?>", override("/word/a.xml", DOCX_MAIN)),
        ["word/a.xml"],
        "docx",
    ),
    (
        "entries-in-another-namespace",
        types_xml(override("/word/a.xml", DOCX_MAIN), namespace="urn:other"),
        ["word/a.xml"],
        "docx",
    ),
    ("entries-without-a-namespace", f"<T>{override('/ppt/p.xml', PPTX_MAIN)}</T>", [], "pptx"),
]


@pytest.mark.parametrize(
    ("content_types", "members", "expected"),
    [pytest.param(*row[1:], id=row[0]) for row in DETECTION],
)
def test_detection(content_types, members, expected):
    data = zip_bytes([(CT, content_types), *((name, "<x/>") for name in members)])
    with open_zip(data) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        if isinstance(expected, str):
            assert _detect_ooxml_format(zf, names, OfficeExportOptions()) == expected
        else:
            error, message = expected
            with pytest.raises(OfficePackageError) as caught:
                _detect_ooxml_format(zf, names, OfficeImportOptions())
            assert type(caught.value) is error and str(caught.value) == message


def padded(size: int) -> bytes:
    """A well-formed part of exactly `size` bytes."""
    head = f'<Types xmlns="{CT_NS}">'.encode() + XML_DEFAULT.encode()
    tail = b"</Types>"
    return head + b" " * (size - len(head) - len(tail)) + tail


@pytest.mark.parametrize("part", [CT, "word/document.xml"])
def test_a_part_of_max_unit_bytes_is_read_and_one_byte_more_is_refused(part):
    size = 5000
    data = zip_bytes([(CT, padded(size)), ("word/document.xml", padded(size))])
    with open_zip(data) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        exact = OfficeImportOptions(max_unit_bytes=size)
        assert etree.QName(_read_office_xml(zf, part, exact)).localname == "Types"
        if part == CT:
            assert _detect_ooxml_format(zf, names, exact) == "docx"
        smaller = OfficeImportOptions(max_unit_bytes=size - 1)
        with pytest.raises(OfficePackageError) as caught:
            if part == CT:
                _detect_ooxml_format(zf, names, smaller)
            else:
                _read_office_xml(zf, part, smaller)
        assert type(caught.value) is OfficePackageError
        assert str(caught.value) == "Office XML part exceeds max_unit_bytes: " + part


class CountingStream:
    """A member stream that counts the decompressed bytes handed out."""

    def __init__(self, stream: io.BufferedIOBase) -> None:
        self.stream = stream
        self.delivered = 0

    def read(self, size: int = -1) -> bytes:
        data = self.stream.read(size)
        self.delivered += len(data)
        return data

    @property
    def closed(self) -> bool:
        return self.stream.closed

    def close(self) -> None:
        self.stream.close()

    def __enter__(self) -> CountingStream:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


class TrackingZipFile(zipfile.ZipFile):
    """Remembers the member streams it hands out and how much was read from them."""

    def open(self, name, *args, **kwargs):  # type: ignore[override]
        stream = CountingStream(super().open(name, *args, **kwargs))
        self.streams = [*getattr(self, "streams", []), stream]
        return stream


def test_at_most_one_byte_past_the_limit_is_decompressed_and_the_stream_is_closed():
    big = b"<a>" + b"x" * 10**7 + b"</a>"
    data = zip_bytes([(CT, padded(100)), ("big.xml", big), ("bad.xml", b"<a><b></a>")])
    zf = TrackingZipFile(io.BytesIO(data))
    with pytest.raises(OfficePackageError, match="exceeds max_unit_bytes: big.xml"):
        _read_office_xml(zf, "big.xml", OfficeImportOptions(max_unit_bytes=1000))
    (stream,) = zf.streams
    assert stream.closed and stream.delivered == 1001
    with pytest.raises(OfficePackageError, match="Malformed XML in Office part bad.xml"):
        _read_office_xml(zf, "bad.xml", OfficeImportOptions())
    assert len(zf.streams) == 2 and all(s.closed for s in zf.streams)


def test_a_negative_limit_reads_nothing():
    data = zip_bytes([(CT, padded(100))])
    with open_zip(data) as zf, pytest.raises(OfficePackageError, match="exceeds max_unit_bytes"):
        _read_office_xml(zf, CT, OfficeImportOptions(max_unit_bytes=-5))


def test_zip_failures_pass_through_unconverted():
    # The entry inflates past the size its directory record declares: the ZIP reader
    # stops at the declared size and fails its checksum.
    part = b"<a>" + b"x" * 5000 + b"</a>"
    data = set_sizes(
        zip_bytes([(CT, padded(100)), ("word/document.xml", part)]),
        "word/document.xml",
        uncompressed=100,
    )
    with open_zip(data) as zf:
        assert zf.getinfo("word/document.xml").file_size == 100
        with pytest.raises(zipfile.BadZipFile, match="CRC"):
            _read_office_xml(zf, "word/document.xml", OfficeImportOptions())
        with pytest.raises(KeyError):
            _read_office_xml(zf, "word/absent.xml", OfficeImportOptions())


MALFORMED = [
    pytest.param(b"<a><b></a>", id="mismatched-tags"),
    pytest.param(b"<a/><b/>", id="two-roots"),
    pytest.param(b"<a>&undefined;</a>", id="undefined-entity"),
    pytest.param(b"", id="empty"),
    pytest.param(b"<a>\xff</a>", id="not-utf8"),
    pytest.param(b"<a>" * 300 + b"</a>" * 300, id="deeper-than-the-parser-limit"),
    pytest.param(b'<?xml version="1.0"?><a x="1" x="2"/>', id="repeated-attribute"),
]


@pytest.mark.parametrize("data", MALFORMED)
def test_malformed_parts(data):
    with pytest.raises(OfficePackageError) as caught:
        _parse_xml(data, "word/document.xml")
    assert type(caught.value) is OfficePackageError
    assert str(caught.value) == "Malformed XML in Office part word/document.xml"


def test_a_deep_part_within_the_limit_parses():
    root = _parse_xml(b"<a>" * 200 + b"</a>" * 200, "p")
    assert len(list(root.iter())) == 200


def test_comments_instructions_and_internal_entities_stay_in_the_tree():
    data = b'<!DOCTYPE r [<!ENTITY i "INNER">]><r><!-- c --><?pi x?>a&i;b</r>'
    root = _parse_xml(data, "p")
    kinds = [type(node).__name__ for node in root]
    assert kinds == ["_Comment", "_ProcessingInstruction", "_Entity"]
    assert root[2].name == "i"
    assert b"INNER" not in etree.tostring(root)
    assert root[1].tail == "a" and root[2].tail == "b"


def test_no_external_entity_or_dtd_is_read(tmp_path):
    secret = tmp_path / "secret.txt"
    secret.write_text("LEAKED")
    dtd = tmp_path / "external.dtd"
    dtd.write_text('<!ENTITY fromdtd "LEAKED-DTD">')
    data = (
        f'<!DOCTYPE r SYSTEM "{dtd.as_uri()}" [<!ENTITY e SYSTEM "{secret.as_uri()}">]><r>&e;</r>'
    ).encode()
    root = _parse_xml(data, "p")
    text = etree.tostring(root.getroottree())
    assert b"LEAKED" not in text
    assert [type(node).__name__ for node in root] == ["_Entity"]
    assert root.getroottree().docinfo.internalDTD is not None
    assert root.getroottree().docinfo.externalDTD is None


@pytest.mark.parametrize(
    ("tag", "local"),
    [
        ("p", "p"),
        ("{urn:x}p", "p"),
        ("{urn:x}a}b", "a}b"),
        ("{urn:x}", ""),
        (b"{urn:x}p", "p"),
        ("\u00e9t\u00e9", "\u00e9t\u00e9"),
    ],
)
def test_local_names(tag, local):
    assert _local_name(tag) == local


def test_local_name_refuses_other_types_and_bad_utf8():
    with pytest.raises(TypeError):
        _local_name(etree.Comment)  # type: ignore[arg-type]
    with pytest.raises(UnicodeDecodeError):
        _local_name(b"\xff")


def test_a_malformed_content_types_part():
    data = zip_bytes([(CT, "<Types><Default></Types>"), ("word/document.xml", "<d/>")])
    with open_zip(data) as zf:
        names = _preflight_zip(zf, OfficeImportOptions())
        with pytest.raises(OfficePackageError) as caught:
            _detect_ooxml_format(zf, names, OfficeImportOptions())
    assert type(caught.value) is OfficePackageError
    assert str(caught.value) == "Malformed XML in Office part [Content_Types].xml"
