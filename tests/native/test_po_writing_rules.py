"""What the native PO writers and PO-derived TMX output keep: translations under a target
language, forms past nplurals, long strings, references, translations read as sources, and
units a PO file cannot hold."""

from __future__ import annotations

import re
from pathlib import Path

import pytest
from lxml import etree

import movra
import movra.stream
from movra._movra_native import (
    convert_interchange,
    export_base_po,
    export_base_po_interchange,
    materialize_po,
)
from movra.data.structure import BaseStructure, Data, TargetData
from movra.parsers.interchange import convert_native_path
from tests.native._po import HEADER, read_units, write

FIXTURES = Path(__file__).resolve().parents[1] / "po" / "fixtures"
ALLAUTH_HR = FIXTURES / "django-allauth" / "hr" / "django.po"
NO_TARGET = "PO catalogue has translations but no target language; give a target locale"
LIMIT = 1048576


def tuv_languages(path: Path) -> set[str]:
    root = etree.fromstring(path.read_bytes())
    return {tuv.get("{http://www.w3.org/XML/1998/namespace}lang") for tuv in root.iter("tuv")}


def po_entries(path: str) -> list[tuple]:
    """(id, source, target, plural index) of every unit, read back natively."""
    return [
        (key, data.source, data.target, data.extensions.get("gettext_index"))
        for key, data in read_units(path)
    ]


# ---- TMX needs a target language -------------------------------------------------------------


def test_tmx_translations_go_under_the_stored_language(tmp_path: Path) -> None:
    path = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: hr\\n"\n\nmsgid "a"\nmsgstr "b"\n')
    document = materialize_po(path)
    document.target_locale, document.target_locales = None, ()
    target = tmp_path / "out.tmx"
    assert export_base_po_interchange(document, str(target), "tmx") == 1
    assert tuv_languages(target) == {"und", "hr"}


@pytest.mark.parametrize("road", ["export", "convert", "public-export", "public-stream"])
def test_tmx_refuses_translations_without_a_target_language(tmp_path: Path, road: str) -> None:
    source = str(ALLAUTH_HR)  # "Language: " is empty
    target = tmp_path / "out.tmx"
    # The library's writers and conversions name the file they write.
    named = "" if road == "export" else f"{re.escape(str(target))}: "
    with pytest.raises(ValueError, match=f"^{named}{NO_TARGET}$"):
        if road == "export":
            export_base_po_interchange(materialize_po(source), str(target), "tmx")
        elif road == "convert":
            convert_native_path(source, target, "po", "tmx", mode="gettext")
        elif road == "public-export":
            movra.parse.po(source, progress=False).export.tmx(str(target))
        else:
            movra.stream.po(source).export.tmx(str(target))
    assert not target.exists()


def test_tmx_with_a_target_locale_keeps_every_translation(tmp_path: Path) -> None:
    target = tmp_path / "out.tmx"
    count = convert_interchange(str(ALLAUTH_HR), str(target), "po", "tmx", None, "hr", "gettext")
    document = materialize_po(str(ALLAUTH_HR), None, "hr")
    translated = sum(1 for data in document.data.values() if data.target)
    root = etree.fromstring(target.read_bytes())
    assert count == len(document.data)
    assert sum(1 for tu in root.iter("tu") if len(tu.findall("tuv")) == 2) == translated > 300


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_templates_and_xliff_need_no_target_language(tmp_path: Path, output: str) -> None:
    template = write(tmp_path, 'msgid "a"\nmsgstr ""\n', "messages.pot")
    assert convert_interchange(template, str(tmp_path / "t"), "po", output, mode="auto") == 1
    if output == "xliff":
        source = str(ALLAUTH_HR)
        assert convert_interchange(source, str(tmp_path / "x"), "po", "xliff", mode="gettext")


def test_header_comments_outside_xml_are_refused_before_the_file(tmp_path: Path) -> None:
    document = BaseStructure(
        "en",
        "de",
        {"a": Data("a")},
        ("de",),
        extensions={"input_format": "po", "po_header_flags": "fuzzy\nbad\x04"},
    )
    target = tmp_path / "out.xlf"
    with pytest.raises(ValueError, match="^PO header comment contains U\\+0004, which is not"):
        export_base_po_interchange(document, str(target), "xliff")
    assert not target.exists()


# ---- PO writers --------------------------------------------------------------------------------


def round_trip(tmp_path: Path, path: str, **kwargs: object) -> str:
    target = tmp_path / "out.po"
    export_base_po(materialize_po(path, **kwargs), str(target))  # type: ignore[arg-type]
    return str(target)


def test_forms_past_nplurals_survive_po_to_po(tmp_path: Path) -> None:
    source = str(FIXTURES / "django-admin" / "es" / "djangojs.po")
    before = po_entries(source)
    assert any(index == "2" for *_, index in before)
    assert po_entries(round_trip(tmp_path, source)) == before


def test_translations_read_as_sources_are_written_back(tmp_path: Path) -> None:
    body = (
        'msgid "a"\nmsgstr "x"\n\nmsgid "b"\nmsgstr ""\n\nmsgid "OK"\nmsgstr "OK"\n\n'
        'msgid "c"\nmsgid_plural "cs"\nmsgstr[0] "y"\nmsgstr[1] ""\nmsgstr[2] "z"\n'
    )
    source = write(tmp_path, HEADER + body)
    written = round_trip(tmp_path, source, mode="target_as_source")
    assert po_entries(written) == po_entries(source)


