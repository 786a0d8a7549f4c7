"""What the native PO reader asks of the host.

The native reader reads UTF-8 only. A catalogue that declares another charset in its
header ("Content-Type: text/plain; charset=..."), as gettext reads it, is handed to it
as a UTF-8 copy, with the charset's reading of the bytes that numeric escapes give
(`native_po_source`). Plural categories of the header's Plural-Forms are computed here,
as `PoExtractor` computes them (`po_form_categories`). The native module calls both
by name, with the interpreter lock held.
"""

from __future__ import annotations

import codecs
import functools
import os
import stat
from pathlib import Path

from movra.compat import deferred_imports

__all__ = ["NativePoSource", "native_po_source", "po_charset", "po_form_categories"]

_CHUNK = 1 << 16
_UTF8 = "utf-8"
_NO_CHAR = "\ufffe"  # the native reader's mark of a byte without a character


class NativePoSource:
    """A UTF-8 copy of a catalogue, for the native reader; ``close`` removes it."""

    __slots__ = ("_folder", "byte_chars", "path")

    def __init__(self, folder: str, path: str, byte_chars: str) -> None:
        self._folder = folder
        self.path = path
        # 256 characters (U+FFFE: no character) for a single-byte charset, else empty.
        self.byte_chars = byte_chars

    def close(self) -> None:
        import shutil

        shutil.rmtree(self._folder, ignore_errors=True)


def po_charset(path: str | os.PathLike[str]) -> str | None:
    """The codec name a catalogue is read in, when it is not UTF-8.

    The charset its header declares, by the rule of the main library's PO reader:
    "CHARSET", an unknown name, none, or a byte-order mark mean UTF-8 (None).
    """
    from movra.parsers.po.stream import _declared_charset

    name = _declared_charset(path)
    info = codecs.lookup(name)
    return None if info.name == _UTF8 else info.name


def _byte_chars(info: codecs.CodecInfo) -> str:
    """What each byte reads as in a single-byte charset; empty for other charsets."""
    decoder = info.incrementaldecoder
    classes = getattr(decoder, "__mro__", ())
    if decoder is None or any(cls.__name__ == "MultibyteIncrementalDecoder" for cls in classes):
        return ""
    chars = []
    for byte in range(256):
        try:
            text = bytes([byte]).decode(info.name)
        except UnicodeDecodeError:
            text = _NO_CHAR
        if len(text) != 1:
            return ""
        chars.append(text)
    return "".join(chars)


def _transcode(path: str, name: str, target: Path) -> None:
    decoder = codecs.getincrementaldecoder(name)("strict")
    line = 1
    with open(path, "rb") as source, open(target, "w", encoding="utf-8", newline="") as out:
        while chunk := source.read(_CHUNK):
            try:
                text = decoder.decode(chunk)
            except UnicodeDecodeError as exc:
                line += chunk[: exc.start].count(b"\n")
                raise ValueError(
                    f"{path}:{line}: PO input is not valid {name}: {exc.reason}"
                ) from None
            line += chunk.count(b"\n")
            out.write(text)
        try:
            out.write(decoder.decode(b"", final=True))
        except UnicodeDecodeError as exc:
            raise ValueError(f"{path}:{line}: PO input is not valid {name}: {exc.reason}") from None


def native_po_source(path: str) -> NativePoSource | None:
    """A UTF-8 copy of the catalogue at ``path`` when it declares another charset.

    None when it is read as it is. A file that cannot be opened is left to the native
    reader, which reports it.
    """
    try:
        # Only a file can be read twice (a pipe is read once, by the native reader).
        if not stat.S_ISREG(os.stat(path).st_mode):
            return None
        name = po_charset(path)
    except (OSError, ValueError):
        return None
    if name is None:
        return None
    info = codecs.lookup(name)
    from movra.io.leftovers import spool_directory

    folder = spool_directory("movra-po-utf8-")
    try:
        target = Path(folder) / (Path(path).name or "catalogue.po")
        _transcode(path, info.name, target)
    except BaseException:
        import shutil

        shutil.rmtree(folder, ignore_errors=True)
        raise
    return NativePoSource(folder, str(target), _byte_chars(info))


@functools.lru_cache(maxsize=64)
def po_form_categories(plural_forms: str, locale: str) -> tuple[str | None, ...] | None:
    """The CLDR category of each form index of a Plural-Forms rule in ``locale``.

    As `PoExtractor` finds them: a form index takes the one category of the sample
    counts it is reached by, or none. None when the rule does not parse or fails for
    a sample count.
    """
    from movra.messages.gettext_plural import GettextPluralError, parse_gettext_plural_forms
    from movra.parsers.po.extraction import _sampled_categories

    try:
        rule = parse_gettext_plural_forms(plural_forms)
        reached = _sampled_categories(rule, locale)
    except GettextPluralError:
        return None
    return tuple(
        None if (category := reached.get(index)) is None else category.value
        for index in range(rule.nplurals)
    )


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"shutil": ("shutil", None)})
