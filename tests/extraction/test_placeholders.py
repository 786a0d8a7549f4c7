from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any

import pytest

from movra import _movra_native as native
from movra import placeholders
from movra.data.structure import CodePart, Data, TargetData, TextPart
from movra.placeholders import (
    CanonicalPlaceholderText,
    PlaceholderOccurrence,
    PlaceholderProjection,
    PlaceholderRole,
    PlaceholderSyntax,
    PlaceholderValueType,
    ReformedTarget,
    _syntax_values,
)

ENGINE_FUNCTIONS = (
    "detect_placeholders",
    "project_placeholders",
    "canonicalize_placeholders",
    "reform_placeholders",
    "project_data_placeholders",
    "resolve_data_placeholders",
    "literalize_data_placeholders",
)

needs_engine = pytest.mark.skipif(
    not all(hasattr(native, name) for name in ENGINE_FUNCTIONS),
    reason="the native placeholder engine is not registered in this build yet",
)


def occurrence(**changes: Any) -> Any:
    fields: dict[str, Any] = {
        "syntax": PlaceholderSyntax.C_PRINTF,
        "role": PlaceholderRole.VALUE,
        "value_type": PlaceholderValueType.STRING,
        "key": "@0",
        "start_byte": 6,
        "end_byte": 8,
        "key_start_byte": None,
        "key_end_byte": None,
        "original_text": "%s",
    }
    fields.update(changes)
    return PlaceholderOccurrence(**fields)


RAW_OCCURRENCE = ("c-printf", "value", "string", "@0", 6, 8, None, None, "%s")


