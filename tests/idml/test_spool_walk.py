"""The compiled spool walk against the host's loop: the same rows, errors and pulls.

The walk takes each unit from the source and files it before asking for the next, so a
source that changes or reuses a unit once it is yielded, or fails part way, sees what
the host's loop shows it. Whatever the walk does not take it hands back whole, and the
loop body files it or raises its own error.
"""

from __future__ import annotations

import copy
import gc
import random
import threading

import pytest

from movra.data.structure import Data, StreamingStructure, Tags, TargetData, TextPart
from movra.exporters import idml
from movra.importers import stream_idml
from movra.io.atomic import AsyncExportCancelled
from movra.types.content import TagSyntax
from tests.idml._packages import REAL_PACKAGES
from tests.idml.test_plans import tagged

native = pytest.importorskip("movra._movra_native")

STORY = "Stories/Story_u1.xml"
FINGERPRINT = "sha256:ab"


class Str(str):
    pass


def unit(target="t", story=STORY, **fields) -> Data:
    extensions = {} if story is None else {"story": story}
    extensions.update(fields.pop("extensions", {}))
    return Data("s", target=target, extensions=extensions, **fields)


class Source:
    """A streamed document's items that count what was pulled from them."""

    def __init__(self, pairs):
        self._pairs = iter(pairs)
        self.pulled = 0

    def __iter__(self):
        return self

    def __next__(self):
        item = next(self._pairs)
        self.pulled += 1
        return item


def outcome(tmp_path, pairs, *, compiled, locales=(), selected=None, **options):
    """(rows filed, error as class and message, items pulled) of one spool."""
    source = Source(pairs() if callable(pairs) else pairs)
    document = StreamingStructure("en", selected, source, target_locales=tuple(locales))
    store = idml._ReplacementStore()
    options.setdefault("resolve_placeholders", True)
    options.setdefault("cancellation", None)
    error = None
    try:
        idml._spool_replacements(document, store, ("",), **options)
    except (ValueError, TypeError, AttributeError, UnicodeError, AsyncExportCancelled) as caught:
        error = (type(caught), str(caught))
    rows = store.rows()
    store.close()
    return rows, error, source.pulled


def same_as_host(tmp_path, monkeypatch, pairs, **options):
    compiled = outcome(tmp_path, pairs, compiled=True, **options)
    with monkeypatch.context() as host_only:
        host_only.setattr(idml, "_compiled_spooler", lambda *args: None)
        host = outcome(tmp_path, pairs, compiled=False, **options)
    assert compiled == host
    return compiled


def units_of(*pairs):
    return lambda: iter(list(pairs))


# Units the walk hands back; the loop body then files them or raises its own error.
HANDED_BACK = [
    pytest.param(("Story_u1:p" + "0" * 5000, unit()), id="id-too-long"),
    pytest.param(("Story_u1:p1\ud800", unit()), id="id-without-utf8"),
    pytest.param((Str("Story_u1:p1"), unit()), id="id-subclass"),
    pytest.param(["Story_u1:p1", unit()], id="list-item"),
    pytest.param(("Story_u1:p1",), id="short-item"),
    pytest.param(("Story_u1:p1", "text"), id="not-a-unit"),
    pytest.param(("Story_u1:p1", unit(story="Stories/Story_u2.xml")), id="another-story"),
    pytest.param(("Story_u1:p1", unit(story="../x.xml")), id="unsafe-story"),
    pytest.param(("Story_u1:p1", unit(story=Str(STORY))), id="story-subclass"),
    pytest.param(("Other:p1", unit(story=None)), id="id-names-no-story"),
    pytest.param(("Story_u1/x:p1", unit(story=None)), id="id-story-with-slash"),
    pytest.param(("Story_u1:p10000000", unit()), id="paragraph-past-limit"),
    pytest.param(("Story_u1:p\u0663", unit()), id="non-ascii-digit"),
    pytest.param(("Story_u1:q1", unit()), id="no-paragraph"),
    pytest.param(("Story_u1:p1", unit(target=Str("t"))), id="target-subclass"),
    pytest.param(("Story_u1:p1", unit(target="a\ud800")), id="target-without-utf8"),
    pytest.param(
        ("Story_u1:p1", unit(targets={"de": TargetData(text="x")})), id="one-target-entry"
    ),
    pytest.param(
        ("Story_u1:p1", unit(extensions={"source_fingerprint": "sha256:00"})),
        id="other-source",
    ),
    pytest.param(
        ("Story_u1:p1", unit(extensions={"source_fingerprint": Str(FINGERPRINT)})),
        id="fingerprint-subclass",
    ),
    pytest.param(
        ("Story_u1:p1", unit(tags=Tags(target_parts=[TextPart(Str("t"))]))),
        id="part-subclass-text",
    ),
]


