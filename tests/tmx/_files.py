"""Small TMX documents and trees for the TMX reader tests."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from lxml import etree

XML_NS = "http://www.w3.org/XML/1998/namespace"


def tree(xml: str) -> Any:
    """The root element of ``xml``, parsed without entity substitution or network access."""
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    return etree.fromstring(xml.encode("utf-8"), parser)


def tmx_text(body: str, header: str = '<header srclang="en-US" creationtool="T"/>') -> str:
    return f'<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4">{header}<body>{body}</body></tmx>'


def write_tmx(
    directory: Path,
    body: str,
    header: str = '<header srclang="en-US" creationtool="T"/>',
    name: str = "doc.tmx",
) -> str:
    path = directory / name
    path.write_text(tmx_text(body, header), encoding="utf-8")
    return str(path)


def tu(tuid: str | None, *tuvs: tuple[str, str], extra: str = "", attrs: str = "") -> str:
    """A ``tu`` with one ``tuv`` per (language, segment markup) pair."""
    tuid_attr = "" if tuid is None else f' tuid="{tuid}"'
    inner = "".join(f'<tuv xml:lang="{lang}"><seg>{seg}</seg></tuv>' for lang, seg in tuvs)
    return f"<tu{tuid_attr}{attrs}>{extra}{inner}</tu>"
