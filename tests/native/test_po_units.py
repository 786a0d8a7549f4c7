"""Native PO entries as units: ids, extensions, comments, statuses, plural forms and categories."""

from __future__ import annotations

from pathlib import Path

import pytest

from movra._movra_native import materialize_po
from movra.data.structure import PluralCategory
from tests.native._po import HEADER, read_units, write


def marker(unit_id: str) -> str:
    return "#. movra-unit-id-v1:" + unit_id.encode("utf-8").hex() + "\n"


@pytest.mark.parametrize(
    ("body", "ids"),
    [
        pytest.param(
            'msgid "hello"\nmsgstr ""\n\n' * 3 + 'msgid "hello#2"\nmsgstr ""\n',
            ["hello", "hello#2", "hello#3", "hello#2#2"],
            id="repeated-msgid",
        ),
        pytest.param(
            'msgid "a"\nmsgstr ""\n\nmsgctxt "c"\nmsgid "a"\nmsgstr ""\n\nmsgctxt ""\nmsgid "a"\n',
            ["a", "po-1", "po-2"],
            id="context-and-empty-context",
        ),
        pytest.param('msgid "x\\x01y"\nmsgstr ""\n', ["po-0"], id="not-xml-1-0"),
        pytest.param(
            'msgid "po-1"\nmsgstr ""\n\nmsgctxt "c"\nmsgid "b"\n',
            ["po-1", "po-1#2"],
            id="positional-id-taken",
        ),
        pytest.param(
            '#~ msgid "gone"\n#~ msgstr "x"\n\nmsgid ""\nmsgstr "x"\n\n'
            'msgctxt "c"\nmsgid ""\nmsgstr "y"\n\nmsgctxt "c"\nmsgid "a"\n',
            ["po-0", "po-1"],
            id="skipped-entries-take-no-index",
        ),
        pytest.param(
            marker("unit one")
            + marker("ignored")
            + 'msgid "a"\nmsgstr ""\n\n'
            + marker("unit one")
            + 'msgid "b"\nmsgstr ""\n',
            ["unit one", "unit one#2"],
            id="markers",
        ),
        pytest.param(
            "#. movra-unit-id-v1:6G\n#. movra-unit-id-v1:616\n#. movra-unit-id-v1:\n"
            "#. movra-unit-id-v1:01\n#. movra-unit-id-v1:ff\n#. MOVRA-unit-id-v1:61\n"
            "#. movra-unit-id-v1:4A4B\n"
            'msgid "a"\n',
            ["JK"],
            id="markers-that-do-not-decode",
        ),
        pytest.param(
            'msgid "a[1]"\n\nmsgid "a"\nmsgid_plural "as"\nmsgstr[1] ""\n\n'
            'msgid "a"\nmsgid_plural "as"\nmsgstr[1] ""\n',
            ["a[1]", "a", "a[1]#2", "a#2", "a#2[1]"],
            id="plural-form-ids",
        ),
    ],
)
def test_unit_ids(tmp_path: Path, body: str, ids: list[str]) -> None:
    assert [key for key, _ in read_units(write(tmp_path, HEADER + body))] == ids


def test_marker_becomes_the_id_and_leaves_the_comments(tmp_path: Path) -> None:
    body = (
        "# note\n#. first\n"
        + marker("k\u00e9y")
        + "#. last\n"
        + marker("other")
        + 'msgctxt ""\nmsgid "a"\nmsgstr ""\n'
    )
    ((key, data),) = read_units(write(tmp_path, HEADER + body))
    assert key == "k\u00e9y"
    assert data.extensions == {
        "po_msgid": "a",
        "po_entry_index": "0",
        "po_msgctxt": "",
        "movra_unit_id": "k\u00e9y",
    }
    assert [(c.context, c.context_key, c.extensions["po_comment_kind"]) for c in data.comments] == [
        ("note", None, "translator"),
        ("first", "", "extracted"),
        ("last", "", "extracted"),
    ]


def test_entry_extensions_in_order(tmp_path: Path) -> None:
    body = (
        '#: a.c:12 b.c\n#, fuzzy, c-format, fuzzy, c-format\n#| msgctxt "old"\n#| msgid "o"\n'
        'msgctxt "ctx"\nmsgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\n'
    )
    ((_, data),) = read_units(write(tmp_path, HEADER + body))
    assert list(data.extensions.items()) == [
        ("po_msgid", "a"),
        ("po_entry_index", "0"),
        ("po_msgctxt", "ctx"),
        ("po_msgid_plural", "as"),
        ("flags", "c-format, c-format"),
        ("references", "a.c:12, b.c"),
        ("po_previous", 'msgctxt "old"\nmsgid "o"'),
        ("gettext_index", "0"),
    ]
    assert data.plural.extensions == {"gettext_index": "0"}


