"""What the PO writer keeps of a document's units while it writes one catalogue per locale.

The catalogues are gathered side by side in one pass over the units. A locale first met
in a unit's targets after other units gets its catalogue then, and the units before it
are handed to that catalogue again, as untranslated there: what such a catalogue takes
of them is kept for that (the entries rendered natively, the copies of the other units),
in memory up to a budget and past it in files of a private folder.
"""

from __future__ import annotations

import os
import struct
from collections.abc import Iterator
from types import TracebackType
from typing import Any

from movra.data.structure import Data, TargetData, TranslationStatus
from movra.data.targets import _clone_for_target
from movra.io.spool import ROW_OVERHEAD_BYTES

_SPOOL_PREFIX = "movra-po-locales-"
_READ_BATCH = 256
# A frame of a spilled segment: a run of entries (count, then the bytes of their text),
# or units (minus their count, then the bytes of their pickle).
_FRAME = struct.Struct("<qq")
_FRAMES_CUT = "the spool's frame file ends inside a frame"


def locale_unit(unit: Data, locale: str, legacy_locale: str | None) -> Data:
    """``unit`` as the catalogue of ``locale`` takes it: its translation for that locale
    laid over it (status unless unknown, plural form and notes when set, extensions), or
    its older ``target`` when ``locale`` is the one that is written in.

    What a per-target copy of the unit holds of the fields an entry is made of; the
    others (metadata, tags, adjacent context) are no part of an entry. Its fields are
    the unit's own objects, read and not changed.
    """
    selected = unit.targets.get(locale)
    if selected is None:
        return Data(
            source=unit.source,
            target=unit.target if locale == legacy_locale else None,
            plural=unit.plural,
            status=unit.status,
            comments=unit.comments,
            extensions=unit.extensions,
        )
    if selected.__class__ is not TargetData:
        _clone_for_target(unit, selected, keep_legacy=False)  # raises the copy's error
    status = selected.status
    extensions = unit.extensions
    if selected.extensions:
        extensions = {**extensions, **selected.extensions}
    return Data(
        source=unit.source,
        target=selected.text,
        plural=unit.plural if selected.plural is None else selected.plural,
        status=unit.status if status is TranslationStatus.UNKNOWN else status,
        comments=selected.comments or unit.comments,
        extensions=extensions,
    )


def untranslated(unit: Data) -> Data:
    """``unit`` as the catalogue of a locale it has no translation for takes it (one not
    named by the document, so that its older ``target`` is not written there)."""
    return Data(
        source=unit.source,
        plural=unit.plural,
        status=unit.status,
        comments=unit.comments,
        extensions=unit.extensions,
    )


def unit_charge(unit_id: str, unit: Data) -> int:
    """What a unit kept for a late locale is charged against the budget: its id and the
    texts of the fields it is kept with (`untranslated`)."""
    size = len(unit_id) + _length(unit.source) + _texts(unit.extensions) + ROW_OVERHEAD_BYTES
    plural = unit.plural
    if plural is not None:
        size += _length(plural.variant) + _texts(plural.extensions)
    for comment in unit.comments:
        size += _length(comment.context) + _length(comment.context_key)
        size += _texts(comment.extensions)
    return size


def _length(value: object) -> int:
    return len(value) if value.__class__ is str else 0  # type: ignore[arg-type]


def _texts(values: dict[str, Any]) -> int:
    return sum(_length(key) + _length(value) for key, value in values.items())


# What `LateUnits.replay` gives: a run of natively rendered entries, or a unit.
Run = tuple[str, int]
Record = Run | tuple[str, Data]


