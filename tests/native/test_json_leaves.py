"""The compiled JSON leaf scanner against the incremental scanner's walk of the same file.

Both give the same (key path, text) leaves, then the same error (class and message with
its offset) or none. The compiled scanner must settle strict UTF-8 JSON itself; what it
leaves unsettled is read by the incremental scanner from the start.
"""

from __future__ import annotations

import json
import os
import re
import threading

import pytest

from movra import _movra_native
from movra.parsers.json_i18n import streaming

LONE_SURROGATE = re.compile("[\ud800-\udfff]")


def _deep(levels: int) -> bytes:
    return (b'{"k": ' * levels)[:-6] + b'{"k": "leaf"' + b"}" * levels


# Strict JSON: the compiled scanner settles each of these.
SETTLED = {
    "nested": b'{"a": {"b": "x", "c": {"d": "y"}}, "e": "z", "f": {}}',
    "empty": b"{}",
    "escapes": (
        rb'{"k\n\"": "a\"b\\c\/d\b\f\n\r\t\u00e9\u0000\u20AC", '
        rb'"o\u001f\\\b\f\t\r/\u007f": {"\u00e9\"": "x"}}'
    ),
    "surrogate pair": rb'{"k": "\ud83d\ude00 \uD83D\uDE00"}',
    "lone surrogates": rb'{"a": "\ud83d", "b": "\ud83dx", "c": "\ude00", "d": "\ud83d\u0041"}',
    "high high low": rb'{"k": "\ud83d\ud83d\ude00"}',
    "surrogate in a name": rb'{"\udc00": "x", "g": {"\ud800": "y"}}',
    "raw UTF-8": '{"ключ": {"名前": "значение — 😀 é"}}'.encode(),
    "duplicate keys": b'{"a": "1", "a": "2", "b": {"a": "3"}, "b": {"a": "4"}, "a.a": "5"}',
    "other leaves": (
        b'{"n": 0, "m": -1.5e+10, "o": 1E-3, "p": 12.25, "q": -0, "t": true, "f": false, '
        b'"z": null, "s": "x"}'
    ),
    "numbers past a double": b'{"a": 1e400, "b": -1E+400, "c": -0.0E-0, "d": [1e999], "e": "s"}',
    "arrays skipped": (
        b'{"arr": ["x", {"y": "z"}, [1, 2, [], {}], {"u": ["v"]}], "after": "ok", "ea": []}'
    ),
    "mark and white space": b'\xef\xbb\xbf\r\n{\t"a" :\r\n "b" ,"c":{ } }\n\n',
    "deep": _deep(150),
    "locale roots": (
        b'{"en": {"a": "x"}, "de-DE": {"a": "y"}, "en": {"b": "z"}, "fr": "flat", '
        b'"pt_BR": {}, "notes": {"a": "n"}, "fr": {"a": "w"}}'
    ),
    "long text": b'{"a": "' + b"x\\n\xc3\xa9" * 3000 + b'", "b": "c"}',
    "names with underscores": (
        b'{"files_one": "f", "g": {"n_other": "s", "x": "y"}, "_": "u", "a_b": {"c": "d"}, '
        b'"\\u005f\\ud800": "e", "\xc3\xa9_\xc3\xa9": "w"}'
    ),
}

# What the compiled scanner does not settle: errors, and inputs only the host's walk reads.
UNSETTLED = {
    "empty file": b"",
    "white space only": b"  \n",
    "array root": b'["a"]',
    "string root": b'"x"',
    "missing value": b'{"a": }',
    "trailing comma": b'{"a": "b",}',
    "missing colon": b'{"a" "b"}',
    "extra data": b'{"a": "b"} x',
    "second document": b'{"a": "b"}{}',
    "leading zero": b'{"a": "1", "b": 01}',
    "bare decimal point": b'{"a": 1.}',
    "bad exponent": b'{"a": 1e+}',
    "bad literal": b'{"a": tru}',
    "cut literal": b'{"a": nul',
    "bad escape": rb'{"a": "x", "b": "\x"}',
    "bad unicode escape": rb'{"a": "\u12G4"}',
    "bad low escape": rb'{"a": "\ud83d\u12G4"}',
    "control character": b'{"a": "b\x01"}',
    "unterminated string": b'{"a": "b',
    "unclosed object": b'{"a": {"b": "c"}',
    "invalid UTF-8": b'{"a": "ok", "b": "\xff"}',
    "cut UTF-8": b'{"a": "\xe2\x82"}',
    "encoded surrogate": b'{"a": "\xed\xa0\x80"}',
    "overlong UTF-8": b'{"a": "\xc0\xaf"}',
    "no-break space": '{"a": "1",\u00a0"b": "2"}'.encode(),
    "line separator at the end": '{"a": "1"}\u2028'.encode(),
    "second mark": b'\xef\xbb\xbf\xef\xbb\xbf{"a": "b"}',
    "error after leaves": b'{"a": "1", "b": {"c": "2"}, "d": [1,, 2]}',
    "deeper than the scanner goes": _deep(230),
    "deeper than the limit": _deep(300),
    "non-finite numbers": b'{"a": "1", "b": NaN, "c": -Infinity, "d": [Infinity], "e": "2"}',
    "unicode digit": '{"a": "1", "b": 1\u0663}'.encode(),
}


