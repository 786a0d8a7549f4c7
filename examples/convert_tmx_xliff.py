"""A TMX memory to XLIFF in one streaming call, never holding the whole file."""

from _paths import OUT, SAMPLES

import movra

stats = movra.convert.tmx_to_xliff(
    SAMPLES / "glossary.tmx", OUT / "glossary.de.xlf", target_language="de-DE"
)
print(f"{stats.units_written} units, {stats.output_bytes} bytes")
