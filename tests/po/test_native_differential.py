"""The native PO reader against the Python one, and the compiled line reader under
PoExtractor against the Python line reader.

Both read the committed real catalogues, a synthetic one and generated ones; once the
differences the two readers keep on purpose are normalised (DIFFERENCES, the one table
of them), they give the same ids, texts, statuses, plural forms, comments, extensions
and document metadata. Each row of the table carries a small catalogue that shows its
difference, so a difference that disappears, or one that its normaliser does not cover,
fails too.
"""

from __future__ import annotations

import contextlib
import json
import re
import tempfile
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra._movra_native import PoReader, po_line_entries, po_line_reader
from movra.compat import record_fields
from movra.parsers.po import stream
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from movra.parsers.po.stream import PoEntryRecord, iter_po_entries
from tests.po.conftest import (
    DJANGO_LANGUAGES,
    FIXTURES,
    django_catalogue,
    needs_proc_fd,
    open_descriptors,
)
from tests.po.test_real_catalogues import SYNTHETIC


def literal(text: str, byte_escapes: bool = False) -> str:
    """``text`` as a PO string literal; with ``byte_escapes``, non-ASCII as escaped UTF-8."""
    out = []
    for char in text:
        if byte_escapes and char > "\x7f":
            out.append("".join(f"\\{byte:03o}" for byte in char.encode("utf-8")))
        elif char in '\\"':
            out.append("\\" + char)
        elif char == "\n":
            out.append("\\n")
        elif char == "\t":
            out.append("\\t")
        elif char < " " or char == "\x7f":
            out.append(f"\\{ord(char):03o}")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


HEADER = (
    'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
)


@dataclass(frozen=True)
class Case:
    mode: str = "gettext"
    source_locale: str = ""
    target_locale: str | None = None


@dataclass
class Reading:
    error: str | None = None
    metadata: dict[str, Any] = field(default_factory=dict)
    units: list[dict[str, Any]] = field(default_factory=list)


def unit_view(key: str, data: Any) -> dict[str, Any]:
    plural = data.plural
    return {
        "id": key,
        "source": data.source,
        "target": data.target,
        "status": data.status.value,
        "plural": None
        if plural is None
        else [plural.variant, plural.count, plural.category, list(plural.extensions.items())],
        "comments": [[c.context, c.context_key, list(c.extensions.items())] for c in data.comments],
        "extensions": list(data.extensions.items()),
        "rest": [data.targets, data.tags, data.meta, data.previous_context, data.next_context],
    }


def read_native(path: str, case: Case) -> Reading:
    try:
        reader = PoReader(path, case.source_locale or None, case.target_locale, case.mode)
        units = []
        while batch := reader.read_batch(1000):
            units.extend(unit_view(key, data) for key, data in batch)
    except (ValueError, OSError) as exc:
        return Reading(error=f"{type(exc).__name__}: {exc}")
    metadata = {
        "source_locale": reader.source_locale,
        "target_locale": reader.target_locale,
        "source_language": reader.source_language,
        "target_language": reader.target_language,
        "export_origin": reader.export_origin,
        "extensions": reader.extensions,
    }
    return Reading(None, metadata, units)


def read_python(path: str, case: Case) -> Reading:
    extractor = PoExtractor(path, case.source_locale, case.target_locale, PoImportMode(case.mode))
    try:
        units = [unit_view(key, data) for key, data in extractor._extract()]
    except (ValueError, OSError) as exc:
        return Reading(error=f"{type(exc).__name__}: {exc}")
    metadata = {
        "source_locale": extractor.source_locale,
        "target_locale": extractor.target_locale,
        "source_language": extractor.source_language,
        "target_language": extractor.target_language,
        "export_origin": extractor.export_origin,
        "extensions": dict(extractor.extensions),
    }
    return Reading(None, metadata, units)


Normaliser = Callable[[Reading, Reading, Case], None]


def _sort_mappings(native: Reading, python: Reading, case: Case) -> None:
    for reading in (native, python):
        for unit in reading.units:
            unit["extensions"].sort()
            if unit["plural"] is not None:
                unit["plural"][3].sort()


def _strip_trailing_blanks(native: Reading, python: Reading, case: Case) -> None:
    for unit in native.units:
        for comment in unit["comments"]:
            comment[0] = comment[0].rstrip(" ")
        unit["extensions"] = [
            (k, "\n".join(line.rstrip(" ") for line in v.split("\n")) if k == "po_previous" else v)
            for k, v in unit["extensions"]
        ]
    extensions = native.metadata.get("extensions", {})
    for key in [k for k in extensions if k.startswith("po_header_") and k != "po_header_flags"]:
        extensions[key] = "\n".join(line.rstrip(" ") for line in extensions[key].split("\n"))


