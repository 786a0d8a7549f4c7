"""The asynchronous write entry points of `movra.parse.write.async_`."""

from movra._api import namespace_dir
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

__dir__ = namespace_dir(__all__)
