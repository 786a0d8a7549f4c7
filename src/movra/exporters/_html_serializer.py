"""The HTML rewrite's writer: the source page again, event by event, with the translations
in place.

The serializer is the target of libxml2's push parser fed the source page; it reads the
index's rows (place, kind, tag, translation, rendered markup) in page order, checks each
against the element or run of text at that place, and writes the page with each unit's
translation in place of its text: lower-case names, double-quoted attributes, explicit end
tags, `<!DOCTYPE html>`, UTF-8 declared once, the target locale in `lang`. The compiled
module's parser target writes it as this module's class does, unless one of the class's
steps is replaced.
"""

from __future__ import annotations

import re
from collections.abc import Iterator
from typing import Any, Protocol

from movra.exporters._html_index import (
    _KIND_BLOCK_DIRECT,
    _KIND_BLOCK_INLINE,
    _KIND_BLOCK_TEXT,
    _KIND_IMAGE,
    _KIND_META,
    _KIND_RUN,
    _UNBALANCED,
    _Cancellation,
    _run_place,
)
from movra.io.atomic import raise_if_cancelled
from movra.parsers.html.extraction import _INLINE_TAGS, _STANDALONE_TAGS, _UNIT_TAGS, breaks_run

# In a translation given to the serializer, each of the page's codes is preceded by its
# place among the source's codes, so that an element the translation does not hold (a
# block inside a link) is written where that code's neighbours stand.
_CODE_MARK = re.compile("\x00(\\d+)\x00")

_VOID_TAGS = frozenset(
    (
        "area",
        "base",
        "br",
        "col",
        "embed",
        "hr",
        "img",
        "input",
        "link",
        "meta",
        "param",
        "source",
        "track",
        "wbr",
    )
)
# Elements whose content the parser hands over as raw text: written back unchanged.
_RAW_TEXT_TAGS = frozenset(("script", "style", "xmp", "iframe", "noembed", "noframes", "plaintext"))

_CHANGED_BETWEEN = "HTML source changed between indexing and serialization"
_ROW_TYPE = "HTML export spool returned an invalid mapping row"


class _TextWriter(Protocol):
    def write(self, text: str, /) -> int: ...


def _escape(text: str) -> str:
    return (
        text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
    )


def _escape_text(text: str) -> str:
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


_UNLOADED: Any = object()


def _parser_text(value: str | bytes) -> str:
    if isinstance(value, bytes):
        return value.decode("utf-8", "strict")
    return value


def _normalize_html_encoding(attributes: list[list[str]]) -> None:
    names = {name.lower(): index for index, (name, _value) in enumerate(attributes)}
    charset = names.get("charset")
    if charset is not None:
        attributes[charset][1] = "utf-8"
        return
    equiv = names.get("http-equiv")
    if equiv is None or attributes[equiv][1].strip().lower() != "content-type":
        return
    content = names.get("content")
    if content is not None:
        attributes[content][1] = "text/html; charset=utf-8"
    else:
        attributes.append(["content", "text/html; charset=utf-8"])


def _declares_encoding(attributes: list[list[str]]) -> bool:
    for name, value in attributes:
        lowered = name.lower()
        if lowered == "charset" or (
            lowered == "http-equiv" and value.strip().lower() == "content-type"
        ):
            return True
    return False


_ENCODING_ATTRIBUTES = frozenset(("charset", "http-equiv", "content"))


def _meta_output(attributes: list[list[str]], encoding_declared: bool) -> list[list[str]] | None:
    """A meta element's attributes with the page's encoding settled; None when none is
    left to write."""
    if encoding_declared and _declares_encoding(attributes):
        # The page is written as UTF-8 and says so once, at the start of its head.
        attributes = [pair for pair in attributes if pair[0].lower() not in _ENCODING_ATTRIBUTES]
        if not attributes:
            return None
    _normalize_html_encoding(attributes)
    return attributes


def _set_attribute(attributes: list[list[str]], name: str, value: str) -> None:
    for attribute in attributes:
        if attribute[0] == name:
            attribute[1] = value
            return
    attributes.append([name, value])


class _OutputFrame:
    """One open element of the output.

    A suppressed frame whose kind is `_KIND_BLOCK_INLINE` stands for a code of the
    block translation written before it; every other suppressed frame hides all it holds.
    While a run of the element's text is translated, `run` holds its translation until it
    is written (then an empty text) and `trail` the white space that ends the run.

    A translated block or run writes its translation as the page goes: `rest` holds what
    is not written yet and `codes` how many of its codes the page has passed; a code's
    frame has the block or run holder as its `owner`.
    """

    __slots__ = ("tag", "suppressed", "translated_kind", "run", "trail", "rest", "codes", "owner")

    def __init__(
        self,
        tag: str,
        suppressed: bool,
        translated_kind: int | None,
        owner: _OutputFrame | None = None,
    ) -> None:
        self.tag = tag
        self.suppressed = suppressed
        self.translated_kind = translated_kind
        self.run: str | None = None
        self.trail = ""
        self.rest = ""
        self.codes = 0
        self.owner = owner


