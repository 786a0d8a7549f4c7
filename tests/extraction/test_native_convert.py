"""Whole-file native materialisation and conversion, and their declines."""

from __future__ import annotations

import os
import re
from pathlib import Path
from typing import Any

import pytest

from movra import _movra_native as native
from movra.data.structure import BaseStructure, Data
from movra.io.atomic import AsyncExportCancelled
from movra.parsers.interchange import (
    convert_native_path,
    try_native_materialize,
    try_native_po_materialize,
)

PREVIOUS = b"previous output\n"


class Recorder:
    """A native stand-in: records its calls, may write into the path it is given."""

    def __init__(self, result: Any = None, write: bytes | None = None, path_at: int = 1) -> None:
        self.calls: list[tuple[tuple[Any, ...], dict[str, Any]]] = []
        self.result = result
        self.write = write
        self.path_at = path_at

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        self.calls.append((args, kwargs))
        if self.write is not None:
            Path(args[self.path_at]).write_bytes(self.write)
        if isinstance(self.result, BaseException):
            raise self.result
        return self.result


def leftovers(directory: Path) -> list[str]:
    return sorted(name for name in os.listdir(directory) if name.endswith(".tmp"))


@pytest.fixture
def target(tmp_path: Path) -> Path:
    path = tmp_path / "out" / "result.xlf"
    path.parent.mkdir()
    path.write_bytes(PREVIOUS)
    return path


@pytest.mark.parametrize(
    ("source", "formats", "languages", "expected"),
    [
        pytest.param("tmx_path", ("tmx", "xliff"), ("en", "de"), 3, id="count"),
        pytest.param("tmx_path", ("tmx", "xliff"), (None, None), 3, id="target-locale-from-units"),
        pytest.param(
            "tmx_two_targets_path", ("tmx", "xliff"), (None, None), None, id="two-target-locales"
        ),
        pytest.param("xliff_path", ("xliff", "tmx"), (None, None), None, id="declined-part-way"),
        pytest.param("tmx_path", ("tmx", "bogus"), (None, None), ValueError, id="native-error"),
        pytest.param("xliff_path", ("po", "xliff"), (None, None), ValueError, id="po-mode-full"),
        pytest.param("tmx_path", ("tmx", "po"), (None, "de"), 3, id="tmx-to-po"),
        pytest.param("xliff_path", ("xliff", "po"), (None, "fr"), 3, id="xliff-to-po"),
        pytest.param("tmx_path", ("tmx", "po"), ("en", "fr"), 3, id="tmx-to-po-empty-targets"),
        pytest.param("tmx_path", ("csv", "po"), (None, None), ValueError, id="po-target-input"),
    ],
)
def test_convert_against_the_native_codec(
    request, tmp_path, target, source, formats, languages, expected
):
    source_path = request.getfixturevalue(source)
    source_language, target_language = languages
    call = dict(source_language=source_language, target_language=target_language)
    if isinstance(expected, type):
        with pytest.raises(expected):
            convert_native_path(source_path, target, *formats, **call)
        assert target.read_bytes() == PREVIOUS
    else:
        plain = tmp_path / "plain.out"
        direct = native.convert_interchange(
            str(source_path), str(plain), *formats, source_language, target_language
        )
        assert direct == expected
        assert convert_native_path(source_path, target, *formats, **call) == expected
        if expected is None:
            assert target.read_bytes() == PREVIOUS
        else:
            assert target.read_bytes() == plain.read_bytes()
    assert leftovers(target.parent) == []


def test_convert_into_a_new_directory(tmx_path, tmp_path):
    target = tmp_path / "new" / "deeper" / "out.tmx"
    assert convert_native_path(tmx_path, target, "tmx", "tmx") == 3
    assert target.exists() and leftovers(target.parent) == []


def test_path_object_and_text_agree(tmx_path, tmp_path):
    by_object = tmp_path / "a.xlf"
    by_text = tmp_path / "b.xlf"
    languages = dict(source_language="en", target_language="de")
    assert convert_native_path(tmx_path, by_object, "tmx", "xliff", **languages) == 3
    assert convert_native_path(str(tmx_path), str(by_text), "tmx", "xliff", **languages) == 3
    assert by_object.read_bytes() == by_text.read_bytes()
    assert try_native_materialize(tmx_path, "tmx") == try_native_materialize(str(tmx_path), "tmx")


