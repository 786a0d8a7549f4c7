"""Regeneration: a source file written again with one document's translations.

Every entry point checks its arguments and hands the request to one body: XLIFF 1.2
and TMX sources are rewritten here in one streaming pass (`_stream_xml_rewrite` of
`movra.exporters._xml_rewrite`),
JSON i18n sources by the JSON i18n regenerator, HTML, IDML, DOCX and PPTX sources by
the writers of those formats. A body opens its atomic output before its source and
leaves it last, so the output path may name the source itself, and a failed or
cancelled run leaves the target as it was. An asynchronous twin checks at the call
and runs the whole body in one worker thread per await.

The bodies read the document only through `_UnitProvider`; a streamed document is
read forward once, so its units are found when the source lists its records in the
document's order (the document was read from that source). Unit ids are formed again
by the readers' rule, repeats numbered id#2, id#3 as the readers number them.
"""

from __future__ import annotations

import importlib
import inspect
import os
from collections.abc import Callable, Coroutine, Iterator
from types import TracebackType
from typing import Any

from lxml import etree

import movra._arguments as _args
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import target_text
from movra.export_projection import prepare_export_data, prepare_export_document
from movra.exporters._xml_rewrite import (
    _XML_HEAD,
    XLIFF_NS,
    _replace_xml_payload,
    _stream_xml_rewrite,
    _target_parts,
    _target_tag_map,
)
from movra.io.atomic import run_cancellable_export
from movra.parsers.po.extraction import _PoIdIndex
from movra.parsers.tmx.xml_utils import local_name
from movra.tabular import normalize_language_header

__all__ = [
    "regen_docx",
    "regen_docx_async",
    "regen_html",
    "regen_html_async",
    "regen_idml",
    "regen_idml_async",
    "regen_json_i18n",
    "regen_json_i18n_async",
    "regen_pptx",
    "regen_pptx_async",
    "regen_tmx",
    "regen_tmx_async",
    "regen_xliff",
    "regen_xliff_async",
]

Structure = BaseStructure | StreamingStructure
_Path = str | os.PathLike[str]
_Cancellation = Any

_ITEM_TYPE = "(str, movra.data.structure.Data) pair"
_XML_LANG = _XML_HEAD + "lang"


# ---------------------------------------------------------------------------
# Unit provider


def _close_iterator(items: object) -> None:
    close = getattr(items, "close", None)
    if close is not None:
        close()


class _UnitProvider:
    """The document's units by id, each passed through the export projection.

    An in-memory document is looked up by key in any order; a streamed one is read
    forward once, and a unit read past is gone unless it is the one cached.
    """

    __slots__ = ("_document", "_resolve_placeholders", "_items", "_last_unit_id", "_last_unit")

    def __init__(self, document: Structure, *, resolve_placeholders: bool) -> None:
        _args.check_document(document)
        _args.check_bool(resolve_placeholders)
        self._document = document
        self._resolve_placeholders = resolve_placeholders
        self._items: Iterator[Any] | None = (
            iter(document.items) if type(document) is StreamingStructure else None
        )
        self._last_unit_id = ""
        self._last_unit: Data | None = None

    def __enter__(self) -> _UnitProvider:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def close(self) -> None:
        items, self._items = self._items, None
        if items is not None:
            _close_iterator(items)

    def get(self, unit_id: str, locale: str | None = None) -> Data | None:
        """The prepared unit stored under ``unit_id``, or None; ``locale`` is not used."""
        _args.check_str(unit_id)
        _args.check_optional_str(locale)
        if self._last_unit is not None and unit_id == self._last_unit_id:
            return self._last_unit
        document = self._document
        if type(document) is BaseStructure:
            unit = document.data.get(unit_id)
            if unit is None:
                return None
            prepared = prepare_export_data(unit, resolve_placeholders=self._resolve_placeholders)
            self._last_unit_id = unit_id
            self._last_unit = prepared
            return prepared
        items = self._items
        if items is None:
            return None
        try:
            for item in items:
                if type(item) is not tuple or len(item) != 2:
                    raise _args.kind_error(_ITEM_TYPE, item)
                key, unit = item
                if not isinstance(key, str) or type(unit) is not Data:
                    raise _args.kind_error(_ITEM_TYPE, item)
                self._last_unit_id = key
                self._last_unit = prepare_export_data(
                    unit, resolve_placeholders=self._resolve_placeholders
                )
                if key == unit_id:
                    return self._last_unit
        except BaseException:
            self.close()
            raise
        self.close()
        return None


