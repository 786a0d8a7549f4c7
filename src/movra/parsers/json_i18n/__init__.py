"""The JSON i18n key-file reader."""

from movra.parsers.json_i18n.extraction import JsonI18nExtractor

__all__ = ["JsonI18nExtractor"]
