"""XLIFF 1.2, XLIFF 2 and TMX regeneration, record by record, and the unit provider."""

from __future__ import annotations

import copy

import pytest

import movra.exporters._regen_units as regen_units
from movra.data.structure import Data, TargetData
from movra.exporters.regen import _regen_tmx, _regen_xliff, _UnitProvider
from tests.regen._docs import Items, document, records, streamed, tmx, unit, write, xliff


def run(body, tmp_path, text, doc, target_locale=None):
    source = write(tmp_path, text, "in.xml")
    output = tmp_path / "out.xml"
    body(
        doc,
        source,
        output,
        target_locale=target_locale,
        resolve_placeholders=True,
        cancellation=None,
    )
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xml", "out.xml"]
    return output.read_text(encoding="utf-8")


TU = '<trans-unit id="{id}"><source>s</source></trans-unit>'

# (case, files, units, target locale, expected trans-unit records)
XLIFF_CASES = [
    (
        "each file's target language",
        [
            ("de", '<trans-unit id="a"><source>s</source></trans-unit>'),
            ("fr", '<trans-unit id="b"><source>s</source></trans-unit>'),
        ],
        {"a": unit(de="A-de", fr="A-fr"), "b": unit(de="B-de", fr="B-fr")},
        None,
        [
            '<trans-unit id="a"><source>s</source><target>A-de</target></trans-unit>',
            '<trans-unit id="b"><source>s</source><target>B-fr</target></trans-unit>',
        ],
    ),
    (
        "the caller's locale over the file's",
        [("de", '<trans-unit id="a"><source>s</source></trans-unit>')],
        {"a": unit(de="A-de", it="A-it")},
        "it",
        ['<trans-unit id="a"><source>s</source><target>A-it</target></trans-unit>'],
    ),
    (
        "no id: the file ordinal, repeats numbered",
        [
            ("de", "<trans-unit><source>s</source></trans-unit>"),
            (
                "de",
                '<trans-unit id=""><source>s</source></trans-unit>'
                "<trans-unit><source>t</source></trans-unit>",
            ),
        ],
        {"0": unit(de="zero"), "1": unit(de="one"), "1#2": unit(de="one again")},
        None,
        [
            "<trans-unit><source>s</source><target>zero</target></trans-unit>",
            '<trans-unit id=""><source>s</source><target>one</target></trans-unit>',
            "<trans-unit><source>t</source><target>one again</target></trans-unit>",
        ],
    ),
    (
        "repeated ids in one file and across files",
        [("de", TU.format(id="a") + TU.format(id="a")), ("de", TU.format(id="a"))],
        {"a": unit(de="1"), "a#2": unit(de="2"), "a#3": unit(de="3")},
        None,
        [f'<trans-unit id="a"><source>s</source><target>{n}</target></trans-unit>' for n in "123"],
    ),
    (
        "an id spelled like a numbered repeat is passed over",
        [("de", TU.format(id="a#2") + TU.format(id="a") + TU.format(id="a"))],
        {"a#2": unit(de="first"), "a": unit(de="second"), "a#3": unit(de="third")},
        None,
        [
            f'<trans-unit id="{i}"><source>s</source><target>{t}</target></trans-unit>'
            for i, t in (("a#2", "first"), ("a", "second"), ("a", "third"))
        ],
    ),
    (
        "new target between source and note, without state",
        [("de", '<trans-unit id="a"><source>s</source>\n<note>n</note></trans-unit>')],
        {"a": unit(de="T")},
        None,
        ['<trans-unit id="a"><source>s</source>\n<target>T</target><note>n</note></trans-unit>'],
    ),
    (
        "neither source nor target",
        [("de", '<trans-unit id="a">lead<note>n</note></trans-unit>')],
        {"a": unit(de="T")},
        None,
        ['<trans-unit id="a">lead<target>T</target><note>n</note></trans-unit>'],
    ),
    (
        "existing target: attributes stay, content goes",
        [
            (
                "de",
                '<trans-unit id="a"><source>s</source><target state="needs-translation" '
                'xml:lang="fr">old <mrk mtype="seg">x</mrk><!--c--></target>after</trans-unit>',
            )
        ],
        {"a": unit(de="T")},
        None,
        [
            '<trans-unit id="a"><source>s</source><target state="needs-translation" '
            'xml:lang="fr">T</target>after</trans-unit>'
        ],
    ),
    (
        "only the first of two targets",
        [
            (
                "de",
                '<trans-unit id="a"><source>s</source><target>1</target><target>2</target>'
                "</trans-unit>",
            )
        ],
        {"a": unit(de="T")},
        None,
        ['<trans-unit id="a"><source>s</source><target>T</target><target>2</target></trans-unit>'],
    ),
    (
        "no translation for the locale: unchanged",
        [
            (
                "de",
                '<trans-unit id="a"><source>s</source><target/></trans-unit>'
                '<trans-unit id="b"><source>s</source></trans-unit>',
            )
        ],
        {"a": unit(fr="x"), "b": unit()},
        None,
        [
            '<trans-unit id="a"><source>s</source><target/></trans-unit>',
            '<trans-unit id="b"><source>s</source></trans-unit>',
        ],
    ),
    (
        "an empty translation empties the target",
        [
            (
                "de",
                '<trans-unit id="a"><source>s</source><target>old</target></trans-unit>'
                '<trans-unit id="b"><source>s</source></trans-unit>',
            )
        ],
        {"a": unit(de=""), "b": unit(de="")},
        None,
        [
            '<trans-unit id="a"><source>s</source><target></target></trans-unit>',
            '<trans-unit id="b"><source>s</source><target></target></trans-unit>',
        ],
    ),
    (
        "groups, alt-trans and comments",
        [
            (
                "de",
                '<group id="g"><trans-unit id="a"><source>s</source><!--c--><target>o</target>'
                "<alt-trans><target>alt</target></alt-trans></trans-unit></group>",
            )
        ],
        {"a": unit(de="T")},
        None,
        [
            '<trans-unit id="a"><source>s</source><!--c--><target>T</target>'
            "<alt-trans><target>alt</target></alt-trans></trans-unit>"
        ],
    ),
    (
        "the document's target locale when the file declares none",
        [(None, TU.format(id="a"))],
        {"a": unit("s", "older", de="D", fr="F")},
        None,
        ['<trans-unit id="a"><source>s</source><target>older</target></trans-unit>'],
    ),
]