class _StreamingHtmlSerializer:
    """The parser target that writes the source page again with the translations in place."""

    __slots__ = (
        "_destination",
        "_mappings",
        "_cancellation",
        "_target_locale",
        "_next_mapping",
        "_ordinal",
        "_event",
        "_frames",
        "_doctype_written",
        "_encoding_declared",
        "_failed",
    )

    def __init__(
        self,
        destination: _TextWriter,
        mappings: Iterator[Any],
        *,
        cancellation: _Cancellation | None,
        target_locale: str | None,
    ) -> None:
        self._destination = destination
        self._mappings = iter(mappings)
        self._cancellation = cancellation
        self._target_locale = target_locale
        self._ordinal = 0
        self._event = 0
        self._frames: list[_OutputFrame] = []
        self._doctype_written = False
        self._encoding_declared = False
        # Set when an event failed: the parser still calls close, which must not hide it.
        self._failed = False
        self._next_mapping = self._read_mapping()

    def _read_mapping(self) -> tuple[float, int, str, str | None, str | None] | None:
        row = next(self._mappings, None)
        if row is None:
            return None
        if len(row) != 5:
            raise RuntimeError(_ROW_TYPE)
        ordinal, kind, tag, target, rendered = row
        if (
            (ordinal.__class__ is not int and ordinal.__class__ is not float)
            or kind.__class__ is not int
            or not isinstance(tag, str)
            or not (target is None or isinstance(target, str))
            or not (rendered is None or isinstance(rendered, str))
        ):
            raise RuntimeError(_ROW_TYPE)
        return ordinal, kind, tag, target, rendered

    def _mapping_for(self, ordinal: int, tag: str) -> tuple[int, str | None, str | None] | None:
        pending = self._next_mapping
        if pending is None or ordinal < pending[0]:
            return None
        if pending[0] < ordinal or pending[2] != tag:
            raise RuntimeError(_CHANGED_BETWEEN)
        self._next_mapping = self._read_mapping()
        return pending[1], pending[3], pending[4]

    def _open_run(self, place: float) -> None:
        """Starts the run of the open element's text that begins at ``place``, if it has
        a unit; with a translation, the run's text and inline elements give way to it."""
        pending = self._next_mapping
        if pending is None or pending[0] != place:
            return
        frame = self._frames[-1]
        if pending[1] != _KIND_RUN or pending[2] != frame.tag:
            raise RuntimeError(_CHANGED_BETWEEN)
        self._next_mapping = self._read_mapping()
        target, rendered = pending[3], pending[4]
        if target is not None and not frame.suppressed and frame.translated_kind is None:
            frame.run = rendered if rendered is not None else _escape(target)
            frame.trail = ""
            frame.codes = 0

    def _close_run(self, frame: _OutputFrame) -> None:
        if frame.run:
            self._write_translation(frame.run)
        self._write_rest(frame, None)
        if frame.trail:
            self._write(frame.trail)
        frame.run = None
        frame.trail = ""

    def _run_text(self, frame: _OutputFrame, text: str) -> None:
        """Text of a translated run: only the white space at its two ends is written."""
        run = frame.run
        if run:
            rest = text.lstrip()
            if not rest:
                self._write(text)
                return
            self._write(text[: len(text) - len(rest)])
            frame.rest = run
            frame.run = ""
            text = rest
        stripped = text.rstrip()
        if stripped:
            frame.trail = text[len(stripped) :]
        else:
            frame.trail += text

    def _write(self, value: str) -> None:
        self._destination.write(value)

    def _write_translation(self, value: str) -> None:
        self._write(_CODE_MARK.sub("", value) if "\x00" in value else value)

    def _write_rest(self, owner: _OutputFrame, before: int | None) -> None:
        """Writes the owner's translation up to the code numbered ``before``, or where
        the translation lacks it up to the next code after it (none: all of it)."""
        rest = owner.rest
        if not rest:
            return
        at = -1
        if before is not None and "\x00" in rest:
            at = rest.find(f"\x00{before}\x00")
            if at < 0:
                # That code is not in the translation: up to the first code after it.
                at = next(
                    (mark.start() for mark in _CODE_MARK.finditer(rest) if int(mark[1]) > before),
                    -1,
                )
        if at < 0:
            owner.rest = ""
        else:
            owner.rest = rest[at:]
            rest = rest[:at]
        self._write_translation(rest)

    def _other_element(self, parent: _OutputFrame) -> None:
        """Before an element of a translated block that is none of its text (a block
        inside one of its links, a script): the translation up to the next code."""
        owner = parent.owner if parent.suppressed else parent
        if owner is not None:
            self._write_rest(owner, owner.codes)

    def _write_start(self, tag: str, attributes: list[list[str]]) -> None:
        pieces = ["<", tag]
        for name, value in attributes:
            pieces.append(f' {name}="{_escape(value)}"')
        pieces.append(">")
        self._write("".join(pieces))

    def _hidden(self) -> bool:
        frames = self._frames
        if not frames:
            return False
        frame = frames[-1]
        return frame.suppressed or frame.translated_kind is not None or frame.run is not None

    def _start(self, tag: str | bytes, attributes: Any) -> None:
        raise_if_cancelled(self._cancellation)
        self._ordinal += 1
        self._event = 0
        tag = _parser_text(tag).lower()
        self._start_element(tag, attributes, self._mapping_for(self._ordinal, tag))
        pending = self._next_mapping
        if pending is not None and pending[0].__class__ is float:  # a run's place
            self._open_run(_run_place(self._ordinal, 0))

    def _start_element(
        self, tag: str, attributes: Any, replacement: tuple[int, str | None, str | None] | None
    ) -> None:
        frames = self._frames
        if frames:
            parent = frames[-1]
            if parent.run is not None:
                if breaks_run(tag):
                    self._close_run(parent)
                else:
                    # One of the run's codes: written by its translation.
                    if parent.run:
                        parent.rest = parent.run
                        parent.run = ""
                    parent.trail = ""
                    parent.codes += 1
                    frames.append(_OutputFrame(tag, True, _KIND_BLOCK_INLINE, parent))
                    return
            kind = parent.translated_kind
            if kind == _KIND_BLOCK_INLINE and tag in _INLINE_TAGS:
                # Written by the block's translation as one of its codes.
                owner = parent.owner if parent.suppressed else parent
                if owner is not None:
                    owner.codes += 1
                frames.append(_OutputFrame(tag, True, _KIND_BLOCK_INLINE, owner))
                return
            if kind == _KIND_BLOCK_TEXT or (parent.suppressed and kind is None):
                frames.append(_OutputFrame(tag, True, None))
                return
            # Other elements inside a block or a code's element are none of the block's
            # text (the reader leaves them out of it): they are written where the
            # translation reaches the code that follows them in the page.
            if kind is not None or parent.owner is not None:
                self._other_element(parent)
        if not self._doctype_written:
            self._write("<!DOCTYPE html>")
            self._doctype_written = True
        output = [
            [_parser_text(name), "" if value is None else _parser_text(value)]
            for name, value in attributes.items()
        ]
        locale = self._target_locale
        if tag == "html" and locale:
            _set_attribute(output, "lang", locale)
        if tag == "meta":
            kept = _meta_output(output, self._encoding_declared)
            if kept is None:
                frames.append(_OutputFrame(tag, True, None))
                return
            output = kept
        target = None if replacement is None else replacement[1]
        if target is not None:
            kind = replacement[0]  # type: ignore[index]
            if kind == _KIND_META:
                _set_attribute(output, "content", target)
            elif kind == _KIND_IMAGE:
                _set_attribute(output, "alt", target)
        if tag == "body" and not self._encoding_declared:
            self._write('<head><meta charset="utf-8"></head>')
            self._encoding_declared = True
        self._write_start(tag, output)
        if tag == "head" and not self._encoding_declared:
            self._write('<meta charset="utf-8">')
            self._encoding_declared = True
        if target is not None and replacement[0] in (  # type: ignore[index]
            _KIND_BLOCK_TEXT,
            _KIND_BLOCK_DIRECT,
            _KIND_BLOCK_INLINE,
        ):
            rendered = replacement[2]  # type: ignore[index]
            frame = _OutputFrame(tag, False, replacement[0])  # type: ignore[index]
            # Written as the page goes: up to each element that is none of its text, and
            # the rest at the block's end.
            frame.rest = rendered if rendered is not None else _escape(target)
            frames.append(frame)
        else:
            frames.append(_OutputFrame(tag, False, None))

    def _end(self, tag: str | bytes) -> None:
        raise_if_cancelled(self._cancellation)
        tag = _parser_text(tag).lower()
        frames = self._frames
        if not frames:
            raise RuntimeError(_UNBALANCED)
        frame = frames.pop()
        if frame.tag != tag:
            raise RuntimeError(_UNBALANCED)
        if frame.run is not None:
            self._close_run(frame)
        elif frame.rest:
            self._write_rest(frame, None)
        owner = frame.owner
        if owner is not None and tag not in _STANDALONE_TAGS:
            owner.codes += 1  # the code that closes the element
        if not frame.suppressed and tag not in _VOID_TAGS:
            self._write(f"</{tag}>")
        self._event += 1
        pending = self._next_mapping
        if frames and pending is not None and pending[0].__class__ is float:  # a run's place
            self._open_run(_run_place(self._ordinal, self._event))

    def _data(self, data: str | bytes) -> None:
        raise_if_cancelled(self._cancellation)
        text = _parser_text(data)
        if not text:
            return
        frames = self._frames
        if frames:
            frame = frames[-1]
            if frame.run is not None:
                self._run_text(frame, text)
                return
            if frame.suppressed or frame.translated_kind is not None:
                return
            if frame.tag in _RAW_TEXT_TAGS:
                self._write(text)
                return
        self._write(_escape_text(text))

    def _comment(self, comment: str | bytes) -> None:
        raise_if_cancelled(self._cancellation)
        text = _parser_text(comment)
        if self._hidden():
            return
        text = text.replace("--", "- -")
        if text.endswith("-"):
            text += " "
        self._write(f"<!--{text}-->")

    def _doctype(self, _name: Any, _public_id: Any, _system_id: Any) -> None:
        raise_if_cancelled(self._cancellation)
        if not self._doctype_written:
            self._write("<!DOCTYPE html>")
            self._doctype_written = True

    def _pi(self, target: str | bytes, data: str | bytes | None = None) -> None:
        raise_if_cancelled(self._cancellation)
        if self._hidden():
            return
        name = _parser_text(target).replace("?>", "? >")
        body = _parser_text(data or "").replace("?>", "? >")
        self._write(f"<?{name} {body}?>")

    def start(self, tag: str | bytes, attributes: Any) -> None:
        try:
            self._start(tag, attributes)
        except BaseException:
            self._failed = True
            raise

    def end(self, tag: str | bytes) -> None:
        try:
            self._end(tag)
        except BaseException:
            self._failed = True
            raise

    def data(self, data: str | bytes) -> None:
        try:
            self._data(data)
        except BaseException:
            self._failed = True
            raise

    def comment(self, comment: str | bytes) -> None:
        try:
            self._comment(comment)
        except BaseException:
            self._failed = True
            raise

    def doctype(self, name: Any, public_id: Any, system_id: Any) -> None:
        try:
            self._doctype(name, public_id, system_id)
        except BaseException:
            self._failed = True
            raise

    def pi(self, target: str | bytes, data: str | bytes | None = None) -> None:
        try:
            self._pi(target, data)
        except BaseException:
            self._failed = True
            raise

    def close(self) -> None:
        if self._frames and not self._failed:
            raise RuntimeError(_UNBALANCED)

    def verify_complete(self) -> None:
        if self._next_mapping is not None:
            raise RuntimeError(_CHANGED_BETWEEN)


