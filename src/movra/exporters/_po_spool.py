"""The private SQLite spool that gathers the entries of one PO catalogue."""

from __future__ import annotations

import functools
import marshal
import os
import struct
from collections.abc import Iterator, Mapping
from itertools import chain
from types import TracebackType
from typing import TYPE_CHECKING, Any, Self

from movra.compat import deferred_imports
from movra.data.structure import (
    Data,
    PluralCategory,
)
from movra.exporters._po_entries import (
    _ARG_TYPE,
    _ENTRY_TOO_LARGE,
    _FORMS_TOO_LARGE,
    _MAX_PLURAL_OUTPUT_FORMS,
    _MAX_PO_ENTRY_BYTES,
    _TOO_MANY_FORMS,
    PoCatalogueEntry,
    _build_checked_entry,
    _build_sized_entry,
    _Cancellation,
    _entry_optional_fields,
    _entry_size,
    _explicit_gettext_index,
    _plural_suffix,
    _required_text_extension,
    _type_name,
    _utf8_size,
    _validate_field,
    unit_translation,
)
from movra.exporters._po_render import (
    _WRITE_CHUNK_CHARS,
    _add_string,
    _plural_lines,
    _render_entry,
    _render_validated_entry,
)
from movra.io import spool as spool_module
from movra.io.atomic import (
    raise_if_cancelled,
)
from movra.io.spool import ROW_OVERHEAD_BYTES, Spool
from movra.messages.plural_rules import gettext_category_indexes

if TYPE_CHECKING:
    import sqlite3


_SINGULAR_ENTRY = 0
_PLURAL_ENTRY = 1
_EMPTY_SOURCE = "PO cannot hold a unit with an empty source and no context: "
# Rows held back before one batch insert: by count, and by the characters of their texts.
_SPOOL_BATCH_ROWS = 512
_SPOOL_BATCH_BYTES = 4194304
# What `spool_po_units` gathers before a flush: rows, bytes, and the bytes of one text row.
_BATCH_LIMITS = (_SPOOL_BATCH_ROWS, _SPOOL_BATCH_BYTES, 65536)
# What a streamed catalogue's entries are charged against the spool's budget before
# they move to SQLite: characters of text, with a little more for each entry and form.
_ITEM_CHARGE = ROW_OVERHEAD_BYTES
# What `add_units` takes in one run of plain singular entries: bytes of text, with the
# charge of each entry.
_RUN_LIMIT = 65536
# What `add_units` gives back: more items wait, or the items are exhausted.
MORE = object()
END = object()
_GROUP_FILTER_BYTES = 1048576
_GROUP_FILTER_MASK = _GROUP_FILTER_BYTES * 8 - 1
_SPOOL_PREFIX = "movra-po-export-"
# sqlite3.SQLITE_LIMIT_LENGTH: the limit read to touch the connection from its thread.
_LIMIT_LENGTH = 0
_SPOOL_FILE = "entries.sqlite3"
# Beside it, the texts of singular entries in order, each after its sequence and size.
_TEXTS_FILE = "texts.bin"
_TEXT_FRAME = struct.Struct("<qq")
_TEXT_BLOCK = 1048576
_TEXTS_CUT = "the spool's text file ends inside an entry"
_SPOOL_PRAGMAS = (
    # Large pages: the rows are texts of whole entries, written in order.
    "PRAGMA page_size=65536",
    "PRAGMA locking_mode=EXCLUSIVE",
)
_SPOOL_TABLES = (
    "CREATE TABLE entries (sequence INTEGER PRIMARY KEY, group_key TEXT UNIQUE, "
    "kind INTEGER NOT NULL, msgctxt TEXT, msgid TEXT NOT NULL, msgid_plural TEXT NOT NULL, "
    "msgstr TEXT NOT NULL, base_target TEXT NOT NULL, comment TEXT NOT NULL, "
    "tcomment TEXT NOT NULL, previous_msgctxt TEXT, previous_msgid TEXT, "
    "previous_msgid_plural TEXT, obsolete INTEGER NOT NULL, rendered TEXT, head TEXT, "
    "head_size INTEGER, forms BLOB)",
    "CREATE TABLE flags (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, "
    "value TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) WITHOUT ROWID",
    "CREATE TABLE occurrences (entry_sequence INTEGER NOT NULL, position INTEGER NOT NULL, "
    "path TEXT NOT NULL, line TEXT NOT NULL, PRIMARY KEY (entry_sequence, position)) "
    "WITHOUT ROWID",
    "CREATE TABLE plural_forms (entry_sequence INTEGER NOT NULL, "
    "form_sequence INTEGER NOT NULL, gettext_index INTEGER, category TEXT, "
    "suffix_index INTEGER, target TEXT NOT NULL, "
    "PRIMARY KEY (entry_sequence, form_sequence)) WITHOUT ROWID",
)
_INSERT_ENTRY = (
    "INSERT INTO entries (sequence, group_key, kind, msgctxt, msgid, msgid_plural, msgstr, "
    "base_target, comment, tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, "
    "obsolete, rendered, head, head_size, forms) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?)"
)
# A disk spool's plural entry kept as its head: the fields such a row leaves empty are
# written by the statement instead of bound for each row.
_INSERT_HEAD = (
    "INSERT INTO entries (sequence, group_key, kind, msgctxt, msgid, msgid_plural, msgstr, "
    "base_target, comment, tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, "
    f"obsolete, rendered, head, head_size, forms) VALUES (?, ?, {_PLURAL_ENTRY}, NULL, ?, ?, "
    "'', ?, '', '', NULL, NULL, NULL, 0, NULL, ?, ?, ?)"
)
_INSERT_FLAGS = "INSERT INTO flags (entry_sequence, position, value) VALUES (?, ?, ?)"
_INSERT_OCCURRENCES = (
    "INSERT INTO occurrences (entry_sequence, position, path, line) VALUES (?, ?, ?, ?)"
)
_SELECT_GROUP = "SELECT sequence FROM entries WHERE group_key = ?"
_UPDATE_PLURAL_SOURCE = (
    "UPDATE entries SET msgid_plural = ? WHERE sequence = ? AND msgid_plural = ''"
)
_INSERT_FORM = (
    "INSERT INTO plural_forms (entry_sequence, form_sequence, gettext_index, category, "
    "suffix_index, target) VALUES (?, ?, ?, ?, ?, ?)"
)
_SELECT_ENTRIES = (
    "SELECT sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, "
    "tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete "
    "FROM entries ORDER BY sequence"
)
# What the writer reads: a singular entry's text, rendered when it was added; a plural
# entry's text up to its msgid line, when it was rendered so.
_SELECT_OUTPUT = (
    "SELECT sequence, rendered, head, head_size, msgid, msgid_plural, base_target "
    "FROM entries ORDER BY sequence"
)
_SELECT_ENTRY = (
    "SELECT sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment, "
    "tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete "
    "FROM entries WHERE sequence = ?"
)
# A plural entry's forms that came in the batch of the entry itself, packed in its row;
# those that came later have rows of their own.
_SELECT_PACKED_FORMS = (
    "SELECT sequence, forms FROM entries WHERE forms IS NOT NULL ORDER BY sequence"
)
_SELECT_ENTRY_FORMS = "SELECT forms FROM entries WHERE sequence = ?"
_SELECT_ALL_FORMS = (
    "SELECT entry_sequence, gettext_index, category, suffix_index, target FROM plural_forms "
    "ORDER BY entry_sequence, form_sequence"
)
_SELECT_FLAGS = "SELECT value FROM flags WHERE entry_sequence = ? ORDER BY position"
_SELECT_OCCURRENCES = (
    "SELECT path, line FROM occurrences WHERE entry_sequence = ? ORDER BY position"
)
_SELECT_FORMS = (
    "SELECT gettext_index, category, suffix_index, target FROM plural_forms "
    "WHERE entry_sequence = ? ORDER BY form_sequence"
)


