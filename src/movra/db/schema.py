"""The translation-memory schema, version 6, as SQL scripts.

Every script is a sequence of statements each ended by ";", with no ";"
anywhere else (not in a literal, not in a comment), so that a script can be cut
into single statements at every ";". Every permanent object is created
"IF NOT EXISTS"; the staging tables of the load are the exception.

A stored row is one translation pair: the deduplication key is the unit's
identity (``identity_hash``: the exact source, its neighbours, the PO context
and the plural form), the translation and the locale pair. Both hashes are
MD5 digests of length-prefixed parts, so no text can pass for two. The key
holds ``target_hash``, the MD5 of the translation, in place of the translation
itself: a btree entry of a long translation would pass the index row limit. A
null translation keeps a null hash, so untranslated rows never collide under
the key; the load merges them by unit key.

Indexes hold the digest of a placeholder signature, never the signature
itself: a source with hundreds of placeholders has a signature longer than a
btree entry may be.

The fuzzy tier searches ``translation_match_keys``, the distinct match keys of
translated rows per locale pair and signature, each with its trigram count:
a key of b trigrams can reach similarity t with a query of a trigrams only if
t·b <= a and t·a <= b, so its trigram indexes are cut into buckets of the count
and a query visits only the buckets in reach. The rows of a key are then read
from ``idx_tu_match_exact`` in page order. A key whose rows have gone (a
re-keyed or replaced row) stays until nothing needs it: it costs a lookup that
finds no row, never a result.
"""

from __future__ import annotations

import hashlib
import re

__all__ = [
    "CURRENT_VERSION",
    "CREATE_EXTENSIONS",
    "CREATE_META_TABLE",
    "SCHEMA_V2_PARTITIONED",
    "SCHEMA_V2_FLAT",
    "SCHEMA_V2_SHARED",
    "CREATE_TEMP_UNITS",
    "CREATE_TEMP_TAGS",
    "CREATE_TEMP_PARTS",
    "CREATE_TEMP_COMMENTS",
    "CREATE_TEMP_UNIT_MAP",
    "CREATE_TEMP_STORED",
    "MIGRATION_V2",
    "MIGRATION_V3",
    "MIGRATION_V4",
    "MIGRATION_V5",
    "MIGRATION_V6",
    "CREATE_PLACEHOLDER_INDEXES",
    "MATCH_KEY_BUCKETS",
    "MIGRATIONS",
    "schema_for_partitioning",
    "partition_name_for_locale",
    "context_hash_expression",
    "identity_hash_expression",
    "match_key_scope_expression",
    "match_key_bucket_condition",
]

CURRENT_VERSION = 6

# The version of the match-key rules (``PLACEHOLDER_INDEX_VERSION`` of matching):
# rows below it are stale, the bound of idx_tu_placeholder_reindex.
_INDEX_VERSION = 3


def _prefixed(expression: str) -> str:
    """A text expression as "<length>:<text>": parts in a row cannot run into each other."""
    return f"length({expression})::text || ':' || {expression}"


def _optional_prefixed(expression: str) -> str:
    """An optional text: "-" when absent, "+" and the length-prefixed text when present."""
    return f"COALESCE('+' || {_prefixed(expression)}, '-')"


def context_hash_expression(row: str = "") -> str:
    """The neighbour hash of the exact-match lookups, over the columns of ``row``.

    Case-insensitive, as the in-context tier compares neighbours.
    """
    at = f"{row}." if row else ""
    return (
        f"md5({_prefixed(f'lower({at}source_text)')} || {_prefixed(f'lower({at}previous_source)')}"
        f" || {_prefixed(f'lower({at}next_source)')})"
    )


def identity_hash_expression(row: str = "") -> str:
    """The identity of a stored unit, over the columns of ``row`` (a table alias or none).

    Exact source and neighbours, the PO context (absent is not empty) and the
    plural form: its variant and gettext index, from the unit's own entries or
    its plural's.
    """
    at = f"{row}." if row else ""
    extensions = f"{at}extensions"
    context = f"({extensions} ->> 'po_msgctxt')"
    index = (
        f"COALESCE({extensions} ->> 'gettext_index',"
        f" {extensions} -> '_movra_plural_extensions' ->> 'gettext_index')"
    )
    return (
        f"md5({_prefixed(f'{at}source_text')} || {_prefixed(f'{at}previous_source')}"
        f" || {_prefixed(f'{at}next_source')} || {_optional_prefixed(context)}"
        f" || {_prefixed(f'{at}plural_variant')} || {_optional_prefixed(index)})"
    )


