"""Import options, column selectors, column letters and locales from file names."""

from __future__ import annotations

from types import MappingProxyType

import pytest

from movra.tabular import (
    ColumnSelector,
    ColumnSelectorMode,
    HeaderMode,
    ResolvedTabularLayout,
    TabularImportOptions,
    _looks_like_column_reference,
    _target_selectors_from_user,
    build_import_options,
    column_reference_to_index,
    ensure_single_target,
    infer_locales_from_filename,
    resolve_tabular_layout,
    selector_from_user,
)

AUTO = ColumnSelector.auto()
ABSENT = ColumnSelector.absent()
name = ColumnSelector.name_selector
index = ColumnSelector.index_selector


def test_selectors_are_hashable_values() -> None:
    assert AUTO == ColumnSelector() and hash(AUTO) == hash(ColumnSelector())
    assert {index(2), index(2), name("de")} == {index(2), name("de")}
    assert ABSENT.mode is ColumnSelectorMode.ABSENT and ABSENT.index == -1
    with pytest.raises(AttributeError):
        AUTO.index = 3  # type: ignore[misc]
    with pytest.raises(TypeError):
        name(3)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        index("3")  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("value", "allow_absent", "expected"),
    [
        ("", True, AUTO),
        ("   ", True, AUTO),
        ("auto", True, AUTO),
        ("AUTO", True, AUTO),
        (" none ", True, ABSENT),
        ("Off", True, ABSENT),
        ("false", True, ABSENT),
        ("absent", True, ABSENT),
        ("none", False, name("none")),
        ("B", True, index(1)),
        ("b", True, index(1)),
        ("AB", True, index(27)),
        ("ID", True, index(237)),
        ("XFD", True, index(16383)),
        ("Id", True, name("Id")),
        ("ab", True, name("ab")),
        ("ABCD", True, name("ABCD")),
        ("A1", True, name("A1")),
        ("1", True, name("1")),
        ("  Source text ", True, name("Source text")),
    ],
)
def test_user_selectors(value, allow_absent, expected) -> None:
    assert selector_from_user(value, allow_absent=allow_absent) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [("A", True), ("b", True), ("AB", True), ("XFD", True), (" C ", True), ("ab", False),
     ("Ab", False), ("ABCD", False), ("A1", False), ("1", False), ("", False)],
)  # fmt: skip
def test_column_reference_shapes(value, expected) -> None:
    assert _looks_like_column_reference(value) is expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [("A", 0), ("Z", 25), ("AA", 26), ("AB", 27), (" ab ", 27), ("XFD", 16383), ("ZZZ", 18277)],
)
def test_column_letters(value, expected) -> None:
    assert column_reference_to_index(value) == expected


@pytest.mark.parametrize(
    ("value", "shown"),
    [
        ("AAAA", "'AAAA'"),
        (" A1 ", "' A1 '"),
        ("", "''"),
        ("it's", '"it\'s"'),
        # Letters outside ASCII whose upper case is ASCII are no spreadsheet letters.
        ("\u00df", "'\u00df'"),
        ("\u0131", "'\u0131'"),
        ("\ufb00", "'\ufb00'"),
    ],
)
def test_bad_column_letters_show_the_untrimmed_value(value, shown) -> None:
    with pytest.raises(ValueError) as caught:
        column_reference_to_index(value)
    assert str(caught.value) == (
        f"Column reference {shown} must use spreadsheet letters such as A or AB"
    )


@pytest.mark.parametrize(
    ("target_column", "target_columns", "expected"),
    [
        ("auto", None, {}),
        (" Auto ", {}, {}),
        ("C", None, {"": index(2)}),
        ("de", None, {"": name("de")}),
        ("DE", None, {"": index(108)}),
        ("", None, {"": AUTO}),
        ("none", None, {"": name("none")}),
        ("C", {"de": "C"}, {"de": index(2)}),
        ("auto", {"C": "de"}, {"de": index(2)}),
        ("auto", {"de": "German"}, {"de": name("German")}),
        ("auto", {"DE": "German"}, {"German": index(108)}),
        ("auto", {"fr": "B", "B": "fr"}, {"fr": index(1)}),
        ("auto", {"fr": "none"}, {"fr": name("none")}),
    ],
)
def test_target_mappings(target_column, target_columns, expected) -> None:
    result = _target_selectors_from_user(target_column, target_columns)
    assert result == expected and list(result) == list(expected)


