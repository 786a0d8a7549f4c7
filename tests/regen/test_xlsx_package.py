"""XLSX regeneration's source package: bounded streams, preflight, member reads, shared strings."""

from __future__ import annotations

import io
import os
import tempfile
import threading
import zipfile
from pathlib import Path

import pytest

from movra.exporters import _xlsx_package as package
from movra.exporters._xlsx_package import (
    _BoundedReader,
    _BoundedWriter,
    _open_xlsx_package,
    _parse_bounded_xml_member,
    _preflight_xlsx_package,
    _read_xlsx_member,
    _required_xlsx_member,
    _SharedStringStore,
    _validate_cell_text,
    _validate_xlsx_member_name,
)
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled
from tests.regen._xlsx import open_archive, patch_central_directory, shared_strings_xml
from tests.xlsx._packages import Entry, write_raw_zip

GIB = 2**30


class FakeStream:
    """A byte stream that records what it is asked for; ``report`` overrides write counts."""

    def __init__(self, data: bytes = b"", report=None) -> None:
        self.data = data
        self.requests: list[int] = []
        self.written: list[bytes] = []
        self.report = report

    def read(self, size: int = -1) -> bytes:
        self.requests.append(size)
        chunk = self.data if size < 0 else self.data[:size]
        self.data = self.data[len(chunk) :]
        return chunk

    def write(self, value: bytes) -> int:
        self.written.append(value)
        return len(value) if self.report is None else self.report(value)


def set_flag() -> threading.Event:
    flag = threading.Event()
    flag.set()
    return flag


# ---------------------------------------------------------------------------
# Bounded streams

# (limit, stream data, read sizes, expected chunks or the index of the failing read,
#  sizes the stream was asked for, bytes_read at the end)
READS = {
    "exactly the limit": (10, b"x" * 10, [-1, -1], [b"x" * 10, b""], [11, 1], 10),
    "one byte past the limit": (10, b"x" * 11, [-1], 0, [11], 11),
    "sized read": (10, b"x" * 10, [4, 0], [b"xxxx", b""], [4, 0], 4),
    "at the limit asks one byte, end": (3, b"abc", [3, 100], [b"abc", b""], [3, 1], 3),
    "at the limit asks one byte, one more": (3, b"abcd", [3, 100], 1, [3, 1], 4),
    "limit 0 over nothing": (0, b"", [-1], [b""], [1], 0),
    "limit 0 over a byte": (0, b"a", [-1], 0, [1], 1),
    "failed reader fails again": (2, b"abcdef", [-1, 5], 0, [3, 0], 3),
}


@pytest.mark.parametrize(
    ("limit", "data", "sizes", "expected", "requests", "count"), READS.values(), ids=READS
)
def test_bounded_reader(limit, data, sizes, expected, requests, count):
    stream = FakeStream(data)
    reader = _BoundedReader(stream, limit, "XLSX part", None)
    got = []
    for position, size in enumerate(sizes):
        if isinstance(expected, int) and position >= expected:
            with pytest.raises(ValueError, match="^XLSX part exceeds its decompression limit$"):
                reader.read(size)
        else:
            got.append(reader.read(size))
    if not isinstance(expected, int):
        assert got == expected
    assert stream.requests == requests
    assert reader.bytes_read == count


def test_bounded_writer_limits():
    stream = FakeStream()
    writer = _BoundedWriter(stream, 10, "XLSX worksheet a", None)
    assert writer.write(b"x" * 6) == 6 and writer.write(b"y" * 4) == 4
    with pytest.raises(ValueError, match="^XLSX worksheet a exceeds its output size limit$"):
        writer.write(b"z")
    assert writer.write(b"") == 0
    assert writer.bytes_written == 10 and b"z" not in b"".join(stream.written)

    fresh = FakeStream()
    first = _BoundedWriter(fresh, 10, "w", None)
    with pytest.raises(ValueError):
        first.write(b"x" * 11)
    assert fresh.written == [] and first.bytes_written == 0


