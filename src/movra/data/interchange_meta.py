"""Metadata of TMX and XLIFF files that units carry in text extensions.

Readers and writers of both formats share these names, the XLIFF 1.2 state tables
and the JSON form of the structured values (groups, notes, TMX props), so that a
value read from one file is written back as it was.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from typing import Any

from movra.data.structure import TranslationStatus

__all__ = [
    "ALT_TRANS_KEY",
    "GROUPS_KEY",
    "HEADER_ELEMENTS_KEY",
    "HEADER_NOTES_KEY",
    "NOTE_TEXT_KEY",
    "PO_CONTEXT_TYPES",
    "PO_HEADER_PROP_GROUP",
    "RESOURCE_SOURCE_LOCALE_KEY",
    "SEG_SOURCE_KEY",
    "SOURCE_ATTRIBUTES_KEY",
    "STATE_KEY",
    "TARGET_ATTRIBUTES_KEY",
    "TMX_ATTRIBUTES_KEY",
    "TMX_CONTENT_KEY",
    "TMX_DOMAIN_TYPE_KEY",
    "TMX_HEADER_KEY",
    "TMX_HEADER_NOTES_KEY",
    "TMX_HEADER_PROPS_KEY",
    "TMX_PROPS_KEY",
    "TMX_CODE_FORMS_PROP",
    "TMX_SEGMENT_MARKERS_PROP",
    "XLIFF_ONLY_CODES",
    "TMX_SOURCE_TUV_KEY",
    "TMX_TUV_KEY",
    "TMX_TU_KEY",
    "UNIT_ATTRIBUTES_KEY",
    "UNIT_ELEMENTS_KEY",
    "UNIT_STANDARD_ATTRIBUTES",
    "V1_STATES",
    "XLIFF_UNIT_PROPS",
    "WRITTEN_STATES",
    "LOCATION_FILE",
    "LOCATION_LINE",
    "LOCATION_PURPOSE",
    "dump_json",
    "load_json_list",
    "load_json_object",
    "location_group_name",
    "location_items",
    "read_state",
]

ALT_TRANS_KEY = "xliff_alt_trans"
GROUPS_KEY = "xliff_groups"
HEADER_NOTES_KEY = "xliff_header_notes"
# The elements of an XLIFF 1.2 file header other than its notes (phase-group, tool,
# skl, glossary, reference, count-group, prop-group...): XML text, as alt-trans is kept.
HEADER_ELEMENTS_KEY = "xliff_header_elements"
# The header prop-group that carries a PO catalogue's header, read into the document.
PO_HEADER_PROP_GROUP = "movra-gettext-header"
# A comment's XLIFF note text as written, when white space around it was trimmed.
NOTE_TEXT_KEY = "xliff_note_text"
STATE_KEY = "xliff_state"
# An XLIFF 1.2 unit's segmented source, and its attributes (a JSON object by expanded
# name: those of other namespaces and the standard ones no field holds) and child
# elements of other namespaces: XML text, as alt-trans is kept.
SEG_SOURCE_KEY = "xliff_seg_source"
UNIT_ATTRIBUTES_KEY = "xliff_unit_attributes"
UNIT_ELEMENTS_KEY = "xliff_unit_elements"
# The attributes of an XLIFF 1.2 unit's source (a unit extension) and of its target
# (the translation's) other than its state, a JSON object by expanded name.
SOURCE_ATTRIBUTES_KEY = "xliff_source_attributes"
TARGET_ATTRIBUTES_KEY = "xliff_target_attributes"
# The standard XLIFF 1.2 trans-unit attributes kept under UNIT_ATTRIBUTES_KEY.
UNIT_STANDARD_ATTRIBUTES = frozenset(
    {
        "reformat",
        "datatype",
        "extradata",
        "help-id",
        "menu",
        "menu-option",
        "menu-name",
        "coord",
        "font",
        "css-style",
        "style",
        "exstyle",
        "extype",
        "maxbytes",
        "minbytes",
        "size-unit",
        "maxheight",
        "minheight",
        "maxwidth",
        "minwidth",
        "charclass",
        "phase-name",
        "ts",
    }
)
RESOURCE_SOURCE_LOCALE_KEY = "resource_source_locale"
TMX_PROPS_KEY = "tmx_props"
# The type of the domain prop as written when it is not "x-domain" ("x-Domain").
TMX_DOMAIN_TYPE_KEY = "tmx_domain_type"
TMX_HEADER_PROPS_KEY = "tmx_header_props"
TMX_HEADER_NOTES_KEY = "tmx_header_notes"
TMX_TUV_KEY = "tmx_tuv"
TMX_SOURCE_TUV_KEY = "tmx_source_tuv"
# The tu attributes no field holds, {"attributes": {name: value}}.
TMX_TU_KEY = "tmx_tu"
# The header attributes no field holds and its ude elements:
# {"attributes": {name: value}, "ude": [{"attributes": {...}, "maps": [{...}, ...]}, ...]}.
TMX_HEADER_KEY = "tmx_header"
# Code attribute holding a TMX code's whole content as XML when it holds elements (``sub``).
TMX_CONTENT_KEY = "movra.tmx.content"
# A TMX note's own attributes (a comment extension), {name: value}.
TMX_ATTRIBUTES_KEY = "tmx_attributes"

# The target's XLIFF segment markers (mrk mtype="seg") in TMX: a prop of the target tuv
# holding [[offset, codes before it at that offset, "open" or "close", pair, attributes], ...].
TMX_SEGMENT_MARKERS_PROP = "x-xliff-seg-mrk"

# XLIFF inline elements TMX has none of, written as TMX's own: a prop of the tuv holds,
# for each code of its segment in order, [element name, attributes] or null.
TMX_CODE_FORMS_PROP = "x-xliff-codes"
XLIFF_ONLY_CODES = frozenset({"g", "x", "bx", "ex"})

# XLIFF 1.2 unit attributes kept in TMX unit props: prop type to unit extension key.
XLIFF_UNIT_PROPS: dict[str, str] = {
    "x-xliff-translate": "translate",
    "x-xliff-resname": "resname",
    "x-xliff-restype": "xliff_restype",
    "x-xliff-space": "space",
    "x-xliff-seg-source": "xliff_seg_source",
}

# PO entry data in XLIFF 1.2 `context` elements: context type to unit extension key.
PO_CONTEXT_TYPES: dict[str, str] = {
    "x-po-msgid": "po_msgid",
    "x-po-msgctxt": "po_msgctxt",
    "x-po-msgid-plural": "po_msgid_plural",
    "x-po-plural-index": "gettext_index",
    "x-po-entry-index": "po_entry_index",
    "x-po-flags": "flags",
    "x-po-references": "references",
    "x-po-previous": "po_previous",
}

# A unit's PO references in XLIFF 1.2: one context-group of this purpose per reference,
# holding these context types (the line when it has one).
LOCATION_PURPOSE = "location"
LOCATION_FILE = "sourcefile"
LOCATION_LINE = "linenumber"


def location_items(references: str) -> list[tuple[str, str]] | None:
    """A unit's ``references`` text as the location groups that read back as it: its
    ", "-separated items, each (path, line) when it ends in ":" and digits after a path,
    else (item, ""); None when an item is empty (the text then travels whole)."""
    items = []
    for item in references.split(", "):
        if not item:
            return None
        path, colon, line = item.rpartition(":")
        if colon and path and line and line.isascii() and line.isdigit():
            items.append((path, line))
        else:
            items.append((item, ""))
    return items


def location_group_name(unit_id: str, number: int) -> str:
    """The name of a unit's ``number``-th location group: unique in a file, as unit ids are."""
    return f"po-reference-{unit_id}-{number}"


