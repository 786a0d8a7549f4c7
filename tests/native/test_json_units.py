"""The compiled builder of JSON i18n units against the reader's own `_make_data`.

Each leaf the builder takes gives the unit `_make_data` gives, field by field, and,
with the projection's check, the unit the projection step gives; every other leaf is
None, for the reader to build. A call not of the reader's kind is None whole.
"""

from __future__ import annotations

import json

import pytest

from movra import _movra_native
from movra.data.structure import Data, Tags, TargetData, TargetTags, TranslationStatus
from movra.parsers import projection
from movra.parsers.json_i18n import extraction
from movra.parsers.json_i18n.extraction import JsonI18nExtractor
from movra.types.content import TagSyntax, UnsupportedTagPolicy

TRANSLATED, NEW = TranslationStatus.TRANSLATED, TranslationStatus.NEW
PLAIN = projection._unchanged_by_projection.unchanged


class Text(str):
    pass


def row(key: str, text: object, path: tuple[object, ...] | None = None) -> tuple[object, ...]:
    path = tuple(key.split(".")) if path is None else path
    return (key, path, text, json.dumps(list(path), ensure_ascii=False))


def build(keys, rows, found, target_locale, locales, plain=None, markup=False):
    return _movra_native.json_units(
        keys, rows, found, Data, TargetData, TRANSLATED, NEW, target_locale, locales, plain, markup
    )


def reader(target_locale: str | None) -> JsonI18nExtractor:
    extractor = JsonI18nExtractor("en.json")
    extractor.target_locale = target_locale
    return extractor


def expected(target_locale, target_files, leaf, found):
    _, _, text, encoded = leaf
    return reader(target_locale)._make_data(text, encoded, found or {}, target_files)


ROWS = [
    row("a", "Hello"),
    row("b.c", "Grüße — café"),
    row("d_one", "one file"),
    row("d_other", ""),
    row("e", 'Say "hi"\n\tnow'),
]
FOUND = [{"de": "Hallo", "fr": "Salut"}, {"fr": "x"}, {}, {"de": ""}, {"de": "jetzt", "it": "i"}]

# (target locale, target files, found): the shapes `_units` calls the builder with.
SHAPES = {
    "one locale": ("de", {"de": "de.json"}, FOUND),
    "locale without a file": ("it", {"de": "de.json"}, FOUND),
    "no target files": ("de", {}, None),
    "no locale, no files": (None, {}, None),
    "locales": (None, {"de": "de.json", "fr": "fr.json"}, FOUND),
    "unnamed file kept out": (None, {"": "x.json", "de": "de.json"}, FOUND),
}


def as_columns(found):
    """The found texts as one dict for the batch: a list per locale of each leaf's text."""
    if found is None:
        return None
    locales = dict.fromkeys(locale for texts in found for locale in texts)
    return {locale: [texts.get(locale) for texts in found] for locale in {**locales, "xx": 0}}


FOUND_AS = {"dicts": lambda found: found, "columns": as_columns}


def call_args(target_locale, target_files):
    if target_locale is None:
        return None, tuple(locale for locale in target_files if locale)
    return (target_locale if target_locale in target_files else False), ()


def call_for(target_locale, target_files, found, **options):
    wanted, locales = call_args(target_locale, target_files)
    keys = [leaf[0] for leaf in ROWS]
    return build(keys, ROWS, found, wanted, locales, **options)


@pytest.mark.parametrize("found_as", FOUND_AS)
@pytest.mark.parametrize("shape", SHAPES)
def test_units_as_make_data_builds_them(shape, found_as):
    target_locale, target_files, found = SHAPES[shape]
    items, candidates, declined = call_for(target_locale, target_files, FOUND_AS[found_as](found))
    assert declined == 0
    for at, (item, leaf) in enumerate(zip(items, ROWS, strict=True)):
        want = expected(target_locale, target_files, leaf, None if found is None else found[at])
        assert item[0] == leaf[0]
        assert type(item[1]) is Data
        assert repr(item[1]) == repr(want)
        assert item[1].targets == want.targets
    # Plural groups are looked for only where targets are looked up.
    assert candidates == ([2, 3] if found is not None else [])


@pytest.mark.parametrize("found_as", FOUND_AS)
@pytest.mark.parametrize("shape", SHAPES)
def test_projected_units_as_the_projection_step_gives_them(shape, found_as):
    target_locale, target_files, found = SHAPES[shape]
    items, _, declined = call_for(
        target_locale, target_files, FOUND_AS[found_as](found), plain=PLAIN
    )
    assert declined == 0
    for at, (item, leaf) in enumerate(zip(items, ROWS, strict=True)):
        raw = expected(target_locale, target_files, leaf, None if found is None else found[at])
        [want] = projection.project_items(
            [(leaf[0], raw)],
            include_tags=False,
            tag_syntax=TagSyntax.NATIVE,
            native_syntax=TagSyntax.HTML,
            unsupported_tags=UnsupportedTagPolicy.ERROR,
        )
        assert repr(item) == repr(want)


