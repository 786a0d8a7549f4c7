"""Readers of every input format and the extraction framework they share.

Importing the package imports every reader module and builds ``extractors``, the
reader class of each input-format key; it holds classes only, and importing opens
no file and loads no native module. Reader modules import from the submodules,
never from this package.
"""

from typing import Any

from movra.compat import record
from movra.parsers.csv.extraction import CsvExtractor
from movra.parsers.html.extraction import HtmlExtractor
from movra.parsers.idml.extraction import IdmlExtractor
from movra.parsers.json_i18n import JsonI18nExtractor
from movra.parsers.movra.extraction import MovraExtractor
from movra.parsers.po.extraction import PoExtractor
from movra.parsers.tmx.extraction import TmxExtractor
from movra.parsers.tmx.models import TmxParseMode
from movra.parsers.tmx.parallel import TmxParallelOptions
from movra.parsers.xliff.extraction import XliffExtractor
from movra.parsers.xlsx.extraction import XlsxExtractor

__all__ = [
    "CsvExtractor",
    "ExtractorNamespace",
    "HtmlExtractor",
    "IdmlExtractor",
    "JsonI18nExtractor",
    "MovraExtractor",
    "PoExtractor",
    "TmxExtractor",
    "TmxParallelOptions",
    "TmxParseMode",
    "XliffExtractor",
    "XlsxExtractor",
    "extractors",
]


@record(frozen=True)
class ExtractorNamespace:
    """The reader class of each input-format key."""

    csv: Any = CsvExtractor
    html: Any = HtmlExtractor
    idml: Any = IdmlExtractor
    json: Any = JsonI18nExtractor
    json_i18n: Any = JsonI18nExtractor
    movra: Any = MovraExtractor
    po: Any = PoExtractor
    tmx: Any = TmxExtractor
    xliff: Any = XliffExtractor
    xlsx: Any = XlsxExtractor


extractors = ExtractorNamespace()
