"""PO catalogues rewritten as text lines: the msgstr directives of translated entries
replaced, every other line passed through as read.

A block is a run of non-blank lines, and the blank lines inside an entry (where the
line after them goes on with it, as the readers join them); it is cut into entries as the PO readers cut it
(after a msgstr line, a comment, msgctxt or msgid line starts the next entry), and each
entry is given the unit id the import gave it: its first valid "movra-unit-id-v1:"
marker, else its msgid when it has no msgctxt line and the msgid is XML 1.0 text, else
"po-" and its index among the live entries that are units (after the header, a non-empty
msgid or a msgctxt line); repeats numbered id#2, id#3, plural form m > 0 under id[m]. Strings decode as the readers decode them,
in the catalogue's declared charset.
"""

from __future__ import annotations

import functools
import re
from collections.abc import Callable, Iterable
from typing import Any

from movra.data.structure import BaseStructure, Data, TargetData
from movra.exporters._regen_units import _UnitProvider
from movra.parsers.po.extraction import _is_xml_1_0, _PoIdIndex
from movra.parsers.po.stream import _decode_po_strings, _LiteralError

_MAX_PO_BLOCK_CHARACTERS = 67108864

_BLOCK_TOO_LARGE = "PO entry exceeds its regeneration size limit"
_CANNOT_ENCODE = (
    "PO translation of unit {unit_id!r} cannot be written in the catalogue's charset {charset}"
)

_UTF8 = "utf-8"
_MARKER_PREFIX = "movra-unit-id-v1:"
# What the decoding keeps of an escaped surrogate, which the readers refuse.
_SURROGATE = re.compile("[\ud800-\udfff]")
_SURROGATE_ESCAPE = "PO escape does not encode a Unicode scalar value"
_HEX = re.compile(r"[0-9a-fA-F]*")

# White space that may follow a keyword, as the native reader takes it.
_KEYWORD_SPACE = frozenset(
    "\t\n\v\f\r \x85\xa0\u1680\u2028\u2029\u202f\u205f\u3000"
    + "".join(map(chr, range(0x2000, 0x200B)))
)

# Line kinds.
_OTHER = 0
_COMMENT = 1
_MSGCTXT = 2
_MSGID = 3
_MSGID_PLURAL = 4
_MSGSTR = 5
_MSGSTR_PLURAL = 6
_CONTINUATION = 7
_BARE_OBSOLETE = 8
# A blank line inside an entry: the lines on both sides are one entry's.
_BLANK = 9
_BLANK_LINE = (_BLANK, False, "", 0)

_KEYWORDS = (("msgctxt", _MSGCTXT), ("msgid_plural", _MSGID_PLURAL), ("msgid", _MSGID))
# After a blank line, the directives that go on with an entry whose last directive is the key.
_NEXT_DIRECTIVES = {
    _MSGCTXT: (_MSGID,),
    _MSGID: (_MSGID_PLURAL, _MSGSTR, _MSGSTR_PLURAL),
    _MSGID_PLURAL: (_MSGSTR_PLURAL,),
    _MSGSTR_PLURAL: (_MSGSTR_PLURAL,),
}
# Lines that leave the last directive of an entry open.
_PASSED_OVER = (_COMMENT, _CONTINUATION, _BARE_OBSOLETE)

_QUOTE_TABLE = {code: f"\\{code:03o}" for code in range(0x20)}
_QUOTE_TABLE.update(
    {
        ord('"'): '\\"',
        ord("\\"): "\\\\",
        ord("\b"): "\\b",
        ord("\f"): "\\f",
        ord("\n"): "\\n",
        ord("\r"): "\\r",
        ord("\t"): "\\t",
    }
)
_NEEDS_ESCAPE = re.compile(r'[\x00-\x1f"\\]')


def _decoder(charset: str) -> Callable[[list[str]], str]:
    if charset == _UTF8:
        return _decode_po_strings
    return lambda tokens: _decode_po_strings(tokens, charset)


def _po_quote(value: str) -> str:
    """``value`` as one quoted PO string; control characters as three-digit octal escapes."""
    if _NEEDS_ESCAPE.search(value) is None:
        return '"' + value + '"'
    return '"' + value.translate(_QUOTE_TABLE) + '"'


