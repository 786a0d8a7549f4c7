"""HTML, IDML, JSON i18n and Office entry points.

Their readers come from later modules; a stand-in reader shows how the entry points drive
one, and the end-to-end tests wait for the real readers.
"""

from __future__ import annotations

import asyncio
import importlib.util
import os
import subprocess
import sys
import textwrap
import types
from pathlib import Path
from typing import Any

import pytest

from movra import importers, write
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.parsers.async_bridge import AsyncExtractionBridge
from movra.types.content import TagSyntax, UnsupportedTagPolicy

SRC = str(Path(__file__).resolve().parents[2] / "src")

HOMES = {
    "html": ("movra.parsers.html.extraction", "HtmlExtractor"),
    "idml": ("movra.parsers.idml.extraction", "IdmlExtractor"),
    "json_i18n": ("movra.parsers.json_i18n", "JsonI18nExtractor"),
}
DESCRIPTIONS = {"html": "Parsing HTML", "idml": "Parsing IDML", "json_i18n": "Parsing JSON"}


def available(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


def needs(module: str) -> pytest.MarkDecorator:
    return pytest.mark.skipif(not available(module), reason=f"waits for {module}")


class StandInReader:
    """Reads nothing; settles its source locale at the first unit, as the HTML reader does."""

    instances: list[StandInReader] = []

    def __init__(
        self, filepath: str, source_locale: str = "", target_locale: str | None = None, *files: Any
    ) -> None:
        self.args = (filepath, source_locale, target_locale, *files)
        self.source_locale = source_locale
        self.target_locale = target_locale
        self.target_locales: tuple[str, ...] = ()
        self.target_languages: tuple[str, ...] = ()
        self.source_language: str | None = None
        self.target_language: str | None = None
        self.export_origin = "origin"
        self.export_timestamp = "stamp"
        self.extensions: dict[str, Any] = {"input_format": "x"}
        self.units = [("a", Data(source="A")), ("b", Data(source="B")), ("a", Data(source="A2"))]
        self.closed = 0
        self.options: dict[str, Any] = {}
        StandInReader.instances.append(self)

    def extract(self, **options: Any) -> Any:
        self.options = options
        return self._units()

    def _units(self) -> Any:
        try:
            for unit in self.units:
                if not self.source_locale:
                    self.source_locale, self.source_language = "fr-CA", "fr"
                    self.target_locales, self.target_languages = ("de",), ("de",)
                yield unit
        finally:
            self.closed += 1

    def extract_async(self, **options: Any) -> AsyncExtractionBridge[Any]:
        self.options = options
        return AsyncExtractionBridge(self._units)


@pytest.fixture
def stand_in(monkeypatch) -> list[StandInReader]:
    StandInReader.instances = []
    for module_name, class_name in HOMES.values():
        module = types.ModuleType(module_name)
        reader = type(class_name, (StandInReader,), {})
        setattr(module, class_name, reader)
        monkeypatch.setitem(sys.modules, module_name, module)
    return StandInReader.instances


PROJECTION = {
    "include_tags": True,
    "tag_syntax": TagSyntax.HTML,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": False,
    "inline_placeholders": True,
    "placeholder_syntaxes": ("printf",),
}


def entry(kind: str, fmt: str) -> Any:
    return getattr(importers, kind.format(fmt))


@pytest.mark.parametrize("fmt", list(HOMES))
def test_whole_import_collects_and_builds(stand_in, displays, fmt) -> None:
    document = entry("import_{}", fmt)("doc", **PROJECTION)
    (reader,) = stand_in
    assert reader.options == PROJECTION and reader.closed == 1
    assert isinstance(document, BaseStructure) and list(document.data) == ["a", "b"]
    assert document.data["a"].source == "A"
    assert [d.desc for d in displays] == [DESCRIPTIONS[fmt]]
    assert (document.source_locale, document.source_language) == ("fr-CA", "fr")
    assert document.extensions is reader.extensions and document.export_origin == "origin"
    # Only the JSON i18n builder takes target lists, and it has no time stamp.
    json_i18n = fmt == "json_i18n"
    assert document.target_locales == (("de",) if json_i18n else ())
    assert document.export_timestamp == ("" if json_i18n else "stamp")
    entry("import_{}", fmt)("doc", progress=False)
    assert len(displays) == 1


@pytest.mark.parametrize("fmt", list(HOMES))
def test_stream_reads_the_first_unit_before_the_metadata(stand_in, fmt) -> None:
    document = entry("stream_{}", fmt)("doc", "", None, **PROJECTION)
    assert isinstance(document, StreamingStructure)
    assert document.source_locale == "fr-CA"
    assert [unit_id for unit_id, _ in document.items] == ["a", "b", "a"]
    assert stand_in[0].closed == 1


@pytest.mark.parametrize("fmt", list(HOMES))
def test_async_returns_the_reader_bridge(stand_in, fmt) -> None:
    bridge = entry("import_{}_async", fmt)("doc", "en", "de", **PROJECTION)
    assert isinstance(bridge, AsyncExtractionBridge) and stand_in[0].options == PROJECTION

    async def drain() -> list[Any]:
        return [item async for item in bridge]

    assert [unit_id for unit_id, _ in asyncio.run(drain())] == ["a", "b", "a"]


def test_json_i18n_passes_its_target_files_on(stand_in) -> None:
    files = {"de": "de.json", "fr": "fr.json"}
    importers.import_json_i18n("en.json", "en", None, "t.json", files)
    assert stand_in[0].args == ("en.json", "en", None, "t.json", files)
    importers.stream_json_i18n("en.json", target_filepaths=files)
    assert stand_in[1].args == ("en.json", "", None, None, files)


@pytest.mark.parametrize("fmt", list(HOMES))
def test_builders_refuse_other_readers(stand_in, fmt) -> None:
    builder = getattr(importers, f"_build_{fmt}_structure")
    with pytest.raises(TypeError, match=f"extractor must be {HOMES[fmt][1]}, got object"):
        builder(object(), {})
    reader = getattr(sys.modules[HOMES[fmt][0]], HOMES[fmt][1])("doc")
    with pytest.raises(TypeError, match="parsed_data must be dict, got list"):
        builder(reader, [])


FAMILY = [
    f"{kind}_{fmt}"
    for fmt in ("html", "idml", "json_i18n", "docx", "pptx")
    for kind in ("import", "stream")
]
FAMILY += [f"import_{fmt}_async" for fmt in ("html", "idml", "json_i18n", "docx", "pptx")]


@pytest.mark.parametrize("name", FAMILY)
@pytest.mark.parametrize(
    ("args", "kwargs", "message"),
    [
        ((Path("doc"),), {}, "filepath must be str, got PosixPath"),
        (("doc", None), {}, "source_locale must be str, got NoneType"),
        (("doc", "en", 5), {}, "target_locale must be str or None, got int"),
        (("doc",), {"include_tags": 0}, "include_tags must be bool, got int"),
        (("doc",), {"tag_syntax": "html"}, "tag_syntax must be TagSyntax, got str"),
        (("doc",), {"unsupported_tags": "error"}, "unsupported_tags must be UnsupportedTagPolicy"),
    ],
)
def test_argument_types_before_any_import(name, args, kwargs, message) -> None:
    if "PosixPath" in message and ("docx" in name or "pptx" in name):
        # An Office package may be a path object, bytes or a stream.
        args, message = (5,), "filepath must be str, os.PathLike, bytes or a binary stream, got int"
    with pytest.raises(TypeError, match=message):
        getattr(importers, name)(*args, **kwargs)


def test_json_i18n_target_filepath_type() -> None:
    with pytest.raises(TypeError, match="target_filepath must be str or None, got int"):
        importers.import_json_i18n("doc", "en", None, 3)


@pytest.fixture
def office(monkeypatch) -> list[tuple[str, tuple[Any, ...], dict[str, Any]]]:
    """A stand-in Office package that records each call."""
    calls: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = []
    package = types.ModuleType("movra.office")
    options = types.ModuleType("movra.office.options")

    class OfficeImportOptions:
        pass

    class OfficeExportOptions(OfficeImportOptions):
        pass

    options.OfficeImportOptions = OfficeImportOptions  # type: ignore[attr-defined]
    options.OfficeExportOptions = OfficeExportOptions  # type: ignore[attr-defined]
    for name in (
        "import_docx",
        "stream_docx",
        "import_docx_async",
        "import_pptx",
        "stream_pptx",
        "import_pptx_async",
    ):

        def call(*args: Any, _name: str = name, **kwargs: Any) -> str:
            calls.append((_name, args, kwargs))
            return f"result of {_name}"

        setattr(package, name, call)
    package.options = options  # type: ignore[attr-defined]
    monkeypatch.setitem(sys.modules, "movra.office", package)
    monkeypatch.setitem(sys.modules, "movra.office.options", options)
    return calls


DEFAULTS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}


