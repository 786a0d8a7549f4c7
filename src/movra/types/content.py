"""Rich inline content: typed inline codes, conversion from stored tags, rendering by dialect."""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping, Sequence
from typing import Any

from movra.compat import StrEnum, field, record
from movra.data.structure import CodePart, SegmentPart, TextPart
from movra.data.tag_types import TieData, TieType

__all__ = [
    "ConversionDiagnostic",
    "ConversionOutcome",
    "ConversionReport",
    "InlineCode",
    "InlineCodeKind",
    "InlineSemantic",
    "NativeCode",
    "Segment",
    "TagAttribute",
    "TagIntegrityError",
    "TagSyntax",
    "UnsupportedTagPolicy",
    "iter_rendered",
    "legacy_parts_match_text",
    "render_segment",
    "segment_from_legacy",
]


class TagSyntax(StrEnum):
    """Inline-markup dialect of a unit's tags."""

    NATIVE = "native"
    """The dialect the segment was read in; rendering writes the ``native_syntax`` it is
    given."""
    HTML = "html"
    """HTML inline elements."""
    XLIFF_12 = "xliff-1.2"
    """XLIFF 1.2 inline elements (``bpt``, ``ept``, ``ph``)."""
    XLIFF_20 = "xliff-2.0"
    """XLIFF 2.0 inline elements (``sc``, ``ec``, ``ph``)."""
    XLIFF_21 = "xliff-2.1"
    """XLIFF 2.1 inline elements, written as for XLIFF 2.0."""
    TMX_14 = "tmx-1.4"
    """TMX 1.4 inline elements (``bpt``, ``ept``, ``ph``)."""
    IDML = "idml"
    """IDML character style ranges."""
    DOCX = "docx"
    """Word (DOCX) runs; only a code read from DOCX, written as its payload; any other
    code goes by the `UnsupportedTagPolicy`."""
    PPTX = "pptx"
    """PowerPoint (PPTX) runs; only a code read from PPTX, written as its payload; any
    other code goes by the `UnsupportedTagPolicy`."""


class InlineCodeKind(StrEnum):
    """A code's place in the text."""

    OPEN = "open"
    """The opening half of a pair; its closing half shares its ``pair_id``."""
    CLOSE = "close"
    """The closing half of a pair."""
    STANDALONE = "standalone"
    """A code on its own, enclosing nothing."""
    ISOLATED_OPEN = "isolated-open"
    """An opening code whose closing half lies outside the segment; never made by a
    reader, and not counted as a pair half by `Segment.validate`."""
    ISOLATED_CLOSE = "isolated-close"
    """A closing code whose opening half lies outside the segment; as `ISOLATED_OPEN`."""
    ANNOTATION_OPEN = "annotation-open"
    """The start of an annotated span; never made by a reader."""
    ANNOTATION_CLOSE = "annotation-close"
    """The end of an annotated span; never made by a reader."""


class InlineSemantic(StrEnum):
    """What a code means to a renderer."""

    GENERIC = "generic"
    """No particular meaning; rendered from the code's own name."""
    EMPHASIS = "emphasis"
    """Emphasis (``i``, ``em``); HTML ``<em>``."""
    STRONG = "strong"
    """Strong importance (``b``, ``strong``); HTML ``<strong>``."""
    LINK = "link"
    """A link (``a``); HTML ``<a>``."""
    LINE_BREAK = "line-break"
    """A line break (``br``); HTML ``<br>``."""
    IMAGE = "image"
    """An image (``img``); HTML ``<img>``."""
    VARIABLE = "variable"
    """A variable (``var``); HTML ``<var>``."""
    ANNOTATION = "annotation"
    """An annotation; never made by a reader, no fixed HTML name."""


class UnsupportedTagPolicy(StrEnum):
    """What rendering does with a code the destination dialect cannot hold."""

    ERROR = "error"
    """Raise `TagIntegrityError` naming the code (the default)."""
    PLACEHOLDER = "placeholder"
    """Write the escaped placeholder ``&lt;movra-code id="ID"/&gt;`` in the code's place."""
    DROP = "drop"
    """Leave the code out."""


class ConversionOutcome(StrEnum):
    """Fate of one code in a conversion."""

    EXACT = "exact"
    """The code was kept exactly."""
    PLACEHOLDER = "placeholder"
    """The code was replaced by a placeholder."""
    DROPPED = "dropped"
    """The code was left out."""


