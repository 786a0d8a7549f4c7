"""Target selection, the per-target unit copy and the in-memory split."""

from __future__ import annotations

import copy

import pytest

from movra.data.structure import (
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.targets import (
    _clone_for_target,
    _legacy_target_locale,
    _select_target,
    _unique_locales,
    _validate_locale_count,
    _validate_requested_locales,
    get_target,
    has_targets,
    select_target,
    selected_target,
    split_targets,
    target_status,
    target_text,
)
from tests.views._units import base_document, code, mutable_ids, rich_unit

T = TranslationStatus
FR = TargetData("Bonjour", T.REVIEWED)
DE = TargetData("Hallo", T.NEW)


# ---------------------------------------------------------------------------
# Per-target copy


def test_copy_without_selection_drops_every_target():
    unit = rich_unit()
    out = _clone_for_target(unit, None, keep_legacy=False)
    assert out.target is None and out.targets == {}
    assert out.tags == Tags(
        source_tag_map=unit.tags.source_tag_map, source_parts=unit.tags.source_parts
    )
    for name in ("source", "plural", "meta", "status", "comments", "previous_context",
                 "next_context", "extensions"):  # fmt: skip
        assert getattr(out, name) == getattr(unit, name), name
    assert _clone_for_target(Data("s", target="t"), None, keep_legacy=False).tags is None


def test_copy_keeping_the_older_target_keeps_its_tags():
    unit = rich_unit()
    out = _clone_for_target(unit, None, keep_legacy=True)
    assert out.target == "Legacy" and out.tags == unit.tags and out.targets == {}


@pytest.mark.parametrize("keep_legacy", [False, True])
def test_copy_lays_the_selected_target_over_the_unit(keep_legacy):
    unit = rich_unit()
    out = _clone_for_target(unit, unit.targets["de"], keep_legacy=keep_legacy)
    assert out == Data(
        source="Hi",
        target="Hallo",
        plural=Plural(variant="one", count=1),
        tags=Tags(
            source_tag_map=unit.tags.source_tag_map,
            target_tag_map={"t1": code("t1", x="de")},
            source_parts=unit.tags.source_parts,
            target_parts=[CodePart(ref="t1"), TextPart("Hallo")],
        ),
        meta=Meta(
            usage_count=3,
            created="2024",
            max_length=0,
            extensions={"k": "target", "j": "unit", "n": "new"},
        ),
        status=T.TRANSLATED,
        comments=unit.targets["de"].comments,
        previous_context=unit.previous_context,
        next_context=unit.next_context,
        extensions={"e": "target", "f": "unit", "g": "added"},
    )
    assert list(out.extensions) == ["e", "f", "g"]


@pytest.mark.parametrize(
    ("selected", "status", "plural", "comments", "max_length"),
    [
        pytest.param(TargetData("x"), T.DRAFT, "other", ["unit note"], 80, id="all-unset"),
        pytest.param(
            TargetData("x", T.NEW, plural=Plural("few"), meta=Meta(max_length=0),
                       comments=[Comment("one")]),  # fmt: skip
            T.NEW, "few", ["one"], 0, id="all-set",
        ),
        pytest.param(TargetData(None, T.UNKNOWN), T.DRAFT, "other", ["unit note"], 80, id="no-text"),
    ],
)  # fmt: skip
def test_copy_merge_rules(selected, status, plural, comments, max_length):
    out = _clone_for_target(rich_unit(), selected, keep_legacy=False)
    assert out.target == selected.text
    assert out.status is status
    assert out.plural.variant == plural
    assert [c.context for c in out.comments] == comments
    assert out.meta.max_length == max_length


@pytest.mark.parametrize(
    ("unit_tags", "target_tags", "expected"),
    [
        pytest.param(
            Tags(source_tag_map={"s": code("s")}, target_tag_map={"t": code("t")},
                 source_parts=[CodePart("s")], target_parts=[CodePart("t")]),
            None,
            Tags(source_tag_map={"s": code("s")}, source_parts=[CodePart("s")]),
            id="target-without-tags-empties-the-target-side",
        ),
        pytest.param(
            None,
            TargetTags(tag_map={"t": code("t")}, parts=[CodePart("t")]),
            Tags(target_tag_map={"t": code("t")}, target_parts=[CodePart("t")]),
            id="unit-without-tags-gets-the-target-side",
        ),
        pytest.param(None, None, None, id="no-tags-at-all"),
    ],
)  # fmt: skip
def test_copy_target_tags(unit_tags, target_tags, expected):
    unit = Data("s", tags=unit_tags, targets={"de": TargetData("t", tags=target_tags)})
    assert _clone_for_target(unit, unit.targets["de"], keep_legacy=False).tags == expected


@pytest.mark.parametrize("keep_legacy", [False, True])
@pytest.mark.parametrize("locale", [None, "de", "fr"])
def test_copy_shares_nothing_with_its_input(locale, keep_legacy):
    unit = rich_unit()
    before = copy.deepcopy(unit)
    selected = None if locale is None else unit.targets[locale]
    out = _clone_for_target(unit, selected, keep_legacy=keep_legacy)
    assert not mutable_ids(out) & mutable_ids(unit)
    out.tags.source_tag_map["s1"].attributes["x"] = "changed"
    out.comments[0].extensions["new"] = "1"
    out.extensions.clear()
    assert unit == before


def test_copy_keeps_the_order_of_tag_maps_and_parts():
    tag_map = {ref: code(ref) for ref in ("c", "a", "b")}
    parts = [CodePart("c"), TextPart("x"), CodePart("a"), CodePart("b")]
    unit = Data("s", tags=Tags(source_tag_map=tag_map, source_parts=parts))
    out = _clone_for_target(unit, None, keep_legacy=False)
    assert list(out.tags.source_tag_map) == ["c", "a", "b"] and out.tags.source_parts == parts


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param(("s", None), {"keep_legacy": False}, id="unit-not-data"),
        pytest.param((Data("s"), "text"), {"keep_legacy": False}, id="selected-not-target"),
        pytest.param((Data("s"), None), {"keep_legacy": 1}, id="keep-legacy-not-bool"),
        pytest.param((Data("s"), None), {}, id="keep-legacy-missing"),
        pytest.param((Data("s", comments=["x"]), None), {"keep_legacy": False}, id="comment"),
        pytest.param(
            (Data("s", tags=Tags(source_tag_map={"a": "x"})), None), {"keep_legacy": False},
            id="tag-map-value",
        ),
        pytest.param(
            (Data("s", tags=Tags(source_tag_map={1: code("a")})), None), {"keep_legacy": False},
            id="tag-map-key",
        ),
        pytest.param(
            (Data("s", tags=Tags(source_parts=["x"])), None), {"keep_legacy": False}, id="part"
        ),
    ],
)  # fmt: skip
def test_copy_refuses_wrong_kinds(args, kwargs):
    with pytest.raises(TypeError):
        _clone_for_target(*args, **kwargs)


