"""The minimal page written from units alone."""

from __future__ import annotations

import threading
from pathlib import Path

import pytest

from movra.data.structure import (
    BaseStructure,
    CodePart,
    Data,
    StreamingStructure,
    Tags,
    TargetData,
    TargetTags,
    TextPart,
)
from movra.data.tag_types import TieData, TieType
from movra.exporters import html as writer
from movra.exporters.html import export_html
from movra.io.atomic import AsyncExportCancelled


def streamed(units, target_locale="fr", source_locale="en") -> StreamingStructure:
    return StreamingStructure(
        source_locale=source_locale, target_locale=target_locale, items=iter(units)
    )


def written(path: Path, units, **kwargs) -> str:
    export_html(streamed(units, **kwargs), path)
    return path.read_bytes().decode("utf-8")


def body_of(text: str) -> list[str]:
    lines = text.split("\n")
    return lines[lines.index("<body>") + 1 : lines.index("</body>")]


def test_the_ten_line_document(tmp_path):
    units = [
        (
            "html:meta.description:0",
            Data(source="Hello page", target="Bonjour", extensions={"meta_name": "description"}),
        ),
        ("html:p:1", Data(source="Hello")),
    ]
    assert written(tmp_path / "out.html", units) == (
        "<!DOCTYPE html>\n"
        '<html lang="fr">\n'
        "<head>\n"
        '<meta charset="utf-8">\n'
        '<meta name="description" content="Bonjour">\n'
        "</head>\n"
        "<body>\n"
        "<p>Hello</p>\n"
        "</body>\n"
        "</html>"
    )


def test_the_eight_line_empty_document(tmp_path):
    assert written(tmp_path / "out.html", [], target_locale=None, source_locale="") == (
        '<!DOCTYPE html>\n<html lang="">\n<head>\n<meta charset="utf-8">\n'
        "</head>\n<body>\n</body>\n</html>"
    )


@pytest.mark.parametrize(
    ("target_locale", "source_locale", "lang"),
    [
        ("de", "en", "de"),
        ("", "en", "en"),
        (None, "en", "en"),
        (None, "", ""),
        ('a"b', "", "a&quot;b"),
    ],
)
def test_the_document_language(tmp_path, target_locale, source_locale, lang):
    text = written(
        tmp_path / "o.html", [], target_locale=target_locale, source_locale=source_locale
    )
    assert text.split("\n")[1] == f'<html lang="{lang}">'


@pytest.mark.parametrize(
    ("key", "data", "line"),
    [
        ("greeting", Data(source="Hi"), "<p>Hi</p>"),
        ("html:h2:3", Data(source="Head"), "<h2>Head</h2>"),
        ("html:p:1", Data(source="x", target=""), "<p></p>"),
        ("html:li:1", Data(source='a & <b> "q"'), "<li>a &amp; &lt;b&gt; &quot;q&quot;</li>"),
        # Element names come from unit ids of any file: only the reader's block names count.
        ("html:img src=x onerror=alert(1):0", Data(source="x"), "<p>x</p>"),
        ("html:script:1", Data(source="alert(1)"), "<p>alert(1)</p>"),
        ("docx:body:p/0", Data(source="Word"), "<p>Word</p>"),
        ("html:H2:1", Data(source="x"), "<p>x</p>"),
        (
            "html:p:2",
            Data(
                source="s",
                target="t",
                tags=Tags(target_tag_map={"t0": TieData(id="t0", type=TieType.B_OPEN)}),
            ),
            "<p>t</p>",
        ),
    ],
)
def test_block_lines(tmp_path, key, data, line):
    assert body_of(written(tmp_path / "o.html", [(key, data)])) == [line]


def test_image_units_are_left_out_and_meta_ids_go_to_the_head(tmp_path):
    units = [
        ("html:img.alt:4", Data(source="Logo")),
        ("docs.meta.x", Data(source='a "&" <b>', extensions={"meta_name": 'n"<'})),
    ]
    text = written(tmp_path / "o.html", units)
    assert body_of(text) == []
    assert '<meta name="n&quot;&lt;" content="a &quot;&amp;&quot; &lt;b&gt;">' in text.split("\n")
    assert "Logo" not in text