@pytest.mark.parametrize(
    ("mode", "entry", "expected"),
    [
        ("gettext", '#, fuzzy\nmsgid "a"\nmsgstr ""\n', ("a", None, "draft")),
        ("gettext", '#, Fuzzy\nmsgid "a"\nmsgstr "b"\n', ("a", "b", "translated")),
        ("gettext", '#, fuzzy\nmsgid "a"\nmsgstr "b"\n', ("a", "b", "draft")),
        ("gettext", 'msgid "a"\nmsgstr ""\nmsgstr[0] "ignored"\n', ("a", None, "new")),
        ("source", '#, fuzzy\nmsgid "a"\nmsgstr "b"\n', ("a", None, "draft")),
        ("target_as_source", '#, fuzzy\nmsgid "a"\nmsgstr "b"\n', ("b", None, "draft")),
        ("target_as_source", 'msgid "a"\nmsgstr "b"\n', ("b", None, "translated")),
        ("target_as_source", 'msgid "a"\nmsgstr ""\n', ("a", None, "new")),
    ],
)
def test_singular_texts_and_status(tmp_path: Path, mode: str, entry: str, expected: tuple) -> None:
    ((_, data),) = read_units(write(tmp_path, HEADER + entry), mode=mode)
    assert (data.source, data.target, data.status.value) == expected
    assert data.plural is None and "gettext_index" not in data.extensions


@pytest.mark.parametrize(
    ("mode", "flags", "expected"),
    [
        (
            "gettext",
            "",
            [
                ("a", "a", None, "new"),
                ("a[1]", "as", "y", "translated"),
                ("a[2]", "as", None, "new"),
            ],
        ),
        (
            "gettext",
            "#, fuzzy\n",
            [
                ("a", "a", None, "draft"),
                ("a[1]", "as", "y", "draft"),
                ("a[2]", "as", None, "draft"),
            ],
        ),
        (
            "target_as_source",
            "#, fuzzy\n",
            [
                ("a", "a", None, "draft"),
                ("a[1]", "y", None, "draft"),
                ("a[2]", "as", None, "draft"),
            ],
        ),
        (
            "target_as_source",
            "",
            [("a", "a", None, "new"), ("a[1]", "y", None, "new"), ("a[2]", "as", None, "new")],
        ),
        (
            "source",
            "",
            [("a", "a", None, "new"), ("a[1]", "as", None, "new"), ("a[2]", "as", None, "new")],
        ),
    ],
)
def test_plural_forms(tmp_path: Path, mode: str, flags: str, expected: list) -> None:
    entry = '# note\n#. dev\nmsgid "a"\nmsgid_plural "as"\nmsgstr[2] ""\nmsgstr[1] "y"\n'
    units = read_units(write(tmp_path, HEADER + flags + entry), mode=mode)
    assert [(k, d.source, d.target, d.status.value) for k, d in units] == expected
    assert [len(d.comments) for _, d in units] == [2, 0, 0]
    assert [d.extensions["gettext_index"] for _, d in units] == ["0", "1", "2"]
    assert {d.plural.variant for _, d in units} == {"as"}
    assert {d.plural.count for _, d in units} == {None}


ONE, FEW, MANY, OTHER, ZERO, TWO = (
    PluralCategory.ONE,
    PluralCategory.FEW,
    PluralCategory.MANY,
    PluralCategory.OTHER,
    PluralCategory.ZERO,
    PluralCategory.TWO,
)


LV = "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2);"
SR = (
    "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : "
    "n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);"
)


@pytest.mark.parametrize(
    ("locale", "plural_forms", "categories"),
    [
        pytest.param("de_AT", "nplurals=2; plural=(n != 1);", [ONE, OTHER, None], id="de"),
        # form 1 holds 2 (other) and 1000000 (many): no one category
        pytest.param("fr", "nplurals=2; plural=(n > 1);", [ONE, None, None], id="fr"),
        pytest.param("lv", LV, [ONE, None, ZERO], id="lv-by-the-rule"),
        pytest.param("sr", SR, [ONE, FEW, OTHER], id="any-cldr-locale"),
        pytest.param("ja", "nplurals=1; plural=0;", [OTHER, None, None], id="ja"),
        pytest.param("de", "", [None, None, None], id="no-plural-forms"),
        pytest.param(
            "de", "nplurals=INTEGER; plural=EXPRESSION;", [None, None, None], id="template"
        ),
        pytest.param("de", "nplurals=2; plural=n/0;", [None, None, None], id="division-by-zero"),
        pytest.param("de", "nplurals=2; plural=n;", [None, None, None], id="index-out-of-range"),
    ],
)
def test_plural_categories_follow_the_rule(
    tmp_path: Path, locale: str, plural_forms: str, categories: list
) -> None:
    header = f'msgid ""\nmsgstr ""\n"Plural-Forms: {plural_forms}\\n"\n\n'
    entry = 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\nmsgstr[2] "z"\n'
    path = write(tmp_path, header + entry)
    for units in (read_units(path, target_locale=locale), materialize(path, locale)):
        assert [data.plural.category for _, data in units] == categories


def materialize(path: str, locale: str) -> list:
    return list(materialize_po(path, None, locale).data.items())


