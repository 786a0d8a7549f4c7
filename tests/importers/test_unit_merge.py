"""XLIFF identity merge, the single-target collapse and the projection of a collected mapping."""

from __future__ import annotations

import pytest

from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TranslationStatus,
)
from movra.importers import (
    _can_merge_xliff_targets,
    _collapse_single_target,
    _collect_items,
    _merge_data,
    _merge_xliff_identities,
    _project_data_dict,
    _xliff_merge_identity,
)
from movra.types.content import TagSyntax, UnsupportedTagPolicy


def unit(source="S", *, locales=(), target=None, **extensions) -> Data:
    extensions.setdefault("unit_id", "u")
    extensions.setdefault("resource_index", "0")
    return Data(
        source=source,
        target=target,
        targets={locale: TargetData(text=f"{locale} text") for locale in locales},
        extensions=extensions,
    )


@pytest.mark.parametrize(
    ("extensions", "expected"),
    [
        pytest.param({"unit_id": "u", "resource_index": "0"}, ("", "u", "S"), id="plain"),
        pytest.param(
            {"unit_id": "u", "resource_index": "", "resource": "a.txt", "segment_id": "s1"},
            ("a.txt", "u:s1", "S"),
            id="segment",
        ),
        pytest.param(
            {"unit_id": "u", "resource_index": "1", "segment_id": ""},
            ("", "u", "S"),
            id="empty-segment",
        ),
        pytest.param({"unit_id": "", "resource_index": "0"}, None, id="empty-unit-id"),
        pytest.param({"unit_id": "u"}, None, id="no-resource-index"),
        pytest.param({"resource_index": "0"}, None, id="no-unit-id"),
    ],
)
def test_identity(extensions, expected) -> None:
    assert _xliff_merge_identity(Data(source="S", extensions=extensions)) == expected


@pytest.mark.parametrize("key", ["unit_id", "segment_id", "resource"])
def test_identity_extension_must_be_text(key) -> None:
    extensions = {"unit_id": "u", "resource_index": "0", key: 3}
    with pytest.raises(TypeError, match=f"unit extension '{key}' must be str, got int"):
        _xliff_merge_identity(Data(source="S", extensions=extensions))


@pytest.mark.parametrize(
    ("existing", "incoming", "expected"),
    [
        pytest.param(unit(locales=["de"]), unit(locales=["fr"]), True, id="disjoint"),
        pytest.param(unit(locales=["de"]), unit(locales=["de", "fr"]), False, id="shared-locale"),
        pytest.param(unit(), unit(), False, id="no-targets"),
        pytest.param(unit(), unit(locales=["fr"]), True, id="one-side-empty"),
        pytest.param(unit(target="t"), unit(locales=["fr"]), False, id="existing-single-target"),
        pytest.param(unit(locales=["de"]), unit(target="t"), False, id="incoming-single-target"),
    ],
)
def test_can_merge(existing, incoming, expected) -> None:
    assert _can_merge_xliff_targets(existing, incoming) is expected


def test_merge_data_fills_and_shares() -> None:
    tags = Tags()
    comments = [Comment(context="c")]
    target = TargetData(text="neu")
    existing = Data(
        source="",
        targets={"de": TargetData(text="alt"), "it": TargetData(text="it")},
        status=TranslationStatus.NEW,
        extensions={"a": "1", "b": "1"},
    )
    plural = existing.plural
    incoming = Data(
        source="S",
        target="T",
        targets={"de": target},
        tags=tags,
        comments=comments,
        status=TranslationStatus.APPROVED,
        plural=Plural(variant="p"),
        extensions={"b": "2"},
    )
    _merge_data(existing, incoming)
    assert (existing.source, existing.target) == ("S", "T")
    assert existing.targets["de"] is target and sorted(existing.targets) == ["de", "it"]
    assert existing.tags is tags and existing.comments is comments
    assert existing.extensions == {"a": "1", "b": "2"}
    assert existing.status is TranslationStatus.NEW and existing.plural is plural
    assert incoming.targets == {"de": target}


def test_merge_data_keeps_what_is_set() -> None:
    own = [Comment(context="own")]
    existing = Data(source="A", target="x", tags=Tags(), comments=own)
    tags = existing.tags
    _merge_data(
        existing, Data(source="B", target="y", tags=Tags(), comments=[Comment(context="z")])
    )
    assert (existing.source, existing.target) == ("A", "x")
    assert existing.tags is tags and existing.comments is own and len(own) == 1


def by_key(mapping):
    return {key: sorted(data.targets) for key, data in mapping.items()}


