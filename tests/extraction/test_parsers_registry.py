"""The package face of the readers: its names and the extractor registry."""

from __future__ import annotations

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


# Makes the package's readers come from ``root`` only (a reader missing there is missing).
STAND_INS_FIRST = """
import sys
from importlib.machinery import PathFinder

class StandIns:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.startswith("movra.parsers.") and name.count(".") == 2:
            spec = PathFinder.find_spec(name, [{root!r}])
            if spec is None:
                raise ModuleNotFoundError(f"No module named {{name!r}}", name=name)
            return spec
        return None

sys.meta_path.insert(0, StandIns)
""".replace("\n", "\n        ")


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
        assert not events, events
        """
    )
    assert result.returncode == 0, result.stderr


def test_registry_over_stand_in_readers(run_python, tmp_path):
    # Readers on the path before the first import are the ones the package binds.
    write_stand_in_readers(tmp_path)
    result = run_python(
        f"""
        {STAND_INS_FIRST.format(root=str(tmp_path))}
        import movra.parsers as parsers
        HOMES = {HOMES!r}
        for name in HOMES:
            assert sys.modules[HOMES[name]].__file__.startswith({str(tmp_path)!r}), name
        """
        + RECORD_CHECKS.replace("\n", "\n        ")
    )
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("without", ["idml", "html", "tmx"])
def test_missing_reader_module_fails_the_import(run_python, tmp_path, without):
    write_stand_in_readers(tmp_path, without=without)
    result = run_python(
        f"""
        {STAND_INS_FIRST.format(root=str(tmp_path))}
        for _ in range(2):  # not remembered: a second import tries again
            try:
                import movra.parsers
            except ModuleNotFoundError as exc:
                assert exc.name == "movra.parsers.{without}", exc.name
            else:
                raise AssertionError("imported without a reader")
            assert "movra.parsers" not in sys.modules
        """
    )
    assert result.returncode == 0, result.stderr


def test_registry_over_the_real_readers():
    exec(RECORD_CHECKS, {"parsers": movra.parsers, "HOMES": HOMES})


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