def test_bounded_writer_counts_what_the_stream_reports():
    writer = _BoundedWriter(FakeStream(report=lambda value: len(value) - 1), 100, "w", None)
    assert writer.write(b"abcd") == 3
    assert writer.bytes_written == 3


@pytest.mark.parametrize("kind", ["read", "write"])
def test_bounded_streams_poll_the_flag_before_the_stream(kind):
    stream = FakeStream(b"abc")
    with pytest.raises(AsyncExportCancelled):
        if kind == "read":
            _BoundedReader(stream, 1 << 30, "r", set_flag()).read()
        else:
            _BoundedWriter(stream, 1 << 30, "w", set_flag()).write(b"abc")
    assert stream.requests == [] and stream.written == []


# ---------------------------------------------------------------------------
# Preflight


SAFE = ["xl/worksheets/", "xl/workbook.xml", "docProps/app.xml", "x" * 4096, "é" * 2048]
UNSAFE = [
    "",
    "/",
    "/xl/workbook.xml",
    "xl\\workbook.xml",
    "C:/x.xml",
    "xl/../x.xml",
    "xl/./x.xml",
    "xl//x.xml",
    "xl//",
    "xl/a\x00.xml",
    "x" * 4097,
    "é" * 2048 + "x",
]


@pytest.mark.parametrize("name", SAFE, ids=lambda n: n[:20])
def test_safe_member_names(name):
    _validate_xlsx_member_name(name)


@pytest.mark.parametrize("name", UNSAFE, ids=lambda n: repr(n[:20]))
def test_unsafe_member_names(name):
    with pytest.raises(ValueError) as caught:
        _validate_xlsx_member_name(name)
    assert str(caught.value) == "unsafe XLSX ZIP entry: " + repr(name)


def test_unsafe_name_quoting():
    with pytest.raises(ValueError) as caught:
        _validate_xlsx_member_name("../it's\t")
    assert str(caught.value) == 'unsafe XLSX ZIP entry: "../it\'s\\t"'


def preflight(tmp_path: Path, entries: list[Entry]):
    path = Path(write_raw_zip(tmp_path / "p.xlsx", entries))
    with zipfile.ZipFile(path) as archive:
        return _preflight_xlsx_package(path, archive)


PREFLIGHT = {
    "plain": ([Entry("a", 1, 1)], None),
    "case differs": ([Entry("xl/a.xml"), Entry("XL/a.xml")], None),
    "duplicate": ([Entry("a"), Entry("b"), Entry("a")], "duplicate XLSX ZIP entry: a"),
    "name before duplicate": ([Entry("a"), Entry("a/../a")], "unsafe XLSX ZIP entry: 'a/../a'"),
    "encrypted, never read": (
        [Entry("a"), Entry("docProps/x", flags=1)],
        "encrypted XLSX ZIP entries are not supported",
    ),
    "name before encryption": ([Entry("/a", flags=1)], "unsafe XLSX ZIP entry: '/a'"),
    "symbolic link": (
        [Entry("a", attributes=0o120777 << 16)],
        "symbolic-link XLSX ZIP entry is not supported: a",
    ),
    "regular mode": ([Entry("a", attributes=0o100644 << 16)], None),
    "link bits in the low half": ([Entry("a", attributes=0o120000)], None),
    "directory without data": ([Entry("xl/media/")], None),
    "directory with data": (
        [Entry("xl/media/", compressed=2)],
        "XLSX directory entry contains data: xl/media/",
    ),
    "directory with a size": (
        [Entry("xl/media/", uncompressed=1, compressed=1)],
        "XLSX directory entry contains data: xl/media/",
    ),
    "member over 2 GiB": (
        [Entry("a", GIB, 2 * GIB + 1)],
        "XLSX ZIP entry exceeds its size limit: a",
    ),
    "member at 2 GiB": ([Entry("a", GIB, 2 * GIB)], None),
    "shared strings over 512 MiB": (
        [Entry("xl/sharedStrings.xml", 2**20, 512 * 2**20 + 1)],
        "XLSX sharedStrings.xml exceeds its decompression limit",
    ),
    "same size under another name": ([Entry("xl/other.xml", 2**20, 512 * 2**20 + 1)], None),
    "compressed total": (
        [Entry("a", GIB, GIB), Entry("b", GIB, GIB), Entry("c", 1, 1)],
        "XLSX package exceeds its compressed size limit",
    ),
    "uncompressed total": (
        [Entry(f"m{i}", 2**22, 2 * GIB) for i in range(4)] + [Entry("z", 1, 1)],
        "XLSX package exceeds its decompression limit",
    ),
    "ratio 1000": ([Entry("a", 1, 1000)], None),
    "ratio above 1000": (
        [Entry("a", 1, 1001)],
        "suspicious compression ratio in XLSX ZIP entry: a",
    ),
    "data without compressed bytes": (
        [Entry("a", 0, 1000)],
        "suspicious compression ratio in XLSX ZIP entry: a",
    ),
    "empty member": ([Entry("a", 5, 0)], None),
}


