"""PoExtractor's units built by the compiled reader against the ones its Python code builds.

The compiled reader turns each live entry of a batch into the extractor's units, asking
the pass's id registry and plural categories in the order the Python code does: an id or
a category that fails ends the pass after the units before it, as on the Python road.
"""

from __future__ import annotations

import contextlib
import enum
import tempfile
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from movra._movra_native import po_line_reader, po_line_units
from movra.compat import Record
from movra.data.structure import PluralCategory
from movra.parsers.po import extraction, stream
from movra.parsers.po.extraction import PoExtractor, PoImportMode
from movra.parsers.po.stream import PoEntryRecord
from movra.types.content import TagSyntax
from tests.po.conftest import FIXTURES
from tests.po.test_native_differential import comments, entry_strategy, render

HEADER = (
    'msgid ""\nmsgstr ""\n"Language: ru\\n"\n'
    '"Plural-Forms: nplurals=3; plural=(n%10==1 && n%100!=11 ? 0 : '
    'n%10>=2 && n%10<=4 && (n%100<10 || n%100>=20) ? 1 : 2);\\n"\n\n'
)


def view(value: Any) -> Any:
    """A value with every nested type spelled out, records field by field."""
    if isinstance(value, Record):
        return (type(value), tuple((n, view(getattr(value, n))) for n in value.__record_fields__))
    if isinstance(value, enum.Enum):
        return (type(value), value.value)
    if isinstance(value, dict):
        return (type(value), tuple((view(k), view(v)) for k, v in value.items()))
    if isinstance(value, (list, tuple)):
        return (type(value), tuple(view(v) for v in value))
    return (type(value), value)


@contextlib.contextmanager
def road(native: bool, batch: int = 256) -> Iterator[dict[str, int]]:
    """The compiled units (counted) or the Python line rules, at ``batch`` entries."""
    # Entries built, and live entries left to the Python code.
    seen = {"built": 0, "records": 0}

    def units(*args: Any) -> Any:
        got = po_line_units(*args)
        if got is not None:
            for entry in got[0]:
                if entry.__class__ is list:
                    seen["built"] += 1
                elif not entry.obsolete:
                    seen["records"] += 1
        return got

    saved = stream._native_lines, stream._NATIVE_BATCH
    if not native:
        stream._native_lines = None
    stream._NATIVE_BATCH = batch
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(extraction, "_native_units", lambda: units)
        try:
            yield seen
        finally:
            stream._native_lines, stream._NATIVE_BATCH = saved


def reading(path: str, native: bool, batch: int = 256, **options: Any) -> Any:
    extract = options.pop("extract", {})
    extractor = PoExtractor(path, **({"source_locale": "en"} | options))
    items, error = [], None
    with road(native, batch) as seen:
        try:
            for item in extractor.extract(**extract):
                items.append(view(item))
        except Exception as exc:  # noqa: BLE001 - the failure is compared
            error = (type(exc), str(exc))
    state = view(
        {
            name: getattr(extractor, name)
            for name in (
                "target_locale",
                "source_language",
                "target_language",
                "export_origin",
                "extensions",
                "_plural_category_cache",
            )
        }
    )
    return (items, error, state), seen


def assert_roads_agree(path: str, batch: int = 256, **options: Any) -> dict[str, int]:
    native, seen = reading(path, True, batch, **options)
    python, _ = reading(path, False, **options)
    assert native == python
    return seen


def write(tmp_path: Path, text: str, name: str = "units.po") -> str:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8", errors="surrogatepass")
    return str(path)


FEATURES = (
    "# translator\n#. extracted\n#: a.py:1 b.py\n#, fuzzy, python-format\n"
    '#| msgid "old"\nmsgctxt "menu"\nmsgid "%(n)s file"\nmsgstr "%(n)s Datei"\n\n'
    '#. only extracted\nmsgctxt ""\nmsgid "{0} <b>x</b>"\nmsgstr ""\n\n'
    '#, c-format\nmsgid "%d file"\nmsgid_plural "%d files"\n'
    'msgstr[0] "%d a"\nmsgstr[2] ""\nmsgstr[1] "%d b"\n\n'
    '#, fuzzy\nmsgid "p"\nmsgid_plural "ps"\nmsgstr[0] ""\nmsgstr[1] "y"\n\n'
    '#~ msgid "gone"\n#~ msgstr "weg"\n\n'
    'msgid "plain"\nmsgstr "schlicht"\n\nmsgid "plain"\nmsgstr "again"\n\n'
    'msgid "p[1]"\nmsgstr ""\n\nmsgid "p"\nmsgid_plural "ps"\nmsgstr[0] "z"\n\n'
    'msgid "ctl\\001"\nmsgstr "c"\n\nmsgid "po-9"\nmsgstr ""\n\n'
    'msgid "x\\357\\277\\277y"\nmsgstr ""\n\nmsgid "a&amp;b $x ${y} %1$s"\nmsgstr "t"\n'
)

CATALOGUES = {
    "features": HEADER + FEATURES,
    "no header": FEATURES,
    "obsolete first": '#~ msgid "o"\n#~ msgstr "x"\n\n' + FEATURES,
    "template rule": HEADER.replace("nplurals=3", "nplurals=INTEGER") + FEATURES,
    "crlf": (HEADER + FEATURES).replace("\n", "\r\n"),
    "repeats past the spill": HEADER + 'msgid "same"\nmsgstr "x"\n\n' * 4300,
    "declined after units": HEADER + FEATURES + '\nmsgid "' + "x" * 1048580 + '"\n',
    "syntax error after units": HEADER + FEATURES + "\nnot po\n",
}

