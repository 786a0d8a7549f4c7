"""Regeneration of JSON i18n key files: inspection, index, rewriter, root spool and driver."""

from __future__ import annotations

import asyncio
import importlib.util
import io
import json
import tempfile
from pathlib import Path

import pytest

from movra import importers
from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.exporters import json_i18n_regen as rg
from movra.exporters.json_i18n_regen import regenerate_json_i18n, regenerate_json_i18n_async
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled
from movra.io.legacy_json_stream import _JsonStreamReader


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    """Index directories go here, so a test sees whether one is left behind."""
    spools = tmp_path / "spools"
    spools.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spools))
    return spools


@pytest.fixture(autouse=True, params=["memory", "database"])
def held_in(request, monkeypatch):
    """Each test twice: the translations held in memory, and spilled to the database from
    the first unit on."""
    if request.param == "database":
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    return request.param


@pytest.fixture(autouse=True, params=["compiled", "python"])
def road(request, monkeypatch):
    """Each test on both roads: the compiled rewriter (where the build has it), and the
    Python walk alone."""
    if request.param == "python":
        monkeypatch.setattr(rg, "_native", None)
        monkeypatch.setattr(rg.streaming, "_native_scanner", None)
    elif rg._native_rewriter() is None:
        pytest.skip("no compiled rewriter in this build")
    return request.param


def doc(units=(), *, source_locale="en", target_locale=None, target_locales=(), streaming=False):
    header = {"source_locale": source_locale, "target_locale": target_locale}
    if streaming:
        return StreamingStructure(items=iter(units), target_locales=target_locales, **header)
    return BaseStructure(data=dict(units), target_locales=target_locales, **header)


def unit(source: str, json_path: list[str] | None = None, **targets: str) -> Data:
    extensions = (
        {} if json_path is None else {"json_path": json.dumps(json_path, ensure_ascii=False)}
    )
    return Data(
        source, targets={k: TargetData(v) for k, v in targets.items()}, extensions=extensions
    )


def regenerate(tmp_path: Path, source: str, document, **kwargs) -> str:
    original = tmp_path / "source.json"
    original.write_text(source, encoding="utf-8")
    output = tmp_path / "out.json"
    regenerate_json_i18n(document, original, output, **kwargs)
    return output.read_bytes().decode("utf-8")


def only_spools(tmp_path: Path, *names: str) -> bool:
    return sorted(p.name for p in tmp_path.iterdir()) == sorted(("spools", *names))


# ---------------------------------------------------------------------------
# Layout and copied forms


LAYOUT_SOURCE = '{"a":{"b":1.50},"c":[ ],"d":["x",true]}'


@pytest.mark.parametrize(
    ("indent", "expected"),
    [
        (2, '{\n  "a": {\n    "b": 1.50\n  },\n  "c": [],\n  "d": [\n    "x",\n    true\n  ]\n}\n'),
        (0, '{\n"a": {\n"b": 1.50\n},\n"c": [],\n"d": [\n"x",\ntrue\n]\n}\n'),
        (-5, '{\n"a": {\n"b": 1.50\n},\n"c": [],\n"d": [\n"x",\ntrue\n]\n}\n'),
    ],
)
def test_layout(tmp_path, indent, expected):
    assert regenerate(tmp_path, LAYOUT_SOURCE, doc(), indent=indent) == expected


def test_indent_limit(tmp_path, private_tmp):
    assert regenerate(tmp_path, '{"a":{"b":1}}', doc(), indent=32).count(" " * 64) == 1
    (tmp_path / "out.json").unlink()
    with pytest.raises(ValueError, match="JSON indentation exceeds the 32-space safety limit"):
        regenerate_json_i18n(doc(), tmp_path / "missing.json", tmp_path / "out.json", indent=33)
    assert only_spools(tmp_path, "source.json") and list(private_tmp.iterdir()) == []


TRANSLATED = {"t": "\u00e9/x", "ctl": "a\nb\x01", "empty": ""}


@pytest.mark.parametrize(
    ("source", "expected"),
    [
        pytest.param(
            '{"n": [1.50, 1E3, -0, 1234567890123456789012345678901234567890]}',
            '{"n": [1.50, 1E3, -0, 1234567890123456789012345678901234567890]}',
            id="numbers",
        ),
        pytest.param(
            '{"k": "\\u00e9 \\/", "l": [null, false]}',
            '{"k": "\\u00e9 \\/", "l": [null, false]}',
            id="untranslated-escapes-kept",
        ),
        pytest.param('{"t": "\\u00e9"}', '{"t": "\u00e9/x"}', id="translation-unescaped"),
        pytest.param('{"ctl": "x"}', '{"ctl": "a\\nb\\u0001"}', id="translation-escaped"),
        pytest.param('{"empty": "x"}', '{"empty": ""}', id="empty-translation"),
        pytest.param(
            '{"\\u0074": "x"}', '{"\\u0074": "\u00e9/x"}', id="escaped-name-looked-up-decoded"
        ),
        pytest.param(
            # The later "t" is the unit "t#2", which the document does not hold.
            '{"t": "1", "t": "2"}',
            '{"t": "\u00e9/x", "t": "2"}',
            id="repeated-names",
        ),
        pytest.param(
            '{"t": ["a", ["b"], 3]}', '{"t": ["\u00e9/x", ["\u00e9/x"], 3]}', id="array-shares-path"
        ),
        pytest.param(
            '{"o": {"t": "x"}, "u": ["x"]}', '{"o": {"t": "x"}, "u": ["x"]}', id="other-paths"
        ),
        pytest.param(
            '{"\\ud800": "x", "g": {"\\udc00": "\\udc00"}, "t": "y"}',
            '{"\\ud800": "x", "g": {"\\udc00": "\\udc00"}, "t": "\u00e9/x"}',
            id="lone-surrogate-names-kept",
        ),
    ],
)
def test_copied_and_replaced(tmp_path, source, expected):
    units = [(key, unit("src", de=text)) for key, text in TRANSLATED.items()]
    written = regenerate(tmp_path, source, doc(units, target_locale="de"), indent=0)
    # Token for token: both sides laid out compactly by the rewriter, which copies raw.
    assert _compact(written) == _compact(expected)