def _replacement_for_unit(unit: Data | None, locale: str | None) -> str | None:
    return None if unit is None else target_text(unit, locale)


def _stored_locale(unit: Data, language: str | None) -> str | None:
    """The key of the unit's translation for a language named in the file.

    Readers store translations under the normalised tag (de_de as de-DE): that key is
    taken when the unit has nothing under the language as the file spells it.
    """
    if not language or language in unit.targets:
        return language
    normalised = normalize_language_header(language)
    if normalised and normalised in unit.targets:
        return normalised
    return language


# ---------------------------------------------------------------------------
# XLIFF 1.2


def _regen_xliff(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)
    file_stack: list[tuple[int, str | None]] = []
    file_index = 0
    with (
        _UnitProvider(document, resolve_placeholders=resolve_placeholders) as provider,
        _PoIdIndex() as ids,
    ):

        def start_element(element: Any) -> None:
            nonlocal file_index
            if local_name(element.tag) == "file":
                file_stack.append((file_index, element.get("target-language")))
                file_index += 1

        def end_element(element: Any) -> None:
            if local_name(element.tag) == "file":
                file_stack.pop()

        def rewrite_unit(trans_unit: Any) -> None:
            raw_id = trans_unit.get("id")
            if not file_stack:
                # Counted as the reader counts it; left as it is.
                ids.unique(raw_id or "0")
                return
            ordinal, file_language = file_stack[-1]
            unit_id = ids.unique(raw_id or str(ordinal))
            locale: str | None
            if target_locale:
                locale = target_locale
            elif file_language:
                locale = file_language
            else:
                locale = document.target_locale
            unit = provider.get(unit_id, locale)
            if unit is None:
                return
            if not target_locale:
                locale = _stored_locale(unit, locale)
            replacement = _replacement_for_unit(unit, locale)
            if replacement is None:
                return
            _replace_xliff_target(trans_unit, unit, replacement, locale)

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name="trans-unit",
            rewrite_record=rewrite_unit,
            on_start=start_element,
            on_end=end_element,
            cancellation=cancellation,
        )


def _replace_xliff_target(
    trans_unit: Any, unit: Data, replacement: str, locale: str | None
) -> None:
    source = target = None
    for child in trans_unit:
        name = _local(child.tag)
        if name == "source":
            if source is None:
                source = child
        elif name == "target":
            target = child
            break
    if target is None:
        target = etree.Element("{" + XLIFF_NS + "}target")
        if source is None:
            trans_unit.insert(0, target)
        else:
            following = source.getnext()
            if following is None:
                trans_unit.append(target)
            else:
                following.addprevious(target)
    _replace_xml_payload(
        target, replacement, _target_parts(unit, locale), _target_tag_map(unit, locale)
    )


# ---------------------------------------------------------------------------
# TMX


def _local(tag: object) -> str:
    """The local name of a tag; "" for comments and processing instructions."""
    if not isinstance(tag, str):
        return ""
    return tag[tag.rfind("}") + 1 :]


def _same_locale(left: str | None, right: str | None) -> bool:
    if left is None or right is None:
        return False
    return (normalize_language_header(left) or left) == (normalize_language_header(right) or right)


