"""The JSON i18n exporter: its spool's rows, the bytes it writes, its outputs and failures."""

from __future__ import annotations

import asyncio
import json
import random
import tempfile
import threading
from pathlib import Path

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.exporters import json_i18n as ex
from movra.exporters.json_i18n import _JsonExportSpool, export_json_i18n, export_json_i18n_async
from movra.io import spool as spool_module
from movra.io.atomic import AsyncExportCancelled

BRANCH, VALUE = ex._BRANCH_NODE, ex._VALUE_NODE


@pytest.fixture(autouse=True)
def private_tmp(tmp_path, monkeypatch):
    """Spool directories go here, so a test sees whether one is left behind."""
    spools = tmp_path / "spools"
    spools.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(spools))
    return spools


@pytest.fixture(autouse=True, params=["memory", "database"])
def held_in(request, monkeypatch):
    """Each test twice: its spool's rows held in memory, and spilled to the database from
    the first unit on."""
    if request.param == "database":
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    return request.param


@pytest.fixture(autouse=True, params=["compiled", "python"])
def road(request, monkeypatch):
    """Each test on both roads: the units held and their tree written by the compiled
    module (where the build has it), and by Python alone."""
    if request.param == "python":
        monkeypatch.setattr(ex, "_native", None)
    elif ex._compiled() is None:
        pytest.skip("no compiled holding loop in this build")
    return request.param


def no_spool_left(spools: Path) -> bool:
    return list(spools.iterdir()) == []


def doc(units, *, target_locale=None, target_locales=(), streaming=False):
    header = {"source_locale": "en", "target_locale": target_locale}
    if streaming:
        return StreamingStructure(items=iter(units), target_locales=target_locales, **header)
    return BaseStructure(data=dict(units), target_locales=target_locales, **header)


def path_unit(source: str, json_path: object = None, **kwargs) -> Data:
    extensions = {} if json_path is None else {"json_path": json_path}
    return Data(source, extensions=extensions, **kwargs)


def spool_rows(units, *, nested=True, locales=(), locale=None):
    with _JsonExportSpool(nested=nested, target_locales=locales) as spool:
        for key, unit in units:
            spool.add(key, unit)
        spool.finish()
        return list(spool.flat_rows(locale)), list(spool.nested_rows(locale))


# ---------------------------------------------------------------------------
# Spool


@pytest.mark.parametrize(
    ("keys", "nested"),
    [
        pytest.param([], [], id="empty"),
        pytest.param(["a.b", "a"], [(1, "a", VALUE, "t1")], id="branch-gives-way"),
        pytest.param(
            ["a", "a.b"], [(1, "a", BRANCH, None), (2, "b", VALUE, "t1")], id="value-gives-way"
        ),
        pytest.param(
            ["x.1", "y", "x.2"],
            [
                (1, "x", BRANCH, None),
                (2, "1", VALUE, "t0"),
                (2, "2", VALUE, "t2"),
                (1, "y", VALUE, "t1"),
            ],
            id="siblings-by-first-name",
        ),
        pytest.param(
            ["k", "m", "k"], [(1, "k", VALUE, "t2"), (1, "m", VALUE, "t1")], id="repeat-later-wins"
        ),
        pytest.param([""], [(1, "", VALUE, "t0")], id="empty-key"),
        pytest.param(["a."], [(1, "a", BRANCH, None), (2, "", VALUE, "t0")], id="trailing-dot"),
        pytest.param(
            ["a.b.c", "a.b", "a.b.d", "a.e"],
            [
                (1, "a", BRANCH, None),
                (2, "b", BRANCH, None),
                (3, "d", VALUE, "t2"),
                (2, "e", VALUE, "t3"),
            ],
            id="subtree-deleted-then-regrown",
        ),
    ],
)
def test_spool_rows(keys, nested):
    units = [(key, Data(f"t{index}")) for index, key in enumerate(keys)]
    flat, tree = spool_rows(units)
    assert flat == [(key, f"t{index}") for index, key in enumerate(keys)]  # repeats kept
    assert tree == nested


