"""Units with inline codes: the cheap projection and the engine give the same result."""

from __future__ import annotations

import copy
from collections.abc import Callable
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import (
    CodePart,
    Data,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.parsers import projection
from movra.parsers.projection import project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy

pytestmark = pytest.mark.skipif(
    not hasattr(native, "project_data_placeholders"),
    reason="the native placeholder engine is not registered in this build yet",
)


def tie(ref: str, kind: TieType = TieType.B_OPEN, **fields: Any) -> TieData:
    return TieData(ref, kind, **fields)


def side(*pieces: str | TieData) -> tuple[str, dict[str, TieData], list[Any]]:
    """A side's text, map and parts from its runs and codes in order."""
    text = "".join(p for p in pieces if isinstance(p, str))
    tag_map = {p.id: p for p in pieces if isinstance(p, TieData)}
    parts = [TextPart(p) if isinstance(p, str) else CodePart(p.id) for p in pieces]
    return text, tag_map, parts


def unit(
    source: tuple[str, dict[str, TieData], list[Any]],
    target: tuple[str, dict[str, TieData], list[Any]] | None = None,
    **fields: Any,
) -> Data:
    text, tag_map, parts = source
    tags = Tags(source_tag_map=tag_map, source_parts=parts)
    if target is not None:
        tags.target_tag_map, tags.target_parts = target[1], target[2]
    return Data(text, None if target is None else target[0], tags=tags, **fields)


def bold(text: str) -> tuple[str, dict[str, TieData], list[Any]]:
    return side("Make ", tie("b1"), text, tie("b2", TieType.B_CLOSE, pair_id="b1"), " now")


def edited(make: Callable[[], Data], edit: Callable[[Data], None]) -> Callable[[], Data]:
    def build() -> Data:
        data = make()
        edit(data)
        return data

    return build


def plain_bold() -> Data:
    return unit(bold("this"))


# (unit, whether the engine is left out)
CASES = [
    pytest.param(plain_bold, True, id="paired-codes"),
    pytest.param(
        lambda: unit(
            side(
                tie("a1", TieType.A_OPEN, attributes={"href": "x.html"}, position=3, order=1),
                "outer ",
                tie("e1", TieType.EM_OPEN, original_name="em"),
                "inner",
                tie("e2", TieType.EM_CLOSE, pair_id="e1", original_text="</em>"),
                tie("a2", TieType.A_CLOSE, pair_id="a1", attribute_data='href="x.html"'),
            )
        ),
        True,
        id="nested-codes-with-attributes",
    ),
    pytest.param(
        lambda: unit(side(tie("i1", TieType.IMG), tie("r1", TieType.BR))), True, id="codes-only"
    ),
    pytest.param(lambda: unit(side()), True, id="empty-source-empty-tags"),
    pytest.param(lambda: Data("Hello", tags=Tags()), True, id="empty-tags"),
    pytest.param(
        lambda: unit(bold("Grüße ☃ 😀"), bold("Καλημέρα")), True, id="wide-characters-and-target"
    ),
    pytest.param(lambda: unit(bold("this"), side()), True, id="empty-target"),
    pytest.param(
        lambda: unit(bold("this"), targets={"de": TargetData("Hallo")}),
        True,
        id="plain-targets",
    ),
    pytest.param(lambda: unit(bold("%s items")), False, id="placeholder-in-a-run"),
    pytest.param(lambda: unit(bold("this"), bold("{name}")), False, id="placeholder-in-target"),
    pytest.param(lambda: unit(bold("50% off")), False, id="start-byte-no-placeholder"),
    pytest.param(lambda: unit(bold("{MOVRA_P1}")), False, id="token-lookalike-in-text"),
    pytest.param(lambda: unit(bold("a \\ b ~ c $")), False, id="escapes-and-other-start-bytes"),
    pytest.param(
        lambda: unit(
            side(
                "x ",
                tie(
                    "b1",
                    attributes={
                        "movra.placeholder.kind": "inline",
                        "movra.placeholder.sequence": "1",
                        "movra.placeholder.token": "{MOVRA_P1}",
                    },
                ),
            )
        ),
        False,
        id="already-projected",
    ),
    pytest.param(
        edited(plain_bold, lambda d: d.tags.source_parts.append(CodePart("zz"))),
        False,
        id="ref-missing-from-map",
    ),
    pytest.param(
        edited(plain_bold, lambda d: d.tags.source_tag_map.update(x=tie("x"))),
        False,
        id="entry-no-part-names",
    ),
    pytest.param(
        edited(plain_bold, lambda d: d.tags.source_parts.append(CodePart("b1"))),
        False,
        id="ref-named-twice",
    ),
    pytest.param(edited(plain_bold, lambda d: setattr(d, "source", "other")), False, id="text-off"),
    pytest.param(
        edited(plain_bold, lambda d: d.tags.source_parts.insert(1, TextPart(""))),
        False,
        id="empty-run",
    ),
    pytest.param(
        lambda: Data(
            "ab",
            tags=Tags(
                source_tag_map={"b1": tie("b1")},
                source_parts=[TextPart("a"), TextPart("b"), CodePart("b1")],
            ),
        ),
        False,
        id="adjacent-runs",
    ),
    pytest.param(
        lambda: Data(
            "x",
            tags=Tags(
                source_tag_map={"b1": tie("b1")},
                source_parts=[CodePart("b1"), TextPart("x")],
                target_tag_map={"t1": tie("t1")},
                target_parts=[CodePart("t1")],
            ),
        ),
        False,
        id="target-tags-without-target",
    ),
    pytest.param(
        edited(plain_bold, lambda d: setattr(d.tags.source_tag_map["b1"], "position", 2**63)),
        False,
        id="position-too-large",
    ),
    pytest.param(
        lambda: unit(bold("this"), targets={"de": TargetData("x", tags=TargetTags())}),
        False,
        id="tagged-targets",
    ),
]

SWITCHES = [
    pytest.param({}, id="inline"),
    pytest.param({"inline_placeholders": False}, id="runtime-only"),
    pytest.param({"include_tags": True, "tag_syntax": TagSyntax.HTML}, id="rendered"),
    pytest.param({"include_tags": True, "tag_syntax": TagSyntax.XLIFF_20}, id="rendered-xliff"),
]


def outcome(make: Callable[[], Data], switches: dict[str, Any]) -> Any:
    options: dict[str, Any] = {
        "include_tags": False,
        "tag_syntax": TagSyntax.NATIVE,
        "native_syntax": TagSyntax.HTML,
        "unsupported_tags": UnsupportedTagPolicy.ERROR,
        **switches,
    }
    try:
        [(unit_id, result)] = list(project_items([("u1", make())], **options))
    except Exception as error:  # noqa: BLE001 - the outcome to compare with
        return (type(error), str(error))
    assert unit_id == "u1"
    return result


@pytest.mark.parametrize("switches", SWITCHES)
@pytest.mark.parametrize(("make", "skipped"), CASES)
def test_cheap_projection_agrees_with_the_engine(
    make: Callable[[], Data],
    skipped: bool,
    switches: dict[str, Any],
    monkeypatch: pytest.MonkeyPatch,
) -> None:
    with monkeypatch.context() as m:
        m.setattr(projection, "_unchanged_by_projection", lambda *args: None)
        expected = outcome(make, switches)
    calls: list[str] = []
    engine = native.project_data_placeholders
    monkeypatch.setattr(
        native,
        "project_data_placeholders",
        lambda data, *args: calls.append(data.source) or engine(data, *args),
    )
    given = make()
    before = copy.deepcopy(given)
    got = outcome(lambda: given, switches)
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert type(got) is Data and got == expected
        # repr shows the kinds too (a TieType member, not its text)
        assert repr(got) == repr(expected)
        assert got.tags is not given.tags
    assert given == before, "the reader's unit was changed"
    assert (not calls) is skipped
    if not isinstance(got, tuple):
        # A reader may still complete these in place after the unit was yielded.
        assert got.plural is given.plural and got.extensions is given.extensions


def test_tokens_number_each_side_from_one() -> None:
    # The shape the readers rely on, stated once beside the differential table.
    [(_, got)] = project_items(
        [("u1", unit(bold("this"), side(tie("x1"), "Mach das")))],
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        native_syntax=TagSyntax.HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
    )
    assert got.source == "Make {MOVRA_P1}this{MOVRA_P2} now"
    assert got.target == "{MOVRA_P1}Mach das"
    attributes = got.tags.source_tag_map["b2"].attributes
    assert attributes == {
        "movra.placeholder.kind": "inline",
        "movra.placeholder.sequence": "2",
        "movra.placeholder.token": "{MOVRA_P2}",
    }
    assert list(got.tags.source_tag_map) == ["b1", "b2"]


def coded_unit(codes: int, cut: str) -> Data:
    """A unit of `codes` paired codes, its runs whole, cut in two, or with empty runs."""
    pieces: list[str | TieData] = ["Take "]
    for n in range(codes):
        kind = TieType.B_OPEN if n % 2 == 0 else TieType.B_CLOSE
        pieces += [tie(f"c{n}", kind, attributes={"style": f"S{n % 3}"}), f"run {n} %s, "]
    source = side(*pieces)
    target = side(*reversed(pieces))
    data = unit(source, target)
    for parts in (data.tags.source_parts, data.tags.target_parts):
        cuts: list[Any] = []
        for part in parts:
            if isinstance(part, TextPart) and cut == "halves" and len(part.value) > 1:
                cuts += [TextPart(part.value[:1]), TextPart(part.value[1:])]
            elif isinstance(part, CodePart) and cut == "empty-runs":
                cuts += [TextPart(""), part, TextPart("")]
            else:
                cuts.append(part)
        parts[:] = cuts
    return data


@pytest.mark.parametrize("switches", SWITCHES[:2])
@pytest.mark.parametrize("codes", [1, 16, 17])
def test_the_engine_projects_a_side_alike_however_its_runs_are_cut(
    codes: int, switches: dict[str, Any], monkeypatch: pytest.MonkeyPatch
) -> None:
    """Runs whole (taken over as they are), cut in two or with empty runs between (stripped
    first): the same projected unit."""
    monkeypatch.setattr(projection, "_unchanged_by_projection", lambda *args: None)
    whole = outcome(lambda: coded_unit(codes, "whole"), switches)
    assert type(whole) is Data and "{MOVRA_P" in whole.source
    for cut in ("halves", "empty-runs"):
        got = outcome(lambda cut=cut: coded_unit(codes, cut), switches)
        assert got == whole and repr(got) == repr(whole), cut