def test_default_options() -> None:
    built = build_import_options()
    assert built == TabularImportOptions()
    assert built.header_mode is HeaderMode.AUTO and built.target_columns == {}
    assert isinstance(built.target_columns, MappingProxyType)


def test_options_hold_their_mapping_read_only() -> None:
    mapping = {"de": "C"}
    built = build_import_options(target_columns=mapping, id_column="off", header_mode="present")
    mapping["fr"] = "D"
    assert dict(built.target_columns) == {"de": index(2)}
    assert built.id_column == ABSENT and built.header_mode is HeaderMode.PRESENT
    with pytest.raises(TypeError):
        built.target_columns["fr"] = AUTO  # type: ignore[index]
    with pytest.raises(AttributeError):
        built.sheet_index = 2  # type: ignore[misc]
    assert TabularImportOptions().target_columns is not TabularImportOptions().target_columns


def _layout(**mappings: object) -> ResolvedTabularLayout:
    fields = {
        "has_header": True, "include_header_as_data": False, "source_column": 0,
        "target_columns": {}, "id_column": -1, "status_column": -1, "comment_column": -1,
        "extra_columns": {}, "source_locale": "", "target_locale": None, "target_locales": (),
        "source_language": None, "target_language": None, "target_languages": (),
    }  # fmt: skip
    fields.update(mappings)
    return ResolvedTabularLayout(**fields)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    ("make", "field", "value", "added"),
    [
        (lambda m: TabularImportOptions(target_columns=m), "target_columns", index(2), AUTO),
        (lambda m: _layout(target_columns=m), "target_columns", 2, 3),
        (lambda m: _layout(extra_columns=m), "extra_columns", 2, 3),
    ],
    ids=["options-targets", "layout-targets", "layout-extras"],
)
def test_records_copy_a_read_only_view_they_are_given(make, field, value, added) -> None:
    # A view over the caller's dict would let the caller change the record through the dict.
    mapping = {"de": value}
    record = make(MappingProxyType(mapping))
    mapping["fr"] = added
    assert dict(getattr(record, field)) == {"de": value}


@pytest.mark.parametrize(
    ("keywords", "error"),
    [
        ({"header_mode": "Present"}, ValueError),
        ({"header_mode": HeaderMode.ABSENT.name}, ValueError),
        ({"header_mode": 1}, TypeError),
        ({"include_header_as_data": 1}, TypeError),
        ({"preserve_extra_columns": 0}, TypeError),
        ({"source_column": None}, TypeError),
        ({"sheet_index": "0"}, TypeError),
        ({"sheet_index": True}, TypeError),
        ({"target_columns": ["de"]}, TypeError),
        ({"target_columns": {"de": 2}}, TypeError),
    ],
)
def test_option_errors(keywords, error) -> None:
    with pytest.raises(error):
        build_import_options(**keywords)


def test_header_mode_is_converted_before_the_target_mapping() -> None:
    with pytest.raises(ValueError, match="HeaderMode"):
        build_import_options(header_mode="x", target_columns={"de": 2})


@pytest.mark.parametrize(
    ("path", "expected"),
    [
        ("dir/en-de.csv", ("en", "de")),
        ("en_US-de_DE.xlsx", ("en-US", "de-DE")),
        ("en-US-de-DE.csv", ("en-US", "de-DE")),
        ("EN_fr.csv", ("en", "fr")),
        ("en_US_de_DE.csv", ("en-US", "de-DE")),
        ("en-de", ("en", "de")),
        ("glossary-en-de.csv", ("", None)),
        ("glossary_en_de.csv", ("", None)),
        ("en-xx.csv", ("", None)),
        ("en-de.backup.csv", ("", None)),
        ("en-de/table.csv", ("", None)),
        ("C:\\work\\en-de.csv", ("", None)),
        ("a-b_c.csv", ("", None)),
        ("table.csv", ("", None)),
    ],
)
def test_locales_from_file_names(path, expected) -> None:
    assert infer_locales_from_filename(path) == expected


def test_single_target_is_the_layouts() -> None:
    layout = resolve_tabular_layout(["en", "fr"], 2, TabularImportOptions(), "", None, "csv")
    assert [ensure_single_target(layout, asked) for asked in (None, "de", "")] == ["fr"] * 3
    with pytest.raises(TypeError):
        ensure_single_target(object(), None)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        ensure_single_target(layout, 3)  # type: ignore[arg-type]