@pytest.mark.parametrize(
    ("name", "progress"),
    [
        ("import_docx", True),
        ("stream_docx", False),
        ("import_docx_async", None),
        ("import_pptx", True),
        ("stream_pptx", False),
        ("import_pptx_async", None),
    ],
)
def test_office_entry_points_forward_every_argument(office, name, progress) -> None:
    assert getattr(importers, name)("deck") == f"result of {name}"
    expected = {"options": None, **({} if progress is None else {"progress": progress}), **DEFAULTS}
    assert office == [(name, ("deck", "", None), expected)]


def test_office_options(office) -> None:
    options = sys.modules["movra.office.options"]
    given = options.OfficeExportOptions()
    importers.import_docx("d.docx", options=given)
    assert office[0][2]["options"] is given
    with pytest.raises(TypeError, match="options must be OfficeImportOptions or None, got dict"):
        importers.import_docx("d.docx", options={"x": 1})
    with pytest.raises(TypeError, match="progress must be bool, got int"):
        importers.stream_pptx("d.pptx", progress=1)


def test_loading_the_module_loads_no_exporter_or_office() -> None:
    # Every reader loads with the reader package; exporters and Office wait for a call.
    code = """
        import sys
        import movra.importers
        later = ("movra.exporters", "movra.office")
        loaded = [m for m in sys.modules if m.startswith(later)]
        assert not loaded, loaded
        assert "movra.parsers.idml.extraction" in sys.modules
    """
    env = {**os.environ, "PYTHONPATH": SRC}
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr


