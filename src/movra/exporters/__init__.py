"""Writers of every output format, gathered in one place.

Loading the package binds the public exporters and regenerators of every format
module, and the Office types, under their own names, and defines three
namespaces: `write` (one blocking operation per output format), `async_` (their
asynchronous twins) and `from_json` (exports whose input is a native JSON
document file). The operations check their arguments and call one exporter with
every argument; the exporter prepares the document and writes the output.

Staged: a module that is not part of this build yet is bound at the first access
of one of its names, which raises that module's import error; the operations
that reach it look their exporter up when they run.
"""

from __future__ import annotations

import importlib
import importlib.util
import inspect
import os
import sys
from collections.abc import Coroutine
from typing import Any

import movra._arguments as _args
from movra.data.structure import BaseStructure, StreamingStructure

__all__ = [
    "async_",
    "export_csv",
    "export_csv_async",
    "export_docx",
    "export_docx_async",
    "export_html",
    "export_html_async",
    "export_idml",
    "export_idml_async",
    "export_json_i18n",
    "export_json_i18n_async",
    "export_movra",
    "export_movra_async",
    "export_po",
    "export_po_async",
    "export_pptx",
    "export_pptx_async",
    "export_tmx",
    "export_tmx_async",
    "export_tmx_from_json",
    "export_xliff",
    "export_xliff_async",
    "export_xliff_from_json",
    "export_xliff_from_json_async",
    "export_xliff_targets",
    "export_xliff_targets_async",
    "export_xlsx",
    "export_xlsx_async",
    "from_json",
    "regen_csv",
    "regen_csv_async",
    "regen_docx",
    "regen_docx_async",
    "regen_html",
    "regen_html_async",
    "regen_idml",
    "regen_idml_async",
    "regen_json_i18n",
    "regen_json_i18n_async",
    "regen_po",
    "regen_po_async",
    "regen_pptx",
    "regen_pptx_async",
    "regen_tmx",
    "regen_tmx_async",
    "regen_xliff",
    "regen_xliff_async",
    "regen_xlsx",
    "regen_xlsx_async",
    "write",
]

# The names each module provides, bound module by module in this order.
_HOMES: dict[str, tuple[str, ...]] = {
    "movra.exporters.csv": ("export_csv", "export_csv_async"),
    "movra.exporters.docx": ("export_docx", "export_docx_async"),
    "movra.exporters.html": ("export_html", "export_html_async"),
    "movra.exporters.idml": ("export_idml", "export_idml_async"),
    "movra.exporters.json_i18n": ("export_json_i18n", "export_json_i18n_async"),
    "movra.exporters.movra": ("export_movra", "export_movra_async"),
    "movra.exporters.po": ("export_po", "export_po_async"),
    "movra.exporters.pptx": ("export_pptx", "export_pptx_async"),
    "movra.exporters.regen": tuple(
        f"regen_{fmt}{suffix}"
        for fmt in (
            "csv",
            "docx",
            "html",
            "idml",
            "json_i18n",
            "po",
            "pptx",
            "tmx",
            "xliff",
            "xlsx",
        )
        for suffix in ("", "_async")
    ),
    "movra.exporters.tmx": ("export_tmx", "export_tmx_async", "export_tmx_from_json"),
    "movra.exporters.xliff": (
        "export_xliff",
        "export_xliff_async",
        "export_xliff_from_json",
        "export_xliff_from_json_async",
        "export_xliff_targets",
        "export_xliff_targets_async",
    ),
    "movra.exporters.xlsx": ("export_xlsx", "export_xlsx_async"),
    "movra.office.models": ("DocumentSource", "OfficeExportResult"),
    "movra.office.options": ("OfficeExportOptions",),
}

_HOME_OF: dict[str, str] = {name: home for home, names in _HOMES.items() for name in names}


def _bind(home: str) -> None:
    module = importlib.import_module(home)
    globals().update({name: getattr(module, name) for name in _HOMES[home]})


def _present(home: str) -> bool:
    module = sys.modules.get(home)
    if module is not None:
        # A module that imports this package while it loads is bound at first access.
        return not getattr(getattr(module, "__spec__", None), "_initializing", False)
    try:
        return importlib.util.find_spec(home) is not None
    except ModuleNotFoundError as exc:
        if exc.name is not None and home.startswith(exc.name + "."):
            return False  # its package is not part of the build
        raise


for _home in _HOMES:
    if _present(_home):
        _bind(_home)
del _home


def __getattr__(name: str) -> Any:
    home = _HOME_OF.get(name)
    if home is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    _bind(home)
    return globals()[name]


def _exporter(name: str) -> Any:
    value = globals().get(name)
    return __getattr__(name) if value is None else value


Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]


