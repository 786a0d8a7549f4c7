"""The document wrapper `Movra`: one object over one whole document in memory.

`Movra` parses a file, or a byte string through a private temporary file, writes
its document in the format the target's suffix names (the native JSON document for
".json" unless the document came from JSON i18n, and for a path without a suffix;
a suffix it has no writer for is refused), is a container of its units by id, steps
through them in document order, selects them, and finds the units that match a
source text best. Its class conversions turn any input file into JSON Lines.

Everything runs on the caller's thread. The document is held by reference, never
copied; the id list and the match indexes are filled lazily and checked against
the document before every use, so one object is used by one thread at a time.
Parsing goes through `movra.parse.file` and writing through `movra.parse.write`,
both looked up at each call.
"""

from __future__ import annotations

import asyncio
import difflib
import enum
import inspect
import itertools
import json
import numbers
import os
from collections import Counter
from collections.abc import Callable, Coroutine, Iterable, Iterator, Mapping, Sequence
from pathlib import Path, PurePath
from typing import TYPE_CHECKING, Any

import movra.io.stream_json as _stream_json
import movra.parse as _parse
from movra import _arguments as _args
from movra.compat import deferred_imports, record_fields, record_to_dict
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData
from movra.export_projection import prepare_export_data
from movra.format_detection import MovraInputFormat, detect_format_from_bytes
from movra.io.atomic import atomic_output_path
from movra.placeholders import CanonicalPlaceholderText, canonicalize, reform
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from movra.types.match import MatchResult

if TYPE_CHECKING:
    from movra.data.structure import RegenProxy
    from movra.io.stream_json import MovraJsonContext
    from movra.office.models import OfficeExportResult

__all__ = ["MatchResult", "Movra"]

_PathArg = str | os.PathLike[str]
TagSignature = Sequence[tuple[str, str | None]]
Item = tuple[str, Data]

_DOCUMENT = "movra.data.structure.BaseStructure"
_PATH = "str or os.PathLike"
_TAG_SIGNATURE = "sequence of (str, str or None) pairs or None"

_IDML_SOURCE_MISSING = (
    "Original IDML file path not found in document extensions. "
    "Cannot export IDML without source IDML."
)
_LIMIT_TOO_LOW = "limit must be at least 1"
_NO_WRITER = "No writer for the suffix {suffix!r} of {path}; the suffixes written are {known}"
_UNKNOWN_LOCALE = "The document has no target locale {locale!r}; its target locales are {known}"

# Every suffix `output` writes; a path without one is written as the native JSON document.
_OUTPUT_SUFFIXES = (
    ".csv",
    ".docx",
    ".htm",
    ".html",
    ".idml",
    ".json",
    ".movra",
    ".po",
    ".pot",
    ".pptx",
    ".tmx",
    ".xlf",
    ".xliff",
    ".xlsx",
)
_THRESHOLD_RANGE = "threshold must be between 0.0 and 1.0"

_PARSE_BYTES_PREFIX = "movra-parse-bytes-"
_PAYLOAD_STEM = "payload"

# The temporary file's suffix for each detected format: the file readers decide by it.
_PAYLOAD_SUFFIXES: dict[MovraInputFormat, str] = {
    MovraInputFormat.MOVRA: ".movra",
    MovraInputFormat.MOVRA_JSON: ".json",
    MovraInputFormat.TMX: ".tmx",
    MovraInputFormat.XLIFF: ".xliff",
    MovraInputFormat.CSV: ".csv",
    MovraInputFormat.XLSX: ".xlsx",
    MovraInputFormat.DOCX: ".docx",
    MovraInputFormat.PPTX: ".pptx",
    MovraInputFormat.HTML: ".html",
    MovraInputFormat.PO: ".po",
    MovraInputFormat.JSON_I18N: ".json",
    MovraInputFormat.IDML: ".idml",
}

# A source path taken from a document must name a file of the writer's own format.
_HTML_SUFFIXES = (".html", ".htm")
_IDML_SUFFIXES = (".idml",)
_DOCX_SUFFIXES = (".docx",)
_PPTX_SUFFIXES = (".pptx",)

# The records `where` walks into by field name.
_MODEL_RECORDS = (
    Data,
    TargetData,
    Plural,
    Meta,
    Comment,
    Origin,
    Tags,
    TargetTags,
    TextPart,
    CodePart,
    TieData,
    AdjacentContext,
)

_SPACE = " "
_MARKER = "\x1f"  # delimits the canonical placeholder markers; whitespace to str.split


