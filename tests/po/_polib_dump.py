"""Prints the entries that polib reads from each PO file given, as JSON.

Run by the peers virtualenv's Python, not by movra's.
"""

import json
import sys

import polib


def entry(item: polib.POEntry) -> dict[str, object]:
    return {
        "msgctxt": item.msgctxt,
        "msgid": item.msgid,
        "msgid_plural": item.msgid_plural,
        "msgstr": item.msgstr,
        "msgstr_plural": sorted([int(k), v] for k, v in item.msgstr_plural.items()),
        "flags": list(item.flags),
        "occurrences": [list(pair) for pair in item.occurrences],
        "comment": item.comment,
        "tcomment": item.tcomment,
        "obsolete": bool(item.obsolete),
    }


def main() -> None:
    catalogues = {}
    for path in sys.argv[1:]:
        po = polib.pofile(path)
        catalogues[path] = {
            "header": po.header,
            "metadata": list(po.metadata.items()),
            "entries": [entry(item) for item in po],
        }
    json.dump(catalogues, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
