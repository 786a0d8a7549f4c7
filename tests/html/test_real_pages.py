"""Real pages: read, translate every unit, rewrite, read again.

The committed pages come from the lxml documentation (see pages/README.md). The whole
`doc/html` set of an unpacked lxml source distribution is read when MOVRA_HTML_CORPUS
names its directory (`pip download --no-deps --no-binary :all: lxml` into build/).
"""

from __future__ import annotations

import os
import re
from pathlib import Path

import pytest

from movra import importers
from movra.data.structure import TargetData
from movra.exporters.html import export_html
from movra.parsers.html.extraction import HtmlExtractor

PAGES = sorted((Path(__file__).parent / "pages").glob("*.html"))
TOKEN = re.compile(r"(\{MOVRA_P\d+\})")


def translated(text: str) -> str:
    return "".join(part if TOKEN.fullmatch(part) else part.upper() for part in TOKEN.split(text))


def comparable(text: str) -> str:
    # The reader trims a unit's outer white space, also next to a code that opens it.
    return " ".join(TOKEN.sub(" ", text).split())


def round_trip(page: Path, tmp_path: Path) -> None:
    document = importers.import_html(str(page), "en", "de", progress=False)
    assert document.data
    for data in document.data.values():
        data.targets["de"] = TargetData(translated(data.source))
    output = tmp_path / page.name
    export_html(document, output, page)
    back = importers.import_html(str(output), progress=False)
    assert back.source_locale == "de"
    assert list(back.data) == list(document.data), page.name
    for key, data in document.data.items():
        assert comparable(back.data[key].source) == comparable(translated(data.source)), key


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_a_translated_page_reads_back_with_the_same_ids(page, tmp_path):
    round_trip(page, tmp_path)


@pytest.mark.parametrize("page", PAGES, ids=[p.name for p in PAGES])
def test_the_spool_path_and_the_direct_path_agree(page, monkeypatch):
    from movra.parsers.html import extraction

    direct = list(HtmlExtractor(str(page))._extract())
    monkeypatch.setattr(extraction, "_DIRECT_HANDOUT", False)
    monkeypatch.setattr(extraction, "_HELD_UNITS", 0)
    assert list(HtmlExtractor(str(page))._extract()) == direct


def corpus() -> list[Path]:
    root = os.environ.get("MOVRA_HTML_CORPUS")
    return sorted(Path(root).rglob("*.html")) if root else []


@pytest.mark.skipif(not corpus(), reason="MOVRA_HTML_CORPUS names no directory of pages")
def test_the_whole_corpus(tmp_path):
    for page in corpus():
        round_trip(page, tmp_path)


def python_documentation() -> list[Path]:
    # Debian's python3-doc package; a few pages of its library reference.
    pages = sorted(Path("/usr/share/doc").glob("python3*/html/library/*.html"))
    return pages[:: max(1, len(pages) // 5)][:5]


@pytest.mark.skipif(
    not python_documentation(),
    reason="the Python documentation (Debian python3-doc) is not installed",
)
@pytest.mark.parametrize(("writer", "suffix"), [("xliff", "xlf"), ("po", "po")])
def test_python_documentation_keeps_its_links_code_and_emphasis(tmp_path, writer, suffix):
    from lxml import html as lxml_html

    from movra import parse
    from movra.parse import write
    from tests.html.test_exchange_files import translate

    def counts(path: Path) -> tuple[int, int, int]:
        root = lxml_html.parse(str(path)).getroot()
        return (
            len(root.xpath("//body//a[@href]")),
            len(root.xpath("//body//code")),
            len(root.xpath("//body//em")),
        )

    for page in python_documentation():
        document = parse.html(str(page), target_locale="de", progress=False, include_tags=True)
        translate(document)
        exchange = tmp_path / f"{page.stem}.{suffix}"
        getattr(write, writer)(document, str(exchange))
        back = getattr(parse, writer)(str(exchange), progress=False, include_tags=True)
        output = tmp_path / page.name
        write.html(back, str(output), str(page))
        assert counts(output) == counts(page), page.name