@pytest.mark.parametrize(
    ("files", "units", "locale", "expected"),
    [c[1:] for c in XLIFF_CASES],
    ids=[c[0] for c in XLIFF_CASES],
)
def test_xliff_records(tmp_path, files, units, locale, expected):
    text = run(_regen_xliff, tmp_path, xliff(*files), document(units), locale)
    assert records(text, "trans-unit") == expected
    for language, _ in files:
        if language is not None:
            assert f'target-language="{language}"' in text


def test_xliff_unit_outside_a_file_is_counted_and_left(tmp_path):
    outside = "<trans-unit><source>out</source></trans-unit>"
    text = run(
        _regen_xliff,
        tmp_path,
        xliff(("de", "<trans-unit><source>in</source></trans-unit>"), outside=outside),
        document({"0": unit(de="wrong"), "0#2": unit(de="right")}),
    )
    assert records(text, "trans-unit") == [
        outside,
        "<trans-unit><source>in</source><target>right</target></trans-unit>",
    ]


X2_NS = "urn:oasis:names:tc:xliff:document:2.0"


def xliff2(*files: str, version: str = "2.0", trg: str | None = "de") -> str:
    """An XLIFF 2 document with one ``file`` per content."""
    lang = "" if trg is None else f' trgLang="{trg}"'
    body = "".join(f'<file id="f{n}">{content}</file>' for n, content in enumerate(files))
    return (
        f'<?xml version="1.0"?>\n<xliff xmlns="{X2_NS}" version="{version}" srcLang="en"{lang}>'
        f"{body}</xliff>"
    )


SEG = "<segment{a}><source>s</source></segment>"

