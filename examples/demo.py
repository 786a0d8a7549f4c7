"""What movra does so far, on the bundled sample files.

Converts the sample TMX glossary to XLIFF and back through the native codec, reads the
results back, writes a document in the native text format, and shows the placeholder
engine and the plural rules at work. Output goes to build/demo/ (or the directory given
as the first argument).
"""

from __future__ import annotations

import sys
from pathlib import Path

from movra import _movra_native as native
from movra import placeholders
from movra.data.structure import BaseStructure
from movra.io.atomic import atomic_output_path
from movra.messages import gettext_plural_forms, plural_category

SAMPLES = Path(__file__).resolve().parent / "samples"


def _convert(source: Path, target: Path, input_format: str, output_format: str, **kw) -> int:
    # The native conversion writes into a temporary file that is published only when it
    # reports a count; None means the file holds something it cannot convert losslessly.
    with atomic_output_path(target, "wb") as out:
        count = native.convert_interchange(
            source.as_posix(), out.name, input_format, output_format, **kw
        )
        if count is None:
            raise SystemExit(f"{source.name}: not convertible natively")
    return count


def _show_units(path: Path, format_name: str) -> None:
    reader = native.Reader(path.as_posix(), format_name, mode="text_status")
    try:
        print(f"  {path.name}: source {reader.source_locale}, targets {reader.target_locales}")
        while batch := reader.read_batch():
            for _complex, unit_id, source, _plural, targets, status, _ext, _frag in batch:
                shown = ", ".join(f"{loc}={text!r}" for loc, text in targets) or "-"
                print(f"    {unit_id:<14} {source!r:<40} {shown} [{status}]")
    finally:
        reader.close()


def _write_native_text(document: BaseStructure, target: Path) -> None:
    writer = native.MovraWriter(
        target.as_posix(),
        document.source_locale,
        document.target_locale,
        list(document.target_locales),
        document.format_version,
        document.export_origin,
        document.export_timestamp,
        document.source_language,
        document.target_language,
        list(document.target_languages),
        dict(document.extensions),
    )
    try:
        for unit_id, data in document.data.items():
            writer.write(unit_id, data)
    except BaseException:
        writer.abort()
        raise
    writer.close()


def main() -> None:
    out_dir = Path(sys.argv[1] if len(sys.argv) > 1 else "build/demo")
    out_dir.mkdir(parents=True, exist_ok=True)
    print(f"movra native codec {native.backend_version()}\n")

    print("TMX -> XLIFF (German), then XLIFF -> TMX:")
    xliff = out_dir / "glossary.de.xlf"
    count = _convert(
        SAMPLES / "glossary.tmx", xliff, "tmx", "xliff", target_language="de-DE", mode="text"
    )
    print(f"  wrote {count} units to {xliff}")
    tmx = out_dir / "strings.tmx"
    count = _convert(SAMPLES / "strings.xlf", tmx, "xliff", "tmx", mode="text_status")
    print(f"  wrote {count} units to {tmx}\n")

    print("Reading them back:")
    _show_units(xliff, "xliff")
    _show_units(tmx, "tmx")

    print("\nNative text format:")
    document = native.materialize_interchange(
        (SAMPLES / "strings.xlf").as_posix(), "xliff", mode="text_status"
    )
    if document is not None:
        native_text = out_dir / "strings.movra"
        _write_native_text(document, native_text)
        print("  " + native_text.read_text(encoding="utf-8").replace("\n", "\n  ").rstrip())

    print("\nPlaceholders:")
    for text in (
        "Hello, {name}!",
        "%d files were saved to %s.",
        "Your cart holds {{count}} items.",
    ):
        found = placeholders.detect(text)
        print(f"  {text!r}: " + ", ".join(f"{p.original_text} ({p.syntax})" for p in found))

    print("\nPlural rules:")
    for locale in ("en", "fr", "ru", "ar", "ja"):
        categories = [str(plural_category(locale, n)) for n in (0, 1, 2, 5, 1.5)]
        print(f"  {locale}: 0 1 2 5 1.5 -> {' '.join(categories)}")
    print(f"  ru Plural-Forms: {gettext_plural_forms('ru')}")


if __name__ == "__main__":
    main()
