import pytest

from movra.data.tag_types import TieData, TieType

VALUES = [
    "a.open", "a.close", "abbr.open", "abbr.close", "b.open", "b.close", "bdi.open", "bdi.close",
    "bdo.open", "bdo.close", "br.standalone", "cite.open", "cite.close", "code.open",
    "code.close", "data.open", "data.close", "dfn.open", "dfn.close", "em.open", "em.close",
    "i.open", "i.close", "img.standalone", "kbd.open", "kbd.close", "mark.open", "mark.close",
    "q.open", "q.close", "rp.open", "rp.close", "rt.open", "rt.close", "ruby.open", "ruby.close",
    "s.open", "s.close", "samp.open", "samp.close", "small.open", "small.close", "span.open",
    "span.close", "strong.open", "strong.close", "sub.open", "sub.close", "sup.open",
    "sup.close", "time.open", "time.close", "u.open", "u.close", "var.open", "var.close",
    "wbr.standalone", "custom.open", "custom.close", "custom.standalone",
    "placeholder.standalone",
]  # fmt: skip


def test_kinds_in_fixed_order_with_their_names():
    assert [m.value for m in TieType] == VALUES
    for member in TieType:
        tag, role = member.value.split(".")
        if role == "standalone" and tag in ("br", "img", "wbr"):
            assert member.name == tag.upper()
        else:
            assert member.name == f"{tag.upper()}_{role.upper()}"


@pytest.mark.parametrize(
    ("text", "member"),
    [("br.standalone", TieType.BR), ("img.standalone", TieType.IMG), ("b.open", TieType.B_OPEN)],
)
def test_kind_from_value(text, member):
    assert TieType(text) is member


@pytest.mark.parametrize("text", ["BR", "br.open", "br.close", "B_OPEN", "b", ""])
def test_kind_from_other_text_fails(text):
    with pytest.raises(ValueError):
        TieType(text)


def test_tie_defaults_and_independent_attributes():
    a = TieData("1", TieType.B_OPEN)
    b = TieData(id="1", type=TieType.B_OPEN)
    assert (a.attributes, a.attribute_data, a.position, a.order) == ({}, "", 0, 0)
    assert (a.pair_id, a.original_name, a.original_text) == (None, None, None)
    assert a == b
    a.attributes["x"] = "1"
    assert b.attributes == {} and a != b


def test_tie_positional_nine_fields():
    args = ("7", TieType.A_OPEN, {"href": "x"}, "ns", 4, 2, "p1", "a", "<a href='x'>")
    tie = TieData(*args)
    assert (
        tie.id, tie.type, tie.attributes, tie.attribute_data, tie.position, tie.order,
        tie.pair_id, tie.original_name, tie.original_text,
    ) == args  # fmt: skip
    with pytest.raises(TypeError):
        TieData(*args, None)


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        ("position", "3", "int object expected; got str"),
        ("order", None, "int object expected; got None"),
        ("type", "b.open", "movra.data.tag_types.TieType object expected; got str"),
        ("attributes", [("a", "b")], "dict object expected; got list"),
        ("attribute_data", None, "str object expected; got None"),
        ("pair_id", 1, "str or None object expected; got int"),
        ("id", b"1", "str object expected; got bytes"),
    ],
)
def test_tie_field_kinds(field, value, message):
    tie = TieData("1", TieType.BR)
    before = getattr(tie, field)
    with pytest.raises(TypeError, match=f"^{message}$"):
        setattr(tie, field, value)
    assert getattr(tie, field) == before


def test_tie_is_unhashable():
    with pytest.raises(TypeError):
        {TieData("1", TieType.BR): 1}  # noqa: B018
