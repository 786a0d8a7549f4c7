import sys
import types

import pytest

from movra.data.interchange_types import DEFAULT_DICT_FIELDS, DictField, StringMode
from movra.data.structure import (
    BaseStructure,
    Data,
    ExportProxy,
    RegenProxy,
    StreamingStructure,
    TargetData,
)


class Recorder:
    """Stands in for a module: every attribute is a function that records its call."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __getattr__(self, name):
        def call(*args, **kwargs):
            self.calls.append((name, args, kwargs))
            return self.result

        return call


@pytest.fixture
def write_api(monkeypatch):
    fake = Recorder()
    monkeypatch.setitem(sys.modules, "movra.parse.write", fake)
    return fake


@pytest.fixture
def regen_api(monkeypatch):
    fake = Recorder()
    monkeypatch.setitem(sys.modules, "movra.parse.write.regen", fake)
    return fake


@pytest.fixture
def shortcut(monkeypatch):
    fake = types.SimpleNamespace(calls=[], result=None)

    def base(document, target_path, output_format, *, group_by_resource=False):
        fake.calls.append(("base", document, target_path, output_format, group_by_resource))
        return fake.result

    def streaming(document, target_path, output_format, *, group_by_resource=False):
        fake.calls.append(("streaming", document, target_path, output_format, group_by_resource))
        return fake.result

    module = types.SimpleNamespace(
        try_native_base_export=base, try_native_interchange_export=streaming
    )
    monkeypatch.setitem(sys.modules, "movra.parsers.interchange", module)
    return fake


@pytest.fixture
def office_options(monkeypatch):
    class OfficeExportOptions:
        pass

    module = types.SimpleNamespace(OfficeExportOptions=OfficeExportOptions)
    monkeypatch.setitem(sys.modules, "movra.office.options", module)
    return OfficeExportOptions


def doc():
    return BaseStructure("en", "de", {"u1": Data("Hello", "Hallo")})


def streaming_doc(items=()):
    return StreamingStructure("en", "de", items)


TABULAR_DEFAULTS = dict(
    header_style="generic",
    write_header=True,
    source_column_name="",
    target_column_name="",
    include_id=True,
    include_status=True,
    include_comment=True,
    include_target=True,
    column_order=(),
    resolve_placeholders=True,
)

EXPORT_FORWARDS = [
    ("csv", ("out.csv",), {}, {"filepath": "out.csv", **TABULAR_DEFAULTS}),
    ("xlsx", ("out.xlsx",), {}, {"filepath": "out.xlsx", **TABULAR_DEFAULTS}),
    (
        "csv",
        ("o",),
        {"column_order": ("id",), "include_id": False},
        {"filepath": "o", **TABULAR_DEFAULTS, "column_order": ("id",), "include_id": False},
    ),
    (
        "docx",
        ("o.docx", "in.docx"),
        {"target_locale": "de"},
        {
            "filepath": "o.docx",
            "source_docx": "in.docx",
            "target_locale": "de",
            "options": None,
            "resolve_placeholders": True,
        },
    ),
    (
        "pptx",
        ("o.pptx",),
        {},
        {
            "filepath": "o.pptx",
            "source_pptx": None,
            "target_locale": None,
            "options": None,
            "resolve_placeholders": True,
        },
    ),
    (
        "html",
        ("o.html",),
        {},
        {"filepath": "o.html", "source_html": None, "resolve_placeholders": True},
    ),
    (
        "idml",
        ("o.idml", "in.idml"),
        {"resolve_placeholders": False},
        {"filepath": "o.idml", "source_idml": "in.idml", "resolve_placeholders": False},
    ),
    ("json", ("d",), {}, {"filepath": "d", "nested": True, "resolve_placeholders": True}),
    (
        "json_i18n",
        ("d", False),
        {},
        {"filepath": "d", "nested": False, "resolve_placeholders": True},
    ),
    ("movra", ("o.movra",), {}, {"filepath": "o.movra", "resolve_placeholders": True}),
    ("po", ("o.po",), {}, {"filepath": "o.po", "resolve_placeholders": True}),
    (
        "tmx",
        ("o.tmx",),
        {"resolve_placeholders": False},
        {"filepath": "o.tmx", "resolve_placeholders": False},
    ),
    (
        "xliff",
        ("o.xlf",),
        {"group_by_resource": True},
        {"filepath": "o.xlf", "group_by_resource": True, "resolve_placeholders": True},
    ),
]


@pytest.mark.parametrize(("method", "args", "kwargs", "expected"), EXPORT_FORWARDS)
@pytest.mark.parametrize("make", [doc, streaming_doc], ids=["base", "streaming"])
def test_export_forwards_every_argument(write_api, shortcut, make, method, args, kwargs, expected):
    document = make()
    write_api.result = object()
    result = getattr(document.export, method)(*args, **kwargs)
    assert write_api.calls == [(method, (document,), expected)]
    assert write_api.calls[0][1][0] is document
    # tmx and xliff answer none; the others hand back what the writer returned.
    assert (result is write_api.result) == (method not in ("tmx", "xliff"))
    if method == "xliff":
        # Offered to the shortcut, which declines grouped exports.
        assert [c[3:] for c in shortcut.calls] == [("xliff", True)]
    elif method == "tmx":
        assert shortcut.calls == []  # placeholders kept literal: no shortcut


def test_json_and_json_i18n_forward_identically(write_api):
    document = doc()
    document.export.json("x", resolve_placeholders=False)
    document.export.json_i18n("x", resolve_placeholders=False)
    (_, a1, k1), (_, a2, k2) = write_api.calls
    assert (a1, k1) == (a2, k2)


@pytest.mark.parametrize(
    ("make", "kind"), [(doc, "base"), (streaming_doc, "streaming")], ids=["base", "streaming"]
)
@pytest.mark.parametrize("method", ["tmx", "xliff"])
def test_native_shortcut_answering_skips_the_write_api(write_api, shortcut, make, kind, method):
    document = make()
    shortcut.result = 3
    assert getattr(document.export, method)("out") is None
    # XLIFF grouping is left to the default, decided by where the document was read.
    grouping = None if method == "xliff" else False
    assert shortcut.calls == [(kind, document, "out", method, grouping)]
    assert write_api.calls == []


@pytest.mark.parametrize("method", ["tmx", "xliff"])
def test_declining_shortcut_falls_back_to_the_write_api(write_api, shortcut, method):
    document = doc()
    shortcut.result = None
    document.export.__getattribute__(method)("out")
    assert len(shortcut.calls) == 1
    assert [c[0] for c in write_api.calls] == [method]


def test_shortcut_error_propagates_without_fallback(write_api, monkeypatch):
    def failing(*args, **kwargs):
        raise OSError("disk full")

    module = types.SimpleNamespace(
        try_native_base_export=failing, try_native_interchange_export=failing
    )
    monkeypatch.setitem(sys.modules, "movra.parsers.interchange", module)
    with pytest.raises(OSError, match="disk full"):
        doc().export.tmx("out")
    assert write_api.calls == []


def test_write_errors_propagate(monkeypatch):
    def failing(*args, **kwargs):
        raise ValueError("bad locale")

    monkeypatch.setitem(sys.modules, "movra.parse.write", types.SimpleNamespace(po=failing))
    with pytest.raises(ValueError, match="bad locale"):
        doc().export.po("out")


REGEN_TABULAR = dict(
    target_locale=None,
    source_locale="",
    header_mode="auto",
    include_header_as_data=False,
    source_column="auto",
    target_column="auto",
    target_columns=None,
    id_column="auto",
    status_column="auto",
    comment_column="auto",
    preserve_extra_columns=True,
    strict_language_headers=True,
    resolve_placeholders=True,
)
PATHS = {"original_filepath": "in", "output_path": "out"}

REGEN_FORWARDS = [
    ("csv", {}, {**PATHS, **REGEN_TABULAR}),
    (
        "xlsx",
        {"sheet_index": 2},
        {
            **PATHS,
            **{k: v for k, v in REGEN_TABULAR.items() if k not in ("preserve_extra_columns", "strict_language_headers", "resolve_placeholders")},
            "sheet_name": "",
            "sheet_index": 2,
            "preserve_extra_columns": True,
            "strict_language_headers": True,
            "resolve_placeholders": True,
        },
    ),
    ("xliff", {"target_locale": "fr"}, {**PATHS, "target_locale": "fr", "resolve_placeholders": True}),
    ("tmx", {}, {**PATHS, "target_locale": None, "resolve_placeholders": True}),
    ("po", {}, {**PATHS, "target_locale": None, "resolve_placeholders": True}),
    ("json", {}, {**PATHS, "target_locale": None, "indent": 2, "resolve_placeholders": True}),
    ("json_i18n", {"indent": 4}, {**PATHS, "target_locale": None, "indent": 4, "resolve_placeholders": True}),
    ("html", {}, {**PATHS, "resolve_placeholders": True}),
    ("idml", {}, {**PATHS, "resolve_placeholders": True}),
    ("docx", {}, {**PATHS, "target_locale": None, "resolve_placeholders": True}),
    ("pptx", {}, {**PATHS, "target_locale": None, "options": None, "resolve_placeholders": True}),
]  # fmt: skip


@pytest.mark.parametrize(("method", "kwargs", "expected"), REGEN_FORWARDS)
def test_regen_forwards_every_argument(regen_api, method, kwargs, expected):
    document = doc()
    regen_api.result = object()
    result = getattr(document.regen, method)("in", "out", **kwargs)
    assert regen_api.calls == [(method, (document,), expected)]
    assert result is regen_api.result
    assert list(regen_api.calls[0][2]) == list(expected)


def test_regen_xlsx_keyword_order(regen_api):
    doc().regen.xlsx("in", "out")
    keys = list(regen_api.calls[0][2])
    assert keys[keys.index("comment_column") + 1 : keys.index("comment_column") + 3] == [
        "sheet_name",
        "sheet_index",
    ]


BAD_CALLS = [
    ("export", "csv", ("o",), {"write_header": 1}),
    ("export", "csv", ("o",), {"column_order": ["id"]}),
    ("export", "xlsx", ("o",), {"header_style": None}),
    ("export", "docx", ("o",), {"target_locale": 5}),
    ("export", "docx", ("o",), {"options": {}}),
    ("export", "pptx", ("o",), {"resolve_placeholders": None}),
    ("export", "json", ("o",), {"nested": "yes"}),
    ("export", "tmx", ("o",), {"resolve_placeholders": 0}),
    ("export", "xliff", ("o",), {"group_by_resource": 1}),
    ("export", "idml", ("o",), {}),  # source_idml is required
    ("export", "movra", ("o",), {"unknown": 1}),
    ("regen", "xlsx", ("i", "o"), {"sheet_index": "0"}),
    ("regen", "xlsx", ("i", "o"), {"target_columns": ["de"]}),
    ("regen", "csv", ("i", "o"), {"strict_language_headers": None}),
    ("regen", "csv", ("i", "o"), {"source_locale": None}),
    ("regen", "pptx", ("i", "o"), {"options": "x"}),
    ("regen", "po", ("i",), {}),
    ("regen", "tmx", ("i", "o", "de"), {}),  # target_locale is keyword-only
]


@pytest.mark.parametrize(("proxy", "method", "args", "kwargs"), BAD_CALLS)
def test_wrong_arguments_fail_before_writing(
    write_api, regen_api, shortcut, office_options, proxy, method, args, kwargs
):
    with pytest.raises(TypeError):
        getattr(getattr(doc(), proxy), method)(*args, **kwargs)
    assert write_api.calls == [] and regen_api.calls == [] and shortcut.calls == []


def test_office_options_are_passed_on(write_api, regen_api, office_options):
    options = office_options()
    doc().export.docx("o", options=options)
    doc().regen.pptx("i", "o", options=options)
    assert write_api.calls[0][2]["options"] is options
    assert regen_api.calls[0][2]["options"] is options


def test_proxies_are_new_per_read_and_bound_to_the_document():
    document = doc()
    first, second = document.export, document.export
    assert first is not second
    assert type(first) is ExportProxy and first._document is document is second._document
    assert type(document.regen) is RegenProxy and document.regen._document is document
    with pytest.raises(AttributeError):
        document.export = first
    with pytest.raises(AttributeError):
        document.regen = document.regen


@pytest.mark.parametrize("proxy_cls", [ExportProxy, RegenProxy])
def test_proxy_document_must_be_a_document(proxy_cls):
    with pytest.raises(TypeError):
        proxy_cls({"u1": Data("x")})
    proxy = proxy_cls(document=doc())
    with pytest.raises(TypeError):
        proxy._document = {}
    other = streaming_doc()
    proxy._document = other
    assert proxy._document is other
    with pytest.raises(AttributeError):
        del proxy._document
    assert proxy._document is other
    with pytest.raises(AttributeError):
        proxy.extra = 1


# ---------------------------------------------------------------------------
# to_dict and split_targets


class FakeProjection:
    def __init__(self):
        self.calls = []

    def normalize_fields(self, fields):
        self.calls.append(("fields", fields))
        return tuple(DictField(f) for f in fields)

    def normalize_string_mode(self, strings):
        self.calls.append(("strings", strings))
        return StringMode(strings)

    def iter_structure_rows(self, document, **kwargs):
        self.calls.append(("rows", document, kwargs))

        def rows():
            for key, unit in document.items:
                yield {"unit_id": key, "source": unit.source}

        return rows()


@pytest.fixture
def projection(monkeypatch):
    fake = FakeProjection()
    monkeypatch.setitem(sys.modules, "movra.data.dict_projection", fake)
    return fake


def test_base_to_dict_builds_a_live_streaming_view(projection):
    document = doc()
    document.extensions["input_format"] = "tmx"
    rows = document.to_dict("en", "de", "web", fields=["unit_id", "source"], strings="raw")
    assert rows == [{"unit_id": "u1", "source": "Hello"}]
    (_, fields), (_, strings), (_, view, kwargs) = projection.calls
    assert (fields, strings) == (["unit_id", "source"], "raw")
    assert type(view) is StreamingStructure
    assert view.extensions is document.extensions
    for name in ("source_locale", "target_locale", "target_locales", "format_version"):
        assert getattr(view, name) == getattr(document, name)
    assert kwargs == {
        "source_language": "en",
        "target_language": "de",
        "domain": "web",
        "fields": (DictField.UNIT_ID, DictField.SOURCE),
        "strings": StringMode.RAW,
    }


def test_base_to_dict_defaults_and_repeats(projection):
    document = doc()
    first = document.to_dict()
    assert projection.calls[0] == ("fields", DEFAULT_DICT_FIELDS)
    assert projection.calls[1] == ("strings", StringMode.SANITIZED)
    document.data["u1"].source = "Changed"
    assert first != document.to_dict()


def test_streaming_to_dict_is_lazy(projection):
    pulled = []

    def items():
        pulled.append(1)
        yield ("u1", Data("a"))

    document = streaming_doc(items())
    rows = document.to_dict(fields=("source",))
    assert pulled == []
    assert list(rows) == [{"unit_id": "u1", "source": "a"}]
    assert projection.calls[-1][1] is document


@pytest.mark.parametrize(
    "kwargs",
    [
        {"source_language": None},
        {"target_language": 1},
        {"domain": b"x"},
        {"strings": None},
        {"strings": 1},
    ],
)
@pytest.mark.parametrize("make", [doc, streaming_doc], ids=["base", "streaming"])
def test_to_dict_argument_types(projection, make, kwargs):
    with pytest.raises(TypeError):
        make().to_dict(**kwargs)
    assert projection.calls == []


class FakeTargets:
    def __init__(self):
        self.calls = []

    def split_targets(self, document, target_locales=(), *, include_missing=True):
        self.calls.append(("split", document, target_locales, include_missing))
        return {"de": document}

    class StreamingTargetSplit:
        def __init__(
            self, document, target_locales=(), *, include_missing=True, _cancellation=None
        ):
            self.args = (document, target_locales, include_missing, _cancellation)


@pytest.fixture
def targets(monkeypatch):
    fake = FakeTargets()
    monkeypatch.setitem(sys.modules, "movra.data.targets", fake)
    return fake


def test_split_targets_forwarding(targets):
    document = doc()
    assert document.split_targets(("de",), include_missing=False) == {"de": document}
    assert targets.calls == [("split", document, ("de",), False)]
    stream = streaming_doc()
    split = stream.split_targets()
    assert type(split) is FakeTargets.StreamingTargetSplit
    assert split.args == (stream, (), True, None)


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [((["de"],), {}), (("de",), {}), ((), {"include_missing": 1}), ((), {"include_missing": None})],
)
@pytest.mark.parametrize("make", [doc, streaming_doc], ids=["base", "streaming"])
def test_split_targets_argument_types(targets, make, args, kwargs):
    with pytest.raises(TypeError):
        make().split_targets(*args, **kwargs)
    assert targets.calls == []


# End-to-end with the real row projection and split.


def test_real_rows():
    rows = doc().to_dict()
    assert rows and list(rows[0]) == [
        "source_language",
        "target_language",
        "source",
        "target",
        "domain",
    ]
    assert BaseStructure("en", None, {}).to_dict() == []
    assert list(StreamingStructure("en", None, iter(())).to_dict()) == []
    with pytest.raises(ValueError, match="^duplicate dictionary field: source$"):
        doc().to_dict(fields=["source", "source"])
    with pytest.raises(ValueError):
        doc().to_dict(fields=["nope"])
    assert doc().to_dict(strings="raw") == doc().to_dict(strings=StringMode.RAW)


def test_real_streaming_rows_close_the_items():
    closed = []

    def items():
        try:
            yield ("u1", Data("a"))
            yield ("u2", Data("b"))
        finally:
            closed.append(True)

    document = StreamingStructure("en", None, items())
    rows = document.to_dict()
    next(rows)
    rows.close()
    assert closed == [True]
    assert list(document.to_dict()) == []


def test_real_split():
    document = BaseStructure(
        "en",
        None,
        {
            "u1": Data("a", targets={"de": TargetData("x"), "fr": TargetData("y")}),
            "u2": Data("b", targets={"de": TargetData("z")}),
        },
    )
    assert set(document.split_targets()) == {"de", "fr"}
    assert set(document.split_targets(("de",))) == {"de"}
    assert list(document.split_targets(("fr",), include_missing=False)["fr"].data) == ["u1"]
    assert list(document.split_targets(("fr",))["fr"].data) == ["u1", "u2"]
    with pytest.raises(ValueError, match="^target locales cannot contain an empty value$"):
        document.split_targets(("",))
