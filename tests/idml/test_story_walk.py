"""The compiled story walk against the parser's walk, which reads what it leaves.

Where the compiled walk settles a story it must give the units the parser's walk gives;
where the parser fails, the compiled walk must leave the story to it, so that the read
fails as the parser does.
"""

from __future__ import annotations

import random

import pytest

from movra.io.fingerprint import FINGERPRINT_KEY
from movra.parsers.idml import extraction
from tests.idml._packages import NO_STYLE, para, read_units, run, story, table, write_idml

BOLD = "CharacterStyle/Bold"
STORY = "Stories/Story_u1.xml"


def described(items) -> list[tuple[object, ...]]:
    """Every field of each unit, the tags' by their representation."""
    return [
        (
            key,
            data.source,
            data.target,
            dict(data.targets),
            data.status,
            repr(data.meta),
            dict(data.extensions),
            repr(data.tags),
        )
        for key, data in items
    ]


def parsed(data: bytes):
    """The units the parser's walk gives, or its error."""
    reader = extraction.IdmlExtractor("unused")
    try:
        runs = list(extraction._parsed_story_runs(data))
    except Exception as error:  # noqa: BLE001
        return (type(error), str(error))
    items = []
    for paragraph in runs:
        item = reader._extract_paragraph(paragraph, "Story_u1", STORY, len(items))
        if item is not None:
            item[1].extensions[FINGERPRINT_KEY] = "sha256:0"
            items.append(item)
    return described(items)


def compare(data: bytes):
    """The compiled walk's units, once checked against the parser's walk."""
    native = extraction._native_story_units(data, "Story_u1", STORY, "sha256:0")
    expected = parsed(data)
    if native is not None:
        native = described(native)
        assert native == expected
    else:
        # What it leaves is read by the parser: nothing to compare but that it exists.
        assert extraction._native_walk is not None
    return native, expected


SETTLED = {
    "runs and styles": story(para(run("Hello"), run(" bold", BOLD), run(" end"), run("x", None))),
    "breaks and nested runs": story(
        para(run(None, NO_STYLE, "<Br/><Content>a</Content><Br/><Content>b</Content><Br/>")),
        para(
            run(None, BOLD, "<Br><Content>in br</Content></Br><Foo><Content>in foo</Content></Foo>")
        ),
    ),
    "references and cdata": story(
        para(run("a&amp;b &lt;c&gt; &quot;&apos; &#233;&#x1F600; &#13;"), run("x", "R&amp;D")),
        para(run("<![CDATA[a<b>]]>c")),
    ),
    "text ends at a child node": story(para(run("a<!--c-->b"), run("c<?p x?>d"))),
    "line ends": story(para(run("a\r\nb\rc\n"), run("t", "S/\ta\nb\r\nc"))),
    "nested paragraphs": story(
        para(
            run("before ", NO_STYLE, table(para(run("in cell")), para(run("second")))),
            "<CharacterStyleRange><Content>x"
            + para(run("in content"))
            + "tail</Content></CharacterStyleRange>",
            "<XMLElement>" + run("deep", BOLD) + para(run("beside")) + "</XMLElement>",
            "<Properties>" + para(run("in properties")) + "</Properties>",
        )
    ),
    "no runs and blank runs": story(para("<Properties/>"), para(run("   ")), para(run("\u00a0"))),
    "trimming around codes": story(
        para(run(" \u3000"), run("  styled  ", BOLD), run(" tail \u2003")),
        para(run("\u2028"), run(" ", BOLD), run("x", BOLD), run("\u0085")),
        para(run("  one styled  ", BOLD)),
        para(run("x", BOLD), run("")),
        para(run("", BOLD), run(" plain ")),
        para(run("a", ""), run("b", None), run("c", BOLD), run("d", "CharacterStyle/It")),
    ),
    "prefixes": story(
        para(
            '<x:CharacterStyleRange xmlns:x="urn:x" AppliedCharacterStyle="S">'
            "<x:Content>ns</x:Content></x:CharacterStyleRange>"
        ),
        para(
            '<CharacterStyleRange xmlns="urn:d" xml:lang="de"><Content>d</Content></CharacterStyleRange>'
        ),
    ),
    "byte-order mark, no declaration": "\ufeff" + story(para(run("bom")), prolog=""),
    "the root a paragraph": para(run("root")),
    "prolog and epilog": "<!--a--><?p q?>\n" + story(para(run("x")), prolog="") + "\n<!--b-->\n",
}