class Movra:
    """One parsed document with navigation, filters, in-document matching and output.

    Parameters
    ----------
    document : BaseStructure
        The whole document to wrap; it stays the caller's own, not copied.

    Raises
    ------
    TypeError
        ``document`` is no `BaseStructure` (a streamed document is refused).
    """

    __slots__ = (
        "_document",
        "_ids",
        "_positions",
        "_source_index",
        "_normalized_sources",
        "_token_index",
        "_match_source_snapshot",
    )

    _FIELDS = (
        "document",
        "_ids",
        "_positions",
        "_source_index",
        "_normalized_sources",
        "_token_index",
        "_match_source_snapshot",
    )

    __hash__ = None  # type: ignore[assignment]

    def __init__(self, document: BaseStructure) -> None:
        self.document = document
        self._ids: list[str] | None = None
        self._positions: dict[str, int] | None = None
        self._source_index: dict[str, list[str]] | None = None
        self._normalized_sources: dict[str, str] | None = None
        self._token_index: dict[str, list[str]] | None = None
        self._match_source_snapshot: list[str] | None = None

    @property
    def document(self) -> BaseStructure:
        """The wrapped document; only another whole document may replace it."""
        return self._document

    @document.setter
    def document(self, value: BaseStructure) -> None:
        if not isinstance(value, BaseStructure):
            raise _args.kind_error(_DOCUMENT, value)
        self._document = value

    @document.deleter
    def document(self) -> None:
        raise AttributeError("the document of a Movra object cannot be removed")

    # -- construction -------------------------------------------------------

    @classmethod
    def parse(
        cls,
        filepath: _PathArg,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Movra:
        """The file at ``filepath``, read whole by its detected format.

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to read.
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        Movra
            A new object over the whole document read.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            A file that is not valid in its format, naming the file.
        OSError
            The file cannot be read.
        """
        text = _path_text(filepath)
        _check_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        document = _parse.file(
            text,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        return cls(document)

    @classmethod
    def parse_bytes(
        cls,
        data: bytes,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Movra:
        """A byte string, detected by its content and read through a private temporary file.

        The file is written under "payload" and the suffix of the detected format, in a
        directory of its own that is removed on every exit.

        Parameters
        ----------
        data : bytes
            The file's content.
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        Movra
            A new object over the whole document read.

        Raises
        ------
        TypeError
            ``data`` is no `bytes`, or another argument of the wrong kind.
        ValueError
            Content that is not valid in its detected format.
        """
        import shutil

        if not isinstance(data, bytes):
            raise _args.kind_error("bytes", data)
        _check_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        suffix = _PAYLOAD_SUFFIXES[detect_format_from_bytes(data)]
        from movra.io.leftovers import spool_directory

        directory = spool_directory(_PARSE_BYTES_PREFIX)
        try:
            payload = os.path.join(directory, _PAYLOAD_STEM + suffix)
            with open(payload, "xb") as stream:
                stream.write(data)
            return cls.parse(
                payload,
                include_tags=include_tags,
                tag_syntax=tag_syntax,
                unsupported_tags=unsupported_tags,
                runtime_placeholders=runtime_placeholders,
                inline_placeholders=inline_placeholders,
                placeholder_syntaxes=placeholder_syntaxes,
            )
        finally:
            shutil.rmtree(directory)

    @classmethod
    def from_document(cls, document: BaseStructure) -> Movra:
        """A new object over ``document``; the same as calling the class.

        Parameters
        ----------
        document : BaseStructure
            The whole document to wrap.

        Returns
        -------
        Movra
            A new object over ``document``.

        Raises
        ------
        TypeError
            ``document`` is no `BaseStructure`.
        """
        return cls(document)

    # -- JSON Lines ---------------------------------------------------------

    @classmethod
    def to_json(
        cls,
        filepath: _PathArg,
        output: _PathArg,
        context: Iterable[MovraJsonContext | str] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Path:
        """The same as `to_jsonl`: it writes JSON Lines too.

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to read.
        output : str or os.PathLike
            The file to write; without a suffix, a directory that receives the input's stem and ".jsonl".
        context : iterable of MovraJsonContext or str, or None, default None
            The unit fields each record carries besides its id, in this order; None: "source" and "target".
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            A file that is not valid in its format, naming the file.
        OSError
            The file cannot be read.
        RuntimeError
            Called on a thread whose event loop is running.
        """
        return cls.to_jsonl(
            filepath,
            output,
            context,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    @classmethod
    def to_jsonl(
        cls,
        filepath: _PathArg,
        output: _PathArg,
        context: Iterable[MovraJsonContext | str] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Path:
        """Convert any input file into JSON Lines on an event loop of its own; return the path.

        Refused with RuntimeError on a thread whose event loop is running, before
        anything is read: await `to_jsonl_async` there instead.

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to read.
        output : str or os.PathLike
            The file to write; without a suffix, a directory that receives the input's stem and ".jsonl".
        context : iterable of MovraJsonContext or str, or None, default None
            The unit fields each record carries besides its id, in this order; None: "source" and "target".
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        pathlib.Path
            The path written.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            A file that is not valid in its format, naming the file.
        OSError
            The file cannot be read.
        RuntimeError
            Called on a thread whose event loop is running.
        """
        coroutine = cls.to_jsonl_async(
            filepath,
            output,
            context,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )
        try:
            return asyncio.run(coroutine)
        finally:
            # Refused inside a running loop, the coroutine never ran: closing it drops it.
            coroutine.close()

    @classmethod
    @inspect.markcoroutinefunction
    def to_json_async(
        cls,
        filepath: _PathArg,
        output: _PathArg,
        context: Iterable[MovraJsonContext | str] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Coroutine[Any, Any, Path]:
        """The same as `to_jsonl_async`.

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to read.
        output : str or os.PathLike
            The file to write; without a suffix, a directory that receives the input's stem and ".jsonl".
        context : iterable of MovraJsonContext or str, or None, default None
            The unit fields each record carries besides its id, in this order; None: "source" and "target".
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        Coroutine
            To await; it resolves to the path written.

        Raises
        ------
        TypeError
            A projection option of the wrong kind, at the call.
        """
        return cls.to_jsonl_async(
            filepath,
            output,
            context,
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    @classmethod
    @inspect.markcoroutinefunction
    def to_jsonl_async(
        cls,
        filepath: _PathArg,
        output: _PathArg,
        context: Iterable[MovraJsonContext | str] | None = None,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Coroutine[Any, Any, Path]:
        """Convert any input file into JSON Lines; awaiting gives the path written.

        The projection options are checked at the call. ``output`` with a suffix is
        the file, without one a directory that receives the input's stem and ".jsonl".

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to read.
        output : str or os.PathLike
            The file to write; without a suffix, a directory that receives the input's stem and ".jsonl".
        context : iterable of MovraJsonContext or str, or None, default None
            The unit fields each record carries besides its id, in this order; None: "source" and "target".
        include_tags : bool, default False
            Render the units' inline tags into ``tag_syntax``; False leaves them as the reader made them.
        tag_syntax : TagSyntax, default TagSyntax.NATIVE
            The inline-markup dialect the tags are rendered into when ``include_tags`` is True.
        unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
            What rendering does with a code ``tag_syntax`` cannot hold: raise, keep a placeholder, or drop it.
        runtime_placeholders : bool, default True
            Project the runtime placeholders of the texts ('%d', '{0}', ...) into inline codes.
        inline_placeholders : bool, default True
            Project the inline codes of the texts into projection tokens as well.
        placeholder_syntaxes : iterable of PlaceholderSyntax or str, or None, default None
            Extra placeholder syntaxes to detect; None uses the defaults.

        Returns
        -------
        Coroutine
            To await; it resolves to the path written.

        Raises
        ------
        TypeError
            A projection option of the wrong kind, at the call.
        """
        _check_projection(
            include_tags, tag_syntax, unsupported_tags, runtime_placeholders, inline_placeholders
        )
        return _write_jsonl(
            filepath,
            output,
            context,
            include_tags,
            tag_syntax,
            unsupported_tags,
            runtime_placeholders,
            inline_placeholders,
            placeholder_syntaxes,
        )

    # -- output -------------------------------------------------------------

    def output(
        self,
        filepath: _PathArg,
        target_locale: str | None = None,
        *,
        resolve_placeholders: bool = True,
    ) -> OfficeExportResult | None:
        """Write the document in the format the lower-cased suffix of ``filepath`` names.

        ``target_locale`` writes that one translation of a document with several, as
        the single-file writers (PO, HTML, IDML) need; the Office writers are handed
        it. A ".json" target of a document read from JSON i18n is written as JSON
        i18n, every other ".json" target and a path without a suffix as the native
        JSON document. A suffix with no writer is refused before anything is written;
        missing parent directories are created first. A DOCX or PPTX target returns
        the Office writer's result, with its warnings; the others return none.

        Parameters
        ----------
        filepath : str or os.PathLike
            The file to write; its suffix picks the writer.
        target_locale : str or None, default None
            The one target locale to write of a document with several; None writes the document as it is.
        resolve_placeholders : bool, default True
            Write projected placeholders back as their original text; False writes them as literal text.

        Returns
        -------
        OfficeExportResult or None
            The Office writer's result for a DOCX or PPTX target; None for the others.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        ValueError
            A suffix with no writer, before anything is written; or what the chosen writer refuses.
        OSError
            The file cannot be written.
        """
        path = Path(_path_text(filepath))
        _args.check_optional_str(target_locale)
        _args.check_bool(resolve_placeholders)
        suffix = PurePath(path).suffix.lower()
        if suffix and suffix not in _OUTPUT_SUFFIXES:
            raise ValueError(
                _NO_WRITER.format(
                    suffix=suffix, path=os.fspath(path), known=", ".join(_OUTPUT_SUFFIXES)
                )
            )
        whole = self._document
        document = whole if target_locale is None else _one_target(whole, target_locale)
        path.parent.mkdir(parents=True, exist_ok=True)
        write = _parse.write
        if suffix == ".movra":
            write.movra(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix == ".tmx":
            write.tmx(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix in (".xlf", ".xliff"):
            write.xliff(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix == ".csv":
            write.csv(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix == ".xlsx":
            write.xlsx(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix in _HTML_SUFFIXES:
            source = _own_source(document, "html", "source_html", _HTML_SUFFIXES)
            write.html(document, path, source, resolve_placeholders=resolve_placeholders)
        elif suffix in (".po", ".pot"):
            write.po(document, path, resolve_placeholders=resolve_placeholders)
        elif suffix == ".idml":
            source = _own_source(document, "idml", "source_idml", _IDML_SUFFIXES, required=True)
            assert source is not None  # a required source that is missing raised above
            write.idml(document, path, source, resolve_placeholders=resolve_placeholders)
        elif suffix in (".docx", ".pptx"):
            # The Office writers select the translation themselves.
            office = write.docx if suffix == ".docx" else write.pptx
            key, suffixes = (
                ("source_docx", _DOCX_SUFFIXES)
                if suffix == ".docx"
                else ("source_pptx", _PPTX_SUFFIXES)
            )
            source = _office_source(whole, key, suffixes)
            if target_locale is None:
                return office(whole, path, source, resolve_placeholders=resolve_placeholders)
            return office(
                whole,
                path,
                source,
                target_locale=target_locale,
                resolve_placeholders=resolve_placeholders,
            )
        elif suffix == ".json" and _extension_text(document, "input_format") == "json_i18n":
            write.json_i18n(document, path, resolve_placeholders=resolve_placeholders)
        else:
            wrapper = self if document is whole else type(self)(document)
            wrapper._write_document_json(path, resolve_placeholders=resolve_placeholders)
        return None

    @property
    def regen(self) -> RegenProxy:
        """A new regeneration front over the current document."""
        return self._document.regen

    def _write_document_json(self, path: _PathArg, *, resolve_placeholders: bool) -> None:
        """Write the document as one native JSON document, unit by unit, atomically.

        The header members come first, in the document's field order, then "data"
        with one member per unit, each prepared for export just before it is written.
        """
        target = Path(_path_text(path))
        _args.check_bool(resolve_placeholders)
        document = self._document
        header = [
            (name, getattr(document, name)) for name in record_fields(document) if name != "data"
        ]
        with atomic_output_path(target, "w", encoding="utf-8", newline="\n") as stream:
            stream.write("{\n")
            for position, (name, value) in enumerate(header):
                if position:
                    stream.write(",\n")
                stream.write("  " + _encode(name) + ": " + _encode(value).replace("\n", "\n  "))
            stream.write(',\n  "data": {')
            first = True
            for unit_id, unit in document.data.items():
                if not isinstance(unit_id, str):
                    raise TypeError(f"unit ids must be str; got {_args.type_name(unit_id)}")
                stream.write(("\n    " if first else ",\n    ") + _encode(unit_id) + ": ")
                first = False
                prepared = prepare_export_data(unit, resolve_placeholders=resolve_placeholders)
                stream.write(_encode(record_to_dict(prepared)).replace("\n", "\n    "))
            stream.write("\n  }\n}\n")

    # -- container ----------------------------------------------------------

    def __len__(self) -> int:
        """The number of units."""
        return len(self._document.data)

    def __iter__(self) -> Iterator[str]:
        """The unit ids in document order, as they stand when iteration starts."""
        return iter(self.ids())

    def __getitem__(self, unit_id: str) -> Data:
        """The unit stored under ``unit_id``; KeyError naming the id when there is none.

        Parameters
        ----------
        unit_id : str
            The key of a unit.

        Returns
        -------
        Data
            The unit.

        Raises
        ------
        KeyError
            No unit is stored under ``unit_id``; the message names it.
        """
        _args.check_str(unit_id)
        try:
            return self._document.data[unit_id]
        except KeyError:
            raise KeyError(unit_id) from None

    def __contains__(self, unit_id: object) -> bool:
        """Whether a unit is stored under ``unit_id``; a value that is no text is never one.

        Parameters
        ----------
        unit_id : object
            The key to look up; a value that is no text is never one.

        Returns
        -------
        bool
            Whether a unit is stored under it.
        """
        return isinstance(unit_id, str) and unit_id in self._document.data

    # -- navigation ---------------------------------------------------------

    def unit(self, unit_id: str) -> Data:
        """The unit stored under ``unit_id``; KeyError when there is none.

        Parameters
        ----------
        unit_id : str
            The key of a unit.

        Returns
        -------
        Data
            The unit.

        Raises
        ------
        KeyError
            No unit is stored under ``unit_id``.
        """
        _args.check_str(unit_id)
        return self._document.data[unit_id]

    def target(self, unit_id: str, locale: str) -> TargetData | None:
        """The unit's translation stored under exactly ``locale``, or None.

        Parameters
        ----------
        unit_id : str
            The key of a unit.
        locale : str
            The target locale, compared exactly.

        Returns
        -------
        TargetData or None
            The translation, or None when the unit has none in ``locale``.
        """
        _args.check_str(unit_id)
        _args.check_str(locale)
        return self._document.data[unit_id].targets.get(locale)

    def targets(self, unit_id: str) -> dict[str, TargetData]:
        """A new mapping of the unit's translations by locale (the records are shared).

        Parameters
        ----------
        unit_id : str
            The key of a unit.

        Returns
        -------
        dict of str to TargetData
            A new mapping; the `TargetData` records are the unit's own.
        """
        _args.check_str(unit_id)
        return dict(self._document.data[unit_id].targets)

    def all(self) -> Iterator[Item]:
        """Every (unit id, unit) in document order, read from the live document as pulled."""
        yield from self._document.data.items()

    def ids(self) -> list[str]:
        """A new list of the unit ids in document order."""
        return list(self._ordered_ids())

    def previous(self, unit_id: str) -> Item | None:
        """The unit before ``unit_id``; None for the first unit and for an unknown id.

        Parameters
        ----------
        unit_id : str
            The key of a unit.

        Returns
        -------
        tuple of str and Data, or None
            The (unit id, unit) before it.
        """
        _args.check_str(unit_id)
        position = self._unit_positions().get(unit_id)
        if position is None or position == 0:
            return None
        ids = self._ids
        assert ids is not None
        before = ids[position - 1]
        return before, self._document.data[before]

    def next(self, unit_id: str) -> Item | None:
        """The unit after ``unit_id``; None for the last unit and for an unknown id.

        Parameters
        ----------
        unit_id : str
            The key of a unit.

        Returns
        -------
        tuple of str and Data, or None
            The (unit id, unit) after it.
        """
        _args.check_str(unit_id)
        position = self._unit_positions().get(unit_id)
        ids = self._ids
        assert ids is not None
        if position is None or position + 1 >= len(ids):
            return None
        after = ids[position + 1]
        return after, self._document.data[after]

    def plurals(self) -> Iterator[Item]:
        """The (unit id, unit) pairs whose unit has a plural form, in document order."""
        for unit_id, unit in self._document.data.items():
            if unit.plural is not None:
                yield unit_id, unit

    def filter(self, predicate: Callable[[str, Data], bool]) -> list[str]:
        """The ids of the units for which ``predicate(unit_id, unit)`` returns True.

        Parameters
        ----------
        predicate : callable of (str, Data) to bool
            Called with each unit id and unit, in document order.

        Returns
        -------
        list of str
            The ids it returned True for, in document order.
        """
        if not callable(predicate):
            raise _args.kind_error("callable", predicate)
        selected = []
        for unit_id, unit in self._document.data.items():
            verdict = predicate(unit_id, unit)
            if verdict.__class__ is not bool:
                raise TypeError(
                    f"filter predicate must return bool; got {_args.type_name(verdict)}"
                )
            if verdict:
                selected.append(unit_id)
        return selected

    def where(self, key_path: str, value: Any) -> list[str]:
        """The ids of the units whose values at the dotted ``key_path`` include ``value``.

        Values compare by their text form, so the status member and its text select
        the same units, and so do 3 and "3". A list is walked item by item without
        using up a key; a value that is None is never matched.

        Parameters
        ----------
        key_path : str
            A dotted path into a unit's fields, such as "meta.usage_count" or "status".
        value : object
            The value to look for, compared by its text form.

        Returns
        -------
        list of str
            The ids of the matching units, in document order.
        """
        _args.check_str(key_path)
        expected = _text_form(value)
        selected = []
        for unit_id, unit in self._document.data.items():
            if expected in _values_at_path(unit, key_path.split(".")):
                selected.append(unit_id)
        return selected

    # -- matching -----------------------------------------------------------

    def fuzzy_find(self, source: str, limit: int = 10, threshold: float = 0.0) -> list[MatchResult]:
        """The at most ``limit`` units whose sources match ``source`` best, best first.

        Exact matches (the same canonical match text) come first among equals and are
        exempt from ``threshold``; applicable results (with a usable translation)
        rank above the others whatever their score.

        Parameters
        ----------
        source : str
            The text to look for.
        limit : int, default 10
            The most results to return; at least 1.
        threshold : float, default 0.0
            The least score a result other than an exact match needs, from 0.0 to 1.0.

        Returns
        -------
        list of MatchResult
            The results, best first.

        Raises
        ------
        TypeError
            ``source`` or ``limit`` of the wrong kind.
        ValueError
            ``limit`` below 1 or ``threshold`` outside 0.0 to 1.0.
        """
        _args.check_str(source)
        _check_count(limit)
        if limit < 1:
            raise ValueError(_LIMIT_TOO_LOW)
        if (
            isinstance(threshold, bool)
            or not isinstance(threshold, numbers.Real)
            or not 0.0 <= threshold <= 1.0
        ):
            raise ValueError(_THRESHOLD_RANGE)
        source_index, normalized_sources, _ = self._match_indexes()
        query = _canonical_match_text(source)
        query_text = query.text
        units = self._document.data

        results: list[MatchResult] = []
        applicable = 0
        exact_cap = max(4 * limit, limit + 16)
        for unit_id in source_index.get(query_text, ()):
            exact = _similarity(query_text, query_text)
            found = _evaluate(units[unit_id], unit_id, source, query_text, query_text, exact)
            if found.can_apply:
                results.append(found)
                applicable += 1
                if applicable == limit:
                    return [result for result in results if result.can_apply]
            elif len(results) < exact_cap:
                results.append(found)

        candidates = self._candidate_ids(
            query_text, set(), max(200 * limit, 1000), exclude_source=query_text
        )
        for unit_id in candidates:
            candidate_text = normalized_sources[unit_id]
            score = _similarity(query_text, candidate_text)
            if score >= threshold:
                unit = units[unit_id]
                results.append(_evaluate(unit, unit_id, source, query_text, candidate_text, score))
        results.sort(key=_rank, reverse=True)
        return results[:limit]

    def _candidate_ids(
        self,
        normalized_source: str,
        exclude: set[str] | frozenset[str],
        max_candidates: int,
        exclude_source: str | None = None,
    ) -> list[str]:
        """The units sharing most tokens with ``normalized_source``, at most ``max_candidates``.

        With no shared token the first units of the document stand in. Units in
        ``exclude``, and those whose normalized source is ``exclude_source``, never count.
        """
        _args.check_str(normalized_source)
        if not isinstance(exclude, set | frozenset):
            raise _args.kind_error("set or frozenset", exclude)
        _check_count(max_candidates)
        _args.check_optional_str(exclude_source)
        source_index, normalized_sources, token_index = self._match_indexes()
        # The rarest token is counted first, so among units sharing as many tokens the
        # ones holding rarer tokens come first. A counter keeps that first-counted order.
        holders = sorted(
            (token_index.get(token, ()) for token in _tokens_in_order(normalized_source)),
            key=len,
        )
        counts = Counter(itertools.chain.from_iterable(holders))
        for unit_id in exclude:
            counts.pop(unit_id, None)
        if exclude_source is not None:
            for unit_id in source_index.get(exclude_source, ()):
                counts.pop(unit_id, None)
        if counts:
            # Most shared tokens first; ties stay in first-counted order.
            return [unit_id for unit_id, _ in counts.most_common(max(max_candidates, 0))]
        fallback: list[str] = []
        if max_candidates <= 0:
            return fallback
        for unit_id in self._document.data:
            if unit_id in exclude:
                continue
            if exclude_source is not None and normalized_sources[unit_id] == exclude_source:
                continue
            fallback.append(unit_id)
            if len(fallback) >= max_candidates:
                break
        return fallback

    def match(
        self,
        source: str,
        target_unit_id: str,
        previous_source: str | None = None,
        next_source: str | None = None,
        tag_signature: TagSignature | None = None,
        require_context: bool = False,
        require_tags: bool = False,
    ) -> MatchResult:
        """How well ``source`` matches the unit ``target_unit_id``, read from the document.

        With ``require_context`` the neighbours' sources must match too, with
        ``require_tags`` the tag signature; all agreeing makes an in-context match
        ("ice", score 1.0).

        Parameters
        ----------
        source : str
            The text to match.
        target_unit_id : str
            The key of the unit to match it against.
        previous_source : str or None, default None
            The source before ``source``, compared with the unit's ``previous_context``.
        next_source : str or None, default None
            The source after ``source``, compared with the unit's ``next_context``.
        tag_signature : sequence of (str, str or None) pairs, or None, default None
            (tag kind, pair id) of each of the source's tags in order, compared with the
            unit's source tags.
        require_context : bool, default False
            Require the neighbours' sources to match for an in-context match.
        require_tags : bool, default False
            Require the tag signatures to match for an in-context match.

        Returns
        -------
        MatchResult
            The match, with its score.

        Raises
        ------
        TypeError
            An argument of the wrong kind.
        KeyError
            No unit is stored under ``target_unit_id``.
        """
        return self._match_against_unit(
            source,
            target_unit_id,
            previous_source,
            next_source,
            tag_signature,
            require_context,
            require_tags,
        )

    def _match_against_unit(
        self,
        source: str,
        unit_id: str,
        previous_source: str | None = None,
        next_source: str | None = None,
        tag_signature: TagSignature | None = None,
        require_context: bool = False,
        require_tags: bool = False,
        query_match: Any = None,
        score: float | None = None,
    ) -> MatchResult:
        """Score one unit against a query, comparing the unit's current source."""
        _args.check_str(source)
        _args.check_str(unit_id)
        _args.check_optional_str(previous_source)
        _args.check_optional_str(next_source)
        _check_signature(tag_signature)
        _args.check_bool(require_context)
        _args.check_bool(require_tags)
        _args.check_instance(query_match, CanonicalPlaceholderText, optional=True)
        if score is not None and (isinstance(score, bool) or not isinstance(score, numbers.Real)):
            raise _args.kind_error("float or None", score)
        unit = self._document.data[unit_id]
        query_text = (
            query_match if query_match is not None else _canonical_match_text(source)
        ).text
        candidate_text = _canonical_match_text(unit.source).text
        if score is None:
            score = _similarity(query_text, candidate_text)
        return _evaluate(
            unit,
            unit_id,
            source,
            query_text,
            candidate_text,
            score,
            previous_source,
            next_source,
            tag_signature,
            require_context,
            require_tags,
        )

    # -- caches -------------------------------------------------------------

    def _ordered_ids(self) -> list[str]:
        """The cached id list itself, rebuilt (and the match indexes dropped) when stale."""
        if self._ids is not None and self._ordered_ids_are_current():
            return self._ids
        self._invalidate_match_indexes()
        self._ids = list(self._document.data)
        self._positions = None
        return self._ids

    def _unit_positions(self) -> dict[str, int]:
        """The cached map of unit id to its position in the id list."""
        ids = self._ordered_ids()
        if self._positions is None:
            self._positions = {unit_id: position for position, unit_id in enumerate(ids)}
        return self._positions

    def _match_indexes(
        self,
    ) -> tuple[dict[str, list[str]], dict[str, str], dict[str, list[str]]]:
        """The source, normalized-source and token indexes, rebuilt first when stale.

        A rebuild fills locals and replaces the fields only once every unit is done,
        so a failing canonicalisation leaves every cache as it was.
        """
        source_index = self._source_index
        normalized_sources = self._normalized_sources
        token_index = self._token_index
        if (
            source_index is not None
            and normalized_sources is not None
            and token_index is not None
            and self._match_source_snapshot is not None
            and self._ids is not None
            and self._match_indexes_are_current()
        ):
            return source_index, normalized_sources, token_index
        ids: list[str] = []
        snapshot: list[str] = []
        source_index = {}
        normalized_sources = {}
        token_index = {}
        for unit_id, unit in self._document.data.items():
            source = unit.source
            text = _canonical_match_text(source).text
            ids.append(unit_id)
            snapshot.append(source)
            normalized_sources[unit_id] = text
            same = source_index.get(text)
            if same is None:
                source_index[text] = [unit_id]
            else:
                same.append(unit_id)
            for token in _tokens_in_order(text):
                holders = token_index.get(token)
                if holders is None:
                    token_index[token] = [unit_id]
                else:
                    holders.append(unit_id)
        self._ids = ids
        self._positions = None
        self._source_index = source_index
        self._normalized_sources = normalized_sources
        self._token_index = token_index
        self._match_source_snapshot = snapshot
        return source_index, normalized_sources, token_index

    def _ordered_ids_are_current(self) -> bool:
        """Whether the cached id list still holds the document's ids in their order."""
        ids = self._ids
        data = self._document.data
        if ids is None or len(ids) != len(data):
            return False
        for cached, unit_id in zip(ids, data, strict=False):
            if cached != unit_id:
                return False
        return True

    def _match_indexes_are_current(self) -> bool:
        """Whether the document still has the ids, order and sources the indexes were built from."""
        ids = self._ids
        snapshot = self._match_source_snapshot
        if ids is None or snapshot is None:
            return False
        data = self._document.data
        if len(ids) != len(data) or len(snapshot) != len(ids):
            return False
        for (unit_id, unit), cached_id, cached_source in zip(
            data.items(), ids, snapshot, strict=False
        ):
            if unit_id != cached_id or unit.source != cached_source:
                return False
        return True

    def _invalidate_match_indexes(self) -> None:
        """Drop the match indexes; the id list and positions stay."""
        self._source_index = None
        self._normalized_sources = None
        self._token_index = None
        self._match_source_snapshot = None

    # -- comparison ---------------------------------------------------------

    def _values(self) -> tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self._FIELDS)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        assert isinstance(other, Movra)
        return self._values() == other._values()

    def __repr__(self) -> str:
        document = self._document
        return (
            f"{type(self).__name__}(<{type(document).__name__} "
            f"source_locale={document.source_locale!r}, {len(document.data)} units>)"
        )


# ---------------------------------------------------------------------------
# Arguments


def _path_text(value: object) -> str:
    """A path argument as text; bytes and other types are refused."""
    if isinstance(value, str):
        return value
    if isinstance(value, os.PathLike):
        text = os.fspath(value)
        if isinstance(text, str):
            return text
    raise _args.kind_error(_PATH, value)


def _check_projection(
    include_tags: object,
    tag_syntax: object,
    unsupported_tags: object,
    runtime_placeholders: object,
    inline_placeholders: object,
) -> None:
    """The five typed projection options, in parameter order."""
    _args.check_bool(include_tags)
    _args.check_instance(tag_syntax, TagSyntax)
    _args.check_instance(unsupported_tags, UnsupportedTagPolicy)
    _args.check_bool(runtime_placeholders)
    _args.check_bool(inline_placeholders)


def _check_count(value: object) -> None:
    """An integer; a boolean is refused."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise _args.kind_error("int", value)


def _check_signature(value: object) -> None:
    if value is None:
        return
    if isinstance(value, str | bytes) or not isinstance(value, Sequence):
        raise _args.kind_error(_TAG_SIGNATURE, value)
    for pair in value:
        if isinstance(pair, str | bytes) or not isinstance(pair, Sequence) or len(pair) != 2:
            raise _args.kind_error(_TAG_SIGNATURE, value)


# ---------------------------------------------------------------------------
# Output


def _extension_text(document: BaseStructure, key: str) -> str | None:
    """The text stored under ``key`` in the document's extensions, None when absent."""
    value = document.extensions.get(key)
    if value is None or isinstance(value, str):
        return value
    raise TypeError(f"document extension {key!r} must be str or None; got {_args.type_name(value)}")


def _one_target(document: BaseStructure, locale: str) -> BaseStructure:
    """``document`` narrowed to the translation ``locale``, which it must hold."""
    known = tuple(document.target_locales)
    if document.target_locale is not None and document.target_locale not in known:
        known = (document.target_locale, *known)
    if locale not in known:
        raise ValueError(
            _UNKNOWN_LOCALE.format(locale=locale, known=", ".join(map(repr, known)) or "none")
        )
    from movra.data.targets import select_target

    return select_target(document, locale)


def _confined(key: str, value: str, suffixes: tuple[str, ...]) -> str:
    """``value`` when it names a file of one of ``suffixes`` (any case).

    A recorded path is document data: a document read from elsewhere may name any
    file, which the writer would then copy into its output.
    """
    if PurePath(value).suffix.lower() not in suffixes:
        raise ValueError(
            f"source path {value!r} from document extension {key!r} "
            f"does not end in {' or '.join(suffixes)}"
        )
    return value


def _own_source(
    document: BaseStructure,
    input_format: str,
    key: str,
    suffixes: tuple[str, ...],
    *,
    required: bool = False,
) -> str | None:
    """The source an HTML or IDML writer rewrites: the document's own source file when it
    was read from that format, else the path recorded under ``key``."""
    read_from = _extension_text(document, "input_format")
    source_file = _extension_text(document, "source_file")
    recorded = _extension_text(document, key)
    source: str | None = recorded
    taken_from = key
    if source_file and read_from == input_format:
        source, taken_from = source_file, "source_file"
    if required and not source:
        raise ValueError(_IDML_SOURCE_MISSING)
    if source is None:
        return None
    return _confined(taken_from, source, suffixes)


def _office_source(document: BaseStructure, key: str, suffixes: tuple[str, ...]) -> str | None:
    """The source package handed to a DOCX or PPTX writer.

    A document naming its own "source_file" passes none: the back end takes that
    file under its own rule.
    """
    source_file = _extension_text(document, "source_file")
    recorded = _extension_text(document, key)
    if source_file:
        return None
    if recorded is None:
        return None
    return _confined(key, recorded, suffixes)


# What json.dumps(value, indent=2, ensure_ascii=False, default=str) writes, from one encoder:
# non-ASCII as itself, NaN and infinities as bare tokens, other values by their text form.
_encode = json.JSONEncoder(indent=2, ensure_ascii=False, default=str).encode


async def _write_jsonl(
    filepath: _PathArg,
    output: _PathArg,
    context: Iterable[MovraJsonContext | str] | None,
    include_tags: bool,
    tag_syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    runtime_placeholders: bool,
    inline_placeholders: bool,
    placeholder_syntaxes: Any,
) -> Path:
    return await _stream_json.write_movra_json_stream(
        filepath,
        output,
        context,
        include_tags=include_tags,
        tag_syntax=tag_syntax,
        unsupported_tags=unsupported_tags,
        runtime_placeholders=runtime_placeholders,
        inline_placeholders=inline_placeholders,
        placeholder_syntaxes=placeholder_syntaxes,
    )


# ---------------------------------------------------------------------------
# Key paths


def _text_form(value: Any) -> str:
    """The text a value compares by in `where`."""
    if isinstance(value, str):
        # A string enumeration member gives its value; str() of a subclass may differ.
        return str.__str__(value)
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, int) and not isinstance(value, enum.Enum):
        return int.__repr__(value)
    return str(value)


def _values_at_path(root: Any, path: list[str]) -> list[str]:
    """The text forms of the values reached from ``root`` by the keys of ``path``."""
    if not path:
        return [] if root is None else [_text_form(root)]
    if isinstance(root, list):
        found: list[str] = []
        for item in root:
            found.extend(_values_at_path(item, path))
        return found
    key = path[0]
    if isinstance(root, Mapping):
        if key not in root:
            return []
        return _values_at_path(root[key], path[1:])
    if isinstance(root, _MODEL_RECORDS):
        if key not in record_fields(root):
            return []
        return _values_at_path(getattr(root, key), path[1:])
    return []


# ---------------------------------------------------------------------------
# Matching


def _normalize_text(value: str) -> str:
    """``value`` case-folded, with every run of whitespace one space and none at the ends."""
    _args.check_str(value)
    return _SPACE.join(value.casefold().split())


def _sentinel(number: int) -> str:
    return f"\ufdd0MOVRA{number}\ufdef"


def _normalize_canonical_text(value: str) -> str:
    """As `_normalize_text`, but every U+001F (a placeholder marker's edge) stays in place."""
    _args.check_str(value)
    if _MARKER not in value:
        return _SPACE.join(value.casefold().split())
    folded = value.casefold()
    number = 0
    while _sentinel(number).casefold() in folded:
        number += 1
    sentinel = _sentinel(number)
    normalized = _SPACE.join(value.replace(_MARKER, sentinel).casefold().split())
    return normalized.replace(sentinel.casefold(), _MARKER)


def _canonical_match_text(value: str) -> Any:
    """``value`` with its placeholders as canonical markers, normalized, and its signature."""
    canonical = canonicalize(value)
    return CanonicalPlaceholderText(_normalize_canonical_text(canonical.text), canonical.signature)


def _tokens(value: str) -> set[str]:
    """The pieces of ``value`` split on whitespace."""
    _args.check_str(value)
    return set(value.split())


def _tokens_in_order(value: str) -> Iterable[str]:
    # `_tokens` in first-seen order, so candidates tie in a reproducible order.
    return dict.fromkeys(value.split())


def _tags_signature(unit: Data) -> tuple[tuple[str, str | None], ...]:
    """(tag kind, pair id) for each source tag, ordered by the tag's ``order``."""
    _args.check_instance(unit, Data)
    if unit.tags is None:
        return ()
    entries = sorted(unit.tags.source_tag_map.values(), key=lambda tag: tag.order)
    return tuple((tag.type.value, tag.pair_id) for tag in entries)


def _signatures_equal(given: TagSignature, own: TagSignature) -> bool:
    """Same length and equal pairs at every position, whatever the sequence types."""
    if len(given) != len(own):
        return False
    return all(tuple(a) == tuple(b) for a, b in zip(given, own, strict=True))


def _context_text(context: AdjacentContext | None) -> str | None:
    """The neighbour's source text, or None."""
    _args.check_instance(context, AdjacentContext, optional=True)
    if context is None:
        return None
    return context.source  # type: ignore[no-any-return]


def _reformed_translation(
    candidate_source: str, candidate_target: str | None, query_source: str
) -> tuple[str | None, bool]:
    """The candidate's translation rewritten for the query's placeholders, and whether it
    changed; (None, False) when there is none or it cannot be rewritten."""
    _args.check_str(candidate_source)
    _args.check_optional_str(candidate_target)
    _args.check_str(query_source)
    if candidate_target is None:
        return None, False
    try:
        reformed = reform(candidate_source, candidate_target, query_source)
    except ValueError as error:
        # Only the plain error means "cannot be rewritten"; a subclass, such as the
        # encoding error of a lone surrogate, is a fault of the text and goes on.
        if type(error) is not ValueError:
            raise
        return None, False
    return reformed.text, reformed.changed


def _similarity(query: str, candidate: str) -> float:
    """The sequence matcher's ratio of the two texts; equal texts are 1.0 at once."""
    if query == candidate:
        return 1.0
    return difflib.SequenceMatcher(None, query, candidate).ratio()


def _rank(result: MatchResult) -> tuple[bool, float]:
    return result.can_apply, result.score


def _evaluate(
    unit: Data,
    unit_id: str,
    source: str,
    query_text: str,
    candidate_text: str,
    score: float,
    previous_source: str | None = None,
    next_source: str | None = None,
    tag_signature: TagSignature | None = None,
    require_context: bool = False,
    require_tags: bool = False,
) -> MatchResult:
    """The match result of one unit, its normalized source and score already known."""
    source_equal = candidate_text == query_text
    if not require_tags:
        tags_equal = True
    elif tag_signature is None:
        tags_equal = False
    else:
        tags_equal = _signatures_equal(tag_signature, _tags_signature(unit))
    if require_context:
        previous_equal = previous_source is not None and _normalize_text(
            previous_source
        ) == _normalize_text(_context_text(unit.previous_context) or "")
        next_equal = next_source is not None and _normalize_text(next_source) == _normalize_text(
            _context_text(unit.next_context) or ""
        )
    else:
        previous_equal = next_equal = True
    if (
        (require_context or require_tags)
        and source_equal
        and tags_equal
        and previous_equal
        and next_equal
    ):
        kind = "ice"
        score = 1.0
    elif source_equal:
        kind = "exact"
    else:
        kind = "fuzzy"
    translation, reformed = _reformed_translation(unit.source, unit.target, source)
    return MatchResult(
        unit_id=unit_id,
        score=float(score),
        kind=kind,
        source_equal=source_equal,
        tags_equal=tags_equal,
        previous_equal=previous_equal,
        next_equal=next_equal,
        translation=translation,
        placeholders_reformed=reformed,
        can_apply=translation is not None and tags_equal,
    )


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None)})
