import asyncio
import concurrent.futures
import csv
import hashlib
import html
import importlib
import pickle
import queue
import secrets
import shutil
import sqlite3
import subprocess
import tempfile
import zipfile
from pathlib import Path

import pytest
from lxml import etree

from movra._progress import Progress
from movra.compat import deferred_imports
from movra.messages.gettext_plural import GettextPluralError, parse_gettext_plural_forms

# Modules the entry points must not load: each serves a road (asynchronous use, spools,
# archives, thread pools, plural rules) that a plain read does not take.
DEFERRED = (
    "asyncio",
    "concurrent.futures",
    "csv",
    "movra.data.lang_codes",
    "movra.messages",
    "pickle",
    "shutil",
    "sqlite3",
    "ssl",
    "tempfile",
    "zipfile",
)


@pytest.mark.parametrize(
    "statement",
    ["import movra.parsers", "from movra import parse, stream, quick_parse"],
)
def test_entry_points_leave_the_deferred_modules_unloaded(run_python, statement):
    result = run_python(
        f"""
        import sys
        {statement}
        loaded = [name for name in {DEFERRED!r} if name in sys.modules]
        assert not loaded, loaded
        """
    )
    assert result.returncode == 0, result.stderr


# Loaded by the writers' package otherwise: asyncio, tqdm (with importlib.metadata and
# email), urllib and subprocess serve the asynchronous, progress, XML-rewrite and Office
# worker roads only; csv the CSV writers; zipfile, tempfile, shutil, sqlite3, hashlib,
# secrets and importlib.resources the archive, spool, fingerprint and Office runtime
# roads. A PO read and rewrite of a small catalogue takes none of them.
WRITER_DEFERRED = (
    "asyncio",
    "csv",
    "email",
    "hashlib",
    "importlib.metadata",
    "importlib.resources",
    "secrets",
    "shutil",
    "sqlite3",
    "subprocess",
    "tempfile",
    "tqdm",
    "urllib.request",
    "zipfile",
)


def test_writers_leave_the_deferred_modules_unloaded(run_python, tmp_path):
    source = tmp_path / "in.po"
    source.write_text(
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
        '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
        'msgid "cat"\nmsgstr ""\n\n'
        'msgid "file"\nmsgid_plural "files"\nmsgstr[0] ""\nmsgstr[1] ""\n',
        encoding="utf-8",
    )
    result = run_python(
        f"""
        import sys
        import movra, movra.parse, movra.exporters.regen
        loaded = [name for name in {WRITER_DEFERRED!r} if name in sys.modules]
        assert not loaded, ("import", loaded)
        from movra.data.structure import TargetData
        document = movra.parse.po({str(source)!r}, "en", "de", progress=False)
        for data in document.data.values():
            data.targets["de"] = TargetData(text=data.source)
        movra.exporters.regen.regen_po(document, {str(source)!r}, {str(tmp_path / "out.po")!r})
        loaded = [name for name in {WRITER_DEFERRED!r} if name in sys.modules]
        assert not loaded, ("read and rewrite", loaded)
        """
    )
    assert result.returncode == 0, result.stderr
    assert 'msgstr "cat"' in (tmp_path / "out.po").read_text(encoding="utf-8")