def _references_without_line(native: Reading, python: Reading, case: Case) -> None:
    for unit in python.units:
        unit["extensions"] = [
            (k, re.sub(r":(?=, |$)", "", v) if k == "references" else v)
            for k, v in unit["extensions"]
        ]


def _target_outside_gettext(native: Reading, python: Reading, case: Case) -> None:
    for key in ("target_locale", "target_language"):
        python.metadata[key] = None


def _source_from_language(native: Reading, python: Reading, case: Case) -> None:
    for key in ("source_locale", "source_language"):
        python.metadata[key] = native.metadata.get(key)
    # The categories follow the source locale the native reader took.
    for reading in (native, python):
        for unit in reading.units:
            if unit["plural"] is not None:
                unit["plural"][2] = None


def _always(case: Case) -> bool:
    return True


@dataclass(frozen=True)
class Difference:
    name: str
    why: str
    demo: str  # the entries that show it, after HEADER (a whole file when it starts with msgid "")
    case: Case = Case()
    normalise: Normaliser | None = None  # None: the generated catalogues stay clear of it
    applies: Callable[[Case], bool] = _always


DIFFERENCES = [
    Difference(
        "keyword separators",
        "natively any white space, a tab included, may follow a keyword",
        'msgid\t"a"\nmsgstr "b"\n',
    ),
    Difference(
        "blanks after a keyword's literal",
        "natively the literal runs to the end of the line, so they make it invalid",
        'msgid "a" \nmsgstr "b"\n',
    ),
    Difference(
        "indented continuation lines",
        "natively a continuation line may be indented",
        'msgid ""\n  "a"\nmsgstr "b"\n',
    ),
    Difference(
        "white space",
        "natively Unicode White_Space, which leaves out U+001C to U+001F",
        '#, fuzzy\x1f\nmsgid "a"\nmsgstr "b"\n',
    ),
    Difference(
        "trailing blanks of comments",
        "natively comment and previous lines lose only their leading white space",
        '# note  \n#| msgid "old"  \nmsgid "a"\nmsgstr "b"\n',
        normalise=_strip_trailing_blanks,
    ),
    Difference(
        "messages",
        "the texts of the failures differ",
        'msgid "a"\nmsgstr "b"\nbogus\n',
    ),
    Difference(
        "unknown lines behind #~",
        "natively skipped, instead of failing",
        '#~ bogus\nmsgid "a"\nmsgstr "b"\n',
    ),
    Difference(
        "blocks without msgid",
        "natively dropped, whatever other keywords they have",
        'msgctxt "c"\nmsgstr "x"\n',
    ),
    Difference(
        "empty msgid after the header",
        "natively such an entry gives no unit unless it has a context",
        '# not the header\nmsgid ""\nmsgstr "x"\n',
    ),
    Difference(
        "references ending in a colon",
        "natively the colon is dropped",
        '#: d.c:\nmsgid "a"\n',
    ),
    Difference(
        "references without a line",
        "natively written without a trailing colon",
        '#: b.c a.c:3\nmsgid "a"\n',
        normalise=_references_without_line,
    ),
    Difference(
        "plural indexes",
        "natively ASCII digits that fit in 32 bits",
        'msgid "a"\nmsgid_plural "b"\nmsgstr[\u0663] "x"\n',
    ),
    Difference(
        "escapes of no scalar value",
        "natively refused",
        'msgid "\\xD800"\n',
    ),
    Difference(
        "unit-id markers",
        "natively a marker comment gives the unit id and is no comment",
        '#. movra-unit-id-v1:6162\nmsgid "a"\n',
    ),
    Difference(
        "empty msgctxt",
        "natively a present but empty context gives the positional id and the context key",
        '#. note\nmsgctxt ""\nmsgid "a"\n',
    ),
    Difference(
        "a target locale given outside gettext mode",
        "natively ignored in the source and target_as_source modes",
        'msgid "a"\nmsgstr "b"\n',
        Case(mode="source", target_locale="fr"),
        _target_outside_gettext,
        lambda case: case.mode != "gettext" and case.target_locale is not None,
    ),
    Difference(
        "target_as_source takes the header's Language",
        "natively it becomes the source locale when none is given",
        'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\n',
        Case(mode="target_as_source"),
        _source_from_language,
        lambda case: case.mode == "target_as_source" and not case.source_locale,
    ),
    Difference(
        "extension order",
        "natively po_msgid before po_entry_index and flags before references",
        '#: a.c:1\n#, c-format\nmsgid "a"\n',
        normalise=_sort_mappings,
    ),
    Difference(
        "the first Language wins",
        "natively the first of repeated Language fields gives the locale",
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n"Language: fr\\n"\n\nmsgid "a"\n',
    ),
    Difference(
        "an empty target locale given",
        "natively taken as given, the header not consulted",
        'msgid "a"\n',
        Case(target_locale=""),
    ),
    Difference(
        "header lines",
        "natively split at line feeds only",
        'msgid ""\nmsgstr "A: 1\\vB: 2\\n"\n\nmsgid "a"\n',
    ),
    Difference(
        "entry size",
        "natively no limit on the lines of an entry",
        "#\n" * 65537 + 'msgid "a"\n',
    ),
    Difference(
        "escaped bytes of a multi-byte charset",
        "natively read as code points (only UTF-8 and single-byte charsets decode them)",
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=EUC-JP\\n"\n\n'
        'msgid "a"\nmsgstr "\\244\\242"\n',
    ),
]


