# Sourced by scripts/test-asan and scripts/fuzz: builds the native module, the test-only
# module and the record mechanism with AddressSanitizer and UBSan (build/native-asan)
# and sets up the environment that hands the instrumented builds to the interpreter.
# Warnings stay warnings here: instrumented code draws false maybe-uninitialized
# reports from GCC; the regular build keeps them as errors.
. "$(dirname "${BASH_SOURCE[0]}")/_bootstrap.sh"

asan_build() {
    bootstrap_system
    bootstrap_venv
    local build="$ROOT/build/native-asan"
    "$VENV/bin/cmake" -S "$ROOT" -B "$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" -DPython_EXECUTABLE="$PY" \
        -DMOVRA_SANITIZE=ON -DMOVRA_WERROR=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    "$VENV/bin/cmake" --build "$build" -j "$(nproc)" >&2
    MOVRA_NATIVE_MODULE="$(find "$build" -maxdepth 3 -name '_movra_native*.so' | head -n 1)"
    MOVRA_TESTKIT="$(find "$build" -maxdepth 3 -name '_movra_testkit*.so' | head -n 1)"
    MOVRA_RECORDS_MODULE="$(find "$build" -maxdepth 4 -name '_records*.so' | head -n 1)"
    export MOVRA_NATIVE_MODULE MOVRA_TESTKIT MOVRA_RECORDS_MODULE
    # The compiled modules are imported with movra itself: a finder ahead of the
    # package's own path hands out the instrumented builds.
    ASAN_HOOK="$(mktemp -d)"
    trap 'rm -rf "$ASAN_HOOK"' EXIT
    cat >"$ASAN_HOOK/sitecustomize.py" <<'PY'
import importlib.abc
import importlib.util
import os
import sys

_BUILDS = {"movra._records": "MOVRA_RECORDS_MODULE", "movra._movra_native": "MOVRA_NATIVE_MODULE"}


class _InstrumentedBuilds(importlib.abc.MetaPathFinder):
    def find_spec(self, name, path=None, target=None):
        if name not in _BUILDS:
            return None
        return importlib.util.spec_from_file_location(name, os.environ[_BUILDS[name]])


sys.meta_path.insert(0, _InstrumentedBuilds())
PY
    export PYTHONPATH="$ASAN_HOOK:$ROOT/src${PYTHONPATH:+:$PYTHONPATH}"
    # The interpreter itself is not instrumented: preload the runtime, ignore its leaks.
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}