# ---------------------------------------------------------------------------
# Selection of one target


@pytest.mark.parametrize(
    ("unit", "locale", "selected", "text", "status"),
    [
        pytest.param(Data("s", target="old", targets={"fr": FR}), None, FR, "Bonjour", T.REVIEWED,
                     id="single-entry-wins-over-older-target"),
        pytest.param(Data("s", target="old", status=T.TRANSLATED, targets={"fr": FR, "de": DE}),
                     None, TargetData("old", T.TRANSLATED), "old", T.TRANSLATED,
                     id="several-entries-fall-back-to-older-target"),
        pytest.param(Data("s", status=T.DRAFT, targets={"fr": FR, "de": DE}), None, None, None,
                     T.DRAFT, id="several-entries-no-older-target"),
        pytest.param(Data("s", target="old", status=T.DRAFT, targets={"fr": FR}), "de", None, "old",
                     T.DRAFT, id="missing-locale-gives-older-text"),
        pytest.param(Data("s", targets={"fr": FR}), "FR", None, None, T.UNKNOWN, id="exact-key"),
        pytest.param(Data("s", targets={"fr": FR, "de": DE}), "de", DE, "Hallo", T.NEW,
                     id="locale-found"),
        pytest.param(Data("s", target="", status=T.NEW), None, TargetData("", T.NEW), "", T.NEW,
                     id="empty-older-target"),
    ],
)  # fmt: skip
def test_selection_rules(unit, locale, selected, text, status):
    assert selected_target(unit, locale) == selected
    assert target_text(unit, locale) == text
    assert target_status(unit, locale) is status
    if locale is not None:
        assert get_target(unit, locale) is unit.targets.get(locale)


