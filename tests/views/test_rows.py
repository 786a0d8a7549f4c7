"""Row-view options and the flat rows of a document."""

from __future__ import annotations

import itertools
from collections.abc import Iterator
from typing import Any

import pytest

from movra.compat import StrEnum
from movra.data.dict_projection import (
    _base_language,
    _language_filter,
    _matches_language,
    _normalize_locale,
    _row,
    iter_structure_rows,
    normalize_fields,
    normalize_string_mode,
)
from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Origin,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType
from tests.views._units import Items, sample_units

F = DictField
T = TranslationStatus
ALL_FIELDS = tuple(DictField)


def stream(units: dict[str, Data] | list[Any], **header: Any) -> StreamingStructure:
    items = units.items() if isinstance(units, dict) else units
    fields = {"source_locale": "en-US", "target_locale": None, **header}
    return StreamingStructure(items=Items(list(items)), **fields)


def rows(units: Any, fields: tuple[DictField, ...] = ALL_FIELDS, *, header: Any = None,
         strings: StringMode = StringMode.SANITIZED, **kwargs: str) -> list[dict[str, str]]:  # fmt: skip
    document = stream(units, **(header or {}))
    return list(iter_structure_rows(document, fields=fields, strings=strings, **kwargs))


# ---------------------------------------------------------------------------
# Options


class OtherEnum(StrEnum):
    SOURCE = "source"


@pytest.mark.parametrize(
    ("fields", "expected"),
    [
        (["unit_id", F.SOURCE, "status"], (F.UNIT_ID, F.SOURCE, F.STATUS)),
        ((), ()),
        (iter([OtherEnum.SOURCE]), (F.SOURCE,)),
        (DEFAULT_DICT_FIELDS, DEFAULT_DICT_FIELDS),
    ],
)
def test_fields_normalise(fields, expected):
    out = normalize_fields(fields)
    assert out == expected and all(type(f) is DictField for f in out)


@pytest.mark.parametrize(
    ("fields", "error", "message"),
    [
        pytest.param(["source", F.SOURCE], ValueError, "duplicate dictionary field: source",
                     id="repeat-text-then-member"),
        pytest.param([F.TARGET, "unit_id", F.TARGET], ValueError,
                     "duplicate dictionary field: target", id="repeat-member"),
        pytest.param("source", ValueError, None, id="bare-text"),
        pytest.param(["SOURCE"], ValueError, None, id="member-name"),
        pytest.param(["Source"], ValueError, None, id="casing"),
        pytest.param([" source"], ValueError, None, id="blank"),
        pytest.param([1], TypeError, None, id="not-text"),
        pytest.param(5, TypeError, None, id="not-iterable"),
    ],
)  # fmt: skip
def test_fields_refused(fields, error, message):
    with pytest.raises(error) as info:
        normalize_fields(fields)
    if message is not None:
        assert str(info.value) == message


def test_fields_walk_errors_pass_through():
    def failing() -> Iterator[str]:
        yield "source"
        raise KeyError("walk")

    with pytest.raises(KeyError):
        normalize_fields(failing())


@pytest.mark.parametrize(
    ("strings", "expected"),
    [
        ("raw", StringMode.RAW),
        ("sanitized", StringMode.SANITIZED),
        (StringMode.RAW, StringMode.RAW),
    ],
)
def test_string_mode(strings, expected):
    assert normalize_string_mode(strings) is expected


@pytest.mark.parametrize(
    ("strings", "error"), [("Raw", ValueError), (1, TypeError), (None, TypeError)]
)
def test_string_mode_refused(strings, error):
    with pytest.raises(error):
        normalize_string_mode(strings)


# ---------------------------------------------------------------------------
# Locale helpers