# The serializer's steps as defined here: with one of them replaced, the page is written
# by this class rather than by the compiled serializer.
_SERIALIZER_STEPS = {
    name: step for name, step in vars(_StreamingHtmlSerializer).items() if callable(step)
}
_serializer: Any = _UNLOADED


def _loaded_serializer() -> Any:
    global _serializer
    if _serializer is _UNLOADED:
        try:
            from movra._movra_native import html_serializer  # type: ignore[attr-defined]
        except ImportError:
            html_serializer = None
        _serializer = html_serializer
    return _serializer


def _serializer_steps_replaced() -> bool:
    cls = _StreamingHtmlSerializer
    return any(getattr(cls, name, None) is not step for name, step in _SERIALIZER_STEPS.items())


def _compiled_serializer(
    destination: _TextWriter,
    rows: Iterator[Any],
    cancellation: _Cancellation | None,
    target_locale: str | None,
) -> Any:
    """The compiled parser target that writes the page as `_StreamingHtmlSerializer`
    does, or None where that class writes it."""
    serializer = _loaded_serializer()
    if serializer is None or _serializer_steps_replaced():
        return None
    return serializer(
        destination,
        rows,
        cancellation,
        raise_if_cancelled,
        target_locale,
        _meta_output,
        (_INLINE_TAGS, _UNIT_TAGS, _STANDALONE_TAGS, _VOID_TAGS, _RAW_TEXT_TAGS),
        (_CHANGED_BETWEEN, _UNBALANCED, _ROW_TYPE),
    )
