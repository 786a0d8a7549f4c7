"""The rewrite's compiled serializer against the Python serializer.

Each input is a page. Its units are indexed and translated (plain texts, and texts
that keep their inline codes with one code moved or dropped); the spool's rows are
then written by both serializers, with the page fed whole and in small pieces: the
same text, or the same error by class and message.
"""

from __future__ import annotations

import io
import random
import sys
import warnings
from pathlib import Path

from _harness import Entry, Failure, main, seed_files

from movra import parse
from movra.data.structure import CodePart, TextPart
from movra.exporters import html as writer
from movra.parsers.tmx.xml_utils import html_feed_parser

SEEDS = [
    (
        "<!DOCTYPE html><html lang='en'><head><meta charset='latin1'><title>T</title>"
        "<meta http-equiv='Content-Type' content='text/html'><meta name='d' content='D'>"
        "</head><body>text of body <b>b</b><div class='section'>run <b>b</b><h2>Head<a "
        "href='#h'>\u00b6</a></h2> run two <p>para <img src=i alt='A'> <em>e</em></p><ul>"
        "<li>item <ul><li>nested</li></ul> after</li></ul><p>a <a href=x>b <div>c</div> d"
        "</a> e</p><script>a<b</script><pre>keep <b>x</b></pre></div><!--c-->"
        "<p>a<?pi x?>b</p></body></html>"
    ).encode(),
]
TOKENS = [
    b"<div>",
    b"</div>",
    b"<p>",
    b"</p>",
    b"<li>",
    b"<span>",
    b"</span>",
    b"<b>",
    b"</b>",
    b"<a href='x'>",
    b"<img alt='x'>",
    b"<br>",
    b"<meta charset='x'>",
    b"<head>",
    b"<body>",
    b"<!--c-->",
    b"<?x y?>",
    b"<!DOCTYPE html>",
    b"&amp;",
    b"\xc2\xa0",
]


def translated(path: Path, rng: random.Random):
    document = parse.html(str(path), target_locale="de", progress=False, include_tags=True)
    for data in document.data.values():
        tags = data.tags
        if tags is None or not tags.source_parts or rng.random() < 0.2:
            data.target = '\u00dc <&> "' + data.source + "  "
            continue
        parts = [
            TextPart(part.value.upper()) if isinstance(part, TextPart) else part
            for part in tags.source_parts
        ]
        codes = [i for i, part in enumerate(parts) if isinstance(part, CodePart)]
        if codes and rng.random() < 0.3:
            del parts[rng.choice(codes)]
        elif len(codes) >= 2 and rng.random() < 0.3:
            a, b = rng.sample(codes, 2)
            parts[a], parts[b] = parts[b], parts[a]
        tags.target_parts = parts
        tags.target_tag_map = dict(tags.source_tag_map)
        data.target = "".join(
            part.value
            if isinstance(part, TextPart)
            else tags.target_tag_map[part.ref].attributes.get("movra.placeholder.token", "")
            for part in parts
        )
    return document


def written(data: bytes, rows: list, compiled: bool, step: int) -> object:
    out = io.StringIO()
    try:
        if compiled:
            serializer = writer._compiled_serializer(out, iter(rows), None, "de")
            if serializer is None:
                raise Failure("the compiled serializer declined a plain page")
        else:
            serializer = writer._StreamingHtmlSerializer(
                out, iter(rows), cancellation=None, target_locale="de"
            )
        parser = html_feed_parser(serializer)
        for at in range(0, len(data), step):
            parser.feed(data[at : at + step])
        parser.close()
        serializer.verify_complete()
    except Failure:
        raise
    except Exception as error:
        return type(error), str(error)
    return out.getvalue()


def check(data: bytes, path: Path) -> None:
    path.write_bytes(data)
    rng = random.Random(data)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            document = translated(path, rng)
            with writer._HtmlExportSpool(None) as spool:
                if not spool.index_source(path):
                    return
                spool.add_units(document)
                rows = list(spool._mappings())
    except (ValueError, OSError, UnicodeError, RuntimeError):
        return  # the read or the index refuses the page: no rows to write
    expected = written(data, rows, False, len(data) or 1)
    for step in (len(data) or 1, 5):
        found = written(data, rows, True, step)
        if found != expected:
            raise Failure(
                f"step {step}: compiled: {str(found)[:400]}\nPython: {str(expected)[:400]}"
            )
    # Rows that no longer meet the page: both refuse alike.
    if rows:
        shifted = [rows[0]] + rows
        if written(data, shifted, True, len(data) or 1) != written(
            data, shifted, False, len(data) or 1
        ):
            raise Failure("rows the page does not meet: the errors differ")


ENTRY = Entry(
    "html_serial",
    SEEDS + [path.read_bytes() for path in seed_files("tests/html/pages/*.html")],
    check,
    ".html",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
