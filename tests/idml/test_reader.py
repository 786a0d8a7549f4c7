"""The IDML reader: stories in name order, one unit per paragraph with text, styled runs as tags."""

from __future__ import annotations

import asyncio
import hashlib
import os

import pytest
from lxml import etree

from movra.data.structure import CodePart, Meta, TextPart, TranslationStatus
from movra.data.tag_types import TieData, TieType
from movra.parsers.idml import IdmlExtractor, extraction
from tests.idml._packages import (
    DECLARATION,
    NO_STYLE,
    one_story,
    para,
    read_units,
    run,
    sources,
    story,
    table,
    write_idml,
)

BOLD = "CharacterStyle/Bold"


# (paragraph markup of one story, {unit id: source})
SOURCES = [
    pytest.param([para(run("  Hello  "))], {"Story_u1:p0": "Hello"}, id="trimmed"),
    pytest.param(
        [para(run(None, inner="<Br/>")), para(run("next"))],
        {"Story_u1:p0": "next"},
        id="blank-break-takes-no-number",
    ),
    pytest.param([para(), para(run(""))], {}, id="no-run-or-no-text"),
    pytest.param(
        [para(run("line1"), run("x", BOLD))],
        {"Story_u1:p0": "line1x"},
        id="two-runs",
    ),
    pytest.param(
        [
            para(
                "<CharacterStyleRange><Content>line1</Content><Br/><Content>line2</Content></CharacterStyleRange>"
            )
        ],
        {"Story_u1:p0": "line1\nline2"},
        id="break-between-contents",
    ),
    pytest.param(
        [para(run("end", inner="<Br/>"))], {"Story_u1:p0": "end"}, id="trailing-break-trimmed"
    ),
    pytest.param(
        [para("<CharacterStyleRange><Content>abc<?ACE 7?>def</Content></CharacterStyleRange>")],
        {"Story_u1:p0": "abc"},
        id="text-after-a-pi-not-collected",
    ),
    pytest.param(
        [
            para(
                "<CharacterStyleRange><HyperlinkTextSource><Content>link</Content>"
                "</HyperlinkTextSource></CharacterStyleRange>"
            )
        ],
        {"Story_u1:p0": "link"},
        id="content-deeper-in-a-run",
    ),
    pytest.param([para(run("a\tb"))], {"Story_u1:p0": "a\tb"}, id="tab-kept"),
    pytest.param(
        [para("<Wrapper>" + run("hidden") + "</Wrapper>")], {}, id="wrapped-in-another-element"
    ),
    pytest.param(
        [
            para(
                "<XMLElement MarkupTag='XMLTag/a'><XMLElement>"
                + run("tagged")
                + "</XMLElement></XMLElement>"
            )
        ],
        {"Story_u1:p0": "tagged"},
        id="runs-inside-structure-tags",
    ),
    pytest.param(
        [para("<!-- note -->", "<?pi x?>", run("ok"))],
        {"Story_u1:p0": "ok"},
        id="comment-and-pi-children",
    ),
    pytest.param(
        [
            para(
                run("outer ", inner=table(para(run("cell one")), para(run("cell two")))),
                run("tail"),
            )
        ],
        {"Story_u1:p0": "cell one", "Story_u1:p1": "cell two", "Story_u1:p2": "outer tail"},
        id="table-cells-first-and-not-again",
    ),
    pytest.param(
        [para(run("\u00a0\u3000 x \u2029"))], {"Story_u1:p0": "x"}, id="unicode-white-space"
    ),
]


@pytest.mark.parametrize(("paragraphs", "expected"), SOURCES)
def test_paragraph_sources(tmp_path, paragraphs, expected):
    assert sources(one_story(tmp_path / "p.idml", *paragraphs)) == expected


def test_stories_are_read_in_name_order_and_numbered_each_from_zero(tmp_path):
    path = write_idml(
        tmp_path / "p.idml",
        {
            "Stories/Story_b.xml": story(para(run("b0")), para(run("b1"))),
            "Stories/Story_a.xml": story(para(run("a0"))),
            "Stories/Story_u10.xml": story(para(run("ten"))),
            "Stories/Story_u9.xml": story(para(run("nine"))),
            "Spreads/Spread_1.xml": story(para(run("not a story"))),
        },
    )
    assert list(sources(path).items()) == [
        ("Story_a:p0", "a0"),
        ("Story_b:p0", "b0"),
        ("Story_b:p1", "b1"),
        ("Story_u10:p0", "ten"),
        ("Story_u9:p0", "nine"),
    ]


