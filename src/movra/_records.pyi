"""The compiled record mechanism (built from native/records)."""

from typing import Any

class Record:
    """Common base of every record class."""

class RecordType(type):
    """The class of every record class."""

def build(
    name: str,
    module: str,
    fields: tuple[tuple[str, str, str | None, type | None, bool, int, Any], ...],
    frozen: bool,
    frozen_error: type[BaseException],
    /,
) -> type: ...
def type_name(value: object, /) -> str: ...