def column_rows(batches) -> list[tuple[object, ...]]:
    """The leaves of `key_text_path_batches` as (key, text, json path, key path or None)
    rows, each batch checked against its own lists."""
    rows: list[tuple[object, ...]] = []
    for keys, texts, paths, forms, _ in batches:
        assert len(keys) == len(texts) == len(paths)
        named = dict(forms)
        assert list(named) == sorted(named) and len(named) == len(forms)
        rows += [
            (key, text, path, named.get(at))
            for at, (key, text, path) in enumerate(zip(keys, texts, paths, strict=True))
        ]
    return rows


def column_rows_lazily(path: str):
    for batch in streaming.key_text_path_batches(path):
        yield from column_rows([batch])


def expected_columns(leaves) -> list[tuple[object, ...]]:
    return [
        (
            ".".join(key),
            text,
            json.dumps(list(key), ensure_ascii=False),
            key if "_" in key[-1] else None,
        )
        for key, text in leaves
    ]


def top_level(path, monkeypatch, native: bool) -> object:
    """What `inspect_top_level` gives or fails with, read by either scanner."""
    with monkeypatch.context() as patch:
        if not native:
            patch.setattr(streaming, "_native_scanner", None)
        try:
            return streaming.inspect_top_level(str(path))
        except (ValueError, TypeError) as error:
            return type(error), str(error)


def outcome(leaves) -> tuple[list[object], object]:
    got: list[object] = []
    try:
        for leaf in leaves:
            got.append(leaf)
    except (ValueError, TypeError) as error:  # JSONDecodeError and UnicodeDecodeError among them
        return got, (type(error), str(error))
    return got, None


@pytest.fixture(params=[1, 2, 5, 4096, 262144], ids=lambda n: f"chunk{n}")
def chunk(request, monkeypatch):
    monkeypatch.setattr(streaming, "_NATIVE_CHUNK_BYTES", request.param)
    return request.param


def scanned(data: bytes, chunk: int) -> tuple[list[object], bool]:
    """The leaves the compiled scanner hands back for ``data`` fed in chunks, and
    whether it settled the whole input."""
    scanner = _movra_native.json_leaf_scanner()
    leaves: list[object] = []
    for start in range(0, len(data), chunk):
        batch = _movra_native.json_leaf_scan(scanner, data[start : start + chunk])
        if batch is None:
            return leaves, False
        leaves.extend(batch)
    batch = _movra_native.json_leaf_scan(scanner, b"", True)
    if batch is None:
        return leaves, False
    return leaves + batch, True