async def _await_exporter(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    await _exporter(name)(*args, **kwargs)


async def _await_office_exporter(name: str, kwargs: dict[str, Any]) -> Any:
    return _args.check_office_result(await _exporter(name)(**kwargs))


class write:
    """One blocking operation per output format."""

    @staticmethod
    def csv(
        document: Structure,
        filepath: _Path,
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_tabular_export(
            document,
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        _exporter("export_csv")(
            document=document,
            filepath=filepath,
            header_style=header_style,
            write_header=write_header,
            source_column_name=source_column_name,
            target_column_name=target_column_name,
            include_id=include_id,
            include_status=include_status,
            include_comment=include_comment,
            include_target=include_target,
            column_order=column_order,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def html(
        document: Structure,
        filepath: _Path,
        source_html: Any = None,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        _exporter("export_html")(
            document=document,
            filepath=filepath,
            source_html=source_html,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def idml(
        document: Structure,
        filepath: _Path,
        source_idml: Any,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        _exporter("export_idml")(
            document=document,
            filepath=filepath,
            source_idml=source_idml,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def docx(
        document: Structure,
        filepath: Any,
        source_docx: Any = None,
        *,
        target_locale: str | None = None,
        options: Any = None,
        resolve_placeholders: bool = True,
    ) -> Any:
        _args.check_document(document)
        _args.check_optional_str(target_locale)
        _args.check_office_options(options)
        _args.check_bool(resolve_placeholders)
        return _exporter("export_docx")(
            document=document,
            filepath=filepath,
            source_docx=source_docx,
            target_locale=target_locale,
            options=options,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def json(
        document: Structure,
        filepath: _Path,
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_document(document)
        _args.check_bool(nested)
        _args.check_bool(resolve_placeholders)
        _exporter("export_json_i18n")(
            document=document,
            filepath=filepath,
            nested=nested,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def json_i18n(
        document: Structure,
        filepath: _Path,
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_document(document)
        _args.check_bool(nested)
        _args.check_bool(resolve_placeholders)
        _exporter("export_json_i18n")(
            document=document,
            filepath=filepath,
            nested=nested,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def movra(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        _exporter("export_movra")(
            document=document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    @staticmethod
    def po(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        _exporter("export_po")(
            document=document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    @staticmethod
    def pptx(
        document: Structure,
        filepath: Any,
        source_pptx: Any = None,
        *,
        target_locale: str | None = None,
        options: Any = None,
        resolve_placeholders: bool = True,
    ) -> Any:
        _args.check_document(document)
        _args.check_optional_str(target_locale)
        _args.check_office_options(options)
        _args.check_bool(resolve_placeholders)
        return _exporter("export_pptx")(
            document=document,
            filepath=filepath,
            source_pptx=source_pptx,
            target_locale=target_locale,
            options=options,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def tmx(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        _exporter("export_tmx")(
            document=document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    @staticmethod
    def xliff(
        document: Structure,
        filepath: _Path,
        *,
        group_by_resource: bool | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_document(document)
        _args.check_optional_bool(group_by_resource)
        _args.check_bool(resolve_placeholders)
        _exporter("export_xliff")(
            document=document,
            filepath=filepath,
            group_by_resource=group_by_resource,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def xliff_targets(
        documents: dict[str, BaseStructure],
        filepath: _Path,
        *,
        group_by_resource: bool | None = None,
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_dict(documents)
        _args.check_optional_bool(group_by_resource)
        _args.check_bool(resolve_placeholders)
        _exporter("export_xliff_targets")(
            documents=documents,
            filepath=filepath,
            group_by_resource=group_by_resource,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def xlsx(
        document: Structure,
        filepath: _Path,
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> None:
        _args.check_tabular_export(
            document,
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        _exporter("export_xlsx")(
            document=document,
            filepath=filepath,
            header_style=header_style,
            write_header=write_header,
            source_column_name=source_column_name,
            target_column_name=target_column_name,
            include_id=include_id,
            include_status=include_status,
            include_comment=include_comment,
            include_target=include_target,
            column_order=column_order,
            resolve_placeholders=resolve_placeholders,
        )


class async_:
    """The asynchronous twin of each `write` operation.

    A call checks the arguments and returns an awaitable that does nothing until the
    event loop first resumes it; then it awaits the format's asynchronous exporter.
    """

    @staticmethod
    @inspect.markcoroutinefunction
    def csv(
        document: Structure,
        filepath: _Path,
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_tabular_export(
            document,
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        return _await_exporter(
            "export_csv_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "header_style": header_style,
                "write_header": write_header,
                "source_column_name": source_column_name,
                "target_column_name": target_column_name,
                "include_id": include_id,
                "include_status": include_status,
                "include_comment": include_comment,
                "include_target": include_target,
                "column_order": column_order,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def html(
        document: Structure,
        filepath: _Path,
        source_html: Any = None,
        *,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_html_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "source_html": source_html,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def idml(
        document: Structure,
        filepath: _Path,
        source_idml: Any,
        *,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_idml_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "source_idml": source_idml,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def docx(
        document: Structure,
        filepath: Any,
        source_docx: Any = None,
        *,
        target_locale: str | None = None,
        options: Any = None,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, Any]:
        _args.check_document(document)
        _args.check_optional_str(target_locale)
        _args.check_office_options(options)
        _args.check_bool(resolve_placeholders)
        return _await_office_exporter(
            "export_docx_async",
            {
                "document": document,
                "filepath": filepath,
                "source_docx": source_docx,
                "target_locale": target_locale,
                "options": options,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def json(
        document: Structure,
        filepath: _Path,
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(nested)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_json_i18n_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "nested": nested,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def json_i18n(
        document: Structure,
        filepath: _Path,
        nested: bool = True,
        *,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(nested)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_json_i18n_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "nested": nested,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def movra(
        document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_movra_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def po(
        document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_po_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def pptx(
        document: Structure,
        filepath: Any,
        source_pptx: Any = None,
        *,
        target_locale: str | None = None,
        options: Any = None,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, Any]:
        _args.check_document(document)
        _args.check_optional_str(target_locale)
        _args.check_office_options(options)
        _args.check_bool(resolve_placeholders)
        return _await_office_exporter(
            "export_pptx_async",
            {
                "document": document,
                "filepath": filepath,
                "source_pptx": source_pptx,
                "target_locale": target_locale,
                "options": options,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def tmx(
        document: Structure, filepath: _Path, *, resolve_placeholders: bool = True
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_tmx_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def xliff(
        document: Structure,
        filepath: _Path,
        *,
        group_by_resource: bool | None = None,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_document(document)
        _args.check_optional_bool(group_by_resource)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_xliff_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "group_by_resource": group_by_resource,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def xliff_targets(
        documents: dict[str, BaseStructure],
        filepath: _Path,
        *,
        group_by_resource: bool | None = None,
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_dict(documents)
        _args.check_optional_bool(group_by_resource)
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_xliff_targets_async",
            (),
            {
                "documents": documents,
                "filepath": filepath,
                "group_by_resource": group_by_resource,
                "resolve_placeholders": resolve_placeholders,
            },
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def xlsx(
        document: Structure,
        filepath: _Path,
        *,
        header_style: str = "generic",
        write_header: bool = True,
        source_column_name: str = "",
        target_column_name: str = "",
        include_id: bool = True,
        include_status: bool = True,
        include_comment: bool = True,
        include_target: bool = True,
        column_order: tuple[str, ...] = (),
        resolve_placeholders: bool = True,
    ) -> Coroutine[Any, Any, None]:
        _args.check_tabular_export(
            document,
            header_style,
            write_header,
            source_column_name,
            target_column_name,
            include_id,
            include_status,
            include_comment,
            include_target,
            column_order,
            resolve_placeholders,
        )
        return _await_exporter(
            "export_xlsx_async",
            (),
            {
                "document": document,
                "filepath": filepath,
                "header_style": header_style,
                "write_header": write_header,
                "source_column_name": source_column_name,
                "target_column_name": target_column_name,
                "include_id": include_id,
                "include_status": include_status,
                "include_comment": include_comment,
                "include_target": include_target,
                "column_order": column_order,
                "resolve_placeholders": resolve_placeholders,
            },
        )


class from_json:
    """Exports whose input is a native JSON document file, read one unit at a time."""

    @staticmethod
    def tmx(source_json: _Path, target_tmx: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_bool(resolve_placeholders)
        _exporter("export_tmx_from_json")(
            source_json=source_json,
            target_tmx=target_tmx,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def xliff(
        source_json: _Path, target_xliff: _Path, *, resolve_placeholders: bool = True
    ) -> None:
        _args.check_bool(resolve_placeholders)
        _exporter("export_xliff_from_json")(
            source_json=source_json,
            target_xliff=target_xliff,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    @inspect.markcoroutinefunction
    def xliff_async(
        source_json: _Path, target_xliff: _Path, *, resolve_placeholders: bool = True
    ) -> Coroutine[Any, Any, None]:
        _args.check_bool(resolve_placeholders)
        return _await_exporter(
            "export_xliff_from_json_async",
            (source_json, target_xliff),
            {"resolve_placeholders": resolve_placeholders},
        )
