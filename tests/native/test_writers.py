"""Native TMX and XLIFF output of whole documents: exact bytes, target choice, ids, not-handled cases."""

from __future__ import annotations

import os
import re
from pathlib import Path
from types import SimpleNamespace
from typing import Any

import pytest

from movra._movra_native import (
    export_base_interchange,
    materialize_interchange,
    project_data_placeholders,
)
from movra.data.structure import (
    BaseStructure,
    Comment,
    Data,
    Meta,
    Plural,
    Tags,
    TargetData,
    TextPart,
    TranslationStatus,
)
from movra.exporters.tmx import export_tmx
from movra.exporters.xliff import export_xliff
from tests.native._host_layout import host_xliff

DECL = '<?xml version="1.0" encoding="UTF-8"?>'
XLIFF_OPEN = '<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'


def doc(data: dict[str, Data], **fields: Any) -> BaseStructure:
    fields.setdefault("source_locale", "en")
    fields.setdefault("target_locale", "de")
    return BaseStructure(data=data, **fields)


TMX_HEADER_ATTRS = (
    'creationtool="movra" creationtoolversion="0.1" segtype="sentence" o-tmf="movra" '
    'adminlang="en" srclang="en" datatype="text"'
)


def tmx_doc(units: list[str], header: str = f"<header {TMX_HEADER_ATTRS}/>") -> str:
    """The Python TMX writer's layout: declaration, two-space indents, one tu per entry."""
    body = "".join("\n    " + unit for unit in units)
    return (
        f"<?xml version='1.0' encoding='UTF-8'?>\n<tmx version=\"1.4\">\n  {header}\n  <body>"
        f"{body}\n  </body>\n</tmx>\n"
    )


def tmx_unit(attrs: str, *children: str) -> str:
    inner = "".join("\n      " + child for child in children)
    return f"<tu{attrs}>{inner}\n    </tu>"


def tmx_tuv(lang: str, seg: str) -> str:
    return f'<tuv xml:lang="{lang}">\n        {seg}\n      </tuv>'


def python_tmx(document: BaseStructure, tmp_path: Path) -> str:
    path = tmp_path / "python.tmx"
    export_tmx(document, path)
    return read(path)


def xliff_doc(
    body: str,
    file_attrs: str = 'source-language="en" target-language="de"',
    datatype: str = "plaintext",
) -> str:
    """Whole units are laid out as the Python writer lays them out."""
    return host_xliff(body, f'original="movra" datatype="{datatype}" {file_attrs}')


def python_xliff(document: BaseStructure, tmp_path: Path) -> str:
    path = tmp_path / "python.xlf"
    export_xliff(document, path)
    return read(path)


def loose_doc(**fields: Any) -> SimpleNamespace:
    """A document-shaped object whose fields skip the record's type checks."""
    values: dict[str, Any] = {
        "source_locale": "en",
        "target_locale": "de",
        "data": {},
        "target_locales": (),
        "format_version": "0.1",
        "export_origin": "",
        "export_timestamp": "",
        "source_language": None,
        "target_language": None,
        "target_languages": (),
        "extensions": {},
    }
    values.update(fields)
    return SimpleNamespace(**values)


def export(document: BaseStructure, tmp_path: Path, fmt: str) -> tuple[int | None, Path]:
    path = tmp_path / f"out.{fmt}"
    return export_base_interchange(document, str(path), fmt), path


def read(path: Path) -> str:
    return path.read_bytes().decode()


def trans_unit_ids(text: str) -> list[str]:
    return re.findall(r'<trans-unit id="([^"]*)"', text)


