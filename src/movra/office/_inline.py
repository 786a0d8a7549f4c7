"""Inline codes of DOCX and PPTX paragraphs, shared by the reader and the rewriter.

A paragraph is read as a list of pieces: texts, each with the run properties and
the hyperlink it sits in, and the elements that read as one code of their own
(tab, break, field, note and comment reference, drawing, symbol). The unit's codes
follow from the pieces: a pair around each run group whose properties differ from
the paragraph's base run properties (those of the most text), a pair around each
hyperlink, one code for each of the other elements. A tab or break code stays in
the text as its character too, right after the code, so the unit's text is the
text the paragraph always read as.

Code ids count the paragraph's codes from "t0" in order; the rewriter walks the
source paragraph again with the same functions and finds each code by its id.
"""

from __future__ import annotations

import re
from collections.abc import Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any

from movra.compat import record
from movra.data.structure import CodePart, SegmentPart, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.office import _walks
from movra.parsers.text_markup import _unescaped

if TYPE_CHECKING:
    from lxml import etree
    from lxml.etree import _Element
else:
    from movra.parsers.tmx.xml_utils import etree

WORD_NS = _walks.WORD_NS
DRAWING_NS = _walks.DRAWING_NS
_REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"

_W = f"{{{WORD_NS}}}"
_A = f"{{{DRAWING_NS}}}"
_W_P, _W_R, _W_T, _W_RPR = _W + "p", _W + "r", _W + "t", _W + "rPr"
_W_HYPERLINK, _W_FLD_SIMPLE, _W_FLD_CHAR = _W + "hyperlink", _W + "fldSimple", _W + "fldChar"
_W_FLD_CHAR_TYPE = _W + "fldCharType"
_A_R, _A_BR, _A_FLD, _A_T, _A_RPR = _A + "r", _A + "br", _A + "fld", _A + "t", _A + "rPr"
_A_HLINK = _A + "hlinkClick"

# Run children that are one code each, by local name, with the character the
# paragraph's text holds for them.
_DOCX_CODES = {
    "tab": ("tab", "\t"),
    "ptab": ("tab", "\t"),
    "br": ("br", "\n"),
    "cr": ("br", "\n"),
    "sym": ("sym", ""),
    "footnoteReference": ("ref", ""),
    "endnoteReference": ("ref", ""),
    "commentReference": ("ref", ""),
    "footnoteRef": ("ref", ""),
    "endnoteRef": ("ref", ""),
    "annotationRef": ("ref", ""),
    "drawing": ("drawing", ""),
    "pict": ("drawing", ""),
    "object": ("drawing", ""),
    "AlternateContent": ("drawing", ""),
}
# Paragraph content that is neither text nor a code: left where it stands.
_DOCX_SKIPPED = frozenset({"pPr", "rPr", "oMath", "oMathPara", "p"})
# Run properties that say nothing about how the text looks.
_DOCX_IGNORED_PROPERTIES = frozenset({"lang", "noProof", "rPrChange"})
_PPTX_IGNORED_ATTRIBUTES = frozenset({"dirty", "err", "smtClean", "smtId", "lang", "noProof"})
_PPTX_LINK_PROPERTIES = frozenset({"hlinkClick", "hlinkMouseOver"})

# Codes that a plain text carries as its characters.
CHARACTER_CODES = frozenset({"tab", "br"})


@record
class _Piece:
    """A text of one run, or one code's elements.

    ``name`` is empty for a text; ``link`` is the hyperlink (DOCX w:hyperlink,
    PPTX a:hlinkClick) the piece is in, ``link_key`` what tells two links apart.
    """

    name: str
    text: str
    run: Any
    props: Any
    props_key: str
    link: Any
    link_key: Any
    elements: list[Any]


@record
class InlineCode:
    """One code of a paragraph as the rewriter needs it."""

    id: str
    kind: str  # "open", "close" or "standalone"
    name: str  # "run", "link", or the name of a code of its own
    pair: str | None
    props: Any  # run properties of a run group, or of the run an element sat in
    link: Any  # the hyperlink element of a link pair
    elements: list[Any]
    char: str  # the character the text holds after the code ("" for none)


