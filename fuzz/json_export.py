"""JSON i18n export: the compiled holding loop and tree writer against the Python ones.

Each key file's leaves become a document, every unit under its dotted key with a
"json_path" (as the reader writes it, compact, or none), the leaf's text as a target of
some locales, the legacy target or the source: written nested and flat, for one target
locale and two (a directory of files), the compiled road (the units it declines handed
to the Python loop) writes the Python road's bytes, and where either fails both fail
with the same error.
"""

from __future__ import annotations

import json
import logging
import sys
from pathlib import Path

import _seeds
from _harness import Entry, Failure, main
from json_leaves import SEEDS, TOKENS

from movra.data.structure import Data, StreamingStructure, TargetData
from movra.exporters import json_i18n as ex
from movra.parsers.json_i18n import streaming

_EXTRA = (
    ("a", Data("s", extensions={"json_path": '["a"]'})),
    ("a.b", Data("", target="L", extensions={"json_path": '["a", "b"]'})),
)


def _units(path: Path) -> list[tuple[str, Data]]:
    units: list[tuple[str, Data]] = []
    try:
        for n, (key, text) in enumerate(streaming.iter_string_leaves(str(path))):
            if n % 4 == 3:
                extensions = {}
            elif n % 4 == 2:
                extensions = {"json_path": json.dumps(list(key), separators=(",", ":"))}
            else:
                extensions = {"json_path": streaming.json_path(key)}
            targets = {"de": TargetData(text)} if n % 3 else {"fr": TargetData(text[:3])}
            unit = Data(f"s{n}", target=text if n % 5 == 0 else None, targets=targets,
                        extensions=extensions)  # fmt: skip
            units.append((".".join(key), unit))
    except (ValueError, TypeError):
        pass
    return [*units, *_EXTRA]


def _export(
    path: Path, units: list, locales: tuple[str, ...], nested: bool, native: bool
) -> object:
    out = path.with_name(path.name + (".native" if native else ".python"))
    target = out if len(locales) > 1 else out.with_suffix(".json")
    document = StreamingStructure(
        items=iter(units), source_locale="en", target_locale=None, target_locales=locales
    )
    saved = ex._native
    if not native:
        ex._native = None
    try:
        ex.export_json_i18n(document, target, nested)
        if target.is_dir():
            return sorted((p.name, p.read_bytes()) for p in target.iterdir())
        return target.read_bytes()
    except (ValueError, TypeError) as error:
        return type(error), str(error)
    finally:
        ex._native = saved
        if target.is_dir():
            for p in target.iterdir():
                p.unlink()
            target.rmdir()
        target.unlink(missing_ok=True)


def check(data: bytes, path: Path) -> None:
    ex._compiled()
    units = _units(path)
    for locales in (("de",), ("de", "fr")):
        for nested in (True, False):
            python = _export(path, units, locales, nested, False)
            compiled = _export(path, units, locales, nested, True)
            if compiled != python:
                raise Failure(
                    f"locales {locales}, nested {nested}: compiled {str(compiled)[:300]}\n"
                    f"python {str(python)[:300]}"
                )


# Texts holding a lone surrogate are written with U+FFFD and a warning each.
logging.getLogger("movra").setLevel(logging.ERROR)

ENTRY = Entry(
    "json_export",
    SEEDS + _seeds.read_all(("examples/samples/*.json", "tests/locale/cldr/*.json")),
    check,
    ".json",
    extra_tokens=TOKENS,
)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
