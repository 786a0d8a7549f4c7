"""`Movra`: one document as a container, looked up by unit id, written by file suffix."""

from _paths import OUT, SAMPLES

from movra import Movra

m = Movra.parse(SAMPLES / "glossary.tmx")
print(f"{len(m)} units: {list(m)}")
german = m.target("greeting", "de-DE")
print(m["greeting"].source, "->", german.text if german else None)
print("'terms' in m:", "terms" in m)

# Near sources, by trigram similarity.
for match in m.fuzzy_find("Hello, {MOVRA_P1}", limit=2):
    print(match)

# A multilingual document writes one translation to a single-locale format.
m.output(OUT / "glossary.fr.po", target_locale="fr-FR")
m.output(OUT / "glossary.xlf")
print((OUT / "glossary.fr.po").read_text(encoding="utf-8"))
