"""A document written as one PO catalogue per locale: each catalogue is, byte for byte,
the catalogue of that locale's single-target copy of the document written alone."""

from __future__ import annotations

import asyncio
import tempfile
from collections.abc import Callable, Iterator
from pathlib import Path
from typing import Any

import pytest

from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Plural,
    PluralCategory,
    StreamingStructure,
    TargetData,
    TranslationStatus,
)
from movra.data.targets import _clone_for_target, _with_unit_notes, select_target
from movra.exporters import _po_spool, po
from movra.io import spool as spool_module
from tests.export._po_checks import msgfmt_check

DRAFT = TranslationStatus.DRAFT
DONE = TranslationStatus.TRANSLATED
UNKNOWN = TranslationStatus.UNKNOWN
HEADER = {"xliff_restype": "x-gettext-domain-header"}

Items = Callable[[], Iterator[tuple[str, Data]]]


def statuses() -> Iterator[tuple[str, Data]]:
    # A target of unknown status takes the unit's; a unit without a target for a
    # locale is written untranslated there, with the unit's status.
    yield "a", Data(source="A", status=DRAFT, targets={"de": TargetData(text="A-de", status=UNKNOWN),
                    "fr": TargetData(text="A-fr", status=DONE), "pl": TargetData(text="A-pl", status=DRAFT)})  # fmt: skip
    yield "b", Data(source="B", status=DONE, targets={"de": TargetData(text="B-de", status=DRAFT)})
    yield "c", Data(source="C", status=DRAFT)
    yield "d", Data(source="D", targets={"fr": TargetData(text=None), "ja": TargetData(text="")})


def fields() -> Iterator[tuple[str, Data]]:
    # Notes, references, flags and contexts shared by every locale, and targets that
    # bring their own notes, extensions or plural form.
    common = {"references": "src/a.py:1 src/b.py:2", "flags": "python-format, no-wrap"}
    yield "ctx\x04word", Data(source="word", comments=[Comment("Extracted")], extensions=dict(common),
                              status=DRAFT, targets={"de": TargetData(text="Wort"), "fr": TargetData(text="mot", status=DONE)})  # fmt: skip
    yield "notes", Data(source="Notes", comments=[Comment("Unit note")],
                        targets={"fr": TargetData(text="N", comments=[Comment("fr note")]), "de": TargetData(text="N-de")})  # fmt: skip
    yield "ext", Data(source="Ext", targets={"de": TargetData(text="E", extensions={"flags": "c-format"}),
                      "fr": TargetData(text="F", extensions={"po_msgctxt": "other"})})  # fmt: skip
    yield "tp", Data(source="One", targets={"de": TargetData(text="x", plural=Plural("Many", category=PluralCategory.ONE))})  # fmt: skip
    yield "esc", Data(source='Line\n"two"\t\\', targets={"pl": TargetData(text="L\r\nz")})
    yield "long", Data(source="L" * 70000, targets={"de": TargetData(text="l" * 10)})
    yield "obs", Data(source="gone", extensions={"po_obsolete": "true"}, targets={"de": TargetData(text="weg")})  # fmt: skip
    yield "prev", Data(source="prev", extensions={"po_previous": "old"}, targets={"fr": TargetData(text="p")})  # fmt: skip


def plurals() -> Iterator[tuple[str, Data]]:
    # Each locale has its own count of forms; a form may be missing in one locale.
    yield "head", Data(source="", target="Project-Id-Version: x\n", extensions=dict(HEADER),
                       targets={"de": TargetData(text="Project-Id-Version: de\n")})  # fmt: skip
    for index, category in enumerate((PluralCategory.ONE, PluralCategory.OTHER)):
        yield (
            f"f[{index}]",
            Data(
                source=("%d file", "%d files")[index],
                plural=Plural("%d files", category=category),
                status=DRAFT if index else DONE,
                targets={
                    "de": TargetData(text=f"%d Datei{'en' if index else ''}"),
                    "pl": TargetData(text=f"%d plik{'i' if index else ''}", status=DONE),
                    **({"ja": TargetData(text="%d ファイル")} if index else {}),
                },
            ),
        )
    yield "after", Data(source="After", targets={"fr": TargetData(text="Après")})