def test_a_catalogue_without_plural_forms_is_written_without_one(tmp_path: Path) -> None:
    body = 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n'
    source = write(tmp_path, 'msgid ""\nmsgstr ""\n"Language: fr\\n"\n\n' + body)
    written = Path(round_trip(tmp_path, source))
    text = written.read_text(encoding="utf-8")
    assert "Plural-Forms" not in text
    assert text.endswith(body + "\n")


@pytest.mark.parametrize(
    ("references", "written"),
    [
        ("a,b.c:3", "a,b.c:3"),
        ("a.c:1, b.c:2 c.c", "a.c:1 b.c:2 c.c"),
        ("x.c:1,  y.c", "x.c:1 y.c"),
    ],
)
def test_references_split_at_white_space(tmp_path: Path, references: str, written: str) -> None:
    document = BaseStructure("en", "de", {"a": Data("a", extensions={"references": references})})
    target = tmp_path / "out.po"
    export_base_po(document, str(target))
    assert f"#: {written}\n" in target.read_text(encoding="utf-8")
    tmx = (
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en"/><body>'
        f'<tu tuid="a"><prop type="x-po-references">{references}</prop>'
        '<tuv xml:lang="en"><seg>a</seg></tuv></tu></body></tmx>'
    )
    source = tmp_path / "in.tmx"
    source.write_text(tmx, encoding="utf-8")
    assert convert_interchange(str(source), str(target), "tmx", "po") == 1
    assert f"#: {written}\n" in target.read_text(encoding="utf-8")


def test_long_strings_continue_on_further_lines(tmp_path: Path) -> None:
    # Escapes around every possible cut: a line never ends inside one.
    long_text = ("é\n" + "a" * 1000 + '"') * 2200
    comment = "ü" * (LIMIT // 2 + 10)
    document = BaseStructure(
        "en",
        "de",
        {
            "long": Data("long", targets={"de": TargetData(long_text)}, comments=[]),
            "short": Data("short", targets={"de": TargetData("s" * (LIMIT - 10))}),
            "noted": Data("noted", extensions={"po_previous": 'msgid "' + "p" * LIMIT + '"'}),
        },
        ("de",),
    )
    document.data["noted"].comments.append(movra.data.structure.Comment(comment))
    target = tmp_path / "out.po"
    export_base_po(document, str(target))
    lines = target.read_bytes().split(b"\n")
    assert max(len(line) for line in lines) <= LIMIT
    assert b'msgstr "' + b"s" * (LIMIT - 10) + b'"' in lines
    units = dict(read_units(str(target)))
    assert units["long"].target == long_text
    assert units["short"].target == "s" * (LIMIT - 10)
    assert "".join(c.context for c in units["noted"].comments) == comment
    assert (
        units["noted"].extensions["po_previous"].replace("\n", "") == 'msgid "' + "p" * LIMIT + '"'
    )


def test_long_translations_from_tmx_read_back(tmp_path: Path) -> None:
    text = "x" * (2 * LIMIT)
    tmx = (
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en"/><body>'
        f'<tu tuid="a"><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="de"><seg>{text}</seg>'
        "</tuv></tu></body></tmx>"
    )
    source = tmp_path / "in.tmx"
    source.write_text(tmx, encoding="utf-8")
    target = tmp_path / "out.po"
    assert convert_interchange(str(source), str(target), "tmx", "po", "en", "de") == 1
    assert [data.target for _, data in read_units(str(target))] == [text]


@pytest.mark.parametrize("road", ["export", "convert"])
def test_an_empty_source_without_context(tmp_path: Path, road: str) -> None:
    target = tmp_path / "out.po"

    def run(translation: str) -> str:
        if road == "export":
            units = {"": Data("", targets={"de": TargetData(translation)}), "b": Data("b")}
            export_base_po(BaseStructure("en", "de", units, ("de",)), str(target))
        else:
            tmx = (
                '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en"/>'
                '<body><tu tuid="e"><tuv xml:lang="en"><seg></seg></tuv><tuv xml:lang="de">'
                f"<seg>{translation}</seg></tuv></tu>"
                '<tu tuid="b"><tuv xml:lang="en"><seg>b</seg></tuv></tu></body></tmx>'
            )
            source = tmp_path / "in.tmx"
            source.write_text(tmx, encoding="utf-8")
            convert_interchange(str(source), str(target), "tmx", "po", "en", "de")
        return target.read_text(encoding="utf-8")

    assert run("").count('msgid ""') == 1  # the header alone
    key = "" if road == "export" else "e"
    with pytest.raises(ValueError) as info:
        run("x")
    assert str(info.value) == "PO cannot hold a unit with an empty source and no context: " + key


@pytest.mark.parametrize("road", ["blocking", "async", "streamed"])
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_a_text_xml_cannot_hold_names_the_file_written(tmp_path: Path, fmt: str, road: str) -> None:
    import asyncio

    import movra.parse.write.async_ as write_async

    path = write(tmp_path, HEADER + 'msgid "a"\nmsgstr "x\\0y"\n')
    target = tmp_path / f"out.{fmt}"
    with pytest.raises(ValueError) as caught:
        if road == "blocking":
            getattr(movra.write, fmt)(movra.parse.po(path, "en", "fr", progress=False), target)
        elif road == "async":
            document = movra.parse.po(path, "en", "fr", progress=False)
            asyncio.run(getattr(write_async, fmt)(document, target))
        else:
            getattr(movra.write, fmt)(movra.stream.po(path, "en", "fr"), target)
    assert str(caught.value) == (
        f"{target}: PO msgstr contains U+0000, which is not permitted in XML 1.0"
        ' in the PO entry with msgid "a"'
    )
    assert not target.exists()
