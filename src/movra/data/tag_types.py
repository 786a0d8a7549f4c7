"""Inline tag kinds and the record of one inline tag."""

from __future__ import annotations

from movra.compat import StrEnum, field, record

__all__ = ["TieType", "TieData"]


class TieType(StrEnum):
    """Kind of an inline tag: tag name, a dot, and its role.

    The role is "open" or "close" for the two halves of a pair that encloses text and
    "standalone" for a tag that encloses nothing. ``TieType("b.open")`` is `B_OPEN`;
    any other text, the member name among them, raises `ValueError`.
    """

    A_OPEN = "a.open"
    """The opening tag of an HTML ``<a>``, a link."""
    A_CLOSE = "a.close"
    """The closing tag of an HTML ``<a>``, a link."""
    ABBR_OPEN = "abbr.open"
    """The opening tag of an HTML ``<abbr>``, an abbreviation."""
    ABBR_CLOSE = "abbr.close"
    """The closing tag of an HTML ``<abbr>``, an abbreviation."""
    B_OPEN = "b.open"
    """The opening tag of an HTML ``<b>``, bold text."""
    B_CLOSE = "b.close"
    """The closing tag of an HTML ``<b>``, bold text."""
    BDI_OPEN = "bdi.open"
    """The opening tag of an HTML ``<bdi>``, text isolated for bidirectional layout."""
    BDI_CLOSE = "bdi.close"
    """The closing tag of an HTML ``<bdi>``, text isolated for bidirectional layout."""
    BDO_OPEN = "bdo.open"
    """The opening tag of an HTML ``<bdo>``, text of an explicit writing direction."""
    BDO_CLOSE = "bdo.close"
    """The closing tag of an HTML ``<bdo>``, text of an explicit writing direction."""
    BR = "br.standalone"
    """An HTML line break, ``<br>``."""
    CITE_OPEN = "cite.open"
    """The opening tag of an HTML ``<cite>``, the title of a work."""
    CITE_CLOSE = "cite.close"
    """The closing tag of an HTML ``<cite>``, the title of a work."""
    CODE_OPEN = "code.open"
    """The opening tag of an HTML ``<code>``, computer code."""
    CODE_CLOSE = "code.close"
    """The closing tag of an HTML ``<code>``, computer code."""
    DATA_OPEN = "data.open"
    """The opening tag of an HTML ``<data>``, a value with a machine-readable form."""
    DATA_CLOSE = "data.close"
    """The closing tag of an HTML ``<data>``, a value with a machine-readable form."""
    DFN_OPEN = "dfn.open"
    """The opening tag of an HTML ``<dfn>``, the term being defined."""
    DFN_CLOSE = "dfn.close"
    """The closing tag of an HTML ``<dfn>``, the term being defined."""
    EM_OPEN = "em.open"
    """The opening tag of an HTML ``<em>``, emphasis."""
    EM_CLOSE = "em.close"
    """The closing tag of an HTML ``<em>``, emphasis."""
    I_OPEN = "i.open"
    """The opening tag of an HTML ``<i>``, text in an alternate voice (italic)."""
    I_CLOSE = "i.close"
    """The closing tag of an HTML ``<i>``, text in an alternate voice (italic)."""
    IMG = "img.standalone"
    """An HTML image, ``<img>``."""
    KBD_OPEN = "kbd.open"
    """The opening tag of an HTML ``<kbd>``, keyboard input."""
    KBD_CLOSE = "kbd.close"
    """The closing tag of an HTML ``<kbd>``, keyboard input."""
    MARK_OPEN = "mark.open"
    """The opening tag of an HTML ``<mark>``, highlighted text."""
    MARK_CLOSE = "mark.close"
    """The closing tag of an HTML ``<mark>``, highlighted text."""
    Q_OPEN = "q.open"
    """The opening tag of an HTML ``<q>``, a short quotation."""
    Q_CLOSE = "q.close"
    """The closing tag of an HTML ``<q>``, a short quotation."""
    RP_OPEN = "rp.open"
    """The opening tag of an HTML ``<rp>``, the parentheses around a ruby annotation."""
    RP_CLOSE = "rp.close"
    """The closing tag of an HTML ``<rp>``, the parentheses around a ruby annotation."""
    RT_OPEN = "rt.open"
    """The opening tag of an HTML ``<rt>``, a ruby annotation."""
    RT_CLOSE = "rt.close"
    """The closing tag of an HTML ``<rt>``, a ruby annotation."""
    RUBY_OPEN = "ruby.open"
    """The opening tag of an HTML ``<ruby>``, a ruby annotation's base text."""
    RUBY_CLOSE = "ruby.close"
    """The closing tag of an HTML ``<ruby>``, a ruby annotation's base text."""
    S_OPEN = "s.open"
    """The opening tag of an HTML ``<s>``, text no longer accurate (struck through)."""
    S_CLOSE = "s.close"
    """The closing tag of an HTML ``<s>``, text no longer accurate (struck through)."""
    SAMP_OPEN = "samp.open"
    """The opening tag of an HTML ``<samp>``, sample program output."""
    SAMP_CLOSE = "samp.close"
    """The closing tag of an HTML ``<samp>``, sample program output."""
    SMALL_OPEN = "small.open"
    """The opening tag of an HTML ``<small>``, side comments (small print)."""
    SMALL_CLOSE = "small.close"
    """The closing tag of an HTML ``<small>``, side comments (small print)."""
    SPAN_OPEN = "span.open"
    """The opening tag of an HTML ``<span>``, a generic span."""
    SPAN_CLOSE = "span.close"
    """The closing tag of an HTML ``<span>``, a generic span."""
    STRONG_OPEN = "strong.open"
    """The opening tag of an HTML ``<strong>``, strong importance."""
    STRONG_CLOSE = "strong.close"
    """The closing tag of an HTML ``<strong>``, strong importance."""
    SUB_OPEN = "sub.open"
    """The opening tag of an HTML ``<sub>``, a subscript."""
    SUB_CLOSE = "sub.close"
    """The closing tag of an HTML ``<sub>``, a subscript."""
    SUP_OPEN = "sup.open"
    """The opening tag of an HTML ``<sup>``, a superscript."""
    SUP_CLOSE = "sup.close"
    """The closing tag of an HTML ``<sup>``, a superscript."""
    TIME_OPEN = "time.open"
    """The opening tag of an HTML ``<time>``, a date or time."""
    TIME_CLOSE = "time.close"
    """The closing tag of an HTML ``<time>``, a date or time."""
    U_OPEN = "u.open"
    """The opening tag of an HTML ``<u>``, unarticulated annotation (underlined)."""
    U_CLOSE = "u.close"
    """The closing tag of an HTML ``<u>``, unarticulated annotation (underlined)."""
    VAR_OPEN = "var.open"
    """The opening tag of an HTML ``<var>``, a variable."""
    VAR_CLOSE = "var.close"
    """The closing tag of an HTML ``<var>``, a variable."""
    WBR = "wbr.standalone"
    """An HTML word-break opportunity, ``<wbr>``."""
    CUSTOM_OPEN = "custom.open"
    """The opening tag of a pair of any other name (its name is in `TieData.original_name`)."""
    CUSTOM_CLOSE = "custom.close"
    """The closing tag of a pair of any other name (its name is in `TieData.original_name`)."""
    CUSTOM_STANDALONE = "custom.standalone"
    """A standalone tag of any other name (its name is in `TieData.original_name`)."""
    PLACEHOLDER_STANDALONE = "placeholder.standalone"
    """A placeholder, such as a projected ``%s`` or ``{name}``; its text is in
    `TieData.original_text`."""