@pytest.mark.parametrize(("entries", "message"), PREFLIGHT.values(), ids=PREFLIGHT)
def test_preflight(tmp_path, entries, message):
    if message is None:
        infos, by_name = preflight(tmp_path, entries)
        assert [info.filename for info in infos] == [entry.name for entry in entries]
        assert all(by_name[info.filename] is info for info in infos)
        with pytest.raises(TypeError):
            by_name["new"] = infos[0]  # type: ignore[index]
    else:
        with pytest.raises(ValueError) as caught:
            preflight(tmp_path, entries)
        assert str(caught.value) == message


@pytest.mark.parametrize(("count", "fails"), [(100000, False), (100001, True)])
def test_entry_count(tmp_path, count, fails):
    # The last name is unsafe: the count is checked before any name.
    entries = [Entry(f"m{i}") for i in range(count - 1)] + [Entry("../bad")]
    expected = "XLSX package has more than 100000 ZIP entries" if fails else "unsafe"
    with pytest.raises(ValueError, match=expected):
        preflight(tmp_path, entries)


@pytest.fixture
def big_sparse_file(tmp_path):
    path = tmp_path / "big.xlsx"
    with open(path, "wb") as stream:
        stream.truncate(2 * GIB + 1)
    return path


def test_package_file_over_2_gib_fails_at_once(tmp_path, big_sparse_file):
    small = Path(write_raw_zip(tmp_path / "small.xlsx", [Entry("a")]))
    with zipfile.ZipFile(small) as archive, pytest.raises(ValueError) as caught:
        _preflight_xlsx_package(big_sparse_file, archive)
    assert str(caught.value) == "XLSX package exceeds its compressed size limit"


@pytest.fixture
def directory_reads(monkeypatch):
    """Every central directory zipfile loads, by file size."""
    loaded: list[int] = []
    original = zipfile.ZipFile._RealGetContents

    def recording(self):
        loaded.append(os.fstat(self.fp.fileno()).st_size)
        return original(self)

    monkeypatch.setattr(zipfile.ZipFile, "_RealGetContents", recording)
    return loaded


@pytest.mark.parametrize(
    ("count", "message"),
    [(100001, "XLSX package has more than 100000 ZIP entries"), (100000, None)],
)
def test_zipfile_never_reads_the_directory_of_a_refused_package(
    tmp_path, directory_reads, count, message
):
    path = Path(write_raw_zip(tmp_path / "many.xlsx", [Entry(f"m{i}") for i in range(count)]))
    if message is None:
        with _open_xlsx_package(path) as archive:
            assert len(archive.infolist()) == count
        assert directory_reads == [path.stat().st_size]
    else:
        with pytest.raises(ValueError) as caught, _open_xlsx_package(path):
            pass
        assert str(caught.value) == message
        assert directory_reads == []


def test_oversized_package_file_is_refused_before_zipfile(big_sparse_file, directory_reads):
    with pytest.raises(ValueError) as caught, _open_xlsx_package(big_sparse_file):
        pass
    assert str(caught.value) == "XLSX package exceeds its compressed size limit"
    assert directory_reads == []


