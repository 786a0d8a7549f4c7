"""Screening a package's ZIP directory before any member is decompressed."""

from __future__ import annotations

import posixpath
import zipfile

import pytest
from hypothesis import given
from hypothesis import strategies as st

from movra.office.backend import (
    _is_macro_content_type,
    _is_vba_project_part,
    _normalize_part_name,
    _preflight_zip,
)
from movra.office.errors import OfficePackageError, OfficeUnsupportedPackageError
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from tests.office._packages import (
    CONTENT_TYPES_XML,
    nul_in_names,
    open_zip,
    set_flag_bits,
    set_sizes,
    unicode_path_zip,
    with_symbolic_link,
    zip64_sizes_zip,
    zip_bytes,
)

CT = "[Content_Types].xml"
STORED = zipfile.ZIP_STORED
BIG = b"a" * 100000  # deflates far beyond a ratio of 100


def package(*members: tuple[str, str | bytes], compression: int = zipfile.ZIP_DEFLATED) -> bytes:
    return zip_bytes([(CT, CONTENT_TYPES_XML), *members], compression=compression)


def encrypted(data: bytes, name: str) -> bytes:
    return set_flag_bits(data, name, 0x1)


UNSAFE = "Unsafe Office ZIP entry name: "


# (id, archive, options, error class, message)
FAILURES = [
    (
        "too-many-entries-before-names",
        package(("a.xml", "<a/>"), ("../b.xml", "<b/>")),
        {"max_zip_entries": 2},
        OfficePackageError,
        "Office package has too many ZIP entries",
    ),
    (
        "empty-archive",
        zip_bytes([]),
        {},
        OfficePackageError,
        "Office package is missing [Content_Types].xml",
    ),
    (
        "content-types-in-another-case",
        zip_bytes([("[content_types].xml", CONTENT_TYPES_XML), ("word/document.xml", "<d/>")]),
        {},
        OfficePackageError,
        "Office package is missing [Content_Types].xml",
    ),
    ("doubled-slash-folder", package(("word//", b"")), {}, OfficePackageError, UNSAFE + "'word//'"),
    (
        "symbolic-link",
        with_symbolic_link(package(), "word/document.xml"),
        {},
        OfficePackageError,
        "symbolic-link Office ZIP entry is not supported: word/document.xml",
    ),
    ("doubled-slash", package(("a//b.xml", "<a/>")), {}, OfficePackageError, UNSAFE + "'a//b.xml'"),
    ("dot-segment", package(("./x.xml", "<a/>")), {}, OfficePackageError, UNSAFE + "'./x.xml'"),
    (
        "inner-dot-dot",
        package(("x/../y.xml", "<a/>")),
        {},
        OfficePackageError,
        UNSAFE + "'x/../y.xml'",
    ),
    (
        "leading-dot-dot",
        package(("../x.xml", "<a/>")),
        {},
        OfficePackageError,
        UNSAFE + "'../x.xml'",
    ),
    ("absolute", package(("/x.xml", "<a/>")), {}, OfficePackageError, UNSAFE + "'/x.xml'"),
    (
        "backslash",
        package(("word\\x.xml", "<a/>")),
        {},
        OfficePackageError,
        UNSAFE + "'word\\\\x.xml'",
    ),
    ("empty-name", package(("", "<a/>")), {}, OfficePackageError, UNSAFE + "''"),
    ("apostrophe", package(("it's//", b"")), {}, OfficePackageError, UNSAFE + '"it\'s//"'),
    ("both-quotes", package(("a'b\"c//", b"")), {}, OfficePackageError, UNSAFE + "'a\\'b\"c//'"),
    (
        "control-characters",
        package(("d\x07\t\u200b/./x.xml", "<a/>")),
        {},
        OfficePackageError,
        UNSAFE + "'d\\x07\\t\\u200b/./x.xml'",
    ),
    # the ZIP reader cuts a name at NUL; the name as stored still decides
    (
        "nul-in-a-name",
        nul_in_names(package(("word/document.xml|.exe", "<d/>"))),
        {},
        OfficePackageError,
        UNSAFE + "'word/document.xml\\x00.exe'",
    ),
    (
        "nul-names-cut-to-one-name",
        nul_in_names(package(("a.xml|1", "<a/>"), ("a.xml|2", "<b/>"))),
        {},
        OfficePackageError,
        UNSAFE + "'a.xml\\x001'",
    ),
    (
        "stored-name-unsafe-under-a-unicode-path-field",
        unicode_path_zip("../x.xml", "x.xml"),
        {},
        OfficePackageError,
        UNSAFE + "'../x.xml'",
    ),
    (
        "unicode-path-field-unsafe",
        unicode_path_zip("x.xml", "../x.xml"),
        {},
        OfficePackageError,
        UNSAFE + "'../x.xml'",
    ),
    (
        "duplicate",
        package(("word/document.xml", "<a/>"), ("word/document.xml", "<b/>")),
        {},
        OfficePackageError,
        "Duplicate Office ZIP entry: word/document.xml",
    ),
    (
        "ratio",
        package(("big.xml", BIG)),
        {},
        OfficePackageError,
        "Suspicious compression ratio in Office ZIP entry: big.xml",
    ),
    (
        "first-failing-entry-decides-ratio",
        package(("big.xml", BIG), ("../x.xml", "<a/>")),
        {},
        OfficePackageError,
        "Suspicious compression ratio in Office ZIP entry: big.xml",
    ),
    (
        "first-failing-entry-decides-name",
        package(("../x.xml", "<a/>"), ("big.xml", BIG)),
        {},
        OfficePackageError,
        UNSAFE + "'../x.xml'",
    ),
    (
        "name-before-duplicate-in-one-entry",
        package(("a.xml", "<a/>"), ("a.xml//", b"")),
        {},
        OfficePackageError,
        UNSAFE + "'a.xml//'",
    ),
    (
        "encrypted",
        encrypted(package(("word/document.xml", "<d/>")), "word/document.xml"),
        {},
        OfficeUnsupportedPackageError,
        "Encrypted Office packages are not supported",
    ),
    (
        "ratio-before-encryption",
        encrypted(package(("big.xml", BIG)), "big.xml"),
        {},
        OfficePackageError,
        "Suspicious compression ratio in Office ZIP entry: big.xml",
    ),
    (
        "encrypted-vba-project",
        encrypted(package(("word/vbaProject.bin", b"\0" * 10)), "word/vbaProject.bin"),
        {},
        OfficeUnsupportedPackageError,
        "Encrypted Office packages are not supported",
    ),
    (
        "vba-project",
        package(("word/vbaProject.bin", b"\0" * 10)),
        {},
        OfficeUnsupportedPackageError,
        "Macro-enabled Office packages are not supported",
    ),
    (
        "vba-project-upper-case-at-root",
        package(("VBAPROJECT.BIN", b"\0" * 10)),
        {},
        OfficeUnsupportedPackageError,
        "Macro-enabled Office packages are not supported",
    ),
    (
        "vba-project-mixed-case-deep",
        package(("ppt/x/y/VbaProject.Bin", b"\0" * 10)),
        {},
        OfficeUnsupportedPackageError,
        "Macro-enabled Office packages are not supported",
    ),
    (
        "vba-project-before-the-content-types-test",
        zip_bytes([("xl/vbaProject.bin", b"\0" * 10)]),
        {},
        OfficeUnsupportedPackageError,
        "Macro-enabled Office packages are not supported",
    ),
]


