"""The progress displays of whole reads: silent on quick work, a byte total on files."""

from __future__ import annotations

import os

import pytest

import movra.parse
from movra import _progress

TMX = (
    '<?xml version="1.0"?><tmx version="1.4"><header srclang="en"/><body>'
    + "".join(
        f'<tu tuid="u{i}"><tuv xml:lang="en"><seg>Unit {i}</seg></tuv>'
        f'<tuv xml:lang="de"><seg>Einheit {i}</seg></tuv></tu>'
        for i in range(600)
    )
    + "</body></tmx>"
)
XLIFF = (
    '<?xml version="1.0"?><xliff version="1.2" xmlns="urn:oasis:names:tc:xliff:document:1.2">'
    '<file source-language="en" target-language="de" original="x" datatype="plaintext"><body>'
    + "".join(
        f'<trans-unit id="u{i}"><source>Unit {i}</source><target>Einheit {i}</target></trans-unit>'
        for i in range(600)
    )
    + "</body></file></xliff>"
)
CSV = "id,en,de\n" + "".join(f"k{i},Unit {i},Einheit {i}\n" for i in range(600))
PO = 'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\nmsgid "a"\nmsgstr "b"\n'
PO_BIG = PO + "".join(f'\nmsgid "Unit {i}"\nmsgstr "Einheit {i}"\n' for i in range(600))
# Read through a UTF-8 copy, which is longer than the file itself.
PO_LATIN1 = PO_BIG.replace("UTF-8", "ISO-8859-1").replace("Einheit", "Größe")

FILES = {
    "tmx": ("t.tmx", TMX),
    "xliff": ("x.xlf", XLIFF),
    "po": ("p.po", PO),
    "csv": ("c.csv", "id,en,de\nk,Hi,Hallo\n"),
    "json_i18n": ("j.json", '{"a": "Hi"}'),
}


BIG = {"csv": CSV, "po": PO_BIG, "po-latin1": PO_LATIN1}


def _write(tmp_path, fmt, big=False):
    name, text = FILES.get(fmt, ("p.po", ""))
    if big:
        text = BIG.get(fmt, text)
    path = tmp_path / name
    path.write_text(text, encoding="latin-1" if fmt == "po-latin1" else "utf-8")
    return path


@pytest.mark.parametrize("fmt", FILES)
def test_a_quick_read_prints_nothing(tmp_path, capfd, fmt):
    document = getattr(movra.parse, fmt)(str(_write(tmp_path, fmt)))
    assert document.data
    assert capfd.readouterr() == ("", "")


class Recorded(_progress.Progress):
    """A display that keeps what it showed when it closed."""

    shown: list[tuple[str, object, float, str]] = []

    def close(self) -> None:
        if not self.disable:
            Recorded.shown.append((self.desc, self.total, self.n, self.unit))
        super().close()


@pytest.fixture
def recorded(monkeypatch):
    Recorded.shown = []
    monkeypatch.setattr(_progress, "Progress", Recorded)
    monkeypatch.setattr(_progress, "DELAY_SECONDS", 0)
    # The test's stderr is no terminal: the display is asked for.
    monkeypatch.setenv("TQDM_DISABLE", "0")
    return Recorded.shown


@pytest.mark.parametrize(
    ("fmt", "desc"),
    [
        ("tmx", "Parsing TMX"),
        ("xliff", "Parsing XLIFF"),
        ("csv", "Parsing CSV"),
        ("po", "Parsing PO"),
        ("po-latin1", "Parsing PO"),
    ],
)
def test_a_file_read_counts_its_bytes_up_to_the_file_size(tmp_path, capfd, recorded, fmt, desc):
    path = _write(tmp_path, fmt, big=True)
    document = getattr(movra.parse, fmt.partition("-")[0])(str(path))
    assert len(document.data) >= 600
    size = os.path.getsize(path)
    assert recorded == [(desc, size, size, "B")]
    assert desc + ": 100%" in capfd.readouterr().err


def test_a_cut_read_stops_its_display_where_reading_stopped(tmp_path, recorded):
    path = tmp_path / "cut.tmx"
    path.write_text(TMX[: len(TMX) // 2], encoding="utf-8")
    with pytest.raises(ValueError, match="cut.tmx"):
        movra.parse.tmx(str(path))
    ((desc, total, done, unit),) = recorded
    assert (desc, total, unit) == ("Parsing TMX", os.path.getsize(path), "B")
    assert 0 < done <= total


@pytest.mark.parametrize(
    ("setting", "drawn"),
    [(None, False), ("0", True), ("false", True), ("1", False)],
    ids=["unset", "0", "false", "1"],
)
def test_off_a_terminal_the_display_is_drawn_only_when_asked(
    tmp_path, capfd, recorded, monkeypatch, setting, drawn
):
    if setting is None:
        monkeypatch.delenv("TQDM_DISABLE")
    else:
        monkeypatch.setenv("TQDM_DISABLE", setting)
    document = movra.parse.po(str(_write(tmp_path, "po", big=True)))
    assert len(document.data) >= 600
    assert bool(recorded) is drawn
    assert ("Parsing PO" in capfd.readouterr().err) is drawn


def test_on_a_terminal_the_display_is_drawn(monkeypatch):
    class Terminal:
        def __init__(self):
            self.text = []

        def isatty(self):
            return True

        def write(self, text):
            self.text.append(text)

        def flush(self):
            pass

    monkeypatch.delenv("TQDM_DISABLE", raising=False)
    monkeypatch.setattr(_progress, "DELAY_SECONDS", 0)
    stream = Terminal()
    assert list(_progress.Progress(range(3), desc="Counting", file=stream)) == [0, 1, 2]
    assert "Counting" in "".join(stream.text)
    off = _progress.Progress(range(3), file=stream, disable=True)
    assert off.disable


def test_without_progress_no_display_is_made(tmp_path, recorded):
    movra.parse.tmx(str(_write(tmp_path, "tmx")), progress=False)
    assert recorded == []


@pytest.mark.parametrize("fmt", ["po", "po-latin1"])
def test_the_po_reader_tells_how_far_it_has_read(tmp_path, fmt):
    from movra._movra_native import PoReader

    path = _write(tmp_path, fmt, big=True)
    reader = PoReader(str(path))
    seen = [reader.bytes_read]
    while reader.read_batch(100):
        seen.append(reader.bytes_read)
    assert seen == sorted(seen) and len(set(seen)) == len(seen)
    # The header is read when the reader opens; the last batch reaches the end.
    assert 0 < seen[0] < seen[-2] < seen[-1]
    if fmt == "po":
        assert seen[-1] == os.path.getsize(path)
    reader.close()
    assert reader.bytes_read == seen[-1]
