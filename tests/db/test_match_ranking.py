"""Ranking of candidate rows, the bounded collector and page sizing; no database."""

import datetime

import pytest

from movra.db._match import (
    _BoundedMatchResults,
    _candidate_match_limit,
    _match_page_size,
    _MatchCandidateRow,
)
from movra.db.matching import canonical_match_text, rows_to_match_results
from movra.db.models import MatchRow
from movra.types.match import MatchResult

# A target the placeholder engine refuses to re-form: over its occurrence limit.
REFUSED_TARGET = "%s " * 4097


def _row(
    id_,
    source,
    target="T",
    *,
    previous="",
    next_="",
    score=0.7,
    kind="fuzzy",
    stored=True,
    paged=False,
):
    key = canonical_match_text(source) if stored else None
    fields = dict(
        id=id_,
        unit_key=f"key-{id_}",
        source_text=source,
        target_text=target,
        status="translated",
        previous_source=previous,
        next_source=next_,
        score=score,
        kind=kind,
        source_match_text=key.text if key else "",
        placeholder_signature=key.signature if key else "",
    )
    if paged:
        return _MatchCandidateRow(**fields, page_usage_count=3)
    return MatchRow(**fields)


def _rank(rows, source="Save file", previous="", next_="", *, context=False, tags=False,
          signature=(), candidates=None):  # fmt: skip
    return rows_to_match_results(
        rows, source, previous, next_, context, tags, signature, candidates or {}
    )


def _summary(result):
    return (
        result.unit_id,
        result.kind,
        result.score,
        result.source_equal,
        result.tags_equal,
        result.previous_equal,
        result.next_equal,
        result.can_apply,
    )


BOLD = (("b.open", "1"), ("b.close", "1"))


@pytest.mark.parametrize(
    ("rows", "query", "expected"),
    [
        pytest.param(
            [_row("1", "save  FILE", score=0.9, kind="ice"), _row("2", "Save files", score=0.8)],
            {},
            [
                ("key-1", "exact", 0.9, True, True, True, True, True),
                ("key-2", "fuzzy", 0.8, False, True, True, True, True),
            ],
            id="nothing-required-the-row-kind-is-ignored",
        ),
        pytest.param(
            [_row("1", "Save file", previous="other", score=0.95, kind="exact")],
            {"tags": True},
            [("key-1", "ice", 1.0, True, True, True, True, True)],
            id="tags-required-any-context-is-in-context",
        ),
        pytest.param(
            [
                _row("1", "Save file", previous="OPEN\tthe  menu", next_=" Quit ", score=0.95),
                _row(
                    "2",
                    "Save file",
                    previous="Open the menus",
                    next_="Quit",
                    score=0.95,
                    kind="ice",
                ),
            ],
            {"context": True, "previous": "open the menu", "next_": "quit"},
            [
                ("key-1", "ice", 1.0, True, True, True, True, True),
                ("key-2", "exact", 0.95, True, True, False, True, True),
            ],
            id="context-by-case-and-spacing-only",
        ),
        pytest.param(
            [_row("1", "Save file", next_="Quit", score=0.9)],
            {"context": True, "next_": "Quit"},
            [("key-1", "ice", 1.0, True, True, True, True, True)],
            id="only-a-next-source",
        ),
        pytest.param(
            [
                _row("1", "Save file", score=0.9),
                _row("2", "Save file", score=0.9),
                _row("3", "Save file", score=0.9),
            ],
            {"tags": True, "signature": BOLD, "candidates": {"1": BOLD, "3": (("br", None),)}},
            [
                ("key-1", "ice", 1.0, True, True, True, True, True),
                ("key-2", "exact", 0.9, True, False, True, True, False),
                ("key-3", "exact", 0.9, True, False, True, True, False),
            ],
            id="tags-required-a-missing-candidate-has-no-tags",
        ),
        pytest.param(
            [_row("1", "Save file", score=0.9)],
            {"tags": True},
            [("key-1", "ice", 1.0, True, True, True, True, True)],
            id="missing-candidate-equals-a-query-without-tags",
        ),
    ],
)
def test_ranking_table(rows, query, expected):
    results = _rank(
        rows,
        previous=query.get("previous", ""),
        next_=query.get("next_", ""),
        context=query.get("context", False),
        tags=query.get("tags", False),
        signature=query.get("signature", ()),
        candidates=query.get("candidates"),
    )
    assert [_summary(r) for r in results] == expected


def test_stored_keys_are_used_and_missing_ones_recomputed():
    stale = _row("1", "Save file", score=0.6)
    stale.source_match_text = "something else"
    half = _row("2", "SAVE file", score=0.6)
    half.placeholder_signature = ""
    half.source_match_text = "not read when the signature is missing"
    fresh = _row("3", "save   file", score=0.6, stored=False)
    results = {r.unit_id: r for r in _rank([stale, half, fresh])}
    assert results["key-1"].kind == "fuzzy" and not results["key-1"].source_equal
    assert results["key-2"].kind == "exact" and results["key-3"].kind == "exact"


def test_refused_reforming_is_kept_last_without_translation():
    rows = [
        _row("1", "SAVE file", REFUSED_TARGET, score=1.0, kind="exact"),
        _row("2", "Save a file", "Datei speichern", score=0.4),
    ]
    first, last = _rank(rows)
    assert first.unit_id == "key-2" and first.can_apply
    assert (last.unit_id, last.translation, last.placeholders_reformed, last.can_apply) == (
        "key-1",
        None,
        False,
        False,
    )


