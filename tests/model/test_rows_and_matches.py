import pytest

from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.types.match import MatchResult


def test_default_fields():
    assert isinstance(DEFAULT_DICT_FIELDS, tuple)
    assert list(DEFAULT_DICT_FIELDS) == [
        "source_language",
        "target_language",
        "source",
        "target",
        "domain",
    ]
    assert all(type(f) is DictField for f in DEFAULT_DICT_FIELDS)


def test_dict_fields():
    assert [f.value for f in DictField] == [
        "source_language",
        "target_language",
        "source",
        "target",
        "domain",
        "unit_id",
        "source_locale",
        "target_locale",
        "status",
        "resource",
        "project",
    ]
    assert DictField("unit_id") is DictField.UNIT_ID
    with pytest.raises(ValueError):
        DictField("UNIT_ID")
    assert StringMode("raw") is StringMode.RAW
    assert str(StringMode.SANITIZED) == "sanitized"


def seven(**overrides):
    args = dict(
        unit_id="u1",
        score=0.5,
        kind="fuzzy",
        source_equal=False,
        tags_equal=True,
        previous_equal=False,
        next_equal=False,
    )
    args.update(overrides)
    return MatchResult(**args)


def test_match_defaults_and_score_conversion():
    match = seven(score=1)
    assert match.translation is None
    assert match.placeholders_reformed is False and match.can_apply is False
    assert type(match.score) is float and match.score == 1.0
    assert seven() == seven()
    with pytest.raises(TypeError):
        hash(seven())


@pytest.mark.parametrize(
    ("field", "value", "message"),
    [
        ("can_apply", 1, "bool object expected; got int"),
        ("source_equal", None, "bool object expected; got None"),
        ("score", "0.5", "float object expected; got str"),
        ("score", None, "float object expected; got None"),
        ("kind", None, "str object expected; got None"),
        ("translation", 3, "str or None object expected; got int"),
    ],
)
def test_match_field_kinds(field, value, message):
    match = seven()
    before = getattr(match, field)
    with pytest.raises(TypeError, match=f"^{message}$"):
        setattr(match, field, value)
    assert getattr(match, field) == before


def test_score_accepts_numbers_that_convert():
    from decimal import Decimal
    from fractions import Fraction

    assert seven(score=Decimal("0.25")).score == 0.25
    assert seven(score=Fraction(1, 2)).score == 0.5


def test_match_positional_order():
    match = MatchResult("u", 0.9, "exact", True, True, False, True, "t", True, True)
    assert (match.unit_id, match.kind, match.next_equal, match.translation) == (
        "u",
        "exact",
        True,
        "t",
    )
    assert repr(match).startswith("MatchResult(unit_id='u', score=0.9, kind='exact', ")