def late() -> Iterator[tuple[str, Data]]:
    # Locales met only after many units, in the middle of a plural group, and as a
    # unit's only translation.
    for number in range(300):
        yield (
            f"u{number}",
            Data(source=f"Unit {number}", targets={"de": TargetData(text=f"E{number}")}),
        )
    yield "g[0]", Data(source="%d day", plural=Plural("%d days", category=PluralCategory.ONE),
                       targets={"de": TargetData(text="%d Tag")})  # fmt: skip
    yield "g[1]", Data(source="%d days", plural=Plural("%d days", category=PluralCategory.OTHER),
                       targets={"de": TargetData(text="%d Tage"), "pt_BR": TargetData(text="%d dias")})  # fmt: skip
    yield "late", Data(source="Late", status=DRAFT, targets={"sv": TargetData(text="Sen")})
    yield "last", Data(source="Last", targets={"de": TargetData(text="Letzte"), "pt_BR": TargetData(text="Última")})  # fmt: skip


def legacy() -> Iterator[tuple[str, Data]]:
    # One listed locale: a unit's own target is its translation there.
    yield (
        "own",
        Data(source="Own", target="Eigen", status=DRAFT, targets={"fr": TargetData(text="Propre")}),
    )
    yield (
        "both",
        Data(source="Both", target="Beide", targets={"de": TargetData(text="Beide", status=DONE)}),
    )
    yield "none", Data(source="None", target="Keins")


CASES = [
    pytest.param(statuses, ("de", "fr", "pl", "ja"), {}, id="statuses"),
    pytest.param(fields, ("de", "fr", "pl", "ja"), {}, id="fields"),
    pytest.param(
        plurals,
        ("de", "pl", "ja", "fr"),
        {"po_obsolete_entries": '#~ msgid "x"\n#~ msgstr "y"'},
        id="plurals",
    ),  # fmt: skip
    pytest.param(late, ("de",), {}, id="late-locales"),
    pytest.param(legacy, ("de",), {}, id="legacy-target"),
    pytest.param(
        fields, ("de", "fr"), {"po_import_mode": "target_as_source"}, id="target-as-source"
    ),  # fmt: skip
]
ROADS = ["whole", "stream", "generator", "async", "rules-only", "spilled"]


def fields_of(listed: tuple[str, ...], extensions: dict[str, Any]) -> dict[str, Any]:
    return {"source_locale": "en", "target_locale": None, "target_locales": listed,
            "extensions": dict(extensions)}  # fmt: skip


def export(road: str, items: Items, listed: tuple[str, ...], extensions: dict[str, Any], target: Path) -> None:  # fmt: skip
    document: Any
    if road in ("whole", "async"):
        document = BaseStructure(data=dict(items()), **fields_of(listed, extensions))
    elif road == "generator":
        document = StreamingStructure(items=items(), **fields_of(listed, extensions))
    else:
        document = StreamingStructure(items=iter(list(items())), **fields_of(listed, extensions))
    if road == "async":
        asyncio.run(po.export_po_async(document, target))
    else:
        po.export_po(document, target)


@pytest.mark.parametrize("road", ROADS)
@pytest.mark.parametrize(("items", "listed", "extensions"), CASES)
def test_each_catalogue_is_its_locale_written_alone(
    tmp_path, monkeypatch, road, items, listed, extensions
):
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    if road == "rules-only":
        # Every unit by the rules, none rendered once for all locales.
        monkeypatch.setattr(po, "_render_po_locales", lambda: None)
    if road == "spilled":
        # The units kept for late locales, and every catalogue's entries, on disk.
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", 0)
    target = tmp_path / "out"
    export(road, items, listed, extensions, target)
    assert not list(root.iterdir())

    held = BaseStructure(data=dict(items()), **fields_of(listed, extensions))
    locales = list(listed)
    for _unit_id, unit in held.data.items():
        locales.extend(locale for locale in unit.targets if locale not in locales)
    assert sorted(path.name for path in target.iterdir()) == sorted(
        f"{locale}.po" for locale in locales
    )
    for locale in locales:
        alone = tmp_path / f"alone-{locale}.po"
        po.export_po(select_target(_with_unit_notes(held), locale), alone)
        written = target / f"{locale}.po"
        assert written.read_bytes() == alone.read_bytes(), locale
        msgfmt_check(written)