# (case, files, version and trgLang, units, target locale, expected segment records)
XLIFF_2_CASES = [
    (
        "unit and segment ids, a target after the source, ignorable left",
        [
            '<unit id="u"><segment id="1"><source>a</source><target>old</target></segment>'
            '<ignorable><source> </source></ignorable><segment id="2"><source>b</source>'
            "\n<!--c--></segment></unit>"
        ],
        ("2.0", "de"),
        {"u:1": unit(de="A"), "u:2": unit(de="B")},
        None,
        [
            '<segment id="1"><source>a</source><target>A</target></segment>',
            '<segment id="2"><source>b</source>\n<target>B</target><!--c--></segment>',
        ],
    ),
    (
        "the unit id alone, the segment id alone, the file ordinal, repeats numbered",
        [
            '<unit id="u">' + SEG.format(a="") + "</unit>",
            f"<unit>{SEG.format(a=' id="s"')}{SEG.format(a='')}</unit>"
            f'<unit id="u">{SEG.format(a="")}</unit>',
        ],
        ("2.1", "de"),
        {"u": unit(de="1"), "s": unit(de="2"), "1": unit(de="3"), "u#2": unit(de="4")},
        None,
        [
            f"<segment{a}><source>s</source><target>{t}</target></segment>"
            for a, t in (("", "1"), (' id="s"', "2"), ("", "3"), ("", "4"))
        ],
    ),
    (
        "the caller's locale over trgLang; trgLang over the document's",
        ['<unit id="u">' + SEG.format(a="") + "</unit>"],
        ("2.0", "de"),
        {"u": unit(de="D", it="I")},
        "it",
        ["<segment><source>s</source><target>I</target></segment>"],
    ),
    (
        "no trgLang: the document's target locale",
        ['<unit id="u">' + SEG.format(a="") + "</unit>"],
        ("2.0", None),
        {"u": unit("s", "older", de="D", fr="F")},
        None,
        ["<segment><source>s</source><target>older</target></segment>"],
    ),
    (
        "no translation for the locale: unchanged",
        ['<unit id="u"><segment><source>s</source><target>t</target></segment></unit>'],
        ("2.0", "de"),
        {"u": unit(fr="x")},
        None,
        ["<segment><source>s</source><target>t</target></segment>"],
    ),
]


@pytest.mark.parametrize(
    ("files", "head", "units", "locale", "expected"),
    [c[1:] for c in XLIFF_2_CASES],
    ids=[c[0] for c in XLIFF_2_CASES],
)
def test_xliff_2_records(tmp_path, files, head, units, locale, expected):
    version, trg = head
    text = run(
        _regen_xliff, tmp_path, xliff2(*files, version=version, trg=trg), document(units), locale
    )
    assert records(text, "segment") == expected
    assert f'version="{version}"' in text


@pytest.mark.parametrize(
    ("text", "name"),
    [
        (xliff(("de", '<segment id="a"><source>s</source></segment>' + TU.format(id="a"))), "1.2"),
        (xliff2('<unit id="a"><trans-unit id="a"><source>s</source></trans-unit></unit>'), "2.0"),
    ],
    ids=["segment in 1.2", "trans-unit in 2.0"],
)
def test_xliff_records_of_the_other_version_pass_through(tmp_path, text, name):
    out = run(_regen_xliff, tmp_path, text, document({"a": unit(de="X")}))
    if name == "1.2":
        assert '<segment id="a"><source>s</source></segment>' in out
        assert records(out, "trans-unit")[0].count("<target>X</target>") == 1
    else:
        assert out.split("\n", 1)[1] == text.split("\n", 1)[1]


def test_xliff_streamed_repeats_follow_the_stream(tmp_path):
    units = {"a": unit(de="1"), "a#2": unit(de="2"), "b": unit(de="3")}
    doc, items = streamed(units)
    text = run(
        _regen_xliff, tmp_path, xliff(("de", TU.format(id="a") * 2 + TU.format(id="b"))), doc
    )
    assert [r.split("<target>")[1][0] for r in records(text, "trans-unit")] == ["1", "2", "3"]
    assert items.closed == 1


def tu(tuid, *variants, extra=""):
    attribute = "" if tuid is None else f' tuid="{tuid}"'
    return f"<tu{attribute}>{extra}{''.join(variants)}</tu>"


def tuv(language, segment="old", attribute="xml:lang", extra=""):
    lang = "" if language is None else f' {attribute}="{language}"'
    return f"<tuv{lang}><seg>{segment}</seg>{extra}</tuv>"


EN = tuv("en", "src")