def normalise(native: Reading, python: Reading, case: Case, skip: Difference | None = None) -> None:
    for difference in DIFFERENCES:
        if difference is not skip and difference.normalise and difference.applies(case):
            difference.normalise(native, python, case)


def both(path: str, case: Case) -> tuple[Reading, Reading]:
    return read_native(path, case), read_python(path, case)


def same(native: Reading, python: Reading) -> bool:
    return (native.error, native.metadata, native.units) == (
        python.error,
        python.metadata,
        python.units,
    )


@pytest.mark.parametrize("difference", DIFFERENCES, ids=lambda d: d.name)
def test_each_difference_is_real_and_its_normaliser_covers_it(
    tmp_path: Path, difference: Difference
) -> None:
    demo = difference.demo if difference.demo.startswith('msgid ""') else HEADER + difference.demo
    path = tmp_path / "demo.po"
    path.write_text(demo, encoding="utf-8", errors="surrogatepass")
    native, python = both(str(path), difference.case)
    normalise(native, python, difference.case, skip=difference)
    assert not same(native, python)
    if difference.normalise is not None:
        difference.normalise(native, python, difference.case)
        assert native.error is None and python.error is None
        assert same(native, python)


REAL_CATALOGUES = [
    *(django_catalogue(language) for language in (*DJANGO_LANGUAGES, "lv")),
    FIXTURES / "django-conf" / "en" / "django.po",
    FIXTURES / "django-conf" / "af" / "django.po",
    FIXTURES / "django-admin" / "es" / "djangojs.po",
    FIXTURES / "django-allauth" / "hr" / "django.po",  # empty Language, obsolete entries
]


def recoded(source: Path, folder: Path, charset: str, *, encode: bool) -> str:
    """``source`` declaring ``charset``: re-encoded in it, or its UTF-8 bytes left to lie."""
    text = source.read_text(encoding="utf-8").replace("charset=UTF-8", f"charset={charset}")
    path = folder / f"{charset}-{source.parent.name}.po"
    path.write_bytes(text.encode(charset, "replace") if encode else text.encode("utf-8"))
    return str(path)


CATALOGUE_CASES = [
    *[pytest.param(str(path), id=f"{path.parent.name}-{path.stem}") for path in REAL_CATALOGUES],
    pytest.param(None, id="synthetic"),
    pytest.param(("ISO-8859-15", True), id="af-in-iso-8859-15"),
    pytest.param(("ISO-8859-1", False), id="utf-8-declaring-iso-8859-1"),
    pytest.param(("KOI8-R", True), id="ru-in-koi8-r"),
]


@pytest.mark.parametrize("mode", ["gettext", "source", "target_as_source"])
@pytest.mark.parametrize("path", CATALOGUE_CASES)
def test_catalogues_agree(tmp_path: Path, path: Any, mode: str) -> None:
    if path is None:
        synthetic = tmp_path / "synthetic.po"
        synthetic.write_text(SYNTHETIC, encoding="utf-8")
        path = str(synthetic)
    elif isinstance(path, tuple):
        charset, encode = path
        base = django_catalogue("ru") if charset == "KOI8-R" else REAL_CATALOGUES[-3]
        path = recoded(base, tmp_path, charset, encode=encode)
    case = Case(mode=mode)
    native, python = both(path, case)
    assert native.error is None and python.error is None
    normalise(native, python, case)
    assert native.metadata == python.metadata
    assert len(native.units) > 0
    for mine, theirs in zip(native.units, python.units, strict=True):
        assert mine == theirs


