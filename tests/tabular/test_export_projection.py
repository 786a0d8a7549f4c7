"""Column lists and rows of exported tables."""

from __future__ import annotations

from typing import Any

import pytest

from movra.data.structure import BaseStructure, Comment, Data, StreamingStructure, TargetData
from movra.data.structure import TranslationStatus as T
from movra.tabular import (
    ExportHeaderStyle,
    TabularExportOptions,
    build_export_options,
    export_fieldnames,
    export_record,
    iter_items,
)


def doc(
    target_locale: str | None = None, target_locales: tuple[str, ...] = (), source: str = "en"
) -> BaseStructure:
    return BaseStructure(
        source_locale=source, target_locale=target_locale, data={}, target_locales=target_locales
    )


@pytest.mark.parametrize(
    ("document", "keywords", "columns"),
    [
        (doc("de"), {}, ["id", "source", "target", "status", "comment"]),
        (doc("de"), {"header_style": "locale"}, ["id", "en", "de", "status", "comment"]),
        (doc(None, ("de", "fr")), {},
         ["id", "source", "target_de", "target_fr", "status", "comment"]),
        (doc(None, ("de", "fr")), {"header_style": "locale"},
         ["id", "en", "de", "fr", "status", "comment"]),
        (doc(None, ("de",)), {"header_style": "locale"},
         ["id", "en", "target", "status", "comment"]),
        (doc(None), {}, ["id", "source", "status", "comment"]),
        (doc(None), {"header_style": "locale"}, ["id", "en", "status", "comment"]),
        (doc(None, ("de", "fr")), {"target_column_name": "Translation"},
         ["id", "source", "Translation", "status", "comment"]),
        (doc(None, ("de", "fr")), {"header_style": "locale", "target_column_name": "Translation"},
         ["id", "en", "Translation", "status", "comment"]),
        (doc("de", source=""), {"header_style": "locale"},
         ["id", "source", "de", "status", "comment"]),
        (doc("en"), {"header_style": "locale"}, ["id", "en", "en", "status", "comment"]),
        (doc(None), {"include_target": True}, ["id", "source", "status", "comment"]),
        (doc(None, ("de", "fr")), {"include_target": False, "include_id": False,
                                   "include_status": False, "include_comment": False},
         ["source"]),
        (doc("de"), {"source_column_name": "Text", "target_column_name": "Text"},
         ["id", "Text", "Text", "status", "comment"]),
        (doc(None, ("de", "fr")), {"column_order": ("de", "id", "de", "notes")},
         ["de", "id", "de", "notes"]),
        # Locale names that are fixed words take their generic names.
        (doc("id", source="source"), {"header_style": "locale"},
         ["id", "source", "target", "status", "comment"]),
        (doc(None, ("id", "fr")), {"header_style": "locale"},
         ["id", "en", "target_id", "fr", "status", "comment"]),
    ],
)  # fmt: skip
def test_columns_by_case(document, keywords, columns) -> None:
    assert export_fieldnames(document, build_export_options(**keywords)) == columns


MULTI = Data(
    "Hello",
    target="legacy",
    targets={"de": TargetData("Hallo", T.UNKNOWN), "fr": TargetData(None, T.REVIEWED)},
    status=T.DRAFT,
    comments=[Comment("a"), Comment(""), Comment("b")],
)


def record(document: BaseStructure, unit: Data, **keywords: Any) -> dict[str, str]:
    options = build_export_options(**keywords)
    return export_record(document, "u1", unit, export_fieldnames(document, options), options)


@pytest.mark.parametrize(
    ("document", "unit", "keywords", "row"),
    [
        (doc(None, ("de", "fr")), MULTI, {},
         {"id": "u1", "source": "Hello", "target_de": "Hallo", "target_fr": "",
          "status": "reviewed", "comment": "a; b"}),
        (doc(None, ("de", "fr")), MULTI, {"column_order": ("de", "id", "de")},
         {"de": "Hallo", "id": "u1"}),
        (doc(None, ("de", "fr")), MULTI, {"header_style": "locale", "column_order": ("de", "id")},
         {"de": "Hallo", "id": "u1"}),
        (doc(None, ("de", "it")), MULTI, {},
         {"id": "u1", "source": "Hello", "target_de": "Hallo", "target_it": "legacy",
          "status": "reviewed", "comment": "a; b"}),
        (doc(None, ("de", "fr")), MULTI, {"target_column_name": "Translation"},
         {"id": "u1", "source": "Hello", "Translation": "legacy", "status": "reviewed",
          "comment": "a; b"}),
        (doc("de"), MULTI, {},
         {"id": "u1", "source": "Hello", "target": "Hallo", "status": "draft",
          "comment": "a; b"}),
        (doc(None, ("de", "fr")), MULTI, {"column_order": ("en", "notes", "source", "target")},
         {"en": "", "notes": "", "source": "Hello", "target": "legacy"}),
        (doc("en"), Data("Hi", targets={"en": TargetData("Hey")}), {"header_style": "locale"},
         {"id": "u1", "en": "Hey", "status": "", "comment": ""}),
        (doc(None), Data("Hi"), {}, {"id": "u1", "source": "Hi", "status": "", "comment": ""}),
        (doc(None, ("de",)), Data("Hi", status=T.DRAFT, targets={"de": TargetData("x")}), {},
         {"id": "u1", "source": "Hi", "target": "x", "status": "draft", "comment": ""}),
        (doc("de"), Data("Hi", targets={"de": TargetData("x", T.APPROVED)}), {},
         {"id": "u1", "source": "Hi", "target": "x", "status": "", "comment": ""}),
    ],
)  # fmt: skip
def test_rows(document, unit, keywords, row) -> None:
    result = record(document, unit, **keywords)
    assert result == row and list(result) == list(row)