ESCAPED_INPUT = "a<b & \"c\" 'd'>\t\n\r"
# A raw CR would read back as LF, and raw TAB, LF, CR in an attribute as spaces.
ESCAPED_OUTPUT = "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;\t\n&#13;"
ESCAPED_ATTRIBUTE = "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;&#9;&#10;&#13;"
# The TMX writer escapes as the Python writer does: no quotes in text, no apostrophes.
TMX_ESCAPED_OUTPUT = "a&lt;b &amp; \"c\" 'd'&gt;\t\n&#13;"
TMX_ESCAPED_ATTRIBUTE = "a&lt;b &amp; &quot;c&quot; 'd'&gt;&#9;&#10;&#13;"
# XLIFF as the Python writer escapes it: quotes stay in text, apostrophes everywhere.
XLIFF_ESCAPED_OUTPUT = "a&lt;b &amp; \"c\" 'd'&gt;\t\n&#13;"
XLIFF_ESCAPED_ATTRIBUTE = "a&lt;b &amp; &quot;c&quot; 'd'&gt;&#9;&#10;&#13;"


class TestTmx:
    def test_header_defaults_and_escaping(self, tmp_path: Path) -> None:
        data = {
            "k": Data(
                source=ESCAPED_INPUT,
                target="Hallo",
                status=TranslationStatus.TRANSLATED,
                extensions={"unit_id": ESCAPED_INPUT},
            )
        }
        count, path = export(doc(data), tmp_path, "tmx")
        assert count == 1
        expected = tmx_doc(
            [
                tmx_unit(
                    f' tuid="{TMX_ESCAPED_ATTRIBUTE}"',
                    '<prop type="x-status">translated</prop>',
                    tmx_tuv("en", f"<seg>{TMX_ESCAPED_OUTPUT}</seg>"),
                    tmx_tuv("de", "<seg>Hallo</seg>"),
                )
            ]
        )
        assert read(path) == expected == python_tmx(doc(data), tmp_path)

    def test_header_extensions_and_properties_in_their_order(self, tmp_path: Path) -> None:
        extensions = {
            "property.b": "2",
            "tool_name": "tool",
            "property.a": "1",
            "tool_version": "",
            "segmentation": "paragraph",
            "translation_memory_format": "tmf",
            "property.ab": "3",
            "admin_locale": "fr",
            "data_type": "html",
            "property.": "empty",
            "other": "ignored",
        }
        document = doc({}, extensions=extensions, export_timestamp="20240101T000000Z")
        count, path = export(document, tmp_path, "tmx")
        assert count == 0
        header = (
            '<header creationtool="tool" creationtoolversion="" segtype="paragraph" o-tmf="tmf" '
            'adminlang="fr" srclang="en" datatype="html" creationdate="20240101T000000Z">'
            '\n    <prop type="b">2</prop>\n    <prop type="a">1</prop>'
            '\n    <prop type="ab">3</prop>\n    <prop type="">empty</prop>\n  </header>'
        )
        assert read(path) == tmx_doc([], header) == python_tmx(document, tmp_path)

    def test_units_status_ids_and_targets(self, tmp_path: Path) -> None:
        data = {
            "plain": Data(source="One"),
            "no-tuid": Data(source="", extensions={"unit_id": ""}),
            "variants": Data(
                source="Two",
                targets={
                    "fr": TargetData(text="Deux"),
                    "it": TargetData(text=""),
                    "es": TargetData(text=None),
                },
                status=TranslationStatus.APPROVED,
            ),
        }
        count, path = export(doc(data), tmp_path, "tmx")
        assert count == 3
        expected = tmx_doc(
            [
                tmx_unit(' tuid="plain"', tmx_tuv("en", "<seg>One</seg>")),
                tmx_unit("", tmx_tuv("en", "<seg></seg>")),
                tmx_unit(
                    ' tuid="variants"',
                    '<prop type="x-status">approved</prop>',
                    tmx_tuv("en", "<seg>Two</seg>"),
                    tmx_tuv("fr", "<seg>Deux</seg>"),
                    tmx_tuv("it", "<seg></seg>"),
                ),
            ]
        )
        assert read(path) == expected == python_tmx(doc(data), tmp_path)

    def test_own_target_without_target_locale_is_not_handled(self, tmp_path: Path) -> None:
        # The host writer refuses such a target with its own message.
        data = {
            "first": Data(source="A", targets={"fr": TargetData(text="B")}),
            "second": Data(source="C", target="D", status=TranslationStatus.NEW),
        }
        path = tmp_path / "out.tmx"
        assert export_base_interchange(doc(data, target_locale=None), str(path), "tmx") is None

    @pytest.mark.parametrize(
        ("unit", "target_locale"),
        [
            pytest.param(
                Data(source="A", targets={"EN": TargetData(text="B")}),
                None,
                id="target-in-source-locale",
            ),
            pytest.param(
                Data(source="A", target="B", targets={"de_DE": TargetData(text="C")}),
                "de-de",
                id="own-target-and-target-of-its-locale",
            ),
            pytest.param(
                Data(source="A", targets={"fr": TargetData(text="B"), "FR": TargetData(text="C")}),
                None,
                id="two-targets-of-one-locale",
            ),
        ],
    )
    def test_two_texts_of_one_language_as_the_host_writes_them(
        self, tmp_path: Path, unit: Data, target_locale: str | None
    ) -> None:
        # One <tuv> per text, as the Python writer writes them.
        document = doc({"first": Data(source="x"), "u": unit}, target_locale=target_locale)
        count, path = export(document, tmp_path, "tmx")
        assert count == 2
        assert read(path) == python_tmx(document, tmp_path)

    def test_text_past_buffer_size_follows_buffered_bytes(self, tmp_path: Path) -> None:
        big = "x" * 70000 + "<" + "y" * 65536
        data = {"a": Data(source="small"), "b": Data(source=big), "c": Data(source="z" * 65536)}
        count, path = export(doc(data, target_locale=None), tmp_path, "tmx")
        assert count == 3
        assert read(path) == tmx_doc(
            [
                tmx_unit(' tuid="a"', tmx_tuv("en", "<seg>small</seg>")),
                tmx_unit(' tuid="b"', tmx_tuv("en", f"<seg>{'x' * 70000}&lt;{'y' * 65536}</seg>")),
                tmx_unit(' tuid="c"', tmx_tuv("en", f"<seg>{'z' * 65536}</seg>")),
            ]
        )


