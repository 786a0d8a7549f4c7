"""The Reader as a stream: arguments, lifecycle, batches, errors, encodings, fragments, locking."""

from __future__ import annotations

import errno
import os
import pathlib
import threading
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from movra._movra_native import Reader


def write(tmp_path: Path, data: str | bytes, name: str = "doc.tmx") -> Path:
    path = tmp_path / name
    if isinstance(data, str):
        data = data.encode("utf-8")
    path.write_bytes(data)
    return path


def tmx(body: str, header: str = '<header srclang="en"/>', root: str = "<tmx>") -> str:
    return f"{root}{header}<body>{body}</body></tmx>"


def tu(i: int | str, text: str = "x") -> str:
    return f'<tu tuid="{i}"><tuv xml:lang="en"><seg>{text}</seg></tuv></tu>'


def read_all(path: Path, fmt: str = "tmx", **kwargs: object) -> list[tuple]:
    reader = Reader(str(path), fmt, **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    return records


# ---- arguments -------------------------------------------------------------


def test_arguments_by_keyword_match_positional(tmp_path: Path) -> None:
    path = str(write(tmp_path, tmx(tu("a"))))
    by_position = Reader(path, "tmx", None, "fr", "text").read_batch()
    by_keyword = Reader(
        format_name="tmx", path=path, mode="text", target_language="fr"
    ).read_batch()
    assert by_position == by_keyword
    with pytest.raises(TypeError):
        Reader(path)


def test_path_like_is_refused_with_a_note(tmp_path: Path) -> None:
    path = write(tmp_path, tmx(""))
    with pytest.raises(TypeError) as info:
        Reader(pathlib.Path(path), "tmx")
    assert "while processing 'path'" in getattr(info.value, "__notes__", [])


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        pytest.param(
            {"format_name": "TMX"},
            "format_name must be 'tmx' or 'xliff', got \"TMX\"",
            id="format-case",
        ),
        pytest.param(
            {"format_name": "a\nb"},
            "format_name must be 'tmx' or 'xliff', got \"a\\nb\"",
            id="format-escaped",
        ),
        pytest.param(
            {"format_name": "tmx", "mode": "status"},
            "mode must be 'full', 'text', or 'text_status', got \"status\"",
            id="mode",
        ),
    ],
)
def test_option_names_are_checked_before_the_file(kwargs: dict[str, str], message: str) -> None:
    with pytest.raises(ValueError) as info:
        Reader("/no/such/file.tmx", **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    ("size", "error"),
    [
        pytest.param(0, ValueError, id="zero"),
        pytest.param(16385, ValueError, id="above-limit"),
        pytest.param(-1, OverflowError, id="negative"),
        pytest.param("10", TypeError, id="string"),
    ],
)
def test_batch_size_limits(tmp_path: Path, size: object, error: type[Exception]) -> None:
    reader = Reader(str(write(tmp_path, tmx(tu("a")))), "tmx")
    with pytest.raises(error) as info:
        reader.read_batch(size)
    if error is ValueError:
        assert str(info.value) == "batch_size must be between 1 and 16384"
    # A refused call reads nothing.
    assert [r[1] for r in reader.read_batch(16384)] == ["a"]


# ---- missing and unreadable files ------------------------------------------


def test_missing_file_is_a_plain_os_error(tmp_path: Path) -> None:
    with pytest.raises(OSError) as info:
        Reader(str(tmp_path / "missing.tmx"), "tmx")
    assert type(info.value) is OSError
    assert str(info.value) == f"{os.strerror(errno.ENOENT)} (os error 2)"
    assert info.value.errno is None


def test_path_with_nul_byte(tmp_path: Path) -> None:
    with pytest.raises(OSError) as info:
        Reader(str(tmp_path) + "/a\0b.tmx", "tmx")
    assert str(info.value) == "file name contained an unexpected NUL byte"


# ---- lifecycle ---------------------------------------------------------------


def test_lifecycle_to_the_end_and_after_close(tmp_path: Path) -> None:
    reader = Reader(str(write(tmp_path, tmx(tu("a") + tu("b")))), "tmx")
    assert reader.closed is False
    assert [r[1] for r in reader.read_batch()] == ["a", "b"]
    assert reader.closed is True
    assert reader.read_batch() == []
    assert reader.read_batch() == []
    reader.close()
    reader.close()
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        reader.read_batch()


def test_close_before_the_end(tmp_path: Path) -> None:
    reader = Reader(str(write(tmp_path, tmx(tu("a") + tu("b")))), "tmx")
    assert [r[1] for r in reader.read_batch(1)] == ["a"]
    reader.close()
    assert reader.closed is True
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        reader.read_batch()


