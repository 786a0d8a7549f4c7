"""The package logger: one standard-error handler, UTC time stamps, configured once.

Standard output stays the caller's: nothing of the library reaches it.
"""

from __future__ import annotations

import logging
import sys
import time

__all__ = ["setup_logger", "logger"]

_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
_DATE_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def setup_logger(name: str = "movra") -> logging.Logger:
    """Return the logger ``name``, configured unless something already handles its records."""
    if not isinstance(name, str):
        raise TypeError(f"logger name must be str, not {type(name).__name__}")
    log = logging.getLogger(name)
    if log.hasHandlers():
        return log
    handler = logging.StreamHandler(sys.stderr)
    formatter = logging.Formatter(_FORMAT, _DATE_FORMAT)
    formatter.converter = time.gmtime
    handler.setFormatter(formatter)
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


logger = setup_logger()