STATES = [
    ("new", ' state="new"'),
    ("draft", ' state="needs-translation"'),
    ("translated", ' state="translated"'),
    ("reviewed", ' state="needs-review-l10n"'),
    ("approved", ' state="final"'),
    ("rejected", ' state="needs-translation"'),
    ("unknown", ""),
]


class TestXliff:
    @pytest.mark.parametrize(("status", "state"), STATES)
    def test_status_gives_state(self, tmp_path: Path, status: str, state: str) -> None:
        data = {"u": Data(source="S", target="", status=TranslationStatus(status))}
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == 1
        approved = ' approved="yes"' if status == "approved" else ""
        assert read(path) == xliff_doc(
            f'<trans-unit id="u"{approved}><source>S</source><target{state}></target></trans-unit>'
        )
        assert read(path) == python_xliff(doc(data), tmp_path)

    def test_escaping_space_and_datatype_of_first_unit(self, tmp_path: Path) -> None:
        data = {
            "u": Data(
                source=ESCAPED_INPUT,
                target=ESCAPED_INPUT,
                extensions={"data_type": "html", "space": "preserve", "unit_id": ESCAPED_INPUT},
            ),
            "v": Data(source="", extensions={"data_type": "xml", "space": ""}),
        }
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == 2
        assert read(path) == xliff_doc(
            f'<trans-unit id="{XLIFF_ESCAPED_ATTRIBUTE}" xml:space="preserve">'
            f"<source>{XLIFF_ESCAPED_OUTPUT}</source>"
            f"<target>{XLIFF_ESCAPED_OUTPUT}</target></trans-unit>"
            '<trans-unit id="v"><source></source></trans-unit>',
            datatype="html",
        )
        assert read(path) == python_xliff(doc(data), tmp_path)

    @pytest.mark.parametrize(
        ("targets", "status", "expected"),
        [
            pytest.param(
                {
                    "fr": TargetData(text="Bonjour", status=TranslationStatus.DRAFT),
                    "de": TargetData(text="Hallo", status=TranslationStatus.APPROVED),
                },
                TranslationStatus.NEW,
                '<target state="final">Hallo</target>',
                id="declared-locale-chosen",
            ),
            pytest.param(
                {"de": TargetData(text="Hallo")},
                TranslationStatus.REVIEWED,
                '<target state="needs-review-l10n">Hallo</target>',
                id="unknown-target-status-takes-unit-status",
            ),
            pytest.param(
                {"fr": TargetData(text="Bonjour", status=TranslationStatus.TRANSLATED)},
                TranslationStatus.UNKNOWN,
                "",
                id="other-locale-never-stands-in",
            ),
            pytest.param(
                {"de_DE": TargetData(text="Hallo")},
                TranslationStatus.UNKNOWN,
                "",
                id="other-spelling-not-chosen-by-key",
            ),
        ],
    )
    def test_target_choice(
        self, tmp_path: Path, targets: dict, status: TranslationStatus, expected: str
    ) -> None:
        data = {"u": Data(source="Hi", targets=targets, status=status)}
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == 1
        approved = ' approved="yes"' if 'state="final"' in expected else ""
        assert read(path) == xliff_doc(
            f'<trans-unit id="u"{approved}><source>Hi</source>{expected}</trans-unit>'
        )
        assert read(path) == python_xliff(doc(data), tmp_path)

    @pytest.mark.parametrize(
        ("locale", "key", "own"),
        [
            pytest.param("de-DE", "de_de", None, id="key-spelled-otherwise"),
            pytest.param("de-de", "de-DE", None, id="document-locale-lower-case"),
            pytest.param("de_DE", "de-DE", None, id="document-locale-underscore"),
            pytest.param("de-DE", "de_DE", "Own", id="chosen-over-own-target"),
        ],
    )
    def test_target_of_the_document_locale_in_any_spelling(
        self, tmp_path: Path, locale: str, key: str, own: str | None
    ) -> None:
        # The target and its status, whatever the spelling of either locale.
        target = TargetData(text="Hallo", status=TranslationStatus.APPROVED)
        data = {"u": Data(source="Hi", target=own, targets={key: target})}
        count, path = export(doc(data, target_locale=locale), tmp_path, "xliff")
        assert count == 1
        assert read(path) == xliff_doc(
            '<trans-unit id="u" approved="yes"><source>Hi</source>'
            '<target state="final">Hallo</target></trans-unit>',
            file_attrs=f'source-language="en" target-language="{locale}"',
        )
        back = materialize_interchange(str(path), "xliff", mode="text_status").data["u"]
        assert (back.target, back.status) == ("Hallo", TranslationStatus.APPROVED)

    @pytest.mark.parametrize("own", [None, "Own"])
    @pytest.mark.parametrize("locale", ["de-DE", "de_de", "de-de"])
    def test_of_two_targets_of_the_target_locale_one_is_chosen_as_the_python_writer_does(
        self, tmp_path: Path, locale: str, own: str | None
    ) -> None:
        # The one under the document's own spelling, else the first in any spelling.
        targets = {"de_DE": TargetData(text="A"), "de-de": TargetData(text="B")}
        data = {"u\t1": Data(source="Hi", target=own, targets=targets)}
        count, path = export(doc(data, target_locale=locale), tmp_path, "xliff")
        assert count == 1
        assert read(path) == python_xliff(doc(data, target_locale=locale), tmp_path)
        assert ("<target>B</target>" in read(path)) == (locale == "de-de")

    def test_office_document_without_target_locale(self, tmp_path: Path) -> None:
        data = {"u": Data(source="Hi")}
        document = doc(data, target_locale=None, extensions={"input_format": "pptx"})
        count, path = export(document, tmp_path, "xliff")
        assert count == 1
        assert read(path) == xliff_doc(
            '<trans-unit id="u"><source>Hi</source></trans-unit>', 'source-language="en"'
        )

    def test_ids_are_unique_and_never_empty(self, tmp_path: Path) -> None:
        data = {
            "a": Data(source="1", extensions={"unit_id": "x"}),
            "b": Data(source="2", extensions={"unit_id": "x"}),
            "x": Data(source="3"),
            "x#2": Data(source="4"),
            "c": Data(source="5", extensions={"unit_id": ""}),
            "": Data(source="6"),
            "e": Data(source="7", extensions={"unit_id": ""}),
            "f": Data(source="8", extensions={"unit_id": "c"}),
        }
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == 8
        assert trans_unit_ids(read(path)) == ["x", "b", "x#2", "x#2#2", "c", "#2", "e", "f"]

    def test_ids_stay_unique_past_the_in_memory_registry(self, tmp_path: Path) -> None:
        # Every even unit claims the next unit's key, so each odd unit needs a suffix.
        n = 20000
        data = {
            f"k{i}": Data(source="s", extensions={"unit_id": f"k{i + 1}"} if i % 2 == 0 else {})
            for i in range(n)
        }
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == n
        expected = [f"k{i + 1}" if i % 2 == 0 else f"k{i}#2" for i in range(n)]
        assert trans_unit_ids(read(path)) == expected


