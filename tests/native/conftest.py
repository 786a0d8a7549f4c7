"""Loads the test-only extension module that exposes native internals.

It is built next to the native module (CMake target ``_movra_testkit``); the
path can be given with MOVRA_TESTKIT. MOVRA_NATIVE_MODULE names another build
of ``movra._movra_native`` to test instead of the one in the package (the
sanitizer run uses it).
"""

from __future__ import annotations

import importlib.util
import os
import sys
from pathlib import Path
from types import ModuleType

import pytest

_ROOT = Path(__file__).resolve().parents[2]


def _use_native_module(path: str) -> None:
    import movra

    loaded = sys.modules.get("movra._movra_native")
    if loaded is not None and os.path.samefile(
        getattr(loaded, "__file__", None) or os.devnull, path
    ):
        return  # the package's import handed out this build already
    spec = importlib.util.spec_from_file_location("movra._movra_native", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["movra._movra_native"] = module
    spec.loader.exec_module(module)
    movra._movra_native = module  # type: ignore[attr-defined]


if os.environ.get("MOVRA_NATIVE_MODULE"):
    _use_native_module(os.environ["MOVRA_NATIVE_MODULE"])


def _testkit_path() -> Path:
    given = os.environ.get("MOVRA_TESTKIT")
    if given:
        return Path(given)
    build = _ROOT / "build" / ("native-asan" if os.environ.get("MOVRA_SANITIZE") else "native")
    found = sorted(build.glob("**/_movra_testkit*.so"))
    if not found:
        raise RuntimeError(f"test-only module _movra_testkit not built under {build}")
    return found[0]


def _load() -> ModuleType:
    if "_movra_testkit" in sys.modules:
        return sys.modules["_movra_testkit"]
    spec = importlib.util.spec_from_file_location("_movra_testkit", _testkit_path())
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules["_movra_testkit"] = module
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="session")
def testkit() -> ModuleType:
    return _load()