def test_not_a_zip_archive_is_zipfile_s_error(tmp_path):
    path = tmp_path / "plain.xlsx"
    path.write_bytes(b"not a package")
    with pytest.raises(zipfile.BadZipFile), _open_xlsx_package(path):
        pass


# ---------------------------------------------------------------------------
# Member reads


def test_required_member():
    archive = open_archive({"xl/workbook.xml": "<a/>", "xl/dir/": ""})
    entries = {info.filename: info for info in archive.infolist()}
    assert _required_xlsx_member(entries, "xl/workbook.xml").filename == "xl/workbook.xml"
    for name in ("xl/missing.xml", "xl/dir/"):
        with pytest.raises(ValueError) as caught:
            _required_xlsx_member(entries, name)
        assert str(caught.value) == "XLSX package is missing required member: " + name


class NoOpen:
    def open(self, info):
        raise AssertionError("opened")


def test_member_declared_over_the_limit_is_not_opened():
    info = zipfile.ZipInfo("xl/workbook.xml")
    info.file_size = 20
    with pytest.raises(ValueError) as caught:
        _read_xlsx_member(NoOpen(), info, 16, "XLSX workbook.xml", None)  # type: ignore[arg-type]
    assert str(caught.value) == "XLSX workbook.xml exceeds its decompression limit"


class FakeArchive:
    """Members that yield ``data`` whatever their records declare."""

    def __init__(self, data: bytes) -> None:
        self.data = data

    def open(self, info):
        return io.BytesIO(self.data)


@pytest.mark.parametrize(
    ("actual", "message"),
    [
        (9, "XLSX workbook.xml size does not match its directory record"),
        (11, "XLSX workbook.xml exceeds its decompression limit"),
    ],
)
def test_member_of_the_wrong_length(actual, message):
    info = zipfile.ZipInfo("xl/workbook.xml")
    info.file_size = 10
    with pytest.raises(ValueError) as caught:
        _read_xlsx_member(FakeArchive(b"x" * actual), info, 100, "XLSX workbook.xml", None)  # type: ignore[arg-type]
    assert str(caught.value) == message


def write_members(path: Path, members: dict[str, bytes], method=zipfile.ZIP_DEFLATED) -> Path:
    with zipfile.ZipFile(path, "w", method) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return path


@pytest.mark.parametrize("method", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED])
def test_real_member_shorter_or_longer_than_declared(tmp_path, method):
    path = write_members(tmp_path / "p.zip", {"a": b"0123456789"}, method)
    patch_central_directory(path, "a", file_size=12)
    with zipfile.ZipFile(path) as archive:
        with pytest.raises(ValueError, match="^A size does not match its directory record$"):
            _read_xlsx_member(archive, archive.getinfo("a"), 100, "A", None)
    patch_central_directory(path, "a", file_size=8)
    with zipfile.ZipFile(path) as archive, pytest.raises(zipfile.BadZipFile):
        # zipfile stops at the declared size and then fails its checksum.
        _read_xlsx_member(archive, archive.getinfo("a"), 100, "A", None)


def test_member_read_whole_and_cancelled(tmp_path):
    data = os.urandom(3 * 2**20 + 5)
    path = write_members(tmp_path / "p.zip", {"a": data})
    with zipfile.ZipFile(path) as archive:
        assert _read_xlsx_member(archive, archive.getinfo("a"), 2**23, "A", None) == data
        with pytest.raises(AsyncExportCancelled):
            _read_xlsx_member(archive, archive.getinfo("a"), 2**23, "A", set_flag())


def test_bounded_parse_substitutes_no_entity_and_loads_no_dtd(tmp_path):
    outside = tmp_path / "outside.dtd"
    outside.write_text('<!ENTITY leak "LEAKED">')
    xml = (
        f'<!DOCTYPE workbook SYSTEM "{outside.as_uri()}" [<!ENTITY inner "INNER">]>'
        "<workbook>&inner;<a> kept </a></workbook>"
    ).encode()
    archive = open_archive({"xl/workbook.xml": xml})
    root = _parse_bounded_xml_member(
        archive, archive.getinfo("xl/workbook.xml"), 1000, "XLSX workbook.xml", None
    )
    from lxml import etree

    text = etree.tostring(root).decode()
    assert "INNER" not in text and "LEAKED" not in text
    assert root.find("a").text == " kept "


