"""The translations of one Office export, by unit id: in memory, or spooled to a
private SQLite file past a budget.

A document's units arrive as a stream that may not fit in memory. `_TranslationSpool`
drains it once, keyed by unit id; the rewriter then looks translations up (growth
pre-checks), consumes them (part rewrites) and counts the ones never used.
"""

from __future__ import annotations

import json
import re
from collections.abc import Iterable, Iterator
from typing import TYPE_CHECKING, Any

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.io.atomic import raise_if_cancelled
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.office._inline import TargetCode, literal_markup, markup_pieces, target_pieces
from movra.office.errors import OfficeReinsertionError
from movra.office.options import OfficeExportOptions
from movra.office.process import _close_iterator, _validate_translation_limits
from movra.office.protocol import target_tags_from_data

if TYPE_CHECKING:
    import sqlite3


__all__: list[str] = []

_Cancellation = Any

_DIRECTORY_PREFIX = "movra-office-translations-"
_DATABASE_NAME = "translations.sqlite3"
_SCHEMA = (
    "CREATE TABLE translations (unit_id TEXT PRIMARY KEY, target TEXT NOT NULL, "
    "consumed INTEGER NOT NULL DEFAULT 0, codes TEXT)",
)
_INSERT = (
    "INSERT INTO translations (unit_id, target, consumed, codes) VALUES (?, ?, 0, ?) "
    "ON CONFLICT(unit_id) DO UPDATE SET target = excluded.target, consumed = 0, "
    "codes = excluded.codes"
)
# A lone surrogate cannot be stored as UTF-8, nor written into a part.
_SURROGATE = re.compile("[\ud800-\udfff]")
_INVALID_ROW = "Office translation spool returned an invalid row"
_INVALID_COUNT = "Office translation spool returned an invalid count"


def _translation_text(data: Data, target_locale: str | None) -> str | None:
    """The text written for `data` in `target_locale`; none when it has no translation."""
    if target_locale:
        entry = data.targets.get(target_locale)
        if entry is not None:
            return entry.text
    return data.target


def _coded_translation(text: str, data: Data, target_locale: str | None) -> tuple[str, str | None]:
    """The text of a translation and its codes as JSON.

    The codes are the translation's own tags, else those its text holds as the
    markup the Office readers write for their codes. A unit read with codes whose
    translation has none gets an empty list; a unit read without codes gets none.
    """
    known = data.tags.source_tag_map if data.tags is not None else {}
    tags = target_tags_from_data(data, target_locale)
    pieces: list[str | TargetCode] | None = None
    # Parts without codes (placeholders resolved to their text) are the text alone.
    if tags is not None and tags.parts and tags.tag_map:
        pieces = literal_markup(target_pieces(tags.parts, tags.tag_map), known)
    elif "<" in text:
        pieces = markup_pieces(text, known or None)
    if pieces is None:
        return text, "[]" if known else None
    plain = "".join(piece for piece in pieces if isinstance(piece, str))
    if not any(isinstance(piece, TargetCode) for piece in pieces):
        return plain, "[]" if known else None
    encoded = [
        piece if isinstance(piece, str) else [piece.kind, piece.id, piece.pair, piece.payload]
        for piece in pieces
    ]
    return plain, json.dumps(encoded, ensure_ascii=False)


def _decoded_codes(value: str) -> list[str | TargetCode]:
    decoded = json.loads(value)
    if not isinstance(decoded, list):
        raise OfficeReinsertionError(_INVALID_ROW)
    pieces: list[str | TargetCode] = []
    for item in decoded:
        if isinstance(item, str):
            pieces.append(item)
        elif isinstance(item, list) and len(item) == 4:
            pieces.append(TargetCode(*item))
        else:
            raise OfficeReinsertionError(_INVALID_ROW)
    return pieces


def _checked_pair(item: object) -> tuple[str, Data]:
    if (
        not isinstance(item, tuple)
        or len(item) != 2
        or not isinstance(item[0], str)
        or not isinstance(item[1], Data)
    ):
        raise TypeError(f"translation items must be (str, Data) pairs, not {type(item).__name__}")
    return item