@pytest.mark.parametrize(
    ("locale", "normalized", "base"),
    [("fr_CA", "fr-ca", "fr"), ("FR-ca", "fr-ca", "fr"), ("zh-Hant-TW", "zh-hant-tw", "zh"),
     ("EN", "en", "en"), ("", "", "")],
)  # fmt: skip
def test_locale_helpers(locale, normalized, base):
    assert _normalize_locale(locale) == normalized
    assert _base_language(locale) == base


@pytest.mark.parametrize(
    ("requested", "matching", "other"),
    [
        ("", ["", "fr", "x"], []),
        ("fr-CA", ["fr_CA", "FR-ca", "fr-ca"], ["fr", "fr-CA-x"]),
        ("FR", ["fr", "fr-CA", "fr_BE", "FR-fr"], ["", "fra"]),
    ],
)
def test_language_match(requested, matching, other):
    check = _language_filter(requested)
    for locale in matching + other:
        expected = locale in matching
        assert _matches_language(locale, requested) is expected
        assert (check is None or check(locale)) is expected


# ---------------------------------------------------------------------------
# Rows of a document

TWO = {"u": Data("s", status=T.DRAFT, targets={"fr": TargetData("Salut", T.TRANSLATED),
                                               "de": TargetData("Hallo")})}  # fmt: skip
REGIONS = {"u": Data("s", targets={"fr-CA": TargetData("a"), "fr_BE": TargetData("b")})}
OLDER = {"u": Data("s", target="Old", status=T.NEW,
                   targets={"fr": TargetData("Neu", T.APPROVED), "de": TargetData("Hallo")})}  # fmt: skip
OLDER_ONLY = {"u": Data("s", target="Old")}
OLDER_DE = {"u": Data("s", target="Old", targets={"de": TargetData("Neu")})}
OLDER_EMPTY_KEY = {
    "u": Data("s", target="Old", targets={"": TargetData("x"), "de": TargetData("y")})
}
BARE = {"u": Data("s")}
SHOWN = (F.TARGET_LOCALE, F.TARGET_LANGUAGE, F.TARGET, F.STATUS)


@pytest.mark.parametrize(
    ("units", "header", "requested", "expected"),
    [
        pytest.param(TWO, {}, "", [("fr", "fr", "Salut", "translated"), ("de", "de", "Hallo", "draft")],
                     id="each-target-in-order"),
        pytest.param(TWO, {}, "FR", [("fr", "fr", "Salut", "translated")], id="language-filter"),
        pytest.param(TWO, {}, "fr_BE", [], id="region-filter-none"),
        pytest.param(REGIONS, {}, "fr", [("fr-CA", "fr", "a", "unknown"),
                                        ("fr_BE", "fr", "b", "unknown")], id="both-regions"),
        pytest.param(REGIONS, {}, "fr-ca", [("fr-CA", "fr", "a", "unknown")], id="one-region"),
        pytest.param(OLDER, {"target_locale": "fr"}, "",
                     [("fr", "fr", "Old", "new"), ("de", "de", "Hallo", "new")],
                     id="older-target-stands-for-the-document-locale"),
        pytest.param(OLDER_ONLY, {}, "de", [("de", "de", "Old", "unknown")], id="older-requested"),
        pytest.param(OLDER_ONLY, {}, "", [("", "", "Old", "unknown")], id="older-no-locale"),
        pytest.param(OLDER_DE, {}, "de", [("de", "de", "Old", "unknown"), ("de", "de", "Neu", "unknown")],
                     id="older-then-target-without-document-locale"),
        pytest.param(OLDER_EMPTY_KEY, {"target_locale": ""}, "de",
                     [("de", "de", "Old", "unknown"), ("de", "de", "y", "unknown")],
                     id="empty-document-locale"),
        pytest.param(BARE, {}, "", [("", "", "", "unknown")], id="no-target"),
        pytest.param(BARE, {}, "de", [], id="no-target-with-request"),
        pytest.param({"u": Data("s", targets={"it": TargetData("x")})}, {}, "fr", [],
                     id="no-target-passes"),
    ],
)  # fmt: skip
def test_rows_per_target(units, header, requested, expected):
    out = rows(units, SHOWN, header=header, target_language=requested)
    assert [tuple(row.values()) for row in out] == expected