class TagIntegrityError(ValueError):
    """Inline codes and the parts that refer to them disagree, or a code cannot be rendered."""


@record(frozen=True)
class TagAttribute:
    """One attribute of a code's native element."""

    namespace: str | None
    """The attribute's namespace, or None."""
    name: str
    """The attribute's name."""
    value: str
    """The attribute's value."""


@record(frozen=True)
class NativeCode:
    """The form a code has in its source dialect."""

    syntax: TagSyntax
    """The dialect of this native form."""
    name: str
    """The element or tag name in that dialect."""
    namespace: str | None = None
    """The element's namespace, or None."""
    attributes: tuple[TagAttribute, ...] = ()
    """The element's attributes, in source order."""
    payload: str | None = None
    """The code's markup as it stood in the source, or None; rendering into the same
    dialect writes it unchanged."""
    equivalent_text: str | None = None
    """The plain text that stands for the code where plain text is wanted (XLIFF
    "equiv-text"), or None."""


@record(frozen=True)
class InlineCode:
    """One inline code of a segment."""

    id: str
    """The code's identifier."""
    kind: InlineCodeKind
    """The code's place in the text."""
    semantic: InlineSemantic
    """What the code means to a renderer."""
    pair_id: str | None
    """The identifier the opening and closing half of one pair share; None for an unpaired
    code."""
    alignment_id: str | None
    """The alignment identifier the source markup gave the code (XLIFF "xid", TMX "i"),
    or None."""
    text_offset: int
    """The code's position as the reader recorded it (`TieData.position`)."""
    order: int
    """The code's ordinal as the reader recorded it (`TieData.order`)."""
    native: NativeCode
    """The form the code has in its source dialect."""


@record(frozen=True)
class ConversionDiagnostic:
    """What happened to one code in a conversion. No operation of the library makes one:
    it is vocabulary for callers that convert segments themselves."""

    code_id: str
    """The id of the code concerned."""
    source_syntax: TagSyntax
    """The dialect converted from."""
    destination_syntax: TagSyntax
    """The dialect converted to."""
    outcome: ConversionOutcome
    """What happened to the code."""
    message: str
    """A human-readable explanation."""


@record(frozen=True)
class ConversionReport:
    """The diagnostics of one conversion. No operation of the library makes one: it is
    vocabulary for callers that convert segments themselves."""

    diagnostics: tuple[ConversionDiagnostic, ...] = ()
    """One diagnostic per code that was not carried over as it stood."""

    @property
    def is_exact(self) -> bool:
        """True when there are no diagnostics (whatever their outcomes)."""
        return not self.diagnostics


@record
class Segment:
    """A tagged text: parts in text order and the inline codes they refer to."""

    parts: list[SegmentPart] = field(default_factory=list)
    """`TextPart` and `CodePart` values in text order; each code part's ``ref`` is a key
    of ``codes``."""
    codes: dict[str, InlineCode] = field(default_factory=dict)
    """The codes by the reference the parts use (which need not be the code's ``id``),
    in insertion order."""

    @property
    def plain_text(self) -> str:
        """The text, with each code's equivalent text in its place."""
        codes = self.codes
        out: list[str] = []
        for part in self.parts:
            if isinstance(part, TextPart):
                out.append(part.value)
            elif isinstance(part, CodePart):
                code = codes.get(part.ref)
                if code is not None and code.native.equivalent_text is not None:
                    out.append(code.native.equivalent_text)
        return "".join(out)

    def validate(self) -> None:
        """Check that parts and codes agree; change nothing.

        Raises
        ------
        TagIntegrityError
            On the first rule broken: a reference used twice, a reference to no code, a
            code no part refers to (all such keys named, sorted), or a pair id carried only
            by opening or only by closing codes.
        """
        codes = self.codes
        seen: set[str] = set()
        pair_kinds: dict[str, set[InlineCodeKind]] = {}
        for part in self.parts:
            if not isinstance(part, CodePart):
                continue
            ref = part.ref
            if ref in seen:
                raise TagIntegrityError(f"Inline code {ref!r} is referenced more than once")
            if ref not in codes:
                raise TagIntegrityError(f"Inline code reference {ref!r} is dangling")
            code = codes[ref]
            seen.add(ref)
            if code.pair_id is not None:
                pair_kinds.setdefault(code.pair_id, set()).add(code.kind)
        unreferenced = [key for key in codes if key not in seen]
        if unreferenced:
            raise TagIntegrityError(
                "Inline codes are not referenced by parts: " + ", ".join(sorted(unreferenced))
            )
        for pair_id, kinds in pair_kinds.items():
            if kinds == {InlineCodeKind.OPEN} or kinds == {InlineCodeKind.CLOSE}:
                raise TagIntegrityError(f"Inline pair {pair_id!r} is incomplete")


