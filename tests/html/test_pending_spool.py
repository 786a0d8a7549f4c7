"""The reader's pending spool: ranges, head order, clean-up on every path."""

from __future__ import annotations

import io
import pickle
import sqlite3
import tempfile
from contextlib import nullcontext
from pathlib import Path

import pytest

from movra.data.structure import CodePart, Data, Meta, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.html import extraction
from movra.parsers.html.extraction import (
    _BODY_ITEM,
    _HEAD_ITEM,
    _HEAD_METADATA,
    HtmlExtractor,
    _HtmlPendingSpool,
)


@pytest.fixture(autouse=True)
def private_temp(monkeypatch, tmp_path):
    """Spool directories land in the test's own directory, so leftovers can be counted."""
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    return root


@pytest.fixture(autouse=True, params=["held", "stored"])
def tier(request, monkeypatch):
    """Every case runs with units held in memory and with every unit in the database."""
    if request.param == "stored":
        monkeypatch.setattr(extraction, "_HELD_UNITS", 0)
    return request.param


def leftovers(root: Path) -> list[str]:
    return [p.name for p in root.iterdir() if p.name.startswith("movra-html-import-")]


def unit(name: str) -> tuple[str, Data]:
    return f"html:{name}", Data(source=name)


def keys(items) -> list[str]:
    return [key for key, _ in items]


@pytest.mark.parametrize(
    ("added", "start", "stop", "popped", "left"),
    [
        ([7, 3, 5, 10], 0, 10, [3, 5, 7], [10]),
        ([7, 3, 5], 5, 5, [], [3, 5, 7]),
        ([1, 2], 3, 9, [], [1, 2]),
        ([4], 4, 5, [4], []),
    ],
)
def test_body_ranges(added, start, stop, popped, left):
    with _HtmlPendingSpool() as spool:
        for ordinal in added:
            spool.add(ordinal, _BODY_ITEM, unit(str(ordinal)))
        assert keys(spool.pop_body(start, stop)) == [f"html:{o}" for o in popped]
        assert keys(spool.pop_body(0, 100)) == [f"html:{o}" for o in left]


def test_head_order_and_categories_kept_apart():
    with _HtmlPendingSpool() as spool:
        spool.add(2, _HEAD_ITEM, unit("title"))
        spool.add(4, _HEAD_ITEM, unit("img"))
        spool.add(9, _HEAD_METADATA, unit("meta"))
        spool.add(3, _BODY_ITEM, unit("p"))
        assert keys(spool.pop_body(0, 100)) == ["html:p"]
        spool.add(5, _BODY_ITEM, unit("li"))
        assert keys(spool.pop_head()) == ["html:meta", "html:title", "html:img"]
        assert keys(spool.pop_head()) == []
        assert keys(spool.pop_body(0, 100)) == ["html:li"]


def test_closing_after_one_pull_deletes_the_whole_range():
    with _HtmlPendingSpool() as spool:
        for ordinal in (1, 2, 3):
            spool.add(ordinal, _BODY_ITEM, unit(str(ordinal)))
        popped = spool.pop_body(0, 10)
        assert next(popped)[0] == "html:1"
        popped.close()
        assert keys(spool.pop_body(0, 10)) == []


def test_an_unpulled_sequence_deletes_nothing():
    with _HtmlPendingSpool() as spool:
        spool.add(1, _BODY_ITEM, unit("a"))
        spool.pop_body(0, 10).close()
        del_me = spool.pop_head()
        del del_me
        assert keys(spool.pop_body(0, 10)) == ["html:a"]


def test_a_repeated_ordinal_fails_across_categories():
    with _HtmlPendingSpool() as spool:
        spool.add(1, _HEAD_ITEM, unit("a"))
        with pytest.raises(sqlite3.IntegrityError):
            spool.add(1, _BODY_ITEM, unit("b"))


