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
    base: type | None = None,
    /,
) -> type: ...
def type_name(value: object, /) -> str: ...
def pause_collector() -> None: ...
def resume_collector() -> None: ...

class PlainProjection:
    """Stands in for placeholder projection of the units it leaves unchanged."""

    def __init__(
        self,
        data: type,
        target_data: type,
        meta: type,
        plural: type,
        comment: type,
        origin: type,
        adjacent_context: type,
        tags: type,
        tie_data: type,
        tie_type: type,
        code_part: type,
        text_part: type,
        target_tags: type,
        /,
    ) -> None: ...
    def __call__(
        self, item: object, inline_placeholders: bool = ..., /
    ) -> tuple[str, Any] | None: ...
    def unchanged(self, data: object, /) -> bool: ...
    def untagged(self, data: object, /) -> bool: ...
    def untagged_pair(self, item: object, /) -> bool: ...
    def resolved(self, data: object, resolve: bool, /) -> Any | None: ...
    def resolved_runs(
        self, data: object, /
    ) -> tuple[str, list[str] | None, list[str] | None] | None: ...
    def coded(self, data: object, /) -> bool: ...
