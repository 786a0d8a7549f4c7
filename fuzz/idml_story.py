"""The compiled IDML story walk against the XML parser's walk of the same story.

Each input is a story member. Where the compiled walk settles it, the parser's walk
gives the same units and no error; a story the parser refuses
must be left to it.
"""

from __future__ import annotations

import copy
import sys
import zipfile
from pathlib import Path
from typing import Any

from _harness import Entry, Failure, main, seed_files

from movra.io.fingerprint import FINGERPRINT_KEY
from movra.parsers.idml import extraction
from movra.parsers.projection import ItemProjection
from movra.types.content import TagSyntax, UnsupportedTagPolicy

PLAIN = "CharacterStyle/$ID/[No character style]"
STORY = "Stories/Story_u1.xml"
SEEDS = [
    (
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        '<idPkg:Story xmlns:idPkg="http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging">'
        '<Story Self="u1"><ParagraphStyleRange>'
        f'<CharacterStyleRange AppliedCharacterStyle="{PLAIN}"><Content>a &amp; b</Content><Br/>'
        "<Content>c<!--x-->d</Content></CharacterStyleRange>"
        '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>caf\u00e9'
        "</Content><Table><Cell><ParagraphStyleRange><CharacterStyleRange><Content>cell</Content>"
        "</CharacterStyleRange></ParagraphStyleRange></Cell></Table></CharacterStyleRange>"
        "<XMLElement><CharacterStyleRange><Content><![CDATA[x<y]]>&#233;</Content>"
        "</CharacterStyleRange></XMLElement></ParagraphStyleRange></Story></idPkg:Story>\n"
    ).encode(),
]
TOKENS = [
    b"<ParagraphStyleRange>",
    b"</ParagraphStyleRange>",
    b'<CharacterStyleRange AppliedCharacterStyle="S">',
    b"</CharacterStyleRange>",
    b"<Content>",
    b"</Content>",
    b"<Br/>",
    b"<XMLElement>",
    b"</XMLElement>",
    b"<!DOCTYPE s>",
    b"&#13;",
    b"\r\n",
    b"<![CDATA[",
    b"]]>",
    b"xmlns:p='u'",
    b"\xc3",
    b" \xe3\x80\x80",
    b'AppliedCharacterStyle="CharacterStyle/$ID/[No character style]"',
]


def package_stories(limit: int = 1 << 15) -> list[bytes]:
    stories = []
    for path in seed_files("tests/data/idml/*.idml"):
        with zipfile.ZipFile(path) as package:
            for info in package.infolist():
                if extraction._is_story(info.filename):
                    stories.append(package.read(info)[:limit])
    return stories


def described(items) -> list[tuple[object, ...]]:  # type: ignore[no-untyped-def]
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


def check(data: bytes, path: Path) -> None:
    native = extraction._native_story_units(data, "Story_u1", STORY, "sha256:0")
    if native is None:
        return
    reader = extraction.IdmlExtractor(str(path))
    try:
        runs = list(extraction._parsed_story_runs(data))
    except Exception as error:  # noqa: BLE001
        raise Failure(f"compiled walk settled a story the parser refuses: {error}") from None
    items = []
    for paragraph in runs:
        item = reader._extract_paragraph(paragraph, "Story_u1", STORY, len(items))
        if item is not None:
            item[1].extensions[FINGERPRINT_KEY] = "sha256:0"
            items.append(item)
    if described(native) != described(items):
        raise Failure(f"compiled walk: {str(native)[:300]}\nparser's walk: {str(items)[:300]}")
    check_projection(data, native)


def check_projection(data: bytes, raw: list[tuple[str, Any]]) -> None:
    """The units the compiled walk projects are those the projection step gives, up
    to the first it leaves, which the step must then refuse or count past the limit."""
    walk = extraction._load_native_walk()
    for runtime, inline, syntaxes in PROJECTIONS:
        limit = 40
        result = walk(
            data, "Story_u1", STORY, "sha256:0", True, runtime, inline, syntaxes, limit, 0
        )
        projected, taken, counted = result
        step = ItemProjection(
            include_tags=False,
            tag_syntax=TagSyntax.NATIVE,
            native_syntax=TagSyntax.IDML,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
            runtime_placeholders=runtime,
            inline_placeholders=inline,
            placeholder_syntaxes=syntaxes,
            source_path="p.idml",
        )
        step.start()
        assert step.budget is not None
        step.budget.limit = limit
        expected = []
        for item in copy.deepcopy(raw):
            try:
                expected.append(step(item))
            except ValueError:
                break
        if described(projected[:taken]) != described(expected[:taken]) or (
            taken < len(expected) or described(projected[taken:]) != described(raw[taken:])
        ):
            raise Failure(f"compiled projection ({runtime}, {inline}, {syntaxes}) took {taken}")
        if taken and counted != sum(
            len(d.tags.source_tag_map) + len(d.tags.target_tag_map) if d.tags else 0
            for _, d in expected[:taken]
        ):
            raise Failure(f"compiled projection counted {counted}")


PROJECTIONS = [(True, True, None), (False, True, ["printf"]), (True, False, [])]


ENTRY = Entry("idml_story", SEEDS + package_stories(), check, ".xml", extra_tokens=TOKENS)

if __name__ == "__main__":
    sys.exit(main(ENTRY))