def test_the_pair_comes_back_field_by_field():
    tags = Tags(
        source_tag_map={
            "t0": TieData(id="t0", type=TieType.B_OPEN, attributes={"class": "x"}, pair_id="pair0"),
            "t1": TieData(id="t1", type=TieType.B_CLOSE, position=1, order=1, pair_id="pair0"),
        },
        source_parts=[TextPart("a "), CodePart("t0"), TextPart("b"), CodePart("t1")],
    )
    item = ("html:p", Data(source="a b", tags=tags, meta=Meta(), extensions={"meta_name": "x"}))
    with _HtmlPendingSpool() as spool:
        spool.add(0, _BODY_ITEM, item)
        [back] = spool.pop_body(0, 1)
    assert back == item and back[1].tags == tags


@pytest.mark.parametrize(
    ("payload", "message"),
    [
        ("text", "invalid payload"),
        (pickle.dumps(("k", "not data"), protocol=5), "invalid item"),
        (pickle.dumps(("k", Data(source="x"), 3), protocol=5), "invalid item"),
        (pickle.dumps([1, 2], protocol=5), "invalid item"),
    ],
)
def test_payloads_that_are_not_pairs(payload, message):
    with pytest.raises(RuntimeError, match=f"^HTML pending spool returned an {message}$"):
        _HtmlPendingSpool._deserialize(payload)


def test_a_memory_view_payload_is_read():
    item = ("k", Data(source="x"))
    assert _HtmlPendingSpool._deserialize(memoryview(pickle.dumps(item, protocol=5))) == item


@pytest.mark.parametrize(("page_size", "pages"), [(4096, 1048576), (65536, 65536)])
def test_page_cap_from_the_page_size(monkeypatch, page_size, pages):
    real_connect = sqlite3.connect

    def connect(*args, **kwargs):
        connection = real_connect(*args, **kwargs)
        connection.execute(f"PRAGMA page_size={page_size}")
        return connection

    monkeypatch.setattr(extraction.sqlite3, "connect", connect)
    with _HtmlPendingSpool() as spool:
        assert spool._connection.execute("PRAGMA max_page_count").fetchone() == (pages,)


class NoPageSize:
    def __init__(self, connection: sqlite3.Connection) -> None:
        self._connection = connection

    def execute(self, sql: str, *args):
        if sql == "PRAGMA page_size":
            return self._connection.execute("SELECT 1 WHERE 0")
        return self._connection.execute(sql, *args)

    def close(self) -> None:
        self._connection.close()


def test_construction_failures_remove_the_directory(monkeypatch, private_temp):
    real_connect = sqlite3.connect
    monkeypatch.setattr(
        extraction.sqlite3, "connect", lambda *a, **k: NoPageSize(real_connect(*a, **k))
    )
    with pytest.raises(RuntimeError, match="^could not determine SQLite page size$"):
        _HtmlPendingSpool()
    assert leftovers(private_temp) == []
    monkeypatch.setattr(extraction.sqlite3, "connect", real_connect)
    monkeypatch.setattr(extraction, "_CREATE_ITEMS_INDEX", "CREATE INDEX broken ON missing(x)")
    with pytest.raises(sqlite3.OperationalError, match="missing"):
        _HtmlPendingSpool()
    assert leftovers(private_temp) == []


def test_two_spools_have_their_own_directories_and_the_file(private_temp):
    with _HtmlPendingSpool() as first, _HtmlPendingSpool() as second:
        assert first._directory != second._directory
        assert (Path(first._directory) / "pending.sqlite3").is_file()
        assert leftovers(private_temp) and len(leftovers(private_temp)) == 2
    assert leftovers(private_temp) == []


def test_a_sequence_finalised_after_the_spool_closed_is_quiet():
    spool = _HtmlPendingSpool()
    spool.add(1, _BODY_ITEM, unit("a"))
    popped = spool.pop_body(0, 10)
    next(popped)
    spool.__exit__(None, None, None)
    popped.close()


PAGE = b"<p>a<b>b</b></p><ul><li>x<ul><li>y</li></ul></li></ul><p>z</p>"