def test_flat_spool_has_no_tree():
    flat, tree = spool_rows([("a.b", Data("x"))], nested=False)
    assert flat == [("a.b", "x")] and tree == []


def reference_tree(paths: list[tuple[str, ...]]) -> list[tuple[int, str, int, str]]:
    """The merge rule on plain dicts: a later unit wins, names keep their first place."""
    root: dict = {}
    for index, path in enumerate(paths):
        node = root
        for name in path[:-1]:
            child = node.get(name)
            if not isinstance(child, dict):
                node[name] = child = {}
            node = child
        node[path[-1]] = f"t{index}"

    def walk(node: dict, depth: int):
        for name, value in node.items():
            if isinstance(value, dict):
                yield depth, name, BRANCH, None
                yield from walk(value, depth + 1)
            else:
                yield depth, name, VALUE, value

    return list(walk(root, 1))


@pytest.mark.parametrize("seed", range(6))
def test_spool_tree_matches_the_merge_rule(seed):
    # Short names over a small alphabet: units share prefixes, replace values, and turn
    # branches into values and back, in every order.
    chooser = random.Random(seed)
    paths = [tuple(chooser.choice("abc") for _ in range(chooser.randint(1, 4))) for _ in range(300)]
    units = [(".".join(path), Data(f"t{index}")) for index, path in enumerate(paths)]
    assert spool_rows(units)[1] == reference_tree(paths)


@pytest.mark.parametrize(
    ("json_path", "key", "expected"),
    [
        pytest.param('["a.b", "c"]', "ignored", ("a.b", "c"), id="array-keeps-dots"),
        pytest.param('["x","y"]', "ignored", ("x", "y"), id="compact-array"),
        pytest.param('{"a": 1}', "k.l", ("k", "l"), id="object"),
        pytest.param('"a"', "k.l", ("k", "l"), id="string"),
        pytest.param('["a", 1]', "k.l", ("k", "l"), id="non-string-item"),
        pytest.param("", "k.l", ("k", "l"), id="empty-text"),
        pytest.param(None, "a.b#2", ("a", "b#2"), id="absent"),
    ],
)
def test_unit_path(json_path, key, expected):
    assert ex._unit_path(key, path_unit("s", json_path)) == expected


@pytest.mark.parametrize(
    ("json_path", "error", "message"),
    [
        ("[]", ValueError, "at least one component"),
        ("[", json.JSONDecodeError, None),
        (json.dumps(["p"] * 257), ValueError, "JSON path exceeds the 256-level safety limit"),
    ],
)
def test_nested_add_refuses(json_path, error, message):
    with pytest.raises(error, match=message):
        spool_rows([("k", path_unit("s", json_path))])
    # Flat mode never reads the key path.
    assert spool_rows([("k", path_unit("s", json_path))], nested=False)[0] == [("k", "s")]


def test_path_limits():
    ex._validate_path(("p",) * 256)
    ex._validate_path(("x" * ex._MAX_PATH_COMPONENT_CHARS,))
    with pytest.raises(ValueError, match="64-million-character safety limit"):
        ex._validate_path(("a", "x" * (ex._MAX_PATH_COMPONENT_CHARS + 1)))
    with pytest.raises(TypeError):
        ex._unit_path("k", Data("s", extensions={"json_path": 1}))


# One unit per line of the value rule: (targets, legacy target, expected text) for "de",
# for no locale, and for "fr", which the spool was not built with.
VALUE_RULE = [
    ({"de": TargetData("D")}, None, "D", "D", "s"),
    ({"de": TargetData("")}, "L", "s", "s", "L"),
    ({"de": TargetData(None)}, "L", "s", "s", "L"),
    ({}, "L", "L", "L", "L"),
    ({}, "", "s", "s", "s"),
    ({"de": TargetData("D"), "it": TargetData("I")}, None, "D", "s", "s"),
    ({"it": TargetData("I")}, "L", "L", "I", "L"),
]