@pytest.mark.parametrize("data", list(SETTLED.values()), ids=list(SETTLED))
def test_settled_inputs_give_the_walks_leaves(tmp_path, monkeypatch, chunk, data):
    path = tmp_path / "en.json"
    path.write_bytes(data)
    expected = outcome(streaming._string_leaves(str(path)))
    assert expected[1] is None
    leaves, settled = scanned(data, chunk)
    assert settled
    assert leaves == expected[0]
    assert outcome(streaming.iter_string_leaves(str(path))) == expected
    # Keyed: the dotted key first, and a batch flagged where a lone surrogate comes.
    batches = list(streaming.keyed_leaf_batches(str(path)))
    keyed = [leaf for batch, _ in batches for leaf in batch]
    assert keyed == [(".".join(key), key, text) for key, text in expected[0]]
    for batch, unsure in batches:
        lone = any(LONE_SURROGATE.search(key + text) for key, _, text in batch)
        assert unsure == lone
    # With the "json_path" text fourth, as the json module writes the path.
    paths = [leaf for batch, _ in streaming.keyed_leaf_batches(str(path), True) for leaf in batch]
    assert [leaf[:3] for leaf in paths] == keyed
    assert [leaf[3] for leaf in paths] == [
        json.dumps(list(key), ensure_ascii=False) for key, _ in expected[0]
    ]
    # The dotted keys alone, a batch flagged where a name holds a lone surrogate.
    key_batches = list(streaming.dotted_key_batches(str(path)))
    assert [key for keys, _ in key_batches for key in keys] == [leaf[0] for leaf in keyed]
    for keys, unsure in key_batches:
        assert unsure == any(map(streaming.has_lone_surrogate, keys))
    # And with their texts, flagged where a name or a text holds one.
    text_batches = list(streaming.key_text_batches(str(path)))
    pairs = [pair for keys, texts, _ in text_batches for pair in zip(keys, texts, strict=True)]
    assert pairs == [(leaf[0], leaf[2]) for leaf in keyed]
    for keys, texts, unsure in text_batches:
        assert unsure == any(map(streaming.has_lone_surrogate, keys + texts))
    # And with their "json_path" texts, and the key paths of the leaves whose own name
    # holds "_", flagged as the texts are.
    native_columns = list(streaming.key_text_path_batches(str(path)))
    assert [batch[4] for batch in native_columns] == [unsure for *_, unsure in text_batches]
    assert column_rows(native_columns) == expected_columns(expected[0])
    with monkeypatch.context() as patch:
        patch.setattr(streaming, "_native_scanner", None)
        assert column_rows(streaming.key_text_path_batches(str(path))) == expected_columns(
            expected[0]
        )
    assert top_level(path, monkeypatch, True) == top_level(path, monkeypatch, False)


@pytest.mark.parametrize("data", list(UNSETTLED.values()), ids=list(UNSETTLED))
def test_unsettled_inputs_give_the_walks_leaves_and_error(tmp_path, monkeypatch, chunk, data):
    path = tmp_path / "en.json"
    path.write_bytes(data)
    expected = outcome(streaming._string_leaves(str(path)))
    leaves, settled = scanned(data, chunk)
    assert not settled
    got = outcome(streaming.iter_string_leaves(str(path)))
    assert got[1] == expected[1]
    if expected[1] is not None and expected[1][0] is UnicodeDecodeError:
        # The text is decoded a chunk ahead of the walk: fewer leaves come before
        # the error there, all of them among those given here.
        assert got[0][: len(expected[0])] == expected[0]
        assert leaves == got[0][: len(leaves)]
    else:
        assert leaves == expected[0][: len(leaves)]
        assert got[0] == expected[0]
    # The dotted keys alone: the same keys before the same error.
    keys = outcome(key for batch, _ in streaming.dotted_key_batches(str(path)) for key in batch)
    assert keys == ([".".join(key) for key, _ in got[0]], got[1])
    pairs = outcome(
        pair
        for keys, texts, _ in streaming.key_text_batches(str(path))
        for pair in zip(keys, texts, strict=True)
    )
    assert pairs == ([(".".join(key), text) for key, text in got[0]], got[1])
    columns = outcome(row for row in column_rows_lazily(str(path)))
    assert columns == (expected_columns(got[0]), got[1])
    assert top_level(path, monkeypatch, True) == top_level(path, monkeypatch, False)


def test_texts_keep_lone_surrogates_as_the_decoder_does():
    leaves, _ = scanned(SETTLED["lone surrogates"], 262144)
    texts = [text for _, text in leaves]
    assert texts == [json.loads(rb'"\ud83d"'), "\ud83dx", "\ude00", "\ud83dA"]


def test_a_file_settled_in_part_is_read_on_past_the_given_leaves(tmp_path, monkeypatch):
    # Many leaves, then white space only the host's walk takes.
    body = b", ".join(f'"k{i}": {{"t": "v{i}"}}'.encode() for i in range(3000))
    path = tmp_path / "en.json"
    path.write_bytes(b"{" + body + "\u3000}".encode())
    monkeypatch.setattr(streaming, "_NATIVE_CHUNK_BYTES", 4096)
    leaves = list(streaming.iter_string_leaves(str(path)))
    assert leaves == [((f"k{i}", "t"), f"v{i}") for i in range(3000)]


