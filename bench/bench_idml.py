"""Time and peak memory of the IDML reader and write-back beside a plain lxml walk and rewrite.

Input: generated IDML packages of S stories (default 1,000), each of 200 paragraphs: a
plain run, a styled run and a plain run ending in a line break, and every 50th
paragraph anchoring a table of two cells, each with a paragraph of its own. Each row
runs in its own child process, so that each has its own peak RSS:

  - lxml walk: each story parsed whole, every Content's text read (a baseline, without
    a ratio);
  - lxml walk, building units: each story parsed whole and the reader's units built from
    it: one `Data` a paragraph with its Content texts joined, a run of a style other than
    the plain one a code pair (`TieData` open and close, placeholder tokens in the
    source), a table cell's paragraphs units of their own, the story, input format and
    package fingerprint in the extensions; every field of every unit read (the peer of
    the reader);
  - reader: `IdmlExtractor(path).extract()` drained, every field of every unit read;
  - lxml rewrite: each story parsed whole, every Content set to "T " and its text,
    serialised into a new archive, every other member copied (the peer of the
    streamed write-back);
  - lxml in-memory rewrite: every story parsed and held at once, then every Content set
    to "T " and its text, serialised into a new archive beside the copied members (the
    peer of the in-memory write-back, which holds the whole document too);
  - read + write back: `stream_idml` piped into `export_idml` with every unit
    translated ("T " and its source); the time holds the read;
  - in-memory write-back: `import_idml` whole, every unit translated, `export_idml`;
  - read + write back, spilled: the streamed write-back with a spool budget of 0
    (`SPOOL_MEMORY_BYTES`), every plan row in the spool's database, as past the budget.

The spilled streamed write-back also runs on a package of `--flat` stories (default
10,000). At the default budget the write-back holds its rows in memory up to it, so
its peak grows with the package until then; past it, it stays flat.

A package of 10,000 stories holds 4,000,000 inline codes, past the reads' default
bound of a whole read (`document_placeholder_limit`), which the child processes lift.

Times are wall and CPU seconds; ratio = the peer's CPU time over movra's (above 1 =
movra faster). Imports happen before both clocks; each side does its whole job inside
its clock. A child's peak memory is its own VmHWM.

Goals: the reader at ratio >= 0.5 of the lxml walk building units, read + write back >= 0.33 of the
lxml rewrite, the in-memory write-back >= 0.5 of the lxml in-memory rewrite with its
peak memory within 2x the peer's, the spilled streamed write-back's peak memory within
10 % from the smallest package to the `--flat` one.

Run: PYTHONPATH=src .venv/bin/python bench/bench_idml.py [stories ...] [--paragraphs 200]
    [--flat 10000]
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import zipfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))

from measure import Clock, peak_mib, ratio, read_items  # noqa: E402

ROOT = Path(__file__).resolve().parents[1]
PKG_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
PLAIN = "CharacterStyle/$ID/[No character style]"
READ_GOAL = 0.5
WRITE_GOAL = 0.33
WHOLE_GOAL = 0.5
WHOLE_MEMORY_GOAL = 2.0
FLAT_GOAL = 0.10


def paragraph(story: int, number: int) -> str:
    cells = ""
    if number % 50 == 49:
        cells = (
            "<Table>"
            + "".join(
                f'<Cell Name="{c}:0"><ParagraphStyleRange><CharacterStyleRange '
                f'AppliedCharacterStyle="{PLAIN}"><Content>Cell {c} of paragraph {number}</Content>'
                "</CharacterStyleRange></ParagraphStyleRange></Cell>"
                for c in range(2)
            )
            + "</Table>"
        )
    return (
        '<ParagraphStyleRange AppliedParagraphStyle="ParagraphStyle/Body">'
        f'<CharacterStyleRange AppliedCharacterStyle="{PLAIN}"><Content>Paragraph {number} of '
        f"story {story} holds a sentence of ordinary length, </Content>{cells}</CharacterStyleRange>"
        '<CharacterStyleRange AppliedCharacterStyle="CharacterStyle/Bold"><Content>some words in '
        "bold</Content></CharacterStyleRange>"
        f'<CharacterStyleRange AppliedCharacterStyle="{PLAIN}"><Content> and the rest of it, '
        "caf\u00e9 included.</Content><Br/></CharacterStyleRange></ParagraphStyleRange>\n"
    )


def generate(path: Path, stories: int, paragraphs: int) -> None:
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as package:
        package.writestr(
            zipfile.ZipInfo("mimetype"),
            "application/vnd.adobe.indesign-idml-package",
            compress_type=zipfile.ZIP_STORED,
        )
        package.writestr("designmap.xml", '<?xml version="1.0"?><Document/>' + " " * 20000)
        package.writestr("Resources/Styles.xml", "<Styles>" + "<Style/>" * 5000 + "</Styles>")
        for story in range(stories):
            body = "".join(paragraph(story, number) for number in range(paragraphs))
            package.writestr(
                f"Stories/Story_u{story}.xml",
                '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
                f'<idPkg:Story xmlns:idPkg="{PKG_NS}" DOMVersion="7.5">\n'
                f'<Story Self="u{story}">\n{body}</Story>\n</idPkg:Story>\n',
            )


# ---- child side ----------------------------------------------------------------


def run_lxml_walk(source: str, output: str) -> int:
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    texts = 0
    with zipfile.ZipFile(source) as src:
        for info in src.infolist():
            if info.filename.startswith("Stories/Story_"):
                root = etree.fromstring(src.read(info), parser)
                for content in root.iter("Content"):
                    if content.text:
                        texts += 1
    return texts


def _peer_units(source: str) -> Iterator[tuple[str, Any]]:
    """The units of every story, built with lxml as the reader builds them from these stories.

    One unit a paragraph, its Content texts joined; a run of a style other than the plain one
    is a code pair whose placeholder tokens stand in the source. A table cell's paragraphs are
    units of their own, before the paragraph holding the table.
    """
    import hashlib

    from lxml import etree

    from movra.data.structure import CodePart, Data, Tags, TextPart, TieData
    from movra.data.tag_types import TieType

    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    with open(source, "rb") as stream:
        fingerprint = "sha256:" + hashlib.file_digest(stream, "sha256").hexdigest()
    opening, closing = TieType.CUSTOM_OPEN, TieType.CUSTOM_CLOSE
    with zipfile.ZipFile(source) as src:
        for info in src.infolist():
            if not info.filename.startswith("Stories/Story_"):
                continue
            story = info.filename
            name = story.rsplit("/", 1)[-1].removesuffix(".xml")
            root = etree.fromstring(src.read(info), parser)
            number = 0
            for _event, element in etree.iterwalk(root, events=("end",), tag="ParagraphStyleRange"):
                parts: list[Any] = []
                tag_map: dict[str, Any] = {}
                texts: list[str] = []
                for run in element.iterchildren("CharacterStyleRange"):
                    text = "".join(c.text or "" for c in run.iterchildren("Content"))
                    style = run.get("AppliedCharacterStyle")
                    if style != PLAIN and text:
                        order = len(tag_map)
                        pair = f"pair{order // 2}"
                        for at, kind in ((order, opening), (order + 1, closing)):
                            ref, token = f"t{at}", f"{{MOVRA_P{at + 1}}}"
                            attributes = {"style": style} if kind is opening else {}
                            attributes["movra.placeholder.kind"] = "inline"
                            attributes["movra.placeholder.sequence"] = str(at + 1)
                            attributes["movra.placeholder.token"] = token
                            tag_map[ref] = TieData(
                                ref, kind, attributes, "", at, at, pair, "CharacterStyleRange"
                            )
                            parts.append(CodePart(ref))
                            texts.append(token)
                            if kind is opening:
                                parts.append(TextPart(text))
                                texts.append(text)
                    elif text:
                        if parts and parts[-1].__class__ is TextPart:
                            parts[-1] = TextPart(parts[-1].value + text)
                        else:
                            parts.append(TextPart(text))
                        texts.append(text)
                text = "".join(texts)
                if not text:
                    continue
                tags = None
                if tag_map:
                    tags = Tags(
                        source_tag_map=tag_map,
                        target_tag_map={},
                        source_parts=parts,
                        target_parts=[],
                    )
                extensions = {
                    "story": story,
                    "input_format": "idml",
                    "source_fingerprint": fingerprint,
                }
                yield f"{name}:p{number}", Data(source=text, tags=tags, extensions=extensions)
                number += 1


def run_lxml_units(source: str, output: str) -> int:
    return read_items(_peer_units(source))[0]


def run_reader(source: str, output: str) -> int:
    from movra.parsers.idml.extraction import IdmlExtractor

    return read_items(IdmlExtractor(source).extract())[0]


def run_lxml_rewrite(source: str, output: str) -> int:
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    texts = 0
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            data = src.read(info)
            if info.filename.startswith("Stories/Story_"):
                root = etree.fromstring(data, parser)
                for content in root.iter("Content"):
                    if content.text:
                        content.text = "T " + content.text
                        texts += 1
                data = etree.tostring(root, xml_declaration=True, encoding="UTF-8")
            out.writestr(info, data)
    return texts


def run_lxml_whole(source: str, output: str) -> int:
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    with zipfile.ZipFile(source) as src:
        members = [(info, src.read(info)) for info in src.infolist()]
    trees = {
        info.filename: etree.fromstring(data, parser)
        for info, data in members
        if info.filename.startswith("Stories/Story_")
    }
    texts = 0
    for root in trees.values():
        for content in root.iter("Content"):
            if content.text:
                content.text = "T " + content.text
                texts += 1
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as out:
        for info, data in members:
            root = trees.get(info.filename)
            if root is not None:
                data = etree.tostring(root, xml_declaration=True, encoding="UTF-8")
            out.writestr(info, data)
    return texts


def run_streamed(source: str, output: str) -> int:
    from movra.data.structure import StreamingStructure
    from movra.exporters.idml import export_idml
    from movra.importers import stream_idml

    document = stream_idml(source, "en")
    units = 0

    def translated():
        nonlocal units
        for key, data in document.items:
            data.target = "T " + data.source
            units += 1
            yield key, data

    export_idml(
        StreamingStructure("en", None, translated(), extensions=dict(document.extensions)),
        output,
        source,
    )
    return units


def run_whole(source: str, output: str) -> int:
    from movra.exporters.idml import export_idml
    from movra.importers import import_idml

    document = import_idml(source, "en", progress=False)
    for data in document.data.values():
        data.target = "T " + data.source
    export_idml(document, output, source)
    return len(document.data)


def run_streamed_spilled(source: str, output: str) -> int:
    from movra.io import spool

    spool.SPOOL_MEMORY_BYTES = 0
    return run_streamed(source, output)


SPILLED = "read + write back, spilled"
UNITS = "lxml walk, building units"
RUNNERS = {
    "lxml walk": run_lxml_walk,
    UNITS: run_lxml_units,
    "reader": run_reader,
    "lxml rewrite": run_lxml_rewrite,
    "lxml in-memory rewrite": run_lxml_whole,
    "read + write back": run_streamed,
    "in-memory write-back": run_whole,
    SPILLED: run_streamed_spilled,
}
PEER = {
    "reader": (UNITS, READ_GOAL),
    "read + write back": ("lxml rewrite", WRITE_GOAL),
    SPILLED: ("lxml rewrite", WRITE_GOAL),
    "in-memory write-back": ("lxml in-memory rewrite", WHOLE_GOAL),
}
MEMORY_GOAL = {"in-memory write-back": WHOLE_MEMORY_GOAL}


def child(kind: str, source: str, output: str) -> None:
    # Imports are not timed, on either side.
    import lxml.etree  # noqa: F401

    if kind in ("reader", "read + write back", "in-memory write-back", SPILLED, UNITS):
        import movra.exporters.idml  # noqa: F401
        import movra.importers  # noqa: F401
        import movra.io.spool  # noqa: F401
        import movra.parsers.idml.extraction  # noqa: F401
        from movra.parsers import projection

        # The larger packages hold more inline codes than a read projects by default.
        projection.document_placeholder_limit = lambda path: 10**9
    with Clock() as clock:
        done = RUNNERS[kind](source, output)
    figures = {"count": done, "seconds": clock.wall, "cpu": clock.cpu}
    print(json.dumps({**figures, "peak_mib": peak_mib()}))


# ---- parent side ---------------------------------------------------------------


def measure(kind: str, source: Path, output: Path) -> dict[str, float]:
    completed = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(source), str(output)],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": str(ROOT / "src")},
    )
    if completed.returncode:
        raise SystemExit(completed.stderr)
    if output.exists():
        output.unlink()
    return json.loads(completed.stdout.strip().splitlines()[-1])


def report(stories: int, paragraphs: int, folder: Path, kinds) -> dict[str, dict[str, float]]:
    source = folder / f"in-{stories}.idml"
    generate(source, stories, paragraphs)
    with zipfile.ZipFile(source) as package:
        unpacked = sum(info.file_size for info in package.infolist())
    print(
        f"\n{stories} stories x {paragraphs} paragraphs: package "
        f"{source.stat().st_size / 1e6:.1f} MB, {unpacked / 1e6:.1f} MB unpacked"
    )
    results: dict[str, dict[str, float]] = {}
    for kind in kinds:
        r = results[kind] = measure(kind, source, folder / "out.idml")
        versus = ""
        if kind in PEER and PEER[kind][0] in results:
            peer, goal = PEER[kind]
            versus = f"ratio {ratio(results[peer]['cpu'], r['cpu'])} of {peer} (goal >= {goal:g})"
            if kind in MEMORY_GOAL:
                versus += (
                    f", memory {r['peak_mib'] / results[peer]['peak_mib']:.2f}x its "
                    f"{results[peer]['peak_mib']:.1f} MiB (goal <= {MEMORY_GOAL[kind]:g}x)"
                )
        print(
            f"  {kind:28s}{r['seconds']:8.2f} s{r['cpu']:8.2f} cpu s{r['count']:>10.0f}   peak RSS "
            f"{r['peak_mib']:8.1f} MiB  {versus}",
            flush=True,
        )
    source.unlink()
    return results


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stories", nargs="*", type=int, default=[1000])
    parser.add_argument("--paragraphs", type=int, default=200)
    parser.add_argument("--flat", type=int, default=10000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="movra-bench-idml-") as folder:
        results = {n: report(n, args.paragraphs, Path(folder), RUNNERS) for n in args.stories}
        if args.flat and args.flat not in results:
            results[args.flat] = report(
                args.flat, args.paragraphs, Path(folder), ["lxml rewrite", SPILLED]
            )
    if len(results) >= 2:
        small, large = min(results), max(results)
        low = results[small][SPILLED]["peak_mib"]
        high = results[large][SPILLED]["peak_mib"]
        print(
            f"\nspilled streamed write-back peak RSS {small} -> {large} stories: {low:.1f} -> "
            f"{high:.1f} MiB, {(high - low) / low:+.1%} (goal within {FLAT_GOAL:.0%})"
        )


if __name__ == "__main__":
    main()
