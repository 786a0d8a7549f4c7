"""A large file in bounded memory: a streamed document reads its units as they are used.

The recipe first makes a TMX file of 20,000 units; a streamed document of it holds
one batch of units at a time, whether it is walked or written out.
"""

from _paths import OUT

import movra

big = OUT / "big.tmx"
with big.open("w", encoding="utf-8") as out:
    out.write('<?xml version="1.0" encoding="UTF-8"?>\n<tmx version="1.4">\n')
    out.write('<header srclang="en" adminlang="en" datatype="plaintext" segtype="sentence"')
    out.write(' o-tmf="none" creationtool="example" creationtoolversion="1"/>\n<body>\n')
    for n in range(20_000):
        out.write(
            f'<tu tuid="u{n}"><tuv xml:lang="en"><seg>Line {n} of {{count}}</seg></tuv>'
            f'<tuv xml:lang="de"><seg>Zeile {n} von {{count}}</seg></tuv></tu>\n'
        )
    out.write("</body>\n</tmx>\n")

# Walk the units once: each is a (unit id, Data) pair.
document = movra.stream.tmx(big, target_language="de")
longest = max(len(data.source) for _key, data in document.items)
print(f"longest source: {longest} characters")

# Or hand a fresh stream to a writer, which pulls the units as it writes.
movra.write.xliff(movra.stream.tmx(big, target_language="de"), OUT / "big.de.xlf")
movra.write.po(movra.stream.tmx(big, target_language="de"), OUT / "big.de.po")
print(f"{(OUT / 'big.de.xlf').stat().st_size:,} bytes of XLIFF")
