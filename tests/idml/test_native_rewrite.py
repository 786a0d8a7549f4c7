"""The compiled story rewrite against the lxml one, byte for byte.

Where the compiled rewrite takes a story and its plans, the lxml rewrite must write the
same bytes and place every plan; where it declines (None), the lxml rewrite runs and
gives its own bytes or errors.
"""

from __future__ import annotations

import io
import random
import zipfile

import pytest
from lxml import etree

from movra.data.structure import CodePart, StreamingStructure, TextPart
from movra.exporters import idml
from movra.exporters.idml import _ReplacementPlan as Plan
from tests.idml._packages import NO_STYLE, REAL_PACKAGES, para, read_units, run, table

native = pytest.importorskip("movra._movra_native").idml_story_rewrite

BOLD = "CharacterStyle/Bold"
ITALIC = "CharacterStyle/Italic"
NS = idml._reader.IDML_NS


def row(plan: Plan) -> tuple[object, ...]:
    """The plan as the spool holds it."""
    return idml._plan_values(plan)


def lxml_outcome(data: bytes, rows: list[tuple[object, ...]]):
    plans = (
        Plan(index, text, idml._decode_range_texts(ranges), plain, idml._decode_pieces(pieces))
        for index, text, ranges, plain, pieces in rows
    )
    cursor = idml._PlanCursor(plans)
    target = io.BytesIO()
    try:
        idml._stream_rewrite_story(io.BytesIO(data), target, cursor, None)
    except (ValueError, etree.XMLSyntaxError) as error:
        return type(error), str(error)
    unplaced = cursor.unplaced()
    return target.getvalue(), None if unplaced is None else unplaced.paragraph_index


def compare(data: bytes, plans: list[Plan]) -> bool:
    """Whether the compiled rewrite took the story; where it did, it wrote the lxml bytes."""
    rows = [row(plan) for plan in plans]
    written = native(data, rows)
    if written is not None:
        assert (written, None) == lxml_outcome(data, rows)
    return written is not None


def story_of(body: str, *, root: str = f'idPkg:Story xmlns:idPkg="{NS}" DOMVersion="7.5"') -> bytes:
    name = root.split()[0]
    return (
        f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<{root}>{body}</{name}>\n'
    ).encode()


def tagged(index: int, pieces: tuple) -> Plan:
    ranges = {piece[0]: piece[1] for piece in pieces if piece[0] is not None}
    outside = "".join(piece[1] for piece in pieces if piece[0] is None) or None
    return Plan(index, "".join(piece[1] for piece in pieces), ranges, outside, pieces)