def _content(line: str) -> str:
    if line.endswith("\n"):
        return line[:-2] if line.endswith("\r\n") else line[:-1]
    if line.endswith("\r"):
        return line[:-1]
    return line


def _keyword_rest(text: str, keyword: str) -> str | None:
    """What follows ``keyword`` and white space, or None when the line is not that keyword."""
    size = len(keyword)
    if not text.startswith(keyword) or len(text) == size or text[size] not in _KEYWORD_SPACE:
        return None
    return text[size:]


def _plural_index(text: str) -> tuple[int, str] | None:
    """The index and the rest of a "msgstr[n]" line, or None."""
    close = text.find("]", 7)
    if close < 0:
        return None
    digits = text[7:close]
    if digits.startswith("+"):
        digits = digits[1:]
    if not digits or not digits.isascii() or not digits.isdigit() or int(digits) > 0xFFFFFFFF:
        return None
    rest = text[close + 1 :].lstrip()
    if not rest.startswith('"'):
        return None
    return int(digits), rest


def _classify(text: str) -> tuple[int, bool, str, int]:
    """(kind, obsolete mark, rest of the line, plural index) of one line's content."""
    obsolete = False
    if text.startswith("#~"):
        obsolete = True
        text = text[2:].lstrip()
        if not text:
            return _BARE_OBSOLETE, True, "", 0
        if text[0] in "|,:.":
            text = "#" + text
    first = text[:1]
    if first == "#":
        return _COMMENT, obsolete, text, 0
    if first == "m":
        for keyword, kind in _KEYWORDS:
            rest = _keyword_rest(text, keyword)
            if rest is not None:
                return kind, obsolete, rest, 0
        if text.startswith("msgstr["):
            found = _plural_index(text)
            if found is not None:
                return _MSGSTR_PLURAL, obsolete, found[1], found[0]
        rest = _keyword_rest(text, "msgstr")
        if rest is not None:
            return _MSGSTR, obsolete, rest, 0
        return _OTHER, obsolete, text, 0
    if text.lstrip().startswith('"'):
        return _CONTINUATION, obsolete, text, 0
    return _OTHER, obsolete, text, 0


def _goes_on(block: list[str], line: str, first: bool) -> bool:
    """Whether ``line``, read after blank lines that follow ``block``, goes on with the
    block's last entry, as the readers join them: a string continuing its last field, or
    the directive its fields still lack. Obsolete lines go on only with obsolete ones."""
    kind, obsolete, _text, _form = _classify(_content(line))
    for index in range(len(block) - 1, -1, -1):
        content = _content(block[index])
        if not content or content.isspace():
            continue
        if first and index == 0 and content.startswith("\ufeff"):
            content = content[1:]
        last, last_obsolete, _text, _form = _classify(content)
        if last not in _PASSED_OVER:
            break
    else:
        return False
    if obsolete != last_obsolete or not _MSGCTXT <= last <= _MSGSTR_PLURAL:
        return False
    return kind == _CONTINUATION or kind in _NEXT_DIRECTIVES.get(last, ())


def _marker_id(comment: str) -> str | None:
    """The unit id of a "#." comment that is a valid unit-id marker."""
    text = comment[2:].lstrip()
    if len(text) <= len(_MARKER_PREFIX) or not text.startswith(_MARKER_PREFIX):
        return None
    digits = text[len(_MARKER_PREFIX) :]
    if len(digits) % 2 or _HEX.fullmatch(digits) is None:
        return None
    try:
        unit_id = bytes.fromhex(digits).decode("utf-8")
    except ValueError:
        return None
    return unit_id if _is_xml_1_0(unit_id) else None


class _PoEntry:
    """One entry of a block: its line range and where its directives stand."""

    __slots__ = (
        "start",
        "end",
        "obsolete",
        "marker",
        "values",
        "msgstr",
        "forms",
    )

    def __init__(self, start: int) -> None:
        self.start = start
        self.end = start
        self.obsolete = False
        self.marker: str | None = None
        # Kind -> line index of the last directive of that kind (as the readers keep it).
        self.values: dict[int, int] = {}
        self.msgstr = -1
        self.forms: dict[int, int] = {}


