"""CSV regeneration: target cells filled per row, every other cell written back."""

from __future__ import annotations

import asyncio
import threading
from pathlib import Path

import pytest

import movra.exporters.regen as regen
import movra.parse
import movra.parse.write as pw
import movra.stream
from movra.data.structure import StreamingStructure, TargetData
from movra.tabular import ResolvedTabularLayout
from tests.regen._docs import document, streamed, unit


def regenerate(tmp_path: Path, source: bytes, units: dict, target_locale=None, **kwargs) -> bytes:
    path = tmp_path / "in.csv"
    path.write_bytes(source)
    out = tmp_path / "out.csv"
    doc = document(units, target_locale=kwargs.pop("document_locale", None))
    regen.regen_csv(doc, path, out, target_locale=target_locale, **kwargs)
    return out.read_bytes()


CASES = {
    "header kept, target filled, line ends kept": (
        b"id,source,fr\nk1,Hello,\nk2,Bye,old\n",
        {"k1": unit(fr="Bonjour"), "k2": unit(fr="Salut")},
        {"target_locale": "fr"},
        b"id,source,fr\nk1,Hello,Bonjour\nk2,Bye,Salut\n",
    ),
    "header that looks like locales is not data": (
        b"en,fr\nHello,\n",
        {"csv:0": unit(fr="Bonjour"), "csv:-1": unit(fr="x")},
        {"target_locale": "fr"},
        b"en,fr\nHello,Bonjour\n",
    ),
    "header as data is row 0": (
        b"source,target\nBye,\n",
        {"csv:0": unit(target="T0"), "csv:1": unit(target="B")},
        {"include_header_as_data": True},
        b"source,T0\nBye,B\n",
    ),
    "no id column, ids by row": (
        b"source,target\na,\nb,\n",
        {"csv:1": unit(target="B")},
        {},
        b"source,target\na,\nb,B\n",
    ),
    "id kept with its spaces": (
        b"id,source,target\n k ,a,\n",
        {" k ": unit(target="K"), "k": unit(target="wrong")},
        {},
        b"id,source,target\n k ,a,K\n",
    ),
    "row without unit or translation unchanged, no cells added": (
        b"id,source,target\nk1,a\nk2,b\n",
        {"k2": unit(fr="F", de="D")},
        {},
        b"id,source,target\nk1,a\nk2,b\n",
    ),
    "empty translation empties the cell": (
        b"id,source,target\nk,a,old\n",
        {"k": unit(target="")},
        {},
        b"id,source,target\nk,a,\n",
    ),
    "short row padded, long row keeps its cells": (
        b"id,source,target,note\nk1\nk2,b,,n,extra\n",
        {"k1": unit(target="T1"), "k2": unit(target="T2")},
        {},
        b"id,source,target,note\nk1,,T1\nk2,b,T2,n,extra\n",
    ),
    "other columns and extra cells kept whatever preserve_extra_columns says": (
        b"id,source,target,status,comment,x\nk,a,,translated,c,keep\n",
        {"k": unit(target="T")},
        {"preserve_extra_columns": False},
        b"id,source,target,status,comment,x\nk,a,T,translated,c,keep\n",
    ),
    "locale without a column rewrites nothing": (
        b"id,source,de\nk,a,\n",
        {"k": unit(fr="F", de="D")},
        {"target_locale": "fr"},
        b"id,source,de\nk,a,\n",
    ),
    "no locale: each column its own locale": (
        b"id,en,de,it\nk,a,,\n",
        {"k": unit(de="D", it="I")},
        {},
        b"id,en,de,it\nk,a,D,I\n",
    ),
    "document locale without a column: the layout has no target": (
        b"id,en,de,it\nk,a,,\n",
        {"k": unit(de="D", it="I")},
        {"document_locale": "es"},
        b"id,en,de,it\nk,a,,\n",
    ),
    "embedded line break quoted, needless quotes dropped": (
        b'id,source,target\n"k","a\r\nb",\n',
        {"k": unit(target='x"y')},
        {},
        b'id,source,target\nk,"a\r\nb","x""y"\n',
    ),
    "blank line takes a row index": (
        b"source,target\na,\n\nb,\n",
        {"csv:1": unit(target="T"), "csv:2": unit(target="B")},
        {},
        b"source,target\na,\n,T\nb,B\n",
    ),
    "blank line without translation stays empty": (
        b"source,target\n\n\n",
        {},
        {},
        b"source,target\n\n\n",
    ),
    "lone empty field written quoted": (
        b'source,target\n""\n',
        {},
        {},
        b'source,target\n""\n',
    ),
    "byte-order mark dropped": (
        b"\xef\xbb\xbfid,source,target\nk,a,\n",
        {"k": unit(target="T")},
        {},
        b"id,source,target\nk,a,T\n",
    ),
    "crlf line ends kept": (
        b'id,source,target\r\nk,a,\r\nm,"b\nc",\r\n',
        {"k": unit(target="T"), "m": unit(target="x\ry")},
        {},
        b'id,source,target\r\nk,a,T\r\nm,"b\nc","x\ry"\r\n',
    ),
    "cr line ends kept": (
        b"id,source,target\rk,a,\r",
        {"k": unit(target="T")},
        {},
        b"id,source,target\rk,a,T\r",
    ),
    "no line end after the last row, none written": (
        b"id,source,target\nk,a,\nm,b,",
        {"k": unit(target="T"), "m": unit(target="U\nV")},
        {},
        b'id,source,target\nk,a,T\nm,b,"U\nV"',
    ),
    "line break in a quoted field of the first row is no line end": (
        b'"so""u\r\nrce",target\nk,\n',
        {"csv:0": unit(target="T")},
        {"header_mode": "present"},
        b'"so""u\r\nrce",target\nk,T\n',
    ),
    "lf in a quoted field of the first row, crlf line ends": (
        b'"sou\nrce",target\r\nk,\r\nm,\r\n',
        {"csv:0": unit(target="T"), "csv:1": unit(target="U")},
        {"header_mode": "present"},
        b'"sou\nrce",target\r\nk,T\r\nm,U\r\n',
    ),
    "one line without a line end": (b"source,target", {}, {}, b"source,target"),
    "empty source": (b"", {"k": unit(target="T")}, {}, b""),
    "byte-order mark only": (b"\xef\xbb\xbf", {"k": unit(target="T")}, {}, b""),
    "target_columns after target_column": (
        b"id,en,a,b\nk,x,,\n",
        {"k": unit(de="D")},
        {"target_locale": "de", "target_columns": {"de": "D"}},
        b"id,en,a,b\nk,x,,D\n",
    ),
}


