"""Argument checks at the call and what the read entry points hand to the import pipeline.

The import pipeline is replaced by a recording stand-in, so these tests see exactly
the call an entry point makes, and that a refused call makes none.
"""

from __future__ import annotations

import asyncio
import enum
import importlib
import inspect
import os
import sys
import types
from pathlib import Path, PurePosixPath

import pytest

import movra.parse
import movra.parse.async_
import movra.quick_parse
import movra.quick_parse.async_
import movra.stream
import movra.stream.async_
from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.parsers.po.extraction import PoImportMode
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.api import _stand_ins
from tests.export._stand_ins import OfficeExportOptions, install_office_types

parse = movra.parse
stream = movra.stream
parse_async = movra.parse.async_
stream_async = movra.stream.async_
quick = movra.quick_parse
quick_async = movra.quick_parse.async_

STR = "str"
PATH = "str or os.PathLike[str]"
OPT_PATH = PATH + " or None"
OPT_STR = "str or None"
BOOL = "bool"
SYNTAX = "movra.types.content.TagSyntax"
POLICY = "movra.types.content.UnsupportedTagPolicy"
TMX_MODE = "movra.parsers.tmx.models.TmxParseMode"
PARALLEL = "movra.parsers.tmx.parallel.TmxParallelOptions or None"
PO_MODE = "union[movra.parsers.po.extraction.PoImportMode, str]"
OFFICE = "movra.office.options.OfficeImportOptions or None"
STRINGS = "union[movra.data.interchange_types.StringMode, str]"


@pytest.fixture
def importers(monkeypatch):
    return _stand_ins.install(monkeypatch)


