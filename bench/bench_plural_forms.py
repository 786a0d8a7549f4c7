"""Time to read hostile Plural-Forms values and the plural operands of very long numbers.

Each header is read once, outside the parse cache, and must fail or parse in time that grows
about linearly with its length: a backtracking search for the plural clause would take time
quadratic in the length of a run of blanks (minutes at 200,000 blanks).

The CLDR category of a number with a large exponent or a long fraction needs its integer
part and fraction digits as exact integers; converting those digit by digit is quadratic
(about 90 s for the text 1e999999), converting them in halves takes about a second.

Run: .venv/bin/python bench/bench_plural_forms.py [length]
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from movra.messages.gettext_plural import (  # noqa: E402
    GettextPluralError,
    _parse_gettext_plural_forms_cached,
)
from movra.messages.plural_rules import plural_category  # noqa: E402


def headers(length: int) -> dict[str, str]:
    return {
        "blanks, no end": "nplurals=2; plural=n" + " " * length + "x",
        "blanks before the end": "nplurals=2; plural=n" + " " * length + ";",
        "blanks after the =": "nplurals=2; plural=" + " " * length + "n" * length,
        "many clauses": "nplurals=2" + "; plural=n" * (length // 10) + " x",
        "long literal": "nplurals=2; plural=n == " + "7" * length + ";",
        "long nplurals": "nplurals=" + "0" * length + "2; plural=0;",
    }


def main() -> None:
    length = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    for name, header in headers(length).items():
        start = time.perf_counter()
        try:
            _parse_gettext_plural_forms_cached.__wrapped__(header, 512)
            outcome = "parsed"
        except GettextPluralError as error:
            outcome = str(error)[:48]
        elapsed = time.perf_counter() - start
        print(f"{name:24} {len(header):>9} chars {elapsed * 1000:9.1f} ms  {outcome}")
    numbers: dict[str, object] = {
        "exponent 999999": "1e999999",
        "integer of 999990 digits": 10**999990,
        "fraction of 1000000 digits": "0." + "7" * 1_000_000,
    }
    for name, value in numbers.items():
        start = time.perf_counter()
        category = plural_category("en", value)
        elapsed = time.perf_counter() - start
        print(f"{name:28} en {elapsed * 1000:9.1f} ms  {category}")


if __name__ == "__main__":
    main()
