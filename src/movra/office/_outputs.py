"""Office reinsertion: from a document and its source package to committed packages.

`_reinsert` finds and checks the source, narrows and projects the document and
hands over to `_write_output`, which writes one package into a temporary file
(through the Office worker or the built-in rewriter), validates it and commits it
to a path or copies it into a stream, or writes one package per target locale
into a directory (`_write_target_outputs`).
"""

from __future__ import annotations

import contextlib
import os
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import Any

from movra.compat import deferred_imports
from movra.data.structure import BaseStructure, Data, StreamingStructure
from movra.data.targets import StreamingTargetSplit, _select_target, select_target
from movra.export_projection import prepare_export_document
from movra.io.atomic import raise_if_cancelled, run_cancellable_export
from movra.io.filenames import (
    FILENAME_COLLISION,
    FILENAME_TOO_LONG,
    RESERVED_LOCALE,
    TOO_MANY_OUTPUTS,
    LocaleFilenameError,
    _selected_locale_message,
    locale_output_names,
)
from movra.io.fingerprint import check_exchange_source, check_same_source
from movra.office import backend as _backend
from movra.office._rewrite_package import (
    _COPY_BUFFER_BYTES,
    _rewrite_package,
    _validate_written_package,
)
from movra.office._spool import _translation_items_for, _TranslationSpool
from movra.office.errors import OfficeReinsertionError
from movra.office.models import OfficeExportResult, OfficeWarning
from movra.office.options import OfficeExportOptions
from movra.office.process import reinsert_with_worker

__all__ = ["export_docx", "export_docx_async", "export_pptx", "export_pptx_async"]

_Cancellation = Any
Structure = BaseStructure | StreamingStructure

_STREAM_OUTPUT_NAME = "office-output"
_RANDOM_ALPHABET = "abcdefghijklmnopqrstuvwxyz0123456789_"
_RANDOM_LENGTH = 8
_TEMPORARY_FLAGS = (
    os.O_RDWR | os.O_CREAT | os.O_EXCL | getattr(os, "O_NOFOLLOW", 0) | getattr(os, "O_CLOEXEC", 0)
)
_SOURCE_KEY = "source_file"
_FINGERPRINT_KEY = "office.source_fingerprint"
_MISMATCH = (
    "{fmt} source in document.extensions['source_file'] does not "
    "match document.extensions['office.source_fingerprint']"
)
_SINK_STOPPED = "Office output sink stopped accepting data"
_BACKUPS = ".backups"


def _type_error(name: str, expected: str, value: object) -> TypeError:
    return TypeError(f"{name} must be {expected}, not {type(value).__name__}")


def _check_arguments(
    document: object, target_locale: object, options: object, resolve_placeholders: object
) -> None:
    if type(document) is not BaseStructure and type(document) is not StreamingStructure:
        raise _type_error("document", "BaseStructure or StreamingStructure", document)
    if target_locale is not None and not isinstance(target_locale, str):
        raise _type_error("target_locale", "str or None", target_locale)
    if options is not None and not isinstance(options, OfficeExportOptions):
        raise _type_error("options", "OfficeExportOptions or None", options)
    if type(resolve_placeholders) is not bool:
        raise _type_error("resolve_placeholders", "bool", resolve_placeholders)


# ---------------------------------------------------------------------------
# The driver


def _source_document_from_extensions(document: Structure) -> str | None:
    """The "source_file" the document names, or none."""
    value = document.extensions.get(_SOURCE_KEY)
    if value is None or isinstance(value, str):
        return value
    raise _type_error("document.extensions['source_file']", "str or None", value)


def _selected_document(document: Structure, target_locale: str | None) -> Structure:
    if (
        target_locale
        and type(document) is BaseStructure
        and target_locale in document.target_locales
    ):
        return select_target(document, target_locale)
    return document


def _check_named_source(path: str, file_format: str) -> None:
    """Refuse a source named by the document that is no regular file, before it is opened."""
    if not stat.S_ISREG(os.stat(path).st_mode):
        raise OfficeReinsertionError(
            f"{file_format.upper()} source in document.extensions['source_file'] "
            "is not a regular file"
        )


def _check_named_fingerprint(document: Structure, fingerprint: str, file_format: str) -> None:
    """Refuse a named source whose bytes are not those the document was read from."""
    expected = document.extensions.get(_FINGERPRINT_KEY)
    if not isinstance(expected, str):
        # A streamed document records its source but no fingerprint.
        raise OfficeReinsertionError(
            f"{file_format.upper()} export of a document without "
            f"document.extensions['office.source_fingerprint'] requires source_{file_format}"
        )
    if expected != fingerprint:
        raise OfficeReinsertionError(_MISMATCH.format(fmt=file_format.upper()))