@pytest.mark.parametrize("item", HANDED_BACK)
def test_units_it_does_not_take_are_handed_back_whole(item):
    spooler = native.idml_spooler(
        idml._resolved, True, FINGERPRINT, None, "", None, idml._PUT_BATCH_ROWS, copy.copy
    )
    pending: list[tuple[object, ...]] = []
    taken, state, back = native.idml_spool_units(
        spooler, iter([item, ("Story_u1:p2", unit())]), pending, STORY, 10
    )
    assert (taken, state, pending) == (0, 2, [])
    assert back is item


@pytest.mark.parametrize("item", HANDED_BACK)
def test_units_it_does_not_take_get_the_host_loop(tmp_path, monkeypatch, item):
    pairs = units_of(("Story_u1:p0", unit("first")), item, ("Story_u1:p3", unit("last")))
    same_as_host(tmp_path, monkeypatch, pairs, source=(FINGERPRINT, "in.idml"))


@pytest.mark.parametrize(
    "item",
    [
        pytest.param(("Story_u1:p1", unit(target=None)), id="no-target"),
        pytest.param(("Story_u1:p1", unit(target="")), id="empty-target"),
        pytest.param(("Story_u1:p007", unit()), id="leading-zeros"),
        pytest.param(("Story_u1:p1", unit(story="")), id="story-from-id"),
        pytest.param(("Story_u1:p1", unit(story=None)), id="no-story-extension"),
        pytest.param(("Story_u1:p1", unit(extensions={"story": 3})), id="story-not-text"),
        pytest.param(
            ("Story_u1:p1", unit(extensions={"source_fingerprint": ""})), id="no-fingerprint"
        ),
        pytest.param(
            ("Story_u1:p1", unit(extensions={"source_fingerprint": 3})), id="fingerprint-no-text"
        ),
        pytest.param(("Story_u1:p1", tagged("A", ("open", "S"), "B")), id="tagged"),
    ],
)
def test_units_it_takes_give_the_host_rows(tmp_path, monkeypatch, item):
    unit_id, data = item
    data.extensions.setdefault("story", STORY)
    pairs = units_of(("Story_u1:p0", unit("first")), item)
    rows, error, _ = same_as_host(tmp_path, monkeypatch, pairs, source=(FINGERPRINT, "in.idml"))
    assert error is None and rows[0][3] == "first"
    spooler = native.idml_spooler(idml._resolved, True, FINGERPRINT, None, "", None, 512, copy.copy)
    taken, state, back = native.idml_spool_units(spooler, iter([item]), [], STORY, 10)
    assert (taken, state, back) == (1, 0, None)


def test_a_failing_unit_stops_the_walk_where_the_host_loop_stops(tmp_path, monkeypatch):
    def pairs():
        for number in range(40):
            yield f"Story_u1:p{number}", unit(f"t{number}")
        yield "nowhere", unit("t")
        raise RuntimeError("the source is pulled past the failing unit")

    rows, error, pulled = same_as_host(tmp_path, monkeypatch, pairs)
    assert error == (ValueError, idml._UNPLACEABLE.format(unit_id="nowhere", reason=idml._NO_PLACE))
    assert (rows, pulled) == ([], 41)


