"""The compiled line reader's placeholder projection against the projection step.

`po_line_units(..., project=True)` projects the units it builds as the projection step
would, counted on from the count it is given, in order up to the first unit that fails
there (an engine error, or the placeholder limit passed). That unit and those after it
come back as read, for the projection step to take from there on the count returned.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import po_line_reader, po_line_units
from movra.parsers import projection
from movra.parsers.po.extraction import PoImportMode
from movra.parsers.po.stream import PoEntryRecord
from movra.parsers.projection import project_one
from movra.types.content import TagSyntax
from tests.po.test_native_units import HEADER, reading, view, write

PLACEHOLDERS = (
    '#, python-format\nmsgid "%(n)s file"\nmsgstr "%(n)s Datei"\n\n'
    'msgid "{0} and {name}"\nmsgstr ""\n\n'
    '#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\n'
    'msgstr[0] "%d a"\nmsgstr[1] "%1$s b %%"\nmsgstr[2] ""\n\n'
    'msgid "plain"\nmsgstr "schlicht"\n\n'
    'msgctxt "menu"\nmsgid "${x} <b>bold</b> &amp;"\nmsgstr "$y"\n\n'
    '#, no-python-format\nmsgid "100% %s"\nmsgstr "100 %"\n\n'
    '#~ msgid "gone %s"\n#~ msgstr "weg %s"\n\n'
    'msgid "{{x}} {0:>10} {count, plural, one {# x} other {# y}}"\nmsgstr "t {0}"\n'
)
# The engine refuses a side with more placeholders than its limit.
TOO_MANY = 'msgid "' + "%s" * 5000 + '"\nmsgstr ""\n\n'

PROJECTIONS = {
    "default": (True, True, None),
    "inline only": (False, True, None),
    "runtime only": (True, False, None),
    "python syntaxes": (True, True, ["python-percent", "python-brace"]),
    "no syntax": (True, True, []),
}


def batches(path: str, size: int, mode: int = 0, **project: Any) -> list[Any]:
    """Every batch of ``po_line_units`` over ``path``, the count carried from one to the next."""
    reader = po_line_reader(path.encode(), True)
    counted = project.pop("counted", 0)
    out, start = [], 0
    while True:
        extra = {"project": True, "counted": counted, **project} if project else {}
        got = po_line_units(reader, PoEntryRecord, size, start, str, lambda i: None, mode, **extra)
        if not got[0]:
            return out
        out.append(got)
        start += sum(1 for entry in got[0] if entry.__class__ is list)
        if project:
            counted = got[4]


def units(got: list[Any]) -> list[Any]:
    return [
        unit for batch in got for entry in batch[0] if entry.__class__ is list for unit in entry
    ]


def codes(item: Any) -> int:
    tags = item[1].tags
    return 0 if tags is None else len(tags.source_tag_map) + len(tags.target_tag_map)


def expected(
    path: str, size: int, mode: int, options: tuple[bool, bool, Any], limit: int
) -> list[tuple[list[Any], int, int]]:
    """Each batch as read, then through the projection step in order up to the first
    unit that fails there, on the count carried from the batch before: its units, how
    many are projected, and the count after them."""
    runtime, inline, syntaxes = options
    listed = None if syntaxes is None else tuple(syntaxes)
    out, counted = [], 0
    for batch in batches(path, size, mode):
        items, taken = [], 0
        for item in units([batch]):
            if taken == len(items):
                try:
                    projected = project_one(item, TagSyntax.HTML, runtime, inline, listed)
                except ValueError:
                    projected = None
                if projected is not None and counted + codes(projected) <= limit:
                    counted += codes(projected)
                    item = projected
                    taken += 1
            items.append(item)
        out.append((items, taken, counted))
    return out


@pytest.mark.parametrize("limit", [800_000, 0, 3, 9])
@pytest.mark.parametrize("size", [1, 3, 256])
@pytest.mark.parametrize("mode", [0, 1, 2])
@pytest.mark.parametrize("options", PROJECTIONS.values(), ids=list(PROJECTIONS))
def test_projected_units_are_the_projection_steps(
    tmp_path: Path, options: tuple[bool, bool, Any], mode: int, size: int, limit: int
) -> None:
    path = write(tmp_path, HEADER + PLACEHOLDERS + TOO_MANY + PLACEHOLDERS)
    runtime, inline, syntaxes = options
    got = batches(
        path,
        size,
        mode,
        runtime_placeholders=runtime,
        inline_placeholders=inline,
        syntaxes=syntaxes,
        max_placeholders=limit,
    )
    want = expected(path, size, mode, options, limit)
    assert [(view(units([batch])), batch[3], batch[4]) for batch in got] == [
        (view(items), taken, counted) for items, taken, counted in want
    ]
    # The table reaches every case: projected units with codes, and units declined.
    if runtime and limit > 3:
        assert any(codes(u) for u in units(got))
        assert sum(batch[3] for batch in got) < len(units(got))


def test_the_count_goes_on_from_the_one_given(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + PLACEHOLDERS)
    whole = batches(path, 256, project=True)
    assert whole[-1][3] == len(units(whole)) and whole[-1][4] > 0
    on = batches(path, 256, project=True, counted=10)
    assert on[-1][4] == whole[-1][4] + 10
    # Past the limit from the start: nothing with codes is taken.
    over = batches(path, 256, project=True, counted=10, max_placeholders=10)
    first_coded = next(i for i, u in enumerate(units(whole)) if codes(u))
    assert (over[-1][3], over[-1][4]) == (first_coded, 10)


def test_options_the_engine_refuses_leave_every_unit_as_read(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + PLACEHOLDERS)
    got = batches(path, 256, project=True, syntaxes=["no such syntax"], counted=4)
    assert [(batch[3], batch[4]) for batch in got] == [(0, 4)]
    assert [view(u) for u in units(got)] == [view(u) for u in units(batches(path, 256))]


def test_an_id_refused_keeps_the_projected_count_of_the_units_before_it(tmp_path: Path) -> None:
    path = write(tmp_path, HEADER + PLACEHOLDERS)
    calls = []

    def unique(preferred: str) -> str:
        calls.append(preferred)
        if len(calls) == 4:
            raise RuntimeError("refused")
        return preferred

    reader = po_line_reader(path.encode(), False)
    entries, _, error, taken, counted = po_line_units(
        reader, PoEntryRecord, 256, 0, unique, lambda i: None, 0, project=True
    )
    built = [unit for entry in entries for unit in entry]
    assert isinstance(error, RuntimeError) and taken == len(built) == 3
    assert counted == sum(codes(u) for u in built)


@pytest.mark.parametrize("limit", [0, 2, 5, 800_000])
@pytest.mark.parametrize("batch", [1, 2, 256])
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"target_locale": "ru", "mode": PoImportMode.GETTEXT},
        {"runtime_placeholders": False},
        {"syntaxes": ["c-printf"]},
        {"syntaxes": ["no such syntax"]},
    ],
    ids=["auto", "gettext", "inline only", "one syntax", "bad syntax"],
)
def test_the_extractor_counts_both_roads_as_one(
    tmp_path: Path,
    monkeypatch: pytest.MonkeyPatch,
    options: dict[str, Any],
    batch: int,
    limit: int,
) -> None:
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=limit: limit)
    path = write(tmp_path, HEADER + PLACEHOLDERS + TOO_MANY + PLACEHOLDERS * 3)
    options = dict(options)
    syntaxes = options.pop("syntaxes", None)
    runtime = options.pop("runtime_placeholders", True)

    def road(native: bool) -> Any:
        extract: dict[str, Any] = {"runtime_placeholders": runtime}
        if syntaxes is not None:
            extract["placeholder_syntaxes"] = iter(syntaxes)
        items, error, state = reading(path, native, batch, extract=extract, **options)[0]
        # The compiled reader builds an entry's forms at once: past a unit that fails, it
        # has asked the categories of its later forms, which the Python code asks lazily.
        public = [pair for pair in state[1] if pair[0][1] != "_plural_category_cache"]
        return items, error, public

    native, python = road(True), road(False)
    assert native == python
