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

import re
from typing import TYPE_CHECKING, Any

from movra.data.tag_types import TieData
from movra.db.models import MatchRow
from movra.placeholders import CanonicalPlaceholderText, canonicalize, reform
from movra.types.match import MatchResult

if TYPE_CHECKING:
    from collections.abc import Iterable, Mapping

    from movra.data.structure import Data, Tags
    from movra.db._match import _MatchCandidateRow

__all__ = [
    "PLACEHOLDER_INDEX_VERSION",
    "TagSignature",
    "canonical_match_text",
    "normalize_text",
    "placeholder_syntaxes",
    "rows_to_match_results",
    "tag_rows_signature",
    "tags_signature",
    "tags_signature_from_tags",
]

PLACEHOLDER_INDEX_VERSION = 3

TagSignature = tuple[tuple[str, str | None], ...]

# Delimits the engine's canonical tokens; survives the white-space collapse.
_SEPARATOR = "\x1f"

# The engine writes a literal U+001F twice and a placeholder as a token between
# two; scanning for both keeps an escaped pair from passing for a token's start.
_ESCAPE_OR_TOKEN = re.compile("\x1f\x1f|\x1fmovra:[^\x1f]*\x1f")
# A placeholder in the match text: no letter or digit, so no trigram of its own,
# and never the start of an escaped pair.
_PLACEHOLDER_MARK = "\x1f\x1e"

# Inline-tag markup in a text (tags rendered with include_tags, or written in the
# text as HTML): one tag, or a code element with the native code it carries, is
# one U+FDD1 in the match text, a noncharacter without trigrams and untouched by
# case folding. Its words alone count for a fuzzy score; the tags themselves are
# compared by the tag signature.
_TAG_MARK = "\ufdd1"
_ATTRIBUTES = r"""(?:\s+[^\s"'<>/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'<>=`]+))?)*\s*"""
_MARKUP = re.compile(
    rf"<(bpt|ept|ph|it){_ATTRIBUTES}>.*?</\1\s*>"
    rf"|</?[A-Za-z][\w:.-]*{_ATTRIBUTES}/?>"
    r'|&lt;movra-code id="[^"]*"/&gt;',
    re.DOTALL,
)

# A Python named directive ("%(count)d"): a text holding one is read with the
# Python percent syntax in place of C's, beside the syntaxes detected by default.
_PYTHON_NAMED = re.compile(
    r"%\([^()]*\)[#0 +-]*(?:\*|\d+)?(?:\.(?:\*|\d+))?[hlL]?[diouxXeEfFgGcrsa%]"
)
_PYTHON_SYNTAXES = (
    "python-percent",
    "python-brace",
    "ecmascript-template",
    "qt-arg",
    "fluent",
    "mustache",
)


