"""Data rows to units, in the single-target and the multi-target form."""

from __future__ import annotations

import gc
from typing import Any

import pytest

from movra.data.structure import Comment, Data, TargetData
from movra.data.structure import TranslationStatus as T
from movra.parsers.xlsx.workbook import SparseRow
from movra.tabular import ResolvedTabularLayout, make_tabular_data, tabular_data_maker

try:
    from movra._movra_native import tabular_unit  # type: ignore[attr-defined]
except ImportError:  # a build without the compiled builder
    tabular_unit = None


def layout(
    targets: dict[str, int],
    *,
    id_column: int = -1,
    status_column: int = -1,
    comment_column: int = -1,
    source_column: int = 0,
    extra: dict[str, int] | None = None,
) -> ResolvedTabularLayout:
    locales = tuple(key for key in targets if key)
    return ResolvedTabularLayout(
        has_header=True,
        include_header_as_data=False,
        source_column=source_column,
        target_columns=targets,
        id_column=id_column,
        status_column=status_column,
        comment_column=comment_column,
        extra_columns=extra or {},
        source_locale="en",
        target_locale=locales[0] if len(locales) == 1 else None,
        target_locales=locales,
        source_language="en",
        target_language=None,
        target_languages=locales,
    )


FULL = layout(
    {"fr": 2, "de": 3}, id_column=0, status_column=4, comment_column=5,
    source_column=1, extra={"Notes": 6, "column_7": 7},
)  # fmt: skip


def unit(**fields: Any) -> Data:
    return Data(**fields)


def here(layout: ResolvedTabularLayout, label: str, target: str | None) -> Any:
    return lambda row, index: make_tabular_data(row, index, layout, label, target)


# Each row is made by this module's code and by the maker a read uses (the compiled
# builder where there is one): the two give the same units.
ROADS = [pytest.param(here, id="python"), pytest.param(tabular_data_maker, id="maker")]


@pytest.mark.parametrize(
    ("row", "index", "label", "target", "expected"),
    [
        pytest.param(
            ["k1", "Hello", "Bonjour", "", "Translated ", "  a note ", " x ", ""], 0, "csv", None,
            ("k1", unit(source="Hello", status=T.TRANSLATED, comments=[Comment("a note")],
                        targets={"fr": TargetData("Bonjour", T.TRANSLATED),
                                 "de": TargetData(None, T.TRANSLATED)},
                        extensions={"Notes": " x "})),
            id="multi-target",
        ),
        pytest.param(
            ["k1", "Hello", "Bonjour", "Hallo", "done", "   "], 3, "csv", "fr",
            ("k1", unit(source="Hello", target="Bonjour")),
            id="single-target",
        ),
        pytest.param(
            ["k1", "Hello", "Bonjour", "Hallo"], 3, "csv", "it",
            ("k1", unit(source="Hello")),
            id="single-target-without-column",
        ),
        pytest.param(
            ["", "Hi"], 0, "csv", "fr", ("csv:0", unit(source="Hi")), id="empty-id-csv",
        ),
        pytest.param(
            [" 7 ", "Hi"], 12, "xlsx", "fr", (" 7 ", unit(source="Hi")), id="blanks-kept-in-id",
        ),
        pytest.param(
            [], 12, "xlsx", "fr", ("xlsx:12", unit(source="")), id="empty-row",
        ),
        pytest.param(
            ["k", "s", "", "", "", "", "", "seven", "beyond"], 1, "csv", "de",
            ("k", unit(source="s", extensions={"column_7": "seven"})),
            id="longer-row",
        ),
        pytest.param(
            ["k", "s", "", "Hallo", " REVIEWED", "\u3000wide\xa0note\u2028", "", ""], 2, "xlsx", None,
            ("k", unit(source="s", status=T.REVIEWED, comments=[Comment("wide\xa0note")],
                        targets={"fr": TargetData(None, T.REVIEWED),
                                 "de": TargetData("Hallo", T.REVIEWED)})),
            id="unicode-blanks-around-the-comment",
        ),
        pytest.param(
            ["k", "s", "x", "", "no such status", "\t\n"], 0, "csv", None,
            ("k", unit(source="s", targets={"fr": TargetData("x", T.UNKNOWN),
                                            "de": TargetData(None, T.UNKNOWN)})),
            id="unknown-status-blank-comment",
        ),
        pytest.param(
            SparseRow(9, {1: "s", 2: "Salut", 8: "far"}), 5, "xlsx", None,
            ("xlsx:5", unit(source="s", targets={"fr": TargetData("Salut", T.UNKNOWN),
                                                 "de": TargetData(None, T.UNKNOWN)})),
            id="sparse-row",
        ),
    ],
)  # fmt: skip
@pytest.mark.parametrize("road", ROADS)
def test_rows(road, row, index, label, target, expected) -> None:
    assert road(FULL, label, target)(row, index) == expected


@pytest.mark.parametrize("road", ROADS)
def test_unnamed_target_column_is_the_units_own_target(road) -> None:
    unnamed = layout({"": 1})
    assert road(unnamed, "csv", None)(["Hi", "Salut"], 0) == (
        "csv:0",
        unit(source="Hi", target="Salut"),
    )
    assert road(unnamed, "csv", None)(["Hi", ""], 0)[1].target is None
    # The single-target form reads it under the empty key only.
    assert road(unnamed, "csv", "")(["Hi", "Salut"], 0)[1].target == "Salut"
    assert road(unnamed, "csv", "fr")(["Hi", "Salut"], 0)[1].target is None


@pytest.mark.parametrize("road", ROADS)
def test_every_call_builds_fresh_records(road) -> None:
    make = road(FULL, "csv", None)
    first = make(["k1", "a", "b", "", "", "note", "x"], 0)[1]
    second = make(["k1", "a", "b", "", "", "note", "x"], 0)[1]
    assert first == second
    assert first.targets is not second.targets and first.extensions is not second.extensions
    assert first.targets["fr"].meta is not second.targets["fr"].meta
    assert first.comments is not second.comments
    first.targets["fr"].text = "changed"
    first.comments[0].context = "changed"
    assert second.targets["fr"].text == "b" and second.comments[0].context == "note"


@pytest.mark.skipif(tabular_unit is None, reason="a build without the compiled builder")
def test_the_compiled_units_join_the_collector_once_read() -> None:
    make = tabular_data_maker(FULL, "csv", None)
    _, data = make(["k1", "a", "b", "", "done", "note", "x"], 0)
    # Nothing outside the unit holds what it owns: the collector has nothing to walk.
    assert not gc.is_tracked(data)
    targets = data.targets
    assert gc.is_tracked(data) and gc.is_tracked(targets)
    # Held outside the unit, its containers can now take part in a cycle the collector finds.
    comments = data.comments
    comments.append(comments)  # type: ignore[arg-type]
    del data, targets, comments
    assert gc.collect() > 0