# ---------------------------------------------------------------------------
# Spool


class _SpoolRules:
    """What a unit adds to the entries of one catalogue; where they wait is the
    subclass's."""

    __slots__ = (
        "_target_locale",
        "_read_as_source",
        "_bare_plurals",
        "_entry_sequence",
        "_form_sequence",
        "_render_unit",
        "_render_units",
        "_render_plural",
        "_plural_form",
        "_render_rows",
    )

    def __init__(self, target_locale: str | None, *, read_as_source: bool = False) -> None:
        # The native module loads with the first catalogue written, not with the package.
        from movra._movra_native import (  # type: ignore[attr-defined]
            po_plural_form,
            render_po_plural,
            render_po_spool,
            render_po_unit,
            render_po_units,
        )

        if target_locale is not None and not isinstance(target_locale, str):
            raise TypeError(
                _ARG_TYPE.format(
                    name="target_locale", expected="str or None", got=_type_name(target_locale)
                )
            )
        self._target_locale = target_locale
        # Units of a catalogue read with its translations as sources give them back.
        self._read_as_source = read_as_source
        # Plural entries with an empty msgid and no context, by sequence: the unit's id.
        self._bare_plurals: dict[int, str] = {}
        self._entry_sequence = 0
        self._form_sequence = 0
        self._render_unit = render_po_unit
        self._render_units = render_po_units
        # A plural entry's text from its head and forms; None leaves it to the rules here.
        self._render_plural = render_po_plural
        # The disk spool's rows rendered a chunk at a time.
        self._render_rows = render_po_spool
        # What a plain plural form adds, read natively; None leaves it to `add_plural`.
        self._plural_form = None if read_as_source else po_plural_form

    def __enter__(self) -> Self:
        return self

    def _check_thread(self) -> None:
        pass

    # Whether `_keep_rendered` takes the entry's fields beside its text.
    _KEEPS_FIELDS = False

    def add_singular(self, unit_id: str, unit: Data) -> None:
        self._check_thread()
        # A plain unit is built and rendered natively; None leaves it to the rules here.
        made = self._render_unit(
            unit_id, unit, self._target_locale, self._read_as_source, self._KEEPS_FIELDS
        )
        if made is not None:
            self._keep_rendered(made)
            return
        entry, size, optional = _build_checked_entry(
            unit_id, unit, None, self._target_locale, read_as_source=self._read_as_source
        )
        if entry.msgctxt is None and not entry.msgid:
            # Readers take such an entry for the header: an untranslated one is left out.
            if entry.msgstr:
                raise ValueError(_EMPTY_SOURCE + unit_id)
            return
        # Built entries are validated: storing it as it is needs no second check, and
        # its text is final already.
        self._store(
            entry,
            optional,
            None,
            _SINGULAR_ENTRY,
            "",
            size,
            _render_validated_entry(entry),
        )

    def add_units(self, items: Iterator[Any], check: Any = None, limit: int | None = None) -> Any:
        """Take the plain singular units that come next from ``items`` (as `add_singular`
        would, natively, as one run of entries), and a plain plural form that ends the run
        (as `add_plural` would); the first item left to the caller, or `MORE` past
        ``limit`` bytes or after a plural form, or `END`. ``check`` is called before each
        pull."""
        self._check_thread()
        text, count, state, item = self._render_units(
            items,
            self._target_locale,
            self._read_as_source,
            _RUN_LIMIT if limit is None else limit,
            check,
        )
        if count:
            self._keep_run(text, count)
        if state == 1:
            return self._take_form(item)
        return END if state == 2 else MORE

    def _take_form(self, item: Any) -> Any:
        """`MORE` once ``item``, a plain plural form, is added; else ``item``, left to the
        caller."""
        if self._plural_form is not None:
            form = self._plural_form(item, self._target_locale)
            if form is not None:
                self._add_form(item[0], item[1], form)
                return MORE
        return item

    def _add_form(self, unit_id: str, unit: Data, form: tuple[Any, ...]) -> None:
        """`add_plural` of a plain plural form, given what `po_plural_form` read of it."""
        group_id, marker_id, plural_source, explicit, category, suffix_index, target = form
        sequence = self._existing_group(group_id, plural_source)
        if sequence is None:
            made = self._render_unit(
                group_id, unit, self._target_locale, False, True, marker_id, plural_source
            )
            if made is None:
                self.add_plural(group_id, unit_id, unit)
                return
            sequence = self._keep_plural_head(made, group_id, target, plural_source)
        self._form_sequence += 1
        self._keep_form((sequence, self._form_sequence, explicit, category, suffix_index, target))
        if target and sequence in self._bare_plurals:
            raise ValueError(_EMPTY_SOURCE + self._bare_plurals[sequence])

    def _keep_run(self, text: str, count: int) -> None:
        """``count`` singular entries' texts joined by line feeds, as one."""
        raise NotImplementedError

    def add_plural(self, base_id: str, unit_id: str, unit: Data) -> None:
        self._check_thread()
        _validate_field(base_id, "plural group ID")
        extensions = unit.extensions
        if "po_msgid_plural" in extensions:
            plural_source = _required_text_extension(extensions, "po_msgid_plural")
        elif unit.plural is not None:
            plural_source = unit.plural.variant
            if not isinstance(plural_source, str):
                raise TypeError(f"Plural.variant must be str, got {_type_name(plural_source)}")
        else:
            plural_source = ""
        _validate_field(plural_source, "plural source")
        locale = self._target_locale
        sequence = self._existing_group(base_id, plural_source)
        made = None
        if sequence is None and not self._read_as_source:
            try:
                suffix = _plural_suffix(unit_id) if unit.plural is not None else None
            except ValueError:
                pass  # the rules below raise it in their order
            else:
                marker_id = unit_id if suffix is None else suffix[0]
                made = self._render_unit(
                    base_id, unit, locale, False, True, marker_id, plural_source
                )
        if made is not None:
            base_target = unit_translation(unit, locale, unit_id=unit_id)
            _validate_field(base_target, "plural target")
            sequence = self._keep_plural_head(made, base_id, base_target, plural_source)
        elif sequence is None:
            entry, size = _build_sized_entry(
                base_id, unit, unit_id, locale, read_as_source=self._read_as_source
            )
            # Only the two texts set here change the validated entry's size.
            size += _utf8_size(plural_source) - _utf8_size(entry.msgid_plural)
            size -= _utf8_size(entry.msgstr)
            entry.msgid_plural = plural_source
            entry.msgstr = ""
            if size > _MAX_PO_ENTRY_BYTES:
                raise ValueError(_ENTRY_TOO_LARGE)
            base_target = unit_translation(
                unit, locale, read_as_source=self._read_as_source, unit_id=unit_id
            )
            _validate_field(base_target, "plural target")
            sequence = self._store(
                entry, _entry_optional_fields(entry), base_id, _PLURAL_ENTRY, base_target, size
            )
            if entry.msgctxt is None and not entry.msgid:
                # Readers take such an entry for the header: left out, or refused once
                # a form is translated.
                self._bare_plurals[sequence] = unit_id
        explicit = _explicit_gettext_index(unit)
        plural = unit.plural
        category = None
        if plural is not None and plural.category is not None:
            category = PluralCategory(plural.category).value
        suffix = _plural_suffix(unit_id)
        self._form_sequence += 1
        target = unit_translation(
            unit, locale, read_as_source=self._read_as_source, unit_id=unit_id
        )
        self._keep_form(
            (
                sequence,
                self._form_sequence,
                explicit,
                category,
                None if suffix is None else suffix[1],
                target,
            )
        )
        if target and sequence in self._bare_plurals:
            raise ValueError(_EMPTY_SOURCE + self._bare_plurals[sequence])

    def _keep_rendered(self, made: Any) -> None:
        """A singular entry `render_po_unit` made."""
        raise NotImplementedError

    def _keep_plural_head(
        self, made: Any, group_key: str, base_target: str, plural_source: str
    ) -> int:
        """A plural entry whose text up to its msgid line `render_po_unit` made, with
        ``plural_source`` counted in its size; its sequence."""
        raise NotImplementedError

    def _existing_group(self, base_id: str, plural_source: str) -> int | None:
        """The sequence of the plural entry ``base_id`` names, given the source of one
        more of its forms (the first non-empty one wins); None for a new group."""
        raise NotImplementedError

    def _keep_form(self, form: tuple[Any, ...]) -> None:
        raise NotImplementedError

    def _store(
        self,
        entry: PoCatalogueEntry,
        optional: tuple[str | None, str | None, str | None, str | None],
        group_key: str | None,
        kind: int,
        base_target: str,
        size: int,
        rendered: str | None = None,
    ) -> int:
        raise NotImplementedError


