"""PO catalogue entries: the record, its limits, the text helpers and the entries built from units."""

from __future__ import annotations

import re
import unicodedata
from collections.abc import Iterator, Mapping
from typing import Any, Protocol

from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
    TranslationStatus,
)
from movra.data.targets import target_status

Structure = BaseStructure | StreamingStructure
_MAX_PO_ENTRY_BYTES = 16777216
_MAX_REPEATED_FIELDS = 65536
_MAX_PLURAL_OUTPUT_FORMS = 256
_MAX_GETTEXT_INDEX = 4294967295
_PLURAL_SUFFIX_PATTERN = re.compile(r"^(.*)\[(\d+)\]$")
_MOVRA_UNIT_ID_COMMENT_PREFIX = "movra-unit-id-v1:"
_MAX_MARKER_ID_BYTES = (_MAX_PO_ENTRY_BYTES - len(_MOVRA_UNIT_ID_COMMENT_PREFIX)) // 2
_MAX_INDEX_DIGITS = len(str(_MAX_GETTEXT_INDEX))
_FUZZY = "fuzzy"
_TRUE_WORDS = frozenset({"1", "on", "true", "yes"})
_OPTIONAL_FIELDS = ("msgctxt", "previous_msgctxt", "previous_msgid", "previous_msgid_plural")
_TOO_MANY = "PO entry exceeds the {limit}-{what} limit"
_FIELD_TOO_LARGE = "PO {field_name} exceeds the {limit}-byte rendering limit"
_INVALID_LITERAL = "Invalid previous PO string literal: {literal}"
_INVALID_HEX_ESCAPE = "Invalid previous PO hexadecimal escape: \\{escape}"
_TRAILING_ESCAPE = "Previous PO string ends with an escape prefix"
_ESCAPE_TOO_LARGE = "Previous PO escape is above U+10FFFF: \\{escape}"
_MARKER_TOO_LARGE = f"PO unit ID exceeds the {_MAX_MARKER_ID_BYTES}-byte marker limit"
_ENTRY_TOO_LARGE = f"PO entry exceeds the {_MAX_PO_ENTRY_BYTES}-byte rendering limit"
_OPTIONAL_FIELD_TYPE = "PO entry field {name} must be a string or None"
_SUFFIX_TOO_LARGE = "Gettext plural index must not exceed {limit}, got {value}"
_INVALID_INDEX = "Invalid gettext plural index: {value}"
_INDEX_RANGE = "Gettext plural index must be between 0 and {limit}, got {value}"
_TOO_MANY_FORMS = (
    f"PO plural entry exceeds the {_MAX_PLURAL_OUTPUT_FORMS}-form in-memory rendering limit"
)
_FORMS_TOO_LARGE = f"PO plural translations exceed the {_MAX_PO_ENTRY_BYTES}-byte rendering limit"
_LINE_BREAK = "PO {what} must not contain a line break: {value}"
_ARG_TYPE = "{name} must be {expected}, got {got}"
_EXTENSION_TYPE = "extension {key!r} must be {expected}, got {got}"


class _Cancellation(Protocol):
    def is_set(self) -> bool: ...


# ---------------------------------------------------------------------------
# Entry records and their limits