@pytest.mark.parametrize(
    "data",
    [
        Data(source="plain", target="x", extensions={"a": "b"}),
        Data(source="plain", targets={"de": TargetData(text="y")}),
        Data(source="Hi {name}"),
        Data(source="x", target="100%"),
        Data(source="x", targets={"de": TargetData(text="$x")}),
        Data(source="x\ud800"),
        Data(source="x", extensions={"a": Text("b")}),
        Data(source="x", tags=Tags()),
        Data(source="x", targets={"de": TargetData(text="y", tags=TargetTags())}),
    ],
)
def test_unchanged_is_what_the_projection_copies(data):
    copied = projection._unchanged_by_projection(("k", data))
    assert PLAIN(data) is (copied is not None)


def test_units_are_their_own():
    """Each unit holds a dict of its own: changing one changes no other."""
    (first, second), _, _ = build(["a", "b"], [row("a", "x"), row("b", "y")], None, False, ())
    first[1].extensions["note"] = "n"
    assert second[1].extensions == {"input_format": "json_i18n", "json_path": '["b"]'}


# Leaves the builder leaves to the reader: what the projection or the markup reading
# would change, and anything not of the scanner's kinds.
DECLINED = {
    "placeholder in the source": (row("a", "Hi {name}"), {}, {"plain": PLAIN}),
    "placeholder in the target": (row("a", "Hi"), {"de": "Hallo %s"}, {"plain": PLAIN}),
    "each start byte": (row("a", "100$ ~ \\ %"), {}, {"plain": PLAIN}),
    "markup in the source": (row("a", "<b>x</b>"), {}, {"plain": PLAIN, "markup": True}),
    "markup in the target": (row("a", "x"), {"de": "a < b"}, {"plain": PLAIN, "markup": True}),
    "text of a subclass": (row("a", Text("x")), {}, {}),
    "target of a subclass": (row("a", "x"), {"de": Text("y")}, {}),
    "target not a str": (row("a", "x"), {"de": 1}, {}),
    "found not a dict": (row("a", "x"), [("de", "y")], {}),
    "short row": (("a", ("a",), "x"), {}, {}),
    "row a list": (["a", ("a",), "x", '["a"]'], {}, {}),
    "json path not a str": (("a", ("a",), "x", None), {}, {}),
}


@pytest.mark.parametrize("found_as", FOUND_AS)
@pytest.mark.parametrize("case", DECLINED)
@pytest.mark.parametrize("locales", [("de", ()), (None, ("de",))], ids=["target", "targets"])
def test_declined_leaves(case, locales, found_as):
    leaf, texts, options = DECLINED[case]
    if found_as == "columns" and not isinstance(texts, dict):
        pytest.skip("no column holds texts of another kind")
    wanted, names = locales
    keys = ["k", str(leaf[0]), "z"]
    rows = [row("k", "plain"), leaf, row("z", "plain")]
    found = FOUND_AS[found_as]([{}, texts, {}])
    items, _, declined = build(keys, rows, found, wanted, names, **options)
    assert declined == 1
    assert items[1] is None
    assert [item[0] for item in (items[0], items[2])] == ["k", "z"]


def test_markup_taken_when_tags_are_not_read():
    items, _, declined = build(["a"], [row("a", "<b>x</b>")], [{"de": "<i>"}], "de", (), PLAIN)
    assert declined == 0
    assert items[0][1].source == "<b>x</b>"
    assert items[0][1].target == "<i>"


def test_unit_key_not_a_str_is_declined():
    items, _, declined = build([Text("a")], [row("a", "x")], None, False, ())
    assert (items, declined) == ([None], 1)


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((["a"], [], None, False, ()), id="lengths differ"),
        pytest.param((("a",), (row("a", "x"),), None, False, ()), id="tuples not lists"),
        pytest.param((["a"], [row("a", "x")], [], False, ()), id="found of another length"),
        pytest.param((["a"], [row("a", "x")], {"de": []}, "de", ()), id="column of another length"),
        pytest.param((["a"], [row("a", "x")], {"de": ("y",)}, None, ("de",)), id="column a tuple"),
        pytest.param((["a"], [row("a", "x")], None, Text("de"), ()), id="locale of a subclass"),
        pytest.param((["a"], [row("a", "x")], None, 1, ()), id="locale not a str"),
        pytest.param((["a"], [row("a", "x")], None, None, [("de")]), id="locales a list"),
        pytest.param((["a"], [row("a", "x")], None, None, (Text("de"),)), id="locale subclass"),
    ],
)
def test_calls_not_of_the_readers_kind(args):
    assert build(*args) is None


@pytest.mark.parametrize(
    "path, candidate",
    [
        (("files_one",), True),
        (("a", "b_other"), True),
        (("x_y", "plain"), False),
        (("plain",), False),
        ((), False),
        ((Text("a_b"),), True),
        (["a_b"], True),
    ],
)
def test_plural_candidates(path, candidate):
    leaf = ("k", path, "x", "[]")
    _, candidates, _ = build(["k"], [leaf], [{}], False, ())
    assert candidates == ([0] if candidate else [])


