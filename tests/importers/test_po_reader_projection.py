"""The PO reads whose reader projects placeholders as it reads give the units, and the
refusals, that the projection step gives over the reader's raw units."""

from __future__ import annotations

import asyncio
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

from movra._movra_native import materialize_po
from movra.importers import _po
from movra.importers._common import _project_materialized
from movra.importers._po import import_po, import_po_async, stream_po
from movra.parsers import projection
from movra.parsers.interchange import iter_native_po_records, open_native_po_reader
from movra.parsers.projection import project_items
from movra.types.content import TagSyntax, UnsupportedTagPolicy
from tests.importers.test_po_import import CATALOGUES

HEADER = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)
# Placeholders of several dialects, flags that name one, a plural entry, and entries
# without any.
BODY = (
    '#, python-format\nmsgid "Hello %(name)s, %d new"\nmsgstr "Hallo %(name)s, %d neu"\n\n'
    '#, python-brace-format\nmsgid "{count} files in {dir}"\nmsgstr "{count} Dateien in {dir}"\n\n'
    '#, c-format\nmsgid "%1$s of %2$s"\nmsgstr "%2$s von %1$s"\n\n'
    'msgid "plain text"\nmsgstr "einfacher Text"\n\n'
    'msgid "<b>bold</b> %s and ${x}"\nmsgstr "<b>fett</b> %s und ${x}"\n\n'
    '#, python-format\nmsgid "one %(n)s"\nmsgid_plural "many %(n)s"\n'
    'msgstr[0] "ein %(n)s"\nmsgstr[1] "viele %(n)s"\n\n'
    'msgctxt "menu"\nmsgid "Open {0}"\nmsgstr ""\n'
)

OPTIONS = [
    pytest.param({}, id="defaults"),
    pytest.param({"inline_placeholders": False}, id="runtime-only"),
    pytest.param({"runtime_placeholders": False}, id="inline-only"),
    pytest.param({"placeholder_syntaxes": ["python-brace", "c-printf"]}, id="syntaxes"),
    pytest.param({"placeholder_syntaxes": []}, id="no-syntaxes"),
]


def projected_by_the_step(path: str, options: dict[str, Any]) -> Iterator[Any]:
    return project_items(
        iter_native_po_records(open_native_po_reader(path)),
        include_tags=False,
        tag_syntax=TagSyntax.NATIVE,
        native_syntax=TagSyntax.HTML,
        unsupported_tags=UnsupportedTagPolicy.ERROR,
        markup_in_text=True,
        **options,
    )


async def drained(bridge: Any) -> list[Any]:
    return [item async for item in bridge]


ROADS = {
    "parse": lambda path, options: list(import_po(path, **options).data.items()),
    "stream": lambda path, options: list(stream_po(path, **options).items),
    "async": lambda path, options: asyncio.run(drained(import_po_async(path, **options))),
}


@pytest.fixture
def synthetic(tmp_path: Path) -> str:
    path = tmp_path / "placeholders.po"
    path.write_text(HEADER + BODY, encoding="utf-8")
    return str(path)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize("options", OPTIONS)
@pytest.mark.parametrize("catalogue", [None, *CATALOGUES[:2]], ids=["synthetic", "de", "ar"])
def test_the_reader_projects_as_the_projection_step(
    synthetic: str, catalogue: str | None, options: dict[str, Any], road: str
) -> None:
    path = catalogue or synthetic
    expected = list(projected_by_the_step(path, dict(options)))
    assert any(data.tags is not None for _, data in expected) or not options.get(
        "runtime_placeholders", True
    )
    assert ROADS[road](path, dict(options)) == expected


def test_one_shot_syntaxes_serve_every_unit(synthetic: str) -> None:
    expected = list(projected_by_the_step(synthetic, {"placeholder_syntaxes": ["python-brace"]}))
    for road in ROADS.values():
        assert road(synthetic, {"placeholder_syntaxes": iter(["python-brace"])}) == expected


def refused_by_the_step(path: str) -> tuple[list[str], str]:
    keys: list[str] = []
    with pytest.raises(ValueError) as info:
        for key, _ in projected_by_the_step(path, {}):
            keys.append(key)
    return keys, str(info.value)