def test_selected_entry_is_the_stored_one_and_the_fallback_is_new():
    unit = Data("s", target="old", targets={"fr": FR, "de": DE})
    assert selected_target(Data("s", targets={"fr": FR}), None) is FR
    assert selected_target(unit, None) is not selected_target(unit, None)


@pytest.mark.parametrize(
    ("unit", "expected"),
    [
        (Data("s"), False),
        (Data("s", target=""), True),
        (Data("s", targets={"fr": TargetData()}), True),
    ],
)
def test_has_targets(unit, expected):
    assert has_targets(unit) is expected


@pytest.mark.parametrize(
    ("target_locale", "target_locales", "expected"),
    [
        ("de", ("fr", "it"), "de"),
        ("", ("fr",), ""),
        (None, ("fr", "fr"), "fr"),
        (None, ("fr", "de"), None),
        (None, (), None),
        (None, ("", "fr"), "fr"),
    ],
)
def test_legacy_target_locale(target_locale, target_locales, expected):
    assert _legacy_target_locale(target_locale, target_locales) == expected


def test_locale_lists():
    assert _unique_locales(["fr", "", "fr", "de", "FR"]) == ("fr", "de", "FR")
    _validate_requested_locales(())
    _validate_requested_locales((" fr ",))
    for blank in ("", "   ", "\u3000\t"):
        with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
            _validate_requested_locales(("fr", blank))
    with pytest.raises(TypeError):
        _validate_requested_locales((1,))
    _validate_locale_count(tuple(map(str, range(256))))
    with pytest.raises(ValueError) as info:
        _validate_locale_count(tuple(map(str, range(257))))
    assert str(info.value) == "target split supports at most 256 locales"


# ---------------------------------------------------------------------------
# One document narrowed to one locale


def test_narrowed_document_metadata():
    document = base_document()
    out = select_target(document, "pt_BR")
    assert (out.target_locale, out.target_locales) == ("pt_BR", ("pt_BR",))
    assert (out.target_language, out.target_languages) == ("pt", ("pt",))
    for name in ("source_locale", "format_version", "export_origin", "export_timestamp",
                 "source_language", "extensions"):  # fmt: skip
        assert getattr(out, name) == getattr(document, name)
    assert out.extensions is not document.extensions
    assert list(out.data) == list(document.data)
    assert out.data["pt"].target == "Sim" and out.data["rich"].target is None


@pytest.mark.parametrize(
    ("locale", "include_missing", "keys"),
    [
        pytest.param("de", False, ["rich", "legacy-only"], id="legacy-locale-keeps-older-target"),
        pytest.param("fr", False, ["rich", "fr-only"], id="other-locale"),
        pytest.param("fr", True, ["rich", "fr-only", "legacy-only", "bare", "pt"], id="missing"),
        pytest.param("it", False, [], id="nothing"),
    ],
)
def test_narrowing_keeps_order_and_skips_what_is_missing(locale, include_missing, keys):
    out = _select_target(base_document(), locale, include_missing=include_missing)
    assert list(out.data) == keys
    if "legacy-only" in keys:
        assert out.data["legacy-only"].target == ("Alt" if locale == "de" else None)


