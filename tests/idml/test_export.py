"""IDML export: outputs, in-place staging, package writing, member copies, cancellation."""

from __future__ import annotations

import asyncio
import io
import os
import struct
import tempfile
import threading
import zipfile
from pathlib import Path

import pytest

from movra.data.structure import BaseStructure, Data, StreamingStructure, TargetData
from movra.exporters import idml
from movra.exporters.idml import export_idml, export_idml_async
from movra.io.atomic import AsyncExportCancelled
from tests.idml._packages import member, para, read_units, run, sources, story, write_idml

STORY = "Stories/Story_u1.xml"


def package(path: Path, texts=("Hello", "World"), **kwargs) -> Path:
    return write_idml(
        path,
        {
            STORY: story(*(para(run(text)) for text in texts)),
            "Stories/Story_u2.xml": story(para(run("Other"))),
        },
        **kwargs,
    )


def translated(source: Path, prefix: str = "DE ", **document) -> BaseStructure:
    units = read_units(source)
    for data in units.values():
        data.target = prefix + data.source
    return BaseStructure("en", document.pop("target_locale", None), units, **document)


def per_locale(source: Path, locales: list[str]) -> BaseStructure:
    units = read_units(source)
    for data in units.values():
        for locale in dict.fromkeys(locales):
            data.targets[locale] = TargetData(text=f"{locale}:{data.source}")
    return BaseStructure("en", None, units, target_locales=tuple(locales))


def test_one_package_with_a_selected_locale_even_without_suffix(tmp_path):
    source = package(tmp_path / "in.idml")
    document = translated(source, target_locale="de", target_locales=("de", "fr"))
    export_idml(document, tmp_path / "out", source)
    assert set(sources(tmp_path / "out").values()) == {"DE Hello", "DE World", "DE Other"}


def test_one_package_per_target_locale_in_a_new_directory(tmp_path):
    source = package(tmp_path / "in.idml")
    export_idml(per_locale(source, ["de", "fr", "de"]), tmp_path / "out" / "pkgs", str(source))
    written = sorted(os.listdir(tmp_path / "out" / "pkgs"))
    assert written == ["de.idml", "fr.idml"]
    for locale in ("de", "fr"):
        assert sources(tmp_path / "out" / "pkgs" / f"{locale}.idml") == {
            "Story_u1:p0": f"{locale}:Hello",
            "Story_u1:p1": f"{locale}:World",
            "Story_u2:p0": f"{locale}:Other",
        }


@pytest.mark.parametrize(
    ("locales", "output", "message"),
    [
        pytest.param(
            ["de", "fr"],
            "out.idml",
            idml._NEEDS_SELECTED + ": '{tmp}/out.idml' (target locales 'de', 'fr'); pass "
            "target_locale= one of them, or a path without a suffix for one file per locale",
            id="suffix",
        ),
        pytest.param(
            ["de"] * 257, "out", "IDML export supports at most 256 target locales", id="257-entries"
        ),
        pytest.param(
            ["de", "DE"],
            "out",
            "IDML target locales produce colliding output filenames",
            id="collision",
        ),
        pytest.param(
            ["de", "a/b"], "out", "unsafe IDML target locale filename: 'a/b'", id="unsafe"
        ),
        pytest.param(
            ["de", "it's/x"], "out", 'unsafe IDML target locale filename: "it\'s/x"', id="quoted"
        ),
    ],
)
def test_outputs_that_cannot_be_named(tmp_path, locales, output, message):
    source = package(tmp_path / "in.idml")
    before = set(os.listdir(tmp_path))
    with pytest.raises(ValueError) as caught:
        export_idml(per_locale(source, locales), tmp_path / output, source)
    assert str(caught.value) == message.format(tmp=tmp_path)
    assert set(os.listdir(tmp_path)) == before


@pytest.mark.parametrize(
    ("name", "suffix"), [("out.idml", True), ("out", False), (".hidden", False), ("out.", False)]
)
def test_what_counts_as_a_suffix(name, suffix):
    assert idml._has_suffix(name) is suffix


def test_256_distinct_locales_pass(tmp_path):
    source = write_idml(tmp_path / "in.idml", {STORY: story(para(run("x")))})
    locales = [f"l{i}" for i in range(256)]
    export_idml(
        BaseStructure("en", None, {}, target_locales=tuple(locales)), tmp_path / "out", source
    )
    assert len(os.listdir(tmp_path / "out")) == 256


