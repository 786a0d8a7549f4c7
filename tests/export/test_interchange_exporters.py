"""Both exporters: streaming, failure and cancellation, escaping, and the native writers."""

from __future__ import annotations

import asyncio
import gc
import inspect
import weakref
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import export_base_interchange
from movra.data.structure import (
    BaseStructure,
    Data,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.exporters import tmx, xliff
from movra.exporters.tmx import export_tmx, export_tmx_async, export_tmx_from_json
from movra.exporters.xliff import (
    export_xliff,
    export_xliff_async,
    export_xliff_from_json,
    export_xliff_from_json_async,
    export_xliff_targets_async,
)
from tests.export._interchange import Source, SourceError, leftovers, parse, streamed, tree

S = TranslationStatus
LIMIT = 10.0


def units(count: int) -> list[tuple[str, Data]]:
    return [(f"u{i}", Data(source=f"Source {i}", target=f"Ziel {i}")) for i in range(count)]


def grouped_xliff(document: Any, path: Path) -> None:
    export_xliff(document, path, group_by_resource=True)


EXPORTS = [
    pytest.param(export_tmx, id="tmx"),
    pytest.param(export_xliff, id="xliff"),
    pytest.param(grouped_xliff, id="xliff-grouped"),
]


# ---------------------------------------------------------------------------
# Streaming


class Marker:
    pass


class Dropping:
    """Yields fresh units and counts, at every pull, how many older ones are still held."""

    def __init__(self, count: int) -> None:
        self.count = count
        self.refs: list[weakref.ref[Marker]] = []
        self.alive_at_pull: list[int] = []

    def __iter__(self) -> Iterator[tuple[str, Data]]:
        for index in range(self.count):
            gc.collect()
            self.alive_at_pull.append(sum(ref() is not None for ref in self.refs))
            # Units take no weak references; a marker that only the unit holds does.
            marker = Marker()
            self.refs.append(weakref.ref(marker))
            yield (
                f"u{index}",
                Data(source=f"s{index}", extensions={"resource": f"r{index // 3}", "m": marker}),
            )
            del marker


@pytest.mark.parametrize("export", EXPORTS)
def test_one_unit_at_a_time(tmp_path: Path, export: Callable[..., None]):
    source = Dropping(50)
    export(streamed(iter(source)), tmp_path / "out")
    # When a unit is pulled, only the one written just before it is still held.
    assert max(source.alive_at_pull) == 1
    assert parse(tmp_path / "out") is not None


@pytest.mark.parametrize("export", EXPORTS)
def test_failure_mid_stream_leaves_the_target(tmp_path: Path, export: Callable[..., None]):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    source = Source(units(5), fail_at=3)
    with pytest.raises(SourceError):
        export(streamed(source), target)
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []
    assert (source.pulled, source.closes) == (3, 1)


@pytest.mark.parametrize("export", EXPORTS)
def test_the_source_is_closed_once_and_not_before_it_is_read(
    tmp_path: Path, export: Callable[..., None]
):
    source = Source(units(2))
    export(streamed(source), tmp_path / "out")
    assert (source.pulled, source.closes) == (3, 1)
    # The output cannot be opened: nothing was pulled, so the source stays with its owner.
    (tmp_path / "file").write_text("")
    unread = Source(units(2))
    with pytest.raises(OSError):
        export(streamed(unread), tmp_path / "file" / "out")
    assert (unread.pulled, unread.closes) == (0, 0)


class Flag:
    def is_set(self) -> bool:
        return True


@pytest.mark.parametrize(
    "driver",
    [
        pytest.param(lambda d, p, f: tmx._export_tmx(d, p, f), id="tmx"),
        pytest.param(lambda d, p, f: xliff._export_xliff(d, p, False, f), id="xliff"),
        pytest.param(lambda d, p, f: xliff._export_xliff(d, p, True, f), id="xliff-grouped"),
    ],
)
def test_flag_already_set(tmp_path: Path, driver: Callable[..., None]):
    target = tmp_path / "out"
    target.write_bytes(b"old")
    source = Source(units(3))
    assert driver(streamed(source), target, Flag()) is None
    assert target.read_bytes() == b"old"
    assert leftovers(tmp_path) == []
    assert source.closes == 1
    assert source.pulled <= 1


def test_writing_onto_the_source_of_a_streamed_document(tmp_path: Path):
    body = ", ".join(f'"u{i}": {{"source": "S{i}", "target": "T{i}"}}' for i in range(300))
    native = f'{{"source_locale": "en", "target_locale": "de", "data": {{{body}}}}}'
    path = tmp_path / "doc"
    for export, reference in (
        (export_tmx_from_json, export_tmx),
        (export_xliff_from_json, export_xliff),
    ):
        path.write_text(native)
        export(path, path)
        expected = tmp_path / "expected"
        doc = BaseStructure(
            source_locale="en",
            target_locale="de",
            data={f"u{i}": Data(source=f"S{i}", target=f"T{i}") for i in range(300)},
        )
        reference(doc, expected)
        assert path.read_bytes() == expected.read_bytes()
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------------------
# Escaping


AWKWARD = "a & b < c > d \" e ' f \t g \n h \r i é 😀"


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_markup_and_whitespace_survive_a_round_trip(tmp_path: Path, fmt: str):
    unit = Data(
        source=AWKWARD,
        target=AWKWARD,
        extensions={"unit_id": AWKWARD, "property.p": AWKWARD, "space": AWKWARD},
    )
    doc = BaseStructure(
        source_locale="en", target_locale="de", data={"k": unit}, extensions={"tool_name": AWKWARD}
    )
    path = tmp_path / "out"
    (export_tmx if fmt == "tmx" else export_xliff)(doc, path)
    raw = path.read_bytes()
    text = "a &amp; b &lt; c &gt; d \" e ' f \t g \n h &#13; i é 😀".encode()
    attribute = "a &amp; b &lt; c &gt; d &quot; e ' f &#9; g &#10; h &#13; i é 😀".encode()
    # TMX: the segments, the prop and the XLIFF space prop; XLIFF: the segments and the
    # prop in the unit's "movra-tmx" prop-group.
    assert raw.count(text) == (4 if fmt == "tmx" else 3)
    assert raw.count(attribute) == (2 if fmt == "tmx" else 2)
    root = parse(path)
    if fmt == "tmx":
        assert root.find("header").get("creationtool") == AWKWARD
        tu = root.find("body/tu")
        assert tu.get("tuid") == AWKWARD
        assert tu.find("prop").text == AWKWARD
        assert [seg.text for seg in tu.iter("seg")] == [AWKWARD, AWKWARD]
    else:
        ns = f"{{{xliff.XLIFF_NS}}}"
        tu = root.find(f"{ns}file/{ns}body/{ns}trans-unit")
        assert tu.get("id") == AWKWARD
        assert tu.get("{http://www.w3.org/XML/1998/namespace}space") == AWKWARD
        assert [tu.find(ns + "source").text, tu.find(ns + "target").text] == [AWKWARD, AWKWARD]


# ---------------------------------------------------------------------------
# Asynchronous twins


async def wait_for(event: Any) -> None:
    assert await asyncio.to_thread(event.wait, LIMIT), "the event was never set"


ASYNC_EXPORTS = [
    pytest.param(lambda doc, path: export_tmx_async(doc, path), id="tmx"),
    pytest.param(lambda doc, path: export_xliff_async(doc, path), id="xliff"),
    pytest.param(
        lambda doc, path: export_xliff_targets_async({"de": doc}, path), id="xliff-targets"
    ),
]


@pytest.mark.asyncio
@pytest.mark.parametrize("start", ASYNC_EXPORTS)
async def test_async_export_completes(tmp_path: Path, start: Callable[..., Any]):
    path = tmp_path / "out"
    awaitable = start(
        BaseStructure(source_locale="en", target_locale="de", data=dict(units(3))), path
    )
    assert inspect.iscoroutine(awaitable)
    assert await awaitable is None
    assert b"Ziel 2" in path.read_bytes()


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda: export_tmx_async({}, "p"), id="tmx-document"),
        pytest.param(
            lambda: export_tmx_async(BaseStructure("en", "de", {}), "p", resolve_placeholders=1),
            id="tmx-flag",
        ),
        pytest.param(
            lambda: export_xliff_async(BaseStructure("en", "de", {}), "p", group_by_resource=1),
            id="xliff-flag",
        ),
        pytest.param(
            lambda: export_xliff_targets_async({}, "p", resolve_placeholders=None), id="targets"
        ),
        pytest.param(
            lambda: export_xliff_from_json_async("j", "p", resolve_placeholders=0), id="json"
        ),
    ],
)
def test_async_arguments_checked_at_the_call(call: Callable[[], Any]):
    # Refused before a coroutine exists, so nothing is left unawaited.
    with pytest.raises(TypeError):
        call()