# (case, tu records, units, document source and target locale, target locale, expected)
TMX_CASES = [
    (
        "generated ids count only tu without a usable tuid",
        [tu(None, EN, tuv("de")), tu("x", EN, tuv("de")), tu(None, EN, tuv("de"))],
        {"auto_0": unit(de="0"), "x": unit(de="x"), "auto_1": unit(de="1")},
        ("en", None),
        None,
        [
            tu(None, EN, tuv("de", t)) if t != "x" else tu("x", EN, tuv("de", t))
            for t in ("0", "x", "1")
        ],
    ),
    (
        "an empty tuid is generated and counted",
        [tu("", EN, tuv("de")), tu(None, EN, tuv("de"))],
        {"auto_0": unit(de="first"), "auto_1": unit(de="second"), "": unit(de="never")},
        ("en", None),
        None,
        [tu("", EN, tuv("de", "first")), tu(None, EN, tuv("de", "second"))],
    ),
    (
        "repeated and colliding tuids",
        [
            tu("k", EN, tuv("de")),
            tu("k", EN, tuv("de")),
            tu("auto_0", EN, tuv("de")),
            tu(None, EN, tuv("de")),
        ],
        {"k": unit(de="1"), "k#2": unit(de="2"), "auto_0": unit(de="3"), "auto_0#2": unit(de="4")},
        ("en", None),
        None,
        [
            tu("k", EN, tuv("de", "1")),
            tu("k", EN, tuv("de", "2")),
            tu("auto_0", EN, tuv("de", "3")),
            tu(None, EN, tuv("de", "4")),
        ],
    ),
    (
        "only the requested locale changes",
        [tu("a", EN, tuv("de"), tuv("fr"))],
        {"a": unit(de="D", fr="F")},
        ("en", None),
        "de",
        [tu("a", EN, tuv("de", "D"), tuv("fr"))],
    ),
    (
        "target locale equal to the source",
        [tu("a", EN, tuv("de"))],
        {"a": unit(de="D", en="E")},
        ("en", None),
        "en-US",
        [tu("a", EN, tuv("de"))],
    ),
    (
        "locales compared after normalising",
        [tu("a", tuv("EN_us", "src"), tuv("de_de"), tuv("de-AT"))],
        {"a": unit(**{"de-DE": "D", "de_de": "raw"})},
        ("en-US", None),
        "de-DE",
        [tu("a", tuv("EN_us", "src"), tuv("de_de", "D"), tuv("de-AT"))],
    ),
    (
        "every variant in the language, first seg only, codes removed",
        [
            tu(
                "a",
                EN,
                tuv(
                    "de",
                    '<bpt i="1">&lt;b&gt;</bpt>x<ept i="1">&lt;/b&gt;</ept>',
                    extra="<seg>2</seg>",
                )
                + "<!--c-->"
                + tuv("de", "again"),
                extra='<prop type="p">v</prop>',
            )
        ],
        {"a": unit(de="T")},
        ("en", None),
        None,
        [
            tu(
                "a",
                EN,
                tuv("de", "T", extra="<seg>2</seg>") + "<!--c-->" + tuv("de", "T"),
                extra='<prop type="p">v</prop>',
            )
        ],
    ),
    (
        "language from the plain lang attribute",
        [tu("a", EN, tuv("de", attribute="lang"))],
        {"a": unit(de="T")},
        ("en", None),
        None,
        [tu("a", EN, tuv("de", "T", attribute="lang"))],
    ),
    (
        "a variant without language takes the document's target locale",
        [tu("a", EN, tuv(None))],
        {"a": unit(de="T", fr="F")},
        ("en", "fr"),
        None,
        [tu("a", EN, tuv(None, "F"))],
    ),
    (
        "a variant without language is the source when the source locale is empty",
        [tu("a", tuv(None))],
        {"a": unit("s", "older")},
        ("", None),
        None,
        [tu("a", tuv(None))],
    ),
    (
        "a tu without a variant of the document's target locale gets one after its last",
        [tu("a", EN), tu("b", EN, tuv("fr")), tu("c", EN, tuv("de-DE")), tu("d", EN)],
        {"a": unit(de="D"), "b": unit(de="B", fr="F"), "c": unit(de="C"), "d": unit(fr="F")},
        ("en", "de"),
        None,
        [
            tu("a", EN, tuv("de", "D")),
            tu("b", EN, tuv("fr", "F"), tuv("de", "B")),
            # Another locale than the document's: its variant is left, the target added.
            tu("c", EN, tuv("de-DE"), tuv("de", "C")),
            tu("d", EN),
        ],
    ),
    (
        "a tu without a variant of the requested locale gets one",
        [tu("a", EN, tuv("de"))],
        {"a": unit(de="D", fr="F")},
        ("en", None),
        "fr",
        [tu("a", EN, tuv("de"), tuv("fr", "F"))],
    ),
    (
        "the older single target for another locale; no translation leaves the tu",
        [tu("a", EN, tuv("fr")), tu("b", EN, tuv("de"))],
        {"a": unit("s", "older", de="D"), "b": unit(fr="F")},
        ("en", None),
        None,
        [tu("a", EN, tuv("fr", "older")), tu("b", EN, tuv("de"))],
    ),
]