class PoCatalogueEntry:
    """One catalogue entry as the renderer takes it."""

    __slots__ = (
        "msgctxt",
        "msgid",
        "msgid_plural",
        "msgstr",
        "msgstr_plural",
        "comment",
        "tcomment",
        "flags",
        "occurrences",
        "obsolete",
        "previous_msgctxt",
        "previous_msgid",
        "previous_msgid_plural",
    )

    def __init__(
        self,
        *,
        msgctxt: str | None = None,
        msgid: str = "",
        msgid_plural: str = "",
        msgstr: str = "",
        msgstr_plural: dict[int, str] | None = None,
        comment: str = "",
        tcomment: str = "",
        flags: list[str] | None = None,
        occurrences: list[tuple[str, str]] | None = None,
        obsolete: bool = False,
        previous_msgctxt: str | None = None,
        previous_msgid: str | None = None,
        previous_msgid_plural: str | None = None,
    ) -> None:
        self.msgctxt = msgctxt
        self.msgid = msgid
        self.msgid_plural = msgid_plural
        self.msgstr = msgstr
        self.msgstr_plural = {} if msgstr_plural is None else msgstr_plural
        self.comment = comment
        self.tcomment = tcomment
        self.flags = [] if flags is None else flags
        self.occurrences = [] if occurrences is None else occurrences
        self.obsolete = obsolete
        self.previous_msgctxt = previous_msgctxt
        self.previous_msgid = previous_msgid
        self.previous_msgid_plural = previous_msgid_plural

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={getattr(self, name)!r}" for name in self.__slots__)
        return f"PoCatalogueEntry({fields})"

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not PoCatalogueEntry:
            return NotImplemented
        return all(getattr(self, name) == getattr(other, name) for name in self.__slots__)

    __hash__ = None  # type: ignore[assignment]


def _type_name(value: object) -> str:
    return type(value).__name__


def _utf8_size(value: str) -> int:
    if value.isascii():
        return len(value)
    return len(value.encode("utf-8"))


def _validate_field(value: str, field_name: str) -> None:
    if _utf8_size(value) > _MAX_PO_ENTRY_BYTES:
        raise ValueError(_FIELD_TOO_LARGE.format(field_name=field_name, limit=_MAX_PO_ENTRY_BYTES))


def _entry_optional_text(entry: Any, attribute: str) -> str | None:
    value = getattr(entry, attribute, None)
    if value is None or value.__class__ is str:
        return value
    if isinstance(value, str):
        return value
    raise TypeError(_OPTIONAL_FIELD_TYPE.format(name=repr(attribute)))


def _entry_optional_fields(entry: Any) -> tuple[str | None, str | None, str | None, str | None]:
    return (
        _entry_optional_text(entry, "msgctxt"),
        _entry_optional_text(entry, "previous_msgctxt"),
        _entry_optional_text(entry, "previous_msgid"),
        _entry_optional_text(entry, "previous_msgid_plural"),
    )


def _entry_text(entry: Any, name: str) -> str:
    value = getattr(entry, name)
    if not isinstance(value, str):
        raise TypeError(f"PO entry field {name!r} must be str, got {_type_name(value)}")
    return value


def _line_break_error(what: str, value: str) -> ValueError:
    return ValueError(_LINE_BREAK.format(what=what, value=repr(value)))


def _has_line_break(value: str) -> bool:
    return "\n" in value or "\r" in value


def _validate_entry(
    entry: Any,
    *,
    optional_fields: tuple[str | None, str | None, str | None, str | None] | None = None,
) -> None:
    _entry_size(entry, optional_fields)


def _entry_size(
    entry: Any, optional_fields: tuple[str | None, str | None, str | None, str | None] | None
) -> int:
    """The checks of `_validate_entry`; the counted UTF-8 size of the entry."""
    flags = entry.flags
    occurrences = entry.occurrences
    if (
        flags.__class__ is list
        and occurrences.__class__ is list
        and len(flags) <= _MAX_REPEATED_FIELDS
        and len(occurrences) <= _MAX_REPEATED_FIELDS
    ):
        if optional_fields is None:
            optional_fields = _entry_optional_fields(entry)
        size = _plain_entry_size(entry, optional_fields, flags, occurrences)
        if size is not None:
            if size > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE)
            return size
    # Something is off: the field by field walk finds it and raises its own error.
    return _checked_entry_size(entry, optional_fields)


