"""The compiled plan rows against the host's plans, field by field and byte by byte.

Where the compiled maker takes a unit, its row must be the row the host files for the
unit's plan; where it declines (None), the host builds the row itself.
"""

from __future__ import annotations

import random

import pytest

from movra.data.structure import CodePart, Data, StreamingStructure, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.exporters import idml
from movra.importers import stream_idml
from movra.placeholders import literalize_data, resolve_data
from tests.idml._packages import REAL_PACKAGES
from tests.idml.test_plans import TAGGED, closing, opening, tagged

native = pytest.importorskip("movra._movra_native")
MAKER = native.idml_plan_maker()


def compiled(unit: Data, index: int = 4):
    return native.idml_plan_row(MAKER, index, unit)


def host(unit: Data, index: int = 4):
    return idml._plan_values(idml._replacement_plan(index, unit))


def same_row(unit: Data, index: int = 4) -> bool:
    """Whether the compiled maker took the unit; where it did, it gave the host's row."""
    row = compiled(unit, index)
    if row is not None:
        assert row == host(unit, index)
        assert [type(value) for value in row] == [type(value) for value in host(unit, index)]
    return row is not None


def with_source(unit: Data, *parts: object) -> Data:
    """`unit` with source parts: text, or (ref, style) for an opening code, (ref,) a closing."""
    tags = unit.tags
    assert tags is not None
    for part in parts:
        if isinstance(part, str):
            tags.source_parts.append(TextPart(part))
            continue
        tags.source_parts.append(CodePart(part[0]))
        tie = opening(part[0], part[1]) if len(part) == 2 else closing(part[0])
        tags.source_tag_map[part[0]] = tie
    return unit


@pytest.mark.parametrize(("parts", "ranges", "plain", "pieces"), TAGGED)
def test_tagged_targets_give_the_host_row(parts, ranges, plain, pieces):
    assert same_row(tagged(*parts))


TAKEN = {
    "plain": Data("s", target="T"),
    "no target": Data("s"),
    "empty target parts": Data("s", target="T", tags=Tags(target_parts=[])),
    "source parts only": Data("s", target="T", tags=Tags(source_parts=[TextPart("x")])),
    "escapes in JSON": tagged(
        '"q" \\ \n\r\t\b\f\x01\x1f\x7f é \U0001f600', ("open", 'S"\\\n'), "in", ("close",)
    ),
    "numbers by source ref": with_source(
        tagged(("open", "S"), "a", ("close",), ("open", "T"), "b", ("close",)),
        "lead",
        ("x3", "T"),
        "b",
        ("x0", "S"),
        ("x1",),
    ),
    "numbers by id when the ref differs": with_source(
        tagged(
            "x",
            ("open", "S"),
            "y",
            tags={"x1": TieData(id="src", type=TieType.CUSTOM_OPEN, attributes={"style": "S"})},
        ),
        ("y0", "S"),
    ),
    "a ref repeated in the source": with_source(
        tagged(("open", "S"), "a"), ("x0", "S"), ("x0", "S"), ("z", "T")
    ),
    "a source ref with no tag": Data(
        "s",
        target="t",
        tags=Tags(
            source_parts=[CodePart("gone")],
            target_parts=[TextPart("t")],
        ),
    ),
    "a code of another kind": Data(
        "s",
        target="t",
        tags=Tags(
            target_tag_map={"b": TieData(id="b", type=TieType.B_OPEN, attributes={"style": "S"})},
            target_parts=[CodePart("b"), TextPart("t")],
        ),
    ),
}


@pytest.mark.parametrize("name", TAKEN)
def test_the_compiled_maker_takes(name):
    assert same_row(TAKEN[name])


class Text(str):
    pass


class Parts(list):
    pass