def _split_entries(lines: list[str], kinds: list[tuple[int, bool, str, int]]) -> list[_PoEntry]:
    entries: list[_PoEntry] = []
    entry = _PoEntry(0)
    translated = False
    for index, (kind, obsolete, text, form) in enumerate(kinds):
        if translated and kind in (_COMMENT, _MSGCTXT, _MSGID):
            entry.end = index
            entries.append(entry)
            entry = _PoEntry(index)
            translated = False
        if obsolete:
            entry.obsolete = True
        if kind == _COMMENT:
            if entry.marker is None and text.startswith("#."):
                entry.marker = _marker_id(text)
        elif kind == _MSGSTR:
            entry.msgstr = index
            translated = True
        elif kind == _MSGSTR_PLURAL:
            entry.forms[form] = index
            translated = True
        elif kind in (_MSGCTXT, _MSGID, _MSGID_PLURAL):
            entry.values[kind] = index
    entry.end = len(lines)
    entries.append(entry)
    return entries


class _NativePoIds:
    """The unit ids of one pass in the native readers' registry, which numbers repeats as
    `_PoIdIndex` does and keeps its memory bounded by a disk tier. ``document_bytes``, the
    size of a catalogue whose units are all in memory, lets that tier stay resident as a
    whole read's does."""

    __slots__ = ("unique", "_ids")

    def __init__(self, document_bytes: int = 0) -> None:
        from movra._movra_native import po_unit_id, po_unit_ids  # type: ignore[attr-defined]

        self._ids: Any = po_unit_ids(document_bytes=document_bytes)
        self.unique: Callable[[str], str] = functools.partial(po_unit_id, self._ids)

    def __enter__(self) -> _NativePoIds:
        return self

    def __exit__(self, *exc_info: object) -> None:
        # The registry and its disk tier go with the last reference.
        self.unique = _closed_ids
        self._ids = None


def _closed_ids(preferred: str) -> str:
    raise ValueError("the unit-id registry is closed")


