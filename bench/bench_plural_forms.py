"""Time to read hostile Plural-Forms values, the plural operands of very long numbers and
the plural rules of very long locale texts.

Each header is read once, outside the parse cache and past the header length limit, and must
fail or parse in time that grows about linearly with its length: a backtracking search for the
plural clause would take time quadratic in the length of a run of blanks (minutes at 200,000
blanks). Through the public call, a header over the limit is refused before it is read.

The CLDR category of a number with a large exponent or a long fraction needs its integer
part and fraction digits as exact integers; converting those digit by digit is quadratic
(about 90 s for the text 1e999999), converting them in halves takes about a second.

A locale is looked up by the subtags a table key can hold, whatever follows them.

Run: .venv/bin/python bench/bench_plural_forms.py [length]
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "src"))

from movra.messages.gettext_plural import (  # noqa: E402
    GettextPluralError,
    _parse_header,
    parse_gettext_plural_forms,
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
        "long nplurals, no zeros": "nplurals=" + "9" * length + "; plural=0;",
    }


def timed(call: object, *args: object) -> tuple[float, str]:
    start = time.perf_counter()
    try:
        outcome = str(call(*args))[:48]  # type: ignore[operator]
    except (GettextPluralError, ValueError) as error:
        outcome = str(error)[:48]
    return time.perf_counter() - start, outcome


def main() -> None:
    length = int(sys.argv[1]) if len(sys.argv) > 1 else 200_000
    for name, header in headers(length).items():
        elapsed, outcome = timed(_parse_header, header, 512)
        print(f"{name:24} {len(header):>9} chars {elapsed * 1000:9.1f} ms  {outcome}")
    header = "nplurals=" + "9" * 10_000_000 + "; plural=0;"
    elapsed, outcome = timed(parse_gettext_plural_forms, header)
    print(f"{'public, 10M nplurals':24} {len(header):>9} chars {elapsed * 1000:9.1f} ms  {outcome}")
    numbers: dict[str, object] = {
        "exponent 999999": "1e999999",
        "integer of 999990 digits": 10**999990,
        "fraction of 1000000 digits": "0." + "7" * 1_000_000,
    }
    for name, value in numbers.items():
        elapsed, outcome = timed(plural_category, "en", value)
        print(f"{name:28} en {elapsed * 1000:9.1f} ms  {outcome}")
    locales = {
        "200000 subtags": "ru" + "-x" * 200_000,
        "one subtag of 1000000": "ru-" + "x" * 1_000_000,
    }
    for name, locale in locales.items():
        elapsed, outcome = timed(plural_category, locale, 1)
        print(f"{name:28} {elapsed * 1000:9.1f} ms  {outcome}")


if __name__ == "__main__":
    main()
