"""Exact built-in kinds and their subclasses read and built alike.

The bridge reads exact str, int, list and tuple values directly and reuses
enumeration members and key strings within one call; these tests hold the
subclass paths, mutation while reading and failures halfway through a build
to the same results as before.
"""

import gc
import os
import sys
from types import SimpleNamespace

import pytest

from movra import _movra_native as native
from movra.data import structure as s
from movra.data import tag_types as t


class Text(str):
    pass


class Number(int):
    def __index__(self):  # never consulted for an int subclass
        return 99


class Mapping(dict):
    def items(self):  # never consulted: the dict's own order is walked
        raise AssertionError("items() called")


class Items(list):
    def __iter__(self):
        return iter(list.__iter__(self))


def tie(id_, type_, **kw):
    return t.TieData(id_, t.TieType(type_), **kw)


def shaped(**fields):
    """A Data lookalike: the fields of Data("src"), some replaced."""
    base = s.Data("src")
    values = {
        name: getattr(base, name)
        for name in (
            "source",
            "target",
            "targets",
            "plural",
            "tags",
            "meta",
            "status",
            "comments",
            "previous_context",
            "next_context",
            "extensions",
        )
    }
    values.update(fields)
    return SimpleNamespace(**values)


def ns_tags(source_parts, target_parts=()):
    return SimpleNamespace(
        source_tag_map={}, target_tag_map={}, source_parts=source_parts, target_parts=target_parts
    )


COMMENT = s.Comment("note", None, s.Origin("tms"), None, {"c": "d"})


@pytest.mark.parametrize(
    ("obj", "expected"),
    [
        pytest.param(
            shaped(source=Text("abc"), target=Text("")), s.Data("abc", ""), id="str-subclass"
        ),
        pytest.param(shaped(source="Grüße ✓ 𝄞"), s.Data("Grüße ✓ 𝄞"), id="non-ascii"),
        pytest.param(shaped(source=""), s.Data(""), id="empty"),
        pytest.param(
            shaped(status=s.TranslationStatus.REVIEWED),
            s.Data("src", status=s.TranslationStatus.REVIEWED),
            id="member",
        ),
        pytest.param(
            shaped(status=Text("draft")),
            s.Data("src", status=s.TranslationStatus.DRAFT),
            id="status-str-subclass",
        ),
        pytest.param(
            shaped(extensions=Mapping({Text("k"): Text("v"), "é": "ü"})),
            s.Data("src", extensions={"k": "v", "é": "ü"}),
            id="dict-subclass-of-str-subclasses",
        ),
        pytest.param(
            shaped(
                meta=SimpleNamespace(
                    usage_count=True,
                    last_used=None,
                    first_used=None,
                    created=Text("c"),
                    updated=None,
                    max_length=Number(5),
                    min_length=-(2**63),
                    extensions={},
                )
            ),
            s.Data("src", meta=s.Meta(1, None, None, "c", None, 5, -(2**63))),
            id="bool-int-subclass-and-edges",
        ),
        pytest.param(
            shaped(comments=Items([COMMENT])), s.Data("src", comments=[COMMENT]), id="list-subclass"
        ),
        pytest.param(
            shaped(comments=(COMMENT, COMMENT)),
            s.Data("src", comments=[COMMENT, COMMENT]),
            id="tuple",
        ),
        pytest.param(
            shaped(tags=ns_tags((s.TextPart("a"), s.CodePart("1")), Items([s.CodePart("2")]))),
            s.Data(
                "src", tags=s.Tags({}, {}, [s.TextPart("a"), s.CodePart("1")], [s.CodePart("2")])
            ),
            id="parts-tuple-and-list-subclass",
        ),
        pytest.param(
            shaped(
                targets=Mapping(
                    {
                        Text("de"): SimpleNamespace(
                            **{
                                n: getattr(s.TargetData("x"), n)
                                for n in ("text", "status", "tags", "plural", "meta", "extensions")
                            },
                            comments=(COMMENT,),
                        )
                    }
                )
            ),
            s.Data("src", targets={"de": s.TargetData("x", comments=[COMMENT])}),
            id="targets-dict-subclass",
        ),
    ],
)
def test_kinds_read_alike(testkit, obj, expected):
    back = testkit.round_trip(obj)
    assert back == expected
    assert type(back.source) is str
    assert all(type(k) is str and type(v) is str for k, v in back.extensions.items())


@pytest.mark.parametrize(
    ("value", "exc"),
    [
        pytest.param(2**63, OverflowError, id="above-range"),
        pytest.param(-(2**63) - 1, OverflowError, id="below-range"),
        pytest.param(1.0, TypeError, id="float"),
        pytest.param("1", TypeError, id="str"),
    ],
)
def test_integer_errors(testkit, value, exc):
    meta = s.Meta()
    obj = shaped(
        meta=SimpleNamespace(
            **{
                name: getattr(meta, name)
                for name in (
                    "usage_count",
                    "last_used",
                    "first_used",
                    "created",
                    "updated",
                    "max_length",
                    "min_length",
                    "extensions",
                )
            }
            | {"max_length": value}
        )
    )
    with pytest.raises(exc):
        testkit.extract(obj)


def _python_walk(items, read):
    """What a for loop over `items` sees when reading each element runs `read`."""
    seen = []
    for item in items:
        read(item)
        seen.append(item)
    return seen