def test_the_deferred_roads_run_in_a_fresh_interpreter(run_python, tmp_path):
    # A PO export spooled to disk (sqlite3, shutil, tempfile) and a workbook written and
    # read again (zipfile), each module imported on the road that needs it.
    source = tmp_path / "in.po"
    source.write_text(
        'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n\n'
        'msgid "cat"\nmsgstr "Katze"\n\nmsgid "dog"\nmsgstr "Hund"\n',
        encoding="utf-8",
    )
    result = run_python(
        f"""
        import sys
        import movra, movra.parse, movra.stream, movra.export
        import movra.io.spool

        movra.io.spool.SPOOL_MEMORY_BYTES = 0
        movra.export.po(movra.stream.po({str(source)!r}, "en", "de"), {str(tmp_path / "out.po")!r})
        assert "sqlite3" in sys.modules and "zipfile" not in sys.modules
        document = movra.parse.po({str(source)!r}, "en", "de", progress=False)
        movra.export.xlsx(document, {str(tmp_path / "out.xlsx")!r})
        back = movra.parse.xlsx({str(tmp_path / "out.xlsx")!r}, "en", "de", progress=False)
        print(sorted(data.source for data in back.data.values()))
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["['cat',", "'dog']"]
    written = (tmp_path / "out.po").read_text(encoding="utf-8")
    assert 'msgstr "Katze"' in written and 'msgstr "Hund"' in written


@pytest.mark.parametrize(
    ("module", "name", "expected"),
    [
        ("movra.parsers.async_bridge", "asyncio", asyncio),
        ("movra.parsers.async_bridge", "concurrent", concurrent),
        ("movra.io.atomic", "tempfile", tempfile),
        ("movra.stream", "asyncio", asyncio),
        ("movra.data.targets", "shutil", shutil),
        ("movra.parsers.html.extraction", "pickle", pickle),
        ("movra.parsers.html.extraction", "sqlite3", sqlite3),
        ("movra.parsers.po.extraction", "sqlite3", sqlite3),
        ("movra.parsers.po.extraction", "GettextPluralError", GettextPluralError),
        ("movra.parsers.po.extraction", "parse_gettext_plural_forms", parse_gettext_plural_forms),
        ("movra.parsers.csv.extraction", "csv", csv),
        ("movra.parsers.tmx.parallel", "Future", concurrent.futures.Future),
        ("movra.parsers.xlsx.workbook", "zipfile", zipfile),
        ("movra.parsers.idml.extraction", "zipfile", zipfile),
        ("movra.format_detection", "zipfile", zipfile),
        ("movra.office.process", "asyncio", asyncio),
        ("movra.office.process", "subprocess", subprocess),
        ("movra.exporters.movra", "asyncio", asyncio),
        ("movra.office._driver", "Progress", Progress),
        ("movra.office.backend", "zipfile", zipfile),
        ("movra.office.backend", "tempfile", tempfile),
        ("movra.office.backend", "hashlib", hashlib),
        ("movra.office._outputs", "secrets", secrets),
        ("movra.office._spool", "sqlite3", sqlite3),
        ("movra.office.runtime", "hashlib", hashlib),
        ("movra.io.fingerprint", "hashlib", hashlib),
        ("movra.io.leftovers", "tempfile", tempfile),
        ("movra.exporters.movra", "secrets", secrets),
        ("movra.exporters._po_spool", "shutil", shutil),
        ("movra.exporters._po_spool", "sqlite3", sqlite3),
        ("movra.exporters.xliff", "sqlite3", sqlite3),
        ("movra.exporters.html", "tempfile", tempfile),
        ("movra.exporters.html", "pickle", pickle),
        ("movra.exporters._inline_codes", "html", html),
        ("movra.parsers.text_markup", "html", html),
        ("movra.parsers._own_thread", "queue", queue),
        ("movra.exporters.idml", "zipfile", zipfile),
        ("movra.exporters.xlsx", "zipfile", zipfile),
        ("movra.exporters._xlsx_package", "sqlite3", sqlite3),
        ("movra.exporters.json_i18n", "shutil", shutil),
        ("movra.parsers.native_po", "shutil", shutil),
        ("movra.logic", "shutil", shutil),
        ("movra.exporters.csv", "csv", csv),
        ("movra.exporters.regen", "csv", csv),
        ("movra.parsers.tmx.base", "XMLSyntaxError", etree.XMLSyntaxError),
        ("movra.parsers.xliff.extraction", "XMLSyntaxError", etree.XMLSyntaxError),
        ("movra.exporters._xml_rewrite", "_Entity", etree.Entity),
    ],
)
def test_deferred_names_stay_module_attributes(module, name, expected):
    assert getattr(importlib.import_module(module), name) is expected


@pytest.mark.parametrize(
    "module",
    ["movra.exporters._po_spool", "movra.exporters.json_i18n", "movra.exporters.json_i18n_regen"],
)
def test_spools_touch_their_connection_with_the_length_limit(module):
    assert importlib.import_module(module)._LIMIT_LENGTH == sqlite3.SQLITE_LIMIT_LENGTH


def test_deferred_imports_refuses_other_names():
    getattr_ = deferred_imports("pkg.mod", {"csv": ("csv", None), "Join": ("os.path", "join")})
    assert getattr_("csv") is csv
    assert getattr_("Join") is importlib.import_module("os.path").join
    with pytest.raises(AttributeError, match="module 'pkg.mod' has no attribute 'json'"):
        getattr_("json")


def test_language_codes_still_read_from_the_tabular_module():
    from movra import tabular
    from movra.data.lang_codes import Language

    assert tabular._LANGUAGE_CODES == {name.rstrip("_").lower() for name in Language.__members__}
    assert tabular.normalize_language_header("pt_br") == "pt-BR"
    with pytest.raises(AttributeError):
        tabular.no_such_name  # noqa: B018


_PO_CATALOGUE = (
    'msgid ""\nmsgstr ""\n"Content-Type: text/plain; charset=UTF-8\\n"\n'
    '"Plural-Forms: nplurals=2; plural=(n != 1);\\n"\n\n'
    'msgid "cat"\nmsgstr "Katze"\n\n'
    'msgid "file"\nmsgid_plural "files"\nmsgstr[0] "Datei"\nmsgstr[1] "Dateien"\n'
)


# Loaded otherwise by the modules of the HTML roads: pickle by the HTML writer's spool of
# rendered blocks, html (with its table of entities) by markup read from an attribute with
# a character reference and by HTML tags written into XLIFF, queue by the HTML and IDML
# parses run on a thread of their own.
PO_ROAD_DEFERRED = ("html", "html.entities", "pickle", "_pickle", "queue")


@pytest.mark.parametrize(
    ("road", "expected", "loads_html"),
    [
        ("markup_tag('<a href=\"plain\">')", ("a", "open", {"href": "plain"}), False),
        (
            "markup_tag('<a href=\"x?a=1&amp;b=2\" title=&lt;q&gt;>')",
            ("a", "open", {"href": "x?a=1&b=2", "title": "<q>"}),
            True,
        ),
        (
            "html_markup(TieData(id='1', type=TieType.A_OPEN, original_name='a', "
            "attributes={'href': 'x&y\"z', 'movra.kind': 'k'}))",
            '<a href="x&amp;y&quot;z">',
            True,
        ),
    ],
)
def test_the_html_roads_import_html_in_a_fresh_interpreter(run_python, road, expected, loads_html):
    result = run_python(
        f"""
        import sys
        from movra.data.tag_types import TieData, TieType
        from movra.exporters._inline_codes import html_markup
        from movra.parsers.text_markup import markup_tag

        assert "html" not in sys.modules
        print(repr({road}))
        print("html" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [repr(expected), str(loads_html)]


def test_the_po_road_loads_neither_lxml_nor_the_html_modules(run_python, tmp_path):
    source = tmp_path / "in.po"
    source.write_text(_PO_CATALOGUE, encoding="utf-8")
    out = tmp_path / "out"
    result = run_python(
        f"""
        import sys
        import movra, movra.parse, movra.stream, movra.export
        import movra.exporters, movra.exporters.csv, movra.exporters.po, movra.exporters.regen
        import movra.messages, movra.parsers, movra.types
        from movra import Movra

        def loaded():
            return [
                name
                for name in sys.modules
                if name == "lxml" or name.startswith("lxml.") or name in {PO_ROAD_DEFERRED!r}
            ]

        def lxml_loaded():
            return [name for name in loaded() if name not in {PO_ROAD_DEFERRED!r}]

        assert not loaded(), ("import", loaded())
        source, out = {str(source)!r}, {str(out)!r}
        document = movra.parse.po(source, "en", "de", progress=False)
        movra.exporters.regen.regen_po(document, source, out + ".regen.po")
        movra.export.po(document, out + ".po")
        movra.export.csv(document, out + ".csv")
        movra.exporters.regen.regen_po(movra.stream.po(source, "en", "de"), source, out + ".s.po")
        movra.export.po(movra.stream.po(source, "en", "de"), out + ".se.po")
        assert not loaded(), ("PO road", loaded())
        # The facade loads multiprocessing, and with it pickle.
        facade = Movra.parse(source)
        facade.output(out + ".facade.po")
        facade.regen.po(source, out + ".facade.regen.po")
        assert not lxml_loaded(), ("facade", lxml_loaded())
        """
    )
    assert result.returncode == 0, result.stderr
    for suffix in (".regen.po", ".po", ".s.po", ".se.po", ".facade.po", ".facade.regen.po"):
        assert 'msgstr "Katze"' in (tmp_path / f"out{suffix}").read_text(encoding="utf-8")


_DATA = Path(__file__).resolve().parents[1]

# Each XML road in an interpreter of its own: lxml is loaded by the road's first use,
# whatever module of the road reaches it first.
XML_ROADS = [
    pytest.param(
        "document = movra.parse.xliff(source, progress=False)",
        "movra.exporters.regen.regen_xliff(document, source, out)",
        "native/fixtures/sample12.xlf",
        id="xliff",
    ),
    pytest.param(
        "document = movra.parse.tmx(source, progress=False)",
        "movra.export.tmx(document, out)",
        "native/fixtures/sample.tmx",
        id="tmx",
    ),
    pytest.param(
        "document = movra.parse.html(source, 'en', 'de', progress=False)",
        "movra.exporters.regen.regen_html(document, source, out)",
        "html/pages/intro.html",
        id="html",
    ),
    pytest.param(
        "document = movra.parse.idml(source, 'en', 'de', progress=False)",
        "movra.exporters.regen.regen_idml(document, source, out)",
        "data/idml/interview.idml",
        id="idml",
    ),
    pytest.param(
        "document = movra.parse.docx(source, 'en', 'de', progress=False)",
        "movra.exporters.regen.regen_docx(document, source, out)",
        "office/fixtures/tab-stops.docx",
        id="docx",
    ),
    pytest.param(
        "document = movra.parse.xlsx(source, 'en', 'de', progress=False)",
        "movra.exporters.regen.regen_xlsx(document, source, out)",
        "data/xlsx/issue150.xlsx",
        id="xlsx",
    ),
    pytest.param(
        "document = movra.parse.po(source, 'en', 'de', progress=False)",
        "movra.export.xliff(document, out)",
        None,
        id="po-to-xliff",
    ),
]


@pytest.mark.parametrize(("read", "write", "fixture"), XML_ROADS)
def test_each_xml_road_runs_alone_in_a_fresh_interpreter(
    run_python, tmp_path, read, write, fixture
):
    if fixture is None:
        source = tmp_path / "in.po"
        source.write_text(_PO_CATALOGUE, encoding="utf-8")
    else:
        source = _DATA / fixture
    out = tmp_path / ("out" + source.suffix if fixture else "out.xlf")
    result = run_python(
        f"""
        import sys
        import movra, movra.parse, movra.export, movra.exporters.regen
        from movra.data.structure import TargetData

        assert "lxml" not in sys.modules
        source, out = {str(source)!r}, {str(out)!r}
        {read}
        assert document.data, "no units read"
        for data in document.data.values():
            locales = list(data.targets) or ["de"]
            data.targets[locales[0]] = TargetData(text=data.source)
        {write}
        if "lxml.etree" in sys.modules:
            from lxml import etree

            left = [
                name
                for name, module in sys.modules.items()
                if name.startswith("movra.") and getattr(module, "etree", etree) is not etree
            ]
            assert not left, ("stand-in left in", left)
        """
    )
    assert result.returncode == 0, result.stderr
    assert out.stat().st_size > 0


def test_the_first_read_of_etree_binds_lxml_in_every_module(run_python):
    result = run_python(
        """
        import sys
        import movra.exporters, movra.office.backend, movra.parsers
        from movra.exporters import _xml_rewrite
        from movra.office import _walks
        from movra.parsers.tmx import xml_utils

        assert "lxml" not in sys.modules
        assert _walks.etree.Comment is not None
        from lxml import etree

        holders = [
            module for name, module in sys.modules.items()
            if name.startswith("movra.") and "etree" in vars(module)
        ]
        assert {xml_utils, _walks, _xml_rewrite} <= set(holders), holders
        left = [module.__name__ for module in holders if module.etree is not etree]
        assert not left, left
        """
    )
    assert result.returncode == 0, result.stderr


def test_the_first_read_of_etree_binds_while_another_thread_fills_a_module(run_python):
    # A module being imported on another thread gains names while the first read binds.
    result = run_python(
        """
        import sys, threading, types
        from movra.parsers.tmx import xml_utils

        sys.setswitchinterval(1e-6)
        growing = types.ModuleType("movra._growing")
        sys.modules[growing.__name__] = growing
        done = threading.Event()

        def fill():
            names = growing.__dict__
            while not done.is_set():
                for n in range(2000):
                    names[f"name{n}"] = n
                for n in range(2000):
                    del names[f"name{n}"]

        filler = threading.Thread(target=fill)
        filler.start()
        try:
            for _ in range(1000):
                assert xml_utils._LxmlOnFirstUse().Comment is not None
        finally:
            done.set()
            filler.join()
        """
    )
    assert result.returncode == 0, result.stderr
