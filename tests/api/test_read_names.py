"""Export lists, shared objects and parameter lists of the read, stream and convert API."""

from __future__ import annotations

import enum
import importlib
import inspect
import sys

import pytest

import movra
import movra.async_
import movra.convert
import movra.parse
import movra.parse.async_
import movra.quick_parse
import movra.quick_parse.async_
import movra.stream
import movra.stream.async_
from movra.data.interchange_types import DEFAULT_DICT_FIELDS

EXPORTS = {
    "movra.parse": [
        "TmxParallelOptions",
        "TmxParseMode",
        "async_",
        "csv",
        "csv_targets",
        "docx",
        "file",
        "files",
        "html",
        "idml",
        "json_i18n",
        "movra",
        "movra_json",
        "po",
        "po_targets",
        "pptx",
        "tmx",
        "tmx_parallel",
        "to_dict",
        "write",
        "xliff",
        "xlsx",
        "xlsx_targets",
    ],
    "movra.stream": [
        "MovraJsonContext",
        "async_",
        "csv",
        "docx",
        "file",
        "html",
        "idml",
        "json_i18n",
        "movra",
        "movra_json",
        "po",
        "pptx",
        "tmx",
        "tmx_parallel",
        "to_dict",
        "write_jsonl",
        "xliff",
        "xlsx",
    ],
    "movra.parse.async_": [
        "csv",
        "docx",
        "file",
        "html",
        "idml",
        "json_i18n",
        "movra",
        "movra_json",
        "po",
        "pptx",
        "tmx",
        "to_dict",
        "xliff",
        "xlsx",
    ],
    "movra.stream.async_": [
        "csv",
        "docx",
        "file",
        "html",
        "idml",
        "json_i18n",
        "movra",
        "movra_json",
        "po",
        "pptx",
        "tmx",
        "tmx_batches",
        "to_dict",
        "write_jsonl",
        "xliff",
        "xlsx",
    ],
    "movra.quick_parse": [
        "async_",
        "csv_to_xliff",
        "tmx_from_json",
        "tmx_to_csv",
        "tmx_to_json",
        "tmx_to_tmx",
        "tmx_to_xliff",
        "xliff_from_json",
        "xlsx_to_xliff",
    ],
    "movra.quick_parse.async_": [
        "csv_to_xliff",
        "tmx_from_json",
        "tmx_to_csv",
        "tmx_to_json",
        "tmx_to_tmx",
        "tmx_to_xliff",
        "xliff_from_json",
        "xlsx_to_xliff",
    ],
    "movra.convert": [
        "csv_to_xliff",
        "tmx_from_json",
        "tmx_to_csv",
        "tmx_to_json",
        "tmx_to_tmx",
        "tmx_to_xliff",
        "xliff_from_json",
        "xlsx_to_xliff",
    ],
    "movra.async_": ["convert", "database", "export", "parse", "stream", "write"],
    "movra.async_.database": ["TranslationMemory", "connect"],
}


@pytest.mark.parametrize("module", list(EXPORTS))
def test_export_lists(module):
    namespace = importlib.import_module(module)
    assert namespace.__all__ == EXPORTS[module]
    for name in namespace.__all__:
        assert getattr(namespace, name) is not None


def test_parse_names():
    from movra.data import interchange_types
    from movra.parsers.po.extraction import PoImportMode
    from movra.parsers.tmx.models import TmxParseMode
    from movra.parsers.tmx.parallel import TmxParallelOptions
    from movra.types.content import TagSyntax, UnsupportedTagPolicy

    parse = movra.parse
    assert parse.TmxParseMode is TmxParseMode and parse.TmxParallelOptions is TmxParallelOptions
    assert parse.async_ is sys.modules["movra.parse.async_"]
    assert parse.write is sys.modules["movra.parse.write"]
    assert parse.PoImportMode is PoImportMode and parse.PoImportMode.AUTO == "auto"
    assert parse.TagSyntax is TagSyntax and parse.UnsupportedTagPolicy is UnsupportedTagPolicy
    for name in ("DEFAULT_DICT_FIELDS", "DictField", "StringMode", "TranslationRow"):
        assert getattr(parse, name) is getattr(interchange_types, name)
    assert movra.parse is parse and movra.stream is sys.modules["movra.stream"]


def test_stream_names():
    from movra.io.stream_json import MovraJsonContext

    assert movra.stream.MovraJsonContext is MovraJsonContext
    assert movra.stream.async_ is sys.modules["movra.stream.async_"]
    assert movra.quick_parse.async_ is sys.modules["movra.quick_parse.async_"]