@pytest.mark.parametrize("nested", [True, False])
@pytest.mark.parametrize(
    ("locales", "locale", "column"),
    [(("de", "it"), "de", 2), ((), None, 3), (("fr",), "fr", 4)],
)
def test_spool_value_rule(nested, locales, locale, column):
    units = [
        (f"u{index}", Data("s", target=legacy, targets=targets))
        for index, (targets, legacy, *_) in enumerate(VALUE_RULE)
    ]
    flat, tree = spool_rows(units, nested=nested, locales=locales, locale=locale)
    expected = [row[column] for row in VALUE_RULE]
    assert [text for _, text in flat] == expected
    if nested:
        assert [row[3] for row in tree] == expected
    with pytest.raises(ValueError, match="holds no texts for locale 'pt'"):
        spool_rows(units, nested=nested, locales=locales, locale="pt")


def test_spool_is_removed_and_bound_to_its_thread(private_tmp, held_in):
    with _JsonExportSpool(nested=True, target_locales=()) as spool:
        spool.add("a", Data("s"))
        if held_in == "memory":
            # Nothing is written while the rows fit in memory.
            assert no_spool_left(private_tmp)
            return
        assert [p.name for p in next(private_tmp.iterdir()).iterdir()] == ["export.sqlite3"]
        failure: list[BaseException] = []
        worker = threading.Thread(target=lambda: _catch(failure, spool.add, "k", Data("s")))
        worker.start()
        worker.join()
        assert failure and "thread" in str(failure[0])
    assert no_spool_left(private_tmp)


def test_rows_spilled_midway_write_the_same_bytes(tmp_path, monkeypatch):
    # The tree held so far moves to the database and grows there: a value turned into a
    # branch, a branch into a value, repeats, in the order of their first names.
    keys = ["a.b", "c", "a.d.e", "c.x", "a.d", "f", "a.b", "c.x.y", "g"]
    units = [
        (key, Data(f"t{index}", targets={"de": TargetData(f"d{index}")}))
        for index, key in enumerate(keys)
    ]
    outputs = []
    for budget in (1 << 30, 3 * (spool_module.ROW_OVERHEAD_BYTES + 4)):
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
        for nested in (True, False):
            target = tmp_path / f"{budget}-{nested}"
            export_json_i18n(
                doc(units, target_locales=("de", "fr"), streaming=True), target, nested
            )
            outputs.append(sorted((p.name, p.read_bytes()) for p in target.iterdir()))
    assert outputs[:2] == outputs[2:]
    assert json.loads(dict(outputs[0])["de.json"]) == {
        "a": {"b": "d6", "d": "d4"},
        "c": {"x": {"y": "d7"}},
        "f": "d5",
        "g": "d8",
    }


# Units of every kind the compiled loop takes, or hands to the Python loop (marked),
# in one document: the value rule, plain and other key paths, keys and texts beyond
# ASCII, a branch turned into a value and back.
MIXED_UNITS = [
    ("a.b", path_unit("s0", '["a", "b"]', targets={"de": TargetData("D0")})),
    ("a.c", Data("s1", target="L1")),  # handed on: no key path
    ("a.d", path_unit("s2", '["a", "d"]', target="L2", targets={"de": TargetData("")})),
    ("e", path_unit("s3", '["e"]', targets={"de": TargetData(None), "it": TargetData("I3")})),
    ("k\u00e9", path_unit("s\u00e94", '["k\u00e9"]')),  # handed on: a path beyond ASCII
    ("x.y", path_unit("s5", '["x","y"]', targets={"it": TargetData("I5")})),  # handed on
    ("a", path_unit("s6", '["a"]', targets={"de": TargetData("D\u20ac6")})),
    ("w", path_unit("s7", '["w"]', targets={"de": TargetData("x\ud800y")})),  # handed on
    ("a.b.c", path_unit("", '["a", "b", "c"]', targets={"de": TargetData("D8")})),
    ("z", path_unit("s9", '["z", ""]', target="", targets={"it": TargetData("")})),
    ("\u4e2d", path_unit("s10", '["\u4e2d"]')),  # handed on: a path beyond ASCII
    ("q", path_unit("s11", '["q.r", "s"]', targets={"de": TargetData("D11")})),
    ("p", path_unit('t"\\\n\t\x01\x7f\u00e9\U0001f600', '["p", "1", "2", "3"]')),
    ("r", path_unit("s13", '["r\\"s", "t"]')),  # handed on: an escape in the path
    # Past the compiled writer's chunk of output, twice.
    ("l.1", path_unit("\u00e9\n" * 300_000, '["l", "1"]')),
    ("l.2", path_unit("\u00e9\n" * 300_000, '["l", "2"]')),
]
MIXED_HANDED_ON = ["a.c", "k\u00e9", "x.y", "w", "\u4e2d", "r"]