# Stories and plans the compiled rewrite must take, each a path of the run filling.
TAKEN = {
    "one run, one line": (
        story_of("<Story>" + para(run("Hello")) + "</Story>"),
        [Plan(0, "Hallo", None, None)],
    ),
    "line feeds onto the Br between texts, and new ones": (
        story_of(
            para(run("one", inner="<Br/>"), run("two", inner="<Br/><Content>three</Content>"))
        ),
        [Plan(0, "eins\nzwei\ndrei\nvier", None, None)],
    ),
    "fewer line feeds than Br": (
        story_of(
            para(
                run("a"),
                run(None, inner="<Br/>"),
                run("b", inner="<Br/><Content>c</Content><Br/><Content>d</Content>"),
            )
        ),
        [Plan(0, "x\ny", None, None)],
    ),
    "leading and trailing Br stay": (
        story_of(para(run(None, inner="<Br/>"), run("mid"), run(None, inner="<Br/><Br/>"))),
        [Plan(0, "mitte", None, None)],
    ),
    "a paragraph without Content gets one": (
        story_of(para(run(None), run(None, BOLD))),
        [],
    ),
    "styled ranges by number, reordered and one dropped": (
        story_of(para(run("plain "), run("bold", BOLD), run(" mid "), run("ital", ITALIC))),
        [tagged(0, ((ITALIC, "kursiv", 1), (None, " davor "), (BOLD, "fett", 0)))],
    ),
    "pieces without numbers, by style": (
        story_of(para(run("a "), run("b", BOLD), run(" c"))),
        [tagged(0, ((None, "x "), (BOLD, "y"), (None, " z\nw")))],
    ),
    "a piece of a style the paragraph lacks": (
        story_of(para(run("a "), run("b", BOLD))),
        [tagged(0, ((ITALIC, "other"), (None, "rest")))],
    ),
    "no pieces at all": (
        story_of(para(run("a "), run("b", BOLD))),
        [tagged(0, ())],
    ),
    "text outside the codes where no plain run stands gets a range of the plain formatting": (
        story_of(
            para(
                run("bold", BOLD),
                '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/$ID/[No character '
                'style]" FontStyle="Light"><Properties>\n<AppliedFont type="string">Minion'
                "</AppliedFont>\n</Properties>\n<Content> mid </Content></CharacterStyleRange>",
                run("ital", ITALIC),
            )
            + para(run("only", BOLD))
        ),
        [
            tagged(
                0, ((None, "davor "), (BOLD, "fett", 0), (ITALIC, "kursiv", 1), (None, " ende"))
            ),
            tagged(1, ((None, "vor "), (BOLD, "nur", 0), (ITALIC, "x"), (None, " nach"))),
        ],
    ),
    "ranges of one formatting given their own text keep it": (
        story_of(
            para(run(" "), run("Eug"), run("è"), run("ne", inner="<Br/>"), run("!", BOLD))
            + para(run("a"), run("b"), run(" c "))
        ),
        [tagged(0, ((None, "Eugène\n"), (BOLD, "!", 0))), Plan(1, "ab c", None, None)],
    ),
    "plain text of a coded unit": (
        story_of(para(run("a "), run("b", BOLD), run(" c"))),
        [Plan(0, "alles in einem", None, None)],
    ),
    "nested paragraphs, tables and structure": (
        story_of(
            "<Story>"
            + para(
                run("outer ", inner=table(para(run("cell one")), para(run("cell two")))),
                "<XMLElement>" + run("in structure", BOLD) + "</XMLElement>",
                run(" end"),
            )
            + "</Story>"
        ),
        [
            Plan(0, "Zelle 1", None, None),
            Plan(1, "Zelle 2\nzwei", None, None),
            tagged(2, ((None, "außen "), (BOLD, "Struktur", 0), (None, " Ende"))),
        ],
    ),
    "escapes, entities, references, CDATA and line ends": (
        story_of(
            '<Story a="x&#10;y&#9;z &quot;q&quot; &lt;&gt;&amp; \t\r\n">\r\n'
            + para(run("caf&#233; &amp; &lt;tag&gt; <![CDATA[<raw> & ]]>\r\nnext"))
            + "\r\n</Story>"
        ),
        [Plan(0, "a & b < c > d \" e ' f\rg é \U0001f600", None, None)],
    ),
    "comments and instructions in and around paragraphs": (
        story_of(
            "lead<!--a--> mid <?pi x?>"
            + para(run("first<?ACE 7?>after"), "<!--in para-->", run("second", BOLD))
            + " between <!--b--><?p  two  ?><?bare?>"
            + para(run("third"))
            + " trailing "
        ),
        [tagged(0, ((None, "eins"), (BOLD, "zwei", 0))), Plan(1, "drei", None, None)],
    ),
    "an empty root and root text": (story_of(""), []),
    "root attributes and declarations in another order": (
        (
            '<?xml version="1.0"?><Doc xmlns:b="urn:b" xmlns:a="urn:a" k="v&#9;w">'
            + para(run("x"))
            + "</Doc>"
        ).encode(),
        [Plan(0, "y", None, None)],
    ),
    "xml attributes below the root": (
        story_of('<Story xml:space="preserve">' + para(run(" x ")) + "</Story>"),
        [Plan(0, " y ", None, None)],
    ),
    "prolog and epilog kept before and after the root": (
        b'<?xml version="1.0"?>\n<!--before--><?pi before?>\n<Story>'
        + para(run("x")).encode()
        + b"</Story>\n<!--after-->\n",
        [Plan(0, "y", None, None)],
    ),
    "attributes as written, and those written otherwise": (
        story_of(
            "<Story>"
            + para(
                '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/B&amp;I" '
                'Size="12"><Content>a </Content></CharacterStyleRange>',
                f'<CharacterStyleRange AppliedCharacterStyle="{BOLD}" Mark="p>q" Quote=\'x"y\' '
                'Tab="a\tb"  Two="spaces"\nLine="next" Word="Grün"><Content>b</Content>'
                "</CharacterStyleRange>",
                "<CharacterStyleRange AppliedCharacterStyle='CharacterStyle/It&#97;lic' "
                'Ref="&lt;&#38;" After="plain"><Content> c</Content></CharacterStyleRange>',
            )
            + "</Story>"
        ),
        [
            tagged(
                0,
                (
                    (ITALIC, "kursiv"),
                    ("CharacterStyle/B&I", "fett kursiv"),
                    (BOLD, "fett", 0),
                ),
            )
        ],
    ),
    "white space only paragraphs are not numbered": (
        story_of(para(run("  ")) + para(run("real")) + para(run(None, inner="<Br/>"))),
        [Plan(0, "echt", None, None)],
    ),
}


