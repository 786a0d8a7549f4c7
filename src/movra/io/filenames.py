"""Portable file names for outputs written one file per target locale."""

from __future__ import annotations

import unicodedata
from collections.abc import Iterable

__all__ = [
    "FILENAME_COLLISION",
    "FILENAME_TOO_LONG",
    "MAX_LOCALE_OUTPUTS",
    "MAX_PORTABLE_FILENAME_BYTES",
    "MAX_PORTABLE_FILENAME_UTF16_UNITS",
    "RESERVED_LOCALE",
    "TOO_MANY_OUTPUTS",
    "UNSAFE_LOCALE",
    "LocaleFilenameError",
    "locale_output_names",
]

MAX_PORTABLE_FILENAME_BYTES = 255
MAX_PORTABLE_FILENAME_UTF16_UNITS = 255
MAX_LOCALE_OUTPUTS = 256

UNSAFE_LOCALE = "unsafe"
RESERVED_LOCALE = "reserved"
FILENAME_TOO_LONG = "too_long"
FILENAME_COLLISION = "collision"
TOO_MANY_OUTPUTS = "too_many"

_WINDOWS_FORBIDDEN_CHARACTERS = frozenset('<>:"/\\|?*')

_WINDOWS_RESERVED_STEMS = frozenset(
    {
        "aux",
        "clock$",
        *(f"com{digit}" for digit in "123456789\u00b9\u00b2\u00b3"),
        "con",
        "conin$",
        "conout$",
        *(f"lpt{digit}" for digit in "123456789\u00b9\u00b2\u00b3"),
        "nul",
        "prn",
    }
)


class LocaleFilenameError(ValueError):
    """A locale that cannot name an output file; `reason` says why."""

    def __init__(
        self, reason: str, *, locale: str | None = None, filename: str | None = None
    ) -> None:
        if not isinstance(reason, str):
            raise TypeError(f"reason must be str, not {type(reason).__name__}")
        if locale is not None and not isinstance(locale, str):
            raise TypeError(f"locale must be str or None, not {type(locale).__name__}")
        if filename is not None and not isinstance(filename, str):
            raise TypeError(f"filename must be str or None, not {type(filename).__name__}")
        super().__init__(reason)
        self.reason = reason
        self.locale = locale
        self.filename = filename


def _portable_locale(locale: str) -> str:
    if not locale:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    portable = unicodedata.normalize("NFC", locale)
    try:
        portable.encode("utf-8")
    except UnicodeEncodeError:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale) from None
    if (
        not portable
        or portable in (".", "..")
        or portable.startswith(".")
        or portable.endswith((" ", "."))
    ):
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    if _has_unportable_character(portable):
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale)
    if _has_reserved_stem(portable):
        raise LocaleFilenameError(RESERVED_LOCALE, locale=locale)
    return portable


def _has_unportable_character(text: str) -> bool:
    return any(
        character in _WINDOWS_FORBIDDEN_CHARACTERS or unicodedata.category(character)[0] in "CZ"
        for character in text
    )


def _has_reserved_stem(text: str) -> bool:
    return text.split(".", 1)[0].rstrip(" .").casefold() in _WINDOWS_RESERVED_STEMS


def _validate_built_name(filename: str, locale: str) -> None:
    # The locale passed on its own; prefix and suffix can still make the name unsafe.
    if _has_unportable_character(filename):
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale, filename=filename)
    if _has_reserved_stem(filename):
        raise LocaleFilenameError(RESERVED_LOCALE, locale=locale, filename=filename)


def _validate_filename_size(filename: str, locale: str) -> None:
    try:
        built_bytes = len(filename.encode("utf-8"))
        decomposed_bytes = len(unicodedata.normalize("NFD", filename).encode("utf-8"))
        utf16_units = len(filename.encode("utf-16-le")) // 2
    except UnicodeEncodeError:
        raise LocaleFilenameError(UNSAFE_LOCALE, locale=locale, filename=filename) from None
    if (
        max(built_bytes, decomposed_bytes) > MAX_PORTABLE_FILENAME_BYTES
        or utf16_units > MAX_PORTABLE_FILENAME_UTF16_UNITS
    ):
        raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale, filename=filename)


def _collision_key(filename: str) -> str:
    return unicodedata.normalize("NFC", filename.casefold())


def locale_output_names(
    locales: Iterable[str], *, prefix: str = "", suffix: str
) -> tuple[tuple[str, str], ...]:
    """Return (locale, file name) pairs, one per distinct locale, in first-occurrence order.

    Raises `LocaleFilenameError` before anything is written when a name is not portable.
    """
    if isinstance(locales, str):
        raise TypeError("locales must be an iterable of str, not a single str")
    if not isinstance(prefix, str):
        raise TypeError(f"prefix must be str, not {type(prefix).__name__}")
    if not isinstance(suffix, str):
        raise TypeError(f"suffix must be str, not {type(suffix).__name__}")
    fixed_length = len(prefix) + len(suffix)
    if fixed_length > MAX_PORTABLE_FILENAME_UTF16_UNITS:
        raise LocaleFilenameError(FILENAME_TOO_LONG, filename=prefix + suffix)
    pairs: list[tuple[str, str]] = []
    seen: set[str] = set()
    keys: set[str] = set()
    count = 0
    for locale in locales:
        if not isinstance(locale, str):
            raise TypeError(f"locale must be str, not {type(locale).__name__}")
        count += 1
        if count > MAX_LOCALE_OUTPUTS:
            raise LocaleFilenameError(TOO_MANY_OUTPUTS)
        if len(locale) + fixed_length > MAX_PORTABLE_FILENAME_UTF16_UNITS:
            raise LocaleFilenameError(FILENAME_TOO_LONG, locale=locale)
        if locale in seen:
            continue
        seen.add(locale)
        filename = prefix + _portable_locale(locale) + suffix
        _validate_built_name(filename, locale)
        _validate_filename_size(filename, locale)
        key = _collision_key(filename)
        if key in keys:
            raise LocaleFilenameError(FILENAME_COLLISION, locale=locale, filename=filename)
        keys.add(key)
        pairs.append((locale, filename))
    return tuple(pairs)


def _selected_locale_message(message: str, path: object, locales: Iterable[str]) -> str:
    """``message`` with the path, the document's target locales and the way to choose one."""
    listed = ", ".join(repr(locale) for locale in locales)
    return (
        f"{message}: {str(path)!r} (target locales {listed}); pass target_locale= one of them, "
        "or a path without a suffix for one file per locale"
    )
