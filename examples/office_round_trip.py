"""DOCX, HTML and IDML through XLIFF: extract for a translation tool, then put the
translated XLIFF back into a copy of each original."""

from collections.abc import Callable

from _paths import OUT, SAMPLES

import movra
from movra.types import BaseStructure, TranslationStatus

# Each format's reader, and its regenerator (the DOCX one also returns a report).
FORMATS: dict[str, tuple[Callable[..., BaseStructure], Callable[..., object]]] = {
    "letter.docx": (movra.parse.docx, movra.export.regen.docx),
    "page.html": (movra.parse.html, movra.export.regen.html),
    "brochure.idml": (movra.parse.idml, movra.export.regen.idml),
}

for name, (parse, regen) in FORMATS.items():
    # 1. Extract: one XLIFF file per original. Inline formatting (bold, links,
    #    character styles) stands in the texts as tokens such as {MOVRA_P1}.
    document = parse(SAMPLES / name, "en", "fr", progress=False)
    xliff = OUT / f"{name}.xlf"
    movra.write.xliff(document, xliff)

    # 2. A translator fills the XLIFF file in; here each target is the source in
    #    capitals, which leaves the tokens (capitals already) as they are.
    translated = movra.parse.xliff(xliff, progress=False)
    for data in translated.data.values():
        data.target = data.source.upper()
        data.status = TranslationStatus.TRANSLATED
    movra.write.xliff(translated, xliff)

    # 3. Merge: the translated XLIFF back into a copy of the original.
    output = OUT / f"fr.{name}"
    regen(movra.parse.xliff(xliff, progress=False), SAMPLES / name, output)
    first = next(iter(parse(output, "fr", progress=False).data.values()))
    print(f"{output.name}: {first.source!r}")