def test_a_unit_changed_or_reused_after_it_is_yielded_is_filed_as_yielded(tmp_path, monkeypatch):
    def pairs():
        shared = unit()
        for number in range(1500):
            shared.target = f"text {number}"
            shared.tags = None if number % 3 else tagged("a", ("open", "S"), f"b{number}").tags
            yield f"Story_u1:p{number}", shared
            shared.target = "changed once yielded"
            if shared.tags is not None:
                shared.tags.target_parts.clear()

    rows, error, _ = same_as_host(tmp_path, monkeypatch, pairs)
    assert error is None and len(rows) == 1500
    assert {row[3] for row in rows} == {f"text {number}" for number in range(1500)}


def test_the_unit_limit_counts_the_walked_units(tmp_path, monkeypatch):
    monkeypatch.setattr(idml, "_MAX_TRANSLATION_UNITS", 600)
    for count in (600, 601):
        pairs = units_of(*((f"Story_u1:p{n}", unit()) for n in range(count)))
        rows, error, pulled = same_as_host(tmp_path, monkeypatch, pairs)
        assert (len(rows), error) == (
            (600, None)
            if count == 600
            else (0, (ValueError, idml._TOO_MANY_UNITS.format(limit=600)))
        )


def test_cancelling_stops_the_walk_at_the_next_unit(tmp_path, monkeypatch):
    flags = []

    def pairs():
        flag = flags[-1]
        for number in range(1000):
            if number == 700:
                flag.set()
            yield f"Story_u1:p{number}", unit()

    def cancelled(compiled):
        flags.append(threading.Event())
        return outcome(tmp_path, pairs, compiled=compiled, cancellation=flags[-1])

    compiled = cancelled(True)
    with monkeypatch.context() as host_only:
        host_only.setattr(idml, "_compiled_spooler", lambda *args: None)
        assert cancelled(False) == compiled
    assert compiled == ([], (AsyncExportCancelled, ""), 701)


def test_a_cancellation_other_than_an_event_gets_the_host_loop(tmp_path, monkeypatch):
    class Flag:
        calls = 0

        def is_set(self):
            Flag.calls += 1
            return Flag.calls > 600

    pairs = units_of(*((f"Story_u1:p{n}", unit()) for n in range(900)))
    assert idml._compiled_spooler(False, True, None, None, Flag()) is None
    rows, error, pulled = outcome(tmp_path, pairs, compiled=True, cancellation=Flag())
    assert (rows, error, pulled) == ([], (AsyncExportCancelled, ""), 601)


@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_real_and_generated_streams_give_the_host_rows(tmp_path, monkeypatch, resolve):
    rng = random.Random(1219)
    for source in REAL_PACKAGES:

        def pairs(source=source):
            for key, data in stream_idml(str(source), "en").items:
                roll = rng.random()
                data.target = "" if roll < 0.1 else f"« {data.source} »"
                if roll > 0.9:
                    data.extensions.pop("story")
                yield key, data

        state = rng.getstate()
        compiled = outcome(tmp_path, pairs, compiled=True, resolve_placeholders=resolve)
        rng.setstate(state)
        with monkeypatch.context() as host_only:
            host_only.setattr(idml, "_compiled_spooler", lambda *args: None)
            host = outcome(tmp_path, pairs, compiled=False, resolve_placeholders=resolve)
        assert compiled == host and compiled[0] and compiled[1] is None


@pytest.mark.parametrize(
    ("locales", "selected", "targets"),
    [
        pytest.param(("de",), "de", {}, id="selected-without-entry"),
        pytest.param(("de",), "de", {"de": TargetData(text="x")}, id="selected-with-entry"),
        pytest.param(
            ("de", "fr"),
            None,
            {"de": TargetData(text="d"), "fr": TargetData(text="f")},
            id="two-entries",
        ),
    ],
)
def test_selected_targets_give_the_host_rows(tmp_path, monkeypatch, locales, selected, targets):
    pairs = units_of(
        *((f"Story_u1:p{n}", unit(f"own {n}", targets=dict(targets))) for n in range(700))
    )
    rows, error, _ = same_as_host(tmp_path, monkeypatch, pairs, locales=locales, selected=selected)
    assert error is None and len(rows) == 700


