"""JSON i18n regeneration: the compiled rewriter against the Python walk of the same file.

Each key file is regenerated, single-language and as a file of locale roots (the source
root "en", a "de" root cloned from it), with translations for its leaves read by the
reader (where it reads the file) and for names of plural forms: the compiled rewriter
(where it settles the file, also fed a few bytes at a time) writes the Python walk's
bytes, and where either fails both fail with the same error.
"""

from __future__ import annotations

import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main
from json_leaves import SEEDS, TOKENS

from movra.data.structure import BaseStructure, Data
from movra.exporters import json_i18n_regen as rg
from movra.parsers.json_i18n import streaming

_EXTRA = (
    ("files_few", '["files_few"]'),
    ("a.b_other", '["a", "b_other"]'),
    ("en.a", '["en", "a"]'),
)


def _document(path: Path, locales: tuple[str, ...]) -> BaseStructure:
    data: dict[str, Data] = {}
    try:
        for n, (key, text) in enumerate(streaming.iter_string_leaves(str(path))):
            if n % 3 != 2:
                flat = ".".join(key)
                json_path = streaming.json_path(key)
                data[flat] = Data("s", f'T{n} "{text[:8]}"\n', extensions={"json_path": json_path})
    except (ValueError, TypeError):
        pass
    for key, json_path in _EXTRA:
        data[key] = Data("s", "X\u00e9", extensions={"json_path": json_path})
    return BaseStructure("en", locales[0], data, target_locales=locales)


def _regenerate(path: Path, document: BaseStructure, native: bool, chunk: int) -> object:
    out = path.with_name(path.name + (".native.json" if native else ".python.json"))
    saved = rg._native, rg._NATIVE_CHUNK_BYTES
    if not native:
        rg._native = None
    rg._NATIVE_CHUNK_BYTES = chunk
    try:
        rg.regenerate_json_i18n(document, path, out, indent=2)
        return out.read_bytes()
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    finally:
        rg._native, rg._NATIVE_CHUNK_BYTES = saved
        out.unlink(missing_ok=True)


def check(data: bytes, path: Path) -> None:
    rg._native_rewriter()
    for locales in (("de",), ("de", "en")):
        document = _document(path, locales)
        python = _regenerate(path, document, False, 1 << 18)
        for chunk in (1 << 18, 3):
            native = _regenerate(path, document, True, chunk)
            if native != python:
                raise Failure(
                    f"locales {locales}, chunks of {chunk}: compiled {str(native)[:300]}\n"
                    f"python walk {str(python)[:300]}"
                )


ENTRY = Entry(
    "json_rewrite",
    SEEDS + _seeds.read_all(("examples/samples/*.json", "tests/locale/cldr/*.json")),
    check,
    ".json",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
