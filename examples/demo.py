"""What movra does, on the bundled sample files, through its public API.

Converts the sample TMX glossary to XLIFF in one call, parses TMX and XLIFF files into
documents, writes them as TMX, XLIFF and the native text format, turns the glossary into CSV and
XLSX tables and the strings into a PO catalogue, reads one file as flat rows, and
shows the placeholder engine and the plural rules at work. Output goes to build/demo/ (or the
directory given as the first argument).
"""

from __future__ import annotations

import sys
from pathlib import Path

import movra
from movra import BaseStructure, placeholders
from movra.messages import format_message, gettext_plural_forms, plural_category

SAMPLES = Path(__file__).resolve().parent / "samples"


def _show(document: BaseStructure) -> None:
    print(f"  source {document.source_locale}, targets {list(document.target_locales)}")
    for key, data in document.data.items():
        targets = ", ".join(f"{loc}={t.text!r}" for loc, t in data.targets.items())
        if not targets and data.target is not None:
            targets = repr(data.target)
        print(f"    {key:<14} {data.source!r:<40} {targets or '-'} [{data.status}]")


def main() -> None:
    out_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
    out_dir.mkdir(parents=True, exist_ok=True)

    print("One-call conversion, TMX -> XLIFF (German):")
    xliff = out_dir / "glossary.de.xlf"
    stats = movra.quick_parse.tmx_to_xliff(
        str(SAMPLES / "glossary.tmx"), str(xliff), target_language="de-DE"
    )
    print(f"  {stats.units_written} units, {stats.output_bytes} bytes in {stats.seconds:.3f} s\n")

    print("Parsing:")
    glossary = movra.parse.tmx(str(SAMPLES / "glossary.tmx"), progress=False)
    _show(glossary)
    strings = movra.parse.xliff(str(SAMPLES / "strings.xlf"), progress=False)
    _show(strings)

    print("\nWriting:")
    for name, write in (
        ("strings.tmx", movra.write.tmx),
        ("glossary.xlf", movra.write.xliff),
        ("strings.movra", movra.write.movra),
    ):
        document = strings if name.startswith("strings") else glossary
        write(document, str(out_dir / name))
        print(f"  {out_dir / name}")
    native_text = (out_dir / "strings.movra").read_text(encoding="utf-8")
    print("  " + native_text.replace("\n", "\n  ").rstrip())

    print("\nTables and gettext:")
    table = out_dir / "glossary.de.csv"
    stats = movra.quick_parse.tmx_to_csv(
        str(SAMPLES / "glossary.tmx"), str(table), target_language="de-DE"
    )
    print(f"  {table}: {stats.units_written} rows")
    print("  " + table.read_text(encoding="utf-8").replace("\r\n", "\n  ").rstrip())
    german = movra.parse.csv(str(table), "en", "de-DE", progress=False)
    workbook = out_dir / "glossary.de.xlsx"
    movra.write.xlsx(german, str(workbook))
    print(f"  {workbook}: read back")
    _show(movra.parse.xlsx(str(workbook), "en", "de-DE", progress=False))
    catalogue = out_dir / "strings.po"
    movra.write.po(strings, str(catalogue))
    print(f"  {catalogue}:")
    print("  " + catalogue.read_text(encoding="utf-8").replace("\n", "\n  ").rstrip())

    print("\nRows of the XLIFF file:")
    for row in movra.parse.to_dict(str(SAMPLES / "strings.xlf")):
        print(f"  {row}")

    print("\nPlaceholders:")
    for text in (
        "Hello, {name}!",
        "%d files were saved to %s.",
        "Your cart holds {{count}} items.",
    ):
        found = placeholders.detect(text)
        print(f"  {text!r}: " + ", ".join(f"{p.original_text} ({p.syntax})" for p in found))

    print("\nPlural rules and messages:")
    for locale in ("en", "fr", "ru", "ar", "ja"):
        categories = [str(plural_category(locale, n)) for n in (0, 1, 2, 5, 1.5)]
        print(f"  {locale}: 0 1 2 5 1.5 -> {' '.join(categories)}")
    print(f"  ru Plural-Forms: {gettext_plural_forms('ru')}")
    pattern = "{n, plural, one {# file} other {# files}}"
    print(f"  {pattern!r}: " + ", ".join(format_message(pattern, {"n": n}, locale="en") for n in (1, 3)))


if __name__ == "__main__":
    main()
