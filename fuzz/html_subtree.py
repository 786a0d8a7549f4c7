"""The compiled walks of a unit element's subtree against the reader's and the rewrite
indexer's own event walks.

Each input is a page, closed after its bytes so that the parse ends inside it. The
reader reads it with the compiled subtree walk and with every event walked by itself,
also with a bound of a few events per subtree (so that most subtrees are handed
back): the same units in the same order, projected by the compiled walk or by the
projection step, or the same error. The rewrite's indexer
does the same with its own compiled walk: the same unit places, ids, kinds, page codes
and image codes, or the same error.
"""

from __future__ import annotations

import sys
from pathlib import Path

from _harness import Entry, Failure, main, seed_files

from movra.exporters import _html_index as index_walk
from movra.exporters import html as writer
from movra.io import spool as spool_budget
from movra.parsers.html import extraction

SEEDS = [
    (
        "<!DOCTYPE html><html lang='en'><head><meta charset='utf-8'><title>T</title></head>"
        "<body>text of body <b>b</b><div class='section'>run <b>b</b><h2>Head<a href='#h'>"
        "\u00b6</a></h2> run two <p>para <img src=i alt='A'> <em>e</em></p><ul><li>item "
        "<ul><li>nested</li></ul> after</li></ul><div>inner <label>l</label> tail</div>"
        "<table><tr><td>cell <span>in <div>block</div> tail</span></td></tr></table> end"
        "</div><span>run <p>block in a run</p> tail</span><!--c--><p>a<?pi x?>b</p>"
        "</body></html>"
    ).encode(),
]
TOKENS = [
    b"<div>",
    b"</div>",
    b"<section>",
    b"<p>",
    b"</p>",
    b"<li>",
    b"<td>",
    b"<h2>",
    b"<label>",
    b"<span>",
    b"</span>",
    b"<b>",
    b"<img alt='x'>",
    b"<br>",
    b"<table>",
    b"<ul>",
    b"<!--c-->",
    b"&amp;",
    b"\xc2\xa0",
    b"%s",
    b"{0}",
    b" %1$d ",
]
CLOSING = b"</body></html>"
BOUND = extraction._SUBTREE_EVENTS


def units(path: Path, compiled: bool) -> object:
    reader = extraction.HtmlExtractor(str(path))
    walker = reader._loaded_walker()
    reader._walker = (walker[0], walker[1], walker[2] if compiled else None)
    try:
        return [
            (key, data.source, repr(data.tags), sorted(data.extensions.items()))
            for key, data in reader.extract()
        ]
    except (ValueError, OSError, UnicodeError) as error:
        return type(error), str(error)


INDEX_WALK = index_walk._loaded_subtree_index()


def indexed(path: Path, compiled: bool) -> object:
    index_walk._subtree_index = INDEX_WALK if compiled else None
    # Every row spilled into the spool's tables, read alike on both walks.
    budget, spool_budget.SPOOL_MEMORY_BYTES = spool_budget.SPOOL_MEMORY_BYTES, 0
    try:
        with writer._HtmlExportSpool(None) as spool:
            found = spool.index_source(path)
            execute = spool._connection.execute
            return [
                found,
                execute("SELECT ordinal, unit_id, kind, tag FROM mappings ORDER BY 1").fetchall(),
                execute("SELECT block_ordinal, payload FROM block_codes ORDER BY 1").fetchall(),
                execute("SELECT * FROM inline_image_ordinals ORDER BY 1, 2").fetchall(),
            ]
    except Exception as error:
        return type(error), str(error)
    finally:
        spool_budget.SPOOL_MEMORY_BYTES = budget
        index_walk._subtree_index = INDEX_WALK


def check(data: bytes, path: Path) -> None:
    path.write_bytes(data + CLOSING)
    expected = units(path, False)
    expected_index = indexed(path, False)
    for bound in (BOUND, 3):
        extraction._SUBTREE_EVENTS = bound
        writer._SUBTREE_EVENTS = bound
        try:
            found = units(path, True)
            found_index = indexed(path, True)
        finally:
            extraction._SUBTREE_EVENTS = BOUND
            writer._SUBTREE_EVENTS = BOUND
        if found != expected:
            raise Failure(
                f"bound {bound}: compiled walk: {str(found)[:400]}\n"
                f"reader's walk: {str(expected)[:400]}"
            )
        if found_index != expected_index:
            raise Failure(
                f"bound {bound}: compiled index walk: {str(found_index)[:400]}\n"
                f"indexer's walk: {str(expected_index)[:400]}"
            )


ENTRY = Entry(
    "html_subtree",
    SEEDS + [path.read_bytes() for path in seed_files("tests/html/pages/*.html")],
    check,
    ".html",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
