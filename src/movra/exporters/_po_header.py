"""The header of a PO catalogue, gathered from the document and its header units."""

from __future__ import annotations

import json
import re
from collections.abc import Mapping
from typing import Any

from movra.data.structure import (
    Data,
    TranslationStatus,
)
from movra.data.targets import target_status, target_text
from movra.exporters._po_entries import (
    _FUZZY,
    _MAX_REPEATED_FIELDS,
    Structure,
    _append_line_block,
    _apply_previous,
    _ascii_digits,
    _extension_alias,
    _iter_delimited,
    _iter_lines,
    _line_break_error,
    _required_text_extension,
    _text_extension,
    _utf8_size,
    _validate_entry,
)
from movra.exporters._po_render import (
    _header_entry,
    _render,
)
from movra.messages.plural_rules import gettext_plural_forms

_MAX_METADATA_BYTES = 16777216
_MAX_METADATA_FIELDS = 4096
_NPLURALS_PATTERN = re.compile(r"^nplurals\s*=\s*(\d+)\s*$")
_CONTENT_TYPE = "text/plain; charset=UTF-8"
_TRANSFER_ENCODING = "8bit"
_HEADER_RESTYPE = "x-gettext-domain-header"
_METADATA_KEYS = ("po_metadata_json", "property.x_po_metadata_json")
_TARGET_METADATA_KEY = "po_target_metadata_json"
_TRANSLATOR_COMMENT_KEYS = (
    "po_header_translator_comments",
    "property.x_po_header_translator_comments",
)
_EXTRACTED_COMMENT_KEYS = (
    "po_header_extracted_comments",
    "property.x_po_header_extracted_comments",
)
_HEADER_FLAG_KEYS = ("po_header_flags", "property.x_po_header_flags")
_HEADER_PREVIOUS_KEYS = ("po_header_previous", "property.x_po_header_previous")
_METADATA_BYTES = f"PO metadata exceeds the {_MAX_METADATA_BYTES}-byte limit"
_METADATA_FIELDS = f"PO metadata exceeds the {_MAX_METADATA_FIELDS}-field limit"
_HEADER_FLAGS = f"PO header exceeds the {_MAX_REPEATED_FIELDS}-flag limit"


# ---------------------------------------------------------------------------
# Header


def _check_metadata_text(value: str, what: str) -> None:
    # Fields are written into the header's escaped text, one a line: only a line feed
    # would end one there (a carriage return reads back inside its value).
    if "\n" in value:
        raise _line_break_error(what, value)


def _validate_metadata(metadata: Mapping[str, str]) -> None:
    if len(metadata) > _MAX_METADATA_FIELDS:
        raise ValueError(_METADATA_FIELDS)
    total = 0
    for key, value in metadata.items():
        total += _utf8_size(key) + _utf8_size(value)
        if total > _MAX_METADATA_BYTES:
            raise ValueError(_METADATA_BYTES)
    for key, value in metadata.items():
        _check_metadata_text(key, "header field name")
        _check_metadata_text(value, "header field value")


class _JsonMembers(list[tuple[str, Any]]):
    """The members of one JSON object, in order."""


def _parse_members(raw: str) -> _JsonMembers | None:
    if _utf8_size(raw) > _MAX_METADATA_BYTES:
        raise ValueError(_METADATA_BYTES)
    try:
        parsed = json.loads(raw, object_pairs_hook=_JsonMembers)
    except (ValueError, RecursionError):
        return None
    return parsed if isinstance(parsed, _JsonMembers) else None


def _metadata_from_extensions(extensions: Mapping[str, Any]) -> dict[str, str]:
    raw = _extension_alias(extensions, _METADATA_KEYS)
    if not raw:
        return {}
    parsed = _parse_members(raw)
    return {} if parsed is None else _metadata_from_members(parsed)