@pytest.mark.parametrize("style", ["generic", "locale"])
@pytest.mark.parametrize(
    "document", [doc("id"), doc(None, ("id",)), doc(None, ("id", "fr"))], ids=["one", "list", "two"]
)
def test_target_locale_id_leaves_the_id_column(document, style) -> None:
    unit = Data("Hello", target="Halo", targets={"id": TargetData("Halo")})
    row = record(document, unit, header_style=style)
    assert row["id"] == "u1"
    assert "Halo" in row.values()


def test_names_in_the_column_list_must_be_text() -> None:
    options = TabularExportOptions()
    with pytest.raises(TypeError):
        export_record(doc("de"), "u1", Data("x"), ["id", 3], options)  # type: ignore[list-item]
    with pytest.raises(TypeError):
        export_record(doc("de"), "u1", {"source": "x"}, ["id"], options)  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        export_fieldnames({}, options)  # type: ignore[arg-type]


def test_options() -> None:
    assert build_export_options() == TabularExportOptions()
    assert build_export_options(header_style="locale") == build_export_options(
        header_style=ExportHeaderStyle.LOCALE
    )
    assert build_export_options(column_order=iter(["a", "b"])).column_order == ("a", "b")
    for bad in ("Locale", "LOCALE"):
        with pytest.raises(ValueError):
            build_export_options(header_style=bad)
    for keywords in ({"write_header": 1}, {"column_order": "id"}, {"column_order": [1]},
                     {"source_column_name": None}):  # fmt: skip
        with pytest.raises(TypeError):
            build_export_options(**keywords)


def test_iter_items() -> None:
    base = BaseStructure("en", "de", {"a": Data("x")})
    view = iter_items(base)
    base.data["b"] = Data("y")
    assert [key for key, _ in view] == ["a", "b"]
    items = iter([("a", Data("x"))])
    streaming = StreamingStructure("en", "de", items)
    assert iter_items(streaming) is items
    assert list(iter_items(streaming)) and list(iter_items(streaming)) == []


def test_rows_follow_changes_to_the_document_and_the_column_list() -> None:
    # Rows of one document, options and column list are made the same way each time;
    # a change to any of them between two rows must show in the next row.
    document = doc(None, ("de", "fr"))
    options = build_export_options(header_style="locale")
    names = export_fieldnames(document, options)
    unit = Data("Hi", targets={"de": TargetData("Hallo"), "fr": TargetData("Salut")})
    assert export_record(document, "u1", unit, names, options)["de"] == "Hallo"
    document.target_locales = ("fr", "de")
    assert export_record(document, "u1", unit, names, options)["de"] == "Hallo"
    document.target_locales = ("fr",)
    assert export_record(document, "u1", unit, names, options)["de"] == ""
    names[1] = "source"
    assert list(export_record(document, "u1", unit, names, options))[1] == "source"
    other = build_export_options(header_style="locale", target_column_name="de")
    assert export_record(document, "u1", unit, ["de"], other) == {"de": "Salut"}
    assert export_record(document, "u1", unit, ["de"], options) == {"de": ""}


def test_units_with_their_own_target_and_no_target_locale() -> None:
    # As a table with a target column but no locale reads: the units' own targets.
    units = {"a": Data("Hi"), "b": Data("Bye", "Salut")}
    document = BaseStructure(source_locale="", target_locale=None, data=units)
    options = build_export_options(include_id=False, include_comment=False)
    columns = export_fieldnames(document, options)
    assert columns == ["source", "target", "status"]
    assert [export_record(document, k, u, columns, options) for k, u in units.items()] == [
        {"source": "Hi", "target": "", "status": ""},
        {"source": "Bye", "target": "Salut", "status": ""},
    ]
    source_only = BaseStructure(source_locale="", target_locale=None, data={"a": Data("Hi")})
    assert export_fieldnames(source_only, options) == ["source", "status"]


def test_a_stream_without_target_locale_is_not_read_ahead() -> None:
    items = iter([("a", Data("Hi", "Salut"))])
    document = StreamingStructure(source_locale="", target_locale=None, items=items)
    assert export_fieldnames(document, build_export_options()) == [
        "id", "source", "status", "comment"
    ]  # fmt: skip
    assert next(items) == ("a", Data("Hi", "Salut"))
