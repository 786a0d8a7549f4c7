"""Package rewrite: entries, order and records kept, size checks, zip64, limits, validation."""

from __future__ import annotations

import hashlib
import io
import struct
import zipfile
from contextlib import contextmanager
from pathlib import Path
from typing import Any

import pytest

from movra.office._rewrite_package import (
    _copy_zip_info,
    _copy_zip_member,
    _rewrite_package,
    _validate_written_package,
)
from movra.office._units import _iter_extract_units
from movra.office.errors import (
    OfficePackageError,
    OfficeReinsertionError,
    OfficeUnsupportedPackageError,
    OfficeValidationError,
)
from movra.office.options import (
    ExtraTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
)
from tests.office._packages import CONTENT_TYPES_XML, DOCX_MAIN, FIXTURES, zip_bytes
from tests.office._rewrite_helpers import WORD, spool

CT_NS = "http://schemas.openxmlformats.org/package/2006/content-types"
DOCX_TYPES = (
    f'<Types xmlns="{CT_NS}"><Override PartName="/word/document.xml" ContentType="{DOCX_MAIN}"/>'
    "</Types>"
)
BODY = (
    f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {WORD}><w:body>'
    "<w:p><w:r><w:t>Hello</w:t></w:r></w:p></w:body></w:document>"
)
CUSTOM_EXTRA = struct.pack("<HH", 0xCAFE, 3) + b"abc"
ZIP64_EXTRA = struct.pack("<HHQQ", 0x0001, 16, 5, 5)


def entry(
    name: str,
    *,
    method: int = zipfile.ZIP_DEFLATED,
    date: tuple[int, ...] = (2001, 2, 3, 4, 5, 6),
    comment: bytes = b"",
    extra: bytes = b"",
    internal: int = 0,
    external: int = 0,
    system: int = 3,
) -> zipfile.ZipInfo:
    info = zipfile.ZipInfo(name, date)
    info.compress_type = method
    info.comment = comment
    info.extra = extra
    info.internal_attr = internal
    info.external_attr = external
    info.create_system = system
    return info


def package(
    path: Path, members: list[tuple[zipfile.ZipInfo, bytes]], *, comment: bytes = b""
) -> Path:
    with zipfile.ZipFile(path, "w") as archive:
        archive.comment = comment
        for info, data in members:
            external = info.external_attr
            with archive.open(info, "w") as stream:
                info.external_attr = external
                stream.write(data)
            info.external_attr = external
    return path


def docx_members() -> list[tuple[zipfile.ZipInfo, bytes]]:
    return [
        (entry("[Content_Types].xml", method=zipfile.ZIP_STORED), DOCX_TYPES.encode()),
        (entry("word/document.xml", comment=b"body", internal=1), BODY.encode()),
        (
            entry("media/image.bin", extra=ZIP64_EXTRA + CUSTOM_EXTRA, system=0, external=0x20),
            b"\x00\x01" * 500,
        ),
        (entry("docProps/app.xml", date=(1990, 12, 31, 23, 59, 58)), b"<Properties/>"),
    ]


def rewrite(
    source: Path,
    output: Path,
    translations: dict[str, str],
    options: OfficeExportOptions | None = None,
    file_format: str = "docx",
    fingerprint: str = "",
) -> tuple[list[Any], int]:
    with spool(translations) as store:
        return _rewrite_package(
            source, output, file_format, store, options or OfficeExportOptions(), None, fingerprint
        )


RECORD_FIELDS = (
    "filename",
    "date_time",
    "comment",
    "internal_attr",
    "external_attr",
    "create_system",
    "compress_type",
)


def record(info: zipfile.ZipInfo) -> tuple[Any, ...]:
    return tuple(getattr(info, name) for name in RECORD_FIELDS)


@pytest.mark.parametrize("translated", [False, True])
def test_entries_keep_order_records_and_bytes(tmp_path: Path, translated: bool) -> None:
    source = package(tmp_path / "in.docx", docx_members(), comment=b"archive comment")
    output = tmp_path / "out.docx"
    translations = {"docx:body:p/0": "Hallo"} if translated else {}
    assert rewrite(source, output, translations) == ([], int(translated))
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(output) as after:
        assert [record(info) for info in after.infolist()] == [
            record(info) for info in before.infolist()
        ]
        assert after.comment == b""
        for info in before.infolist():
            if info.filename == "word/document.xml" and translated:
                written = after.read(info.filename)
                assert written.startswith(b"<?xml version='1.0' encoding='UTF-8'?>\n")
                assert b"Hallo" in written
            else:
                assert after.read(info.filename) == before.read(info.filename)
        extras = {info.filename: info.extra for info in after.infolist()}
    # The copied zip64 record would carry the source's sizes: only the others stay.
    assert extras["media/image.bin"] == CUSTOM_EXTRA


