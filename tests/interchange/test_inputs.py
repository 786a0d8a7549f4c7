"""Inputs the TMX and XLIFF road must take or refuse plainly: UTF-16, special files,
folders, deep native JSON."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
from collections.abc import Callable
from pathlib import Path

import pytest
from lxml import etree

from movra import parse, quick_parse, stream
from movra.format_detection import MovraInputFormat, detect_format
from movra.importers import _peek_xml_root
from movra.io import load_movra_json_bytes

OKAPI = Path(__file__).parents[1] / "data" / "okapi"
SRC = str(Path(__file__).parents[2] / "src")


def _async_count(path: str) -> int:
    async def count() -> int:
        return len([item async for item in parse.async_.tmx(path)])

    return asyncio.run(count())


TMX_COUNTS: dict[str, Callable[[str], int]] = {
    "parse": lambda path: len(parse.tmx(path).data),
    "parse-native": lambda path: len(parse.tmx(path, progress=False).data),
    "stream": lambda path: len(list(stream.tmx(path).items)),
    "parse-async": _async_count,
}


@pytest.mark.parametrize("name", ["ImportTest2A.tmx", "ImportTest2B.tmx", "html_test.tmx"])
@pytest.mark.parametrize("count", TMX_COUNTS.values(), ids=TMX_COUNTS.keys())
def test_public_utf16_tmx_reads_every_unit(name: str, count: Callable[[str], int]) -> None:
    path = str(OKAPI / name)
    assert (OKAPI / name).read_bytes()[:2] == b"\xff\xfe"
    assert detect_format(path) is MovraInputFormat.TMX
    assert count(path) == len(etree.parse(path).findall(".//tu"))


def test_public_utf16_tmx_converts(tmp_path: Path) -> None:
    path = str(OKAPI / "html_test.tmx")
    expected = len(etree.parse(path).findall(".//tu"))
    quick_parse.tmx_to_xliff(path, str(tmp_path / "out.xlf"))
    quick_parse.tmx_to_tmx(path, str(tmp_path / "out.tmx"))
    assert len(parse.xliff(str(tmp_path / "out.xlf")).data) == expected
    assert len(parse.tmx(str(tmp_path / "out.tmx")).data) == expected


XLIFF = (
    '<?xml version="1.0" encoding="{encoding}"?>'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" datatype="plaintext" source-language="en" target-language="de">'
    '<body><trans-unit id="1"><source>Grüße</source><target>Grüße!</target></trans-unit>'
    "</body></file></xliff>"
)


@pytest.mark.parametrize(
    ("encoding", "bom"),
    [("UTF-16LE", b"\xff\xfe"), ("UTF-16BE", b"\xfe\xff"), ("UTF-16LE", b""), ("UTF-16BE", b"")],
    ids=["le-bom", "be-bom", "le-no-bom", "be-no-bom"],
)
@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
def test_utf16_xliff(tmp_path: Path, encoding: str, bom: bytes, native: bool) -> None:
    path = tmp_path / "in.xlf"
    path.write_bytes(bom + XLIFF.format(encoding="UTF-16").encode(encoding))
    document = parse.xliff(str(path), progress=not native)
    (unit,) = document.data.values()
    assert unit.source == "Grüße"
    assert (unit.target or unit.targets["de"].text) == "Grüße!"


@pytest.mark.parametrize(
    ("data", "root"),
    [
        ("\ufeff<?xml version='1.0'?><tmx>".encode("utf-16-le"), "tmx"),
        ("\ufeff<!-- c --><xliff>".encode("utf-16-be"), "xliff"),
        ("<?xml version='1.0'?><x:TMX xmlns:x='u'>".encode("utf-16-le"), "tmx"),
        ("<?xml version='1.0'?><xliff>".encode("utf-16-be"), "xliff"),
        # A peek ending inside a character.
        ("<?xml version='1.0'?><tmx>".encode("utf-16-le")[:-1], "tmx"),
        (b"\xef\xbb\xbf<tmx>", "tmx"),
        (b"<?xml version='1.0'?><html>", "html"),
    ],
)
def test_root_peek_decodes_utf16(data: bytes, root: str) -> None:
    assert _peek_xml_root(data) == root


def run(code: str, timeout: float = 60) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ, PYTHONPATH=SRC + os.pathsep + os.environ.get("PYTHONPATH", ""))
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
        env=env,
    )


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs FIFOs")
def test_special_files_are_refused_before_opening(tmp_path: Path) -> None:
    # A FIFO with no writer blocks whoever opens it: every entry must refuse it first.
    for name in ("in.tmx", "in.xlf", "in.po", "in.csv", "in.json", "in.xml"):
        os.mkfifo(tmp_path / name)
    result = run(
        f"""
        import asyncio
        from pathlib import Path
        from movra import parse, stream, quick_parse
        from movra.format_detection import detect_format

        d = Path({str(tmp_path)!r})
        calls = [
            lambda: detect_format(d / "in.xml"),
            lambda: detect_format(d / "in.tmx"),
            lambda: parse.file(str(d / "in.po")),
            lambda: parse.tmx(str(d / "in.tmx")),
            lambda: parse.tmx(str(d / "in.tmx"), progress=False),
            lambda: parse.xliff(str(d / "in.xlf")),
            lambda: parse.po(str(d / "in.po")),
            lambda: parse.csv(str(d / "in.csv")),
            lambda: parse.movra_json(str(d / "in.json")),
            lambda: stream.tmx(str(d / "in.tmx")),
            lambda: stream.xliff(str(d / "in.xlf")),
            lambda: stream.file(str(d / "in.tmx")),
            lambda: quick_parse.tmx_to_xliff(str(d / "in.tmx"), str(d / "out.xlf")),
            lambda: quick_parse.tmx_to_tmx(str(d / "in.tmx"), str(d / "out.tmx")),
            lambda: quick_parse.tmx_to_json(str(d / "in.tmx"), str(d / "out.jsonl")),
            lambda: asyncio.run(quick_parse.async_.tmx_to_xliff(str(d / "in.tmx"), str(d / "o"))),
            lambda: parse.async_.tmx(str(d / "in.tmx")),
        ]
        for index, call in enumerate(calls):
            try:
                call()
            except ValueError as error:
                assert str(error).startswith("Not a regular file: "), (index, error)
                assert str(d) in str(error), (index, error)
            else:
                raise AssertionError(f"call {{index}} took a FIFO")
        print("refused")
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "refused"


