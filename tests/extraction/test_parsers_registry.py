"""The package face of the readers: its names and the extractor registry."""

from __future__ import annotations

import importlib.util
from pathlib import Path

import pytest

import movra.parsers

HOMES = {
    "CsvExtractor": "movra.parsers.csv.extraction",
    "HtmlExtractor": "movra.parsers.html.extraction",
    "IdmlExtractor": "movra.parsers.idml.extraction",
    "JsonI18nExtractor": "movra.parsers.json_i18n",
    "MovraExtractor": "movra.parsers.movra.extraction",
    "PoExtractor": "movra.parsers.po.extraction",
    "TmxExtractor": "movra.parsers.tmx.extraction",
    "TmxParallelOptions": "movra.parsers.tmx.parallel",
    "TmxParseMode": "movra.parsers.tmx.models",
    "XliffExtractor": "movra.parsers.xliff.extraction",
    "XlsxExtractor": "movra.parsers.xlsx.extraction",
}


def _available(name: str) -> bool:
    try:
        return importlib.util.find_spec(name) is not None
    except ModuleNotFoundError:
        return False


MISSING_READERS = sorted({home for home in HOMES.values() if not _available(home)})
needs_every_reader = pytest.mark.skipif(
    bool(MISSING_READERS),
    reason="readers bound at first access until they land: " + ", ".join(MISSING_READERS),
)

# Run against the package with ``parsers`` bound to it.
RECORD_CHECKS = """
import sys
from movra.compat import record_fields

def home(name):
    return getattr(sys.modules[HOMES[name]], name)

registry = parsers.extractors
assert type(registry) is parsers.ExtractorNamespace
assert parsers.ExtractorNamespace.__module__ == "movra.parsers"
fields = ("csv", "html", "idml", "json", "json_i18n", "movra", "po", "tmx", "xliff", "xlsx")
assert record_fields(parsers.ExtractorNamespace) == fields
classes = ("Csv", "Html", "Idml", "JsonI18n", "JsonI18n", "Movra", "Po", "Tmx", "Xliff", "Xlsx")
for field, prefix in zip(fields, classes):
    assert getattr(registry, field) is home(prefix + "Extractor"), field
assert registry.json is registry.json_i18n
for name in HOMES:
    assert getattr(parsers, name) is home(name), name
assert parsers.ExtractorNamespace() == registry
assert hash(parsers.ExtractorNamespace()) == hash(registry)
try:
    registry.tmx = object
except AttributeError:
    pass
else:
    raise AssertionError("registry field assigned")
assert registry.tmx is home("TmxExtractor")

class Other:
    pass

custom = parsers.ExtractorNamespace(Other, tmx=Other)
assert custom.csv is Other and custom.tmx is Other and custom != registry
assert custom.html is registry.html
"""


def write_stand_in_readers(root: Path, *, without: str | None = None) -> None:
    for name, home in HOMES.items():
        parts = home.split(".")[2:]
        if parts[0] == without:
            continue
        package = root / parts[0]
        package.mkdir(exist_ok=True)
        (package / "__init__.py").touch()
        module = package / (parts[1] + ".py") if len(parts) > 1 else package / "__init__.py"
        with module.open("a") as out:
            out.write(f"class {name}:\n    pass\n")


def test_package_names():
    assert movra.parsers.__all__ == [
        "CsvExtractor",
        "ExtractorNamespace",
        "HtmlExtractor",
        "IdmlExtractor",
        "JsonI18nExtractor",
        "MovraExtractor",
        "PoExtractor",
        "TmxExtractor",
        "TmxParallelOptions",
        "TmxParseMode",
        "XliffExtractor",
        "XlsxExtractor",
        "extractors",
    ]
    with pytest.raises(AttributeError):
        movra.parsers.no_such_reader  # noqa: B018


def test_import_opens_no_file_and_loads_no_native_module(run_python):
    result = run_python(
        """
        import sys
        events = []
        def hook(event, args):
            if event == "open" and not str(args[0]).endswith((".py", ".pyc")):
                events.append(str(args[0]))
        sys.addaudithook(hook)
        import movra.parsers
        assert "movra._movra_native" not in sys.modules, "native module loaded"
        loaded = sorted(m for m in sys.modules if m.startswith("movra.parsers."))
        assert not loaded, loaded
        assert not events, events
        """
    )
    assert result.returncode == 0, result.stderr


def test_registry_over_stand_in_readers(run_python, tmp_path):
    write_stand_in_readers(tmp_path)
    result = run_python(
        f"""
        import movra.parsers as parsers
        parsers.__path__[:] = [{str(tmp_path)!r}]
        HOMES = {HOMES!r}
        assert "ExtractorNamespace" not in vars(parsers) and "extractors" not in vars(parsers)
        """
        + RECORD_CHECKS.replace("\n", "\n        ")
    )
    assert result.returncode == 0, result.stderr


def test_missing_reader_module_raises_its_import_error(run_python, tmp_path):
    write_stand_in_readers(tmp_path, without="idml")
    result = run_python(
        f"""
        import movra.parsers as parsers
        parsers.__path__[:] = [{str(tmp_path)!r}]
        for name in ("extractors", "ExtractorNamespace", "extractors", "IdmlExtractor"):
            try:
                getattr(parsers, name)
            except ModuleNotFoundError as exc:
                assert exc.name == "movra.parsers.idml", exc.name
            else:
                raise AssertionError(name + " resolved")
        assert parsers.TmxExtractor.__module__ == "movra.parsers.tmx.extraction"
        """
    )
    assert result.returncode == 0, result.stderr


@needs_every_reader
def test_registry_over_the_real_readers():
    exec(RECORD_CHECKS, {"parsers": movra.parsers, "HOMES": HOMES})


@needs_every_reader
def test_import_binds_every_reader(run_python):
    result = run_python(
        f"""
        import sys
        import movra.parsers
        missing = [home for home in {sorted(set(HOMES.values()))!r} if home not in sys.modules]
        assert not missing, missing
        assert "extractors" in vars(movra.parsers)
        """
    )
    assert result.returncode == 0, result.stderr
