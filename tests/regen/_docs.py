"""Documents and source files for the regeneration tests."""

from __future__ import annotations

import re
from pathlib import Path
from typing import Any

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData

XLIFF_NS = "urn:oasis:names:tc:xliff:document:1.2"


def unit(source: str = "s", target: str | None = None, **targets: str) -> Data:
    return Data(
        source,
        target,
        targets={locale: TargetData(text=text) for locale, text in targets.items()},
    )


def document(units: dict[str, Data], source_locale: str = "en", target_locale: str | None = None):
    return BaseStructure(source_locale, target_locale, units)


class Items:
    """A once-only item stream that counts what is pulled and how often it is closed."""

    def __init__(self, pairs: list[tuple[Any, Any]]) -> None:
        self._pairs = iter(pairs)
        self.pulled: list[Any] = []
        self.closed = 0

    def __iter__(self) -> Items:
        return self

    def __next__(self) -> tuple[Any, Any]:
        pair = next(self._pairs)
        self.pulled.append(pair[0] if isinstance(pair, tuple) else pair)
        return pair

    def close(self) -> None:
        self.closed += 1


def streamed(units: dict[str, Data], source_locale: str = "en", target_locale: str | None = None):
    items = Items(list(units.items()))
    return StreamingStructure(source_locale, target_locale, items), items


def xliff(*files: tuple[str | None, str], outside: str = "") -> str:
    """An XLIFF 1.2 document with one ``file`` per (target language, body content) pair."""
    parts = []
    for language, content in files:
        declared = "" if language is None else f' target-language="{language}"'
        parts.append(
            f'<file original="f" source-language="en"{declared} datatype="plaintext">'
            f"<body>{content}</body></file>"
        )
    return (
        f'<?xml version="1.0" encoding="UTF-8"?>\n<xliff xmlns="{XLIFF_NS}" version="1.2">'
        + outside
        + "".join(parts)
        + "</xliff>"
    )


def tmx(content: str, srclang: str = "en") -> str:
    return (
        '<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">'
        f'<header srclang="{srclang}" creationtool="t" datatype="plaintext" segtype="sentence"'
        ' adminlang="en" creationtoolversion="1" o-tmf="t"/>'
        f"<body>{content}</body></tmx>"
    )


def records(text: str, name: str) -> list[str]:
    return re.findall(rf"<{name}[ >/].*?</{name}>|<{name}[^>]*/>", text, re.S)


def write(directory: Path, text: str, name: str) -> Path:
    path = directory / name
    path.write_text(text, encoding="utf-8")
    return path
