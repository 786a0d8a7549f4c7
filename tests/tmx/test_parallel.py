"""Parallel projection of TMX units: options, modes, batches, clean-up and estimates."""

from __future__ import annotations

import sys
import threading
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import (
    CodePart,
    Comment,
    Data,
    Plural,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.parsers.tmx import parallel
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions, extract_tmx_parallel
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.tmx._files import tu, write_tmx
from tests.tmx.test_extraction import PO_BODY, assert_plural_completed

OFF = parallel._ProjectionOptions(
    include_tags=False,
    tag_syntax=TagSyntax.NATIVE,
    unsupported_tags=UnsupportedTagPolicy.ERROR,
    runtime_placeholders=False,
    inline_placeholders=False,
    placeholder_syntaxes=None,
)


def light_file(directory: Path, count: int = 10) -> str:
    return write_tmx(directory, "".join(tu(f"u{i}", ("en-US", f"unit {i}")) for i in range(count)))


def heavy_file(directory: Path, count: int = 40) -> str:
    text = "Hello %s, {name} has %d items <ph/>. " * 40
    body = "".join(
        tu(f"u{i}", ("en-US", text + str(i)), ("fr-FR", f"Bonjour %s {i}"), extra="<note>n</note>")
        for i in range(count)
    )
    return write_tmx(directory, body)


class Recorder:
    """Records the extractors a run makes and the threads its batches are projected on."""

    def __init__(self, monkeypatch: pytest.MonkeyPatch, fail_on_batch: int | None = None):
        self.extractors: list[Any] = []
        self.arguments: list[tuple[Any, ...]] = []
        self.batches: list[tuple[str, list[str]]] = []
        self.closes = 0
        recorder = self
        original_batch = parallel._project_batch

        class Extractor(TmxExtractor):
            def __init__(self, *args: Any) -> None:
                super().__init__(*args)
                recorder.extractors.append(self)
                recorder.arguments.append(args)

            def close(self) -> None:
                recorder.closes += 1
                super().close()

        def project_batch(batch: list[Any], options: Any) -> list[Any]:
            number = len(self.batches)
            self.batches.append((threading.current_thread().name, [u for u, _ in batch]))
            if fail_on_batch == number:
                raise RuntimeError(f"batch {number} failed")
            return original_batch(batch, options)

        monkeypatch.setattr(parallel, "TmxExtractor", Extractor)
        monkeypatch.setattr(parallel, "_project_batch", project_batch)


def pool_threads() -> list[threading.Thread]:
    return [t for t in threading.enumerate() if t.name.startswith("movra-tmx-project")]


def test_options_record() -> None:
    options = TmxParallelOptions()
    assert (options.workers, options.batch_units, options.batch_bytes) == (0, 5000, 16777216)
    assert options.max_pending_batches == 2
    assert options == TmxParallelOptions(0, 5000, 16777216, 2)
    assert hash(options) == hash(TmxParallelOptions())
    with pytest.raises(AttributeError):
        options.workers = 3  # type: ignore[misc]


@pytest.mark.parametrize(
    ("changes", "message"),
    [
        ({"workers": -1}, "workers must be zero (automatic) or positive"),
        ({"workers": 65}, "workers must not exceed 64"),
        ({"batch_units": 0}, "batch_units must be at least 1"),
        ({"batch_bytes": 1023}, "batch_bytes must be at least 1024"),
        ({"max_pending_batches": 0}, "max_pending_batches must be at least 1"),
        ({"workers": -1, "batch_units": 0}, "workers must be zero (automatic) or positive"),
    ],
)
def test_option_errors_come_at_the_first_pull(changes: dict[str, int], message: str) -> None:
    items = extract_tmx_parallel("/no/such/file.tmx", options=TmxParallelOptions(**changes))
    with pytest.raises(ValueError) as info:
        next(items)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "options", [TmxParallelOptions(workers=64), TmxParallelOptions(batch_bytes=1024)]
)
def test_limits_are_accepted(options: TmxParallelOptions) -> None:
    options.validate()