@pytest.mark.asyncio
async def test_async_errors_come_out_of_the_await(tmp_path: Path):
    awaitable = export_xliff_targets_async({"de": streamed([])}, tmp_path / "out")
    with pytest.raises(TypeError, match="per-target documents must map str to BaseStructure"):
        await awaitable
    with pytest.raises(FileNotFoundError):
        await export_xliff_from_json_async(tmp_path / "missing.json", tmp_path / "out")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.asyncio
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
async def test_cancelling_waits_for_the_worker(tmp_path: Path, fmt: str):
    path = tmp_path / "out"
    path.write_bytes(b"old")
    source = Source(units(5), gate_at=3)
    start = export_tmx_async if fmt == "tmx" else export_xliff_async
    task = asyncio.ensure_future(start(streamed(source), path))
    await wait_for(source.waiting)
    task.cancel()
    for _ in range(5):
        await asyncio.sleep(0)
    # The worker is still held at the gate: the task must not have ended yet.
    assert not task.done()
    assert source.closes == 0
    source.gate.set()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert source.closes == 1
    assert source.pulled == 3
    assert path.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


# ---------------------------------------------------------------------------
# Same output as the native writers


def native_pair(document: BaseStructure, tmp_path: Path, fmt: str) -> tuple[Any, Any]:
    native = tmp_path / f"native.{fmt}"
    count = export_base_interchange(document, str(native), fmt)
    assert count == len(document.data), "the native writer declined the document"
    python = tmp_path / f"python.{fmt}"
    (export_tmx if fmt == "tmx" else export_xliff)(document, python)
    return parse(native), parse(python)


