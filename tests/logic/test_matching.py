"""In-document matching: normalisation, the match indexes, `match` and `fuzzy_find`."""

from __future__ import annotations

import difflib
import math

import pytest

import movra.logic
from movra.data.structure import AdjacentContext, Data, Tags, TranslationStatus
from movra.data.tag_types import TieData, TieType
from movra.logic import (
    MatchResult,
    Movra,
    _normalize_canonical_text,
    _normalize_text,
    _tags_signature,
    _tokens,
)
from tests.logic._docs import document, unit

CACHE_FIELDS = (
    "_ids",
    "_positions",
    "_source_index",
    "_normalized_sources",
    "_token_index",
    "_match_source_snapshot",
)
LIMIT_ERROR = "limit must be at least 1"
THRESHOLD_ERROR = "threshold must be between 0.0 and 1.0"


def caches(wrapper: Movra) -> tuple:
    return tuple(getattr(wrapper, name) for name in CACHE_FIELDS)


@pytest.fixture
def similarity_calls(monkeypatch):
    calls: list[tuple[str, str]] = []
    real = movra.logic._similarity

    def counting(query, candidate):
        calls.append((query, candidate))
        return real(query, candidate)

    monkeypatch.setattr(movra.logic, "_similarity", counting)
    return calls


# ---------------------------------------------------------------------------
# Text rules


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("  Hello   WORLD ", "hello world", id="case-and-runs"),
        pytest.param("Straße", "strasse", id="full-case-folding"),
        pytest.param("a\t\n\x0b\x0c\rb", "a b", id="ascii-controls"),
        pytest.param("a\x1c\x1d\x1e\x1fb", "a b", id="separators"),
        pytest.param("a\x85\xa0\u1680b", "a b", id="latin-and-ogham"),
        pytest.param(
            "a\u2000\u200a\u2028\u2029\u202f\u205f\u3000b", "a b", id="general-punctuation"
        ),
        pytest.param("a\u200bb\u180e", "a\u200bb\u180e", id="zero-width-is-no-whitespace"),
        pytest.param(" \u3000\t", "", id="only-whitespace"),
        pytest.param("e\u0301", "e\u0301", id="no-unicode-normalisation"),
    ],
)
def test_normalize_text(value, expected):
    assert _normalize_text(value) == expected


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        pytest.param("A \x1f  B", "a \x1f b", id="marker-between-spaces"),
        pytest.param("A\x1fB", "a\x1fb", id="marker-inside-a-word"),
        pytest.param("\x1f\x1f X \x1f", "\x1f\x1f x \x1f", id="markers-at-the-ends"),
        pytest.param("  Plain   Text ", "plain text", id="no-marker"),
        # Text that looks like the first sentinel moves the sentinel on; both survive.
        pytest.param("\ufdd0MoVrA0\ufdef A\x1f", "\ufdd0movra0\ufdef a\x1f", id="sentinel-in-text"),
        pytest.param(
            "\ufdd0movra0\ufdef\ufdd0MOVRA1\ufdef \x1f",
            "\ufdd0movra0\ufdef\ufdd0movra1\ufdef \x1f",
            id="two-sentinels-in-text",
        ),
    ],
)
def test_normalize_canonical_text_keeps_every_marker(value, expected):
    assert _normalize_canonical_text(value) == expected


def test_tokens_split_at_markers():
    assert _tokens("hello \x1fmovra:brace:0:value:any\x1f  world") == {
        "hello",
        "movra:brace:0:value:any",
        "world",
    }
    assert _tokens("") == set()


def _tag(ref: str, kind: TieType, order: int, pair: str | None = None) -> TieData:
    return TieData(id=ref, type=kind, order=order, pair_id=pair)


def _tagged(*tags: TieData) -> Data:
    return Data("Text", tags=Tags(source_tag_map={tag.id: tag for tag in tags}))


def test_tag_signature_is_ordered_by_order_then_map_order():
    unit_ = _tagged(
        _tag("c", TieType.B_CLOSE, 2, "p1"),
        _tag("a", TieType.B_OPEN, 1, "p1"),
        _tag("x", TieType.A_OPEN, 1),
    )
    assert _tags_signature(unit_) == (("b.open", "p1"), ("a.open", None), ("b.close", "p1"))
    assert _tags_signature(Data("plain")) == ()
    assert _tags_signature(Data("empty", tags=Tags())) == ()


