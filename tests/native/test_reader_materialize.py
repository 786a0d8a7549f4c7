"""Whole-file materialisation of TMX and XLIFF files into a BaseStructure."""

from __future__ import annotations

import errno
import gc
import os
from pathlib import Path

import pytest

from movra._movra_native import materialize_interchange
from movra.data import structure
from movra.data.structure import BaseStructure, Data, TargetData, TranslationStatus

FIXTURES = Path(__file__).parent / "fixtures"


def write(tmp_path: Path, text: str, name: str = "doc.tmx") -> str:
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return str(path)


def tmx(body: str, header: str = '<header srclang="en" creationtool="T"/>') -> str:
    return f'<tmx version="1.4">{header}<body>{body}</body></tmx>'


def target(text: str | None) -> TargetData:
    return TargetData(text, TranslationStatus.UNKNOWN)


def test_tmx_document(tmp_path: Path) -> None:
    body = (
        '<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv><tuv xml:lang="fr"><seg>Salut</seg></tuv>'
        '<tuv xml:lang="de"><seg></seg></tuv></tu>'
        '<tu><tuv xml:lang="en"><seg>Bye</seg></tuv></tu>'
    )
    doc = materialize_interchange(write(tmp_path, tmx(body)), "tmx")
    assert type(doc) is BaseStructure
    assert doc.data == {
        "a": Data(
            "Hi", None, {"fr": target("Salut"), "de": target(None)}, extensions={"unit_id": "a"}
        ),
        "auto_0": Data("Bye", None, {}, extensions={"unit_id": ""}),
    }
    assert doc.data["a"].status is TranslationStatus.UNKNOWN
    assert (doc.source_locale, doc.source_language) == ("en", "en")
    assert (doc.target_locale, doc.target_locales, doc.target_languages) == (
        None,
        ("fr", "de"),
        ("fr", "de"),
    )
    assert (doc.format_version, doc.export_origin, doc.export_timestamp) == ("0.1", "T", "")
    assert doc.extensions == {
        "input_format": "tmx",
        "tool_name": "T",
        "tmx_header": '{"attributes":{"srclang":"en"},"ude":[]}',
    }


def test_unit_id_extension_of_each_unit(tmp_path: Path) -> None:
    body = (
        '<tu tuid="a"><tuv xml:lang="en"><seg>one</seg></tuv></tu>'
        '<tu><tuv xml:lang="en"><seg>two</seg></tuv></tu>'
        '<tu tuid="a"><tuv xml:lang="en"><seg>again</seg></tuv></tu>'
        '<tu tuid="\u00fc"><tuv xml:lang="en"><seg>three</seg></tuv></tu>'
    )
    doc = materialize_interchange(write(tmp_path, tmx(body)), "tmx")
    ids = {key: unit.extensions["unit_id"] for key, unit in doc.data.items()}
    assert ids == {"a": "a", "auto_0": "", "a#2": "a", "\u00fc": "\u00fc"}
    # A unit id that is its own extension is one string, not two.
    shared = [key for key, unit in doc.data.items() if unit.extensions["unit_id"] is key]
    assert shared == ["a", "\u00fc"]


@pytest.mark.parametrize("tuid", ["a-unit-id-long-enough-{n}", "идентификатор-юнита-{n}"])
def test_unit_id_repeated_as_context_key(tmp_path: Path, tuid: str) -> None:
    # The id, its "unit_id" extension and its comments' context key hold one text,
    # longer than the short texts shared across units.
    body = "".join(
        f'<tu tuid="{tuid.format(n=n)}"><prop type="x-context">{tuid.format(n=n)}</prop>'
        f'<tuv xml:lang="en"><seg>source {n}</seg></tuv></tu>'
        for n in range(64)
    )
    doc = materialize_interchange(write(tmp_path, tmx(body)), "tmx")
    gc.collect()
    ids = [tuid.format(n=n) for n in range(64)]
    assert list(doc.data) == ids
    for key, unit in doc.data.items():
        assert unit.extensions["unit_id"] == key
        assert [comment.context_key for comment in unit.comments] == [key]


def test_tmx_with_requested_target(tmp_path: Path) -> None:
    body = '<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv><tuv xml:lang="fr"><seg>Salut</seg></tuv></tu>'
    doc = materialize_interchange(write(tmp_path, tmx(body)), "tmx", None, "fr")
    assert doc.data == {"a": Data("Hi", "Salut", {}, extensions={"unit_id": "a"})}
    assert (doc.target_locale, doc.target_locales) == ("fr", ("fr",))