def comparable(root: Any, fmt: str) -> Any:
    if fmt == "tmx":
        header = root.find("header")
        props = sorted(header, key=lambda p: p.get("type"))
        for prop in props:
            header.remove(prop)
        header.extend(props)
        # An empty key without "unit_id": the native writer writes no tuid at all.
        for tu in root.iter("tu"):
            if tu.get("tuid") == "":
                del tu.attrib["tuid"]
    return tree(root)


def unit(source: str = "s", **fields: Any) -> Data:
    return Data(source=source, **fields)


COMPARED = [
    pytest.param({f"k{i}": unit(target="t", status=s) for i, s in enumerate(S)}, {}, id="statuses"),
    pytest.param(
        {"": unit(""), "e": unit("", target=""), "n": unit("n", target=None)}, {}, id="empty-texts"
    ),
    pytest.param(
        {
            "a": unit(targets={"de": TargetData(text="D", status=S.REVIEWED)}),
            "d": unit(targets={"de-DE": TargetData(text="x"), "fr": TargetData(text="")}),
        },
        {},
        id="targets",
    ),
    pytest.param(
        {
            "a": unit(targets={"de_DE": TargetData(text="x", status=S.APPROVED)}),
            "b": unit(target="t", status=S.NEW),
        },
        {"target_locale": "de-DE"},
        id="target-keyed-with-underscore",
    ),
    pytest.param(
        {
            "a": unit(extensions={"unit_id": "U", "space": "preserve"}),
            "b": unit(extensions={"unit_id": "U"}),
            "U": unit(),
            "c": unit(extensions={"unit_id": "", "space": ""}),
            "": unit(),
            "d": unit(extensions={"unit_id": "U#2"}),
        },
        {},
        id="unit-ids-repeated-and-empty",
    ),
    pytest.param(
        {AWKWARD: unit(AWKWARD, target=AWKWARD, extensions={"space": AWKWARD})},
        {},
        id="markup-and-whitespace",
    ),
    pytest.param(
        {"日本": unit("Grüße, 😀", target="Ελληνικά")},
        {"extensions": {"property.b": "2", "property.a": "1", "tool_name": "t"}},
        id="non-ascii-and-header-properties",
    ),
]


@pytest.mark.parametrize(
    ("fmt", "data", "fields"),
    [
        pytest.param(fmt, *case.values, id=f"{fmt}-{case.id}")
        for fmt in ("tmx", "xliff")
        for case in COMPARED
    ],
)
def test_same_trees_as_the_native_writers(
    tmp_path: Path, fmt: str, data: dict[str, Data], fields: dict[str, Any]
):
    fields = {"source_locale": "en", "target_locale": "de", **fields}
    document = BaseStructure(data=data, **fields)
    native, python = native_pair(document, tmp_path, fmt)
    assert comparable(python, fmt) == comparable(native, fmt)


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize(
    "entry",
    [TargetData(text="D", status=S.DRAFT), TargetData(text=None)],
    ids=["another-text", "no-text"],
)
def test_the_single_target_is_its_locale_entry(tmp_path: Path, fmt: str, entry: TargetData):
    # One translation, the entry's text, or the single target's where the entry has none:
    # the native writer leaves to the host writer what it would write otherwise.
    document = BaseStructure(
        source_locale="en", target_locale="de", data={"b": unit(target="T", targets={"de": entry})}
    )
    native = tmp_path / f"native.{fmt}"
    count = export_base_interchange(document, str(native), fmt)
    declined = (entry.text is not None) if fmt == "tmx" else (entry.text is None)
    assert (count is None) is declined
    python = tmp_path / f"python.{fmt}"
    (export_tmx if fmt == "tmx" else export_xliff)(document, python)
    expected = entry.text or "T"
    for path in [python] if declined else [python, native]:
        if fmt == "tmx":
            assert [tuv.findtext("seg") for tuv in parse(path).iter("tuv")] == ["s", expected]
        else:
            (target,) = parse(path).iter(f"{{{xliff.XLIFF_NS}}}target")
            assert target.text == expected


def test_streamed_document_is_the_streaming_twin(tmp_path: Path):
    data = dict(units(4))
    whole = BaseStructure(source_locale="en", target_locale="de", data=data)
    for export in (export_tmx, export_xliff):
        export(whole, tmp_path / "whole")
        export(
            StreamingStructure(source_locale="en", target_locale="de", items=iter(data.items())),
            tmp_path / "stream",
        )
        assert (tmp_path / "whole").read_bytes() == (tmp_path / "stream").read_bytes()
