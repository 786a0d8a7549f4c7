"""Validation of written XLIFF 1.2 and TMX 1.4 files against their published schemas."""

from __future__ import annotations

from functools import cache
from pathlib import Path

from lxml import etree

SCHEMAS = Path(__file__).parent / "data" / "interchange-schemas"


@cache
def _xliff_schema() -> etree.XMLSchema:
    return etree.XMLSchema(etree.parse(str(SCHEMAS / "xliff-core-1.2-transitional.xsd")))


@cache
def _tmx_dtd() -> etree.DTD:
    return etree.DTD(str(SCHEMAS / "tmx14.dtd"))


def _errors(validator: etree.XMLSchema | etree.DTD, path: Path) -> list[str]:
    document = etree.parse(str(path), etree.XMLParser(resolve_entities=False, no_network=True))
    if validator.validate(document):
        return []
    return [str(error) for error in validator.error_log]


def assert_valid_xliff(path: Path) -> None:
    errors = _errors(_xliff_schema(), path)
    assert not errors, "\n".join(errors)


def assert_valid_tmx(path: Path) -> None:
    errors = _errors(_tmx_dtd(), path)
    assert not errors, "\n".join(errors)
