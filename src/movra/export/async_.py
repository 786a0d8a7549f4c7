"""The asynchronous write entry points of `movra.parse.write.async_`."""

from movra.parse.write.async_ import (
    csv,
    docx,
    html,
    idml,
    json,
    json_i18n,
    movra,
    po,
    pptx,
    tmx,
    xliff,
    xlsx,
)

__all__ = [
    "csv",
    "docx",
    "html",
    "idml",
    "json",
    "json_i18n",
    "movra",
    "po",
    "pptx",
    "tmx",
    "xliff",
    "xlsx",
]