@pytest.mark.parametrize(
    ("workers", "cpus", "resolved"),
    [(0, 1, 1), (0, 16, 4), (0, 3, 3), (0, None, 1), (7, 1, 7)],
)
def test_resolved_workers(
    monkeypatch: pytest.MonkeyPatch, workers: int, cpus: int | None, resolved: int
) -> None:
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: cpus)
    assert TmxParallelOptions(workers=workers).resolved_workers() == resolved


@pytest.mark.parametrize(
    ("kwargs", "name"),
    [
        ({"filepath": Path("a.tmx")}, "filepath"),
        ({"source_language": 1}, "source_language"),
        ({"mode": "full"}, "mode"),
        ({"options": {"workers": 2}}, "options"),
        ({"selected_target": 1}, "selected_target"),
        ({"include_tags": None}, "include_tags"),
        ({"tag_syntax": "native"}, "tag_syntax"),
        ({"runtime_placeholders": 0}, "runtime_placeholders"),
    ],
)
def test_argument_kinds_are_checked_at_the_call(kwargs: dict[str, Any], name: str) -> None:
    arguments: dict[str, Any] = {"filepath": "a.tmx", **kwargs}
    with pytest.raises(TypeError, match=f"^{name} must be"):
        extract_tmx_parallel(**arguments)


MODES = [
    pytest.param(TmxParallelOptions(workers=1), False, id="sequential"),
    pytest.param(TmxParallelOptions(workers=3, max_pending_batches=1), False, id="one-pending"),
    pytest.param(TmxParallelOptions(workers=4, batch_units=7), True, id="pooled"),
]


@pytest.mark.parametrize(("options", "pooled"), MODES)
@pytest.mark.parametrize(
    "projection",
    [
        pytest.param({}, id="default"),
        pytest.param({"include_tags": True, "tag_syntax": TagSyntax.XLIFF_12}, id="tags"),
        pytest.param({"runtime_placeholders": False, "inline_placeholders": False}, id="off"),
    ],
)
def test_output_equals_extract(
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    options: TmxParallelOptions,
    pooled: bool,
    projection: dict[str, Any],
) -> None:
    path = heavy_file(tmp_path)
    recorder = Recorder(monkeypatch)
    got = list(extract_tmx_parallel(path, target_language="fr-FR", options=options, **projection))
    expected = list(TmxExtractor(path, None, "fr-FR").extract(**projection))
    assert got == expected
    assert len(got) == 40
    if pooled:
        assert [len(ids) for _, ids in recorder.batches] == [7, 7, 7, 7, 7, 5]
        assert {name.startswith("movra-tmx-project") for name, _ in recorder.batches} == {True}
    else:
        assert recorder.batches == []
    assert recorder.closes == 1
    assert recorder.extractors[0]._native_reader.closed


@pytest.mark.parametrize(
    ("make_file", "pooled"),
    [pytest.param(heavy_file, True, id="heavy"), pytest.param(light_file, False, id="light")],
)
def test_automatic_decision(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path, make_file: Any, pooled: bool
) -> None:
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: 8)
    path = make_file(tmp_path)
    recorder = Recorder(monkeypatch)
    got = list(extract_tmx_parallel(path))
    assert got == list(TmxExtractor(path).extract())
    assert bool(recorder.batches) is pooled


