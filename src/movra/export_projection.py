"""The step between a document and a writer.

`prepare_export_document` gives a new streaming view of a document whose units are
prepared one at a time, as the writer pulls them: a unit that carries inline tags
has its projected placeholders resolved (or made literal text); every other unit
is handed on as the very same object. Nothing here writes or keeps state.

For a text output (CSV, XLSX, PO, JSON i18n) the inline codes that remain after the
placeholder step are written into the texts in the document's tag syntax, since such
a file has nowhere else to keep them.
"""

from __future__ import annotations

import copy
import os
import re
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

from movra._unit_errors import unit_write_error
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData
from movra.data.targets import fold_rule, folded_items, target_text
from movra.parsers.projection import _coded, _resolved, _untagged, _untagged_pair
from movra.parsers.text_markup import _unescaped
from movra.placeholders import literalize_data, resolve_data
from movra.types.content import (
    _ESCAPING,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    iter_rendered,
    render_segment,
    segment_from_legacy,
)

__all__ = ["prepare_export_data", "prepare_export_document"]

ExtractItem = tuple[str, Data]

_ARG_TYPE = "{name} must be {expected}, got {got}"
_ITEM_TYPE = "document item must be a (str, Data) pair, got {got}"
_TARGET_TYPE = "Data.targets values must be TargetData, got {got}"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(_ARG_TYPE.format(name=name, expected=expected, got=type(value).__name__))


def _check_resolve(value: object) -> None:
    if value.__class__ is not bool:
        raise _type_error("resolve_placeholders", "bool", value)


def prepare_export_document(
    document: BaseStructure | StreamingStructure,
    *,
    resolve_placeholders: bool,
    text_output: os.PathLike[str] | str | None = None,
    output: os.PathLike[str] | str | None = None,
) -> StreamingStructure:
    """A streaming view of ``document`` whose units are prepared as they are pulled.

    No unit is read here. For a streaming input the view shares the input's item
    iterator: pulling the view consumes it, and the view closes it when it ends.
    With ``text_output``, the path of a text output, each unit's inline codes are
    written into its texts (and its tags dropped); a code that cannot be written
    fails the pull with a `TagIntegrityError` naming that path, the unit and the code.
    A unit that cannot be prepared fails the pull naming the unit and ``output`` (the
    file written, when given).
    """
    source: Iterable[Any]
    if type(document) is BaseStructure:
        source = document.data.items()
    elif type(document) is StreamingStructure:
        source = document.items
    else:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    _check_resolve(resolve_placeholders)
    # A unit's own target and its entry of targets for the same locale are one translation.
    source = folded_items(source, fold_rule(document), output)
    source_locale = document.source_locale
    target_locale = document.target_locale
    extensions = dict(document.extensions)
    # Keys a streamed document sets once its items are exhausted (a PO stream's obsolete
    # entries) reach the view as well.
    late = (document.extensions, extensions) if type(document) is StreamingStructure else None
    as_text = None if text_output is None else _TextOutput(text_output, document.extensions)
    # A streamed document that learns its source language from its first units (its
    # header names none) passes it on to the view.
    views: list[StreamingStructure] = []
    follow = (
        (document, views) if type(document) is StreamingStructure and not source_locale else None
    )
    items = _prepare_items(
        source,
        resolve_placeholders=resolve_placeholders,
        late=late,
        as_text=as_text,
        follow=follow,
        output=output,
    )
    view = StreamingStructure(
        source_locale=source_locale,
        target_locale=target_locale,
        items=items,
        target_locales=document.target_locales,
        format_version=document.format_version,
        export_origin=document.export_origin,
        export_timestamp=document.export_timestamp,
        source_language=document.source_language,
        target_language=document.target_language,
        target_languages=document.target_languages,
        extensions=extensions,
    )
    views.append(view)
    return view


