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

# What a script sourcing this file needs beyond the build: set before bootstrap,
# installed with the rest in one call (one package index update).
EXTRA_SYSTEM_PACKAGES=("${EXTRA_SYSTEM_PACKAGES[@]}")

bootstrap_system() {
    # libicu-dev: PyICU in the peers virtualenv builds against it.
    _apt_install g++ make pkg-config libxml2-dev libicu-dev postgresql postgresql-contrib gettext \
        "${EXTRA_SYSTEM_PACKAGES[@]}"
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
# PyICU (built against the system's libicu-dev) gives the ICU MessageFormat texts of
# tests/locale/test_message_format_icu.py.
PEERS_REQUIREMENTS=("polib==1.2.0" "translate-toolkit==3.20.6" "python-calamine==0.4.0" "XlsxWriter==3.2.5" "PyICU==2.17" "python-docx==1.2.0" "python-pptx==1.0.2" "openpyxl==3.1.5")

bootstrap_peers() {
    local stamp="$PEERS_VENV/.movra-peers" want="${PEERS_REQUIREMENTS[*]}"
    [ -x "$PEERS_VENV/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ] && return 0
    if [ ! -x "$PEERS_VENV/bin/python" ]; then
        local base
        base="$(_find_python312)" || { _log "no CPython 3.12 found for the peers virtualenv"; return 1; }
        _log "creating the peers virtualenv in build/peers-venv"
        rm -rf "$PEERS_VENV"
        "$base" -m venv "$PEERS_VENV" || return 1
    else
        # An existing virtualenv (possibly shared through a link) gets what it lacks.
        _log "updating the peers virtualenv in build/peers-venv"
    fi
    "$PEERS_VENV/bin/python" -m pip install -q "${PEERS_REQUIREMENTS[@]}" || return 1
    echo "$want" >"$stamp"
}

bootstrap() {
    bootstrap_system
    bootstrap_venv
    bootstrap_native
    export PYTHONPATH="$ROOT/src${PYTHONPATH:+:$PYTHONPATH}"
}

# A private PostgreSQL cluster for the database tests and benchmarks: Debian's
# newest server binaries (not on PATH), run as the postgres user when root, in a
# temporary directory, on a free 127.0.0.1 port with its socket in that
# directory. Trust for the socket, scram-sha-256 over TCP; the test role has a
# random password and CREATEDB and owns the database movra_test, which holds
# pg_trgm, pgcrypto and btree_gin and serves as the template of each test's database.
# Autovacuum is off: its workers, connected to a test's database, would make
# that database's DROP ... WITH (FORCE) fail for the test role.
# Exports MOVRA_TEST_PG_URI; an EXIT trap stops the server and removes the
# directory. Does nothing when MOVRA_TEST_PG_URI is already set.
_PG_DIR=""

_pg_as_owner() {
    if [ "$(id -u)" -eq 0 ]; then
        runuser -u postgres -- "$@"
    else
        "$@"
    fi
}

_pg_stop_cluster() {
    [ -n "$_PG_DIR" ] || return 0
    if [ -f "$_PG_DIR/data/postmaster.pid" ]; then
        _pg_as_owner "$_PG_BIN/pg_ctl" -D "$_PG_DIR/data" -m fast -w stop >/dev/null 2>&1 || true
    fi
    rm -rf "$_PG_DIR"
    _PG_DIR=""
}

_pg_free_port() {
    "$PY" -c 'import socket
while True:
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    if port != 5432:
        print(port)
        break'
}

bootstrap_pg_cluster() {
    [ -n "${MOVRA_TEST_PG_URI:-}" ] && return 0
    _PG_BIN="$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)"
    [ -x "$_PG_BIN/initdb" ] || { _log "no PostgreSQL server under /usr/lib/postgresql"; return 1; }
    _PG_DIR="$(mktemp -d "${TMPDIR:-/tmp}/movra-pg.XXXXXX")"
    trap _pg_stop_cluster EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    [ "$(id -u)" -eq 0 ] && chown postgres: "$_PG_DIR"
    _pg_as_owner "$_PG_BIN/initdb" -D "$_PG_DIR/data" -U postgres -A trust -E UTF8 \
        --locale=C.UTF-8 >"$_PG_DIR/initdb.log" 2>&1 ||
        { cat "$_PG_DIR/initdb.log" >&2; return 1; }
    printf 'local all all trust\nhost all all 127.0.0.1/32 scram-sha-256\n' >"$_PG_DIR/data/pg_hba.conf"
    local port attempt
    for attempt in 1 2 3 4 5; do
        port="$(_pg_free_port)"
        if _pg_as_owner "$_PG_BIN/pg_ctl" -D "$_PG_DIR/data" -l "$_PG_DIR/server.log" -w -t 60 \
            -o "-c listen_addresses=127.0.0.1 -c port=$port -c unix_socket_directories=$_PG_DIR -c fsync=off -c synchronous_commit=off -c full_page_writes=off -c autovacuum=off -c max_connections=200 -c shared_buffers=128MB" \
            start >/dev/null; then
            break
        fi
        [ "$attempt" -eq 5 ] && { cat "$_PG_DIR/server.log" >&2; return 1; }
    done
    local password
    password="$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')"
    local psql=("$_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$_PG_DIR" -p "$port" -U postgres)
    _pg_as_owner "${psql[@]}" -d postgres \
        -c "CREATE ROLE movra_test LOGIN CREATEDB PASSWORD '$password'" \
        -c "CREATE DATABASE movra_test OWNER movra_test" >/dev/null
    _pg_as_owner "${psql[@]}" -d movra_test \
        -c "CREATE EXTENSION pg_trgm" -c "CREATE EXTENSION pgcrypto" -c "CREATE EXTENSION btree_gin" >/dev/null
    export MOVRA_TEST_PG_URI="postgresql://movra_test:$password@127.0.0.1:$port/movra_test"
    _log "PostgreSQL test cluster on 127.0.0.1:$port ($_PG_DIR)"
}