@pytest.mark.parametrize(
    ("body", "texts"),
    [
        pytest.param('msgid "a"\nmsgstr "caf\\303"\n"\\251"\n', [("a", "caf\u00e9")], id="lines"),
        pytest.param(
            'msgid "a"\nmsgstr ""\n"\\303" "\\251"\n"\\x41"\n"42"\n',
            [("a", "\u00e9A42")],
            id="literals",
        ),
        pytest.param(
            'msgid "a\\303"\nmsgstr "\\251"\n',
            [("a\u00c3", "\u00a9")],
            id="not-into-the-next-field",
        ),
        pytest.param(
            'msgid "a"\nmsgstr "\\303"\n\nmsgid "b"\nmsgstr "\\251"\n',
            [("a", "\u00c3"), ("b", "\u00a9")],
            id="not-into-the-next-entry",
        ),
        pytest.param(
            'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "\\303"\n"\\251"\nmsgstr[1] "\\251"\n',
            [("a", "\u00e9"), ("as", "\u00a9")],
            id="plural-forms",
        ),
    ],
)
def test_a_run_of_escaped_bytes_goes_on_across_the_fields_lines(
    tmp_path: Path, body: str, texts: list[tuple[str, str]]
) -> None:
    path = tmp_path / "runs.po"
    path.write_text(HEADER + body, encoding="utf-8")
    case = Case()
    native, python = both(str(path), case)
    normalise(native, python, case)
    assert same(native, python)
    assert [(unit["source"], unit["target"]) for unit in python.units] == texts


def test_metadata_json_is_the_python_readers(tmp_path: Path) -> None:
    fields = [
        ("Z", "last"),
        ("\u00c9", "e acute"),
        ("a", 'a "quoted" \\ back/slash'),
        ("b", "tab\there, bell\x07, back\bspace, \x01, \x7f, \ud7ff"),
        ("Language", "x"),
        ("\u65e5\u672c", "\U0001f600 caf\u00e9"),
        ("Language", "y"),
        ("", "empty key"),
        ("\U0001f600", "astral key"),
        ("\uff21", "full-width A"),
    ]
    body = "".join(literal(f"{key}: {value}\n") + "\n" for key, value in fields)
    path = tmp_path / "header.po"
    path.write_text('msgid ""\nmsgstr ""\n' + body + '\nmsgid "a"\n', encoding="utf-8")
    native, python = both(str(path), Case())
    ours = native.metadata["extensions"]["po_metadata_json"]
    assert ours == python.metadata["extensions"]["po_metadata_json"]
    assert json.loads(ours) == dict(fields)


def test_metadata_json_escapes_as_json_does(tmp_path: Path) -> None:
    # Characters at which the Python reader splits header lines: the encoding alone is compared.
    fields = {"k": "form\x0cfeed, return\r, unit\x1f, line\x85, tab\x0b."}
    path = tmp_path / "header.po"
    path.write_text('msgid ""\nmsgstr ' + literal("k: " + fields["k"]) + "\n", encoding="utf-8")
    native = read_native(str(path), Case())
    expected = json.dumps(fields, ensure_ascii=False, separators=(",", ":"), sort_keys=True)
    assert native.metadata["extensions"]["po_metadata_json"] == expected


# ---- generated catalogues ---------------------------------------------------------

ALPHABET = list("abcXYZ 019%(){}.,;:!?-_'\"\\\n\t\u00e9\u65e5\U0001f600") + ["\x01"]
COMMENT_ALPHABET = list("abcXYZ 019%(){}-\u00e9\u65e5")


def keyword(name: str, text: str, split: str, byte_escapes: bool) -> str:
    if split != "no" and len(text) > 1:
        middle = len(text) // 2
        first = literal(text[:middle], byte_escapes)
        second = literal(text[middle:], byte_escapes)
        if split == "same-line":
            return f"{name} {first} {second}\n"
        return f'{name} ""\n{first}\n{second}  \n'
    return f"{name} {literal(text, byte_escapes)}\n"


texts = st.text(alphabet=ALPHABET, max_size=8)
non_empty = st.one_of(st.sampled_from(["Hello", "File", "a b"]), texts.filter(bool))
comments = st.lists(st.text(alphabet=COMMENT_ALPHABET, max_size=8), max_size=2)
references = st.lists(
    st.tuples(
        st.text(alphabet="abc/._-", min_size=1, max_size=6),
        st.one_of(st.just(""), st.integers(1, 999).map(str)),
    ),
    max_size=3,
)
entry_strategy = st.fixed_dictionaries(
    {
        "msgctxt": st.one_of(st.none(), non_empty),
        "msgid": non_empty,
        "msgstr": texts,
        "plural": st.one_of(
            st.none(),
            st.tuples(non_empty, st.dictionaries(st.sampled_from([0, 1, 2, 5]), texts, max_size=3)),
        ),
        "flags": st.lists(
            st.sampled_from(["fuzzy", "c-format", "python-format", "no-wrap"]), max_size=3
        ),
        "translator": comments,
        "extracted": comments,
        "references": references,
        "previous": st.lists(st.text(alphabet=COMMENT_ALPHABET, max_size=8), max_size=2),
        "obsolete": st.booleans(),
        "split": st.sampled_from(["no", "lines", "same-line"]),
        "byte_escapes": st.booleans(),
        # No blank line before the next entry.
        "joined": st.booleans(),
    }
)

