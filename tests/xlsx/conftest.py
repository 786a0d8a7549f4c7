"""Fixtures shared with the import pipeline tests."""

from tests.importers.conftest import displays

__all__ = ["displays"]
