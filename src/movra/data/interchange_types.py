"""Options and row type of the flat row view of a document."""

from __future__ import annotations

from movra.compat import StrEnum

__all__ = ["StringMode", "DictField", "DEFAULT_DICT_FIELDS", "TranslationRow"]


class StringMode(StrEnum):
    """How source and target cells hold their text."""

    SANITIZED = "sanitized"
    """Plain text, with inline markup kept out of the cells."""
    RAW = "raw"
    """Text with its inline tags written again as the markup of the format the
    document was read from."""


class DictField(StrEnum):
    """The cells a row can have."""

    SOURCE_LANGUAGE = "source_language"
    """The "source_language" cell, the ``source_language`` given to the row view."""
    TARGET_LANGUAGE = "target_language"
    """The "target_language" cell, the base language of the row's target locale, else of the
    requested target language."""
    SOURCE = "source"
    """The "source" cell, the unit's source text."""
    TARGET = "target"
    """The "target" cell, the row's translation, "" when there is none."""
    DOMAIN = "domain"
    """The "domain" cell, the ``domain`` given to the row view, else the unit's "domain" (or
    "property.domain") extension."""
    UNIT_ID = "unit_id"
    """The "unit_id" cell, the unit's key in the document."""
    SOURCE_LOCALE = "source_locale"
    """The "source_locale" cell, the document's source locale."""
    TARGET_LOCALE = "target_locale"
    """The "target_locale" cell, the locale of the row's target."""
    STATUS = "status"
    """The "status" cell, the value of the row's `TranslationStatus` (the target's,
    else the unit's)."""
    RESOURCE = "resource"
    """The "resource" cell, the unit's "resource" extension (the file or resource it
    came from)."""
    PROJECT = "project"
    """The "project" cell, the project named by the target's or unit's "project" extension or
    by the origin of one of its comments."""


DEFAULT_DICT_FIELDS: tuple[DictField, ...] = (
    DictField.SOURCE_LANGUAGE,
    DictField.TARGET_LANGUAGE,
    DictField.SOURCE,
    DictField.TARGET,
    DictField.DOMAIN,
)
"""The cells of a row when ``fields`` is not given, in this order."""

TranslationRow = dict[str, str]