@pytest.mark.parametrize(
    ("tus", "units", "locales", "locale", "expected"),
    [c[1:] for c in TMX_CASES],
    ids=[c[0] for c in TMX_CASES],
)
def test_tmx_records(tmp_path, tus, units, locales, locale, expected):
    doc = document(units, *locales)
    text = run(_regen_tmx, tmp_path, tmx("".join(tus)), doc, locale)
    assert records(text, "tu") == expected


# ---------------------------------------------------------------------------
# Unit provider


@pytest.fixture
def preparations(monkeypatch):
    prepared = []
    original = regen_units.prepare_export_data

    def counting(data, *, resolve_placeholders):
        prepared.append(data.source)
        return original(data, resolve_placeholders=resolve_placeholders)

    monkeypatch.setattr(regen_units, "prepare_export_data", counting)
    return prepared


UNITS = {"a": unit("A"), "b": unit("B"), "c": unit("C")}


def test_provider_in_memory(preparations):
    provider = _UnitProvider(document(UNITS), resolve_placeholders=True)
    assert [provider.get(key).source for key in ("c", "b", "a")] == ["C", "B", "A"]
    assert provider.get("missing") is None
    cached = provider.get("a", "de")
    assert cached.source == "A" and preparations == ["C", "B", "A"]
    provider.close()
    provider.close()
    assert provider.get("b").source == "B"


def test_provider_streamed_forward_once(preparations):
    doc, items = streamed(UNITS)
    with _UnitProvider(doc, resolve_placeholders=True) as provider:
        assert items.pulled == []
        assert provider.get("a").source == "A"
        first = provider.get("a", "fr")
        assert provider.get("a") is first and items.pulled == ["a"]
        assert provider.get("c").source == "C"
        assert preparations == ["A", "B", "C"]
        assert provider.get("b") is None
        assert provider.get("c") is first or provider.get("c").source == "C"
    assert items.closed == 1


def test_provider_missing_id_uses_up_the_stream(preparations):
    doc, items = streamed(UNITS)
    provider = _UnitProvider(doc, resolve_placeholders=True)
    assert provider.get("zzz") is None
    assert items.pulled == ["a", "b", "c"] and items.closed == 1
    assert provider.get("a") is None
    assert provider.get("c").source == "C"
    provider.close()
    assert items.closed == 1


@pytest.mark.parametrize("item", [("a",), ("a", "text"), (1, unit()), ["a", unit()]])
def test_provider_bad_item_closes_and_raises(item):
    doc, items = streamed({})
    items._pairs = iter([item])
    provider = _UnitProvider(doc, resolve_placeholders=True)
    with pytest.raises(TypeError, match=r"^\(str, movra.data.structure.Data\) pair object"):
        provider.get("a")
    assert items.closed == 1


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda: _UnitProvider({}, resolve_placeholders=True), "got dict"),
        (lambda: _UnitProvider(document({}), resolve_placeholders=1), "^bool object expected"),
        (lambda: _UnitProvider(document({}), resolve_placeholders=True).get(1), "^str object"),
        (
            lambda: _UnitProvider(document({}), resolve_placeholders=True).get("a", 1),
            "^str or None object expected; got int$",
        ),
    ],
)
def test_provider_argument_types(call, message):
    with pytest.raises(TypeError, match=message):
        call()