def test_automatic_decision_ignores_work_when_projection_is_off(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    monkeypatch.setattr(parallel.os, "cpu_count", lambda: 8)
    recorder = Recorder(monkeypatch)
    off = {"runtime_placeholders": False, "inline_placeholders": False}
    assert len(list(extract_tmx_parallel(heavy_file(tmp_path), **off))) == 40
    assert recorder.batches == []


@pytest.mark.parametrize("workers", [0, 4])
def test_file_without_units(monkeypatch: pytest.MonkeyPatch, tmp_path: Path, workers: int) -> None:
    recorder = Recorder(monkeypatch)
    path = write_tmx(tmp_path, "")
    assert list(extract_tmx_parallel(path, options=TmxParallelOptions(workers=workers))) == []
    assert recorder.batches == []


def test_explicit_workers_pool_light_units_and_deliver_the_sample_first(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    recorder = Recorder(monkeypatch)
    path = light_file(tmp_path, 10)
    options = TmxParallelOptions(workers=4, batch_units=3)
    got = [u for u, _ in extract_tmx_parallel(path, options=options)]
    assert got == [f"u{i}" for i in range(10)]
    assert [ids for _, ids in recorder.batches] == [
        ["u0", "u1", "u2"],
        ["u3", "u4", "u5"],
        ["u6", "u7", "u8"],
        ["u9"],
    ]


def test_plural_forms_in_different_batches(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    recorder = Recorder(monkeypatch)
    path = write_tmx(tmp_path, PO_BODY)
    items = list(extract_tmx_parallel(path, options=TmxParallelOptions(workers=2, batch_units=1)))
    assert len(recorder.batches) == 7
    assert_plural_completed(items)


def test_early_close_in_pooled_mode(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    recorder = Recorder(monkeypatch)
    path = light_file(tmp_path, 600)
    items = extract_tmx_parallel(path, options=TmxParallelOptions(workers=2, batch_units=3))
    assert next(items)[0] == "u0"
    items.close()
    extractor = recorder.extractors[0]
    assert extractor._native_reader.closed
    assert recorder.closes == 1
    assert pool_threads() == []
    # Nothing more was read than the batches then pending and the read-ahead.
    assert len(recorder.batches) <= 2
    assert list(items) == []


def test_close_before_the_first_pull(monkeypatch: pytest.MonkeyPatch) -> None:
    recorder = Recorder(monkeypatch)
    items = extract_tmx_parallel("/no/such/file.tmx", options=TmxParallelOptions(workers=-1))
    items.close()
    assert recorder.extractors == []


def test_failing_batch_after_an_earlier_one(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    recorder = Recorder(monkeypatch, fail_on_batch=1)
    path = light_file(tmp_path, 20)
    items = extract_tmx_parallel(path, options=TmxParallelOptions(workers=2, batch_units=4))
    delivered = []
    with pytest.raises(RuntimeError, match="^batch 1 failed$"):
        for unit_id, _ in items:
            delivered.append(unit_id)
    assert delivered == ["u0", "u1", "u2", "u3"]
    assert recorder.closes == 1
    assert recorder.extractors[0]._native_reader.closed
    assert pool_threads() == []


def test_projection_error_on_the_consumer_thread_cleans_up(
    monkeypatch: pytest.MonkeyPatch, tmp_path: Path
) -> None:
    recorder = Recorder(monkeypatch)
    path = write_tmx(tmp_path, tu("a", ("en-US", "x")) + "<tu><broken></tu>")
    with pytest.raises(ValueError):
        list(extract_tmx_parallel(path, options=TmxParallelOptions(workers=1)))
    assert recorder.closes == 1


def test_last_cleanup_error_wins(monkeypatch: pytest.MonkeyPatch, tmp_path: Path) -> None:
    steps: list[str] = []

    def failing_close(items: object) -> None:
        steps.append("raw")
        raise OSError("raw close failed")

    def failing_extractor_close(self: Any) -> None:
        steps.append("extractor")
        raise LookupError("extractor close failed")

    monkeypatch.setattr(parallel, "_close_iterator", failing_close)
    monkeypatch.setattr(TmxExtractor, "close", failing_extractor_close)
    items = extract_tmx_parallel(light_file(tmp_path), options=TmxParallelOptions(workers=2))
    with pytest.raises(LookupError, match="^extractor close failed$"):
        list(items)
    assert steps == ["raw", "extractor"]
    assert pool_threads() == []


@pytest.mark.parametrize(
    ("selected_target", "source", "target", "given_target", "parse_header"),
    [
        pytest.param(False, "en", "fr", None, False, id="target-not-selected"),
        pytest.param(True, "en", "fr", "fr", False, id="both-given"),
        pytest.param(True, "en", "", "", True, id="empty-target"),
        pytest.param(True, None, "fr", "fr", True, id="no-source"),
    ],
)
def test_extractor_arguments(
    monkeypatch: pytest.MonkeyPatch,
    tmp_path: Path,
    selected_target: bool,
    source: str | None,
    target: str | None,
    given_target: str | None,
    parse_header: bool,
) -> None:
    recorder = Recorder(monkeypatch)
    path = light_file(tmp_path, 1)
    items = extract_tmx_parallel(
        path, source, target, "dom", TmxParseMode.TEXT, None, selected_target
    )
    assert recorder.arguments == []
    list(items)
    assert recorder.arguments == [
        (path, source, given_target, "dom", parse_header, TmxParseMode.TEXT)
    ]


def test_placeholder_syntaxes_are_copied_at_the_first_pull(tmp_path: Path) -> None:
    syntaxes = ["c-printf"]
    items = extract_tmx_parallel(light_file(tmp_path), placeholder_syntaxes=iter(syntaxes))
    assert len(list(items)) == 10


# Batches -------------------------------------------------------------------


def unit(unit_id: str, size: int) -> tuple[str, Data]:
    return unit_id, Data(source="x" * size)


def sizes(items: list[tuple[str, Data]]) -> list[int]:
    return [parallel._estimated_item_bytes(item) for item in items]


def batch_ids(items: list[tuple[str, Data]], **options: int) -> list[list[str]]:
    batches = parallel._iter_batches(iter(items), TmxParallelOptions(**options))
    return [[u for u, _ in batch] for batch in batches]


def test_batches_by_count() -> None:
    items = [unit(f"u{i}", 1) for i in range(10)]
    assert batch_ids(items, batch_units=3) == [
        ["u0", "u1", "u2"],
        ["u3", "u4", "u5"],
        ["u6", "u7", "u8"],
        ["u9"],
    ]


def test_oversize_unit_travels_alone() -> None:
    items = [unit("a", 10), unit("b", 10), unit("big", 5000), unit("c", 10)]
    assert batch_ids(items, batch_bytes=1024) == [["a", "b"], ["big"], ["c"]]


def test_unit_that_fills_the_budget_exactly_closes_the_batch() -> None:
    small = sizes([unit("a", 10)])[0]
    budget = 1500
    filler = unit("b", 10)
    extra = budget - small - sizes([filler])[0]
    fill = unit("b", 10 + extra)
    assert small + sizes([fill])[0] == budget
    items = [unit("a", 10), fill, unit("c", 10)]
    assert batch_ids(items, batch_bytes=budget) == [["a", "b"], ["c"]]


def test_sample_limits() -> None:
    items = [unit(f"u{i}", 1) for i in range(40)]
    assert len(parallel._sample_items(iter(items), TmxParallelOptions())) == 16
    assert len(parallel._sample_items(iter(items), TmxParallelOptions(batch_units=3))) == 3
    big = [unit(f"b{i}", 600) for i in range(40)]
    sampled = parallel._sample_items(iter(big), TmxParallelOptions(batch_bytes=1024))
    assert len(sampled) == 2
    assert parallel._sample_items(iter([]), TmxParallelOptions()) == []


# Estimates -------------------------------------------------------------------

size = sys.getsizeof


def test_bytes_of_a_bare_unit() -> None:
    data = Data(source="hello")
    assert parallel._estimated_item_bytes(("id", data)) == (
        size(data) + size("id") + size("hello") + size({}) + size({}) + size([])
    )


def tie(ref: str) -> TieData:
    return TieData(
        id=ref,
        type=TieType.CUSTOM_OPEN,
        attributes={"i": "1"},
        attribute_data="",
        pair_id="p0",
        original_name="bpt",
        original_text=None,
    )


def full_unit() -> Data:
    return Data(
        source="abc",
        target=None,
        targets={
            "fr": TargetData(text="de", extensions={"k": "v"}),
            "de": TargetData(text=None, tags=TargetTags()),
        },
        plural=Plural(variant="abcs", extensions={"gettext_index": "0"}),
        tags=Tags(
            source_tag_map={"c0": tie("c0"), "c1": tie("c1")},
            target_tag_map={"c0": tie("c0")},
            source_parts=[TextPart("ab"), CodePart("c0"), CodePart("c1")],
            target_parts=[TextPart("x"), CodePart("c0")],
        ),
        comments=[Comment(context="n", timestamp="t", extensions={"po_comment_kind": "x"})],
        extensions={"unit_id": "u"},
    )


def expected_bytes(unit_id: str, data: Data) -> int:
    def mapping(values: dict[str, str]) -> int:
        return size(values) + sum(size(k) + size(v) for k, v in values.items())

    def tie_map(tag_map: dict[str, TieData]) -> int:
        return size(tag_map) + sum(
            size(t)
            + size(ref)
            + size(t.id)
            + size(t.attribute_data)
            + size(t.pair_id)
            + size(t.original_name)
            + mapping(t.attributes)
            for ref, t in tag_map.items()
        )

    def parts(values: list[Any]) -> int:
        return size(values) + sum(
            size(p) + size(p.value if isinstance(p, TextPart) else p.ref) for p in values
        )

    tags = data.tags
    assert tags is not None and data.plural is not None
    total = size(data) + size(unit_id) + size(data.source) + mapping(data.extensions)
    total += size(data.targets)
    total += size(data.targets["fr"]) + size("fr") + size("de") + mapping({"k": "v"})
    total += size(data.targets["de"]) + size("de") + mapping({})
    total += size(data.targets["de"].tags) + tie_map({}) + parts([])
    total += size(tags) + tie_map(tags.source_tag_map) + tie_map(tags.target_tag_map)
    total += parts(tags.source_parts) + parts(tags.target_parts)
    total += size(data.plural) + size("abcs") + mapping(data.plural.extensions)
    total += size(data.comments)
    total += sum(
        size(c) + size(c.context) + size(c.timestamp) + mapping(c.extensions) for c in data.comments
    )
    return total


def test_bytes_of_a_full_unit() -> None:
    data = full_unit()
    assert parallel._estimated_item_bytes(("u", data)) == expected_bytes("u", data)


def test_bytes_ignore_meta_and_status() -> None:
    from movra.data.structure import Meta, TranslationStatus

    plain = Data(source="a")
    other = Data(source="a", meta=Meta(usage_count=3), status=TranslationStatus.DRAFT)
    assert parallel._estimated_item_bytes(("u", plain)) == parallel._estimated_item_bytes(
        ("u", other)
    )


def test_bytes_refuse_non_text_mappings() -> None:
    with pytest.raises(TypeError):
        parallel._estimated_item_bytes(("u", Data(source="a", extensions={"n": 1})))


def test_bytes_are_at_least_one(monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(parallel, "_sizeof", lambda value: 0)
    assert parallel._estimated_item_bytes(("u", Data(source="a"))) == 1


def work_unit() -> Data:
    # Source of 3 characters, one target of 2 without tags, 3 tag-map entries and 5 parts.
    return Data(
        source="abc",
        targets={"fr": TargetData(text="de")},
        tags=Tags(
            source_tag_map={"c0": tie("c0"), "c1": tie("c1")},
            target_tag_map={"c0": tie("c0")},
            source_parts=[TextPart("ab"), CodePart("c0"), CodePart("c1")],
            target_parts=[TextPart("x"), CodePart("c0")],
        ),
    )


@pytest.mark.parametrize(
    ("switches", "work"),
    [
        ({"runtime_placeholders": True}, 5),
        ({"include_tags": True}, 5 + 32 * 8),
        ({"inline_placeholders": True}, 5 + 32 * 8),
        ({}, 0),
    ],
)
def test_projection_work(switches: dict[str, bool], work: int) -> None:
    options = parallel._ProjectionOptions(
        include_tags=switches.get("include_tags", False),
        tag_syntax=TagSyntax.NATIVE,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=switches.get("runtime_placeholders", False),
        inline_placeholders=switches.get("inline_placeholders", False),
        placeholder_syntaxes=None,
    )
    assert parallel._projection_work(("u", work_unit()), options) == work


def test_target_tags_count_without_unit_tags() -> None:
    options = parallel._ProjectionOptions(
        include_tags=True,
        tag_syntax=TagSyntax.NATIVE,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        runtime_placeholders=False,
        inline_placeholders=False,
        placeholder_syntaxes=None,
    )
    data = Data(
        source="",
        target="tt",
        targets={
            "fr": TargetData(text="x", tags=TargetTags(parts=[TextPart("x"), CodePart("c0")])),
            "de": TargetData(text=None, tags=TargetTags()),
        },
    )
    assert parallel._projection_work(("u", data), options) == 3 + 32 * 2
    assert parallel._projection_work(("u", data), OFF) == 0