# ---------------------------------------------------------------------------
# Conversion from stored parts and tag maps

_TOKEN_KEY = "movra.placeholder.token"
_PLACEHOLDER_PREFIX = "movra.placeholder."


def _check_legacy_args(text: object, tag_map: object, *, optional_map: bool) -> None:
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if not isinstance(tag_map, Mapping) and not (optional_map and tag_map is None):
        expected = "a mapping or None" if optional_map else "a mapping"
        raise TypeError(f"tag_map must be {expected}, not {type(tag_map).__name__}")


def legacy_parts_match_text(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData] | None = None
) -> bool:
    """Whether stored parts still describe ``text``.

    Parameters
    ----------
    text : str
        The side's text (a unit's ``source`` or ``target``).
    parts : sequence of TextPart or CodePart
        The side's parts (`Tags.source_parts`, `Tags.target_parts`, `TargetTags.parts`).
    tag_map : mapping of str to TieData or None, default None
        The side's tag map; each code part counts as the "movra.placeholder.token"
        attribute of its tag, and with None, or for a tag without one, as nothing.

    Returns
    -------
    bool
        True when the text parts with those tokens joined give exactly ``text``.

    Raises
    ------
    TypeError
        ``text`` is no str, or ``tag_map`` no mapping and not None.
    """
    _check_legacy_args(text, tag_map, optional_map=True)
    return _parts_match_text(text, parts, tag_map)


def _parts_match_text(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData] | None
) -> bool:
    out: list[str] = []
    for part in parts:
        if isinstance(part, TextPart):
            out.append(part.value)
        elif isinstance(part, CodePart) and tag_map is not None:
            tie = tag_map.get(part.ref)
            if tie is not None:
                token = tie.attributes.get(_TOKEN_KEY)
                if token is not None:
                    out.append(token)
    return "".join(out) == text


def _kind(tie_type: TieType) -> InlineCodeKind:
    value = str.__str__(tie_type)
    if value.endswith(".open"):
        return InlineCodeKind.OPEN
    if value.endswith(".close"):
        return InlineCodeKind.CLOSE
    return InlineCodeKind.STANDALONE


_KINDS = {tie_type: _kind(tie_type) for tie_type in TieType}


def _semantic(tie_type: TieType) -> InlineSemantic:
    value = str.__str__(tie_type)
    if value.startswith(("b.", "strong.")):
        return InlineSemantic.STRONG
    if value.startswith(("i.", "em.")):
        return InlineSemantic.EMPHASIS
    if value.startswith("a."):
        return InlineSemantic.LINK
    if tie_type is TieType.BR:
        return InlineSemantic.LINE_BREAK
    if tie_type is TieType.IMG:
        return InlineSemantic.IMAGE
    if value.startswith("var."):
        return InlineSemantic.VARIABLE
    return InlineSemantic.GENERIC


def _default_name(tie_type: TieType) -> str:
    value = str.__str__(tie_type)
    if "." in value:
        return value.split(".", 1)[0]
    return "ph"


_XLIFF_SYNTAXES = frozenset({TagSyntax.XLIFF_12, TagSyntax.XLIFF_20, TagSyntax.XLIFF_21})
_XLIFF_CONTAINER_NAMES = frozenset({"g", "mrk", "pc", "sub"})
_XLIFF_CODE_NAMES = frozenset(
    {"bpt", "bx", "cp", "ec", "em", "ept", "ex", "it", "ph", "sc", "sm", "ut", "x"}
)
_NAMESPACE_BLOCK = "movra:xml-namespaces\n"
_XLIFF_NAMESPACE_PREFIX = "urn:oasis:names:tc:xliff:document:"