def test_folder_and_missing_file_in_detection(tmp_path: Path) -> None:
    folder = tmp_path / "units.tmx"
    folder.mkdir()
    with pytest.raises(IsADirectoryError):
        detect_format(folder)
    with pytest.raises(ValueError, match="Could not detect input format for file: "):
        detect_format(tmp_path / "missing.xlf")


def test_deep_native_json_is_a_value_error() -> None:
    depth = 200000
    data = b'{"source_locale": "en", "data": {"k": {"source": ' + b"[" * depth + b"]" * depth
    with pytest.raises(ValueError, match="JSON nesting exceeds the 256-level safety limit"):
        load_movra_json_bytes(data + b"}}}")


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc")
def test_huge_text_is_refused_while_read(tmp_path: Path) -> None:
    # 256 MiB of text in one segment: refused at the limit, long before it is held whole.
    result = run(
        f"""
        from pathlib import Path
        from movra import parse, stream, quick_parse

        size = 256 * 1024 * 1024
        for name, head, tail in (
            ("huge.tmx",
             b'<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en"><seg>',
             b"</seg></tuv></tu></body></tmx>"),
            ("huge.xlf",
             b'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
             b'<file original="f" datatype="plaintext" source-language="en"><body>'
             b'<trans-unit id="1"><source>',
             b"</source></trans-unit></body></file></xliff>"),
        ):
            path = Path({str(tmp_path)!r}) / name
            with open(path, "wb") as out:
                out.write(head)
                chunk = b"a" * (1 << 20)
                for _ in range(size >> 20):
                    out.write(chunk)
                out.write(tail)
            reads = [
                lambda: parse.tmx(str(path)) if name.endswith(".tmx") else parse.xliff(str(path)),
                lambda: parse.tmx(str(path), progress=False)
                if name.endswith(".tmx") else parse.xliff(str(path), progress=False),
                lambda: list((stream.tmx if name.endswith(".tmx") else stream.xliff)(str(path)).items),
            ]
            for read in reads:
                try:
                    read()
                except ValueError as error:
                    assert "exceeds the 67108864-byte limit" in str(error), error
                    assert str(path) in str(error), error
                else:
                    raise AssertionError("a huge text was read")
            path.unlink()
        # The high-water mark of this process's own memory (ru_maxrss would count
        # the parent's, inherited across exec).
        status = Path("/proc/self/status").read_text()
        print(int(status.split("VmHWM:")[1].split()[0]) // 1024)
        """,
        timeout=240,
    )
    assert result.returncode == 0, result.stderr
    peak_mib = int(result.stdout.split()[-1])
    assert peak_mib < 160, peak_mib


