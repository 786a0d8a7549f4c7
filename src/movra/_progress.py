"""The progress display of long reads and loads."""

from __future__ import annotations

from tqdm import tqdm

__all__ = ["Progress"]


class Progress(tqdm):  # type: ignore[type-arg]
    """A tqdm bar that starts no monitor thread: nothing outlives the display."""

    monitor_interval = 0