def entries(path: Path) -> list[tuple]:
    with zipfile.ZipFile(path) as archive:
        return [
            (i.filename, i.compress_type, i.date_time, i.external_attr, i.comment, i.is_dir())
            for i in archive.infolist()
        ]


def test_the_output_keeps_the_source_packaging(tmp_path):
    source = tmp_path / "in.idml"
    with zipfile.ZipFile(source, "w", zipfile.ZIP_DEFLATED) as archive:
        mimetype = zipfile.ZipInfo("mimetype", (2020, 5, 21, 10, 0, 0))
        archive.writestr(
            mimetype, "application/vnd.adobe.indesign-idml-package", zipfile.ZIP_STORED
        )
        archive.writestr(zipfile.ZipInfo("Stories/", (2020, 1, 1, 0, 0, 0)), b"")
        info = zipfile.ZipInfo(STORY, (2021, 2, 3, 4, 5, 6))
        info.comment = b"story comment"
        archive.writestr(info, story(para(run("Hello"))), zipfile.ZIP_DEFLATED)
        plain = zipfile.ZipInfo("Resources/Styles.xml", (2019, 1, 1, 0, 0, 0))
        plain.external_attr = 0o100644 << 16
        archive.writestr(plain, "<Styles/>" * 100)
        archive.comment = b"archive comment"
    export_idml(translated(source), tmp_path / "out.idml", source)
    assert entries(tmp_path / "out.idml") == entries(source)
    with zipfile.ZipFile(tmp_path / "out.idml") as out, zipfile.ZipFile(source) as src:
        assert out.comment == b"archive comment"
        assert out.read("Resources/Styles.xml") == src.read("Resources/Styles.xml")
        assert out.read("Stories/") == b""
    assert sources(tmp_path / "out.idml") == {"Story_u1:p0": "DE Hello"}


def test_an_entry_without_attributes_keeps_none(tmp_path):
    # Real packages store "mimetype" with external attributes 0.
    source = package(tmp_path / "in.idml")
    data = bytearray(source.read_bytes())
    central = data.find(b"PK\x01\x02")
    struct.pack_into("<L", data, central + 38, 0)
    source.write_bytes(bytes(data))
    assert entries(source)[0][3] == 0
    export_idml(translated(source), tmp_path / "out.idml", source)
    assert entries(tmp_path / "out.idml") == entries(source)


def test_an_empty_document_copies_the_package(tmp_path):
    source = package(tmp_path / "in.idml", comment=b"c")
    export_idml(BaseStructure("en", None, {}), tmp_path / "out.idml", source)
    with zipfile.ZipFile(tmp_path / "out.idml") as out, zipfile.ZipFile(source) as src:
        assert [(i.filename, out.read(i)) for i in out.infolist()] == [
            (i.filename, src.read(i)) for i in src.infolist()
        ]


@pytest.mark.parametrize("how", ["same-path", "symbolic-link", "relative"])
def test_writing_over_the_source_reads_a_staged_copy(tmp_path, monkeypatch, how):
    source = package(tmp_path / "in.idml")
    document = translated(source)
    output: Path | str = source
    if how == "symbolic-link":
        output = tmp_path / "link.idml"
        output.symlink_to(source)
    elif how == "relative":
        monkeypatch.chdir(tmp_path)
        output = "sub/../in.idml"
        (tmp_path / "sub").mkdir()
    staged = []
    real = idml._stage_in_place_source

    def recording(*args):
        staged.append(real(*args))
        return staged[-1]

    monkeypatch.setattr(idml, "_stage_in_place_source", recording)
    before = source.read_bytes()
    export_idml(document, output, source)
    assert staged[0].endswith("source.idml") and not os.path.exists(staged[0])
    assert set(sources(output).values()) == {"DE Hello", "DE World", "DE Other"}
    if how == "symbolic-link":  # the link is replaced, not the file it named
        assert not Path(output).is_symlink() and source.read_bytes() == before


