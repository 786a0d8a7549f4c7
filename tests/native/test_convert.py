"""One-call TMX/XLIFF conversion: arguments, copy, not-handled cases, modes, ids, round trips."""

from __future__ import annotations

import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from lxml import etree

import movra
from movra._movra_native import Reader, convert_interchange, export_base_interchange
from movra.data.structure import BaseStructure, Data, TargetData, TranslationStatus

DECL = '<?xml version="1.0" encoding="UTF-8"?>'

TMX = """<?xml version="1.0" encoding="UTF-8"?>
<tmx version="1.4">
  <header srclang="en-US" datatype="plaintext" segtype="sentence" adminlang="en"
          o-tmf="tm" creationtool="tool" creationtoolversion="1"/>
  <body>
    <tu tuid="a"><tuv xml:lang="en-US"><seg>A &amp; a</seg></tuv><tuv xml:lang="de-DE"><seg>AA</seg></tuv></tu>
    <tu tuid="b"><tuv xml:lang="en-US"><seg>B</seg></tuv><tuv xml:lang="de-DE"><seg></seg></tuv></tu>
  </body>
</tmx>
"""

XLIFF = """<?xml version="1.0" encoding="UTF-8"?>
<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">
  <file original="f" datatype="html" source-language="en" target-language="de">
    <body>
      <trans-unit id="a"><source>A</source><target state="final">AA</target></trans-unit>
      <trans-unit id="a"><source>B</source><target></target></trans-unit>
      <trans-unit><source>C</source></trans-unit>
      <trans-unit id=""><source>D</source><target state="new">DD</target></trans-unit>
    </body>
  </file>
</xliff>
"""


@pytest.fixture
def tmx(tmp_path: Path) -> Path:
    path = tmp_path / "in.tmx"
    path.write_text(TMX)
    return path


@pytest.fixture
def xliff(tmp_path: Path) -> Path:
    path = tmp_path / "in.xlf"
    path.write_text(XLIFF)
    return path


def read(path: Path) -> str:
    return path.read_bytes().decode()


def read_units(path: Path, fmt: str, mode: str = "text_status") -> list[tuple]:
    reader = Reader(str(path), fmt, mode=mode)
    records: list[tuple] = []
    while batch := reader.read_batch():
        records.extend(batch)
    reader.close()
    return records


def tmx_units(count: int, extra: str = "") -> str:
    units = "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>t{i}</seg></tuv></tu>'
        for i in range(count)
    )
    return (
        '<?xml version="1.0"?><tmx version="1.4"><header srclang="en" datatype="plaintext"'
        ' segtype="sentence" adminlang="en" o-tmf="x" creationtool="t" creationtoolversion="1"/>'
        f"<body>{units}{extra}</body></tmx>"
    )