@pytest.mark.parametrize(
    ("archive", "options", "error", "message"),
    [pytest.param(*row[1:], id=row[0]) for row in FAILURES],
)
def test_refused_packages(archive, options, error, message):
    with open_zip(archive) as zf, pytest.raises(OfficePackageError) as caught:
        _preflight_zip(zf, OfficeImportOptions(**options))
    assert type(caught.value) is error
    assert str(caught.value) == message


@pytest.mark.parametrize(
    "members",
    [
        pytest.param([("dir/.../x.xml", "<a/>")], id="three-dots-is-a-segment"),
        pytest.param(
            [("word/document.xml", "<a/>"), ("Word/document.xml", "<b/>")],
            id="names-differ-in-case",
        ),
        pytest.param([("word/_rels/vbaProject.bin.rels", "<r/>")], id="vba-relationships-part"),
        pytest.param([("vbaProject.bin.bak", b"x")], id="name-only-begins-like-vba"),
        pytest.param([("caf\u00e9/\u6587\u66f8.xml", "<a/>")], id="non-ascii-names"),
        pytest.param([("it's.xml", "<a/>")], id="apostrophe-in-safe-name"),
        pytest.param([("_rels/", b""), ("word/", b""), ("word/a.xml", "<a/>")], id="folders"),
    ],
)
def test_accepted_names(members):
    with open_zip(package(*members)) as zf:
        assert _preflight_zip(zf, OfficeImportOptions()) == {CT, *(name for name, _ in members)}