def prepare_export_data(
    data: Data, *, resolve_placeholders: bool, text_output: _TextOutput | None = None, key: str = ""
) -> Data:
    """``data`` itself when it carries no inline tags, else its placeholders resolved or literal;
    with ``text_output`` (from `text_output_for`), its codes written into its texts as
    `prepare_export_document` writes them, naming ``key`` when one cannot be."""
    if data.__class__ is not Data:
        raise _type_error("data", "Data", data)
    _check_resolve(resolve_placeholders)
    return _prepared_unit(data, resolve_placeholders, key, text_output)


# Handed to the native module, and given back when it leaves a unit to the projection.
_DECLINED = object()


def prepared_target_text(
    data: Data,
    locale: str | None,
    *,
    resolve_placeholders: bool,
    text_output: _TextOutput | None = None,
    key: str = "",
) -> str | None:
    """``target_text`` of what `prepare_export_data` makes of ``data``, for ``locale``.

    A tagged unit in the plain case (its texts spelled from its parts, no code left once
    its placeholders are resolved) is read by the native module without the prepared
    unit being built; any other goes through the projection, raising its errors.
    """
    if data.__class__ is Data and resolve_placeholders.__class__ is bool:
        if not _is_tagged(data):
            return target_text(data, locale)
        from movra._movra_native import prepared_target_text as native  # type: ignore[attr-defined]

        text = native(data, locale, resolve_placeholders, _DECLINED)
        if text is not _DECLINED:
            return text  # type: ignore[no-any-return]
    prepared = prepare_export_data(
        data, resolve_placeholders=resolve_placeholders, text_output=text_output, key=key
    )
    return target_text(prepared, locale)


def text_output_for(path: os.PathLike[str] | str, extensions: Mapping[str, Any]) -> _TextOutput:
    """What `prepare_export_data` needs to write codes into the texts of the output ``path``
    of a document with these ``extensions``."""
    return _TextOutput(path, extensions)


def _is_tagged(data: Data) -> bool:
    # Presence, not content: an empty tags record counts. The native check reads the
    # slots without making default fields; it answers False when it cannot tell.
    if _untagged(data):
        return False
    if data.tags is not None:
        return True
    for target in data.targets.values():
        if target.__class__ is not TargetData:
            raise TypeError(_TARGET_TYPE.format(got=type(target).__name__))
        if target.tags is not None:
            return True
    return False


_TOKEN_KEY = "movra.placeholder.token"
_POLICIES = tuple(UnsupportedTagPolicy)
# Dialect pairs (rendered in, recorded in), the usual ones first: a reader's own
# dialect, then every other choice a caller can make.
_DIALECTS = tuple(
    [(syntax, syntax) for syntax in TagSyntax]
    + [
        (syntax, native)
        for native in TagSyntax
        for syntax in TagSyntax
        if syntax is not native and syntax is not TagSyntax.NATIVE
    ]
)


