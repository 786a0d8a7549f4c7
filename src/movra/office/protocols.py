"""The structural interface of an Office backend (the worker's wire frames are in ``protocol``)."""

from __future__ import annotations

from collections.abc import AsyncIterator, Iterator
from typing import Any, Protocol

from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.office.models import DocumentSink, DocumentSource, OfficeExportResult
from movra.office.options import OfficeExportOptions, OfficeImportOptions
from movra.types.content import TagSyntax, UnsupportedTagPolicy

__all__ = ["ExtractItem", "OfficeBackendProtocol"]

ExtractItem = tuple[str, Data]


class OfficeBackendProtocol(Protocol):
    """What an Office backend offers: three reads, a whole import and reinsertion."""

    def extract(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        *,
        include_tags: bool = ...,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = ...,
        inline_placeholders: bool = ...,
        placeholder_syntaxes: Any = ...,
    ) -> Iterator[ExtractItem]: ...

    def stream(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        progress: bool = ...,
        *,
        include_tags: bool = ...,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = ...,
        inline_placeholders: bool = ...,
        placeholder_syntaxes: Any = ...,
    ) -> StreamingStructure: ...

    def extract_async(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        *,
        include_tags: bool = ...,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = ...,
        inline_placeholders: bool = ...,
        placeholder_syntaxes: Any = ...,
    ) -> AsyncIterator[ExtractItem]: ...

    def import_document(
        self,
        source: DocumentSource,
        file_format: str,
        source_locale: str,
        target_locale: str | None,
        options: OfficeImportOptions | None = None,
        progress: bool = ...,
        *,
        include_tags: bool = ...,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = ...,
        inline_placeholders: bool = ...,
        placeholder_syntaxes: Any = ...,
    ) -> BaseStructure: ...

    def reinsert(
        self,
        document: BaseStructure | StreamingStructure,
        output: DocumentSink,
        file_format: str,
        source_document: DocumentSource | None = None,
        target_locale: str | None = None,
        options: OfficeExportOptions | None = None,
        *,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult: ...