def stored_package() -> tuple[bytes, int, int]:
    data = package(("a.xml", b"x" * 40), ("b.xml", b"y" * 60), compression=STORED)
    with open_zip(data) as zf:
        infos = zf.infolist()
    return data, sum(i.compress_size for i in infos), sum(i.file_size for i in infos)


def test_limits_met_exactly_pass_and_one_more_fails():
    data, compressed, uncompressed = stored_package()
    exact = OfficeExportOptions(
        max_zip_entries=3,
        max_compressed_bytes=compressed,
        max_uncompressed_bytes=uncompressed,
        max_compression_ratio=1.0,
    )
    with open_zip(data) as zf:
        assert _preflight_zip(zf, exact) == {CT, "a.xml", "b.xml"}
        for field, message in [
            ("max_zip_entries", "Office package has too many ZIP entries"),
            ("max_compressed_bytes", "Office package exceeds max_compressed_bytes"),
            ("max_uncompressed_bytes", "Office package exceeds max_uncompressed_bytes"),
        ]:
            tighter = OfficeImportOptions(**{**_limits(exact), field: getattr(exact, field) - 1})
            with pytest.raises(OfficePackageError) as caught:
                _preflight_zip(zf, tighter)
            assert str(caught.value) == message


def _limits(options: OfficeImportOptions) -> dict[str, object]:
    names = (
        "max_zip_entries",
        "max_compressed_bytes",
        "max_uncompressed_bytes",
        "max_compression_ratio",
    )
    return {name: getattr(options, name) for name in names}


def test_a_ratio_met_exactly_passes():
    data = package(("big.xml", BIG))
    with open_zip(data) as zf:
        info = zf.getinfo("big.xml")
        ratio = float(info.file_size) / float(info.compress_size)
        assert _preflight_zip(zf, OfficeImportOptions(max_compression_ratio=ratio))
        with pytest.raises(OfficePackageError, match="Suspicious compression ratio"):
            _preflight_zip(zf, OfficeImportOptions(max_compression_ratio=ratio - 1e-9))


def test_both_totals_crossing_at_one_entry_report_the_compressed_total():
    data, compressed, uncompressed = stored_package()
    options = OfficeImportOptions(
        max_compressed_bytes=compressed - 1, max_uncompressed_bytes=uncompressed - 1
    )
    with open_zip(data) as zf, pytest.raises(OfficePackageError) as caught:
        _preflight_zip(zf, options)
    assert str(caught.value) == "Office package exceeds max_compressed_bytes"


def test_an_entry_counts_in_the_totals_before_its_ratio_test():
    # the big entry would fail its ratio, but its compressed size already breaks the total
    data = package(("big.xml", BIG))
    with open_zip(data) as zf:
        total = sum(i.compress_size for i in zf.infolist())
        with pytest.raises(OfficePackageError) as caught:
            _preflight_zip(zf, OfficeImportOptions(max_compressed_bytes=total - 1))
    assert str(caught.value) == "Office package exceeds max_compressed_bytes"


