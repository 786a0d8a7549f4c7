"""The asynchronous forms of the public API under six short names.

Each name is a whole module: ``async_.parse.tmx`` is `movra.parse.async_.tmx`,
``async_.convert`` the asynchronous conversions (not the blocking `movra.convert`).
"""

from movra._api import namespace_dir
from movra.async_ import database
from movra.export import async_ as export
from movra.parse import async_ as parse
from movra.parse.write import async_ as write
from movra.quick_parse import async_ as convert
from movra.stream import async_ as stream

__all__ = ["convert", "database", "export", "parse", "stream", "write"]

__dir__ = namespace_dir(__all__)