OPTIONS = {
    "auto": {},
    "gettext": {"target_locale": "ru", "mode": PoImportMode.GETTEXT},
    "source": {"mode": PoImportMode.SOURCE},
    "target as source": {"mode": PoImportMode.TARGET_AS_SOURCE},
    "another mode": {"mode": PoImportMode.MSGID_AS_ID},
    "pot": {"name": "units.pot"},
    "tags": {"extract": {"include_tags": True, "tag_syntax": TagSyntax.HTML}},
    "no projection": {"extract": {"runtime_placeholders": False, "inline_placeholders": False}},
}


@pytest.mark.parametrize("batch", [1, 3, 256])
@pytest.mark.parametrize("options", OPTIONS.values(), ids=list(OPTIONS))
@pytest.mark.parametrize("text", CATALOGUES.values(), ids=list(CATALOGUES))
def test_units_agree_with_the_python_road(
    tmp_path: Path, text: str, options: dict[str, Any], batch: int
) -> None:
    options = dict(options)
    path = write(tmp_path, text, options.pop("name", "units.po"))
    seen = assert_roads_agree(path, batch, **options)
    assert seen["built"] > 0


@pytest.mark.parametrize(
    "path", sorted(FIXTURES.rglob("*.po")), ids=lambda p: str(p.relative_to(FIXTURES))
)
def test_real_catalogues_agree(path: Path) -> None:
    seen = assert_roads_agree(str(path), target_locale="de", mode=PoImportMode.GETTEXT)
    assert seen["records"] == 0


def test_a_category_that_fails_ends_the_pass_after_the_units_before_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    original = extraction._sampled_categories.__wrapped__

    def failing(rule: Any, locale: str) -> Any:
        reached = original(rule, locale)
        if 1 in reached:
            raise LookupError("no category")
        return reached

    monkeypatch.setattr(extraction, "_sampled_categories", failing)
    entries = 'msgid "s{n}"\nmsgstr "t"\n\n'
    text = HEADER + "".join(entries.format(n=n) for n in range(5))
    text += 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n\nmsgid "after"\n'
    path = write(tmp_path, text)
    python = reading(path, False)[0]
    assert python[1] == (LookupError, "no category") and len(python[0]) == 5
    for batch in (1, 256):
        assert reading(path, True, batch)[0] == python


@pytest.mark.parametrize("category", [object(), "one", None, PluralCategory.ONE])
def test_a_category_of_any_kind_goes_on_the_plural_as_the_python_code_puts_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, category: object
) -> None:
    monkeypatch.setattr(PoExtractor, "_category_from_index", lambda self, index: category)
    path = write(tmp_path, HEADER + 'msgid "a"\nmsgid_plural "as"\nmsgstr[0] "x"\nmsgstr[1] "y"\n')
    native, seen = reading(path, True)
    assert native == reading(path, False)[0]
    assert seen["built"] == 1


@pytest.mark.parametrize("fail_at", [1, 4, 6, 7, 8])
@pytest.mark.parametrize("batch", [2, 256])
def test_an_id_refused_ends_the_pass_after_the_units_before_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, fail_at: int, batch: int
) -> None:
    calls = []
    index_class = type(extraction._id_index())
    unique = index_class.unique

    def refusing(self: Any, preferred: str) -> str:
        calls.append(preferred)
        if len(calls) == fail_at:
            raise RuntimeError(f"refused {preferred}")
        return unique(self, preferred)

    monkeypatch.setattr(index_class, "unique", refusing)
    text = HEADER + 'msgid "a"\nmsgstr "x"\n\nmsgid "b"\n\n' * 2
    text += 'msgid "p"\nmsgid_plural "ps"\nmsgstr[0] "x"\nmsgstr[1] "y"\nmsgstr[2] "z"\n\n'
    text += 'msgid "c"\n'
    path = write(tmp_path, text)
    native = reading(path, True, batch)[0]
    calls.clear()
    python = reading(path, False)[0]
    assert native == python
    assert len(native[0]) == fail_at - 1
    assert native[1][0] is RuntimeError


def test_wrong_arguments_are_refused(tmp_path: Path) -> None:
    reader = po_line_reader(write(tmp_path, HEADER).encode(), False)
    good = [reader, PoEntryRecord, 4, 0, str, str, 0]
    for at, value, error in (
        (2, 0, ValueError),
        (2, 65537, ValueError),
        (4, None, TypeError),
        (5, 1, TypeError),
        (6, 4, ValueError),
        (0, object(), ValueError),
    ):
        args = list(good)
        args[at] = value
        with pytest.raises(error):
            po_line_units(*args)
    # The header is the caller's to take first: given here, it is built as any entry.
    [[(unit_id, data)]], kept, error = po_line_units(*good)
    assert (unit_id, data.source, data.extensions["po_entry_index"], kept, error) == (
        "",
        "",
        "0",
        [],
        None,
    )


@settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(
    entries=st.lists(entry_strategy, max_size=8),
    header_comments=comments,
    language=st.sampled_from(["", "de", "ru", "ja"]),
    mode=st.sampled_from(list(PoImportMode)),
    batch=st.sampled_from([1, 2, 256]),
)
def test_generated_catalogues_agree(
    entries: list[dict[str, Any]],
    header_comments: list[str],
    language: str,
    mode: PoImportMode,
    batch: int,
) -> None:
    text = "".join(f"# {c}\n" for c in header_comments)
    text += 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    if language:
        text += f'"Language: {language}\\n"\n"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n'
    text += "\n" + "".join(render(entry) + ("" if entry["joined"] else "\n") for entry in entries)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "generated.po"
        path.write_text(text, encoding="utf-8")
        assert_roads_agree(str(path), batch, mode=mode)
