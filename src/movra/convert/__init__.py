"""The one-call conversions of `movra.quick_parse`, under a second name (blocking only)."""

from movra._api import namespace_dir
from movra.quick_parse import (
    csv_to_xliff,
    tmx_from_json,
    tmx_to_csv,
    tmx_to_json,
    tmx_to_tmx,
    tmx_to_xliff,
    xliff_from_json,
    xlsx_to_xliff,
)

__all__ = [
    "csv_to_xliff",
    "tmx_from_json",
    "tmx_to_csv",
    "tmx_to_json",
    "tmx_to_tmx",
    "tmx_to_xliff",
    "xliff_from_json",
    "xlsx_to_xliff",
]

__dir__ = namespace_dir(__all__)
