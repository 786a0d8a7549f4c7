"""Fixed-seed English to German units for the translation-memory benchmarks.

Words come from the Debian word lists ``wamerican`` and ``wngerman``
(/usr/share/dict/american-english and /usr/share/dict/ngerman) when they are
installed (``apt-get install wamerican wngerman``), otherwise from pseudo-words
made from syllables; ``WORD_SOURCE`` says which. Install the lists before a
benchmark run: pseudo-words share almost every trigram, so their match figures
say little about real text. Words are drawn with Zipf weights over a seeded shuffle of each
list. Of the units, 30 % are short strings (at most 12 characters), 10 % hold
placeholders (the same ones in source and target), the rest are sentences of
5 to 14 words; every unit has its neighbours' sources as context.

    from tm_corpus import iter_units, streaming_document
    for unit_key, data in iter_units(1000): ...
    document = streaming_document(1_000_000)  # items made lazily
    document = streaming_document(3_000_000)  # the same first 1M units, then 2M more

The same count and seed always give the same units, and a larger count
begins with the units of a smaller one (the same keys, sources and targets;
only the last unit of the smaller one gains a next context): the 3M corpus of
the matching benchmark holds the 1M one. Unit keys have seven digits, so up to
10M units keep their order as text.
"""

from __future__ import annotations

import itertools
import random
from collections.abc import Iterator
from pathlib import Path

from movra.data.structure import AdjacentContext, Data, StreamingStructure, TranslationStatus

__all__ = ["SEED", "WORD_SOURCE", "iter_sources", "iter_units", "streaming_document"]

SEED = 20240611
SOURCE_LOCALE = "en-US"
TARGET_LOCALE = "de-DE"

_ENGLISH = Path("/usr/share/dict/american-english")
_GERMAN = Path("/usr/share/dict/ngerman")
_ZIPF_EXPONENT = 1.07
_PLACEHOLDERS = ("{name}", "%s", "%d", "{0}", "%(count)d", "{{user}}")
_SYLLABLES = (
    "ka", "to", "ri", "mon", "sel", "ber", "an", "dru", "fi", "lo", "quen", "sta",
    "vor", "ul", "zen", "pa", "ti", "gro", "ne", "wa", "schi", "er", "ing", "ob",
)  # fmt: skip


def _read_words(path: Path) -> list[str] | None:
    if not path.is_file():
        return None
    words = set()
    for line in path.read_text(encoding="utf-8").splitlines():
        word = line.strip()
        if 2 <= len(word) <= 12 and word.isalpha():
            words.add(word)
    return sorted(words) or None


def _pseudo_words(seed: int, count: int = 40_000) -> list[str]:
    rng = random.Random(seed)
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice(_SYLLABLES) for _ in range(rng.randint(1, 4))))
    return sorted(words)


_english = _read_words(_ENGLISH)
_german = _read_words(_GERMAN)
WORD_SOURCE = "debian" if _english and _german else "pseudo"


class _Vocabulary:
    """One word list in a seeded order, drawn with Zipf weights."""

    def __init__(self, words: list[str], rng: random.Random) -> None:
        self.words = list(words)
        rng.shuffle(self.words)
        weights = [1.0 / (rank**_ZIPF_EXPONENT) for rank in range(1, len(self.words) + 1)]
        self.cumulative = list(itertools.accumulate(weights))

    def draw(self, rng: random.Random, count: int) -> list[str]:
        return rng.choices(self.words, cum_weights=self.cumulative, k=count)


def _vocabularies(seed: int) -> tuple[_Vocabulary, _Vocabulary]:
    rng = random.Random(seed)
    english = _english or _pseudo_words(seed)
    german = _german or _pseudo_words(seed + 1)
    return _Vocabulary(english, rng), _Vocabulary(german, rng)


def _pair(rng: random.Random, english: _Vocabulary, german: _Vocabulary) -> tuple[str, str]:
    kind = rng.random()
    if kind < 0.30:
        source = " ".join(english.draw(rng, rng.randint(1, 2)))[:12].strip().capitalize()
        target = " ".join(german.draw(rng, rng.randint(1, 2)))[:12].strip()
        return source, target[:1].upper() + target[1:]
    count = rng.randint(5, 14)
    source_words = english.draw(rng, count)
    target_words = german.draw(rng, count + rng.randint(-1, 2))
    if kind < 0.40:
        for placeholder in rng.sample(_PLACEHOLDERS, rng.randint(1, 2)):
            source_words.insert(rng.randrange(len(source_words) + 1), placeholder)
            target_words.insert(rng.randrange(len(target_words) + 1), placeholder)
    source = " ".join(source_words)
    target = " ".join(target_words)
    return source[:1].upper() + source[1:] + ".", target[:1].upper() + target[1:] + "."


def iter_sources(count: int, seed: int = SEED) -> Iterator[tuple[str, str]]:
    """(source, target) pairs of ``count`` units, without neighbours."""
    english, german = _vocabularies(seed)
    rng = random.Random(seed + 2)
    for _ in range(count):
        yield _pair(rng, english, german)


def iter_units(count: int, seed: int = SEED) -> Iterator[tuple[str, Data]]:
    """(unit key, ``Data``) of ``count`` translated units with their neighbours."""
    pairs = iter_sources(count, seed)
    previous = ""
    current = next(pairs, None)
    index = 0
    while current is not None:
        following = next(pairs, None)
        source, target = current
        yield (
            f"u{index:07d}",
            Data(
                source,
                target,
                status=TranslationStatus.TRANSLATED,
                previous_context=AdjacentContext(source=previous) if previous else None,
                next_context=AdjacentContext(source=following[0]) if following else None,
            ),
        )
        previous, current, index = source, following, index + 1


def streaming_document(count: int, seed: int = SEED) -> StreamingStructure:
    """A streamed en-US to de-DE document over ``iter_units``."""
    return StreamingStructure(SOURCE_LOCALE, TARGET_LOCALE, iter_units(count, seed))


if __name__ == "__main__":
    print(f"words: {WORD_SOURCE}")
    for key, data in iter_units(8):
        print(key, repr(data.source), "->", repr(data.target))
