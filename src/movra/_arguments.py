"""Argument checks of the public entry points.

Every check raises ``TypeError("<expected> object expected; got <type>")``: the
expected kind, then the name of the given value's type, bare for built-in types,
"None" for none, otherwise its module path and qualified name.
"""

from __future__ import annotations

import importlib
import os
from typing import Any

from movra.data.structure import BaseStructure, StreamingStructure

__all__ = [
    "DOCUMENT",
    "OFFICE_IMPORT_OPTIONS",
    "OFFICE_OPTIONS",
    "OFFICE_RESULT",
    "PATH",
    "check_bool",
    "check_dict",
    "check_document",
    "check_instance",
    "check_int",
    "check_office_import_options",
    "check_office_options",
    "check_office_result",
    "check_optional_path",
    "check_optional_str",
    "check_path",
    "check_str",
    "check_tabular_export",
    "check_text_or_member",
    "check_tuple",
    "kind_error",
    "check_optional_bool",
    "qualified_name",
    "type_name",
]

_KIND_ERROR = "{expected} object expected; got {got}"

DOCUMENT = "union[movra.data.structure.BaseStructure, movra.data.structure.StreamingStructure]"
OFFICE_OPTIONS = "movra.office.options.OfficeExportOptions or None"
OFFICE_IMPORT_OPTIONS = "movra.office.options.OfficeImportOptions or None"
OFFICE_RESULT = "movra.office.models.OfficeExportResult"

_OFFICE_PACKAGE = "movra.office"
_OFFICE_OPTIONS_MODULE = "movra.office.options"
_OFFICE_MODELS_MODULE = "movra.office.models"


def qualified_name(cls: type) -> str:
    """``cls``'s name as the messages spell it."""
    if cls.__module__ == "builtins":
        return cls.__qualname__
    return f"{cls.__module__}.{cls.__qualname__}"


def type_name(value: object) -> str:
    """The name of ``value``'s type as the messages spell it."""
    if value is None:
        return "None"
    return qualified_name(type(value))


def kind_error(expected: str, value: object) -> TypeError:
    return TypeError(_KIND_ERROR.format(expected=expected, got=type_name(value)))


def check_document(value: object) -> None:
    """Exactly a whole or a streaming document."""
    if type(value) is not BaseStructure and type(value) is not StreamingStructure:
        raise kind_error(DOCUMENT, value)


def check_bool(value: object) -> None:
    """True or false; an integer is refused."""
    if type(value) is not bool:
        raise kind_error("bool", value)


def check_optional_bool(value: object) -> None:
    """True, false or None; an integer is refused."""
    if value is not None and type(value) is not bool:
        raise kind_error("bool or None", value)


def check_str(value: object) -> None:
    if not isinstance(value, str):
        raise kind_error("str", value)


PATH = "str or os.PathLike[str]"


def check_path(value: object) -> str:
    """A file path given as text or as a path object, as text."""
    if isinstance(value, str):
        return value
    if isinstance(value, os.PathLike):
        text = os.fspath(value)
        if isinstance(text, str):
            return text
    raise kind_error(PATH, value)


def check_optional_path(value: object) -> str | None:
    """A file path as text, or none."""
    if value is None:
        return None
    if isinstance(value, str | os.PathLike):
        return check_path(value)
    raise kind_error(PATH + " or None", value)


def check_optional_str(value: object) -> None:
    if value is not None and not isinstance(value, str):
        raise kind_error("str or None", value)


def check_int(value: object) -> None:
    if not isinstance(value, int):
        raise kind_error("int", value)


def check_tuple(value: object) -> None:
    """A tuple, whatever its items; a list is refused."""
    if not isinstance(value, tuple):
        raise kind_error("tuple", value)


def check_dict(value: object, *, optional: bool = False) -> None:
    if optional and value is None:
        return
    if not isinstance(value, dict):
        raise kind_error("dict or None" if optional else "dict", value)


def check_instance(value: object, cls: type, *, optional: bool = False) -> None:
    """An instance of ``cls`` (an enumeration's members, a record class)."""
    if optional and value is None:
        return
    if not isinstance(value, cls):
        expected = qualified_name(cls)
        raise kind_error(f"{expected} or None" if optional else expected, value)


def check_text_or_member(value: object, expected: str) -> None:
    """A text; the members of a string enumeration are texts too."""
    if not isinstance(value, str):
        raise kind_error(expected, value)


def _office_module(name: str) -> Any:
    """The Office module ``name``, or None when the Office subsystem is not installed."""
    try:
        return importlib.import_module(name)
    except ModuleNotFoundError as exc:
        if exc.name in (_OFFICE_PACKAGE, name):
            return None
        raise


def check_office_options(value: object) -> None:
    """An ``OfficeExportOptions`` or none.

    The options module is imported only for a value other than none; where it does
    not exist no instance can, and the value is refused.
    """
    if value is None:
        return
    module = _office_module(_OFFICE_OPTIONS_MODULE)
    if module is None or type(value) is not module.OfficeExportOptions:
        raise kind_error(OFFICE_OPTIONS, value)


def check_office_import_options(value: object) -> None:
    """An ``OfficeImportOptions`` (its subclass ``OfficeExportOptions`` too) or none.

    Imported as for `check_office_options`: where the module does not exist, every
    value but none is refused.
    """
    if value is None:
        return
    module = _office_module(_OFFICE_OPTIONS_MODULE)
    if module is None or not isinstance(value, module.OfficeImportOptions):
        raise kind_error(OFFICE_IMPORT_OPTIONS, value)


def check_office_result(value: Any) -> Any:
    """``value`` when it is an ``OfficeExportResult``."""
    module = _office_module(_OFFICE_MODELS_MODULE)
    if module is None or not isinstance(value, module.OfficeExportResult):
        raise kind_error(OFFICE_RESULT, value)
    return value


def check_tabular_export(
    document: object,
    header_style: object,
    write_header: object,
    source_column_name: object,
    target_column_name: object,
    include_id: object,
    include_status: object,
    include_comment: object,
    include_target: object,
    column_order: object,
    resolve_placeholders: object,
) -> None:
    """The arguments of a CSV or XLSX export, in parameter order."""
    check_document(document)
    check_str(header_style)
    check_bool(write_header)
    check_str(source_column_name)
    check_str(target_column_name)
    check_bool(include_id)
    check_bool(include_status)
    check_bool(include_comment)
    check_bool(include_target)
    check_tuple(column_order)
    check_bool(resolve_placeholders)
