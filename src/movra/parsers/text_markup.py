"""Markup in the texts of text files read as inline codes.

CSV, XLSX, PO and JSON i18n files keep a unit's inline codes as markup in its
texts (the text writers put them there). Read with tags included, a side that
holds no codes of its own has each tag of that markup made a code: `<b>`, `</b>`,
`<br/>`, and an interchange element with its content (`<ph id="9"></ph>`,
`<bpt i="1">&lt;b&gt;</bpt>`) as one code. A code's original text is the markup
as written, so rendering it in the dialect it was read in gives the text back; in
a dialect that escapes text, the text between is unescaped (`&amp;`, `&lt;`, `&gt;`).
"""

from __future__ import annotations

import copy
import re

from movra.compat import deferred_imports
from movra.data.structure import (
    CodePart,
    Data,
    SegmentPart,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.types.content import _ESCAPING, TagSyntax

__all__ = ["markup_tag", "with_markup_codes"]

_ATTRIBUTES = r"""(?:\s+[^\s"'<>/=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'<>=`]+))?)*"""
# Interchange codes whose element holds the code's own (escaped) text.
_CONTAINER = re.compile(rf"<(bpt|ept|ph|it|ut)({_ATTRIBUTES})\s*>([^<]*)</\1\s*>")
_TAG = re.compile(rf"<(/?)([A-Za-z][A-Za-z0-9_:.-]*)({_ATTRIBUTES})\s*(/?)>")
_ATTRIBUTE = re.compile(r"""([^\s"'<>/=]+)\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'<>=`]+))""")
_ENTITY = re.compile("&(amp|lt|gt);")
_CHARACTERS = {"amp": "&", "lt": "<", "gt": ">"}
_VOID = frozenset({"br", "img", "wbr", "hr", "x", "input", "embed"})
_OPEN, _CLOSE, _STANDALONE = "open", "close", "standalone"
# Interchange codes that begin and end a pair as empty elements, and the code that
# ends the pair each begins.
_INTERCHANGE_ROLES = {"sc": _OPEN, "ec": _CLOSE, "bx": _OPEN, "ex": _CLOSE}
_INTERCHANGE_PAIRS = {"bpt": "ept", "sc": "ec", "bx": "ex"}


def _tie_type(name: str, role: str) -> TieType:
    lowered = name.lower()
    for value in (f"{lowered}.{role}", f"custom.{role}"):
        try:
            return TieType(value)
        except ValueError:
            continue
    return TieType.CUSTOM_STANDALONE


def _unescaped(text: str) -> str:
    return _ENTITY.sub(lambda match: _CHARACTERS[match.group(1)], text)


def _attribute(attributes: str, name: str) -> str | None:
    for match in _ATTRIBUTE.finditer(attributes):
        if match.group(1) == name:
            value = match.group(2) or match.group(3) or match.group(4) or ""
            return _unescaped(value.replace("&quot;", '"').replace("&#x27;", "'"))
    return None


def markup_tag(markup: str) -> tuple[str, str, dict[str, str]] | None:
    """Name (lower case), role ("open", "close", "standalone") and attributes of one
    tag written as markup, or None when ``markup`` is not one tag."""
    match = _TAG.fullmatch(markup)
    if match is None:
        return None
    name = match.group(2).lower()
    if match.group(1):
        role = _CLOSE
    elif match.group(4) or name in _VOID:
        role = _STANDALONE
    else:
        role = _OPEN
    attributes: dict[str, str] = {}
    for found in _ATTRIBUTE.finditer(match.group(3)):
        value = found.group(2) or found.group(3) or found.group(4) or ""
        if "&" in value:
            # html and its table of entities: loaded by the first value with a reference.
            import html

            value = html.unescape(value)
        attributes.setdefault(found.group(1).lower(), value)
    return name, role, attributes


def _partners(opening: tuple[str, str, str, int], closing: tuple[str, str, str, int]) -> bool:
    """True when ``closing`` ends the element or the interchange pair ``opening`` begins."""
    ending = _INTERCHANGE_PAIRS.get(opening[1])
    if ending is None:
        return opening[1].lower() == closing[1].lower()
    if closing[1] != ending:
        return False
    pair = _attribute(opening[2], "rid")
    if pair is not None:
        return pair == _attribute(closing[2], "rid")
    number = _attribute(opening[2], "i") or _attribute(opening[2], "id")
    return number is None or number in (
        _attribute(closing[2], "i"),
        _attribute(closing[2], "id"),
        _attribute(closing[2], "startRef"),
    )


def _tokens(text: str) -> list[tuple[str, str, str, str]]:
    """(markup, name, role, attributes) of each tag, or ("", text, "", "") for text."""
    tokens: list[tuple[str, str, str, str]] = []
    position = 0
    start = text.find("<")
    while start >= 0:
        match = _CONTAINER.match(text, start) or _TAG.match(text, start)
        if match is None:
            start = text.find("<", start + 1)
            continue
        if start > position:
            tokens.append(("", text[position:start], "", ""))
        if match.re is _CONTAINER:
            name, attributes = match.group(1), match.group(2)
            role = {"bpt": _OPEN, "ept": _CLOSE}.get(name, _STANDALONE)
        else:
            name, attributes = match.group(2), match.group(3)
            if name in _INTERCHANGE_ROLES and not match.group(1):
                role = _INTERCHANGE_ROLES[name]
            elif match.group(1):
                role = _CLOSE
            elif match.group(4) or name.lower() in _VOID:
                role = _STANDALONE
            else:
                role = _OPEN
        tokens.append((match.group(0), name, role, attributes))
        position = match.end()
        start = text.find("<", position)
    if position < len(text):
        tokens.append(("", text[position:], "", ""))
    return tokens


def markup_codes(
    text: str, escaped: bool = True
) -> tuple[list[SegmentPart], dict[str, TieData], str] | None:
    """The parts, codes and plain text of ``text`` read as markup; None without a tag."""
    if text.find("<") < 0:
        return None
    tokens = _tokens(text)
    if not any(markup for markup, _, _, _ in tokens):
        return None
    parts: list[SegmentPart] = []
    roles: list[str] = []
    plain: list[str] = []
    length = 0
    codes: list[tuple[str, str, str, int]] = []
    for markup, name, role, attributes in tokens:
        if not markup:
            value = _unescaped(name) if escaped else name
            parts.append(TextPart(value))
            plain.append(value)
            length += len(value)
            continue
        parts.append(CodePart(f"c{len(codes)}"))
        codes.append((markup, name, attributes, length))
        roles.append(role)
    # An opening tag pairs with the next closing tag of its name that nesting leaves
    # it; one left without a partner stands alone.
    partner: dict[int, int] = {}
    stack: list[int] = []
    for index, code in enumerate(codes):
        if roles[index] == _OPEN:
            stack.append(index)
        elif roles[index] == _CLOSE:
            for depth in range(len(stack) - 1, -1, -1):
                if _partners(codes[stack[depth]], code):
                    partner[stack[depth]] = index
                    del stack[depth:]
                    break
    # A pair keeps the name its opening code gives (`rid`), else it is named in the
    # order it opens, clear of the names the markup gives; a code without a partner
    # stands alone, with the name it gives.
    given = [_attribute(attributes, "rid") for _, _, attributes, _ in codes]
    pairs: dict[int, str | None] = dict(enumerate(given))
    number = 0
    for opening in sorted(partner):
        pair = given[opening]
        if pair is None:
            while f"p{number}" in given:
                number += 1
            pair = f"p{number}"
            number += 1
        pairs[opening] = pairs[partner[opening]] = pair
    paired = set(partner) | set(partner.values())
    tag_map: dict[str, TieData] = {}
    for index, (markup, name, attributes, offset) in enumerate(codes):
        role = roles[index] if index in paired else _STANDALONE
        pair_id = pairs[index]
        key = f"c{index}"
        tag_map[key] = TieData(
            id=_attribute(attributes, "id") or _attribute(attributes, "i") or key,
            type=_tie_type(name, role),
            position=offset,
            order=index,
            pair_id=pair_id,
            original_name=name,
            original_text=markup,
        )
    return parts, tag_map, "".join(plain)


def with_markup_codes(data: Data, syntax: TagSyntax) -> Data:
    """``data``, or a copy whose sides without codes have the codes their markup shows;
    text between them is unescaped when ``syntax`` escapes it."""
    escaped = syntax in _ESCAPING
    result = data
    # A tags record without codes (placeholders resolved to their text) holds none.
    if data.tags is None or not (data.tags.source_tag_map or data.tags.target_tag_map):
        # A side without "<" holds no markup: markup_codes is not called for it.
        source_text: str = data.source
        source = markup_codes(source_text, escaped) if source_text.find("<") >= 0 else None
        target_text: str | None = data.target
        target = (
            markup_codes(target_text, escaped)
            if target_text is not None and target_text.find("<") >= 0
            else None
        )
        if source is not None or target is not None:
            result = copy.copy(data)
            tags = Tags()
            if source is not None:
                tags.source_parts, tags.source_tag_map, result.source = source
            if target is not None:
                tags.target_parts, tags.target_tag_map, result.target = target
            result.tags = tags
    targets = None
    for locale, entry in data.targets.items():
        if (
            entry.__class__ is not TargetData
            or (entry.tags is not None and entry.tags.tag_map)
            or entry.text is None
        ):
            continue
        if entry.text.find("<") < 0:
            continue
        found = markup_codes(entry.text, escaped)
        if found is None:
            continue
        if targets is None:
            targets = dict(data.targets)
        entry = copy.copy(entry)
        parts, tag_map, entry.text = found
        entry.tags = TargetTags(tag_map=tag_map, parts=parts)
        targets[locale] = entry
    if targets is not None:
        if result is data:
            result = copy.copy(data)
        result.targets = targets
    return result


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(__name__, {"html": ("html", None)})