class _PoExportSpool(_SpoolRules):
    """The entries of one catalogue, gathered in a private SQLite file."""

    __slots__ = (
        "_spool",
        "_connection",
        "_texts",
        "_pending_entries",
        "_pending_texts",
        "_pending_groups",
        "_pending_flags",
        "_pending_occurrences",
        "_pending_forms",
        "_pending_bytes",
        "_batch_bytes",
        "_group_bits",
    )

    def __init__(self, target_locale: str | None, *, read_as_source: bool = False) -> None:
        super().__init__(target_locale, read_as_source=read_as_source)
        spool = Spool(_SPOOL_PREFIX, _SPOOL_FILE, pragmas=_SPOOL_PRAGMAS, schema=_SPOOL_TABLES)
        try:
            connection = spool.database()
            texts = open(os.path.join(spool.folder(), _TEXTS_FILE), "w+b")  # noqa: SIM115
        except BaseException:
            spool.close()
            raise
        self._spool = spool
        self._connection = connection
        # Singular entries' texts, appended at each flush and read back once, in order.
        self._texts = texts
        # Rows not yet in the database, inserted batch by batch by `_flush`.
        self._pending_entries: list[tuple[Any, ...]] = []
        # Singular entries kept as their text alone: (sequence, text).
        self._pending_texts: list[tuple[int, str]] = []
        self._pending_groups: dict[str, int] = {}
        self._pending_flags: list[tuple[int, int, str]] = []
        self._pending_occurrences: list[tuple[int, int, str, str]] = []
        self._pending_forms: list[tuple[Any, ...]] = []
        self._pending_bytes = 0
        # The bytes of texts held back before a batch insert.
        self._batch_bytes = _SPOOL_BATCH_BYTES
        # A bit per hash of the group keys in the database: a clear bit tells a new
        # group without a statement.
        self._group_bits = bytearray(_GROUP_FILTER_BYTES)

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        try:
            self._texts.close()
        finally:
            self._spool.close()

    def _check_thread(self) -> None:
        # Rows wait for a batch insert: the connection is touched here so that use
        # from another thread fails at once, as a direct insert would.
        self._connection.getlimit(_LIMIT_LENGTH)

    _KEEPS_FIELDS = True

    @classmethod
    def taking_over(cls, memory: _PoMemorySpool) -> Self:
        """A spool that holds what ``memory`` held, and goes on from there; ``memory``
        is left empty. Its singular entries keep only their text, which is all the
        writer reads of them."""
        spool = cls(memory._target_locale, read_as_source=memory._read_as_source)
        try:
            spool._take_over(memory)
        except BaseException:
            spool.__exit__(None, None, None)
            raise
        return spool

    def _take_over(self, memory: _PoMemorySpool) -> None:
        self._bare_plurals = memory._bare_plurals
        self._entry_sequence = memory._entry_sequence
        self._form_sequence = memory._form_sequence
        keys = {sequence: key for key, sequence in memory._groups.items()}
        entries = self._pending_entries
        forms = self._pending_forms
        form_sequence = 0
        for sequence, item in enumerate(memory._items, 1):
            if item.__class__ is str:
                self._pending_texts.append((sequence, item))
                continue
            entry, base_target, held_forms = item
            key = keys.get(sequence)
            if key is not None:
                self._pending_groups[key] = len(entries)
            if entry.__class__ is _PluralHead:
                entries.append(
                    (sequence, key, _PLURAL_ENTRY, None, entry.msgid, entry.msgid_plural, "",
                     base_target, "", "", None, None, None, 0, None, entry.text, entry.size)
                )  # fmt: skip
            else:
                entries.append(
                    (sequence, key, _PLURAL_ENTRY, entry.msgctxt, entry.msgid,
                     entry.msgid_plural, entry.msgstr, base_target, entry.comment,
                     entry.tcomment, entry.previous_msgctxt, entry.previous_msgid,
                     entry.previous_msgid_plural, 1 if entry.obsolete else 0, None, None, None)
                )  # fmt: skip
                if entry.flags:
                    self._pending_flags.extend(self._iter_flag_rows(sequence, entry.flags))
                if entry.occurrences:
                    self._pending_occurrences.extend(
                        self._iter_occurrence_rows(sequence, entry.occurrences)
                    )
            for form in held_forms:
                form_sequence += 1
                forms.append((sequence, form_sequence, *form))
        memory._items = []
        memory._groups = {}
        memory._held = 0
        self._flush()

    def _keep_rendered(self, made: Any) -> None:
        rendered, msgctxt, msgid, msgstr, comment, tcomment, flags, occurrences, size = made
        self._entry_sequence += 1
        sequence = self._entry_sequence
        self._pending_entries.append(
            (sequence, None, _SINGULAR_ENTRY, msgctxt, msgid, "", msgstr, "", comment,
             tcomment, None, None, None, 0, rendered, None, None)
        )  # fmt: skip
        if flags:
            self._pending_flags.extend(self._iter_flag_rows(sequence, flags))
        if occurrences:
            self._pending_occurrences.extend(self._iter_occurrence_rows(sequence, occurrences))
        self._pending_bytes += size + len(rendered)
        self._flush_when_full()

    def _keep_plural_head(
        self, made: Any, group_key: str, base_target: str, plural_source: str
    ) -> int:
        head, msgctxt, msgid, _msgstr, comment, tcomment, flags, occurrences, size = made
        self._entry_sequence += 1
        sequence = self._entry_sequence
        self._pending_groups[group_key] = len(self._pending_entries)
        self._pending_entries.append(
            (sequence, group_key, _PLURAL_ENTRY, msgctxt, msgid, plural_source, "",
             base_target, comment, tcomment, None, None, None, 0, None, head,
             size - _utf8_size(plural_source))
        )  # fmt: skip
        if flags:
            self._pending_flags.extend(self._iter_flag_rows(sequence, flags))
        if occurrences:
            self._pending_occurrences.extend(self._iter_occurrence_rows(sequence, occurrences))
        self._pending_bytes += size + len(base_target) + len(head)
        self._flush_when_full()
        return sequence

    def _existing_group(self, base_id: str, plural_source: str) -> int | None:
        pending = self._pending_groups.get(base_id)
        if pending is not None:
            row: Any = self._pending_entries[pending]
            # The update, on the row still waiting.
            if plural_source and not row[5]:
                self._pending_entries[pending] = (*row[:5], plural_source, *row[6:])
                self._pending_bytes += len(plural_source)
            return row[0]  # type: ignore[no-any-return]
        bit = hash(base_id) & _GROUP_FILTER_MASK
        if not self._group_bits[bit >> 3] & (1 << (bit & 7)):
            return None
        row = self._connection.execute(_SELECT_GROUP, (base_id,)).fetchone()
        if row is None:
            return None
        if plural_source:
            self._connection.execute(_UPDATE_PLURAL_SOURCE, (plural_source, row[0]))
        return row[0]  # type: ignore[no-any-return]

    def _keep_form(self, form: tuple[Any, ...]) -> None:
        self._pending_forms.append(form)
        self._pending_bytes += len(form[5])
        self._flush_when_full()

    def _flush_when_full(self) -> None:
        if (
            len(self._pending_entries) + len(self._pending_texts) >= _SPOOL_BATCH_ROWS
            or len(self._pending_forms) >= _SPOOL_BATCH_ROWS
            or self._pending_bytes >= self._batch_bytes
        ):
            self._flush()

    def _flush(self) -> None:
        """Insert the rows held back, in batches."""
        connection = self._connection
        if self._pending_texts:
            _write_text_frames(self._texts, self._pending_texts)
            self._pending_texts = []
        if self._pending_entries:
            first = self._pending_entries[0][0]
            packed = self._packed_forms(first) if self._pending_forms else {}
            self._insert_entries(self._pending_entries, packed)
            self._pending_entries = []
            bits = self._group_bits
            for key in self._pending_groups:
                bit = hash(key) & _GROUP_FILTER_MASK
                bits[bit >> 3] |= 1 << (bit & 7)
            self._pending_groups = {}
        if self._pending_flags:
            connection.executemany(_INSERT_FLAGS, self._pending_flags)
            self._pending_flags = []
        if self._pending_occurrences:
            connection.executemany(_INSERT_OCCURRENCES, self._pending_occurrences)
            self._pending_occurrences = []
        if self._pending_forms:
            connection.executemany(_INSERT_FORM, self._pending_forms)
            self._pending_forms = []
        self._pending_bytes = 0

    def _insert_entries(self, rows: list[tuple[Any, ...]], packed: dict[int, bytes]) -> None:
        """Insert entry ``rows``, each with its packed forms, if any."""
        self._connection.executemany(_INSERT_ENTRY, [(*row, packed.get(row[0])) for row in rows])

    def _packed_forms(self, first: int) -> dict[int, bytes]:
        """The pending forms of entries from sequence ``first`` on (those of the batch),
        packed by entry; the other forms stay pending, for rows of their own."""
        grouped: dict[int, list[tuple[Any, ...]]] = {}
        later: list[tuple[Any, ...]] = []
        for form in self._pending_forms:
            sequence = form[0]
            if sequence >= first:
                forms = grouped.get(sequence)
                if forms is None:
                    grouped[sequence] = [form]
                else:
                    forms.append(form)
            else:
                later.append(form)
        packed: dict[int, bytes] = {}
        for sequence, forms in grouped.items():
            try:
                # As the form rows read back: the entry's sequence, then the form. A text
                # the database refuses is refused there, with its own error.
                packed[sequence] = marshal.dumps(
                    [
                        (sequence, *form[2:])
                        for form in forms
                        if form[5].isascii() or form[5].encode()
                    ]
                )
            except (ValueError, AttributeError):  # a value of another type: rows of their own
                later.extend(forms)
        self._pending_forms = later
        return packed

    def finish(self) -> None:
        self._flush()
        self._connection.commit()

    def entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[PoCatalogueEntry]:
        return (
            entry
            for entry, _validated in self._read_entries(
                target_locale,
                preserve_gettext_indexes=preserve_gettext_indexes,
                nplurals=nplurals,
                cancellation=cancellation,
            )
        )

    def _read_entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[tuple[PoCatalogueEntry, bool]]:
        """`entries`, each paired with whether it is exactly as validated when stored.

        A singular entry comes back as it went in; a plural one has gained its
        translations and perhaps its plural source since.
        """
        category_indexes = self._category_indexes(target_locale, preserve_gettext_indexes)
        self._flush()
        connection = self._connection
        flag_cursor = connection.cursor()
        occurrence_cursor = connection.cursor()
        bare = self._bare_plurals
        for row in connection.execute(_SELECT_ENTRIES):
            raise_if_cancelled(cancellation)
            if bare and row[0] in bare:
                continue
            yield self._entry_of_row(
                row, flag_cursor, occurrence_cursor, category_indexes, nplurals, cancellation
            )

    def rendered_entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[str]:
        """The PO text of each entry, in order: a singular one as rendered when added, a
        plural one rendered now with its translations."""
        category_indexes = self._category_indexes(target_locale, preserve_gettext_indexes)
        by_value = _by_value(category_indexes)
        render_plural = self._render_plural
        self._flush()
        connection = self._connection
        entry_cursor = connection.cursor()
        flag_cursor = connection.cursor()
        occurrence_cursor = connection.cursor()
        # The forms in one pass, in the order of their entries.
        form_rows = _form_rows(
            connection.cursor().execute(_SELECT_PACKED_FORMS),
            connection.cursor().execute(_SELECT_ALL_FORMS),
        )
        ahead = [next(form_rows, None)]
        output = _merged_rows(_text_rows(self._texts), connection.execute(_SELECT_OUTPUT))
        check = (
            None if cancellation is None else functools.partial(raise_if_cancelled, cancellation)
        )
        render_rows = self._render_rows
        while True:
            # The rows the compiled rules render, a chunk at a time; then the one they
            # hand back, if any, is rendered here.
            texts, state, row, forms = render_rows(
                output, form_rows, ahead, self._bare_plurals, by_value, nplurals,
                _WRITE_CHUNK_CHARS, check,
            )  # fmt: skip
            yield from texts
            if state == 2:
                return
            if state == 0:
                continue
            sequence, rendered, head, head_size, msgid, msgid_plural, base_target = row
            if head is not None:
                plural_source = msgid_plural or msgid
                text = render_plural(
                    head, head_size, plural_source, base_target, forms, by_value, nplurals
                )
                if text is None:
                    translations = _plural_translations(
                        iter(forms), base_target, category_indexes, nplurals, cancellation
                    )
                    text = _render_plural_tail(head, head_size, plural_source, translations)
                yield text
                continue
            row = entry_cursor.execute(_SELECT_ENTRY, (sequence,)).fetchone()
            entry, validated = self._entry_of_row(
                row,
                flag_cursor,
                occurrence_cursor,
                category_indexes,
                nplurals,
                cancellation,
                forms,
            )
            yield _render_validated_entry(entry) if validated else _render_entry(entry)

    @staticmethod
    def _category_indexes(
        target_locale: str | None, preserve_gettext_indexes: bool
    ) -> dict[PluralCategory, int]:
        if target_locale is None or preserve_gettext_indexes:
            return {}
        return gettext_category_indexes(target_locale)

    def _entry_of_row(
        self,
        row: tuple[Any, ...],
        flag_cursor: sqlite3.Cursor,
        occurrence_cursor: sqlite3.Cursor,
        category_indexes: Mapping[PluralCategory, int],
        nplurals: int | None,
        cancellation: _Cancellation | None,
        forms: list[tuple[Any, ...]] | None = None,
    ) -> tuple[PoCatalogueEntry, bool]:
        """The entry of ``row``; a plural one's form rows are ``forms``, when read already."""
        (sequence, kind, msgctxt, msgid, msgid_plural, msgstr, base_target, comment,
         tcomment, previous_msgctxt, previous_msgid, previous_msgid_plural, obsolete) = row  # fmt: skip
        entry = PoCatalogueEntry(
            msgctxt=msgctxt,
            msgid=msgid,
            msgid_plural=msgid_plural,
            msgstr=msgstr,
            comment=comment,
            tcomment=tcomment,
            flags=[flag for (flag,) in flag_cursor.execute(_SELECT_FLAGS, (sequence,))],
            occurrences=occurrence_cursor.execute(_SELECT_OCCURRENCES, (sequence,)).fetchall(),
            obsolete=obsolete != 0,
            previous_msgctxt=previous_msgctxt,
            previous_msgid=previous_msgid,
            previous_msgid_plural=previous_msgid_plural,
        )
        if kind == _PLURAL_ENTRY:
            if not entry.msgid_plural:
                entry.msgid_plural = entry.msgid
            if forms is None:
                entry.msgstr_plural = self._plural_translations(
                    sequence, base_target, category_indexes, nplurals, cancellation
                )
            else:
                entry.msgstr_plural = _plural_translations(
                    iter(forms), base_target, category_indexes, nplurals, cancellation
                )
            return entry, False
        return entry, True

    def _insert_entry(
        self, entry: PoCatalogueEntry, *, group_key: str | None, kind: int, base_target: str
    ) -> int:
        optional = _entry_optional_fields(entry)
        size = _entry_size(entry, optional)
        _validate_field(base_target, "plural target")
        return self._store(entry, optional, group_key, kind, base_target, size)

    def _store(
        self,
        entry: PoCatalogueEntry,
        optional: tuple[str | None, str | None, str | None, str | None],
        group_key: str | None,
        kind: int,
        base_target: str,
        size: int,
        rendered: str | None = None,
    ) -> int:
        """`_insert_entry` of an entry already validated, whose counted size is ``size``."""
        self._entry_sequence += 1
        sequence = self._entry_sequence
        msgctxt, previous_msgctxt, previous_msgid, previous_msgid_plural = optional
        if group_key is not None:
            self._pending_groups[group_key] = len(self._pending_entries)
        self._pending_entries.append(
            (
                sequence,
                group_key,
                kind,
                msgctxt,
                entry.msgid,
                entry.msgid_plural,
                entry.msgstr,
                base_target,
                entry.comment,
                entry.tcomment,
                previous_msgctxt,
                previous_msgid,
                previous_msgid_plural,
                1 if entry.obsolete else 0,
                rendered,
                None,
                None,
            )
        )
        if entry.flags:
            self._pending_flags.extend(self._iter_flag_rows(sequence, entry.flags))
        if entry.occurrences:
            self._pending_occurrences.extend(
                self._iter_occurrence_rows(sequence, entry.occurrences)
            )
        self._pending_bytes += size + len(base_target) + (0 if rendered is None else len(rendered))
        self._flush_when_full()
        return sequence

    def _flags(self, entry_sequence: int) -> list[str]:
        return [row[0] for row in self._connection.execute(_SELECT_FLAGS, (entry_sequence,))]

    def _occurrences(self, entry_sequence: int) -> list[tuple[str, str]]:
        return [
            (row[0], row[1])
            for row in self._connection.execute(_SELECT_OCCURRENCES, (entry_sequence,))
        ]

    def _plural_translations(
        self,
        entry_sequence: int,
        base_target: str,
        category_indexes: Mapping[PluralCategory, int],
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> dict[int, str]:
        (packed,) = self._connection.execute(_SELECT_ENTRY_FORMS, (entry_sequence,)).fetchone()
        rows: Iterator[Any] = self._connection.execute(_SELECT_FORMS, (entry_sequence,))
        if packed is not None:
            rows = chain([form[1:] for form in marshal.loads(packed)], rows)
        return _plural_translations(rows, base_target, category_indexes, nplurals, cancellation)

    @staticmethod
    def _iter_flag_rows(entry_sequence: int, flags: list[str]) -> Iterator[tuple[int, int, str]]:
        for position, flag in enumerate(flags):
            yield entry_sequence, position, flag

    @staticmethod
    def _iter_occurrence_rows(
        entry_sequence: int, occurrences: list[tuple[str, str]]
    ) -> Iterator[tuple[int, int, str, str]]:
        for position, (path, line) in enumerate(occurrences):
            yield entry_sequence, position, path, line


class _PoMemorySpool(_SpoolRules):
    """The entries of one catalogue of a document held in memory: a singular entry's
    text as rendered when it was added, a plural entry with its forms until the end."""

    __slots__ = ("_items", "_groups", "_held")

    def __init__(self, target_locale: str | None, *, read_as_source: bool = False) -> None:
        super().__init__(target_locale, read_as_source=read_as_source)
        # By sequence - 1: a rendered text, or [entry, base target, form rows].
        self._items: list[Any] = []
        self._groups: dict[str, int] = {}
        # About the characters held, for `_PoStreamSpool`'s budget.
        self._held = 0

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._items = []
        self._groups = {}

    def _keep_rendered(self, made: Any) -> None:
        self._entry_sequence += 1
        self._items.append(made)
        self._held += len(made) + _ITEM_CHARGE

    def _keep_run(self, text: str, count: int) -> None:
        self._entry_sequence += 1
        self._items.append(text)
        self._held += len(text) + _ITEM_CHARGE * count

    def _keep_plural_head(
        self, made: Any, group_key: str, base_target: str, plural_source: str
    ) -> int:
        self._entry_sequence += 1
        head = _PluralHead(made[0], made[2], plural_source, made[8] - _utf8_size(plural_source))
        self._items.append([head, base_target, []])
        self._groups[group_key] = self._entry_sequence
        self._held += len(made[0]) + len(base_target) + _ITEM_CHARGE
        return self._entry_sequence

    def _existing_group(self, base_id: str, plural_source: str) -> int | None:
        sequence = self._groups.get(base_id)
        if sequence is not None and plural_source:
            entry = self._items[sequence - 1][0]
            if not entry.msgid_plural:
                entry.msgid_plural = plural_source
        return sequence

    def _keep_form(self, form: tuple[Any, ...]) -> None:
        self._items[form[0] - 1][2].append(form[2:])
        self._held += len(form[5]) + _ITEM_CHARGE

    def _store(
        self,
        entry: PoCatalogueEntry,
        optional: tuple[str | None, str | None, str | None, str | None],
        group_key: str | None,
        kind: int,
        base_target: str,
        size: int,
        rendered: str | None = None,
    ) -> int:
        self._entry_sequence += 1
        self._held += size + len(base_target) + _ITEM_CHARGE
        if rendered is not None:
            self._items.append(rendered)
            self._held += len(rendered)
        else:
            self._items.append([entry, base_target, []])
            if group_key is not None:
                self._groups[group_key] = self._entry_sequence
        return self._entry_sequence

    def finish(self) -> None:
        self._groups = {}

    def rendered_entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[str]:
        """The PO text of each entry, in order, as `_PoExportSpool.rendered_entries`."""
        category_indexes = _PoExportSpool._category_indexes(target_locale, preserve_gettext_indexes)
        by_value = _by_value(category_indexes)
        render_plural = self._render_plural
        bare = self._bare_plurals
        items = self._items
        for position, item in enumerate(items):
            raise_if_cancelled(cancellation)
            if item.__class__ is str:
                yield item
                continue
            items[position] = None
            if position + 1 in bare:
                continue
            entry, base_target, forms = item
            if entry.__class__ is _PluralHead:
                text = render_plural(
                    entry.text,
                    entry.size,
                    entry.msgid_plural or entry.msgid,
                    base_target,
                    forms,
                    by_value,
                    nplurals,
                )
                if text is not None:
                    yield text
                    continue
            translations = _plural_translations(
                iter(forms), base_target, category_indexes, nplurals, cancellation
            )
            if entry.__class__ is _PluralHead:
                yield _render_plural_tail(
                    entry.text, entry.size, entry.msgid_plural or entry.msgid, translations
                )
                continue
            if not entry.msgid_plural:
                entry.msgid_plural = entry.msgid
            entry.msgstr_plural = translations
            yield _render_entry(entry)


class _PluralHead:
    """A plural entry's text up to its msgid line, and what its forms still need: the
    msgid, the msgid_plural so far and the counted size of the rest."""

    __slots__ = ("text", "msgid", "msgid_plural", "size")

    def __init__(self, text: str, msgid: str, msgid_plural: str, size: int) -> None:
        self.text = text
        self.msgid = msgid
        self.msgid_plural = msgid_plural
        self.size = size


def _render_plural_tail(
    head: str, head_size: int, msgid_plural: str, translations: dict[int, str]
) -> str:
    """A plural entry's text: ``head``, then its msgid_plural and forms; ``head_size`` is
    the counted size of the rest."""
    size = head_size + _utf8_size(msgid_plural)
    for text in translations.values():
        size += _utf8_size(text)
    if size > _MAX_PO_ENTRY_BYTES:
        raise ValueError(_ENTRY_TOO_LARGE)
    lines: list[str] = []
    _add_string(lines, "msgid_plural", msgid_plural)
    _plural_lines(lines, translations)
    lines.append("")
    return head + "\n".join(lines)


class _PoDiskSpool(_PoExportSpool):
    """The SQLite spool of a streamed catalogue's writer, which reads of an entry only
    what it writes: a singular entry's text, a plural entry's head and forms."""

    __slots__ = ("_spool_units",)

    _KEEPS_FIELDS = False

    def __init__(self, target_locale: str | None, *, read_as_source: bool = False) -> None:
        super().__init__(target_locale, read_as_source=read_as_source)
        from movra._movra_native import spool_po_units  # type: ignore[attr-defined]

        self._spool_units = spool_po_units

    def add_units(self, items: Iterator[Any], check: Any = None, limit: int | None = None) -> Any:
        """`_SpoolRules.add_units`, a batch at a time: plain singular units and plain
        plural forms of groups not yet in the database become rows natively, until the
        batch is full."""
        self._check_thread()
        state, item, self._entry_sequence, self._form_sequence, self._pending_bytes = (
            self._spool_units(
                items,
                self._target_locale,
                self._read_as_source,
                check,
                self._pending_texts,
                self._pending_entries,
                self._pending_groups,
                self._pending_forms,
                self._group_bits,
                self._bare_plurals,
                (self._entry_sequence, self._form_sequence, self._pending_bytes),
                _BATCH_LIMITS,
            )
        )
        if state == 0:
            self._flush()
            return MORE
        if state == 2:
            return END
        return self._take_form(item)

    def _insert_entries(self, rows: list[tuple[Any, ...]], packed: dict[int, bytes]) -> None:
        """`_PoExportSpool._insert_entries`; a row with a head has the fields of
        `_keep_plural_head`'s rows (those of `spool_po_units` and `_take_over` alike), and
        only the others are bound."""
        get = packed.get
        heads = []
        others = []
        for row in rows:
            if row[15] is None:
                others.append((*row, get(row[0])))
            else:
                heads.append(
                    (row[0], row[1], row[4], row[5], row[7], row[15], row[16], get(row[0]))
                )
        if heads:
            self._connection.executemany(_INSERT_HEAD, heads)
        if others:
            self._connection.executemany(_INSERT_ENTRY, others)

    def _keep_rendered(self, made: Any) -> None:
        self._entry_sequence += 1
        self._pending_texts.append((self._entry_sequence, made))
        self._pending_bytes += len(made) + _ITEM_CHARGE
        self._flush_when_full()

    def _keep_run(self, text: str, count: int) -> None:
        self._keep_rendered(text)
        self._pending_bytes += _ITEM_CHARGE * (count - 1)

    def _keep_plural_head(
        self, made: Any, group_key: str, base_target: str, plural_source: str
    ) -> int:
        self._entry_sequence += 1
        sequence = self._entry_sequence
        self._pending_groups[group_key] = len(self._pending_entries)
        self._pending_entries.append(
            (sequence, group_key, _PLURAL_ENTRY, None, made[2], plural_source, "", base_target,
             "", "", None, None, None, 0, None, made[0], made[8] - _utf8_size(plural_source))
        )  # fmt: skip
        self._pending_bytes += len(made[0]) + len(base_target) + _ITEM_CHARGE
        self._flush_when_full()
        return sequence


class _PoStreamSpool:
    """The entries of one catalogue of a streamed document: in memory while they are few,
    in a private SQLite file once they pass the memory budget."""

    __slots__ = ("_memory", "_disk", "_budget")

    def __init__(
        self,
        target_locale: str | None,
        *,
        read_as_source: bool = False,
        budget: int | None = None,
    ) -> None:
        self._memory = _PoMemorySpool(target_locale, read_as_source=read_as_source)
        self._disk: _PoDiskSpool | None = None
        # The bytes held before the entries move to disk: the spools' budget, or a share.
        self._budget = spool_module.SPOOL_MEMORY_BYTES if budget is None else budget

    def __enter__(self) -> _PoStreamSpool:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self._memory.__exit__(exc_type, exc_value, traceback)
        if self._disk is not None:
            self._disk.__exit__(exc_type, exc_value, traceback)

    def share(self, budget: int) -> None:
        """Hold at most ``budget`` bytes from now on: past it, the entries move to disk."""
        self._budget = budget
        if self._disk is not None:
            self._disk._batch_bytes = self._batch_bytes()
        elif self._memory._held > budget:
            self._to_disk()

    def _to_disk(self) -> None:
        disk = _PoDiskSpool.taking_over(self._memory)
        disk._batch_bytes = self._batch_bytes()
        self._disk = disk

    def _batch_bytes(self) -> int:
        # On disk, the entries held back for a batch insert keep within the budget too
        # (a share of it, when catalogues are gathered side by side), or a run.
        return max(_RUN_LIMIT, min(self._budget, _SPOOL_BATCH_BYTES))

    def add_singular(self, unit_id: str, unit: Data) -> None:
        if self._disk is not None:
            self._disk.add_singular(unit_id, unit)
            return
        self._memory.add_singular(unit_id, unit)
        if self._memory._held > self._budget:
            self._to_disk()

    def add_units(self, items: Iterator[Any], check: Any = None) -> Any:
        if self._disk is not None:
            return self._disk.add_units(items, check)
        memory = self._memory
        # A run stops at the budget, as single entries do.
        left = memory.add_units(items, check, min(_RUN_LIMIT, self._budget - memory._held))
        if memory._held > self._budget:
            self._to_disk()
        return left

    def add_form(self, item: Any) -> Any:
        """`MORE` once ``item``, a plain plural form, is added; else ``item``, left to the
        caller."""
        if self._disk is not None:
            return self._disk._take_form(item)
        left = self._memory._take_form(item)
        if self._memory._held > self._budget:
            self._to_disk()
        return left

    def add_run(self, text: str, count: int) -> None:
        """``count`` singular entries' texts, rendered natively and joined by line feeds."""
        if self._disk is not None:
            self._disk._keep_run(text, count)
            return
        self._memory._keep_run(text, count)
        if self._memory._held > self._budget:
            self._to_disk()

    def add_plural(self, base_id: str, unit_id: str, unit: Data) -> None:
        if self._disk is not None:
            self._disk.add_plural(base_id, unit_id, unit)
            return
        self._memory.add_plural(base_id, unit_id, unit)
        if self._memory._held > self._budget:
            self._to_disk()

    def finish(self) -> None:
        (self._memory if self._disk is None else self._disk).finish()

    def rendered_entries(
        self,
        target_locale: str | None,
        *,
        preserve_gettext_indexes: bool,
        nplurals: int | None,
        cancellation: _Cancellation | None,
    ) -> Iterator[str]:
        spool: _PoMemorySpool | _PoExportSpool = self._memory if self._disk is None else self._disk
        return spool.rendered_entries(
            target_locale,
            preserve_gettext_indexes=preserve_gettext_indexes,
            nplurals=nplurals,
            cancellation=cancellation,
        )


def _write_text_frames(handle: Any, texts: list[tuple[int, str]]) -> None:
    """Append the frames of ``texts``, (sequence, text) pairs, to ``handle``, about a block
    at a time so that no batch is held twice; `_text_rows` reads them."""
    write = handle.write
    pack = _TEXT_FRAME.pack
    parts: list[bytes] = []
    held = 0
    for sequence, text in texts:
        data = text.encode()
        parts.append(pack(sequence, len(data)))
        if len(data) >= _TEXT_BLOCK:
            # A long text goes out as it is, not copied into a block.
            write(b"".join(parts))
            write(data)
            parts = []
            held = 0
            continue
        parts.append(data)
        held += len(data)
        if held >= _TEXT_BLOCK:
            write(b"".join(parts))
            parts = []
            held = 0
    if parts:
        write(b"".join(parts))


def _text_rows(handle: Any) -> Iterator[tuple[Any, ...]]:
    """The texts of ``handle``'s frames from its start, as output rows, a block at a time."""
    handle.seek(0)
    head = _TEXT_FRAME.size
    unpack = _TEXT_FRAME.unpack_from
    data = b""
    at = 0
    while True:
        if len(data) - at < head:
            data = _more_text(handle, data[at:], head)
            at = 0
            if not data:
                return
        sequence, size = unpack(data, at)
        end = at + head + size
        if end > len(data):
            data = _more_text(handle, data[at:], head + size)
            end -= at
            at = 0
        yield (sequence, str(data[at + head : end], "utf-8"), None, None, "", "", "")
        at = end


def _more_text(handle: Any, rest: bytes, need: int) -> bytes:
    """``rest`` and the next block of ``handle``: at least ``need`` bytes, or none at the end."""
    data = rest + handle.read(max(_TEXT_BLOCK, need - len(rest)))
    if data and len(data) < need:
        raise EOFError(_TEXTS_CUT)
    return data


def _merged_rows(texts: Iterator[tuple[Any, ...]], rows: Iterator[Any]) -> Iterator[Any]:
    """The rows of ``texts`` and ``rows``, each in order of sequence, as one sequence."""
    text = next(texts, None)
    for row in rows:
        while text is not None and text[0] < row[0]:
            yield text
            text = next(texts, None)
        yield row
    if text is not None:
        yield text
        yield from texts


def _form_rows(packed: Iterator[Any], rows: Iterator[Any]) -> Iterator[tuple[Any, ...]]:
    """The form rows of every entry in order, each entry's packed forms before its own
    rows: those came later. ``packed`` gives (sequence, packed forms) in order of
    sequence, ``rows`` the form rows in order."""
    loads = marshal.loads
    row = next(rows, None)
    for sequence, forms in packed:
        while row is not None and row[0] < sequence:
            yield row
            row = next(rows, None)
        yield from loads(forms)
    if row is not None:
        yield row
        yield from rows


def _by_value(category_indexes: Mapping[PluralCategory, int]) -> dict[str, int]:
    return {category.value: index for category, index in category_indexes.items()}


def _plural_translations(
    rows: Iterator[Any],
    base_target: str,
    category_indexes: Mapping[PluralCategory, int],
    nplurals: int | None,
    cancellation: _Cancellation | None,
) -> dict[int, str]:
    """The translations of a plural entry by gettext index, from its form rows in order."""
    translations: dict[int, str] = {}
    for category_index in category_indexes.values():
        if nplurals is None or category_index < nplurals:
            translations[category_index] = ""
    if len(translations) > _MAX_PLURAL_OUTPUT_FORMS:
        raise ValueError(_TOO_MANY_FORMS)
    first = next(rows, None)
    size = 0
    if nplurals is None or nplurals > 0:
        # The first unit's target stands for form 0 only when its own form has no index.
        unresolved = first is None or _form_index(first, category_indexes) is None
        fallback = base_target if unresolved else translations.get(0, "")
        translations[0] = fallback
        size = _utf8_size(fallback)
    if first is not None:
        rows = chain((first,), rows)
    for row in rows:
        raise_if_cancelled(cancellation)
        index = _form_index(row, category_indexes)
        target = row[3]
        # A form past the header's count is kept when it holds a translation.
        if index is None or (nplurals is not None and index >= nplurals and not target):
            continue
        previous = translations.get(index)
        if previous is None and len(translations) >= _MAX_PLURAL_OUTPUT_FORMS:
            raise ValueError(_TOO_MANY_FORMS)
        size += _utf8_size(target) - (0 if previous is None else _utf8_size(previous))
        if size > _MAX_PO_ENTRY_BYTES:
            raise ValueError(_FORMS_TOO_LARGE)
        translations[index] = target
    return translations


def _form_index(row: tuple[Any, ...], category_indexes: Mapping[PluralCategory, int]) -> int | None:
    gettext_index, category, suffix_index = row[0], row[1], row[2]
    if gettext_index is not None:
        return int(gettext_index)
    if category is not None:
        index = category_indexes.get(PluralCategory(category))
        if index is not None:
            return index
    return None if suffix_index is None else int(suffix_index)


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None), "sqlite3": ("sqlite3", None)})
