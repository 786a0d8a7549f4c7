"""Readers of every input format and the extraction framework they share."""
