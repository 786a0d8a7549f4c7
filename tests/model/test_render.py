import pytest

from movra.data.structure import CodePart, TextPart
from movra.types.content import (
    InlineCode,
    InlineCodeKind,
    InlineSemantic,
    NativeCode,
    Segment,
    TagAttribute,
    TagIntegrityError,
    TagSyntax,
    UnsupportedTagPolicy,
    _unsafe_url,
    iter_rendered,
    render_segment,
)

K = InlineCodeKind
S = InlineSemantic
T = TagSyntax
P = UnsupportedTagPolicy


def make_code(
    id="1",
    kind=K.STANDALONE,
    semantic=S.GENERIC,
    pair_id=None,
    *,
    syntax=T.TMX_14,
    name="ph",
    attributes=(),
    payload=None,
    equiv=None,
):
    native = NativeCode(syntax, name, None, tuple(attributes), payload, equiv)
    return InlineCode(id, kind, semantic, pair_id, None, 0, 0, native)


def one(code, syntax, policy=P.ERROR, native_syntax=T.HTML):
    seg = Segment([CodePart("r")], {"r": code})
    return render_segment(seg, syntax, unsupported_tags=policy, native_syntax=native_syntax)


def test_empty_segment_renders_nothing():
    assert render_segment(Segment(), T.HTML, native_syntax=T.HTML) == ""
    assert list(iter_rendered(Segment(), T.HTML, native_syntax=T.HTML)) == []


@pytest.mark.parametrize(
    ("syntax", "expected"),
    [
        (T.HTML, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.TMX_14, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.XLIFF_12, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.XLIFF_20, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.XLIFF_21, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.IDML, "a < b & \"c\" 'd' >"),
        # The Office syntax holds its codes as markup too: a literal < is escaped.
        (T.DOCX, "a &lt; b &amp; \"c\" 'd' &gt;"),
        (T.PPTX, "a &lt; b &amp; \"c\" 'd' &gt;"),
    ],
)
def test_text_escaping_by_dialect(syntax, expected):
    seg = Segment([TextPart("a < b & \"c\" 'd' >")])
    assert render_segment(seg, syntax, native_syntax=T.HTML) == expected


def test_native_means_the_native_syntax():
    bold = make_code("1", K.OPEN, pair_id="2", syntax=T.HTML, name="b", payload="<b>")
    end = make_code("3", K.CLOSE, pair_id="2", syntax=T.HTML, name="b", payload="</b>")
    seg = Segment([CodePart("a"), TextPart("x<"), CodePart("b")], {"a": bold, "b": end})
    assert render_segment(seg, T.NATIVE, native_syntax=T.TMX_14) == render_segment(
        seg, T.TMX_14, native_syntax=T.HTML
    )
    # Codes come back exactly as read when rendered in their own dialect.
    assert render_segment(seg, T.NATIVE, native_syntax=T.HTML) == "<b>x&lt;</b>"


@pytest.mark.parametrize(
    ("syntax", "expected"),
    [
        (T.TMX_14, '<bpt id="1" rid="2">&lt;b&gt;</bpt>'),
        (T.XLIFF_12, '<bpt id="1" rid="2">&lt;b&gt;</bpt>'),
        (T.XLIFF_20, '<sc id="1" rid="2"/>'),
        (T.XLIFF_21, '<sc id="1" rid="2"/>'),
    ],
)
def test_open_code_from_another_dialect(syntax, expected):
    code = make_code("1", K.OPEN, S.STRONG, "2", syntax=T.HTML, name="b", payload="<b>")
    end = make_code("3", K.CLOSE, S.STRONG, "2", syntax=T.HTML, name="b")
    seg = Segment([CodePart("o"), CodePart("c")], {"o": code, "c": end})
    assert next(iter_rendered(seg, syntax, native_syntax=T.HTML)) == expected


@pytest.mark.parametrize(
    ("kind", "tmx", "xliff2"),
    [
        (K.CLOSE, '<ept id="a&amp;&quot;">x</ept>', '<ec id="a&amp;&quot;"/>'),
        (K.STANDALONE, '<ph id="a&amp;&quot;">x</ph>', '<ph id="a&amp;&quot;"/>'),
        (K.ISOLATED_OPEN, '<ph id="a&amp;&quot;">x</ph>', '<ph id="a&amp;&quot;"/>'),
        (K.ANNOTATION_CLOSE, '<ph id="a&amp;&quot;">x</ph>', '<ph id="a&amp;&quot;"/>'),
    ],
)
def test_interchange_forms_by_kind(kind, tmx, xliff2):
    code = make_code('a&"', kind, syntax=T.HTML, payload="x")
    assert one(code, T.TMX_14) == tmx
    assert one(code, T.XLIFF_20) == xliff2


def test_empty_equivalent_text_still_written():
    assert (
        one(make_code("5", equiv="", syntax=T.HTML), T.TMX_14) == '<ph id="5" equiv-text=""></ph>'
    )
    assert one(make_code("5", equiv="'", syntax=T.HTML), T.XLIFF_21) == (
        '<ph id="5" equiv-text="&#x27;"/>'
    )


