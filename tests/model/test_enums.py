import enum

import pytest

from movra.compat import StrEnum
from movra.data.interchange_types import DictField, StringMode
from movra.data.structure import PluralCategory, TranslationStatus
from movra.data.tag_types import TieType
from movra.types.content import (
    ConversionOutcome,
    InlineCodeKind,
    InlineSemantic,
    TagSyntax,
    UnsupportedTagPolicy,
)

ENUMS = [
    TranslationStatus,
    PluralCategory,
    TieType,
    StringMode,
    DictField,
    TagSyntax,
    InlineCodeKind,
    InlineSemantic,
    UnsupportedTagPolicy,
    ConversionOutcome,
]


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_members_behave_as_their_value_text(enum_cls):
    assert issubclass(enum_cls, StrEnum) and StrEnum.__bases__ == (str, enum.Enum)
    table = {member: member.name for member in enum_cls}
    for member in enum_cls:
        value = member.value
        assert isinstance(member, str)
        assert str(member) == value
        assert f"{member}" == value and format(member, "") == value
        assert "%s" % member == value  # noqa: UP031
        assert member == value and hash(member) == hash(value)
        assert table[value] == member.name
        assert enum_cls(value) is member
        assert enum_cls(member) is member


@pytest.mark.parametrize("enum_cls", ENUMS, ids=lambda e: e.__name__)
def test_lookup_by_member_name_fails(enum_cls):
    for member in enum_cls:
        if member.name not in {m.value for m in enum_cls}:
            with pytest.raises(ValueError):
                enum_cls(member.name)


def test_a_member_of_another_enumeration_counts_as_its_text():
    class Local(StrEnum):
        UNO = "one"

    assert PluralCategory(Local.UNO) is PluralCategory.ONE
    assert UnsupportedTagPolicy(ConversionOutcome.PLACEHOLDER) is UnsupportedTagPolicy.PLACEHOLDER


@pytest.mark.parametrize(
    ("enum_cls", "values"),
    [
        (
            TranslationStatus,
            ["new", "draft", "translated", "reviewed", "approved", "rejected", "unknown"],
        ),
        (PluralCategory, ["generic", "zero", "one", "two", "few", "many", "other"]),
        (
            TagSyntax,
            [
                "native",
                "html",
                "xliff-1.2",
                "xliff-2.0",
                "xliff-2.1",
                "tmx-1.4",
                "idml",
                "docx",
                "pptx",
            ],
        ),
        (
            InlineCodeKind,
            [
                "open",
                "close",
                "standalone",
                "isolated-open",
                "isolated-close",
                "annotation-open",
                "annotation-close",
            ],
        ),  # fmt: skip
        (
            InlineSemantic,
            [
                "generic",
                "emphasis",
                "strong",
                "link",
                "line-break",
                "image",
                "variable",
                "annotation",
            ],
        ),
        (UnsupportedTagPolicy, ["error", "placeholder", "drop"]),
        (ConversionOutcome, ["exact", "placeholder", "dropped"]),
        (StringMode, ["sanitized", "raw"]),
    ],
    ids=lambda v: getattr(v, "__name__", ""),
)
def test_members_in_declaration_order(enum_cls, values):
    assert [m.value for m in enum_cls] == values


@pytest.mark.parametrize(
    ("lookup", "message"),
    [
        pytest.param(
            lambda: UnsupportedTagPolicy("skip"),
            "'skip' is not a valid UnsupportedTagPolicy; valid values: "
            + ", ".join(repr(m.value) for m in UnsupportedTagPolicy),
            id="every-value",
        ),
        pytest.param(
            lambda: TranslationStatus(3),
            "3 is not a valid TranslationStatus; valid values: '",
            id="not-text",
        ),
        pytest.param(
            lambda: StringMode("RAW"),
            "'RAW' is not a valid StringMode; valid values: 'sanitized', 'raw'",
            id="case-matters",
        ),
    ],
)
def test_a_refused_value_lists_the_valid_ones(lookup, message):
    with pytest.raises(ValueError) as caught:
        lookup()
    assert str(caught.value).startswith(message)


def test_a_long_enumeration_lists_its_first_values_and_counts_the_rest():
    from movra.data.lang_codes import Locale

    with pytest.raises(ValueError) as caught:
        Locale("xx-YY")
    listed = [repr(m.value) for m in Locale]
    assert str(caught.value) == (
        "'xx-YY' is not a valid Locale; valid values: "
        + ", ".join(listed[:20])
        + f" and {len(listed) - 20} more"
    )
