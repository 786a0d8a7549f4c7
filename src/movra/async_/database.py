"""The translation memory's asynchronous entry: `connect` and `TranslationMemory`.

Both are the objects of `movra.database`; there are no blocking forms here.
"""

from movra.database import TranslationMemory, connect

__all__ = ["TranslationMemory", "connect"]
