"""The native sheet scanner, when the compiled module has one."""

from __future__ import annotations

from collections.abc import Generator
from typing import Any


def text_rows(workbook: Any, member: str) -> Generator[list[str], None, None] | None:
    """The text rows of ``member`` read by the native scanner, or None without one."""
    return None