def _target_metadata(extensions: Mapping[str, Any], locale: str) -> dict[str, str] | None:
    """The header fields a target catalogue of ``locale`` was read with, if recorded."""
    raw = _text_extension(extensions, _TARGET_METADATA_KEY)
    if not raw:
        return None
    parsed = _parse_members(raw)
    if parsed is None:
        return None
    for key, value in parsed:
        if key == locale and isinstance(value, _JsonMembers):
            return _metadata_from_members(value)
    return None


def _metadata_from_members(parsed: _JsonMembers) -> dict[str, str]:
    metadata: dict[str, str] = {}
    for key, value in parsed:
        if not isinstance(value, str):
            continue
        if len(metadata) >= _MAX_METADATA_FIELDS:
            raise ValueError(_METADATA_FIELDS)
        metadata[key] = value
    _validate_metadata(metadata)
    return metadata


def _build_metadata(document: Structure) -> dict[str, str]:
    return _HeaderState.from_document(document).metadata


def _gettext_header_metadata(unit: Data, target_locale: str | None) -> dict[str, str]:
    text = target_text(unit, target_locale)
    if not text:
        text = unit.source
    if _utf8_size(text) > _MAX_METADATA_BYTES:
        raise ValueError(_METADATA_BYTES)
    fields: dict[str, str] = {}
    for line in _iter_lines(text):
        key, colon, value = line.partition(":")
        if not colon:
            continue
        if len(fields) >= _MAX_METADATA_FIELDS:
            raise ValueError(_METADATA_FIELDS)
        fields[key.strip()] = value.strip()
    _validate_metadata(fields)
    return fields


def _header_flags(raw_flags: str) -> list[str]:
    if not raw_flags:
        return []
    flags: list[str] = []
    for line in _iter_lines(raw_flags):
        flag = line.strip()
        if not flag:
            continue
        if len(flags) >= _MAX_REPEATED_FIELDS:
            raise ValueError(_HEADER_FLAGS)
        flags.append(flag)
    return flags


def _gettext_nplurals(plural_forms: str | None) -> int | None:
    if not plural_forms:
        return None
    for piece in _iter_delimited(plural_forms, ";"):
        match = _NPLURALS_PATTERN.fullmatch(piece.strip())
        if match is not None:
            digits = _ascii_digits(match.group(1))
            # Every index is at most 2**32 - 1: a larger count compares alike.
            return int(digits) if len(digits) <= 19 else 10**19
    return None


# ASCII capitals to small letters and "_" to "-": how locales are matched.
_LOCALE_FOLD = str.maketrans({"_": "-", **{chr(c): chr(c + 32) for c in range(65, 91)}})


# Gettext locale modifiers that name a script, and the script's subtag.
_MODIFIER_SCRIPTS = {
    "latin": "latn",
    "cyrillic": "cyrl",
    "arabic": "arab",
    "devanagari": "deva",
    "hebrew": "hebr",
    "greek": "grek",
    "bengali": "beng",
    "shaw": "shaw",
    "shavian": "shaw",
    "tamil": "taml",
    "mongolian": "mong",
}


def _locale_key(locale: str) -> str:
    """``locale`` folded for matching; a gettext locale name (language[_territory]
    [.codeset][@modifier]) as its BCP 47 tag, as the native writers spell it: sr_RS@latin
    is sr-latn-rs, zh_CN.GB2312 zh-cn, ca@valencia ca-valencia."""
    folded = locale.translate(_LOCALE_FOLD)
    if "@" not in folded and "." not in folded:
        return folded
    name, _, modifier = folded.partition("@")
    language, dash, rest = name.partition(".")[0].partition("-")
    script = _MODIFIER_SCRIPTS.get(modifier)
    tag = language + ("-" + script if script else "") + dash + rest
    if not script and modifier.isascii() and modifier.isalnum() and len(modifier) <= 8:
        tag += ("-" if len(modifier) >= 5 else "-x-") + modifier
    return tag


