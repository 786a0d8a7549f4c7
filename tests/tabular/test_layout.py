"""Column layouts resolved from a table's first row."""

from __future__ import annotations

from typing import Any

import pytest

from movra.tabular import (
    ColumnSelector,
    ResolvedTabularLayout,
    TabularImportOptions,
    build_import_options,
    resolve_tabular_layout,
)


def resolve(
    cells: list[str],
    source: str = "",
    target: str | None = None,
    width: int | None = None,
    label: str = "csv",
    **keywords: Any,
) -> ResolvedTabularLayout:
    options = build_import_options(**keywords)
    return resolve_tabular_layout(
        cells, len(cells) if width is None else width, options, source, target, label
    )


def shape(layout: ResolvedTabularLayout) -> dict[str, Any]:
    return {
        "header": layout.has_header,
        "source": layout.source_column,
        "targets": dict(layout.target_columns),
        "meta": (layout.id_column, layout.status_column, layout.comment_column),
        "extra": dict(layout.extra_columns),
        "locales": (layout.source_locale, layout.target_locale, layout.target_locales),
        "languages": (layout.source_language, layout.target_language, layout.target_languages),
    }


NONE = (-1, -1, -1)

# (first row, requested source, requested target, keywords, expected shape)
CASES = [
    pytest.param(
        [], "EN_us", "de", {},
        {"header": False, "source": 0, "targets": {}, "meta": NONE, "extra": {},
         "locales": ("en-US", "de", ("de",)), "languages": ("en", "de", ("de",))},
        id="no-rows",
    ),
    pytest.param(
        ["id", "en", "fr", "de"], "", None, {},
        {"header": True, "source": 1, "targets": {"fr": 2, "de": 3}, "meta": (0, -1, -1),
         "extra": {}, "locales": ("en", None, ("fr", "de")),
         "languages": ("en", None, ("fr", "de"))},
        id="id-and-three-languages",
    ),
    pytest.param(
        ["en-US", "fr"], "en", None, {},
        {"header": True, "source": 0, "targets": {"fr": 1}, "meta": NONE, "extra": {},
         "locales": ("en-US", "fr", ("fr",)), "languages": ("en", "fr", ("fr",))},
        id="source-by-base-language",
    ),
    pytest.param(
        ["en", "fr-FR", "fr-CA"], "", "fr", {},
        {"header": True, "source": 0, "targets": {}, "meta": NONE,
         "extra": {"fr-FR": 1, "fr-CA": 2}, "locales": ("en", "fr", ("fr",)),
         "languages": ("en", "fr", ("fr",))},
        id="two-columns-share-the-base-language",
    ),
    pytest.param(
        ["source", "target"], "", None, {},
        {"header": True, "source": 0, "targets": {"": 1}, "meta": NONE, "extra": {},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="unnamed-target",
    ),
    pytest.param(
        ["source", "target"], "", "de", {},
        {"header": True, "source": 0, "targets": {"de": 1}, "meta": NONE, "extra": {},
         "locales": ("", "de", ("de",)), "languages": (None, "de", ("de",))},
        id="target-word-with-requested-locale",
    ),
    pytest.param(
        ["en", "fr", "fr"], "", None, {"strict_language_headers": False},
        {"header": True, "source": 0, "targets": {"fr": 2}, "meta": NONE, "extra": {"fr": 1},
         "locales": ("en", "fr", ("fr",)), "languages": ("en", "fr", ("fr",))},
        id="lenient-duplicate",
    ),
    pytest.param(
        ["hello", "world"], "", None, {},
        {"header": False, "source": 0, "targets": {}, "meta": NONE, "extra": {},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="data-row-no-extras",
    ),
    pytest.param(
        ["ID", "Status", "text", "more"], "", None, {},
        {"header": True, "source": 2, "targets": {}, "meta": (0, 1, -1), "extra": {"more": 3},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="metadata-only",
    ),
    pytest.param(
        ["source", "fr", "de"], "", "fr", {},
        {"header": True, "source": 0, "targets": {"fr": 1}, "meta": NONE, "extra": {"de": 2},
         "locales": ("", "fr", ("fr",)), "languages": (None, "fr", ("fr",))},
        id="requested-target-leaves-the-rest-extra",
    ),
    pytest.param(
        ["a", "b", "c"], "", None, {"target_column": "C", "header_mode": "present"},
        {"header": True, "source": 0, "targets": {"": 2}, "meta": NONE, "extra": {"b": 1},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="explicit-unnamed-target",
    ),
    pytest.param(
        ["a", "b", "c"], "", "it", {"target_column": "C", "header_mode": "present"},
        {"header": True, "source": 0, "targets": {"it": 2}, "meta": NONE, "extra": {"b": 1},
         "locales": ("", "it", ("it",)), "languages": (None, "it", ("it",))},
        id="explicit-target-takes-the-requested-locale",
    ),
    pytest.param(
        ["key", "en", "", "note", "source"], "", None, {"header_mode": "present"},
        {"header": True, "source": 4, "targets": {"en": 1}, "meta": NONE,
         "extra": {"key": 0, "column_2": 2, "note": 3}, "locales": ("", "en", ("en",)),
         "languages": (None, "en", ("en",))},
        id="source-word-wins-over-first-language",
    ),
    pytest.param(
        ["en", "de"], "", None, {"header_mode": "absent"},
        {"header": False, "source": 0, "targets": {}, "meta": NONE, "extra": {},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="absent-names-no-languages",
    ),
    pytest.param(
        ["id", "id", "en", "de-AT", "de"], "", "de", {"target_columns": {"de_AT": "D"}},
        # The second "id" is no metadata column but the language id (Indonesian).
        {"header": True, "source": 1, "targets": {"de-AT": 3}, "meta": (0, -1, -1),
         "extra": {"en": 2, "de": 4}, "locales": ("id", "de", ("de",)),
         "languages": ("id", "de", ("de",))},
        id="explicit-mapping-keys-normalised",
    ),
    pytest.param(
        ["x", "y"], "", None, {"header_mode": "present"},
        {"header": True, "source": 0, "targets": {}, "meta": NONE, "extra": {"y": 1},
         "locales": ("", None, ()), "languages": (None, None, ())},
        id="present-without-roles",
    ),
    pytest.param(
        ["id", "en"], "", None, {"header_mode": "present"},
        {"header": True, "source": 1, "targets": {}, "meta": (0, -1, -1), "extra": {},
         "locales": ("en", None, ()), "languages": ("en", None, ())},
        id="source-only",
    ),
]  # fmt: skip


@pytest.mark.parametrize(("cells", "source", "target", "keywords", "expected"), CASES)
def test_layouts(cells, source, target, keywords, expected) -> None:
    assert shape(resolve(cells, source, target, **keywords)) == expected


def test_width_counts_the_wider_of_row_and_cells() -> None:
    layout = resolve(["source", "fr"], width=4)
    assert dict(layout.extra_columns) == {"column_2": 2, "column_3": 3}
    assert resolve([], width=0, source_column="A").source_column == 0


def test_extra_columns_can_be_turned_off() -> None:
    assert (
        dict(resolve(["source", "fr", "notes"], preserve_extra_columns=False).extra_columns) == {}
    )


def test_layout_is_immutable_and_repeatable() -> None:
    first = resolve(["id", "en", "fr"])
    assert first == resolve(["id", "en", "fr"])
    with pytest.raises(TypeError):
        first.target_columns["de"] = 3  # type: ignore[index]
    with pytest.raises(AttributeError):
        first.source_column = 2  # type: ignore[misc]


@pytest.mark.parametrize(
    ("cells", "keywords", "label", "message"),
    [
        (["en", "fr", "FR"], {}, "csv", "Duplicate language header 'fr' is ambiguous"),
        (["en", "fr", "FR"], {"header_mode": "present"}, "csv",
         "Duplicate language header 'fr' is ambiguous"),
        ([], {"header_mode": "present"}, "csv", "CSV header row is required but file is empty"),
        ([], {"header_mode": "present"}, "xlsx", "XLSX header row is required but file is empty"),
        (["a", "b"], {"source_column": "H"}, "csv",
         "Source column index 7 is outside the csv row width"),
        (["a", "b"], {"target_column": "C"}, "xlsx",
         "Target column index 2 is outside the xlsx row width"),
        (["a", "b"], {"id_column": "Z", "status_column": "Y"}, "csv",
         "Id column index 25 is outside the csv row width"),
        (["hello", "world"], {"source_column": "Text"}, "csv",
         "Source column selector 'Text' requires a header row"),
        (["source", "en"], {"comment_column": "Notes"}, "csv",
         "Comment column selector 'Notes' does not resolve"),
        (["source", "en"], {"status_column": "it's"}, "csv",
         "Status column selector \"it's\" does not resolve"),
        (["source", "en"], {"target_column": ""}, "csv",
         "Target column selector for '' does not resolve"),
        (["source", "en"], {"target_columns": {"de": ""}}, "csv",
         "Target column selector for 'de' does not resolve"),
    ],
)  # fmt: skip
def test_layout_errors(cells, keywords, label, message) -> None:
    with pytest.raises(ValueError) as caught:
        resolve(cells, label=label, **keywords)
    assert str(caught.value) == message


def test_selectors_resolve_in_order_source_first() -> None:
    with pytest.raises(ValueError, match="^Source column"):
        resolve(["a"], source_column="Q", target_column="R", id_column="S")


def test_name_selectors_match_trimmed_without_case() -> None:
    layout = resolve(
        [" Key ", "Text", "Übersetzung"],
        header_mode="present",
        id_column="key",
        source_column=" text",
        target_columns={"de": "ÜBERSETZUNG"},
    )
    assert (layout.id_column, layout.source_column, dict(layout.target_columns)) == (
        0,
        1,
        {"de": 2},
    )


def test_a_requested_target_on_the_source_column() -> None:
    # The requested target plays no part in choosing the source.
    layout = resolve(["en", "fr"], "", "en")
    assert layout.source_column == 0 and dict(layout.target_columns) == {"en": 0}


def test_non_text_header_cell_is_a_type_error() -> None:
    with pytest.raises(TypeError):
        resolve_tabular_layout(["id", 2], 2, TabularImportOptions(), "", None, "csv")  # type: ignore[list-item]
    with pytest.raises(TypeError):
        resolve_tabular_layout([], 0, {}, "", None, "csv")  # type: ignore[arg-type]


def test_selector_records_can_be_built_directly() -> None:
    options = TabularImportOptions(source_column=ColumnSelector.absent())
    layout = resolve_tabular_layout(["id", "x"], 2, options, "", None, "csv")
    assert layout.source_column == 1
