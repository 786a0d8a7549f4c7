"""The HTML export entry points: one file or one per locale, names, checks, cancellation."""

from __future__ import annotations

import asyncio
import io
import threading
from pathlib import Path

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.exporters import _html_index as index
from movra.exporters import html as writer
from movra.exporters.html import export_html, export_html_async
from movra.io.atomic import AsyncExportCancelled

LIMIT = 10.0


def document(target_locale=None, target_locales=(), units=None) -> BaseStructure:
    data = units or {
        "html:p:0": Data(
            source="Hello", targets={loc: TargetData(f"Hello-{loc}") for loc in target_locales}
        )
    }
    return BaseStructure(
        source_locale="en", target_locale=target_locale, data=data, target_locales=target_locales
    )


def tree(root: Path) -> list[str]:
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


@pytest.mark.parametrize(
    ("target_locale", "target_locales"),
    [("de", ("de", "fr", "it", "es", "pt")), (None, ())],
)
def test_one_file_at_the_given_path(tmp_path, target_locale, target_locales):
    export_html(document(target_locale, target_locales), tmp_path / "out.html")
    assert tree(tmp_path) == ["out.html"]


def test_one_file_per_locale_in_a_new_directory(tmp_path):
    export_html(document(None, ("de", "fr", "de")), tmp_path / "out" / "site")
    assert tree(tmp_path) == ["out", "out/site", "out/site/index.de.html", "out/site/index.fr.html"]
    for locale in ("de", "fr"):
        text = (tmp_path / "out" / "site" / f"index.{locale}.html").read_text(encoding="utf-8")
        assert f'<html lang="{locale}">' in text and f"<p>Hello-{locale}</p>" in text


def test_an_existing_directory_keeps_unrelated_files(tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "notes.txt").write_text("keep", encoding="utf-8")
    (site / "index.de.html").write_text("old", encoding="utf-8")
    export_html(document(None, ("de",)), site)
    assert (site / "notes.txt").read_text(encoding="utf-8") == "keep"
    assert "<p>Hello-de</p>" in (site / "index.de.html").read_text(encoding="utf-8")


@pytest.mark.parametrize(
    ("locales", "path", "message"),
    [
        (
            ("de", "fr"),
            "out.html",
            "^HTML export needs a selected target locale for a single output path: .*out.html' "
            r"\(target locales 'de', 'fr'\); pass target_locale=",
        ),
        (("de", "fr"), "site.d", "^HTML export needs a selected target locale"),
        (
            ("de", "fr", "it") * 85 + ("de", "fr"),
            "site",
            "^HTML export supports at most 256 target locales$",
        ),
        (("de-DE", "de-de"), "site", "^Target locales produce colliding HTML filenames$"),
        (("de", "a/b"), "site", "^Unsafe target locale for HTML filename: 'a/b'$"),
        (("de", "con"), "site", "^Unsafe target locale for HTML filename: 'con'$"),
        (("x" * 300,), "site", "^Unsafe target locale for HTML filename: 'x{300}'$"),
        (("a:'b",), "site", '^Unsafe target locale for HTML filename: "a:\'b"$'),
    ],
)
def test_refused_outputs_create_nothing(tmp_path, locales, path, message):
    with pytest.raises(ValueError, match=message):
        export_html(document(None, locales), tmp_path / path)
    assert tree(tmp_path) == []


def test_256_entries_pass_the_count():
    assert writer._locale_output_names(("de", "fr") * 128) == {
        "de": "index.de.html",
        "fr": "index.fr.html",
    }


@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        (("not a document", "o.html"), {}, "document must be BaseStructure or StreamingStructure"),
        ((document(), "o.html"), {"resolve_placeholders": 1}, "resolve_placeholders must be bool"),
        ((document(), 5), {}, "filepath must be str or os.PathLike"),
        ((document(), "o.html", 5), {}, "source_html must be str, os.PathLike or None"),
    ],
)
def test_argument_checks(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        export_html(*args, **kwargs)
    with pytest.raises(TypeError, match=message):
        export_html_async(*args, **kwargs)


class Recording(io.BytesIO):
    def __init__(self) -> None:
        super().__init__(b"x" * 3_000_000)
        self.sizes: list[int] = []

    def read(self, size: int = -1) -> bytes:
        self.sizes.append(size)
        return super().read(size)


@pytest.mark.parametrize(("size", "asked"), [(-1, 1048576), (5000000, 1048576), (0, 0), (7, 7)])
def test_the_cancellation_aware_reader_reads_at_most_one_mebibyte(size, asked):
    source = Recording()
    reader = index._CancellationAwareReader(source, None)
    assert len(reader.read(size)) == asked and source.sizes == [asked]
    flag = threading.Event()
    flag.set()
    with pytest.raises(AsyncExportCancelled):
        index._CancellationAwareReader(source, flag).read()


def test_the_blocking_flag_stops_before_the_second_locale(tmp_path, monkeypatch):
    flag = threading.Event()
    real = writer._export_minimal
    calls = []

    def second_sets_the_flag(doc, output, cancellation):
        calls.append(output.name)
        if len(calls) == 2:
            flag.set()
        real(doc, output, cancellation)

    monkeypatch.setattr(writer, "_export_minimal", second_sets_the_flag)
    site = tmp_path / "site"
    with pytest.raises(AsyncExportCancelled):
        writer._export_html(
            document(None, ("de", "fr", "it")),
            site,
            None,
            resolve_placeholders=True,
            cancellation=flag,
        )
    assert tree(site) == ["index.de.html"]


@pytest.mark.asyncio
async def test_cancelling_the_await_during_the_second_locale(tmp_path, monkeypatch):
    loop = asyncio.get_running_loop()
    real = writer._export_minimal
    started = asyncio.Event()
    calls = []

    def second_waits_for_the_flag(doc, output, cancellation):
        calls.append(output.name)
        if len(calls) == 2:
            loop.call_soon_threadsafe(started.set)
            assert cancellation.wait(LIMIT)
        real(doc, output, cancellation)

    monkeypatch.setattr(writer, "_export_minimal", second_waits_for_the_flag)
    site = tmp_path / "site"
    task = asyncio.ensure_future(export_html_async(document(None, ("de", "fr", "it")), site))
    async with asyncio.timeout(LIMIT):
        await started.wait()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
    assert tree(site) == ["index.de.html"]


@pytest.mark.asyncio
async def test_the_async_twin_writes_what_the_blocking_one_writes(tmp_path):
    units = [
        ("html:p:0", Data(source="a")),
        ("html:meta.keywords:1", Data(source="k", extensions={"meta_name": "keywords"})),
    ]
    export_html(
        StreamingStructure(source_locale="en", target_locale=None, items=iter(units)),
        tmp_path / "a.html",
    )
    async with asyncio.timeout(LIMIT):
        await export_html_async(
            StreamingStructure(source_locale="en", target_locale=None, items=iter(units)),
            tmp_path / "b.html",
        )
    assert (tmp_path / "a.html").read_bytes() == (tmp_path / "b.html").read_bytes()
