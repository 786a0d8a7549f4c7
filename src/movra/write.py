"""The blocking write entry points: `movra.parse.write`'s members under a shorter name."""

from movra._api import namespace_dir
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