def test_tmx_status_is_carried(tmp_path: Path) -> None:
    body = (
        '<tu tuid="a"><prop type="x-status">final</prop><tuv xml:lang="en"><seg>Hi</seg></tuv></tu>'
    )
    doc = materialize_interchange(write(tmp_path, tmx(body)), "tmx", mode="text_status")
    assert doc.data["a"].status is TranslationStatus.APPROVED


@pytest.mark.parametrize(
    ("domain", "extensions"),
    [
        pytest.param(None, {"unit_id": "a"}, id="none"),
        pytest.param("", {"unit_id": "a"}, id="empty"),
        pytest.param("legal", {"unit_id": "a", "domain": "legal"}, id="given"),
    ],
)
def test_domain(tmp_path: Path, domain: str | None, extensions: dict[str, str]) -> None:
    path = write(tmp_path, tmx('<tu tuid="a"><tuv xml:lang="en"><seg>Hi</seg></tuv></tu>'))
    doc = materialize_interchange(path, "tmx", domain=domain)
    assert doc.data["a"].extensions == extensions


def test_empty_document_and_missing_source(tmp_path: Path) -> None:
    doc = materialize_interchange(write(tmp_path, tmx("", header="<header/>")), "tmx")
    assert (doc.data, doc.source_locale, doc.source_language, doc.format_version) == (
        {},
        "",
        None,
        "0.1",
    )


def test_xliff_single_target_becomes_data_target() -> None:
    doc = materialize_interchange(str(FIXTURES / "sample20.xlf"), "xliff", mode="text")
    assert list(doc.data) == ["u1:s1", "u1", "u1#2", "u2:s1", "lone"]
    assert doc.data["u1:s1"].target == "Eins"
    assert doc.data["u1:s1"].targets == {}
    assert doc.data["u1#2"].target is None
    assert doc.data["u1"].extensions == {
        "resource": "f1",
        "resource_index": "0",
        "unit_id": "u1",
        "xliff_version": "2.0",
    }
    assert (doc.target_locale, doc.target_locales) == ("de-DE", ("de-DE",))


def test_xliff_empty_target_text_is_kept(tmp_path: Path) -> None:
    doc = (
        '<xliff><file target-language="de"><trans-unit id="a"><source>s</source><target/></trans-unit>'
        "</file></xliff>"
    )
    result = materialize_interchange(write(tmp_path, doc, "doc.xlf"), "xliff")
    assert result.data["a"].target == ""


# Units the reader hands over as complex are decoded: the document is the one the
# streamed read builds.
COMPLEX = [
    pytest.param(
        tmx('<tu tuid="a"><note>n</note><tuv xml:lang="en"><seg>Hi</seg></tuv></tu>'),
        "full",
        id="complex-unit",
    ),
    pytest.param(
        tmx('<tu><tuv xml:lang="en"><seg>a<ph/>b</seg></tuv></tu>'),
        "text",
        id="inline-markup-in-text-mode",
    ),
    pytest.param(
        tmx(
            '<tu><tuv xml:lang="en"><seg>a</seg></tuv><tuv xml:lang="fr"><seg>b</seg></tuv>'
            '<tuv xml:lang="FR"><seg>c</seg></tuv></tu>'
        ),
        "text",
        id="one-locale-twice",
    ),
    pytest.param(
        tmx(
            '<tu tuid="a"><prop type="x-project">p</prop><tuv xml:lang="en"><seg>Hi</seg></tuv>'
            '<tuv xml:lang="de"><note>t</note><seg>Hallo <bpt i="1">&lt;b&gt;</bpt>x'
            '<ept i="1">&lt;/b&gt;</ept></seg></tuv></tu>'
            '<tu tuid="b"><tuv xml:lang="en"><seg>plain</seg></tuv></tu>'
        ),
        "full",
        id="codes-notes-and-props-beside-a-plain-unit",
    ),
]


@pytest.mark.parametrize(("doc", "mode"), COMPLEX)
def test_complex_units_taken_as_the_streamed_read_builds_them(
    tmp_path: Path, doc: str, mode: str
) -> None:
    from movra.importers import import_tmx
    from movra.parsers.tmx.models import TmxParseMode

    path = write(tmp_path, doc)
    assert materialize_interchange(path, "tmx", mode=mode) is not None
    whole = import_tmx(path, mode=TmxParseMode(mode), progress=False)
    streamed = import_tmx(path, mode=TmxParseMode(mode))
    assert repr(whole) == repr(streamed)


