"""The progress display of long reads and loads."""

from __future__ import annotations

from typing import Any

from tqdm import tqdm

from movra._display import asked as _asked

__all__ = ["DELAY_SECONDS", "Progress"]

# A display appears only once its work has taken this long: quick reads print nothing.
DELAY_SECONDS = 1.0


class Progress(tqdm):  # type: ignore[type-arg]
    """A tqdm bar that starts no monitor thread and shows itself only after a delay.

    A display that is on is drawn only when its stream is a terminal, unless
    the environment's ``TQDM_DISABLE`` says otherwise (``0`` draws it on any
    stream, ``1`` on none): a log file gets no carriage-return frames.
    """

    monitor_interval = 0

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        kwargs.setdefault("delay", DELAY_SECONDS)
        if not kwargs.get("disable", False):
            asked = _asked()
            # tqdm's None: off when the stream is not a terminal.
            kwargs["disable"] = None if asked is None else asked
        super().__init__(*args, **kwargs)
