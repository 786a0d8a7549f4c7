"""The compiled on-disk run index of the JSON i18n reader against a model held in dicts.

Rows go to partition files in order and are replayed a partition at a time; the model
applies the same rows in their order with the in-memory rules. Keys are of every kind
of str: NUL, lone surrogates, huge ones, and repeats whose generated "key#n" meets a
literal one, which must land in the same partition to be seen.
"""

from __future__ import annotations

import os
import random

import pytest

from movra import _movra_native as native

SOURCE = -1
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
    "a#",
    "a#02",
    "#2",
    "k" * 70000,
    "é" * 30000 + "\ud800",
]


class Model:
    """The in-memory rules over the same rows, in their order."""

    def __init__(self) -> None:
        self.taken: dict[int, set[str]] = {}
        self.suffixes: dict[int, dict[str, int]] = {}
        self.texts: dict[str, dict[int, str]] = {}
        self.results: list[tuple[str, dict[int, str]]] = []

    def claim(self, scope: int, key: str) -> str:
        taken = self.taken.setdefault(scope, set())
        candidate = key
        while candidate in taken:
            bases = self.suffixes.setdefault(scope, {})
            number = bases.get(key, 2)
            bases[key] = number + 1
            candidate = f"{key}#{number}"
        taken.add(candidate)
        return candidate

    def add(self, kind: object, keys: list[str], values: list | None) -> None:
        if isinstance(kind, int):
            for key, text in zip(keys, values or [], strict=True):
                self.texts.setdefault(self.claim(kind, key), {})[kind] = text
        elif kind == "source":
            for key in keys:
                unique = self.claim(SOURCE, key)
                self.results.append((unique, dict(self.texts.get(unique, {}))))
        else:
            assert isinstance(kind, tuple)
            name, number = kind
            if name == "stored":
                for key, text in zip(keys, values or [], strict=True):
                    self.texts.setdefault(key, {})[number] = text
            elif name == "claimed":
                self.taken.setdefault(number, set()).update(keys)
            elif name == "suffix":
                self.suffixes.setdefault(number, {}).update(zip(keys, values or [], strict=True))
            else:
                self.taken.pop(number, None)
                self.suffixes.pop(number, None)


def named(texts: dict[int, str], locales: tuple[str, ...]) -> dict[str, str]:
    return {locales[number]: text for number, text in texts.items()}


@pytest.fixture
def index(tmp_path):
    made = native.json_run_index(str(tmp_path))
    yield made
    native.json_run_index_close(made)


# The default bound replays every partition in memory; 0 (taken as the least bound)
# splits every partition with two roots and replays a large single root a row at a
# time; a middling bound does some of each.
BOUNDS = [
    pytest.param(None, id="in-memory"),
    pytest.param(0, id="split-all"),
    pytest.param(60000, id="split-some"),
]


def resolve(index, bound: int | None) -> None:
    if bound is None:
        native.json_run_index_resolve(index)
    else:
        native.json_run_index_resolve(index, bound)


def both(index, model: Model, kind: object, keys: list[str], values: list | None = None) -> None:
    native.json_run_index_add(index, kind, keys, values)
    model.add(kind, keys, values)


def drain(index, keys: list[str], locales: tuple[str, ...], step: int):
    """(unique keys, texts) of the source keys, taken ``step`` at a time."""
    unique: list[str] = []
    found: list[dict[str, str]] = []
    for start in range(0, len(keys), step):
        part = keys[start : start + step]
        got = native.json_run_index_next(index, part, locales)
        assert got is not None
        renamed, columns = got
        # A list per locale asked for, of each key's text or None.
        assert list(columns) == list(dict.fromkeys(locales))
        assert all(len(column) == len(part) for column in columns.values())
        texts = [
            {locale: column[at] for locale, column in columns.items() if column[at] is not None}
            for at in range(len(part))
        ]
        names = list(part)
        for at, key in renamed:
            assert names[at] != key
            names[at] = key
        unique += names
        found += texts
    return unique, found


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