@pytest.mark.parametrize("locales", [("de",), ("de", "it"), ()])
def test_the_compiled_loop_holds_what_the_python_loop_holds(
    tmp_path, monkeypatch, road, held_in, locales
):
    if road == "python" or held_in == "database":
        pytest.skip("compares the two roads, held in memory")
    handed_on: list[str] = []
    python_hold = ex._hold_units

    def python_loop(items, *args):
        items = list(items)
        handed_on.extend(key for key, _ in items)
        return python_hold(iter(items), *args)

    monkeypatch.setattr(ex, "_hold_units", python_loop)
    results = []
    for native in (ex._native, None):
        monkeypatch.setattr(ex, "_native", native)
        for nested in (True, False):
            handed_on.clear()
            last = locales[-1] if locales else None
            rows = spool_rows(MIXED_UNITS, nested=nested, locales=locales, locale=last)
            target = tmp_path / f"{native is None}-{nested}"
            document = doc(MIXED_UNITS, target_locales=locales, streaming=True)
            export_json_i18n(document, target if len(locales) > 1 else target / "o.json", nested)
            files = sorted((p.name, p.read_bytes()) for p in target.iterdir())
            results.append((rows, files))
            if native is not None:
                # A flat file reads no key path.
                assert set(handed_on) == set(MIXED_HANDED_ON if nested else ["w"])
    assert results[:2] == results[2:]
    assert "x\ufffdy".encode() in results[0][1][0][1]
    # Laid out as the json module lays out what it reads back.
    for _, data in results[0][1]:
        assert data == (json.dumps(json.loads(data), indent=2, ensure_ascii=False) + "\n").encode()


def _catch(into, function, *args):
    try:
        function(*args)
    except BaseException as error:  # noqa: BLE001 - handed to the test thread
        into.append(error)


# ---------------------------------------------------------------------------
# Bytes


class _Str(str):
    pass


# A key, a target and a source of a str subclass, as Data takes them.
SUBCLASSED_TEXTS = [
    ("a.b", path_unit("s", '["a", "b"]', target=_Str("T\u00e9"))),
    (_Str("c"), Data(_Str("S"))),
]

SEVEN_LINES = b'{\n  "a": {\n    "b": "x",\n    "c": "y"\n  },\n  "d": "z"\n}\n'


@pytest.mark.parametrize(
    ("units", "nested", "expected"),
    [
        pytest.param([], True, b"{}\n", id="empty-nested"),
        pytest.param([], False, b"{}\n", id="empty-flat"),
        pytest.param(
            [("a.b", Data("x")), ("a.c", Data("y")), ("d", Data("z"))],
            True,
            SEVEN_LINES,
            id="seven-lines",
        ),
        pytest.param(
            [("a.b", Data("x")), ("a.b", Data("y"))],
            False,
            b'{\n  "a.b": "x",\n  "a.b": "y"\n}\n',
            id="flat-keeps-repeats",
        ),
        pytest.param(
            [("k", Data('line\nq"\\\t\x01\x7f/\u00e9\u4e2d'))],
            False,
            '{\n  "k": "line\\nq\\"\\\\\\t\\u0001\x7f/\u00e9\u4e2d"\n}\n'.encode(),
            id="escapes",
        ),
        pytest.param(
            [("a", path_unit("x", '["a.b", "c"]')), ("z", Data("y"))],
            True,
            b'{\n  "a.b": {\n    "c": "x"\n  },\n  "z": "y"\n}\n',
            id="json-path-names",
        ),
        *(
            pytest.param(
                SUBCLASSED_TEXTS,
                nested,
                expected,
                id=f"str-subclass-texts-{'nested' if nested else 'flat'}",
            )
            for nested, expected in (
                (True, b'{\n  "a": {\n    "b": "T\xc3\xa9"\n  },\n  "c": "S"\n}\n'),
                (False, b'{\n  "a.b": "T\xc3\xa9",\n  "c": "S"\n}\n'),
            )
        ),
    ],
)
def test_written_bytes(tmp_path, units, nested, expected):
    repeats = len({key for key, _ in units}) < len(units)
    for streaming in (False, True) if not repeats else (True,):
        target = tmp_path / "out.json"
        export_json_i18n(doc(units, streaming=streaming), target, nested)
        assert target.read_bytes() == expected


