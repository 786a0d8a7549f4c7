"""The read with the compiled walk projecting the units it builds, against the read
through the projection step alone: the same units field by field, the same errors at
the same unit, the same placeholder budget."""

from __future__ import annotations

import asyncio
import random

import pytest

from movra.parsers import projection
from movra.parsers.idml import IdmlExtractor, extraction
from tests.idml._packages import NO_STYLE, para, run, story, table, write_idml

BOLD = "CharacterStyle/Bold"
PLACEHOLDER_TEXTS = [
    "Hello %s world",
    "{0} and {name}",
    "%(count)d files",
    "50% off",
    "{{literal}}",
    "${var} x",
    "%1$s %2$d",
    "&lt;b&gt;x&lt;/b&gt;",
    "  {0}  ",
    "caf\u00e9 \U0001f600 %d",
    "plain words",
    "",
]


def described(items) -> list[tuple[object, ...]]:
    return [(key, repr(data), repr(data.tags), dict(data.extensions)) for key, data in items]


def read(path, monkeypatch, compiled: bool, **options):
    """The units of a read, or its error by class and message with the units before it."""
    with monkeypatch.context() as patch:
        if not compiled:
            patch.setattr(extraction, "_native_walk", None)
        got = []
        try:
            for item in IdmlExtractor(str(path), "en").extract(**options):
                got.append(item)
        except Exception as error:  # noqa: BLE001
            return described(got), (type(error), str(error))
        return described(got), None


def both(path, monkeypatch, **options):
    once = options.pop("syntaxes_once", None)
    if once is not None:
        # A one-shot iterable, given anew to each read.
        options["placeholder_syntaxes"] = iter(once)
        compiled = read(path, monkeypatch, True, **options)
        options["placeholder_syntaxes"] = iter(once)
    else:
        compiled = read(path, monkeypatch, True, **options)
    assert compiled == read(path, monkeypatch, False, **options)
    return compiled


def generated_story(rng: random.Random) -> str:
    paragraphs = []
    for _ in range(rng.randint(1, 15)):
        runs = []
        for _ in range(rng.randint(1, 5)):
            inner = "<Br/>" if rng.random() < 0.2 else ""
            if rng.random() < 0.1:
                inner += table(para(run(rng.choice(PLACEHOLDER_TEXTS), BOLD)))
            style = rng.choice([None, NO_STYLE, BOLD, "CharacterStyle/It", ""])
            runs.append(run(rng.choice(PLACEHOLDER_TEXTS), style, inner))
        paragraphs.append(para(*runs))
    return story(*paragraphs)


OPTIONS = [
    pytest.param({}, id="defaults"),
    pytest.param({"runtime_placeholders": False}, id="inline-only"),
    pytest.param({"inline_placeholders": False}, id="runtime-only"),
    pytest.param({"placeholder_syntaxes": ["printf"]}, id="printf"),
    pytest.param({"syntaxes_once": ("python_format", "icu")}, id="one-shot-iterable"),
    pytest.param({"placeholder_syntaxes": []}, id="no-syntax"),
]


@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("seed", range(4))
def test_compiled_projection_gives_the_projection_steps_units(tmp_path, monkeypatch, seed, options):
    rng = random.Random(seed)
    stories = {f"Stories/Story_u{i}.xml": generated_story(rng) for i in range(3)}
    # A story the compiled walk leaves to the parser, between two it settles.
    stories["Stories/Story_u1.xml"] = stories["Stories/Story_u1.xml"].replace(
        'encoding="UTF-8"', 'encoding="ISO-8859-1"'
    )
    path = write_idml(tmp_path / "p.idml", stories)
    units, error = both(path, monkeypatch, **dict(options))
    assert error is None and units


CROWDED = " ".join(["%s"] * 5000)