def test_a_failed_export_over_the_source_leaves_it_untouched(tmp_path):
    source = write_idml(
        tmp_path / "in.idml",
        {STORY: story(para(run("Hello"))), "Stories/Story_u2.xml": b"<Story><Broken>"},
    )
    before = source.read_bytes()
    document = BaseStructure(
        "en",
        None,
        {
            "Story_u1:p0": Data("Hello", target="Hallo", extensions={"story": STORY}),
            "Story_u2:p0": Data("x", target="y", extensions={"story": "Stories/Story_u2.xml"}),
        },
    )
    with pytest.raises(Exception, match="Premature end|Couldn't find end"):
        export_idml(document, source, source)
    assert source.read_bytes() == before
    assert os.listdir(tmp_path) == ["in.idml"]


def test_the_source_is_read_in_place_when_no_output_replaces_it(tmp_path):
    source = package(tmp_path / "in.idml")
    work = tmp_path / "work"
    work.mkdir()
    outputs = (("de", tmp_path / "o" / "de.idml"), ("fr", tmp_path / "in.idml.bak"))
    assert idml._stage_in_place_source(source, outputs, str(work), None) == source
    assert list(work.iterdir()) == []


@pytest.mark.parametrize(("size", "fails"), [(2**31, False), (2**31 + 1, True)])
def test_the_staged_copy_is_bounded(tmp_path, size, fails):
    source = tmp_path / "in.idml"
    with open(source, "wb") as handle:
        handle.truncate(size)
    directory = tmp_path / "work"
    directory.mkdir()
    flag = CountingFlag(after=1)  # stop the copy of a sparse file after its first chunk
    error = ValueError if fails else AsyncExportCancelled
    with pytest.raises(error):
        idml._stage_in_place_source(source, (("", source),), str(directory), flag)


class CountingFlag:
    """A cancellation flag that turns set after `after` polls."""

    def __init__(self, after: int) -> None:
        self.after = after
        self.polls = 0

    def is_set(self) -> bool:
        self.polls += 1
        return self.polls > self.after


class StubSource:
    def __init__(self, data: bytes) -> None:
        self.data = data

    def open(self, info, mode="r"):
        return io.BytesIO(self.data)


class Kept(io.BytesIO):
    def close(self) -> None:
        self.kept = self.getvalue()
        super().close()


class RecordingTarget:
    def __init__(self) -> None:
        self.opened = []
        self.written = Kept()

    def open(self, info, mode, force_zip64=False):
        self.opened.append((info.filename, force_zip64))
        return self.written


@pytest.mark.parametrize(
    ("declared", "data", "message"),
    [
        pytest.param(3, b"abcd", "IDML ZIP entry exceeds its declared size: m", id="one-more"),
        pytest.param(
            5, b"abcd", "IDML ZIP entry size does not match its directory record: m", id="one-fewer"
        ),
        pytest.param(4, b"abcd", None, id="exact"),
    ],
)
def test_copied_members_must_match_their_declared_size(declared, data, message):
    info = zipfile.ZipInfo("m")
    info.file_size = declared
    target = RecordingTarget()
    if message is None:
        idml._copy_member(StubSource(data), target, info, None)
        assert target.written.kept == data
        return
    with pytest.raises(ValueError) as caught:
        idml._copy_member(StubSource(data), target, info, None)
    assert str(caught.value) == message


@pytest.mark.parametrize(("declared", "forced"), [(2_000_000_000, True), (1_999_999_999, False)])
def test_members_of_two_billion_declared_bytes_get_zip64_headers(declared, forced):
    info = zipfile.ZipInfo("big")
    info.file_size = declared
    target = RecordingTarget()
    with pytest.raises(ValueError, match="does not match"):
        idml._copy_member(StubSource(b""), target, info, None)
    assert target.opened == [("big", forced)]


def zip64_records(extra: bytes) -> int:
    count = position = 0
    while position + 4 <= len(extra):
        header, size = struct.unpack_from("<HH", extra, position)
        count += header == 1
        position += 4 + size
    return count


def test_copied_records_lose_their_zip64_fields(tmp_path):
    source = tmp_path / "in.idml"
    other = struct.pack("<HH", 0x5455, 5) + b"\x01abcd"
    with zipfile.ZipFile(source, "w") as archive:
        info = zipfile.ZipInfo("Resources/a.xml")
        info.extra = struct.pack("<HHQ", 1, 8, 7) + other
        archive.writestr(info, b"content")
        archive.writestr(STORY, story(para(run("Hello"))))
    with zipfile.ZipFile(source) as archive:
        assert zip64_records(archive.getinfo("Resources/a.xml").extra) == 1
    assert idml._without_zip64_extra(struct.pack("<HHQ", 1, 8, 7) + other) == other
    export_idml(translated(source), tmp_path / "out.idml", source)
    with zipfile.ZipFile(tmp_path / "out.idml") as out:
        copied = out.getinfo("Resources/a.xml")
        assert copied.extra == other and out.read(copied) == b"content"
        local_at = copied.header_offset
    raw = (tmp_path / "out.idml").read_bytes()
    name_length, extra_length = struct.unpack_from("<HH", raw, local_at + 26)
    local_extra = raw[local_at + 30 + name_length : local_at + 30 + name_length + extra_length]
    assert zip64_records(local_extra) == 0