class TestArguments:
    @pytest.mark.parametrize(
        ("formats", "kwargs", "message"),
        [
            pytest.param(
                ("tmx", "TMX"), {}, "format_name must be 'tmx' or 'xliff', got \"TMX\"", id="output"
            ),
            pytest.param(
                ("xlf", "tmx"), {}, "format_name must be 'tmx' or 'xliff', got \"xlf\"", id="input"
            ),
            pytest.param(
                ("tmx", "xliff"),
                {"mode": "Full"},
                "mode must be 'full', 'text', or 'text_status', got \"Full\"",
                id="mode",
            ),
            pytest.param(
                ("po", "xliff"),
                {},
                "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got \"full\"",
                id="po-source-default-mode",
            ),
            pytest.param(
                ("po", "csv"),
                {"mode": "auto"},
                "format_name must be 'tmx' or 'xliff', got \"csv\"",
                id="po-source-output",
            ),
            pytest.param(
                ("json", "po"),
                {},
                "format_name must be 'tmx' or 'xliff', got \"json\"",
                id="po-target-input",
            ),
            pytest.param(
                ("xliff", "po"),
                {"mode": "gettext"},
                "mode must be 'full', 'text', or 'text_status', got \"gettext\"",
                id="po-target-mode",
            ),
        ],
    )
    def test_value_errors(self, tmp_path: Path, formats: tuple, kwargs: dict, message: str) -> None:
        target = tmp_path / "out"
        with pytest.raises(ValueError) as info:
            convert_interchange(str(tmp_path / "missing"), str(target), *formats, **kwargs)
        assert str(info.value) == message
        assert not target.exists()

    @pytest.mark.parametrize(
        ("kwargs", "parameter"),
        [
            pytest.param({"copy_if_same": "yes"}, "copy_if_same", id="copy-not-bool"),
            pytest.param({"source_language": b"en"}, "source_language", id="language-bytes"),
            pytest.param({"mode": 1}, "mode", id="mode-int"),
        ],
    )
    def test_type_errors_name_the_argument(
        self, tmx: Path, tmp_path: Path, kwargs: dict, parameter: str
    ) -> None:
        with pytest.raises(TypeError) as info:
            convert_interchange(str(tmx), str(tmp_path / "out"), "tmx", "tmx", **kwargs)
        assert f"while processing '{parameter}'" in info.value.__notes__

    def test_path_like_refused(self, tmx: Path, tmp_path: Path) -> None:
        with pytest.raises(TypeError, match="'PosixPath' object is not an instance of 'str'"):
            convert_interchange(tmx, str(tmp_path / "out"), "tmx", "tmx")

    def test_po_to_po_touches_nothing(self, tmp_path: Path) -> None:
        target = tmp_path / "out.po"
        assert convert_interchange(str(tmp_path / "missing.po"), str(target), "po", "po") is None
        assert not target.exists()


class TestCopy:
    @pytest.mark.parametrize("fixture", ["tmx", "xliff"])
    def test_copy_is_byte_identical(self, request: Any, tmp_path: Path, fixture: str) -> None:
        source: Path = request.getfixturevalue(fixture)
        target = tmp_path / "out"
        count = convert_interchange(str(source), str(target), fixture, fixture, copy_if_same=True)
        assert count == (2 if fixture == "tmx" else 4)
        assert target.read_bytes() == source.read_bytes()

    @pytest.mark.parametrize(
        ("kwargs", "copied"),
        [
            pytest.param({"mode": "text"}, False, id="mode-not-full"),
            pytest.param({"mode": "text_status"}, False, id="mode-text-status"),
            pytest.param({"copy_if_same": False}, False, id="copy-off"),
            pytest.param(
                {"source_language": "en_us", "target_language": "DE_de"}, True, id="languages-match"
            ),
            pytest.param({"source_language": "en-US"}, False, id="one-language-only"),
            pytest.param(
                {"source_language": "en-US", "target_language": "fr"}, False, id="other-target"
            ),
        ],
    )
    def test_when_the_copy_is_taken(
        self, tmx: Path, tmp_path: Path, kwargs: dict, copied: bool
    ) -> None:
        target = tmp_path / "out.tmx"
        kwargs.setdefault("copy_if_same", True)
        count = convert_interchange(str(tmx), str(target), "tmx", "tmx", **kwargs)
        assert count == 2
        assert (target.read_bytes() == tmx.read_bytes()) is copied
        if not copied:
            assert read(target).startswith(DECL + '<tmx version="1.4"><header ')

    def test_strict_read_before_copy(self, tmp_path: Path) -> None:
        source = tmp_path / "in.tmx"
        source.write_text(tmx_units(1, "<tu>"))
        target = tmp_path / "out.tmx"
        with pytest.raises(ValueError, match="^invalid XML: "):
            convert_interchange(str(source), str(target), "tmx", "tmx", copy_if_same=True)
        assert not target.exists()