def _check_fingerprint(extensions: dict[str, Any], fingerprint: str, file_format: str) -> None:
    """Refuse a source whose bytes are not those a document or unit says it was read from."""
    expected = extensions.get(_FINGERPRINT_KEY)
    if isinstance(expected, str) and expected and expected != fingerprint:
        raise OfficeReinsertionError(_MISMATCH.format(fmt=file_format.upper()))


def _check_exchanged_unit(
    unit_id: str, extensions: dict[str, Any], fingerprint: str, file_format: str, source: str
) -> None:
    """Refuse a unit read back from an exchange file written for another source."""
    try:
        check_same_source(
            extensions, fingerprint, label=file_format.upper(), unit_id=unit_id, path=source
        )
    except ValueError as error:
        raise OfficeReinsertionError(str(error)) from None


def _source_name(source_file: Any) -> str:
    """The source as the caller named it, for the errors."""
    return "the given source" if source_file.cleanup is not None else os.fspath(source_file.path)


def _from_the_same_source(
    items: Iterator[tuple[str, Data]], fingerprint: str, file_format: str, source: str
) -> Iterator[tuple[str, Data]]:
    """The items, each checked against the fingerprint of the source written into."""
    for item in items:
        extensions = item[1].extensions
        _check_fingerprint(extensions, fingerprint, file_format)
        _check_exchanged_unit(item[0], extensions, fingerprint, file_format, source)
        yield item


def _reinsert(
    self: Any,
    document: Structure,
    output: Any,
    file_format: str,
    source_document: Any = None,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    *,
    resolve_placeholders: bool = True,
    _cancellation: _Cancellation = None,
) -> OfficeExportResult:
    """Write `document`'s translations into a copy of its source package at `output`."""
    if not isinstance(self, _backend.OfficeBackend):
        raise _type_error("self", "OfficeBackend", self)
    _check_arguments(document, target_locale, options, resolve_placeholders)
    if not isinstance(file_format, str):
        raise _type_error("file_format", "str", file_format)
    raise_if_cancelled(_cancellation)
    if options is None:
        options = OfficeExportOptions()
    allow_worker = type(document) is BaseStructure
    named = False
    if source_document is None or (
        isinstance(source_document, str | bytes) and not source_document
    ):
        source_document = _source_document_from_extensions(document)
        if not source_document:
            raise OfficeReinsertionError(
                f"{file_format.upper()} export requires source_{file_format} "
                "or document.extensions['source_file']"
            )
        named = True
        _check_named_source(source_document, file_format)
    narrowed = _selected_document(document, target_locale)
    projected = prepare_export_document(narrowed, resolve_placeholders=resolve_placeholders)
    with _backend._materialize_source(
        source_document, "." + file_format, options, _cancellation
    ) as source_file:
        if named:
            _check_named_fingerprint(document, source_file.fingerprint, file_format)
        else:
            _check_fingerprint(document.extensions, source_file.fingerprint, file_format)
        check_exchange_source(
            document.extensions,
            source_file.fingerprint,
            label=file_format.upper(),
            path=_source_name(source_file),
            error=OfficeReinsertionError,
        )
        # Without a locale asked for, the document's own target locale chooses the
        # translations: its units may carry them only under that locale.
        return _write_output(
            projected,
            output,
            file_format,
            source_file,
            options,
            document.target_locale if target_locale is None else target_locale,
            _cancellation,
            allow_worker,
        )


def _random_part() -> str:
    import secrets

    return "".join(secrets.choice(_RANDOM_ALPHABET) for _ in range(_RANDOM_LENGTH))


def _temporary_output_path(output_path: Path | None, suffix: str) -> Path:
    """A new, empty, owner-only file beside `output_path` (or in the temporary location)."""
    import tempfile

    if output_path is None:
        directory = Path(tempfile.gettempdir())
        name = _STREAM_OUTPUT_NAME
    else:
        directory = output_path.parent
        directory.mkdir(parents=True, exist_ok=True)
        name = output_path.name
    while True:
        path = directory / f".{name}.{_random_part()}{suffix}.tmp"
        try:
            descriptor = os.open(path, _TEMPORARY_FLAGS, 0o600)
        except FileExistsError:
            continue
        os.close(descriptor)
        return path


