"""PO data stored in TMX units and headers, read back under the PO keys."""

from __future__ import annotations

import pytest

from movra.data.structure import Comment, Data, Plural
from movra.parsers.tmx.extraction import TmxExtractor
from tests.tmx._files import tree


def extractor() -> TmxExtractor:
    return TmxExtractor("unused.tmx", "en", None, None, False)


def po_unit(tuid: str | None, **props: str | list[str]) -> str:
    """A ``tu`` whose props are given as type=text (underscores stand for hyphens)."""
    inner = []
    for name, value in props.items():
        for text in value if isinstance(value, list) else [value]:
            inner.append(f'<prop type="{name.replace("_", "-")}">{text}</prop>')
    tuid_attr = "" if tuid is None else f' tuid="{tuid}"'
    return f'<tu{tuid_attr}>{"".join(inner)}<tuv xml:lang="en"><seg>s</seg></tuv></tu>'


def read(x: TmxExtractor, xml: str) -> Data:
    return x.extract_element(tree(xml))[1]


def po_keys(data: Data) -> dict[str, str]:
    # The props as written ("tmx_props") travel beside their "property." keys.
    return {
        k: v
        for k, v in data.extensions.items()
        if not k.startswith("property.") and k != "tmx_props"
    }


def test_unit_without_po_data() -> None:
    data = read(extractor(), po_unit("a", x_other="v"))
    assert (data.plural, data.comments, po_keys(data)) == (None, [], {"unit_id": "a"})


def test_po_props_become_unit_extensions() -> None:
    data = read(
        extractor(),
        po_unit(
            "e",
            x_po_msgid="m",
            x_po_msgctxt="ctx",
            x_po_flags="c-format",
            x_po_references="a.c:1, b.c:2",
            x_po_previous=["a", "b"],
            X_PO_ENTRY_INDEX="7",
        ),
    )
    assert po_keys(data) == {
        "unit_id": "e",
        "po_msgid": "m",
        "po_msgctxt": "ctx",
        "flags": "c-format",
        "references": "a.c:1, b.c:2",
        "po_previous": "a\nb",
        "po_entry_index": "7",
    }
    assert data.plural is None


def test_plural_forms_of_one_entry() -> None:
    x = extractor()
    forms = [
        read(x, po_unit("po-3[0]", x_po_msgid="file", x_po_msgid_plural="files")),
        read(x, po_unit("po-3[1]", x_po_plural_index="1")),
        read(x, po_unit("po-3[2]", x_po_plural_index="2", x_po_msgid_plural="other")),
    ]
    assert [f.plural for f in forms] == [
        Plural(variant="files", extensions={"gettext_index": "0"}),
        Plural(variant="", extensions={"gettext_index": "1"}),
        Plural(variant="other", extensions={"gettext_index": "2"}),
    ]
    assert [po_keys(f) for f in forms] == [
        {
            "unit_id": "po-3[0]",
            "po_msgid": "file",
            "po_msgid_plural": "files",
            "gettext_index": "0",
            "po_entry_index": "po-3",
        },
        {
            "unit_id": "po-3[1]",
            "gettext_index": "1",
            "po_msgid": "file",
            "po_entry_index": "po-3",
        },
        {
            "unit_id": "po-3[2]",
            "gettext_index": "2",
            "po_msgid_plural": "other",
            "po_msgid": "file",
            "po_entry_index": "po-3",
        },
    ]
    assert list(x._gettext_plural_roots) == ["po-3"]


def test_later_form_completes_the_first_in_place() -> None:
    x = extractor()
    first = read(x, po_unit("e[0]", x_po_msgid="m", x_po_plural_index="0"))
    plural, extensions = first.plural, first.extensions
    assert plural is not None and plural.variant == ""
    assert "po_msgid_plural" not in extensions
    read(x, po_unit("e[1]", x_po_plural_index="1", x_po_msgid_plural="ms"))
    assert first.plural is plural and plural.variant == "ms"
    assert first.extensions is extensions and extensions["po_msgid_plural"] == "ms"
    # A filled variant is not replaced by a later form.
    read(x, po_unit("e[2]", x_po_plural_index="2", x_po_msgid_plural="other"))
    assert plural.variant == "ms"


def test_form_read_before_the_first() -> None:
    x = extractor()
    second = read(x, po_unit("e[1]", x_po_plural_index="1", x_po_msgid="one"))
    first = read(x, po_unit("e[0]", x_po_plural_index="0", x_po_msgid_plural="ones"))
    assert x._gettext_plural_roots["e"][1] is first.plural
    assert second.plural == Plural(variant="", extensions={"gettext_index": "1"})
    # The first form has no msgid of its own: the later-read root does not borrow one.
    assert first.extensions["po_msgid"] == ""


