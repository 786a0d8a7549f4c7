"""Small TMX, XLIFF, native-format and native JSON files for the import tests."""

from __future__ import annotations

import json
from collections.abc import Iterable
from pathlib import Path

from movra.data.structure import Data

HEADER = (
    '<header srclang="en" adminlang="en" datatype="plaintext" segtype="sentence"'
    ' o-tmf="tm" creationtool="Tool" creationtoolversion="1"'
    ' creationdate="20240101T000000Z"/>'
)


def tu(tuid: str, source: str, *targets: tuple[str, str], extra: str = "") -> str:
    tuvs = "".join(f'<tuv xml:lang="{lang}"><seg>{seg}</seg></tuv>' for lang, seg in targets)
    return f'<tu tuid="{tuid}">{extra}<tuv xml:lang="en"><seg>{source}</seg></tuv>{tuvs}</tu>'


def tmx_text(body: str, header: str = HEADER) -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<tmx version="1.4">{header}<body>{body}</body></tmx>\n'
    )


def write_tmx(path: Path, body: str, header: str = HEADER) -> str:
    path.write_text(tmx_text(body, header), encoding="utf-8")
    return str(path)


def simple_units(count: int, *locales: str) -> str:
    return "".join(
        tu(f"u{i}", f"Source {i}", *((lang, f"{lang} {i}") for lang in locales))
        for i in range(count)
    )


# Two targets that only the units name: the header has no tgtlang.
TWO_TARGETS = (
    tu("a", "One", ("de", "Eins"), ("fr", "Un"))
    + tu("b", "Two", ("de", "Zwei"))
    + tu("c", "Three %s", ("fr", "Trois %s"))
)

# What a PO-to-TMX conversion stores: one plural entry in two units, and the PO header.
PO_HEADER = HEADER.replace(
    "/>", '><prop type="x-po-metadata-json">{"Language": "de"}</prop></header>'
)
PO_UNITS = (
    tu(
        "po-1[0]",
        "file",
        ("de", "Datei"),
        extra='<prop type="x-po-msgid">file</prop><prop type="x-po-msgid-plural">files</prop>',
    )
    + tu("po-1[1]", "files", ("de", "Dateien"), extra='<prop type="x-po-plural-index">1</prop>')
    + tu("plain", "Hello", ("de", "Hallo"))
)


def xliff_text(*files: tuple[str, str, str], version: str = "1.2") -> str:
    """XLIFF 1.2 with one file element per (original, target language, body) triple."""
    parts = "".join(
        f'<file original="{original}" datatype="plaintext" source-language="en"'
        f' target-language="{target}"><body>{body}</body></file>'
        for original, target, body in files
    )
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n'
        f'<xliff version="{version}" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        f"{parts}</xliff>\n"
    )


def trans_unit(unit_id: str, source: str, target: str | None = None) -> str:
    target_xml = "" if target is None else f"<target>{target}</target>"
    return f'<trans-unit id="{unit_id}"><source>{source}</source>{target_xml}</trans-unit>'


def write_native_json(path: Path, count: int, **header: object) -> str:
    """A native JSON document of ``count`` units with the given header members."""
    document = {
        "source_locale": "en",
        "target_locale": "fr",
        "target_locales": ["fr"],
        "export_origin": "tests",
        **header,
        "data": {
            f"u{i}": {"source": f"Source {i} %s", "targets": {"fr": {"text": f"Cible {i} %s"}}}
            for i in range(count)
        },
    }
    path.write_text(json.dumps(document), encoding="utf-8")
    return str(path)


def items_of(document: object) -> list[tuple[str, Data]]:
    return list(document.items)  # type: ignore[attr-defined]


def pairs(units: Iterable[tuple[str, str]]) -> list[tuple[str, Data]]:
    return [(unit_id, Data(source=source)) for unit_id, source in units]