def declined_units() -> dict[str, Data]:
    odd_style = tagged(("open", "S"), "a")
    odd_style.tags.target_tag_map["x0"].attributes["style"] = 3  # type: ignore[union-attr, index]
    odd_tie = tagged(("open", "S"), "a")
    odd_tie.tags.target_tag_map["x0"] = "not a tie"  # type: ignore[union-attr, assignment]
    odd_part = tagged("a")
    odd_part.tags.target_parts.append("text")  # type: ignore[union-attr, arg-type]
    odd_parts = tagged("a")
    odd_parts.tags.target_parts = Parts([TextPart("a")])  # type: ignore[union-attr]
    odd_source = with_source(tagged(("open", "S"), "a"), ("x0", "S"))
    odd_source.tags.source_tag_map["x0"] = {"type": "custom.open"}  # type: ignore[union-attr, assignment]
    return {
        "a str subclass": Data("s", target=Text("T")),
        "a lone surrogate": Data("s", target="\ud800"),
        "a lone surrogate in a part": tagged("\udc00", ("open", "S"), "a"),
        "a style that is no str": odd_style,
        "a map entry that is no tie": odd_tie,
        "a source map entry that is no tie": odd_source,
        "a part that is no part": odd_part,
        "parts of a list subclass": odd_parts,
    }


@pytest.mark.parametrize("name", declined_units())
def test_the_compiled_maker_declines(name):
    assert compiled(declined_units()[name]) is None


def test_declined_units_keep_the_host_errors():
    # The host then raises its own error, as before.
    odd = declined_units()["a map entry that is no tie"]
    with pytest.raises(AttributeError):
        host(odd)
    assert compiled(Data("s", target="T"), True) is None


def generated(rng: random.Random) -> Data:
    styles = ["S", "T", "", "CharacterStyle/$ID/x", "é"]
    parts: list[object] = []
    for _ in range(rng.randrange(8)):
        choice = rng.random()
        if choice < 0.4:
            parts.append(rng.choice(["", "a", " b ", "\n", "ü\U0001f600", '"\\']))
        elif choice < 0.65:
            parts.append(("open", rng.choice([*styles, None])))
        elif choice < 0.85:
            parts.append(("close",))
        else:
            parts.append(rng.choice([("ph",), ("missing",)]))
    unit = tagged(*parts)
    source = []
    for number in range(rng.randrange(4)):
        ref = rng.choice([f"x{number}", f"x{rng.randrange(8)}", "other"])
        source.append((ref, rng.choice(styles)) if rng.random() < 0.7 else (ref,))
        if rng.random() < 0.3:
            source.append("text")
    return with_source(unit, *source)


def test_generated_units_give_the_host_rows():
    rng = random.Random(67)
    for _ in range(2000):
        assert same_row(generated(rng), rng.randrange(1000))


@pytest.mark.parametrize("prepare", [resolve_data, literalize_data])
def test_real_units_give_the_host_rows(prepare):
    tagged_rows = 0
    for source in REAL_PACKAGES:
        for _, unit in stream_idml(str(source), "en").items:
            # The styled runs' tokens stay in the target, which the writer puts back as runs.
            unit.target = "« " + unit.source + " »"
            if idml._has_projected_codes(unit):
                unit = prepare(idml._with_token_texts(unit))
            assert same_row(unit)
            tagged_rows += compiled(unit)[2] is not None
    # Resolved tokens give the target its parts; literal ones leave it plain text.
    assert bool(tagged_rows) == (prepare is resolve_data)


def spooled_rows(folder, source, resolve: bool) -> list[tuple[object, ...]]:
    """Every row the spool files for a streamed package, per-locale targets included."""
    streamed = stream_idml(str(source), "en")

    def items():
        for number, (key, unit) in enumerate(streamed.items):
            unit.target = f"« {unit.source} »" if number % 4 else ""
            yield key, unit

    document = StreamingStructure("en", None, items(), target_locales=("de",))
    folder.mkdir(exist_ok=True)
    with idml._ReplacementStore() as store:
        idml._spool_replacements(
            document, store, ("",), resolve_placeholders=resolve, cancellation=None
        )
        return store.rows()


@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_the_spool_files_the_host_rows(tmp_path, monkeypatch, resolve):
    for source in REAL_PACKAGES:
        compiled_rows = spooled_rows(tmp_path / "c", source, resolve)
        with monkeypatch.context() as host_only:
            host_only.setattr(idml, "_plan_maker", None)
            host_only.setattr(idml, "_resolved", lambda data, flag: None)
            host_rows = spooled_rows(tmp_path / "h", source, resolve)
        assert compiled_rows
        assert compiled_rows == host_rows