class _PoRewriter:
    """Rewrites the blocks of one catalogue in order, numbering ids as the import did."""

    __slots__ = ("_provider", "_document", "_ids", "_locale", "_charset", "_decode", "_index")

    def __init__(
        self,
        provider: Any,
        document: Any,
        ids: _PoIdIndex | _NativePoIds,
        locale: str | None,
        charset: str,
    ) -> None:
        self._provider = provider
        self._document = document
        self._ids = ids
        self._locale = locale
        self._charset = charset
        self._decode = _decoder(charset)
        # -1 until the first entry with a msgid line is seen.
        self._index = -1

    def rewrite(self, block: list[str], *, first: bool = False) -> list[str]:
        """The lines to write for ``block``: the block itself when nothing changes."""
        contents = [_content(line) for line in block]
        if first and contents[0].startswith("\ufeff"):
            # A byte-order mark is written back but is not part of the first directive.
            contents[0] = contents[0][1:]
        kinds = [
            _classify(text) if text and not text.isspace() else _BLANK_LINE for text in contents
        ]
        edits: dict[int, str] = {}
        appends: dict[int, str] = {}
        for entry in _split_entries(block, kinds):
            self._rewrite_entry(block, kinds, entry, edits, appends)
        self._check_literals(kinds)
        if not edits and not appends:
            return block
        return _apply_edits(block, kinds, edits, appends)

    def check(self, literals: list[str]) -> None:
        """Raises as the readers do when the literals do not decode."""
        if _SURROGATE.search(self._decode(literals)) is not None:
            raise _LiteralError(_SURROGATE_ESCAPE)

    def _check_literals(self, kinds: list[tuple[int, bool, str, int]]) -> None:
        # The readers decode every literal line, whichever field keeps it: obsolete
        # entries, the header and translations too.
        for kind, _obsolete, text, _form in kinds:
            if _MSGCTXT <= kind <= _CONTINUATION:
                self.check([text.strip()])

    def _tokens(self, kinds: list[tuple[int, bool, str, int]], index: int) -> list[str]:
        """The literals of the directive on line ``index`` and its continuations."""
        tokens = []
        rest = kinds[index][2].strip()
        if rest:
            tokens.append(rest)
        for following in range(index + 1, len(kinds)):
            kind, _obsolete, text, _form = kinds[following]
            if kind == _BLANK:
                continue
            if kind != _CONTINUATION:
                break
            tokens.append(text.strip())
        return tokens

    def _text(self, value: str | list[str]) -> str:
        """A directive's value: its text, or its literals decoded as one field (a run of
        escaped bytes may go on into the next line)."""
        if value.__class__ is str:
            return value  # type: ignore[return-value]
        return self._decode(value) if value else ""  # type: ignore[arg-type]

    def _rewrite_entry(
        self,
        block: list[str],
        kinds: list[tuple[int, bool, str, int]],
        entry: _PoEntry,
        edits: dict[int, str],
        appends: dict[int, str],
    ) -> None:
        values = entry.values
        if _MSGID not in values:
            return
        tokens = self._tokens
        context_line = values.get(_MSGCTXT)
        plural_line = values.get(_MSGID_PLURAL)
        written = self.entry_edits(
            entry.obsolete,
            entry.marker,
            tokens(kinds, values[_MSGID]),
            None if context_line is None else tokens(kinds, context_line),
            None if plural_line is None else tokens(kinds, plural_line),
            sorted(entry.forms),
        )
        if not written:
            return
        for form, quoted in written:
            if form < 0:
                line, directive = entry.msgstr, "msgstr"
            else:
                line, directive = entry.forms.get(form, -1), f"msgstr[{form}]"
            if line >= 0:
                edits[line] = directive + " " + quoted + _line_break(block[line])
            else:
                last = entry.end - 1
                appends[last] = appends.get(last, "") + directive + " " + quoted
                appends[last] += _line_break(block[entry.start])

    def native_lookup(self) -> Any:
        """The native line pass's own unit lookup for this pass, or None where every entry
        goes through `native_entry`: a charset other than UTF-8, the Python id index, a
        provider, locale or document read only in Python."""
        provider = self._provider
        locale = self._locale
        if (
            self._charset != _UTF8
            or type(self._ids) is not _NativePoIds
            or type(provider) is not _UnitProvider
            or provider._document is not self._document
            or (locale is not None and locale.__class__ is not str)
        ):
            return None
        found = provider.native_units(locale, _po_quote)
        if found is None:
            return None
        from movra._movra_native import po_regen_lookup  # type: ignore[attr-defined]

        units, streamed, declined, close = found
        return po_regen_lookup(
            self._ids._ids,
            units,
            streamed,
            locale,
            provider._resolve_placeholders,
            self._decode,
            declined,
            close,
            Data,
            TargetData,
        )

    def native_entry(
        self,
        obsolete: bool,
        markers: list[str] | None,
        msgid: str | list[str],
        context: str | list[str] | None,
        plural: str | list[str] | None,
        forms: tuple[int, ...],
    ) -> list[tuple[int, str]] | None:
        """`entry_edits` for the native line pass, which hands over the entry's candidate
        marker comments in order."""
        marker = None
        if markers is not None:
            for comment in markers:
                marker = _marker_id(comment)
                if marker is not None:
                    break
        return self.entry_edits(obsolete, marker, msgid, context, plural, forms)

    def entry_edits(
        self,
        obsolete: bool,
        marker: str | None,
        msgid: str | list[str],
        context: str | list[str] | None,
        plural: str | list[str] | None,
        forms: list[int] | tuple[int, ...],
    ) -> list[tuple[int, str]] | None:
        """The msgstr directives to write for one entry with a msgid line, as (form,
        quoted text) pairs, form -1 for msgstr; None when the entry is not a unit.

        The values are texts, or the literals still to decode; each is decoded only
        when the entry needs it. ``forms`` are the entry's msgstr[n] indices, sorted.
        """
        if obsolete and self._index >= 0:
            return None
        msgid = self._text(msgid)
        if self._index < 0:
            # The first entry is the header when its msgid is empty.
            self._index = 0
            if not msgid:
                return None
        if obsolete:
            return None
        context = None if context is None else self._text(context)
        if not msgid and context is None:
            return None
        index = self._index
        self._index += 1
        ids = self._ids
        if marker is not None:
            unit_id = ids.unique(marker)
        elif context is None and _is_xml_1_0(msgid):
            unit_id = ids.unique(msgid)
        else:
            unit_id = ids.unique(f"po-{index}")
        is_plural = plural is not None and bool(self._text(plural))
        form_ids = (
            [(form, ids.unique(f"{unit_id}[{form}]")) for form in forms if form]
            if is_plural
            else []
        )
        lookup = unit_id
        document = self._document
        if context and type(document) is BaseStructure and unit_id not in document.data:
            # Documents keyed the gettext way: context, U+0004, msgid.
            lookup = context + "\x04" + msgid
            form_ids = [(form, f"{lookup}[{form}]") for form, _id in form_ids]
        written: list[tuple[int, str]] = []
        replacement = self._provider.text
        locale = self._locale
        # Every text quotes in UTF-8: nothing to check.
        quoted = self._quoted if self._charset != _UTF8 else None
        text = replacement(lookup, locale)
        if text is not None:
            form = 0 if is_plural else -1
            written.append((form, _po_quote(text) if quoted is None else quoted(text, lookup)))
        for form, form_id in form_ids:
            text = replacement(form_id, locale)
            if text is not None:
                written.append((form, _po_quote(text) if quoted is None else quoted(text, form_id)))
        return written

    def _quoted(self, text: str, unit_id: str) -> str:
        quoted = _po_quote(text)
        if self._charset != _UTF8:
            try:
                quoted.encode(self._charset)
            except UnicodeEncodeError:
                raise ValueError(
                    _CANNOT_ENCODE.format(unit_id=unit_id, charset=self._charset)
                ) from None
        return quoted


