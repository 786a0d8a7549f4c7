"""Fixtures shared with the PO tests."""

from tests.po.conftest import peers_python  # noqa: F401