def _current_umask() -> int:
    with contextlib.suppress(OSError, ValueError):
        with open("/proc/self/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _fsync_directory(path: Path) -> None:
    flag = getattr(os, "O_DIRECTORY", None)
    if flag is None:
        return
    descriptor = os.open(path, flag)
    try:
        os.fsync(descriptor)
    finally:
        os.close(descriptor)


def _commit_to_path(temporary: Path, output_path: Path, cancellation: _Cancellation) -> int:
    """Give the package its final mode, sync it and rename it onto `output_path`."""
    output_path.parent.mkdir(parents=True, exist_ok=True)
    raise_if_cancelled(cancellation)
    try:
        mode = stat.S_IMODE(os.stat(output_path).st_mode) & 0o777
    except FileNotFoundError:
        mode = 0o666 & ~_current_umask()
    descriptor = os.open(temporary, os.O_RDONLY)
    try:
        os.fchmod(descriptor, mode)
        os.fsync(descriptor)
    finally:
        os.close(descriptor)
    os.replace(temporary, output_path)
    _fsync_directory(output_path.parent)
    return os.stat(output_path).st_size


def _copy_to_stream(temporary: Path, output: Any, cancellation: _Cancellation) -> int:
    write = getattr(output, "write", None)
    if not callable(write):
        raise AssertionError()
    with open(temporary, "rb") as package:
        while True:
            raise_if_cancelled(cancellation)
            chunk = package.read(_COPY_BUFFER_BYTES)
            if not chunk:
                break
            offset = 0
            while offset < len(chunk):
                raise_if_cancelled(cancellation)
                accepted = write(chunk[offset:])
                if accepted is None:
                    raise OfficeReinsertionError(_SINK_STOPPED)
                if not isinstance(accepted, int) or isinstance(accepted, bool):
                    raise _type_error("write()", "int", accepted)
                if accepted <= 0:
                    raise OfficeReinsertionError(_SINK_STOPPED)
                offset += accepted
    raise_if_cancelled(cancellation)
    return temporary.stat().st_size


def _write_output(
    document: Structure,
    output: Any,
    file_format: str,
    source_file: Any,
    options: OfficeExportOptions,
    target_locale: str | None,
    cancellation: _Cancellation,
    allow_worker_reinsertion: bool,
) -> OfficeExportResult:
    """Write one package (or one per target locale) to `output`."""
    raise_if_cancelled(cancellation)
    output_path = Path(output) if isinstance(output, str | os.PathLike) else None
    if (
        target_locale is None
        and output_path is not None
        and document.target_locale is None
        and document.target_locales
    ):
        if output_path.suffix:
            raise OfficeReinsertionError(
                _selected_locale_message(
                    f"{file_format.upper()} export needs a selected target locale "
                    "for a single output path",
                    output_path,
                    document.target_locales,
                )
            )
        targets = _target_output_names(tuple(document.target_locales), file_format)
        return _write_target_outputs(
            document,
            output_path,
            targets,
            file_format,
            source_file,
            options,
            cancellation,
            allow_worker_reinsertion,
        )
    temporary = _temporary_output_path(output_path, "." + file_format)
    try:
        fingerprint = source_file.fingerprint
        items = _from_the_same_source(
            _translation_items_for(document, target_locale, cancellation),
            fingerprint,
            file_format,
            _source_name(source_file),
        )
        if allow_worker_reinsertion and _backend._use_worker():
            result = reinsert_with_worker(
                source_file.path,
                temporary,
                file_format,
                items,
                target_locale,
                options,
                cancellation,
            )
            warnings = list(result.warnings)
            units = result.units_written
            if result.source_fingerprint:
                fingerprint = result.source_fingerprint
        else:
            spool = _TranslationSpool(items, target_locale, options, cancellation)
            try:
                warnings, units = _rewrite_package(
                    source_file.path,
                    temporary,
                    file_format,
                    spool,
                    options,
                    cancellation,
                    fingerprint,
                )
            finally:
                spool.close()
        raise_if_cancelled(cancellation)
        _validate_written_package(temporary, file_format, options, cancellation)
        raise_if_cancelled(cancellation)
        if output_path is not None:
            size = _commit_to_path(temporary, output_path, cancellation)
        else:
            size = _copy_to_stream(temporary, output, cancellation)
    finally:
        with contextlib.suppress(FileNotFoundError):
            temporary.unlink()
    return OfficeExportResult(
        output_path=output_path,
        units_written=units,
        warnings=tuple(warnings),
        source_fingerprint=fingerprint,
        output_bytes=size,
    )


# ---------------------------------------------------------------------------
# One package per target locale


def _target_output_names(
    target_locales: tuple[str, ...], file_format: str
) -> tuple[tuple[str, str], ...]:
    try:
        return locale_output_names(target_locales, prefix="", suffix="." + file_format)
    except LocaleFilenameError as error:
        if error.reason == TOO_MANY_OUTPUTS:
            message = "Office export supports at most 256 target locales"
        elif error.reason == FILENAME_COLLISION:
            message = "Office target locales produce colliding Unicode/case-insensitive filenames"
        elif error.reason == RESERVED_LOCALE:
            message = f"Reserved Office target locale filename: {error.locale!r}"
        elif error.reason == FILENAME_TOO_LONG:
            message = "Office target locale filename exceeds portable platform limits"
        else:
            message = f"Unsafe Office target locale filename: {error.locale!r}"
        raise OfficeReinsertionError(message) from None


def _write_target_outputs(
    document: Structure,
    output_path: Path,
    targets: tuple[tuple[str, str], ...],
    file_format: str,
    source_file: Any,
    options: OfficeExportOptions,
    cancellation: _Cancellation,
    allow_worker_reinsertion: bool,
) -> OfficeExportResult:
    """Write one package per (locale, file name) into the directory `output_path`."""
    import shutil
    import tempfile

    if output_path.exists() and not output_path.is_dir():
        raise OfficeReinsertionError("Multi-target Office output path must be a directory")
    output_path.parent.mkdir(parents=True, exist_ok=True)
    staging = Path(
        tempfile.mkdtemp(prefix=f".{output_path.name}.office-targets-", dir=output_path.parent)
    )
    units = 0
    size = 0
    warnings: list[OfficeWarning] = []
    try:

        def write_one(view: Structure, locale: str, name: str) -> None:
            nonlocal units, size
            result = _write_output(
                view,
                staging / name,
                file_format,
                source_file,
                options,
                locale,
                cancellation,
                allow_worker_reinsertion,
            )
            units += result.units_written
            size += result.output_bytes
            warnings.extend(result.warnings)

        if type(document) is BaseStructure:
            for locale, name in targets:
                raise_if_cancelled(cancellation)
                write_one(_select_target(document, locale, include_missing=True), locale, name)
        elif type(document) is StreamingStructure:
            with StreamingTargetSplit(document, _cancellation=cancellation) as views:
                for locale, name in targets:
                    raise_if_cancelled(cancellation)
                    view = views.get(locale)
                    if view is None:
                        raise OfficeReinsertionError(
                            "Office target locale was not found: " + locale
                        )
                    write_one(view, locale, name)
        else:
            raise _type_error("document", "BaseStructure or StreamingStructure", document)
        raise_if_cancelled(cancellation)
        _commit_target_outputs(staging, output_path, targets, cancellation)
    finally:
        shutil.rmtree(staging, ignore_errors=True)
    return OfficeExportResult(
        output_path=output_path,
        units_written=units,
        warnings=tuple(warnings),
        source_fingerprint=source_file.fingerprint,
        output_bytes=size,
    )


def _commit_target_outputs(
    staging_directory: Path,
    output_path: Path,
    targets: tuple[tuple[str, str], ...],
    cancellation: _Cancellation,
) -> None:
    """Move the staged packages into `output_path`, rolling every move back on failure."""
    import shutil

    if not output_path.exists():
        raise_if_cancelled(cancellation)
        os.chmod(staging_directory, 0o777 & ~_current_umask())
        os.replace(staging_directory, output_path)
        try:
            raise_if_cancelled(cancellation)
        except BaseException:
            shutil.rmtree(output_path, ignore_errors=True)
            raise
        _fsync_directory(output_path.parent)
        return
    for _, name in targets:
        destination = output_path / name
        if destination.is_symlink() or (destination.exists() and not destination.is_file()):
            raise OfficeReinsertionError("Office target output is not a regular file: " + name)
    backups = staging_directory / _BACKUPS
    backups.mkdir()
    replaced: list[tuple[Path, Path | None]] = []
    try:
        for index, (_, name) in enumerate(targets):
            raise_if_cancelled(cancellation)
            source = staging_directory / name
            destination = output_path / name
            backup: Path | None = None
            if destination.exists():
                backup = backups / str(index)
                os.replace(destination, backup)
            try:
                os.replace(source, destination)
            except BaseException:
                if backup is not None:
                    os.replace(backup, destination)
                raise
            replaced.append((destination, backup))
        raise_if_cancelled(cancellation)
    except BaseException:
        for destination, backup in reversed(replaced):
            with contextlib.suppress(FileNotFoundError):
                destination.unlink()
            if backup is not None:
                os.replace(backup, destination)
        raise
    _fsync_directory(output_path)


# ---------------------------------------------------------------------------
# Entry points


def _backend_object() -> Any:
    backend = _backend._BACKEND
    if not isinstance(backend, _backend.OfficeBackend):
        raise _type_error("_BACKEND", "OfficeBackend", backend)
    return backend


def _checked_result(result: object) -> OfficeExportResult:
    if not isinstance(result, OfficeExportResult):
        raise _type_error("the export result", "OfficeExportResult", result)
    return result


def export_docx(
    document: Structure,
    output: Any,
    *,
    source_docx: Any = None,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write ``document``'s translations into a copy of the DOCX package ``source_docx``.

    Everything but the translated text is kept; the package is written to a temporary
    file and moved into place, so a failed export leaves no partial file.
    `movra.write.docx` is the usual way out; this is the same export.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The translated document, normally read from ``source_docx`` (or the package its
        "source_file" extension names).
    output : str, os.PathLike or a writable binary file
        Where the package is written. For a document of several target locales with
        no ``target_locale`` chosen, a path without suffix is a directory that receives
        one package per locale.
    source_docx : str, os.PathLike, bytes, a readable binary file or None, default None
        Keyword only: the original package the translations go into; None takes the
        document's "source_file" extension. Its bytes must be those the document was
        read from.
    target_locale : str or None, default None
        Keyword only: the target locale whose translations are written; None takes the
        document's.
    options : OfficeExportOptions or None, default None
        Keyword only: the limits, policies and validation of the export; None takes the
        defaults.
    resolve_placeholders : bool, default True
        Keyword only: write projected placeholders back as their original text; False
        writes them as literal text.

    Returns
    -------
    OfficeExportResult
        What was written, with the export's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, before anything is written.
    OfficeReinsertionError
        No source package, a source that is not the one the document was read from, a
        missing or extra translation under an "error" policy, a translation limit
        passed, or an output path with a suffix for several target locales.
    OfficePackageError
        The source package breaks a limit of ``options`` or is no safe package.
    OfficeValidationError
        The written package fails its check (``validation_mode``).
    OSError
        A file cannot be read or written.
    """
    _check_arguments(document, target_locale, options, resolve_placeholders)
    return _backend_object().reinsert(
        document,
        output,
        "docx",
        source_docx,
        target_locale,
        options,
        resolve_placeholders=resolve_placeholders,
    )


def export_pptx(
    document: Structure,
    output: Any,
    *,
    source_pptx: Any = None,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """Write ``document``'s translations into a copy of the PPTX package ``source_pptx``.

    Everything but the translated text is kept; the package is written to a temporary
    file and moved into place, so a failed export leaves no partial file.
    `movra.write.pptx` is the usual way out; this is the same export.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The translated document, normally read from ``source_pptx`` (or the package its
        "source_file" extension names).
    output : str, os.PathLike or a writable binary file
        Where the package is written. For a document of several target locales with
        no ``target_locale`` chosen, a path without suffix is a directory that receives
        one package per locale.
    source_pptx : str, os.PathLike, bytes, a readable binary file or None, default None
        Keyword only: the original package the translations go into; None takes the
        document's "source_file" extension. Its bytes must be those the document was
        read from.
    target_locale : str or None, default None
        Keyword only: the target locale whose translations are written; None takes the
        document's.
    options : OfficeExportOptions or None, default None
        Keyword only: the limits, policies and validation of the export; None takes the
        defaults.
    resolve_placeholders : bool, default True
        Keyword only: write projected placeholders back as their original text; False
        writes them as literal text.

    Returns
    -------
    OfficeExportResult
        What was written, with the export's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, before anything is written.
    OfficeReinsertionError
        No source package, a source that is not the one the document was read from, a
        missing or extra translation under an "error" policy, a translation limit
        passed, or an output path with a suffix for several target locales.
    OfficePackageError
        The source package breaks a limit of ``options`` or is no safe package.
    OfficeValidationError
        The written package fails its check (``validation_mode``).
    OSError
        A file cannot be read or written.
    """
    _check_arguments(document, target_locale, options, resolve_placeholders)
    return _backend_object().reinsert(
        document,
        output,
        "pptx",
        source_pptx,
        target_locale,
        options,
        resolve_placeholders=resolve_placeholders,
    )


async def _export_async(
    document: Structure,
    output: Any,
    file_format: str,
    source: Any,
    target_locale: str | None,
    options: OfficeExportOptions | None,
    resolve_placeholders: bool,
) -> OfficeExportResult:
    def work(cancellation: Any) -> OfficeExportResult:
        return _backend_object().reinsert(
            document,
            output,
            file_format,
            source,
            target_locale,
            options,
            resolve_placeholders=resolve_placeholders,
            _cancellation=cancellation,
        )

    return _checked_result(await run_cancellable_export(work))


async def export_docx_async(
    document: Structure,
    output: Any,
    *,
    source_docx: Any = None,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """As `export_docx`, on a worker thread; cancelling the await stops the rewrite.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The translated document, normally read from ``source_docx`` (or the package its
        "source_file" extension names).
    output : str, os.PathLike or a writable binary file
        Where the package is written. For a document of several target locales with
        no ``target_locale`` chosen, a path without suffix is a directory that receives
        one package per locale.
    source_docx : str, os.PathLike, bytes, a readable binary file or None, default None
        Keyword only: the original package the translations go into; None takes the
        document's "source_file" extension. Its bytes must be those the document was
        read from.
    target_locale : str or None, default None
        Keyword only: the target locale whose translations are written; None takes the
        document's.
    options : OfficeExportOptions or None, default None
        Keyword only: the limits, policies and validation of the export; None takes the
        defaults.
    resolve_placeholders : bool, default True
        Keyword only: write projected placeholders back as their original text; False
        writes them as literal text.

    Returns
    -------
    OfficeExportResult
        Awaited: what was written, with the export's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, before anything is written.
    OfficeReinsertionError
        No source package, a source that is not the one the document was read from, a
        missing or extra translation under an "error" policy, a translation limit
        passed, or an output path with a suffix for several target locales.
    OfficePackageError
        The source package breaks a limit of ``options`` or is no safe package.
    OfficeValidationError
        The written package fails its check (``validation_mode``).
    OSError
        A file cannot be read or written.
    """
    _check_arguments(document, target_locale, options, resolve_placeholders)
    return await _export_async(
        document, output, "docx", source_docx, target_locale, options, resolve_placeholders
    )


async def export_pptx_async(
    document: Structure,
    output: Any,
    *,
    source_pptx: Any = None,
    target_locale: str | None = None,
    options: OfficeExportOptions | None = None,
    resolve_placeholders: bool = True,
) -> OfficeExportResult:
    """As `export_pptx`, on a worker thread; cancelling the await stops the rewrite.

    Parameters
    ----------
    document : BaseStructure or StreamingStructure
        The translated document, normally read from ``source_pptx`` (or the package its
        "source_file" extension names).
    output : str, os.PathLike or a writable binary file
        Where the package is written. For a document of several target locales with
        no ``target_locale`` chosen, a path without suffix is a directory that receives
        one package per locale.
    source_pptx : str, os.PathLike, bytes, a readable binary file or None, default None
        Keyword only: the original package the translations go into; None takes the
        document's "source_file" extension. Its bytes must be those the document was
        read from.
    target_locale : str or None, default None
        Keyword only: the target locale whose translations are written; None takes the
        document's.
    options : OfficeExportOptions or None, default None
        Keyword only: the limits, policies and validation of the export; None takes the
        defaults.
    resolve_placeholders : bool, default True
        Keyword only: write projected placeholders back as their original text; False
        writes them as literal text.

    Returns
    -------
    OfficeExportResult
        Awaited: what was written, with the export's warnings.

    Raises
    ------
    TypeError
        An argument of the wrong kind, before anything is written.
    OfficeReinsertionError
        No source package, a source that is not the one the document was read from, a
        missing or extra translation under an "error" policy, a translation limit
        passed, or an output path with a suffix for several target locales.
    OfficePackageError
        The source package breaks a limit of ``options`` or is no safe package.
    OfficeValidationError
        The written package fails its check (``validation_mode``).
    OSError
        A file cannot be read or written.
    """
    _check_arguments(document, target_locale, options, resolve_placeholders)
    return await _export_async(
        document, output, "pptx", source_pptx, target_locale, options, resolve_placeholders
    )


# Imported where used; still readable as an attribute of this module.
__getattr__ = deferred_imports(
    __name__,
    {
        "secrets": ("secrets", None),
        "shutil": ("shutil", None),
        "tempfile": ("tempfile", None),
    },
)