@pytest.mark.parametrize(("source", "units", "kwargs", "expected"), CASES.values(), ids=CASES)
def test_regenerated_bytes(tmp_path, source, units, kwargs, expected):
    assert regenerate(tmp_path, source, units, **kwargs) == expected


def test_header_mode_is_checked_before_any_file(tmp_path):
    with pytest.raises(ValueError):
        regen.regen_csv(
            document({}),
            tmp_path / "missing.csv",
            tmp_path / "d" / "out.csv",
            header_mode="sometimes",
        )
    assert not (tmp_path / "d").exists()


def test_layout_errors_leave_the_target(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"\na,b\n")
    out = tmp_path / "out.csv"
    out.write_bytes(b"kept")
    with pytest.raises(ValueError, match="CSV header row is required but file is empty"):
        regen.regen_csv(document({}), source, out, header_mode="present")
    assert out.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


def test_unclosed_quote_fails_as_the_reader_does(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b'id,source,target\nk,"open\n')
    with pytest.raises(ValueError) as read:
        movra.parse.csv(str(source), progress=False)
    with pytest.raises(ValueError) as regenerated:
        regen.regen_csv(document({}), source, tmp_path / "out.csv")
    assert str(regenerated.value) == str(read.value)
    assert not (tmp_path / "out.csv").exists()


def test_output_may_be_the_source(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"id,source,target\n" + b"".join(b"k%d,s,\n" % i for i in range(5000)))
    units = {f"k{i}": unit(target=f"t{i}") for i in range(5000)}
    regen.regen_csv(document(units), source, source)
    assert source.read_bytes().splitlines()[-1] == b"k4999,s,t4999"


def test_streamed_document_missing_row_uses_up_the_stream(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"id,source,target\na,1,\nz,2,\nb,3,\nc,4,\n")
    doc, items = streamed({"a": unit(target="A"), "b": unit(target="B"), "c": unit(target="C")})
    out = tmp_path / "out.csv"
    regen.regen_csv(doc, source, out)
    # Only the last unit read stays at hand once the stream is used up.
    assert out.read_bytes() == b"id,source,target\na,1,A\nz,2,\nb,3,\nc,4,C\n"
    assert items.closed == 1


@pytest.mark.parametrize("how", ["parse", "stream"])
def test_round_trip(tmp_path, how):
    source = tmp_path / "in.csv"
    source.write_bytes(
        b'id,en,fr,status,note\nk1,Hello,,new,n1\nk2,"Multi\nline",vieux,,\n,No id,,,\n'
    )
    if how == "parse":
        doc = movra.parse.csv(str(source), progress=False)
        for key, data in doc.data.items():
            data.targets["fr"] = TargetData(text=f"FR {key}")
    else:
        read = movra.stream.csv(str(source))

        def items():
            for key, data in read.items:
                data.targets["fr"] = TargetData(text=f"FR {key}")
                yield key, data

        doc = StreamingStructure(read.source_locale, read.target_locale, items())
    out = tmp_path / "out.csv"
    pw.regen.csv(doc, source, out, target_locale="fr")
    back = movra.parse.csv(str(out), progress=False)
    assert {key: data.target or data.targets["fr"].text for key, data in back.data.items()} == {
        "k1": "FR k1",
        "k2": "FR k2",
        "csv:2": "FR csv:2",
    }
    assert back.data["k2"].source == "Multi\nline"
    assert out.read_bytes().startswith(b"id,en,fr,status,note\nk1,Hello,FR k1,new,n1\n")