def _key(
    props: _Element | None, ignored_children: frozenset[str], ignored_attributes: frozenset[str]
) -> str:
    if props is None:
        return ""
    if not ignored_attributes and not any(
        isinstance(child.tag, str) and _walks._local_name(child.tag) in ignored_children
        for child in props
    ):
        return etree.tostring(props, with_tail=False).decode()
    copy = etree.Element(
        props.tag,
        {k: v for k, v in props.attrib.items() if _walks._local_name(k) not in ignored_attributes},
    )
    for child in props:
        if isinstance(child.tag, str) and _walks._local_name(child.tag) not in ignored_children:
            copy.append(etree.fromstring(etree.tostring(child, with_tail=False)))
    if not len(copy) and not copy.attrib:
        # Properties of nothing but ignored settings read as none.
        return ""
    return etree.tostring(copy, with_tail=False).decode()


# ---------------------------------------------------------------------------
# DOCX


def _docx_pieces(paragraph: _Element) -> list[_Piece]:
    """The paragraph's pieces in document order; nested w:p left out."""
    return list(_iter_docx_pieces(paragraph))


def _iter_docx_pieces(paragraph: _Element) -> Iterator[_Piece]:
    """The paragraph's pieces one by one; a field's elements are added to its
    piece as the walk goes on."""
    return _visit_docx(paragraph, None, _FieldState())


class _FieldState:
    """The elements of the field being read and how deep in nested fields the walk is.

    Held apart from the walk's functions, so that no reference cycle keeps the
    pieces, and with them the parsed part, alive once the walk is left.
    """

    __slots__ = ("depth", "elements")

    def __init__(self) -> None:
        self.depth = 0
        self.elements: list[Any] = []


def _visit_docx(element: _Element, link: _Element | None, field: _FieldState) -> Iterator[_Piece]:
    for child in element:
        tag = child.tag
        if not isinstance(tag, str):
            continue
        local = _walks._local_name(tag)
        if field.depth:
            if tag == _W_R:
                yield from _visit_docx_run(child, link, field)
            else:
                field.elements.append(child)
            continue
        if tag == _W_R:
            yield from _visit_docx_run(child, link, field)
        elif tag == _W_HYPERLINK:
            yield from _visit_docx(child, child, field)
        elif tag == _W_FLD_SIMPLE:
            yield _Piece("field", "", None, None, "", link, _link_id(link), [child])
        elif local in _DOCX_SKIPPED:
            continue
        else:
            yield from _visit_docx(child, link, field)


def _visit_docx_run(run: _Element, link: _Element | None, field: _FieldState) -> Iterator[_Piece]:
    props = _walks._child(run, _W_RPR)
    props_key = _key(props, _DOCX_IGNORED_PROPERTIES, frozenset())
    for child in run:
        tag = child.tag
        if not isinstance(tag, str) or tag == _W_RPR:
            continue
        if tag == _W_FLD_CHAR:
            kind = child.get(_W_FLD_CHAR_TYPE)
            if kind == "begin":
                if not field.depth:
                    piece = _Piece("field", "", run, props, props_key, link, _link_id(link), [])
                    field.elements = piece.elements
                    yield piece
                field.depth += 1
            elif kind == "end" and field.depth:
                field.depth -= 1
                field.elements.append(child)
                continue
        if field.depth:
            field.elements.append(child)
            continue
        if tag == _W_T:
            text = _walks._element_text(child)
            yield _Piece("", text, run, props, props_key, link, _link_id(link), [child])
            continue
        local = _walks._local_name(tag)
        if local == "noBreakHyphen":
            yield _Piece("", "\u2011", run, props, props_key, link, _link_id(link), [child])
            continue
        code = _DOCX_CODES.get(local)
        if code is not None:
            yield _Piece(code[0], code[1], run, props, props_key, link, _link_id(link), [child])


def _link_id(link: _Element | None) -> Any:
    return link


# ---------------------------------------------------------------------------
# PPTX


def _pptx_pieces(paragraph: _Element, *, keys: bool = True) -> list[_Piece] | None:
    """The paragraph's pieces, or none when it holds text outside its runs.

    Without `keys` a text's ``props_key`` and ``link_key`` are left empty;
    `_pptx_looks` gives them when they are needed.
    """
    pieces: list[_Piece] = []
    for child in paragraph:
        tag = child.tag
        if not isinstance(tag, str):
            continue
        if tag == _A_R:
            props = _walks._child(child, _A_RPR)
            link = None if props is None else _walks._child(props, _A_HLINK)
            props_key, link_key = _pptx_looks(props, link) if keys else ("", None)
            for element in child.iter(_A_T):
                pieces.append(
                    _Piece(
                        "",
                        _walks._element_text(element),
                        child,
                        props,
                        props_key,
                        link,
                        link_key,
                        [element],
                    )
                )
        elif tag == _A_BR:
            props = _walks._child(child, _A_RPR)
            pieces.append(_Piece("br", "\n", None, props, "", None, None, [child]))
        elif tag == _A_FLD:
            props = _walks._child(child, _A_RPR)
            pieces.append(_Piece("field", "", None, props, "", None, None, [child]))
        elif _walks._local_name(tag) in ("pPr", "endParaRPr"):
            continue
        elif next(child.iter(_A_T, _A_BR), None) is not None:
            return None
    return pieces


