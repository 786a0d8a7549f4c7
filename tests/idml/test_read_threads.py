"""Stories the compiled walk leaves, read by the XML parser on a thread of their own."""

from __future__ import annotations

import gc
import threading

import pytest

from movra.parsers.idml import extraction
from movra.parsers.idml.extraction import IdmlExtractor
from tests.idml._packages import para, run, story, write_idml

UTF16 = '<?xml version="1.0" encoding="UTF-16"?>'


def _parsed_package(path, paragraphs, *, tail=""):
    # Not UTF-8: the compiled walk leaves the story to the XML parser.
    body = [
        para(run(f"Paragraph {i}"), run("bold", style="CharacterStyle/Bold"))
        for i in range(paragraphs)
    ]
    text = story(*body, prolog=UTF16)
    if tail:
        text = text.replace("</Story>", tail + "</Story>")
    return str(write_idml(path, {"Stories/Story_u1.xml": text.encode("utf-16")}))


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
    ("paragraphs", "characters"), [(4096, 1 << 20), (3, 1 << 20), (4096, 40), (1, 1)]
)
@pytest.mark.parametrize(
    "tail", ["", "<ParagraphStyleRange><Content>cut", "<Content>a</Content>&bad;"]
)
def test_lists_cut_anywhere_give_the_units_and_error_of_a_read_on_the_pulling_thread(
    tmp_path, monkeypatch, paragraphs, characters, tail
):
    path = _parsed_package(tmp_path / "story.idml", 600, tail=tail)
    with monkeypatch.context() as inline:
        inline.setattr(extraction, "on_own_thread", lambda make, name: make())
        expected = _outcome(path)
    monkeypatch.setattr(extraction, "_LISTED_PARAGRAPHS", paragraphs)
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
    monkeypatch.setattr(extraction, "_LISTED_PARAGRAPHS", 2)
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
