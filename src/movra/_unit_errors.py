"""The errors the TMX and XLIFF roads raise for one unit they cannot read or write.

Whatever stopped the unit (a character XML 1.0 cannot hold, stored data out of shape,
parts that no longer spell the text, a limit of the placeholder engine), the caller
gets one ValueError naming the unit, the file and the cause in the library's words,
not the XML library's.
"""

from __future__ import annotations

import os
import re
from collections.abc import Iterator

__all__ = ["unit_read_error", "unit_write_error"]

_UNIT_ERROR = "cannot write the translation unit {key!r}{where}: {cause}"
_WHERE = " to {path!r}"
_READ_ERROR = "{cause} in the translation unit {key!r} of {path}"
_NOT_XML = "it holds U+{code:04X}, a character XML 1.0 cannot hold"
# lxml's refusal of a text or attribute value, which names neither.
_LXML_NOT_XML = "All strings must be XML compatible"
_NOT_XML_1_0 = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def unit_write_error(
    key: str, unit: object, error: ValueError, path: os.PathLike[str] | str | None = None
) -> ValueError:
    """The error to raise, in place of ``error``, for the unit ``key`` (``unit``) written
    to ``path``."""
    cause = str(error)
    if cause.startswith(_LXML_NOT_XML):
        found = _first_not_xml(key, unit)
        if found is not None:
            cause = _NOT_XML.format(code=ord(found))
    where = "" if path is None else _WHERE.format(path=os.fspath(path))
    return ValueError(_UNIT_ERROR.format(key=key, where=where, cause=cause))


def unit_read_error(key: str, cause: str, path: os.PathLike[str] | str) -> ValueError:
    """The error of a unit of the file ``path`` that ``cause`` stops (the engine's text)."""
    return ValueError(_READ_ERROR.format(cause=cause, key=key, path=os.fspath(path)))


def _first_not_xml(*values: object) -> str | None:
    for text in _texts(values, set()):
        match = _NOT_XML_1_0.search(text)
        if match is not None:
            return match.group()
    return None


def _texts(value: object, seen: set[int]) -> Iterator[str]:
    """Every text a unit holds: its fields, their mappings and sequences, in order."""
    if isinstance(value, str):
        yield value
        return
    if id(value) in seen:
        return
    seen.add(id(value))
    if isinstance(value, dict):
        for name, item in value.items():
            yield from _texts(name, seen)
            yield from _texts(item, seen)
    elif isinstance(value, (list, tuple)):
        for item in value:
            yield from _texts(item, seen)
    else:
        for name in getattr(type(value), "__record_fields__", ()):
            yield from _texts(getattr(value, name, None), seen)