PLURAL_FORMS = [
    "nplurals=2; plural=(n != 1);",
    "nplurals=2; plural=(n > 1);",
    "nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : n != 0 ? 1 : 2);",
    "nplurals=INTEGER; plural=EXPRESSION;",
    "nplurals=2; plural=n/0;",
]


def render(entry: dict[str, Any]) -> str:
    lines = [f"# {c}" for c in entry["translator"]]
    lines += [f"#. {c}" for c in entry["extracted"]]
    if entry["references"]:
        lines.append("#: " + " ".join(p + (f":{n}" if n else "") for p, n in entry["references"]))
    if entry["flags"]:
        lines.append("#, " + ", ".join(entry["flags"]))
    lines += [f"#| {p}" for p in entry["previous"]]
    split, escapes = entry["split"], entry["byte_escapes"]
    body = ""
    if entry["msgctxt"] is not None:
        body += keyword("msgctxt", entry["msgctxt"], split, escapes)
    body += keyword("msgid", entry["msgid"], split, escapes)
    if entry["plural"] is None:
        body += keyword("msgstr", entry["msgstr"], split, escapes)
    else:
        variant, forms = entry["plural"]
        body += keyword("msgid_plural", variant, split, escapes)
        for index, text in forms.items():
            body += keyword(f"msgstr[{index}]", text, split, escapes)
    keywords = body.splitlines()
    if entry["obsolete"]:
        keywords = ["#~ " + line for line in keywords]
    return "\n".join(lines + keywords) + "\n"


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    entries=st.lists(entry_strategy, max_size=8),
    header_comments=comments,
    case=st.builds(
        Case,
        mode=st.sampled_from(["gettext", "source", "target_as_source"]),
        source_locale=st.sampled_from(["", "en"]),
        target_locale=st.sampled_from([None, "de_CH", "lv"]),
    ),
    plural_forms=st.sampled_from(PLURAL_FORMS),
    charset=st.sampled_from(["UTF-8", "ISO-8859-1", "CHARSET"]),
    line_end=st.sampled_from(["\n", "\r\n", "\r"]),
)
def test_generated_catalogues_agree(
    entries: list[dict[str, Any]],
    header_comments: list[str],
    case: Case,
    plural_forms: str,
    charset: str,
    line_end: str,
) -> None:
    text = "".join(f"# {c}\n" for c in header_comments)
    text += (
        'msgid ""\nmsgstr ""\n"Language: de\\n"\n'
        f'"Content-Type: text/plain; charset={charset}\\n"\n"Plural-Forms: {plural_forms}\\n"\n\n'
    )
    text += "".join(render(entry) + ("" if entry["joined"] else "\n") for entry in entries)
    encoding = "latin-1" if charset == "ISO-8859-1" else "utf-8"
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.po"
        path.write_bytes(text.replace("\n", line_end).encode(encoding, "replace"))
        native, python = both(str(path), case)
    assert native.error is None and python.error is None, (native.error, python.error)
    normalise(native, python, case)
    assert native.metadata == python.metadata
    assert native.units == python.units


# ---- the compiled line reader against the Python one ---------------------------------
# PoExtractor reads a UTF-8 catalogue through the compiled line reader, which declines
# whatever it is not sure to read as the Python reader does; the Python reader then reads
# on from the entries it gave. Both roads must give the same entries, the same obsolete
# lines and the same failure, and the compiled one must really read what it can.

ENTRY_FIELDS = record_fields(PoEntryRecord)


@dataclass
class Road:
    entries: list[list[Any]]
    obsolete: list[str]
    error: str | None
    batches: int  # batches the compiled reader gave
    declined: bool


@contextlib.contextmanager
def line_road(native: bool, batch: int = 256) -> Iterator[dict[str, Any]]:
    seen = {"batches": 0, "declined": False}

    def entries(reader: Any, record_class: Any, size: int) -> Any:
        got = po_line_entries(reader, record_class, size)
        if got is None:
            seen["declined"] = True
        elif got[0]:
            seen["batches"] += 1
        return got

    saved = stream._native_lines, stream._NATIVE_BATCH
    stream._native_lines = (po_line_reader, entries) if native else None
    stream._NATIVE_BATCH = batch
    try:
        yield seen
    finally:
        stream._native_lines, stream._NATIVE_BATCH = saved