@pytest.mark.parametrize("batch_size", [1, 2, 256])
def test_batches_keep_order_and_count(tmp_path: Path, batch_size: int) -> None:
    body = "<tu tuid='a'/><tu tuid='b'/>" + "".join(tu(i) for i in range(5))
    reader = Reader(str(write(tmp_path, tmx(body))), "tmx", mode="text")
    sizes, ids = [], []
    while batch := reader.read_batch(batch_size):
        sizes.append(len(batch))
        ids.extend(r[1] for r in batch)
    assert ids == ["a", "b", "0", "1", "2", "3", "4"]
    assert all(size <= batch_size for size in sizes)
    assert sum(sizes) == 7


def test_batch_memory_budget(tmp_path: Path) -> None:
    big = "y" * (7 * 1024 * 1024)
    reader = Reader(str(write(tmp_path, tmx(tu(1, big) + tu(2, big) + tu(3, big) + tu(4)))), "tmx")
    # Two units of 7 MiB fit in the 16 MiB budget of a batch; the third waits for the next one.
    assert [r[1] for r in reader.read_batch(100)] == ["1", "2"]
    assert [r[1] for r in reader.read_batch(100)] == ["3", "4"]


def test_single_record_above_budget_is_still_returned(tmp_path: Path) -> None:
    big = "z" * (17 * 1024 * 1024)
    reader = Reader(str(write(tmp_path, tmx(tu(1, big) + tu(2)))), "tmx")
    first = reader.read_batch(100)
    assert [(r[1], len(r[2])) for r in first] == [("1", len(big))]
    assert [r[1] for r in reader.read_batch(100)] == ["2"]


# ---- errors ------------------------------------------------------------------

ERRORS = [
    pytest.param("<foo/>", "expected tmx XML root, found foo", id="wrong-root"),
    pytest.param("", "XML document does not contain the expected root element", id="empty-file"),
    pytest.param(
        "  \n", "XML document does not contain the expected root element", id="only-space"
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg>&nbsp;</seg></tuv></tu>'),
        "unresolved XML entity reference: &nbsp;",
        id="unresolved-entity",
    ),
    pytest.param(
        tmx("") + "x", "XML document contains text outside the root element", id="text-after-root"
    ),
    pytest.param(
        "x" + tmx(""), "XML document contains text outside the root element", id="text-before-root"
    ),
    pytest.param(
        tmx("") + "<tmx/>",
        "XML document contains an element after the root element",
        id="second-root",
    ),
    pytest.param(
        tmx("") + "&amp;",
        "XML document contains an entity reference outside the root element",
        id="entity-outside-root",
    ),
    pytest.param(
        "<![CDATA[x]]>" + tmx(""),
        "XML document contains CDATA outside the root element",
        id="cdata-outside-root",
    ),
    pytest.param(
        '<?xml version="1.0"?><?xml version="1.0"?>' + tmx(""),
        "XML declaration must be the first token and appear only once",
        id="second-declaration",
    ),
    pytest.param(
        '<!-- c --><?xml version="1.0"?>' + tmx(""),
        "XML declaration must be the first token and appear only once",
        id="declaration-after-comment",
    ),
    pytest.param(
        "<!DOCTYPE tmx><!DOCTYPE tmx>" + tmx(""),
        "XML doctype must appear before the root element and only once",
        id="second-doctype",
    ),
    pytest.param(
        tmx("") + "<!DOCTYPE tmx>",
        "XML doctype must appear before the root element and only once",
        id="doctype-after-root",
    ),
    pytest.param(
        "</tmx>", "XML document contains an unexpected closing element", id="closing-first"
    ),
    pytest.param(
        '<tmx><header/><body><tu tuid="a"><tuv xml:lang="en"><seg>x</seg></tuv>',
        "XML document ended inside a translation unit (id 'a', from byte 20)",
        id="ends-inside-unit",
    ),
    pytest.param(
        '<tmx><header/><body><tu tuid="a"/>',
        "XML document ended before the root element was closed",
        id="ends-inside-root",
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg>&#xZZ;</seg></tuv></tu>'),
        "invalid XML character reference: #xZZ",
        id="bad-char-reference",
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg>&#1;</seg></tuv></tu>'),
        "XML character reference contains character U+0001, which is not permitted in XML 1.0",
        id="forbidden-char-reference",
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg>a\x01</seg></tuv></tu>'),
        "XML text contains character U+0001, which is not permitted in XML 1.0 at byte 62",
        id="forbidden-char",
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg><![CDATA[\x02]]></seg></tuv></tu>'),
        "XML CDATA contains character U+0002, which is not permitted in XML 1.0 at byte 70",
        id="forbidden-cdata",
    ),
]