def test_the_walk_pauses_once_the_held_rows_fill_a_batch():
    spooler = native.idml_spooler(idml._resolved, False, None, None, "", None, 3, copy.copy)
    pending: list[tuple[object, ...]] = []
    items = iter([(f"Story_u1:p{n}", unit(f"t{n}")) for n in range(5)])
    assert native.idml_spool_units(spooler, items, pending, STORY, 100) == (3, 1, None)
    assert pending == [("", STORY, n, f"t{n}", None, None, None) for n in range(3)]
    # Still full: one more unit each call until the rows are filed.
    assert native.idml_spool_units(spooler, items, pending, STORY, 100) == (1, 1, None)
    pending.clear()
    assert native.idml_spool_units(spooler, items, pending, STORY, 100) == (1, 0, None)
    assert pending == [("", STORY, 4, "t4", None, None, None)]
    assert native.idml_spool_units(spooler, iter([]), pending, STORY, 0) == (0, 1, None)


def test_a_failing_source_raises_its_own_error():
    spooler = native.idml_spooler(idml._resolved, False, None, None, "", None, 512, copy.copy)

    def pairs():
        yield "Story_u1:p0", unit()
        raise KeyError("source")

    pending: list[tuple[object, ...]] = []
    with pytest.raises(KeyError, match="source"):
        native.idml_spool_units(spooler, pairs(), pending, STORY, 100)
    assert len(pending) == 1


@pytest.mark.parametrize("exchange", ["xliff", "po"])
@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_units_read_back_from_exchange_files_are_walked(tmp_path, monkeypatch, exchange, resolve):
    """Their texts hold the codes as tags: the walk files a copy with the tokens, as the
    loop body does."""
    import movra.parse
    from movra.parse import write

    source = REAL_PACKAGES[0]
    document = movra.parse.idml(str(source), "en", "de", progress=False, include_tags=True)
    for data in document.data.values():
        data.target = data.source.upper()
    path = tmp_path / f"units.{exchange}"
    getattr(write, exchange)(document, str(path))
    read = getattr(movra.parse, exchange)(str(path), progress=False, include_tags=True)
    taken = []
    walk = idml._native_spool_units

    def counted(*args):
        answer = walk(*args)
        taken.append(answer[0])
        return answer

    monkeypatch.setattr(idml, "_native_spool_units", counted)
    pairs = lambda: iter(list(read.data.items()))  # noqa: E731
    rows, error, _ = same_as_host(
        tmp_path, monkeypatch, pairs, locales=("de",), selected="de", resolve_placeholders=resolve
    )
    assert error is None and rows
    # The first unit of each story goes to the loop body, which checks the story's name.
    assert sum(taken) >= len(read.data) - len({row[1] for row in rows}) - 1


def edited_targets(data: Data, roll: float) -> str:
    """A translation of a unit read with its codes as tokens, as an editor may leave it."""
    tokens = [f"{{MOVRA_P{n}}}" for n in range(1, data.source.count("{MOVRA_P") + 1)]
    words = data.source
    for token in tokens:
        words = words.replace(token, " ")
    if roll < 0.15:
        return " ".join(reversed(tokens)) + ' "quoted" \\ back\nline ' + words
    if roll < 0.3:
        return "« " + data.source + " »"
    if roll < 0.4 and tokens:
        return data.source.replace(tokens[0], "")
    if roll < 0.5 and tokens:
        return data.source + tokens[0]
    if roll < 0.6:
        return words + "\t\x01 ü"
    return "T " + data.source


