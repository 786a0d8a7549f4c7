"""Time to read hostile Plural-Forms values: long blank runs, many clauses, long numbers.

Each header is read once, outside the parse cache, and must fail or parse in time that grows
about linearly with its length: a backtracking search for the plural clause would take time
quadratic in the length of a run of blanks (minutes at 200,000 blanks).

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


if __name__ == "__main__":
    main()