def read_everything(path: Path) -> None:
    reader = Reader(str(path), "tmx")
    while reader.read_batch():
        pass


@pytest.mark.parametrize(("doc", "message"), ERRORS)
def test_document_errors(tmp_path: Path, doc: str, message: str) -> None:
    with pytest.raises(ValueError) as info:
        read_everything(write(tmp_path, doc))
    assert str(info.value) == f"{message} in {tmp_path / 'doc.tmx'}"


@pytest.mark.parametrize(
    "doc",
    [
        pytest.param(tmx("<tu></tuv>"), id="mismatched-tags"),
        pytest.param(tmx('<tu tuid="a><tuv/></tu>'), id="unclosed-quote"),
        pytest.param(tmx('<tu tuid="&nbsp;"/>'), id="unknown-entity-in-attribute"),
        pytest.param(tmx("<tu>&amp</tu>"), id="unterminated-reference"),
        pytest.param(
            '<?xml version="1.0" encoding="no-such-charset"?>' + tmx(""), id="unknown-encoding"
        ),
        pytest.param(
            b"<tmx><header/><body><tu tuid='\xff'/></body></tmx>", id="invalid-utf8-attribute"
        ),
    ],
)
def test_syntax_errors_carry_the_xml_prefix(tmp_path: Path, doc: str | bytes) -> None:
    with pytest.raises(ValueError, match="^invalid XML: "):
        read_everything(write(tmp_path, doc))


def test_invalid_utf8_text(tmp_path: Path) -> None:
    with pytest.raises(ValueError, match="^cannot decode XML text: "):
        read_everything(
            write(
                tmp_path,
                b"<tmx><body><tu><tuv xml:lang='en'><seg>\xc3(</seg></tuv></tu></body></tmx>",
            )
        )


def test_error_after_good_units_comes_after_them(tmp_path: Path) -> None:
    body = "".join(tu(i) for i in range(10)) + "<tu></tuv>"
    reader = Reader(str(write(tmp_path, tmx(body))), "tmx")
    assert [r[1] for r in reader.read_batch(256)] == [str(i) for i in range(10)]
    assert reader.closed is True
    with pytest.raises(ValueError, match="^invalid XML: "):
        reader.read_batch()
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        reader.read_batch()


def test_error_in_first_unit_is_raised_at_once(tmp_path: Path) -> None:
    reader = Reader(str(write(tmp_path, tmx("<tu></tuv>" + tu(1)))), "tmx")
    with pytest.raises(ValueError, match="^invalid XML: "):
        reader.read_batch()
    assert reader.closed is True
    with pytest.raises(RuntimeError, match="^native interchange reader is closed$"):
        reader.read_batch()


# ---- encodings ---------------------------------------------------------------


NS_DOC = (
    '<tmx xmlns:x="urn:%C3%A9"><header srclang="en"/><body>'
    '<tu tuid="\u00e9" x:a="1"><tuv xml:lang="en"><seg>caf\u00e9 &amp; \u20ac</seg></tuv></tu>'
    "</body></tmx>"
)
NS_UNIT = (
    '<tu tuid="\u00e9" x:a="1"><tuv xml:lang="en"><seg>caf\u00e9 &amp; \u20ac</seg></tuv></tu>'
)


@pytest.mark.parametrize(
    ("data", "prefix_bytes"),
    [
        pytest.param(NS_DOC.encode("utf-8"), 0, id="utf-8"),
        pytest.param(b"\xef\xbb\xbf" + NS_DOC.encode("utf-8"), 3, id="utf-8-bom"),
        pytest.param(
            ('<?xml version="1.0" encoding="windows-1252"?>' + NS_DOC).encode("cp1252"),
            0,
            id="windows-1252",
        ),
        pytest.param(
            ('<?xml version="1.0" encoding="UTF-16"?>' + NS_DOC).encode("utf-16"),
            2,
            id="utf-16-bom",
        ),
        pytest.param(
            ('<?xml version="1.0" encoding="UTF-16"?>' + NS_DOC).encode("utf-16-be"),
            0,
            id="utf-16-be-no-bom",
        ),
    ],
)
def test_declared_encodings_reach_the_host_as_text_and_utf8_fragments(
    tmp_path: Path, data: bytes, prefix_bytes: int
) -> None:
    (record_,) = read_all(write(tmp_path, data))
    assert record_[1:3] == ("\u00e9", "caf\u00e9 & \u20ac")
    assert (
        record_[7]
        == ('<movra-fragment xmlns:x="urn:%C3%A9">' + NS_UNIT + "</movra-fragment>").encode()
    )