def _compact(text: str) -> str:
    """The rewriter's indent-0 layout with its line feeds and separators' spaces removed."""
    out = []
    reader = _JsonStreamReader(io.StringIO(text))
    rg._write_value(
        reader,
        _Collect(out),
        None,
        (),
        None,
        apply_replacements=False,
        depth=0,
        indent=None,
        cancellation=None,
    )
    return b"".join(out).decode()


class _Collect:
    def __init__(self, parts: list[bytes]) -> None:
        self.parts = parts

    def write(self, value: bytes) -> int:
        self.parts.append(value)
        return len(value)


def rewrite(source: str, **kwargs) -> str:
    parts: list[bytes] = []
    reader = _JsonStreamReader(io.StringIO(source))
    options = {"apply_replacements": False, "depth": 0, "indent": 2, "cancellation": None}
    options.update(kwargs)
    rg._write_value(reader, _Collect(parts), None, (), None, **options)
    reader.ensure_finished()
    return b"".join(parts).decode()


@pytest.mark.parametrize(
    ("source", "error", "message"),
    [
        (
            '{"a":1 "b":2}',
            json.JSONDecodeError,
            "Expected ',' or '}' in JSON object at character offset 8",
        ),
        ('["a" "b"]', json.JSONDecodeError, "Expected ',' or ']' in JSON array"),
        ('{"a":1,}', json.JSONDecodeError, "Expecting value"),
        ("[1,]", json.JSONDecodeError, "Expecting value"),
        ('{"a" 1}', json.JSONDecodeError, "Expected ':'"),
        ("{1 : 2}", json.JSONDecodeError, "Expected a JSON object member name"),
        ('{"a": tru}', json.JSONDecodeError, "Expecting value"),
        ('{"a": "x', json.JSONDecodeError, "Unterminated JSON string"),
        ('{"a": 1', json.JSONDecodeError, "Unexpected end of JSON input"),
        # Raw control characters, which the one-match steps for plain names and strings
        # must leave to the decoder.
        ('{"a\x01": 1}', json.JSONDecodeError, "Invalid control character"),
        ('{"a": "x\ny"}', json.JSONDecodeError, "Invalid control character"),
        ('{"a": ["x\ty"]}', json.JSONDecodeError, "Invalid control character"),
    ],
)
def test_rewriter_errors(source, error, message):
    with pytest.raises(error, match=message):
        rewrite(source)


def test_replacements_need_an_index():
    with pytest.raises(RuntimeError, match="JSON replacement index is unavailable"):
        rewrite('{"a": "x"}', apply_replacements=True)
    assert rewrite('{"a": 1}', apply_replacements=True) == '{\n  "a": 1\n}'


@pytest.mark.parametrize("depth", [256, 257])
def test_nesting_limit(depth):
    # The innermost value of this many nested arrays under "a" stands at this depth.
    source = '{"a": ' + "[" * (depth - 1) + "1" + "]" * (depth - 1) + "}"
    if depth <= rg._MAX_JSON_DEPTH:
        assert json.loads(rewrite(source, indent=0)) == json.loads(source)
    else:
        with pytest.raises(
            json.JSONDecodeError, match="JSON nesting exceeds the 256-level safety limit"
        ):
            rewrite(source)


@pytest.mark.asyncio
async def test_depth_256_in_the_worker_thread(tmp_path):
    source = '{"a": ' + '{"b": ' * 254 + '"x"' + "}" * 254 + "}"
    (tmp_path / "s.json").write_text(source)
    path = ["a", *["b"] * 254]
    document = doc([("k", unit("x", path, de="y"))], target_locale="de")
    await regenerate_json_i18n_async(document, tmp_path / "s.json", tmp_path / "o.json", indent=0)
    assert (tmp_path / "o.json").read_text().count('"y"') == 1


# ---------------------------------------------------------------------------
# Index


def test_index_keys_and_slots():
    with rg._ReplacementIndex(("de", "fr")) as index:
        rg._index_document(
            doc(
                [
                    ("a.b", unit("s", de="1", fr="2")),
                    ("later", unit("s", ["a", "b"], de="3")),  # same path: wins, fr lost
                    ("x", unit("s", ["c.d"], de="4")),
                    ("e", unit("s", [], de="5")),
                    (
                        "f.g",
                        Data(
                            "s",
                            targets={"de": TargetData("6")},
                            extensions={"json_path": '["f", 1]'},
                        ),
                    ),
                    ("h", unit("s", ['\u00e9"\n'], de="7")),
                    ("i", unit("s", de="")),
                ]
            ),
            index,
            None,
        )
        assert index.replacement(("a", "b"), "de") == "3"
        assert index.replacement(("a", "b"), "fr") is None
        assert index.replacement(("c.d",), "de") == "4"
        assert index.replacement(("c", "d"), "de") is None
        assert index.replacement((), "de") == "5"
        assert index.replacement(("f", "g"), "de") == "6"
        assert index.replacement(('\u00e9"\n',), "de") == "7"
        assert index.replacement(("i",), "de") == ""
        with pytest.raises(KeyError, match="it"):
            index.replacement(("a",), "it")


