"""Decoding errors of a text input told with the file and the place they occur."""

from __future__ import annotations

import codecs
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from json import JSONDecodeError

__all__ = ["NOT_UTF8", "named_input_errors"]

NOT_UTF8 = "{path}:{line}: {kind} input is not valid UTF-8 (byte {offset})"
_EMPTY = "{path}: {kind} input is empty: a JSON object was expected"
_ROOT = "{path}: {kind} input is not a JSON object at its root"
_MISSING = "{path}: {kind} input lacks the required member {name!r}"
_NATIVE_JSON = "Movra JSON"
# The scanners' text for a root of another kind.
_NOT_AN_OBJECT = "Expected JSON object at translation root"
_CHUNK = 1 << 16
_AT_OFFSET = re.compile(r" at character offset (\d+)$")


def _invalid_utf8(path: str) -> tuple[int, int] | None:
    """The (line, byte offset) of the first byte of ``path`` that is not UTF-8, or None."""
    decoder = codecs.getincrementaldecoder("utf-8")()
    offset = 0
    lines = 1
    with open(path, "rb") as stream:
        while chunk := stream.read(_CHUNK):
            try:
                decoder.decode(chunk)
            except UnicodeDecodeError as error:
                # The decoder may hold back up to three bytes of the chunk before.
                held = len(error.object) - len(chunk)
                bad = offset + error.start - held
                return lines + error.object[: error.start].count(b"\n"), bad
            offset += len(chunk)
            lines += chunk.count(b"\n")
    return None


def _utf8_error(path: str, kind: str, error: UnicodeDecodeError) -> ValueError:
    found = _invalid_utf8(path)
    if found is None:
        return ValueError(f"{path}: {kind} input is not valid UTF-8 ({error.reason})")
    line, offset = found
    return ValueError(NOT_UTF8.format(path=path, line=line, kind=kind, offset=offset))


def _json_error(path: str, error: JSONDecodeError) -> JSONDecodeError:
    """``error`` with the file named and its line and column counted in the file."""
    found = _AT_OFFSET.search(error.msg)
    if found is None:
        return JSONDecodeError(f"{path}: {error.msg}", error.doc, error.pos)
    position = int(found.group(1))
    with open(path, encoding="utf-8-sig", newline="") as stream:
        head = stream.read(position)  # enough to count the lines before the position
    return JSONDecodeError(f"{path}: {error.msg[: found.start()]}", head, len(head))


@contextmanager
def named_input_errors(filepath: str | os.PathLike[str], kind: str) -> Iterator[None]:
    """Re-raise a decoding failure of the input at ``filepath`` naming the file and place.

    Invalid UTF-8 becomes a ValueError with the line and byte offset; a JSON syntax
    error a JSONDecodeError whose line and column are counted in the file; an empty
    JSON input, or one whose root is no object, a ValueError; so does a native JSON
    document or unit without a member it must have.
    """
    path = os.fspath(filepath)
    try:
        yield
    except UnicodeDecodeError as error:
        raise _utf8_error(path, kind, error) from error
    except JSONDecodeError as error:
        raise _json_error(path, error) from error
    except KeyError as error:
        if kind == _NATIVE_JSON:
            # A member the native document or one of its units must have.
            message = _MISSING.format(path=path, kind=kind, name=error.args[0])
            raise _MissingMemberError(message) from error
        raise
    except TypeError as error:
        if kind.startswith("JSON"):
            if _is_blank(path):
                raise ValueError(_EMPTY.format(path=path, kind=kind)) from error
            if str(error) == _NOT_AN_OBJECT:
                raise ValueError(_ROOT.format(path=path, kind=kind)) from error
        raise


class _MissingMemberError(ValueError, KeyError):
    """A bad input named with its file, still the KeyError the member's lookup raised."""

    def __str__(self) -> str:
        return str(self.args[0])


def _is_blank(path: str) -> bool:
    try:
        with open(path, encoding="utf-8-sig", errors="replace") as stream:
            return not stream.read(_CHUNK).strip()
    except OSError:
        return False