def _pptx_looks(props: _Element | None, link: _Element | None) -> tuple[str, Any]:
    """The ``props_key`` and ``link_key`` of a PPTX run's text."""
    return (
        _pptx_key(props),
        None if link is None else etree.tostring(link, with_tail=False),
    )


def _pptx_key(props: _Element | None) -> str:
    """What tells two PPTX run properties apart: their tag, the attributes and the
    child elements that say how the text looks, in order; empty for none of them.

    Two properties have equal keys exactly when their copies without the ignored
    settings serialise alike; the fields are joined by a character no XML holds.
    """
    if props is None:
        return ""
    fields = [
        f"{name}={value}"
        for name, value in props.attrib.items()
        if _walks._local_name(name) not in _PPTX_IGNORED_ATTRIBUTES
    ]
    fields.extend(
        etree.tostring(child, with_tail=False).decode()
        for child in props
        if isinstance(child.tag, str) and _walks._local_name(child.tag) not in _PPTX_LINK_PROPERTIES
    )
    if not fields:
        # Properties of nothing but ignored settings read as none.
        return ""
    return "\0".join((props.tag, *fields))


# ---------------------------------------------------------------------------
# Codes


def _base_key(pieces: Sequence[_Piece]) -> str:
    """The properties that hold the most text (the first of equals)."""
    weights: dict[str, int] = {}
    for piece in pieces:
        if not piece.name and piece.text:
            weights[piece.props_key] = weights.get(piece.props_key, 0) + len(piece.text)
    if not weights:
        return ""
    best = max(weights.values())
    return next(key for key, weight in weights.items() if weight == best)


def _payload(name: str, kind: str, code_id: str) -> str:
    if kind == "close":
        return f"</{name}>"
    if kind == "open":
        return f'<{name} id="{code_id}">'
    return f'<{name} id="{code_id}"/>'


_TYPES = {
    ("link", "open"): TieType.A_OPEN,
    ("link", "close"): TieType.A_CLOSE,
    ("run", "open"): TieType.CUSTOM_OPEN,
    ("run", "close"): TieType.CUSTOM_CLOSE,
}


@record
class InlineParagraph:
    """A paragraph read with its codes: the text, the unit's parts, the codes by id."""

    text: str
    parts: list[SegmentPart]
    codes: dict[str, InlineCode]
    base: Any  # the base run properties element, or none
    pieces: list[_Piece]
    # The text elements between two codes (one region before the first code, one
    # after each code), each region cut into runs of text by the tabs and breaks
    # in it, whose characters `separators` holds.
    regions: list[list[list[Any]]]
    separators: list[list[str]]

    def tags(self) -> Tags | None:
        """The unit's tags; none without codes."""
        if not self.codes:
            return None
        tag_map: dict[str, TieData] = {}
        position = 0
        order = 0
        for part in self.parts:
            if isinstance(part, TextPart):
                position += len(part.value)
                continue
            code = self.codes[part.ref]
            tie_type = _TYPES.get((code.name, code.kind), TieType.CUSTOM_STANDALONE)
            tag_map[code.id] = TieData(
                id=code.id,
                type=tie_type,
                position=position,
                order=order,
                pair_id=code.pair,
                original_name=code.name,
                original_text=_payload(code.name, code.kind, code.id),
            )
            order += 1
        return Tags(
            source_tag_map=tag_map,
            target_tag_map={},
            source_parts=list(self.parts),
            target_parts=[],
        )

    def structural(self) -> bool:
        """Whether the paragraph has a code a plain text cannot carry."""
        return any(code.name not in CHARACTER_CODES for code in self.codes.values())