def test_target_language_falls_back_to_the_request():
    out = rows(BARE, (F.TARGET_LANGUAGE,), header={"target_locale": ""}, target_language="pt_BR")
    assert out == []
    assert rows(OLDER_ONLY, (F.TARGET_LANGUAGE,), target_language="pt_BR") == [
        {"target_language": "pt"}
    ]


def test_full_row_and_field_order():
    unit = Data("Hello", targets={"de": TargetData("Hallo", T.REVIEWED)},
                extensions={"resource": "menu.txt", "domain": "ui", "project": "p"})  # fmt: skip
    [row] = rows({"k1": unit}, header={"target_locale": "de"})
    assert row == {
        "source_language": "en",
        "target_language": "de",
        "source": "Hello",
        "target": "Hallo",
        "domain": "ui",
        "unit_id": "k1",
        "source_locale": "en-US",
        "target_locale": "de",
        "status": "reviewed",
        "resource": "menu.txt",
        "project": "p",
    }
    assert list(row) == [f.value for f in ALL_FIELDS]
    [row] = rows({"k1": unit}, (F.UNIT_ID, F.TARGET))
    assert list(row.items()) == [("unit_id", "k1"), ("target", "Hallo")]
    assert rows(TWO, ()) == [{}, {}]


@pytest.mark.parametrize(
    ("extensions", "explicit", "expected"),
    [
        ({"domain": "a", "property.domain": "b"}, "web", "web"),
        ({"domain": "a", "property.domain": "b"}, "", "a"),
        ({"property.domain": "b"}, "", "b"),
        ({}, "", ""),
    ],
)
def test_domain(extensions, explicit, expected):
    out = rows({"u": Data("s", extensions=extensions)}, (F.DOMAIN,), domain=explicit)
    assert out == [{"domain": expected}]


def note(project: str | None) -> Comment:
    return Comment("c", origin=Origin(project=project))


@pytest.mark.parametrize(
    ("target", "unit_extensions", "unit_comments", "expected"),
    [
        pytest.param(TargetData("t", extensions={"project": "T"}, comments=[note("TC")]),
                     {"project": "U"}, [], "T", id="target-extension"),
        pytest.param(TargetData("t", extensions={"project": ""},
                                comments=[Comment("x"), note(None), note(""), note("TC")]),
                     {"project": "U"}, [], "TC", id="target-comment"),
        pytest.param(TargetData("t", extensions={"project": None}), {"project": "U"}, [], "U",
                     id="unit-extension"),
        pytest.param(TargetData("t"), {}, [note(None), note("UC")], "UC", id="unit-comment"),
        pytest.param(TargetData("t"), {}, [], "", id="none"),
    ],
)  # fmt: skip
def test_project(target, unit_extensions, unit_comments, expected):
    unit = Data("s", targets={"de": target}, extensions=unit_extensions, comments=unit_comments)
    assert rows({"u": unit}, (F.PROJECT,)) == [{"project": expected}]


@pytest.mark.parametrize(
    ("argument", "declared", "expected"),
    [("pt_BR", "English", "pt"), ("", "EN", "EN"), ("", None, "en"), ("", "", "en")],
)
def test_source_language(argument, declared, expected):
    out = rows(BARE, (F.SOURCE_LANGUAGE,), header={"source_language": declared},
               source_language=argument)  # fmt: skip
    assert out == [{"source_language": expected}]


def test_status_of_a_target_without_status_is_the_units():
    unit = Data("s", status=T.APPROVED, targets={"a": TargetData("x"), "b": TargetData("y", T.NEW)})
    assert rows({"u": unit}, (F.STATUS,)) == [{"status": "approved"}, {"status": "new"}]