@pytest.mark.parametrize("name", TAKEN)
def test_the_compiled_rewrite_writes_the_lxml_bytes(name):
    data, plans = TAKEN[name]
    assert compare(data, plans)


def test_every_plan_path_of_the_reference_stories():
    from tests.idml.test_rewrite_reference import STORIES, plans_for

    taken = 0
    for data in STORIES.values():
        for seed in range(3):
            plans = plans_for(60, seed)
            # Plans past the story's paragraphs are the lxml rewrite's to refuse.
            count = len(read_paragraph_numbers(data))
            taken += compare(data, [plan for plan in plans if plan.paragraph_index < count])
    assert taken


def read_paragraph_numbers(data: bytes) -> list[int]:
    from movra.parsers.idml.extraction import _native_story_units

    units = _native_story_units(data, "Story_u1", "Stories/Story_u1.xml", "")
    if units is None:
        return []
    return list(range(len(units)))


# Stories and plans the compiled rewrite must leave to lxml.
DECLINED = {
    "a plan past the story's paragraphs": (
        story_of(para(run("x"))),
        [Plan(0, "y", None, None), Plan(3, "z", None, None)],
    ),
    "a translation with a control character": (
        story_of(para(run("x"))),
        [Plan(0, "bad \x01", None, None)],
    ),
    "a translation with U+FFFE": (story_of(para(run("x"))), [Plan(0, "\ufffe", None, None)]),
    "a prefixed element below the root": (
        story_of('<x:Story xmlns:x="urn:x">' + para(run("x")) + "</x:Story>"),
        [Plan(0, "y", None, None)],
    ),
    "a default namespace": (
        story_of(para(run("x")), root='Story xmlns="urn:d"'),
        [Plan(0, "y", None, None)],
    ),
    "a declaration below the root": (
        story_of('<Story xmlns:q="urn:q">' + para(run("x")) + "</Story>"),
        [Plan(0, "y", None, None)],
    ),
    "a prefixed attribute on the root": (
        story_of(para(run("x")), root='Story xml:lang="en"'),
        [Plan(0, "y", None, None)],
    ),
    "two prefixes of one namespace": (
        story_of(para(run("x")), root='Story xmlns:a="urn:a" xmlns:b="urn:a"'),
        [Plan(0, "y", None, None)],
    ),
    "a paragraph as the root": (
        b"<ParagraphStyleRange>" + run("x").encode() + b"</ParagraphStyleRange>",
        [Plan(0, "y", None, None)],
    ),
    "an element inside a Content": (
        story_of(para(run("x<b>y</b>"))),
        [Plan(0, "y", None, None)],
    ),
    "an element inside a Br": (
        story_of(para(run("x", inner="<Br><Content>z</Content></Br>"))),
        [Plan(0, "y", None, None)],
    ),
    "an empty CDATA section": (
        story_of(para(run("x<![CDATA[]]>"))),
        [Plan(0, "y", None, None)],
    ),
    "a document type": (
        b"<!DOCTYPE Story><Story>" + para(run("x")).encode() + b"</Story>",
        [Plan(0, "y", None, None)],
    ),
    "malformed": (story_of("<Story><A></B></Story>"), []),
    "unclosed": (b"<Story>" + para(run("x")).encode(), []),
    "another encoding": (
        b'<?xml version="1.0" encoding="ISO-8859-1"?><Story>'
        + para(run("caf\xe9")).encode("latin-1")
        + b"</Story>",
        [Plan(0, "y", None, None)],
    ),
}


