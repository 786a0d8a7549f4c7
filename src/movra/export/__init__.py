"""The write entry points of `movra.parse.write`, its asynchronous members as `async_`
and its regeneration entry points as `regen`."""

from movra._api import namespace_dir
from movra.export import async_
from movra.parse.write import (
    csv,
    docx,
    html,
    idml,
    json,
    json_i18n,
    movra,
    po,
    pptx,
    regen,
    tmx,
    xliff,
    xlsx,
)

__all__ = [
    "async_",
    "csv",
    "docx",
    "html",
    "idml",
    "json",
    "json_i18n",
    "movra",
    "po",
    "pptx",
    "regen",
    "tmx",
    "xliff",
    "xlsx",
]

__dir__ = namespace_dir(__all__)
