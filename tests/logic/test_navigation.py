"""Stepping through units, their translations, plurals, filters and key-path selection."""

from __future__ import annotations

import pytest

from movra.data.structure import (
    Comment,
    Data,
    Meta,
    Plural,
    PluralCategory,
    TargetData,
    TranslationStatus,
)
from movra.logic import Movra, _values_at_path
from tests.logic._docs import document, translated, unit

MATCH_FIELDS = ("_source_index", "_normalized_sources", "_token_index", "_match_source_snapshot")


def test_an_empty_document_has_nothing_to_step_through():
    wrapper = Movra(document())
    assert wrapper.ids() == []
    assert wrapper.previous("a") is None and wrapper.next("a") is None
    assert list(wrapper.all()) == [] and list(wrapper.plurals()) == []
    assert wrapper.filter(lambda key, data: True) == []
    assert wrapper.where("source", "x") == []


def test_a_single_unit_has_no_neighbours():
    wrapper = Movra(translated(1))
    assert wrapper.previous("u0") is None and wrapper.next("u0") is None


def test_stepping_and_looking_up_in_document_order():
    doc = document({"z": unit("Z"), "a": unit("A"), "m": unit("M")})
    wrapper = Movra(doc)
    assert wrapper.ids() == ["z", "a", "m"]  # insertion order, never sorted
    assert wrapper.previous("a") == ("z", doc.data["z"])
    assert wrapper.next("a") == ("m", doc.data["m"])
    assert wrapper.previous("z") is None and wrapper.next("m") is None
    assert wrapper.previous("absent") is None and wrapper.next("absent") is None
    assert wrapper.unit("m") is doc.data["m"]
    assert list(wrapper.all()) == list(doc.data.items())


def test_translations_are_looked_up_by_their_exact_locale():
    target = TargetData("Hallo")
    doc = document({"a": unit("Hello", targets={"de-DE": target, "fr": TargetData("Salut")})})
    wrapper = Movra(doc)
    assert wrapper.target("a", "de-DE") is target
    assert wrapper.target("a", "de") is None and wrapper.target("a", "DE-de") is None
    copy = wrapper.targets("a")
    assert copy == doc.data["a"].targets and copy["de-DE"] is target
    copy.clear()
    assert len(doc.data["a"].targets) == 2


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda w: w.unit("nope"), id="unit"),
        pytest.param(lambda w: w.target("nope", "de"), id="target"),
        pytest.param(lambda w: w.targets("nope"), id="targets"),
        pytest.param(lambda w: w["nope"], id="subscript"),
    ],
)
def test_unknown_ids_raise_a_key_error_with_the_id(call):
    with pytest.raises(KeyError) as caught:
        call(Movra(translated(2)))
    assert caught.value.args == ("nope",)


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda w: w.unit(1), id="unit"),
        pytest.param(lambda w: w.target("u0", None), id="target-locale"),
        pytest.param(lambda w: w.previous(b"u0"), id="previous"),
        pytest.param(lambda w: w.next(0), id="next"),
        pytest.param(lambda w: w.where(["source"], "x"), id="where"),
        pytest.param(lambda w: w.filter("source"), id="filter"),
        pytest.param(lambda w: w[0], id="subscript"),
    ],
)
def test_wrong_argument_types_are_refused(call):
    with pytest.raises(TypeError):
        call(Movra(translated(2)))


def test_the_wrapper_is_a_container_of_its_units_in_document_order():
    doc = document({"b": unit("B"), "a": unit("A"), "c": unit("C")})
    wrapper = Movra(doc)
    assert len(wrapper) == 3 and list(wrapper) == ["b", "a", "c"]
    assert wrapper["a"] is doc.data["a"]
    assert "c" in wrapper and "z" not in wrapper and 1 not in wrapper and None not in wrapper
    assert dict(zip(wrapper, map(wrapper.__getitem__, wrapper), strict=True)) == doc.data
    steps = iter(wrapper)
    assert next(steps) == "b"
    del doc.data["a"]  # the ids stand as they were when the iteration started
    assert list(steps) == ["a", "c"]
    assert len(wrapper) == 2 and list(wrapper) == ["b", "c"] and "a" not in wrapper
    assert len(Movra(document())) == 0 and list(Movra(document())) == []