def test_columns_not_asked_for_are_not_read():
    unit = Data("s", extensions={"domain": 1, "resource": 2, "project": 3}, comments=["x"])
    assert rows({"u": unit}, (F.SOURCE, F.STATUS)) == [{"source": "s", "status": "unknown"}]


@pytest.mark.parametrize("fields", [DEFAULT_DICT_FIELDS, ALL_FIELDS, ALL_FIELDS[::-1],
                                    (F.STATUS, F.SOURCE, F.PROJECT)])  # fmt: skip
@pytest.mark.parametrize("strings", list(StringMode))
@pytest.mark.parametrize("requested", ["", "de", "pt"])
def test_rows_are_those_of_the_row_function(fields, strings, requested):
    units = sample_units()
    units["rich"].extensions["domain"] = "d"
    units["rich"].tags.target_parts = [CodePart("l1"), TextPart("Legacy")]
    units["legacy-only"].tags.target_parts = [CodePart("x"), TextPart("Alt")]
    header = {"target_locale": "de", "extensions": {"input_format": "xliff"}}
    out = rows(units, fields, header=header, strings=strings, target_language=requested,
               domain="", source_language="")  # fmt: skip
    expected = []
    for key, unit in units.items():
        if unit.target is not None and (not requested or requested == "de"):
            expected.append(_row(fields, strings, "xliff", key, unit, None, "de", "en-US", "en",
                                 requested, ""))  # fmt: skip
        for locale, target in unit.targets.items():
            if requested and _base_language(locale) != requested:
                continue
            if unit.target is not None and locale == "de":
                continue
            expected.append(_row(fields, strings, "xliff", key, unit, target, locale, "en-US",
                                 "en", requested, ""))  # fmt: skip
        if unit.target is None and not unit.targets and not requested:
            expected.append(_row(fields, strings, "xliff", key, unit, None, "", "en-US", "en",
                                 requested, ""))  # fmt: skip
    assert out == expected and out


# ---------------------------------------------------------------------------
# The sequence


def test_rows_are_read_lazily_and_close_their_source():
    document = stream(TWO)
    sequence = iter_structure_rows(document, fields=(F.TARGET,), strings=StringMode.SANITIZED)
    assert not document.items.started
    sequence.close()
    assert not document.items.started and not document.items.closed

    document = stream({"a": Data("1", target="x"), "b": Data("2", target="y")})
    sequence = iter_structure_rows(document, fields=(F.TARGET,), strings=StringMode.SANITIZED)
    assert next(sequence) == {"target": "x"} and document.items.pulled == 1
    sequence.close()
    assert document.items.closed
    assert list(sequence) == []


def test_a_whole_document_gives_the_same_rows_as_its_stream():
    whole = BaseStructure(data=sample_units(), source_locale="en", target_locale="de")
    streamed = stream(sample_units(), source_locale="en", target_locale="de")
    assert whole.to_dict() == list(streamed.to_dict()) != []


def test_targets_changed_between_pulls():
    unit = Data("s", targets={"fr": TargetData("a"), "de": TargetData("b")})
    sequence = iter_structure_rows(stream({"u": unit}), fields=(F.TARGET,),
                                   strings=StringMode.SANITIZED)  # fmt: skip
    next(sequence)
    unit.targets["it"] = TargetData("c")
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        next(sequence)