def _coded(pieces: list[_Piece]) -> InlineParagraph:
    base_key = _base_key(pieces)
    base = next(
        (p.props for p in pieces if not p.name and p.text and p.props_key == base_key), None
    )
    parts: list[SegmentPart] = []
    codes: dict[str, InlineCode] = {}
    texts: list[str] = []
    regions: list[list[list[Any]]] = [[[]]]
    separators: list[list[str]] = [[]]
    pairs = 0
    link_open: tuple[Any, InlineCode] | None = None
    run_open: tuple[str, InlineCode] | None = None

    def add(code: InlineCode) -> None:
        codes[code.id] = code
        parts.append(CodePart(code.id))
        regions.append([[]])
        separators.append([])

    def new_id() -> str:
        return f"t{len(codes)}"

    def text(value: str) -> None:
        texts.append(value)
        if parts and isinstance(parts[-1], TextPart):
            parts[-1] = TextPart(parts[-1].value + value)
        else:
            parts.append(TextPart(value))

    def close_run() -> None:
        nonlocal run_open
        if run_open is not None:
            opening = run_open[1]
            add(InlineCode(new_id(), "close", "run", opening.pair, opening.props, None, [], ""))
            run_open = None

    def close_link() -> None:
        nonlocal link_open
        close_run()
        if link_open is not None:
            opening = link_open[1]
            add(InlineCode(new_id(), "close", "link", opening.pair, None, opening.link, [], ""))
            link_open = None

    def enter_link(piece: _Piece) -> None:
        nonlocal link_open, pairs
        if (link_open[0] if link_open else None) == piece.link_key:
            return
        close_link()
        if piece.link_key is not None:
            code = InlineCode(new_id(), "open", "link", f"p{pairs}", None, piece.link, [], "")
            pairs += 1
            add(code)
            link_open = (piece.link_key, code)

    for piece in pieces:
        if not piece.name:
            if not piece.text:
                continue
            enter_link(piece)
            key = None if piece.props_key == base_key else piece.props_key
            if (run_open[0] if run_open else None) != key:
                close_run()
                if key is not None:
                    code = InlineCode(
                        new_id(), "open", "run", f"p{pairs}", piece.props, None, [], ""
                    )
                    pairs += 1
                    add(code)
                    run_open = (key, code)
            text(piece.text)
            regions[-1][-1].extend(piece.elements)
            continue
        if piece.name in CHARACTER_CODES:
            # The text carries a tab or break as its character, as it always did.
            text(piece.text)
            regions[-1].append([])
            separators[-1].append(piece.text)
            continue
        enter_link(piece)
        if run_open is not None and piece.props_key != run_open[0]:
            close_run()
        add(
            InlineCode(
                new_id(),
                "standalone",
                piece.name,
                None,
                piece.props,
                None,
                piece.elements,
                piece.text,
            )
        )
        if piece.text:
            text(piece.text)
    close_link()
    return InlineParagraph("".join(texts), parts, codes, base, pieces, regions, separators)


def plain_loses(paragraph: _Element, text: str, *, drawing: bool = False) -> bool:
    """Whether `text` written plain over the paragraph loses what lies between its
    runs: texts in different hyperlinks or with different run properties, or a code
    of its own (field, reference, drawing, symbol) between two texts.

    A plain text keeps the paragraph's tabs and breaks in place when it has the same
    ones in the same order, so each stretch between two of them is judged alone. The
    walk stops at the first loss.
    """
    if drawing:
        # A run's looks are worked out only when a second text meets it.
        found = _pptx_pieces(paragraph, keys=False)
        if not found:
            return False
        pieces: Iterator[_Piece] = iter(found)
        looks_of = _pptx_piece_looks
    else:
        pieces = _iter_docx_pieces(paragraph)
        looks_of = _piece_looks
    read: list[_Piece] = []
    apart: bool | None = None
    first: _Piece | None = None  # the first text of the stretch
    looks: tuple[str, Any] | None = None  # and its looks, once worked out
    between = False
    index = 0
    while True:
        if index == len(read):
            piece = next(pieces, None)
            if piece is None:
                return False
            read.append(piece)
        piece = read[index]
        index += 1
        if not piece.name:
            if not piece.text:
                continue
            if first is None:
                first, looks = piece, None
                continue
            if between:
                return True
            if looks is None:
                looks = looks_of(first)
            if looks_of(piece) != looks:
                return True
        elif piece.name in CHARACTER_CODES:
            if apart is None:
                read.extend(pieces)
                separators = [p.text for p in read if p.name in CHARACTER_CODES]
                apart = separators == _SEPARATOR.findall(text)
            if apart:
                first, between = None, False
        elif first is not None:
            between = True


