"""Options and row type of the flat row view of a document."""

from __future__ import annotations

from movra.compat import StrEnum

__all__ = ["StringMode", "DictField", "DEFAULT_DICT_FIELDS", "TranslationRow"]


class StringMode(StrEnum):
    """How source and target cells hold their text."""

    SANITIZED = "sanitized"
    RAW = "raw"


class DictField(StrEnum):
    """The cells a row can have."""

    SOURCE_LANGUAGE = "source_language"
    TARGET_LANGUAGE = "target_language"
    SOURCE = "source"
    TARGET = "target"
    DOMAIN = "domain"
    UNIT_ID = "unit_id"
    SOURCE_LOCALE = "source_locale"
    TARGET_LOCALE = "target_locale"
    STATUS = "status"
    RESOURCE = "resource"
    PROJECT = "project"


DEFAULT_DICT_FIELDS: tuple[DictField, ...] = (
    DictField.SOURCE_LANGUAGE,
    DictField.TARGET_LANGUAGE,
    DictField.SOURCE,
    DictField.TARGET,
    DictField.DOMAIN,
)

TranslationRow = dict[str, str]
