#!/usr/bin/env bash
# Creates build/peers-venv: a virtualenv of its own with the peer libraries the
# benchmarks compare against. Nothing here touches movra's dependencies or .venv.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
VENV="$ROOT/build/peers-venv"
BASE="$("$ROOT/.venv/bin/python" -c 'import sys; print(sys.base_prefix)')/bin/python3.12"
[ -x "$BASE" ] || BASE="$(command -v python3.12)"
if [ ! -x "$VENV/bin/python" ]; then
    "$BASE" -m venv "$VENV"
fi
"$VENV/bin/python" -m pip install -q --disable-pip-version-check "translate-toolkit>=3.13" lxml
"$VENV/bin/python" -c 'import translate; from translate.storage import tmx; print("peers ready:", translate.__version__.sver)'