# ---------------------------------------------------------------------------
# match


def _context_unit() -> Data:
    return Data(
        "Open  the FILE",
        target="Datei öffnen",
        previous_context=AdjacentContext(source="Menu"),
        next_context=AdjacentContext(source=None),
        tags=Tags(source_tag_map={"1": _tag("1", TieType.B_OPEN, 0, "p")}),
    )


SIGNATURE = (("b.open", "p"),)


@pytest.mark.parametrize(
    ("keywords", "kind", "score", "flags", "can_apply"),
    [
        pytest.param({}, "exact", 1.0, (True, True, True, True), True, id="source-only"),
        pytest.param(
            {"previous_source": " MENU ", "next_source": "", "require_context": True},
            "ice",
            1.0,
            (True, True, True, True),
            True,
            id="in-context",
        ),
        pytest.param(
            {"previous_source": "Other", "next_source": "", "require_context": True},
            "exact",
            1.0,
            (True, True, False, True),
            True,
            id="wrong-previous",
        ),
        pytest.param(
            {"next_source": "", "require_context": True},
            "exact",
            1.0,
            (True, True, False, True),
            True,
            id="previous-not-given",
        ),
        pytest.param(
            {"previous_source": "nothing alike", "next_source": None},
            "exact",
            1.0,
            (True, True, True, True),
            True,
            id="context-ignored-when-not-required",
        ),
        pytest.param(
            {"tag_signature": [["b.open", "p"]], "require_tags": True},
            "ice",
            1.0,
            (True, True, True, True),
            True,
            id="tags-any-sequence-type",
        ),
        pytest.param(
            {"require_tags": True},
            "exact",
            1.0,
            (True, False, True, True),
            False,
            id="tags-not-given",
        ),
        pytest.param(
            {"tag_signature": (), "require_tags": True},
            "exact",
            1.0,
            (True, False, True, True),
            False,
            id="tags-differ",
        ),
        pytest.param(
            {"tag_signature": (("b.open", "q"),)},
            "exact",
            1.0,
            (True, True, True, True),
            True,
            id="tags-ignored-when-not-required",
        ),
    ],
)
def test_match_flags_and_kinds(keywords, kind, score, flags, can_apply):
    wrapper = Movra(document({"u": _context_unit()}))
    result = wrapper.match("open the file", "u", **keywords)
    assert type(result) is MatchResult
    assert (result.kind, result.score) == (kind, score)
    assert (
        result.source_equal,
        result.tags_equal,
        result.previous_equal,
        result.next_equal,
    ) == flags
    assert result.can_apply is can_apply
    assert result.translation == "Datei öffnen" and result.placeholders_reformed is False
    assert caches(wrapper) == (None,) * 6  # match builds no index


def test_in_context_match_of_a_unit_without_neighbours():
    wrapper = Movra(document({"u": unit("Save", "Speichern")}))
    result = wrapper.match("SAVE", "u", previous_source="", next_source=" ", require_context=True)
    assert (result.kind, result.score, result.previous_equal, result.next_equal) == (
        "ice",
        1.0,
        True,
        True,
    )


def test_empty_tag_signature_matches_a_unit_without_tags():
    wrapper = Movra(document({"u": unit("Save", "Speichern")}))
    result = wrapper.match("Save", "u", tag_signature=[], require_tags=True)
    assert (result.kind, result.tags_equal, result.can_apply) == ("ice", True, True)


def test_an_in_context_fuzzy_source_is_no_ice():
    wrapper = Movra(document({"u": unit("Save the file", "Datei speichern")}))
    result = wrapper.match(
        "Save a file", "u", previous_source="", next_source="", require_context=True
    )
    assert result.kind == "fuzzy"
    assert result.score == difflib.SequenceMatcher(None, "save a file", "save the file").ratio()


def test_match_rewrites_the_translation_for_the_query_placeholders():
    wrapper = Movra(document({"u": unit("Hello {name}!", "Hallo {name}!")}))
    result = wrapper.match("hello {user}!", "u")
    assert (result.kind, result.source_equal, result.score) == ("exact", True, 1.0)
    assert (result.translation, result.placeholders_reformed, result.can_apply) == (
        "Hallo {user}!",
        True,
        True,
    )