# ---------------------------------------------------------------------------
# Shared-string store


@pytest.fixture
def spools(tmp_path, monkeypatch):
    """The directory where spools are made; lists the spool directories left in it."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setattr("tempfile.tempdir", str(directory))
    return lambda: sorted(p.name for p in directory.iterdir())


def store_of(*items: str, xml: str | None = None, cancellation=None) -> _SharedStringStore:
    archive = open_archive({"xl/sharedStrings.xml": xml or shared_strings_xml(*items)})
    return _SharedStringStore(archive, archive.getinfo("xl/sharedStrings.xml"), cancellation)


@pytest.mark.parametrize("budget", [1 << 20, 0], ids=["held", "spilled"])
def test_store_is_lazy_and_cleans_up(spools, monkeypatch, budget):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    with store_of("<t>a</t>", "<t>b</t>", "<t>c</t>") as store:
        assert store.get(-1) == "" and spools() == []
        assert store.get(1) == "b"
        if budget:
            assert spools() == []
        else:
            (spool,) = spools()
            assert spool.startswith("movra-xlsx-regen-")
            assert (Path(tempfile.gettempdir()) / spool / "shared-strings.sqlite3").exists()
        assert store.get(3) == "" and store.get(0) == "a"
        assert store.entries() == 3
        store.check(2, "2")
        with pytest.raises(ValueError, match="index 3 does not resolve"):
            store.check(3, "3")
    assert spools() == []
    assert store.get(0) == ""
    store.close()


def test_store_without_the_part_makes_no_spool(spools):
    with _SharedStringStore(open_archive({"a": "x"}), None, None) as store:
        assert store.get(0) == ""
    assert spools() == []


FLATTENED = {
    "plain then rich runs": (["<t>a</t>", "<r><t>b</t></r><r><rPr/><t>c</t></r>"], ["a", "bc"]),
    "phonetic guide left out": (
        [
            '<t>漢字</t><rPh sb="0" eb="2"><t>かんじ</t></rPh>',
            "<r><t>字</t></r><rPh><t>じ</t></rPh>",
        ],
        ["漢字", "字"],
    ),
    "spaces kept, empty and missing t": (
        ['<t xml:space="preserve">  </t>', "<t/>", "", "<t>z</t>"],
        ["  ", "", "", "z"],
    ),
    "markup and entities": (["<t>a &amp; &lt;b&gt;</t>"], ["a & <b>"]),
}


@pytest.mark.parametrize(("items", "texts"), FLATTENED.values(), ids=FLATTENED)
def test_store_flattens_items(items, texts):
    with store_of(*items) as store:
        assert [store.get(i) for i in range(len(texts) + 1)] == [*texts, ""]


def test_other_namespace_is_not_shared_strings():
    xml = shared_strings_xml("<t>a</t>", namespace="http://purl.oclc.org/ooxml/spreadsheetml/main")
    with store_of(xml=xml) as store:
        assert store.get(0) == ""


def test_cache_keeps_the_256_most_recent(monkeypatch):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    queries: list[int] = []
    with store_of(*(f"<t>s{i}</t>" for i in range(600))) as store:
        assert store.get(0) == "s0"
        real = store._cursor
        store._cursor = Recording(real, queries)
        for index in range(1, 257):
            store.get(index)
        queries.clear()
        assert store.get(0) == "s0" and queries == [0]  # dropped by the 257th
        # A cached index looked up again moves to the recent end.
        store.get(10)
        for index in range(300, 555):
            store.get(index)
        assert 10 in store._cache
        store.get(555)
        queries.clear()
        store.get(10)
        assert queries == [10]
        store._cursor = real


@pytest.mark.parametrize(
    "order",
    [
        list(range(700)),
        list(range(0, 700, 3)),
        list(range(699, -1, -1)),
        [0, 600, 5, 130, 129, 131, 650, 699, 700, 2, 260, 259, 1000],
    ],
    ids=["forward", "every third", "backward", "jumps and misses"],
)
@pytest.mark.parametrize("budget", [1 << 20, 0, 200], ids=["held", "spilled", "spilled-midway"])
def test_lookups_in_any_order_read_the_entries(monkeypatch, order, budget):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    texts = [f"s{i}" for i in range(700)]
    with store_of(*(f"<t>{text}</t>" for text in texts)) as store:
        assert [store.get(i) for i in order] == [texts[i] if i < len(texts) else "" for i in order]


class Recording:
    def __init__(self, connection, queries) -> None:
        self._connection = connection
        self._queries = queries

    def execute(self, statement, parameters):
        self._queries.append(parameters[0])
        return self._connection.execute(statement, parameters)

    def close(self):
        self._connection.close()


def test_misses_are_not_cached(monkeypatch):
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    with store_of("<t>a</t>") as store:
        store.get(0)
        real = store._cursor
        queries: list[int] = []
        store._cursor = Recording(real, queries)
        store.get(5)
        store.get(5)
        assert queries == [5, 5]
        store._cursor = real


@pytest.mark.parametrize(
    ("limits", "items", "message"),
    [
        ({"_MAX_SHARED_STRINGS": 3}, ["<t>a</t>"] * 3, None),
        (
            {"_MAX_SHARED_STRINGS": 3},
            ["<t>a</t>"] * 4,
            "XLSX sharedStrings.xml has more than 3 entries",
        ),
        ({}, ["<t>" + "x" * 32767 + "</t>"], None),
        (
            {},
            ["<t>" + "x" * 32768 + "</t>"],
            "XLSX shared string exceeds Excel's 32767-character limit",
        ),
    ],
    ids=["at the entry limit", "past it", "item at 32767", "item at 32768"],
)
def test_store_limits(monkeypatch, spools, limits, items, message):
    for name, value in limits.items():
        monkeypatch.setattr(package, name, value)
    store = store_of(*items)
    if message is None:
        with store:
            assert store.get(len(items) - 1) == items[-1][3:-4]
        return
    with pytest.raises(ValueError) as caught:
        store.get(0)
    assert str(caught.value) == message
    assert spools() == []
    assert store.get(0) == ""  # not tried again


@pytest.mark.parametrize(
    ("declared", "error"),
    [
        (+5, "XLSX sharedStrings.xml size does not match its directory record"),
        (-5, zipfile.BadZipFile),
    ],
)
def test_store_part_of_the_wrong_length(tmp_path, spools, declared, error):
    xml = shared_strings_xml("<t>a</t>").encode()
    path = write_members(tmp_path / "p.zip", {"xl/sharedStrings.xml": xml})
    patch_central_directory(path, "xl/sharedStrings.xml", file_size=len(xml) + declared)
    with zipfile.ZipFile(path) as archive:
        store = _SharedStringStore(archive, archive.getinfo("xl/sharedStrings.xml"), None)
        if isinstance(error, str):
            with pytest.raises(ValueError) as caught:
                store.get(0)
            assert str(caught.value) == error
        else:
            with pytest.raises(error):
                store.get(0)
    assert spools() == []


def test_store_malformed_xml_and_cancellation(spools):
    from lxml import etree

    with pytest.raises(ValueError) as caught:
        store_of(xml="<sst><si><t>a</si>").get(0)
    assert str(caught.value).startswith("XLSX part xl/sharedStrings.xml cannot be read: ")
    assert isinstance(caught.value.__cause__, etree.XMLSyntaxError)
    with pytest.raises(AsyncExportCancelled):
        store_of("<t>a</t>", cancellation=set_flag()).get(0)
    assert spools() == []


def test_cell_text_limit():
    _validate_cell_text("x" * 32767, "XLSX cell")
    _validate_cell_text("😀" * 32767, "XLSX cell")
    with pytest.raises(ValueError) as caught:
        _validate_cell_text("x" * 32768, "XLSX replacement")
    assert str(caught.value) == "XLSX replacement exceeds Excel's 32767-character limit"