def test_a_failing_unit_ends_the_run_and_closes_the_stream(tmp_path, monkeypatch):
    def failing(data, *, resolve_placeholders):
        raise RuntimeError("projection failed")

    monkeypatch.setattr(regen_units, "prepare_export_data", failing)
    doc, items = streamed({"a": unit(de="x")})
    target = write(tmp_path, "old", "out.xml")
    source = write(tmp_path, tmx(tu("a", EN, tuv("de"))), "in.xml")
    with pytest.raises(RuntimeError, match="projection failed"):
        _regen_tmx(
            doc, source, target, target_locale=None, resolve_placeholders=True, cancellation=None
        )
    assert items.closed == 1 and target.read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.xml", "out.xml"]
    assert isinstance(items, Items)


def _texts_by_provider(doc, ids, locale, text_output=None):
    with _UnitProvider(doc, resolve_placeholders=True, text_output=text_output) as provider:
        return [_outcome(lambda key=key: provider.text(key, locale)) for key in ids]


def _outcome(call):
    try:
        return call()
    except Exception as error:  # noqa: BLE001 - compared by class and message
        return (type(error), str(error))


@pytest.mark.parametrize("locale", ["fr", "de", None])
@pytest.mark.parametrize("as_text", [False, True], ids=["data", "text output"])
def test_provider_text_is_the_prepared_units(tmp_path, locale, as_text):
    from movra.data.targets import target_text
    from movra.export_projection import prepare_export_data, text_output_for
    from tests.export.test_prepared_target_text import cases

    units = {name: copy.deepcopy(data) for name, data in cases(tmp_path).items()}
    units.update(
        {
            "older target only": unit("S", "old"),
            "older target beside two": unit("S", "old", fr="F", de="D"),
            "one target": unit("S", fr="F"),
            "one other target": unit("S", "old", de="D"),
            "target text None": Data("S", "old", targets={"fr": TargetData(text=None)}),
            "nothing": unit("S"),
        }
    )
    broken = unit("S", fr="F")
    broken.targets["fr"] = "not a target"
    units["target not a TargetData"] = broken
    output = tmp_path / "out.po"
    expected = []
    for key, data in units.items():
        prepared = _outcome(
            lambda key=key, data=data: prepare_export_data(
                copy.deepcopy(data),
                resolve_placeholders=True,
                text_output=text_output_for(output, {}) if as_text else None,
                key=key if as_text else "",
            )
        )
        expected.append(prepared if type(prepared) is tuple else target_text(prepared, locale))
    ids = [*units, "missing"]
    expected.append(None)
    text_output = output if as_text else None
    assert _texts_by_provider(document(units), ids, locale, text_output) == expected
    # A failure ends a stream: the streamed document holds the units that do not fail.
    kept = [index for index, text in enumerate(expected) if type(text) is not tuple]
    doc, _items = streamed({ids[index]: units[ids[index]] for index in kept[:-1]})
    got = _texts_by_provider(doc, [ids[index] for index in kept], locale, text_output)
    assert got == [expected[index] for index in kept]


@pytest.mark.parametrize(
    ("kind", "text"),
    [
        ("xliff", xliff(("de", '<trans-unit id="a" xmlns:q=":bad"><source>s</source></trans-unit>'))),
        ("tmx", tmx('<tu tuid="a" xmlns:q=":bad"><tuv xml:lang="en"><seg>s</seg></tuv></tu>')),
    ],
)  # fmt: skip
def test_a_namespace_name_below_the_root_that_is_no_uri_names_the_file(tmp_path, kind, text):
    # The readers' prolog check sees only the root's declarations (a mutated file).
    from lxml import etree

    import movra.parse.write.regen as regen

    source = write(tmp_path, text, "in.xml")
    output = tmp_path / "out.xml"
    with pytest.raises(ValueError) as caught:
        getattr(regen, kind)(document({"a": unit(de="A")}), source, output, target_locale="de")
    message = str(caught.value)
    assert message.startswith("invalid XML: xmlns:q: ':bad' is not a valid URI, line 2, column ")
    assert message.endswith(f" in {source}")
    assert isinstance(caught.value.__cause__, etree.XMLSyntaxError)
    assert not output.exists()
