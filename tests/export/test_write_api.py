"""The public write, regeneration and export entry points: names, shapes, checks, forwarding."""

from __future__ import annotations

import asyncio
import importlib
import importlib.util
import inspect
import sys
import types
from pathlib import Path
from typing import Any

import pytest

import movra.export
import movra.export.async_
import movra.exporters
import movra.exporters.docx
import movra.exporters.pptx
import movra.parse.write
import movra.parse.write.async_
import movra.parse.write.regen
import movra.write
from movra import _api
from movra.data.structure import BaseStructure, Data, StreamingStructure
from tests.export._stand_ins import (
    EXPORTER_NAMES,
    FACADE_HOMES,
    REGEN_NAMES,
    OfficeExportOptions,
    OfficeExportResult,
    OfficeImportOptions,
    StandIn,
    bind_office_back_end,
    document,
    install,
    install_office_types,
    streaming_document,
)

pw = movra.parse.write
pwa = movra.parse.write.async_
regen = movra.parse.write.regen
facade = movra.exporters

FORMATS = ["csv", "docx", "html", "idml", "json", "json_i18n", "movra", "po", "pptx", "tmx"]
FORMATS += ["xliff", "xlsx"]
REGEN_FORMATS = ["csv", "docx", "html", "idml", "json", "json_i18n", "po", "pptx", "tmx"]
REGEN_FORMATS += ["xliff", "xlsx"]
FACADE_ORDER = ["csv", "html", "idml", "docx", "json", "json_i18n", "movra", "po", "pptx"]
FACADE_ORDER += ["tmx", "xliff", "xliff_targets", "xlsx"]

DOCUMENT_EXPECTED = (
    "union[movra.data.structure.BaseStructure, movra.data.structure.StreamingStructure]"
)


# ---------------------------------------------------------------------------
# Namespaces


def test_public_lists():
    assert pw.__all__ == ["async_", *FORMATS[:9], "regen", *FORMATS[9:]]
    assert movra.export.__all__ == pw.__all__
    assert pwa.__all__ == FORMATS == movra.export.async_.__all__ == movra.write.__all__
    assert regen.__all__ == [name for fmt in REGEN_FORMATS for name in (fmt, fmt + "_async")]


@pytest.mark.parametrize("name", FORMATS)
def test_one_operation_under_every_name(name):
    member = getattr(pw, name)
    assert getattr(movra.export, name) is member
    assert getattr(movra.write, name) is member
    assert getattr(movra.export.async_, name) is getattr(pwa, name)


def test_namespace_modules():
    assert pw.async_ is sys.modules["movra.parse.write.async_"]
    assert pw.regen is movra.export.regen is sys.modules["movra.parse.write.regen"]
    assert movra.export.async_ is sys.modules["movra.export.async_"]
    assert movra.export.async_ is not pw.async_
    for name in ("async_", "regen"):
        assert not hasattr(movra.write, name)


def test_package_root_resolves_the_namespaces():
    for name in ("write", "export"):
        assert _api.get_attribute(name) is sys.modules["movra." + name]
    assert _api.get_attribute("exporters") is facade


def test_facade_public_list():
    names = facade.__all__
    assert names == sorted(names) and len(set(names)) == len(names) == 50
    bound = {name for names in FACADE_HOMES.values() for name in names}
    office_types = {"DocumentSource", "OfficeExportResult", "OfficeExportOptions"}
    assert set(names) == (bound - office_types) | {"async_", "from_json", "write"}
    for name in ("BaseStructure", "StreamingStructure", "Structure"):
        assert name not in names and hasattr(facade, name)
    assert facade.BaseStructure is BaseStructure and facade.StreamingStructure is StreamingStructure


@pytest.mark.parametrize("home", FACADE_HOMES)
def test_facade_binds_every_module(home):
    module = importlib.import_module(home)
    for name in FACADE_HOMES[home]:
        assert name in vars(facade) and getattr(facade, name) is getattr(module, name)


def test_facade_unknown_name():
    with pytest.raises(AttributeError, match="no attribute 'export_json'"):
        facade.export_json  # noqa: B018


# ---------------------------------------------------------------------------
# Shapes


def shape(function: Any) -> str:
    """The parameter list as "a, b=1, *, c=True"."""
    parts = []
    star = False
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is parameter.KEYWORD_ONLY and not star:
            parts.append("*")
            star = True
        assert parameter.kind in (parameter.POSITIONAL_OR_KEYWORD, parameter.KEYWORD_ONLY)
        if parameter.default is parameter.empty:
            parts.append(parameter.name)
        else:
            parts.append(f"{parameter.name}={parameter.default!r}")
    return ", ".join(parts)