def test_changing_the_returned_id_list_changes_nothing():
    wrapper = Movra(translated(3))
    ids = wrapper.ids()
    ids.reverse()
    ids.append("x")
    assert wrapper.ids() == ["u0", "u1", "u2"]


def _indexed(count: int = 4) -> Movra:
    wrapper = Movra(translated(count))
    wrapper.fuzzy_find("Source 1")
    assert all(getattr(wrapper, name) is not None for name in MATCH_FIELDS)
    return wrapper


def _remove(data):
    del data["u1"]


def _insert(data):
    data["new"] = Data("New")


def _move_to_end(data):
    data["u0"] = data.pop("u0")


@pytest.mark.parametrize(
    ("change", "ids", "before_u2", "after_u2"),
    [
        pytest.param(_remove, ["u0", "u2", "u3"], "u0", "u3", id="removal"),
        pytest.param(_insert, ["u0", "u1", "u2", "u3", "new"], "u1", "u3", id="insertion"),
        pytest.param(_move_to_end, ["u1", "u2", "u3", "u0"], "u1", "u3", id="move"),
    ],
)
@pytest.mark.parametrize("step", ["ids", "previous", "next"])
def test_the_next_step_after_a_change_sees_the_new_order(change, ids, before_u2, after_u2, step):
    wrapper = _indexed()
    wrapper.previous("u2")  # positions are built
    change(wrapper.document.data)
    getattr(wrapper, step)("u2") if step != "ids" else wrapper.ids()
    assert all(getattr(wrapper, name) is None for name in MATCH_FIELDS)
    assert wrapper.ids() == ids
    assert wrapper.previous("u2")[0] == before_u2
    assert wrapper.next("u2")[0] == after_u2


def test_replacing_a_unit_under_its_id_keeps_every_cache():
    wrapper = _indexed()
    wrapper.next("u1")
    ids, positions, index = wrapper._ids, wrapper._positions, wrapper._source_index
    wrapper.document.data["u1"] = Data("Source 1", target="other")
    assert wrapper.next("u1")[0] == "u2"
    assert (
        wrapper._ids is ids and wrapper._positions is positions and wrapper._source_index is index
    )


def test_a_replaced_document_is_walked_afresh():
    wrapper = _indexed()
    wrapper.document = document({"x": unit("X"), "y": unit("Y")})
    assert wrapper.ids() == ["x", "y"] and wrapper.next("x")[0] == "y"
    assert all(getattr(wrapper, name) is None for name in MATCH_FIELDS)


def test_all_and_plurals_are_lazy_over_the_live_document():
    doc = document(
        {"a": unit("A"), "b": unit("B", plural=Plural("other", None, PluralCategory.OTHER))}
    )
    wrapper = Movra(doc)
    units, plurals = wrapper.all(), wrapper.plurals()
    doc.data["c"] = unit("C", plural=Plural("one", 1, PluralCategory.ONE))
    assert [key for key, _ in units] == ["a", "b", "c"]
    assert [key for key, _ in plurals] == ["b", "c"]
    walking = wrapper.all()
    next(walking)
    doc.data["d"] = unit("D")
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        list(walking)
    early = wrapper.plurals()
    next(early)
    early.close()


def test_plural_targets_do_not_make_a_plural_unit():
    doc = document({"a": unit("A", targets={"de": TargetData("A", plural=Plural("one"))})})
    assert list(Movra(doc).plurals()) == []


