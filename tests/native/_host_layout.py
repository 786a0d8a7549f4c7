"""The host XLIFF writer's layout, for expected documents written on one line."""

from __future__ import annotations

import re

DECLARATION = "<?xml version='1.0' encoding='UTF-8'?>\n"
_XLIFF_OPEN = '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
_BREAKS = re.compile(r"(<trans-unit[ >]|</trans-unit>|<source[ >/]|<target[ >/])")


def _break(match: re.Match[str]) -> str:
    tag = match.group(1)
    return ("\n      " if "trans-unit" in tag else "\n        ") + tag


def host_xliff(body: str, file_attributes: str) -> str:
    """One ``file`` of ``body`` (trans-units of one line each, outside groups), laid out."""
    return (
        f"{DECLARATION}{_XLIFF_OPEN}\n  <file {file_attributes}>\n    <header/>\n    <body>"
        f"{_BREAKS.sub(_break, body)}\n    </body>\n  </file>\n</xliff>\n"
    )
