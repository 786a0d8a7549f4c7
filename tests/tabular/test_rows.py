"""Data rows to units, in the single-target and the multi-target form."""

from __future__ import annotations

from typing import Any

import pytest

from movra.data.structure import Comment, Data, TargetData
from movra.data.structure import TranslationStatus as T
from movra.tabular import ResolvedTabularLayout, make_tabular_data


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
    ],
)  # fmt: skip
def test_rows(row, index, label, target, expected) -> None:
    assert make_tabular_data(row, index, FULL, label, target) == expected


def test_unnamed_target_column_is_the_units_own_target() -> None:
    unnamed = layout({"": 1})
    assert make_tabular_data(["Hi", "Salut"], 0, unnamed, "csv", None) == (
        "csv:0",
        unit(source="Hi", target="Salut"),
    )
    assert make_tabular_data(["Hi", ""], 0, unnamed, "csv", None)[1].target is None
    # The single-target form reads it under the empty key only.
    assert make_tabular_data(["Hi", "Salut"], 0, unnamed, "csv", "")[1].target == "Salut"
    assert make_tabular_data(["Hi", "Salut"], 0, unnamed, "csv", "fr")[1].target is None


def test_every_call_builds_fresh_records() -> None:
    first = make_tabular_data(["k1", "a", "b"], 0, FULL, "csv", None)[1]
    second = make_tabular_data(["k1", "a", "b"], 0, FULL, "csv", None)[1]
    assert first == second
    assert first.targets is not second.targets and first.extensions is not second.extensions
    assert first.targets["fr"].meta is not second.targets["fr"].meta