def entry_view(entry: PoEntryRecord) -> list[Any]:
    view = [getattr(entry, name) for name in ENTRY_FIELDS]
    view[ENTRY_FIELDS.index("msgstr_plural")] = list(entry.msgstr_plural.items())
    return view


def read_road(
    path: str, native: bool, batch: int = 256, obsolete: Callable[[str], None] | None = None
) -> Road:
    kept: list[str] = []

    def keep(text: str) -> None:
        if obsolete is not None:
            obsolete(text)
        kept.append(text)

    entries: list[list[Any]] = []
    error = None
    with line_road(native, batch) as seen:
        try:
            for entry in iter_po_entries(path, obsolete=keep):
                entries.append(entry_view(entry))
        except (ValueError, OSError) as exc:
            error = f"{type(exc).__name__}: {exc}"
    return Road(entries, kept, error, seen["batches"], seen["declined"])


def assert_roads_agree(path: str, batch: int = 256) -> Road:
    native, python = read_road(path, True, batch), read_road(path, False)
    assert (native.error, native.obsolete) == (python.error, python.obsolete)
    assert native.entries == python.entries
    return native


def extractor_view(path: str, native: bool, case: Case) -> Reading:
    with line_road(native):
        return read_python(path, case)


@pytest.mark.parametrize("difference", DIFFERENCES, ids=lambda d: d.name)
def test_line_reader_reads_each_difference_as_the_python_reader(
    tmp_path: Path, difference: Difference
) -> None:
    demo = difference.demo if difference.demo.startswith('msgid ""') else HEADER + difference.demo
    path = tmp_path / "demo.po"
    path.write_text(demo, encoding="utf-8", errors="surrogatepass")
    for batch in (1, 256):
        assert_roads_agree(str(path), batch)
    assert extractor_view(str(path), True, difference.case) == extractor_view(
        str(path), False, difference.case
    )


@pytest.mark.parametrize("path", CATALOGUE_CASES)
def test_line_reader_reads_the_catalogues_as_the_python_reader(tmp_path: Path, path: Any) -> None:
    utf8 = True
    if path is None:
        synthetic = tmp_path / "synthetic.po"
        synthetic.write_text(SYNTHETIC, encoding="utf-8")
        path = str(synthetic)
    elif isinstance(path, tuple):
        charset, encode = path
        base = django_catalogue("ru") if charset == "KOI8-R" else REAL_CATALOGUES[-3]
        path = recoded(base, tmp_path, charset, encode=encode)
        utf8 = False
    native = assert_roads_agree(path, 7)
    # Other charsets are the Python reader's; UTF-8 ones are read natively to the end.
    assert (native.batches > 0, native.declined) == (utf8, False)
    for mode in ("gettext", "source", "target_as_source"):
        case = Case(mode=mode)
        assert extractor_view(path, True, case) == extractor_view(path, False, case)


def many(entry: str, count: int) -> str:
    return "".join(entry.format(n=n) for n in range(count))