def test_match_compares_the_current_source_of_a_unit_added_later():
    wrapper = Movra(document({"a": unit("Alpha", "A")}))
    wrapper.fuzzy_find("Alpha")
    wrapper.document.data["b"] = unit("Beta", "B")
    assert wrapper.match("beta", "b").kind == "exact"
    wrapper.document.data["a"].source = "Gamma"
    assert wrapper.match("gamma", "a").kind == "exact"


def test_match_of_an_unknown_unit_raises_a_key_error():
    with pytest.raises(KeyError) as caught:
        Movra(document({"a": unit("A")})).match("A", "nope")
    assert caught.value.args == ("nope",)


@pytest.mark.parametrize(
    "keywords",
    [
        pytest.param({"source": 1}, id="source"),
        pytest.param({"target_unit_id": None}, id="unit-id"),
        pytest.param({"previous_source": 3}, id="previous"),
        pytest.param({"tag_signature": "b.open"}, id="signature-text"),
        pytest.param({"tag_signature": [("b.open",)]}, id="signature-short-pair"),
        pytest.param({"require_context": 1}, id="require-context-int"),
        pytest.param({"require_tags": None}, id="require-tags-none"),
    ],
)
def test_match_refuses_wrong_types(keywords):
    arguments = {"source": "A", "target_unit_id": "a", **keywords}
    with pytest.raises(TypeError):
        Movra(document({"a": unit("A")})).match(**arguments)


# ---------------------------------------------------------------------------
# Reform failures


def test_a_target_that_cannot_be_reformed_is_no_translation():
    wrapper = Movra(
        document({"u": unit("Hello {name}", "Hallo {name}"), "v": unit("Hello", "Hallo")})
    )
    result = wrapper.match("Hello", "u")
    assert (result.translation, result.placeholders_reformed, result.can_apply) == (
        None,
        False,
        False,
    )
    assert result.kind == "fuzzy" and 0 < result.score < 1
    found = wrapper.fuzzy_find("Hello")
    assert [(r.unit_id, r.can_apply) for r in found] == [("v", True), ("u", False)]


def test_only_the_invalid_value_error_of_reform_means_no_translation(monkeypatch):
    wrapper = Movra(document({"u": unit("Save", "Speichern")}))

    def failing(*args):
        raise ValueError("cannot reform")

    monkeypatch.setattr(movra.logic, "reform", failing)
    result = wrapper.match("Save", "u")
    assert (result.kind, result.score, result.translation, result.can_apply) == (
        "exact",
        1.0,
        None,
        False,
    )

    def broken(*args):
        raise MemoryError("engine")

    monkeypatch.setattr(movra.logic, "reform", broken)
    with pytest.raises(MemoryError):
        wrapper.match("Save", "u")


def test_a_target_the_engine_cannot_encode_is_an_error_not_a_missing_translation():
    # A lone surrogate fails in the engine with a subclass of ValueError.
    wrapper = Movra(document({"u": unit("Hello {name}", "Hallo \ud800 {name}")}))
    with pytest.raises(UnicodeEncodeError):
        wrapper.match("Hello {name}", "u")
    with pytest.raises(UnicodeEncodeError):
        wrapper.fuzzy_find("Hello {name}")


# ---------------------------------------------------------------------------
# fuzzy_find


def test_exact_matches_of_any_case_and_spacing_come_first_applicable_first():
    wrapper = Movra(
        document(
            {
                "no-target": unit("Open   the  File"),
                "x": unit("Close the file", "Datei schließen"),
                "target": unit("open the file", "Datei öffnen"),
            }
        )
    )
    found = wrapper.fuzzy_find("OPEN THE\tFILE", limit=3)
    assert [(r.unit_id, r.kind, r.score, r.can_apply) for r in found[:1]] == [
        ("target", "exact", 1.0, True)
    ]
    assert (found[1].unit_id, found[1].kind) == ("x", "fuzzy")
    assert (found[2].unit_id, found[2].kind, found[2].score, found[2].can_apply) == (
        "no-target",
        "exact",
        1.0,
        False,
    )


def test_an_exact_match_without_target_ranks_below_any_applicable_fuzzy_match():
    wrapper = Movra(
        document({"exact": unit("Print"), "far": unit("Print nothing at all today", "Drucke")})
    )
    found = wrapper.fuzzy_find("Print")
    assert [r.unit_id for r in found] == ["far", "exact"]
    assert found[0].score < 0.5


