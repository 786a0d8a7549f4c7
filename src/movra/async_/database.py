"""The translation memory's asynchronous entry: `connect` and `TranslationMemory`.

Both are the objects of `movra.database`; there are no blocking forms here.
"""

from movra._api import namespace_dir
from movra.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]

__dir__ = namespace_dir(__all__)