@pytest.mark.parametrize(
    ("body", "limit", "road"),
    [
        # Past the engine's own limit of placeholders in one text.
        pytest.param(
            'msgid "' + "%s " * 5000 + '"\nmsgstr ""\n\n', None, "parse", id="engine-parse"
        ),
        pytest.param(
            'msgid "' + "%s " * 5000 + '"\nmsgstr ""\n\n', None, "stream", id="engine-stream"
        ),
        # Past the bound of a whole read: the third unit's placeholders pass it (a stream
        # has none).
        pytest.param("", 7, "parse", id="document-bound-parse"),
    ],
)
def test_a_unit_projection_refuses_is_refused_alike(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, body: str, limit: int | None, road: str
) -> None:
    path = tmp_path / "refused.po"
    path.write_text(HEADER + BODY + body, encoding="utf-8")
    if limit is not None:
        monkeypatch.setattr(
            projection, "document_placeholder_limit", lambda path, limit=limit: limit
        )
    keys, message = refused_by_the_step(str(path))
    assert keys  # the units before the refused one come out first
    with pytest.raises(ValueError) as info:
        if road == "stream":
            taken = []
            for key, _ in stream_po(str(path)).items:
                taken.append(key)
        else:
            import_po(str(path))
    # The same refusal, naming the unit and the file the reader reads.
    cause = message.split(" at the translation unit ")[0]
    assert str(info.value).startswith(cause + " ")
    assert str(info.value).endswith(f"' of {path}")
    if road == "stream":
        assert taken == keys


def test_a_stream_counts_no_placeholders_over_the_document(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    path = tmp_path / "many.po"
    path.write_text(HEADER + BODY, encoding="utf-8")
    units = list(import_po(str(path)).data)
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path: 1)
    with pytest.raises(ValueError, match="document placeholder limit 1 exceeded"):
        import_po(str(path))
    assert [key for key, _unit in stream_po(str(path)).items] == units


@pytest.mark.parametrize("progress", [True, False])
@pytest.mark.parametrize("refused", [False, True], ids=["read", "refused"])
def test_a_whole_read_leaves_the_collector_as_found(
    tmp_path: Path, progress: bool, refused: bool
) -> None:
    import gc

    path = tmp_path / "whole.po"
    body = 'msgid "' + "%s " * 5000 + '"\nmsgstr ""\n' if refused else ""
    path.write_text(HEADER + BODY + "\n" + body, encoding="utf-8")
    for enabled in (True, False):
        (gc.enable if enabled else gc.disable)()
        try:
            if refused:
                with pytest.raises(ValueError, match="occurrence limit"):
                    import_po(str(path), progress=progress)
            else:
                assert import_po(str(path), progress=progress).data
            assert gc.isenabled() is enabled
        finally:
            gc.enable()


# ---- the whole-file read: units projected in place after the load -----------------

DEFAULTS = {
    "include_tags": False,
    "tag_syntax": TagSyntax.NATIVE,
    "unsupported_tags": UnsupportedTagPolicy.ERROR,
    "runtime_placeholders": True,
    "inline_placeholders": True,
    "placeholder_syntaxes": None,
}


def loaded_the_step_way(path: str, options: dict[str, Any], document: Any = None) -> Any:
    """The whole-file load's raw units through the projection step."""
    projected = _project_materialized(
        document or materialize_po(path, None, None, "auto"),
        native_syntax=TagSyntax.HTML,
        source_path=path,
        markup_in_text=True,
        **{**DEFAULTS, **options},
    )
    # The import names the catalogue it read.
    projected.extensions["po_source_file"] = path
    return projected


def outcome(read: Any) -> Any:
    try:
        document = read()
    except Exception as error:  # compared by class and message
        return type(error), str(error)
    return list(document.data.items()), document


WHOLE_OPTIONS = [
    *OPTIONS,
    pytest.param({"runtime_placeholders": False, "inline_placeholders": False}, id="none"),
    pytest.param({"include_tags": True, "tag_syntax": TagSyntax.HTML}, id="tags"),
    pytest.param({"placeholder_syntaxes": ["no-such-syntax"]}, id="refused-syntax"),
]


@pytest.mark.parametrize("options", WHOLE_OPTIONS)
@pytest.mark.parametrize(
    "catalogue", [None, *CATALOGUES], ids=["synthetic", "de", "ar", "ja", "cy"]
)
def test_the_whole_read_projects_as_the_projection_step(
    synthetic: str, catalogue: str | None, options: dict[str, Any]
) -> None:
    path = catalogue or synthetic
    expected = outcome(lambda: loaded_the_step_way(path, dict(options)))
    assert outcome(lambda: import_po(path, progress=False, **options)) == expected