def write(tmp_path, name, document):
    path = tmp_path / name
    path.write_text(json.dumps(document, ensure_ascii=False), encoding="utf-8")
    return str(path)


TEXTS = [
    "plain",
    "Hi {name}",
    "{{count}} files",
    "%s of %d",
    "<b>bold</b> and &amp;",
    "{count, plural, one {# file} other {# files}}",
    "",
    "café — 😀",
]


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"include_tags": True},
        {"include_tags": True, "tag_syntax": TagSyntax.XLIFF_12},
        {"inline_placeholders": False},
        {"runtime_placeholders": False},
        {"placeholder_syntaxes": ["c-printf"]},
    ],
    ids=["default", "tags", "xliff", "no inline", "no runtime", "syntaxes"],
)
@pytest.mark.parametrize("on_disk", [False, True], ids=["memory", "disk"])
@pytest.mark.parametrize("layout", ["target", "targets", "multilingual"])
def test_reads_with_and_without_the_builder_agree(tmp_path, monkeypatch, options, on_disk, layout):
    source = {
        "s": {f"k{i}": text for i, text in enumerate(TEXTS)},
        "files_one": "one",
        "files_other": "{n} files",
        "dup": "1",
    }
    target = {
        "s": {f"k{i}": TEXTS[-1 - i] for i in range(0, len(TEXTS), 2)},
        "files_few": "few <i>",
        "files_other": "other",
    }
    if layout == "multilingual":
        reader = JsonI18nExtractor(write(tmp_path, "all.json", {"en": source, "de": target}))
    elif layout == "target":
        reader = JsonI18nExtractor(
            write(tmp_path, "en.json", source), target_filepath=write(tmp_path, "de.json", target)
        )
    else:
        files = {"de": write(tmp_path, "de.json", target), "fr": write(tmp_path, "fr.json", source)}
        reader = JsonI18nExtractor(write(tmp_path, "en.json", source), target_filepaths=files)
    if on_disk:
        monkeypatch.setattr(extraction, "_MEMORY_BUDGET", 0)
    built = [repr(item) for item in reader.extract(**options)]
    monkeypatch.setattr(extraction, "_native_units", False)
    assert [repr(item) for item in reader.extract(**options)] == built
    assert len(built) == len(TEXTS) + 4  # files_few comes from the target only


def test_placeholder_limit_below_zero_refuses_the_first_unit(tmp_path, monkeypatch):
    """A unit without placeholders passes a limit below zero only through the count."""
    monkeypatch.setattr(projection, "document_placeholder_limit", lambda path, limit=-1: limit)
    items = JsonI18nExtractor(write(tmp_path, "en.json", {"a": "plain", "b": "x"})).extract()
    with pytest.raises(ValueError, match=r"limit -1 exceeded in the translation unit 'a'"):
        next(items)


def as_columns(rows):
    return [leaf[2] for leaf in rows], [leaf[3] for leaf in rows]


@pytest.mark.parametrize("plain", [None, PLAIN], ids=["raw", "projected"])
@pytest.mark.parametrize("shape", SHAPES)
def test_leaves_as_columns_give_the_units_of_rows(shape, plain):
    target_locale, target_files, found = SHAPES[shape]
    items, candidates, declined = call_for(target_locale, target_files, found, plain=plain)
    wanted, locales = call_args(target_locale, target_files)
    keys = [leaf[0] for leaf in ROWS]
    columns = build(keys, as_columns(ROWS), found, wanted, locales, plain)
    assert columns is not None
    assert repr(columns[0]) == repr(items)
    # The host has the key paths: no plural candidates come back.
    assert columns[1:] == ([], declined)


@pytest.mark.parametrize(
    "case",
    ["placeholder in the source", "markup in the target", "text of a subclass", "target not a str"],
)
def test_declined_leaves_as_columns(case):
    leaf, texts, options = DECLINED[case]
    rows = [row("k", "plain"), leaf, row("z", "plain")]
    items, _, declined = build(
        ["k", "a", "z"], as_columns(rows), [{}, texts, {}], "de", (), **options
    )
    assert declined == 1
    assert items[1] is None
    assert [item[0] for item in (items[0], items[2])] == ["k", "z"]
    # A json path not a str is declined too.
    texts_, paths = as_columns(rows)
    paths[2] = None
    items, _, declined = build(["k", "a", "z"], (texts_, paths), None, False, ())
    assert items[2] is None and items[0] is not None


@pytest.mark.parametrize(
    "leaves",
    [
        pytest.param((["x"], ['["a"]'], []), id="three lists"),
        pytest.param((("x",), ['["a"]']), id="texts a tuple"),
        pytest.param((["x"], ('["a"]',)), id="paths a tuple"),
        pytest.param((["x", "y"], ['["a"]']), id="texts of another length"),
        pytest.param((["x"], ['["a"]', '["b"]']), id="paths of another length"),
    ],
)
def test_columns_not_of_the_readers_kind(leaves):
    assert build(["a"], leaves, None, False, ()) is None