def _plain_entry_size(
    entry: Any,
    optional_fields: tuple[str | None, ...],
    flags: list[Any],
    occurrences: list[Any],
) -> int | None:
    """The counted size in one measurement; None for anything but plain, encodable texts
    without line breaks in flags and references."""
    texts = [entry.msgid, entry.msgid_plural, entry.msgstr, entry.comment, entry.tcomment]
    texts.extend(value for value in optional_fields if value)
    plural = entry.msgstr_plural
    if plural.__class__ is not dict:
        return None
    if plural:
        for index in plural:
            if not isinstance(index, int):
                return None
        texts.extend(plural.values())
    marked = len(texts)
    texts.extend(flags)
    for pair in occurrences:
        if pair.__class__ is not tuple or len(pair) != 2:
            return None
        texts.extend(pair)
    try:
        joined = "".join(texts)
    except TypeError:
        return None
    if marked < len(texts):
        listed = "".join(texts[marked:])
        if "\n" in listed or "\r" in listed:
            return None
    if joined.isascii():
        return len(joined)
    try:
        return len(joined.encode("utf-8"))
    except UnicodeEncodeError:
        return None


def _checked_entry_size(
    entry: Any, optional_fields: tuple[str | None, str | None, str | None, str | None] | None
) -> int:
    flags = entry.flags
    if not isinstance(flags, list):
        raise TypeError(f"PO entry flags must be a list, got {_type_name(flags)}")
    if len(flags) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="flag"))
    occurrences = entry.occurrences
    if not isinstance(occurrences, list):
        raise TypeError(f"PO entry occurrences must be a list, got {_type_name(occurrences)}")
    if len(occurrences) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="reference"))
    if optional_fields is None:
        optional_fields = _entry_optional_fields(entry)
    try:
        fixed = "".join(
            (entry.msgid, entry.msgid_plural, entry.msgstr, entry.comment, entry.tcomment)
        )
    except TypeError:
        for name in ("msgid", "msgid_plural", "msgstr", "comment", "tcomment"):
            _entry_text(entry, name)
        raise
    total = _utf8_size(fixed)
    for value in optional_fields:
        if value:
            total += _utf8_size(value)
    plural = entry.msgstr_plural
    if not isinstance(plural, dict):
        raise TypeError(f"PO entry msgstr_plural must be a dict, got {_type_name(plural)}")
    for index, value in plural.items():
        if not isinstance(index, int) or not isinstance(value, str):
            raise TypeError("PO entry msgstr_plural must map int to str")
        total += _utf8_size(value)
    if flags:
        try:
            joined = "".join(flags)
        except TypeError:
            raise TypeError("PO entry flags must be a list of str") from None
        if _has_line_break(joined):
            flag = next(flag for flag in flags if _has_line_break(flag))
            raise _line_break_error("flag", flag)
        total += _utf8_size(joined)
    for pair in occurrences:
        if (
            not isinstance(pair, tuple)
            or len(pair) != 2
            or not isinstance(pair[0], str)
            or not isinstance(pair[1], str)
        ):
            raise TypeError("PO entry occurrences must be (str, str) pairs")
        path, line = pair
        if _has_line_break(path):
            raise _line_break_error("reference path", path)
        if _has_line_break(line):
            raise _line_break_error("reference line", line)
        total += _utf8_size(path) + _utf8_size(line)
    if total > _MAX_PO_ENTRY_BYTES:
        raise ValueError(_ENTRY_TOO_LARGE)
    return total


def _ascii_digits(digits: str) -> str:
    """Decimal digits of any script as ASCII, without leading zeros ("0" for none)."""
    if not digits.isascii():
        digits = "".join(str(unicodedata.decimal(character)) for character in digits)
    return digits.lstrip("0") or "0"


# The last id asked about and its answer: a plural form's id is asked about a few times
# in a row. Replaced whole, so that a thread sees one pair or the other.
_last_suffix: tuple[str, tuple[str, int] | None] = ("", None)


def _plural_suffix(unit_id: str) -> tuple[str, int] | None:
    global _last_suffix
    last = _last_suffix
    if last[0] == unit_id:
        return last[1]
    match = _PLURAL_SUFFIX_PATTERN.fullmatch(unit_id)
    if match is None:
        result = None
    else:
        digits = _ascii_digits(match.group(2))
        if len(digits) > _MAX_INDEX_DIGITS or int(digits) > _MAX_GETTEXT_INDEX:
            raise ValueError(_SUFFIX_TOO_LARGE.format(limit=_MAX_GETTEXT_INDEX, value=digits))
        result = (match.group(1), int(digits))
    _last_suffix = (unit_id, result)
    return result


