"""Argument checks made at call time, and the run-to-completion rule of the blocking twins."""

from __future__ import annotations

import asyncio
import errno
import inspect
from collections.abc import Callable, Coroutine
from typing import Any

import psycopg

__all__ = [
    "check_bool",
    "check_int",
    "check_number",
    "check_optional_str",
    "check_storable_text",
    "check_str",
    "run_to_completion",
    "server_disk_named",
]

_DISK_FULL = (
    "translation-memory {operation} failed: the database server has no disk space left;"
    " nothing of it was kept. Original error: {error}"
)


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def check_str(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise _type_error(name, "str", value)


def check_optional_str(name: str, value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise _type_error(name, "str or None", value)


def check_bool(name: str, value: object) -> None:
    if value.__class__ is not bool:
        raise _type_error(name, "bool", value)


def check_int(name: str, value: object) -> None:
    if not isinstance(value, int) or value.__class__ is bool:
        raise _type_error(name, "int", value)


def check_number(name: str, value: object) -> float:
    """``value`` as a float; text and booleans are refused."""
    if isinstance(value, (str, bytes, bytearray)) or value.__class__ is bool:
        raise _type_error(name, "a number", value)
    try:
        return float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        raise _type_error(name, "a number", value) from None


def run_to_completion[T](coroutine: Coroutine[Any, Any, T]) -> T:
    """Run ``coroutine`` on a new event loop that is closed before returning.

    On a thread whose loop is running, asyncio refuses; the coroutine has not
    started then and is closed, so nothing of it runs.
    """
    try:
        return asyncio.run(coroutine)
    except RuntimeError:
        if inspect.getcoroutinestate(coroutine) == inspect.CORO_CREATED:
            coroutine.close()
        raise


_NUL = "{name} holds a NUL character; the database cannot store it"
_SURROGATE = (
    "{name} holds a lone surrogate (U+{code:04X} at index {index}), which is not Unicode text"
)


def check_storable_text(name: str, value: str) -> None:
    """Refuse a text argument that no text of the server can hold."""
    if "\x00" in value:
        raise ValueError(_NUL.format(name=name))
    if value.isascii():
        return
    try:
        value.encode("utf-8")
    except UnicodeEncodeError as error:
        index = error.start
    else:
        return
    raise ValueError(_SURROGATE.format(name=name, code=ord(value[index]), index=index))


async def server_disk_named[T](
    operation: str, work: Callable[..., Coroutine[Any, Any, T]], *args: Any
) -> T:
    """``work(*args)`` awaited; the server running out of disk space is an OSError (ENOSPC)
    naming ``operation``, the server's error as its cause."""
    try:
        return await work(*args)
    except psycopg.errors.DiskFull as error:
        text = error.diag.message_primary or str(error).strip()
        raise OSError(errno.ENOSPC, _DISK_FULL.format(operation=operation, error=text)) from error
