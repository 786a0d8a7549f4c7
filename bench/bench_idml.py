"""Time and peak memory of the IDML export next to a plain ZIP copy and a whole-tree lxml loop.

Input: generated IDML packages of S stories (default 1,000 and 10,000), each of 200
paragraphs: a plain run, a styled run and a plain run ending in a line break, and every
50th paragraph anchoring a table of two cells, each with a paragraph of its own. Every
unit is translated ("T " and its source).

The document is streamed: its units (those the reader gives for the package, with
their styled runs as tags) are made as the export pulls them. Each row runs in its own
child process, one package size at a time, so that each has its own peak RSS:

  - units: the units made and dropped;
  - units + spool: their plans filed in the plan store (spooling: this less units);
  - export: the whole `export_idml` (spool, stories rewritten, members copied);
    writing is export less units + spool;
  - zipfile copy: every member read and written into a new archive (deflated);
  - lxml loop: each story parsed whole, every Content set to "T " and its text,
    serialised into a new archive, every other member copied.

Goals: the export within 4x the lxml loop; peak RSS within +32 MB from 1k to 10k stories.

Run: PYTHONPATH=src .venv/bin/python bench/bench_idml.py [stories ...] [--paragraphs 200]
"""

from __future__ import annotations

import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PKG_NS = "http://ns.adobe.com/AdobeInDesign/idml/1.0/packaging"
PLAIN = "CharacterStyle/$ID/[No character style]"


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


def host_text(story: int, number: int) -> tuple[str, str, str]:
    return (
        f"Paragraph {number} of story {story} holds a sentence of ordinary length, ",
        "some words in bold",
        " and the rest of it, caf\u00e9 included.\n",
    )


def translated_document(source: str):
    """The units the reader gives for a generated package, each translated, made as pulled."""
    from movra.data.structure import CodePart, Data, Meta, StreamingStructure, Tags, TextPart
    from movra.data.tag_types import TieData, TieType

    with zipfile.ZipFile(source) as package:
        stories = sum(name.startswith("Stories/") for name in package.namelist())
        paragraphs = package.read("Stories/Story_u0.xml").count(b"<Br/>")

    def tie(ref: str, kind: TieType, style: dict[str, str]) -> TieData:
        return TieData(
            id=ref,
            type=kind,
            attributes=style,
            pair_id="pair0",
            original_name="CharacterStyleRange",
        )

    def items():
        for story in range(stories):
            name = f"Story_u{story}"
            extensions = {"story": f"Stories/{name}.xml", "input_format": "idml"}
            number = 0
            for paragraph in range(paragraphs):
                if paragraph % 50 == 49:
                    for cell in range(2):
                        text = f"Cell {cell} of paragraph {paragraph}"
                        yield (
                            f"{name}:p{number}",
                            Data(
                                text, target="T " + text, meta=Meta(), extensions=dict(extensions)
                            ),
                        )
                        number += 1
                first, bold, rest = host_text(story, paragraph)
                tags = Tags(
                    source_tag_map={
                        "t0": tie("t0", TieType.CUSTOM_OPEN, {"style": "CharacterStyle/Bold"}),
                        "t1": tie("t1", TieType.CUSTOM_CLOSE, {}),
                    },
                    source_parts=[
                        TextPart(first),
                        CodePart("t0"),
                        TextPart(bold),
                        CodePart("t1"),
                        TextPart(rest),
                    ],
                )
                text = (first + bold + rest).strip()
                yield (
                    f"{name}:p{number}",
                    Data(
                        text,
                        target="T " + text,
                        tags=tags,
                        meta=Meta(),
                        extensions=dict(extensions),
                    ),
                )
                number += 1

    return StreamingStructure("en", None, items())


def run_units(source: str, output: str) -> int:
    return sum(1 for _ in translated_document(source).items)


def run_spool(source: str, output: str) -> int:
    from movra.exporters import idml

    directory = tempfile.mkdtemp(prefix="movra-bench-idml-")
    try:
        store = idml._ReplacementStore(os.path.join(directory, "replacements.sqlite3"))
        try:
            idml._spool_replacements(
                translated_document(source),
                store,
                ("",),
                resolve_placeholders=True,
                cancellation=None,
            )
            return int(store._connection.execute("SELECT count(*) FROM replacements").fetchone()[0])
        finally:
            store.close()
    finally:
        shutil.rmtree(directory)