class PathBytes:
    """A path object whose path is bytes."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


PATH_BYTES = f"{__name__}.PathBytes"


def _row(function, args, kwargs, expected, got, id):
    return pytest.param(function, args, kwargs, expected, got, id=id)


# One row per argument the entry points type-test: the call, the expected-type text and
# the name of the given value's type.
TYPE_ROWS = [
    # parse
    _row(parse.file, ("a",), {"include_tags": 1}, BOOL, "int", "parse.file-include_tags"),
    _row(parse.tmx, ("a", 1), {}, OPT_STR, "int", "parse.tmx-source_language"),
    _row(parse.tmx, ("a", None, b"de"), {}, OPT_STR, "bytes", "parse.tmx-target_language"),
    _row(parse.tmx, ("a", None, None, 1.0), {}, OPT_STR, "float", "parse.tmx-domain"),
    _row(parse.tmx, ("a",), {"mode": "full"}, TMX_MODE, "str", "parse.tmx-mode-text"),
    _row(parse.tmx, ("a",), {"progress": 1}, BOOL, "int", "parse.tmx-progress"),
    _row(parse.tmx, ("a",), {"tag_syntax": "native"}, SYNTAX, "str", "parse.tmx-tag_syntax"),
    _row(
        parse.tmx,
        ("a",),
        {"unsupported_tags": TagSyntax.NATIVE},
        POLICY,
        SYNTAX,
        "parse.tmx-unsupported_tags",
    ),
    _row(parse.tmx, ("a",), {"runtime_placeholders": None}, BOOL, "None", "parse.tmx-runtime"),
    _row(parse.tmx, ("a",), {"inline_placeholders": 0}, BOOL, "int", "parse.tmx-inline"),
    _row(parse.tmx_parallel, ("a",), {"options": {}}, PARALLEL, "dict", "parse.tmx_parallel"),
    _row(parse.movra, (None,), {}, PATH, "None", "parse.movra-filepath"),
    _row(parse.movra_json, ("a",), {"progress": "no"}, BOOL, "str", "parse.movra_json-progress"),
    _row(parse.xliff, (b"a.xlf",), {}, PATH, "bytes", "parse.xliff-bytes"),
    _row(parse.csv, ("a", None), {}, STR, "None", "parse.csv-source_locale"),
    _row(parse.csv, ("a", "en", 1), {}, OPT_STR, "int", "parse.csv-target_locale"),
    _row(parse.csv, ("a",), {"progress": 1}, BOOL, "int", "parse.csv-progress"),
    _row(parse.csv, ("a",), {"header_mode": None}, STR, "None", "parse.csv-header_mode"),
    _row(parse.csv, ("a",), {"include_header_as_data": 1}, BOOL, "int", "parse.csv-header-data"),
    _row(parse.csv, ("a",), {"source_column": 0}, STR, "int", "parse.csv-source_column"),
    _row(parse.csv, ("a",), {"target_column": 0}, STR, "int", "parse.csv-target_column"),
    _row(parse.csv, ("a",), {"target_columns": []}, "dict or None", "list", "parse.csv-columns"),
    _row(parse.csv, ("a",), {"id_column": None}, STR, "None", "parse.csv-id_column"),
    _row(parse.csv, ("a",), {"status_column": None}, STR, "None", "parse.csv-status_column"),
    _row(parse.csv, ("a",), {"comment_column": None}, STR, "None", "parse.csv-comment_column"),
    _row(parse.csv, ("a",), {"preserve_extra_columns": 1}, BOOL, "int", "parse.csv-preserve"),
    _row(parse.csv, ("a",), {"strict_language_headers": 1}, BOOL, "int", "parse.csv-strict"),
    _row(parse.csv_targets, ("a", None), {}, STR, "None", "parse.csv_targets-source_locale"),
    _row(parse.xlsx, ("a",), {"sheet_name": None}, STR, "None", "parse.xlsx-sheet_name"),
    _row(parse.xlsx, ("a",), {"sheet_index": "0"}, "int", "str", "parse.xlsx-sheet_index"),
    _row(parse.xlsx_targets, ("a",), {"sheet_index": 1.5}, "int", "float", "parse.xlsx_targets"),
    _row(parse.html, ("a", None), {}, STR, "None", "parse.html-source_locale"),
    _row(parse.po, ("a",), {"mode": 1}, PO_MODE, "int", "parse.po-mode"),
    _row(parse.po, ("a",), {"progress": None}, BOOL, "None", "parse.po-progress"),
    _row(parse.po_targets, (1, {}), {}, PATH, "int", "parse.po_targets-filepath"),
    _row(parse.po_targets, ("a", {}, None), {}, STR, "None", "parse.po_targets-source_locale"),
    _row(parse.json_i18n, ("a", "en", None, 1), {}, OPT_PATH, "int", "parse.json_i18n-target"),
    _row(parse.idml, ("a", "en", 2), {}, OPT_STR, "int", "parse.idml-target_locale"),
    _row(parse.docx, (Path("a.docx"),), {"options": object()}, OFFICE, "object", "parse.docx"),
    _row(parse.pptx, (b"PK", None), {}, STR, "None", "parse.pptx-source_locale"),
    _row(parse.to_dict, (Path("a"), None), {}, STR, "None", "parse.to_dict-source_language"),
    _row(parse.to_dict, ("a",), {"strings": 1}, STRINGS, "int", "parse.to_dict-strings"),
    _row(parse.to_dict, ("a",), {"inline_placeholders": 1}, BOOL, "int", "parse.to_dict-inline"),
    _row(parse.files, ([],), {"tag_syntax": "html"}, SYNTAX, "str", "parse.files-tag_syntax"),
    # stream
    _row(stream.tmx, ("a",), {"mode": "full"}, TMX_MODE, "str", "stream.tmx-mode-text"),
    _row(stream.csv, ("a", None), {}, STR, "None", "stream.csv-source_locale"),
    _row(stream.xlsx, ("a",), {"sheet_index": None}, "int", "None", "stream.xlsx-sheet_index"),
    _row(stream.docx, (Path("a"),), {"progress": 1}, BOOL, "int", "stream.docx-progress"),
    _row(stream.to_dict, (Path("a"),), {"domain": None}, STR, "None", "stream.to_dict-domain"),
    _row(stream.to_dict, ("a",), {"strings": None}, STRINGS, "None", "stream.to_dict-strings"),
    _row(stream.write_jsonl, ("a", "b"), {"include_tags": 1}, BOOL, "int", "stream.write_jsonl"),
    # asynchronous entry points raise at the call, before any coroutine or bridge exists
    _row(parse_async.po, ("a",), {"mode": 1}, PO_MODE, "int", "parse.async_.po-mode"),
    _row(parse_async.xlsx, ("a",), {"sheet_name": 1}, STR, "int", "parse.async_.xlsx"),
    _row(parse_async.to_dict, ("a", None), {}, STR, "None", "parse.async_.to_dict"),
    _row(parse_async.to_dict, ("a",), {"strings": 1}, STRINGS, "int", "parse.async_.to_dict-s"),
    _row(stream_async.tmx_batches, ("a",), {"batch_size": "1"}, "int", "str", "tmx_batches"),
    _row(stream_async.tmx_batches, ("a",), {"mode": "full"}, TMX_MODE, "str", "tmx_batches-m"),
    _row(stream_async.tmx_batches, ("a", 1), {}, OPT_STR, "int", "tmx_batches-language"),
    _row(stream_async.to_dict, ("a", "", None), {}, STR, "None", "stream.async_.to_dict"),
    _row(stream_async.docx, ("a",), {"options": 1}, OFFICE, "int", "stream.async_.docx"),
    _row(
        stream_async.write_jsonl,
        ("a", "b"),
        {"tag_syntax": "native"},
        SYNTAX,
        "str",
        "stream.async_.write_jsonl",
    ),
    # conversions
    _row(quick.tmx_to_csv, (PathBytes(b"a"), "b"), {}, PATH, PATH_BYTES, "tmx_to_csv-source"),
    _row(quick.tmx_to_tmx, ("a", 2), {}, PATH, "int", "tmx_to_tmx-target"),
    _row(quick_async.tmx_to_xliff, (None, "b"), {}, PATH, "None", "async-tmx_to_xliff"),
    _row(quick.tmx_to_xliff, ("a", "b"), {"source_language": 1}, OPT_STR, "int", "tmx_to_xliff"),
    _row(quick.csv_to_xliff, ("a", "b"), {"source_locale": None}, STR, "None", "csv_to_xliff"),
    _row(quick.xlsx_to_xliff, ("a", "b"), {"progress": 1}, BOOL, "int", "xlsx_to_xliff"),
    _row(quick.tmx_to_json, ("a", "b"), {"include_tags": 1}, BOOL, "int", "tmx_to_json-tags"),
    _row(quick.tmx_to_json, ("a", "b"), {"tag_syntax": "native"}, SYNTAX, "str", "tmx_to_json"),
    _row(
        quick_async.csv_to_xliff,
        ("a", "b"),
        {"target_locale": 1},
        OPT_STR,
        "int",
        "async-csv_to_xliff",
    ),
    _row(
        quick_async.tmx_to_json,
        ("a", "b"),
        {"unsupported_tags": "drop"},
        POLICY,
        "str",
        "async-tmx_to_json",
    ),
]


@pytest.mark.parametrize(("function", "args", "kwargs", "expected", "got"), TYPE_ROWS)
def test_expected_type_texts(importers, function, args, kwargs, expected, got):
    with pytest.raises(TypeError) as info:
        function(*args, **kwargs)
    assert str(info.value) == f"{expected} object expected; got {got}"
    assert importers.calls == []


@pytest.mark.parametrize(
    ("function", "args", "kwargs"),
    [
        pytest.param(parse.tmx, ("a", None, None, None, TmxParseMode.TEXT), {}, id="tmx-mode-5th"),
        pytest.param(parse.po, ("a",), {"mode": "gettext"}, id="po-mode-text"),
        pytest.param(parse.po, ("a",), {"mode": "no-such-mode"}, id="po-mode-left-to-import"),
        pytest.param(parse.docx, (Path("a.docx"),), {}, id="docx-path-object"),
        pytest.param(parse.docx, (b"PK\x03\x04",), {}, id="docx-bytes"),
        pytest.param(parse.csv, ("a", "en", None), {"target_columns": None}, id="csv-nones"),
        pytest.param(stream.tmx_parallel, ("a", None, None, None, TmxParseMode.FULL, None), {}),
        pytest.param(parse_async.pptx, (Path("a.pptx"),), {}, id="async-pptx-path-object"),
        pytest.param(parse_async.docx, ("a",), {"options": None}, id="async-docx-no-options"),
    ],
)
def test_accepted_values_reach_the_import(importers, function, args, kwargs):
    assert function(*args, **kwargs) is importers.result
    assert len(importers.calls) == 1


def test_office_export_options_are_import_options(importers, monkeypatch):
    install_office_types(monkeypatch)
    options = OfficeExportOptions()
    assert parse.docx("a.docx", options=options) is importers.result
    assert stream_async.pptx("a.pptx", options=options) is importers.result
    assert [call[2]["options"] for call in importers.calls] == [options, options]


@pytest.mark.parametrize(
    ("function", "args", "kwargs"),
    [
        pytest.param(parse.po, ("a", "", None, "gettext"), {}, id="po-mode-by-position"),
        pytest.param(stream.po, ("a", "", None, "gettext"), {}, id="stream-po-mode"),
        pytest.param(stream.docx, ("a", "", None, None), {}, id="docx-options-by-position"),
        pytest.param(parse_async.po, ("a", "", None, "auto"), {}, id="async-po-mode"),
        pytest.param(stream_async.tmx_batches, ("a", None, None, None, 10), {}, id="batch-pos"),
        pytest.param(parse.tmx, ("a", None, None, None, TmxParseMode.FULL, True), {}, id="prog"),
        pytest.param(parse.tmx, ("a",), {"progres": True}, id="unknown-keyword"),
        pytest.param(stream.tmx, ("a",), {"progress": True}, id="stream-has-no-progress"),
        pytest.param(parse.file, (), {}, id="no-filepath"),
        pytest.param(stream.write_jsonl, ("a",), {}, id="no-output"),
        pytest.param(quick.tmx_to_xliff, ("a", "b", "en"), {}, id="language-by-position"),
        pytest.param(quick.xlsx_to_xliff, ("a", "b"), {"sheet_name": "x"}, id="no-sheet-choice"),
    ],
)
def test_argument_binding_refusals(importers, function, args, kwargs):
    with pytest.raises(TypeError):
        function(*args, **kwargs)
    assert importers.calls == []


# ---------------------------------------------------------------------------
# Forwarding: every argument reaches the import function unchanged


def _distinct_value(parameter: inspect.Parameter, office_options: object) -> object:
    name, default = parameter.name, parameter.default
    special = {
        "target_columns": {"de": "German"},
        "target_filepaths": {"de": "de.json"},
        "placeholder_syntaxes": ("{name}",),
        "fields": ("source", DictField.TARGET),
    }
    if name in special:
        return special[name]
    if name == "options":
        return TmxParallelOptions() if "Parallel" in str(parameter.annotation) else office_options
    if isinstance(default, bool):
        return not default
    if isinstance(default, enum.Enum):
        replacement = {
            TmxParseMode: TmxParseMode.TEXT,
            PoImportMode: PoImportMode.GETTEXT,
            TagSyntax: TagSyntax.HTML,
            UnsupportedTagPolicy: UnsupportedTagPolicy.DROP,
            StringMode: StringMode.RAW,
        }
        return replacement[type(default)]
    if isinstance(default, int):
        return 7
    return _required_value(name)


def _call_with_distinct_values(function, office_options):
    args, kwargs = [], {}
    for parameter in inspect.signature(function).parameters.values():
        value = _distinct_value(parameter, office_options)
        if parameter.kind is parameter.KEYWORD_ONLY:
            kwargs[parameter.name] = value
        else:
            args.append(value)
    return function(*args, **kwargs), tuple(args), kwargs


def _required_value(name):
    if name.endswith(("_locale", "_language")):
        # A language tag of its own per parameter: the entry points refuse other texts.
        return "x-" + "".join(word[:4] for word in name.split("_"))
    return f"<{name}>"


def _defaults_call(function):
    args, kwargs = [], {}
    for parameter in inspect.signature(function).parameters.values():
        value = _required_value(parameter.name) if parameter.default is parameter.empty else None
        if parameter.kind is parameter.KEYWORD_ONLY:
            kwargs[parameter.name] = parameter.default
        elif value is not None:
            args.append(value)
        else:
            args.append(parameter.default)
    return tuple(args), kwargs


_FORWARDED = [
    (module, name, callee.format(name))
    for module, callee in (
        ("movra.parse", "import_{}"),
        ("movra.stream", "stream_{}"),
        ("movra.parse.async_", "import_{}_async"),
        ("movra.stream.async_", "import_{}_async"),
    )
    for name in importlib.import_module(module).__all__
    if name[0].islower() and name not in ("async_", "write", "files", "to_dict", "write_jsonl")
]


@pytest.mark.parametrize(
    ("module", "name", "callee"),
    [pytest.param(*row, id=f"{row[0]}.{row[1]}") for row in _FORWARDED],
)
def test_every_argument_is_handed_on(importers, monkeypatch, module, name, callee):
    install_office_types(monkeypatch)
    function = getattr(importlib.import_module(module), name)
    expected_callee = "import_tmx_batches_async" if name == "tmx_batches" else callee

    result, args, kwargs = _call_with_distinct_values(function, OfficeExportOptions())
    assert result is importers.result
    assert importers.calls == [(expected_callee, args, kwargs)]

    importers.calls.clear()
    required = [p for p in inspect.signature(function).parameters.values() if p.default is p.empty]
    function(*(_required_value(p.name) for p in required))
    assert importers.calls == [(expected_callee, *_defaults_call(function))]


_PATH_PARAMETERS = ("filepath", "source_filepath", "source", "target")

_PATH_ENTRY_POINTS = [
    *[(module, name) for module, name, _callee in _FORWARDED],
    *[
        ("movra.quick_parse", name)
        for name in ("tmx_to_csv", "tmx_to_tmx", "tmx_to_xliff", "csv_to_xliff", "xlsx_to_xliff")
    ],
]


@pytest.mark.parametrize(
    ("module", "name"), [pytest.param(*row, id=f"{row[0]}.{row[1]}") for row in _PATH_ENTRY_POINTS]
)
def test_path_objects_reach_the_import_as_their_text(importers, module, name):
    function = getattr(importlib.import_module(module), name)
    required = [p for p in inspect.signature(function).parameters.values() if p.default is p.empty]
    as_text = [f"dir/<{p.name}>" for p in required]
    as_objects = [
        Path(text) if p.name in _PATH_PARAMETERS else text
        for p, text in zip(required, as_text, strict=True)
    ]
    assert any(isinstance(value, Path) for value in as_objects)
    function(*as_text)
    function(*as_objects)
    (callee, text_args, text_kwargs), (object_callee, object_args, object_kwargs) = importers.calls
    assert (object_callee, object_kwargs) == (callee, text_kwargs)
    # Office packages take bytes too and are handed on as given; every other path as text.
    assert [os.fspath(a) if isinstance(a, Path) else a for a in object_args] == list(text_args)
    if name not in ("docx", "pptx"):
        assert object_args == text_args


def test_parse_file_and_files(importers):
    assert parse.file("a.tmx") is importers.result
    documents = parse.files(
        ["a.tmx", Path("b.xlf"), PurePosixPath("c.po"), b"d.json", "caf\u00e9.tmx"],
        include_tags=True,
    )
    assert documents == [importers.result] * 5
    paths = [call[1] for call in importers.calls[1:]]
    assert paths == [("a.tmx",), ("b.xlf",), ("c.po",), ("d.json",), ("caf\u00e9.tmx",)]
    assert all(call[0] == "import_file" for call in importers.calls)
    assert all(call[2]["include_tags"] is True for call in importers.calls[1:])


def test_files_decodes_bytes_paths_as_the_file_system_does(importers):
    raw = b"caf\xe9.tmx"  # not UTF-8: kept through the surrogate escape
    parse.files([raw, PathBytes(b"x.tmx")])
    assert [call[1][0] for call in importers.calls] == ["caf\udce9.tmx", "x.tmx"]


@pytest.mark.parametrize("single", ["a.tmx", "", b"a.tmx"])
def test_files_refuses_a_single_path(importers, single):
    with pytest.raises(
        TypeError, match="^filepaths must be a sequence of paths, not a single path$"
    ):
        parse.files(single)
    assert importers.calls == []


def test_files_in_input_order_and_stops_at_the_first_error(importers, monkeypatch):
    def import_file(filepath, **kwargs):
        importers.calls.append(("import_file", (filepath,), kwargs))
        if filepath == "bad":
            raise ValueError("Could not detect input format for file: bad")
        return filepath.upper()

    monkeypatch.setattr(importers, "import_file", import_file, raising=False)
    assert parse.files(iter(["a", "b"])) == ["A", "B"]
    assert parse.files(()) == []
    importers.calls.clear()
    with pytest.raises(ValueError, match="bad"):
        parse.files(["a", "bad", "c"])
    assert [call[1][0] for call in importers.calls] == ["a", "bad"]


def test_parse_to_dict_collects_the_stream_rows(monkeypatch):
    calls = []

    def rows(*args, **kwargs):
        calls.append((args, kwargs))
        return iter([{"source": "a"}, {"source": "b"}])

    monkeypatch.setattr(stream, "to_dict", rows)
    assert parse.to_dict(Path("x.tmx"), strings="raw") == [{"source": "a"}, {"source": "b"}]
    assert calls == [
        (
            (Path("x.tmx"), "", "", ""),
            {
                "fields": DEFAULT_DICT_FIELDS,
                "strings": "raw",
                "runtime_placeholders": True,
                "inline_placeholders": True,
                "placeholder_syntaxes": None,
            },
        )
    ]


@pytest.fixture
def projection(monkeypatch):
    """A stand-in row projection that records what `stream.to_dict` gives it."""
    module = types.ModuleType("movra.data.dict_projection")
    module.calls = []

    def normalize_fields(fields):
        fields = tuple(DictField(f) for f in fields)
        if len(set(fields)) != len(fields):
            raise ValueError("duplicate dictionary field: " + fields[-1].value)
        return fields

    def iter_file_rows(*args, **kwargs):
        module.calls.append((args, kwargs))
        return iter([{"source": "row"}])

    module.normalize_fields = normalize_fields
    module.normalize_string_mode = StringMode
    module.iter_file_rows = iter_file_rows
    monkeypatch.setitem(sys.modules, "movra.data.dict_projection", module)
    return module


def test_stream_to_dict_normalises_at_the_call(projection):
    rows = stream.to_dict(Path("missing.tmx"), "en", fields=["source", "target"], strings="raw")
    assert list(rows) == [{"source": "row"}]
    assert projection.calls == [
        (
            (
                Path("missing.tmx"),
                "en",
                "",
                "",
                (DictField.SOURCE, DictField.TARGET),
                StringMode.RAW,
            ),
            {
                "runtime_placeholders": True,
                "inline_placeholders": True,
                "placeholder_syntaxes": None,
            },
        )
    ]
    with pytest.raises(ValueError, match="duplicate dictionary field: source"):
        stream.to_dict("missing.tmx", fields=["source", "source"])


@pytest.mark.asyncio
async def test_async_to_dict_copies_fields_and_reads_in_the_worker(projection):
    fields = ["source"]
    bridge = stream_async.to_dict("missing.tmx", fields=fields)
    fields.append("target")
    assert projection.calls == []
    assert [row async for row in bridge] == [{"source": "row"}]
    assert projection.calls[0][0][4] == (DictField.SOURCE,)
    bad = stream_async.to_dict("missing.tmx", fields=["source", "source"])
    with pytest.raises(ValueError, match="duplicate dictionary field: "):
        await bad.__anext__()
    assert await parse_async.to_dict("missing.tmx", "en") == [{"source": "row"}]


@pytest.mark.asyncio
async def test_async_to_dict_consumes_a_one_shot_iterator_at_the_call(projection):
    bridge = stream_async.to_dict("missing.tmx", fields=iter(["target"]))
    assert [row async for row in bridge] == [{"source": "row"}]
    assert projection.calls[0][0][4] == (DictField.TARGET,)
    with pytest.raises(TypeError):
        stream_async.to_dict("missing.tmx", fields=3)


def test_missing_import_fails_at_the_call_after_the_checks(monkeypatch):
    monkeypatch.setitem(sys.modules, "movra.importers", types.ModuleType("movra.importers"))
    with pytest.raises(TypeError, match="bool object expected"):
        parse.po("a.po", progress=1)
    with pytest.raises(ImportError, match="import_po"):
        parse.po("a.po")
    with pytest.raises(ImportError, match="import_csv_async"):
        parse_async.csv("a.csv")


def test_never_awaited_coroutines_do_nothing(importers, tmp_path):
    target = tmp_path / "out.jsonl"
    for coroutine in (
        stream_async.write_jsonl(tmp_path / "missing.tmx", target),
        parse_async.to_dict(tmp_path / "missing.tmx"),
        quick_async.tmx_to_json(tmp_path / "missing.tmx", target),
        quick_async.tmx_to_xliff("missing.tmx", str(target)),
        quick_async.csv_to_xliff("missing.csv", str(target)),
        quick_async.xliff_from_json("missing.json", target),
        quick_async.tmx_from_json("missing.json", target),
    ):
        assert asyncio.iscoroutine(coroutine)
        coroutine.close()
    assert importers.calls == [] and list(tmp_path.iterdir()) == []


@pytest.mark.parametrize(
    ("function", "callee"),
    [
        (quick.tmx_to_csv, "convert_tmx_to_csv"),
        (quick.tmx_to_tmx, "convert_tmx_to_tmx"),
        (quick.tmx_to_xliff, "convert_tmx_to_xliff"),
    ],
)
def test_tmx_conversions_hand_on_their_languages(importers, function, callee):
    assert function("a.tmx", "b") is importers.result
    assert function("a.tmx", "b", source_language="en", target_language="de") is importers.result
    assert importers.calls == [
        (callee, ("a.tmx", "b"), {"source_language": None, "target_language": None}),
        (callee, ("a.tmx", "b"), {"source_language": "en", "target_language": "de"}),
    ]


@pytest.mark.parametrize(
    ("function", "callee"),
    [
        (quick.csv_to_xliff, "convert_csv_to_xliff"),
        (quick.xlsx_to_xliff, "convert_xlsx_to_xliff"),
    ],
)
def test_tabular_conversions_return_none(importers, function, callee):
    assert function("a", "b") is None
    assert function("a", "b", source_locale="en", target_locale="de", progress=False) is None
    assert importers.calls == [
        (callee, ("a", "b"), {"source_locale": "", "target_locale": None, "progress": True}),
        (callee, ("a", "b"), {"source_locale": "en", "target_locale": "de", "progress": False}),
    ]


@pytest.mark.asyncio
async def test_async_tabular_conversions_run_in_a_worker(importers):
    assert await quick_async.csv_to_xliff("a", "b", source_locale="en") is None
    assert await quick_async.xlsx_to_xliff("a", "b", progress=False) is None
    assert importers.calls == [
        (
            "convert_csv_to_xliff",
            ("a", "b"),
            {"source_locale": "en", "target_locale": None, "progress": True},
        ),
        (
            "convert_xlsx_to_xliff",
            ("a", "b"),
            {"source_locale": "", "target_locale": None, "progress": False},
        ),
    ]


@pytest.fixture
def exporters(monkeypatch):
    return _stand_ins.install(monkeypatch, "movra.exporters")


@pytest.mark.asyncio
async def test_json_conversions_through_the_exporter_facade(exporters):
    assert quick.xliff_from_json(Path("a.json"), "b.xlf") is None
    assert quick.tmx_from_json("a.json", Path("b.tmx")) is None
    assert exporters.calls == [
        ("export_xliff_from_json", (Path("a.json"), "b.xlf"), {}),
        ("export_tmx_from_json", ("a.json", Path("b.tmx")), {}),
    ]


@pytest.mark.asyncio
async def test_async_xliff_from_json_awaits_the_exporter(monkeypatch):
    calls = []

    async def export_xliff_from_json_async(*args, **kwargs):
        calls.append((args, kwargs))
        return "ignored"

    facade = types.ModuleType("movra.exporters")
    facade.export_xliff_from_json_async = export_xliff_from_json_async
    monkeypatch.setitem(sys.modules, "movra.exporters", facade)
    assert await quick_async.xliff_from_json("a.json", Path("b.xlf")) is None
    assert calls == [(("a.json", Path("b.xlf")), {})]


@pytest.mark.asyncio
async def test_row_fields_with_the_row_projection(tmp_path):
    missing = tmp_path / "missing.tmx"
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        stream.to_dict(missing, fields=["source", DictField.SOURCE])
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        parse.to_dict(missing, fields=("source", "source"))
    # A bad field is the call's error; a missing file is the first row's.
    rows = stream.to_dict(missing, strings="raw")
    bridge = stream_async.to_dict(missing, fields=["source", "source"])
    with pytest.raises(ValueError, match="^duplicate dictionary field: "):
        await bridge.__anext__()
    with pytest.raises(ValueError, match="^duplicate dictionary field: "):
        await parse_async.to_dict(missing, fields=["target", "target"])
    rows.close()
    assert list(tmp_path.iterdir()) == []


_PO = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "One"\nmsgstr "Eins"\n'
_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4"><header srclang="en" '
    'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" '
    'creationtoolversion="1"/><body><tu tuid="1"><tuv xml:lang="en"><seg>One</seg></tuv>'
    '<tuv xml:lang="de"><seg>Eins</seg></tuv></tu></body></tmx>\n'
)


async def _collect(bridge):
    return [item async for item in bridge]


@pytest.mark.parametrize(
    "read",
    [
        pytest.param(lambda path: parse.po(path, progress=False), id="parse.po"),
        pytest.param(parse.file, id="parse.file"),
        pytest.param(lambda path: list(stream.po(path).items), id="stream.po"),
        pytest.param(lambda path: asyncio.run(_collect(stream_async.po(path))), id="async"),
    ],
)
def test_a_path_object_reads_as_its_text(tmp_path, read):
    path = tmp_path / "a.po"
    path.write_text(_PO, encoding="utf-8")
    assert read(path) == read(str(path))


def test_conversion_between_path_objects(tmp_path):
    (tmp_path / "a.tmx").write_text(_TMX, encoding="utf-8")
    quick.tmx_to_xliff(tmp_path / "a.tmx", tmp_path / "object.xlf")
    quick.tmx_to_xliff(str(tmp_path / "a.tmx"), str(tmp_path / "text.xlf"))
    asyncio.run(quick_async.tmx_to_xliff(tmp_path / "a.tmx", tmp_path / "async.xlf"))
    written = (tmp_path / "text.xlf").read_bytes()
    assert b"Eins" in written
    assert (tmp_path / "object.xlf").read_bytes() == written
    assert (tmp_path / "async.xlf").read_bytes() == written