def test_index_without_locale_takes_the_only_target():
    with rg._ReplacementIndex((None,)) as index:
        rg._index_document(
            doc(
                [
                    ("one", unit("s", de="D")),
                    ("two", unit("s", de="D", fr="F")),
                    (
                        "old",
                        Data(
                            "s", target="L", targets={"de": TargetData("D"), "fr": TargetData("F")}
                        ),
                    ),
                ]
            ),
            index,
            None,
        )
        assert [index.replacement((k,), None) for k in ("one", "two", "old")] == ["D", None, "L"]


@pytest.mark.parametrize(
    ("path", "message"),
    [
        (("p",) * 257, "JSON path exceeds the 256-level safety limit"),
        (("x" * (rg._MAX_CAPTURE_CHARS + 1),), "JSON path component exceeds"),
        (("\x01" * (rg._MAX_CAPTURE_CHARS // 6 + 1),), "Encoded JSON path exceeds"),
    ],
)
def test_path_limits(path, message):
    with pytest.raises(ValueError, match=message):
        rg._encode_path(path)
    # A unit's path is held to the same limits, in memory as in the database.
    with pytest.raises(ValueError, match=message):
        rg._unit_key(".".join(path), Data("s"))


def test_path_limits_accepted():
    assert rg._encode_path(("p",) * 256).count('"p"') == 256
    assert rg._encode_path(('a"', "b.c")) == '["a\\"","b.c"]'
    assert rg._encode_path(()) == "[]"
    with pytest.raises(ValueError, match="JSON path metadata exceeds"):
        rg._unit_key("k", Data("s", extensions={"json_path": " " * (rg._MAX_CAPTURE_CHARS + 1)}))
    with pytest.raises(TypeError):
        rg._unit_key("k", Data("s", extensions={"json_path": 5}))


# ---------------------------------------------------------------------------
# Inspection


def layout_of(tmp_path, source: str, source_locale="en", locales=("de",)):
    (tmp_path / "s.json").write_text(source, encoding="utf-8")
    watched = rg._watched_root_names(source_locale, locales)
    return rg._inspect_root(tmp_path / "s.json", source_locale, watched, None)


def test_inspection(tmp_path):
    layout = layout_of(
        tmp_path, '\ufeff{"en": {}, "meta": 1, "EN": {"a": "b"}, "de-de": "x"}', locales=("de_DE",)
    )
    assert layout.source == rg._RootMember("EN", 2, True)
    assert list(layout.members) == ["en", "de-DE"]
    assert layout.members["de-DE"] == rg._RootMember("de-de", 1, False)
    assert rg._clone_locales(layout, ("de_DE",)) == ("de_DE",)
    assert layout_of(tmp_path, "{}") == rg._RootLayout(None, {})


@pytest.mark.parametrize("source", ["", "  ", "[]", '"x"'])
def test_not_an_object(tmp_path, source):
    with pytest.raises(TypeError, match="Expected JSON object at translation root"):
        layout_of(tmp_path, source)


@pytest.mark.parametrize(
    ("source", "message"),
    [
        ('{"a": 1} x', "Extra data after the top-level JSON object at character offset 9"),
        ('{"a": 1 "b": 2}', "Expected ',' or '}' in top-level JSON object"),
        ('{"a": 1', "Unexpected end of JSON input"),
        ('{"\\x": 1}', ""),
    ],
)
def test_inspection_failures(tmp_path, source, message):
    with pytest.raises(json.JSONDecodeError, match=message or None):
        layout_of(tmp_path, source)


@pytest.mark.parametrize(
    ("source", "target_locales", "expected"),
    [
        ('{"en": {"a": "x"}}', (), False),  # one target, no root for it, not declared
        ('{"en": {"a": "x"}}', ("de",), True),  # declared by the document
        ('{"en": {"a": "x"}, "de": {}}', (), True),  # a root in the file
        ('{"en": "x", "de": {}}', ("de",), False),  # the source root is a string
        ('{"en": ["x"], "de": {}}', ("de",), False),
    ],
)
def test_multilingual_decision(tmp_path, source, target_locales, expected):
    document = doc(target_locale="de", target_locales=target_locales)
    layout = layout_of(tmp_path, source)
    assert rg._is_multilingual(layout, document, ("de",)) is expected


def test_locale_lists():
    assert rg._target_locales(doc(target_locales=("a", "b", "a")), None) == ("a", "b")
    assert rg._target_locales(doc(target_locale="x", target_locales=("a",)), "z") == ("z",)
    assert rg._target_locales(doc(target_locale="x"), None) == ("x",)
    assert rg._target_locales(doc(), None) == ()
    assert len(rg._target_locales(doc(target_locales=tuple(map(str, range(256)))), None)) == 256
    with pytest.raises(ValueError, match="at most 256 target locales"):
        rg._target_locales(doc(target_locales=tuple(str(n % 2) for n in range(257))), None)
    assert rg._target_locales(doc(), "l" * 1024) == ("l" * 1024,)
    with pytest.raises(ValueError, match="JSON i18n locale exceeds the 1024-character"):
        rg._target_locales(doc(), "l" * 1025)
    rg._watched_root_names("e" * 1024, ())
    with pytest.raises(ValueError, match="source locale exceeds the 1024-character"):
        rg._watched_root_names("e" * 1025, ())


def test_raw_member_name():
    reader = _JsonStreamReader(io.StringIO(' "a\\u0062" '))
    assert rg._read_raw_member_name(reader) == ('"a\\u0062"', "ab")
    with pytest.raises(json.JSONDecodeError) as info:
        rg._read_raw_member_name(_JsonStreamReader(io.StringIO('"ab\\q"')))
    assert info.value.doc == '"ab\\q"' and info.value.pos == 3


# ---------------------------------------------------------------------------
# Multilingual files


MULTI = '{"en": {"t": "Title", "g": {"h": "Hello"}}, "fr": {"t": "Titre"}, "it": {"t": "v"}}'


def multi_document(**kwargs):
    units = [
        ("t", unit("Title", ["t"], fr="Titre!", de="Titel")),
        ("g.h", unit("Hello", ["g", "h"], fr="Salut")),
    ]
    return doc(units, target_locales=("fr", "de"), **kwargs)


def test_multilingual_roots_rewritten_and_cloned(tmp_path, private_tmp):
    written = regenerate(tmp_path, MULTI, multi_document())
    assert json.loads(written) == {
        "en": {"t": "Title", "g": {"h": "Hello"}},
        "fr": {"t": "Titre!"},
        "it": {"t": "v"},
        "de": {"t": "Titel", "g": {"h": "Hello"}},
    }
    assert written.endswith(
        '"de": {\n    "t": "Titel",\n    "g": {\n      "h": "Hello"\n    }\n  }\n}\n'
    )
    assert list(private_tmp.iterdir()) == []


def test_multilingual_last_root_of_a_locale_is_rewritten(tmp_path):
    source = (
        '{"en": {"t": "Title"}, "fr": {"t": "old"}, "FR": {"t": "older"}, "de": {"t": "x"}, '
        '"de": {"t": "y"}}'
    )
    written = regenerate(tmp_path, source, multi_document(), indent=0)
    assert written == (
        '{\n"en": {\n"t": "Title"\n},\n"fr": {\n"t": "old"\n},\n"FR": {\n"t": "Titre!"\n},\n'
        '"de": {\n"t": "x"\n},\n"de": {\n"t": "Titel"\n}\n}\n'
    )


@pytest.mark.parametrize(
    "source",
    [
        # Locale roots beside a group, or beside a locale-named member that is no object:
        # the reader reads one locale, each leaf under its full path.
        {"en": {"a": "Hello"}, "de": {"a": "Hallo"}, "general": {"t": "Title"}},
        {"en": {"a": "Hello"}, "fr": {"a": "Salut"}, "de": "Hi"},
    ],
)
@pytest.mark.parametrize("how", ["whole", "streamed"])
def test_a_file_read_as_one_locale_is_regenerated_as_one(tmp_path, source, how):
    import movra

    path = tmp_path / "en.json"
    path.write_text(json.dumps(source), encoding="utf-8")
    keywords = {"runtime_placeholders": False, "inline_placeholders": False}
    if how == "whole":
        items = movra.parse.json_i18n(str(path), "en", progress=False, **keywords).data.items()
    else:
        items = movra.stream.json_i18n(str(path), "en", **keywords).items
    units = [
        (k, Data(u.source, targets={"de": TargetData("DE " + u.source)}, extensions=u.extensions))
        for k, u in items
    ]
    document = doc(units, target_locale="de", target_locales=("de",))
    out = tmp_path / "out.json"
    regenerate_json_i18n(document, path, out, target_locale="de")

    def translated(value):
        if isinstance(value, dict):
            return {k: translated(v) for k, v in value.items()}
        return "DE " + value

    assert json.loads(out.read_text(encoding="utf-8")) == translated(source)


def test_multilingual_empty_top_level_gets_the_clones(tmp_path):
    with rg._ReplacementIndex(("de",)) as index:
        rg._index_document(doc([("t", unit("s", de="T"))]), index, None)
        index.root_spool_path.write_text('{"t":"s","n":[1]}')
        parts: list[bytes] = []
        rg._write_multilingual_document(
            _JsonStreamReader(io.StringIO("{ }")),
            _Collect(parts),
            index,
            rg._RootLayout(None, {}),
            ("de",),
            ("de",),
            2,
            None,
        )
    assert b"".join(parts) == b'{\n  "de": {\n    "t": "T",\n    "n": [\n      1\n    ]\n  }\n}'


def test_root_spool_copies_the_last_source_root(tmp_path):
    source = '{"x": 1, "en": {"a": 1}, "EN": {"b": [1.0, {"c": "\\u00e9"}], "d": {}}, "z": bad'
    (tmp_path / "s.json").write_text(source)
    rg._spool_source_root(
        tmp_path / "s.json", tmp_path / "root.json", rg._RootMember("EN", 2, True), None
    )
    assert (tmp_path / "root.json").read_text() == '{"b":[1.0,{"c":"\\u00e9"}],"d":{}}'
    (tmp_path / "s.json").write_text("{}")
    with pytest.raises(ValueError, match="source root is unavailable for target cloning"):
        rg._spool_source_root(
            tmp_path / "s.json", tmp_path / "root.json", rg._RootMember("en", 1, True), None
        )


# ---------------------------------------------------------------------------
# Driver


def test_locale_choice(tmp_path):
    units = [
        ("t", Data("s", target="L", targets={"de": TargetData("D"), "fr": TargetData("F")})),
        ("u", unit("s", de="only")),
    ]
    source = '{"t": "s", "u": "s"}'
    assert json.loads(
        regenerate(tmp_path, source, doc(units, target_locale="de"), target_locale="")
    ) == {"t": "D", "u": "only"}
    assert json.loads(
        regenerate(tmp_path, source, doc(units, target_locale="de"), target_locale="fr")
    ) == {"t": "F", "u": "s"}
    # No locale anywhere: the only target, else the older single target.
    assert json.loads(regenerate(tmp_path, source, doc(units, target_locales=("de", "fr")))) == {
        "t": "L",
        "u": "only",
    }


def test_output_may_be_the_source(tmp_path):
    big = {f"k{n}": f"v{n}" for n in range(20000)}
    (tmp_path / "s.json").write_text(json.dumps(big))
    document = doc([("k7", unit("v7", de="sieben"))], target_locale="de")
    regenerate_json_i18n(document, tmp_path / "s.json", tmp_path / "s.json")
    assert json.loads((tmp_path / "s.json").read_text()) == {**big, "k7": "sieben"}
    assert only_spools(tmp_path, "s.json")


def test_output_directory_is_created(tmp_path):
    (tmp_path / "s.json").write_text('{"a": "x"}')
    regenerate_json_i18n(doc(), str(tmp_path / "s.json"), str(tmp_path / "new" / "dir" / "o.json"))
    assert (tmp_path / "new" / "dir" / "o.json").read_text() == '{\n  "a": "x"\n}\n'


def test_consumed_streaming_document_replaces_nothing(tmp_path):
    document = doc([("a", unit("x", de="y"))], target_locale="de", streaming=True)
    assert regenerate(tmp_path, '{"a": "x"}', document) == '{\n  "a": "y"\n}\n'
    assert regenerate(tmp_path, '{"a": "x"}', document) == '{\n  "a": "x"\n}\n'


@pytest.mark.parametrize(
    ("source", "document", "error"),
    [
        pytest.param('{"a": "x"} 1', doc(), json.JSONDecodeError, id="trailing-data"),
        pytest.param('{"a": [1 2]}', doc(), json.JSONDecodeError, id="bad-array"),
        pytest.param('{"a": "x", "b": tru}', doc(), json.JSONDecodeError, id="bad-literal"),
        pytest.param(
            '{"a": "x"}',
            doc([("a", Data("x", extensions={"json_path": "["}))]),
            json.JSONDecodeError,
            id="bad-json-path",
        ),
        pytest.param(
            '{"a": "x"}',
            doc([("b.\udc00", unit("x", de="y"))], target_locale="de"),
            ValueError,
            id="lone-surrogate-in-a-key",
        ),
        pytest.param('{"en": "x", "de": {}}', doc(), TypeError, id="bad-document-item"),
    ],
)
def test_failures_leave_no_output(tmp_path, private_tmp, source, document, error):
    if "de" in source:
        document = StreamingStructure(
            items=iter([("a", "not data")]), source_locale="en", target_locale=None
        )
    (tmp_path / "out.json").write_text("old")
    with pytest.raises(error):
        regenerate(tmp_path, source, document)
    assert (tmp_path / "out.json").read_text() == "old"
    assert only_spools(tmp_path, "source.json", "out.json")
    assert list(private_tmp.iterdir()) == []


@pytest.mark.parametrize(
    "bad",
    [
        {"document": {}},
        {"original_filepath": 1},
        {"output_path": None},
        {"target_locale": 1},
        {"indent": "2"},
    ],
)
def test_argument_types(tmp_path, bad):
    kwargs = {
        "document": doc(),
        "original_filepath": "s.json",
        "output_path": tmp_path / "o",
        "target_locale": None,
        "indent": 2,
    }
    kwargs.update(bad)
    with pytest.raises(TypeError):
        regenerate_json_i18n(**kwargs)
    with pytest.raises(TypeError):
        regenerate_json_i18n_async(**kwargs)


class CountingFlag:
    def __init__(self, after: int) -> None:
        self.polls = 0
        self.after = after

    def is_set(self) -> bool:
        self.polls += 1
        return self.polls > self.after


def test_cancelled_during_a_long_array(tmp_path, private_tmp, monkeypatch):
    (tmp_path / "s.json").write_text('{"a": [' + ",".join(["1"] * 10000) + "]}")
    (tmp_path / "o.json").write_text("old")
    # The compiled rewriter polls once a chunk: many chunks here.
    monkeypatch.setattr(rg, "_NATIVE_CHUNK_BYTES", 64)

    def regenerate(flag):
        rg._regenerate_json_i18n(
            doc(),
            tmp_path / "s.json",
            tmp_path / "o.json",
            target_locale=None,
            indent=2,
            cancellation=flag,
        )

    uncancelled = CountingFlag(after=10**9)
    regenerate(uncancelled)
    (tmp_path / "o.json").write_text("old")
    # Past the inspection and the index, inside the array.
    flag = CountingFlag(after=uncancelled.polls * 3 // 4)
    with pytest.raises(AsyncExportCancelled):
        regenerate(flag)
    assert flag.polls < uncancelled.polls
    assert (tmp_path / "o.json").read_text() == "old"
    assert only_spools(tmp_path, "s.json", "o.json") and list(private_tmp.iterdir()) == []


@pytest.mark.asyncio
async def test_async_twin(tmp_path):
    document = doc([("t", unit("Title", ["t"], de="Titel"))], target_locales=("fr", "de"))
    (tmp_path / "s.json").write_text(MULTI)
    await regenerate_json_i18n_async(document, tmp_path / "s.json", tmp_path / "a.json")
    regenerate_json_i18n(document, tmp_path / "s.json", tmp_path / "b.json")
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


# ---------------------------------------------------------------------------
# A file with one locale root, read and regenerated


@pytest.fixture
def one_root_files(tmp_path):
    (tmp_path / "en.json").write_text('{"en": {"hi": "Hello", "g": {"bye": "Bye"}}}')
    (tmp_path / "de.json").write_text('{"en": {"hi": "Hallo", "g": {"bye": "Tsch\u00fcss"}}}')
    return tmp_path


def test_one_root_file_keeps_its_translations(one_root_files):
    path = one_root_files
    document = importers.import_json_i18n(
        str(path / "en.json"), target_filepath=str(path / "de.json"), progress=False
    )
    assert list(document.data) == ["en.hi", "en.g.bye"]
    regenerate_json_i18n(document, path / "en.json", path / "out.json")
    assert json.loads((path / "out.json").read_text()) == {
        "en": {"hi": "Hello", "g": {"bye": "Bye"}},
        "de": {"hi": "Hallo", "g": {"bye": "Tsch\u00fcss"}},
    }


def test_one_root_file_with_keys_relative_to_the_root(one_root_files):
    path = one_root_files
    document = doc([("hi", unit("Hello", de="Hallo"))], target_locale="de", target_locales=("de",))
    regenerate_json_i18n(document, path / "en.json", path / "out.json")
    assert json.loads((path / "out.json").read_text())["de"] == {"hi": "Hallo", "g": {"bye": "Bye"}}


def test_two_root_file_looks_up_relative_paths_only(tmp_path):
    # Read as multilingual: keys are relative to the roots, never prefixed.
    (tmp_path / "s.json").write_text('{"en": {"hi": "Hello"}, "fr": {"hi": "Salut"}}')
    document = doc([("en.hi", unit("Hello", ["en", "hi"], de="Falsch"))], target_locales=("de",))
    regenerate_json_i18n(document, tmp_path / "s.json", tmp_path / "o.json")
    assert json.loads((tmp_path / "o.json").read_text())["de"] == {"hi": "Hello"}


@pytest.mark.skipif(
    importlib.util.find_spec("movra.exporters.regen") is None,
    reason="not part of this build yet: movra.exporters.regen",
)
def test_regeneration_entries_reach_this_regenerator(one_root_files):
    path = one_root_files
    document = importers.import_json_i18n(
        str(path / "en.json"), target_filepath=str(path / "de.json"), progress=False
    )
    document.regen.json_i18n(str(path / "en.json"), str(path / "a.json"))
    regenerate_json_i18n(document, path / "en.json", path / "b.json")
    assert (path / "a.json").read_bytes() == (path / "b.json").read_bytes()
    import movra.parse.write.regen as regen_entries

    asyncio.run(
        regen_entries.json_i18n_async(document, str(path / "en.json"), str(path / "c.json"))
    )
    assert (path / "c.json").read_bytes() == (path / "b.json").read_bytes()


# ---------------------------------------------------------------------------
# Against the json module


def random_tree(chooser, depth: int = 0) -> dict:
    texts = ["plain", 'q"uote', "back\\slash", "line\nfeed", "\x01ctl", "\u00e9\u4e2d", ""]
    tree: dict = {}
    for index in range(chooser.randint(1, 6 if depth < 3 else 2)):
        name = chooser.choice(texts) + str(index)
        kind = chooser.random()
        if kind < 0.5 or depth >= 4:
            tree[name] = chooser.choice(texts) * chooser.randint(1, 3)
        elif kind < 0.8:
            tree[name] = random_tree(chooser, depth + 1)
        elif kind < 0.9:
            tree[name] = [chooser.choice(texts), 12, None, {}, []]
        else:
            tree[name] = chooser.choice([0, -3, True, False, None])
    return tree


def spaced(text: str, chooser) -> str:
    """`text` with white space of every kind the scanner skips put between its tokens."""
    spaces = [" ", "\t", "\n", "\r\n", "  ", "\u00a0", "\u2028", "\u3000", ""]
    out = []
    in_string = escaped = False
    for character in text:
        out.append(character)
        if in_string:
            if escaped:
                escaped = False
            elif character == "\\":
                escaped = True
            elif character == '"':
                in_string = False
        elif character == '"':
            in_string = True
        if not in_string and character in ",:{}[]" and chooser.random() < 0.5:
            out.append(chooser.choice(spaces))
    return "".join(out)


def leaves(tree, path=()):
    if isinstance(tree, dict):
        for name, value in tree.items():
            yield from leaves(value, (*path, name))
    elif isinstance(tree, str):
        yield path, tree


@pytest.mark.parametrize("seed", range(4))
def test_rewrite_matches_the_json_module(tmp_path, seed):
    import random

    chooser = random.Random(seed)
    tree = {f"part{n}": random_tree(chooser) for n in range(1000)}  # well past one chunk
    source = spaced(json.dumps(tree, ensure_ascii=False), chooser)
    assert len(source) > 3 * 65536
    translations = {path: f"T{n}\n" for n, (path, _) in enumerate(leaves(tree)) if n % 3 == 0}
    units = [
        (str(n), unit("s", list(path), de=text))
        for n, (path, text) in enumerate(translations.items())
    ]

    def replaced(value, path=()):
        if isinstance(value, dict):
            return {name: replaced(item, (*path, name)) for name, item in value.items()}
        if isinstance(value, str):
            return translations.get(path, value)
        return value

    written = regenerate(tmp_path, source, doc(units, target_locale="de"))
    assert written == json.dumps(replaced(tree), ensure_ascii=False, indent=2) + "\n"


def test_index_later_unit_wins_across_batches():
    filler = [(f"f{n}", unit("s", de="x")) for n in range(rg._INDEX_BATCH_UNITS + 3)]
    units = [("a.b", unit("s", de="1", fr="2")), *filler, ("z", unit("s", ["a", "b"], de="3"))]
    with rg._ReplacementIndex(("de", "fr")) as index:
        rg._index_document(doc(units), index, None)
        assert index.replacement(("a", "b"), "de") == "3"
        assert index.replacement(("a", "b"), "fr") is None
        assert index.replacement(("f0",), "de") == "x"


@pytest.mark.parametrize(
    "json_path",
    [
        '["a", "b"]',
        '[""]',
        '["a", ""]',
        '["]',
        '["a", "]',
        '["a","b"]',
        '["a\\\\"]',
        '["\\u00e9"]',
        '["\u00e9", "\u4e2d"]',
        '["a\\tb"]',
        '["a\tb"]',
        "[]",
        '{"a": 1}',
        "[" + ", ".join(['"n"'] * 256) + "]",
    ],
)
def test_index_takes_each_json_path_as_the_reader_wrote_it(monkeypatch, road, json_path):
    """The compiled loop holds a unit under the key path the Python loop holds it under,
    or fails as it does."""
    if road == "python":
        pytest.skip("compares the two roads")
    units = [
        ("x", unit("s", ["x"], de="X")),
        ("k", Data("s", targets={"de": TargetData("T")}, extensions={"json_path": json_path})),
        ("y", Data("s", "Y", extensions={"json_path": '["y"]'})),
        ("z#2", unit("s", ["z"], de="Z")),
    ]

    def outcome():
        with rg._ReplacementIndex(("de",)) as index:
            try:
                rg._index_document(doc(units), index, None)
            except (ValueError, TypeError) as error:
                return type(error), str(error)
            found = []
            for unit_id, item in units:
                path, repeat = rg._unit_key(unit_id, item)
                found.append((path, repeat, index.replacement(path, "de", repeat)))
            return found

    compiled = outcome()
    monkeypatch.setattr(rg, "_native", None)
    assert compiled == outcome()
    if isinstance(compiled, list):
        assert [text for _, _, text in compiled] == ["X", "T", "Y", "Z"]


def test_a_lone_surrogate_translation_is_written_as_a_replacement_character(tmp_path, caplog):
    document = doc([("a", unit("x", de="D\ud800"))], target_locale="de")
    assert regenerate(tmp_path, '{"a": "x", "b": "y"}', document) == (
        '{\n  "a": "D\ufffd",\n  "b": "y"\n}\n'
    )
    assert "key 'a' holds a lone surrogate, kept as U+FFFD" in caplog.text


@pytest.mark.parametrize("how", ["whole", "streamed"])
@pytest.mark.parametrize(
    ("source", "expected"),
    [
        (
            '{"a": "one", "a": "two", "b": {"c": "x"}, "b": {"c": "y", "c": "z"}}',
            '{"a": "ONE", "a": "TWO", "b": {"c": "X"}, "b": {"c": "Y", "c": "Z"}}',
        ),
        # A literal member "a#2" takes that key first: the repeat of "a" is "a#3".
        ('{"a#2": "lit", "a": "one", "a": "two"}', '{"a#2": "LIT", "a": "ONE", "a": "TWO"}'),
        # Strings in arrays are no units and take no repeat number; they share the
        # path's first translation.
        (
            '{"l": ["p", "q"], "l": "one", "l": "two"}',
            '{"l": ["ONE", "ONE"], "l": "ONE", "l": "TWO"}',
        ),
        (
            '{"en": {"a": "one", "a": "two"}, "de": {"a": "x", "a": "y"}}',
            '{"en": {"a": "one", "a": "two"}, "de": {"a": "ONE", "a": "TWO"}}',
        ),
    ],
)
def test_repeated_names_each_take_their_own_translation(tmp_path, how, source, expected):
    import movra

    path = tmp_path / "en.json"
    path.write_text(source, encoding="utf-8")
    keywords = {"runtime_placeholders": False, "inline_placeholders": False}
    if how == "whole":
        items = movra.parse.json_i18n(str(path), "en", progress=False, **keywords).data.items()
    else:
        items = movra.stream.json_i18n(str(path), "en", **keywords).items
    units = [(key, Data(u.source, u.source.upper(), extensions=u.extensions)) for key, u in items]
    document = doc(units, target_locale="de")
    out = tmp_path / "out.json"
    rg.regenerate_json_i18n(document, path, out, target_locale="de", indent=0)
    assert _compact(out.read_text(encoding="utf-8")) == _compact(expected)


@pytest.mark.parametrize(
    ("strings", "size"),
    [(1, 1), (3, 40), (2000, 1 << 20)],
    ids=["each-string", "small-batches", "one-batch"],
)
def test_replaced_strings_looked_up_in_batches_keep_their_places(
    tmp_path, monkeypatch, strings, size
):
    monkeypatch.setattr(rg, "_OUTPUT_BATCH_STRINGS", strings)
    monkeypatch.setattr(rg, "_OUTPUT_BATCH_BYTES", size)
    long_source = "s" * (rg._WRITE_CHUNK_CHARS + 3)
    long_target = "\u00e9" * (rg._WRITE_CHUNK_CHARS + 5)
    tree = {
        "a": "x",
        "b": {"c": "y", "n": [1, "z", {"q": "kept"}], "files_one": "f", "files_other": "fs"},
        "d": "not translated",
        "e": long_source,
        "g": long_source,
        "h": {"deep": {"er": "v"}},
    }
    document = doc(
        [
            ("a", unit("x", de="A")),
            ("b.c", unit("y", de='C "quoted"')),
            ("b.files_few", unit("fs", de="FEW")),
            ("e", unit("s", de=long_target)),
            ("h.deep.er", unit("v", de="V")),
        ],
        target_locale="de",
    )
    expected = {
        "a": "A",
        "b": {
            "c": 'C "quoted"',
            "n": [1, "z", {"q": "kept"}],
            "files_one": "f",
            "files_other": "fs",
            "files_few": "FEW",
        },
        "d": "not translated",
        "e": long_target,
        "g": long_source,
        "h": {"deep": {"er": "V"}},
    }
    written = regenerate(tmp_path, json.dumps(tree), document)
    assert written == json.dumps(expected, ensure_ascii=False, indent=2) + "\n"


# ---------------------------------------------------------------------------
# The compiled rewriter beside the Python walk


def agreement_tree(chooser) -> dict:
    tree = random_tree(chooser)
    tree["files_one"] = "one file"
    tree["files_other"] = "files"
    tree["list"] = ["a", {"in": "array", "deep": ["b"]}, [], {}]
    return tree


def agreement_source(chooser, multilingual: bool) -> str:
    """A key file with repeated names, plural groups, arrays, escapes (every other seed
    writes non-ASCII as escapes) and ASCII white space of every kind between tokens."""
    ascii_escapes = chooser.random() < 0.5
    parts = {f"part{n}": agreement_tree(chooser) for n in range(40)}
    body = json.dumps(parts, ensure_ascii=ascii_escapes)
    body = spaced(body, chooser).translate({0xA0: " ", 0x2028: "\n", 0x3000: "\t"})
    body = '{"dup": "one", "dup#2": "lit", "dup": "two", "num": -1.5e3,' + body[1:]
    if multilingual:
        return '{"en": ' + body + ', "fr": {"dup": "un"}, "x": [1, "y"]}'
    return body


@pytest.mark.parametrize("chunk", [1, 7, 4096])
@pytest.mark.parametrize(("seed", "multilingual"), [(0, False), (1, False), (2, True), (3, True)])
def test_compiled_rewriter_agrees_with_the_python_walk(
    tmp_path, monkeypatch, road, seed, multilingual, chunk
):
    import random

    import movra

    if road == "python":
        pytest.skip("compares the two roads")
    chooser = random.Random(seed)
    path = tmp_path / "en.json"
    path.write_text(agreement_source(chooser, multilingual), encoding="utf-8")
    read = movra.parse.json_i18n(
        str(path), "en", progress=False, runtime_placeholders=False, inline_placeholders=False
    )
    units = [
        (key, Data(u.source, u.source.upper() if n % 3 else None, extensions=u.extensions))
        for n, (key, u) in enumerate(read.data.items())
    ]
    prefix = ["en"] if multilingual else []
    units.append(("files_few", unit("s", [*prefix, "part0", "files_few"])))
    units[-1][1].target = "FEW"
    locales = ("de", "fr") if multilingual else ()
    document = doc(units, target_locale=None if multilingual else "de", target_locales=locales)
    python_walks = []
    python_walk = rg._write_python_walk
    monkeypatch.setattr(
        rg, "_write_python_walk", lambda *a: python_walks.append(a) or python_walk(*a)
    )
    monkeypatch.setattr(rg, "_NATIVE_CHUNK_BYTES", chunk)
    outputs = []
    for indent in (2, 0):
        out = tmp_path / f"compiled-{indent}.json"
        rg.regenerate_json_i18n(document, path, out, indent=indent)
        outputs.append(out.read_bytes())
    assert python_walks == []
    monkeypatch.setattr(rg, "_native", None)
    for indent, compiled in zip((2, 0), outputs, strict=True):
        out = tmp_path / f"python-{indent}.json"
        rg.regenerate_json_i18n(document, path, out, indent=indent)
        assert compiled == out.read_bytes()
    assert b'"FEW"' in outputs[0] and b'"TWO"' in outputs[0]


@pytest.mark.parametrize(
    "source",
    [
        '{"a": "x"} trailing',
        '{"a": "\\q"}',
        '{"a": 01}',
        '{"a": "x",}',
        '\ufeff\ufeff{"a": "x"}',
        '{"a": "x"\u00a0}',
        "[" * 300 + "]" * 300,
        '{"a":' + "[" * 250 + "]" * 250 + "}",
    ],
)
def test_what_the_compiled_rewriter_leaves_is_written_by_the_python_walk(tmp_path, road, source):
    """Output, or the error, the same on both roads for what the compiled one declines."""
    document = doc([("a", unit("x", de="D"))], target_locale="de")
    original = tmp_path / "source.json"
    original.write_text(source, encoding="utf-8")
    results = []
    for native in (rg._native, None):
        if road == "python" and native is not None:
            continue
        rg_native, rg._native = rg._native, native
        try:
            regenerate_json_i18n(document, original, tmp_path / "out.json")
            results.append((tmp_path / "out.json").read_bytes())
        except (ValueError, TypeError) as error:
            results.append((type(error), str(error)))
        finally:
            rg._native = rg_native
    assert len(set(results)) == 1