@pytest.mark.parametrize("name", DECLINED)
def test_the_compiled_rewrite_declines(name):
    data, plans = DECLINED[name]
    assert not compare(data, plans)


def packed(*texts: str) -> bytes:
    return b"".join(
        len(data).to_bytes(4, "little") + data
        for data in (text.encode("utf-8", "surrogatepass") for text in texts)
    )


@pytest.mark.parametrize(
    "spool_row",
    [
        (0, "y", packed("a", "b"), None, None),
        (0, "y", None, None, b""),
        (0, "y", '{"a":"b"}', None, b""),  # not packed
        (0, "y", b"", None, '[["a","b"]]'),
        (0, "y", packed("a"), None, b""),  # a style without its text
        (0, "y", b"", None, b"\x01" + packed("a")),  # a styled piece without its text
        (0, "y", b"", None, b"\x00\x02\x00\x00\x00b"),  # a text cut short
        (0, "y", b"", None, b"\x04" + packed("b")),  # unknown flags
        (0, "y", b"", None, b"\x03" + packed("a", "b") + (-1).to_bytes(8, "little", signed=True)),
        (0, "y", b"", None, b"\x03" + packed("a", "b") + b"\x01"),  # a number cut short
        (0, "y", b"", None, b"\x00" + packed("\ud83d")),  # a lone surrogate, passed through
        (0, "y", packed("\udc00", "b"), None, b""),
        (True, "y", None, None, None),
        (0, b"y", None, None, None),
    ],
)
def test_plans_read_otherwise_by_the_host_are_declined(spool_row):
    data = story_of(para(run("a "), run("b", BOLD)))
    assert native(data, [spool_row]) is None


def test_spool_plans_out_of_order_are_declined():
    data = story_of(para(run("a")) + para(run("b")))
    assert native(data, [(1, "y", None, None, None), (0, "x", None, None, None)]) is None


def test_pieces_as_the_spool_spells_them():
    data = story_of(para(run("a "), run("b", BOLD), run(" c")))
    pieces = ((None, 'q"\\/\n\t\b\f\x1f é'), (BOLD, "fett", 0))
    assert compare(data, [tagged(0, pieces)]) is False  # \b and \f are no XML characters
    pieces = ((None, 'q"\\/\n\t é \u2028'), (BOLD, "fett", 0))
    assert compare(data, [tagged(0, pieces)])


# ---- generated stories ---------------------------------------------------------

TEXTS = [
    None,
    "",
    " ",
    "word",
    " two words ",
    "caf\u00e9 &amp; co",
    "a&#10;b",
    "x\r\ny",
    "&lt;&gt;",
]
STYLES = [None, NO_STYLE, BOLD, ITALIC, ""]