@pytest.mark.parametrize("text", SETTLED.values(), ids=SETTLED.keys())
def test_the_compiled_walk_reads_what_the_parser_reads(text):
    native, _ = compare(text.encode())
    assert native is not None


BODY = para(run("ok"))
LEFT = {
    "malformed": [
        story(para("<CharacterStyleRange><Content>m</Contents></CharacterStyleRange>")),
        "<ParagraphStyleRange><CharacterStyleRange><Content>m</Content>",
        story(BODY) + "junk",
        story(BODY) + "<Other/>",
        story(para(run("a\x01b"))),
        story(para(run("a]]>b"))),
        story(BODY) + "<!-- a -- b -->",
        story(para('<CharacterStyleRange A="1" A="2"><Content>d</Content></CharacterStyleRange>')),
        story(para('<CharacterStyleRange A="1"B="2"><Content>d</Content></CharacterStyleRange>')),
        story(para('<CharacterStyleRange A="<"><Content>d</Content></CharacterStyleRange>')),
        story(para(run("a&foo;b"))),
        story(para(run("a&#0;b"))),
        story(para("<y:CharacterStyleRange><Content>u</Content></y:CharacterStyleRange>")),
        story(para(run("a"))) + '<?xml version="1.0"?>',
        "  " + story(BODY),
        "",
    ],
    "a document type, refused": [
        '<!DOCTYPE s [<!ENTITY e "EXP">]>' + story(para(run("a&e;b")), prolog=""),
    ],
    "within the parser's forms": [
        story(BODY, prolog='<?xml version="1.0" encoding="ISO-8859-1"?>'),
        story(para('<CharacterStyleRange xmlns=""><Content>e</Content></CharacterStyleRange>')),
        story(
            para(
                "<CharacterStyleRange><Contént>x</Contént><Content>y</Content></CharacterStyleRange>"
            )
        ),
    ],
    "past the walk's counts": [
        story(
            para(
                "<CharacterStyleRange "
                + " ".join(f'A{i}="{i}"' for i in range(200))
                + "><Content>many</Content></CharacterStyleRange>"
            )
        ),
        story(
            para(
                "<CharacterStyleRange "
                + " ".join(f'xmlns:p{i}="urn:p"' for i in range(100))
                + "><p7:Content>ns</p7:Content></CharacterStyleRange>"
            )
        ),
    ],
    "past the parser's limits": [
        story("<X>" * 300 + BODY + "</X>" * 300),
        story(para(run("h", "S" * 2_000_000))),
        story(para(run("w" * 11_000_000))),
        story(para("<" + "N" * 60000 + ">" + run("n") + "</" + "N" * 60000 + ">")),
    ],
}


@pytest.mark.parametrize(
    "text",
    [text for texts in LEFT.values() for text in texts],
    ids=[f"{kind}-{i}" for kind, texts in LEFT.items() for i in range(len(texts))],
)
def test_a_story_the_compiled_walk_does_not_settle_is_left_to_the_parser(text):
    native, expected = compare(text.encode("latin-1" if "ISO-8859-1" in text else "utf-8"))
    assert native is None
    if "ISO-8859-1" in text:
        assert not isinstance(expected, tuple)


@pytest.mark.parametrize(
    "data",
    [
        story(para(run("o\xff\xfek"))).encode("latin-1"),
        story(BODY, prolog='<?xml version="1.0" encoding="UTF-16"?>').encode("utf-16"),
    ],
    ids=["bad-utf-8", "utf-16"],
)
def test_bytes_outside_plain_utf8_are_left_to_the_parser(data):
    assert compare(data)[0] is None


def generated(rng: random.Random, depth: int) -> str:
    parts = []
    for _ in range(rng.randint(0, 4)):
        choice = rng.random()
        inner = ""
        if depth < 2 and choice < 0.15:
            inner = table(generated(rng, depth + 1))
        elif depth < 2 and choice < 0.25:
            inner = generated(rng, depth + 1) + "<Content>after</Content>"
        elif choice < 0.35:
            inner = "<Br/>"
        elif choice < 0.4:
            inner = "<!--c--><?pi p?>"
        style = rng.choice([None, NO_STYLE, BOLD, "CharacterStyle/Italic", ""])
        text = rng.choice(
            [None, "", " ", "word", " two\nwords ", "caf\u00e9 &amp; co", "a<!--x-->b"]
        )
        parts.append(run(text, style, inner))
        if choice > 0.85:
            parts.append("<XMLElement>" + run("x", BOLD) + generated(rng, 2) + "</XMLElement>")
    return para(*parts)