@pytest.mark.parametrize(
    ("body", "limit"),
    [
        pytest.param('msgid "' + "%s " * 5000 + '"\nmsgstr ""\n\n', None, id="engine"),
        pytest.param("", 7, id="document-budget"),
        pytest.param("", 0, id="first-unit"),
    ],
)
def test_the_whole_read_refuses_as_the_projection_step(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, body: str, limit: int | None
) -> None:
    path = tmp_path / "refused.po"
    path.write_text(HEADER + BODY + body, encoding="utf-8")
    if limit is not None:
        monkeypatch.setattr(
            projection, "document_placeholder_limit", lambda path, limit=limit: limit
        )
    expected = outcome(lambda: loaded_the_step_way(str(path), {}))
    assert expected[0] is ValueError and str(path) in expected[1]
    assert outcome(lambda: import_po(str(path), progress=False)) == expected


@pytest.mark.parametrize(
    ("options", "projected_as_read"),
    [
        pytest.param({}, True, id="defaults"),
        pytest.param({"placeholder_syntaxes": ["python-brace"]}, True, id="syntaxes"),
        pytest.param(
            {"runtime_placeholders": False, "inline_placeholders": False}, False, id="none"
        ),
        pytest.param({"placeholder_syntaxes": ["no-such-syntax"]}, False, id="refused-syntax"),
    ],
)
def test_a_load_that_does_not_project_as_it_reads_takes_the_projection_step(
    synthetic: str,
    monkeypatch: pytest.MonkeyPatch,
    options: dict[str, Any],
    projected_as_read: bool,
) -> None:
    # The one road left beside the load that projects as it reads: the plain load, then
    # the projection step over all of its units.
    expected = outcome(lambda: loaded_the_step_way(synthetic, dict(options)))
    loads: list[bool] = []
    steps: list[int] = []
    load, step = _po.try_native_po_materialize, _po._project_materialized

    def recorded_load(*args: Any, projection: Any = None, **kwargs: Any) -> Any:
        loads.append(projection is not None)
        return load(*args, projection=projection, **kwargs)

    def recorded_step(document: Any, **kwargs: Any) -> Any:
        steps.append(len(document.data))
        return step(document, **kwargs)

    monkeypatch.setattr(_po, "try_native_po_materialize", recorded_load)
    monkeypatch.setattr(_po, "_project_materialized", recorded_step)
    assert outcome(lambda: import_po(synthetic, progress=False, **options)) == expected
    if projected_as_read:
        assert loads == [True] and steps == []
    else:
        # Refused options are still asked of the engine first; the step has every unit.
        assert loads == ([] if "placeholder_syntaxes" not in options else [True]) + [False]
        assert steps == [len(materialize_po(synthetic, None, None, "auto").data)]


@pytest.mark.parametrize("progress", [False, True])
def test_the_whole_read_projects_a_run_of_one_source_past_a_batch(
    tmp_path: Path, progress: bool
) -> None:
    # The forms of a plural entry after the first share a text; neighbours with the same
    # text but other placeholders, or a text seen two units before, come between, on both
    # sides of the load's batch ends.
    header = (
        'msgid ""\nmsgstr ""\n"Language: ru\\n"\n'
        '"Plural-Forms: nplurals=3; plural=(n%3);\\n"\n\n'
    )
    entries = []
    for i in range(700):
        entries.append(
            f'#, python-format\nmsgid "%(n)s file {i}"\nmsgid_plural "%(n)s files {i}"\n'
            'msgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
        )
        entries.append(f'#, python-format\nmsgctxt "a"\nmsgid "%s files {i}"\nmsgstr ""\n\n')
        entries.append(f'#, python-format\nmsgctxt "b"\nmsgid "%d files {i}"\nmsgstr ""\n\n')
    path = tmp_path / "runs.po"
    path.write_text(header + "".join(entries), encoding="utf-8")
    expected = outcome(lambda: loaded_the_step_way(str(path), {}))
    assert len(expected[0]) > 2048
    assert outcome(lambda: import_po(str(path), progress=progress)) == expected
    units = [unit for _key, unit in expected[0][:6]]
    assert [unit.source for unit in units] == (
        ["{MOVRA_P1} file 0"] + ["{MOVRA_P1} files 0"] * 4 + ["{MOVRA_P1} file 1"]
    )
    assert [unit.tags.source_tag_map["movra-ph-1"].original_text for unit in units] == (
        ["%(n)s"] * 3 + ["%s", "%d", "%(n)s"]
    )