def _piece_looks(piece: _Piece) -> tuple[str, Any]:
    return piece.props_key, piece.link_key


def _pptx_piece_looks(piece: _Piece) -> tuple[str, Any]:
    return _pptx_looks(piece.props, piece.link)


def docx_inline(paragraph: _Element, text: str | None = None) -> InlineParagraph | None:
    """The paragraph with its codes; none when its pieces do not read as `text`
    (the paragraph's text as the reader reads it)."""
    if text is None:
        text = _walks._docx_paragraph_text(paragraph)
    coded = _coded(_docx_pieces(paragraph))
    return coded if coded.text == text else None


def pptx_inline(paragraph: _Element, text: str | None = None) -> InlineParagraph | None:
    """The PPTX paragraph with its codes; none when its pieces do not read as `text`."""
    if text is None:
        text = _walks._pptx_paragraph_text(paragraph)
    pieces = _pptx_pieces(paragraph)
    if pieces is None:
        return None
    coded = _coded(pieces)
    return coded if coded.text == text else None


# ---------------------------------------------------------------------------
# A translation's codes


@record
class TargetCode:
    """A code of a translation as the spool keeps it."""

    kind: str  # "open", "close" or "standalone"
    id: str
    pair: str | None
    payload: str | None


def target_pieces(parts: Sequence[Any], tag_map: Mapping[str, TieData]) -> list[str | TargetCode]:
    """A translation's parts as texts and `TargetCode`s."""
    out: list[str | TargetCode] = []
    for part in parts:
        if isinstance(part, TextPart):
            out.append(part.value)
        elif isinstance(part, CodePart):
            tie = tag_map.get(part.ref)
            if tie is None:
                continue
            value = str.__str__(tie.type)
            kind = (
                "open"
                if value.endswith(".open")
                else "close"
                if value.endswith(".close")
                else "standalone"
            )
            out.append(TargetCode(kind, tie.id, tie.pair_id, tie.original_text))
    return out


_SEPARATOR = re.compile("([\t\n])")
# A PPTX text holds its tabs as characters: only its line feeds are elements.
_LINE_FEED = re.compile("(\n)")
_MARKUP = re.compile(r'<(/?)(run|link|field|ref|drawing|sym)(?: id="([^"<>]*)")?(/?)>')


def markup_pieces(text: str, known: Mapping[str, Any] | None) -> list[str | TargetCode] | None:
    """The texts and codes of a translation that holds codes as the markup this
    reader writes for them (`<run id="t0">`, `</run>`, `<field id="t4"/>`), its texts
    unescaped (`&lt;`, `&gt;`, `&amp;`); none when it names none of the `known` code ids
    (with `known` none, no code id at all: a text format's unit that holds its codes
    only as that markup)."""
    pieces: list[str | TargetCode] = []
    stack: list[tuple[str, str]] = []
    position = 0
    named = False
    for number, match in enumerate(_MARKUP.finditer(text)):
        if match.start() > position:
            pieces.append(_unescaped(text[position : match.start()]))
        position = match.end()
        closing, name, code_id, empty = match.groups()
        if closing:
            pair = next((p for n, p in reversed(stack) if n == name), None)
            if pair is None:
                pieces.append(match.group(0))
                continue
            while stack and stack.pop()[1] != pair:
                pass
            pieces.append(TargetCode("close", "", pair, match.group(0)))
            continue
        named = named or (code_id is not None and (known is None or code_id in known))
        if empty:
            pieces.append(TargetCode("standalone", code_id or "", None, match.group(0)))
        else:
            pair = f"m{number}"
            stack.append((name, pair))
            pieces.append(TargetCode("open", code_id or "", pair, match.group(0)))
    if position < len(text):
        pieces.append(_unescaped(text[position:]))
    return pieces if named else None