def test_filter_calls_the_predicate_with_id_and_unit_and_needs_a_boolean():
    doc = translated(4)
    seen = []

    def odd(key, data):
        seen.append((key, data))
        return key in ("u1", "u3")

    assert Movra(doc).filter(odd) == ["u1", "u3"]
    assert seen == list(doc.data.items())
    for verdict in (1, None, "yes"):
        with pytest.raises(TypeError, match="bool"):
            Movra(doc).filter(lambda key, data, v=verdict: v)

    def failing(key, data):
        raise LookupError(key)

    with pytest.raises(LookupError, match="u0"):
        Movra(doc).filter(failing)

    def growing(key, data):
        doc.data[key + "+"] = Data("more")
        return True

    with pytest.raises(RuntimeError, match="changed size during iteration"):
        Movra(doc).filter(growing)


def _where_document():
    return document(
        {
            "a": unit(
                "Alpha",
                status=TranslationStatus.TRANSLATED,
                meta=Meta(usage_count=3),
                targets={"de": TargetData("Alfa", status=TranslationStatus.REVIEWED)},
                comments=[Comment("first"), Comment("UI label", context_key="k")],
                plural=Plural("one", 1, PluralCategory.ONE),
                extensions={"screen": "main", "a.b": "dotted", "flag": True, "list": ["x", ["y"]]},
            ),
            "b": unit(
                "Beta",
                status=TranslationStatus.NEW,
                meta=Meta(usage_count=30),
                comments=[Comment("UI label")],
            ),
            "c": unit("3", status=TranslationStatus.TRANSLATED, targets={"de": TargetData(None)}),
        }
    )


@pytest.mark.parametrize(
    ("key_path", "value", "selected"),
    [
        pytest.param("status", "translated", ["a", "c"], id="status-text"),
        pytest.param("status", TranslationStatus.TRANSLATED, ["a", "c"], id="status-member"),
        pytest.param("meta.usage_count", 3, ["a"], id="count-int"),
        pytest.param("meta.usage_count", "3", ["a"], id="count-text"),
        pytest.param("source", 3, ["c"], id="int-against-text"),
        pytest.param("targets.de.status", "reviewed", ["a"], id="target-status"),
        pytest.param("targets.de.text", "Alfa", ["a"], id="target-text"),
        pytest.param("targets.de.text", None, [], id="none-is-never-matched"),
        pytest.param("targets.de.text", "None", [], id="none-text-is-never-matched"),
        pytest.param("comments.context", "UI label", ["a", "b"], id="any-comment"),
        pytest.param("comments.context_key", "k", ["a"], id="comment-field"),
        pytest.param("plural.category", PluralCategory.ONE, ["a"], id="plural-category"),
        pytest.param("extensions.screen", "main", ["a"], id="extension"),
        pytest.param("extensions.flag", True, ["a"], id="boolean"),
        pytest.param("extensions.flag", "True", ["a"], id="boolean-text"),
        pytest.param("extensions.list", "x", [], id="list-at-the-end-is-one-value"),
        pytest.param("extensions.list", "['x', ['y']]", ["a"], id="list-by-its-display-text"),
        pytest.param("extensions.a.b", "dotted", [], id="dotted-key-unreachable"),
        pytest.param("", "Alpha", [], id="empty-path"),
        pytest.param("source..x", "Alpha", [], id="empty-key"),
        pytest.param("source.length", "5", [], id="into-a-text"),
        pytest.param("status.value", "translated", [], id="into-a-member"),
        pytest.param("nosuchfield", "x", [], id="unknown-field"),
    ],
)
def test_where_selects_by_the_text_form_at_a_key_path(key_path, value, selected):
    assert Movra(_where_document()).where(key_path, value) == selected


def test_tuples_cannot_be_entered_but_lists_can():
    assert _values_at_path({"t": ("x",)}, ["t", "anything"]) == []
    assert _values_at_path({"t": ["x", {"k": 1}]}, ["t", "k"]) == ["1"]
    assert _values_at_path([None, 2], []) == ["[None, 2]"]
    assert _values_at_path(None, []) == []
