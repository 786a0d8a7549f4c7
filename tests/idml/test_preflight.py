"""The package preflight of the IDML reader and writer, story members and the bounded story stream."""

from __future__ import annotations

import io
import zipfile

import pytest

from movra.exporters import idml as writer
from movra.io.zip_entries import open_packed
from movra.parsers.idml import extraction as reader
from tests.xlsx._packages import Entry, write_raw_zip

GIB = 2**30
STORY = "Stories/Story_u1.xml"


def reader_preflight(path: str, opener=zipfile.ZipFile) -> tuple[zipfile.ZipInfo, ...]:
    with open(path, "rb") as stream, opener(stream) as archive:
        return reader._preflight_package(path, archive)


def writer_preflight(path: str, opener=zipfile.ZipFile) -> tuple[zipfile.ZipInfo, ...]:
    with open(path, "rb") as stream, opener(stream) as archive:
        return writer._preflight_package(path, archive)


# An archive as `zipfile` reads it, and one whose records are kept packed.
OPENERS = [pytest.param(zipfile.ZipFile, id="records"), pytest.param(open_packed, id="packed")]


# (entries, the message both copies give, or None when the package passes)
CASES = [
    pytest.param([Entry("a", 1, 1)], None, id="plain"),
    pytest.param([Entry("Stories/", 0, 0), Entry("a/", 0, 0)], None, id="directory-entries"),
    pytest.param([Entry(""), Entry("a")], "unsafe IDML ZIP entry: ''", id="empty-name"),
    pytest.param([Entry("/")], "unsafe IDML ZIP entry: '/'", id="slash"),
    pytest.param([Entry("/abs.xml")], "unsafe IDML ZIP entry: '/abs.xml'", id="absolute"),
    pytest.param([Entry("a//b.xml")], "unsafe IDML ZIP entry: 'a//b.xml'", id="empty-part"),
    pytest.param([Entry("a/./b.xml")], "unsafe IDML ZIP entry: 'a/./b.xml'", id="dot"),
    pytest.param([Entry("../b.xml")], "unsafe IDML ZIP entry: '../b.xml'", id="dot-dot"),
    pytest.param([Entry("a/..")], "unsafe IDML ZIP entry: 'a/..'", id="trailing-dot-dot"),
    pytest.param([Entry("a\\b.xml")], "unsafe IDML ZIP entry: 'a\\\\b.xml'", id="backslash"),
    pytest.param([Entry("C:b.xml")], "unsafe IDML ZIP entry: 'C:b.xml'", id="drive"),
    pytest.param([Entry("it's/../x")], 'unsafe IDML ZIP entry: "it\'s/../x"', id="quoted-name"),
    pytest.param([Entry("a\x01b"), Entry("a\nb")], None, id="other-controls-pass"),
    pytest.param([Entry("a" * 4096)], None, id="name-at-limit"),
    pytest.param([Entry("é" * 2048)], None, id="two-byte-name-at-limit"),
    pytest.param(
        [Entry("é" * 2048 + "a")], "unsafe IDML ZIP entry: '" + "é" * 2048 + "a'", id="name-over"
    ),
    pytest.param([Entry("a"), Entry("a")], "duplicate IDML ZIP entry: a", id="duplicate"),
    pytest.param([Entry("Stories/a.xml"), Entry("stories/a.xml")], None, id="case-differs"),
    pytest.param([Entry("a"), Entry("a/")], None, id="file-and-directory"),
    pytest.param([Entry("../a"), Entry("../a")], "unsafe IDML ZIP entry: '../a'", id="unsafe-dup"),
    pytest.param(
        [Entry("a", flags=1)], "encrypted IDML ZIP entries are not supported", id="encrypted"
    ),
    pytest.param(
        [Entry("a", 1, 2**31 + 1, flags=1, attributes=0o120777 << 16)],
        "encrypted IDML ZIP entries are not supported",
        id="encryption-first",
    ),
    pytest.param(
        [Entry("a", attributes=0o120777 << 16)],
        "symbolic-link IDML ZIP entry is not supported: a",
        id="symbolic-link-of-size-0",
    ),
    pytest.param(
        [Entry("a", 1, 2**31 + 1, attributes=0o120777 << 16)],
        "symbolic-link IDML ZIP entry is not supported: a",
        id="link-before-size",
    ),
    pytest.param([Entry("a", attributes=0o100644 << 16)], None, id="regular-file"),
    pytest.param([Entry("a", attributes=0o120000)], None, id="link-bits-in-the-low-half"),
    pytest.param([Entry("a", 4 * 2**20, 2 * GIB)], None, id="member-at-limit"),
    pytest.param(
        [Entry("a", 2 * 2**20, 2 * GIB + 1)],
        "IDML ZIP entry exceeds its size limit: a",
        id="member-over",
    ),
    pytest.param([Entry(STORY, 2**20, 512 * 2**20)], None, id="story-at-limit"),
    pytest.param(
        [Entry(STORY, 2**20, 512 * 2**20 + 1)],
        f"IDML Story exceeds its decompression limit: {STORY}",
        id="story-over",
    ),
    pytest.param(
        [Entry("Stories/Sub/Story_u1.xml", 2**20, 512 * 2**20 + 1)], None, id="not-a-story-over"
    ),
    pytest.param([Entry("a", 1, 1000)], None, id="ratio-at-limit"),
    pytest.param(
        [Entry("a", 1, 1001)], "suspicious compression ratio in IDML ZIP entry: a", id="ratio"
    ),
    pytest.param([Entry("a", 0, 0), Entry("b/", 7, 0)], None, id="empty-members"),
    pytest.param(
        [Entry("a", 0, 5)], "suspicious compression ratio in IDML ZIP entry: a", id="zero-packed"
    ),
    pytest.param([Entry(f"m{i}", 4 * 2**20, 2 * GIB) for i in range(4)], None, id="total-at-8-gib"),
    pytest.param(
        [Entry(f"m{i}", 4 * 2**20, 2 * GIB) for i in range(5)],
        "IDML package exceeds its decompression limit",
        id="total-over",
    ),
    pytest.param(
        [Entry("a", GIB, GIB), Entry("b", GIB, GIB)], None, id="compressed-total-at-limit"
    ),
    pytest.param(
        [Entry("a", GIB, GIB), Entry("b", GIB + 1, GIB + 1)],
        "IDML package exceeds its compressed size limit",
        id="compressed-total-over",
    ),
]