class LateUnits:
    """What a catalogue of a locale met late takes of the units passed so far, in order:
    runs of rendered entries (`add_run`) and untranslated copies of the other units
    (`add_unit`); `replay` gives them all back. In memory up to ``budget`` bytes of texts,
    then in segment files of a private folder.

    A segment holds the units pickled as they stand: a stream may repeat an id, and an
    entry takes extension values the native format refuses."""

    __slots__ = (
        "_held", "_budget", "_kept", "_folder", "_segments", "_made", "_open", "_pending"
    )  # fmt: skip

    def __init__(self, budget: int) -> None:
        self._held = 0
        self._budget = budget
        self._kept: list[Record] = []
        self._folder: str | None = None
        self._segments: list[str] = []
        self._made = 0
        # The segment file being written, and its units not framed yet.
        self._open: Any = None
        self._pending: list[tuple[str, Data]] = []

    def __enter__(self) -> LateUnits:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def add_run(self, text: str, count: int) -> None:
        """``count`` entries rendered for a locale without translations, as one text."""
        charge = len(text) + ROW_OVERHEAD_BYTES * count
        if self._fits(charge):
            self._kept.append((text, count))
            return
        self._spill_run(text, count)

    def add_unit(self, unit_id: str, unit: Data) -> None:
        """``unit`` as a locale without its translation takes it (`untranslated`)."""
        if self._fits(unit_charge(unit_id, unit)):
            self._kept.append((unit_id, unit))
            return
        self._spill_unit((unit_id, unit))

    def share(self, budget: int) -> None:
        """Hold at most ``budget`` bytes from now on: past it, what is held moves to disk."""
        self._budget = budget
        if self._held <= budget:
            return
        # The records held come before any segment: they go to a segment of their own,
        # made first.
        kept, self._kept = self._kept, []
        self._held = 0
        later = self._open, self._pending, self._segments
        self._open, self._pending, self._segments = None, [], []
        try:
            for text_or_id, count_or_unit in kept:
                if count_or_unit.__class__ is int:
                    self._spill_run(text_or_id, count_or_unit)  # type: ignore[arg-type]
                else:
                    self._spill_unit((text_or_id, count_or_unit))  # type: ignore[arg-type]
            self._close_segment()
        except BaseException:
            if self._open is not None:
                self._open.close()
            raise
        finally:
            self._open, self._pending = later[0], later[1]
            self._segments += later[2]

    def _spill_run(self, text: str, count: int) -> None:
        segment = self._segment()
        self._frame_units()
        data = text.encode()
        segment.write(_FRAME.pack(count, len(data)))
        segment.write(data)

    def _spill_unit(self, record: tuple[str, Data]) -> None:
        self._segment()
        self._pending.append(record)
        if len(self._pending) >= _READ_BATCH:
            self._frame_units()

    def _fits(self, charge: int) -> bool:
        if self._open is None and not self._segments and self._held + charge <= self._budget:
            self._held += charge
            return True
        return False

    def _segment(self) -> Any:
        if self._open is not None:
            return self._open
        from movra.io.leftovers import spool_directory

        if self._folder is None:
            self._folder = spool_directory(_SPOOL_PREFIX)
        self._made += 1
        path = os.path.join(self._folder, f"segment-{self._made}")
        self._open = open(path, "wb")  # noqa: SIM115 - closed with the segment
        self._segments.append(path)
        return self._open

    def _frame_units(self) -> None:
        # The units waiting, as one frame: minus their count, then their pickle.
        pending = self._pending
        if pending:
            import pickle

            data = pickle.dumps(pending, protocol=5)
            self._open.write(_FRAME.pack(-len(pending), len(data)))
            self._open.write(data)
            self._pending = []

    def _close_segment(self) -> None:
        segment = self._open
        if segment is None:
            return
        try:
            self._frame_units()
        finally:
            self._open = None
            self._pending = []
            segment.close()

    def replay(self) -> Iterator[Record]:
        """Every record kept so far, in order; later ones go to a new segment."""
        self._close_segment()
        return self._replay(list(self._kept), list(self._segments))

    @staticmethod
    def _replay(kept: list[Record], segments: list[str]) -> Iterator[Record]:
        import pickle

        yield from kept
        for path in segments:
            with open(path, "rb") as frames:
                while head := frames.read(_FRAME.size):
                    if len(head) < _FRAME.size:
                        raise EOFError(_FRAMES_CUT)
                    count, size = _FRAME.unpack(head)
                    data = frames.read(size)
                    if len(data) < size:
                        raise EOFError(_FRAMES_CUT)
                    if count > 0:
                        yield str(data, "utf-8"), count
                    else:
                        yield from pickle.loads(data)

    def close(self) -> None:
        import shutil

        self._kept = []
        self._pending = []
        segment, self._open = self._open, None
        folder, self._folder = self._folder, None
        try:
            if segment is not None:
                segment.close()
        finally:
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)