@pytest.mark.parametrize(
    ("result", "published"),
    [
        pytest.param(0, True, id="zero-is-a-count"),
        pytest.param(7, True, id="count"),
        pytest.param(None, False, id="declined"),
        pytest.param("3", TypeError, id="text"),
        pytest.param({"count": 3}, TypeError, id="dict"),
        pytest.param(True, TypeError, id="bool"),
        pytest.param(OSError("disk full"), OSError, id="native-error"),
    ],
)
def test_convert_results(monkeypatch, target, result, published):
    written = b"<converted/>"
    stand_in = Recorder(result, write=written)
    monkeypatch.setattr(native, "convert_interchange", stand_in)
    if isinstance(published, type):
        with pytest.raises(published):
            convert_native_path("in.tmx", target, "tmx", "xliff")
    else:
        assert convert_native_path("in.tmx", target, "tmx", "xliff") == result
    assert target.read_bytes() == (written if published is True else PREVIOUS)
    assert leftovers(target.parent) == []


def test_convert_passes_every_argument_positionally(monkeypatch, target):
    stand_in = Recorder(1)
    monkeypatch.setattr(native, "convert_interchange", stand_in)
    convert_native_path(
        Path("in.tmx"),
        target,
        "tmx",
        "xliff",
        source_language="en",
        target_language="de",
        mode="text",
        copy_if_same=True,
        read_projection=(True, False, ("printf",)),
    )
    convert_native_path("in.tmx", target, "tmx", "tmx")
    (args, kwargs), (default_args, _) = stand_in.calls
    assert kwargs == {}
    assert args[0] == "in.tmx" and args[2:] == (
        "tmx", "xliff", "en", "de", "text", True, True, True, False, ["printf"]
    )  # fmt: skip
    assert default_args[2:] == ("tmx", "tmx", None, None, "full", False, True, False, False, None)
    temporary = Path(args[1])
    assert temporary.parent == target.parent
    assert re.fullmatch(r"\.result\.xlf\..+\.tmp", temporary.name)


class _Flag:
    """A cancellation flag whose answers are scripted; then it stays set."""

    def __init__(self, *answers: bool) -> None:
        self.answers = list(answers)

    def is_set(self) -> bool:
        return self.answers.pop(0) if self.answers else True


@pytest.mark.parametrize(
    ("answers", "native_runs"),
    [
        pytest.param((True,), False, id="set-before-the-call"),
        pytest.param((False,), True, id="set-during-the-call"),
        pytest.param((False, False), True, id="set-after-the-sync"),
    ],
)
def test_cancelled_conversion_publishes_nothing(monkeypatch, target, answers, native_runs):
    stand_in = Recorder(3, write=b"<converted/>")
    monkeypatch.setattr(native, "convert_interchange", stand_in)
    with pytest.raises(AsyncExportCancelled):
        convert_native_path("in.tmx", target, "tmx", "xliff", cancellation=_Flag(*answers))
    assert bool(stand_in.calls) is native_runs
    assert target.read_bytes() == PREVIOUS
    assert leftovers(target.parent) == []


def test_unset_flag_publishes(monkeypatch, target):
    monkeypatch.setattr(native, "convert_interchange", Recorder(3, write=b"<converted/>"))
    flag = _Flag(False, False, False)
    assert convert_native_path("in.tmx", target, "tmx", "xliff", cancellation=flag) == 3
    assert target.read_bytes() == b"<converted/>"


@pytest.mark.parametrize("output", ["tmx", "xliff"])
def test_convert_a_file_onto_itself(tmx_path, tmp_path, output):
    expected = tmp_path / f"expected.{output}"
    languages = dict(source_language="en", target_language="de")
    assert convert_native_path(tmx_path, expected, "tmx", output, **languages) == 3
    assert convert_native_path(tmx_path, tmx_path, "tmx", output, **languages) == 3
    assert tmx_path.read_bytes() == expected.read_bytes()
    assert leftovers(tmx_path.parent) == []


def test_missing_native_function_fails_before_any_file(monkeypatch, tmp_path):
    monkeypatch.delattr(native, "convert_interchange")
    target = tmp_path / "new" / "out.xlf"
    with pytest.raises(ImportError):
        convert_native_path("in.tmx", target, "tmx", "xliff")
    assert not target.parent.exists()