_CONTEXT_HASH = context_hash_expression()
_IDENTITY_HASH = identity_hash_expression()

CREATE_EXTENSIONS = """
CREATE EXTENSION IF NOT EXISTS pg_trgm;
CREATE EXTENSION IF NOT EXISTS pgcrypto;
CREATE EXTENSION IF NOT EXISTS btree_gin;
"""

CREATE_META_TABLE = """
CREATE TABLE IF NOT EXISTS _movra_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
"""


# Columns 2 to 25 of translation_units, the same in both layouts.
_UNIT_COLUMNS = f"""
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL DEFAULT {_INDEX_VERSION},
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    previous_source TEXT NOT NULL DEFAULT '',
    next_source TEXT NOT NULL DEFAULT '',
    source_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text))) STORED,
    context_hash TEXT NOT NULL GENERATED ALWAYS AS ({_CONTEXT_HASH}) STORED,
    project TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    plural_variant TEXT NOT NULL DEFAULT '',
    plural_count INTEGER,
    plural_category TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{{}}',
    target_hash TEXT GENERATED ALWAYS AS (md5(target_text)) STORED,
    identity_hash TEXT NOT NULL GENERATED ALWAYS AS ({_IDENTITY_HASH}) STORED,"""

_DEDUP_CONSTRAINT = (
    "CONSTRAINT uq_translation_units_dedup"
    " UNIQUE (identity_hash, target_hash, source_locale, target_locale)"
)

SCHEMA_V2_PARTITIONED = f"""
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID NOT NULL DEFAULT gen_random_uuid(),{_UNIT_COLUMNS}
    CONSTRAINT pk_translation_units PRIMARY KEY (id, source_locale),
    {_DEDUP_CONSTRAINT}
) PARTITION BY LIST (source_locale);
CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;
"""

SCHEMA_V2_FLAT = f"""
CREATE TABLE IF NOT EXISTS translation_units (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),{_UNIT_COLUMNS}
    CONSTRAINT uq_translation_units_identity UNIQUE (id, source_locale),
    {_DEDUP_CONSTRAINT}
);
"""

# The exact tier and the rows of a fuzzy key, in the order of their pages.
_INDEX_MATCH_EXACT = """
CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (
        md5(source_match_text),
        md5(placeholder_signature),
        source_locale,
        target_locale,
        usage_count DESC,
        updated_at DESC,
        id DESC
    );"""

# Lower bounds of the trigram-count buckets of the match keys; the last is open.
# Each bucket has a trigram index of its own, led by the key's scope; the count
# itself is no index column: a range of it would have the index gather every key
# of the range before it reads a trigram. A key of a bucket that the query's
# count range only partly covers costs a heap visit before the count drops it,
# and the arms of a long query run side by side, bounded by the longest: the
# buckets are narrow where keys are many (a count of their own up to 14, four
# counts from 40 to 88).
MATCH_KEY_BUCKETS = (
    0, 4, 6, 8, 10, 12, 13, 14, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 72,
    76, 80, 84, 88, 94, 100, 108, 117, 146, 183,
)  # fmt: skip
# Those of version 5, whose indexes the migration to version 6 drops.
_MATCH_KEY_BUCKETS_V5 = (0, 5, 6, 8, 10, 12, 14, 16, 20, 24, 30, 38, 48, 60, 75, 94, 117, 146, 183)


def match_key_scope_expression(source_locale: str, target_locale: str, digest: str) -> str:
    """The digest of a key's locale pair and signature digest: the lead of its trigram indexes."""
    return f"md5({_prefixed(source_locale)} || {_prefixed(target_locale)} || {digest})"