def test_an_entry_of_compressed_size_zero_is_not_ratio_tested():
    data = package(("a.xml", "<a/>"), compression=STORED)
    data = set_sizes(data, "a.xml", compressed=0, uncompressed=10**9)
    with open_zip(data) as zf:
        assert _preflight_zip(zf, OfficeImportOptions(max_compression_ratio=1.0)) == {CT, "a.xml"}


def test_zip64_sizes_and_totals_past_64_bits_stay_exact():
    half = 2**63
    data = zip64_sizes_zip([(CT, 0, 0), ("a.bin", half, half), ("b.bin", half, half + 6)])
    with open_zip(data) as zf:
        assert zf.getinfo("b.bin").file_size == half + 6  # the Zip64 record is decoded
        limits = {"max_compressed_bytes": 2**64, "max_compression_ratio": 2.0}
        assert _preflight_zip(zf, OfficeImportOptions(**limits, max_uncompressed_bytes=2**64 + 6))
        # a total that wrapped at 64 bits would pass here
        with pytest.raises(OfficePackageError, match="exceeds max_uncompressed_bytes"):
            _preflight_zip(zf, OfficeImportOptions(**limits, max_uncompressed_bytes=2**64 + 5))
        with pytest.raises(OfficePackageError, match="exceeds max_compressed_bytes"):
            _preflight_zip(
                zf,
                OfficeImportOptions(max_compressed_bytes=2**64 - 1, max_uncompressed_bytes=2**65),
            )


def test_the_archive_stays_open_and_nothing_is_decompressed():
    data = package(("word/document.xml", "<d/>"), ("../x", "y"))
    with open_zip(data) as zf:
        opened: list[str] = []
        zf.open = lambda *a, **k: opened.append(a[0])  # type: ignore[method-assign]
        with pytest.raises(OfficePackageError):
            _preflight_zip(zf, OfficeImportOptions())
        assert opened == [] and zf.fp is not None


@pytest.mark.parametrize(
    ("name", "normal"),
    [
        ("word/document.xml", "word/document.xml"),
        ("word/", "word"),
        ("a//b.xml", "a/b.xml"),
        ("./x.xml", "x.xml"),
        ("x/../y.xml", "y.xml"),
        ("a/b/../../c", "c"),
        ("dir/.../x.xml", "dir/.../x.xml"),
        ("../x.xml", ""),
        ("a/../../x", ""),
        ("a/..", ""),
        (".", ""),
        ("", ""),
        ("/x.xml", ""),
        ("a\\b", ""),
        ("a\x00b.xml", ""),  # zipfile itself cuts names at NUL
        ("x\x00", ""),
    ],
)
def test_normal_form_of_names(name, normal):
    assert _normalize_part_name(name) == normal


@given(st.text(alphabet="ab./", max_size=24))
def test_normal_form_agrees_with_posix_normpath(name):
    expected = posixpath.normpath(name) if name else "."
    if name.startswith("/") or expected in (".", "..") or expected.startswith("../"):
        expected = ""
    assert _normalize_part_name(name) == expected


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("word/vbaProject.bin", True),
        ("VBAPROJECT.BIN", True),
        ("a/b/VbaProject.Bin", True),
        ("word/_rels/vbaProject.bin.rels", False),
        ("vbaProject.bin/x", False),
        ("word/vbaProjectSignature.bin", False),
    ],
)
def test_vba_project_parts(name, expected):
    assert _is_vba_project_part(name) is expected


@pytest.mark.parametrize(
    ("content_type", "expected"),
    [
        ("application/vnd.ms-word.document.macroEnabled.main+xml", True),
        ("application/vnd.ms-office.vbaProject", True),
        ("APPLICATION/VND.MS-OFFICE.VBAPROJECT", True),
        ("application/x-MACROENABLED", True),
        ("application/vnd.ms-powerpoint.presentation.macroEnabled.main+xml", True),
        ("application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml", False),
        ("", False),
    ],
)
def test_macro_content_types(content_type, expected):
    assert _is_macro_content_type(content_type) is expected