@pytest.mark.parametrize("change", ["rewritten longer", "rewritten at the same size"])
def test_a_file_changed_before_the_second_read_fails(tmp_path, monkeypatch, change):
    # The second read would pass as many leaves as the first gave, of other bytes.
    def document(prefix: str) -> bytes:
        body = ", ".join(f'"{prefix}{i}": "v{i}"' for i in range(2000))
        return ("{" + body + "\u3000}").encode()

    path = tmp_path / "en.json"
    path.write_bytes(document("k"))
    monkeypatch.setattr(streaming, "_NATIVE_CHUNK_BYTES", 4096)
    for leaves in (
        streaming.iter_string_leaves(str(path)),
        streaming.keyed_leaf_batches(str(path)),
    ):
        first = next(leaves)
        before = path.stat()
        if change == "rewritten longer":
            path.write_bytes(b'{"new": "1", ' + document("k")[1:])
        else:
            path.write_bytes(document("q"))
            later = before.st_mtime_ns + 10**9
            os.utime(path, ns=(later, later))
        with pytest.raises(RuntimeError, match="changed while it was being read"):
            list(leaves)
        path.write_bytes(document("k"))
        assert first


def test_the_scanner_refuses_other_arguments():
    scanner = _movra_native.json_leaf_scanner()
    with pytest.raises(TypeError):
        _movra_native.json_leaf_scan(scanner, "text")
    with pytest.raises(ValueError):
        _movra_native.json_leaf_scan(object(), b"{}")
    for mode in ({"keyed": True}, {"members": True}):
        with pytest.raises(ValueError):
            _movra_native.json_leaf_scanner(keys=True, **mode)
    with pytest.raises(ValueError):
        _movra_native.json_leaf_scanner(keyed=True, texts=True)
    # Json paths with the dotted keys only when the texts come too.
    for mode in ({"keys": True}, {"texts": True}, {"members": True}, {}):
        with pytest.raises(ValueError):
            _movra_native.json_leaf_scanner(json_paths=True, **mode)


@pytest.mark.parametrize(
    "files",
    [
        {
            "en.json": rb'{"a": {"b": "x", "c": "\ud800y"}, "a.b": "dup", "a": {"b": "again"}, '
            rb'"files_one": "f", "files_other": "fs", "n": [1, "skipped"], "t": true}',
            "de.json": '{"a": {"b": "X", "c": "Ÿ"}, "a.b": "DUP", "files_few": "FF"}'.encode(),
        },
        {
            "m.json": b'{"en": {"k": "1", "k": "2", "g": {"n_one": "o", "n_other": "s"}}, '
            b'"de": {"k": "A", "g": {"n_few": "NF"}}, "fr": {"k": "U"}}'
        },
    ],
    ids=["separate files", "multilingual"],
)
def test_the_reader_gives_the_same_units_with_either_scanner(tmp_path, monkeypatch, files):
    from movra.parsers.json_i18n.extraction import JsonI18nExtractor

    for name, data in files.items():
        (tmp_path / name).write_bytes(data)
    names = list(files)
    targets = {"de": str(tmp_path / names[1])} if len(names) > 1 else None

    def units() -> list[object]:
        reader = JsonI18nExtractor(str(tmp_path / names[0]), "en", target_filepaths=targets)
        return list(reader.extract())

    compiled = units()
    monkeypatch.setattr(streaming, "_native_scanner", None)
    assert units() == compiled
    assert len(compiled) > 3


@pytest.mark.parametrize(
    ("data", "expected"),
    [
        (SETTLED["locale roots"], None),
        # Left unsettled by the compiled scanner, which has read the pipe to its end.
        ('{"en": {"a": "1"},\u00a0"de": {"a": "2"}}'.encode(), None),
        (b'{"en": {"a": "1"}, "de": }', ValueError),
    ],
    ids=["settled", "unsettled", "malformed"],
)
def test_top_level_of_a_pipe_is_read_once(tmp_path, monkeypatch, data, expected):
    regular = tmp_path / "m.json"
    regular.write_bytes(data)
    pipe = tmp_path / "pipe.json"
    os.mkfifo(pipe)

    def write() -> None:
        with open(pipe, "wb") as stream:
            stream.write(data)

    writer = threading.Thread(target=write, daemon=True)
    writer.start()
    found: list[object] = []
    reader = threading.Thread(target=lambda: found.append(top_level(pipe, monkeypatch, True)))
    reader.daemon = True
    reader.start()
    reader.join(5)
    if reader.is_alive():
        # Waiting on a second open of the pipe: let it end.
        with open(pipe, "wb"):
            pass
        reader.join(5)
        pytest.fail("the pipe was opened again")
    writer.join(10)
    assert found == [top_level(regular, monkeypatch, False)]
    if expected is not None:
        assert issubclass(found[0][0], expected)
