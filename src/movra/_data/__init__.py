"""Constant locale data tables."""