NOT_HANDLED = [
    pytest.param(
        "xliff",
        '<xliff><file target-language="fr"><trans-unit id="a"><source>s</source></trans-unit></file>'
        '<file target-language="de"><trans-unit id="b"><source>s</source></trans-unit></file></xliff>',
        "text",
        id="two-target-locales",
    ),
    pytest.param(
        "xliff",
        '<xliff><file target-language="fr"><trans-unit id="a"><source>s</source></trans-unit></file>'
        '<file target-language="de"></file></xliff>',
        "text",
        id="second-target-after-last-unit",
    ),
]


@pytest.mark.parametrize(("fmt", "doc", "mode"), NOT_HANDLED)
def test_files_that_cannot_be_taken_whole(tmp_path: Path, fmt: str, doc: str, mode: str) -> None:
    assert materialize_interchange(write(tmp_path, doc), fmt, mode=mode) is None


@pytest.mark.parametrize(
    ("args", "error", "message"),
    [
        pytest.param(
            ("XLIFF",),
            ValueError,
            "format_name must be 'tmx' or 'xliff', got \"XLIFF\"",
            id="format",
        ),
        pytest.param(
            ("tmx", None, None, None, "status"),
            ValueError,
            "mode must be 'full', 'text', or 'text_status', got \"status\"",
            id="mode",
        ),
    ],
)
def test_option_errors(tmp_path: Path, args: tuple, error: type[Exception], message: str) -> None:
    with pytest.raises(error) as info:
        materialize_interchange(str(tmp_path / "missing.tmx"), *args)
    assert str(info.value) == message


def test_missing_file(tmp_path: Path) -> None:
    with pytest.raises(OSError) as info:
        materialize_interchange(str(tmp_path / "missing.tmx"), "tmx")
    assert type(info.value) is OSError
    assert str(info.value) == f"{os.strerror(errno.ENOENT)} (os error 2)"


def test_error_in_a_later_batch_returns_no_document(tmp_path: Path) -> None:
    body = "".join(f'<tu tuid="{i}"><tuv xml:lang="en"><seg>x</seg></tuv></tu>' for i in range(300))
    with pytest.raises(ValueError, match="^unresolved XML entity reference: &bad; in .*doc.tmx$"):
        materialize_interchange(
            write(tmp_path, tmx(body + "<tu><tuv><seg>&bad;</seg></tuv></tu>")), "tmx"
        )


@pytest.mark.parametrize("enabled", [True, False])
def test_materialisation_leaves_the_collector_as_it_found_it(
    tmp_path: Path, monkeypatch: pytest.MonkeyPatch, enabled: bool
) -> None:
    # The collector stays paused while the document is built; a failing Data
    # class, a file error in a later batch and success all give it back as found.
    units = "".join(
        f'<tu tuid="{i}"><tuv xml:lang="en"><seg>x</seg></tuv></tu>' for i in range(300)
    )
    good = write(tmp_path, tmx(units), "good.tmx")
    bad = write(tmp_path, tmx(units + "<tu><tuv><seg>&bad;</seg></tuv></tu>"), "bad.tmx")
    seen: list[bool] = []
    original = structure.Data

    def failing_at(limit: int | None):
        def data(*args: object, **kwargs: object) -> Data:
            seen.append(gc.isenabled())
            if len(seen) == limit:
                raise LookupError("refused")
            return original(*args, **kwargs)

        return data

    after: dict[str, bool] = {}
    (gc.enable if enabled else gc.disable)()
    try:
        monkeypatch.setattr(structure, "Data", failing_at(270))
        with pytest.raises(LookupError):
            materialize_interchange(good, "tmx")
        after["failing class"] = gc.isenabled()
        monkeypatch.setattr(structure, "Data", failing_at(None))
        with pytest.raises(ValueError):
            materialize_interchange(bad, "tmx")
        after["bad file"] = gc.isenabled()
        doc = materialize_interchange(good, "tmx")
        after["success"] = gc.isenabled()
    finally:
        gc.enable()
    assert len(doc.data) == 300
    assert set(seen) == {False}
    assert after == dict.fromkeys(["failing class", "bad file", "success"], enabled)
