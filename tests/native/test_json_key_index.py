"""The compiled on-disk key index of the JSON i18n reader against a model held in dicts.

A page cache far smaller than the index makes every operation go through evicted,
re-read and grown pages; the keys are of every kind of str, NUL, lone surrogates, huge
ones and repeats whose generated "key#n" meets a literal one.
"""

from __future__ import annotations

import os
import random
import threading

import pytest

from movra import _movra_native as native

SMALLEST_CACHE = 0  # the index keeps its floor of a few pages
HOSTILE_KEYS = [
    "",
    "\x00",
    "a\x00b",
    "\ud800",
    "x\udfff",
    "é",
    "日本",
    "😀",
    "a",
    "a#2",
    "a#2#2",
    "k" * 70000,
    "é" * 30000 + "\ud800",
]


class Model:
    """The semantics the in-memory index gives, with a text's key taken in its locale."""

    def __init__(self) -> None:
        self.taken: dict[str, set[str]] = {}
        self.suffixes: dict[str, dict[str, int]] = {}
        self.texts: dict[str, dict[str, str]] = {}

    def next_suffix(self, scope: str, key: str) -> int:
        bases = self.suffixes.setdefault(scope, {})
        number = bases.get(key, 2)
        bases[key] = number + 1
        return number

    def claim(self, scope: str, keys: list[str]) -> list[str]:
        taken = self.taken.setdefault(scope, set())
        out = []
        for key in keys:
            candidate = key
            while candidate in taken:
                candidate = f"{key}#{self.next_suffix(scope, key)}"
            taken.add(candidate)
            out.append(candidate)
        return out

    def store(self, scope: str, locale: str, keys: list[str], texts: list[str]) -> None:
        table = self.texts.setdefault(locale, {})
        for key, text in zip(keys, texts, strict=True):
            candidate = key
            while candidate in table:
                candidate = f"{key}#{self.next_suffix(scope, key)}"
            table[candidate] = text

    def targets(self, keys: list[str]) -> list[dict[str, str]]:
        return [
            {locale: table[key] for locale, table in self.texts.items() if key in table}
            for key in keys
        ]

    def clear(self, scope: str) -> None:
        self.taken.pop(scope, None)
        self.suffixes.pop(scope, None)


@pytest.fixture
def index(tmp_path):
    made = native.json_key_index(str(tmp_path), SMALLEST_CACHE)
    yield made
    native.json_key_index_close(made)


def random_keys(rng: random.Random, count: int) -> list[str]:
    pool = [*HOSTILE_KEYS[:-2], "s.g.k", "s.g.k#3", "\U0010ffff", "Ω"]
    keys = []
    for _ in range(count):
        roll = rng.random()
        if roll < 0.3:
            keys.append(rng.choice(pool))
        elif roll < 0.4:
            keys.append(rng.choice(pool) + f"#{rng.randint(2, 4)}")
        else:
            keys.append(f"section{rng.randint(0, 400)}.key{rng.randint(0, 9)}")
    return keys


@pytest.mark.parametrize("seed", range(6))
def test_random_operations_agree_with_the_model(tmp_path, index, seed):
    rng = random.Random(seed)
    model = Model()
    scopes = ["source", "target:de", "target:fr"]
    for _ in range(60):
        scope = rng.choice(scopes)
        keys = random_keys(rng, rng.randint(0, 300))
        action = rng.random()
        if action < 0.35:
            assert native.json_key_index_claim(index, scope, keys) == model.claim(scope, keys)
        elif action < 0.7:
            locale = scope.partition(":")[2] or "en"
            texts = [f"{key}\ud800{rng.random()}" for key in keys]
            native.json_key_index_store(index, scope, locale, keys, texts)
            model.store(scope, locale, keys, texts)
        elif action < 0.9:
            found = native.json_key_index_targets(index, keys)
            assert found == model.targets(keys)
            # Locales in the order their first text came.
            assert all(list(texts) == [x for x in model.texts if x in texts] for texts in found)
        elif action < 0.95:
            for key in keys[:20]:
                assert native.json_key_index_taken(index, scope, key) == (
                    key in model.taken.get(scope, ())
                )
        else:
            native.json_key_index_clear(index, scope)
            model.clear(scope)
    everything = [key for table in model.texts.values() for key in table]
    assert native.json_key_index_targets(index, everything) == model.targets(everything)
    # Unlinked at once: nothing in the directory, however large the index grew.
    assert os.listdir(tmp_path) == []


