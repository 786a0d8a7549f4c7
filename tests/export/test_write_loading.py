"""What importing the write namespaces loads, and when the exporter package loads."""

from __future__ import annotations

import pytest

from tests.export._stand_ins import FACADE_HOMES

PRELUDE = """
import asyncio, sys, threading
from movra.data.structure import BaseStructure, Data

def document():
    return BaseStructure("en", "de", {"u1": Data("Hello", "Hallo")})

def writers():
    return sorted(m for m in sys.modules
                  if m.startswith(("movra.exporters", "movra.office", "movra.export_projection")))
"""


def run(run_python, code: str) -> None:
    result = run_python(PRELUDE + code)
    assert result.returncode == 0, result.stderr


def test_importing_the_namespaces_loads_no_writer(run_python):
    run(
        run_python,
        """
threads = threading.active_count()
import movra.write, movra.export, movra.export.async_
import movra.parse.write, movra.parse.write.async_, movra.parse.write.regen
import movra.parse, movra.parse.write as pw
assert writers() == [], writers()
assert "movra._movra_native" not in sys.modules
assert threading.active_count() == threads
assert movra.write.tmx is movra.export.tmx is pw.tmx
""",
    )


def test_a_coroutine_never_awaited_imports_nothing(run_python, tmp_path):
    run(
        run_python,
        f"""
import os
import movra.parse.write as pw

target = {str(tmp_path / "out.tmx")!r}
for coroutine in (
    pw.async_.tmx(document(), target),
    pw.async_.movra(document(), target),
    pw.regen.xliff_async(document(), "in.xlf", target),
    pw.regen.json_async(document(), "in.json", target),
):
    coroutine.close()
assert writers() == [], writers()
assert os.listdir({str(tmp_path)!r}) == []
""",
    )


def test_the_first_call_loads_the_exporter_package_once(run_python, tmp_path):
    run(
        run_python,
        f"""
import os
import movra.parse.write as pw

looked_up = []

class Finder:
    # Consulted only for modules not yet in sys.modules.
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name.startswith("movra.exporters"):
            looked_up.append(name)
        return None

sys.meta_path.insert(0, Finder)
directory = {str(tmp_path)!r}
pw.movra(document(), os.path.join(directory, "a.movra"))
assert "movra.exporters" in sys.modules and "movra.exporters.movra" in sys.modules
package = sys.modules["movra.exporters"]
assert looked_up.count("movra.exporters") == 1, looked_up
pw.movra(document(), os.path.join(directory, "b.movra"))
asyncio.run(pw.async_.movra(document(), os.path.join(directory, "c.movra")))
try:
    pw.regen.tmx(document(), "in.tmx", os.path.join(directory, "d.tmx"))
except Exception:
    pass  # no regenerator or no source file: only the loading matters here
assert sys.modules["movra.exporters"] is package
assert looked_up.count("movra.exporters") == 1, looked_up
assert sorted(os.listdir(directory)) == ["a.movra", "b.movra", "c.movra"]
""",
    )


@pytest.mark.parametrize("entry", ["pw.movra", "pw.async_.movra"])
def test_a_failed_import_of_the_package_is_tried_again(run_python, tmp_path, entry):
    run(
        run_python,
        f"""
import os
import movra.parse.write as pw

class Failing:
    calls = 0
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name == "movra.exporters":
            cls.calls += 1
            if cls.calls == 1:
                raise ImportError("exporters unavailable")
        return None

sys.meta_path.insert(0, Failing)
target = os.path.join({str(tmp_path)!r}, "out.movra")

def call():
    result = {entry}(document(), target)
    if asyncio.iscoroutine(result):
        asyncio.run(result)

try:
    call()
except ImportError as exc:
    assert str(exc) == "exporters unavailable"
else:
    raise AssertionError("the first import did not fail")
assert "movra.exporters" not in sys.modules
call()
assert os.path.exists(target) and Failing.calls == 2
""",
    )


def test_loading_the_package_binds_every_module(run_python):
    run(
        run_python,
        f"""
threads = threading.active_count()
import movra.exporters as exporters
homes = {FACADE_HOMES!r}
for home, names in homes.items():
    assert home in sys.modules, home
    module = sys.modules[home]
    for name in names:
        assert vars(exporters)[name] is getattr(module, name), name
assert threading.active_count() == threads
""",
    )


def test_loading_the_package_binds_every_name(run_python):
    run(
        run_python,
        """
import movra.exporters as exporters
missing = [name for name in exporters.__all__ if name not in vars(exporters)]
assert not missing, missing
for name in ("DocumentSource", "OfficeExportResult", "OfficeExportOptions"):
    assert name in vars(exporters), name
""",
    )


@pytest.mark.parametrize(
    "module",
    [
        "movra.exporters.idml",
        "movra.exporters.regen",
        "movra.exporters.csv",
        "movra.office.options",
    ],
)
def test_a_missing_module_fails_the_import_of_the_package(run_python, module):
    run(
        run_python,
        f"""
class Missing:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == {module!r}:
            raise ModuleNotFoundError("No module named " + repr(name), name=name)
        return None

sys.meta_path.insert(0, Missing)
for _ in range(2):  # not remembered: a later import tries again
    try:
        import movra.exporters
    except ModuleNotFoundError as exc:
        assert exc.name == {module!r}, exc.name
    else:
        raise AssertionError("loaded without " + {module!r})
    assert "movra.exporters" not in sys.modules
sys.meta_path.remove(Missing)
import movra.exporters as exporters
assert exporters.write.idml and exporters.export_idml.__module__ == "movra.exporters.idml"
""",
    )


def test_loading_the_regeneration_module_loads_the_document_writers(run_python):
    run(
        run_python,
        """
import movra.exporters.regen
for name in ("html", "idml", "docx", "pptx"):
    assert "movra.exporters." + name in sys.modules, name
""",
    )


@pytest.mark.parametrize(
    "first",
    [
        "movra",
        "movra.parsers",
        "movra.exporters",
        "movra.importers",
        "movra.exporters.idml",
        "movra.exporters.regen",
        "movra.parsers.idml",
        "movra.parsers.tmx.extraction",
        "movra.parse",
        "movra.office",
        "movra.office.backend",
        "movra.exporters.docx",
    ],
)
def test_each_package_imports_first(run_python, first):
    # A cycle shows as an import error, or as a package left without its names.
    run(
        run_python,
        f"""
import importlib
importlib.import_module({first!r})
import movra, movra.parsers, movra.exporters, movra.importers, movra.exporters.idml
assert movra.parsers.extractors.idml is movra.parsers.IdmlExtractor
assert movra.exporters.export_idml is movra.exporters.idml.export_idml
assert movra.exporters.regen_idml is sys.modules["movra.exporters.regen"].regen_idml
assert callable(movra.importers.import_file)
import movra.office, movra.exporters.docx, movra.exporters.pptx
assert movra.exporters.export_docx is movra.exporters.docx.export_docx
assert movra.exporters.docx._office_export_docx is movra.office.export_docx
assert movra.exporters.pptx._office_export_pptx_async is movra.office.export_pptx_async
assert movra.office.export_docx is movra.office.backend.export_docx
assert "movra._movra_native" not in sys.modules
""",
    )