def placeholder_syntaxes(*texts: str) -> tuple[str, ...] | None:
    """The syntaxes that the placeholders of ``texts`` are read with: none for the defaults.

    Texts compared or re-formed together are read alike.
    """
    for text in texts:
        if "%(" in text and _PYTHON_NAMED.search(text) is not None:
            return _PYTHON_SYNTAXES
    return None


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

    Each placeholder stands in the text as U+001F U+001E, and each inline tag
    as U+FDD1; neither has trigrams of its own (trigrams are made of letters
    and digits): a fuzzy score counts the words alone, and the signature, which
    every tier compares whole, tells the placeholders apart. Pure and thread-safe: the re-index runs it on worker
    threads. Errors of the placeholder engine reach the caller unchanged.
    """
    _check_text("value", value)
    canonical = canonicalize(_MARKUP.sub(_TAG_MARK, value), placeholder_syntaxes(value))
    text = _normalize_canonical_text(canonical.text)
    if _SEPARATOR in text:
        text = _ESCAPE_OR_TOKEN.sub(_mark_placeholder, text)
    return CanonicalPlaceholderText(text, canonical.signature)


def _mark_placeholder(match: re.Match[str]) -> str:
    found = match.group()
    return found if found == "\x1f\x1f" else _PLACEHOLDER_MARK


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


def rows_to_match_results(
    rows: Iterable[Any],
    source: str,
    previous_source: str,
    next_source: str,
    require_context: bool,
    require_tags: bool,
    source_tag_signature: TagSignature,
    candidate_tag_signatures: Mapping[str, TagSignature],
) -> list[MatchResult]:
    """One ranked ``MatchResult`` per candidate row: applicable first, then by score.

    The tier, the comparisons and the score are decided here, whatever the row's
    own ``kind``; the sort is stable, so equal keys keep the rows' order.
    """
    row_types = _match_row_types()
    query_key = canonical_match_text(source)
    query_previous = normalize_text(previous_source)
    query_next = normalize_text(next_source)
    ranked: list[tuple[bool, MatchResult]] = []
    for row in rows:
        if not isinstance(row, row_types):
            raise TypeError(f"match row must be MatchRow, not {type(row).__name__}")
        if row.source_match_text and row.placeholder_signature:
            key = CanonicalPlaceholderText(row.source_match_text, row.placeholder_signature)
        else:
            key = canonical_match_text(row.source_text)
        source_equal = key == query_key
        if require_context:
            previous_equal = normalize_text(row.previous_source) == query_previous
            next_equal = normalize_text(row.next_source) == query_next
        else:
            previous_equal = next_equal = True
        if require_tags:
            signature = candidate_tag_signatures.get(row.id, ())
            if not isinstance(signature, tuple):
                raise TypeError(
                    f"candidate tag signature must be tuple, not {type(signature).__name__}"
                )
            tags_equal = signature == source_tag_signature
        else:
            tags_equal = True
        in_context = (
            (require_context or require_tags)
            and source_equal
            and previous_equal
            and next_equal
            and tags_equal
        )
        kind = "ice" if in_context else "exact" if source_equal else "fuzzy"
        identical = row.source_text == source
        translation: str | None
        if identical:
            # Matched by its own source: its own translation, as it is stored.
            translation, reformed = row.target_text, False
        else:
            translation, reformed = _reformed_translation(row.source_text, row.target_text, source)
        ranked.append(
            (
                identical,
                MatchResult(
                    unit_id=row.unit_key,
                    score=1.0 if in_context else row.score,
                    kind=kind,
                    source_equal=source_equal,
                    tags_equal=tags_equal,
                    previous_equal=previous_equal,
                    next_equal=next_equal,
                    translation=translation,
                    placeholders_reformed=reformed,
                    can_apply=tags_equal and translation is not None,
                ),
            )
        )
    # Among equals, the row whose source is the query's own text comes first.
    ranked.sort(key=_rank, reverse=True)
    return [result for _identical, result in ranked]


def _rank(ranked: tuple[bool, MatchResult]) -> tuple[bool, float, bool]:
    identical, result = ranked
    return (result.can_apply, result.score, identical)


def _match_row_types() -> tuple[type[MatchRow], type[_MatchCandidateRow]]:
    # The paged row type lives with the match operations, which import this module.
    from movra.db._match import _MatchCandidateRow

    return (MatchRow, _MatchCandidateRow)


def _reformed_translation(
    candidate_source: str, candidate_target: str, query_source: str
) -> tuple[str | None, bool]:
    """The stored target with its tags and placeholders in the query's forms, and whether it changed.

    Tags that cannot take the query's forms, or a refusal of the placeholder
    engine, give no translation.
    """
    tagged = _reformed_markup(candidate_source, candidate_target, query_source)
    if tagged is None:
        return None, False
    candidate_source, candidate_target, tags_changed = tagged
    syntaxes = placeholder_syntaxes(candidate_source, candidate_target, query_source)
    try:
        reformed = reform(candidate_source, candidate_target, query_source, syntaxes)
    except ValueError:
        return None, False
    return reformed.text, reformed.changed or tags_changed


def _reformed_markup(
    candidate_source: str, candidate_target: str, query_source: str
) -> tuple[str, str, bool] | None:
    """The candidate's source and target with its inline tags in the query's forms.

    The n-th tag of the candidate's source becomes the n-th tag of the query's,
    wherever the target holds it; tags the target alone holds stay. None when
    the query holds another number of tags, or one stored tag would take two forms.
    """
    stored = [found.group(0) for found in _MARKUP.finditer(candidate_source)]
    wanted = [found.group(0) for found in _MARKUP.finditer(query_source)]
    if stored == wanted:
        return candidate_source, candidate_target, False
    if len(stored) != len(wanted):
        return None
    forms: dict[str, str] = {}
    for old, new in zip(stored, wanted, strict=True):
        if forms.setdefault(old, new) != new:
            return None

    def swap(found: re.Match[str]) -> str:
        return forms.get(found.group(0), found.group(0))

    target = _MARKUP.sub(swap, candidate_target)
    return _MARKUP.sub(swap, candidate_source), target, target != candidate_target
