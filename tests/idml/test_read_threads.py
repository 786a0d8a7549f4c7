"""IDML reads on a thread of their own, the XML parser's among them, whichever threads pull."""

from __future__ import annotations

import gc
import threading

import pytest

from movra.parsers.idml import extraction
from movra.parsers.idml.extraction import IdmlExtractor
from tests.idml._packages import para, run, story, write_idml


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
