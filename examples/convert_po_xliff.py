"""A PO catalogue to XLIFF 1.2 for a translation tool, and the XLIFF file back to PO."""

from _paths import OUT, SAMPLES

import movra

catalogue = movra.parse.po(SAMPLES / "app.po", "en", "de", progress=False)
movra.write.xliff(catalogue, OUT / "app.de.xlf")

# The XLIFF file keeps every gettext detail (header, comments, flags, plural forms),
# so the catalogue written from it is the one read.
back = movra.parse.xliff(OUT / "app.de.xlf", progress=False)
movra.write.po(back, OUT / "app.de.po")
print((OUT / "app.de.po").read_text(encoding="utf-8"))