TABULAR = (
    "document, filepath, *, header_style='generic', write_header=True, source_column_name='', "
    "target_column_name='', include_id=True, include_status=True, include_comment=True, "
    "include_target=True, column_order=(), resolve_placeholders=True"
)
PLAIN = "document, filepath, *, resolve_placeholders=True"
JSON = "document, filepath, nested=True, *, resolve_placeholders=True"
OFFICE = (
    "document, filepath, source_{}=None, *, target_locale=None, options=None, "
    "resolve_placeholders=True"
)
WRITE_SHAPES = {
    "csv": TABULAR,
    "xlsx": TABULAR,
    "tmx": PLAIN,
    "xliff": "document, filepath, *, group_by_resource=None, resolve_placeholders=True",
    "html": "document, filepath, source_html=None, *, resolve_placeholders=True",
    "po": PLAIN,
    "json": JSON,
    "json_i18n": JSON,
    "movra": PLAIN,
    "idml": "document, filepath, source_idml, *, resolve_placeholders=True",
    "docx": OFFICE.format("docx"),
    "pptx": OFFICE.format("pptx"),
}
REGEN_TABULAR = (
    "document, original_filepath, output_path, *, target_locale=None, source_locale='', "
    "header_mode='auto', include_header_as_data=False, source_column='auto', "
    "target_column='auto', target_columns=None, id_column='auto', status_column='auto', "
    "comment_column='auto', {}preserve_extra_columns=True, strict_language_headers=True, "
    "resolve_placeholders=True"
)
REGEN_LOCALIZED = (
    "document, original_filepath, output_path, *, target_locale=None, resolve_placeholders=True"
)
REGEN_JSON = (
    "document, original_filepath, output_path, *, target_locale=None, indent=2, "
    "resolve_placeholders=True"
)
REGEN_PLAIN = "document, original_filepath, output_path, *, resolve_placeholders=True"
REGEN_SHAPES = {
    "csv": REGEN_TABULAR.format(""),
    "xlsx": REGEN_TABULAR.format("sheet_name='', sheet_index=0, "),
    "xliff": REGEN_LOCALIZED,
    "tmx": REGEN_LOCALIZED,
    "po": REGEN_LOCALIZED,
    "json_i18n": REGEN_JSON,
    "json": REGEN_JSON,
    "html": REGEN_PLAIN,
    "idml": REGEN_PLAIN,
    "docx": REGEN_LOCALIZED,
    "pptx": (
        "document, original_filepath, output_path, *, target_locale=None, options=None, "
        "resolve_placeholders=True"
    ),
}
FACADE_ONLY_SHAPES = {
    "xliff_targets": "documents, filepath, *, group_by_resource=None, resolve_placeholders=True",
}
FROM_JSON_SHAPES = {
    "tmx": "source_json, target_tmx, *, resolve_placeholders=True",
    "xliff": "source_json, target_xliff, *, resolve_placeholders=True",
    "xliff_async": "source_json, target_xliff, *, resolve_placeholders=True",
}


@pytest.mark.parametrize("name", FORMATS)
def test_write_shapes(name):
    expected = WRITE_SHAPES[name]
    assert shape(getattr(pw, name)) == expected
    assert shape(getattr(pwa, name)) == expected
    assert shape(getattr(facade.write, name)) == expected
    assert shape(getattr(facade.async_, name)) == expected


@pytest.mark.parametrize("name", REGEN_FORMATS)
def test_regen_shapes(name):
    assert shape(getattr(regen, name)) == REGEN_SHAPES[name]
    assert shape(getattr(regen, name + "_async")) == REGEN_SHAPES[name]


def test_facade_only_shapes():
    for name, expected in FACADE_ONLY_SHAPES.items():
        assert shape(getattr(facade.write, name)) == expected
        assert shape(getattr(facade.async_, name)) == expected
    for name, expected in FROM_JSON_SHAPES.items():
        assert shape(getattr(facade.from_json, name)) == expected
    for module, fmt in ((movra.exporters.docx, "docx"), (movra.exporters.pptx, "pptx")):
        assert shape(getattr(module, f"export_{fmt}")) == WRITE_SHAPES[fmt]
        assert shape(getattr(module, f"export_{fmt}_async")) == WRITE_SHAPES[fmt]


def declared(namespace: type) -> list[str]:
    return [name for name in vars(namespace) if not name.startswith("_")]


def test_facade_introspection():
    assert declared(facade.write) == FACADE_ORDER == declared(facade.async_)
    assert declared(facade.from_json) == ["tmx", "xliff", "xliff_async"]
    for name in FACADE_ORDER:
        operation = getattr(facade.async_, name)
        assert inspect.iscoroutinefunction(operation)
        assert operation.__qualname__ == "async_." + name
        assert not inspect.iscoroutinefunction(getattr(facade.write, name))
        assert getattr(facade.write, name).__qualname__ == "write." + name
    assert inspect.iscoroutinefunction(facade.from_json.xliff_async)
    assert facade.from_json.xliff_async.__qualname__ == "from_json.xliff_async"
    assert not inspect.iscoroutinefunction(facade.from_json.tmx)
    assert not inspect.iscoroutinefunction(facade.from_json.xliff)
    for module, fmt in ((movra.exporters.docx, "docx"), (movra.exporters.pptx, "pptx")):
        assert inspect.iscoroutinefunction(getattr(module, f"export_{fmt}_async"))
        assert getattr(module, f"export_{fmt}_async").__qualname__ == f"export_{fmt}_async"
        assert not inspect.iscoroutinefunction(getattr(module, f"export_{fmt}"))
        assert not hasattr(module, "__all__")