@pytest.mark.parametrize("opener", OPENERS)
@pytest.mark.parametrize(("entries", "message"), CASES)
def test_both_copies_apply_the_same_rules(tmp_path, entries, message, opener):
    path = write_raw_zip(tmp_path / "p.idml", entries)
    for preflight in (reader_preflight, writer_preflight):
        if message is None:
            preflight(path, opener)
            continue
        with pytest.raises(ValueError) as caught:
            preflight(path, opener)
        assert str(caught.value) == message


@pytest.mark.parametrize("opener", OPENERS)
def test_the_reader_gives_stories_by_name_the_writer_every_entry_in_order(tmp_path, opener):
    names = ["mimetype", "Stories/Story_u9.xml", "Stories/", "Stories/Story_u10.xml", "x.xml"]
    path = write_raw_zip(tmp_path / "p.idml", [Entry(name) for name in names])
    assert [info.filename for info in reader_preflight(path, opener)] == [
        "Stories/Story_u10.xml",
        "Stories/Story_u9.xml",
    ]
    assert [info.filename for info in writer_preflight(path, opener)] == names
    empty = write_raw_zip(tmp_path / "e.idml", [Entry("mimetype")])
    if opener is zipfile.ZipFile:
        assert reader_preflight(empty) == ()
    else:
        assert list(reader_preflight(empty, opener)) == []


@pytest.mark.parametrize("name", ["a\0b", "\0"])
def test_a_nul_in_a_name_is_refused(name):
    # zipfile cuts a stored name at its first NUL, so the rule is met on the text alone.
    for validate in (reader._validate_member_name, writer._validate_entry_name):
        with pytest.raises(ValueError) as caught:
            validate(name)
        assert str(caught.value) == f"unsafe IDML ZIP entry: {name!r}"


def test_the_writer_names_what_it_checks():
    writer._validate_member_name("Stories/Story_u1.xml", "IDML translation story path")
    with pytest.raises(ValueError) as caught:
        writer._validate_member_name("../x.xml", "IDML translation story path")
    assert str(caught.value) == "unsafe IDML translation story path: '../x.xml'"
    with pytest.raises(ValueError, match="^unsafe IDML ZIP entry: 'C:x'$"):
        reader._validate_member_name("C:x")