def match_key_bucket_condition(low: int, high: int | None, column: str) -> str:
    """The trigram counts of one bucket, as its index predicate writes them."""
    condition = f"{column} >= {low}"
    return condition if high is None else f"{condition} AND {column} < {high}"


def _match_key_buckets() -> list[tuple[int, int | None]]:
    highs: list[int | None] = [*MATCH_KEY_BUCKETS[1:], None]
    return list(zip(MATCH_KEY_BUCKETS, highs, strict=True))


_MATCH_KEYS_TABLE = f"""
CREATE TABLE IF NOT EXISTS translation_match_keys (
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL,
    signature_digest TEXT NOT NULL,
    match_key TEXT NOT NULL,
    trigram_count INTEGER NOT NULL
        GENERATED ALWAYS AS (cardinality(show_trgm(match_key))) STORED,
    match_scope TEXT NOT NULL GENERATED ALWAYS AS (
        {match_key_scope_expression("source_locale", "target_locale", "signature_digest")}
    ) STORED
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_translation_match_keys
    ON translation_match_keys (md5(match_key), signature_digest, source_locale, target_locale);"""

_INDEX_MATCH_KEY_BUCKETS = "".join(
    f"""
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_{low:03d}
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE {match_key_bucket_condition(low, high, "trigram_count")};"""
    for low, high in _match_key_buckets()
)

# The match keys of the translated rows whose keys are current.
_FILL_MATCH_KEYS = f"""
INSERT INTO translation_match_keys (source_locale, target_locale, signature_digest, match_key)
SELECT DISTINCT source_locale, target_locale, md5(placeholder_signature), source_match_text
FROM translation_units
WHERE target_text IS NOT NULL AND placeholder_index_version >= {_INDEX_VERSION}
ON CONFLICT DO NOTHING;"""

_INDEX_MATCH_ICE = """
CREATE INDEX IF NOT EXISTS idx_tu_match_ice
    ON translation_units (
        md5(source_match_text),
        md5(source_match_text || '|' || lower(previous_source) || '|' || lower(next_source)),
        md5(placeholder_signature),
        source_locale,
        target_locale
    );"""

_INDEX_PLACEHOLDER_REINDEX = f"""
CREATE INDEX IF NOT EXISTS idx_tu_placeholder_reindex
    ON translation_units (placeholder_index_version, source_locale, id)
    WHERE placeholder_index_version < {_INDEX_VERSION};"""

_INDEX_PLACEHOLDER_REINDEX_V2 = """
CREATE INDEX IF NOT EXISTS idx_tu_placeholder_reindex
    ON translation_units (placeholder_index_version, source_locale, id)
    WHERE placeholder_index_version < 1;"""

_INDEX_ICE = """
CREATE INDEX IF NOT EXISTS idx_tu_ice ON translation_units (source_hash, context_hash);"""

_CHILD_KEY = (
    "FOREIGN KEY (unit_id, source_locale)"
    " REFERENCES translation_units (id, source_locale) ON DELETE CASCADE"
)

SCHEMA_V2_SHARED = f"""
CREATE INDEX IF NOT EXISTS idx_tu_source_trgm
    ON translation_units USING gin (source_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_source_hash ON translation_units (source_hash);{_INDEX_ICE}{_INDEX_MATCH_EXACT}{_INDEX_MATCH_ICE}{_INDEX_PLACEHOLDER_REINDEX}
CREATE INDEX IF NOT EXISTS idx_tu_locale ON translation_units (source_locale, target_locale);
CREATE INDEX IF NOT EXISTS idx_tu_project ON translation_units (project) WHERE project != '';
CREATE INDEX IF NOT EXISTS idx_tu_domain ON translation_units (domain) WHERE domain != '';
CREATE TABLE IF NOT EXISTS unit_tags (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL DEFAULT 0,
    tag_order INTEGER NOT NULL DEFAULT 0,
    attribute_data TEXT NOT NULL DEFAULT '',
    pair_id TEXT NOT NULL DEFAULT '',
    original_name TEXT NOT NULL DEFAULT '',
    original_text TEXT NOT NULL DEFAULT '',
    attributes JSONB NOT NULL DEFAULT '{{}}',
    is_source BOOLEAN NOT NULL,
    PRIMARY KEY (unit_id, source_locale, tag_id, is_source),
    {_CHILD_KEY}
);
CREATE TABLE IF NOT EXISTS segment_parts (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (unit_id, source_locale, is_source, position),
    {_CHILD_KEY}
);
CREATE TABLE IF NOT EXISTS unit_comments (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL DEFAULT '',
    context_key TEXT NOT NULL DEFAULT '',
    system TEXT NOT NULL DEFAULT '',
    project TEXT NOT NULL DEFAULT '',
    creator_id TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{{}}',
    {_CHILD_KEY}
);
CREATE INDEX IF NOT EXISTS idx_unit_tags_unit ON unit_tags (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_segment_parts_unit ON segment_parts (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_unit_comments_unit ON unit_comments (unit_id, source_locale);{_MATCH_KEYS_TABLE}{_INDEX_MATCH_KEY_BUCKETS}
"""