def _line_break(line: str) -> str:
    """The terminator of a written directive: a lone carriage return in a catalogue that
    ends its lines so, a line feed otherwise."""
    return "\r" if line.endswith("\r") else "\n"


def _apply_edits(
    block: list[str],
    kinds: list[tuple[int, bool, str, int]],
    edits: dict[int, str],
    appends: dict[int, str],
) -> list[str]:
    size = len(block)
    dropped: set[int] = set()
    for edited in edits:
        # The old value's continuation lines go with it, and the blank lines between them.
        following = edited + 1
        while following < size and kinds[following][0] in (_CONTINUATION, _BLANK):
            if kinds[following][0] == _CONTINUATION:
                dropped.update(range(edited + 1, following + 1))
            following += 1
    out: list[str] = []
    for index, line in enumerate(block):
        edit = edits.get(index)
        if edit is not None:
            out.append(edit)
        elif index not in dropped:
            out.append(line)
        appended = appends.get(index)
        if appended is not None:
            if not out[-1].endswith(("\n", "\r")):
                out[-1] += "\r" if appended.endswith("\r") else "\n"
            out.append(appended)
    return out


def _rewrite_lines(
    source: Iterable[str],
    write: Callable[[str], Any],
    rewriter: _PoRewriter,
    poll: Callable[[], Any] | None = None,
) -> None:
    """The line pass in Python, block by block: the reference of the native one
    (``rewrite_po_text``), which regeneration runs."""
    block: list[str] = []
    # Blank lines after the block: part of it when the next line goes on with its last
    # entry, else written after it.
    blanks: list[str] = []
    count = 0
    first = True
    for line in source:
        if poll is not None:
            poll()
        if line.isspace():
            if block:
                blanks.append(line)
            else:
                first = False
                write(line)
            continue
        if blanks:
            if _goes_on(block, line, first):
                block.extend(blanks)
                count += sum(map(len, blanks))
            else:
                for written in rewriter.rewrite(block, first=first):
                    write(written)
                for blank in blanks:
                    write(blank)
                block = []
                count = 0
                first = False
            blanks = []
        count += len(line)
        if count > _MAX_PO_BLOCK_CHARACTERS:
            raise ValueError(_BLOCK_TOO_LARGE)
        block.append(line)
    if block:
        for written in rewriter.rewrite(block, first=first):
            write(written)
    for blank in blanks:
        write(blank)
