"""Reads of one page resumed on other threads: an event loop's pool, a writer's worker."""

from __future__ import annotations

import gc
import io
import subprocess
import sys
import textwrap
import threading
import traceback

import pytest

from movra.parsers.html import extraction
from movra.parsers.html.extraction import HtmlExtractor
from movra.parsers.tmx.xml_utils import iterparse_html, pull_html

SECTION = (
    '<section id="s{i}"><h2>Part {i}</h2><p>Text of <a href="#s{i}">part</a> {i}.</p>'
    "<dl><dt><code>name{i}</code></dt><dd><p>About <em>it</em>.</p><ul><li>one</li></ul></dd></dl>"
    "</section>"
)
PAGE = (
    "<html><body><main>"
    + "".join(SECTION.format(i=i) for i in range(1000))
    + "</main></body></html>"
)
UNITS = 5000

CASES = {
    # Reads side by side in one loop: their windows land on pool threads whose
    # parser dictionaries other reads made.
    "async-reads-side-by-side": """
        import asyncio, movra.parse.async_
        async def one():
            return len([k async for k, _ in movra.parse.async_.html(PATH)])
        async def main():
            for _ in range(3):
                assert await asyncio.gather(one(), one(), one()) == [UNITS] * 3
        asyncio.run(main())
    """,
    # A streamed page written by the async writer: read on, on its worker thread.
    "streamed-page-async-write": """
        import asyncio, movra.stream
        from movra.exporters import export_html_async
        document = movra.stream.html(PATH, "en", "de")
        asyncio.run(export_html_async(document, OUT, PATH))
    """,
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_read_resumed_on_another_thread_does_not_abort(tmp_path, case):
    page = tmp_path / "page.html"
    page.write_text(PAGE, encoding="utf-8")
    code = (
        f"UNITS = {UNITS}\nPATH = {str(page)!r}\nOUT = {str(tmp_path / 'out.html')!r}\n"
        + textwrap.dedent(CASES[case])
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]


def _read_threads() -> list[threading.Thread]:
    return [thread for thread in threading.enumerate() if thread.name == "movra-html-read"]


def _short_page(tmp_path):
    page = tmp_path / "short.html"
    page.write_text(
        PAGE[: PAGE.index("</section>") * 20] + "</main></body></html>", encoding="utf-8"
    )
    return str(page)


def _pulled_on_another_thread(units):
    first: list[object] = []
    pull = threading.Thread(target=lambda: first.append(next(units)))
    pull.start()
    pull.join()
    return first[0]


@pytest.mark.parametrize("ending", ["closed", "collected", "read-to-the-end"])
def test_a_pass_pulled_from_two_threads_leaves_no_thread_behind(tmp_path, ending):
    whole = [key for key, _ in HtmlExtractor(_short_page(tmp_path)).extract()]
    units = HtmlExtractor(_short_page(tmp_path)).extract()
    keys = [_pulled_on_another_thread(units)[0], next(units)[0]]
    assert keys == whole[:2]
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


def test_a_failing_pass_raises_its_error_where_it_was_made(tmp_path):
    page = tmp_path / "deep.html"
    page.write_text("<html><body><p>before</p>" + "<span>" * 300 + "deep</body></html>")
    units = HtmlExtractor(str(page)).extract()
    assert _pulled_on_another_thread(units)[1].source == "before"
    with pytest.raises(ValueError, match=r"nests elements \d+ levels deep") as caught:
        next(units)
    origin = traceback.extract_tb(caught.value.__traceback__)[-1]
    assert (origin.filename, origin.name) == (extraction.__file__, "check_depth")
    assert next(units, None) is None
    for thread in _read_threads():
        thread.join(timeout=10)
    assert not _read_threads()


class _TextReads:
    def read(self, size):
        return "<p>text</p>"


PULLED_INPUTS = {
    "sections": PAGE.encode(),
    # Texts and tags cut by the parser's reads; a deep page its error log refuses.
    "long-texts": (
        "<html><body>" + "<p>" + "word " * 20000 + "<b>b</b></p>" * 3 + "</body></html>"
    ).encode(),
    "deep": ("<html><body>" + "<span>" * 300 + "deep</body></html>").encode(),
    "utf-16": "<html><body><p>\u00e9t\u00e9</p></body></html>".encode("utf-16"),
    "blank": b"   ",
    "empty": b"",
}


def _events_seen(events, pull=next):
    """Each event with its element's text and tail as the parse has them then, the
    error that ended the events, and the error log's messages."""
    seen: list[object] = []
    while True:
        try:
            event, element = pull(events)
        except StopIteration:
            break
        except Exception as error:
            seen.append((type(error), str(error)))
            break
        seen.append((event, element.tag, element.text, element.tail))
    return seen, [entry.message for entry in events.error_log]


def _pulled_from_alternating_threads(events):
    turn = [0]

    def pull(events):
        turn[0] += 1
        if turn[0] % 2:
            return next(events)
        got: list[object] = []
        thread = threading.Thread(target=lambda: got.append(_outcome(events)))
        thread.start()
        thread.join()
        kind, value = got[0]
        if kind == "raised":
            raise value
        return value

    return pull


def _outcome(events):
    try:
        return "given", next(events)
    except BaseException as error:
        return "raised", error


@pytest.mark.parametrize("name", list(PULLED_INPUTS))
@pytest.mark.parametrize("alternating", [False, True], ids=["one-thread", "alternating-threads"])
def test_a_parse_pulled_from_any_thread_gives_the_pull_parses_events(name, alternating):
    data = PULLED_INPUTS[name]
    expected = _events_seen(iterparse_html(io.BytesIO(data)))
    events = pull_html(io.BytesIO(data), "movra-html-read")
    pull = _pulled_from_alternating_threads(events) if alternating else next
    assert _events_seen(events, pull) == expected
    del events
    for thread in _read_threads():
        thread.join(timeout=10)
    assert not _read_threads()


def test_a_read_giving_text_is_refused_as_by_the_pull_parse():
    with pytest.raises(TypeError) as expected:
        list(iterparse_html(_TextReads()))
    with pytest.raises(TypeError) as caught:
        list(pull_html(_TextReads(), "movra-html-read"))
    assert str(caught.value) == str(expected.value)
