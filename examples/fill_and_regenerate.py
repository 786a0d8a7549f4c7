"""Fill in translations, then write each original file again with them.

Regeneration keeps everything of the original but the translations: a PO file's
header and comments, an XLIFF file's markup, a JSON file's layout, a table's other
columns, a DOCX package's formatting.
"""

from _paths import OUT, SAMPLES

import movra
from movra.types import BaseStructure, TranslationStatus

GERMAN = {
    "Open file": "Datei öffnen",
    "Save": "Speichern",
    "Cancel": "Abbrechen",
    "Delete": "Löschen",
    # Placeholders stand in the source as tokens; a translation uses the same tokens
    # and the writers put the original placeholders back.
    "Hello, {MOVRA_P1}!": "Hallo, {MOVRA_P1}!",
    "{MOVRA_P1} file was saved.": "{MOVRA_P1} Datei wurde gespeichert.",
    "{MOVRA_P1} files were saved.": "{MOVRA_P1} Dateien wurden gespeichert.",
    "Quarterly letter": "Quartalsbrief",
    # A DOCX run's formatting stands in the text as a pair of tokens too.
    "Thank you for {MOVRA_P1}your order{MOVRA_P2}.": "Vielen Dank für {MOVRA_P1}Ihre Bestellung{MOVRA_P2}.",
    "We will ship it on Monday.": "Wir versenden sie am Montag.",
}


def fill(document: BaseStructure, translations: dict[str, str]) -> None:
    """Set the translation of every unit whose source text has one."""
    for data in document.data.values():
        text = translations.get(data.source)
        if text is not None:
            data.target = text
            data.status = TranslationStatus.TRANSLATED


# PO: header, references, flags and plural forms stay as they were.
catalogue = movra.parse.po(SAMPLES / "app.po", "en", "de", progress=False)
fill(catalogue, GERMAN)
movra.export.regen.po(catalogue, SAMPLES / "app.po", OUT / "app.de.po")

# XLIFF: only the targets change (here the file's own target language, Spanish).
strings = movra.parse.xliff(SAMPLES / "strings.xlf", progress=False)
fill(strings, {"Ready": "Listo"})
movra.export.regen.xliff(strings, SAMPLES / "strings.xlf", OUT / "strings.es.xlf")

# JSON i18n: the key file again, member order and layout kept.
keys = movra.parse.json_i18n(SAMPLES / "app.en.json", "en", "de", progress=False)
fill(keys, GERMAN)
movra.export.regen.json_i18n(keys, SAMPLES / "app.en.json", OUT / "app.de.json")

# CSV and XLSX: the target cells filled, every other cell as it was.
table = movra.parse.csv(SAMPLES / "terms.csv", "en", "de", progress=False)
fill(table, GERMAN)
movra.export.regen.csv(table, SAMPLES / "terms.csv", OUT / "terms.de.csv")
movra.write.xlsx(table, OUT / "terms.xlsx")
sheet = movra.parse.xlsx(OUT / "terms.xlsx", "en", "de", progress=False)
fill(sheet, {"Delete": "Entfernen"})
movra.export.regen.xlsx(sheet, OUT / "terms.xlsx", OUT / "terms.de.xlsx")

# DOCX: the translations go into a copy of the package, formatting kept.
letter = movra.parse.docx(SAMPLES / "letter.docx", "en", "de", progress=False)
fill(letter, GERMAN)
result = movra.export.regen.docx(letter, SAMPLES / "letter.docx", OUT / "letter.de.docx")
print(f"DOCX: {result}")

for name in ("app.de.po", "app.de.json", "terms.de.csv"):
    print(f"--- {name}\n" + (OUT / name).read_text(encoding="utf-8"))