def test_no_directory_left_after_a_walk_ends_early_fails_or_completes(monkeypatch, private_temp):
    walk = HtmlExtractor(io.BytesIO(PAGE))._extract()
    next(walk)
    assert len(leftovers(private_temp)) == 1
    walk.close()
    assert leftovers(private_temp) == []
    assert len(list(HtmlExtractor(io.BytesIO(PAGE))._extract())) == 4
    assert leftovers(private_temp) == []

    def broken(self, element):
        raise ValueError("broken block")

    monkeypatch.setattr(HtmlExtractor, "_extract_block", broken)
    with pytest.raises(ValueError, match="broken block"):
        list(HtmlExtractor(io.BytesIO(PAGE))._extract())
    assert leftovers(private_temp) == []
    assert list(HtmlExtractor(io.BytesIO(b"<html></html>"))._extract()) == []
    assert leftovers(private_temp) == []


def test_units_move_to_the_database_past_the_bound_and_come_back_in_order(monkeypatch):
    monkeypatch.setattr(extraction, "_HELD_UNITS", 3)
    with _HtmlPendingSpool() as spool:
        for ordinal in (5, 1, 3):
            spool.add(ordinal, _BODY_ITEM, unit(str(ordinal)))
        spool.add(0, _HEAD_ITEM, unit("h"))
        assert spool._held == {} and spool._stored == 4
        spool.add(4, _BODY_ITEM, unit("4"))
        with pytest.raises(sqlite3.IntegrityError):
            spool.add(3, _HEAD_ITEM, unit("again"))
        assert keys(spool.pop_body(0, 10)) == ["html:1", "html:3", "html:4", "html:5"]
        assert keys(spool.pop_head()) == ["html:h"]
        assert spool._stored == 0
        spool.add(7, _BODY_ITEM, unit("7"))
        assert list(spool._held) == [7]


def test_a_long_source_moves_the_units_to_the_database(monkeypatch):
    monkeypatch.setattr(extraction, "_HELD_CHARS", 10)
    with _HtmlPendingSpool() as spool:
        spool.add(1, _BODY_ITEM, ("html:p", Data(source="x" * 11)))
        assert spool._stored == 1
        assert [d.source for _, d in spool.pop_body(0, 2)] == ["x" * 11]
        tie = TieData(id="t0", type=TieType.IMG, attributes={"src": "data:" + "x" * 20})
        tags = Tags(source_tag_map={"t0": tie}, source_parts=[TextPart("a"), CodePart("t0")])
        spool.add(2, _BODY_ITEM, ("html:p", Data(source="a", tags=tags)))
        assert spool._stored == 1 and spool._held == {}


@pytest.mark.parametrize(
    "page", [PAGE, b"<ul><li>a<ul><li>b<img alt='i'></li></ul>c</li></ul>" * 20]
)
def test_the_walk_gives_the_same_units_from_both_tiers(monkeypatch, page):
    held = list(HtmlExtractor(io.BytesIO(page))._extract())
    monkeypatch.setattr(extraction, "_HELD_UNITS", 0)
    assert list(HtmlExtractor(io.BytesIO(page))._extract()) == held


HEAD_PAGE = (
    "<html><head><title>t</title>"
    + "".join(f"<meta name=description content='d{n}'>" for n in range(6))
    + "</head><body><p>x</p></body></html>"
).encode()


@pytest.mark.parametrize("failing_at", [0, 1, 3, 5])
@pytest.mark.parametrize("road", ["raw", "projected"])
def test_units_popped_before_a_failing_one_come_first(monkeypatch, failing_at, road):
    # The spool's units leave a few to a list; one failing mid-list still comes after
    # the units popped before it, on either road.
    monkeypatch.setattr(extraction, "_HANDOUT_UNITS", 2)

    def read() -> list[str]:
        reader = HtmlExtractor(io.BytesIO(HEAD_PAGE))
        items = reader._extract() if road == "raw" else reader.extract()
        got = []
        with pytest.raises(RuntimeError, match="pop failed") if failing else nullcontext():
            for key, _data in items:
                got.append(key)
        return got

    failing = False
    whole = read()
    assert len(whole) == 8
    pop_head = _HtmlPendingSpool.pop_head

    def failing_pop(spool):
        for at, item in enumerate(pop_head(spool)):
            if at == failing_at:
                raise RuntimeError("pop failed")
            yield item

    monkeypatch.setattr(_HtmlPendingSpool, "pop_head", failing_pop)
    failing = True
    assert read() == whole[:failing_at]