class TestConversion:
    def test_tmx_to_tmx_drops_empty_variants(self, tmx: Path, tmp_path: Path) -> None:
        target = tmp_path / "out.tmx"
        assert convert_interchange(str(tmx), str(target), "tmx", "tmx") == 2
        assert read(target) == (
            f'{DECL}<tmx version="1.4"><header creationtool="tool" creationtoolversion="1" '
            'segtype="sentence" o-tmf="tm" adminlang="en" srclang="en-US" datatype="plaintext">'
            '</header><body><tu tuid="a"><tuv xml:lang="en-US"><seg>A &amp; a</seg></tuv>'
            '<tuv xml:lang="de-DE"><seg>AA</seg></tuv></tu><tu tuid="b">'
            '<tuv xml:lang="en-US"><seg>B</seg></tuv></tu></body></tmx>\n'
        )

    def test_xliff_to_tmx_keeps_empty_targets(self, xliff: Path, tmp_path: Path) -> None:
        target = tmp_path / "out.tmx"
        assert convert_interchange(str(xliff), str(target), "xliff", "tmx") == 4
        assert read(target) == (
            f'{DECL}<tmx version="1.4"><header creationtool="movra" creationtoolversion="0.1" '
            'segtype="sentence" o-tmf="movra" adminlang="en" srclang="en" datatype="text">'
            '</header><body><tu tuid="a"><prop type="x-status">approved</prop>'
            '<tuv xml:lang="en"><seg>A</seg></tuv><tuv xml:lang="de"><seg>AA</seg></tuv></tu>'
            # A repeated id: the later unit is written under its own key.
            '<tu tuid="a#2"><tuv xml:lang="en"><seg>B</seg></tuv><tuv xml:lang="de"><seg></seg></tuv>'
            '</tu><tu><tuv xml:lang="en"><seg>C</seg></tuv></tu><tu><prop type="x-status">new</prop>'
            '<tuv xml:lang="en"><seg>D</seg></tuv><tuv xml:lang="de"><seg>DD</seg></tuv></tu>'
            "</body></tmx>\n"
        )

    @pytest.mark.parametrize(
        ("mode", "states"),
        [
            pytest.param("full", (' state="final"', ' state="new"'), id="full"),
            pytest.param("text_status", (' state="final"', ' state="new"'), id="text-status"),
            pytest.param("text", ("", ""), id="text"),
        ],
    )
    def test_xliff_to_xliff_ids_and_states(
        self, xliff: Path, tmp_path: Path, mode: str, states: tuple
    ) -> None:
        target = tmp_path / "out.xlf"
        # A file read keeps its own original, which this writer's one file lacks.
        assert convert_interchange(str(xliff), str(target), "xliff", "xliff", mode=mode) is None
        xliff.write_text(XLIFF.replace('original="f" ', ""))
        assert convert_interchange(str(xliff), str(target), "xliff", "xliff", mode=mode) == 4
        final, new = states
        approved = ' approved="yes"' if final else ""
        assert read(target) == (
            f'{DECL}<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
            '<file original="movra" datatype="html" source-language="en" target-language="de">'
            f'<header/><body><trans-unit id="a"{approved}><source>A</source><target{final}>AA</target>'
            '</trans-unit><trans-unit id="a#2"><source>B</source><target></target></trans-unit>'
            '<trans-unit id="0"><source>C</source></trans-unit><trans-unit id="0#2">'
            f"<source>D</source><target{new}>DD</target></trans-unit></body></file></xliff>\n"
        )

    @pytest.mark.parametrize("copy", [False, True], ids=["convert", "copy-asked"])
    @pytest.mark.parametrize("mode", ["full", "text", "text_status"])
    def test_tmx_to_xliff_with_target_language(
        self, tmx: Path, tmp_path: Path, mode: str, copy: bool
    ) -> None:
        # Formats that differ are always converted, whatever copy_if_same says.
        target = tmp_path / "out.xlf"
        count = convert_interchange(
            str(tmx),
            str(target),
            "tmx",
            "xliff",
            target_language="de-DE",
            mode=mode,
            copy_if_same=copy,
        )
        assert count == 2
        assert read(target) == (
            f'{DECL}<xliff xmlns="urn:oasis:names:tc:xliff:document:1.2" version="1.2">'
            '<file original="movra" datatype="plaintext" source-language="en-US" '
            'target-language="de-DE"><header><prop-group name="movra-tmx">'
            # The TMX header, for the way back.
            '<prop prop-type="admin_locale">en</prop><prop prop-type="data_type">plaintext</prop>'
            '<prop prop-type="segmentation">sentence</prop>'
            '<prop prop-type="translation_memory_format">tm</prop>'
            '<prop prop-type="tool_name">tool</prop><prop prop-type="tool_version">1</prop>'
            '<prop prop-type="tmx_header">{"attributes":{"srclang":"en-US"},"ude":[]}</prop>'
            '</prop-group></header><body><trans-unit id="a"><source>A &amp; a</source>'
            '<target>AA</target></trans-unit><trans-unit id="b"><source>B</source><target></target>'
            "</trans-unit></body></file></xliff>\n"
        )

    def test_tmx_to_xliff_takes_the_target_locale_from_the_units(
        self, tmx: Path, tmp_path: Path
    ) -> None:
        target = tmp_path / "out.xlf"
        assert convert_interchange(str(tmx), str(target), "tmx", "xliff") == 2
        (file,) = etree.parse(str(target)).getroot()
        assert file.get("target-language") == "de-DE"
        # An empty target tuv reads as no translation: no target element.
        units = file.iter("{urn:oasis:names:tc:xliff:document:1.2}trans-unit")
        assert [[t.text for t in u[1:]] for u in units] == [["AA"], []]
        assert convert_interchange(str(tmx), str(tmp_path / "out.tmx"), "tmx", "tmx") == 2

    @pytest.mark.parametrize(
        "units",
        [
            pytest.param('<tuv xml:lang="fr"><seg>Deux</seg></tuv>', id="second-locale-first-batch"),
            pytest.param("", id="no-target-locale"),
        ],
    )
    def test_tmx_to_xliff_declines_without_one_target_locale(
        self, tmp_path: Path, units: str
    ) -> None:
        body = '<tu tuid="a"><tuv xml:lang="en"><seg>A</seg></tuv>{}</tu>'
        first = body.format('<tuv xml:lang="de"><seg>Eins</seg></tuv>' if units else "")
        source = tmp_path / "in.tmx"
        source.write_text(
            '<tmx version="1.4"><header srclang="en"/><body>'
            + first
            + body.format(units)
            + "</body></tmx>"
        )
        target = tmp_path / "out.xlf"
        assert convert_interchange(str(source), str(target), "tmx", "xliff") is None
        assert not target.exists()

    def test_tmx_to_xliff_declines_at_a_second_target_locale_in_a_later_batch(
        self, tmp_path: Path
    ) -> None:
        unit = '<tu tuid="u{}"><tuv xml:lang="en"><seg>A</seg></tuv><tuv xml:lang="{}"><seg>B</seg></tuv></tu>'
        units = "".join(unit.format(n, "de" if n < 300 else "fr") for n in range(301))
        source = tmp_path / "in.tmx"
        source.write_text(f'<tmx version="1.4"><header srclang="en"/><body>{units}</body></tmx>')
        assert convert_interchange(str(source), str(tmp_path / "out.xlf"), "tmx", "xliff") is None

    @pytest.mark.parametrize("output", ["tmx", "xliff"])
    @pytest.mark.parametrize(
        ("fmt", "text"),
        [
            pytest.param(
                "tmx",
                '<tmx version="1.4"><header/><body><tu><tuv xml:lang="en"><seg>x</seg></tuv>'
                "</tu></body></tmx>",
                id="tmx",
            ),
            pytest.param(
                "xliff",
                '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
                '<file original="f" datatype="html"><body><trans-unit id="a"><source>A</source>'
                "</trans-unit></body></file></xliff>",
                id="xliff",
            ),
        ],
    )
    def test_no_source_locale_not_handled(
        self, tmp_path: Path, fmt: str, text: str, output: str
    ) -> None:
        source = tmp_path / f"in.{fmt}"
        source.write_text(text)
        target = tmp_path / f"out.{output}"
        result = convert_interchange(str(source), str(target), fmt, output, target_language="de")
        assert result is None
        assert not target.exists()

    def test_two_target_locales_not_handled(self, tmp_path: Path) -> None:
        source = tmp_path / "in.tmx"
        source.write_text(
            tmx_units(
                0,
                '<tu><tuv xml:lang="en"><seg>x</seg></tuv><tuv xml:lang="de"><seg>y</seg>'
                '</tuv><tuv xml:lang="fr"><seg>z</seg></tuv></tu>',
            )
        )
        assert convert_interchange(str(source), str(tmp_path / "out.tmx"), "tmx", "tmx") is None

    def test_complex_unit_in_second_batch(self, tmp_path: Path) -> None:
        # A unit property makes the unit complex in "full" mode only; the whole-unit
        # writer writes it after the plain units of the first batch.
        source = tmp_path / "in.tmx"
        complex_unit = (
            '<tu tuid="c"><prop type="x-status">translated</prop>'
            '<tuv xml:lang="en"><seg>c</seg></tuv></tu>'
        )
        source.write_text(tmx_units(256, complex_unit))
        target = tmp_path / "out.tmx"
        assert convert_interchange(str(source), str(target), "tmx", "tmx") == 257
        back = movra.parse.tmx(str(target), progress=False).data
        assert len(back) == 257 and back["c"].status is TranslationStatus.TRANSLATED
        count = convert_interchange(str(source), str(target), "tmx", "tmx", mode="text_status")
        assert count == 257
        assert read(target).endswith(
            '<tu tuid="c"><prop type="x-status">translated</prop>'
            '<tuv xml:lang="en"><seg>c</seg></tuv></tu></body></tmx>\n'
        )

    def test_unit_the_decoder_leaves_in_second_batch(self, tmp_path: Path) -> None:
        # A usage count past 64 bits is the host parse's to read: the conversion stops
        # there, leaving the partial file to the caller.
        source = tmp_path / "in.tmx"
        complex_unit = (
            '<tu tuid="c" usagecount="12345678901234567890"><tuv xml:lang="en"><seg>c</seg></tuv></tu>'
        )
        source.write_text(tmx_units(256, complex_unit))
        target = tmp_path / "out.tmx"
        assert convert_interchange(str(source), str(target), "tmx", "tmx") is None
        partial = read(target)
        assert partial.count("<tu ") == 256 and "</tmx>" not in partial

    def test_xliff_target_locale_is_written_normalised(self, tmp_path: Path) -> None:
        source = tmp_path / "in.xlf"
        source.write_text(XLIFF.replace('target-language="de"', 'target-language="de_de"'))
        target = tmp_path / "out.tmx"
        assert convert_interchange(str(source), str(target), "xliff", "tmx") == 4
        text = read(target)
        assert '<tuv xml:lang="de-DE"><seg>AA</seg></tuv>' in text
        assert "de_de" not in text

    def test_target_in_the_source_language_is_not_handled(self, tmp_path: Path) -> None:
        # A <tu> would hold two <tuv> of one language: left to the main library.
        source = tmp_path / "in.xlf"
        source.write_text(XLIFF.replace('target-language="de"', 'target-language="EN"'))
        assert convert_interchange(str(source), str(tmp_path / "out.tmx"), "xliff", "tmx") is None

    def test_language_override_not_xml(self, tmx: Path, tmp_path: Path) -> None:
        target = tmp_path / "out.tmx"
        result = convert_interchange(str(tmx), str(target), "tmx", "tmx", source_language="en\x01")
        assert result is None
        assert not target.exists()


