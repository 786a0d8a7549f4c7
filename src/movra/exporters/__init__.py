"""Writers of every output format, gathered in one place.

Loading the package binds the public exporters and regenerators of every format
module, and the Office types, under their own names, and defines three
namespaces: `write` (one blocking operation per output format), `async_` (their
asynchronous twins) and `from_json` (exports whose input is a native JSON
document file). The operations check their arguments and call one exporter with
every argument; the exporter prepares the document and writes the output.
"""

from __future__ import annotations

import inspect
import os
from collections.abc import Callable, Coroutine
from typing import Any

import movra._arguments as _args
from movra.data.structure import BaseStructure, StreamingStructure
from movra.exporters.csv import export_csv, export_csv_async
from movra.exporters.docx import export_docx, export_docx_async
from movra.exporters.html import export_html, export_html_async
from movra.exporters.idml import export_idml, export_idml_async
from movra.exporters.json_i18n import export_json_i18n, export_json_i18n_async
from movra.exporters.movra import export_movra, export_movra_async
from movra.exporters.po import export_po, export_po_async
from movra.exporters.pptx import export_pptx, export_pptx_async
from movra.exporters.regen import (
    regen_csv,
    regen_csv_async,
    regen_docx,
    regen_docx_async,
    regen_html,
    regen_html_async,
    regen_idml,
    regen_idml_async,
    regen_json_i18n,
    regen_json_i18n_async,
    regen_po,
    regen_po_async,
    regen_pptx,
    regen_pptx_async,
    regen_tmx,
    regen_tmx_async,
    regen_xliff,
    regen_xliff_async,
    regen_xlsx,
    regen_xlsx_async,
)
from movra.exporters.tmx import export_tmx, export_tmx_async, export_tmx_from_json
from movra.exporters.xliff import (
    export_xliff,
    export_xliff_async,
    export_xliff_from_json,
    export_xliff_from_json_async,
    export_xliff_targets,
    export_xliff_targets_async,
)
from movra.exporters.xlsx import export_xlsx, export_xlsx_async
from movra.office.models import DocumentSource, OfficeExportResult  # noqa: F401  bound, not listed
from movra.office.options import OfficeExportOptions  # noqa: F401  bound, not listed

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

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]


async def _await_exporter(
    exporter: Callable[..., Any], args: tuple[Any, ...], kwargs: dict[str, Any]
) -> None:
    await exporter(*args, **kwargs)


async def _await_office_exporter(exporter: Callable[..., Any], kwargs: dict[str, Any]) -> Any:
    return _args.check_office_result(await exporter(**kwargs))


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
        export_csv(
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
        export_html(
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
        export_idml(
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
        return export_docx(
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
        export_json_i18n(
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
        export_json_i18n(
            document=document,
            filepath=filepath,
            nested=nested,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def movra(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        export_movra(
            document=document, filepath=filepath, resolve_placeholders=resolve_placeholders
        )

    @staticmethod
    def po(document: Structure, filepath: _Path, *, resolve_placeholders: bool = True) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        export_po(document=document, filepath=filepath, resolve_placeholders=resolve_placeholders)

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
        return export_pptx(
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
        export_tmx(document=document, filepath=filepath, resolve_placeholders=resolve_placeholders)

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
        export_xliff(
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
        export_xliff_targets(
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
        export_xlsx(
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
            export_csv_async,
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
            export_html_async,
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
            export_idml_async,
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
            export_docx_async,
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
            export_json_i18n_async,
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
            export_json_i18n_async,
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
            export_movra_async,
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
            export_po_async,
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
            export_pptx_async,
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
            export_tmx_async,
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
            export_xliff_async,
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
            export_xliff_targets_async,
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
            export_xlsx_async,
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
        export_tmx_from_json(
            source_json=source_json,
            target_tmx=target_tmx,
            resolve_placeholders=resolve_placeholders,
        )

    @staticmethod
    def xliff(
        source_json: _Path, target_xliff: _Path, *, resolve_placeholders: bool = True
    ) -> None:
        _args.check_bool(resolve_placeholders)
        export_xliff_from_json(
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
            export_xliff_from_json_async,
            (source_json, target_xliff),
            {"resolve_placeholders": resolve_placeholders},
        )