class TestRepresentable:
    def test_text_parts_that_spell_the_source(self, tmp_path: Path) -> None:
        unit = Data(source="Hello", tags=Tags(source_parts=[TextPart("He"), TextPart("llo")]))
        count, path = export(doc({"u": unit}), tmp_path, "xliff")
        assert count == 1
        assert "<source>Hello</source>" in read(path)
        count, path = export(doc({"u": unit}), tmp_path, "tmx")
        assert count == 1 and "<seg>Hello</seg>" in read(path)

    def test_placeholders_are_restored(self, tmp_path: Path) -> None:
        unit = project_data_placeholders(Data(source="Hi {name}, %s", target="Hallo {name}, %s"))
        assert unit.source != "Hi {name}, %s"
        count, path = export(doc({"u": unit}), tmp_path, "xliff")
        assert count == 1
        assert "<source>Hi {name}, %s</source>" in read(path)
        assert "<target>Hallo {name}, %s</target>" in read(path)
        count, path = export(doc({"u": unit}), tmp_path, "tmx")
        assert count == 1
        assert read(path) == python_tmx(doc({"u": unit}), tmp_path)

    @pytest.mark.parametrize("fmt", ["tmx", "xliff"])
    def test_projected_text_its_parts_do_not_spell(self, tmp_path: Path, fmt: str) -> None:
        # Such a text (one rendered in a tag syntax, say) is left to the exporter.
        unit = project_data_placeholders(Data(source="Hi {name}"))
        unit.source += "!"
        count, path = export(doc({"u": unit}), tmp_path, fmt)
        assert count is None and not path.exists()
        count, path = export(doc({"first": Data(source="first"), "u": unit}), tmp_path, fmt)
        assert count is None and ">first<" in read(path)

    def test_other_placeholder_failures_raise(self, tmp_path: Path) -> None:
        unit = project_data_placeholders(Data(source="Hi {name}"))
        (entry,) = unit.tags.source_tag_map.values()
        entry.attributes["movra.placeholder.sequence"] = "2"
        with pytest.raises(
            ValueError,
            match="^cannot write the translation unit 'u' to '.*': "
            "projected placeholder sequence expected ",
        ):
            export(doc({"u": unit}), tmp_path, "xliff")

    # The TMX writer writes whole units (tests/interchange/test_native_tmx_export.py);
    # of these it declines only text that is not XML (the XLIFF writer: below).
    @pytest.mark.parametrize(
        ("bad", "formats"),
        [pytest.param(Data(source="x\x08"), ("tmx",), id="source-not-xml")],
    )
    def test_unit_not_representable_after_earlier_units(
        self, tmp_path: Path, bad: Data, formats: tuple[str, ...]
    ) -> None:
        data = {"first": Data(source="first"), "bad": bad, "after": Data(source="after")}
        for fmt in formats:
            count, path = export(doc(data), tmp_path, fmt)
            assert count is None
            text = read(path)
            assert ">first<" in text and "after" not in text
    @pytest.mark.parametrize(
        "unit",
        [
            pytest.param(Data(source="x", plural=Plural(variant="one")), id="plural"),
            pytest.param(Data(source="x", comments=[Comment(context="note")]), id="comment"),
            pytest.param(Data(source="x", meta=Meta(usage_count=1)), id="meta"),
            pytest.param(Data(source="x", extensions={"property.x": "1"}), id="property-extension"),
            pytest.param(Data(source="x", extensions={"k": "\ufffe"}), id="extension-not-xml"),
            pytest.param(
                Data(source="x", targets={"de": TargetData(text="y", extensions={"a": "b"})}),
                id="target-extensions",
            ),
            pytest.param(
                Data(source="x", tags=Tags(source_parts=[TextPart("y")])), id="parts-differ"
            ),
        ],
    )
    def test_units_the_xliff_writer_holds_as_the_python_writer_does(
        self, tmp_path: Path, unit: Data
    ) -> None:
        # What XLIFF does not carry (plural data, meta, other extensions) is left out by both.
        data = {"first": Data(source="first"), "unit": unit, "after": Data(source="after")}
        count, path = export(doc(data), tmp_path, "xliff")
        assert count == 3
        assert read(path) == python_xliff(doc(data), tmp_path)

    def test_unit_not_xml_after_earlier_units_in_xliff(self, tmp_path: Path) -> None:
        data = {"first": Data(source="first"), "bad": Data("x\x08"), "after": Data("after")}
        count, path = export(doc(data), tmp_path, "xliff")
        assert count is None
        text = read(path)
        assert ">first<" in text and "after" not in text

    def test_property_prefix_alone_is_representable(self, tmp_path: Path) -> None:
        count, _ = export(
            doc({"u": Data(source="x", extensions={"property": "1"})}), tmp_path, "tmx"
        )
        assert count == 1