@pytest.mark.parametrize(
    ("source", "target"),
    [
        pytest.param("Segment one", "{MOVRA_P1}Segment eins{MOVRA_P2}", id="target-only-codes"),
        pytest.param("an hour ago", "vor einer Stunde ({MOVRA_P1})", id="target-only-token"),
        pytest.param("an hour ago", "vor einer Stunde (%(count)s)", id="target-only-python"),
        pytest.param("Save file", REFUSED_TARGET, id="refused-by-the-engine"),
    ],
)
def test_a_unit_matched_by_its_own_source_gets_its_own_translation(source, target):
    rows = [
        _row("1", source.upper(), "case variant", score=1.0, kind="exact"),
        _row("2", source, target, score=1.0, kind="exact"),
    ]
    results = _rank(rows, source)
    assert [(r.unit_id, r.translation, r.can_apply) for r in results][0] == ("key-2", target, True)
    assert results[0].placeholders_reformed is False


def test_the_identical_source_ranks_above_a_case_variant():
    rows = [
        _row("1", "save FILE", "Datei speichern", score=1.0, kind="exact"),
        _row("2", "Save file", "Datei sichern", score=1.0, kind="exact"),
        _row("3", "SAVE FILE", "DATEI SPEICHERN", score=1.0, kind="exact"),
    ]
    assert [r.unit_id for r in _rank(rows, "Save file")] == ["key-2", "key-1", "key-3"]


def test_placeholders_are_reformed_to_the_query():
    rows = [
        _row("1", "Hello {name}", "Hallo {name}", score=1.0),
        _row("2", "Bye {user}", "Tschüss {user}", score=0.4),
    ]
    results = _rank(rows, "Hello {user}")
    assert [(r.translation, r.placeholders_reformed, r.kind) for r in results] == [
        ("Hallo {user}", True, "exact"),
        ("Tschüss {user}", False, "fuzzy"),
    ]


def test_ranking_is_stable_and_applicable_first():
    rows = [
        _row("a", "x one", score=0.5),
        _row("b", "x two", REFUSED_TARGET, score=0.9),
        _row("c", "x three", score=0.5, paged=True),
        _row("d", "x four", score=0.8),
        _row("e", "x five", score=0.5),
    ]
    assert [r.unit_id for r in _rank(rows)] == ["key-d", "key-a", "key-c", "key-e", "key-b"]


def test_no_rows_still_computes_the_query_key():
    assert _rank([]) == []
    with pytest.raises(ValueError, match="placeholder occurrence limit"):
        _rank([], REFUSED_TARGET)


@pytest.mark.parametrize(
    ("rows", "candidates", "message"),
    [
        pytest.param([("1", "a")], {}, "match row must be MatchRow, not tuple", id="tuple-row"),
        pytest.param(
            [_row("1", "a")], {"1": [("br", None)]}, "must be tuple, not list", id="list-signature"
        ),
    ],
)
def test_ranking_refuses_other_types(rows, candidates, message):
    with pytest.raises(TypeError, match=message):
        _rank(rows, tags=True, candidates=candidates)


def test_paged_row_defaults():
    row = _MatchCandidateRow(
        id="1", unit_key="k", source_text="s", target_text="t", status="translated",
        previous_source="", next_source="", score=1, kind="exact",
    )  # fmt: skip
    assert (row.page_usage_count, row.page_updated_at, row.score) == (0, None, 1.0)
    row.page_updated_at = datetime.datetime.now(datetime.UTC)


# ---------------------------------------------------------------------------
# Collector and page sizes


def _result(name, score, can_apply):
    return MatchResult(name, score, "fuzzy", False, True, True, True, "t", False, can_apply)


def _names(results):
    return [r.unit_id for r in results]


def test_collector_keeps_the_first_applicable_results():
    retained = _BoundedMatchResults(2)
    retained.add([_result("a", 0.5, True), _result("x", 0.99, False)])
    assert not retained.full()
    retained.add([_result("b", 0.7, True), _result("c", 0.9, True)])
    assert retained.full()
    assert _names(retained.finish()) == ["b", "a"]
    assert _names(retained.finish()) == ["b", "a"]


def test_collector_without_applicable_results():
    retained = _BoundedMatchResults(1)
    offered = [_result(f"n{i}", i / 100, False) for i in range(30)]
    retained.add(offered)
    assert not retained.full()
    assert len(retained._fallback) == 17
    # The best of the first 17 offered, not of all 30.
    assert _names(retained.finish()) == ["n16"]


def test_collector_two_pools_in_one_list():
    retained = _BoundedMatchResults(5)
    retained.add([_result("f1", 0.9, False), _result("s1", 0.5, True)])
    retained.add([_result("f2", 0.9, False), _result("s2", 0.5, True), _result("s3", 0.6, True)])
    assert _names(retained.finish()) == ["s3", "s1", "s2", "f1", "f2"]


def test_collector_type_errors():
    with pytest.raises(TypeError, match="limit must be int"):
        _BoundedMatchResults(1.0)
    retained = _BoundedMatchResults(3)
    with pytest.raises(TypeError, match="must be MatchResult, not str"):
        retained.add([_result("a", 0.5, True), "b"])
    assert _names(retained.finish()) == ["a"]


@pytest.mark.parametrize(
    ("limit", "kept", "page"),
    [(1, 17, 17), (5, 21, 21), (6, 24, 24), (100, 400, 400), (127, 508, 508), (128, 512, 512),
     (200, 800, 512), (333, 1332, 512), (334, 1334, 512), (1000, 2000, 512)],
)  # fmt: skip
def test_limits_and_page_sizes(limit, kept, page):
    assert (_candidate_match_limit(limit), _match_page_size(limit)) == (kept, page)
    assert _BoundedMatchResults(limit)._fallback_limit == kept