# ---------------------------------------------------------------------------
# Argument checks at the call


def kind(expected: str, got: str) -> str:
    return f"{expected} object expected; got {got}"


D = object()  # stands for a valid document in the tables below
OBJECT = object()
OFFICE_OPTIONS = "movra.office.options.OfficeExportOptions or None"

# (call, args, kwargs, message); the message is the whole TypeError text
CHECKS = [
    ("pw.csv", (D, "o"), {"write_header": 1}, kind("bool", "int")),
    ("pw.csv", (D, "o"), {"column_order": ["id"]}, kind("tuple", "list")),
    ("pw.csv", ({}, "o"), {"write_header": 1}, kind(DOCUMENT_EXPECTED, "dict")),
    ("pw.csv", (D, "o"), {"include_id": 1, "column_order": []}, kind("bool", "int")),
    ("pw.xlsx", (D, "o"), {"header_style": None}, kind("str", "None")),
    ("pw.tmx", ({"u1": Data("a")}, "o"), {}, kind(DOCUMENT_EXPECTED, "dict")),
    ("pw.tmx", (None, "o"), {}, kind(DOCUMENT_EXPECTED, "None")),
    ("pw.xliff", (D, "o"), {"group_by_resource": 1}, kind("bool or None", "int")),
    ("pw.json", (D, "o", "yes"), {}, kind("bool", "str")),
    ("pw.movra", (D, "o"), {"resolve_placeholders": 0}, kind("bool", "int")),
    ("pw.docx", (D, "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("pw.docx", (D, "o"), {"target_locale": 5}, kind("str or None", "int")),
    ("pw.pptx", (D, "o"), {"options": "x", "target_locale": 5}, kind("str or None", "int")),
    ("pwa.csv", (D, "o"), {"include_id": 0}, kind("bool", "int")),
    ("pwa.csv", (D, "o"), {"column_order": ["id"]}, kind("tuple", "list")),
    ("pwa.tmx", ({}, "o"), {}, kind(DOCUMENT_EXPECTED, "dict")),
    ("pwa.json_i18n", (D, "o", 1), {}, kind("bool", "int")),
    ("pwa.pptx", (D, "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("regen.xlsx", (D, "i", "o"), {"sheet_index": "0"}, kind("int", "str")),
    ("regen.xlsx", (D, "i", "o"), {"sheet_name": 0}, kind("str", "int")),
    (
        "regen.xlsx",
        (D, "i", "o"),
        {"sheet_index": "0", "preserve_extra_columns": 1},
        kind("int", "str"),
    ),
    ("regen.csv", (D, "i", "o"), {"include_header_as_data": 0}, kind("bool", "int")),
    ("regen.csv", (D, "i", "o"), {"source_locale": None}, kind("str", "None")),
    ("regen.json", (D, "i", "o"), {"indent": "2"}, kind("int", "str")),
    ("regen.pptx", (D, "i", "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("regen.tmx", ({}, "i", "o"), {}, kind(DOCUMENT_EXPECTED, "dict")),
    ("regen.xlsx_async", (D, "i", "o"), {"sheet_index": "0"}, kind("int", "str")),
    ("regen.json_async", (D, "i", "o"), {"indent": "2"}, kind("int", "str")),
    ("regen.docx_async", (D, "i", "o"), {"target_locale": 1}, kind("str or None", "int")),
    ("regen.csv_async", (D, "i", "o"), {"strict_language_headers": None}, kind("bool", "None")),
    ("facade.write.csv", (D, "o"), {"resolve_placeholders": 1}, kind("bool", "int")),
    ("facade.write.csv", (D, "o"), {"column_order": ["id"]}, kind("tuple", "list")),
    ("facade.write.docx", (D, "o"), {"target_locale": 5}, kind("str or None", "int")),
    ("facade.write.pptx", (D, "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("facade.write.xliff_targets", ([D], "o"), {}, kind("dict", "list")),
    ("facade.write.tmx", (Path("doc"), "o"), {}, kind(DOCUMENT_EXPECTED, "pathlib.PosixPath")),
    ("facade.async_.csv", (D, "o"), {"resolve_placeholders": 1}, kind("bool", "int")),
    ("facade.async_.xliff_targets", ((D,), "o"), {}, kind("dict", "tuple")),
    ("facade.async_.docx", (D, "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("facade.async_.json", (D, "o", 0), {}, kind("bool", "int")),
    ("facade.from_json.tmx", ("s", "t"), {"resolve_placeholders": "yes"}, kind("bool", "str")),
    ("facade.from_json.xliff_async", ("s", "t"), {"resolve_placeholders": 1}, kind("bool", "int")),
    ("docx.export_docx", (D, "o"), {"options": OBJECT}, kind(OFFICE_OPTIONS, "object")),
    ("docx.export_docx", (D, "o"), {"resolve_placeholders": 1}, kind("bool", "int")),
    ("pptx.export_pptx_async", ({}, "o"), {}, kind(DOCUMENT_EXPECTED, "dict")),
    ("pptx.export_pptx", (D, "o"), {"target_locale": 1.5}, kind("str or None", "float")),
]

# Refused by the host's argument binding.
BINDINGS = [
    ("pw.idml", (D, "o"), {}, "missing 1 required positional argument: 'source_idml'"),
    ("pw.xliff", (D, "o", True), {}, "takes 2 positional arguments but 3 were given"),
    ("pw.movra", (D, "o"), {"unknown": 1}, "unexpected keyword argument 'unknown'"),
    ("pwa.idml", (D, "o"), {}, "missing 1 required positional argument: 'source_idml'"),
    ("pwa.xliff", (D, "o", False), {}, "takes 2 positional arguments but 3 were given"),
    ("regen.html", (D, "i", "o"), {"target_locale": "de"}, "unexpected keyword argument"),
    ("regen.idml_async", (D, "i", "o"), {"target_locale": "de"}, "unexpected keyword argument"),
    ("regen.docx", (D, "i", "o"), {"options": None}, "unexpected keyword argument 'options'"),
    ("regen.docx_async", (D, "i", "o"), {"options": None}, "unexpected keyword argument"),
    ("regen.tmx", (D, "i", "o", "de"), {}, "takes 3 positional arguments but 4 were given"),
    ("regen.po", (D, "i"), {}, "missing 1 required positional argument: 'output_path'"),
    ("facade.write.idml", (D, "o"), {}, "missing 1 required positional argument"),
    ("facade.write.xliff", (D, "o", False), {}, "takes 2 positional arguments but 3 were given"),
    ("facade.async_.xliff", (D, "o", False), {}, "takes 2 positional arguments but 3 were given"),
    ("facade.write.html", (D, "o"), {"target_locale": "de"}, "unexpected keyword argument"),
    ("facade.from_json.xliff", ("s", "t"), {"group_by_resource": False}, "unexpected keyword"),
    ("docx.export_docx", (D, "o", None, "de"), {}, "takes from 2 to 3 positional arguments"),
    ("pptx.export_pptx_async", (D,), {}, "missing 1 required positional argument: 'filepath'"),
]

ROOTS = {
    "pw": pw,
    "pwa": pwa,
    "regen": regen,
    "facade": facade,
    "docx": movra.exporters.docx,
    "pptx": movra.exporters.pptx,
}


def resolve(path: str) -> Any:
    root, *rest = path.split(".")
    target: Any = ROOTS[root]
    for part in rest:
        target = getattr(target, part)
    return target


def call_in(directory: Path, path: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> Any:
    real = document()
    args = tuple(real if a is D else directory / a if a in ("o", "i") else a for a in args)
    args = tuple([real] if a == [D] else (real,) if a == (D,) else a for a in args)
    return resolve(path)(*args, **kwargs)


def case_id(case: tuple[Any, ...]) -> str:
    return f"{case[0]}-{'-'.join(case[2]) or len(case[1])}"


@pytest.mark.parametrize(("path", "args", "kwargs", "message"), CHECKS, ids=map(case_id, CHECKS))
def test_argument_types_are_checked_at_the_call(tmp_path, path, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        call_in(tmp_path, path, args, kwargs)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("path", "args", "kwargs", "message"), BINDINGS, ids=map(case_id, BINDINGS)
)
def test_argument_binding_errors(tmp_path, path, args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        call_in(tmp_path, path, args, kwargs)
    assert list(tmp_path.iterdir()) == []


def test_office_options_records(monkeypatch):
    install_office_types(monkeypatch)
    facade_stand_in = install(monkeypatch, "movra.exporters", EXPORTER_NAMES)
    regen_stand_in = install(monkeypatch, "movra.exporters.regen", REGEN_NAMES)
    office = StandIn("office", ("export_docx", "export_pptx"))
    bind_office_back_end(monkeypatch, office)
    options = OfficeExportOptions()
    pw.docx(document(), "o", options=options)
    regen.pptx(document(), "i", "o", options=options)
    movra.exporters.docx.export_docx(document(), "o", options=options)
    assert facade_stand_in.calls[0][2]["options"] is options
    assert regen_stand_in.calls[0][2]["options"] is options
    assert office.calls[0][2]["options"] is options
    # The import options record is the base class, not accepted for an export.
    for call in (
        lambda: pw.pptx(document(), "o", options=OfficeImportOptions()),
        lambda: pwa.docx(document(), "o", options=OfficeImportOptions()),
        lambda: regen.pptx_async(document(), "i", "o", options=OfficeImportOptions()),
        lambda: facade.write.docx(document(), "o", options=OfficeImportOptions()),
        lambda: movra.exporters.pptx.export_pptx(document(), "o", options=OfficeImportOptions()),
    ):
        with pytest.raises(TypeError, match="OfficeExportOptions or None object expected; got"):
            call()
    assert len(facade_stand_in.calls) == len(regen_stand_in.calls) == len(office.calls) == 1


# ---------------------------------------------------------------------------
# Forwarding

TAB = {
    "header_style": "generic",
    "write_header": True,
    "source_column_name": "",
    "target_column_name": "",
    "include_id": True,
    "include_status": True,
    "include_comment": True,
    "include_target": True,
    "column_order": (),
    "resolve_placeholders": True,
}
RESOLVE = {"resolve_placeholders": True}
OFFICE_KEYWORDS = {"target_locale": None, "options": None, "resolve_placeholders": True}
FP = ("filepath", "o")

# (format, args after the document, keywords, exporter, positional values, keyword values)
WRITES = [
    ("csv", ("o",), {}, "export_csv", [FP], TAB),
    (
        "xlsx",
        ("o",),
        {"column_order": ("id",), "include_id": False},
        "export_xlsx",
        [FP],
        {**TAB, "include_id": False, "column_order": ("id",)},
    ),
    ("tmx", ("o",), {}, "export_tmx", [FP], RESOLVE),
    (
        "xliff",
        ("o",),
        {"group_by_resource": True},
        "export_xliff",
        [FP],
        {"group_by_resource": True, "resolve_placeholders": True},
    ),
    ("html", ("o",), {}, "export_html", [FP, ("source_html", None)], RESOLVE),
    (
        "html",
        ("o", "in.html"),
        {"resolve_placeholders": False},
        "export_html",
        [FP, ("source_html", "in.html")],
        {"resolve_placeholders": False},
    ),
    ("po", ("o",), {}, "export_po", [FP], RESOLVE),
    ("json", ("o", False), {}, "export_json_i18n", [FP, ("nested", False)], RESOLVE),
    ("json_i18n", ("o",), {}, "export_json_i18n", [FP, ("nested", True)], RESOLVE),
    (
        "movra",
        ("o",),
        {"resolve_placeholders": False},
        "export_movra",
        [FP],
        {"resolve_placeholders": False},
    ),
    ("idml", ("o", "in.idml"), {}, "export_idml", [FP, ("source_idml", "in.idml")], RESOLVE),
    ("docx", ("o",), {}, "export_docx", [FP, ("source_docx", None)], OFFICE_KEYWORDS),
    (
        "pptx",
        ("o", "in.pptx"),
        {"target_locale": "de"},
        "export_pptx",
        [FP, ("source_pptx", "in.pptx")],
        {**OFFICE_KEYWORDS, "target_locale": "de"},
    ),
]
FACADE_WRITES = [
    *WRITES,
    (
        "xliff_targets",
        ("o",),
        {},
        "export_xliff_targets",
        [FP],
        {"group_by_resource": None, "resolve_placeholders": True},
    ),
]
MARKER = object()


def write_id(case: tuple[Any, ...]) -> str:
    return case[0] + ("-" + "-".join(case[2]) if case[2] else "")


@pytest.fixture
def stand_in_facade(monkeypatch):
    install_office_types(monkeypatch)
    stand_in = install(monkeypatch, "movra.exporters", EXPORTER_NAMES)
    stand_in.result = OfficeExportResult()
    return stand_in


@pytest.mark.parametrize(
    ("fmt", "args", "kwargs", "exporter", "positional", "keywords"),
    WRITES,
    ids=map(write_id, WRITES),
)
def test_write_members_forward_to_the_exporter(
    stand_in_facade, fmt, args, kwargs, exporter, positional, keywords
):
    doc = document()
    result = getattr(pw, fmt)(doc, *args, **kwargs)
    awaited = asyncio.run(getattr(pwa, fmt)(doc, *args, **kwargs))
    values = (doc, *(value for _, value in positional))
    assert [(n, a, list(k.items())) for n, a, k in stand_in_facade.calls] == [
        (exporter, values, list(keywords.items())),
        (exporter + "_async", values, list(keywords.items())),
    ]
    assert stand_in_facade.calls[0][1][0] is doc is stand_in_facade.calls[1][1][0]
    if fmt in ("docx", "pptx"):
        assert result is awaited is stand_in_facade.result
    else:
        assert result is None and awaited is None


@pytest.fixture
def facade_recorders(monkeypatch):
    """Every exporter of the facade replaced by a recorder."""
    install_office_types(monkeypatch)
    stand_in = install(monkeypatch, "tests.stand_in_exporters", EXPORTER_NAMES)
    stand_in.result = OfficeExportResult()
    for name in EXPORTER_NAMES:
        # Through the module's dictionary: reading a missing module's name raises.
        monkeypatch.setitem(vars(facade), name, getattr(stand_in, name))
    return stand_in


@pytest.mark.parametrize(
    ("fmt", "args", "kwargs", "exporter", "positional", "keywords"),
    FACADE_WRITES,
    ids=map(write_id, FACADE_WRITES),
)
def test_facade_operations_forward_by_name(
    facade_recorders, fmt, args, kwargs, exporter, positional, keywords
):
    doc = {"de": document()} if fmt == "xliff_targets" else document()
    first = "documents" if fmt == "xliff_targets" else "document"
    result = getattr(facade.write, fmt)(doc, *args, **kwargs)
    awaited = asyncio.run(getattr(facade.async_, fmt)(doc, *args, **kwargs))
    expected = [(first, doc), *positional, *keywords.items()]
    assert [(n, a, list(k.items())) for n, a, k in facade_recorders.calls] == [
        (exporter, (), expected),
        (exporter + "_async", (), expected),
    ]
    if fmt in ("docx", "pptx"):
        assert result is awaited is facade_recorders.result
    else:
        assert result is None and awaited is None


def test_from_json_forwarding(facade_recorders):
    assert facade.from_json.tmx("in.json", "out.tmx") is None
    assert facade.from_json.xliff("in.json", "out.xlf", resolve_placeholders=False) is None
    assert asyncio.run(facade.from_json.xliff_async("in.json", "out.xlf")) is None
    assert facade_recorders.calls == [
        (
            "export_tmx_from_json",
            (),
            {"source_json": "in.json", "target_tmx": "out.tmx", "resolve_placeholders": True},
        ),
        (
            "export_xliff_from_json",
            (),
            {"source_json": "in.json", "target_xliff": "out.xlf", "resolve_placeholders": False},
        ),
        ("export_xliff_from_json_async", ("in.json", "out.xlf"), {"resolve_placeholders": True}),
    ]


REGEN_TAB = {
    "target_locale": None,
    "source_locale": "",
    "header_mode": "auto",
    "include_header_as_data": False,
    "source_column": "auto",
    "target_column": "auto",
    "target_columns": None,
    "id_column": "auto",
    "status_column": "auto",
    "comment_column": "auto",
    "preserve_extra_columns": True,
    "strict_language_headers": True,
    "resolve_placeholders": True,
}
_BEFORE_SHEET = list(REGEN_TAB.items())[:10]  # up to comment_column
XLSX_TAB = dict([*_BEFORE_SHEET, ("sheet_name", ""), ("sheet_index", 0)])
XLSX_TAB.update(list(REGEN_TAB.items())[10:])
LOCALIZED = {"target_locale": None, "resolve_placeholders": True}
JSON_KEYWORDS = {"target_locale": None, "indent": 2, "resolve_placeholders": True}
COLUMNS = ["de", "fr"]  # passed on unchecked, whatever its type

# (member, keywords, regenerator, keyword values)
REGENS = [
    ("csv", {}, "regen_csv", REGEN_TAB),
    ("csv", {"target_columns": COLUMNS}, "regen_csv", {**REGEN_TAB, "target_columns": COLUMNS}),
    ("xlsx", {}, "regen_xlsx", XLSX_TAB),
    ("xlsx", {"sheet_index": 2}, "regen_xlsx", {**XLSX_TAB, "sheet_index": 2}),
    ("xliff", {}, "regen_xliff", LOCALIZED),
    (
        "tmx",
        {"resolve_placeholders": False, "target_locale": "de"},
        "regen_tmx",
        {"target_locale": "de", "resolve_placeholders": False},
    ),
    ("po", {}, "regen_po", LOCALIZED),
    ("json_i18n", {}, "regen_json_i18n", JSON_KEYWORDS),
    ("json", {"indent": 4}, "regen_json_i18n", {**JSON_KEYWORDS, "indent": 4}),
    ("html", {}, "regen_html", RESOLVE),
    ("idml", {"resolve_placeholders": False}, "regen_idml", {"resolve_placeholders": False}),
    ("docx", {}, "regen_docx", LOCALIZED),
    ("pptx", {}, "regen_pptx", {"target_locale": None, "options": None, **RESOLVE}),
]


@pytest.fixture
def stand_in_regen(monkeypatch):
    install_office_types(monkeypatch)
    stand_in = install(monkeypatch, "movra.exporters.regen", REGEN_NAMES)
    stand_in.result = OfficeExportResult()
    return stand_in


@pytest.mark.parametrize(
    ("member", "kwargs", "regenerator", "keywords"), REGENS, ids=map(write_id, REGENS)
)
def test_regen_members_forward_to_the_regenerator(
    stand_in_regen, member, kwargs, regenerator, keywords
):
    doc = document()
    result = getattr(regen, member)(doc, "in", "out", **kwargs)
    awaited = asyncio.run(getattr(regen, member + "_async")(doc, "in", "out", **kwargs))
    assert [(n, a, list(k.items())) for n, a, k in stand_in_regen.calls] == [
        (regenerator, (doc, "in", "out"), list(keywords.items())),
        (regenerator + "_async", (doc, "in", "out"), list(keywords.items())),
    ]
    if member == "csv" and kwargs:
        assert stand_in_regen.calls[0][2]["target_columns"] is COLUMNS
    if member in ("docx", "pptx"):
        assert result is awaited is stand_in_regen.result
    else:
        assert result is None and awaited is None


def test_office_entry_points_forward_to_the_back_end(monkeypatch):
    install_office_types(monkeypatch)
    names = ("export_docx", "export_docx_async", "export_pptx", "export_pptx_async")
    office = StandIn("office", names)
    bind_office_back_end(monkeypatch, office)
    office.result = OfficeExportResult()
    doc, options, stream = document(), OfficeExportOptions(), object()
    docx, pptx = movra.exporters.docx, movra.exporters.pptx
    assert docx.export_docx(doc, stream, "in.docx") is office.result
    assert asyncio.run(docx.export_docx_async(doc, "o", source_docx="in.docx")) is office.result
    assert pptx.export_pptx(doc, "o", target_locale="", options=options) is office.result
    assert (
        asyncio.run(pptx.export_pptx_async(doc, "o", resolve_placeholders=False)) is office.result
    )
    docx_keywords = {"source_docx": "in.docx", **OFFICE_KEYWORDS}
    assert [(n, a, list(k.items())) for n, a, k in office.calls] == [
        ("export_docx", (doc, stream), list(docx_keywords.items())),
        ("export_docx_async", (doc, "o"), list(docx_keywords.items())),
        (
            "export_pptx",
            (doc, "o"),
            [("source_pptx", None), ("target_locale", ""), ("options", options), *RESOLVE.items()],
        ),
        (
            "export_pptx_async",
            (doc, "o"),
            [("source_pptx", None), ("target_locale", None), ("options", None)]
            + [("resolve_placeholders", False)],
        ),
    ]


def test_back_end_errors_pass_unchanged(monkeypatch):
    class OfficeReinsertionError(Exception):
        pass

    error = OfficeReinsertionError("DOCX export requires source_docx")

    def failing(*args, **kwargs):
        raise error

    monkeypatch.setattr(movra.exporters.docx, "_office_export_docx", failing)
    for call in (
        lambda: movra.exporters.docx.export_docx(document(), "o"),
        lambda: facade.write.docx(document(), "o"),
        lambda: pw.docx(document(), "o"),
    ):
        with pytest.raises(OfficeReinsertionError) as info:
            call()
        assert info.value is error


# (label, installs the twin, the awaitable)
def office_twin_layers() -> list[Any]:
    return [
        pytest.param(
            "movra.exporters", "export_docx_async", lambda: pwa.docx(document(), "o"), id="pwa"
        ),
        pytest.param(
            "movra.exporters.regen",
            "regen_pptx_async",
            lambda: regen.pptx_async(document(), "i", "o"),
            id="regen",
        ),
        pytest.param(
            "facade", "export_docx_async", lambda: facade.async_.docx(document(), "o"), id="facade"
        ),
        pytest.param(
            "office",
            "export_pptx_async",
            lambda: movra.exporters.pptx.export_pptx_async(document(), "o"),
            id="office",
        ),
    ]


def install_twin(monkeypatch, module: str, name: str, twin: Any) -> None:
    if module == "facade":
        monkeypatch.setitem(vars(facade), name, twin)
    elif module == "office":
        # exporters.docx/.pptx bind the back end's entry points at load.
        office = types.SimpleNamespace(**{name: twin})
        bind_office_back_end(monkeypatch, office)
    else:
        stand_in = types.ModuleType(module)
        setattr(stand_in, name, twin)
        monkeypatch.setitem(sys.modules, module, stand_in)


@pytest.mark.parametrize("with_models", [True, False], ids=["models", "no-office"])
@pytest.mark.parametrize(("module", "name", "make"), office_twin_layers())
def test_office_awaitables_check_the_result(monkeypatch, module, name, make, with_models):
    if with_models:
        install_office_types(monkeypatch)
    else:
        monkeypatch.delitem(sys.modules, "movra.office.models", raising=False)

    async def twin(*args, **kwargs):
        return {"output_path": "o"}

    install_twin(monkeypatch, module, name, twin)
    with pytest.raises(TypeError) as info:
        asyncio.run(make())
    assert str(info.value) == kind("movra.office.models.OfficeExportResult", "dict")


# ---------------------------------------------------------------------------
# Awaitables: nothing before the first resumption, cancellation passed through


def awaitable_layers() -> list[Any]:
    return [
        pytest.param(
            "movra.exporters", "export_tmx_async", lambda: pwa.tmx(document(), "o"), id="pwa"
        ),
        pytest.param(
            "movra.exporters.regen",
            "regen_xliff_async",
            lambda: regen.xliff_async(document(), "i", "o"),
            id="regen",
        ),
        pytest.param(
            "movra.exporters.regen",
            "regen_json_i18n_async",
            lambda: regen.json_async(document(), "i", "o"),
            id="regen-json",
        ),
        pytest.param(
            "facade", "export_csv_async", lambda: facade.async_.csv(document(), "o"), id="facade"
        ),
        pytest.param(
            "facade",
            "export_xliff_from_json_async",
            lambda: facade.from_json.xliff_async("s", "t"),
            id="from-json",
        ),
        pytest.param(
            "office",
            "export_docx_async",
            lambda: movra.exporters.docx.export_docx_async(document(), "o"),
            id="office",
        ),
    ]


@pytest.mark.parametrize(("module", "name", "make"), awaitable_layers())
def test_cancellation_passes_into_the_twin(monkeypatch, module, name, make):
    seen: list[str] = []

    async def twin(*args, **kwargs):
        seen.append("started")
        try:
            await asyncio.sleep(3600)
        except asyncio.CancelledError:
            seen.append("cancelled")
            raise

    install_twin(monkeypatch, module, name, twin)

    async def main():
        task = asyncio.create_task(make())
        while not seen:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(asyncio.wait_for(main(), 10))
    assert seen == ["started", "cancelled"]


@pytest.mark.parametrize(("module", "name", "make"), awaitable_layers())
def test_nothing_runs_before_the_first_resumption(monkeypatch, module, name, make):
    calls: list[Any] = []

    async def twin(*args, **kwargs):
        calls.append(args)

    install_twin(monkeypatch, module, name, twin)
    make().close()  # never awaited

    async def cancelled_first():
        task = asyncio.create_task(make())
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(cancelled_first())
    assert calls == []


def test_streamed_document_reaches_the_exporter_unread(stand_in_facade, facade_recorders):
    def items():
        yield "u1", Data("Hello")

    for write_tmx, recorder in ((pw.tmx, stand_in_facade), (facade.write.tmx, facade_recorders)):
        source = items()
        doc = streaming_document(source)
        write_tmx(doc, "o")
        (_, args, kwargs), *_ = recorder.calls
        assert (args[0] if args else kwargs["document"]) is doc
        assert doc.items is source
        assert inspect.getgeneratorstate(source) == inspect.GEN_CREATED


def test_exporter_errors_pass_unchanged(stand_in_facade, monkeypatch):
    error = ValueError("unknown header style 'fancy'")

    def failing(*args, **kwargs):
        raise error

    async def failing_async(*args, **kwargs):
        raise error

    monkeypatch.setattr(stand_in_facade, "export_csv", failing)
    monkeypatch.setattr(stand_in_facade, "export_csv_async", failing_async)
    with pytest.raises(ValueError) as info:
        pw.csv(document(), "o", header_style="fancy")
    assert info.value is error
    with pytest.raises(ValueError) as info:
        asyncio.run(pwa.csv(document(), "o", header_style="fancy"))
    assert info.value is error


# ---------------------------------------------------------------------------
# The document proxies reach the real entry points

PROXY_CALLS = [
    ("export", "csv", ("o",), {"column_order": ("id",)}, "export_csv"),
    ("export", "xlsx", ("o",), {}, "export_xlsx"),
    ("export", "html", ("o", "in.html"), {}, "export_html"),
    ("export", "idml", ("o", "in.idml"), {}, "export_idml"),
    ("export", "json", ("o", False), {}, "export_json_i18n"),
    ("export", "json_i18n", ("o",), {}, "export_json_i18n"),
    ("export", "po", ("o",), {}, "export_po"),
    ("export", "movra", ("o",), {"resolve_placeholders": False}, "export_movra"),
    ("export", "docx", ("o", "in.docx"), {"target_locale": "de"}, "export_docx"),
    ("export", "pptx", ("o",), {}, "export_pptx"),
    ("export", "tmx", ("o",), {"resolve_placeholders": False}, "export_tmx"),
    ("export", "xliff", ("o",), {"resolve_placeholders": False}, "export_xliff"),
    ("regen", "csv", ("i", "o"), {"target_columns": {"de": "German"}}, "regen_csv"),
    ("regen", "xlsx", ("i", "o"), {"sheet_index": 1}, "regen_xlsx"),
    ("regen", "xliff", ("i", "o"), {}, "regen_xliff"),
    ("regen", "tmx", ("i", "o"), {}, "regen_tmx"),
    ("regen", "po", ("i", "o"), {}, "regen_po"),
    ("regen", "json", ("i", "o"), {"indent": 4}, "regen_json_i18n"),
    ("regen", "json_i18n", ("i", "o"), {}, "regen_json_i18n"),
    ("regen", "html", ("i", "o"), {}, "regen_html"),
    ("regen", "idml", ("i", "o"), {}, "regen_idml"),
    ("regen", "docx", ("i", "o"), {}, "regen_docx"),
    ("regen", "pptx", ("i", "o"), {"options": None}, "regen_pptx"),
]


@pytest.mark.parametrize(
    ("proxy", "method", "args", "kwargs", "callee"),
    PROXY_CALLS,
    ids=[f"{p}-{m}" for p, m, *_ in PROXY_CALLS],
)
def test_document_proxies_reach_the_writers(
    stand_in_facade, stand_in_regen, proxy, method, args, kwargs, callee
):
    doc = document()
    getattr(getattr(doc, proxy), method)(*args, **kwargs)
    (name, passed, keywords), *rest = stand_in_facade.calls + stand_in_regen.calls
    assert not rest and name == callee and passed[0] is doc
    assert passed[1 : len(args) + 1] == args
    for key, value in kwargs.items():
        assert keywords[key] == value


def test_proxy_office_options_without_the_office_subsystem(tmp_path):
    with pytest.raises(TypeError, match="options must be OfficeExportOptions or None, not object"):
        document().export.docx(tmp_path / "o", options=object())
    with pytest.raises(TypeError, match="options must be OfficeExportOptions or None, not int"):
        document().regen.pptx(tmp_path / "i", tmp_path / "o", options=1)
    assert list(tmp_path.iterdir()) == []
