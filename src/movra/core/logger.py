"""The package logger.

The library adds no handler of its own beyond a ``NullHandler``: its records
propagate to whatever the application configures, in whichever order the
application imports and configures. ``setup_logger`` is the explicit opt-in
for a standard-error handler. Standard output stays the caller's: nothing of
the library reaches it.
"""

from __future__ import annotations

import logging
import sys
import time

__all__ = ["setup_logger", "logger"]

_FORMAT = "%(asctime)s - %(name)s - %(levelname)s - %(message)s"
_DATE_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def _handled(log: logging.Logger) -> bool:
    """Whether a handler other than a ``NullHandler`` receives the records of ``log``."""
    current: logging.Logger | None = log
    while current is not None:
        if any(not isinstance(h, logging.NullHandler) for h in current.handlers):
            return True
        if not current.propagate:
            return False
        current = current.parent
    return False


def setup_logger(name: str = "movra") -> logging.Logger:
    """Give the logger ``name`` a standard-error handler unless its records are handled.

    Parameters
    ----------
    name : str, default "movra"
        The logger's name.

    Returns
    -------
    logging.Logger
        The logger. When nothing handles its records yet (a ``NullHandler``
        does not count), it gets one stream handler on standard error with
        UTC time stamps, level INFO and propagation off; otherwise it is
        returned as it is.

    Raises
    ------
    TypeError
        ``name`` is not a ``str``; nothing is configured.
    """
    if not isinstance(name, str):
        raise TypeError(f"logger name must be str, not {type(name).__name__}")
    log = logging.getLogger(name)
    if _handled(log):
        return log
    handler = logging.StreamHandler(sys.stderr)
    formatter = logging.Formatter(_FORMAT, _DATE_FORMAT)
    formatter.converter = time.gmtime
    handler.setFormatter(formatter)
    log.addHandler(handler)
    log.setLevel(logging.INFO)
    log.propagate = False
    return log


def _package_logger() -> logging.Logger:
    log = logging.getLogger("movra")
    if log.level == logging.NOTSET:
        log.setLevel(logging.INFO)
    if not any(isinstance(h, logging.NullHandler) for h in log.handlers):
        log.addHandler(logging.NullHandler())
    return log


logger = _package_logger()
"""The logger "movra" at level INFO, whose records reach the application's handlers."""