@pytest.mark.parametrize(
    ("tree", "texts", "error"),
    [
        ({"a": 1}, ["x"], IndexError),
        ({"a": -1}, ["x"], IndexError),
        ({"a": {"b": "x"}}, ["x"], TypeError),
        ({1: 0}, ["x"], TypeError),
        ({"a": 0}, [b"x"], TypeError),
        ({"a": 0}, ["\ud800"], UnicodeEncodeError),
    ],
)
def test_compiled_tree_writer_refuses_a_malformed_tree(road, tree, texts, error):
    if road == "python":
        pytest.skip("the compiled writer")
    with pytest.raises(error):
        ex._compiled().json_export_tree_write(tree, texts, lambda chunk: None)


def test_empty_branch_is_two_braces(tmp_path):
    rows = [(1, "a", BRANCH, None), (1, "b", VALUE, "x")]
    ex._write_nested_rows(tmp_path / "o.json", rows, None)
    assert (tmp_path / "o.json").read_bytes() == b'{\n  "a": {},\n  "b": "x"\n}\n'


@pytest.mark.parametrize(
    ("rows", "message"),
    [
        ([(2, "a", VALUE, "x")], "Invalid JSON i18n path ordering"),
        ([(0, "a", VALUE, "x")], "Invalid JSON i18n path ordering"),
        ([(1, "a", VALUE, None)], "Invalid value node"),
        ([(1, "a", 7, "x")], "Invalid value node"),
    ],
)
def test_bad_rows_publish_nothing(tmp_path, rows, message):
    with pytest.raises(ValueError, match=message):
        ex._write_nested_rows(tmp_path / "o.json", rows, None)
    assert list(tmp_path.iterdir()) == [tmp_path / "spools"]


@pytest.mark.parametrize("nested", [True, False])
def test_long_text_is_the_same_as_escaped_at_once(tmp_path, nested):
    text = ("\u00e9\n" * 40000)[: ex._JSON_WRITE_CHUNK_CHARS + 1]
    export_json_i18n(doc([("k", Data(text))]), tmp_path / "o.json", nested)
    expected = '{\n  "k": ' + json.dumps(text, ensure_ascii=False) + "\n}\n"
    assert (tmp_path / "o.json").read_bytes() == expected.encode()


@pytest.mark.parametrize("nested", [True, False])
def test_a_lone_surrogate_text_is_written_as_a_replacement_character(
    tmp_path, private_tmp, nested, caplog
):
    target = tmp_path / "o.json"
    export_json_i18n(doc([("a", Data("ok")), ("k", Data("x\ud800y"))]), target, nested)
    assert json.loads(target.read_text(encoding="utf-8")) == {"a": "ok", "k": "x\ufffdy"}
    assert "key 'k' holds a lone surrogate, kept as U+FFFD" in caplog.text
    assert no_spool_left(private_tmp)


@pytest.mark.parametrize("nested", [True, False])
def test_a_lone_surrogate_in_a_key_fails_the_file_naming_it(tmp_path, private_tmp, nested):
    target = tmp_path / "o.json"
    target.write_bytes(b"old")
    with pytest.raises(ValueError, match="key 'g.\\\\ud800' holds a lone surrogate in a member"):
        export_json_i18n(doc([("a", Data("ok")), ("g.\ud800", Data("x"))]), target, nested)
    assert target.read_bytes() == b"old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.json", "spools"]
    assert no_spool_left(private_tmp)