def test_limit_applicable_exact_matches_return_at_once(similarity_calls):
    wrapper = Movra(
        document(
            {
                "first": unit("Save", "Speichern"),
                "bare": unit("save"),
                "second": unit("SAVE", "Sichern"),
                "near": unit("Saved", "Gespeichert"),
            }
        )
    )
    found = wrapper.fuzzy_find("Save", limit=1)
    assert [(r.unit_id, r.kind) for r in found] == [("first", "exact")]
    assert similarity_calls == [("save", "save")]
    similarity_calls.clear()
    found = wrapper.fuzzy_find("Save", limit=2)
    assert [r.unit_id for r in found] == ["first", "second"]  # the bare one is dropped, not ranked
    assert len(similarity_calls) == 3
    similarity_calls.clear()
    assert [r.unit_id for r in wrapper.fuzzy_find("Save", limit=3)] == ["first", "second", "near"]
    assert ("save", "saved") in similarity_calls


def test_an_empty_query_takes_the_first_units_as_candidates():
    wrapper = Movra(document({f"u{i}": unit(f"Word {i}", f"Wort {i}") for i in range(5)}))
    found = wrapper.fuzzy_find("", limit=3)
    assert [(r.unit_id, r.score, r.kind) for r in found] == [
        ("u0", 0.0, "fuzzy"),
        ("u1", 0.0, "fuzzy"),
        ("u2", 0.0, "fuzzy"),
    ]
    assert wrapper.fuzzy_find("", limit=3, threshold=0.1) == []


def test_a_query_sharing_no_token_is_scored_against_the_first_units():
    wrapper = Movra(
        document({"a": unit("alpha beta", "A"), "b": unit("gamma", "G"), "c": unit("xyz", "X")})
    )
    found = wrapper.fuzzy_find("zzz", limit=3)
    expected = sorted(
        [("a", "alpha beta"), ("b", "gamma"), ("c", "xyz")],
        key=lambda pair: difflib.SequenceMatcher(None, "zzz", pair[1]).ratio(),
        reverse=True,
    )
    assert [r.unit_id for r in found] == [key for key, _ in expected]
    assert found[0].unit_id == "c" and found[0].score == pytest.approx(1 / 3)


def test_candidates_share_most_tokens_first():
    wrapper = Movra(
        document(
            {
                "one": unit("red apple", "R"),
                "two": unit("red green apple pie", "RG"),
                "none": unit("blue sky", "B"),
                "same": unit("Red Green Apple", "X"),
            }
        )
    )
    q = _normalize_text("red green apple")
    assert wrapper._candidate_ids(q, set(), 10) == ["two", "same", "one"]
    assert wrapper._candidate_ids(q, set(), 10, exclude_source=q) == ["two", "one"]
    assert wrapper._candidate_ids(q, {"two"}, 1) == ["same"]
    assert wrapper._candidate_ids("nothing shared", {"one"}, 2) == ["two", "none"]
    assert wrapper._candidate_ids("nothing shared", set(), 2, exclude_source="red apple") == [
        "two",
        "none",
    ]


def test_among_equal_counts_units_with_rarer_tokens_come_first():
    units = {f"c{i}": unit(f"common word{i}", "T") for i in range(5)}
    units["r"] = unit("rare thing", "T")
    wrapper = Movra(document(units))
    assert wrapper._candidate_ids("common rare", set(), 2) == ["r", "c0"]


def test_scores_are_the_sequence_matchers_ratio_and_ties_keep_their_order():
    long = "ab" * 150 + " tail"  # past 200 code points the matcher's popularity rule applies
    sources = {"a": "kitten sitting", "b": "sitting kitten", "c": long, "d": long + "s"}
    wrapper = Movra(document({key: unit(text, "T") for key, text in sources.items()}))
    for query in ("kitten sitting on a mat", long + "x"):
        q = _normalize_text(query)
        for result in wrapper.fuzzy_find(query, limit=4):
            assert (
                result.score
                == difflib.SequenceMatcher(
                    None, q, _normalize_text(sources[result.unit_id])
                ).ratio()
            )
    tied = Movra(document({"x": unit("cat dog", "1"), "y": unit("dog cat", "2")}))
    assert [r.unit_id for r in tied.fuzzy_find("cat")] == ["x", "y"]