@pytest.mark.parametrize(
    ("paragraphs", "read"),
    [
        pytest.param((para(run("first %d")), para(run(CROWDED)), para(run("z"))), 1, id="plain"),
        # The refused unit is not the story's paragraph of the same number: paragraphs
        # without a unit and a cell's paragraph, which ends first, come before it.
        pytest.param(
            (
                para(run("  ")),
                para(run("outer {0}", BOLD, table(para(run("cell %d"))))),
                para(run(None)),
                para(run("a "), run(CROWDED, BOLD), run(" b")),
                para(run("z")),
            ),
            2,
            id="after-nested-and-empty",
        ),
    ],
)
def test_a_unit_the_engine_refuses_fails_the_read_at_that_unit(
    tmp_path, monkeypatch, paragraphs, read
):
    path = write_idml(tmp_path / "p.idml", {"Stories/Story_u1.xml": story(*paragraphs)})
    units, error = both(path, monkeypatch)
    assert [key for key, *_ in units] == [f"Story_u1:p{i}" for i in range(read)]
    assert error is not None and error[0] is ValueError and f"Story_u1:p{read}" in error[1]


@pytest.mark.parametrize("limit", [0, 1, 5, 17, 40])
def test_the_placeholder_budget_stops_the_read_at_the_same_unit(tmp_path, monkeypatch, limit):
    paragraphs = [para(run(f"w{i} %s "), run("bold {0}", BOLD), run(" end")) for i in range(8)]
    path = write_idml(
        tmp_path / "p.idml",
        {
            "Stories/Story_u1.xml": story(*paragraphs),
            "Stories/Story_u2.xml": story(*paragraphs),
            "Stories/Story_u3.xml": story(para(run("no codes at all"))),
        },
    )
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=limit: limit)
    units, error = both(path, monkeypatch)
    assert error is not None and "document placeholder limit" in error[1]
    assert len(units) < 17


def test_a_budget_the_compiled_count_cannot_hold_is_counted_by_the_projection_step(
    tmp_path, monkeypatch
):
    path = write_idml(tmp_path / "p.idml", {"Stories/Story_u1.xml": story(para(run("a %s")))})
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=1 << 70: limit)
    units, error = both(path, monkeypatch)
    assert error is None and len(units) == 1


@pytest.mark.parametrize(
    "options",
    [
        {"include_tags": True},
        {"runtime_placeholders": False, "inline_placeholders": False},
        {"placeholder_syntaxes": ["nonsense"]},
    ],
    ids=["tags-rendered", "nothing-projected", "unknown-syntax"],
)
def test_reads_the_compiled_walk_does_not_project_are_unchanged(tmp_path, monkeypatch, options):
    path = write_idml(
        tmp_path / "p.idml",
        {"Stories/Story_u1.xml": story(para(run("a %s "), run("b {0}", BOLD), run(" c")))},
    )
    both(path, monkeypatch, **options)


def test_async_and_partial_reads_give_the_same_units(tmp_path, monkeypatch):
    rng = random.Random(11)
    path = write_idml(
        tmp_path / "p.idml",
        {f"Stories/Story_u{i}.xml": generated_story(rng) for i in range(2)},
    )
    whole, _ = both(path, monkeypatch)

    async def drained():
        async with IdmlExtractor(str(path), "en").extract_async() as bridge:
            return [item async for item in bridge]

    assert described(asyncio.run(drained())) == whole
    items = IdmlExtractor(str(path), "en").extract()
    first = [next(items), next(items)]
    items.close()
    assert described(first) == whole[:2]


def test_the_compiled_walk_projects_every_unit_it_can(tmp_path, monkeypatch):
    taken = []
    walk = extraction._load_native_walk()

    def recording(*args):
        result = walk(*args)
        if len(args) > 4 and result is not None:
            taken.append((result[1], len(result[0])))
        return result

    paragraphs = [para(run(f"{i} %s "), run("b", BOLD)) for i in range(5)]
    crowded = para(run(" ".join(["%s"] * 5000)))
    path = write_idml(
        tmp_path / "p.idml",
        {
            "Stories/Story_u1.xml": story(*paragraphs),
            "Stories/Story_u2.xml": story(*paragraphs, crowded, *paragraphs),
        },
    )
    monkeypatch.setattr(extraction, "_native_walk", recording)
    with pytest.raises(ValueError, match="Story_u2:p5"):
        list(IdmlExtractor(str(path)).extract())
    # Each story's units up to the one the engine refuses, which the projection step fails.
    assert taken == [(5, 5), (5, 11)]
