"""The CSV exporter: exact bytes, atomic replacement, cancellation and a round trip."""

from __future__ import annotations

import asyncio
import threading
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra.data.structure import BaseStructure, Comment, Data, StreamingStructure, TargetData
from movra.data.structure import TranslationStatus as T
from movra.exporters.csv import export_csv, export_csv_async
from movra.importers import import_csv
from movra.io.atomic import AsyncExportCancelled


def doc(units: dict[str, Data], target: str | None = "de", targets: tuple[str, ...] = ()):
    return BaseStructure("en", target, units, target_locales=targets)


def leftovers(directory: Path) -> list[str]:
    return [p.name for p in directory.iterdir() if p.name.endswith(".tmp")]


@pytest.mark.parametrize(
    ("document", "keywords", "expected"),
    [
        (doc({}, None), {}, b"id,source,status,comment\r\n"),
        (doc({}, None), {"write_header": False}, b""),
        (doc({"k": Data('a,b "c"\nd', target="Ü", status=T.DRAFT, comments=[Comment("n")])}),
         {}, b'id,source,target,status,comment\r\nk,"a,b ""c""\nd",\xc3\x9c,draft,n\r\n'),
        (doc({"k": Data("x\r\ny", targets={"de": TargetData("1"), "fr": TargetData("2")})},
             None, ("de", "fr")),
         {"header_style": "locale", "column_order": ("fr", "id", "fr")},
         b'fr,id,fr\r\n2,k,2\r\n'),
        (doc({"k": Data("", target="=1+1")}), {"include_status": False, "include_comment": False},
         b"id,source,target\r\nk,,=1+1\r\n"),
    ],
)  # fmt: skip
def test_exact_bytes(tmp_path, document, keywords, expected) -> None:
    target = tmp_path / "new" / "dir" / "out.csv"
    export_csv(document, target, **keywords)
    assert target.read_bytes() == expected
    assert leftovers(target.parent) == []


def failing_units():
    yield "a", Data("one")
    raise OSError("disk gone")


@pytest.mark.parametrize(
    ("items", "error"),
    [(failing_units(), OSError), (iter([("a", Data("x")), ("b", "not a unit")]), TypeError)],
    ids=["reader-error", "bad-item"],
)
def test_failure_leaves_the_old_target(tmp_path, items, error) -> None:
    target = tmp_path / "out.csv"
    target.write_text("old", encoding="utf-8")
    with pytest.raises(error):
        export_csv(StreamingStructure("en", "de", items), str(target))
    assert target.read_text(encoding="utf-8") == "old" and leftovers(tmp_path) == []


@pytest.mark.parametrize(
    "keywords",
    [
        {"header_style": "Locale"},
        {"column_order": ["id"]},
        {"write_header": 1},
        {"include_id": None},
    ],
)
def test_bad_arguments_touch_nothing(tmp_path, keywords) -> None:
    target = tmp_path / "out.csv"
    with pytest.raises((TypeError, ValueError)):
        export_csv(doc({}), target, **keywords)
    assert not target.exists() and leftovers(tmp_path) == []
    with pytest.raises(TypeError):
        export_csv({}, target)  # type: ignore[arg-type]


def test_the_item_stream_is_closed(tmp_path) -> None:
    closed = []

    def units():
        try:
            yield "a", Data("x")
            yield "b", 3
        finally:
            closed.append(True)

    with pytest.raises(TypeError):
        export_csv(StreamingStructure("en", None, units()), tmp_path / "o.csv")
    assert closed == [True]


def test_async_writes_the_same_file(tmp_path) -> None:
    document = doc({f"k{i}": Data(f"s{i}", target=f"t{i}") for i in range(20)})
    export_csv(document, tmp_path / "a.csv")
    asyncio.run(export_csv_async(document, tmp_path / "b.csv"))
    assert (tmp_path / "a.csv").read_bytes() == (tmp_path / "b.csv").read_bytes()


def test_cancelling_the_async_export_leaves_the_old_target(tmp_path) -> None:
    target = tmp_path / "out.csv"
    target.write_text("old", encoding="utf-8")
    started = threading.Event()
    release = threading.Event()

    def units():
        yield "a", Data("x")
        started.set()
        release.wait(5)
        yield "b", Data("y")

    async def run() -> None:
        task = asyncio.create_task(
            export_csv_async(StreamingStructure("en", None, units()), target)
        )
        await asyncio.to_thread(started.wait, 5)
        task.cancel()
        await asyncio.sleep(0.05)
        release.set()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(run())
    assert target.read_text(encoding="utf-8") == "old" and leftovers(tmp_path) == []


def test_a_set_flag_stops_at_the_first_unit(tmp_path) -> None:
    from movra.exporters.csv import _export_csv

    flag = threading.Event()
    flag.set()
    target = tmp_path / "out.csv"
    keywords = {
        "header_style": "generic", "write_header": True, "source_column_name": "",
        "target_column_name": "", "include_id": True, "include_status": True,
        "include_comment": True, "include_target": True, "column_order": (),
        "resolve_placeholders": True,
    }  # fmt: skip
    for document in (doc({"a": Data("x")}), doc({})):
        with pytest.raises(AsyncExportCancelled):
            _export_csv(document, target, cancellation=flag, **keywords)
        assert not target.exists() and leftovers(tmp_path) == []


texts = st.text(st.characters(exclude_categories=("Cs",), exclude_characters="\x00"), max_size=40)


@settings(
    max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture]
)
@given(rows=st.lists(st.tuples(texts, texts), min_size=1, max_size=8))
def test_round_trip_of_arbitrary_texts(tmp_path, rows) -> None:
    units = {
        f"k{i}": Data(source, target=target or None) for i, (source, target) in enumerate(rows)
    }
    target = tmp_path / "en-de.csv"
    export_csv(doc(units), target, include_status=False, include_comment=False)
    # Placeholder detection would canonicalise texts such as "{}": the round trip is of raw text.
    document = import_csv(
        str(target),
        "en",
        "de",
        progress=False,
        runtime_placeholders=False,
        inline_placeholders=False,
    )
    assert {key: (u.source, u.target) for key, u in document.data.items()} == {
        key: (u.source, u.target) for key, u in units.items()
    }


def test_a_table_without_locales_keeps_its_translations(tmp_path) -> None:
    path = tmp_path / "glossary.csv"
    path.write_text("source,target\nHello,Bonjour\nBye,\n", encoding="utf-8")
    document = import_csv(str(path), progress=False)
    assert document.target_locale is None
    export_csv(document, tmp_path / "out.csv", include_id=False, include_status=False)
    assert (tmp_path / "out.csv").read_bytes() == (
        b"source,target,comment\r\nHello,Bonjour,\r\nBye,,\r\n"
    )
