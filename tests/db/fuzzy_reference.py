"""The fuzzy statement read page by page, and the plain similarity() scan it must equal."""

from __future__ import annotations

from psycopg.rows import class_row

from movra.db._match import _as_real, _fuzzy_statement, _MatchCandidateRow

# Every candidate row as the statement returns it, best first: the score, then
# use count, time and id, all descending. A candidate shares a trigram with the
# query: the same on every plan, also at threshold 0.
_REFERENCE = """
SELECT
    tu.id::text AS id, tu.unit_key, tu.source_text, tu.target_text, tu.status,
    tu.previous_source, tu.next_source, tu.source_match_text, tu.placeholder_signature,
    similarity(tu.source_match_text, %(key)s)::float AS score, 'fuzzy'::text AS kind,
    tu.usage_count AS page_usage_count, tu.updated_at AS page_updated_at
FROM translation_units tu
WHERE tu.source_locale = %(source_locale)s
    AND tu.target_locale = %(target_locale)s
    AND tu.placeholder_signature = %(signature)s
    AND tu.target_text IS NOT NULL
    AND tu.source_match_text <> %(key)s
    AND similarity(tu.source_match_text, %(key)s) >= %(threshold)s::real
    AND similarity(tu.source_match_text, %(key)s) > 0
ORDER BY score DESC, page_usage_count DESC, page_updated_at DESC, tu.id DESC
"""


# Translated rows whose match key the fuzzy tier's key table lacks.
MISSING_KEYS = """
SELECT tu.unit_key, tu.source_match_text
FROM translation_units tu
WHERE tu.target_text IS NOT NULL
    AND NOT EXISTS (
        SELECT 1 FROM translation_match_keys k
        WHERE md5(k.match_key) = md5(tu.source_match_text)
            AND k.match_key = tu.source_match_text
            AND k.signature_digest = md5(tu.placeholder_signature)
            AND k.source_locale = tu.source_locale
            AND k.target_locale = tu.target_locale
    )
ORDER BY 1
"""


async def reference_rows(conn, key, source_locale, target_locale, threshold):
    """The fuzzy candidates of ``key`` by a scan of every stored row."""
    async with conn.cursor(row_factory=class_row(_MatchCandidateRow)) as cursor:
        await cursor.execute(
            _REFERENCE,
            {
                "key": key.text,
                "signature": key.signature,
                "source_locale": source_locale,
                "target_locale": target_locale,
                "threshold": _as_real(threshold),
            },
        )
        return await cursor.fetchall()


async def statement_pages(
    memory, conn, key, source_locale, target_locale, threshold, page_size, statement=None
):
    """Every page of the fuzzy statement (by default the text the match picks for
    ``key``), read by its keyset until a short page."""
    statement = statement or _fuzzy_statement(key)
    lead = (key.text, key.text, key.signature, source_locale, target_locale, float(threshold))
    after = (None, None, None, None)
    pages = []
    while True:
        rows = await memory._fetch_match_page(conn, statement, (*lead, *after, page_size))
        pages.append(rows)
        if len(rows) < page_size:
            return pages
        last = rows[-1]
        after = (last.score, last.page_usage_count, last.page_updated_at, last.id)
