"""Match keys of segment texts and signatures of inline tags.

The match key is stored with every unit row and compared by every match
statement, so it must come out the same wherever it is computed: at load, at
re-index and at match time. Any change to these steps changes stored keys and
needs a new ``PLACEHOLDER_INDEX_VERSION``.

Case folding and the white-space set are the interpreter's: Unicode 15.0 full
case folding (``str.casefold``) and the 29 code points that ``str.split``
splits at, U+001C to U+001F among them.
"""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

from movra.data.tag_types import TieData
from movra.placeholders import CanonicalPlaceholderText, canonicalize

if TYPE_CHECKING:
    from collections.abc import Iterable

    from movra.data.structure import Data, Tags

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "TagSignature",
    "canonical_match_text",
    "normalize_text",
    "tag_rows_signature",
    "tags_signature",
    "tags_signature_from_tags",
]

PLACEHOLDER_INDEX_VERSION = 1

TagSignature = tuple[tuple[str, str | None], ...]

# Delimits the engine's canonical tokens; survives the white-space collapse.
_SEPARATOR = "\x1f"


def _check_text(name: str, value: object) -> None:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be str, not {type(value).__name__}")


def normalize_text(value: str) -> str:
    """``value`` case-folded, white-space runs collapsed to one blank, ends trimmed."""
    _check_text("value", value)
    return " ".join(value.casefold().split())


def _normalize_canonical_text(value: str) -> str:
    """``normalize_text`` that keeps every U+001F in place, in number and order."""
    if _SEPARATOR not in value:
        return " ".join(value.casefold().split())
    folded = value.casefold()
    number = 0
    token = "\ufdd0movra0\ufdef"
    while token in folded:
        number += 1
        token = f"\ufdd0movra{number}\ufdef"
    # The folded token is the token's own fold: U+FDD0 and U+FDEF fold to themselves.
    collapsed = " ".join(value.replace(_SEPARATOR, token).casefold().split())
    return collapsed.replace(token, _SEPARATOR)


def canonical_match_text(value: str) -> Any:
    """The placeholder-, case- and spacing-insensitive match key: a ``CanonicalPlaceholderText``.

    Pure and thread-safe: the re-index runs it on worker threads. Errors of the
    placeholder engine reach the caller unchanged.
    """
    canonical = canonicalize(value)
    return CanonicalPlaceholderText(_normalize_canonical_text(canonical.text), canonical.signature)


def tags_signature(unit: Data) -> TagSignature:
    """The signature of a unit's source-side inline tags; empty without tags."""
    if unit.tags is None:
        return ()
    return tags_signature_from_tags(unit.tags)


def tags_signature_from_tags(tags: Tags) -> TagSignature:
    """(type value, pair id) of each source tag, by ``order``, ties in map order."""
    source = list(tags.source_tag_map.values())
    for tag in source:
        if not isinstance(tag, TieData):
            raise TypeError(f"source tag must be TieData, not {type(tag).__name__}")
        if not isinstance(tag.type.value, str):
            raise TypeError(f"tag type value must be str, not {type(tag.type.value).__name__}")
    source.sort(key=_tag_order)
    return tuple((tag.type.value, tag.pair_id) for tag in source)


def _tag_order(tag: TieData) -> int:
    return tag.order


def tag_rows_signature(rows: Iterable[tuple[str, str]]) -> TagSignature:
    """The signature rebuilt from stored (tag_type, pair_id) rows in stored order.

    The stored tables hold an empty pair id for a tag without one; it reads
    back as absent.
    """
    signature = []
    for row in rows:
        if not (
            isinstance(row, tuple)
            and len(row) == 2
            and isinstance(row[0], str)
            and isinstance(row[1], str)
        ):
            raise TypeError(f"tag row must be tuple[str, str], not {_describe(row)}")
        signature.append((row[0], row[1] or None))
    return tuple(signature)


def _describe(value: object) -> str:
    if isinstance(value, tuple):
        return "tuple[" + ", ".join(type(item).__name__ for item in value) + "]"
    return type(value).__name__