@record
class TieData:
    """One inline tag of a segment: the value of a tag map (`Tags.source_tag_map`,
    `Tags.target_tag_map`, `TargetTags.tag_map`) under the key a `CodePart` names.

    Compares by value and is not hashable; assigning a value of the wrong kind to a
    field raises `TypeError` and leaves the field unchanged.
    """

    id: str
    """The tag's identifier."""
    type: TieType
    """The tag's kind."""
    attributes: dict[str, str] = field(default_factory=dict)
    """The tag's attributes, name to value; names that begin with "movra.placeholder."
    carry the data of a projected placeholder. Each tag owns its own mapping."""
    attribute_data: str = ""
    """Opaque data a reader keeps to write the tag again in its own markup (the TMX
    reader keeps the element's namespace declarations here); "" when none."""
    position: int = 0
    """Where the tag sits in the segment's text (a byte offset for projected
    placeholders)."""
    order: int = 0
    """The tag's sequence number among the tags of its segment, from 0."""
    pair_id: str | None = None
    """The identifier an opening tag shares with its closing tag, or None for a tag
    that is not half of a pair."""
    original_name: str | None = None
    """The element name the tag had in the source markup, or None."""
    original_text: str | None = None
    """The tag's own text as found in the source (for a placeholder, its text such as
    ``%s``), or None."""
