"""The class conversions to JSON Lines, and the stream entry points that go through them."""

from __future__ import annotations

import asyncio
import inspect
import json
from pathlib import Path

import pytest

import movra.io.stream_json
import movra.stream
import movra.stream.async_
from movra.logic import Movra
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.tmx._files import tu, write_tmx

OPTIONS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}


def _tmx(directory: Path, count: int = 3, name: str = "a.tmx") -> Path:
    body = "".join(
        tu(f"u{i}", ("en-US", f"source {i}"), ("de-DE", f"Ziel {i}")) for i in range(count)
    )
    return Path(write_tmx(directory, body, name=name))


def _records(path: Path) -> list[dict]:
    return [json.loads(line) for line in path.read_text(encoding="utf-8").splitlines()]


def _blocking(name):
    return getattr(Movra, name)


def _awaited(name):
    def run(*args, **kwargs):
        return asyncio.run(getattr(Movra, name)(*args, **kwargs))

    return run


CONVERSIONS = [
    pytest.param(_blocking("to_jsonl"), id="to_jsonl"),
    pytest.param(_blocking("to_json"), id="to_json"),
    pytest.param(_awaited("to_jsonl_async"), id="to_jsonl_async"),
    pytest.param(_awaited("to_json_async"), id="to_json_async"),
]


class Spy:
    """Stands in for the JSON Lines writer, recording each await and then writing for real."""

    def __init__(self, real):
        self.real = real
        self.calls: list[tuple[tuple, dict]] = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return await self.real(*args, **kwargs)


@pytest.fixture
def spy(monkeypatch):
    stand_in = Spy(movra.io.stream_json.write_movra_json_stream)
    monkeypatch.setattr(movra.io.stream_json, "write_movra_json_stream", stand_in)
    return stand_in


@pytest.mark.parametrize("convert", CONVERSIONS)
@pytest.mark.parametrize(
    ("output", "written"),
    [
        pytest.param("out", "out/a.jsonl", id="directory"),
        pytest.param("b.jsonl", "b.jsonl", id="file"),
    ],
)
def test_every_name_writes_the_same_records_by_the_directory_rule(
    tmp_path, spy, convert, output, written
):
    source = _tmx(tmp_path)
    result = convert(source, tmp_path / output)
    assert result == tmp_path / written
    assert _records(result) == [
        {"id": f"u{i}", "source": f"source {i}", "target": f"Ziel {i}"} for i in range(3)
    ]
    # Path, output and context by position, the six options by name, no languages.
    assert spy.calls == [((source, tmp_path / output, None), OPTIONS)]


def test_to_json_and_to_jsonl_write_identical_files(tmp_path):
    source = _tmx(tmp_path, 5)
    first = Movra.to_json(str(source), str(tmp_path / "one.jsonl"), ["status", "source"])
    second = Movra.to_jsonl(str(source), str(tmp_path / "two.jsonl"), ["status", "source"])
    assert first.read_bytes() == second.read_bytes()
    assert _records(first)[0] == {"id": "u0", "status": "unknown", "source": "source 0"}


def test_the_options_reach_the_writer_unchanged(tmp_path, spy):
    source = _tmx(tmp_path)
    given = {
        "include_tags": True,
        "tag_syntax": TagSyntax.NATIVE,
        "unsupported_tags": UnsupportedTagPolicy.ERROR,
        "runtime_placeholders": False,
        "inline_placeholders": False,
        "placeholder_syntaxes": ["printf"],
    }
    Movra.to_jsonl(source, tmp_path / "o.jsonl", context=["source"], **given)
    assert spy.calls == [((source, tmp_path / "o.jsonl", ["source"]), given)]


@pytest.mark.parametrize("name", ["to_jsonl", "to_json", "to_jsonl_async", "to_json_async"])
@pytest.mark.parametrize(
    ("keywords", "message"),
    [
        pytest.param({"include_tags": 1}, "bool object expected; got int", id="flag-int"),
        pytest.param(
            {"tag_syntax": "native"},
            "movra.types.content.TagSyntax object expected; got str",
            id="syntax",
        ),
        pytest.param(
            {"unsupported_tags": None},
            "movra.types.content.UnsupportedTagPolicy object expected; got None",
            id="policy",
        ),
        pytest.param(
            {"runtime_placeholders": "yes"}, "bool object expected; got str", id="flag-text"
        ),
    ],
)
def test_wrong_types_are_refused_at_the_call(tmp_path, spy, name, keywords, message):
    with pytest.raises(TypeError) as caught:
        getattr(Movra, name)(_tmx(tmp_path), tmp_path / "o.jsonl", **keywords)
    assert str(caught.value) == message
    assert spy.calls == [] and not (tmp_path / "o.jsonl").exists()


