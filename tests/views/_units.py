"""Small documents shared by the view tests."""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

from movra.compat import is_record, record_fields
from movra.data.structure import (
    AdjacentContext,
    BaseStructure,
    CodePart,
    Comment,
    Data,
    Meta,
    Origin,
    Plural,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
    TranslationStatus,
)
from movra.data.tag_types import TieData, TieType

METADATA = (
    "source_locale",
    "target_locale",
    "target_locales",
    "format_version",
    "export_origin",
    "export_timestamp",
    "source_language",
    "target_language",
    "target_languages",
    "extensions",
)


def code(ref: str, kind: TieType = TieType.B_OPEN, **attributes: str) -> TieData:
    return TieData(id=ref, type=kind, attributes=dict(attributes), original_name="g")


def rich_unit() -> Data:
    """A unit that uses every field the per-target copy touches."""
    return Data(
        source="Hi",
        target="Legacy",
        targets={
            "de": TargetData(
                text="Hallo",
                status=TranslationStatus.TRANSLATED,
                tags=TargetTags(
                    tag_map={"t1": code("t1", x="de")},
                    parts=[CodePart(ref="t1"), TextPart("Hallo")],
                ),
                plural=Plural(variant="one", count=1),
                meta=Meta(max_length=0, created="2024", extensions={"k": "target", "n": "new"}),
                comments=[Comment(context="de note", origin=Origin(project="de-project"))],
                extensions={"e": "target", "g": "added"},
            ),
            "fr": TargetData(text="Salut"),
        },
        plural=Plural(variant="other", extensions={"p": "1"}),
        tags=Tags(
            source_tag_map={"s1": code("s1", x="src")},
            target_tag_map={"l1": code("l1", x="legacy")},
            source_parts=[CodePart(ref="s1"), TextPart("Hi")],
            target_parts=[CodePart(ref="l1"), TextPart("Legacy")],
        ),
        meta=Meta(usage_count=3, max_length=80, extensions={"k": "unit", "j": "unit"}),
        status=TranslationStatus.DRAFT,
        comments=[Comment(context="unit note", origin=Origin(system="s", extensions={"o": "1"}))],
        previous_context=AdjacentContext(unit_id="u0", source="before"),
        next_context=AdjacentContext(unit_id="u2", source="after", extensions={"c": "1"}),
        extensions={"e": "unit", "f": "unit"},
    )


def sample_units() -> dict[str, Data]:
    """Units with every shape of translation: several targets, one, only the older one, none."""
    return {
        "rich": rich_unit(),
        "fr-only": Data(
            source="Bye", targets={"fr": TargetData("Au revoir", TranslationStatus.REVIEWED)}
        ),
        "legacy-only": Data(
            source="Old",
            target="Alt",
            status=TranslationStatus.TRANSLATED,
            tags=Tags(target_tag_map={"x": code("x")}, target_parts=[CodePart(ref="x")]),
        ),
        "bare": Data(source="Nothing", status=TranslationStatus.NEW),
        "pt": Data(source="Yes", targets={"pt_BR": TargetData("Sim")}),
    }


HEADER: dict[str, Any] = {
    "source_locale": "en-US",
    "target_locale": None,
    "target_locales": ("de",),
    "format_version": "0.2",
    "export_origin": "tests",
    "export_timestamp": "2024-05-01T00:00:00Z",
    "source_language": "en",
    "target_language": "xx",
    "target_languages": ("xx", "yy"),
    "extensions": {"project": "demo"},
}


def base_document(units: dict[str, Data] | None = None, **header: Any) -> BaseStructure:
    fields = {**HEADER, **header}
    return BaseStructure(data=sample_units() if units is None else units, **fields)


def streaming_document(items: Any = None, **header: Any) -> StreamingStructure:
    fields = {**HEADER, **header}
    if items is None:
        items = iter(list(sample_units().items()))
    return StreamingStructure(items=items, **fields)


def mutable_ids(value: Any, found: set[int] | None = None) -> set[int]:
    """Ids of every record, mapping and list reachable from ``value``."""
    found = set() if found is None else found
    if is_record(value):
        found.add(id(value))
        for name in record_fields(value):
            mutable_ids(getattr(value, name), found)
    elif isinstance(value, dict):
        found.add(id(value))
        for item in value.values():
            mutable_ids(item, found)
    elif isinstance(value, list):
        found.add(id(value))
        for item in value:
            mutable_ids(item, found)
    return found


class Items:
    """A lazy item source that records what is done to it."""

    def __init__(self, items: Iterable[Any]) -> None:
        self._items = iter(items)
        self.started = False
        self.pulled = 0
        self.closed = False

    def __iter__(self) -> Iterator[Any]:
        self.started = True
        return self

    def __next__(self) -> Any:
        self.pulled += 1
        return next(self._items)

    def close(self) -> None:
        self.closed = True