class SlowUnits(dict):
    """Units whose lookups wait, so that the run is still inside the file when cancelled."""

    def __init__(self, units, started: threading.Event) -> None:
        super().__init__(units)
        self.started = started

    def get(self, key, default=None):
        self.started.set()
        threading.Event().wait(0.002)
        return super().get(key, default)


def test_async_cancelled_mid_file(tmp_path):
    source = tmp_path / "in.csv"
    source.write_bytes(b"id,source,target\n" + b"".join(b"k%d,s,\n" % i for i in range(20000)))
    out = tmp_path / "out.csv"
    out.write_bytes(b"kept")
    started = threading.Event()
    doc = document({})
    doc.data = SlowUnits({f"k{i}": unit(target="t") for i in range(20000)}, started)

    async def main():
        task = asyncio.ensure_future(regen.regen_csv_async(doc, source, out))
        while not started.is_set():
            await asyncio.sleep(0.001)
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert out.read_bytes() == b"kept"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.csv", "out.csv"]


# ---------------------------------------------------------------------------
# Target columns of a layout


def layout(**columns: int) -> ResolvedTabularLayout:
    targets = {
        key.replace("_", "-") if key != "none" else "": index for key, index in columns.items()
    }
    return ResolvedTabularLayout(
        has_header=True,
        include_header_as_data=False,
        source_column=0,
        target_columns=targets,
        id_column=-1,
        status_column=-1,
        comment_column=-1,
        extra_columns={},
        source_locale="en",
        target_locale=None,
        target_locales=tuple(targets),
        source_language="en",
        target_language=None,
        target_languages=(),
    )


TARGET_COLUMN_CASES = {
    "normalised exact": (layout(pt_BR=1), "pt_br", None, (("pt_br", 1),)),
    "by base language": (layout(de_DE=1), "de", None, (("de", 1),)),
    "region to base column": (layout(de=1), "de-CH", None, (("de-CH", 1),)),
    "ambiguous base, unnamed column": (
        layout(pt_BR=1, pt_PT=2, none=3),
        "pt-AO",
        None,
        (("pt-AO", 3),),
    ),
    "ambiguous base, nothing": (layout(pt_BR=1, pt_PT=2), "pt-AO", None, ()),
    "other language, unnamed column": (layout(de=1, none=2), "fr", None, (("fr", 2),)),
    "empty request matches only the unnamed column": (layout(de=1), "", None, ()),
    "empty request, unnamed column": (layout(de=1, none=2), "", None, (("", 2),)),
    "document target only": (layout(fr=1, de=2), None, "fr", (("fr", 1),)),
    "document target without column: every column": (
        layout(de=1, it=2),
        None,
        "es",
        (("de", 1), ("it", 2)),
    ),
    "no locales: every column": (layout(de=1, it=2), None, None, (("de", 1), ("it", 2))),
    "document target to the unnamed column": (layout(none=1), None, "de", (("de", 1),)),
    "no locales, unnamed column": (layout(none=1), None, None, ((None, 1),)),
    "no target columns": (layout(), "de", "de", ()),
}


@pytest.mark.parametrize(
    ("resolved", "requested", "document_locale", "expected"),
    TARGET_COLUMN_CASES.values(),
    ids=TARGET_COLUMN_CASES,
)
def test_target_columns_for_layout(resolved, requested, document_locale, expected):
    doc = document({}, target_locale=document_locale)
    assert regen._target_columns_for_layout(doc, resolved, requested) == expected


@pytest.mark.parametrize(("requested", "expected"), [(None, b"k,a,F"), ("", b"k,a,")])
def test_empty_target_locale_resolves_the_layout_but_finds_no_column(tmp_path, requested, expected):
    # The layout keys the target column by the document's locale; "" looks up "".
    out = regenerate(
        tmp_path,
        b"id,en,target\nk,a,\n",
        {"k": unit(fr="F")},
        target_locale=requested,
        document_locale="fr",
    )
    assert out == b"id,en,target\n" + expected + b"\n"


@pytest.mark.parametrize("entry", ["export.regen", "doc.regen", "async"])
def test_public_entries(tmp_path, entry):
    import movra.export

    source = tmp_path / "in.csv"
    source.write_bytes(b"id,en,de\nk1,Hello,\nk2,Bye,\n")
    doc = movra.parse.csv(str(source), progress=False)
    for key, data in doc.data.items():
        data.targets["de"] = TargetData(text="DE " + key)
    out = tmp_path / "out.csv"
    if entry == "export.regen":
        movra.export.regen.csv(doc, source, out, target_locale="de")
    elif entry == "doc.regen":
        doc.regen.csv(source, out, target_locale="de")
    else:
        asyncio.run(pw.regen.csv_async(doc, source, out, target_locale="de"))
    assert out.read_bytes() == b"id,en,de\nk1,Hello,DE k1\nk2,Bye,DE k2\n"
