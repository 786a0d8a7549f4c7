"""The units a PO read builds are independent of one another: what one unit's mappings
hold is its own, though units alike share what is alike in them."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra.importers._po import import_po
from movra.parsers.interchange import try_native_po_materialize
from tests.importers.test_po_reader_projection import HEADER


@pytest.mark.parametrize("road", ["batched", "whole", "native"])
def test_units_of_a_read_do_not_share_their_mappings(tmp_path: Path, road: str) -> None:
    # Units whose comments, plural forms and texts are alike.
    entry = (
        '#. note\n#, python-format\nmsgctxt "a long context text"\n'
        'msgid "a message long enough {n}"\nmsgid_plural "its plural, long enough"\n'
        'msgstr[0] "x"\nmsgstr[1] "y"\n\n'
    )
    path = tmp_path / "alike.po"
    path.write_text(HEADER + entry + entry.replace("{n}", "{m}"), encoding="utf-8")
    def read() -> list:
        if road == "native":
            document = try_native_po_materialize(str(path))
            assert document is not None
            return list(document.data.values())
        return list(import_po(str(path), progress=road == "batched").data.values())

    units = read()
    assert len(units) == 4
    first, *others = units
    first.comments[0].extensions["po_comment_kind"] = "changed"
    first.plural.extensions["gettext_index"] = "changed"
    first.extensions["po_msgctxt"] = "changed"
    for unit in others:
        assert [c.extensions for c in unit.comments] in ([], [{"po_comment_kind": "extracted"}])
        assert unit.plural.extensions["gettext_index"] in ("0", "1")
        assert unit.extensions["po_msgctxt"] == "a long context text"
        assert [c.context_key for c in unit.comments] in ([], ["a long context text"])
    again = read()
    assert again[0].comments[0].extensions == {"po_comment_kind": "extracted"}
    assert again[0].plural.extensions == {"gettext_index": "0"}