def bold_tags(word: str, with_target: bool) -> Tags:
    def ties():
        return {
            "t0": TieData(id="t0", type=TieType.B_OPEN, pair_id="pair0", original_name="b"),
            "t1": TieData(id="t1", type=TieType.B_CLOSE, pair_id="pair0", original_name="b"),
        }

    return Tags(
        source_tag_map=ties(),
        target_tag_map=ties() if with_target else {},
        source_parts=[TextPart("Say "), CodePart("t0"), TextPart("hi"), CodePart("t1")],
        target_parts=[TextPart("Sag "), CodePart("t0"), TextPart(word), CodePart("t1")]
        if with_target
        else [],
    )


@pytest.mark.parametrize(
    ("data", "line"),
    [
        (Data(source="Say hi", tags=bold_tags("", False)), "<p>Say <b>hi</b></p>"),
        (
            Data(source="Say hi", target="Sag hallo", tags=bold_tags("hallo", True)),
            "<p>Sag <b>hallo</b></p>",
        ),
        (
            Data(source="Say hi", target="Sag <hallo>", tags=bold_tags("", False)),
            "<p>Sag &lt;hallo&gt;</p>",
        ),
    ],
)
def test_inline_codes_are_rebuilt_from_the_parts(tmp_path, data, line):
    assert body_of(written(tmp_path / "o.html", [("html:p:0", data)])) == [line]


def test_the_translation_of_the_selected_locale(tmp_path):
    document = BaseStructure(
        source_locale="en",
        target_locale="fr",
        data={
            "html:p:0": Data(
                source="Hello", targets={"fr": TargetData("Bonjour"), "de": TargetData("Hallo")}
            ),
            "html:p:1": Data(source="Bye", targets={"de": TargetData("Tschüss")}),
            "html:p:2": Data(
                source="Say hi",
                tags=bold_tags("", False),
                targets={
                    "fr": TargetData(
                        "Dis salut",
                        tags=TargetTags(
                            tag_map=bold_tags("salut", True).target_tag_map,
                            parts=[
                                TextPart("Dis "),
                                CodePart("t0"),
                                TextPart("salut"),
                                CodePart("t1"),
                            ],
                        ),
                    )
                },
            ),
        },
    )
    export_html(document, tmp_path / "o.html")
    assert body_of((tmp_path / "o.html").read_text(encoding="utf-8")) == [
        "<p>Bonjour</p>",
        "<p>Bye</p>",
        "<p>Dis <b>salut</b></p>",
    ]


@pytest.mark.parametrize(
    ("unit_id", "tag"),
    [("html:p:3", "p"), ("html:meta.description:0", "meta.description"), ("x", "p")],
)
def test_tag_from_id(unit_id, tag):
    assert writer._extract_tag_from_id(unit_id) == tag


def test_a_meta_name_that_is_not_text(tmp_path):
    units = iter([("html:meta.x:0", Data(source="x", extensions={"meta_name": 3}))])
    with pytest.raises(TypeError, match="meta_name"):
        export_html(streamed(units), tmp_path / "o.html")
    assert not (tmp_path / "o.html").exists()


def test_cancellation_in_the_unit_loop_keeps_the_old_file(tmp_path):
    out = tmp_path / "o.html"
    out.write_text("old", encoding="utf-8")
    flag = threading.Event()
    closed = []

    def units():
        try:
            yield "html:p:0", Data(source="a")
            flag.set()
            yield "html:p:1", Data(source="b")
        finally:
            closed.append(True)

    document = StreamingStructure(source_locale="en", target_locale="de", items=units())
    with pytest.raises(AsyncExportCancelled):
        writer._export_html(document, out, None, resolve_placeholders=True, cancellation=flag)
    assert out.read_text(encoding="utf-8") == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["o.html"]
    assert closed == [True]


def test_copy_text_reads_chunks_and_checks_the_flag():
    import io

    class Flag:
        calls = 0

        def is_set(self):
            self.calls += 1
            return False

    flag = Flag()
    out = io.StringIO()
    writer._copy_text(io.StringIO("x" * (writer._READ_CHUNK_BYTES + 5)), out, flag)
    assert len(out.getvalue()) == writer._READ_CHUNK_BYTES + 5 and flag.calls == 2