def test_a_locale_met_late_keeps_the_units_before_it(tmp_path):
    # What the side by side comparison cannot see: the earlier units are there.
    target = tmp_path / "out"
    po.export_po(StreamingStructure(items=late(), **fields_of(("de",), {})), target)
    text = (target / "sv.po").read_text(encoding="utf-8")
    assert text.count('msgid "Unit ') == 300
    assert '#, fuzzy\nmsgctxt "late"\nmsgid "Late"\nmsgstr "Sen"\n' in text
    assert 'msgstr[2] "%d dias"' in (target / "pt_BR.po").read_text(encoding="utf-8")


def repeated() -> Iterator[tuple[str, Data]]:
    # A stream may repeat a unit id, and a unit may hold an extension without a value:
    # a locale met late takes such units from what was kept for it, held or spilled.
    for text in ("one", "two"):
        yield "p", Data(source="P", plural=Plural("Ps", category=PluralCategory.ONE),
                        targets={"de": TargetData(text=f"p-{text}")})  # fmt: skip
        yield "s", Data(source="S", extensions={"po_previous": "old"}, targets={"de": TargetData(text=text)})  # fmt: skip
    yield "n[0]", Data(source="%d", plural=Plural("%d s", category=PluralCategory.ONE),
                       extensions={"flags": None})  # fmt: skip
    yield "late", Data(source="Late", targets={"sv": TargetData(text="Sen")})


@pytest.mark.parametrize("budget", [None, 0], ids=["held", "spilled"])
def test_a_stream_is_written_as_each_locale_alone_would_be(tmp_path, monkeypatch, budget):
    # Compared with the one-locale export of each locale's copy of the stream, which
    # takes repeated ids as they come.
    if budget is not None:
        monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    target = tmp_path / "out"
    po.export_po(StreamingStructure(items=repeated(), **fields_of(("de",), {})), target)
    assert sorted(path.name for path in target.iterdir()) == ["de.po", "sv.po"]
    for locale in ("de", "sv"):
        copies = [
            (unit_id, _clone_for_target(unit, unit.targets.get(locale), keep_legacy=False))
            for unit_id, unit in repeated()
        ]
        alone = tmp_path / f"alone-{locale}.po"
        po.export_po(StreamingStructure(items=iter(copies), source_locale="en", target_locale=locale, target_locales=(locale,)), alone)  # fmt: skip
        assert (target / f"{locale}.po").read_bytes() == alone.read_bytes(), locale


def test_catalogues_of_locales_met_late_share_the_memory_budget(tmp_path, monkeypatch):
    # Each catalogue alone fits a share of the budget first given out; twenty of them,
    # met after the first unit, do not fit the budget together.
    budget = 1 << 20
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    spools: list[Any] = []
    kept: list[Any] = []

    class Spool(po._PoStreamSpool):
        def __init__(self, *args: Any, **kwargs: Any) -> None:
            super().__init__(*args, **kwargs)
            spools.append(self)

    class Late(po.LateUnits):
        def __init__(self, *args: Any) -> None:
            super().__init__(*args)
            kept.append(self)

    held: list[int] = []

    def write(*args: Any) -> None:
        if not held:
            # Once the units have passed: what the catalogues and the kept units hold.
            in_memory = sum(spool._memory._held for spool in spools if spool._disk is None)
            held.append(in_memory + kept[0]._held)
        write_catalogue(*args)

    write_catalogue = po._write_catalogue
    monkeypatch.setattr(po, "_PoStreamSpool", Spool)
    monkeypatch.setattr(po, "LateUnits", Late)
    monkeypatch.setattr(po, "_write_catalogue", write)
    late_locales = [f"x{number}" for number in range(20)]

    def items() -> Iterator[tuple[str, Data]]:
        yield "first", Data(source="First", plural=Plural("Firsts", category=PluralCategory.ONE))
        for locale in late_locales:
            yield f"in-{locale}", Data(source=locale, targets={locale: TargetData(text=locale)})
        for number in range(2000):
            yield f"u{number}", Data(source=f"{number:0100}", targets={"de": TargetData(text="d")})

    target = tmp_path / "out"
    po.export_po(StreamingStructure(items=items(), **fields_of(("de",), {})), target)
    assert held[0] <= budget
    for locale in ("de", *late_locales):
        assert (target / f"{locale}.po").read_text(encoding="utf-8").count('msgid "0') == 2000