def test_latin1_text(tmp_path: Path) -> None:
    doc = '<?xml version="1.0" encoding="ISO-8859-1"?>' + tmx(tu("a", "d\u00e9j\u00e0 vu"))
    (record_,) = read_all(write(tmp_path, doc.encode("latin-1")))
    assert record_[2] == "d\u00e9j\u00e0 vu"


def test_line_ends_are_normalised(tmp_path: Path) -> None:
    (record_,) = read_all(write(tmp_path, tmx(tu("a", "one\r\ntwo\rthree&#13;"))))
    assert record_[2] == "one\ntwo\nthree\r"


# ---- complex-unit fragments --------------------------------------------------


COMPLEX_UNIT = '<trans-unit id="1" translate="no"><source>a</source></trans-unit>'


@pytest.mark.parametrize(
    ("before", "after", "wrapper"),
    [
        pytest.param(
            '<xliff xmlns="urn:one" xmlns:p="urn:first"><file><body xmlns:p="urn:second">'
            '<group xmlns:g="urn:g&amp;co"></group>',
            "</body></file></xliff>",
            '<movra-fragment xmlns="urn:one" xmlns:p="urn:second">',
            id="closed-group-dropped-rebinding-at-first-place",
        ),
        pytest.param(
            '<xliff xmlns="urn:one"><file><body><group xmlns:g="urn:g&amp;co">',
            "</group></body></file></xliff>",
            '<movra-fragment xmlns="urn:one" xmlns:g="urn:g&amp;co">'
            '<group xmlns:g="urn:g&amp;co">',
            id="open-group-carried",
        ),
        pytest.param(
            '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2"><file><header>'
            '<tool xmlns="urn:other"><doc-info xmlns="urn:more"/></tool></header><body>',
            "</body></file></xliff>",
            # The header's elements go with its file around the unit, their
            # declarations in them.
            '<movra-fragment xmlns="urn:oasis:names:tc:xliff:document:1.2"><file><header>'
            '<tool xmlns="urn:other"><doc-info xmlns="urn:more"/></tool></header>',
            id="default-of-closed-header-elements",
        ),
        pytest.param(
            '<xliff xmlns:p="urn:first"><file><body><group xmlns:p="urn:second"/>',
            "</body></file></xliff>",
            '<movra-fragment xmlns:p="urn:first">',
            id="outer-value-back-after-rebinding-ends",
        ),
        pytest.param(
            '<xliff><file><body><trans-unit id="0" xmlns:u="urn:u" translate="no">'
            "<source>z</source></trans-unit>",
            "</body></file></xliff>",
            "<movra-fragment>",
            id="declarations-of-an-earlier-unit",
        ),
    ],
)
def test_fragment_carries_the_namespaces_in_force(
    tmp_path: Path, before: str, after: str, wrapper: str
) -> None:
    record_ = read_all(write(tmp_path, before + COMPLEX_UNIT + after, "doc.xlf"), "xliff")[-1]
    # An open group goes into the fragment around the unit.
    closing = "</group>" if wrapper.endswith('co">') else ""
    if wrapper.endswith("</header>"):
        closing = "</file>"
    assert record_[7] == (wrapper + COMPLEX_UNIT + closing + "</movra-fragment>").encode()


def test_unit_keeps_its_own_declarations_in_its_bytes(tmp_path: Path) -> None:
    unit = '<trans-unit xmlns:u="urn:u" id="1" u:x="1"><source>a</source></trans-unit>'
    doc = f'<xliff xmlns:u="urn:outer"><file><body>{unit}</body></file></xliff>'
    (record_,) = read_all(write(tmp_path, doc, "doc.xlf"), "xliff")
    assert record_[7] == f'<movra-fragment xmlns:u="urn:outer">{unit}</movra-fragment>'.encode()


@pytest.mark.parametrize(
    ("extra", "accepted"),
    [pytest.param(0, True, id="at-limit"), pytest.param(1, False, id="one-byte-over")],
)
def test_markup_event_limit(tmp_path: Path, extra: int, accepted: bool) -> None:
    limit = 67108864
    before = tmx(tu("a"))[: -len("</body></tmx>")]
    comment = "<!--" + "c" * (limit - 7 + extra) + "-->"
    path = write(tmp_path, before + comment + tu("b") + "</body></tmx>")
    if accepted:
        assert [r[1] for r in read_all(path)] == ["a", "b"]
    else:
        with pytest.raises(ValueError) as info:
            read_all(path)
        assert (
            str(info.value)
            == f"XML event at byte {len(before)} exceeds the {limit}-byte limit in {path}"
        )