def _xliff_container_code(code: TieData) -> bool:
    """True for the opening or closing code of an XLIFF element that wraps segment text.

    The reader keeps such an element's leading text as the code's original text; that
    text is part of the segment, not markup of the code.
    """
    name = code.original_name or ""
    prefix, _, local = name.rpartition(":")
    if local in _XLIFF_CONTAINER_NAMES:
        return True
    if _kind(code.type) is InlineCodeKind.STANDALONE:
        return False
    if prefix and code.attribute_data.startswith(_NAMESPACE_BLOCK):
        uri = ""
        for line in code.attribute_data[len(_NAMESPACE_BLOCK) :].splitlines():
            bound, _, value = line.partition("=")
            if bound == prefix and value:
                uri = value
        if uri and not uri.startswith(_XLIFF_NAMESPACE_PREFIX):
            return True
    return local not in _XLIFF_CODE_NAMES


def _inline_code(code: TieData, syntax: TagSyntax) -> InlineCode:
    attributes = code.attributes
    payload = code.original_text
    if payload is not None and syntax in _XLIFF_SYNTAXES and _xliff_container_code(code):
        payload = None
    xid = attributes.get("xid")
    if xid:
        alignment_id = xid
    elif "i" in attributes:
        alignment_id = attributes["i"]
    else:
        alignment_id = None
    native = NativeCode(
        syntax=syntax,
        name=code.original_name if code.original_name else _default_name(code.type),
        namespace=None,
        attributes=tuple(
            TagAttribute(None, key, value)
            for key, value in attributes.items()
            if not key.startswith(_PLACEHOLDER_PREFIX)
        ),
        payload=payload,
        equivalent_text=attributes.get("equiv-text"),
    )
    return InlineCode(
        id=code.id,
        kind=_kind(code.type),
        semantic=_semantic(code.type),
        pair_id=code.pair_id,
        alignment_id=alignment_id,
        text_offset=code.position,
        order=code.order,
        native=native,
    )


def segment_from_legacy(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData], *, syntax: TagSyntax
) -> Segment:
    """Convert a side's text, parts and tag map into a validated segment.

    Parameters
    ----------
    text : str
        The side's text.
    parts : sequence of TextPart or CodePart
        The side's parts. Parts that are empty or no longer reproduce ``text`` (see
        `legacy_parts_match_text`) give a segment of plain text: one `TextPart` of
        ``text``, or no part for "".
    tag_map : mapping of str to TieData
        The side's tag map; each entry becomes an `InlineCode` under the same key.
    syntax : TagSyntax
        Keyword only: the dialect the tags came from, recorded as each code's
        `NativeCode.syntax` (XLIFF container elements then keep no payload).

    Returns
    -------
    Segment
        A segment that passes `Segment.validate`.

    Raises
    ------
    TypeError
        ``text`` is no str, ``tag_map`` no mapping or ``syntax`` no `TagSyntax`.
    TagIntegrityError
        The parts and the tag map disagree, as `Segment.validate` reports it.
    """
    if syntax.__class__ is not TagSyntax:
        _check_legacy_args(text, tag_map, optional_map=False)
        raise TypeError(f"syntax must be a TagSyntax, not {type(syntax).__name__}")
    checked = _checked_legacy_parts(text, parts, tag_map)
    if checked is None:
        return Segment([TextPart(text)] if text else [], {})
    return Segment(checked, {ref: _inline_code(tie, syntax) for ref, tie in tag_map.items()})


def _checked_legacy_parts(
    text: str, parts: Sequence[Any], tag_map: Mapping[str, TieData]
) -> list[SegmentPart] | None:
    """The parts `segment_from_legacy` keeps (none: the segment is plain text), checked as
    `Segment.validate` checks them, without making the codes."""
    _check_legacy_args(text, tag_map, optional_map=False)
    if not parts or not _parts_match_text(text, parts, tag_map):
        return None
    seen: set[str] = set()
    pair_kinds: dict[str, set[InlineCodeKind]] = {}
    for part in parts:
        if not isinstance(part, CodePart):
            continue
        ref = part.ref
        if ref in seen:
            raise TagIntegrityError(f"Inline code {ref!r} is referenced more than once")
        tie = tag_map.get(ref)
        if tie is None:
            raise TagIntegrityError(f"Inline code reference {ref!r} is dangling")
        seen.add(ref)
        if tie.pair_id is not None:
            kind = _KINDS.get(tie.type)
            pair_kinds.setdefault(tie.pair_id, set()).add(
                kind if kind is not None else _kind(tie.type)
            )
    unreferenced = [key for key in tag_map if key not in seen]
    if unreferenced:
        raise TagIntegrityError(
            "Inline codes are not referenced by parts: " + ", ".join(sorted(unreferenced))
        )
    for pair_id, kinds in pair_kinds.items():
        if kinds == {InlineCodeKind.OPEN} or kinds == {InlineCodeKind.CLOSE}:
            raise TagIntegrityError(f"Inline pair {pair_id!r} is incomplete")
    return list(parts)


