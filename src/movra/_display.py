"""Whether a progress display would draw, told without loading the display library."""

from __future__ import annotations

import os
import sys

__all__ = ["asked", "would_draw"]

_FALSE = {"0", "false", "no", "off", ""}


def asked() -> bool | None:
    """tqdm's own ``TQDM_DISABLE`` setting: False draws everywhere, True nowhere, None unset."""
    value = os.environ.get("TQDM_DISABLE")
    if value is None:
        return None
    return value.strip().lower() not in _FALSE


def would_draw() -> bool:
    """Whether a display on standard error would draw: off where ``TQDM_DISABLE`` says
    so, and, unless it says otherwise, on a stream that is no terminal."""
    setting = asked()
    if setting is not None:
        return not setting
    stream = sys.stderr
    isatty = getattr(stream, "isatty", None)
    return isatty is None or bool(isatty())
