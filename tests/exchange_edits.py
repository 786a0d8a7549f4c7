"""Translations as a translator's tool makes them: texts upper-cased, markup kept."""

from __future__ import annotations

import re
from pathlib import Path

# A tag, an entity reference or a placeholder token; else a run of text.
_MARKUP_OR_TEXT = re.compile(r"(<[^<>]*>|&[a-z]+;|\{MOVRA_P\d+\})|([^<&{]+|[<&{])")


def upper_text(text: str) -> str:
    """`text` upper-cased outside its tags, references and tokens."""
    return _MARKUP_OR_TEXT.sub(lambda m: m.group(1) or m.group(2).upper(), text)


def fill_po(path: Path) -> None:
    """Each empty msgstr of the PO file at `path` becomes its msgid upper-cased."""
    text = path.read_text(encoding="utf-8")
    text = re.sub(
        r'^msgid "(.+)"\nmsgstr ""$',
        lambda m: f'msgid "{m.group(1)}"\nmsgstr "{upper_text(m.group(1))}"',
        text,
        flags=re.M,
    )
    path.write_text(text, encoding="utf-8")