def test_own_dialect_payload_passes_verbatim():
    assert one(make_code(payload="<ph x='1'>&</ph>"), T.TMX_14) == "<ph x='1'>&</ph>"
    assert one(make_code(payload=""), T.TMX_14) == ""
    # Pass-through wins over HTML's own rules.
    assert one(make_code(syntax=T.HTML, name="blink", payload="<blink>"), T.HTML) == "<blink>"


@pytest.mark.parametrize(
    ("code", "expected"),
    [
        (make_code(kind=K.OPEN, semantic=S.STRONG, name="whatever"), "<strong>"),
        (make_code(kind=K.CLOSE, semantic=S.STRONG, name="whatever"), "</strong>"),
        (make_code(kind=K.STANDALONE, semantic=S.LINE_BREAK, name="x"), "<br>"),
        (make_code(kind=K.OPEN, name="ph", payload='<i class="x">'), "<i>"),
        (make_code(kind=K.OPEN, name="BPT", payload=" <SPAN a=1> "), "<span>"),
        (make_code(kind=K.ISOLATED_CLOSE, syntax=T.IDML, name="span"), "<span>"),
        (
            make_code(
                kind=K.OPEN,
                semantic=S.LINK,
                syntax=T.HTML,
                name="a",
                attributes=[TagAttribute(None, "href", "https://x")],
            ),
            '<a href="https://x">',
        ),
    ],  # fmt: skip
)
def test_html_names(code, expected):
    assert one(code, T.HTML) == expected


def test_html_attributes_filtered_from_html_source():
    attributes = [
        TagAttribute(None, "class", "a&b"),
        TagAttribute(None, "onClick", "x()"),
        TagAttribute(None, "STYLE", "color:red"),
        TagAttribute(None, "xmlns:x", "urn:x"),
        TagAttribute(None, "href", "\tJavaScript :alert(1)"),
    ]
    code = make_code(kind=K.OPEN, syntax=T.HTML, name="SPAN", attributes=attributes)
    assert one(code, T.HTML) == '<span class="a&amp;b">'


@pytest.mark.parametrize(
    ("name", "expected"),
    [
        ("x onmouseover", '<span title="t">'),
        ("a/onclick", '<span title="t">'),
        ("x=y onfocus", '<span title="t">'),
        ('x"', '<span title="t">'),
        ("x\tonblur", '<span title="t">'),
        ("", '<span title="t">'),
        ("1x", '<span title="t">'),
        ("caf\u00e9", '<span title="t">'),
        ("Data-X_1:y.z", '<span title="t" data-x_1:y.z="v">'),
        ("xml:lang", '<span title="t" xml:lang="v">'),
        ("_x", '<span title="t" _x="v">'),
    ],
)
def test_html_attribute_names_that_could_start_another_attribute_are_dropped(name, expected):
    attributes = [TagAttribute(None, "title", "t"), TagAttribute(None, name, "v")]
    code = make_code(kind=K.OPEN, syntax=T.HTML, name="span", attributes=attributes)
    assert one(code, T.HTML) == expected


@pytest.mark.parametrize(
    ("name", "value", "kept"),
    [
        ("formaction", "javascript:alert(1)", False),
        ("action", " JavaScript:x", False),
        ("cite", "vbscript:x", False),
        ("poster", "javascript:x", False),
        ("data", "data:text/html,<script>", False),
        ("xlink:href", "javascript:x", False),
        ("srcset", "a.png 1x, javascript:x 2x", False),
        ("ping", "/count javascript:x", False),
        ("formaction", "/send", True),
        ("cite", "https://example.org/q", True),
        ("srcset", "a.png 1x, b.png 2x", True),
        ("title", "javascript:x", True),
    ],
)
def test_url_attributes_with_script_urls_are_dropped(name, value, kept):
    attributes = [TagAttribute(None, "class", "c"), TagAttribute(None, name, value)]
    code = make_code(kind=K.OPEN, syntax=T.HTML, name="button", attributes=attributes)
    rendered = one(code, T.HTML)
    assert rendered.startswith('<button class="c"')
    assert (f" {name}=" in rendered) is kept


@pytest.mark.parametrize(
    "control",
    ["\x00", "\x01", "\x08", "\x0e", "\x1b", "\x7f", "\x01\x7f\x00"],
)
def test_urls_behind_control_characters_are_refused(control):
    for url in (
        f"{control}javascript:alert(1)",
        f"java{control}script:x",
        f"data{control}:text/html",
    ):
        assert _unsafe_url(url)
    attributes = [TagAttribute(None, "href", f"{control}javascript:alert(1)")]
    code = make_code(kind=K.OPEN, semantic=S.LINK, syntax=T.HTML, name="a", attributes=attributes)
    assert one(code, T.HTML) == "<a>"


