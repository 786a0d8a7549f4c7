"""TMX reader; import its modules directly (``movra.parsers.tmx.xml_utils`` and siblings)."""