def test_a_directory_entry_is_written_empty_under_its_record(tmp_path: Path) -> None:
    directory = entry("media/", method=zipfile.ZIP_STORED, external=0o40755 << 16 | 0x10)
    source = package(tmp_path / "in.zip", [(directory, b"")])
    output = tmp_path / "out.zip"
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(output, "w") as target:
        _copy_zip_member(archive, target, archive.getinfo("media/"), None)
    with zipfile.ZipFile(source) as before, zipfile.ZipFile(output) as after:
        assert [record(i) for i in after.infolist()] == [record(i) for i in before.infolist()]
        assert after.read("media/") == b""


def test_a_forced_zip64_copy_has_one_zip64_record(tmp_path: Path) -> None:
    members = [
        (entry("[Content_Types].xml"), DOCX_TYPES.encode()),
        (entry("blob.bin", extra=ZIP64_EXTRA + CUSTOM_EXTRA), b"12345"),
    ]
    source = package(tmp_path / "in.zip", members)
    target_buffer = io.BytesIO()
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(target_buffer, "w") as target:
        info = archive.getinfo("blob.bin")
        record = _copy_zip_info(info)
        assert record.extra == CUSTOM_EXTRA
        with target.open(record, "w", force_zip64=True) as stream:
            stream.write(b"12345")
    data = target_buffer.getvalue()
    local_extra_length = struct.unpack_from("<H", data, 28)[0]
    name_length = struct.unpack_from("<H", data, 26)[0]
    local_extra = data[30 + name_length : 30 + name_length + local_extra_length]
    ids = []
    offset = 0
    while offset < len(local_extra):
        record_id, size = struct.unpack_from("<HH", local_extra, offset)
        ids.append(record_id)
        offset += 4 + size
    assert ids.count(0x0001) == 1


class FakeSource:
    """A source archive whose entry delivers `data`, whatever its record declares."""

    def __init__(self, data: bytes) -> None:
        self._data = data

    def open(self, info: zipfile.ZipInfo) -> io.BytesIO:
        return io.BytesIO(self._data)


class RecordingTarget:
    def __init__(self) -> None:
        self.opened: list[tuple[str, bool]] = []
        self.written = bytearray()

    @contextmanager
    def _stream(self) -> Any:
        yield self

    def write(self, data: bytes) -> int:
        self.written += data
        return len(data)

    def open(self, info: zipfile.ZipInfo, mode: str, force_zip64: bool = False) -> Any:
        self.opened.append((info.filename, force_zip64))
        return self._stream()


@pytest.mark.parametrize(
    ("declared", "data", "forced", "message"),
    [
        (5, b"12345", False, None),
        (6, b"12345", False, "Office ZIP entry size does not match its directory record: "),
        (4, b"12345", False, "Office ZIP entry exceeds its declared size: "),
        (1_999_999_999, b"1", False, "does not match"),
        (2_000_000_000, b"1", True, "does not match"),
    ],
)
def test_copy_checks_sizes_and_forces_zip64_for_large_entries(
    declared: int, data: bytes, forced: bool, message: str | None
) -> None:
    info = entry("blob.bin")
    info.file_size = declared
    target = RecordingTarget()
    if message is None:
        _copy_zip_member(FakeSource(data), target, info, None)  # type: ignore[arg-type]
        assert bytes(target.written) == data
    else:
        with pytest.raises(OfficePackageError, match=message):
            _copy_zip_member(FakeSource(data), target, info, None)  # type: ignore[arg-type]
        if "exceeds" in message:
            assert target.written == b""  # the overflowing chunk is not written
    assert target.opened == [("blob.bin", forced)]


def test_parts_at_and_over_the_byte_limit(tmp_path: Path) -> None:
    body = BODY.replace("Hello", "Hello " * 100).encode()
    members = [
        (entry("[Content_Types].xml"), DOCX_TYPES.encode()),
        (entry("word/document.xml"), body),
    ]
    source = package(tmp_path / "in.docx", members)
    size = len(body)
    output = tmp_path / "out.docx"
    options = OfficeExportOptions(max_unit_bytes=size)
    assert rewrite(source, output, {}, options) == ([], 0)
    with pytest.raises(OfficePackageError, match="^Office XML part exceeds max_unit_bytes: word/"):
        rewrite(source, output, {}, OfficeExportOptions(max_unit_bytes=size - 1))