# ---------------------------------------------------------------------------
# Rendering

_ESCAPING = frozenset(
    {
        TagSyntax.HTML,
        TagSyntax.TMX_14,
        TagSyntax.XLIFF_12,
        TagSyntax.XLIFF_20,
        TagSyntax.XLIFF_21,
        TagSyntax.DOCX,
        TagSyntax.PPTX,
    }
)
_TEXT_ESCAPES = str.maketrans({"&": "&amp;", "<": "&lt;", ">": "&gt;"})
_ATTR_ESCAPES = str.maketrans(
    {"&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#x27;"}
)
_SEMANTIC_HTML = {
    InlineSemantic.STRONG: "strong",
    InlineSemantic.EMPHASIS: "em",
    InlineSemantic.LINK: "a",
    InlineSemantic.LINE_BREAK: "br",
    InlineSemantic.IMAGE: "img",
    InlineSemantic.VARIABLE: "var",
}
_INTERCHANGE_NAMES = frozenset({"bpt", "bx", "ec", "ept", "ex", "it", "ph", "sc", "ut", "x"})
_TAG_NAME = re.compile(r"\s*</?([A-Za-z][A-Za-z0-9:-]*)[^>]*>\s*")
_HTML_WHITELIST = frozenset(
    {
        "abbr",
        "acronym",
        "b",
        "bdi",
        "bdo",
        "big",
        "button",
        "cite",
        "code",
        "data",
        "del",
        "dfn",
        "embed",
        "font",
        "i",
        "input",
        "ins",
        "kbd",
        "label",
        "mark",
        "meter",
        "nobr",
        "output",
        "progress",
        "q",
        "rp",
        "rt",
        "ruby",
        "s",
        "samp",
        "small",
        "span",
        "strike",
        "sub",
        "sup",
        "time",
        "tt",
        "u",
        "wbr",
    }
)
_UNSAFE_URL_PREFIXES = ("javascript:", "vbscript:", "data:text/html")
# Attributes whose value a browser follows or loads as a URL.
_URL_ATTRIBUTES = frozenset(
    (
        "href",
        "src",
        "action",
        "formaction",
        "cite",
        "longdesc",
        "poster",
        "background",
        "data",
        "codebase",
        "manifest",
        "dynsrc",
        "lowsrc",
        "usemap",
        "xlink:href",
    )
)
# Attributes that hold a list of URLs.
_URL_LIST_ATTRIBUTES = frozenset(("srcset", "imagesrcset", "ping"))
_URL_LIST_SEPARATOR = re.compile(r"[,\s]+")
# Unicode White_Space and the C0 controls and DEL, which browsers strip from URLs.
_URL_SPACE = re.compile("[\x00-\x20\x7f\x85\xa0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]")
# Anything else could close the name and start another attribute.
_HTML_ATTRIBUTE_NAME = re.compile(r"[a-z_:][-a-z0-9_:.]*")


def _escape_attr(value: str) -> str:
    return value.translate(_ATTR_ESCAPES)


def _escape_text(value: str, syntax: TagSyntax) -> str:
    if syntax in _ESCAPING:
        return value.translate(_TEXT_ESCAPES)
    return value


def _unsafe_url(value: str) -> bool:
    return _URL_SPACE.sub("", value.lower()).startswith(_UNSAFE_URL_PREFIXES)


