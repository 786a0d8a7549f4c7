"""The native JSON document's streamed reader against its whole loader.

Each input is read by the streamed reader (the chunked scanner and its fast skips, as
`movra.parse.movra_json` and the conversions read it) and by the whole loader on the
standard decoder: both give the same document, or both refuse with the library's error.
A document that reads is also projected (the placeholder engine, with tags and
without) and written by the native XLIFF and TMX writers, which must give the bytes
of the Python writers.
"""

from __future__ import annotations

import enum
import json
import sys
from pathlib import Path
from typing import Any

import _seeds
from _harness import Entry, Failure, main

import movra.parse
from movra.compat import Record, record_fields
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from movra.io import load_movra_json
from movra.io.legacy_json_stream import open_movra_json
from movra.parsers.interchange import try_native_base_export

WRITERS = (("tmx", export_tmx), ("xliff", export_xliff))
HEADER = b'"source_locale": "en", "target_locale": "de", "target_locales": ["de"], '
SEEDS = [
    b'{"source_locale": "en", "target_locale": "de", "format_version": "0.1", "data": {'
    b'"a": {"source": "Hello {name}", "target": "Hallo {name}", "status": "translated",'
    b' "targets": {"de": {"text": "Hallo", "status": "reviewed", "comments": [{"context":'
    b' "c", "origin": {"system": "s"}}], "meta": {"usage_count": 2}}},'
    b' "plural": {"variant": "one", "count": 1, "category": "one"},'
    b' "meta": {"max_length": 10, "created": "2020-01-01", "extensions": {"x": "y"}},'
    b' "previous_context": {"unit_id": "z", "source": "s"}, "extensions": {"e": "f"}},'
    b' "b": {"source": "<b>x</b> %s \\u00e9 \\ud83d\\ude00", "tags": {"source_tag_map":'
    b' {"1": {"id": "1", "type": "open", "attributes": {"k": "v"}, "position": 0}},'
    b' "target_tag_map": {}, "source_parts": [{"ref": "1"}, {"value": "x"}],'
    b' "target_parts": []}}}, "extensions": {"k": "v"}}',
    b'{"data": {"k": {"source": "s", "source": "t"}}, "source_locale": "fr", "data": {}}',
    b'{"source_locale": "en", "data": {"\\u0000": {"source": "", "target": null,'
    b' "comments": [], "next_context": null, "plural": null, "tags": null}}}',
]
TOKENS = [
    b'"source": "x", ',
    b'"target": "y", ',
    b'"targets": {"fr": {"text": "z"}}, ',
    b'"status": "needs_review", ',
    b'{"ref": "1"}, ',
    b'{"value": "v"}, ',
    b"\\ud800",
    b"1e999",
    b"NaN",
    b"-0.0",
    b"[[[[[[[[",
    b"null",
    b"\xef\xbb\xbf",
]


def jsonable(value: Any) -> Any:
    if isinstance(value, Record):
        return {name: jsonable(getattr(value, name)) for name in record_fields(value)}
    if isinstance(value, enum.Enum):
        return value.value
    if isinstance(value, dict):
        return {key: jsonable(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [jsonable(item) for item in value]
    return value


def seed_documents() -> list[bytes]:
    """The units of the sample TMX and XLIFF files, tags kept, as native JSON documents."""
    documents = []
    for path in _seeds.seed_files("tests/data/okapi/*.tmx", "tests/data/okapi/*.xlf"):
        read = movra.parse.tmx if path.suffix == ".tmx" else movra.parse.xliff
        try:
            document = read(str(path), progress=False, include_tags=True)
        except ValueError:
            continue
        units = dict(list(document.data.items())[:40])
        text = json.dumps({"source_locale": document.source_locale, "data": jsonable(units)})
        documents.append(b"{" + HEADER + text[1:].encode())
    return documents


def whole(path: Path) -> object:
    try:
        document = load_movra_json(path)
    except (ValueError, KeyError, TypeError) as error:
        return type(error)
    return document


def streamed(path: Path) -> object:
    try:
        document = open_movra_json(path)
        data = dict(document.items)
    except (ValueError, KeyError, TypeError) as error:
        return type(error)
    fields = {name: getattr(document, name) for name in record_fields(document) if name != "items"}
    return fields, data


def check(data: bytes, path: Path) -> None:
    loaded = whole(path)
    read = streamed(path)
    if isinstance(loaded, type) or isinstance(read, type):
        # One road refusing alone is a fault; the class may differ by road.
        if isinstance(loaded, type) != isinstance(read, type):
            raise Failure(f"whole loader: {loaded!r}\nstreamed reader: {str(read)[:300]}")
        return
    fields, units = read
    expected = {name: getattr(loaded, name) for name in fields}
    if fields != expected or units != loaded.data:
        raise Failure(f"streamed {str(read)[:300]}\nwhole {str(loaded)[:300]}")
    for options in ({}, {"include_tags": True}):
        try:
            movra.parse.movra_json(str(path), progress=False, **options)
        except ValueError:
            pass
    out = path.with_name(path.name + ".out")
    out.mkdir()
    for name, python_writer in WRITERS:
        native, python = out / f"native.{name}", out / f"python.{name}"
        try:
            written = try_native_base_export(loaded, native, name)
        except ValueError:
            written = None
        try:
            python_writer(loaded, python)
        except ValueError:
            continue
        if written is not None and native.read_bytes() != python.read_bytes():
            raise Failure(f"the native and Python {name} writers differ")


ENTRY = Entry(
    "movra_json", SEEDS + seed_documents(), check, ".json", expected=(), extra_tokens=TOKENS
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
