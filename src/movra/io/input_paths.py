"""Checks made on an input path before any reader opens it."""

from __future__ import annotations

import errno
import os
import stat

__all__ = ["NOT_A_REGULAR_FILE", "refuse_missing_file", "refuse_special_file"]

NOT_A_REGULAR_FILE = "Not a regular file: {path}"


def refuse_special_file(path: object) -> None:
    """Raise ValueError for a FIFO, socket or device: opening one could block for good.

    Regular files, folders, missing paths and values that are not paths pass; the
    reader reports those as it always has.
    """
    if not isinstance(path, str | os.PathLike):
        return
    try:
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return
    if not (stat.S_ISREG(mode) or stat.S_ISDIR(mode)):
        raise ValueError(NOT_A_REGULAR_FILE.format(path=os.fspath(path)))


def refuse_missing_file(path: str) -> None:
    """Raise FileNotFoundError naming ``path`` when no file is there.

    For the readers that detect the format first: detecting a missing file would
    otherwise end in "Could not detect input format".
    """
    if not os.path.exists(path):
        raise FileNotFoundError(errno.ENOENT, os.strerror(errno.ENOENT), path)
