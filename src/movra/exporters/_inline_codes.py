"""What the TMX and XLIFF writers read from an inline code.

A code read from TMX or XLIFF carries its element name, attributes and text; codes of
other origins carry only a kind (``b.open``, ``br.standalone`` …). Both writers choose the
element and its attributes from these helpers, so a code keeps its id, its type and its
content on every conversion, and the output holds only attributes its schema allows. A
code that stands for an HTML element (read from a page, or from markup in a text file)
carries that element's tag as its content, so the page can be rebuilt from the file.
"""

from __future__ import annotations

import re
from collections.abc import Callable, Mapping, Sequence
from typing import Any

from movra.compat import deferred_imports
from movra.data.interchange_meta import TMX_CONTENT_KEY
from movra.data.structure import CodePart
from movra.data.tag_types import TieData
from movra.parsers.html.extraction import _INLINE_TAGS as HTML_INLINE_TAGS

__all__ = [
    "OPEN",
    "CLOSE",
    "STANDALONE",
    "TMX_CONTENT_KEY",
    "code_content",
    "code_kind",
    "code_local_name",
    "html_markup",
    "is_nmtoken",
    "namespace_bindings",
    "paired_refs",
    "tag_type",
]

OPEN = "open"
CLOSE = "close"
STANDALONE = "standalone"

# Elements whose text is the code's own markup; any other opening or closing code
# stands for an element wrapping segment text, whose text is not the code's.
_ATOMIC_PAIR_NAMES = frozenset({"bpt", "bx", "sc", "ept", "ex", "ec", "it"})

# TMX type of a code of another origin, by its tag.
_TAG_TYPES = {"b": "bold", "i": "italic", "u": "ulined", "a": "link"}

# Names HTML and the interchange formats share; as HTML codes these are pairs, and an
# XLIFF 2 end marker refers to its start.
_SHARED_NAMES = frozenset({"em", "sub"})

_NAMESPACE_BLOCK = "movra:xml-namespaces\n"
_NMTOKEN = re.compile(r"[\w.\-:\u00b7\u0300-\u036f\u203f\u2040]+")


def code_kind(code: TieData) -> str:
    kind = str.__str__(code.type)
    if kind.endswith(".open"):
        return OPEN
    if kind.endswith(".close"):
        return CLOSE
    return STANDALONE


def code_local_name(code: TieData) -> str:
    """The element name the code was read from, without prefix; "" when none."""
    return (code.original_name or "").rpartition(":")[2]


# html.escape, bound by the first tag written: html loads its table of entities.
_escape: Callable[[str], str] | None = None


def _bind_escape() -> Callable[[str], str]:
    global _escape
    from html import escape

    _escape = escape
    return escape


def html_markup(code: TieData) -> str | None:
    """The HTML tag a code of an HTML element stands for; None for any other code."""
    name = (code.original_name or "").lower()
    kind = code_kind(code)
    if name not in HTML_INLINE_TAGS:
        return None
    if name in _SHARED_NAMES and (kind == STANDALONE or "startRef" in code.attributes):
        # XLIFF 2's end marker.
        return None
    text = code.original_text
    if text and text.startswith("<"):
        # Read from markup in a text file: the tag as written.
        return text
    if kind == CLOSE:
        return f"</{name}>"
    escape = _escape or _bind_escape()
    attributes = "".join(
        f' {key}="{escape(value)}"'
        for key, value in code.attributes.items()
        if not key.startswith("movra.")
    )
    return f"<{name}{attributes}>"


def code_content(code: TieData) -> str | None:
    """The code's own markup text; None when it has none or wraps segment text."""
    markup = html_markup(code)
    if markup is not None:
        return markup
    text = code.original_text
    if not text:
        return None
    if code_kind(code) != STANDALONE and code_local_name(code) not in _ATOMIC_PAIR_NAMES:
        return None
    return text


def tag_type(code: TieData) -> str | None:
    """The stored ``ctype`` or ``type``, else the type named by the code's tag, else None."""
    attributes = code.attributes
    if html_markup(code) is not None:
        # An HTML element's attributes are its own, not a code type.
        return _TAG_TYPES.get((code.original_name or "").lower())
    ctype = attributes.get("ctype")
    if ctype == "underlined":
        # XLIFF's name of TMX's "ulined".
        return "ulined"
    stored = ctype or attributes.get("type")
    if stored:
        return stored
    tag = str.__str__(code.type).partition(".")[0]
    return _TAG_TYPES.get(tag)


def is_nmtoken(value: str) -> bool:
    return _NMTOKEN.fullmatch(value) is not None


def namespace_bindings(code: TieData) -> dict[str, str]:
    """Prefix to namespace URI of the declarations in force where the code was read."""
    data = code.attribute_data
    if not data.startswith(_NAMESPACE_BLOCK):
        return {}
    bindings: dict[str, str] = {}
    for line in data[len(_NAMESPACE_BLOCK) :].splitlines():
        prefix, _, uri = line.partition("=")
        if prefix and uri:
            bindings[prefix] = uri
    return bindings


def paired_refs(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> dict[str, str]:
    """Ref of each opening or closing code whose pair has both ends here, to the pair's
    opening ref; codes of an incomplete pair are left out."""
    opened: dict[str, str] = {}
    closed: dict[str, list[str]] = {}
    for part in parts:
        if not isinstance(part, CodePart):
            continue
        code = tag_map.get(part.ref)
        if code is None or code.pair_id is None:
            continue
        kind = code_kind(code)
        if kind == OPEN:
            opened.setdefault(code.pair_id, part.ref)
        elif kind == CLOSE:
            closed.setdefault(code.pair_id, []).append(part.ref)
    paired: dict[str, str] = {}
    for pair_id, opening in opened.items():
        ends = closed.get(pair_id)
        if ends:
            paired[opening] = opening
            for ref in ends:
                paired[ref] = opening
    return paired


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"html": ("html", None)})
