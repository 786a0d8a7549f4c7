"""IDML stories the XML parser reads, parsed on a thread of their own whichever threads pull."""

from __future__ import annotations

import gc
import itertools
import threading

import pytest

from movra.parsers.idml import extraction
from movra.parsers.idml.extraction import IdmlExtractor
from tests.idml._packages import para, run, story, write_idml

UTF16_PROLOG = '<?xml version="1.0" encoding="UTF-16"?>'


def _parsed_package(path, paragraphs, *, tail="", encoding="utf-16"):
    # Not UTF-8 or malformed: the compiled walk leaves the story to the XML parser.
    body = [
        para(run(f"Paragraph {i}"), run("bold", style="CharacterStyle/Bold"))
        for i in range(paragraphs)
    ]
    text = story(*body, prolog=f'<?xml version="1.0" encoding="{encoding.upper()}"?>')
    if tail:
        text = text.replace("</Story>", tail + "</Story>")
    stories = {f"Stories/Story_u{i}.xml": text.encode(encoding) for i in range(3)}
    return str(write_idml(path, stories))


def _read_threads() -> list[threading.Thread]:
    return [thread for thread in threading.enumerate() if thread.name == "movra-idml-read"]


def _outcome(path):
    """The units read, then the error that ended the read (None if it ended well)."""
    units = []
    try:
        for key, data in IdmlExtractor(path).extract():
            units.append((key, data.source))
    except Exception as error:
        return units, (type(error), str(error))
    return units, None


@pytest.mark.parametrize(
    ("units", "characters"), [(4096, 1 << 20), (3, 1 << 20), (4096, 40), (1, 1)]
)
@pytest.mark.parametrize(
    "tail", ["", "<ParagraphStyleRange><Content>cut", "<Content>a</Content>&bad;"]
)
@pytest.mark.parametrize("encoding", ["utf-8", "utf-16"])
def test_lists_cut_anywhere_give_the_units_and_error_of_a_read_on_the_pulling_thread(
    tmp_path, monkeypatch, units, characters, tail, encoding
):
    path = _parsed_package(tmp_path / "story.idml", 600, tail=tail, encoding=encoding)
    with monkeypatch.context() as inline:
        inline.setattr(extraction, "on_own_thread", lambda make, name: make())
        expected = _outcome(path)
    monkeypatch.setattr(extraction, "_LISTED_UNITS", units)
    monkeypatch.setattr(extraction, "_LISTED_CHARACTERS", characters)
    assert len(expected[0]) > 300
    assert (expected[1] is None) == (tail == "")
    assert _outcome(path) == expected
    assert not _read_threads()


def _pulled_on_another_thread(units):
    first: list[object] = []
    pull = threading.Thread(target=lambda: first.append(next(units)))
    pull.start()
    pull.join()
    return first[0]


@pytest.mark.parametrize("ending", ["closed", "collected", "read-to-the-end"])
def test_a_story_pulled_from_two_threads_leaves_no_thread_behind(tmp_path, monkeypatch, ending):
    monkeypatch.setattr(extraction, "_LISTED_UNITS", 2)
    path = _parsed_package(tmp_path / "story.idml", 10)
    whole = [key for key, _ in IdmlExtractor(path).extract()]
    units = IdmlExtractor(path).extract()
    keys = [_pulled_on_another_thread(units)[0], next(units)[0], next(units)[0]]
    assert keys == whole[:3]
    assert _read_threads()
    if ending == "closed":
        units.close()
    elif ending == "collected":
        del units
        gc.collect()
    else:
        keys += [key for key, _ in units]
        assert keys == whole
    for thread in _read_threads():
        thread.join(timeout=10)
    assert not _read_threads()


def _pulled(units, on_a_new_thread):
    """The next unit, or the error that ended the read."""
    pulled: list[object] = []

    def pull():
        try:
            pulled.append(next(units))
        except Exception as error:
            pulled.append(error)

    if on_a_new_thread:
        thread = threading.Thread(target=pull)
        thread.start()
        thread.join()
    else:
        pull()
    return pulled[0]


def test_a_read_pulled_from_many_threads_parses_on_one_thread_of_its_own_and_walks_on_the_pullers(
    tmp_path, monkeypatch
):
    monkeypatch.setattr(extraction, "_LISTED_UNITS", 4)
    compiled = story(
        *(para(run(f"Walked {i}"), run("b", style="CharacterStyle/B")) for i in range(9))
    )
    utf16 = story(*(para(run(f"Parsed {i}")) for i in range(9)), prolog=UTF16_PROLOG)
    malformed = story(*(para(run(f"Cut {i}")) for i in range(9))).replace(
        "</Story>", "<Content>a</Content>&bad;</Story>"
    )
    stories = {
        "Stories/Story_u0.xml": compiled,
        "Stories/Story_u1.xml": utf16.encode("utf-16"),
        "Stories/Story_u2.xml": compiled,
        "Stories/Story_u3.xml": utf16.encode("utf-16"),
        "Stories/Story_u4.xml": malformed,
    }
    path = str(write_idml(tmp_path / "mixed.idml", stories))
    with monkeypatch.context() as inline:
        inline.setattr(extraction, "on_own_thread", lambda make, name: make())
        expected = _outcome(path)
    assert [key for key, _ in expected[0]][8:10] == ["Story_u0:p8", "Story_u1:p0"]
    assert expected[1] is not None

    walked, parsed = [], []
    extraction._load_native_walk()
    walk, parse = extraction._native_walk, extraction._parsed_story_runs

    def recorded(threads, function):
        def call(*arguments):
            threads.append(threading.current_thread())
            return function(*arguments)

        return call

    monkeypatch.setattr(extraction, "_native_walk", recorded(walked, walk))
    monkeypatch.setattr(extraction, "_parsed_story_runs", recorded(parsed, parse))
    units = IdmlExtractor(path).extract()
    read, alive = [], []
    for number in itertools.count():
        pulled = _pulled(units, on_a_new_thread=number % 2 == 0)
        if isinstance(pulled, Exception):
            break
        key, data = pulled
        read.append((key, data.source))
        alive.append(bool(_read_threads()))
    assert (read, (type(pulled), str(pulled))) == expected
    # The thread starts at the first parsed story and serves the read's others.
    assert alive == [not key.startswith("Story_u0:") for key, _ in read]
    assert len(walked) == 5 and len(parsed) == 3
    assert {thread.name for thread in walked}.isdisjoint({"movra-idml-read"})
    assert len(set(parsed)) == 1 and parsed[0].name == "movra-idml-read"
    assert not _read_threads()