def _html_attributes(attributes: Sequence[Any]) -> str:
    out: list[str] = []
    for attribute in attributes:
        name = attribute.name.lower()
        if _HTML_ATTRIBUTE_NAME.fullmatch(name) is None:
            continue
        if name.startswith("on") or name == "style" or name.startswith("xmlns"):
            continue
        if name in _URL_ATTRIBUTES and _unsafe_url(attribute.value):
            continue
        if name in _URL_LIST_ATTRIBUTES and any(
            _unsafe_url(url)
            for url in (attribute.value, *_URL_LIST_SEPARATOR.split(attribute.value))
        ):
            continue
        out.append(f' {_escape_attr(name)}="{_escape_attr(attribute.value)}"')
    return "".join(out)


def _safe_html_name(code: InlineCode) -> str:
    name = code.native.name.lower()
    if code.native.syntax is TagSyntax.HTML and name in _HTML_WHITELIST:
        # An element read from a page keeps its own name: b stays b, i stays i.
        return name
    fixed = _SEMANTIC_HTML.get(code.semantic)
    if fixed is not None:
        return fixed
    if name in _INTERCHANGE_NAMES:
        match = _TAG_NAME.fullmatch(code.native.payload or "")
        if match is not None:
            name = match.group(1).lower()
    return name if name in _HTML_WHITELIST else ""


def _xml_attributes(code: InlineCode) -> str:
    out = [f' id="{_escape_attr(code.id)}"']
    if code.pair_id is not None:
        out.append(f' rid="{_escape_attr(code.pair_id)}"')
    if code.native.equivalent_text is not None:
        out.append(f' equiv-text="{_escape_attr(code.native.equivalent_text)}"')
    return "".join(out)


def _unsupported(code: InlineCode, syntax: TagSyntax, policy: UnsupportedTagPolicy) -> str:
    if policy is UnsupportedTagPolicy.DROP:
        return ""
    if policy is UnsupportedTagPolicy.PLACEHOLDER:
        return f'&lt;movra-code id="{_escape_attr(code.id)}"/&gt;'
    raise TagIntegrityError(
        f"Inline code {code.id!r} ({code.native.name!r}) cannot be represented as {syntax}"
    )


def _render_html(code: InlineCode, policy: UnsupportedTagPolicy) -> str:
    name = _safe_html_name(code)
    if not name:
        return _unsupported(code, TagSyntax.HTML, policy)
    if code.kind is InlineCodeKind.CLOSE:
        return f"</{name}>"
    attributes = (
        _html_attributes(code.native.attributes) if code.native.syntax is TagSyntax.HTML else ""
    )
    return f"<{name}{attributes}>"


def _render_tmx(code: InlineCode) -> str:
    payload = code.native.payload
    body = payload.translate(_TEXT_ESCAPES) if payload else ""
    kind = code.kind
    if kind is InlineCodeKind.OPEN:
        element = "bpt"
    elif kind is InlineCodeKind.CLOSE:
        element = "ept"
    else:
        element = "ph"
    return f"<{element}{_xml_attributes(code)}>{body}</{element}>"


def _render_xliff_12(code: InlineCode) -> str:
    return _render_tmx(code)


def _render_xliff_2(code: InlineCode) -> str:
    kind = code.kind
    if kind is InlineCodeKind.OPEN:
        element = "sc"
    elif kind is InlineCodeKind.CLOSE:
        element = "ec"
    else:
        element = "ph"
    return f"<{element}{_xml_attributes(code)}/>"


def _render_idml(code: InlineCode) -> str:
    kind = code.kind
    if kind is InlineCodeKind.CLOSE:
        return "</CharacterStyleRange>"
    style = "".join(
        f' {_escape_attr(a.name)}="{_escape_attr(a.value)}"'
        for a in code.native.attributes
        if a.name == "style"
    )
    if kind is InlineCodeKind.STANDALONE:
        return f"<CharacterStyleRange{style}/>"
    return f"<CharacterStyleRange{style}>"


def _render_code(
    code: InlineCode, syntax: TagSyntax, unsupported_tags: UnsupportedTagPolicy
) -> str:
    native = code.native
    if native.syntax is syntax and native.payload is not None:
        return native.payload
    if syntax is TagSyntax.HTML:
        return _render_html(code, unsupported_tags)
    if syntax is TagSyntax.TMX_14:
        return _render_tmx(code)
    if syntax is TagSyntax.XLIFF_12:
        return _render_xliff_12(code)
    if syntax is TagSyntax.XLIFF_20 or syntax is TagSyntax.XLIFF_21:
        return _render_xliff_2(code)
    if syntax is TagSyntax.IDML:
        return _render_idml(code)
    return _unsupported(code, syntax, unsupported_tags)