@pytest.mark.parametrize(
    ("budget", "shares"),
    [
        pytest.param(1 << 20, {}, id="held"),
        pytest.param(0, {}, id="spilled"),
        pytest.param(700, {}, id="spilled-midway"),
        pytest.param(1 << 20, {4: 100}, id="held-then-shared"),
        pytest.param(700, {7: 100, 9: 0}, id="shared-after-spilling"),
    ],
)
def test_units_kept_for_a_late_locale_come_back_in_order(tmp_path, monkeypatch, budget, shares):
    # Runs and units, some repeated, with a share of the budget made smaller between them.
    root = tmp_path / "tmp"
    root.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(root))
    added: list[Any] = []
    with po.LateUnits(budget) as kept:
        for number in range(12):
            if number in shares:
                kept.share(shares[number])
            if number % 3:
                unit = Data(source=f"unit {number // 2}" * 10, extensions={"flags": None})
                kept.add_unit(f"u{number // 2}", unit)
                added.append((f"u{number // 2}", unit))
            else:
                kept.add_run(f"run {number}" * 20, number + 1)
                added.append((f"run {number}" * 20, number + 1))
            if number == 5:
                assert list(kept.replay()) == added
        assert list(kept.replay()) == added
    assert not list(root.iterdir())


def test_units_kept_for_a_late_locale_are_charged_their_whole_texts(tmp_path, monkeypatch):
    # Plural forms with long references and ids: what they hold past the budget moves
    # to disk.
    budget = 1 << 20
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    held: list[int] = []

    class Late(po.LateUnits):
        def replay(self) -> Iterator[Any]:
            held.append(sum(len(unit_id) + len(unit.extensions["references"]) for unit_id, unit in self._kept))  # fmt: skip
            return super().replay()

    monkeypatch.setattr(po, "LateUnits", Late)
    references = "src/module.py:1 " * 100

    def items() -> Iterator[tuple[str, Data]]:
        for number in range(1000):
            yield f"{number:01000}", Data(source="x", plural=Plural("xs", category=PluralCategory.ONE),
                                          extensions={"references": references}, targets={"de": TargetData(text="d")})  # fmt: skip
        yield "late", Data(source="Late", targets={"sv": TargetData(text="Sen")})

    target = tmp_path / "out"
    po.export_po(StreamingStructure(items=items(), **fields_of(("de",), {})), target)
    assert held and max(held) <= budget
    assert (target / "sv.po").read_text(encoding="utf-8").count('msgid "x"') == 1000


def test_catalogues_on_disk_hold_back_at_most_their_share(tmp_path, monkeypatch):
    # Twenty catalogues past their share of the budget: the entries each one holds back
    # before inserting them are bounded by that share (or a run), not by a batch of its own.
    budget = 1 << 20
    monkeypatch.setattr(spool_module, "SPOOL_MEMORY_BYTES", budget)
    peaks: dict[int, int] = {}
    flush = _po_spool._PoDiskSpool._flush

    def flushing(self: Any) -> None:
        peaks[id(self)] = max(peaks.get(id(self), 0), self._pending_bytes)
        flush(self)

    monkeypatch.setattr(_po_spool._PoDiskSpool, "_flush", flushing)
    listed = tuple(f"x{number}" for number in range(20))

    def items() -> Iterator[tuple[str, Data]]:
        for number in range(3000):
            yield f"u{number}", Data(source=f"{number:0200}", targets={locale: TargetData(text=locale) for locale in listed})  # fmt: skip

    target = tmp_path / "out"
    po.export_po(StreamingStructure(items=items(), **fields_of(listed, {})), target)
    assert len(peaks) == len(listed)
    assert sum(peaks.values()) <= budget + len(listed) * 2 * _po_spool._RUN_LIMIT
    for locale in listed:
        assert (target / f"{locale}.po").read_text(encoding="utf-8").count('msgid "0') == 3000
