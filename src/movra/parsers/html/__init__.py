"""The HTML page reader."""

from movra.parsers.html.extraction import HtmlExtractor

__all__ = ["HtmlExtractor"]