@pytest.mark.parametrize(
    ("document", "locale"),
    [
        (StreamingStructure("en", None, iter(())), "de"),
        (BaseStructure("en", None, {1: Data("s")}), "de"),
        (BaseStructure("en", None, {"u": "s"}), "de"),
        (BaseStructure("en", None, {"u": Data("s", targets={"de": "x"})}), "de"),
        (BaseStructure("en", None, {}), None),
    ],
)
def test_narrowing_refuses_wrong_kinds(document, locale):
    with pytest.raises(TypeError):
        select_target(document, locale)


# ---------------------------------------------------------------------------
# In-memory split


@pytest.mark.parametrize(
    ("requested", "header", "keys"),
    [
        pytest.param(("fr", "de", "fr"), {}, ["fr", "de"], id="requested-once-each"),
        pytest.param((), {}, ["de", "fr", "pt_BR"], id="document-then-units"),
        pytest.param((), {"target_locales": ("it", "de"), "target_locale": "es"},
                     ["it", "de", "es", "fr", "pt_BR"], id="list-then-locale-then-units"),
        pytest.param((" fr",), {}, [" fr"], id="blanks-kept"),
        pytest.param(("fr",) * 300, {}, ["fr"], id="repeats-count-once"),
    ],
)  # fmt: skip
def test_split_locale_order(requested, header, keys):
    assert list(split_targets(base_document(**header), requested)) == keys


def test_split_of_a_document_without_locales_is_empty():
    document = BaseStructure("en", None, {"u": Data("s", target="t")})
    assert split_targets(document) == {}


def test_split_documents():
    document = base_document()
    before = copy.deepcopy(document)
    out = split_targets(document)
    for locale, part in out.items():
        assert part == select_target(document, locale)
        assert part.target_locales == (locale,)
    # A locale found in one unit only still gets every unit.
    assert list(out["pt_BR"].data) == list(document.data)
    assert out["de"].data["legacy-only"].target == "Alt"
    assert out["fr"].data["legacy-only"].target is None
    assert list(split_targets(document, ("fr",), include_missing=False)["fr"].data) == [
        "rich",
        "fr-only",
    ]
    assert document == before
    ids = [mutable_ids(part) for part in out.values()]
    for i, found in enumerate(ids):
        assert not found & mutable_ids(document)
        assert all(not found & other for other in ids[i + 1 :])


def test_split_without_legacy_locale_drops_older_targets():
    units = {"u": Data("s", target="t")}
    assert split_targets(BaseStructure("en", "de", units))["de"].data["u"].target == "t"
    two = split_targets(BaseStructure("en", None, units, target_locales=("de", "fr")))
    assert [part.data["u"].target for part in two.values()] == [None, None]


def test_split_locale_limits():
    document = base_document()
    many = tuple(f"l{i}" for i in range(257))
    assert len(split_targets(document, many[:256], include_missing=False)) == 256
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        split_targets(document, many)
    found = {f"u{i}": Data("s", targets={f"l{i}": TargetData("t")}) for i in range(257)}
    with pytest.raises(ValueError, match="^target split supports at most 256 locales$"):
        split_targets(BaseStructure("en", None, found))
    with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
        split_targets(document, ("fr", " "))


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        pytest.param((StreamingStructure("en", None, iter(())),), {}, id="streaming"),
        pytest.param((base_document(), ["fr"]), {}, id="list-of-locales"),
        pytest.param((base_document(), (1,)), {}, id="locale-not-text"),
        pytest.param((base_document(),), {"include_missing": 1}, id="include-missing"),
    ],
)
def test_split_refuses_wrong_kinds(args, kwargs):
    with pytest.raises(TypeError):
        split_targets(*args, **kwargs)