def literal_markup(
    pieces: list[str | TargetCode], known: Mapping[str, TieData]
) -> list[str | TargetCode]:
    """``pieces`` with each code that holds markup other than this reader's, and names no
    code of the `known` source codes that holds this reader's markup or none, written as
    that markup: a text file read with tags included makes a code of every tag-like text
    (`<b>`), which a paragraph has as text."""
    ours = {
        tie.id
        for tie in known.values()
        if not tie.original_text or _MARKUP.fullmatch(tie.original_text) is not None
    }
    out: list[str | TargetCode] = []
    for piece in pieces:
        if (
            not isinstance(piece, str)
            and piece.payload
            and piece.id not in ours
            and _MARKUP.fullmatch(piece.payload) is None
        ):
            piece = piece.payload
        if isinstance(piece, str) and out and isinstance(out[-1], str):
            out[-1] += piece
        else:
            out.append(piece)
    return out


_PAYLOAD_ID = re.compile(r'\sid="([^"]*)"')


def _payload_id(payload: str | None) -> str | None:
    if not payload:
        return None
    found = _PAYLOAD_ID.search(payload)
    return None if found is None else found.group(1)


# A laid-out translation: ("text", str), ("open", InlineCode), ("close", InlineCode)
# or ("code", InlineCode), with the source codes it left out.
Layout = tuple[list[tuple[str, Any]], list[InlineCode]]


def resolve(pieces: Sequence[str | TargetCode], paragraph: InlineParagraph) -> Layout | None:
    """The translation's texts and the source codes it names, in its order.

    A code is found by its id, or by the id its markup names; a closing code by the
    code that opens its pair. None when no code of the translation is found.
    """
    codes = paragraph.codes
    by_pair: dict[str, InlineCode] = {}
    opened: list[InlineCode] = []
    used: set[str] = set()
    events: list[tuple[str, Any]] = []
    found = False
    for piece in pieces:
        if isinstance(piece, str):
            if piece:
                events.append(("text", piece))
            continue
        code = codes.get(piece.id)
        if code is None:
            named = _payload_id(piece.payload)
            code = codes.get(named) if named else None
        if piece.kind == "close":
            opening = by_pair.get(piece.pair) if piece.pair is not None else None
            if opening is None and code is not None:
                opening = _opening_of(code, codes)
            if opening is None or opening not in opened:
                continue
            found = True
            # Codes opened inside it close with it.
            while opened:
                inner = opened.pop()
                events.append(("close", inner))
                if inner is opening:
                    break
            continue
        if code is None:
            continue
        if code.kind == "close":
            code = _opening_of(code, codes)
            if code is None:
                continue
        if code.id in used:
            continue
        found = True
        used.add(code.id)
        if code.kind == "open":
            if piece.pair is not None:
                by_pair[piece.pair] = code
            opened.append(code)
            events.append(("open", code))
        else:
            events.append(("code", code))
    while opened:
        events.append(("close", opened.pop()))
    if not found:
        return None
    dropped = [code for code in codes.values() if code.kind != "close" and code.id not in used]
    return events, dropped


def in_place(
    events: Sequence[tuple[str, Any]], paragraph: InlineParagraph, *, drawing: bool = False
) -> list[list[str]] | None:
    """The translation's texts, region by region and cut at its tabs and line feeds,
    when it keeps every code in the paragraph's order, each region's tabs and line
    feeds are the paragraph's there, and each text has a text element to go into;
    else none.
    """
    closing = {code.pair: code for code in paragraph.codes.values() if code.kind == "close"}
    order = [part.ref for part in paragraph.parts if isinstance(part, CodePart)]
    texts: list[str] = [""]
    seen: list[str] = []
    for kind, value in events:
        if kind == "text":
            texts[-1] += value
            continue
        code = closing.get(value.pair) if kind == "close" else value
        if code is None:
            return None
        seen.append(code.id)
        texts.append("")
    if seen != order:
        return None
    laid: list[list[str]] = []
    separator = _LINE_FEED if drawing else _SEPARATOR
    for k, text in enumerate(texts):
        pieces = separator.split(text)
        if pieces[1::2] != paragraph.separators[k]:
            return None
        runs = pieces[::2]
        if any(run and not region for run, region in zip(runs, paragraph.regions[k], strict=True)):
            return None
        laid.append(runs)
    return laid


def _opening_of(code: InlineCode, codes: Mapping[str, InlineCode]) -> InlineCode | None:
    if code.kind != "close":
        return code
    return next(
        (other for other in codes.values() if other.kind == "open" and other.pair == code.pair),
        None,
    )


def own_text_elements(paragraph: InlineParagraph) -> Iterator[Any]:
    """The text elements of the paragraph's texts (w:t, a:t, w:noBreakHyphen)."""
    for piece in paragraph.pieces:
        if not piece.name:
            yield from piece.elements