def generated_paragraph(rng: random.Random, depth: int) -> str:
    parts = []
    for _ in range(rng.randint(0, 5)):
        choice = rng.random()
        inner = ""
        if depth < 2 and choice < 0.15:
            inner = table(generated_paragraph(rng, depth + 1), generated_paragraph(rng, depth + 1))
        elif choice < 0.35:
            inner = rng.choice(["<Br/>", "<Br/><Br/>", "<Content>more</Content><Br/>"])
        elif choice < 0.4:
            inner = "<!--c--><?pi p?>"
        elif choice < 0.45:
            inner = "\n\t"
        text = rng.choice(TEXTS)
        if text is not None and rng.random() < 0.2:
            text += rng.choice(["<?ACE 7?>", "<!--k-->tail", "<![CDATA[c&d]]>"])
        parts.append(run(text, rng.choice(STYLES), inner))
        if choice > 0.85:
            parts.append("<XMLElement>" + run(rng.choice(TEXTS[1:]), BOLD) + "</XMLElement>")
        if choice > 0.95 and depth < 2:
            parts.append(generated_paragraph(rng, depth + 1))
    return para(*parts) + rng.choice(["", "\n", "\t\n"])


def generated_story(rng: random.Random) -> bytes:
    children = []
    for _ in range(rng.randint(1, 4)):
        body = "".join(generated_paragraph(rng, 0) for _ in range(rng.randint(0, 8)))
        shape = rng.choice(["<Story>{}</Story>", "{}", "<XMLElement>{}</XMLElement>"])
        children.append(shape.format(body) + rng.choice(["", "\n", "<!--t-->", " tail "]))
    return story_of("".join(children))


TRANSLATIONS = ["", "T", " spaced ", "a\nb", "\n", "x\n\ny\n", 'ü & <ö> "q" \r', "\U0001f600"]


def generated_plans(rng: random.Random, data: bytes) -> list[Plan]:
    from movra.parsers.idml.extraction import _native_story_units

    units = _native_story_units(data, "Story_u1", "Stories/Story_u1.xml", "") or []
    plans = []
    for number, (_key, unit) in enumerate(units):
        if rng.random() < 0.2:
            continue
        text = rng.choice(TRANSLATIONS[1:]) + rng.choice(TRANSLATIONS)
        tags = unit.tags
        if tags is None or rng.random() < 0.2:
            plans.append(Plan(number, text, None, None))
            continue
        parts = list(tags.source_parts)
        codes = [part for part in parts if isinstance(part, CodePart)]
        pairs = [codes[i : i + 2] for i in range(0, len(codes), 2)]
        rng.shuffle(pairs)
        if pairs and rng.random() < 0.3:
            pairs.pop()
        target: list = [TextPart(rng.choice(TRANSLATIONS))]
        for pair in pairs:
            target += [pair[0], TextPart(rng.choice(TRANSLATIONS[1:])), pair[1]]
            target.append(TextPart(rng.choice(TRANSLATIONS)))
        tags.target_parts = target
        tags.target_tag_map = dict(tags.source_tag_map)
        unit.target = "".join(p.value for p in target if isinstance(p, TextPart)) or "T"
        plans.append(idml._replacement_plan(number, unit))
    return plans


@pytest.mark.parametrize("seed", range(60))
def test_generated_stories(seed):
    rng = random.Random(seed)
    taken = 0
    for _ in range(5):
        data = generated_story(rng)
        taken += compare(data, generated_plans(rng, data))
    assert taken


@pytest.mark.parametrize("package", REAL_PACKAGES, ids=lambda path: path.name)
def test_real_stories(package):
    seen = taken = 0
    rng = random.Random(7)
    with zipfile.ZipFile(package) as archive:
        for info in archive.infolist():
            if not idml._is_story(info.filename):
                continue
            data = archive.read(info)
            seen += 1
            taken += compare(data, generated_plans(rng, data))
    assert taken == seen
    assert read_units(package)


# ---- the writer with and without the compiled rewrite --------------------------


