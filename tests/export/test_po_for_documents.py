"""PO files written for documents: gettext accepts them, and re-wrapping keeps every unit placed.

Two units of one text must not make two entries of one msgid and context, and the unit
id must travel where a PO editor's re-wrapping (polib, msgcat) leaves it readable.
"""

from __future__ import annotations

import json
import shutil
import subprocess
from pathlib import Path
from typing import Any

import pptx
import pytest

from movra import export, parse, stream, write
from tests.export._po_checks import PEERS_PYTHON

# Translates every entry and saves with polib's own wrapping (width 78).
POLIB_SAVE = """
import sys, polib
po = polib.pofile(sys.argv[1])
for entry in po:
    if entry.msgid:
        entry.msgstr = "ZZ " + entry.msgid
po.save(sys.argv[2])
"""


def _deck(path: Path) -> Path:
    deck = pptx.Presentation()
    deck.core_properties.title = "Deck title"
    for _ in range(2):
        slide = deck.slides.add_slide(deck.slide_layouts[5])
        slide.shapes.title.text = "Same title"
    deck.save(path)
    return path


def _run(*command: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(command, capture_output=True, text=True, timeout=120, check=False)


def _msgfmt_check(path: Path) -> None:
    if shutil.which("msgfmt") is None:
        pytest.skip("msgfmt (Debian gettext) is not installed")
    done = _run("msgfmt", "-c", "-o", "/dev/null", str(path))
    assert done.returncode == 0, done.stderr


def _polib_saved(source: Path, output: Path) -> Path:
    if not PEERS_PYTHON.exists():
        pytest.skip("the peers virtualenv build/peers-venv is missing")
    done = _run(str(PEERS_PYTHON), "-c", POLIB_SAVE, str(source), str(output))
    if done.returncode and "No module named 'polib'" in done.stderr:
        pytest.skip("polib is not in the peers virtualenv")
    assert done.returncode == 0, done.stderr
    return output


def _msgcat_saved(source: Path, output: Path) -> Path:
    if shutil.which("msgcat") is None:
        pytest.skip("msgcat (Debian gettext) is not installed")
    # A narrow width re-wraps every long line of the file.
    done = _run("msgcat", "-w", "30", "-o", str(output), str(source))
    assert done.returncode == 0, done.stderr
    return output


def _translated_by_msgcat(source: Path, output: Path) -> Path:
    """msgcat's re-wrapping of a file translated here (msgcat keeps the translations)."""
    document = parse.po(source, "en", "de", progress=False)
    for unit in document.data.values():
        unit.target = "ZZ " + unit.source
    write.po(document, output.with_suffix(".translated.po"))
    return _msgcat_saved(output.with_suffix(".translated.po"), output)


def _exported(document: Any, path: Path, writer: str) -> None:
    if writer == "proxy":
        document.export.po(path)
    else:
        write.po(document, path)


@pytest.mark.parametrize("include_tags", [False, True], ids=["default", "tags"])
@pytest.mark.parametrize(
    ("read", "writer"),
    [
        pytest.param("whole", "write", id="whole"),
        pytest.param("stream", "write", id="streamed"),
        pytest.param("whole", "proxy", id="proxy"),
    ],
)
@pytest.mark.parametrize(
    "rewrap",
    [pytest.param(_polib_saved, id="polib"), pytest.param(_translated_by_msgcat, id="msgcat")],
)
def test_a_rewrapped_catalogue_places_every_unit(
    tmp_path: Path, rewrap: Any, read: str, writer: str, include_tags: bool
) -> None:
    source = _deck(tmp_path / "deck.pptx")
    if read == "stream":
        document = stream.pptx(source, "en", "de", include_tags=include_tags)
    else:
        document = parse.pptx(source, "en", "de", progress=False, include_tags=include_tags)
    sent = tmp_path / "sent.po"
    _exported(document, sent, writer)
    _msgfmt_check(sent)

    back = rewrap(sent, tmp_path / "back.po")
    _msgfmt_check(back)
    output = tmp_path / "out.pptx"
    result = write.pptx(
        parse.po(back, "en", "de", progress=False), output, source, target_locale="de"
    )
    assert [warning.code for warning in result.warnings] == []
    written = parse.pptx(output, "en", "de", progress=False).data
    assert written and all(unit.source.startswith("ZZ ") for unit in written.values())


def test_units_of_one_text_are_entries_of_their_own_context(tmp_path: Path) -> None:
    source = _deck(tmp_path / "deck.pptx")
    document = parse.pptx(source, "en", "de", progress=False)
    path = tmp_path / "deck.po"
    write.po(document, path)
    back = parse.po(path, "en", "de", progress=False).data
    assert set(back) == set(document.data)
    assert {key: unit.source for key, unit in back.items()} == {
        key: unit.source for key, unit in document.data.items()
    }
    same = [key for key, unit in document.data.items() if unit.source == "Same title"]
    assert len(same) == 2
    assert [back[key].extensions["po_msgctxt"] for key in same] == same


@pytest.mark.parametrize("via", [None, "xliff", "tmx"], ids=["direct", "xliff", "tmx"])
def test_a_catalogue_read_from_po_keeps_its_entries(tmp_path: Path, via: str | None) -> None:
    catalogue = tmp_path / "messages.po"
    catalogue.write_text(
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n"Language: de\\n"\n\n'
        'msgid "Open"\nmsgstr "Öffnen"\n\nmsgctxt "menu"\nmsgid "Open"\nmsgstr "Öffnen"\n',
        encoding="utf-8",
    )
    written = tmp_path / "again.po"
    document = parse.po(catalogue, "en", "de", progress=False)
    if via is not None:
        exchange = tmp_path / f"messages.{via}"
        getattr(write, via)(document, exchange)
        document = getattr(parse, via)(exchange, progress=False)
    write.po(document, written)
    assert written.read_text(encoding="utf-8") == catalogue.read_text(encoding="utf-8")


def _json_source(tmp_path: Path) -> Path:
    path = tmp_path / "en.json"
    # Two keys of one text, one of them long enough for an editor to wrap its marker.
    path.write_text(
        '{"menu": {"ok": "OK", "cancel": "Cancel"}, "dialog": {"ok": "OK"},'
        ' "a_key_long_enough_for_its_marker_line_to_be_wrapped_by_an_editor": "OK"}',
        encoding="utf-8",
    )
    return path


def _csv_source(tmp_path: Path) -> Path:
    path = tmp_path / "strings.csv"
    path.write_text("id,source,target\nk1,OK,\nk2,OK,\nk3,Cancel,\n", encoding="utf-8")
    return path


def _read_json(tmp_path: Path) -> Any:
    return parse.json_i18n(_json_source(tmp_path), "en", "de", progress=False)


def _read_csv(tmp_path: Path) -> Any:
    return parse.csv(_csv_source(tmp_path), "en", "de", progress=False)


def _through(writer: str, reader: Any, first: Any = _read_json) -> Any:
    def read(tmp_path: Path) -> Any:
        path = tmp_path / f"via.{writer}"
        getattr(write, writer)(first(tmp_path), path)
        return reader(path)

    return read


# Documents with two units of one text, in every format the readers take.
DUPLICATES = {
    "json-i18n": _read_json,
    "json-i18n-streamed": lambda tmp_path: stream.json_i18n(_json_source(tmp_path), "en", "de"),
    "csv": _read_csv,
    "csv-streamed": lambda tmp_path: stream.csv(_csv_source(tmp_path), "en", "de"),
    "xlsx": _through("xlsx", lambda p: parse.xlsx(p, "en", "de", progress=False), _read_csv),
    "movra": _through("movra", lambda p: parse.movra(p, progress=False)),
    "tmx": _through("tmx", lambda p: parse.tmx(p, "en", "de", progress=False)),
    "tmx-streamed": _through("tmx", lambda p: stream.tmx(p)),
    "xliff": _through("xliff", lambda p: parse.xliff(p, progress=False)),
    "xliff-streamed": _through("xliff", lambda p: stream.xliff(p)),
}


@pytest.mark.parametrize("read", DUPLICATES.values(), ids=DUPLICATES.keys())
def test_units_of_one_text_in_any_format_make_a_catalogue_gettext_takes(
    tmp_path: Path, read: Any
) -> None:
    first = read(tmp_path)
    items = first.data.items() if hasattr(first, "data") else first.items
    expected = {key: unit.source for key, unit in items}
    assert len(set(expected.values())) < len(expected)
    sent = tmp_path / "sent.po"
    write.po(read(tmp_path), sent)
    _msgfmt_check(sent)
    back = _polib_saved(sent, tmp_path / "back.po")
    _msgfmt_check(back)
    # Every unit comes back under its own id, whatever the re-wrapping did to its marker.
    units = parse.po(back, "en", "de", progress=False).data
    assert {key: unit.source for key, unit in units.items()} == expected
    assert all(unit.target == "ZZ " + unit.source for unit in units.values())


def test_a_rewrapped_json_catalogue_regenerates_every_key(tmp_path: Path) -> None:
    source = _json_source(tmp_path)
    sent = tmp_path / "sent.po"
    write.po(parse.json_i18n(source, "en", "de", progress=False), sent)
    back = _polib_saved(sent, tmp_path / "back.po")
    output = tmp_path / "de.json"
    export.regen.json_i18n(parse.po(back, "en", "de", progress=False), source, output)
    written = json.loads(output.read_text(encoding="utf-8"))
    assert written["menu"] == {"ok": "ZZ OK", "cancel": "ZZ Cancel"}
    assert written["dialog"] == {"ok": "ZZ OK"}
    assert written["a_key_long_enough_for_its_marker_line_to_be_wrapped_by_an_editor"] == "ZZ OK"