def test_a_unit_carries_its_story_its_source_fingerprint_and_nothing_else(tmp_path):
    path = one_story(tmp_path / "p.idml", para(run("Hello", BOLD)))
    ((key, data),) = read_units(path).items()
    assert key == "Story_u1:p0"
    assert data.source == "Hello" and data.tags is None  # one run never has tags
    digest = hashlib.sha256(path.read_bytes()).hexdigest()
    assert data.extensions == {
        "story": "Stories/Story_u1.xml",
        "input_format": "idml",
        "source_fingerprint": "sha256:" + digest,
    }
    assert data.meta == Meta() and data.status is TranslationStatus.UNKNOWN
    assert (data.target, data.targets, data.plural, data.comments) == (None, {}, None, [])


def tie(number: int, kind: TieType, style: str | None) -> TieData:
    return TieData(
        id=f"t{number}",
        type=kind,
        attributes={} if style is None else {"style": style},
        position=number,
        order=number,
        pair_id=f"pair{number // 2}",
        original_name="CharacterStyleRange",
    )


def test_styled_runs_become_tag_pairs(tmp_path):
    path = one_story(
        tmp_path / "p.idml",
        para(
            run(" Hello ", None),
            run("world", BOLD),
            run("", "CharacterStyle/Skipped"),
            run(" ", "CharacterStyle/I"),
            run("end\u00a0", NO_STYLE, inner="<Br/>"),
        ),
    )
    data = read_units(path)["Story_u1:p0"]
    assert data.source == "Hello world end"
    # The parts spell the trimmed source, so that its codes can be placed in it.
    assert data.tags.source_parts == [
        TextPart("Hello "),
        CodePart("t0"),
        TextPart("world"),
        CodePart("t1"),
        CodePart("t2"),
        TextPart(" "),
        CodePart("t3"),
        TextPart("end"),
    ]
    assert data.tags.source_tag_map == {
        "t0": tie(0, TieType.CUSTOM_OPEN, BOLD),
        "t1": tie(1, TieType.CUSTOM_CLOSE, None),
        "t2": tie(2, TieType.CUSTOM_OPEN, "CharacterStyle/I"),
        "t3": tie(3, TieType.CUSTOM_CLOSE, None),
    }
    assert data.tags.target_tag_map == {} and data.tags.target_parts == []


def test_unstyled_runs_give_no_tags(tmp_path):
    path = one_story(tmp_path / "p.idml", para(run(" a", None), run("b ", NO_STYLE), run("c", "")))
    data = read_units(path)["Story_u1:p0"]
    assert (data.source, data.tags) == ("ab c", None)


def test_languages_are_set_at_the_first_pull(tmp_path):
    path = str(one_story(tmp_path / "p.idml", para(run("x"))))
    reader = IdmlExtractor(path, "de_DE", "fr-CA")
    assert reader.extensions == {"input_format": "idml", "source_file": path, "source_idml": path}
    units = reader.extract()
    assert (reader.source_language, reader.target_language) == (None, None)
    next(units)
    assert (reader.source_language, reader.target_language) == ("de", "fr")
    for target in (None, ""):
        other = IdmlExtractor(path, "", target)
        list(other._extract())
        assert (other.source_language, other.target_language) == (None, None)


def test_every_256th_paragraph_is_released_with_its_earlier_siblings(tmp_path, monkeypatch):
    path = one_story(tmp_path / "p.idml", *[para(run(f"p{i}")) for i in range(600)])
    released = []
    real = extraction.clear_element

    def recording(element):
        released.append(element.getparent().index(element))
        real(element)

    monkeypatch.setattr(extraction, "clear_element", recording)
    # The parser's walk, which reads the stories the compiled walk leaves:
    monkeypatch.setattr(extraction, "_native_walk", None)
    units = sources(path)
    assert len(units) == 600 and units["Story_u1:p599"] == "p599"
    # The 256th has 255 emptied siblings before it; the 512th has the 256th and 255 more.
    assert released == [255, 256]


def open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="needs /proc")
def test_closing_early_leaves_nothing_open(tmp_path):
    path = write_idml(
        tmp_path / "p.idml",
        {f"Stories/Story_{c}.xml": story(para(run(c)), para(run(c + c))) for c in "ab"},
    )
    before = open_descriptors()
    units = IdmlExtractor(str(path)).extract()
    assert next(units)[0] == "Story_a:p0"
    assert open_descriptors() > before
    units.close()
    assert open_descriptors() == before


def test_two_sequences_of_one_reader_are_independent(tmp_path):
    path = one_story(tmp_path / "p.idml", para(run("a")), para(run("b")))
    reader = IdmlExtractor(str(path))
    first, second = reader._extract(), reader._extract()
    assert next(first)[1].source == "a"
    assert [data.source for _, data in second] == ["a", "b"]
    assert next(first)[1].source == "b"


