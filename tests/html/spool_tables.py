"""The rows a rewrite's spool holds, read alike whether they are held or spilled."""

from __future__ import annotations

from typing import Any

from movra.exporters import html as writer


def spool_tables(spool: writer._HtmlExportSpool) -> dict[str, list[Any]]:
    """Mappings, block codes, image places, pending places and translations, in order."""
    connection = spool._connection
    if connection is not None:
        execute = connection.execute
        return {
            "mappings": execute(
                "SELECT ordinal, unit_id, kind, tag FROM mappings ORDER BY ordinal"
            ).fetchall(),
            "block_codes": execute(
                "SELECT block_ordinal, payload FROM block_codes ORDER BY 1"
            ).fetchall(),
            "images": execute("SELECT * FROM inline_image_ordinals ORDER BY 1, 2").fetchall(),
            "pending": [row[0] for row in execute("SELECT ordinal FROM pending ORDER BY 1")],
            "replacements": execute("SELECT * FROM replacements ORDER BY unit_id").fetchall(),
        }
    waiting = [row[0] for rows in spool._waiting.values() for row in rows]
    return {
        "mappings": sorted(spool._held_mappings, key=lambda row: row[0]),
        "block_codes": sorted(spool._held_codes.items(), key=lambda row: row[0]),
        "images": sorted(spool._held_images, key=lambda row: row[:2]),
        "pending": sorted(waiting),
        "replacements": sorted(
            (key, target, rendered, 0 if rendered is None else 1)
            for key, (target, rendered) in spool._replacements.items()
        ),
    }