class TestFailures:
    def test_missing_source(self, tmp_path: Path) -> None:
        with pytest.raises(OSError) as info:
            convert_interchange(str(tmp_path / "no.tmx"), str(tmp_path / "out"), "tmx", "xliff")
        assert type(info.value) is OSError
        assert str(info.value) == "No such file or directory (os error 2)"

    def test_target_cannot_be_created(self, tmx: Path, tmp_path: Path) -> None:
        with pytest.raises(OSError, match=r"\(os error 2\)$"):
            convert_interchange(str(tmx), str(tmp_path / "no" / "out"), "tmx", "tmx")

    def test_malformed_source_after_units(self, tmp_path: Path) -> None:
        source = tmp_path / "in.tmx"
        source.write_text(tmx_units(3, "<tu></body>"))
        with pytest.raises(ValueError, match="^invalid XML: mismatched closing tag"):
            convert_interchange(str(source), str(tmp_path / "out"), "tmx", "tmx")

    @pytest.mark.skipif(not Path("/dev/full").exists(), reason="needs /dev/full")
    @pytest.mark.parametrize("copy", [False, True])
    def test_write_failure(self, tmx: Path, copy: bool) -> None:
        with pytest.raises(OSError, match=r"\(os error 28\)$"):
            convert_interchange(str(tmx), "/dev/full", "tmx", "tmx", copy_if_same=copy)

    @pytest.mark.parametrize("copy", [False, True])
    def test_same_file_is_refused_and_kept(self, tmx: Path, copy: bool) -> None:
        with pytest.raises(
            ValueError, match="^source_path and target_path refer to the same file$"
        ):
            convert_interchange(str(tmx), str(tmx), "tmx", "tmx", copy_if_same=copy)
        assert read(tmx) == TMX


