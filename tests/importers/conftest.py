from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import pytest

from movra.importers import _common
from tests.model.conftest import run_python  # noqa: F401


class FakeDisplay:
    """Stands in for the progress display and records how it is used."""

    def __init__(self, items: Iterable[Any], desc: str, log: list[str]) -> None:
        self._items = items
        self.desc = desc
        self.count = 0
        self.log = log

    def __iter__(self) -> Iterator[Any]:
        for item in self._items:
            self.count += 1
            yield item

    def update(self, count: int) -> None:
        self.count += count

    @property
    def n(self) -> int:
        return self.count

    def close(self) -> None:
        self.log.append("display closed")


class Displays(list[FakeDisplay]):
    """The displays created, in order; ``log`` records their closes."""

    def __init__(self) -> None:
        super().__init__()
        self.log: list[str] = []


@pytest.fixture
def displays(monkeypatch: pytest.MonkeyPatch) -> Displays:
    """Every progress display an import creates."""
    created = Displays()
    log = created.log

    def make(items: Iterable[Any], desc: str) -> FakeDisplay:
        display = FakeDisplay(items, desc, log)
        created.append(display)
        return display

    monkeypatch.setattr(_common, "_progress_display", make)
    # A file read's display is advanced by bytes instead of iterated.
    monkeypatch.setattr(_common, "_reading_display", lambda path, desc: make((), desc))
    return created


@pytest.fixture
def materialize_calls(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """Calls of the native whole-file loader; they pass through to the real one."""
    import movra._movra_native as native

    calls: list[tuple[Any, ...]] = []
    real = native.materialize_interchange

    # The Part's arguments come by position; the projection the load also does, by keyword.
    def recording(*args: Any, **projection: Any) -> Any:
        calls.append(args)
        return real(*args, **projection)

    monkeypatch.setattr(native, "materialize_interchange", recording)
    return calls


@pytest.fixture
def declining_materialize(monkeypatch: pytest.MonkeyPatch) -> list[tuple[Any, ...]]:
    """The native whole-file loader declines every file; its calls are recorded."""
    import movra._movra_native as native

    calls: list[tuple[Any, ...]] = []

    def declining(*args: Any, **projection: Any) -> None:
        calls.append(args)
        return None

    monkeypatch.setattr(native, "materialize_interchange", declining)
    return calls