LIMIT = 67108864


@pytest.mark.parametrize(
    ("body", "read_whole"),
    [
        # Line ends count as read: each CR LF is one byte of the text.
        (b"a" * (LIMIT - 2) + b"\r\n\r\n", True),
        (b"a" * (LIMIT - 1) + b"\r\n\r\n", False),
        (b"<![CDATA[" + b"a" * (LIMIT - 1) + b"\r\n]]>", True),
        (b"a" * LIMIT + b"&amp;", False),
    ],
    ids=["crlf-at-limit", "crlf-past-limit", "cdata-crlf-at-limit", "reference-past-limit"],
)
@pytest.mark.parametrize("native", [False, True], ids=["stream", "native"])
def test_text_limit_counts_the_text_as_read(
    tmp_path: Path, body: bytes, read_whole: bool, native: bool
) -> None:
    path = tmp_path / "limit.tmx"
    path.write_bytes(
        b'<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en"><seg>'
        + body
        + b"</seg></tuv></tu></body></tmx>"
    )
    if read_whole:
        (unit,) = parse.tmx(str(path), progress=not native).data.values()
        assert len(unit.source) == LIMIT
    else:
        with pytest.raises(ValueError, match="exceeds the 67108864-byte limit"):
            parse.tmx(str(path), progress=not native)