ROUND_TRIP = {
    "plain": Data(source="Hello & <world>", target="Hallo", status=TranslationStatus.TRANSLATED),
    "empty": Data(source="", target="", status=TranslationStatus.NEW),
    "quoted": Data(source="'a' \"b\"\ttab", target="x", status=TranslationStatus.APPROVED),
    "untranslated": Data(source="Only source"),
    "many": Data(source="M", target="N", status=TranslationStatus.REJECTED),
}


def expected_round_trip(fmt: str) -> list[tuple[str, str, str | None, str]]:
    # needs-translation with a target text reads back as a draft
    rejected = "draft" if fmt == "xliff" else "rejected"
    out = []
    for key, unit in ROUND_TRIP.items():
        status = rejected if unit.status is TranslationStatus.REJECTED else unit.status.value
        out.append((key, unit.source, unit.target, status))
    return out


def unit_view(record: tuple) -> tuple[str, str, str | None, str]:
    _complex, unit_id, source, target, variants, status, _ext, _xml = record
    if target is None and variants:
        ((_locale, target),) = variants
    return unit_id, source, target, status


@pytest.mark.parametrize("fmt", ["tmx", "xliff"])
def test_export_reads_back_with_the_same_units(tmp_path: Path, fmt: str) -> None:
    path = tmp_path / f"doc.{fmt}"
    document = BaseStructure("en", "de", dict(ROUND_TRIP))
    assert export_base_interchange(document, str(path), fmt) == len(ROUND_TRIP)
    assert [unit_view(r) for r in read_units(path, fmt)] == expected_round_trip(fmt)