def run_export(source: str, output: str) -> int:
    from movra.exporters.idml import export_idml

    export_idml(translated_document(source), output, source)
    return os.path.getsize(output)


def run_zip_copy(source: str, output: str) -> int:
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as out:
        out.comment = src.comment
        for info in src.infolist():
            with src.open(info) as reader, out.open(info, "w") as writer:
                shutil.copyfileobj(reader, writer, 1 << 20)
    return os.path.getsize(output)


def run_lxml_loop(source: str, output: str) -> int:
    from lxml import etree

    parser = etree.XMLParser(resolve_entities=False, no_network=True)
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as out:
        for info in src.infolist():
            data = src.read(info)
            if info.filename.startswith("Stories/Story_"):
                root = etree.fromstring(data, parser)
                for content in root.iter("Content"):
                    if content.text:
                        content.text = "T " + content.text
                data = etree.tostring(root, xml_declaration=True, encoding="UTF-8")
            out.writestr(info, data)
    return os.path.getsize(output)


RUNNERS = {
    "units": run_units,
    "spool": run_spool,
    "export": run_export,
    "zip": run_zip_copy,
    "lxml": run_lxml_loop,
}


def child(kind: str, source: str, output: str) -> None:
    import importlib

    for module in ("movra.exporters.idml", "movra.parsers.idml.extraction", "lxml.etree"):
        importlib.import_module(module)
    start = time.perf_counter()
    done = RUNNERS[kind](source, output)
    seconds = time.perf_counter() - start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps({"count": done, "seconds": seconds, "peak_kib": peak_kib}))


# ---- parent side ---------------------------------------------------------------

ROWS = [
    ("units (made)", "units"),
    ("units + spool", "spool"),
    ("export_idml", "export"),
    ("zipfile copy", "zip"),
    ("lxml whole-tree loop", "lxml"),
]


def measure(kind: str, source: Path, output: Path) -> dict[str, float]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "src") + os.pathsep + env.get("PYTHONPATH", "")
    out = subprocess.run(
        [sys.executable, __file__, "--child", kind, str(source), str(output)],
        check=True,
        capture_output=True,
        text=True,
        env=env,
    ).stdout
    if output.exists():
        output.unlink()
    return json.loads(out)


def report(stories: int, paragraphs: int, folder: Path) -> dict[str, dict[str, float]]:
    source = folder / f"in-{stories}.idml"
    generate(source, stories, paragraphs)
    with zipfile.ZipFile(source) as package:
        unpacked = sum(info.file_size for info in package.infolist())
    print(
        f"\n{stories} stories x {paragraphs} paragraphs: package "
        f"{source.stat().st_size / 1e6:.1f} MB, {unpacked / 1e6:.1f} MB unpacked"
    )
    results = {}
    for name, kind in ROWS:
        r = measure(kind, source, folder / "out.idml")
        results[kind] = r
        print(f"  {name:24s} {r['seconds']:8.2f} s   peak RSS {r['peak_kib'] / 1024:8.1f} MiB")
    s = {kind: r["seconds"] for kind, r in results.items()}
    export = s["export"] - s["units"]
    print(
        f"  phases: spooling {s['spool'] - s['units']:.2f} s, writing {s['export'] - s['spool']:.2f} s; "
        f"export (units made excluded) / lxml loop {export / s['lxml']:.2f}x (goal 4x), "
        f"/ zipfile copy {export / s['zip']:.2f}x"
    )
    source.unlink()
    return results


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3], sys.argv[4])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("stories", nargs="*", type=int, default=[1000, 10000])
    parser.add_argument("--paragraphs", type=int, default=200)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="movra-bench-idml-") as folder:
        results = {n: report(n, args.paragraphs, Path(folder)) for n in args.stories}
    if len(results) >= 2:
        small, large = min(results), max(results)
        growth = (
            results[large]["export"]["peak_kib"] - results[small]["export"]["peak_kib"]
        ) / 1024
        print(
            f"\nexport peak RSS growth {small} -> {large} stories: {growth:+.1f} MiB (goal +32 MiB)"
        )


if __name__ == "__main__":
    main()