# ---------------------------------------------------------------------------
# Outputs


def two_locale_units():
    return [
        ("a", Data("s", target="L", targets={"de": TargetData("D"), "fr": TargetData("F")})),
    ]


def test_one_target_locale_writes_the_named_file(tmp_path):
    units = [("a", Data("s", targets={"de": TargetData("D")}))]
    export_json_i18n(doc(units, target_locales=("de",)), tmp_path / "plain", False)
    assert (tmp_path / "plain").read_bytes() == b'{\n  "a": "D"\n}\n'


def test_selected_locale_writes_one_file(tmp_path):
    document = doc(two_locale_units(), target_locale="fr", target_locales=("de", "fr"))
    export_json_i18n(document, tmp_path / "out.json")
    assert (tmp_path / "out.json").read_bytes() == b'{\n  "a": "F"\n}\n'


@pytest.mark.parametrize(
    ("target_locales", "expected"),
    [(("de", "fr"), "D"), ((), "L")],
)
def test_empty_target_locale_is_one_file(tmp_path, target_locales, expected):
    document = doc(two_locale_units(), target_locale="", target_locales=target_locales)
    export_json_i18n(document, tmp_path / "out", False)
    assert json.loads((tmp_path / "out").read_bytes()) == {"a": expected}


@pytest.mark.parametrize("nested", [True, False])
@pytest.mark.parametrize("streaming", [False, True])
def test_directory_output(tmp_path, private_tmp, nested, streaming):
    (tmp_path / "deep" / "out").mkdir(parents=True)
    (tmp_path / "deep" / "out" / "other.txt").write_text("kept")
    document = doc(
        two_locale_units(), target_locales=("de", "fr", "de", "pt_BR"), streaming=streaming
    )
    export_json_i18n(document, tmp_path / "deep" / "out", nested)
    out = tmp_path / "deep" / "out"
    assert sorted(p.name for p in out.iterdir()) == [
        "de.json",
        "fr.json",
        "other.txt",
        "pt_BR.json",
    ]
    assert [json.loads((out / f"{name}.json").read_bytes()) for name in ("de", "fr", "pt_BR")] == [
        {"a": "D"},
        {"a": "F"},
        {"a": "L"},
    ]
    assert no_spool_left(private_tmp)


def untouched_items(pulled: list[str]):
    def items():
        pulled.append("read")
        yield "a", Data("s")

    return items()


@pytest.mark.parametrize(
    ("target_locales", "path", "message"),
    [
        (("de", "fr"), "out.json", "needs a target locale or directory output"),
        (("de", "DE"), "out", "Target locales produce colliding JSON filenames"),
        (("de", "a/b"), "out", "Unsafe target locale for JSON filename: 'a/b'"),
        (("de", "con"), "out", "Unsafe target locale for JSON filename: 'con'"),
        (tuple(f"l{n % 3}" for n in range(257)), "out", "at most 256 target locales"),
    ],
)
def test_refused_before_any_item_is_read(tmp_path, private_tmp, target_locales, path, message):
    pulled: list[str] = []
    document = StreamingStructure(
        items=untouched_items(pulled),
        source_locale="en",
        target_locale=None,
        target_locales=target_locales,
    )
    with pytest.raises(ValueError, match=message):
        ex._export_json_i18n(document, tmp_path / path, True, None)
    assert pulled == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spools"]


def test_256_locales_with_repeats(tmp_path):
    locales = tuple(f"l{n % 200}" for n in range(256))
    export_json_i18n(doc([("a", Data("s"))], target_locales=locales), tmp_path / "out")
    assert len(list((tmp_path / "out").iterdir())) == 200


