"""A reader written to the extraction contract, driven blocking and through the bridge."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import threading
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import CodePart, Data, Tags, TextPart
from movra.data.tag_types import TieData, TieType
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.parsers.projection import ExtractItem, project_items
from movra.placeholders import PlaceholderSyntax
from movra.types.content import TagSyntax, UnsupportedTagPolicy


class LineReader:
    """Reads one unit per line of "id<TAB>source"; "*text*" marks bold text."""

    def __init__(self, path: Any) -> None:
        self.path = path
        self.open_threads: list[int] = []
        self.closed = 0

    def _raw_items(self) -> Iterator[ExtractItem]:
        self.open_threads.append(threading.get_ident())
        handle = open(self.path, encoding="utf-8")
        try:
            for line in handle:
                unit_id, text = line.rstrip("\n").split("\t")
                yield unit_id, self._unit(text)
        finally:
            handle.close()
            self.closed += 1

    @staticmethod
    def _unit(text: str) -> Any:
        if text.count("*") != 2:
            return Data(source=text)
        before, inside, after = text.split("*")
        tag_map = {
            "1": TieData(id="1", type=TieType.B_OPEN, pair_id="p"),
            "2": TieData(id="2", type=TieType.B_CLOSE, pair_id="p"),
        }
        parts = [TextPart(before), CodePart("1"), TextPart(inside), CodePart("2")]
        if after:
            parts.append(TextPart(after))
        return Data(
            source=before + inside + after,
            tags=Tags(source_tag_map=tag_map, source_parts=parts),
        )

    def extract(
        self,
        *,
        include_tags: bool = False,
        tag_syntax: TagSyntax = TagSyntax.NATIVE,
        unsupported_tags: UnsupportedTagPolicy = UnsupportedTagPolicy.ERROR,
        runtime_placeholders: bool = True,
        inline_placeholders: bool = True,
        placeholder_syntaxes: Any = None,
    ) -> Iterator[ExtractItem]:
        return project_items(
            self._raw_items(),
            include_tags=include_tags,
            tag_syntax=tag_syntax,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=unsupported_tags,
            runtime_placeholders=runtime_placeholders,
            inline_placeholders=inline_placeholders,
            placeholder_syntaxes=placeholder_syntaxes,
        )

    def extract_async(self, **options: Any) -> AsyncExtractionBridge[ExtractItem]:
        return AsyncExtractionBridge(lambda: self.extract(**options), batch_size=4)


TAGS_ONLY: dict[str, Any] = {
    "include_tags": True,
    "runtime_placeholders": False,
    "inline_placeholders": False,
}


@pytest.fixture
def lines(tmp_path: Any) -> Any:
    path = tmp_path / "units.txt"
    path.write_text("".join(f"u{i}\tline *{i}* end\n" for i in range(25)), encoding="utf-8")
    return path


def test_blocking_extract_opens_on_first_pull_and_closes(lines: Any) -> None:
    reader = LineReader(lines)
    items = reader.extract(**TAGS_ONLY)
    assert reader.open_threads == []
    first = next(items)
    assert first[0] == "u0"
    assert first[1].source == "line <b>0</b> end"
    items.close()  # type: ignore[attr-defined]
    assert reader.closed == 1


def test_extract_checks_options_before_opening(lines: Any) -> None:
    reader = LineReader(lines)
    with pytest.raises(TypeError):
        reader.extract(tag_syntax="html")  # type: ignore[arg-type]
    with pytest.raises(TypeError):
        reader.extract(placeholder_syntaxes=[PlaceholderSyntax.KDE, 3])
    assert reader.open_threads == []


@pytest.mark.asyncio
async def test_async_extract_reads_and_projects_in_the_worker(lines: Any) -> None:
    reader = LineReader(lines)
    async with asyncio.timeout(10):
        got = [
            item async for item in reader.extract_async(tag_syntax=TagSyntax.XLIFF_20, **TAGS_ONLY)
        ]
    assert [unit_id for unit_id, _ in got] == [f"u{i}" for i in range(25)]
    assert got[7][1].source == 'line <sc id="1" rid="p"/>7<ec id="2" rid="p"/> end'
    assert reader.closed == 1
    assert threading.get_ident() not in reader.open_threads


@pytest.mark.asyncio
async def test_async_extract_closed_early_releases_the_file(lines: Any) -> None:
    reader = LineReader(lines)
    bridge = reader.extract_async(**TAGS_ONLY)
    async with asyncio.timeout(10):
        async with bridge:
            assert (await anext(bridge))[0] == "u0"
    assert reader.closed == 1


def test_importing_the_framework_loads_no_native_code_and_starts_no_thread() -> None:
    code = (
        "import sys, threading\n"
        "import movra.placeholders, movra.parsers.projection, movra.parsers.async_bridge\n"
        "assert 'movra._movra_native' not in sys.modules, 'native module loaded'\n"
        "assert threading.active_count() == 1, 'thread started'\n"
    )
    src = str(Path(__file__).resolve().parents[2] / "src")
    subprocess.run([sys.executable, "-c", code], check=True, env={**os.environ, "PYTHONPATH": src})