def test_hostile_keys_and_texts_come_back_exactly(index):
    keys = HOSTILE_KEYS * 2
    claimed = native.json_key_index_claim(index, "source", keys)
    model = Model()
    assert claimed == model.claim("source", keys)
    assert claimed[len(HOSTILE_KEYS) :][:3] == ["#2", "\x00#2", "a\x00b#2"]
    texts = [key[::-1] + "\udc00\x00" for key in keys]
    native.json_key_index_store(index, "target:de", "de", keys, texts)
    model.store("target:de", "de", keys, texts)
    assert native.json_key_index_targets(index, claimed) == model.targets(claimed)
    assert all(native.json_key_index_taken(index, "source", key) for key in claimed)
    assert not native.json_key_index_taken(index, "source", "a#4")
    assert not native.json_key_index_taken(index, "never-used", "a")


def test_set_repeat_numbers_continue(index):
    native.json_key_index_suffixes(index, "source", ["a", "b"], [5, 2])
    native.json_key_index_claim(index, "source", ["a", "b"])
    assert native.json_key_index_claim(index, "source", ["a", "b", "b"]) == ["a#5", "b#2", "b#3"]
    native.json_key_index_clear(index, "source")
    assert native.json_key_index_claim(index, "source", ["a", "a"]) == ["a", "a#2"]


def test_many_keys_through_a_small_cache(index):
    # Far past the cache and through several table growths, with texts read back.
    keys = [f"section{n // 100}.group{n // 10 % 10}.key{n % 10}" for n in range(60000)]
    native.json_key_index_store(index, "target:de", "de", keys, [k[::-1] for k in keys])
    assert native.json_key_index_claim(index, "source", keys) == keys
    sample = keys[::7] + ["absent"]
    assert native.json_key_index_targets(index, sample) == [{"de": k[::-1]} for k in keys[::7]] + [
        {}
    ]


@pytest.mark.parametrize(
    ("call", "args", "error", "message"),
    [
        ("json_key_index_claim", ("source", [1]), TypeError, "keys must hold str, got int"),
        ("json_key_index_claim", (1, ["a"]), TypeError, "'int' object is not an instance of 'str'"),
        ("json_key_index_store", ("t", "de", ["a"], []), ValueError, "keys and texts differ"),
        ("json_key_index_suffixes", ("t", ["a"], [-1]), OverflowError, "negative"),
        ("json_key_index_targets", (None,), TypeError, "not iterable"),
    ],
)
def test_bad_arguments(index, call, args, error, message):
    with pytest.raises(error, match=message):
        getattr(native, call)(index, *args)


def test_closed_index_refuses_and_closes_once_more(tmp_path):
    index = native.json_key_index(str(tmp_path), 1 << 20)
    native.json_key_index_close(index)
    native.json_key_index_close(index)
    with pytest.raises(ValueError, match="closed"):
        native.json_key_index_claim(index, "source", ["a"])


def test_missing_directory_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        native.json_key_index(str(tmp_path / "missing"), 1 << 20)


def test_threads_take_turns(index):
    # The index is used from one thread at a time; the lock is released for its file work.
    errors: list[BaseException] = []

    def work(part: int) -> None:
        try:
            for round_ in range(30):
                keys = [f"t{part}.{round_}.{n}" for n in range(200)]
                while True:
                    try:
                        assert native.json_key_index_claim(index, "source", keys) == keys
                        break
                    except RuntimeError as error:
                        assert "in use by another thread" in str(error)
        except BaseException as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=work, args=(part,)) for part in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert errors == []
