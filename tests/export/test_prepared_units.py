"""Units with tags prepared for a writer: the native preparation and the engine agree."""

from __future__ import annotations

import copy
import random
from collections.abc import Callable
from pathlib import Path
from typing import Any

import pytest

import movra.export_projection as export_projection
import movra.parse
from movra.data.structure import (
    CodePart,
    Data,
    Meta,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.export_projection import _prepared_unit, _unrendered, text_output_for
from movra.parsers.projection import _resolved, _resolved_runs
from movra.parsers.projection import project_data as render_data
from movra.placeholders import literalize_data, project_data, resolve_data
from movra.types.content import TagSyntax, UnsupportedTagPolicy

PO_FIXTURES = Path(__file__).resolve().parents[1] / "po" / "fixtures"
HTML_PAGES = Path(__file__).resolve().parents[1] / "html" / "pages"


def tie(ref: str, kind: TieType = TieType.B_OPEN, **fields: Any) -> TieData:
    return TieData(ref, kind, **fields)


def coded(*pieces: str | TieData) -> tuple[str, dict[str, TieData], list[Any]]:
    """A side's text, map and parts from its runs and codes in order."""
    text = "".join(p for p in pieces if isinstance(p, str))
    tag_map = {p.id: p for p in pieces if isinstance(p, TieData)}
    parts = [TextPart(p) if isinstance(p, str) else CodePart(p.id) for p in pieces]
    return text, tag_map, parts


def bold_link() -> Data:
    text, tag_map, parts = coded(
        "Read ",
        tie("a1", TieType.A_OPEN, attributes={"href": "x.html"}, pair_id="p1", original_name="a"),
        "the ",
        tie("b1", pair_id="p2"),
        "notes",
        tie("b2", TieType.B_CLOSE, pair_id="p2"),
        tie("a2", TieType.A_CLOSE, pair_id="p1"),
        " for %d files",
    )
    return Data(text, tags=Tags(source_tag_map=tag_map, source_parts=parts))


def projected(data: Data) -> Data:
    return project_data(data)  # type: ignore[no-any-return]


def translated(make: Callable[[], Data], **texts: str | None) -> Callable[[], Data]:
    """The projected unit with plain translations, as an editor leaves them."""

    def build() -> Data:
        data = projected(make())
        for locale, text in texts.items():
            data.targets[locale] = TargetData(text)
        return data

    return build


def edited(make: Callable[[], Data], edit: Callable[[Data], Any]) -> Callable[[], Data]:
    def build() -> Data:
        data = make()
        edit(data)
        return data

    return build


def po_unit() -> Data:
    return projected(Data("Delete %(count)s files from %s?", "%(count)s Dateien aus %s löschen?"))


def source_tie(data: Data, number: int = 1) -> TieData:
    token = f"{{MOVRA_P{number}}}"
    for code in data.tags.source_tag_map.values():  # type: ignore[union-attr]
        if code.attributes.get("movra.placeholder.token") == token:
            return code
    raise AssertionError(token)


def rendered() -> Data:
    return render_data(  # type: ignore[no-any-return]
        bold_link(),
        tag_syntax=TagSyntax.HTML,
        native_syntax=TagSyntax.HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
    )


def empty_original() -> Data:
    # A runtime placeholder whose original text is empty: the target's text only changes.
    code = tie(
        "r1",
        TieType.PLACEHOLDER_STANDALONE,
        original_text="",
        attributes={
            "movra.placeholder.kind": "runtime",
            "movra.placeholder.sequence": "1",
            "movra.placeholder.token": "{MOVRA_P1}",
        },
    )
    text, tag_map, parts = coded("x", code)
    text += "{MOVRA_P1}"
    return Data(
        text,
        tags=Tags(source_tag_map=tag_map, source_parts=parts),
        targets={"de": TargetData("{MOVRA_P1}")},
    )


# (unit, whether the native preparation takes it)
CASES = [
    pytest.param(po_unit, True, id="runtime-placeholders-both-sides"),
    pytest.param(
        translated(lambda: Data("Delete %(count)s files from %s?"), de="Aus %s {MOVRA_P1}"),
        False,
        id="plain-target-missing-a-token",
    ),
    pytest.param(
        translated(
            lambda: Data("Delete %s files from %s?"),
            de="{MOVRA_P2}: {MOVRA_P1} löschen",
            fr="Rien",
        ),
        True,
        id="plain-targets-with-tokens-reordered",
    ),
    pytest.param(translated(bold_link), True, id="inline-codes-no-target"),
    pytest.param(
        translated(
            bold_link, de="Lies {MOVRA_P1}die {MOVRA_P2}Notizen{MOVRA_P3}{MOVRA_P4} für {MOVRA_P5}"
        ),
        True,
        id="inline-and-runtime-plain-target",
    ),
    pytest.param(
        translated(bold_link, de="{MOVRA_P2}x{MOVRA_P3}{MOVRA_P1}{MOVRA_P4}{MOVRA_P5}"),
        True,
        id="inline-pairs-reordered",
    ),
    pytest.param(
        translated(bold_link, de="{MOVRA_P2}x{MOVRA_P1}{MOVRA_P3}{MOVRA_P4}{MOVRA_P5}"),
        False,
        id="inline-pairs-crossed",
    ),
    pytest.param(
        translated(bold_link, de="{MOVRA_P3}{MOVRA_P2}{MOVRA_P1}{MOVRA_P4}{MOVRA_P5}"),
        False,
        id="inline-close-before-open",
    ),
    pytest.param(
        translated(bold_link, de="{MOVRA_P1}{MOVRA_P1}{MOVRA_P2}{MOVRA_P3}{MOVRA_P4}{MOVRA_P5}"),
        False,
        id="target-token-repeated",
    ),
    pytest.param(
        translated(bold_link, de="{MOVRA_P9}{MOVRA_P1}{MOVRA_P2}{MOVRA_P3}{MOVRA_P4}{MOVRA_P5}"),
        False,
        id="target-token-unknown",
    ),
    pytest.param(translated(bold_link, de="{MOVRA_P1 open"), False, id="target-token-unclosed"),
    pytest.param(translated(bold_link, de="Keine Marken"), False, id="plain-target-no-token"),
    pytest.param(
        translated(lambda: Data("Straße ☃ 😀 %s", "Grüße 😀 %s")),
        True,
        id="wide-characters",
    ),
    pytest.param(lambda: Data("Hello", tags=Tags()), True, id="empty-tags"),
    pytest.param(
        lambda: Data("Hello", tags=Tags(), targets={"de": TargetData("{MOVRA_P1}")}),
        True,
        id="empty-tags-token-lookalike",
    ),
    pytest.param(
        lambda: projected(Data("Open %s", targets={"de": TargetData("Öffne %s")})),
        True,
        id="no-tags-projected-targets",
    ),
    pytest.param(
        lambda: Data("a", targets={"de": TargetData(None, tags=TargetTags())}),
        True,
        id="target-without-text-empty-tags",
    ),
    pytest.param(
        lambda: Data(
            "a",
            targets={
                "de": TargetData(
                    None, tags=TargetTags(tag_map={"x": tie("x")}, parts=[CodePart("x")])
                )
            },
        ),
        False,
        id="target-without-text-with-codes",
    ),
    pytest.param(
        lambda: Data(
            "ab",
            tags=Tags(
                source_tag_map={"b1": tie("b1")},
                source_parts=[TextPart("a"), TextPart(""), CodePart("b1"), TextPart("b")],
                target_tag_map={"t1": tie("t1")},
                target_parts=[CodePart("t1")],
            ),
        ),
        True,
        id="codes-without-projection-and-target-tags-without-target",
    ),
    pytest.param(
        edited(
            po_unit,
            lambda d: d.tags.source_parts.insert(1, TextPart("")),
        ),
        True,
        id="empty-run-between-projected-codes",
    ),
    pytest.param(empty_original, True, id="runtime-original-empty"),
    pytest.param(rendered, False, id="rendered-side-restored-first"),
    pytest.param(
        edited(po_unit, lambda d: setattr(d, "source", d.source + "!")), False, id="text-off"
    ),
    pytest.param(
        edited(
            po_unit,
            lambda d: source_tie(d).attributes.__setitem__("movra.placeholder.sequence", "2"),
        ),
        False,
        id="sequence-mismatch",
    ),
    pytest.param(
        edited(po_unit, lambda d: source_tie(d).attributes.pop("movra.placeholder.kind")),
        False,
        id="metadata-incomplete",
    ),
    pytest.param(
        edited(
            po_unit, lambda d: source_tie(d).attributes.__setitem__("movra.placeholder.kind", "x")
        ),
        False,
        id="metadata-unknown-kind",
    ),
    pytest.param(
        edited(po_unit, lambda d: setattr(source_tie(d), "original_text", None)),
        False,
        id="runtime-without-original-text",
    ),
    pytest.param(
        edited(po_unit, lambda d: d.tags.source_tag_map.update(x=tie("x"))),
        False,
        id="entry-no-part-names",
    ),
    pytest.param(
        edited(po_unit, lambda d: d.tags.source_parts.append(CodePart("zz"))),
        False,
        id="ref-missing-from-map",
    ),
    pytest.param(
        edited(po_unit, lambda d: setattr(d, "meta", Meta(extensions={"movra.usage_count": "7"}))),
        False,
        id="meta-key-of-a-wide-count",
    ),
    pytest.param(
        edited(po_unit, lambda d: setattr(d, "meta", Meta(usage_count=2**70))),
        False,
        id="wide-usage-count",
    ),
    pytest.param(
        edited(po_unit, lambda d: setattr(source_tie(d), "position", 2**63)),
        False,
        id="position-too-large",
    ),
    pytest.param(
        lambda: Data("a\udc80", tags=Tags()),
        False,
        id="lone-surrogate",
    ),
]


def python_road(data: Data, resolve: bool) -> Any:
    restored, _ = _unrendered(data)
    try:
        return (resolve_data if resolve else literalize_data)(restored)
    except Exception as error:  # noqa: BLE001 - the outcome to compare with
        return (type(error), str(error))


def prepared(data: Data, resolve: bool, as_text: bool) -> Any:
    out = text_output_for("out.po", {}) if as_text else None
    try:
        return _prepared_unit(data, resolve, "u1", out)
    except Exception as error:  # noqa: BLE001 - the outcome to compare with
        return (type(error), str(error))


def same(got: Any, expected: Any) -> None:
    if isinstance(expected, tuple):
        assert got == expected
        return
    assert type(got) is Data and got == expected
    # repr shows the kinds too (a TieType member, not its text)
    assert repr(got) == repr(expected)


@pytest.mark.parametrize("resolve", [True, False], ids=["resolve", "literal"])
@pytest.mark.parametrize(("make", "taken"), CASES)
def test_native_preparation_agrees_with_the_engine(
    make: Callable[[], Data], taken: bool, resolve: bool, monkeypatch: pytest.MonkeyPatch
) -> None:
    given = make()
    before = copy.deepcopy(given)
    got = _resolved(given, resolve)
    if taken or got is not None:
        assert got is not None, "declined"
        same(got, python_road(given, resolve))
        # The writer's unit holds new tag containers: editing it leaves the document's.
        if got.tags is not None and given.tags is not None:
            assert got.tags is not given.tags
            got.tags.source_parts.append(TextPart("?"))
            got.tags.source_tag_map.clear()
        for target in got.targets.values():
            if target.tags is not None:
                target.tags.parts.append(TextPart("?"))
    elif resolve or taken:
        assert got is None
    assert given == before, "the document's unit was changed"
    # The whole preparation, for a writer of files with tags and for a text output.
    for as_text in (False, True):
        with monkeypatch.context() as m:
            m.setattr(export_projection, "_resolved", lambda data, resolve: None)
            expected = prepared(make(), resolve, as_text)
        same(prepared(make(), resolve, as_text), expected)


def test_a_declined_unit_fails_as_before_naming_it() -> None:
    unit = translated(bold_link, de="{MOVRA_P9}")()
    with pytest.raises(ValueError, match="unit 'u1'") as raised:
        _prepared_unit(unit, True, "u1", None, "out.xlf")
    assert "out.xlf" in str(raised.value)


def test_a_resolved_unit_holds_its_original_texts() -> None:
    unit = po_unit()
    unit.extensions["k"] = "v"
    got = _resolved(unit, True)
    assert got.source == "Delete %(count)s files from %s?"
    assert got.tags.source_tag_map == {} and got.tags.source_parts == [TextPart(got.source)]
    assert got.extensions == {**unit.extensions} and got.meta == unit.meta


PLACEHOLDERS = [
    "%s",
    "%d",
    "%1$s",
    "%(name)s",
    "{0}",
    "{name}",
    "{count, plural, one {# file} other {# files}}",
    "$name",
    "${x}",
    "%@",
    "{{ value }}",
    "\\n",
    "~",
    "100%",
]


def generated_unit(rng: random.Random) -> Data:
    pieces: list[str | TieData] = []
    codes = 0
    open_codes: list[str] = []
    for _ in range(rng.randint(1, 7)):
        roll = rng.random()
        if roll < 0.35:
            pieces.append(rng.choice(["word ", "Grüße ", "😀", "a", " "]))
        elif roll < 0.7:
            pieces.append(rng.choice(PLACEHOLDERS))
        elif roll < 0.85 or not open_codes:
            codes += 1
            ref = f"c{codes}"
            open_codes.append(ref)
            pieces.append(tie(ref, TieType.B_OPEN, pair_id=ref, attributes={"class": "x"}))
        else:
            ref = open_codes.pop()
            codes += 1
            pieces.append(tie(f"c{codes}", TieType.B_CLOSE, pair_id=ref))
    merged: list[str | TieData] = []
    for piece in pieces:
        if isinstance(piece, str) and merged and isinstance(merged[-1], str):
            merged[-1] += piece
        else:
            merged.append(piece)
    text, tag_map, parts = coded(*merged)
    tags = Tags(source_tag_map=tag_map, source_parts=parts) if tag_map else None
    return Data(text, tags=tags)


def shuffled_target(rng: random.Random, source: str) -> str:
    tokens = [f"{{MOVRA_P{n}}}" for n in range(1, source.count("{MOVRA_P") + 1)]
    if rng.random() < 0.3:
        rng.shuffle(tokens)
    if tokens and rng.random() < 0.15:
        tokens.pop(rng.randrange(len(tokens)))
    return "T " + " ".join(tokens)


def test_generated_units_agree_on_both_roads() -> None:
    rng = random.Random(2718)
    taken = 0
    for _ in range(400):
        unit = generated_unit(rng)
        if rng.random() < 0.5:
            unit = projected(unit)
        if rng.random() < 0.6:
            unit.targets["de"] = TargetData(shuffled_target(rng, unit.source))
        if rng.random() < 0.3:
            unit.target = shuffled_target(rng, unit.source)
        if unit.tags is None and not any(t.tags is not None for t in unit.targets.values()):
            continue
        for resolve in (True, False):
            got = _resolved(unit, resolve)
            if got is not None:
                taken += 1
                same(got, python_road(unit, resolve))
    assert taken


@pytest.mark.parametrize(
    "path",
    [
        PO_FIXTURES / "django-humanize" / "de" / "django.po",
        PO_FIXTURES / "django-admin" / "es" / "djangojs.po",
        HTML_PAGES / "intro.html",
    ],
    ids=lambda p: p.name,
)
def test_real_files_prepare_alike_on_both_roads(path: Path) -> None:
    if path.suffix == ".po":
        document = movra.parse.po(str(path), "en", progress=False)
    else:
        document = movra.parse.html(str(path), "en", "de", progress=False)
        for data in document.data.values():
            data.targets["de"] = TargetData("DE " + data.source)
    taken = 0
    for data in document.data.values():
        for resolve in (True, False):
            got = _resolved(data, resolve)
            if got is not None:
                taken += 1
                same(got, python_road(data, resolve))
    assert taken


def _wide_record(fields: int) -> type:
    """A record class of `fields` optional str fields."""
    from movra.compat import record

    body = type("Wide", (), {"__annotations__": {f"f{i}": "str | None" for i in range(fields)}})
    for i in range(fields):
        setattr(body, f"f{i}", None)
    return record(body)


@pytest.mark.parametrize("position", [0, 1])
def test_a_unit_class_too_wide_for_the_preparation_is_refused(position: int) -> None:
    # Data and TargetData records are rebuilt in a fixed number of slots.
    from movra import _records
    from movra.data.structure import AdjacentContext, Comment, Origin, Plural

    classes: list[type] = [
        Data,
        TargetData,
        Meta,
        Plural,
        Comment,
        Origin,
        AdjacentContext,
        Tags,
        TieData,
        TieType,
        CodePart,
        TextPart,
        TargetTags,
    ]
    classes[position] = _wide_record(17)
    with pytest.raises(TypeError, match="other fields than expected"):
        _records.PlainProjection(*classes)


def resolved_runs_target(unit: Data) -> Any:
    """What `_resolved_runs` gives, as the resolved target's text and parts."""
    got = _resolved_runs(unit)
    if got is None:
        return None
    text, runs, refs = got
    if runs is None:
        return text, []
    assert refs is not None and len(runs) == len(refs) + 1
    parts: list[Any] = [TextPart(runs[0])] if runs[0] else []
    for ref, run in zip(refs, runs[1:], strict=True):
        parts.append(CodePart(ref))
        if run:
            parts.append(TextPart(run))
    return text, parts


def runs_cases(rng: random.Random) -> list[Data]:
    """The table's units and generated ones, each with targets as an editor leaves them."""
    units = [param.values[0]() for param in CASES]
    for _ in range(300):
        unit = projected(generated_unit(rng))
        unit.target = shuffled_target(rng, unit.source)
        units.append(unit)
    for unit in list(units[: len(CASES)]):
        for target in ("", "plain", "{MOVRA_P1}{MOVRA_P1}", "{MOVRA_P2}x{MOVRA_P1}", "{MOVRA_"):
            varied = copy.deepcopy(unit)
            varied.target = target
            varied.targets.clear()
            units.append(varied)
    return units


def test_resolved_runs_are_the_resolved_target() -> None:
    """The target's runs and codes the spool reads are those of the resolved unit, and a
    unit of the shape they serve is declined only where the resolved unit is."""
    taken = 0
    for unit in runs_cases(random.Random(1220)):
        before = copy.deepcopy(unit)
        runs = resolved_runs_target(unit)
        full = _resolved(unit, True)
        assert unit == before
        shaped = (
            unit.tags is not None
            and isinstance(unit.target, str)
            and not unit.tags.target_parts
            and not unit.tags.target_tag_map
            and not unit.targets
        )
        if runs is None:
            assert not shaped or full is None, unit
            continue
        taken += 1
        assert shaped and full is not None
        assert runs == (full.target, full.tags.target_parts)
        # The spool reads each code's kind, id and style from the source's map.
        for part in full.tags.target_parts:
            if isinstance(part, CodePart):
                made, held = full.tags.target_tag_map[part.ref], unit.tags.source_tag_map[part.ref]
                assert (made.type, made.id) == (held.type, held.id)
                assert made.attributes.get("style") == held.attributes.get("style")
    assert taken