@pytest.mark.parametrize("name", EXPORTS["movra.convert"])
def test_convert_hands_out_the_quick_parse_functions(name):
    assert getattr(movra.convert, name) is getattr(movra.quick_parse, name)
    assert getattr(movra.convert, name) is not getattr(movra.quick_parse.async_, name)


def test_convert_has_no_async_namespace():
    assert not hasattr(movra.convert, "async_")
    assert movra.convert is importlib.import_module("movra.convert")


def test_async_namespace_binds_whole_modules():
    namespace = movra.async_
    assert namespace.parse is sys.modules["movra.parse.async_"]
    assert namespace.stream is sys.modules["movra.stream.async_"]
    assert namespace.convert is sys.modules["movra.quick_parse.async_"]
    assert namespace.write is sys.modules["movra.parse.write.async_"]
    assert namespace.export is sys.modules["movra.export.async_"]
    assert namespace.database is sys.modules["movra.async_.database"]
    assert namespace.convert is not movra.convert
    assert inspect.iscoroutinefunction(namespace.convert.tmx_to_xliff)
    assert not inspect.iscoroutinefunction(movra.convert.tmx_to_xliff)
    assert movra.async_ is namespace


@pytest.mark.parametrize("name", movra.async_.write.__all__)
def test_async_write_and_export_share_each_writer(name):
    assert getattr(movra.async_.write, name) is getattr(movra.async_.export, name)


def test_async_database_names_are_the_translation_memory_objects():
    import movra.database

    assert movra.async_.database.connect is movra.database.connect
    assert movra.async_.database.TranslationMemory is movra.database.TranslationMemory
    with pytest.raises(AttributeError):
        movra.async_.database.connect_sync  # noqa: B018


@pytest.mark.parametrize(
    ("module", "name"),
    [
        ("movra.parse.async_", "to_dict"),
        ("movra.stream.async_", "write_jsonl"),
        *(("movra.quick_parse.async_", name) for name in EXPORTS["movra.quick_parse.async_"]),
    ],
)
def test_coroutine_functions(module, name):
    assert inspect.iscoroutinefunction(getattr(importlib.import_module(module), name))


@pytest.mark.parametrize(
    ("module", "name"),
    [
        (module, name)
        for module in ("movra.parse.async_", "movra.stream.async_")
        for name in EXPORTS[module]
        if name not in ("to_dict", "write_jsonl")
    ]
    + [("movra.stream.async_", "to_dict")],
)
def test_bridge_returning_entries_are_plain_functions(module, name):
    assert not inspect.iscoroutinefunction(getattr(importlib.import_module(module), name))


# ---------------------------------------------------------------------------
# Parameter lists

PROJ = (
    "include_tags=False, tag_syntax=TagSyntax.NATIVE, "
    "unsupported_tags=UnsupportedTagPolicy.ERROR, runtime_placeholders=True, "
    "inline_placeholders=True, placeholder_syntaxes=None"
)
ROWS = (
    "filepath, source_language='', target_language='', domain='', *, "
    "fields=DEFAULT_DICT_FIELDS, strings=StringMode.SANITIZED, runtime_placeholders=True, "
    "inline_placeholders=True, placeholder_syntaxes=None"
)
TMX = "filepath, source_language=None, target_language=None, domain=None, mode=TmxParseMode.FULL"
LOCALES = "filepath, source_locale='', target_locale=None"
JSON_I18N = LOCALES + ", target_filepath=None, target_filepaths=None"


def _tabular(*, target_column: bool = True, sheet: bool = False) -> str:
    parts = ["header_mode='auto'", "include_header_as_data=False", "source_column='auto'"]
    if target_column:
        parts.append("target_column='auto'")
    parts += ["target_columns=None", "id_column='auto'", "status_column='auto'"]
    parts.append("comment_column='auto'")
    if sheet:
        parts += ["sheet_name=''", "sheet_index=0"]
    parts += ["preserve_extra_columns=True", "strict_language_headers=True"]
    return ", ".join(parts) + ", "