def test_conversion_round_trip_keeps_units(tmp_path: Path) -> None:
    first = tmp_path / "doc.xlf"
    document = BaseStructure("en", "de", dict(ROUND_TRIP))
    assert export_base_interchange(document, str(first), "xliff") == len(ROUND_TRIP)
    tmx_path = tmp_path / "doc.tmx"
    back = tmp_path / "back.xlf"
    assert convert_interchange(str(first), str(tmx_path), "xliff", "tmx", mode="text_status") == 5
    assert (
        convert_interchange(
            str(tmx_path), str(back), "tmx", "xliff", target_language="de", mode="text_status"
        )
        == 5
    )
    assert [unit_view(r) for r in read_units(back, "xliff")] == expected_round_trip("xliff")


def test_targets_of_other_locales_do_not_become_the_target(tmp_path: Path) -> None:
    data = {"u": Data(source="Hi", targets={"fr": TargetData(text="Salut")})}
    path = tmp_path / "doc.xlf"
    assert export_base_interchange(BaseStructure("en", "de", data), str(path), "xliff") == 1
    assert re.search(r"<target", read(path)) is None
    assert [unit_view(r) for r in read_units(path, "xliff")] == [("u", "Hi", None, "unknown")]


# The conversion reads a FIFO that this interpreter's main thread feeds: it can
# only finish when the conversion thread gives the interpreter lock up.
FIFO_SCRIPT = textwrap.dedent(
    """
    import os, sys, threading
    from movra._movra_native import convert_interchange
    source, target = sys.argv[1:]
    os.mkfifo(source)
    result = []
    worker = threading.Thread(
        target=lambda: result.append(convert_interchange(source, target, "tmx", "tmx"))
    )
    worker.start()
    with open(source, "w") as feed:
        feed.write('<tmx version="1.4"><header srclang="en"/><body>')
        for i in range(2000):
            feed.write(f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>s{i}</seg></tuv></tu>')
        feed.write("</body></tmx>")
    worker.join()
    print(result[0])
    """
)


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="needs named pipes")
def test_conversion_lets_other_threads_run(tmp_path: Path) -> None:
    env = dict(os.environ, PYTHONPATH=str(Path(movra.__file__).resolve().parents[1]))
    done = subprocess.run(
        [sys.executable, "-c", FIFO_SCRIPT, str(tmp_path / "in.tmx"), str(tmp_path / "out.tmx")],
        capture_output=True,
        text=True,
        env=env,
        timeout=120,  # guards against a deadlock only
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "2000"


XML_CHAR = st.one_of(
    st.sampled_from("\t\n\r<>&'\" "),
    st.characters(min_codepoint=0x20, max_codepoint=0xD7FF),
    st.characters(min_codepoint=0xE000, max_codepoint=0xFFFD),
    st.characters(min_codepoint=0x10000, max_codepoint=0x10FFFF),
)
XML_TEXT = st.text(alphabet=XML_CHAR, max_size=30)


@settings(max_examples=150, deadline=None)
@given(
    units=st.lists(
        st.tuples(XML_TEXT.filter(bool), XML_TEXT, st.none() | XML_TEXT),
        max_size=4,
        unique_by=lambda unit: unit[0],
    )
)
def test_any_xml_text_reads_back_unchanged(
    tmp_path_factory: pytest.TempPathFactory, units: list[tuple[str, str, str | None]]
) -> None:
    folder = tmp_path_factory.mktemp("texts")
    document = BaseStructure("en", "de", {key: Data(source=s, target=t) for key, s, t in units})
    for fmt in ("tmx", "xliff"):
        path = folder / f"doc.{fmt}"
        assert export_base_interchange(document, str(path), fmt) == len(units)
        assert [unit_view(r)[:3] for r in read_units(path, fmt)] == units


# Written by hand: CR, TAB and LF in ids and texts as character references,
# every status word the XLIFF state table carries over unchanged.
RT_TMX = (
    '<?xml version="1.0" encoding="UTF-8"?><tmx version="1.4">'
    '<header srclang="en-US" datatype="plaintext" segtype="sentence" adminlang="en"'
    ' o-tmf="x" creationtool="t" creationtoolversion="1"/><body>'
    '<tu tuid="a&#9;b&#10;c&#13;d"><prop type="x-status">translated</prop>'
    '<tuv xml:lang="en-US"><seg>line&#13;\nnext&#13;</seg></tuv>'
    '<tuv xml:lang="de-DE"><seg>\tZeile &lt;&amp;&gt;</seg></tuv></tu>'
    '<tu tuid="new"><prop type="x-status">new</prop><tuv xml:lang="en-US"><seg>N</seg></tuv>'
    '<tuv xml:lang="de-DE"><seg></seg></tuv></tu>'
    '<tu tuid="rev"><prop type="x-status">reviewed</prop>'
    '<tuv xml:lang="en-US"><seg>R</seg></tuv><tuv xml:lang="de-DE"><seg>RR</seg></tuv></tu>'
    '<tu tuid="fin"><prop type="x-status">approved</prop>'
    '<tuv xml:lang="en-US"><seg>F</seg></tuv><tuv xml:lang="de-DE"><seg>FF</seg></tuv></tu>'
    '<tu tuid="bare"><tuv xml:lang="en-US"><seg>only source</seg></tuv></tu>'
    "</body></tmx>"
)

RT_XLIFF = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file original="f" datatype="plaintext" source-language="en-US" target-language="de-DE">'
    '<body><trans-unit id="a&#9;b&#10;c&#13;d"><source>line&#13;\nnext&#13;</source>'
    '<target state="translated">\tZeile &lt;&amp;&gt;</target></trans-unit>'
    '<trans-unit id="new"><source>N</source><target state="new"></target></trans-unit>'
    '<trans-unit id="rev"><source>R</source><target state="needs-review-l10n">RR</target>'
    "</trans-unit>"
    '<trans-unit id="draft"><source>D</source><target state="needs-translation">DD</target>'
    "</trans-unit>"
    '<trans-unit id="fin"><source>F</source><target state="final">FF</target></trans-unit>'
    '<trans-unit id="bare"><source>only source</source></trans-unit>'
    "</body></file></xliff>"
)


