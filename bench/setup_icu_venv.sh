#!/usr/bin/env bash
# Makes build/bench-venv: a CPython 3.12 virtualenv with PyICU (built against Debian's
# libicu-dev) and pytest, for the ICU comparisons of bench_message_format.py and of
# tests/locale/test_message_format_icu.py.
#   bench/setup_icu_venv.sh
#   PYTHONPATH=src build/bench-venv/bin/python -m pytest tests/locale/test_message_format_icu.py
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VENV="$ROOT/build/bench-venv"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
for pkg in libicu-dev pkg-config g++; do
    if ! dpkg -s "$pkg" >/dev/null 2>&1; then
        $sudo apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
            libicu-dev pkg-config g++ >/dev/null
        break
    fi
done
if [ ! -x "$VENV/bin/python" ]; then
    base="$("$ROOT/.venv/bin/python" -c 'import sys; print(sys._base_executable)')"
    "$base" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q pyicu pytest
"$VENV/bin/python" -c 'import icu; print("PyICU", icu.VERSION, "ICU", icu.ICU_VERSION)'