def _regen_tmx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None,
    resolve_placeholders: bool,
    cancellation: _Cancellation | None,
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)
    source_locale = document.source_locale
    generated_index = 0
    # Verdicts of `_same_locale` per variant language: (is the source, is another target).
    verdicts: dict[str, tuple[bool, bool]] = {}

    def verdict(language: str) -> tuple[bool, bool]:
        known = verdicts.get(language)
        if known is None:
            other = target_locale is not None and not _same_locale(language, target_locale)
            known = verdicts[language] = (_same_locale(language, source_locale), other)
        return known

    with (
        _UnitProvider(document, resolve_placeholders=resolve_placeholders) as provider,
        _PoIdIndex() as ids,
    ):

        def rewrite_unit(tu: Any) -> None:
            nonlocal generated_index
            tuid = tu.get("tuid")
            if tuid:
                base = tuid
            else:
                base = f"auto_{generated_index}"
                generated_index += 1
            unit_id = ids.unique(base)
            for tuv in tu:
                if _local(tuv.tag) != "tuv":
                    continue
                language = tuv.get(_XML_LANG) or tuv.get("lang") or ""
                is_source, other_target = verdicts.get(language) or verdict(language)
                if is_source or other_target:
                    continue
                if target_locale:
                    locale: str | None = target_locale
                elif language:
                    locale = language
                else:
                    locale = document.target_locale
                unit = provider.get(unit_id, locale)
                if unit is not None and not target_locale:
                    locale = _stored_locale(unit, locale)
                replacement = _replacement_for_unit(unit, locale)
                if unit is None or replacement is None:
                    continue
                for segment in tuv:
                    if _local(segment.tag) == "seg":
                        # The translation's inline codes are written back as elements.
                        _replace_xml_payload(
                            segment,
                            replacement,
                            _target_parts(unit, locale),
                            _target_tag_map(unit, locale),
                        )
                        break

        _stream_xml_rewrite(
            original_filepath,
            output_path,
            record_name="tu",
            rewrite_record=rewrite_unit,
            cancellation=cancellation,
        )


# ---------------------------------------------------------------------------
# Entry points