def unit_core(record: tuple) -> tuple:
    """A record without its extensions, which name the file each format came from."""
    complex_, unit_id, source, target, variants, status, _ext, xml = record
    return complex_, unit_id, source, target, variants, status, xml


@pytest.mark.parametrize(
    ("text", "source_fmt", "target_fmt", "languages"),
    [
        pytest.param(RT_TMX, "tmx", "xliff", {"target_language": "de-DE"}, id="tmx-to-xliff"),
        pytest.param(RT_XLIFF, "xliff", "tmx", {}, id="xliff-to-tmx"),
    ],
)
def test_converted_file_reads_back_with_the_source_units(
    tmp_path: Path, text: str, source_fmt: str, target_fmt: str, languages: dict
) -> None:
    source = tmp_path / f"in.{source_fmt}"
    source.write_text(text, newline="")
    target = tmp_path / f"out.{target_fmt}"
    original = [unit_core(r) for r in read_units(source, source_fmt)]
    assert original[0][1:4] == ("a\tb\nc\rd", "line\r\nnext\r", None)
    count = convert_interchange(
        str(source), str(target), source_fmt, target_fmt, mode="text_status", **languages
    )
    assert count == len(original)
    assert [unit_core(r) for r in read_units(target, target_fmt)] == original


@pytest.mark.parametrize("copy", [False, True], ids=["converted", "copied"])
def test_target_is_created_with_the_usual_permissions(
    tmx: Path, tmp_path: Path, copy: bool
) -> None:
    target = tmp_path / "out.tmx"
    old = os.umask(0o027)
    try:
        assert convert_interchange(str(tmx), str(target), "tmx", "tmx", copy_if_same=copy) == 2
    finally:
        os.umask(old)
    assert target.stat().st_mode & 0o777 == 0o640