def _explicit_gettext_index(unit: Data) -> int | None:
    plural = unit.plural
    value: Any = None
    found = False
    if plural is not None and "gettext_index" in plural.extensions:
        value = plural.extensions["gettext_index"]
        found = True
    elif "gettext_index" in unit.extensions:
        value = unit.extensions["gettext_index"]
        found = True
    if not found or value is None:
        return None
    if not isinstance(value, str):
        raise TypeError(
            _EXTENSION_TYPE.format(
                key="gettext_index", expected="str or None", got=_type_name(value)
            )
        )
    try:
        index = int(value)
    except ValueError:
        raise ValueError(_INVALID_INDEX.format(value=repr(value)))  # noqa: B904 - context kept
    if index < 0 or index > _MAX_GETTEXT_INDEX:
        raise ValueError(_INDEX_RANGE.format(limit=_MAX_GETTEXT_INDEX, value=index))
    return index


# ---------------------------------------------------------------------------
# Text helpers


def _iter_lines(value: str) -> Iterator[str]:
    start = 0
    find = value.find
    while True:
        end = find("\n", start)
        line = value[start:] if end < 0 else value[start:end]
        if line.endswith("\r"):
            line = line[:-1]
        yield line
        if end < 0:
            return
        start = end + 1


def _iter_delimited(value: str, delimiter: str) -> Iterator[str]:
    start = 0
    step = len(delimiter)
    find = value.find
    while True:
        end = find(delimiter, start)
        if end < 0:
            yield value[start:]
            return
        yield value[start:end]
        start = end + step


def _append_line_block(existing: str, value: str) -> str:
    if not existing:
        return value
    return existing + "\n" + value


def _extension_alias(extensions: Mapping[str, Any], keys: tuple[str, ...]) -> str | None:
    for key in keys:
        value = extensions.get(key)
        if value is None:
            continue
        if not isinstance(value, str):
            raise TypeError(
                _EXTENSION_TYPE.format(key=key, expected="str or None", got=_type_name(value))
            )
        return value
    return None


_SIMPLE_ESCAPES = {
    "a": "\a",
    "b": "\b",
    "f": "\f",
    "n": "\n",
    "r": "\r",
    "t": "\t",
    "v": "\v",
    "\\": "\\",
    '"': '"',
}
_HEX_WIDTHS = {"x": 2, "u": 4, "U": 8}
_HEX_DIGITS = frozenset("0123456789abcdefABCDEF")
_OCTAL_DIGITS = frozenset("01234567")


def _decode_po_literal(literal: str) -> str:
    if len(literal) < 2 or literal[0] != '"' or literal[-1] != '"':
        raise ValueError(_INVALID_LITERAL.format(literal=repr(literal)))
    body = literal[1:-1]
    if "\\" not in body:
        return body
    pieces: list[str] = []
    position = 0
    length = len(body)
    while position < length:
        backslash = body.find("\\", position)
        if backslash < 0:
            pieces.append(body[position:])
            break
        pieces.append(body[position:backslash])
        if backslash + 1 >= length:
            raise ValueError(_TRAILING_ESCAPE)
        letter = body[backslash + 1]
        position = backslash + 2
        simple = _SIMPLE_ESCAPES.get(letter)
        if simple is not None:
            pieces.append(simple)
        elif letter in _OCTAL_DIGITS:
            end = position
            while end < length and end < position + 2 and body[end] in _OCTAL_DIGITS:
                end += 1
            pieces.append(chr(int(body[backslash + 1 : end], 8)))
            position = end
        elif letter in _HEX_WIDTHS:
            width = _HEX_WIDTHS[letter]
            digits = body[position : position + width]
            if len(digits) < width or not all(digit in _HEX_DIGITS for digit in digits):
                raise ValueError(_INVALID_HEX_ESCAPE.format(escape=letter + digits))
            code = int(digits, 16)
            if code > 0x10FFFF:
                raise ValueError(_ESCAPE_TOO_LARGE.format(escape=letter + digits))
            pieces.append(chr(code))
            position += width
        else:
            pieces.append(letter)
    return "".join(pieces)


