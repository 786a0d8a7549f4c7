"""The line pass's own unit lookup against the provider's, entry by entry: the same bytes,
the same items pulled from a streamed document, the same errors, and the passes it leaves
to the provider."""

from __future__ import annotations

import sys
from collections.abc import Callable
from pathlib import Path

import pytest

import movra.exporters.regen as regen
import movra.parse
import movra.stream
from movra.data.structure import (
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.exporters._po_rewrite import _NativePoIds, _PoRewriter
from movra.exporters._regen_units import _UnitProvider
from movra.parsers.po.extraction import _PoIdIndex
from tests.regen._docs import Items, document
from tests.regen.test_po_line_pass import CATALOGUES, HEADER, python_pass

WEIRD = '\x01"\\\t\n\r\x7f é 世 \U0001f600 \x00'

# Unit shapes, by what the lookup must make of them.
SHAPES: dict[str, Callable[[str], Data]] = {
    "the locale's target": lambda key: Data("s", targets={"fr": TargetData(text="T " + key)}),
    "text to escape": lambda key: Data("s", targets={"fr": TargetData(text=WEIRD + key)}),
    "older target only": lambda key: Data("s", "old " + key),
    "other locales only": lambda key: Data(
        "s", "older", targets={"de": TargetData(text="D"), "it": TargetData(text="I")}
    ),
    "one other locale": lambda key: Data("s", targets={"de": TargetData(text="only " + key)}),
    "no text": lambda key: Data("s", targets={"fr": TargetData(text=None)}),
    "empty text": lambda key: Data("s", "older", targets={"fr": TargetData(text="")}),
    "no targets made": lambda key: Data("s"),
    "tagged unit": lambda key: Data("s", tags=Tags(), targets={"fr": TargetData(text="g " + key)}),
    "tagged target": lambda key: Data(
        "s", targets={"fr": TargetData(text="t " + key, tags=TargetTags())}
    ),
    "tagged target, parts of another text": lambda key: Data(
        "s", targets={"fr": TargetData(text="x", tags=TargetTags(parts=[TextPart("y " + key)]))}
    ),
    "str subclass text": lambda key: Data("s", targets={"fr": TargetData(text=Text("sub"))}),
}


class Text(str):
    pass


def asked_ids(text: str) -> list[str]:
    return python_pass(text)[1]


def units_for(ids: list[str], offset: int = 0) -> dict[str, Data]:
    shapes = list(SHAPES.values())
    return {key: shapes[(index + offset) % len(shapes)](key) for index, key in enumerate(ids)}


def regenerate(
    tmp_path: Path, monkeypatch, text: str, make_document, *, native: bool, locale=None
) -> tuple[bytes | tuple[str, str], object]:
    """(output bytes or (error class, message), what the document recorded) of one road."""
    with monkeypatch.context() as patch:
        if native:
            # The per-entry road is not taken at all.
            patch.setattr(_PoRewriter, "native_entry", _never)
        else:
            patch.setattr(_PoRewriter, "native_lookup", lambda self: None)
        source = tmp_path / "in.po"
        source.write_bytes(text.encode("utf-8"))
        out = tmp_path / ("native.po" if native else "python.po")
        doc, record = make_document()
        try:
            regen.regen_po(doc, source, out, target_locale=locale)
        except Exception as error:  # noqa: BLE001
            return (type(error).__name__, str(error).replace(str(out), "OUT")), record()
        return out.read_bytes(), record()


def _never(*args: object) -> None:
    raise AssertionError("the per-entry road was taken")


def whole(ids: list[str], offset: int = 0, target_locale: str | None = "fr"):
    def make():
        return document(units_for(ids, offset), target_locale=target_locale), lambda: None

    return make


def gettext_keyed(ids: list[str]):
    """Units of entries with a context keyed by context, U+0004 and msgid."""

    def make():
        units = units_for(ids)
        units.update(
            {
                "menu\x04Open": SHAPES["the locale's target"]("gettext"),
                "menu\x04Open[1]": SHAPES["text to escape"]("form"),
                "c\x04": SHAPES["older target only"]("empty msgid"),
                "é\x04ü": SHAPES["the locale's target"]("non-ASCII"),
            }
        )
        return document(units, target_locale="fr"), lambda: None

    return make


def stream(pairs_of: Callable[[], list[tuple[object, object]]], target_locale: str | None = "fr"):
    def make():
        items = Items(pairs_of())
        return StreamingStructure("en", target_locale, items), lambda: (items.pulled, items.closed)

    return make


def shuffled_pairs(ids: list[str]) -> Callable[[], list[tuple[object, object]]]:
    """The asked ids in order with units the catalogue does not ask for between them, one
    unit left out and one moved back (read past, so lost)."""

    def pairs() -> list[tuple[object, object]]:
        units = list(units_for(ids, 3).items())
        out: list[tuple[object, object]] = []
        for index, pair in enumerate(units):
            if index % 4 == 1:
                out.append((f"extra {index}", SHAPES["the locale's target"]("extra")))
            if index != 2:
                out.append(pair)
        if len(out) > 3:
            out[1], out[3] = out[3], out[1]
        return out

    return pairs


DOCUMENTS = {
    "whole": lambda ids: whole(ids),
    "whole, shapes shifted": lambda ids: whole(ids, 5),
    "whole, no locale": lambda ids: whole(ids, 1, target_locale=None),
    "gettext keys": gettext_keyed,
    "streamed in order": lambda ids: stream(lambda: list(units_for(ids).items())),
    "streamed with gaps": lambda ids: stream(shuffled_pairs(ids)),
    "streamed, no locale": lambda ids: stream(lambda: list(units_for(ids, 2).items()), None),
}


@pytest.mark.parametrize("make", DOCUMENTS.values(), ids=DOCUMENTS)
@pytest.mark.parametrize("text", CATALOGUES.values(), ids=CATALOGUES)
def test_lookup_writes_what_the_provider_road_writes(text, make, tmp_path, monkeypatch):
    ids = asked_ids(text)
    expected = regenerate(tmp_path, monkeypatch, text, make(ids), native=False)
    assert regenerate(tmp_path, monkeypatch, text, make(ids), native=True) == expected


def test_lookup_takes_the_target_locale_argument(tmp_path, monkeypatch):
    text = HEADER + "".join(f'msgid "m{i}"\nmsgstr ""\n\n' for i in range(len(SHAPES)))
    ids = asked_ids(text)
    written = set()
    for locale in ("de", "it", "zz"):
        expected = regenerate(tmp_path, monkeypatch, text, whole(ids), native=False, locale=locale)
        written.add(expected[0])
        got = regenerate(tmp_path, monkeypatch, text, whole(ids), native=True, locale=locale)
        assert got == expected
    assert len(written) == 3


BAD_UNITS = {
    "surrogate text": lambda key: Data("s", targets={"fr": TargetData(text="a\ud800b")}),
    "surrogate older target": lambda key: Data("s", "\udfff"),
}


@pytest.mark.parametrize("bad", BAD_UNITS.values(), ids=BAD_UNITS)
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_unit_the_provider_refuses_fails_alike(bad, streamed, tmp_path, monkeypatch):
    text = HEADER + 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgid_plural "bs"\nmsgstr[0] ""\n'
    text += 'msgstr[1] ""\n\nmsgid "c"\nmsgstr ""\n'

    def pairs() -> list[tuple[object, object]]:
        return [
            ("a", SHAPES["the locale's target"]("a")),
            ("b", SHAPES["text to escape"]("b")),
            ("b[1]", bad("b[1]")),
            ("c", SHAPES["the locale's target"]("c")),
        ]

    def make_whole():
        return document(dict(pairs()), target_locale="fr"), lambda: None  # type: ignore[arg-type]

    make = stream(pairs) if streamed else make_whole
    expected = regenerate(tmp_path, monkeypatch, text, make, native=False)
    assert isinstance(expected[0], tuple)
    assert regenerate(tmp_path, monkeypatch, text, make, native=True) == expected


BAD_ITEMS = {
    "not a pair": [("a", Data("s")), ["b", Data("s")]],
    "a triple": [("b", Data("s"), 1)],
    "key not a str": [(1, Data("s"))],
    "unit not a unit": [("a", "text")],
    "str subclass key": [(Text("a"), Data("s", "A")), ("b", Data("s", "B"))],
    "repeated key": [("a", Data("s", "A")), ("a", Data("s", "again")), ("b", Data("s", "B"))],
}


@pytest.mark.parametrize("pairs", BAD_ITEMS.values(), ids=BAD_ITEMS)
def test_streamed_items_are_checked_and_closed_alike(pairs, tmp_path, monkeypatch):
    text = 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n\nmsgid "c"\nmsgstr ""\n'
    make = stream(lambda: list(pairs))
    expected = regenerate(tmp_path, monkeypatch, text, make, native=False)
    assert regenerate(tmp_path, monkeypatch, text, make, native=True) == expected


def test_a_failing_stream_is_closed_once_and_its_error_kept(tmp_path, monkeypatch):
    class Failing(Items):
        def __next__(self):
            pair = super().__next__()
            if pair[0] == "b":
                raise OSError(5, "spool read failed")
            return pair

    def make():
        items = Failing([("a", Data("s", "A")), ("b", Data("s", "B"))])
        return StreamingStructure("en", "fr", items), lambda: (items.pulled, items.closed)

    text = 'msgid "a"\nmsgstr ""\n\nmsgid "b"\nmsgstr ""\n'
    expected = regenerate(tmp_path, monkeypatch, text, make, native=False)
    assert expected == (("OSError", "[Errno 5] spool read failed"), (["a", "b"], 1))
    assert regenerate(tmp_path, monkeypatch, text, make, native=True) == expected


def lookup_of(charset="utf-8", locale="fr", ids_class=_NativePoIds, used=False, doc=None):
    doc = document({"a": Data("s", "A")}, target_locale="fr") if doc is None else doc
    with _UnitProvider(doc, resolve_placeholders=True) as provider, ids_class() as ids:
        if used:
            provider.text("a", locale)
        return _PoRewriter(provider, doc, ids, locale, charset).native_lookup()


@pytest.mark.parametrize(
    "arguments",
    [
        {"charset": "iso8859-1"},
        {"charset": "cp1251"},
        {"ids_class": _PoIdIndex},
        {"locale": Text("fr")},
        {"doc": StreamingStructure("en", "fr", iter([("a", Data("s"))]))} | {"used": True},
    ],
    ids=["latin-1", "cp1251", "python ids", "str subclass locale", "streamed, already read"],
)
def test_passes_the_lookup_leaves_to_the_provider(arguments):
    assert lookup_of() is not None
    assert lookup_of(**arguments) is None


def test_a_document_keyed_otherwise_than_by_dict_is_left_to_the_provider():
    class Units(dict):
        pass

    doc = document(Units(a=Data("s", "A")), target_locale="fr")
    assert lookup_of(doc=doc) is None


def test_the_line_pass_refuses_a_lookup_of_another_kind():
    from movra._movra_native import po_unit_ids, rewrite_po_text  # type: ignore[attr-defined]

    with pytest.raises(ValueError):
        rewrite_po_text('msgid "a"\n', True, True, _never, None, po_unit_ids())


def test_a_decoded_field_is_looked_up_by_its_text(tmp_path, monkeypatch):
    # Escapes, byte escapes and a field over several lines: decoded before the lookup.
    text = (
        'msgid "tab\\there"\nmsgstr ""\n\nmsgid ""\n"caf\\303"\n"\\251"\nmsgstr ""\n\n'
        'msgctxt "c\\"q"\nmsgid "x"\nmsgstr ""\n\nmsgid "a\\001"\nmsgstr ""\n'
    )
    ids = asked_ids(text)
    assert ids == ["tab\there", "café", 'c"q\x04x', "po-3"]
    out = regenerate(tmp_path, monkeypatch, text, whole(ids), native=True)
    assert out == regenerate(tmp_path, monkeypatch, text, whole(ids), native=False)
    assert out[0].count(b'msgstr "') == 4 and b'msgstr ""' not in out[0]  # type: ignore[union-attr]


PLACEHOLDERS = HEADER + "".join(
    f'#, python-format\nmsgid "%(count)d file {i} {{name}} %s"\n'
    f'msgid_plural "%(count)d files {i}"\nmsgstr[0] ""\nmsgstr[1] ""\nmsgstr[2] ""\n\n'
    f'msgid "<b>bold {i}</b> %d"\nmsgstr ""\n\n'
    for i in range(6)
)
TRANSLATIONS = [
    lambda data: "Перевод " + data.source,
    lambda data: "no placeholders",
    lambda data: None,
    lambda data: data.source.replace("file", "Datei"),
]


@pytest.mark.parametrize("resolve", [True, False], ids=["resolved", "literal"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_tagged_units_read_as_the_projection_reads_them(resolve, streamed, tmp_path, monkeypatch):
    source = tmp_path / "in.po"
    source.write_text(PLACEHOLDERS, encoding="utf-8")

    def translated(pairs):
        for index, (key, data) in enumerate(pairs):
            text = TRANSLATIONS[index % len(TRANSLATIONS)](data)
            if text is not None:
                data.targets["fr"] = TargetData(text=text)
            yield key, data

    def make():
        if streamed:
            items = translated(movra.stream.po(source, "en", "fr", include_tags=True).items)
            return StreamingStructure("en", "fr", items), lambda: None
        doc = movra.parse.po(source, "en", "fr", progress=False, include_tags=True)
        doc.data.update(dict(translated(list(doc.data.items()))))
        assert any(data.tags is not None for data in doc.data.values())
        return doc, lambda: None

    def regenerate_with(native: bool) -> bytes | tuple[str, str]:
        with monkeypatch.context() as patch:
            if not native:
                patch.setattr(_PoRewriter, "native_lookup", lambda self: None)
            out = tmp_path / "out.po"
            doc, _record = make()
            try:
                regen.regen_po(doc, source, out, resolve_placeholders=resolve)
            except ValueError as error:
                return type(error).__name__, str(error)
            return out.read_bytes()

    expected = regenerate_with(False)
    assert regenerate_with(True) == expected


@pytest.mark.parametrize("document_bytes", [0, 1, 1 << 20, (1 << 64) - 1])
def test_the_pass_registry_numbers_alike_whatever_the_document_size(document_bytes):
    from movra._movra_native import po_unit_id, po_unit_ids  # type: ignore[attr-defined]

    # Small budgets: the disk tier answers from the fifth id on.
    ids = po_unit_ids(4, 64, document_bytes=document_bytes)
    asked = ["a", "a", "a#2", "b", "a", "c", "a#2", "d", "e", "a"]
    got = [po_unit_id(ids, preferred) for preferred in asked]
    assert got == ["a", "a#2", "a#2#2", "b", "a#3", "c", "a#2#3", "d", "e", "a#4"]


def _numbered(asked: list[str]) -> list[str]:
    """The ids a pass takes: the preferred one when free, else its first free "#n"."""
    counters: dict[str, int] = {}
    out = []
    for preferred in asked:
        taken = preferred
        while taken in counters:
            suffix = counters[preferred]
            counters[preferred] = suffix + 1
            taken = f"{preferred}#{suffix}"
        counters[taken] = 2
        out.append(taken)
    return out


@pytest.mark.parametrize(
    ("entries", "size"), [(1 << 20, 1 << 30), (40, 1 << 20), (1 << 20, 300), (4, 64)]
)
def test_the_pass_registry_numbers_repeats_as_the_model(entries, size):
    import random

    from movra._movra_native import po_unit_id, po_unit_ids  # type: ignore[attr-defined]

    rng = random.Random(entries ^ size)
    # Few names, so that repeats, their suffixed ids and ids that look suffixed meet.
    names = ["a", "b", "a#2", "a#3", "b#2", "a#2#2", "é", ""]
    asked = [rng.choice(names) for _ in range(600)]
    ids = po_unit_ids(entries, size)
    got = [po_unit_id(ids, preferred) for preferred in asked]
    assert got == _numbered(asked)
    # An id taken as given is the very str given; a subclass gets an exact str.
    fresh = "".join(["new", "-id"])
    assert po_unit_id(ids, fresh) is fresh

    class Text(str):
        pass

    taken = po_unit_id(ids, Text("other"))
    assert type(taken) is str and taken == "other"


def test_the_pass_registry_refuses_a_negative_document_size():
    from movra._movra_native import po_unit_ids  # type: ignore[attr-defined]

    with pytest.raises((OverflowError, ValueError)):
        po_unit_ids(document_bytes=-1)


def test_the_pass_registry_stays_bounded_for_a_document_smaller_than_its_catalogue(
    tmp_path, monkeypatch
):
    import movra._movra_native as native

    # The catalogue's ids fill the table: a document of two units read against many
    # entries keeps the registry's own bound, one read from it may keep it all resident.
    body = "".join(f'msgid "m{i}"\nmsgstr ""\n\n' for i in range(200000))
    big = tmp_path / "big.po"
    big.write_text(HEADER + body, encoding="utf-8")
    small = tmp_path / "small.po"
    small.write_text(HEADER + 'msgid "m1"\nmsgstr ""\n\nmsgid "m2"\nmsgstr ""\n', encoding="utf-8")
    made = []
    ids = native.po_unit_ids
    monkeypatch.setattr(
        native, "po_unit_ids", lambda **kw: made.append(kw["document_bytes"]) or ids(**kw)
    )
    for source in (small, big):
        doc = movra.parse.po(str(source), "en", "fr", progress=False)
        regen.regen_po(doc, big, tmp_path / "out.po", resolve_placeholders=False)

    # What the registry keeps resident for a given size: twice it, 8 MiB at least.
    def resident(size: int) -> int:
        return max(2 * size, 8 << 20)

    assert resident(made[0]) == 8 << 20 < resident(big.stat().st_size)
    assert made[1] == big.stat().st_size


# Texts of every storage width, ASCII among them; tagged ones go through the projection.
WIDE_TARGETS = ["plain", "café é", "世界 と", "\U0001f600 astral", "mixé 世 \U0001f600"]


@pytest.mark.parametrize("tagged", [False, True], ids=["untagged", "tagged"])
@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_the_texts_read_keep_no_utf8_copy(tagged, streamed, tmp_path, monkeypatch):
    catalogue = HEADER + "".join(f'msgid "m{i}"\nmsgstr ""\n\n' for i in range(len(WIDE_TARGETS)))
    read: list[str] = []

    def make():
        units = {
            f"m{i}": Data(
                f"m{i}", tags=Tags() if tagged else None, targets={"fr": TargetData(text=text)}
            )
            for i, text in enumerate(WIDE_TARGETS)
        }
        read.extend(data.targets["fr"].text for data in units.values())
        if streamed:
            return StreamingStructure("en", "fr", Items(list(units.items()))), lambda: None
        return document(units, target_locale="fr"), lambda: None

    expected = regenerate(tmp_path, monkeypatch, catalogue, make, native=False)
    read.clear()
    assert regenerate(tmp_path, monkeypatch, catalogue, make, native=True) == expected
    # A text with a UTF-8 copy kept in it is larger than the same text made afresh.
    assert [sys.getsizeof(text) for text in read] == [
        sys.getsizeof(text.encode().decode()) for text in read
    ]
    for text in WIDE_TARGETS:
        assert f'msgstr "{text}"'.encode() in expected[0]


@pytest.mark.parametrize("streamed", [False, True], ids=["whole", "streamed"])
def test_a_lone_surrogate_fails_alike(streamed, tmp_path, monkeypatch):
    catalogue = HEADER + 'msgid "m"\nmsgstr ""\n\n'

    def make():
        units = {"m": Data("m", targets={"fr": TargetData(text="a\ud800é")})}
        if streamed:
            return StreamingStructure("en", "fr", Items(list(units.items()))), lambda: None
        return document(units, target_locale="fr"), lambda: None

    expected = regenerate(tmp_path, monkeypatch, catalogue, make, native=False)
    assert expected[0][0] == "UnicodeEncodeError"
    assert regenerate(tmp_path, monkeypatch, catalogue, make, native=True) == expected