@pytest.mark.parametrize(
    "bad",
    [
        {"document": {"a": 1}},
        {"filepath": 3},
        {"nested": 1},
        {"resolve_placeholders": None},
    ],
)
def test_argument_types(tmp_path, bad):
    kwargs = {
        "document": doc([]),
        "filepath": tmp_path / "o.json",
        "nested": True,
        "resolve_placeholders": True,
    }
    kwargs.update(bad)
    with pytest.raises(TypeError):
        export_json_i18n(**kwargs)
    with pytest.raises(TypeError):
        export_json_i18n_async(**kwargs)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spools"]


def test_bad_item_closes_the_items(tmp_path, private_tmp):
    closed: list[bool] = []

    def items():
        try:
            yield "a", Data("s")
            yield "b", "not data"
        finally:
            closed.append(True)

    for nested in (True, False):
        closed.clear()
        document = StreamingStructure(items=items(), source_locale="en", target_locale=None)
        with pytest.raises(TypeError, match="pair"):
            export_json_i18n(document, tmp_path / "o.json", nested)
        assert closed == [True]
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spools"]
    assert no_spool_left(private_tmp)


# ---------------------------------------------------------------------------
# Cancellation


class ThirdFileFlag:
    """Set once two locale files are published and the third one is being written."""

    def __init__(self, directory: Path) -> None:
        self.directory = directory

    def is_set(self) -> bool:
        if not self.directory.exists():
            return False
        names = [p.name for p in self.directory.iterdir()]
        return len([n for n in names if n.endswith(".json")]) == 2 and any(
            n.endswith(".tmp") for n in names
        )


@pytest.mark.parametrize("nested", [True, False])
def test_cancelled_during_the_third_of_five_files(tmp_path, private_tmp, nested):
    locales = ("l1", "l2", "l3", "l4", "l5")
    units = [(f"k{n}", Data("s")) for n in range(5)]
    out = tmp_path / "out"
    with pytest.raises(AsyncExportCancelled):
        ex._export_json_i18n(doc(units, target_locales=locales), out, nested, ThirdFileFlag(out))
    assert sorted(p.name for p in out.iterdir()) == ["l1.json", "l2.json"]
    assert no_spool_left(private_tmp)


@pytest.mark.asyncio
async def test_async_cancellation_stops_the_worker(tmp_path, private_tmp):
    loop = asyncio.get_running_loop()
    reached = asyncio.Event()
    resume = threading.Event()
    threads: set[int] = set()

    def items():
        for n in range(100):
            threads.add(threading.get_ident())
            if n == 10:
                loop.call_soon_threadsafe(reached.set)
                resume.wait(10)
            yield f"k{n}", Data("s")

    document = StreamingStructure(items=items(), source_locale="en", target_locale=None)
    task = asyncio.ensure_future(export_json_i18n_async(document, tmp_path / "o.json"))
    async with asyncio.timeout(10):
        await reached.wait()
        task.cancel()
        resume.set()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert threading.get_ident() not in threads
    assert sorted(p.name for p in tmp_path.iterdir()) == ["spools"]
    assert no_spool_left(private_tmp)


@pytest.mark.asyncio
@pytest.mark.parametrize("nested", [True, False])
async def test_async_twin_writes_what_the_blocking_form_writes(tmp_path, nested):
    units = [("a.b", Data("x", targets={"de": TargetData("X")})), ("c", Data("y"))]
    export_json_i18n(doc(units, target_locale="de"), tmp_path / "a.json", nested)
    await export_json_i18n_async(
        doc(units, target_locale="de", streaming=True), tmp_path / "b.json", nested
    )
    assert (tmp_path / "a.json").read_bytes() == (tmp_path / "b.json").read_bytes()


def test_spool_rows_past_one_batch():
    count = ex._SPOOL_BATCH_UNITS * 2 + 7
    units = [
        (f"g{n % 5}.k{n}", Data(f"s{n}", targets={"de": TargetData(f"d{n}")} if n % 2 else {}))
        for n in range(count)
    ]
    flat, tree = spool_rows(units, locales=("de",), locale="de")
    texts = [f"d{n}" if n % 2 else f"s{n}" for n in range(count)]
    assert flat == [(key, text) for (key, _), text in zip(units, texts, strict=True)]
    assert sorted(row[3] for row in tree if row[2] == VALUE) == sorted(texts)