# ---------------------------------------------------------------------------
# Entries from units


def _text_extension(extensions: Mapping[str, Any], key: str) -> str | None:
    value = extensions.get(key)
    if value is None or isinstance(value, str):
        return value
    raise TypeError(_EXTENSION_TYPE.format(key=key, expected="str or None", got=_type_name(value)))


def _required_text_extension(extensions: Mapping[str, Any], key: str) -> str:
    value = extensions[key]
    if not isinstance(value, str):
        raise TypeError(_EXTENSION_TYPE.format(key=key, expected="str", got=_type_name(value)))
    return value


def _parse_unit_id(unit_id: str) -> tuple[str | None, str]:
    context, separator, rest = unit_id.partition("\x04")
    if not separator:
        return None, unit_id
    return context, rest


def _find_context_key(unit: Data) -> str | None:
    for comment in unit.comments:
        if comment.context_key is not None:
            return comment.context_key
    return None


def _apply_comments(entry: PoCatalogueEntry, unit: Data) -> None:
    comments = unit.comments
    if not comments:
        return
    if len(comments) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="comment"))
    translator: list[str] = []
    extracted: list[str] = []
    for comment in comments:
        kind = _text_extension(comment.extensions, "po_comment_kind")
        (translator if kind == "translator" else extracted).append(comment.context)
    if translator:
        entry.tcomment = "\n".join(translator)
    if extracted:
        entry.comment = "\n".join(extracted)


def _selected_translation(
    unit: Data, target_locale: str | None
) -> tuple[str | None, TranslationStatus]:
    """`target_text` and `target_status` of the unit, found once."""
    targets = unit.targets
    selected = None
    if targets:
        if target_locale is not None:
            selected = targets.get(target_locale)
        elif len(targets) == 1:
            selected = next(iter(targets.values()))
    if selected is None:
        return unit.target, unit.status
    return selected.text, selected.status


def _apply_flags(
    entry: PoCatalogueEntry,
    unit: Data,
    target_locale: str | None,
    status: TranslationStatus | None = None,
) -> None:
    flags: list[str] = []
    if status is None:
        status = target_status(unit, target_locale)
    if status is TranslationStatus.DRAFT:
        flags.append(_FUZZY)
    raw = _text_extension(unit.extensions, "flags")
    if raw:
        for piece in raw.split(","):
            flag = piece.strip()
            if flag and flag != _FUZZY:
                if _has_line_break(flag):
                    raise _line_break_error("flag", flag)
                flags.append(flag)
    if len(flags) > _MAX_REPEATED_FIELDS:
        raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="flag"))
    entry.flags = flags


def _apply_occurrences(entry: PoCatalogueEntry, unit: Data) -> None:
    raw = _text_extension(unit.extensions, "references")
    if not raw:
        return
    occurrences: list[tuple[str, str]] = []
    # White space separates references; a comma may end one that another follows
    # ("a.c:1, b.c:2"), while a comma inside one, or ending the last, belongs to its path.
    pieces = raw.split()
    for number, piece in enumerate(pieces, 1):
        separated = number < len(pieces) or piece == ","
        reference = piece[:-1] if piece.endswith(",") and separated else piece
        if not reference:
            continue
        if len(occurrences) >= _MAX_REPEATED_FIELDS:
            raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="reference"))
        if _has_line_break(reference):
            raise _line_break_error("reference", reference)
        path, colon, line = reference.rpartition(":")
        occurrences.append((path, line) if colon else (reference, ""))
    entry.occurrences = occurrences


_PREVIOUS_KEYWORDS = (
    ("msgctxt", "msgctxt "),
    ("msgid_plural", "msgid_plural "),
    ("msgid", "msgid "),
)
_PREVIOUS_ATTRIBUTES = {
    "msgctxt": "previous_msgctxt",
    "msgid": "previous_msgid",
    "msgid_plural": "previous_msgid_plural",
}


def _set_previous(entry: PoCatalogueEntry, field: str, value: str, *, append: bool) -> None:
    attribute = _PREVIOUS_ATTRIBUTES.get(field)
    if attribute is None:
        return
    if append:
        value = (getattr(entry, attribute) or "") + value
    setattr(entry, attribute, value)