def test_only_the_first_plural_forms_field_counts(tmp_path: Path) -> None:
    header = (
        'msgid ""\nmsgstr ""\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
        '"Plural-Forms: nplurals=1; plural=0;\\n"\n\n'
    )
    entry = 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n'
    units = read_units(write(tmp_path, header + entry), target_locale="de")
    assert [data.plural.category for _, data in units] == [ONE, OTHER]


@pytest.mark.parametrize(
    ("mode", "source_locale", "categories"),
    [
        ("gettext", "ru", [ONE, OTHER]),  # the target locale (de, from the header) counts
        ("source", "ru", [ONE, None]),  # form 1 holds 0 (many) and 2 (few)
        ("source", None, [None, None]),
        ("target_as_source", None, [ONE, OTHER]),  # the source locale comes from the header
    ],
)
def test_category_locale_follows_the_mode(
    tmp_path: Path, mode: str, source_locale: str | None, categories: list
) -> None:
    header = (
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n'
        '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
    )
    entry = 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n'
    units = read_units(write(tmp_path, header + entry), source_locale, mode=mode)
    assert [data.plural.category for _, data in units] == categories


def test_ids_stay_unique_past_the_registry_budget(tmp_path: Path) -> None:
    # Enough ids to move the registry to its temporary file, each msgid twice.
    count = 20000
    body = "".join(f'msgid "m{i % (count // 2)}"\nmsgstr ""\n\n' for i in range(count))
    keys = [key for key, _ in read_units(write(tmp_path, HEADER + body))]
    assert len(set(keys)) == count
    assert keys[count // 2] == "m0#2" and keys[-1] == f"m{count // 2 - 1}#2"


def test_a_whole_read_numbers_ids_as_the_stream_does_past_the_registry_budget(tmp_path: Path):
    # Past the in-memory budget: repeats far apart and near, ids shaped like suffixes,
    # positional ids and plural forms; the whole read's table is sized by the file.
    entries = []
    for i in range(24000):
        entries.append(f'msgid "m{i % 9000}"\nmsgstr ""\n\n')
        if i % 7 == 0:
            entries.append(f'msgid "m{i % 9000}#2"\nmsgstr ""\n\n')
        if i % 11 == 0:
            entries.append(
                f'msgctxt "c"\nmsgid "n{i % 3}"\nmsgid_plural "p"\nmsgstr[0] ""\nmsgstr[1] ""\n\n'
            )
    path = write(tmp_path, HEADER + "".join(entries))
    streamed = read_units(path)
    whole = list(materialize_po(path).data.items())
    assert [key for key, _ in whole] == [key for key, _ in streamed]
    assert [data for _, data in whole] == [data for _, data in streamed]
    keys = {key for key, _ in whole}
    assert len(keys) == len(whole) > 16384
    assert {"m0#2", "m0#3", "po-2", "po-2[1]"} <= keys


@pytest.mark.parametrize("progress", [False, True])
def test_the_forms_of_a_plural_share_their_texts(tmp_path: Path, progress: bool):
    # Each form holds the plural's variant, and the forms after the first its text as
    # their source: one str for them all, in whole and streamed reads alike.
    import movra.parse

    path = write(
        tmp_path,
        'msgid ""\nmsgstr ""\n"Plural-Forms: nplurals=3; plural=(n==1 ? 0 : n<5 ? 1 : 2);\\n"\n\n'
        'msgid "One file in the shared folder"\nmsgid_plural "Many files in the shared folder"\n'
        'msgstr[0] "eins"\nmsgstr[1] "zwei"\nmsgstr[2] "drei"\n\n'
        'msgid "Many files in the shared folder"\nmsgstr ""\n',
    )
    whole = list(movra.parse.po(path, "en", "de", progress=progress).data.values())
    for units in (whole, [data for _, data in read_units(path)]):
        forms = [unit for unit in units if unit.plural is not None]
        assert [form.plural.variant for form in forms] == ["Many files in the shared folder"] * 3
        variant = forms[0].plural.variant
        assert all(form.plural.variant is variant for form in forms)
        assert forms[1].source is variant and forms[2].source is variant
        assert forms[0].source == "One file in the shared folder"


def test_built_dicts_take_no_more_room_than_dicts_grown_in_python(tmp_path: Path):
    # The str-key table: a dict of seven str keys built natively is no larger than
    # the same dict grown key by key.
    import sys

    import movra.parse

    body = (
        '#. note\n#: src/a.py:1\n#, python-format\nmsgctxt "c"\n'
        'msgid "%(count)d file"\nmsgid_plural "%(count)d files"\nmsgstr[0] ""\nmsgstr[1] ""\n'
    )
    document = movra.parse.po(write(tmp_path, HEADER + body), "en", progress=False)
    data = next(iter(document.data.values()))
    (tie,) = data.tags.source_tag_map.values()
    built = {
        "extensions": data.extensions,
        "attributes": tie.attributes,
        "comment": data.comments[0].extensions,
    }
    assert len(built["extensions"]) >= 6 and len(built["attributes"]) >= 6
    for name, value in built.items():
        grown = {}
        for key, item in value.items():
            grown[key] = item
        assert sys.getsizeof(value) <= sys.getsizeof(grown), name