def _check_localized(document: object, target_locale: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_bool(resolve_placeholders)


def _check_plain(document: object, resolve_placeholders: object) -> None:
    _args.check_document(document)
    _args.check_bool(resolve_placeholders)


def _check_json(
    document: object, target_locale: object, indent: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_int(indent)
    _args.check_bool(resolve_placeholders)


def _check_pptx(
    document: object, target_locale: object, options: object, resolve_placeholders: object
) -> None:
    _args.check_document(document)
    _args.check_optional_str(target_locale)
    _args.check_office_options(options)
    _args.check_bool(resolve_placeholders)


def _module(name: str) -> Any:
    return importlib.import_module(name)


def _facade() -> Any:
    # The package binds this module while it loads, so its writers are taken at the call.
    return importlib.import_module("movra.exporters")


async def _run_body(
    body: Callable[..., None],
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> None:
    def work(cancellation: Any) -> None:
        body(
            document,
            original_filepath,
            output_path,
            target_locale=target_locale,
            resolve_placeholders=resolve_placeholders,
            cancellation=cancellation,
        )

    await run_cancellable_export(work)


def regen_xliff(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the XLIFF 1.2 file ``original_filepath`` again at ``output_path``, translated.

    Each ``trans-unit`` the document holds gets its translation in its ``target``
    (created after ``source`` when missing); everything else passes through. XLIFF 2.0
    and 2.1 files hold no ``trans-unit`` and pass through unchanged.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regen_xliff(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_xliff_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_xliff`, in a worker thread; checks the arguments at the call."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _run_body(
        _regen_xliff, document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_tmx(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> None:
    """Write the TMX file ``original_filepath`` again at ``output_path``, translated.

    The ``seg`` of every existing target variant of a ``tu`` the document holds gets the
    translation with its inline codes; no variant is created.
    """
    _check_localized(document, target_locale, resolve_placeholders)
    _regen_tmx(
        document,
        original_filepath,
        output_path,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
        cancellation=None,
    )


@inspect.markcoroutinefunction
def regen_tmx_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_tmx`, in a worker thread; checks the arguments at the call."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _run_body(
        _regen_tmx, document, original_filepath, output_path, target_locale, resolve_placeholders
    )


_JSON_I18N_REGEN = "movra.exporters.json_i18n_regen"


def regen_json_i18n(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> None:
    """Write the JSON i18n file ``original_filepath`` again at ``output_path``, translated."""
    _check_json(document, target_locale, indent, resolve_placeholders)
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    _module(_JSON_I18N_REGEN).regenerate_json_i18n(
        prepared, original_filepath, output_path, target_locale=target_locale, indent=indent
    )


async def _json_i18n_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    target_locale: str | None,
    indent: int,
    resolve_placeholders: bool,
) -> None:
    prepared = prepare_export_document(document, resolve_placeholders=resolve_placeholders)
    await _module(_JSON_I18N_REGEN).regenerate_json_i18n_async(
        prepared, original_filepath, output_path, target_locale=target_locale, indent=indent
    )


@inspect.markcoroutinefunction
def regen_json_i18n_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    target_locale: str | None = None,
    indent: int = 2,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_json_i18n`, in the regenerator's worker thread."""
    _check_json(document, target_locale, indent, resolve_placeholders)
    return _json_i18n_async(
        document, original_filepath, output_path, target_locale, indent, resolve_placeholders
    )


def regen_html(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the HTML document ``original_filepath`` again at ``output_path``, translated."""
    _check_plain(document, resolve_placeholders)
    _module("movra.exporters.html").export_html(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _module("movra.exporters.html").export_html_async(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


@inspect.markcoroutinefunction
def regen_html_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_html`, in the writer's worker thread."""
    _check_plain(document, resolve_placeholders)
    return _html_async(document, original_filepath, output_path, resolve_placeholders)


def regen_idml(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> None:
    """Write the IDML package ``original_filepath`` again at ``output_path``, translated."""
    _check_plain(document, resolve_placeholders)
    _module("movra.exporters.idml").export_idml(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


async def _idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    resolve_placeholders: bool,
) -> None:
    await _module("movra.exporters.idml").export_idml_async(
        document, output_path, original_filepath, resolve_placeholders=resolve_placeholders
    )


@inspect.markcoroutinefunction
def regen_idml_async(
    document: Structure,
    original_filepath: _Path,
    output_path: _Path,
    *,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, None]:
    """As `regen_idml`, in the writer's worker thread."""
    _check_plain(document, resolve_placeholders)
    return _idml_async(document, original_filepath, output_path, resolve_placeholders)


def regen_docx(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Any:
    """Write the DOCX package ``original_filepath`` again; returns the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _facade().export_docx(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


async def _docx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    target_locale: str | None,
    resolve_placeholders: bool,
) -> Any:
    return await _facade().export_docx_async(
        document,
        output_path,
        source_docx=original_filepath,
        target_locale=target_locale,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_docx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, Any]:
    """As `regen_docx`, in the writer's worker thread; resolves to the export's result."""
    _check_localized(document, target_locale, resolve_placeholders)
    return _docx_async(
        document, original_filepath, output_path, target_locale, resolve_placeholders
    )


def regen_pptx(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    options: Any = None,
    resolve_placeholders: bool = True,
) -> Any:
    """Write the PPTX package ``original_filepath`` again; returns the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _facade().export_pptx(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


async def _pptx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    target_locale: str | None,
    options: Any,
    resolve_placeholders: bool,
) -> Any:
    return await _facade().export_pptx_async(
        document,
        output_path,
        source_pptx=original_filepath,
        target_locale=target_locale,
        options=options,
        resolve_placeholders=resolve_placeholders,
    )


@inspect.markcoroutinefunction
def regen_pptx_async(
    document: Structure,
    original_filepath: Any,
    output_path: Any,
    *,
    target_locale: str | None = None,
    options: Any = None,
    resolve_placeholders: bool = True,
) -> Coroutine[Any, Any, Any]:
    """As `regen_pptx`, in the writer's worker thread; resolves to the export's result."""
    _check_pptx(document, target_locale, options, resolve_placeholders)
    return _pptx_async(
        document, original_filepath, output_path, target_locale, options, resolve_placeholders
    )