def _apply_previous(entry: PoCatalogueEntry, raw_previous: str) -> None:
    if not raw_previous:
        return
    _validate_field(raw_previous, "previous fields")
    current: str | None = None
    for number, line in enumerate(_iter_lines(raw_previous), 1):
        if number > _MAX_REPEATED_FIELDS:
            raise ValueError(_TOO_MANY.format(limit=_MAX_REPEATED_FIELDS, what="previous-line"))
        trimmed = line.strip()
        for keyword, lead in _PREVIOUS_KEYWORDS:
            if trimmed.startswith(lead):
                value = trimmed[len(lead) :].strip()
                _set_previous(entry, keyword, _decode_po_literal(value), append=False)
                current = keyword
                break
        else:
            if current is not None and trimmed.startswith('"'):
                _set_previous(entry, current, _decode_po_literal(trimmed), append=True)


def _extension_bool(extensions: Mapping[str, Any], *keys: str) -> bool:
    value = _extension_alias(extensions, keys)
    if value is None:
        return False
    return value.strip().casefold() in _TRUE_WORDS


_NOT_XML_1_0 = re.compile("[^\t\n\r\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def _is_xml_1_0(value: str) -> bool:
    return _NOT_XML_1_0.search(value) is None


def _recorded_unit_id(unit_id: str, unit: Data) -> str | None:
    """The unit id an entry of ``unit`` records (its plural forms share one), or none for
    a unit of a catalogue, whose msgctxt and msgid are its identity."""
    extensions = unit.extensions
    has_own_id = "movra_unit_id" in extensions
    if "po_msgid" in extensions and not has_own_id:
        return None
    if has_own_id:
        return _required_text_extension(extensions, "movra_unit_id")
    if unit.plural is not None:
        suffix = _plural_suffix(unit_id)
        if suffix is not None:
            return suffix[0]
    return unit_id


def _unit_id_context(unit_id: str, unit: Data, msgid: object) -> str | None:
    """The msgctxt of a unit not read from a catalogue that has none of its own and whose
    msgid does not give its unit id back: that id, so that units of one text stay apart
    (gettext refuses two entries of one msgid and context) and the id survives any
    re-wrapping of the file. An empty msgid gets none: without a context of its own such a
    unit is left out or refused, as before."""
    if not msgid or "po_msgid" in unit.extensions:
        return None
    recorded = _recorded_unit_id(unit_id, unit)
    if recorded is None or (msgid and msgid == recorded and _is_xml_1_0(recorded)):
        return None
    return recorded


def _apply_unit_id_marker(entry: PoCatalogueEntry, unit_id: str, unit: Data) -> None:
    recorded = _recorded_unit_id(unit_id, unit)
    if recorded is None:
        return
    msgid = entry.msgid
    if (
        _entry_optional_text(entry, "msgctxt") is None
        and msgid
        and msgid == recorded
        and _is_xml_1_0(msgid)
    ):
        return
    encoded = recorded.encode("utf-8")
    if len(encoded) > _MAX_MARKER_ID_BYTES:
        raise ValueError(_MARKER_TOO_LARGE)
    entry.comment = _append_line_block(entry.comment, _MOVRA_UNIT_ID_COMMENT_PREFIX + encoded.hex())


def unit_translation(
    unit: Data,
    target_locale: str | None,
    selected: tuple[str | None, TranslationStatus] | None = None,
    *,
    read_as_source: bool = False,
    unit_id: str = "",
) -> str:
    """The text written as the unit's translation.

    In a catalogue read with its translations as sources (``read_as_source``), a unit with
    no target gives its source back as the translation unless that source is the msgid
    (msgid_plural for a later plural form) it fell back to; a translated status tells an
    equal translation apart.
    """
    if selected is None:
        selected = _selected_translation(unit, target_locale)
    text, status = selected
    if text or not read_as_source:
        return text or ""
    extensions = unit.extensions
    msgid = extensions.get("po_msgid")
    source = unit.source
    if msgid is None or not source or not isinstance(source, str):
        return ""
    base = msgid
    plural = unit.plural
    if plural is not None and _form_index_of(unit_id, unit) > 0:
        base = extensions.get("po_msgid_plural", plural.variant)
    if source != base or status is TranslationStatus.TRANSLATED:
        return source
    return ""


def _form_index_of(unit_id: str, unit: Data) -> int:
    """The unit's gettext form index, by its "gettext_index" or its id's suffix; else 0."""
    index = _explicit_gettext_index(unit)
    if index is None:
        suffix = _plural_suffix(unit_id)
        index = 0 if suffix is None else suffix[1]
    return index


def _build_entry(
    unit_id: str,
    unit: Data,
    *,
    identity_unit_id: str | None = None,
    target_locale: str | None = None,
    read_as_source: bool = False,
) -> PoCatalogueEntry:
    return _build_sized_entry(
        unit_id, unit, identity_unit_id, target_locale, read_as_source=read_as_source
    )[0]


def _build_sized_entry(
    unit_id: str,
    unit: Data,
    identity_unit_id: str | None,
    target_locale: str | None,
    *,
    read_as_source: bool = False,
) -> tuple[PoCatalogueEntry, int]:
    """`_build_entry`, with the entry's counted size from its validation."""
    entry, size, _optional = _build_checked_entry(
        unit_id, unit, identity_unit_id, target_locale, read_as_source=read_as_source
    )
    return entry, size


_OptionalFields = tuple[str | None, str | None, str | None, str | None]


def _build_checked_entry(
    unit_id: str,
    unit: Data,
    identity_unit_id: str | None,
    target_locale: str | None,
    *,
    read_as_source: bool = False,
) -> tuple[PoCatalogueEntry, int, _OptionalFields]:
    """`_build_sized_entry`, with the entry's optional fields as `_entry_optional_fields`
    gives them."""
    if "\x04" in unit_id:
        context, _separator, rest = unit_id.partition("\x04")
    else:
        context = None
        rest = unit_id
    extensions = unit.extensions
    msgctxt = _text_extension(extensions, "po_msgctxt") if "po_msgctxt" in extensions else context
    msgid = extensions.get("po_msgid")
    if msgid is not None or "po_msgid" in extensions:
        if msgid.__class__ is not str:
            msgid = _required_text_extension(extensions, "po_msgid")
    elif context is not None:
        msgid = rest
    else:
        msgid = unit.source
        if not isinstance(msgid, str):
            raise TypeError(f"Data.source must be str, got {_type_name(msgid)}")
    comments = unit.comments
    if comments:
        context_key = _find_context_key(unit)
        if context_key is not None:
            msgctxt = context_key
    if msgctxt is None:
        msgctxt = _unit_id_context(identity_unit_id or unit_id, unit, msgid)
    selected = _selected_translation(unit, target_locale)
    entry = PoCatalogueEntry(
        msgctxt=msgctxt,
        msgid=msgid,
        msgstr=unit_translation(
            unit,
            target_locale,
            selected,
            read_as_source=read_as_source,
            unit_id=identity_unit_id or unit_id,
        ),
    )
    if comments:
        _apply_comments(entry, unit)
    _apply_flags(entry, unit, target_locale, selected[1])
    if extensions.get("references"):
        _apply_occurrences(entry, unit)
    if "po_previous" in extensions:
        _apply_previous(entry, _required_text_extension(extensions, "po_previous"))
    obsolete = extensions.get("po_obsolete")
    if obsolete is None:
        obsolete = extensions.get("obsolete")
    if obsolete is not None:
        entry.obsolete = _extension_bool(extensions, "po_obsolete", "obsolete")
    _apply_unit_id_marker(entry, identity_unit_id or unit_id, unit)
    optional = (msgctxt, entry.previous_msgctxt, entry.previous_msgid, entry.previous_msgid_plural)
    if msgctxt is not None and msgctxt.__class__ is not str:
        optional = _entry_optional_fields(entry)
    return entry, _entry_size(entry, optional), optional
