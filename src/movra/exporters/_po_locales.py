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
# or (0, n): the next n units of the segment's native-format file.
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


def unit_charge(unit: Data) -> int:
    """What a unit kept for a late locale is charged against the budget: its texts."""
    size = len(unit.source or "") + ROW_OVERHEAD_BYTES
    for comment in unit.comments:
        size += len(comment.context or "")
    return size


# What `LateUnits.replay` gives: a run of natively rendered entries, or a unit.
Run = tuple[str, int]
Record = Run | tuple[str, Data]


class LateUnits:
    """What a catalogue of a locale met late takes of the units passed so far, in order:
    runs of rendered entries (`add_run`) and untranslated copies of the other units
    (`add_unit`); `replay` gives them all back. In memory up to ``budget`` bytes of texts,
    then in segments of a private folder: a frame file and a native-format file each."""

    __slots__ = ("_held", "_budget", "_kept", "_header", "_folder", "_segments", "_open")

    def __init__(self, budget: int, header: tuple[Any, ...]) -> None:
        self._held = 0
        self._budget = budget
        self._kept: list[Record] = []
        # The native writer's header fields after the path.
        self._header = header
        self._folder: str | None = None
        self._segments: list[tuple[str, str]] = []
        # The segment being written: its frame file, writer and units not yet framed.
        self._open: list[Any] | None = None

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
        segment = self._segment()
        self._frame_units(segment)
        data = text.encode()
        segment[0].write(_FRAME.pack(count, len(data)))
        segment[0].write(data)

    def add_unit(self, unit_id: str, unit: Data) -> None:
        """``unit`` as a locale without its translation takes it (`untranslated`)."""
        if self._fits(unit_charge(unit)):
            self._kept.append((unit_id, unit))
            return
        segment = self._segment()
        segment[1].write(unit_id, unit)
        segment[2] += 1

    def _fits(self, charge: int) -> bool:
        if self._open is None and not self._segments and self._held + charge <= self._budget:
            self._held += charge
            return True
        return False

    def _segment(self) -> list[Any]:
        if self._open is not None:
            return self._open
        from movra._movra_native import MovraWriter
        from movra.io.leftovers import spool_directory

        if self._folder is None:
            self._folder = spool_directory(_SPOOL_PREFIX)
        base = os.path.join(self._folder, f"segment-{len(self._segments)}")
        frames = open(base + ".frames", "wb")  # noqa: SIM115 - closed with the segment
        try:
            writer = MovraWriter(base + ".movra", *self._header)
        except BaseException:
            frames.close()
            raise
        self._segments.append((base + ".frames", base + ".movra"))
        self._open = [frames, writer, 0]
        return self._open

    @staticmethod
    def _frame_units(segment: list[Any]) -> None:
        if segment[2]:
            segment[0].write(_FRAME.pack(0, segment[2]))
            segment[2] = 0

    def _close_segment(self) -> None:
        segment, self._open = self._open, None
        if segment is None:
            return
        try:
            self._frame_units(segment)
            segment[0].close()
        finally:
            segment[1].close()

    def replay(self) -> Iterator[Record]:
        """Every record kept so far, in order; later ones go to a new segment."""
        self._close_segment()
        return self._replay(list(self._kept), list(self._segments))

    @staticmethod
    def _replay(kept: list[Record], segments: list[tuple[str, str]]) -> Iterator[Record]:
        from movra._movra_native import MovraReader

        yield from kept
        for frames_path, units_path in segments:
            reader = MovraReader(units_path)
            try:
                with open(frames_path, "rb") as frames:
                    while head := frames.read(_FRAME.size):
                        if len(head) < _FRAME.size:
                            raise EOFError(_FRAMES_CUT)
                        count, size = _FRAME.unpack(head)
                        if count:
                            data = frames.read(size)
                            if len(data) < size:
                                raise EOFError(_FRAMES_CUT)
                            yield str(data, "utf-8"), count
                            continue
                        while size:
                            batch = reader.read_batch(min(size, _READ_BATCH))
                            if not batch:
                                raise EOFError(_FRAMES_CUT)
                            size -= len(batch)
                            yield from batch
            finally:
                reader.close()

    def close(self) -> None:
        import shutil

        self._kept = []
        segment, self._open = self._open, None
        folder, self._folder = self._folder, None
        try:
            if segment is not None:
                segment[0].close()
                segment[1].abort()
        finally:
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)