@pytest.mark.parametrize("seed", range(30))
def test_generated_stories(seed):
    rng = random.Random(seed)
    body = "".join(generated(rng, 0) for _ in range(rng.randint(1, 12)))
    native, _ = compare(story(body).encode())
    assert native is not None


@pytest.mark.parametrize("compiled", [True, False], ids=["compiled", "parser"])
def test_a_paragraph_nested_late_in_a_story_keeps_the_runs_before_it(
    tmp_path, monkeypatch, compiled
):
    # The parser's walk releases what lies before every 256th paragraph; a paragraph
    # nested after a run of the one around it must not take that run's text along.
    if not compiled:
        monkeypatch.setattr(extraction, "_native_walk", None)
    leading = [para(run(f"p{i}")) for i in range(255)]
    nested = para(
        "<XMLElement>" + run("outer ") + para(run("inner")) + run("end") + "</XMLElement>"
    )
    path = write_idml(tmp_path / "s.idml", {"Stories/Story_u1.xml": story(*leading, nested)})
    units = read_units(path)
    assert units["Story_u1:p255"].source == "inner"
    assert units["Story_u1:p256"].source == "outer end"


def test_a_story_too_large_to_hold_whole_is_read_as_it_is_decompressed(tmp_path, monkeypatch):
    # Held whole, a story and all its units take memory in proportion to its size.
    count = extraction._MAX_WALKED_STORY_BYTES // 200 + 1
    text = story(*(para(run(f"p{i}"), run(" styled", BOLD)) for i in range(count)))
    assert len(text) > extraction._MAX_WALKED_STORY_BYTES
    path = write_idml(
        tmp_path / "s.idml",
        {"Stories/Story_u1.xml": text, "Stories/Story_u2.xml": story(para(run("small")))},
    )
    decompressed = 0
    real_read = extraction._BoundedStoryReader.read

    def counting_read(self, size=-1):
        nonlocal decompressed
        chunk = real_read(self, size)
        decompressed += len(chunk)
        return chunk

    monkeypatch.setattr(extraction._BoundedStoryReader, "read", counting_read)
    items = extraction.IdmlExtractor(str(path))._extract()
    first = next(items)
    assert first[0] == "Story_u1:p0" and decompressed < len(text) // 2
    streamed = described([first, *items])
    assert len(streamed) == count + 1 and streamed[-1][:2] == ("Story_u2:p0", "small")
    # The same units as the story walked whole.
    monkeypatch.setattr(extraction, "_MAX_WALKED_STORY_BYTES", len(text))
    assert streamed == described(extraction.IdmlExtractor(str(path))._extract())


def test_the_parsers_walk_releases_the_paragraphs_read_inside_another(tmp_path, monkeypatch):
    # A long table cell is one paragraph's: its read paragraphs must go as on the story's
    # level, the runs of the paragraph around them stay.
    monkeypatch.setattr(extraction, "_native_walk", None)
    count = 3 * extraction._RELEASE_PERIOD
    cells = "".join(para(run(f"c{i}")) + ("<!--n-->" if i % 7 == 0 else "") for i in range(count))
    outer = para(
        run(None, NO_STYLE, f"<Content>a</Content><Br/><Table><Cell>{cells}</Cell></Table>"),
        run("b", BOLD),
    )
    path = write_idml(tmp_path / "s.idml", {"Stories/Story_u1.xml": story(outer)})
    held = []
    real_paragraphs = extraction._paragraphs

    def recording(element):
        held.append(sum(1 for _ in element.itersiblings(preceding=True)))
        return real_paragraphs(element)

    monkeypatch.setattr(extraction, "_paragraphs", recording)
    units = read_units(path)
    assert [units[f"Story_u1:p{i}"].source for i in range(count)] == [f"c{i}" for i in range(count)]
    assert units[f"Story_u1:p{count}"].source == "a\nb"
    assert max(held) <= 2 * extraction._RELEASE_PERIOD