@pytest.mark.parametrize("module", [reader, writer])
def test_the_limits_are_the_same_in_both_modules(module):
    assert (
        module._MAX_ZIP_ENTRIES,
        module._MAX_COMPRESSED_BYTES,
        module._MAX_UNCOMPRESSED_BYTES,
        module._MAX_MEMBER_BYTES,
        module._MAX_STORY_BYTES,
        module._MAX_COMPRESSION_RATIO,
        module._MAX_MEMBER_NAME_BYTES,
    ) == (100000, 2**31, 2**33, 2**31, 2**29, 1000.0, 4096)


def test_a_package_file_over_two_gib_fails_before_any_entry(tmp_path):
    at_limit = tmp_path / "at.idml"
    with open(at_limit, "wb") as handle:
        handle.truncate(2 * GIB)
    over = tmp_path / "over.idml"
    with open(over, "wb") as handle:
        handle.truncate(2 * GIB + 1)
    archive = zipfile.ZipFile(write_raw_zip(tmp_path / "p.idml", [Entry("a\\b")]))
    for preflight in (reader._preflight_package, writer._preflight_package):
        with pytest.raises(ValueError, match="^IDML package exceeds its compressed size limit$"):
            preflight(str(over), archive)
        with pytest.raises(ValueError, match="unsafe"):
            preflight(str(at_limit), archive)


@pytest.mark.parametrize(
    ("count", "fails"),
    [pytest.param(100000, False, id="at-limit"), pytest.param(100001, True, id="over")],
)
def test_the_entry_count_is_read_from_the_end_records_before_zipfile_opens(
    tmp_path, monkeypatch, count, fails
):
    path = write_raw_zip(tmp_path / "p.idml", [Entry(f"e{i}") for i in range(count)])
    with open(path, "rb") as stream:
        if fails:
            monkeypatch.setattr(zipfile.ZipFile, "__init__", None)  # never reached
            with pytest.raises(ValueError, match="^IDML package has more than 100000 ZIP entries$"):
                reader._check_entry_count(stream)
            monkeypatch.undo()
        else:
            reader._check_entry_count(stream)
            assert stream.tell() == 0
    with zipfile.ZipFile(path) as archive:
        for preflight in (reader._preflight_package, writer._preflight_package):
            if fails:
                with pytest.raises(ValueError, match="more than 100000 ZIP entries"):
                    preflight(path, archive)
            else:
                preflight(path, archive)


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("Stories/Story_u1.xml", True),
        ("Stories/Story_.xml", True),
        ("Stories/Story_a/b.xml", True),
        ("stories/Story_u1.xml", False),
        ("Stories/Story_u1.XML", False),
        ("Stories/story_u1.xml", False),
        ("Stories/Sub/Story_u1.xml", False),
    ],
)
def test_story_members(name, expected):
    assert reader._is_story(name) is expected
    assert writer._is_story(name) is expected


@pytest.mark.parametrize(
    ("member", "expected"),
    [
        ("Stories/Story_u1.xml", "Story_u1"),
        ("Story_u1", "Story_u1"),
        ("Stories/a.xml.xml", "a.xml"),
        ("Stories/Story_a/b.xml", "Story_a/b"),
    ],
)
def test_story_names(member, expected):
    assert reader._story_name(member) == expected
    assert writer._story_name(member) == expected


class CountingStream(io.BytesIO):
    def __init__(self, data: bytes) -> None:
        super().__init__(data)
        self.asked: list[int] = []

    def read(self, size: int | None = -1) -> bytes:
        self.asked.append(size)
        return super().read(size)


@pytest.mark.parametrize(
    ("make", "label_in"),
    [
        (
            lambda s, limit: reader._BoundedStoryReader(s, limit, STORY),
            "IDML Story exceeds its decompression limit: ",
        ),
        (lambda s, limit: writer._BoundedReader(s, limit, STORY, None), ""),
    ],
    ids=["story-reader", "member-reader"],
)
def test_bounded_readers(make, label_in):
    over = f"{label_in}{STORY}" if label_in else f"{STORY} exceeds its decompression limit"
    exact = CountingStream(b"x" * 10)
    bounded = make(exact, 10)
    assert bounded.read(0) == b"" and exact.asked == [0]
    assert bounded.read() == b"x" * 10 and exact.asked[-1] == 11
    assert bounded.read() == b""
    longer = make(CountingStream(b"x" * 11), 10)
    assert longer.read(4) == b"xxxx"
    with pytest.raises(ValueError) as caught:
        longer.read(100)
    assert str(caught.value) == over
    # Once over, every read fails again without asking for more.
    with pytest.raises(ValueError):
        longer.read(1)