def _check_render_args(
    segment: object, syntax: object, unsupported_tags: object, native_syntax: object
) -> None:
    if segment.__class__ is not Segment:
        raise TypeError(f"segment must be a Segment, not {type(segment).__name__}")
    if syntax.__class__ is not TagSyntax:
        raise TypeError(f"syntax must be a TagSyntax, not {type(syntax).__name__}")
    if native_syntax.__class__ is not TagSyntax:
        raise TypeError(f"native_syntax must be a TagSyntax, not {type(native_syntax).__name__}")
    if unsupported_tags.__class__ is not UnsupportedTagPolicy:
        raise TypeError(
            f"unsupported_tags must be an UnsupportedTagPolicy, not {type(unsupported_tags).__name__}"
        )


def _rendered(
    segment: Segment,
    syntax: TagSyntax,
    unsupported_tags: UnsupportedTagPolicy,
    native_syntax: TagSyntax,
) -> Iterator[str]:
    segment.validate()
    destination = native_syntax if syntax is TagSyntax.NATIVE else syntax
    codes = segment.codes
    for part in segment.parts:
        if isinstance(part, CodePart):
            yield _render_code(codes[part.ref], destination, unsupported_tags)
        else:
            yield _escape_text(part.value, destination)


def iter_rendered(
    segment: Segment,
    syntax: TagSyntax,
    *,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    native_syntax: TagSyntax,
) -> Iterator[str]:
    """One rendered piece per part of ``segment``, produced as they are requested.

    The parameters are those of `render_segment`; nothing is checked against the
    segment, nor rendered, before the first piece is requested.

    Parameters
    ----------
    segment : Segment
        The segment to render.
    syntax : TagSyntax
        The dialect to write.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what to do with a code the dialect cannot hold.
    native_syntax : TagSyntax
        Keyword only, required: the dialect `TagSyntax.NATIVE` stands for.

    Returns
    -------
    iterator of str
        Exactly one piece (perhaps "") per element of ``segment.parts``, in order.

    Raises
    ------
    TypeError
        An argument of the wrong kind, at the call.
    TagIntegrityError
        From the first piece on: the segment fails `Segment.validate`, or a code cannot be
        written under `UnsupportedTagPolicy.ERROR`.
    """
    _check_render_args(segment, syntax, unsupported_tags, native_syntax)
    return _rendered(segment, syntax, unsupported_tags, native_syntax)


def render_segment(
    segment: Segment,
    syntax: TagSyntax,
    *,
    unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
    native_syntax: TagSyntax,
) -> str:
    """``segment`` written in the dialect ``syntax``.

    Text runs are escaped (``&``, ``<``, ``>``) for HTML, TMX and XLIFF and written as
    they are otherwise. A code read in the same dialect is written as its own markup;
    otherwise HTML gets an element of a safe inline name (event handlers, styles and
    script URLs dropped), TMX and XLIFF 1.2 ``bpt``/``ept``/``ph``, XLIFF 2
    ``sc``/``ec``/``ph``, IDML a character style range.

    Parameters
    ----------
    segment : Segment
        The segment to render; it is validated first.
    syntax : TagSyntax
        The dialect to write; `TagSyntax.NATIVE` writes ``native_syntax``.
    unsupported_tags : UnsupportedTagPolicy, default UnsupportedTagPolicy.ERROR
        Keyword only: what to do with a code the dialect cannot hold (an HTML code of no
        safe name, a DOCX or PPTX code from elsewhere).
    native_syntax : TagSyntax
        Keyword only, required: the dialect `TagSyntax.NATIVE` stands for, normally the
        one the segment was read in.

    Returns
    -------
    str
        The pieces `iter_rendered` gives, joined.

    Raises
    ------
    TypeError
        An argument of the wrong kind.
    TagIntegrityError
        The segment fails `Segment.validate`, or a code cannot be written under
        `UnsupportedTagPolicy.ERROR` (the message names the code and the dialect).
    """
    return "".join(
        iter_rendered(
            segment, syntax, unsupported_tags=unsupported_tags, native_syntax=native_syntax
        )
    )