@pytest.mark.parametrize(
    ("index", "plural_index", "unit_index", "new_root"),
    [
        pytest.param("00", "00", "00", False, id="double-zero-is-later"),
        pytest.param("", "0", "", True, id="empty-index"),
        pytest.param(None, "0", "0", True, id="msgid-plural-only"),
    ],
)
def test_index_texts(index: str | None, plural_index: str, unit_index: str, new_root: bool) -> None:
    x = extractor()
    root = read(x, po_unit("e[0]", x_po_msgid_plural="r"))
    props: dict[str, str] = {"x_po_msgid_plural": "later"}
    if index is not None:
        props["x_po_plural_index"] = index
    data = read(x, po_unit("e[9]", **props))
    assert data.plural is not None
    assert data.plural.extensions == {"gettext_index": plural_index}
    assert data.extensions["gettext_index"] == unit_index
    assert (x._gettext_plural_roots["e"][1] is data.plural) is new_root
    assert root.plural is not None and root.plural.variant == "r"


@pytest.mark.parametrize(
    ("tuid", "entry_index", "root_key"),
    [
        pytest.param("po-7[2]", None, "po-7", id="bracket"),
        pytest.param("a[b][3]", None, "a[b]", id="last-bracket"),
        pytest.param("plain", None, "plain", id="no-bracket"),
        pytest.param("po-7[2]", "", "po-7", id="empty-entry-index"),
        pytest.param("po-7[2]", "12", "12", id="entry-index"),
        pytest.param(None, None, "auto_0", id="generated-id"),
    ],
)
def test_root_key(tuid: str | None, entry_index: str | None, root_key: str) -> None:
    x = extractor()
    props = {"x_po_plural_index": "1"}
    if entry_index is not None:
        props["x_po_entry_index"] = entry_index
    data = read(x, po_unit(tuid, **props))
    assert list(x._gettext_plural_roots) == [root_key]
    assert data.extensions["po_entry_index"] == (
        entry_index if entry_index is not None else root_key
    )


def test_comment_nodes_inside_po_props_keep_the_text_after_them() -> None:
    xml = (
        '<tu tuid="a"><prop type="x-po-msgid">fi<!-- c -->le</prop>'
        '<prop type="x-po-extracted-comment">e<?pi x?>f</prop>'
        '<tuv xml:lang="en"><seg>s</seg></tuv></tu>'
    )
    data = read(extractor(), xml)
    assert data.extensions["po_msgid"] == "file"
    assert [c.context for c in data.comments] == ["ef"]


def test_po_comments() -> None:
    xml = po_unit(
        "a",
        x_po_msgctxt="menu",
        x_po_translator_comment=["", "t"],
        x_po_extracted_comment="e",
    )
    comments = read(extractor(), xml).comments
    assert comments == [
        Comment(context="", extensions={"po_comment_kind": "translator"}),
        Comment(context="t", extensions={"po_comment_kind": "translator"}),
        Comment(context="e", context_key="menu", extensions={"po_comment_kind": "extracted"}),
    ]
    no_context = read(extractor(), po_unit("b", x_po_extracted_comment="e")).comments
    assert no_context[0].context_key is None


def test_merge_replaces_notes_of_the_same_text() -> None:
    x = extractor()
    comments = [Comment(context="keep"), Comment(context="dup"), Comment(context="also")]
    structured = [Comment(context="dup", extensions={"po_comment_kind": "extracted"})]
    x._merge_po_comments(comments, structured)
    assert [c.context for c in comments] == ["keep", "also", "dup"]
    assert comments[-1] is structured[0]
    unchanged = [Comment(context="dup")]
    x._merge_po_comments(unchanged, [])
    assert unchanged == [Comment(context="dup")]


@pytest.mark.parametrize(
    ("flags", "fuzzy"),
    [
        (" fuzzy , c-format", True),
        ("c-format,fuzzy", True),
        ("FUZZY", False),
        ("fuzzy-ish", False),
        ("", False),
        (None, False),
    ],
)
def test_fuzzy_flag(flags: str | None, fuzzy: bool) -> None:
    extensions = {} if flags is None else {"flags": flags}
    assert extractor()._has_fuzzy_flag(extensions) is fuzzy


def test_header_extensions_get_their_po_keys() -> None:
    x = extractor()
    x.extensions.update(
        {
            "property.x_po_header_flags": "fuzzy",
            "property.x_po_metadata_json": "{}",
            "po_header_flags": "old",
            "property.x_po_header_previous": None,
        }
    )
    x._normalize_po_header_extensions()
    assert x.extensions == {
        "property.x_po_header_flags": "fuzzy",
        "property.x_po_metadata_json": "{}",
        "po_header_flags": "fuzzy",
        "property.x_po_header_previous": None,
        "po_metadata_json": "{}",
    }