@pytest.mark.parametrize("bound", BOUNDS)
@pytest.mark.parametrize("seed", range(6))
def test_random_rows_agree_with_the_model(tmp_path, index, seed, bound):
    rng = random.Random(seed)
    model = Model()
    locales = ("de", "fr", "")
    # Target rows, with the state an in-memory index hands over on its way to disk.
    for _ in range(40):
        keys = random_keys(rng, rng.randint(0, 200))
        roll = rng.random()
        locale = rng.randrange(len(locales))
        texts = [f"{key[:5]}\ud800{rng.random()}" for key in keys]
        if roll < 0.5:
            both(index, model, locale, keys, texts)
        elif roll < 0.65:
            both(index, model, ("stored", locale), keys, texts)
        elif roll < 0.8:
            both(index, model, ("claimed", rng.choice([SOURCE, locale])), keys)
        elif roll < 0.9:
            numbers = [rng.randint(2, 6) for _ in keys]
            both(index, model, ("suffix", rng.choice([SOURCE, locale])), keys, numbers)
        else:
            both(index, model, ("clear", locale), [])
    source = random_keys(rng, 3000)
    both(index, model, "source", source)
    resolve(index, bound)
    unique, found = drain(index, source, locales, rng.choice([1, 7, 256]))
    assert unique == [key for key, _ in model.results]
    assert found == [named(texts, locales) for _, texts in model.results]
    # Past the last source key there is nothing more to hand out.
    assert native.json_run_index_next(index, ["more"], locales) is None
    asked = random_keys(rng, 300) + unique[:50]
    answers = native.json_run_index_query(index, asked, locales)
    assert answers == [
        (key in model.taken[SOURCE], named(model.texts.get(key, {}), locales)) for key in asked
    ]
    # Unlinked at once: nothing in the directory.
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("bound", BOUNDS)
def test_hostile_keys_and_texts_come_back_exactly(index, bound):
    model = Model()
    keys = HOSTILE_KEYS * 2
    texts = [key[::-1] + "\udc00\x00" for key in keys]
    both(index, model, 0, keys, texts)
    both(index, model, "source", keys + ["a#3", "a#2#2#2"])
    resolve(index, bound)
    unique, found = drain(index, keys + ["a#3", "a#2#2#2"], ("de",), 5)
    assert unique == [key for key, _ in model.results]
    # "" meets the literal "#2" on its way to a repeat.
    assert unique[len(HOSTILE_KEYS) :][:4] == ["#3", "\x00#2", "a\x00b#2", "\ud800#2"]
    assert found == [named(texts, ("de",)) for _, texts in model.results]


@pytest.mark.parametrize(
    ("rows", "source", "expected"),
    [
        pytest.param([], ["a", "a", "a#2", "a"], ["a", "a#2", "a#2#2", "a#3"], id="repeats"),
        pytest.param([], ["k#2", "k", "k"], ["k#2", "k", "k#3"], id="literal-first"),
        pytest.param(
            [(("claimed", SOURCE), ["a", "a#2"], None), (("suffix", SOURCE), ["a"], [3])],
            ["a", "b", "a"],
            ["a#3", "b", "a#4"],
            id="state-handed-over",
        ),
        pytest.param(
            [(("claimed", SOURCE), ["a"], None), (("clear", SOURCE), [], None)],
            ["a", "a"],
            ["a", "a#2"],
            id="cleared-scope",
        ),
    ],
)
def test_source_keys_take_unique_keys(index, rows, source, expected):
    for kind, keys, values in rows:
        native.json_run_index_add(index, kind, keys, values)
    native.json_run_index_add(index, "source", source, None)
    native.json_run_index_resolve(index)
    assert drain(index, source, (), 2)[0] == expected


def test_a_locale_read_again_replaces_its_texts(index):
    # A scope cleared and walked again: its keys start over and replace the texts.
    native.json_run_index_add(index, 0, ["k", "k", "only"], ["1", "2", "3"])
    native.json_run_index_add(index, ("clear", 0), [], None)
    native.json_run_index_add(index, 0, ["k", "k"], ["one", "two"])
    native.json_run_index_add(index, "source", ["k", "k", "only", "new"], None)
    native.json_run_index_resolve(index)
    assert drain(index, ["k", "k", "only", "new"], ("de",), 4)[1] == [
        {"de": "one"},
        {"de": "two"},
        {"de": "3"},
        {},
    ]


@pytest.mark.parametrize("bound", BOUNDS)
def test_many_keys_in_order(index, bound):
    keys = [f"section{n // 100}.group{n // 10 % 10}.key{n % 10}" for n in range(60000)]
    shuffled = keys[:]
    random.Random(1).shuffle(shuffled)
    native.json_run_index_add(index, 0, shuffled, [k[::-1] for k in shuffled])
    native.json_run_index_add(index, "source", keys + ["absent"], None)
    resolve(index, bound)
    unique, found = drain(index, keys + ["absent"], ("de",), 256)
    assert unique == keys + ["absent"]
    assert found == [{"de": k[::-1]} for k in keys] + [{}]


