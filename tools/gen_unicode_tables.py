"""Regenerates native/movra-format/src/placeholder/unicode_tables.cpp.

Reads the Unicode character database as Debian installs it (package unicode-data,
/usr/share/unicode): White_Space from PropList.txt, Alphabetic from
DerivedCoreProperties.txt, and the numeric categories Nd, Nl and No from
UnicodeData.txt.

    .venv/bin/python tools/gen_unicode_tables.py
"""

from pathlib import Path


def ranges_from_file(path, prop):
    rs = []
    for line in open(path):
        line = line.split("#")[0].strip()
        if not line:
            continue
        cp, p = [x.strip() for x in line.split(";")[:2]]
        if p != prop:
            continue
        if ".." in cp:
            a, b = cp.split("..")
        else:
            a = b = cp
        rs.append((int(a, 16), int(b, 16)))
    return rs


def merge(rs):
    rs = sorted(rs)
    out = []
    for a, b in rs:
        if out and a <= out[-1][1] + 1:
            out[-1] = (out[-1][0], max(out[-1][1], b))
        else:
            out.append((a, b))
    return out


alpha = merge(ranges_from_file("/usr/share/unicode/DerivedCoreProperties.txt", "Alphabetic"))
ws = merge(ranges_from_file("/usr/share/unicode/PropList.txt", "White_Space"))
# Numeric: general categories Nd, Nl, No
num = []
for line in open("/usr/share/unicode/UnicodeData.txt"):
    f = line.split(";")
    if f[2] in ("Nd", "Nl", "No"):
        c = int(f[0], 16)
        num.append((c, c))
num = merge(num)


def emit(name, rs):
    s = f"const CodeRange {name}[] = {{\n"
    for i in range(0, len(rs), 4):
        s += "    " + " ".join(f"{{0x{a:X}, 0x{b:X}}}," for a, b in rs[i : i + 4]) + "\n"
    s += "};\n"
    return s


out = """// Generated from the Unicode character database: White_Space, Alphabetic and
// numeric (Nd, Nl, No) code point ranges.
#include "placeholder/unicode_tables.hpp"

namespace movra::placeholder::unicode {

"""
out += emit("kWhiteSpace", ws) + "\n" + emit("kAlphabetic", alpha) + "\n" + emit("kNumeric", num)
out += """
const std::span<const CodeRange> white_space_ranges{kWhiteSpace};
const std::span<const CodeRange> alphabetic_ranges{kAlphabetic};
const std::span<const CodeRange> numeric_ranges{kNumeric};

}  // namespace movra::placeholder::unicode
"""
root = Path(__file__).resolve().parent.parent
(root / "native/movra-format/src/placeholder/unicode_tables.cpp").write_text(out)
