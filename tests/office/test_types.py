"""Office options, errors and records, and where they meet the built entry points."""

from __future__ import annotations

import inspect
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import movra.exporters.docx
import movra.office
import movra.parse
import movra.parse.write
from movra import importers
from movra.data.structure import BaseStructure, Data
from movra.office import errors, options
from movra.office.models import OfficeExportResult, OfficeRuntimeInfo, OfficeWarning
from movra.office.options import (
    ExtraTranslationPolicy,
    MissingTranslationPolicy,
    OfficeExportOptions,
    OfficeImportOptions,
    OfficeValidationMode,
    TagMismatchPolicy,
)

SRC = str(Path(__file__).resolve().parents[2] / "src")

IMPORT_DEFAULTS = (
    120.0,
    10.0,
    30.0,
    16777216,
    8388608,
    10000,
    1073741824,
    4294967296,
    100.0,
    1000000,
)


def test_option_defaults_and_order() -> None:
    imported = OfficeImportOptions()
    values = [getattr(imported, name) for name in OfficeImportOptions.__record_fields__]
    assert tuple(values[:10]) == IMPORT_DEFAULTS
    assert values[10:25] == [True] * 15
    assert values[25] is OfficeValidationMode.BASIC and len(values) == 26
    exported = OfficeExportOptions()
    fields = OfficeExportOptions.__record_fields__
    assert fields[:26] == OfficeImportOptions.__record_fields__
    assert [getattr(exported, name) for name in fields[26:]] == [
        MissingTranslationPolicy.PRESERVE,
        ExtraTranslationPolicy.WARN,
        TagMismatchPolicy.ERROR,
        1000000,
        1073741824,
    ]
    assert isinstance(exported, OfficeImportOptions)
    assert OfficeValidationMode.BASIC == "basic" and str(OfficeValidationMode.BASIC) == "basic"
    assert [m.value for m in ExtraTranslationPolicy] == ["warn", "error"]


def test_options_bind_by_position_and_convert_reals() -> None:
    exported = OfficeExportOptions(1, 2, 3)
    assert (exported.timeout_seconds, exported.idle_timeout_seconds) == (1.0, 3.0)
    assert type(exported.timeout_seconds) is float
    assert OfficeImportOptions(max_compression_ratio=5).max_compression_ratio == 5.0
    # no range checks
    assert OfficeImportOptions(timeout_seconds=-1, max_frame_bytes=0).max_frame_bytes == 0


@pytest.mark.parametrize(
    ("cls", "name", "value"),
    [
        (OfficeImportOptions, "include_comments", 1),
        (OfficeImportOptions, "validation_mode", "off"),
        (OfficeImportOptions, "max_frame_bytes", 1.5),
        (OfficeImportOptions, "timeout_seconds", "1"),
        (OfficeExportOptions, "missing_translation_policy", "warn"),
        (OfficeExportOptions, "extra_translation_policy", MissingTranslationPolicy.WARN),
        (OfficeExportOptions, "max_translation_units", None),
    ],
)
def test_option_types_are_checked(cls: type, name: str, value: object) -> None:
    with pytest.raises(TypeError):
        cls(**{name: value})


def test_options_are_frozen_and_compare_by_value() -> None:
    imported = OfficeImportOptions()
    with pytest.raises(AttributeError):
        imported.timeout_seconds = 1.0  # type: ignore[misc]
    assert imported == OfficeImportOptions() and hash(imported) == hash(OfficeImportOptions())
    assert OfficeImportOptions(include_alt_text=False) != imported
    assert OfficeExportOptions() != imported


def test_error_tree() -> None:
    for name in errors.__all__:
        assert issubclass(getattr(errors, name), errors.OfficeError)
    assert errors.OfficeError.__bases__ == (Exception,)
    assert issubclass(errors.OfficeProtocolVersionError, errors.OfficeProtocolError)
    assert issubclass(errors.OfficeUnsupportedPackageError, errors.OfficePackageError)
    assert str(errors.OfficeWorkerError("Office worker error")) == "Office worker error"


def test_records() -> None:
    first, second = OfficeWarning("c", "m"), OfficeWarning("c", "m")
    assert first.extensions == {} and first.extensions is not second.extensions
    assert (first.unit_id, first.part) == (None, None)
    result = OfficeExportResult(output_path=Path("o.docx"), units_written=2)
    assert (result.warnings, result.source_fingerprint, result.output_bytes) == ((), "", 0)
    assert OfficeExportResult(output_path=None, units_written=0).output_path is None
    info = OfficeRuntimeInfo(worker_version="w", protocol_major=1, protocol_minor=0)
    assert (info.rid, info.build_commit, info.openxml_sdk_version, info.sha256) == ("", "", "", "")
    for build in (
        lambda: OfficeWarning("c", 3),
        lambda: OfficeWarning("c", "m", unit_id=1),
        lambda: OfficeExportResult(output_path="o", units_written="2"),
        lambda: OfficeExportResult(output_path="o", units_written=1, warnings=[first]),
        lambda: OfficeRuntimeInfo("w", "1", 0),
    ):
        with pytest.raises(TypeError):
            build()