def _translation_items_for(
    document: BaseStructure | StreamingStructure,
    target_locale: str | None,
    cancellation: _Cancellation = None,
) -> Iterator[tuple[str, Data]]:
    """The (unit id, `Data`) pairs of `document` that carry a translation; read lazily."""
    if isinstance(document, BaseStructure):
        source: Iterable[Any] = document.data.items()
    elif isinstance(document, StreamingStructure):
        source = document.items
    else:
        raise TypeError(
            f"document must be BaseStructure or StreamingStructure, not {type(document).__name__}"
        )
    items = iter(source)
    try:
        for item in items:
            raise_if_cancelled(cancellation)
            unit_id, data = _checked_pair(item)
            if _translation_text(data, target_locale) is None:
                continue
            yield unit_id, data
    finally:
        _close_iterator(items)


def _utf8_length(text: str) -> int:
    return len(text.encode("utf-8", "surrogatepass"))


def _storable(text: str) -> None:
    """Raise the error SQLite raises for a text it cannot store as UTF-8."""
    if not text.isascii():
        text.encode("utf-8")


class _TranslationSpool:
    """The translations of one package and locale, by unit id, with consumed marks.

    They are held in memory up to the spool's budget, and move to its database past it.
    """

    _connection: sqlite3.Connection | None = None
    # (unit id, codes) of the last row looked up.
    _last_codes: tuple[str | None, Any] = (None, None)

    def __init__(
        self,
        translations: Iterable[tuple[str, Data]],
        target_locale: str | None,
        options: OfficeExportOptions,
        cancellation: _Cancellation = None,
    ) -> None:
        items = iter(translations)
        self._spool = Spool(
            _DIRECTORY_PREFIX,
            _DATABASE_NAME,
            schema=_SCHEMA,
            isolation_level=None,
        )
        # Unit id to [text, codes, consumed] while in memory; none once in the database.
        self._rows: dict[str, list[Any]] | None = {}
        # Rows looked up in the database and not consumed yet, by unit id.
        self._looked_up: dict[str, tuple[str, Any]] = {}
        try:
            try:
                _validate_translation_limits(options)
                self._load(items, target_locale, options, cancellation)
            except BaseException:
                self.close()
                raise
        finally:
            _close_iterator(items)

    def consume(self, unit_id: str) -> str | None:
        """The translation of `unit_id`, now marked as used; none when there is none."""
        if self._rows is not None:
            held = self._rows.get(unit_id)
            if held is None:
                self._last_codes = (unit_id, None)
                return None
            held[2] = True
            self._last_codes = (unit_id, held[1])
            return held[0]  # type: ignore[no-any-return]
        text: str | None
        row = self._looked_up.pop(unit_id, None)
        if row is not None:
            text = row[0]
            self._last_codes = (unit_id, row[1])
        else:
            text = self.lookup(unit_id, remember=False)
        if text is None:
            return None
        assert self._connection is not None
        self._connection.execute(
            "UPDATE translations SET consumed = 1 WHERE unit_id = ?", (unit_id,)
        )
        return text

    def lookup(self, unit_id: str, *, remember: bool = True) -> str | None:
        """The translation of `unit_id` without marking it; none when there is none.

        The row found is remembered for the `consume` of the same unit that follows
        (a part's growth check looks up what its rewrite then consumes).
        """
        if self._rows is not None:
            held = self._rows.get(unit_id)
            self._last_codes = (unit_id, None if held is None else held[1])
            return None if held is None else held[0]
        assert self._connection is not None
        row = self._connection.execute(
            "SELECT target, codes FROM translations WHERE unit_id = ?", (unit_id,)
        ).fetchone()
        if row is None:
            self._last_codes = (unit_id, None)
            return None
        if len(row) < 1 or not isinstance(row[0], str):
            raise OfficeReinsertionError(_INVALID_ROW)
        codes = row[1] if len(row) > 1 else None
        self._last_codes = (unit_id, codes)
        if remember:
            self._looked_up[unit_id] = (row[0], codes)
        return row[0]  # type: ignore[no-any-return]

    def codes(self, unit_id: str) -> list[str | TargetCode] | None:
        """The texts and codes of the translation of `unit_id`; none for a plain text."""
        if self._last_codes[0] == unit_id:
            value = self._last_codes[1]
        elif self._rows is not None:
            held = self._rows.get(unit_id)
            value = None if held is None else held[1]
        else:
            assert self._connection is not None
            row = self._connection.execute(
                "SELECT codes FROM translations WHERE unit_id = ?", (unit_id,)
            ).fetchone()
            value = None if row is None else row[0]
        if value is None:
            return None
        if not isinstance(value, str):
            raise OfficeReinsertionError(_INVALID_ROW)
        return _decoded_codes(value)

    def extra_count(self) -> int:
        """How many stored translations no part consumed."""
        if self._rows is not None:
            return sum(1 for held in self._rows.values() if not held[2])
        assert self._connection is not None
        row = self._connection.execute(
            "SELECT COUNT(*) FROM translations WHERE consumed = 0"
        ).fetchone()
        if row is None or len(row) < 1 or type(row[0]) is not int:
            raise OfficeReinsertionError(_INVALID_COUNT)
        return row[0]

    def close(self) -> None:
        """Close the database and delete its directory; safe to call again."""
        self._looked_up = {}
        self._rows = None
        self._connection = None
        self._spool.close()

    def _open_database(self) -> sqlite3.Connection:
        """The database, made with the rows held so far; they are no longer held."""
        # Autocommit mode: the transaction is the one "BEGIN" here; it stays open for
        # the marks of `consume`: the database is this spool's alone and goes with
        # it, so nothing needs to reach the file, and each mark would otherwise be a
        # transaction of its own.
        connection = self._spool.database()
        self._connection = connection
        connection.execute("BEGIN")
        rows = self._rows or {}
        self._rows = None
        connection.executemany(
            _INSERT, ((unit_id, held[0], held[1]) for unit_id, held in rows.items())
        )
        return connection

    def _load(
        self,
        items: Iterator[tuple[str, Data]],
        target_locale: str | None,
        options: OfficeExportOptions,
        cancellation: _Cancellation,
    ) -> None:
        rows = self._rows
        connection: sqlite3.Connection | None = None
        try:
            count = 0
            total = 0
            for item in items:
                raise_if_cancelled(cancellation)
                unit_id, data = _checked_pair(item)
                text = _translation_text(data, target_locale)
                if text is None:
                    continue
                text, codes = _coded_translation(text, data, target_locale)
                if len(text) > options.max_text_unit_chars:
                    raise OfficeReinsertionError("Office translation exceeds max_text_unit_chars")
                count += 1
                if count > options.max_translation_units:
                    raise OfficeReinsertionError(
                        "Office translations exceed max_translation_units "
                        f"({options.max_translation_units})"
                    )
                if _SURROGATE.search(text):
                    raise OfficeReinsertionError(
                        f"Office translation for {unit_id} contains a character not permitted"
                        " in XML 1.0"
                    )
                total += _utf8_length(unit_id) + _utf8_length(text)
                if codes is not None:
                    total += _utf8_length(codes)
                if total > options.max_translation_bytes:
                    raise OfficeReinsertionError(
                        "Office translations exceed max_translation_bytes "
                        f"({options.max_translation_bytes})"
                    )
                if rows is not None:
                    # What the database would refuse (a lone surrogate) is refused here too.
                    _storable(unit_id)
                    if codes is not None:
                        _storable(codes)
                    # A repeated id keeps its last text and is not consumed again.
                    rows[unit_id] = [text, codes, False]
                    size = ROW_OVERHEAD_BYTES + len(unit_id) + len(text)
                    if codes is not None:
                        size += len(codes)
                    if not self._spool.charge(size):
                        continue
                    rows = None
                    connection = self._open_database()
                    continue
                assert connection is not None
                connection.execute(_INSERT, (unit_id, text, codes))
            raise_if_cancelled(cancellation)
        except BaseException:
            if connection is not None and connection.in_transaction:
                connection.execute("ROLLBACK")
            raise


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