@pytest.mark.parametrize(
    ("source", "fmt", "declines"),
    [
        pytest.param("tmx_path", "tmx", False, id="tmx"),
        pytest.param("xliff_path", "xliff", True, id="two-target-locales"),
    ],
)
def test_materialize_against_the_native_codec(request, source, fmt, declines):
    path = request.getfixturevalue(source)
    document = try_native_materialize(path, fmt)
    if declines:
        assert document is None
    else:
        assert document == native.materialize_interchange(str(path), fmt)
        assert list(document.data) == ["a", "b", "c"]


def test_materialize_native_error(tmx_path):
    with pytest.raises(ValueError, match="^mode must be"):
        try_native_materialize(tmx_path, "tmx", mode="fast")


DOCUMENT = BaseStructure("en", "de", {"u": Data("One")})


@pytest.mark.parametrize(
    "result",
    [
        pytest.param(DOCUMENT, id="document"),
        pytest.param(None, id="declined"),
        pytest.param(0, id="zero"),
        pytest.param("document", id="text"),
        pytest.param({"u": Data("One")}, id="dict"),
    ],
)
@pytest.mark.parametrize("po", [False, True], ids=["interchange", "po"])
def test_materialize_results(monkeypatch, po, result):
    name = "materialize_po" if po else "materialize_interchange"
    monkeypatch.setattr(native, name, Recorder(result), raising=False)

    def call():
        if po:
            return try_native_po_materialize("in.po")
        return try_native_materialize("in.tmx", "tmx")

    if result is None or result.__class__ is BaseStructure:
        assert call() is result
    else:
        with pytest.raises(TypeError, match="must return BaseStructure or None"):
            call()


def test_materialize_passes_every_argument_positionally(monkeypatch):
    interchange, po = Recorder(), Recorder()
    monkeypatch.setattr(native, "materialize_interchange", interchange)
    monkeypatch.setattr(native, "materialize_po", po, raising=False)
    try_native_materialize(Path("a.tmx"), "tmx")
    try_native_materialize(
        "a.xlf", "xliff", source_language="en", target_language="de", domain="d", mode="text"
    )
    try_native_po_materialize(Path("a.po"))
    try_native_po_materialize("a.po", source_locale="fr", target_locale="de", mode="gettext")
    assert interchange.calls == [
        (("a.tmx", "tmx", None, None, None, "full"), {}),
        (("a.xlf", "xliff", "en", "de", "d", "text"), {}),
    ]
    assert po.calls == [
        (("a.po", None, None, "auto"), {}),
        (("a.po", "fr", "de", "gettext"), {}),
    ]


def test_po_materialize_needs_the_native_po_codec(monkeypatch):
    monkeypatch.delattr(native, "materialize_po", raising=False)
    with pytest.raises(ImportError):
        try_native_po_materialize("a.po")


PO_SOURCE = 'msgid ""\nmsgstr ""\n"Language: de\\n"\n\nmsgid "One"\nmsgstr "Eins"\n'


def test_po_target_conversion_units_apart_decline(tmp_path):
    source = tmp_path / "plural.tmx"
    units = [("n[0]", "file"), ("other", "x"), ("n[1]", "files")]
    source.write_text(
        '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4"><header srclang="en"'
        ' adminlang="en" datatype="plaintext" segtype="sentence" o-tmf="t" creationtool="t"'
        ' creationtoolversion="1"/><body>'
        + "".join(f'<tu tuid="{i}"><tuv xml:lang="en"><seg>{t}</seg></tuv></tu>' for i, t in units)
        + "</body></tmx>"
    )
    target = tmp_path / "out" / "de.po"
    assert convert_native_path(source, target, "tmx", "po") is None
    assert not target.parent.exists() or leftovers(target.parent) == []
    assert not target.exists()


def test_real_po_conversion_and_materialisation(tmp_path):
    source = tmp_path / "a.po"
    source.write_text(PO_SOURCE)
    target = tmp_path / "a.xlf"
    assert convert_native_path(source, target, "po", "xliff", mode="auto") == 1
    document = try_native_po_materialize(source, target_locale="de")
    assert [data.source for data in document.data.values()] == ["One"]