@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
def test_rows_from_resolved_runs_are_the_prepared_copies_rows(resolve):
    """The rows filed from a unit's resolved target runs are those its prepared copy
    gives, for real packages' units with codes reordered, dropped, repeated or escaped."""
    rng = random.Random(1220)
    items = []
    for source in REAL_PACKAGES:
        for key, data in stream_idml(str(source), "en").items:
            data.target = edited_targets(data, rng.random())
            items.append((key, data))
    assert any(data.tags is not None for _, data in items)

    def walk(*runs):
        spooler = native.idml_spooler(
            idml._resolved, resolve, None, None, "", None, 10**9, copy.copy, *runs
        )
        pending: list[tuple[object, ...]] = []
        answers = []
        checked = None
        for item in items:
            story = item[1].extensions["story"]
            if story != checked:
                answers.append(native.idml_spool_units(spooler, iter([item]), [], None, 1))
                checked = story
            answers.append(native.idml_spool_units(spooler, iter([item]), pending, checked, 1))
        return pending, answers

    rows, answers = walk(idml._resolved_runs)
    assert any(row[6] for row in rows) or not resolve, "no tagged plan"
    assert (rows, answers) == walk()


@pytest.mark.parametrize("fails", [False, True], ids=["walked", "failing"])
@pytest.mark.parametrize("enabled", [True, False], ids=["collector-on", "collector-off"])
def test_the_walk_pauses_the_collector_and_leaves_it_as_found(
    tmp_path, monkeypatch, enabled, fails
):
    paused = []

    def pairs():
        for number in range(3):
            paused.append(not gc.isenabled())
            yield f"Story_u1:p{number}", unit(f"t{number}")
        if fails:
            yield "nowhere", unit("t")

    if not enabled:
        gc.disable()
    try:
        rows, error, _ = same_as_host(tmp_path, monkeypatch, pairs)
        assert gc.isenabled() is enabled
    finally:
        gc.enable()
    assert all(paused) and len(paused) == 6
    assert (error is not None, len(rows)) == (fails, 0 if fails else 3)


def markup_target(data: Data, roll: float) -> None:
    """A translation set as text: the source's own rendering, range markup of a text
    format, or per locale."""
    if roll < 0.2:
        data.target = f'<CharacterStyleRange style="Bold">{data.source}</CharacterStyleRange> T'
    elif roll < 0.3:
        data.targets = {"de": TargetData(text="D " + data.source)}
    else:
        data.target = "T " + data.source


@pytest.mark.parametrize(
    "options",
    [
        pytest.param({}, id="codes-as-tokens"),
        pytest.param({"include_tags": True, "tag_syntax": TagSyntax.IDML}, id="codes-as-markup"),
        pytest.param({"include_tags": True, "tag_syntax": TagSyntax.XLIFF_12}, id="codes-as-xliff"),
    ],
)
def test_translations_set_as_text_have_their_codes_read_as_the_host_reads_them(
    tmp_path, monkeypatch, options
):
    """The walk reads the codes a translation holds as text where the host would, and
    leaves the units the host leaves: the same rows either way."""
    rng = random.Random(1221)
    for source in REAL_PACKAGES:

        def pairs(source=source):
            for key, data in stream_idml(str(source), "en", **options).items:
                markup_target(data, rng.random())
                yield key, data

        state = rng.getstate()
        compiled = outcome(tmp_path, pairs, compiled=True, locales=("de",), selected="de")
        rng.setstate(state)
        with monkeypatch.context() as host_only:
            host_only.setattr(idml, "_compiled_spooler", lambda *args: None)
            host = outcome(tmp_path, pairs, compiled=False, locales=("de",), selected="de")
        assert compiled == host and compiled[1] is None
        assert any(row[6] for row in compiled[0]), "no translation read back into codes"


def test_the_walk_hands_back_units_with_their_codes_read():
    """A unit it does not take comes back as the host's reading of its codes gives it."""
    spooler = native.idml_spooler(
        idml._resolved, True, FINGERPRINT, None, "", None, 512, copy.copy, None, idml._range_codes
    )
    marked = unit(
        '<CharacterStyleRange style="Bold">b</CharacterStyleRange>',
        extensions={"source_fingerprint": "sha256:00"},
    )
    taken, state, back = native.idml_spool_units(
        spooler, iter([("Story_u1:p1", marked)]), [], STORY, 10
    )
    assert (taken, state) == (0, 2)
    assert back[0] == "Story_u1:p1" and back[1] is not marked
    assert back[1].tags.target_parts == idml._range_codes(marked).tags.target_parts