def test_character_data_is_not_held_to_the_event_limit(tmp_path: Path) -> None:
    # Dropped here (a note in mode "text"); kept texts pass the same way.
    big = "t" * (67108864 + 65536)
    body = f'<tu tuid="b"><note><![CDATA[{big}]]>{big}</note><tuv xml:lang="en"><seg>x</seg></tuv></tu>'
    (record_,) = read_all(write(tmp_path, tmx(body)), mode="text")
    assert record_[:3] == (False, "b", "x")


def test_plain_unit_has_no_fragment_despite_namespaces(tmp_path: Path) -> None:
    (record_,) = read_all(write(tmp_path, tmx(tu("a"), root='<tmx xmlns:x="urn:x">')))
    assert (record_[0], record_[7]) == (False, None)


@pytest.mark.parametrize(
    ("extra", "accepted"),
    [pytest.param(0, True, id="at-limit"), pytest.param(1, False, id="one-byte-over")],
)
def test_complex_unit_byte_limit(tmp_path: Path, extra: int, accepted: bool) -> None:
    limit = 67108864
    head, tail = '<tu tuid="a" srclang="en"><tuv xml:lang="en"><seg>', "</seg></tuv></tu>"
    unit = head + "q" * (limit - len(head) - len(tail) + extra) + tail
    reader = Reader(str(write(tmp_path, tmx(unit))), "tmx")
    if accepted:
        (record_,) = reader.read_batch()
        assert len(record_[7]) == limit + len("<movra-fragment></movra-fragment>")
    else:
        with pytest.raises(ValueError) as info:
            reader.read_batch()
        assert str(info.value) == (
            f"complex translation unit exceeds the 67108864-byte limit in {tmp_path / 'doc.tmx'}"
        )


# ---- the interpreter lock and the borrow flag ----------------------------------


def test_other_threads_run_while_a_batch_is_read(tmp_path: Path) -> None:
    body = "".join(tu(i, "some words of text " * 8) for i in range(16384))
    reader = Reader(str(write(tmp_path, tmx(body))), "tmx")
    seen: list[str] = []
    started = threading.Event()
    stop = threading.Event()

    def poke() -> None:
        started.set()
        while not stop.is_set():
            try:
                _ = reader.closed
            except RuntimeError as exc:
                seen.append(str(exc))
                try:
                    reader.close()
                except RuntimeError as exc2:
                    seen.append(str(exc2))
                return

    thread = threading.Thread(target=poke)
    thread.start()
    started.wait()
    batch = reader.read_batch(16384)
    stop.set()
    thread.join()
    # The other thread ran during the batch and was refused, without disturbing it.
    assert seen == ["Already mutably borrowed", "Already borrowed"]
    assert len(batch) == 16384
    assert reader.read_batch() == []


def test_file_truncated_before_the_fragment_is_read(tmp_path: Path) -> None:
    path = write(
        tmp_path, tmx('<tu tuid="a" srclang="en"><tuv xml:lang="en"><seg>x</seg></tuv></tu>')
    )
    reader = Reader(str(path), "tmx")
    # The unit is already buffered; only its second read, by byte range, meets the shorter file.
    os.truncate(path, 40)
    with pytest.raises(OSError) as info:
        reader.read_batch()
    assert str(info.value) == "failed to fill whole buffer"


SEED_DOC = (
    b'<?xml version="1.0"?><tmx version="1.4"><header srclang="en"><prop type="p">v</prop></header>'
    b'<body><tu tuid="a" x="1"><note>n</note><tuv xml:lang="en"><seg>Hi &amp; <ph/>bye</seg></tuv>'
    b'<tuv xml:lang="fr"><seg><![CDATA[x]]>&#233;</seg></tuv></tu><tu/></body></tmx>'
)


@settings(max_examples=300, deadline=None)
@given(
    st.one_of(
        st.binary(max_size=512),
        st.tuples(st.integers(0, len(SEED_DOC)), st.integers(0, 40), st.binary(max_size=8)).map(
            lambda c: SEED_DOC[: c[0]] + c[2] + SEED_DOC[c[0] + c[1] :]
        ),
    )
)
def test_damaged_input_fails_only_with_value_errors(
    tmp_path_factory: pytest.TempPathFactory, data: bytes
) -> None:
    path = tmp_path_factory.mktemp("damaged") / "doc.tmx"
    path.write_bytes(data)
    for mode in ("full", "text"):
        try:
            reader = Reader(str(path), "tmx", mode=mode)
            while batch := reader.read_batch(1):
                assert all(len(record) == 8 for record in batch)
        except ValueError:
            pass