@pytest.mark.parametrize(
    ("value", "unsafe"),
    [
        ("javascript:x", True),
        (" J a v a s c r i p t :x", True),
        ("\x1fvbscript:x", True),
        ("DATA:text/html;base64,xx", True),
        ("data:\u00a0text/html", True),
        ("data:image/png", False),
        ("https://example.org", False),
        ("java\u200bscript:x", False),
    ],
)
def test_unsafe_urls(value, unsafe):
    assert _unsafe_url(value) is unsafe


@pytest.mark.parametrize(
    "code",
    [
        make_code(kind=K.OPEN, name="blink", syntax=T.HTML),
        make_code(kind=K.OPEN, name="a", syntax=T.HTML),  # a only through the link semantic
        make_code(kind=K.OPEN, name="ph", payload="<i>x</i>"),
        make_code(kind=K.OPEN, name="em", syntax=T.HTML),
    ],
)
def test_html_unsupported_codes(code):
    with pytest.raises(TagIntegrityError, match="cannot be represented as html$"):
        one(code, T.HTML)
    assert one(code, T.HTML, P.DROP) == ""


def test_unsupported_policies_for_docx():
    seg = Segment(
        [TextPart("a"), CodePart("r"), TextPart("b")],
        {"r": make_code("c&1", name="b", syntax=T.HTML)},
    )
    assert render_segment(seg, T.DOCX, unsupported_tags=P.PLACEHOLDER, native_syntax=T.HTML) == (
        'a&lt;movra-code id="c&amp;1"/&gt;b'
    )
    assert render_segment(seg, T.DOCX, unsupported_tags=P.DROP, native_syntax=T.HTML) == "ab"
    err = Segment([CodePart("r")], {"r": make_code("c1", name="b", syntax=T.HTML)})
    with pytest.raises(TagIntegrityError) as info:
        render_segment(err, T.DOCX, native_syntax=T.HTML)
    assert str(info.value) == "Inline code 'c1' ('b') cannot be represented as docx"


def test_unsupported_message_quotes_like_repr():
    code = make_code("it's", name="x\ty", syntax=T.HTML)
    with pytest.raises(TagIntegrityError) as info:
        one(code, T.PPTX)
    assert str(info.value) == "Inline code \"it's\" ('x\\ty') cannot be represented as pptx"


def test_idml_style_ranges():
    attributes = [
        TagAttribute(None, "style", "CharacterStyle/Bold"),
        TagAttribute(None, "Style", "x"),
        TagAttribute(None, "other", "y"),
    ]
    opening = make_code(kind=K.OPEN, syntax=T.HTML, attributes=attributes)
    assert one(opening, T.IDML) == '<CharacterStyleRange style="CharacterStyle/Bold">'
    standalone = make_code(kind=K.STANDALONE, syntax=T.HTML, attributes=attributes)
    assert one(standalone, T.IDML) == '<CharacterStyleRange style="CharacterStyle/Bold"/>'
    closing = make_code(kind=K.CLOSE, syntax=T.HTML, attributes=attributes)
    assert one(closing, T.IDML) == "</CharacterStyleRange>"
    isolated = make_code(kind=K.ISOLATED_CLOSE, syntax=T.HTML)
    assert one(isolated, T.IDML) == "<CharacterStyleRange>"


def test_iter_rendered_is_lazy_and_one_piece_per_part():
    bad = Segment([CodePart("missing")])
    pieces = iter_rendered(bad, T.HTML, native_syntax=T.HTML)  # returns before validating
    with pytest.raises(TagIntegrityError, match="dangling"):
        next(pieces)
    seg = Segment(
        [TextPart("a"), CodePart("r"), TextPart("")],
        {"r": make_code(syntax=T.HTML, name="b")},
    )
    assert list(iter_rendered(seg, T.XLIFF_20, native_syntax=T.HTML)) == ["a", '<ph id="1"/>', ""]


def test_pieces_before_a_failing_code_are_delivered():
    seg = Segment([TextPart("a"), CodePart("r")], {"r": make_code(syntax=T.HTML)})
    pieces = iter_rendered(seg, T.DOCX, native_syntax=T.HTML)
    assert next(pieces) == "a"
    with pytest.raises(TagIntegrityError):
        next(pieces)


@pytest.mark.parametrize(
    "kwargs",
    [
        {"segment": "text", "syntax": T.HTML},
        {"segment": Segment(), "syntax": "html"},
        {"segment": Segment(), "syntax": T.HTML, "unsupported_tags": "drop"},
        {"segment": Segment(), "syntax": T.HTML, "native_syntax": "html"},
    ],
)
def test_wrong_argument_kinds(kwargs):
    args = {"native_syntax": T.HTML, **kwargs}
    segment, syntax = args.pop("segment"), args.pop("syntax")
    with pytest.raises(TypeError):
        iter_rendered(segment, syntax, **args)
    with pytest.raises(TypeError):
        render_segment(segment, syntax, **args)


def test_native_syntax_is_required():
    with pytest.raises(TypeError):
        render_segment(Segment(), T.HTML)