@pytest.mark.parametrize("bound", BOUNDS)
def test_one_key_repeated_past_the_bound(index, bound):
    # One root alone past the bound: its repeats made, and met with their texts, a row
    # at a time; literal repeats, handed-over state and a second locale file among them.
    model = Model()
    count = 40000
    both(index, model, ("claimed", 0), ["k", "k#2", "k#9"])
    both(index, model, ("suffix", 0), ["k"], [4])
    both(index, model, ("stored", 0), ["k", "k#3"], ["s", "s3"])
    both(index, model, 0, ["k"] * count, [f"t{n}" for n in range(count)])
    both(index, model, ("clear", 0), [])
    both(index, model, 0, ["k#5", "k"] * 10, [f"u{n}" for n in range(20)])
    both(index, model, ("stored", 1), ["k#7", "k#7", "other"], ["x", "y", "z"])
    source = ["k"] * 10 + ["k#12", "k#2#2", "k#02"] + ["k"] * count + ["k#3"]
    both(index, model, "source", source)
    resolve(index, bound)
    unique, found = drain(index, source, ("de", "fr"), 256)
    assert unique == [key for key, _ in model.results]
    assert found == [named(texts, ("de", "fr")) for _, texts in model.results]
    asked = ["k", "k#7", "k#40001", f"k#{count + 30}", "k#2#2", "k#02", "k#0", "other", "k#x"]
    answers = native.json_run_index_query(index, asked, ("de", "fr"))
    assert answers == [
        (key in model.taken[SOURCE], named(model.texts.get(key, {}), ("de", "fr"))) for key in asked
    ]


def test_strs_held_while_the_lock_is_released(index):
    # A list changed by another thread while the index writes its rows: the strs read
    # are those of the call, kept alive by the call.
    import threading

    keys = [f"key{n}" * 50 for n in range(20000)]
    stop = threading.Event()

    def churn():
        while not stop.is_set():
            for at in range(0, len(keys), 97):
                keys[at] = f"other{at}" * 50

    worker = threading.Thread(target=churn)
    given = list(keys)
    worker.start()
    try:
        native.json_run_index_add(index, 0, keys, keys)
    finally:
        stop.set()
        worker.join()
    native.json_run_index_add(index, "source", given, None)
    native.json_run_index_resolve(index)
    assert len(drain(index, given, ("de",), 1000)[0]) == len(given)


@pytest.mark.parametrize(
    "given",
    [
        pytest.param(["a", "x", "c"], id="other-key"),
        pytest.param(["a", "b", "c", "d"], id="more-keys"),
    ],
)
def test_keys_other_than_those_resolved_are_declined(index, given):
    native.json_run_index_add(index, "source", ["a", "b", "c"], None)
    native.json_run_index_resolve(index)
    assert native.json_run_index_next(index, given, ()) is None


@pytest.mark.parametrize(
    ("call", "args", "error", "message"),
    [
        ("json_run_index_add", ("source", [1], None), TypeError, "keys must hold str, got int"),
        ("json_run_index_add", ("source", ("a",), None), TypeError, "list"),
        ("json_run_index_add", (0, ["a"], []), ValueError, "keys and values differ"),
        ("json_run_index_add", (("suffix", 0), ["a"], [-1]), OverflowError, "negative"),
        ("json_run_index_add", (("other", 0), ["a"], None), ValueError, "unknown row kind"),
        ("json_run_index_add", (-1, ["a"], ["t"]), ValueError, "locale number out of range"),
        ("json_run_index_add", (("clear", -2), [], None), ValueError, "scope out of range"),
        ("json_run_index_resolve", (-1,), OverflowError, "negative"),
        ("json_run_index_next", (["a"], ()), ValueError, "not resolved"),
        ("json_run_index_query", (["a"], ()), ValueError, "not resolved"),
    ],
)
def test_bad_arguments(index, call, args, error, message):
    with pytest.raises(error, match=message):
        getattr(native, call)(index, *args)


def test_resolved_index_takes_no_rows_and_texts_need_their_locales(index):
    native.json_run_index_add(index, 0, ["a"], ["A"])
    native.json_run_index_add(index, "source", ["a"], None)
    native.json_run_index_resolve(index)
    with pytest.raises(ValueError, match="resolved"):
        native.json_run_index_add(index, "source", ["b"], None)
    with pytest.raises(ValueError, match="resolved"):
        native.json_run_index_resolve(index)
    with pytest.raises(ValueError, match="locale number out of range"):
        native.json_run_index_next(index, ["a"], ())


def test_closed_index_refuses_and_closes_once_more(tmp_path):
    index = native.json_run_index(str(tmp_path))
    native.json_run_index_close(index)
    native.json_run_index_close(index)
    with pytest.raises(ValueError, match="closed"):
        native.json_run_index_add(index, "source", ["a"], None)


def test_missing_directory_is_an_os_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        native.json_run_index(str(tmp_path / "missing"))