class TestNotHandledOrRefused:
    @pytest.mark.parametrize(
        ("fields", "formats"),
        [
            # TMX writes "und" for no source locale and each target under its locale;
            # XLIFF splits a document of several target locales into one file each.
            pytest.param({"source_locale": ""}, ("xliff",), id="no-source-locale"),
            pytest.param({"export_origin": "\x01"}, ("tmx", "xliff"), id="header-not-xml"),
            pytest.param(
                {"extensions": {"\ufffe": ""}}, ("tmx", "xliff"), id="extension-key-not-xml"
            ),
        ],
    )
    def test_none_before_the_file_exists(
        self, tmp_path: Path, fields: dict, formats: tuple
    ) -> None:
        for fmt in formats:
            count, path = export(doc({"u": Data(source="x")}, **fields), tmp_path, fmt)
            assert count is None
            assert not path.exists()

    @pytest.mark.parametrize(
        "fields",
        [
            pytest.param({"target_locales": ("de", "fr")}, id="two-target-locales"),
            pytest.param({"target_locale": None}, id="xliff-without-target"),
            pytest.param(
                {"target_locale": None, "extensions": {"input_format": "DOCX"}},
                id="any-input-without-target",
            ),
            pytest.param(
                {
                    "target_locale": None,
                    "target_locales": ("de",),
                    "extensions": {"input_format": "docx"},
                },
                id="office-with-target-locales",
            ),
        ],
    )
    def test_xliff_documents_written_as_the_python_writer_writes_them(
        self, tmp_path: Path, fields: dict
    ) -> None:
        data = {"u": Data(source="x", target="y")}
        count, path = export(doc(data, **fields), tmp_path, "xliff")
        assert count == 1
        assert read(path) == python_xliff(doc(data, **fields), tmp_path)

    def test_xliff_without_target_locale_is_split_per_locale(self, tmp_path: Path) -> None:
        # One file per locale of the translations, each with every unit.
        data = {
            "a": Data(source="x", targets={"de": TargetData("x-de")}),
            "b": Data(source="y", targets={"fr": TargetData("y-fr"), "de": TargetData("y-de")}),
        }
        count, path = export(doc(data, target_locale=None), tmp_path, "xliff")
        assert count == 4
        assert read(path).count("<file ") == 2
        assert read(path) == python_xliff(doc(data, target_locale=None), tmp_path)

    def test_data_type_not_xml(self, tmp_path: Path) -> None:
        document = doc({"u": Data(source="x", extensions={"data_type": "a\x02"})})
        count, path = export(document, tmp_path, "xliff")
        assert count is None and not path.exists()

    def test_header_checks_pass_with_xml_text(self, tmp_path: Path) -> None:
        document = doc({}, export_origin="tab\tok \U00010000", source_language="\x01")
        assert export(document, tmp_path, "tmx")[0] == 0

    def test_empty_document_without_target_locale_in_tmx(self, tmp_path: Path) -> None:
        count, path = export(doc({}, target_locale=None), tmp_path, "tmx")
        assert count == 0
        assert read(path) == tmx_doc([])

    @pytest.mark.parametrize(
        ("call", "error", "message"),
        [
            pytest.param(
                lambda d, p: export_base_interchange(d, p, "XLIFF"),
                ValueError,
                "format_name must be 'tmx' or 'xliff', got \"XLIFF\"",
                id="format-case",
            ),
            pytest.param(
                lambda d, p: export_base_interchange(d, Path(p), "tmx"),
                TypeError,
                "'PosixPath' object is not an instance of 'str'",
                id="path-like",
            ),
            pytest.param(
                lambda d, p: export_base_interchange(loose_doc(export_origin=None), p, "tmx"),
                TypeError,
                "'None' is not an instance of 'str'",
                id="origin-none",
            ),
            pytest.param(
                lambda d, p: export_base_interchange(loose_doc(data=[("a", Data("x"))]), p, "tmx"),
                ValueError,
                "BaseStructure.data must be a dict",
                id="data-not-dict",
            ),
            pytest.param(
                lambda d, p: export_base_interchange(loose_doc(extensions=[("a", "b")]), p, "tmx"),
                ValueError,
                "extensions must be a dict",
                id="extensions-not-dict",
            ),
            pytest.param(
                lambda d, p: export_base_interchange(loose_doc(data={1: Data("x")}), p, "tmx"),
                TypeError,
                "'int' object is not an instance of 'str'",
                id="key-not-str",
            ),
        ],
    )
    def test_errors(self, tmp_path: Path, call: Any, error: type, message: str) -> None:
        with pytest.raises(error) as info:
            call(doc({}), str(tmp_path / "out"))
        assert str(info.value) == message

    def test_target_cannot_be_created(self, tmp_path: Path) -> None:
        with pytest.raises(OSError) as info:
            export_base_interchange(doc({}), str(tmp_path / "missing" / "out.tmx"), "tmx")
        assert type(info.value) is OSError
        assert str(info.value).endswith("(os error 2)")