def _spelled(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> str:
    """The text that the parts spell: text runs and the placeholder tokens of codes."""
    pieces: list[str] = []
    for part in parts:
        if isinstance(part, TextPart):
            pieces.append(part.value)
        elif isinstance(part, CodePart):
            code = tag_map.get(part.ref)
            if code is not None:
                token = code.attributes.get(_TOKEN_KEY)
                if token is not None:
                    pieces.append(token)
    return "".join(pieces)


# How a side's text was rendered when it was read with tags included: the requested
# dialect, the dialect its codes were recorded in and the policy.
_Dialect = tuple[TagSyntax, TagSyntax, UnsupportedTagPolicy]
# Which side a dialect belongs to: "source", "target", or a locale of the targets.
_Side = str | tuple[str, str]


def _rendered_from(
    text: str | None, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> tuple[str, _Dialect] | None:
    """What ``parts`` spell, when ``text`` is exactly their rendering in some tag dialect.

    Reading with tags included renders a side's text into a tag dialect and keeps its
    parts; such a text holds nothing that the parts do not, so the side is exported
    from its parts. Any other mismatch is left for the placeholder step to report.
    """
    if text is None or not parts:
        return None
    spelled = _spelled(parts, tag_map)
    if spelled == text:
        return None
    segments: dict[TagSyntax, Any] = {}
    for syntax, native in _DIALECTS:
        segment = segments.get(native)
        if segment is None:
            try:
                segment = segment_from_legacy(spelled, parts, tag_map, syntax=native)
            except (TypeError, ValueError):
                return None
            segments[native] = segment
        for policy in _POLICIES:
            try:
                rendered = render_segment(
                    segment, syntax, unsupported_tags=policy, native_syntax=native
                )
            except TagIntegrityError:
                continue
            if rendered == text:
                return spelled, (syntax, native, policy)
            if policy is UnsupportedTagPolicy.ERROR:
                break  # every code was representable: the other policies render alike
    return None


def _code_renderings(
    spelled: str, parts: Sequence[Any], tag_map: Mapping[str, TieData], dialect: _Dialect
) -> dict[str, list[str]]:
    """The source codes by the markup each is rendered as in ``dialect``, in their order."""
    syntax, native, policy = dialect
    segment = segment_from_legacy(spelled, parts, tag_map, syntax=native)
    found: dict[str, list[str]] = {}
    pieces = iter_rendered(segment, syntax, unsupported_tags=policy, native_syntax=native)
    for part, piece in zip(segment.parts, pieces, strict=True):
        if isinstance(part, CodePart) and piece:
            found.setdefault(piece, []).append(part.ref)
    return found


def _parsed_target(
    text: str, tags: Any, dialect: _Dialect
) -> tuple[str, list[Any], dict[str, TieData]] | None:
    """A translation set as text in the dialect its source was rendered in, read back:
    its text, parts and tag map, each code the source's code whose markup it holds; none
    when the text holds none of the source's codes and nothing escaped."""
    syntax = dialect[0] if dialect[0] is not TagSyntax.NATIVE else dialect[1]
    escaped = syntax in _ESCAPING
    try:
        codes = _code_renderings(
            _spelled(tags.source_parts, tags.source_tag_map),
            tags.source_parts,
            tags.source_tag_map,
            dialect,
        )
    except (TypeError, ValueError):
        return None
    if not codes and not (escaped and "&" in text):
        return None
    pattern = (
        re.compile("|".join(re.escape(markup) for markup in sorted(codes, key=len, reverse=True)))
        if codes
        else None
    )
    parts: list[Any] = []
    tag_map: dict[str, TieData] = {}
    used: dict[str, int] = {}
    position = 0

    def add_text(value: str) -> None:
        if value:
            parts.append(TextPart(_unescaped(value) if escaped else value))

    for match in pattern.finditer(text) if pattern is not None else ():
        add_text(text[position : match.start()])
        refs = codes[match.group(0)]
        count = used.get(match.group(0), 0)
        used[match.group(0)] = count + 1
        ref = refs[min(count, len(refs) - 1)]
        if ref in tag_map:
            # The translation repeats a code: the repetition is text.
            add_text(match.group(0))
        else:
            tag_map[ref] = _in_sequence(tags.source_tag_map[ref], len(tag_map) + 1)
            parts.append(CodePart(ref))
        position = match.end()
    add_text(text[position:])
    if not tag_map and not escaped:
        return None
    return _spelled(parts, tag_map), parts, tag_map


def _in_sequence(tie: TieData, number: int) -> TieData:
    """``tie``, or a copy that is the ``number``-th projected code of its side."""
    attributes = tie.attributes
    if _TOKEN_KEY not in attributes:
        return tie
    copied = copy.copy(tie)
    copied.attributes = {
        **attributes,
        _SEQUENCE_KEY: str(number),
        _TOKEN_KEY: f"{{MOVRA_P{number}}}",
    }
    return copied


_SEQUENCE_KEY = "movra.placeholder.sequence"


def _unrendered(data: Data) -> tuple[Data, dict[_Side, _Dialect]]:
    """``data``, or a copy whose rendered sides are spelled from their parts again;
    and the dialect each such side was rendered in.

    A translation set as text (no parts of its own) on a unit whose source is rendered
    is read in the source's dialect, so the codes it holds as markup are codes again.
    """
    restored = data
    dialects: dict[_Side, _Dialect] = {}
    tags = data.tags
    source_dialect: _Dialect | None = None
    if tags is not None:
        source = _rendered_from(data.source, tags.source_parts, tags.source_tag_map)
        target = _rendered_from(data.target, tags.target_parts, tags.target_tag_map)
        parsed = None
        if source is not None:
            source_dialect = source[1]
            if target is None and data.target is not None and not tags.target_parts:
                parsed = _parsed_target(data.target, tags, source_dialect)
        if source is not None or target is not None:
            restored = copy.copy(data)
            if source is not None:
                restored.source, dialects["source"] = source
            if target is not None:
                restored.target, dialects["target"] = target
            if parsed is not None:
                restored.tags = copy.copy(tags)
                restored.target, restored.tags.target_parts, restored.tags.target_tag_map = parsed
                dialects["target"] = source_dialect  # type: ignore[assignment]
    targets: dict[str, TargetData] | None = None
    for locale, entry in data.targets.items():
        if entry.__class__ is not TargetData:
            continue  # a wrong kind is the placeholder step's to report
        if entry.tags is None:
            if source_dialect is None or entry.text is None or tags is None:
                continue
            parsed = _parsed_target(entry.text, tags, source_dialect)
            if parsed is None:
                continue
            if targets is None:
                targets = dict(data.targets)
            targets[locale] = copy.copy(entry)
            targets[locale].text, parsed_parts, parsed_map = parsed
            targets[locale].tags = TargetTags(tag_map=parsed_map, parts=parsed_parts)
            dialects[("targets", locale)] = source_dialect
            continue
        rendered = _rendered_from(entry.text, entry.tags.parts, entry.tags.tag_map)
        if rendered is None:
            continue
        if targets is None:
            targets = dict(data.targets)
        targets[locale] = copy.copy(entry)
        targets[locale].text, dialects[("targets", locale)] = rendered
    if targets is not None:
        if restored is data:
            restored = copy.copy(data)
        restored.targets = targets
    return restored, dialects


class _TextOutput:
    """What writing codes into the texts of one output needs: its path and the dialect."""

    __slots__ = ("native", "path")

    def __init__(self, path: os.PathLike[str] | str, extensions: Mapping[str, Any]) -> None:
        from movra.importers._native import _native_syntax_for_extensions

        self.path = os.fsdecode(path) if isinstance(path, bytes | os.PathLike) else str(path)
        # The dialect the document's codes were recorded in: a code with its original
        # text is written as that text, one without in that dialect's own markup.
        self.native = _native_syntax_for_extensions(extensions)

    def written(self, key: str, data: Data, dialects: Mapping[_Side, _Dialect]) -> Data:
        """``data``, or a copy whose sides with codes hold them as text, without tags."""
        default = (TagSyntax.NATIVE, self.native, UnsupportedTagPolicy.ERROR)
        tags = data.tags
        source = target = None
        if tags is not None:
            source, target = (
                self._text(key, text, parts, tag_map, dialects.get(side, default))
                for side, text, parts, tag_map in (
                    ("source", data.source, tags.source_parts, tags.source_tag_map),
                    ("target", data.target, tags.target_parts, tags.target_tag_map),
                )
            )
        texts: dict[str, str] = {}
        for locale, entry in data.targets.items():
            if entry.tags is None:
                continue
            text = self._text(
                key,
                entry.text,
                entry.tags.parts,
                entry.tags.tag_map,
                dialects.get(("targets", locale), default),
            )
            if text is not None:
                texts[locale] = text
        if source is None and target is None and not texts:
            return data
        # The texts now hold the codes, which the parts no longer spell.
        written = copy.copy(data)
        written.tags = None
        if source is not None:
            written.source = source
        if target is not None:
            written.target = target
        written.targets = {}
        for locale, entry in data.targets.items():
            if entry.tags is not None:
                entry = copy.copy(entry)
                entry.tags = None
                entry.text = texts.get(locale, entry.text)
            written.targets[locale] = entry
        return written

    def _text(
        self,
        key: str,
        text: str | None,
        parts: Sequence[Any],
        tag_map: Mapping[str, TieData],
        dialect: _Dialect,
    ) -> str | None:
        """The side's text with its codes, or None when it holds none."""
        if text is None or not any(isinstance(part, CodePart) for part in parts):
            return None
        syntax, native, policy = dialect
        try:
            segment = segment_from_legacy(text, parts, tag_map, syntax=native)
            return render_segment(segment, syntax, unsupported_tags=policy, native_syntax=native)
        except TagIntegrityError as error:
            raise TagIntegrityError(f"{self.path}: unit {key!r}: {error}") from error


def _prepared_unit(
    data: Data,
    resolve_placeholders: bool,
    key: str = "",
    as_text: _TextOutput | None = None,
    output: os.PathLike[str] | str | None = None,
) -> Data:
    if not _is_tagged(data):
        return data
    # The native module prepares the unit from its own objects when nothing needs
    # restoring and the engine would refuse nothing; otherwise the engine does.
    prepared = _resolved(data, resolve_placeholders)
    dialects: dict[_Side, _Dialect] = {}
    if prepared is not None:
        data = prepared
    else:
        data, dialects = _unrendered(data)
        try:
            if resolve_placeholders:
                data = resolve_data(data)
            else:
                data = literalize_data(data)
        except ValueError as error:
            if not key:
                raise
            raise unit_write_error(key, data, error, output) from None
    if as_text is not None and _coded(data):
        data = as_text.written(key, data, dialects)
    return data


def _prepare_items(
    source_items: Iterable[Any],
    *,
    resolve_placeholders: bool,
    late: tuple[dict[str, Any], dict[str, Any]] | None = None,
    as_text: _TextOutput | None = None,
    follow: tuple[StreamingStructure, list[StreamingStructure]] | None = None,
    output: os.PathLike[str] | str | None = None,
) -> Iterator[ExtractItem]:
    """A lazy, once-only sequence of prepared pairs; closing it closes the source."""
    # A generator: closed before its first pull it runs nothing, so the source is
    # neither iterated nor closed; from the first pull on, every way out closes it.
    source = iter(source_items)
    untagged_pair = _untagged_pair
    try:
        for item in source:
            # A well-formed pair without tags goes on as it came, told in one call.
            if follow is None and untagged_pair(item):
                yield item
                continue
            if not (isinstance(item, tuple) and len(item) == 2):
                raise TypeError(_ITEM_TYPE.format(got=type(item).__name__))
            key, data = item
            if not isinstance(key, str) or data.__class__ is not Data:
                got = f"({type(key).__name__}, {type(data).__name__})"
                raise TypeError(_ITEM_TYPE.format(got=got))
            # A unit without tags comes back as it is.
            prepared = _prepared_unit(data, resolve_placeholders, key, as_text, output)
            if follow is not None and follow[0].source_locale:
                streamed, views = follow
                for view in views:
                    view.source_locale = streamed.source_locale
                    view.source_language = streamed.source_language
                follow = None
            # An untouched unit travels in the source's own pair.
            yield item if prepared is data else (key, prepared)
        if late is not None:
            original, copy = late
            for name, value in original.items():
                copy.setdefault(name, value)
    finally:
        close = getattr(source, "close", None)
        if close is not None:
            close()