def test_the_asynchronous_forms_are_coroutine_functions_that_wait_to_be_awaited(tmp_path, spy):
    for name in ("to_jsonl_async", "to_json_async"):
        assert inspect.iscoroutinefunction(getattr(Movra, name))
        coroutine = getattr(Movra, name)(_tmx(tmp_path), tmp_path / "o.jsonl")
        assert inspect.iscoroutine(coroutine)
        coroutine.close()
    assert spy.calls == [] and not (tmp_path / "o.jsonl").exists()


def test_writer_errors_propagate(tmp_path):
    with pytest.raises(ValueError, match="missing.tmx"):
        Movra.to_jsonl(tmp_path / "missing.tmx", tmp_path / "o.jsonl")
    assert not (tmp_path / "o.jsonl").exists()


@pytest.mark.asyncio
@pytest.mark.parametrize("name", ["to_jsonl", "to_json"])
async def test_blocking_forms_refuse_a_running_loop_and_the_async_ones_work_there(
    tmp_path, spy, name
):
    source = _tmx(tmp_path)
    with pytest.raises(RuntimeError):
        getattr(Movra, name)(source, tmp_path / "o.jsonl")
    assert spy.calls == [] and list(tmp_path.iterdir()) == [source]
    written = await getattr(Movra, name + "_async")(source, tmp_path / "o.jsonl")
    assert written == tmp_path / "o.jsonl" and len(_records(written)) == 3


# ---------------------------------------------------------------------------
# The stream entry points' road


class Conversion:
    """Stands in for `Movra.to_jsonl_async`, recording how it is called."""

    def __init__(self):
        self.calls: list[tuple[type, tuple, dict]] = []

    def install(self, monkeypatch):
        record = self.calls

        async def to_jsonl_async(cls, *args, **kwargs):
            record.append((cls, args, kwargs))
            return Path("written.jsonl")

        monkeypatch.setattr(Movra, "to_jsonl_async", classmethod(to_jsonl_async))


@pytest.mark.parametrize(
    "entry",
    [
        pytest.param(movra.stream.write_jsonl, id="blocking"),
        pytest.param(
            lambda *a, **k: asyncio.run(movra.stream.async_.write_jsonl(*a, **k)), id="async"
        ),
    ],
)
def test_stream_write_jsonl_awaits_the_wrapper_conversion(monkeypatch, entry):
    conversion = Conversion()
    conversion.install(monkeypatch)
    assert entry("in.tmx", "out", ["source"], include_tags=True) == Path("written.jsonl")
    assert conversion.calls == [
        (Movra, ("in.tmx", "out", ["source"]), {**OPTIONS, "include_tags": True})
    ]


def test_stream_write_jsonl_reaches_the_writer_through_the_wrapper(tmp_path, spy):
    source = _tmx(tmp_path)
    assert movra.stream.write_jsonl(source, tmp_path / "out") == tmp_path / "out" / "a.jsonl"
    assert spy.calls == [((source, tmp_path / "out", None), OPTIONS)]


def test_the_wrapper_module_is_loaded_at_the_first_conversion_only(run_python, tmp_path):
    source = _tmx(tmp_path)
    result = run_python(
        f"""
        import sys
        import movra.stream, movra.stream.async_
        assert "movra.logic" not in sys.modules
        coroutine = movra.stream.async_.write_jsonl({str(source)!r}, {str(tmp_path / "o.jsonl")!r})
        assert "movra.logic" not in sys.modules
        coroutine.close()
        movra.stream.write_jsonl({str(source)!r}, {str(tmp_path / "o.jsonl")!r})
        assert "movra.logic" in sys.modules
        """
    )
    assert result.returncode == 0, result.stderr
    assert len(_records(tmp_path / "o.jsonl")) == 3