MERGE_CASES = [
    pytest.param(
        lambda: [
            ("k1", unit(locales=["de"])),
            ("k2", unit(locales=["fr"])),
            ("k3", unit(locales=["de"])),
        ],
        {"k1": ["de", "fr"], "k3": ["de"]},
        id="third-collides",
    ),
    pytest.param(lambda: [("k1", unit()), ("k2", unit())], {"k1": [], "k2": []}, id="no-targets"),
    pytest.param(
        lambda: [
            ("k1", unit(target="t")),
            ("k2", unit(locales=["fr"])),
            ("k3", unit(locales=["de"])),
        ],
        {"k1": [], "k2": ["de", "fr"]},
        id="single-target-never-merges",
    ),
    pytest.param(
        lambda: [
            ("k1", unit(locales=["de"], resource_index="0")),
            ("k2", unit(locales=["fr"], resource_index="7")),
        ],
        {"k1": ["de", "fr"]},
        id="only-resource-index-differs",
    ),
    pytest.param(
        lambda: [("k1", unit("A", locales=["de"])), ("k2", unit("B", locales=["fr"]))],
        {"k1": ["de"], "k2": ["fr"]},
        id="sources-differ",
    ),
    pytest.param(
        lambda: [
            ("k1", unit(locales=["de"], unit_id="")),
            ("k2", unit(locales=["fr"], unit_id="")),
        ],
        {"k1": ["de"], "k2": ["fr"]},
        id="empty-unit-id",
    ),
    pytest.param(
        lambda: [("k1", unit(locales=["de"], segment_id="")), ("k2", unit(locales=["fr"]))],
        {"k1": ["de", "fr"]},
        id="empty-segment-id-as-absent",
    ),
]


@pytest.mark.parametrize(("make", "expected"), MERGE_CASES)
def test_merge_identities_and_collection_agree(make, expected) -> None:
    units = make()
    before = dict(units)
    merged = _merge_xliff_identities(before)
    assert by_key(merged) == expected
    assert list(before) == [key for key, _ in units]
    assert all(merged[key] is before[key] for key in merged)
    assert by_key(_collect_items(iter(make()), "d", False)) == expected


def test_merge_keeps_the_last_copy_extensions() -> None:
    merged = _merge_xliff_identities(
        {
            "k1": unit(locales=["de"], resource_index="0", resource="a"),
            "k2": unit(locales=["fr"], resource_index="1", resource="a"),
        }
    )
    assert merged["k1"].extensions["resource_index"] == "1"


def test_merge_identities_refuses_other_values() -> None:
    with pytest.raises(TypeError, match="unit must be Data, got str"):
        _merge_xliff_identities({"k": "x"})


def tagged_unit(**target_fields) -> Data:
    return Data(
        source="S",
        target="old",
        plural=Plural(variant="own"),
        tags=Tags(target_tag_map={"x": None}, target_parts=["p"]),  # type: ignore[dict-item,list-item]
        comments=[Comment(context="own")],
        status=TranslationStatus.NEW,
        targets={"de": TargetData(**target_fields), "fr": TargetData(text="fr")},
        extensions={"k": "unit", "u": "1"},
    )


def test_collapse_takes_the_locale_target() -> None:
    meta = Meta(usage_count=3)
    plural = Plural(variant="p")
    target_tags = TargetTags()
    comment = Comment(context="target")
    data = {
        "a": tagged_unit(
            text="Hallo",
            status=TranslationStatus.APPROVED,
            plural=plural,
            meta=meta,
            comments=[comment],
            extensions={"k": "target"},
            tags=target_tags,
        )
    }
    _collapse_single_target(data, "de")
    unit_ = data["a"]
    assert (unit_.target, unit_.status, unit_.targets) == ("Hallo", TranslationStatus.APPROVED, {})
    assert unit_.plural is plural and unit_.meta is meta and unit_.comments == [comment]
    assert unit_.extensions == {"k": "target", "u": "1"}
    assert unit_.tags.target_tag_map is target_tags.tag_map
    assert unit_.tags.target_parts is target_tags.parts


def test_collapse_keeps_the_unit_fields_a_bare_target_lacks() -> None:
    data = {"a": tagged_unit(text="Hallo", status=TranslationStatus.DRAFT)}
    own_plural = data["a"].plural
    _collapse_single_target(data, "de")
    unit_ = data["a"]
    assert (unit_.target, unit_.status) == ("Hallo", TranslationStatus.DRAFT)
    assert unit_.plural is own_plural and [c.context for c in unit_.comments] == ["own"]
    assert unit_.extensions == {"k": "unit", "u": "1"} and unit_.meta == Meta()
    assert (unit_.tags.target_tag_map, unit_.tags.target_parts) == ({}, [])


def test_collapse_with_a_locale_no_unit_has() -> None:
    data = {"a": tagged_unit(text="Hallo"), "b": Data(source="B")}
    _collapse_single_target(data, "it")
    assert [u.targets for u in data.values()] == [{}, {}]
    assert data["a"].target == "old" and data["a"].plural == Plural(variant="own")


def test_collapse_without_tags_drops_the_target_tags() -> None:
    data = {"a": Data(source="S", targets={"de": TargetData(text="x", tags=TargetTags())})}
    _collapse_single_target(data, "de")
    assert data["a"].tags is None and data["a"].target == "x"


PROJECTION = dict(
    include_tags=False,
    tag_syntax=TagSyntax.NATIVE,
    native_syntax=TagSyntax.TMX_14,
    unsupported_tags=UnsupportedTagPolicy.ERROR,
    runtime_placeholders=True,
    inline_placeholders=True,
    placeholder_syntaxes=None,
)


def test_project_data_dict() -> None:
    empty: dict[str, Data] = {}
    projected = _project_data_dict(empty, **PROJECTION)
    assert projected == {} and projected is not empty
    data = {"b": Data(source="Hello %s"), "a": Data(source="plain")}
    projected = _project_data_dict(data, **PROJECTION)
    assert list(projected) == ["b", "a"] and projected is not data
    assert projected["b"].source != "Hello %s" and data["b"].source == "Hello %s"
    assert projected["a"].source == "plain"