def _read_signatures(progress: str, docx_progress: str) -> dict[str, str]:
    return {
        "file": "filepath, *, " + PROJ,
        "movra": "filepath, *, " + progress + PROJ,
        "movra_json": "filepath, *, " + progress + PROJ,
        "tmx": TMX + ", *, " + progress + PROJ,
        "xliff": "filepath, *, " + progress + PROJ,
        "csv": LOCALES + ", *, " + progress + _tabular() + PROJ,
        "xlsx": LOCALES + ", *, " + progress + _tabular(sheet=True) + PROJ,
        "html": LOCALES + ", *, " + progress + PROJ,
        "idml": LOCALES + ", *, " + progress + PROJ,
        "po": LOCALES + ", *, mode=PoImportMode.AUTO, " + progress + PROJ,
        "json_i18n": JSON_I18N + ", *, " + progress + PROJ,
        "docx": LOCALES + ", *, options=None, " + docx_progress + PROJ,
        "pptx": LOCALES + ", *, options=None, " + docx_progress + PROJ,
        "to_dict": ROWS,
    }


SIGNATURES = {
    "movra.parse": {
        **_read_signatures("progress=True, ", "progress=True, "),
        "files": "filepaths, *, " + PROJ,
        "tmx_parallel": TMX + ", options=None, *, progress=True, " + PROJ,
        "csv_targets": "filepath, source_locale='', *, progress=True, "
        + _tabular(target_column=False)
        + PROJ,
        "xlsx_targets": "filepath, source_locale='', *, progress=True, "
        + _tabular(target_column=False, sheet=True)
        + PROJ,
        "po_targets": "source_filepath, target_filepaths, source_locale='', *, progress=True, "
        + PROJ,
    },
    "movra.stream": {
        **_read_signatures("", "progress=False, "),
        "csv": LOCALES + ", *, " + _tabular() + PROJ,
        "xlsx": LOCALES + ", *, " + _tabular(sheet=True) + PROJ,
        "tmx_parallel": TMX + ", options=None, *, " + PROJ,
        "write_jsonl": "filepath, output, context=None, *, " + PROJ,
    },
    "movra.parse.async_": {
        **_read_signatures("", ""),
        "csv": LOCALES + ", *, " + _tabular() + PROJ,
        "xlsx": LOCALES + ", *, " + _tabular(sheet=True) + PROJ,
    },
    "movra.stream.async_": {
        **_read_signatures("", ""),
        "csv": LOCALES + ", *, " + _tabular() + PROJ,
        "xlsx": LOCALES + ", *, " + _tabular(sheet=True) + PROJ,
        "tmx_batches": "filepath, source_language=None, target_language=None, domain=None, *, "
        "batch_size=1000, mode=TmxParseMode.FULL, " + PROJ,
        "write_jsonl": "filepath, output, context=None, *, " + PROJ,
    },
}
_CONVERSIONS = {
    "tmx_to_json": "source, output, *, source_language=None, target_language=None, " + PROJ,
    "tmx_to_csv": "source, target, *, source_language=None, target_language=None",
    "tmx_to_tmx": "source, target, *, source_language=None, target_language=None",
    "tmx_to_xliff": "source, target, *, source_language=None, target_language=None",
    "csv_to_xliff": "source, target, *, source_locale='', target_locale=None, progress=True",
    "xlsx_to_xliff": "source, target, *, source_locale='', target_locale=None, progress=True",
    "xliff_from_json": "source_json, target_xliff",
    "tmx_from_json": "source_json, target_tmx",
}
SIGNATURES["movra.quick_parse"] = SIGNATURES["movra.quick_parse.async_"] = _CONVERSIONS


def _shown(default: object) -> str:
    if default is DEFAULT_DICT_FIELDS:
        return "DEFAULT_DICT_FIELDS"
    if isinstance(default, enum.Enum):
        return f"{type(default).__name__}.{default.name}"
    return repr(default)


def render(function: object) -> str:
    parts = []
    for parameter in inspect.signature(function).parameters.values():
        if parameter.kind is parameter.KEYWORD_ONLY and "*" not in parts:
            parts.append("*")
        if parameter.default is parameter.empty:
            parts.append(parameter.name)
        else:
            parts.append(f"{parameter.name}={_shown(parameter.default)}")
    return ", ".join(parts)


def test_every_entry_has_a_parameter_list():
    for module, entries in SIGNATURES.items():
        exported = [n for n in EXPORTS[module] if n not in ("async_", "write") and n[0].islower()]
        assert sorted(entries) == sorted(exported), module


@pytest.mark.parametrize(
    ("module", "name"),
    [(module, name) for module, entries in SIGNATURES.items() for name in entries],
)
def test_parameter_lists(module, name):
    function = getattr(importlib.import_module(module), name)
    assert render(function) == SIGNATURES[module][name]
