"""The gettext PO and POT reader."""

from movra.parsers.po.extraction import PoExtractor

__all__ = ["PoExtractor"]