def export_files(directory: Path) -> list[str]:
    return sorted(str(p.relative_to(directory)) for p in directory.rglob("*"))


def temporary_directories() -> set[str]:
    return {
        name for name in os.listdir(tempfile.gettempdir()) if name.startswith("movra-idml-export-")
    }


def test_cancelling_at_every_poll_leaves_only_complete_packages(tmp_path):
    source = package(tmp_path / "in.idml")
    document = per_locale(source, ["de", "fr"])
    polls = CountingFlag(after=10**9)
    idml._export_idml(
        document, tmp_path / "all", source, resolve_placeholders=False, cancellation=polls
    )
    total = polls.polls
    assert total > 20
    before = temporary_directories()
    for after in range(total):
        out = tmp_path / f"run{after}"
        with pytest.raises(AsyncExportCancelled):
            idml._export_idml(
                document, out, source, resolve_placeholders=False, cancellation=CountingFlag(after)
            )
        written = export_files(out) if out.exists() else []
        assert written in ([], ["de.idml"]), written
        for name in written:
            assert set(sources(out / name).values()) == {"de:Hello", "de:World", "de:Other"}
    assert temporary_directories() == before


def test_the_asynchronous_export_and_its_cancellation(tmp_path):
    source = package(tmp_path / "in.idml", texts=[f"p{i}" for i in range(3000)])
    document = translated(source)
    asyncio.run(export_idml_async(document, tmp_path / "out.idml", source))
    assert len(sources(tmp_path / "out.idml")) == 3001

    async def cancel_midway():
        started = threading.Event()
        real = idml._rewrite_story_member

        def slow(*args):
            started.set()
            # The story is rewritten once the task is cancelled, so the race always ends
            # in the rewrite's own poll.
            assert args[-1].wait(10)
            return real(*args)

        idml._rewrite_story_member = slow
        try:
            task = asyncio.ensure_future(export_idml_async(document, tmp_path / "c.idml", source))
            while not started.is_set():
                await asyncio.sleep(0.001)
            task.cancel()
            with pytest.raises(asyncio.CancelledError):
                await task
        finally:
            idml._rewrite_story_member = real

    asyncio.run(cancel_midway())
    assert not (tmp_path / "c.idml").exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith(".c.idml")] == []


@pytest.mark.parametrize(
    ("args", "kwargs", "error"),
    [
        pytest.param(
            ({},),
            {},
            "document must be BaseStructure or StreamingStructure, got dict",
            id="document",
        ),
        pytest.param(
            (), {"resolve_placeholders": 1}, "resolve_placeholders must be bool, got int", id="flag"
        ),
        pytest.param(
            (BaseStructure("en", None, {}), None),
            {},
            "filepath must be a path, got NoneType",
            id="path",
        ),
    ],
)
def test_arguments_are_checked_at_the_call(tmp_path, args, kwargs, error):
    full = (
        list(args)
        + [BaseStructure("en", None, {}), tmp_path / "o.idml", tmp_path / "in.idml"][len(args) :]
    )
    for call in (export_idml, export_idml_async):
        with pytest.raises(TypeError) as caught:
            call(*full, **kwargs)
        assert str(caught.value) == error
    assert not (tmp_path / "o.idml").exists()


def test_a_streamed_document_is_read_once_for_every_package(tmp_path):
    source = package(tmp_path / "in.idml")
    units = per_locale(source, ["de", "fr"]).data
    pulls = []

    def items():
        for pair in units.items():
            pulls.append(pair[0])
            yield pair

    document = StreamingStructure("en", None, items(), target_locales=("de", "fr"))
    export_idml(document, tmp_path / "out", source)
    assert pulls == list(units)
    assert member(tmp_path / "out" / "fr.idml", "mimetype") == member(source, "mimetype")