def run_fresh(*parts: str) -> None:
    code = "".join(textwrap.dedent(part) for part in parts)
    result = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        env={**os.environ, "PYTHONPATH": SRC},
        timeout=60,
    )
    assert result.returncode == 0, result.stderr


NOTHING_STARTED = """
    import os, threading
    assert threading.active_count() == 1, threading.enumerate()
    children = [
        open(f"/proc/self/task/{tid}/children").read().split()
        for tid in os.listdir("/proc/self/task")
    ]
    assert not any(children), children
"""


def test_package_binds_every_name_and_starts_nothing() -> None:
    run_fresh(
        """
        import sys
        import movra.office as office
        from movra.office import backend, errors, models, options
        assert "__getattr__" not in vars(office)
        types = [n for n in office.__all__ if not n.startswith(("import_", "export_", "stream_"))]
        assert len(office.__all__) == 32 and len(types) == 22
        homes = (errors, models, options)
        for name in types:
            assert vars(office)[name] is next(
                getattr(m, name) for m in homes if name in m.__all__
            ), name
        entries = [n for n in office.__all__ if n.startswith(("import_", "stream_", "export_"))]
        assert len(entries) == 10
        for name in entries:
            assert vars(office)[name] is getattr(backend, name), name
        import movra.office.process
        """,
        NOTHING_STARTED,
    )


def test_facade_binds_the_office_types_and_starts_nothing() -> None:
    run_fresh(
        """
        import importlib.util, sys
        import movra.exporters as facade
        from movra.office import models, options
        assert facade.DocumentSource is models.DocumentSource
        assert facade.OfficeExportResult is models.OfficeExportResult
        assert facade.OfficeExportOptions is options.OfficeExportOptions
        """,
        NOTHING_STARTED,
    )


def test_an_unknown_name_is_an_attribute_error() -> None:
    with pytest.raises(AttributeError):
        movra.office.no_such_name  # noqa: B018


def document() -> BaseStructure:
    return BaseStructure(
        source_locale="en", target_locale="de", data={"a": Data(source="x", target="y")}
    )


def test_write_entries_take_export_options_only(monkeypatch) -> None:
    calls: list[object] = []

    def export_docx(*args: object, **kwargs: object) -> OfficeExportResult:
        calls.append(kwargs["options"])
        return OfficeExportResult(output_path="o", units_written=0)

    monkeypatch.setattr(movra.exporters.docx, "_office_export_docx", export_docx)
    given = OfficeExportOptions()
    movra.exporters.docx.export_docx(document(), "o", options=given)
    movra.parse.write.docx(document(), "o", options=given)
    assert calls == [given, given]
    expected = (
        "movra.office.options.OfficeExportOptions or None object expected;"
        " got movra.office.options.OfficeImportOptions"
    )
    for call in (
        lambda: movra.exporters.docx.export_docx(document(), "o", options=OfficeImportOptions()),
        lambda: movra.parse.write.pptx(document(), "o", options=OfficeImportOptions()),
    ):
        with pytest.raises(TypeError) as caught:
            call()
        assert str(caught.value) == expected
    assert len(calls) == 2


@pytest.mark.parametrize("given", [OfficeImportOptions(), OfficeExportOptions()])
def test_read_entries_take_either_options(monkeypatch, given) -> None:
    calls: list[object] = []

    def entry(*args: object, **kwargs: object) -> str:
        calls.append(kwargs["options"])
        return "done"

    for name in ("import_docx", "stream_pptx", "import_pptx_async"):
        monkeypatch.setitem(vars(movra.office), name, entry)
    assert importers.import_docx("d.docx", options=given) == "done"
    assert importers.stream_pptx("d.pptx", options=given) == "done"
    assert movra.parse.docx("d.docx", options=given) == "done"
    assert calls == [given, given, given]
    with pytest.raises(TypeError):
        importers.import_docx("d.docx", options=options.OfficeValidationMode.OFF)


def test_backend_operations_follow_the_protocol() -> None:
    from movra.office.backend import OfficeBackend
    from movra.office.protocols import OfficeBackendProtocol

    names = ["extract", "stream", "extract_async", "import_document", "reinsert"]
    declared = [n for n in vars(OfficeBackendProtocol) if not n.startswith("_")]
    assert declared == names
    for name in names[:4]:
        ours = inspect.signature(getattr(OfficeBackend, name)).parameters
        theirs = inspect.signature(getattr(OfficeBackendProtocol, name)).parameters
        assert [(p.name, p.kind) for p in ours.values()] == [
            (p.name, p.kind) for p in theirs.values()
        ], name
        assert ours["options"].default is None and theirs["options"].default is None
        assert ours["tag_syntax"].default is theirs["tag_syntax"].default
    built = [n for n in vars(OfficeBackend) if not n.startswith("_")]
    assert built == names
    ours = inspect.signature(OfficeBackend.reinsert).parameters
    theirs = inspect.signature(OfficeBackendProtocol.reinsert).parameters
    assert [(p.name, p.kind) for p in ours.values()] == [
        (p.name, p.kind) for p in theirs.values()
    ] + [("_cancellation", inspect.Parameter.KEYWORD_ONLY)]