@pytest.mark.parametrize("change", ["append", "pop"])
def test_list_changed_while_its_parts_are_read(testkit, change):
    def make():
        parts = []

        class Part:
            def __init__(self, text):
                self.text = text

            @property
            def value(self):
                if self.text == "a" and len(parts) == 3:
                    parts.append(s.TextPart("added")) if change == "append" else parts.pop()
                return self.text

        parts.extend([Part("a"), Part("b"), Part("c")])
        return parts

    expected = [p.value for p in _python_walk(make(), lambda p: p.value)]
    parts = make()
    back = testkit.round_trip(shaped(tags=ns_tags(parts)))
    assert [p.value for p in back.tags.source_parts] == expected


def test_presence_tests_of_parts(testkit):
    class OnlyRef:
        def __getattr__(self, name):
            if name == "ref":
                return "r1"
            raise AttributeError(name)

    class Broken:
        @property
        def value(self):
            raise KeyError("boom")

    back = testkit.round_trip(shaped(tags=ns_tags([OnlyRef()])))
    assert back.tags.source_parts == [s.CodePart("r1")]
    with pytest.raises(KeyError, match="boom"):
        testkit.extract(shaped(tags=ns_tags([Broken()])))


# ---- building ----


def _tags():
    return s.Tags(
        {"1": tie("1", "b.open"), "2": tie("2", "b.close"), "3": tie("3", "b.open")},
        {"1": tie("1", "br.standalone")},
        [s.CodePart("1")],
        [],
    )


def test_enumeration_members_come_from_the_enumeration_on_every_call(testkit, monkeypatch):
    calls = []
    real_tie, real_category = t.TieType, s.PluralCategory

    def tie_type(name):
        calls.append(name)
        return real_tie(name)

    def category(word):
        calls.append(word)
        return real_category(word)

    unit = s.Data(
        "x",
        targets={
            "de": s.TargetData(
                "y",
                tags=s.TargetTags({"9": tie("9", "b.open")}),
                plural=s.Plural("v", category=real_category.ONE),
            )
        },
        plural=s.Plural("w", category=real_category.ONE),
        tags=_tags(),
    )
    monkeypatch.setattr(t, "TieType", tie_type)
    monkeypatch.setattr(s, "PluralCategory", category)
    back = testkit.round_trip(unit)
    assert back == unit
    assert back.tags.source_tag_map["3"].type is real_tie.B_OPEN
    assert back.targets["de"].plural.category is real_category.ONE
    first = set(calls)
    assert first == {"b.close", "b.open", "br.standalone", "one"}
    calls.clear()
    testkit.round_trip(unit)
    assert set(calls) == first  # nothing kept from the call before


def test_failure_halfway_through_a_part_list(testkit, monkeypatch):
    real = s.TextPart
    made = []

    def text_part(value):
        # a half-filled list must be out of reach of host code: copying every
        # list the collector knows would touch an empty slot
        for o in gc.get_objects():
            if type(o) is list:
                list(o)
        if len(made) == 2:
            raise RuntimeError("third part refused")
        made.append(value)
        return real(value)

    unit = s.Data("x", tags=s.Tags({}, {}, [real("a"), real("b"), real("c"), real("d")], []))
    monkeypatch.setattr(s, "TextPart", text_part)
    with pytest.raises(RuntimeError, match="third part refused"):
        testkit.round_trip(unit)
    made.clear()
    monkeypatch.setattr(s, "TextPart", lambda value: (gc.collect(), real(value))[1])
    assert testkit.round_trip(unit) == unit


def test_keys_shared_across_a_batch(tmp_path):
    # more distinct keys than the key table holds, each repeated, mixed with
    # long and non-ASCII keys, so that slots are filled, replaced and reused
    units = []
    for i in range(1500):
        extensions = {
            f"k{i % 700}": str(i),
            "common": "c",
            "ключ": "v",
            "l" * 60: "long",
            f"k{(i * 7) % 300}x": "y",
        }
        units.append(
            (
                f"u{i}",
                s.Data(
                    f"s{i}",
                    targets={"de": s.TargetData(f"t{i}"), f"x-{i % 5}": s.TargetData(None)},
                    extensions=extensions,
                ),
            )
        )
    path = os.fspath(tmp_path / "keys.movra")
    writer = native.MovraWriter(path, "en", "de", ["de"], "0.1", "", "", None, None, [], {})
    for uid, data in units:
        writer.write(uid, data)
    writer.close()
    reader = native.MovraReader(path)
    read = []
    while batch := reader.read_batch(512):
        read.extend(batch)
    reader.close()
    assert read == units
    assert [list(d.extensions) for _, d in read] == [list(d.extensions) for _, d in units]
    assert [list(d.targets) for _, d in read] == [list(d.targets) for _, d in units]


def test_no_references_leak_on_the_shortcuts(testkit):
    unit = s.Data(
        "x",
        plural=s.Plural("w", category=s.PluralCategory.ONE),
        tags=_tags(),
        extensions={"k": "v"},
    )
    watched = [t.TieType.B_OPEN, t.TieType.B_CLOSE, s.PluralCategory.ONE, unit]
    for _ in range(10):
        testkit.round_trip(unit)
    gc.collect()
    before = [sys.getrefcount(o) for o in watched]
    for _ in range(200):
        testkit.round_trip(unit)
    gc.collect()
    assert [sys.getrefcount(o) for o in watched] == before
