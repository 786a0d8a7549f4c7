"""Smaller faults of the XLIFF writers: empty notes, documents without a source locale."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra import parse
from movra.data.structure import BaseStructure, Comment, Data
from movra.parsers.interchange import try_native_base_export
from tests.schema_checks import assert_valid_xliff


def test_empty_note_is_written(tmp_path: Path) -> None:
    unit = Data(source="a", target="b", comments=[Comment(context=""), Comment(context="n")])
    document = BaseStructure(source_locale="en", target_locale="de", data={"k": unit})
    parse.write.xliff(document, str(tmp_path / "out.xlf"))
    text = (tmp_path / "out.xlf").read_text(encoding="utf-8")
    assert "<note/>" in text and "<note>n</note>" in text
    assert_valid_xliff(tmp_path / "out.xlf")
    back = parse.xliff(str(tmp_path / "out.xlf"))
    assert [c.context for c in back.data["k"].comments] == ["", "n"]


@pytest.mark.parametrize("comments", [[], [Comment(context="n")]], ids=["plain", "with-note"])
def test_no_source_locale_is_und(tmp_path: Path, comments: list[Comment]) -> None:
    unit = Data("a", "b", comments=list(comments))
    document = BaseStructure(source_locale="", target_locale="de", data={"k": unit})
    path = tmp_path / "out.xlf"
    # The native writer declines a document without a source locale.
    assert try_native_base_export(document, path, "xliff") is None
    document.export.xliff(str(path))
    assert 'source-language="und"' in path.read_text(encoding="utf-8")
    assert_valid_xliff(path)