# (catalogue bytes, whether the compiled reader declines it)
LINE_CASES = {
    "plain": (HEADER + 'msgid "a"\nmsgstr "b"\n', False),
    "empty file": (b"", False),
    "comments only": ("# a\n#. b\n\n# c\n", False),
    "no final line feed": (HEADER + 'msgid "a"\nmsgstr "b"', False),
    "final carriage return": (HEADER + 'msgid "a"\nmsgstr "b"\r', False),
    "CRLF": ((HEADER + '# c \nmsgid "a"\nmsgstr ""\n"b"\n').replace("\n", "\r\n"), False),
    "CR only": ((HEADER + 'msgid "a"\nmsgstr "b"\n').replace("\n", "\r"), True),
    "byte-order mark": ("\ufeff" + HEADER + 'msgid "a"\nmsgstr "b"\n', False),
    "byte-order mark on a later line": (HEADER + '\ufeffmsgid "a"\nmsgstr "b"\n', True),
    "NUL bytes": (HEADER + 'msgid "a\x00b"\nmsgstr "\\0c"\n# \x00\n', False),
    "invalid UTF-8": (HEADER.encode() + b'msgid "a\xff"\nmsgstr "b"\n', True),
    "encoded surrogate": (HEADER.encode() + b'msgid "a\xed\xa0\x80"\n', True),
    "duplicates": (HEADER + many('msgid "a"\nmsgstr "b{n}"\n\n', 3), False),
    "repeated keywords": (
        HEADER + 'msgctxt "x"\nmsgctxt "y"\nmsgid "a"\nmsgid "b"\nmsgid_plural "c"\n'
        'msgstr[1] "1"\nmsgstr[0] "0"\nmsgstr[1] "one"\n"more"\nmsgstr "s"\n',
        False,
    ),
    "no blank lines": (HEADER + '#: a.c:1\nmsgid "a"\nmsgstr "b"\n#, fuzzy\nmsgid "c"\n', False),
    "blank line in a field": (HEADER + 'msgid "a"\n\n"b"\nmsgstr "c"\n\n\n"d"\n', False),
    "blank lines of other white space": (
        HEADER + 'msgid "a"\n\u3000\x1c\nmsgstr "b"\n\u00a0\n\x1f\nmsgid "c"\n',
        False,
    ),
    "white space around": (
        HEADER + '#,\u2003fuzzy ,\x1dc-format,,\n#.\x1e x \u00a0\n#|\u3000msgid "o"\x1f\n'
        'msgid \u2028 "a"\u205f\nmsgstr[0]\u00a0"b"\x0b\n#\x0c  t  \n',
        False,
    ),
    "references": (
        HEADER + '#: a.c:1 b.c: c.c:x:2 :3 d\u00e9.c:4\n#:\x1fe.c:5\x1cf.c\nmsgid "a"\n',
        False,
    ),
    "reference digits of another script": (HEADER + '#: a.c:\u0663\nmsgid "a"\n', True),
    "reference digits after a wider script": (HEADER + '#: \u0663:12\nmsgid "a"\n', False),
    "plural index digits of another script": (
        HEADER + 'msgid "a"\nmsgid_plural "b"\nmsgstr[\u0661] "x"\n',
        True,
    ),
    "plural index past 64 bits": (
        HEADER + 'msgid "a"\nmsgid_plural "b"\nmsgstr[99999999999999999999] "x"\n',
        True,
    ),
    "plural indexes": (
        HEADER + 'msgid "a"\nmsgid_plural "b"\nmsgstr[007] "x"\nmsgstr[4294967296] "y"\n',
        False,
    ),
    "plural index without a space": (HEADER + 'msgid "a"\nmsgstr[0]"x"\n', True),
    "escapes": (
        HEADER
        + 'msgid "\\a\\b\\f\\n\\r\\t\\v\\\\\\"\\q\\8\\\u00e9 \\x41\\x0000000042\\1012\\777"\n'
        'msgstr "\\303\\251\\xc3" "\\xa9\\x100\\303" "\\303A" "\\\\101"\n"\\101\\303\\251"\n',
        False,
    ),
    "bytes that are no UTF-8": (HEADER + 'msgid "\\377\\376 \\xed\\xa0\\x80 \\300\\200"\n', False),
    "literals on one line": (
        HEADER + 'msgid "a" "b"\t"c"\nmsgstr "a\\" "b"\nmsgctxt "a"b"\n',
        False,
    ),
    "escape of a lone surrogate": (HEADER + 'msgid "\\xD800"\n', True),
    "escape above U+10FFFF": (HEADER + 'msgid "\\x110000"\n', True),
    "hexadecimal escape without digits": (HEADER + 'msgid "\\xg"\n', True),
    "trailing escape": (HEADER + 'msgid "a\\"\n', True),
    "unterminated string": (HEADER + 'msgid "a\nmsgstr "b"\n', True),
    "unknown keyword": (HEADER + 'msgid "a"\nmsgstr "b"\n\nmsgfoo "c"\n', True),
    "keyword without a space": (HEADER + 'msgid\t"a"\n', True),
    "continuation before a field": ('"a"\nmsgid "b"\n', True),
    "obsolete entries": (
        HEADER + '#~ msgid "a"\n#~ msgstr "b"\n\n# kept\n#~| msgid "old"\n#~, fuzzy\n'
        '#~ msgid "c"\n#~\n#~ msgstr ""\n#~ "d"\n#~ #. e\n#~ msgid "f"\n\n#~\n#~ . x\n\n'
        'msgid "g"\n#~ msgstr "h"\n',
        False,
    ),
    "unknown line behind #~": (HEADER + '#~ bogus\nmsgid "a"\n', True),
    "long literals across the read buffer": (
        HEADER
        + many('msgid "{n}' + "x" * 30000 + '"\nmsgstr ""\n"' + "\u00e9" * 20000 + '"\n\n', 8),
        False,
    ),
    "line at the limit": (HEADER + 'msgid "' + "x" * (1048576 - 8) + '"\n', True),
    "line over the limit": (HEADER + 'msgid "' + "x" * 1048576 + '"\nmsgstr "b"\n', True),
    "entry of too many lines": (HEADER + "#\n" * 65537 + 'msgid "a"\n', True),
    "too many flags": (HEADER + "#, " + ",".join(["f"] * 65537) + '\nmsgid "a"\n', True),
}