def test_parts_kept_from_a_read_stand_in_only_for_the_same_entries(tmp_path: Path) -> None:
    fingerprint = "sha256:" + hashlib.sha256(str(tmp_path).encode()).hexdigest()
    members = docx_members()
    read = package(tmp_path / "read.docx", members)
    changed = package(
        tmp_path / "changed.docx",
        [(info, data.replace(b"Hello", b"Howdy")) for info, data in members],
    )
    assert len(list(_iter_extract_units(read, "docx", fingerprint, OfficeImportOptions()))) == 1
    output = tmp_path / "out.docx"
    # A package changed after its fingerprint was taken is written from its own entries.
    assert rewrite(changed, output, {}, fingerprint=fingerprint) == ([], 0)
    with zipfile.ZipFile(output) as written, zipfile.ZipFile(changed) as source:
        assert written.read("word/document.xml") == source.read("word/document.xml")
    # A part kept from a read under a larger limit is still measured against this one.
    smaller = OfficeExportOptions(max_unit_bytes=len(members[1][1]) - 1)
    with pytest.raises(OfficePackageError, match="^Office XML part exceeds max_unit_bytes: "):
        rewrite(read, output, {}, smaller, fingerprint=fingerprint)


def test_a_presentation_is_refused_for_a_docx_request(tmp_path: Path) -> None:
    output = tmp_path / "out.docx"
    with pytest.raises(
        OfficeUnsupportedPackageError, match="^Expected DOCX package, detected PPTX$"
    ):
        rewrite(FIXTURES / "txt-text.pptx", output, {})
    assert not output.exists()


@pytest.mark.parametrize(
    ("policy", "raises"),
    [(ExtraTranslationPolicy.WARN, False), (ExtraTranslationPolicy.ERROR, True)],
)
def test_translations_that_match_nothing(tmp_path: Path, policy: Any, raises: bool) -> None:
    source = package(tmp_path / "in.docx", docx_members())
    translations = {"docx:body:p/0": "Hallo", "x": "1", "y": "2", "docx:body:p/9": "3"}
    options = OfficeExportOptions(extra_translation_policy=policy)
    message = "3 supplied translation unit(s) did not match source document"
    if raises:
        with pytest.raises(
            OfficeReinsertionError, match=rf"^{message.replace('(', '.').replace(')', '.')}$"
        ):
            rewrite(source, tmp_path / "out.docx", translations, options)
    else:
        warnings, units = rewrite(source, tmp_path / "out.docx", translations, options)
        assert units == 1
        assert [(w.code, w.message, w.unit_id, w.part) for w in warnings] == [
            ("office.extra_translation", message, None, None)
        ]


# ---------------------------------------------------------------------------
# Validation of the written package


def write(path: Path, data: bytes) -> Path:
    path.write_bytes(data)
    return path


XLSX_TYPES = (
    f'<Types xmlns="{CT_NS}"><Override PartName="/xl/workbook.xml" ContentType='
    '"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>'
)


@pytest.mark.parametrize(
    ("data", "file_format", "error", "message"),
    [
        (
            zip_bytes({"[Content_Types].xml": DOCX_TYPES, "word/document.xml": BODY}),
            "docx",
            None,
            None,
        ),
        (
            zip_bytes({"[Content_Types].xml": DOCX_TYPES, "word/document.xml": BODY}),
            "pptx",
            OfficeValidationError,
            "Output package is not PPTX",
        ),
        (b"", "docx", OfficeValidationError, "Output Office package is not a valid ZIP archive"),
        (
            zip_bytes({"[Content_Types].xml": DOCX_TYPES, "word/document.xml": BODY})[:-30],
            "docx",
            OfficeValidationError,
            "Output Office package is not a valid ZIP archive",
        ),
        (
            zip_bytes({"word/document.xml": BODY}),
            "docx",
            OfficePackageError,
            "Office package is missing [Content_Types].xml",
        ),
        (
            zip_bytes({"[Content_Types].xml": XLSX_TYPES, "xl/workbook.xml": "<w/>"}),
            "docx",
            OfficeValidationError,
            "Output package is not DOCX",
        ),
        (
            zip_bytes({"[Content_Types].xml": CONTENT_TYPES_XML, "Stories/a.xml": "<s/>"}),
            "docx",
            OfficeValidationError,
            "Output package is not DOCX",
        ),
    ],
)
@pytest.mark.parametrize("mode", [OfficeValidationMode.BASIC, OfficeValidationMode.OPENXML])
def test_validation(
    tmp_path: Path, data: bytes, file_format: str, error: Any, message: str | None, mode: Any
) -> None:
    path = write(tmp_path / "out", data)
    options = OfficeExportOptions(validation_mode=mode)
    if error is None:
        _validate_written_package(path, file_format, options, None)
        return
    with pytest.raises(error) as raised:
        _validate_written_package(path, file_format, options, None)
    assert type(raised.value) is error
    assert str(raised.value) == message


def test_validation_off_never_opens_the_file(tmp_path: Path) -> None:
    options = OfficeExportOptions(validation_mode=OfficeValidationMode.OFF)
    _validate_written_package(tmp_path / "missing", "docx", options, None)
    with pytest.raises(FileNotFoundError):
        _validate_written_package(tmp_path / "missing", "docx", OfficeExportOptions(), None)