# XLIFF 1.2 target states as read (lower-cased) and the state each status writes.
V1_STATES: dict[str, TranslationStatus] = {
    "final": TranslationStatus.APPROVED,
    "signed-off": TranslationStatus.APPROVED,
    "translated": TranslationStatus.TRANSLATED,
    "needs-review-translation": TranslationStatus.REVIEWED,
    "needs-review-adaptation": TranslationStatus.REVIEWED,
    "needs-review-l10n": TranslationStatus.REVIEWED,
    "new": TranslationStatus.NEW,
    "needs-translation": TranslationStatus.NEW,
    "needs-adaptation": TranslationStatus.NEW,
    "needs-l10n": TranslationStatus.NEW,
}

WRITTEN_STATES: dict[TranslationStatus, str] = {
    TranslationStatus.APPROVED: "final",
    TranslationStatus.REVIEWED: "needs-review-l10n",
    TranslationStatus.TRANSLATED: "translated",
    TranslationStatus.NEW: "new",
    TranslationStatus.DRAFT: "needs-translation",
    TranslationStatus.REJECTED: "needs-translation",
}

_BAD_JSON = "extension {key!r} must hold a JSON list, got {value!r}"
_BAD_OBJECT = "extension {key!r} holds a malformed entry: {value!r}"


def read_state(state: str, approved: bool) -> TranslationStatus:
    """The status a target's XLIFF 1.2 ``state`` reads as; ``approved="yes"`` approves it."""
    if approved:
        return TranslationStatus.APPROVED
    return V1_STATES.get(state.lower(), TranslationStatus.UNKNOWN)


def dump_json(value: Any) -> str:
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"))


def load_json_list(extensions: Mapping[str, Any], key: str) -> list[Any] | None:
    """The JSON list stored under ``key``, or None when the key is absent."""
    text = extensions.get(key)
    if text is None:
        return None
    value = _loaded(text)
    if not isinstance(value, list):
        raise ValueError(_BAD_JSON.format(key=key, value=text))
    return value


def load_json_object(text: object, key: str) -> dict[str, Any]:
    """The JSON object kept under ``key`` (its text); empty when there is none."""
    if text is None:
        return {}
    value = _loaded(text)
    if not isinstance(value, dict):
        raise ValueError(_BAD_OBJECT.format(key=key, value=text))
    return value


def _loaded(text: object) -> Any:
    try:
        return json.loads(text) if isinstance(text, str) else None
    except (ValueError, RecursionError):
        return None
