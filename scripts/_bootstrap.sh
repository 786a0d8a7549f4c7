# Sourced by scripts/demo and scripts/test: brings a fresh machine to a working
# checkout (system packages, a Python 3.12 virtualenv, the native module).
# Each step is skipped when it is already done.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$ROOT/.venv"
PY="$VENV/bin/python"

_log() { printf '[bootstrap] %s\n' "$*" >&2; }

_apt_install() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    _log "installing system packages: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    $sudo apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

_find_python312() {
    local cand
    for cand in python3.12 "${PYENV_ROOT:-$HOME/.pyenv}"/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        if command -v "$cand" >/dev/null 2>&1 &&
            "$cand" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            command -v "$cand"
            return 0
        fi
    done
    return 1
}

bootstrap_system() {
    _apt_install g++ make pkg-config libxml2-dev postgresql postgresql-contrib
}

bootstrap_venv() {
    local stamp="$VENV/.movra-deps" want
    want="$(sha256sum "$ROOT/pyproject.toml" | cut -d' ' -f1)"
    if [ ! -x "$PY" ]; then
        local base
        base="$(_find_python312)" || { _log "no CPython 3.12 found (PATH or pyenv)"; return 1; }
        _log "creating virtualenv with $base"
        "$base" -m venv "$VENV"
        rm -f "$stamp"
    fi
    if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
        _log "installing Python dependencies"
        "$PY" -m pip install -q --upgrade pip
        "$PY" -m pip install -q scikit-build-core cmake ninja
        # Runtime and test dependencies straight from pyproject.toml.
        "$PY" - "$ROOT/pyproject.toml" <<'PYEOF' | xargs -d '\n' "$PY" -m pip install -q
import sys, tomllib
project = tomllib.load(open(sys.argv[1], "rb"))["project"]
deps = list(project["dependencies"])
for extra in project.get("optional-dependencies", {}).values():
    deps.extend(extra)
print("\n".join(deps))
PYEOF
        echo "$want" >"$stamp"
    fi
}

# Builds the compiled modules (movra._movra_native, movra._records) into
# build/native and places them next to the package sources, so that
# PYTHONPATH=src imports them.
bootstrap_native() {
    local build="$ROOT/build/native" extra=()
    [ -n "${MOVRA_SANITIZE:-}" ] && { build="$ROOT/build/native-asan"; extra+=(-DMOVRA_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo); }
    "$VENV/bin/cmake" -S "$ROOT" -B "$build" -G Ninja \
        -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
        -DPython_EXECUTABLE="$PY" "${extra[@]}" >/dev/null
    "$VENV/bin/cmake" --build "$build" -j "$(nproc)" >&2
    local so module
    for module in _movra_native _records; do
        so="$(find "$build" -maxdepth 4 -name "$module.*.so" | head -n 1)"
        [ -n "$so" ] || { _log "compiled module $module was not built"; return 1; }
        # Rename into place: a running interpreter may have the old file mapped.
        cp -f "$so" "$ROOT/src/movra/.$(basename "$so").new"
        mv -f "$ROOT/src/movra/.$(basename "$so").new" "$ROOT/src/movra/$(basename "$so")"
    done
}

# Peer libraries that tests and benchmarks compare movra against. They live in a
# virtualenv of their own, never in movra's dependencies or in .venv.
PEERS_VENV="$ROOT/build/peers-venv"
PEERS_REQUIREMENTS=("polib==1.2.0" "translate-toolkit==3.20.6")

bootstrap_peers() {
    local stamp="$PEERS_VENV/.movra-peers" want="${PEERS_REQUIREMENTS[*]}"
    [ -x "$PEERS_VENV/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && return 0
    local base
    base="$(_find_python312)" || { _log "no CPython 3.12 found for the peers virtualenv"; return 1; }
    _log "creating the peers virtualenv in build/peers-venv"
    rm -rf "$PEERS_VENV"
    "$base" -m venv "$PEERS_VENV" || return 1
    "$PEERS_VENV/bin/python" -m pip install -q "${PEERS_REQUIREMENTS[@]}" || return 1
    echo "$want" >"$stamp"
}

bootstrap() {
    bootstrap_system
    bootstrap_venv
    bootstrap_native
    export PYTHONPATH="$ROOT/src${PYTHONPATH:+:$PYTHONPATH}"
}