# A stream left open, one unit read, when the interpreter exits: its spool goes with it.
_OPEN_AT_EXIT = """
    import os, sys, tempfile
    from movra import importers
    from movra.parsers.html import extraction as html
    from movra.parsers.json_i18n import extraction as json_i18n

    fmt, path, tier = sys.argv[1:]
    if tier == "disk":
        html._HELD_UNITS = 0
        json_i18n._MEMORY_BUDGET = 0

    def first_unit():
        # A function keeps this module's globals in a cycle: they go after the imports.
        units = iter(getattr(importers, "stream_" + fmt)(path, "en").items)
        next(units)
        return units

    units = first_unit()
    print(len(os.listdir(tempfile.gettempdir())))
"""


@pytest.mark.parametrize("tier", ["memory", "disk"])
@pytest.mark.parametrize(
    ("fmt", "name", "text", "spools"),
    [
        ("html", "page.html", "<html><body><p>One</p><p>Two</p><p>Three</p></body></html>", 1),
        ("json_i18n", "en.json", '{"one": "One", "two": "Two", "three": "Three"}', 1),
        # No spool; closed at exit inside its part's error guard, which imports nothing then.
        ("xlsx", "table.xlsx", None, 0),
    ],
    ids=["html", "json_i18n", "xlsx"],
)
def test_a_stream_left_open_at_exit_leaves_no_spool(
    tmp_path, fmt, name, text, spools, tier
) -> None:
    path = tmp_path / name
    if text is None:
        units = {f"k{n}": Data(source=f"Text {n}") for n in range(3)}
        write.xlsx(BaseStructure(source_locale="en", target_locale="de", data=units), path)
    else:
        path.write_text(text, encoding="utf-8")
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    env = {**os.environ, "PYTHONPATH": SRC, "TMPDIR": str(temporary)}
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(_OPEN_AT_EXIT), fmt, str(path), tier],
        capture_output=True,
        text=True,
        env=env,
        timeout=60,
    )
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{spools}\n", "")
    assert list(temporary.iterdir()) == []


@needs("movra.parsers.html.extraction")
def test_html_end_to_end(tmp_path) -> None:
    path = tmp_path / "page.html"
    path.write_text(
        '<html lang="de"><body><p>Hallo Welt</p><p>Noch</p></body></html>', encoding="utf-8"
    )
    document = importers.import_html(str(path))
    assert (document.source_locale, document.source_language) == ("de", "de")
    assert "Hallo Welt" in [d.source for d in document.data.values()]
    stream = importers.stream_html(str(path))
    assert stream.source_locale == "de" and dict(stream.items) == document.data
    empty = tmp_path / "empty.html"
    empty.write_text("<html><body></body></html>", encoding="utf-8")
    assert (
        importers.import_html(str(empty)).data == {}
        and list(importers.stream_html(str(empty)).items) == []
    )


@needs("movra.parsers.html.extraction")
def test_html_async_on_a_missing_file(tmp_path) -> None:
    bridge = importers.import_html_async(str(tmp_path / "missing.html"))

    async def drain() -> list[Any]:
        return [item async for item in bridge]

    with pytest.raises(OSError):
        asyncio.run(drain())


@needs("movra.parsers.json_i18n")
def test_json_i18n_end_to_end(tmp_path) -> None:
    source = tmp_path / "en.json"
    source.write_text('{"greeting": "Hello", "bye": "Bye"}', encoding="utf-8")
    german = tmp_path / "de.json"
    german.write_text('{"greeting": "Hallo"}', encoding="utf-8")
    document = importers.import_json_i18n(str(source), "en", "de", str(german))
    assert document.export_timestamp == "" and document.target_locales == ("de",)
    assert len(document.data) == 2
