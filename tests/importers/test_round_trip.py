"""Documents read by the imports, written by the exporters and read again."""

from __future__ import annotations

import importlib.util
from pathlib import Path
from typing import Any

import pytest

from movra.importers import import_tmx, import_xliff
from tests.importers._files import HEADER, trans_unit, tu, write_tmx, xliff_text


def available(module: str) -> bool:
    try:
        return importlib.util.find_spec(module) is not None
    except ModuleNotFoundError:
        return False


pytestmark = pytest.mark.skipif(
    not (available("movra.exporters.tmx") and available("movra.exporters.xliff")),
    reason="waits for movra.exporters.tmx and movra.exporters.xliff",
)

ONE_TARGET_HEADER = HEADER.replace('srclang="en"', 'srclang="en" tgtlang="de"')

TMX_BODY = (
    tu(
        "a",
        'Press <bpt i="1" type="bold">&lt;b&gt;</bpt>Save<ept i="1">&lt;/b&gt;</ept> now',
        (
            "de",
            'Dr\u00fccken Sie <bpt i="1" type="bold">&lt;b&gt;</bpt>Speichern<ept i="1">&lt;/b&gt;</ept>',
        ),
    )
    + tu(
        "b",
        'Line<ph x="1" type="lb">&lt;br/&gt;</ph>break',
        ("de", 'Zeilen<ph x="1" type="lb">&lt;br/&gt;</ph>umbruch'),
    )
    + tu("c", "Plain %s", ("de", "Schlicht %s"))
)

XLIFF_BODY = (
    trans_unit(
        "a",
        'Press <bpt id="1">&lt;b&gt;</bpt>Save<ept id="1">&lt;/b&gt;</ept> now',
        'Dr\u00fccken Sie <bpt id="1">&lt;b&gt;</bpt>Speichern<ept id="1">&lt;/b&gt;</ept>',
    )
    + trans_unit(
        "b", 'Line<ph id="2">&lt;br/&gt;</ph>break', 'Zeilen<ph id="2">&lt;br/&gt;</ph>umbruch'
    )
    + trans_unit("c", "Plain %s", "Schlicht %s")
)


def shape(data: dict[str, Any]) -> dict[str, Any]:
    """What must survive: texts and the inline codes of source and targets."""
    result = {}
    for unit_id, unit in data.items():
        tags = unit.tags
        result[unit_id] = (
            unit.source,
            unit.target,
            {locale: target.text for locale, target in unit.targets.items()},
            None if tags is None else (tags.source_parts, tags.target_parts),
        )
    return result


@pytest.mark.parametrize("include_tags", [False, True])
def test_tmx_round_trip(tmp_path: Path, include_tags: bool) -> None:
    from movra.exporters.tmx import export_tmx

    path = write_tmx(tmp_path / "in.tmx", TMX_BODY, ONE_TARGET_HEADER)
    first = import_tmx(path, include_tags=include_tags)
    out = tmp_path / "out.tmx"
    export_tmx(import_tmx(path), str(out))
    second = import_tmx(str(out), include_tags=include_tags)
    assert shape(second.data) == shape(first.data)
    assert (second.source_locale, second.target_locale) == (
        first.source_locale,
        first.target_locale,
    )


def test_xliff_round_trip(tmp_path: Path) -> None:
    # The XLIFF writer keeps inline codes as bx, ex and x without their native content,
    # so the texts and code positions survive, the native markup does not.
    from movra.exporters.xliff import export_xliff

    path = tmp_path / "in.xlf"
    path.write_text(xliff_text(("a.txt", "de", XLIFF_BODY)), encoding="utf-8")
    first = import_xliff(str(path))
    out = tmp_path / "out.xlf"
    export_xliff(first, str(out))
    second = import_xliff(str(out))
    assert shape(second.data) == shape(first.data)
    assert (second.source_locale, second.target_locale) == ("en", "de")