@pytest.mark.parametrize("batch", [1, 3, 256])
@pytest.mark.parametrize(("content", "declines"), LINE_CASES.values(), ids=list(LINE_CASES))
def test_line_reader_reads_or_declines_as_the_python_reader(
    tmp_path: Path, content: str | bytes, declines: bool, batch: int
) -> None:
    path = tmp_path / "lines.po"
    path.write_bytes(content.encode("utf-8") if isinstance(content, str) else content)
    native = assert_roads_agree(str(path), batch)
    assert native.declined == declines


@pytest.mark.parametrize("batch", [1, 7, 256])
def test_entries_before_a_decline_are_not_read_twice(tmp_path: Path, batch: int) -> None:
    entries = many('# {n}\n#~ msgid "o{n}"\n#~ msgstr "x"\n\nmsgid "a{n}"\nmsgstr "b"\n\n', 300)
    for tail, error in (
        ('msgid "\\xD800"\n', None),
        ("bogus\n", "lines.po:2106: Unsupported PO syntax: 'bogus'"),
        # The error names the line whose literal does not decode.
        ('#~ msgid "z"\nmsgstr "\\"\n', "lines.po:2107: PO string ends with an escape prefix"),
    ):
        path = tmp_path / "lines.po"
        path.write_text(HEADER + entries + tail, encoding="utf-8", errors="surrogatepass")
        native = assert_roads_agree(str(path), batch)
        assert native.declined and native.batches >= 600 // batch
        # An obsolete entry's lines are handed out before its strings are decoded.
        assert len(native.obsolete) == 300 + tail.startswith("#~")
        assert native.error == (None if error is None else f"ValueError: {tmp_path / error}")


def test_obsolete_lines_refused_by_their_taker_fail_as_in_the_python_reader(
    tmp_path: Path,
) -> None:
    path = tmp_path / "obsolete.po"
    path.write_text(
        HEADER + many('#~ msgid "o{n}"\n#~ msgstr "x"\n\nmsgid "a{n}"\n\n\n', 4) + '#~ msgid "e"\n',
        encoding="utf-8",
    )
    for failure in (ValueError("too many"), UnicodeDecodeError("utf-8", b"", 0, 1, "no")):
        for fail_at in (1, 3, 5):
            readings = []
            for native in (True, False):
                taken: list[str] = []

                def take(
                    text: str,
                    taken: list[str] = taken,
                    fail_at: int = fail_at,
                    failure: Exception = failure,
                ) -> None:
                    taken.append(text)
                    if len(taken) == fail_at:
                        raise failure

                road = read_road(str(path), native, 2, take)
                readings.append((road.error, road.entries, taken))
            assert readings[0] == readings[1]
            error = readings[0][0]
            if fail_at == 3:
                assert error == (
                    f"ValueError: {path}:21: too many"
                    if isinstance(failure, UnicodeError) is False
                    else "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 0-0: no"
                )


@needs_proc_fd
def test_a_pass_left_early_closes_the_file(tmp_path: Path) -> None:
    path = tmp_path / "early.po"
    path.write_text(HEADER + many('msgid "a{n}"\n\n', 600), encoding="utf-8")
    before = open_descriptors()
    with line_road(True, 256) as seen:
        entries = iter_po_entries(str(path))
        next(entries)
        assert seen["batches"] == 1 and open_descriptors() != before
        entries.close()
    assert open_descriptors() == before


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    entries=st.lists(entry_strategy, max_size=8),
    header_comments=comments,
    charset=st.sampled_from(["UTF-8", "CHARSET"]),
    line_end=st.sampled_from(["\n", "\r\n"]),
    batch=st.sampled_from([1, 2, 256]),
    noise=st.lists(st.sampled_from(["\n", "\x1f\n", "#~\n", "# \u3000x\n", '"y"\n']), max_size=2),
)
def test_generated_catalogues_read_alike_on_both_roads(
    entries: list[dict[str, Any]],
    header_comments: list[str],
    charset: str,
    line_end: str,
    batch: int,
    noise: list[str],
) -> None:
    text = "".join(f"# {c}\n" for c in header_comments)
    text += f'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset={charset}\\n"\n\n'
    text += "".join(render(entry) + ("" if entry["joined"] else "\n") for entry in entries)
    text += "".join(noise)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.po"
        path.write_bytes(text.replace("\n", line_end).encode("utf-8"))
        native = assert_roads_agree(str(path), batch)
    # Such catalogues are declined only where the Python reader fails.
    assert not native.declined or native.error is not None
