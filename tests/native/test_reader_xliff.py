"""XLIFF 1.2 and 2.x units through the native Reader."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra._movra_native import Reader

FIXTURES = Path(__file__).parent / "fixtures"
SAMPLE12 = FIXTURES / "sample12.xlf"
SAMPLE20 = FIXTURES / "sample20.xlf"


def read_all(path: Path | str, **kwargs: str) -> list[tuple]:
    reader = Reader(str(path), "xliff", **kwargs)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    reader.close()
    return records


def first_file(unit_id: str) -> dict[str, str]:
    return {"resource": "a.po", "resource_index": "0", "unit_id": unit_id, "data_type": "po"}


SECOND_FILE = {"resource": "b.txt", "resource_index": "1", "unit_id": ""}


def test_xliff12_records_in_full_mode() -> None:
    records = read_all(SAMPLE12)
    plain = [r[:7] for r in records]
    assert plain == [
        # States the status would not write back as written are read from the fragment.
        (True, "1", "One", None, [("de", "Eins")], "reviewed", first_file("1")),
        (True, "1#2", "One again", None, [], "unknown", first_file("1")),
        (True, "0", "No id", None, [("de", "Keine")], "unknown", first_file("")),
        (False, "0#2", "No id 2", None, [("de", "")], "unknown", first_file("")),
        (True, "space", "ab", None, [], "unknown", {**first_file("space"), "space": "preserve"}),
        (True, "alt", "Main", None, [("de", "Haupt")], "translated", first_file("alt")),
        # The second file names no target language: its translation has none.
        (False, "1#3", "Second file", "Zweite", [], "unknown", SECOND_FILE),
    ]
    assert [r[7] is not None for r in records] == [r[0] for r in records]


@pytest.mark.parametrize(
    ("mode", "complex_", "statuses"),
    [
        pytest.param(
            "text",
            [False, False, False, False, True, False, False],
            ["unknown"] * 7,
            id="text",
        ),
        pytest.param(
            "text_status",
            [False, False, False, False, True, False, False],
            ["reviewed", "unknown", "unknown", "unknown", "unknown", "translated", "unknown"],
            id="text-status",
        ),
    ],
)
def test_xliff12_text_modes(mode: str, complex_: list[bool], statuses: list[str]) -> None:
    records = read_all(SAMPLE12, mode=mode)
    assert [r[0] for r in records] == complex_
    assert [r[5] for r in records] == statuses
    # Texts do not depend on the mode.
    assert [(r[1], r[2], r[4]) for r in records] == [(r[1], r[2], r[4]) for r in read_all(SAMPLE12)]


@pytest.mark.parametrize("mode", ["full", "text", "text_status"])
def test_alternative_translations_stay_out_of_the_unit(mode: str) -> None:
    (alt,) = [r for r in read_all(SAMPLE12, mode=mode) if r[1] == "alt"]
    assert (alt[2], alt[4]) == ("Main", [("de", "Haupt")])
    assert alt[5] == ("unknown" if mode == "text" else "translated")
    if mode == "full":
        assert b"<alt-trans><source>Other</source>" in alt[7]


def test_xliff12_header() -> None:
    reader = Reader(str(SAMPLE12), "xliff")
    assert (reader.version, reader.source_locale, reader.source_language) == ("1.2", "en", "en")
    assert (reader.target_locales, reader.target_locale, reader.target_language) == (
        ["de"],
        "de",
        "de",
    )
    assert reader.extensions == {"input_format": "xliff", "xliff_version": "1.2"}


def test_xliff2_records() -> None:
    base = {"resource": "f1", "resource_index": "0", "xliff_version": "2.0"}
    notes = {
        "__movra_native_xliff_unit_note.0": "First note",
        "__movra_native_xliff_unit_note.1": "",
    }
    full = read_all(SAMPLE20)
    assert [r[:7] for r in full] == [
        (
            False,
            "u1:s1",
            "One",
            None,
            [("de-DE", "Eins")],
            "approved",
            {**base, "unit_id": "u1", "segment_id": "s1"},
        ),
        (False, "u1", "Two", None, [("de-DE", "Zwei")], "unknown", {**base, "unit_id": "u1"}),
        (False, "u1#2", "Three", None, [], "new", {**base, "unit_id": "u1"}),
        (
            True,
            "u2:s1",
            "Four",
            None,
            [("de-DE", "Vier")],
            "reviewed",
            {**base, "unit_id": "u2", "segment_id": "s1", **notes},
        ),
        (False, "lone", "Five", None, [], "unknown", {**base, "unit_id": "", "segment_id": "lone"}),
    ]
    text = read_all(SAMPLE20, mode="text")
    assert [r[0] for r in text] == [False] * 5
    assert [r[5] for r in text] == ["unknown"] * 5
    assert [r[6] for r in text] == [r[6] for r in full]


def test_xliff2_header() -> None:
    reader = Reader(str(SAMPLE20), "xliff")
    assert (reader.version, reader.source_locale, reader.source_language) == ("2.0", "en-US", "en")
    assert (reader.target_locales, reader.target_locale) == (["de-DE"], "de-DE")
    assert reader.extensions == {"input_format": "xliff", "xliff_version": "2.0"}


def write(tmp_path: Path, text: str) -> Path:
    path = tmp_path / "doc.xlf"
    path.write_text(text, encoding="utf-8")
    return path


@pytest.mark.parametrize(
    ("root", "ids"),
    [
        pytest.param('<xliff version="2.1">', ["s"], id="version-2.1"),
        pytest.param('<xliff version="">', ["s"], id="empty-version"),
        pytest.param("<xliff>", ["t"], id="default-1.2"),
    ],
)
def test_version_selects_the_unit_element(tmp_path: Path, root: str, ids: list[str]) -> None:
    doc = (
        f'{root}<file><unit id=""><segment id="s"><source>a</source></segment></unit>'
        f'<trans-unit id="t"><source>b</source></trans-unit></file></xliff>'
    )
    assert [r[1] for r in read_all(write(tmp_path, doc), mode="text")] == ids


@pytest.mark.parametrize(
    ("state", "status"),
    [
        pytest.param("new", "new", id="new"),
        pytest.param("FINAL", "approved", id="final-upper"),
        pytest.param("signed-off", "approved", id="signed-off"),
        pytest.param("needs-translation", "draft", id="needs-translation-with-text"),
        pytest.param("Needs-Translation", "draft", id="needs-translation-case"),
        pytest.param("needs-review-adaptation", "reviewed", id="needs-review-adaptation"),
        pytest.param("needs-review-translation", "reviewed", id="needs-review-translation"),
        pytest.param("needs-l10n", "new", id="needs-l10n"),
        pytest.param("needs-adaptation", "new", id="needs-adaptation"),
        pytest.param(" final", "unknown", id="not-trimmed"),
    ],
)
def test_xliff12_states(tmp_path: Path, state: str, status: str) -> None:
    doc = (
        f'<xliff><file><trans-unit id="a"><source>s</source><target state="{state}">t</target>'
        "</trans-unit></file></xliff>"
    )
    assert [r[5] for r in read_all(write(tmp_path, doc), mode="text_status")] == [status]


@pytest.mark.parametrize(
    ("state", "status"),
    [
        pytest.param("initial", "new", id="initial"),
        pytest.param("translated", "translated", id="translated"),
        pytest.param("REVIEWED", "reviewed", id="reviewed-upper"),
        pytest.param("final", "approved", id="final"),
        pytest.param("other", "unknown", id="other"),
    ],
)
def test_xliff2_states(tmp_path: Path, state: str, status: str) -> None:
    doc = (
        f'<xliff version="2.0"><file><unit id="u"><segment state="{state}"><source>s</source>'
        "</segment></unit></file></xliff>"
    )
    assert [r[5] for r in read_all(write(tmp_path, doc), mode="text_status")] == [status]


def test_target_without_file_language(tmp_path: Path) -> None:
    doc = (
        '<xliff><file original="o"><trans-unit id="a"><source>s</source><target>t</target>'
        "</trans-unit></file></xliff>"
    )
    (record_,) = read_all(write(tmp_path, doc))
    assert (record_[3], record_[4], record_[6]) == (
        "t",
        [],
        {"resource": "o", "resource_index": "0", "unit_id": "a"},
    )
    # A requested target language stands in for the file's own.
    (requested,) = read_all(write(tmp_path, doc), target_language="fr")
    assert (requested[3], requested[4]) == (None, [("fr", "t")])


def test_two_files_with_different_targets(tmp_path: Path) -> None:
    doc = (
        '<xliff><file target-language="fr"><trans-unit id="a"><source>s</source></trans-unit></file>'
        '<file target-language="de"><trans-unit id="b"><source>s</source></trans-unit></file></xliff>'
    )
    reader = Reader(str(write(tmp_path, doc)), "xliff")
    while reader.read_batch():
        pass
    assert (reader.target_locales, reader.target_locale, reader.target_language) == (
        ["fr", "de"],
        None,
        None,
    )


def test_requested_source_wins_over_file(tmp_path: Path) -> None:
    doc = '<xliff><file source-language="fr"><trans-unit id="a"><source>s</source></trans-unit></file></xliff>'
    reader = Reader(str(write(tmp_path, doc)), "xliff", source_language="en")
    assert reader.source_locale == "en"


@pytest.mark.parametrize(
    ("unit", "full", "text"),
    [
        pytest.param(
            '<trans-unit id="1" translate="no"><source>a</source></trans-unit>',
            True,
            False,
            id="unhandled-attribute",
        ),
        pytest.param(
            '<trans-unit id="1" xml:space="preserve"><source>a</source></trans-unit>',
            False,
            False,
            id="space-handled",
        ),
        pytest.param(
            '<trans-unit id="1"><source>a</source><note>n</note></trans-unit>',
            True,
            False,
            id="note",
        ),
        pytest.param(
            '<trans-unit id="1"><source>a<x id="1"/></source></trans-unit>',
            True,
            True,
            id="inline-in-source",
        ),
        pytest.param(
            '<trans-unit id="1"><source>a</source><context-group/></trans-unit>',
            True,
            False,
            id="context-group",
        ),
    ],
)
def test_complex_marking(tmp_path: Path, unit: str, full: bool, text: bool) -> None:
    path = write(tmp_path, f"<xliff><file>{unit}</file></xliff>")
    assert [r[0] for r in read_all(path)] == [full]
    assert [r[0] for r in read_all(path, mode="text")] == [text]


def test_wrong_root(tmp_path: Path) -> None:
    path = write(tmp_path, "<tmx><body/></tmx>")
    with pytest.raises(ValueError) as info:
        Reader(str(path), "xliff")
    assert str(info.value) == f"expected xliff XML root, found tmx in {path}"


def test_fragments_carry_groups_and_file_notes(tmp_path: Path) -> None:
    def unit_(uid: str) -> str:
        return f'<trans-unit id="{uid}"><source>s</source></trans-unit>'

    unit = unit_("a")
    doc = (
        '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2">'
        '<file original="f" source-language="en"><header><note from="x">N &amp; M</note>'
        '</header><body><group id="g" restype="x-menu"><note/>'
        f'<group id="plural" restype="x-gettext-plurals">{unit}</group></group>'
        f'<group id="p2" restype="x-gettext-plurals">{unit_("b")}</group>'
        "</body></file>"
        f'<file original="h" source-language="en"><body>{unit_("c")}</body></file>'
        "</xliff>"
    )
    records = read_all(write(tmp_path, doc))
    assert [(r[0], r[1]) for r in records] == [(True, "a"), (True, "b"), (False, "c")]
    assert (
        records[0][7]
        == (
            '<movra-fragment xmlns="urn:oasis:names:tc:xliff:document:1.2">'
            '<file original="f" source-language="en"><note from="x">N &amp; M</note>'
            '<group id="g" restype="x-menu"><note/><group id="plural" restype="x-gettext-plurals">'
            f"{unit}</group></group></file></movra-fragment>"
        ).encode()
    )
    # Units are complex for their file's notes; a plural group alone would not make them so.
    assert b'<group id="p2"' in records[1][7]
    assert [r[0] for r in read_all(write(tmp_path, doc), mode="text")] == [False] * 3


def test_second_generation_unit_notes_go_with_the_first_segment(tmp_path: Path) -> None:
    doc = (
        '<xliff version="2.0" srcLang="en"><file><unit id="u"><notes>'
        '<note priority="2">n</note></notes><segment id="a"><source>A</source></segment>'
        '<segment id="b"><source>B</source></segment></unit></file></xliff>'
    )
    for mode in ("full", "text"):
        first, second = read_all(write(tmp_path, doc), mode=mode)
        assert first[6]["__movra_native_xliff_unit_note.0"] == "n"
        assert not any(k.startswith("__movra") for k in second[6])
        assert (first[0], second[0]) == (mode == "full", False)
    first, _ = read_all(write(tmp_path, doc))
    assert b'<unit id="u"><note priority="2">n</note><segment id="a">' in first[7]


def test_file_of_another_source_language(tmp_path: Path) -> None:
    doc = (
        '<xliff><file original="e" source-language="de"><body/></file>'
        '<file original="f" source-language="en-us"><body><trans-unit id="a"><source>s</source>'
        '</trans-unit></body></file><file original="g" source-language="fr"><body>'
        '<trans-unit id="b"><source>t</source></trans-unit></body></file></xliff>'
    )
    reader = Reader(str(write(tmp_path, doc)), "xliff")
    records = []
    while batch := reader.read_batch():
        records.extend(batch)
    # The document's language is the first file's holding a unit.
    assert reader.source_locale == "en-US"
    assert "resource_source_locale" not in records[0][6]
    assert records[1][6]["resource_source_locale"] == "fr"