def _same_locale(written: str | None, locale: str) -> bool:
    """Whether a stored Language names ``locale``, spelled as read (``ar_DZ`` for ar-DZ,
    ``sr@latin`` for sr-Latn)."""
    return written is not None and _locale_key(written) == _locale_key(locale)


def _is_gettext_header(unit: Data) -> bool:
    return _text_extension(unit.extensions, "xliff_restype") == _HEADER_RESTYPE


class _HeaderState:
    """The header of one catalogue while the units pass."""

    __slots__ = (
        "metadata",
        "preserve_gettext_indexes",
        "translator_comments",
        "extracted_comments",
        "flags",
        "previous",
    )

    def __init__(
        self,
        metadata: dict[str, str],
        preserve_gettext_indexes: bool,
        translator_comments: str,
        extracted_comments: str,
        flags: str,
        previous: str,
    ) -> None:
        self.metadata = metadata
        self.preserve_gettext_indexes = preserve_gettext_indexes
        self.translator_comments = translator_comments
        self.extracted_comments = extracted_comments
        self.flags = flags
        self.previous = previous

    @classmethod
    def from_document(cls, document: Structure) -> _HeaderState:
        extensions = document.extensions
        stored = _metadata_from_extensions(extensions)
        locale = document.target_locale
        if locale:
            own = _target_metadata(extensions, locale)
            if own is not None:
                stored = own
        metadata = dict(stored)
        metadata["Content-Type"] = _CONTENT_TYPE
        # A stored header keeps its fields as read; a new one gets the standard ones.
        if not stored:
            metadata["Content-Transfer-Encoding"] = _TRANSFER_ENCODING
        if locale and not _same_locale(stored.get("Language"), locale):
            metadata["Language"] = locale
            # A catalogue read without Plural-Forms is written without one.
            if not stored:
                metadata["Plural-Forms"] = gettext_plural_forms(locale)
        if document.export_origin and not stored:
            metadata["X-Generator"] = document.export_origin
        _validate_metadata(metadata)
        # A stored header keeps each form at the index it was read from.
        return cls(
            metadata,
            bool(stored),
            _extension_alias(extensions, _TRANSLATOR_COMMENT_KEYS) or "",
            _extension_alias(extensions, _EXTRACTED_COMMENT_KEYS) or "",
            _extension_alias(extensions, _HEADER_FLAG_KEYS) or "",
            _extension_alias(extensions, _HEADER_PREVIOUS_KEYS) or "",
        )

    def merge_gettext_header(self, unit: Data, target_locale: str | None) -> None:
        fields = _gettext_header_metadata(unit, target_locale)
        self.metadata.update(fields)
        if "Plural-Forms" in fields:
            self.preserve_gettext_indexes = True
        for comment in unit.comments:
            kind = _text_extension(comment.extensions, "po_comment_kind")
            if kind == "translator":
                self.translator_comments = _append_line_block(
                    self.translator_comments, comment.context
                )
            else:
                self.extracted_comments = _append_line_block(
                    self.extracted_comments, comment.context
                )
        extensions = unit.extensions
        if target_status(unit, target_locale) is TranslationStatus.DRAFT:
            self.flags = _append_line_block(self.flags, _FUZZY)
        flags = _required_text_extension(extensions, "flags") if "flags" in extensions else ""
        if flags:
            self.flags = _append_line_block(self.flags, flags)
        previous = (
            _required_text_extension(extensions, "po_previous")
            if "po_previous" in extensions
            else ""
        )
        if previous:
            self.previous = _append_line_block(self.previous, previous)
        _validate_metadata(self.metadata)


def _render_header(header: _HeaderState) -> str:
    _validate_metadata(header.metadata)
    entry = _header_entry(header.metadata)
    entry.tcomment = header.translator_comments
    entry.comment = header.extracted_comments
    entry.flags = _header_flags(header.flags)
    _apply_previous(entry, header.previous)
    _validate_entry(entry)
    return _render(entry)