CREATE_TEMP_UNITS = """
CREATE TEMP TABLE tmp_movra_units (
    load_id UUID PRIMARY KEY,
    id UUID NOT NULL,
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL,
    status TEXT NOT NULL,
    previous_source TEXT NOT NULL,
    next_source TEXT NOT NULL,
    project TEXT NOT NULL,
    domain TEXT NOT NULL,
    usage_count INTEGER NOT NULL,
    plural_variant TEXT NOT NULL,
    plural_count INTEGER,
    plural_category TEXT NOT NULL,
    extensions JSONB NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_TAGS = """
CREATE TEMP TABLE tmp_movra_tags (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    tag_id TEXT NOT NULL,
    tag_type TEXT NOT NULL,
    position INTEGER NOT NULL,
    tag_order INTEGER NOT NULL,
    attribute_data TEXT NOT NULL,
    pair_id TEXT NOT NULL,
    original_name TEXT NOT NULL,
    original_text TEXT NOT NULL,
    attributes JSONB NOT NULL,
    is_source BOOLEAN NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_PARTS = """
CREATE TEMP TABLE tmp_movra_parts (
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_COMMENTS = """
CREATE TEMP TABLE tmp_movra_comments (
    ordinal BIGINT GENERATED ALWAYS AS IDENTITY,
    load_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    context TEXT NOT NULL,
    timestamp TEXT NOT NULL,
    context_key TEXT NOT NULL,
    system TEXT NOT NULL,
    project TEXT NOT NULL,
    creator_id TEXT NOT NULL,
    extensions JSONB NOT NULL
) ON COMMIT DROP;
"""

CREATE_TEMP_UNIT_MAP = """
CREATE TEMP TABLE tmp_movra_unit_map (
    load_id UUID PRIMARY KEY,
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL
) ON COMMIT DROP;
"""

# What an earlier load had stored in a row that this load writes more than once:
# the use count, recorded when this load first meets the row, so that a later
# unit of the load counts from it as the first did, whatever the batching. Kept
# for the whole load.
CREATE_TEMP_STORED = """
CREATE TEMP TABLE tmp_movra_stored (
    id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    usage_count INTEGER NOT NULL,
    PRIMARY KEY (id, source_locale)
) ON COMMIT DROP;
"""

MIGRATION_V2 = f"""
-- Rows stored before version 2 get placeholder_index_version 0, as do rows that older
-- clients still insert without naming the column: the re-index finds them all.
ALTER TABLE translation_units
    ADD COLUMN IF NOT EXISTS source_match_text TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_signature TEXT NOT NULL DEFAULT '',
    ADD COLUMN IF NOT EXISTS placeholder_index_version SMALLINT NOT NULL DEFAULT 0;{_INDEX_PLACEHOLDER_REINDEX_V2}
ALTER TABLE translation_units
    ADD COLUMN IF NOT EXISTS target_hash TEXT GENERATED ALWAYS AS (md5(target_text)) STORED;
ALTER TABLE translation_units
    DROP CONSTRAINT IF EXISTS uq_translation_units_dedup,
    ADD CONSTRAINT uq_translation_units_dedup
        UNIQUE (source_hash, target_hash, source_locale, target_locale, context_hash);
"""

# Version 3: the identity of a row, the unambiguous neighbour hash, the digests of
# placeholder signatures in the match indexes (set-up builds them again) and the
# re-index bound of the new match keys. Rows that version 2 had merged stay merged:
# every stored row keeps its place, and is re-keyed by the new rules.
MIGRATION_V3 = f"""
DROP INDEX IF EXISTS idx_tu_match_exact;
DROP INDEX IF EXISTS idx_tu_match_ice;
DROP INDEX IF EXISTS idx_tu_placeholder_reindex;
ALTER TABLE translation_units
    DROP CONSTRAINT IF EXISTS uq_translation_units_dedup,
    DROP COLUMN IF EXISTS context_hash,
    ADD COLUMN context_hash TEXT NOT NULL GENERATED ALWAYS AS ({_CONTEXT_HASH}) STORED,
    ADD COLUMN IF NOT EXISTS identity_hash TEXT NOT NULL
        GENERATED ALWAYS AS ({_IDENTITY_HASH}) STORED,
    ADD {_DEDUP_CONSTRAINT};{_INDEX_ICE}{_INDEX_PLACEHOLDER_REINDEX}
"""

# Version 4: the distinct match keys of the fuzzy tier, filled from the rows whose keys
# are current (the re-index adds the others), and the row index of the exact tier in
# page order. Set-up builds the indexes after the re-index. The trigram index over
# every row goes.
MIGRATION_V4 = f"""
DROP INDEX IF EXISTS idx_tu_match_source_trgm;
DROP INDEX IF EXISTS idx_tu_match_exact;{_MATCH_KEYS_TABLE}{_FILL_MATCH_KEYS}
"""

# Version 5: match keys that hold inline tags and Python named directives as tokens.
# Every stored row is re-keyed by the re-index after the migration, which adds the
# new keys; the keys that may change (those with markup or a percent sign) go now.
MIGRATION_V5 = f"""
DROP INDEX IF EXISTS idx_tu_placeholder_reindex;{_INDEX_PLACEHOLDER_REINDEX}
DELETE FROM translation_match_keys
WHERE strpos(match_key, '<') > 0 OR strpos(match_key, '%') > 0 OR strpos(match_key, '&') > 0;
"""

# Version 6: narrower trigram-count buckets. Their indexes are built by set-up; the
# old ones go, since a name may stay with other bounds.
MIGRATION_V6 = (
    "".join(f"\nDROP INDEX IF EXISTS idx_tmk_trgm_{low:03d};" for low in _MATCH_KEY_BUCKETS_V5)
    + "\n"
)

CREATE_PLACEHOLDER_INDEXES = f"{_INDEX_MATCH_EXACT}{_INDEX_MATCH_ICE}{_INDEX_MATCH_KEY_BUCKETS}\n"

MIGRATIONS: dict[int, str] = {
    2: MIGRATION_V2,
    3: MIGRATION_V3,
    4: MIGRATION_V4,
    5: MIGRATION_V5,
    6: MIGRATION_V6,
}

_PARTITION_SAFE_RE = re.compile(r"[^a-z0-9_]+")


def schema_for_partitioning(partitioned: bool) -> str:
    """The creation script of the current schema version in one layout."""
    if partitioned.__class__ is not bool:
        raise TypeError(f"partitioned must be bool, not {type(partitioned).__name__}")
    return (SCHEMA_V2_PARTITIONED if partitioned else SCHEMA_V2_FLAT) + SCHEMA_V2_SHARED


def partition_name_for_locale(source_locale: str) -> str:
    """The table name of a source locale's list partition: at most 48 safe characters.

    The digest of the locale as given keeps apart locales that differ only in
    letter case or punctuation.
    """
    if not isinstance(source_locale, str):
        raise TypeError(f"source_locale must be str, not {type(source_locale).__name__}")
    safe = _PARTITION_SAFE_RE.sub("_", source_locale.lower()).strip("_")
    safe = safe[:36] if safe else "empty"
    digest = hashlib.md5(source_locale.encode("utf-8"), usedforsecurity=False).hexdigest()
    return f"tu_{safe}_{digest[:8]}"