@pytest.mark.parametrize(
    ("limit", "threshold", "message"),
    [
        pytest.param(0, 0.5, LIMIT_ERROR, id="limit-zero"),
        pytest.param(-3, 7, LIMIT_ERROR, id="limit-first"),
        pytest.param(1, -0.1, THRESHOLD_ERROR, id="below"),
        pytest.param(1, 1.5, THRESHOLD_ERROR, id="above"),
        pytest.param(1, math.nan, THRESHOLD_ERROR, id="nan"),
        pytest.param(1, "0.5", THRESHOLD_ERROR, id="text"),
        pytest.param(1, None, THRESHOLD_ERROR, id="none"),
    ],
)
def test_limit_and_threshold_are_checked_before_any_index_work(limit, threshold, message):
    wrapper = Movra(document({"a": unit("A", "B")}))
    with pytest.raises(ValueError) as caught:
        wrapper.fuzzy_find("A", limit=limit, threshold=threshold)
    assert str(caught.value) == message
    assert caches(wrapper) == (None,) * 6


def test_limit_must_be_an_integer():
    for limit in (True, 2.0, "2"):
        with pytest.raises(TypeError):
            Movra(document({"a": unit("A")})).fuzzy_find("A", limit=limit)


def test_threshold_bounds_are_inclusive():
    wrapper = Movra(
        document({"a": unit("cat", "Katze"), "b": unit("cats", "Katzen"), "c": unit("dog", "Hund")})
    )
    assert [r.unit_id for r in wrapper.fuzzy_find("cat", threshold=1.0)] == ["a"]
    assert [r.unit_id for r in wrapper.fuzzy_find("cat", threshold=0.0)] == ["a", "b", "c"]
    assert [r.unit_id for r in wrapper.fuzzy_find("cat", threshold=0.8)] == ["a", "b"]


# ---------------------------------------------------------------------------
# Index currency


def test_indexes_follow_source_edits_and_ignore_other_edits(similarity_calls):
    doc = document({"a": unit("Alpha one", "A"), "b": unit("Beta two", "B")})
    wrapper = Movra(doc)
    wrapper.fuzzy_find("Alpha")
    built = caches(wrapper)
    assert wrapper._source_index == {"alpha one": ["a"], "beta two": ["b"]}
    assert wrapper._token_index.keys() == {"alpha", "one", "beta", "two"}
    assert wrapper._match_source_snapshot == ["Alpha one", "Beta two"]
    doc.data["a"].target = "changed"
    doc.data["a"].status = TranslationStatus.TRANSLATED
    wrapper.fuzzy_find("Alpha")
    assert all(now is before for now, before in zip(caches(wrapper), built, strict=True))
    doc.data["b"].source = "Gamma three"
    assert [r.unit_id for r in wrapper.fuzzy_find("gamma three", limit=1)] == ["b"]
    assert wrapper._match_source_snapshot == ["Alpha one", "Gamma three"]


def test_an_index_build_replaces_the_id_list_and_drops_positions():
    wrapper = Movra(document({"a": unit("A"), "b": unit("B")}))
    wrapper.next("a")
    assert wrapper._positions is not None
    wrapper.document.data["c"] = unit("C")
    wrapper.fuzzy_find("C")
    assert wrapper._ids == ["a", "b", "c"] and wrapper._positions is None
    assert wrapper.next("b")[0] == "c"
    assert wrapper._source_index is not None  # navigation found the id list current


def test_a_failing_canonicalisation_changes_no_cache(monkeypatch):
    doc = document({"a": unit("Alpha", "A"), "b": unit("Beta", "B")})
    wrapper = Movra(doc)
    wrapper.fuzzy_find("Alpha")
    before = caches(wrapper)
    doc.data["b"].source = "poison"
    real = movra.logic.canonicalize

    def failing(text):
        if text == "poison":
            raise ValueError("placeholder limit exceeded")
        return real(text)

    monkeypatch.setattr(movra.logic, "canonicalize", failing)
    with pytest.raises(ValueError, match="limit exceeded"):
        wrapper.fuzzy_find("Alpha")
    assert all(now is then for now, then in zip(caches(wrapper), before, strict=True))
    monkeypatch.setattr(movra.logic, "canonicalize", real)
    assert wrapper.fuzzy_find("poison", limit=1)[0].unit_id == "b"


def test_many_exact_units_without_targets_do_not_crowd_out_fuzzy_ones():
    units = {f"bare{i}": unit("Same text") for i in range(40)}
    units["near"] = unit("Same texts", "Gleiche Texte")
    found = Movra(document(units)).fuzzy_find("same text", limit=3)
    assert [r.unit_id for r in found] == ["near", "bare0", "bare1"]
