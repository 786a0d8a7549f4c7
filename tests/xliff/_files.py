"""Small XLIFF documents and trees for the XLIFF reader tests."""

from __future__ import annotations

from pathlib import Path
from typing import Any

from lxml import etree

XLIFF12_NS = "urn:oasis:names:tc:xliff:document:1.2"
XLIFF20_NS = "urn:oasis:names:tc:xliff:document:2.0"


def tree(xml: str) -> Any:
    """The root element of ``xml``, parsed without entity substitution or network access."""
    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    return etree.fromstring(xml.encode("utf-8"), parser)


def xliff12(
    body: str,
    *,
    header: str = "",
    file_attrs: str = 'original="a.po" datatype="po" source-language="en" target-language="de"',
    more_files: str = "",
) -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff version="1.2" xmlns="{XLIFF12_NS}">'
        f"<file {file_attrs}>{header}<body>{body}</body></file>{more_files}</xliff>\n"
    )


def xliff20(units: str, *, version: str = "2.0", langs: str = 'srcLang="en" trgLang="de"') -> str:
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="{XLIFF20_NS}" version="{version}" '
        f'{langs}><file id="f1">{units}</file></xliff>\n'
    )


def write(directory: Path, text: str, name: str = "doc.xlf") -> str:
    path = directory / name
    path.write_text(text, encoding="utf-8")
    return str(path)