@pytest.mark.parametrize(
    ("items", "header", "fields"),
    [
        pytest.param([("ok", Data("s")), ("u", "text")], {}, (F.SOURCE,), id="unit-not-data"),
        pytest.param([("ok", Data("s")), ["u", Data("s")]], {}, (F.SOURCE,), id="not-a-pair"),
        pytest.param([("ok", Data("s")), (1, Data("s"))], {}, (F.SOURCE,), id="key-not-text"),
        pytest.param([("ok", Data("s")), ("u", Data("s", targets={1: TargetData()}))], {},
                     (F.SOURCE,), id="locale-not-text"),
        pytest.param([("ok", Data("s")), ("u", Data("s", targets={"de": "x"}))], {}, (F.SOURCE,),
                     id="target-not-target-data"),
        pytest.param([("ok", Data("s")), ("u", Data("s", extensions={"domain": 1}))], {},
                     (F.DOMAIN,), id="domain"),
        pytest.param([("ok", Data("s")), ("u", Data("s", extensions={"domain": "d",
                                                                     "property.domain": 1}))],
                     {}, (F.DOMAIN,), id="property-domain"),
        pytest.param([("ok", Data("s")), ("u", Data("s", extensions={"resource": 1}))], {},
                     (F.RESOURCE,), id="resource"),
        pytest.param([("ok", Data("s")), ("u", Data("s", extensions={"project": 1}))], {},
                     (F.PROJECT,), id="project"),
        pytest.param([("ok", Data("s")), ("u", Data("s", comments=["c"]))], {}, (F.PROJECT,),
                     id="comment"),
        pytest.param([("ok", Data("s"))], {"extensions": {"input_format": 1}}, (F.SOURCE,),
                     id="input-format"),
        pytest.param([("ok", Data("s"))], {}, (F.SOURCE, "target"), id="field-not-member"),
    ],
)  # fmt: skip
def test_wrong_kinds_stop_the_rows_and_close_the_source(items, header, fields):
    document = stream(items, **header)
    sequence = iter_structure_rows(document, fields=fields, strings=StringMode.SANITIZED)
    produced = []
    with pytest.raises(TypeError):
        for row in sequence:
            produced.append(row)
    assert len(produced) == (0 if header or "target" in fields else 1)
    assert document.items.closed == ("input_format" not in str(header))
    assert list(sequence) == []


def test_input_format_may_be_none():
    assert rows(BARE, (F.SOURCE,), header={"extensions": {"input_format": None}},
                strings=StringMode.RAW) == [{"source": "s"}]  # fmt: skip


@pytest.mark.parametrize(
    ("document", "kwargs"),
    [
        pytest.param(BaseStructure("en", None, {}), {}, id="whole-document"),
        pytest.param(stream(BARE), {"fields": list(DEFAULT_DICT_FIELDS)}, id="fields-list"),
        pytest.param(stream(BARE), {"strings": "raw"}, id="mode-text"),
        pytest.param(stream(BARE), {"domain": None}, id="domain"),
        pytest.param(stream(BARE), {"target_language": 1}, id="target-language"),
    ],
)
def test_row_arguments(document, kwargs):
    arguments = {"fields": DEFAULT_DICT_FIELDS, "strings": StringMode.SANITIZED, **kwargs}
    with pytest.raises(TypeError):
        iter_structure_rows(document, **arguments)


def test_raw_rows_render_tags():
    code_open = TieData(id="1", type=TieType.B_OPEN, attributes={"id": "1"}, original_name="g")
    code_close = TieData(id="1", type=TieType.B_CLOSE, original_name="g")
    tags = Tags(source_tag_map={"a": code_open, "b": code_close},
                source_parts=[CodePart("a"), TextPart("x<y"), CodePart("b")])  # fmt: skip
    target = TargetData("z", tags=TargetTags(tag_map={"a": code_open},
                                             parts=[CodePart("a"), TextPart("z")]))  # fmt: skip
    units = {"u": Data("x<y", tags=tags, targets={"de": target})}
    header = {"extensions": {"input_format": "xliff"}}
    out = rows(units, (F.SOURCE, F.TARGET), header=header, strings=StringMode.RAW)
    assert out == [{"source": '<g id="1">x&lt;y</g>', "target": '<g id="1">z'}]
    assert rows(units, (F.SOURCE,), header=header) == [{"source": "x<y"}]


@pytest.mark.parametrize("fields", list(itertools.permutations((F.SOURCE, F.UNIT_ID, F.TARGET))))
def test_any_field_order(fields):
    [row] = rows({"k": Data("s", target="t")}, fields)
    assert tuple(row) == tuple(f.value for f in fields)