def exported(monkeypatch, package, output, compiled: bool) -> dict[str, bytes]:
    from movra.importers import import_idml

    monkeypatch.setattr(idml, "_native_rewriter", idml._UNLOADED if compiled else None)
    document = import_idml(str(package), "en", progress=False)
    for key, unit in document.data.items():
        unit.target = ("T\n" if len(key) % 2 else "T ") + unit.source
    idml.export_idml(document, output, package)
    with zipfile.ZipFile(output) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


@pytest.mark.parametrize(
    "package", [*REAL_PACKAGES, "generated"], ids=lambda p: getattr(p, "name", p)
)
def test_packages_written_with_and_without_the_compiled_rewrite(tmp_path, monkeypatch, package):
    from tests.idml._packages import write_idml

    if package == "generated":
        rng = random.Random(3)
        package = write_idml(
            tmp_path / "in.idml",
            {f"Stories/Story_u{i}.xml": generated_story(rng) for i in range(6)},
        )
    compiled = exported(monkeypatch, package, tmp_path / "compiled.idml", True)
    assert compiled == exported(monkeypatch, package, tmp_path / "lxml.idml", False)


def written_back(package, output, streamed: bool) -> dict[str, bytes]:
    from movra.importers import import_idml, stream_idml

    def translated(key, unit):
        unit.target = ("T\n" if len(key) % 2 else "T ") + unit.source
        return key, unit

    if streamed:
        source = stream_idml(str(package), "en")
        document = StreamingStructure(
            "en", None, (translated(*item) for item in source.items), extensions=source.extensions
        )
    else:
        document = import_idml(str(package), "en", progress=False)
        for key, unit in document.data.items():
            translated(key, unit)
    idml.export_idml(document, output, package)
    with zipfile.ZipFile(output) as archive:
        return {info.filename: archive.read(info) for info in archive.infolist()}


@pytest.mark.parametrize(
    "package", [*REAL_PACKAGES, "generated"], ids=lambda p: getattr(p, "name", p)
)
def test_packages_written_from_plans_held_spilled_and_streamed(tmp_path, monkeypatch, package):
    """The plans held in memory (their rows kept whole), spilled from the first (budget 0)
    or part way (a budget of a few rows), whole or streamed: the same package."""
    from movra.io import spool
    from tests.idml._packages import write_idml

    if package == "generated":
        rng = random.Random(5)
        package = write_idml(
            tmp_path / "in.idml",
            {f"Stories/Story_u{i}.xml": generated_story(rng) for i in range(6)},
        )
    held = written_back(package, tmp_path / "held.idml", False)
    per_locale = written_per_locale(package, tmp_path / "held")
    for budget, streamed in ((0, False), (600, False), (0, True), (600, True), (None, True)):
        if budget is not None:
            monkeypatch.setattr(spool, "SPOOL_MEMORY_BYTES", budget)
        assert written_back(package, tmp_path / "out.idml", streamed) == held, (budget, streamed)
        if not streamed:
            assert written_per_locale(package, tmp_path / f"out{budget}") == per_locale, budget
        monkeypatch.undo()


def written_per_locale(package, directory) -> dict[str, dict[str, bytes]]:
    """The packages of a document with a translation per locale, each of its own."""
    from movra.data.structure import BaseStructure, TargetData
    from movra.importers import import_idml

    document = import_idml(str(package), "en", progress=False)
    for key, unit in document.data.items():
        for locale in ("de", "fr"):
            unit.targets[locale] = TargetData(
                text=f"{locale}{len(key) % 3 * chr(10)} {unit.source}"
            )
    idml.export_idml(
        BaseStructure(
            "en", None, document.data, target_locales=("de", "fr"), extensions=document.extensions
        ),
        directory,
        package,
    )
    packages = {}
    for locale in ("de", "fr"):
        with zipfile.ZipFile(directory / f"{locale}.idml") as archive:
            packages[locale] = {info.filename: archive.read(info) for info in archive.infolist()}
    return packages
