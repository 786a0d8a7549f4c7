"""Reads of one page resumed on other threads: an event loop's pool, a writer's worker."""

from __future__ import annotations

import subprocess
import sys
import textwrap

import pytest

SECTION = (
    '<section id="s{i}"><h2>Part {i}</h2><p>Text of <a href="#s{i}">part</a> {i}.</p>'
    "<dl><dt><code>name{i}</code></dt><dd><p>About <em>it</em>.</p><ul><li>one</li></ul></dd></dl>"
    "</section>"
)
PAGE = "<html><body><main>" + "".join(SECTION.format(i=i) for i in range(1000)) + "</main></body></html>"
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
    code = f"UNITS = {UNITS}\nPATH = {str(page)!r}\nOUT = {str(tmp_path / 'out.html')!r}\n" + textwrap.dedent(CASES[case])
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