class FakeEngine:
    """Stands in for one engine function: records its calls, returns a fixed result."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch) -> None:
        self._monkeypatch = monkeypatch
        self.calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []

    def install(self, name: str, result: Any) -> None:
        def fake(*args: Any, **kwargs: Any) -> Any:
            self.calls.append((name, args, kwargs))
            return result(*args) if callable(result) else result

        self._monkeypatch.setattr(native, name, fake, raising=False)

    def install_all(self) -> None:
        for name in ENGINE_FUNCTIONS:
            self.install(name, _UNUSED)


def _unused(*args: Any) -> Any:
    raise AssertionError("the engine was called")


_UNUSED = _unused


@pytest.fixture
def engine(monkeypatch: pytest.MonkeyPatch) -> FakeEngine:
    return FakeEngine(monkeypatch)


# Vocabularies


def test_syntax_vocabulary() -> None:
    members = list(PlaceholderSyntax)
    assert len(members) == 45
    assert members[0] is PlaceholderSyntax.C_PRINTF
    assert members[-1] is PlaceholderSyntax.YCP
    assert len({m.value for m in members}) == 45
    assert PlaceholderSyntax("python-brace") is PlaceholderSyntax.PYTHON_BRACE
    assert str(PlaceholderSyntax.ICU_MESSAGE_FORMAT_1) == "icu-message-format-1"
    assert f"{PlaceholderSyntax.MODULA2_PRINTF}" == "modula2-printf"
    with pytest.raises(ValueError):
        PlaceholderSyntax("PYTHON_BRACE")


def test_role_and_value_type_vocabularies() -> None:
    assert [m.value for m in PlaceholderRole] == [
        "value",
        "width",
        "precision",
        "selector",
        "markup",
    ]
    assert [m.value for m in PlaceholderValueType] == [
        "any",
        "string",
        "integer",
        "number",
        "float",
        "character",
        "date",
        "time",
        "pointer",
        "count",
    ]


def test_exported_names() -> None:
    assert placeholders.__all__ == [
        "CanonicalPlaceholderText",
        "PlaceholderOccurrence",
        "PlaceholderProjection",
        "PlaceholderRole",
        "PlaceholderSyntax",
        "PlaceholderValueType",
        "ReformedTarget",
        "canonicalize",
        "detect",
        "literalize_data",
        "project",
        "project_data",
        "reform",
        "resolve_data",
    ]


# Syntax selection


@pytest.mark.parametrize(
    ("syntaxes", "expected"),
    [
        pytest.param(None, None, id="none-keeps-engine-default"),
        pytest.param([], (), id="empty-is-an-empty-selection"),
        pytest.param(
            [PlaceholderSyntax.PYTHON_BRACE, "c-printf"],
            ("python-brace", "c-printf"),
            id="member-and-text-in-order",
        ),
        pytest.param(["qt-arg", "qt-arg"], ("qt-arg", "qt-arg"), id="duplicates-kept"),
        pytest.param(["no-such-syntax"], ("no-such-syntax",), id="unknown-text-passes"),
        pytest.param(
            (s for s in [PlaceholderSyntax.YCP, PlaceholderSyntax.KDE]),
            ("ycp", "kde"),
            id="generator",
        ),
    ],
)
def test_syntax_values(syntaxes: Any, expected: Any) -> None:
    result = _syntax_values(syntaxes)
    assert result == expected
    if result is not None:
        assert all(type(value) is str for value in result)


@pytest.mark.parametrize(
    ("syntaxes", "got"),
    [
        pytest.param([5], "int", id="integer"),
        pytest.param(["c-printf", None], "NoneType", id="none-element"),
        pytest.param([b"c-printf"], "bytes", id="bytes"),
    ],
)
def test_syntax_values_rejects_elements(syntaxes: Any, got: str) -> None:
    with pytest.raises(TypeError) as info:
        _syntax_values(syntaxes)
    assert str(info.value) == f"syntaxes must hold PlaceholderSyntax members or str, got {got}"


# Records


def test_records_are_immutable() -> None:
    record = occurrence()
    with pytest.raises(AttributeError):
        record.key = "other"  # type: ignore[misc]
    with pytest.raises(AttributeError):
        del record.key  # type: ignore[misc]
    with pytest.raises(AttributeError):
        record.extra = 1  # type: ignore[attr-defined]
    assert record.key == "@0"


def test_records_compare_and_hash_by_fields() -> None:
    assert occurrence() == occurrence()
    assert hash(occurrence()) == hash(occurrence())
    assert occurrence() != occurrence(end_byte=9)
    assert len({occurrence(), occurrence(), occurrence(key="x")}) == 2
    assert ReformedTarget("t", True, "s") == ReformedTarget(text="t", changed=True, signature="s")
    assert hash(CanonicalPlaceholderText("a", "b")) == hash(CanonicalPlaceholderText("a", "b"))
    projection = PlaceholderProjection("x", {}, [], "P")
    assert projection == PlaceholderProjection("x", {}, [], "P")
    with pytest.raises(TypeError):
        hash(projection)


@pytest.mark.parametrize(
    "build",
    [
        pytest.param(lambda: occurrence(syntax="c-printf"), id="syntax-as-text"),
        pytest.param(lambda: occurrence(role=PlaceholderValueType.ANY), id="role-wrong-enum"),
        pytest.param(lambda: occurrence(start_byte="6"), id="offset-as-text"),
        pytest.param(lambda: occurrence(key_end_byte=1.5), id="key-offset-float"),
        pytest.param(lambda: occurrence(original_text=None), id="original-none"),
        pytest.param(lambda: PlaceholderProjection("x", [], [], "P"), id="tag-map-list"),
        pytest.param(lambda: PlaceholderProjection("x", {}, (), "P"), id="parts-tuple"),
        pytest.param(lambda: ReformedTarget("t", 1, "s"), id="changed-int"),
        pytest.param(lambda: CanonicalPlaceholderText("t", None), id="signature-none"),
    ],
)
def test_records_check_field_kinds(build: Callable[[], Any]) -> None:
    with pytest.raises(TypeError):
        build()


def test_records_have_no_defaults() -> None:
    with pytest.raises(TypeError):
        CanonicalPlaceholderText("only text")  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        ReformedTarget(text="t", signature="s")  # type: ignore[call-arg]


# Argument checks come before the engine


def unit(source: str = "Hello %s") -> Any:
    return Data(source=source)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: placeholders.detect(None), id="detect-text-none"),
        pytest.param(lambda: placeholders.detect(b"%s"), id="detect-text-bytes"),
        pytest.param(lambda: placeholders.detect("x", auto_detect=1), id="auto-detect-int"),
        pytest.param(
            lambda: placeholders.detect("x", gettext_flags="c-format"), id="flags-bare-str"
        ),
        pytest.param(lambda: placeholders.detect("x", gettext_flags=[1]), id="flags-int-element"),
        pytest.param(lambda: placeholders.detect("x", max_occurrences="3"), id="limit-text"),
        pytest.param(lambda: placeholders.detect("x", max_nesting=2.0), id="limit-float"),
        pytest.param(lambda: placeholders.project(3), id="project-text-int"),
        pytest.param(
            lambda: placeholders.canonicalize("x", auto_detect=None), id="canon-auto-none"
        ),
        pytest.param(lambda: placeholders.reform("a", None, "b"), id="reform-target-none"),
        pytest.param(lambda: placeholders.reform(1, "a", "b"), id="reform-source-int"),
        pytest.param(lambda: placeholders.reform("a", "b", ["c"]), id="reform-query-list"),
        pytest.param(lambda: placeholders.project_data("Hello"), id="project-data-text"),
        pytest.param(
            lambda: placeholders.project_data(unit(), runtime_placeholders=1), id="runtime-int"
        ),
        pytest.param(
            lambda: placeholders.project_data(unit(), inline_placeholders=None), id="inline-none"
        ),
        pytest.param(
            lambda: placeholders.project_data(unit(), project_targets=0), id="targets-int"
        ),
        pytest.param(lambda: placeholders.resolve_data(TargetData(text="x")), id="resolve-target"),
        pytest.param(lambda: placeholders.literalize_data({"source": "x"}), id="literalize-dict"),
    ],
)
def test_wrong_argument_kind_fails_before_the_engine(
    call: Callable[[], Any], engine: FakeEngine
) -> None:
    engine.install_all()
    with pytest.raises(TypeError):
        call()
    assert engine.calls == []


def test_argument_error_names_the_argument(engine: FakeEngine) -> None:
    engine.install_all()
    with pytest.raises(TypeError, match="^auto_detect must be bool, got int$"):
        placeholders.detect("x", auto_detect=1)
    with pytest.raises(TypeError, match="^candidate_target must be str, got NoneType$"):
        placeholders.reform("a", None, "b")
    with pytest.raises(TypeError, match="^data must be Data, got str$"):
        placeholders.resolve_data("x")


LIMITS = ["max_input_bytes", "max_occurrences", "max_placeholder_bytes", "max_nesting"]


@pytest.mark.parametrize("limit", LIMITS)
@pytest.mark.parametrize(
    ("value", "error", "message"),
    [
        pytest.param(
            True,
            ValueError,
            "{limit} must be an int from 1 to 18446744073709551615, got bool",
            id="true",
        ),
        pytest.param(
            False,
            ValueError,
            "{limit} must be an int from 1 to 18446744073709551615, got bool",
            id="false",
        ),
        pytest.param(0, ValueError, "{limit} must be greater than zero", id="zero"),
        pytest.param(-1, ValueError, "{limit} must be greater than zero", id="negative"),
        pytest.param(-(10**5000), ValueError, "{limit} must be greater than zero", id="-huge"),
        pytest.param(2**64, ValueError, "{limit} must be at most 18446744073709551615", id="2**64"),
        pytest.param(
            10**5000, ValueError, "{limit} must be at most 18446744073709551615", id="huge"
        ),
    ],
)
def test_limits_out_of_range_fail_before_the_engine(
    limit: str, value: int, error: type[Exception], message: str, engine: FakeEngine
) -> None:
    engine.install_all()
    with pytest.raises(error) as info:
        placeholders.detect("x", **{limit: value})
    assert str(info.value) == message.format(limit=limit)
    with pytest.raises(error):
        placeholders.project_data(unit(), **{limit: value})
    assert engine.calls == []


@pytest.mark.parametrize("limit", LIMITS)
def test_limit_range_ends_reach_the_engine(limit: str, engine: FakeEngine) -> None:
    engine.install("detect_placeholders", [])
    for value in (1, 2**64 - 1):
        placeholders.detect("x", **{limit: value})
    position = 4 + LIMITS.index(limit)
    assert [args[position] for _, args, _ in engine.calls] == [1, 2**64 - 1]


@pytest.mark.parametrize(
    "syntaxes", ["c-printf", PlaceholderSyntax.C_PRINTF, ""], ids=["text", "member", "empty"]
)
@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda s: placeholders.detect("x", s), id="detect"),
        pytest.param(lambda s: placeholders.project("x", s), id="project"),
        pytest.param(lambda s: placeholders.canonicalize("x", syntaxes=s), id="canonicalize"),
        pytest.param(lambda s: placeholders.reform("a", "b", "c", s), id="reform"),
        pytest.param(lambda s: placeholders.project_data(unit(), syntaxes=s), id="project-data"),
    ],
)
def test_one_syntax_as_text_is_refused(
    call: Callable[[Any], Any], syntaxes: str, engine: FakeEngine
) -> None:
    engine.install_all()
    with pytest.raises(TypeError) as info:
        call(syntaxes)
    assert str(info.value) == (
        f"syntaxes must be an iterable of syntaxes, got {type(syntaxes).__name__};"
        " put a single syntax in a list"
    )
    assert engine.calls == []


def test_engine_receives_every_argument_by_position(engine: FakeEngine) -> None:
    engine.install("detect_placeholders", [])
    engine.install("reform_placeholders", ("t", False, "sig"))
    engine.install("project_data_placeholders", lambda data, *rest: Data(source=data.source))
    placeholders.detect(
        "x",
        [PlaceholderSyntax.QT_ARG, "c-printf"],
        ["c-format"],
        auto_detect=False,
        max_input_bytes=10,
        max_occurrences=2,
        max_placeholder_bytes=3,
        max_nesting=4,
    )
    placeholders.reform("a", "b", "c", max_nesting=7)
    data = unit()
    placeholders.project_data(data, inline_placeholders=False, syntaxes=[], gettext_flags=("c",))
    assert engine.calls == [
        (
            "detect_placeholders",
            ("x", ("qt-arg", "c-printf"), ["c-format"], False, 10, 2, 3, 4),
            {},
        ),
        ("reform_placeholders", ("a", "b", "c", None, None, True, None, None, None, 7), {}),
        (
            "project_data_placeholders",
            (data, True, False, True, (), ("c",), True, None, None, None, None),
            {},
        ),
    ]


def test_bad_syntax_element_never_reaches_the_engine(engine: FakeEngine) -> None:
    engine.install_all()
    with pytest.raises(TypeError):
        placeholders.canonicalize("x", [PlaceholderSyntax.KDE, 5])
    assert engine.calls == []


def test_missing_engine_function_raises_import_error(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.delattr(native, "detect_placeholders", raising=False)
    with pytest.raises(ImportError):
        placeholders.detect("%s")


# Result checks


@pytest.mark.parametrize(
    "result",
    [
        pytest.param([RAW_OCCURRENCE], id="list-as-the-engine-returns"),
        pytest.param((RAW_OCCURRENCE,), id="tuple"),
    ],
)
def test_detect_accepts_any_sequence_and_returns_a_tuple(result: Any, engine: FakeEngine) -> None:
    engine.install("detect_placeholders", result)
    found = placeholders.detect("Hello %s")
    assert type(found) is tuple
    assert found == (occurrence(),)
    assert found[0].syntax is PlaceholderSyntax.C_PRINTF
    assert found[0].role is PlaceholderRole.VALUE
    assert found[0].value_type is PlaceholderValueType.STRING


def test_detect_with_key_span(engine: FakeEngine) -> None:
    raw = ("python-brace", "value", "any", "name", 0, 6, 1, 5, "{name}")
    engine.install("detect_placeholders", [raw, RAW_OCCURRENCE])
    first, second = placeholders.detect("{name}%s")
    assert first == occurrence(
        syntax=PlaceholderSyntax.PYTHON_BRACE,
        value_type=PlaceholderValueType.ANY,
        key="name",
        start_byte=0,
        end_byte=6,
        key_start_byte=1,
        key_end_byte=5,
        original_text="{name}",
    )
    assert second == occurrence()


def test_detect_empty_result_is_an_empty_tuple(engine: FakeEngine) -> None:
    engine.install("detect_placeholders", [])
    assert placeholders.detect("plain") == ()


@pytest.mark.parametrize(
    "result",
    [
        pytest.param(None, id="none"),
        pytest.param("c-printf", id="text"),
        pytest.param({"a": RAW_OCCURRENCE}, id="mapping"),
        pytest.param([list(RAW_OCCURRENCE)], id="element-list"),
        pytest.param([RAW_OCCURRENCE[:8]], id="eight-items"),
        pytest.param([RAW_OCCURRENCE + (None,)], id="ten-items"),
        pytest.param([RAW_OCCURRENCE[:4] + ("6",) + RAW_OCCURRENCE[5:]], id="offset-text"),
        pytest.param([RAW_OCCURRENCE[:6] + ("1", None, "%s")], id="key-offset-text"),
        pytest.param([RAW_OCCURRENCE[:8] + (None,)], id="original-none"),
    ],
)
def test_detect_rejects_malformed_results(result: Any, engine: FakeEngine) -> None:
    engine.install("detect_placeholders", result)
    with pytest.raises(TypeError, match="^detect_placeholders returned "):
        placeholders.detect("Hello %s")


@pytest.mark.parametrize("position", [0, 1, 2], ids=["syntax", "role", "value-type"])
def test_detect_rejects_unknown_names(position: int, engine: FakeEngine) -> None:
    raw = list(RAW_OCCURRENCE)
    raw[position] = "bogus"
    engine.install("detect_placeholders", [tuple(raw)])
    with pytest.raises(ValueError, match="bogus"):
        placeholders.detect("Hello %s")


def test_project_result(engine: FakeEngine) -> None:
    tag_map: dict[str, Any] = {}
    parts = [TextPart("Hello "), CodePart("movra-ph-1")]
    engine.install("project_placeholders", ("Hello {P1}", tag_map, parts, "P"))
    projection = placeholders.project("Hello %s")
    assert projection == PlaceholderProjection("Hello {P1}", {}, parts, "P")
    assert projection.parts is parts


def test_canonicalize_and_reform_results(engine: FakeEngine) -> None:
    engine.install("canonicalize_placeholders", ("a \x1f0\x1f", "0:value:any"))
    engine.install("reform_placeholders", ("b %d", True, "sig"))
    assert placeholders.canonicalize("a %s") == CanonicalPlaceholderText(
        "a \x1f0\x1f", "0:value:any"
    )
    assert placeholders.reform("a %s", "b %s", "a %d") == ReformedTarget("b %d", True, "sig")


_PROJECT_SHAPE = "tuple[str, dict, list, str]"
_CANONICAL_SHAPE = "tuple[str, str]"


@pytest.mark.parametrize(
    ("function", "name", "result", "shape"),
    [
        pytest.param(
            placeholders.project,
            "project_placeholders",
            ["t", {}, [], "P"],
            _PROJECT_SHAPE,
            id="p-list",
        ),
        pytest.param(
            placeholders.project,
            "project_placeholders",
            ("t", {}, [], None),
            _PROJECT_SHAPE,
            id="p-pfx",
        ),
        pytest.param(
            placeholders.project,
            "project_placeholders",
            ("t", [], [], "P"),
            _PROJECT_SHAPE,
            id="p-map",
        ),
        pytest.param(
            placeholders.project,
            "project_placeholders",
            ("t", {}, []),
            _PROJECT_SHAPE,
            id="p-three",
        ),
        pytest.param(
            placeholders.canonicalize,
            "canonicalize_placeholders",
            ("t",),
            _CANONICAL_SHAPE,
            id="c-one",
        ),
        pytest.param(
            placeholders.canonicalize,
            "canonicalize_placeholders",
            ("t", 1),
            _CANONICAL_SHAPE,
            id="c-sig",
        ),
        pytest.param(
            placeholders.canonicalize,
            "canonicalize_placeholders",
            None,
            _CANONICAL_SHAPE,
            id="c-none",
        ),
    ],
)
def test_text_operations_reject_malformed_results(
    function: Callable[[str], Any], name: str, result: Any, shape: str, engine: FakeEngine
) -> None:
    engine.install(name, result)
    with pytest.raises(TypeError, match=f"^{name} returned ") as info:
        function("x")
    # The message names the shape that was expected.
    assert shape in str(info.value)


@pytest.mark.parametrize(
    "result",
    [
        pytest.param(("t", 1, "s"), id="changed-int"),
        pytest.param(("t", None, "s"), id="changed-none"),
        pytest.param(("t", True), id="two-items"),
        pytest.param(("t", True, "s", "x"), id="four-items"),
    ],
)
def test_reform_rejects_malformed_results(result: Any, engine: FakeEngine) -> None:
    engine.install("reform_placeholders", result)
    with pytest.raises(TypeError, match="^reform_placeholders returned ") as info:
        placeholders.reform("a", "b", "c")
    assert "tuple[str, bool, str]" in str(info.value)


@pytest.mark.parametrize(
    ("function", "name"),
    [
        (placeholders.project_data, "project_data_placeholders"),
        (placeholders.resolve_data, "resolve_data_placeholders"),
        (placeholders.literalize_data, "literalize_data_placeholders"),
    ],
    ids=["project", "resolve", "literalize"],
)
@pytest.mark.parametrize(
    "result",
    [None, TargetData(text="x"), {"source": "x"}],
    ids=["none", "target-data", "dict"],
)
def test_unit_operations_require_a_data_result(
    function: Callable[[Any], Any], name: str, result: Any, engine: FakeEngine
) -> None:
    engine.install(name, result)
    with pytest.raises(TypeError, match=f"^{name} returned "):
        function(unit())


# Against the real engine


@needs_engine
def test_engine_detects_in_text_order() -> None:
    found = placeholders.detect("Hello {name}, you have %d messages")
    assert [(o.syntax, o.key, o.original_text) for o in found] == [
        (PlaceholderSyntax.PYTHON_BRACE, "name", "{name}"),
        (PlaceholderSyntax.C_PRINTF, "@0", "%d"),
    ]
    assert type(found) is tuple
    assert placeholders.detect("no placeholders here") == ()
    # Offsets count UTF-8 bytes.
    (only,) = placeholders.detect("é %d")
    assert (only.start_byte, only.end_byte) == (3, 5)


@needs_engine
def test_engine_selection_and_flags() -> None:
    assert [o.syntax for o in placeholders.detect("{}", ["rust-format", "python-brace"])] == [
        PlaceholderSyntax.RUST_FORMAT
    ]
    assert placeholders.detect("%s {x}", [], auto_detect=False) == ()
    assert [o.syntax for o in placeholders.detect("%s {x}", None, ["python-brace-format"])] == [
        PlaceholderSyntax.PYTHON_BRACE
    ]


@needs_engine
@pytest.mark.parametrize(
    "limit", ["max_input_bytes", "max_occurrences", "max_placeholder_bytes", "max_nesting"]
)
def test_engine_rejects_zero_limits(limit: str) -> None:
    with pytest.raises(ValueError) as info:
        placeholders.detect("%s", **{limit: 0})
    assert str(info.value) == f"{limit} must be greater than zero"


@needs_engine
def test_engine_limits() -> None:
    assert len(placeholders.detect("%s " * 4096, max_occurrences=None)) == 4096
    with pytest.raises(ValueError, match="placeholder occurrence limit 4096 exceeded"):
        placeholders.detect("%s " * 4097)
    with pytest.raises(ValueError, match="placeholder input is 11 bytes; limit is 10"):
        placeholders.detect("hello world", max_input_bytes=10)


@needs_engine
def test_engine_rejects_unknown_syntax_name() -> None:
    with pytest.raises(ValueError, match="unknown placeholder syntax"):
        placeholders.project("%s", ["no-such-syntax"])


@needs_engine
def test_engine_project_and_canonicalize() -> None:
    projection = placeholders.project("Hello %s!")
    assert "%s" not in projection.text
    assert [type(p) for p in projection.parts] == [TextPart, CodePart, TextPart]
    (code,) = projection.tag_map.values()
    assert code.original_text == "%s"
    first = placeholders.canonicalize("Hello {name}")
    second = placeholders.canonicalize("Hello {user}")
    assert first == second


@needs_engine
def test_engine_reform() -> None:
    reformed = placeholders.reform("Hello {name}", "Bonjour {name}", "Hello {user}")
    assert reformed.text == "Bonjour {user}"
    assert reformed.changed is True


@needs_engine
@pytest.mark.parametrize(
    ("runtime", "inline"),
    [(True, True), (True, False), (False, False)],
    ids=["both", "runtime-only", "neither"],
)
def test_engine_project_data_leaves_its_argument(runtime: bool, inline: bool) -> None:
    data = Data(source="Hello %s", target="Bonjour %s", targets={"de": TargetData(text="Hallo %s")})
    before = copy.deepcopy(data)
    projected = placeholders.project_data(
        data, runtime_placeholders=runtime, inline_placeholders=inline
    )
    assert projected is not data
    assert data == before
    if runtime:
        assert projected.source != data.source
        assert projected.tags is not None
        assert projected.targets["de"].tags is not None
    else:
        assert projected == data


@needs_engine
def test_engine_resolve_and_literalize() -> None:
    data = Data(source="Hello %s", target="Bonjour %s")
    projected = placeholders.project_data(data)
    before = copy.deepcopy(projected)
    resolved = placeholders.resolve_data(projected)
    assert (resolved.source, resolved.target) == ("Hello %s", "Bonjour %s")
    # Literal: the tokens stay as plain text and the placeholder codes go.
    literal = placeholders.literalize_data(projected)
    assert literal.source == projected.source != "Hello %s"
    assert literal.tags is not None
    assert literal.tags.source_tag_map == {}
    assert literal.tags.source_parts == [TextPart(projected.source)]
    assert projected == before