def test_async_read_left_pending_closes_its_input(tmp_path: Path) -> None:
    body = "".join(
        f'<tu tuid="{i}"><tuv xml:lang="en"><seg>x{i}</seg></tuv></tu>' for i in range(5000)
    )
    path = tmp_path / "many.tmx"
    path.write_text(f'<tmx version="1.4"><header srclang="en"/><body>{body}</body></tmx>')
    result = run(
        f"""
        import asyncio, os
        from movra import parse, stream

        path = {str(path)!r}

        def open_count():
            count = 0
            for fd in os.listdir("/proc/self/fd"):
                try:
                    count += os.readlink(f"/proc/self/fd/{{fd}}") == path
                except OSError:
                    pass
            return count

        async def leave_pending(bridge):
            await bridge.__anext__()
            assert open_count() > 0

        asyncio.run(leave_pending(parse.async_.tmx(path)))
        asyncio.run(leave_pending(stream.async_.tmx(path)))
        print(open_count())
        """,
        timeout=60,
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split()[-1] == "0"


def test_progress_display_starts_no_monitor_thread(tmp_path: Path) -> None:
    path = tmp_path / "a.tmx"
    path.write_text(
        '<tmx version="1.4"><header srclang="en"/><body><tu tuid="a">'
        '<tuv xml:lang="en"><seg>a</seg></tuv></tu></body></tmx>'
    )
    result = run(
        f"""
        import threading
        from movra import parse

        parse.tmx({str(path)!r}, progress=True)
        print(sorted(type(t).__name__ for t in threading.enumerate()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert "TMonitor" not in result.stdout


@pytest.mark.parametrize(
    ("name", "content"),
    [
        (
            "deep.tmx",
            '<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en">'
            "<seg>{open}x{close}</seg></tuv></tu></body></tmx>",
        ),
        (
            "deep.xlf",
            '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
            '<file original="f" datatype="plaintext" source-language="en"><body>'
            '<trans-unit id="1"><source>{open}x{close}</source></trans-unit></body></file></xliff>',
        ),
    ],
)
@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
def test_nesting_past_the_parser_depth(
    tmp_path: Path, name: str, content: str, native: bool
) -> None:
    tag = "hi" if name.endswith(".tmx") else "g"
    path = tmp_path / name
    path.write_text(content.format(open=f"<{tag}>" * 300, close=f"</{tag}>" * 300))
    read = parse.tmx if name.endswith(".tmx") else parse.xliff
    with pytest.raises(ValueError) as info:
        read(str(path), progress=not native)
    assert str(info.value) == f"XML nesting exceeds the 256-level limit in {path}"


@pytest.mark.parametrize(
    ("content", "message"),
    [
        (
            b"<seg>a\xff\xfeb</seg>",
            "cannot decode XML text: invalid UTF-8 byte sequence at byte {at}",
        ),
        (
            b"<seg>a</sex>",
            "invalid XML: mismatched closing tag </sex>, expected </seg> at byte {at}",
        ),
    ],
    ids=["invalid-utf8", "mismatched-tag"],
)
@pytest.mark.parametrize("native", [False, True], ids=["python", "native"])
def test_native_errors_name_the_file_and_byte(
    tmp_path: Path, content: bytes, message: str, native: bool
) -> None:
    head = b'<tmx version="1.4"><header srclang="en"/><body><tu><tuv xml:lang="en">'
    path = tmp_path / "bad.tmx"
    path.write_bytes(head + content + b"</tuv></tu></body></tmx>")
    at = len(head) + len(b"<seg>a")  # the bad byte, or the start of the bad tag
    with pytest.raises(ValueError) as info:
        parse.tmx(str(path), progress=not native)
    assert str(info.value) == message.format(at=at) + f" in {path}"


TMX_BODY = (
    b'<tmx version="1.4"><header creationtool="t" creationtoolversion="1" srclang="en" '
    b'datatype="plaintext" segtype="sentence" adminlang="en" o-tmf="x"/><body><tu tuid="a">'
    b'<tuv xml:lang="en"><seg>one</seg></tuv><tuv xml:lang="fr"><seg>un</seg></tuv></tu>'
    b"</body></tmx>\n"
)
XLIFF_BODY = (
    b'<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2"><file '
    b'source-language="en" target-language="fr" original="a.txt" datatype="plaintext"><body>'
    b'<trans-unit id="a"><source>one</source></trans-unit></body></file></xliff>\n'
)
DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>\n'
# Prologs and root tags the XML parser refuses (mutated public files found them).
REFUSED_PROLOGS = [
    pytest.param("tmx", DECLARATION + b'<!DOCTYPE tmx\x11SYSTEM "tmx14.dtd">\n', id="doctype-ctrl"),
    pytest.param("tmx", DECLARATION + b'<!DOCTYPE tmx SYSTEM "tmx\x0114.dtd">\n', id="system-id"),
    pytest.param("tmx", DECLARATION + b"<!DOCTYPE tmx [\x02]>\n", id="internal-subset"),
    pytest.param("tmx", b"<?xml ver?>\n", id="declaration"),
    pytest.param("tmx", DECLARATION + b"<!-- \x03 -->\n", id="comment"),
    pytest.param("xliff", DECLARATION, id="namespace-not-a-uri"),
]


def _regenerated(kind: str, path: str, tmp_path: Path) -> None:
    from movra.data.structure import BaseStructure, Data
    from movra.parse.write import regen

    document = BaseStructure(source_locale="en", target_locale="fr", data={"a": Data("one")})
    getattr(regen, kind)(document, path, str(tmp_path / f"out.{kind}"))


@pytest.mark.parametrize(("kind", "prolog"), REFUSED_PROLOGS)
@pytest.mark.parametrize("road", ["parse", "parse-python", "stream", "regen"])
def test_a_prolog_the_parser_refuses_is_refused_on_every_road(
    tmp_path: Path, kind: str, prolog: bytes, road: str
) -> None:
    body = TMX_BODY if kind == "tmx" else XLIFF_BODY
    if prolog == DECLARATION and kind == "xliff":
        body = body.replace(b'"urn:oasis', b'":oasis')
    path = tmp_path / f"case.{kind}"
    path.write_bytes(prolog + body)
    with pytest.raises(etree.XMLSyntaxError):
        etree.fromstring(prolog + body)
    refused = f"^{path}: the XML before and at the {kind.upper()} root is not well-formed: "
    with pytest.raises(ValueError, match=refused):
        if road == "parse":
            getattr(parse, kind)(str(path), progress=False)
        elif road == "parse-python":
            getattr(parse, kind)(str(path))
        elif road == "stream":
            list(getattr(stream, kind)(str(path)).items)
        else:
            _regenerated(kind, str(path), tmp_path)


def test_a_document_type_longer_than_the_peek_is_named(tmp_path: Path) -> None:
    path = tmp_path / "entity.tmx"
    doctype = b'<!DOCTYPE tmx [<!ENTITY e "' + b"x" * 100_000 + b'">]>\n'
    path.write_bytes(DECLARATION + doctype + TMX_BODY)
    with pytest.raises(ValueError, match="document type declaration that runs past them"):
        parse.tmx(str(path), progress=False)
