"""The progress display of long reads and loads."""

from __future__ import annotations

from typing import Any

from tqdm import tqdm

__all__ = ["DELAY_SECONDS", "Progress"]

# A display appears only once its work has taken this long: quick reads print nothing.
DELAY_SECONDS = 1.0


class Progress(tqdm):  # type: ignore[type-arg]
    """A tqdm bar that starts no monitor thread and shows itself only after a delay."""

    monitor_interval = 0

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("delay", DELAY_SECONDS)
        super().__init__(*args, **kwargs)