DEV_FULL = Path("/dev/full")


@pytest.mark.skipif(not DEV_FULL.exists(), reason="needs /dev/full")
@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
@pytest.mark.parametrize("size", [1, 70000], ids=["at-finish", "mid-document"])
def test_write_failure_raises_oserror(fmt: str, size: int) -> None:
    document = doc({"u": Data(source="x" * size), "v": Data(source="y")})
    with pytest.raises(OSError, match=r"\(os error 28\)$"):
        export_base_interchange(document, str(DEV_FULL), fmt)


def test_data_changed_during_the_walk(tmp_path: Path) -> None:
    data: dict[str, Any] = {}

    class Growing:
        """Unit-shaped object whose source, when read, adds a unit to the document."""

        def __getattr__(self, name: str) -> Any:
            if name == "source":
                data["late"] = Data(source="late")
                return "x"
            return getattr(Data(source="x"), name)

    data["u"] = Growing()
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        export_base_interchange(doc(data), str(tmp_path / "out.tmx"), "tmx")


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_target_is_created_with_the_usual_permissions(tmp_path: Path, fmt: str) -> None:
    old = os.umask(0o027)
    try:
        count, path = export(doc({"u": Data(source="x")}), tmp_path, fmt)
    finally:
        os.umask(old)
    assert count == 1
    assert path.stat().st_mode & 0o777 == 0o640