LAUGHS = "".join(f'<!ENTITY {chr(98 + k)} "{("&" + chr(97 + k) + ";") * 10}">' for k in range(9))


@pytest.mark.parametrize(
    ("content", "error", "message"),
    [
        pytest.param(
            story(para(run("a"), "<Content>"), prolog=DECLARATION + "\n\n\n"),
            etree.XMLSyntaxError,
            r"story Stories/Story_u1\.xml: .*line 4",
            id="malformed",
        ),
        pytest.param(
            story(para(run("&e;")), para(run("b"))),
            etree.XMLSyntaxError,
            "story Stories/Story_u1.xml: ",
            id="undeclared-entity",
        ),
        pytest.param(
            story(para(run("&e;Text")), para(run("b")), prolog='<!DOCTYPE s [<!ENTITY e "X">]>'),
            ValueError,
            "story Stories/Story_u1.xml has a document type declaration",
            id="internal-entity",
        ),
        pytest.param(
            story(para(run("a")), prolog='<!-- c --><?pi x?> <!DOCTYPE s SYSTEM "s.dtd">'),
            ValueError,
            "story Stories/Story_u1.xml has a document type declaration",
            id="external-subset-after-comment",
        ),
        pytest.param(
            story(para(run("&j;")), prolog=f'<!DOCTYPE x [<!ENTITY a "aaaaaaaaaa">{LAUGHS}]>'),
            ValueError,
            "story Stories/Story_u1.xml has a document type declaration",
            id="billion-laughs",
        ),
        pytest.param(
            story(para(run("a")), prolog='<!DOCTYPE s [<!ENTITY e "x">]>').encode("utf-16"),
            ValueError,
            "story Stories/Story_u1.xml has a document type declaration",
            id="utf-16",
        ),
    ],
)
@pytest.mark.parametrize("walked", [True, False], ids=["held", "streamed"])
def test_story_xml_faults_name_the_package_and_story(
    tmp_path, monkeypatch, content, error, message, walked
):
    path = write_idml(tmp_path / "p.idml", {"Stories/Story_u1.xml": content})
    if not walked:
        # A story past the whole-walk bound is parsed as it is decompressed.
        monkeypatch.setattr(extraction, "_MAX_WALKED_STORY_BYTES", 0)
    with pytest.raises(error, match=f"^{path}: IDML {message}") as raised:
        sources(path)
    assert type(raised.value) is error


def test_files_that_are_no_packages(tmp_path):
    with pytest.raises(FileNotFoundError):
        sources(tmp_path / "missing.idml")
    (tmp_path / "text.idml").write_text("not a zip")
    with pytest.raises(ValueError, match="text.idml: IDML package cannot be read: File is not"):
        sources(tmp_path / "text.idml")
    reader = IdmlExtractor(str(tmp_path / "missing.idml"))
    reader.extract()  # nothing is opened before the first pull


def test_the_asynchronous_reader_yields_the_same_units(tmp_path):
    path = one_story(tmp_path / "p.idml", *[para(run(f"p{i}")) for i in range(300)])

    async def collect():
        async with IdmlExtractor(str(path)).extract_async() as bridge:
            return [(key, data.source) async for key, data in bridge]

    assert asyncio.run(collect()) == list(sources(path).items())


@pytest.mark.parametrize(
    "keywords",
    [{"include_tags": 1}, {"tag_syntax": "idml"}, {"runtime_placeholders": None}],
)
def test_projection_options_are_checked_at_the_call(tmp_path, keywords):
    reader = IdmlExtractor(str(tmp_path / "p.idml"))
    for call in (reader.extract, reader.extract_async):
        with pytest.raises(TypeError):
            call(**keywords)


def test_the_package_exports_only_the_reader():
    import movra.parsers.idml as package

    assert package.__all__ == ["IdmlExtractor"]
    assert package.IdmlExtractor is extraction.IdmlExtractor
    assert extraction.IDML_NSMAP == {"idPkg": extraction.IDML_NS}


@pytest.mark.parametrize("module", ["movra.parsers.idml", "movra.exporters.idml"])
def test_each_module_imports_first_in_a_fresh_interpreter(module):
    import subprocess
    import sys
    from pathlib import Path

    src = Path(__file__).resolve().parents[2] / "src"
    code = (
        f"import {module}, sys\n"
        "assert 'movra._movra_native' not in sys.modules\n"
        f"print(sorted({module}.__all__))\n"
    )
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(src)},
        timeout=60,
        check=False,
    )
    assert result.returncode == 0, result.stderr
    expected = (
        ["IdmlExtractor"]
        if module.startswith("movra.parsers")
        else ["export_idml", "export_idml_async"]
    )
    assert result.stdout.strip() == repr(expected)
