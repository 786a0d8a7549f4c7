"""Parameterised statements of the translation memory: match pages, batch merge, read-back.

Parameters are "%s" markers bound by position; "%%" is one literal "%". Result
columns are named, since callers build their row records by column name.
"""

from __future__ import annotations

from movra.db.schema import (
    MATCH_KEY_BUCKETS,
    identity_hash_expression,
    match_key_bucket_condition,
    match_key_scope_expression,
)

__all__ = [
    "ICE_MATCH_QUERY",
    "MATCH_QUERY",
    "FUZZY_MATCH_QUERY",
    "FUZZY_MATCH_PARALLEL_QUERY",
    "DELETE_STAGED_IDENTITY_DUPLICATES_QUERY",
    "RECORD_STORED_QUERY",
    "UPSERT_UNITS_QUERY",
    "INSERT_MATCH_KEYS_QUERY",
    "FLUSH_MATCH_KEY_INDEXES_QUERY",
    "UPDATE_EXISTING_UNTRANSLATED_QUERY",
    "MAP_EXISTING_UNTRANSLATED_QUERY",
    "DELETE_MAPPED_STAGED_UNITS_QUERY",
    "MAP_LOADED_UNITS_QUERY",
    "DELETE_MAPPED_TAGS_QUERY",
    "DELETE_MAPPED_PARTS_QUERY",
    "DELETE_MAPPED_COMMENTS_QUERY",
    "INSERT_TAGS_QUERY",
    "INSERT_PARTS_QUERY",
    "INSERT_COMMENTS_QUERY",
    "COUNT_MAPPED_UNITS_QUERY",
    "FETCH_UNIT_BY_KEY_QUERY",
    "FETCH_UNITS_QUERY",
    "FETCH_UNITS_BY_SOURCE_QUERY",
    "FETCH_UNITS_BY_SOURCE_TARGETS_QUERY",
    "FETCH_TAGS_FOR_UNITS_QUERY",
    "FETCH_PARTS_FOR_UNITS_QUERY",
    "FETCH_COMMENTS_FOR_UNITS_QUERY",
    "FETCH_TAG_SIGNATURES_QUERY",
]

_CANDIDATE_COLUMNS = """
        tu.id::text AS id,
        tu.unit_key,
        tu.source_text,
        tu.target_text,
        tu.status,
        tu.previous_source,
        tu.next_source,
        tu.source_match_text,
        tu.placeholder_signature,"""

# The page order is the row's own id, not its text: the index order reads the page.
_PAGE_COLUMNS = """
        tu.usage_count AS page_usage_count,
        tu.updated_at AS page_updated_at,
        tu.id AS page_id"""

_MATCH_COLUMNS = """
    c.id,
    c.unit_key,
    c.source_text,
    c.target_text,
    c.status,
    c.previous_source,
    c.next_source,
    c.source_match_text,
    c.placeholder_signature,
    c.score,
    c.kind,
    c.page_usage_count,
    c.page_updated_at"""

_INPUT_KEY = """
        %s::text AS source_match_text,
        md5(%s::text) AS source_match_hash,
        %s::text AS placeholder_signature,
        %s::text AS source_locale,
        %s::text AS target_locale,"""

_INPUT_PAGE = """
        %s::integer AS after_usage_count,
        %s::timestamptz AS after_updated_at,
        %s::uuid AS after_id,
        %s::integer AS page_size"""

_SAME_KEY = """
        md5(tu.source_match_text) = p.source_match_hash
        AND tu.source_match_text = p.source_match_text"""

_SAME_LOCALES = """
        AND md5(tu.placeholder_signature) = md5(p.placeholder_signature)
        AND tu.placeholder_signature = p.placeholder_signature
        AND tu.source_locale = p.source_locale
        AND tu.target_locale = p.target_locale
        AND tu.target_text IS NOT NULL"""

# The parameter CTEs are inlined (NOT MATERIALIZED), so that the planner sees the
# bound values: custom plans prune partitions at planning and pick the index
# whose key the values fill; generic plans prune at executor start-up.
_EXACT_PAGE = f"""
SELECT{_MATCH_COLUMNS}
FROM candidates c
CROSS JOIN {{row}} p
WHERE p.after_id IS NULL
    OR (c.page_usage_count, c.page_updated_at, c.page_id)
        < (p.after_usage_count, p.after_updated_at, p.after_id)
ORDER BY c.page_usage_count DESC, c.page_updated_at DESC, c.page_id DESC
LIMIT (SELECT page_size FROM input);
"""

ICE_MATCH_QUERY = f"""
WITH input AS NOT MATERIALIZED (
    SELECT{_INPUT_KEY}
        %s::text AS previous_source,
        %s::text AS next_source,{_INPUT_PAGE}
),
params AS NOT MATERIALIZED (
    SELECT
        input.*,
        md5(
            input.source_match_text || '|' || lower(input.previous_source)
            || '|' || lower(input.next_source)
        ) AS match_context_hash
    FROM input
),
candidates AS (
    SELECT{_CANDIDATE_COLUMNS}
        1.0::float AS score,
        'ice'::text AS kind,{_PAGE_COLUMNS}
    FROM translation_units tu
    JOIN params p ON{_SAME_KEY}
        AND md5(
            tu.source_match_text || '|' || lower(tu.previous_source)
            || '|' || lower(tu.next_source)
        ) = p.match_context_hash
        AND lower(tu.previous_source) = lower(p.previous_source)
        AND lower(tu.next_source) = lower(p.next_source){_SAME_LOCALES}
){_EXACT_PAGE.format(row="params")}"""

MATCH_QUERY = f"""
WITH input AS NOT MATERIALIZED (
    SELECT{_INPUT_KEY}
        %s::text AS previous_source,
        %s::text AS next_source,
        %s::boolean AS exclude_context,{_INPUT_PAGE}
),
candidates AS (
    SELECT{_CANDIDATE_COLUMNS}
        1.0::float AS score,
        'exact'::text AS kind,{_PAGE_COLUMNS}
    FROM translation_units tu
    JOIN input p ON{_SAME_KEY}{_SAME_LOCALES}
        AND (
            NOT p.exclude_context
            OR lower(tu.previous_source) <> lower(p.previous_source)
            OR lower(tu.next_source) <> lower(p.next_source)
        )
){_EXACT_PAGE.format(row="input")}"""


# Words of one letter that no match key is expected to hold (Egyptian hieroglyphs),
# each two trigrams of its own: "  x" and " x ".
TRIGRAM_PAD_WORDS = 1071
_TRIGRAM_PAD = "".join(" " + chr(0x13000 + index) for index in range(TRIGRAM_PAD_WORDS))


def _pad_words(low: int) -> str:
    """The pad words of a bucket's query: as many as keep every key that reaches the
    threshold above the trigram setting T (``pad_threshold``).

    A key of b trigrams sharing c of the query's n reaches t only if
    c·(1 + t) >= t·(n + b). With d pad trigrams (and any others the key happens to
    share) its similarity to the padded query is at least c / (n + d + b - c), which
    is at least T whenever (n + b)·(t - T) / (1 + t) >= T·d. The keys of the bucket
    that can reach t have b >= the larger of its lower bound and low_count, where the
    left side is least: d is the largest even count that bound allows. Both the
    index's count test (shared / query trigrams) and its recheck (the similarity to
    the padded query) then keep every such key. Under a setting at or above the
    threshold there are no pad words.
    """
    return f"""CASE WHEN p.pad_threshold > 0 AND p.pad_threshold < p.bound_threshold
        THEN least({TRIGRAM_PAD_WORDS}, floor(
            (p.query_count + greatest({low}, p.low_count))
                * (p.bound_threshold - p.pad_threshold)
                / (2 * p.pad_threshold * (1 + p.bound_threshold))
        ))::integer ELSE 0 END"""


def _match_key_arm(low: int, high: int | None) -> str:
    """The keys of one trigram-count bucket that may reach the threshold.

    The bucket's own condition is its index predicate; a bucket out of the
    query's reach is skipped as a whole by a filter on the parameters alone.
    The count bounds are tested on the keys found ("+ 0" keeps them out of any
    index condition). The index is searched with the query and the bucket's pad
    words (``_pad_words``), so that its count test holds the bucket's own bound.
    """
    reach = (
        f"p.low_count < {high} AND p.high_count >= {low}"
        if high is not None
        else (f"p.high_count >= {low}")
    )
    return f"""
    SELECT k.source_locale, k.target_locale, k.signature_digest, k.match_key
    FROM translation_match_keys k
    JOIN params p ON
        k.match_scope = p.match_scope
        AND {match_key_bucket_condition(low, high, "k.trigram_count")}
        AND k.trigram_count + 0 BETWEEN p.low_count AND p.high_count
        AND k.match_key %% (
            p.source_match_text || left(p.trigram_pad, 2 * {_pad_words(low)})
        )
    WHERE {reach}"""


_MATCH_KEY_ARMS = "\n    UNION ALL".join(
    _match_key_arm(low, high)
    for low, high in zip(MATCH_KEY_BUCKETS, (*MATCH_KEY_BUCKETS[1:], None), strict=True)
)

# A key of b trigrams reaches similarity t with the query's n only if
# t·n <= b <= n/t; the bounds give way by 1e-6 so that the rounding of the
# single-precision similarity never cuts a true candidate. The trigram setting
# is read back as text of six digits, up to 5e-6 below its value: the pad bound
# takes it 1e-5 higher, so that a key it keeps passes the setting itself.
_TRIGRAM_BOUNDS = f"""
        ceil(input.threshold::float8 * (1 - 1e-6) * cardinality(show_trgm(input.source_match_text)))
            ::integer AS low_count,
        CASE WHEN input.threshold > 0 THEN least(
            floor(cardinality(show_trgm(input.source_match_text))
                / (input.threshold::float8 * (1 - 1e-6))),
            2147483647
        )::integer ELSE 2147483647 END AS high_count,
        cardinality(show_trgm(input.source_match_text)) AS query_count,
        input.threshold::float8 * (1 - 1e-6) AS bound_threshold,
        current_setting('pg_trgm.similarity_threshold')::float8 * (1 + 1e-5) AS pad_threshold,
        '{_TRIGRAM_PAD}'::text AS trigram_pad"""

# Each key that passes is scored once (the materialized scores keep the tests on
# the score from being pushed into every arm, where each would score again); its
# rows come from idx_tu_match_exact in page order, at most a page of them. A candidate shares at least one trigram
# with the query (a similarity above 0), whatever the plan and the threshold.
FUZZY_MATCH_QUERY = f"""
WITH input AS NOT MATERIALIZED (
    SELECT{_INPUT_KEY}
        %s::real AS threshold,
        %s::float AS after_score,{_INPUT_PAGE}
),
params AS NOT MATERIALIZED (
    SELECT
        input.*,
        md5(input.placeholder_signature) AS signature_digest,
        {
    match_key_scope_expression(
        "input.source_locale", "input.target_locale", "md5(input.placeholder_signature)"
    )
} AS match_scope,{_TRIGRAM_BOUNDS}
    FROM input
),
reached AS ({_MATCH_KEY_ARMS}
),
scored AS MATERIALIZED (
    SELECT r.match_key, similarity(r.match_key, p.source_match_text)::float AS score
    FROM reached r
    CROSS JOIN params p
    WHERE r.source_locale = p.source_locale
        AND r.target_locale = p.target_locale
        AND r.signature_digest = p.signature_digest
        AND NOT (md5(r.match_key) = p.source_match_hash AND r.match_key = p.source_match_text)
),
keys AS (
    SELECT s.match_key, s.score
    FROM scored s
    CROSS JOIN params p
    WHERE s.score >= p.threshold
        AND s.score > 0
        AND (p.after_id IS NULL OR s.score <= p.after_score)
    ORDER BY s.score DESC
),
candidates AS (
    SELECT
        tu.id::text AS id,
        tu.unit_key,
        tu.source_text,
        tu.target_text,
        tu.status,
        tu.previous_source,
        tu.next_source,
        tu.source_match_text,
        tu.placeholder_signature,
        k.score,
        'fuzzy'::text AS kind,
        tu.usage_count AS page_usage_count,
        tu.updated_at AS page_updated_at
    FROM keys k
    CROSS JOIN params p
    CROSS JOIN LATERAL (
        SELECT row.*
        FROM translation_units row
        WHERE md5(row.source_match_text) = md5(k.match_key)
            AND row.source_match_text = k.match_key
            AND md5(row.placeholder_signature) = p.signature_digest
            AND row.placeholder_signature = p.placeholder_signature
            AND row.source_locale = p.source_locale
            AND row.target_locale = p.target_locale
            AND row.target_text IS NOT NULL
            AND (
                p.after_id IS NULL
                OR (k.score, row.usage_count, row.updated_at, row.id)
                    < (p.after_score, p.after_usage_count, p.after_updated_at, p.after_id)
            )
        ORDER BY row.usage_count DESC, row.updated_at DESC, row.id DESC
        LIMIT p.page_size
    ) tu
)
SELECT{_MATCH_COLUMNS}
FROM candidates c
ORDER BY c.score DESC, c.page_usage_count DESC, c.page_updated_at DESC, c.id::uuid DESC
LIMIT (SELECT page_size FROM input);
"""

# The same statement under a text of its own, so that a connection keeps a plan of
# each: the match plans this one with parallel workers, for queries long enough
# to pay their start-up.
FUZZY_MATCH_PARALLEL_QUERY = "-- with parallel workers" + FUZZY_MATCH_QUERY

_STAGED_IDENTITY = identity_hash_expression("staged")

# The entries that the row mechanism itself keeps in extensions: a re-load
# replaces them (absent means absent), the caller's own entries merge.
_RESERVED_EXTENSIONS = (
    "ARRAY['_movra_meta', '_movra_plural_extensions', '_movra_plural_present',"
    " '_movra_previous_context', '_movra_next_context', '_movra_tag_original_text_presence',"
    " '_movra_tag_ids']"
)


def _stored_before(stored: str, value: str) -> str:
    """``value`` over what an earlier load had left in the row (``before``, recorded by
    RECORD_STORED_QUERY); null when the row is new in this load."""
    return (
        f"(SELECT {value} FROM tmp_movra_stored before"
        f" WHERE before.id = {stored}.id AND before.source_locale = {stored}.source_locale)"
    )


def _merged_extensions(stored: str, loaded: str) -> str:
    """A row's new extensions: the stored caller entries under the loaded ones.

    When this load wrote the row already, the stored caller entries are those
    of an earlier load and of the earlier units of this one: a union in load
    order, each later unit's entries winning. Reserved entries are the loaded
    unit's alone.
    """
    return f"({stored}.extensions - {_RESERVED_EXTENSIONS}::text[]) || {loaded}.extensions"


def _one_more_use(stored_count: str, loaded: str) -> str:
    return f"LEAST(GREATEST({stored_count}, {loaded}.usage_count), 2147483646) + 1"


def _merged_usage(stored: str, loaded: str) -> str:
    """One more use than the row or the unit counts, stopping at the column's largest value;
    a row this load wrote already counts from what an earlier load had stored, or takes the
    later unit's count when the row is new."""
    return (
        f"CASE WHEN {stored}.xmin = pg_current_xact_id()::xid"
        f" THEN COALESCE({_stored_before(stored, _one_more_use('before.usage_count', loaded))},"
        f" {loaded}.usage_count)"
        f" ELSE {_one_more_use(f'{stored}.usage_count', loaded)} END"
    )


_SAME_UNTRANSLATED_UNIT = f"""
    staged.target_text IS NULL
    AND target.identity_hash = {_STAGED_IDENTITY}
    AND target.target_hash IS NULL
    AND target.source_locale = staged.source_locale
    AND target.target_locale = staged.target_locale
    AND target.unit_key = staged.unit_key"""

# Runs before the upsert and the untranslated update: the use count of every row
# that the batch meets and that this load has not written yet.
_STORED_COLUMNS = """
SELECT target.id, target.source_locale, target.usage_count
FROM tmp_movra_units staged"""

RECORD_STORED_QUERY = f"""
INSERT INTO tmp_movra_stored (id, source_locale, usage_count){_STORED_COLUMNS}
JOIN translation_units target ON
    target.identity_hash = {_STAGED_IDENTITY}
    AND target.target_hash = md5(staged.target_text)
    AND target.source_locale = staged.source_locale
    AND target.target_locale = staged.target_locale
WHERE staged.target_text IS NOT NULL
    AND target.xmin <> pg_current_xact_id()::xid
UNION ALL{_STORED_COLUMNS}
JOIN translation_units target ON{_SAME_UNTRANSLATED_UNIT}
WHERE target.xmin <> pg_current_xact_id()::xid
ON CONFLICT DO NOTHING;
"""

# Runs before the merge. Staged units that meet another of the batch in one
# stored identity would make the upsert (or the child inserts of untranslated
# units) touch one row twice: the last in batch order stays, as the last in
# load order wins across batches. The staging table is emptied and filled by
# one COPY per batch, so its physical order is batch order. Translated units
# meet under the columns of uq_translation_units_dedup, untranslated ones under
# the unit key as well, as the untranslated update matches them.
DELETE_STAGED_IDENTITY_DUPLICATES_QUERY = f"""
DELETE FROM tmp_movra_units staged
USING (
    SELECT
        ranked_row.ctid AS row_ctid,
        row_number() OVER (
            PARTITION BY
                ranked_row.source_locale,
                ranked_row.target_locale,
                {identity_hash_expression("ranked_row")},
                ranked_row.target_text IS NULL,
                md5(ranked_row.target_text),
                CASE WHEN ranked_row.target_text IS NULL THEN ranked_row.unit_key END
            ORDER BY ranked_row.ctid DESC
        ) AS rank
    FROM tmp_movra_units ranked_row
) ranked
WHERE staged.ctid = ranked.row_ctid
    AND ranked.rank > 1;
"""

_MAP_CONFLICT = """
ON CONFLICT (load_id) DO UPDATE SET
    unit_id = EXCLUDED.unit_id,
    source_locale = EXCLUDED.source_locale;
"""

_UNIT_INSERT_COLUMNS = """
    id,
    unit_key,
    source_text,
    source_match_text,
    placeholder_signature,
    placeholder_index_version,
    target_text,
    source_locale,
    target_locale,
    status,
    previous_source,
    next_source,
    project,
    domain,
    usage_count,
    plural_variant,
    plural_count,
    plural_category,
    extensions"""

UPSERT_UNITS_QUERY = f"""
INSERT INTO translation_units ({_UNIT_INSERT_COLUMNS}
)
SELECT{_UNIT_INSERT_COLUMNS}
FROM tmp_movra_units
ON CONFLICT ON CONSTRAINT uq_translation_units_dedup DO UPDATE SET
    unit_key = EXCLUDED.unit_key,
    source_text = EXCLUDED.source_text,
    source_match_text = EXCLUDED.source_match_text,
    placeholder_signature = EXCLUDED.placeholder_signature,
    placeholder_index_version = EXCLUDED.placeholder_index_version,
    target_text = EXCLUDED.target_text,
    status = EXCLUDED.status,
    previous_source = EXCLUDED.previous_source,
    next_source = EXCLUDED.next_source,
    project = EXCLUDED.project,
    domain = EXCLUDED.domain,
    usage_count = {_merged_usage("translation_units", "EXCLUDED")},
    updated_at = now(),
    plural_variant = EXCLUDED.plural_variant,
    plural_count = EXCLUDED.plural_count,
    plural_category = EXCLUDED.plural_category,
    extensions = {_merged_extensions("translation_units", "EXCLUDED")};
"""

# After the upsert: the match keys of the batch's translated units that the fuzzy
# tier does not know yet.
INSERT_MATCH_KEYS_QUERY = """
INSERT INTO translation_match_keys (source_locale, target_locale, signature_digest, match_key)
SELECT DISTINCT
    staged.source_locale,
    staged.target_locale,
    md5(staged.placeholder_signature),
    staged.source_match_text
FROM tmp_movra_units staged
WHERE staged.target_text IS NOT NULL
ON CONFLICT DO NOTHING;
"""

# The trigram indexes of the match keys take new keys into a pending list, which
# every fuzzy statement reads whole (up to 4 MB an index by default, and all of a
# small bucket's keys until it grows past that): a load or re-index that added keys
# moves them into the indexes proper. Indexes that the role does not own are left
# to autovacuum, which does the same.
FLUSH_MATCH_KEY_INDEXES_QUERY = """
SELECT count(gin_clean_pending_list(index.indexrelid))
FROM pg_index index
JOIN pg_class class ON class.oid = index.indexrelid
JOIN pg_am method ON method.oid = class.relam
WHERE index.indrelid = 'translation_match_keys'::regclass
    AND method.amname = 'gin'
    AND pg_has_role(class.relowner, 'USAGE');
"""

UPDATE_EXISTING_UNTRANSLATED_QUERY = f"""
UPDATE translation_units target SET
    status = staged.status,
    source_match_text = staged.source_match_text,
    placeholder_signature = staged.placeholder_signature,
    placeholder_index_version = staged.placeholder_index_version,
    previous_source = staged.previous_source,
    next_source = staged.next_source,
    project = staged.project,
    domain = staged.domain,
    plural_variant = staged.plural_variant,
    plural_count = staged.plural_count,
    plural_category = staged.plural_category,
    usage_count = {_merged_usage("target", "staged")},
    updated_at = now(),
    extensions = {_merged_extensions("target", "staged")}
FROM tmp_movra_units staged
WHERE{_SAME_UNTRANSLATED_UNIT};
"""

MAP_EXISTING_UNTRANSLATED_QUERY = f"""
INSERT INTO tmp_movra_unit_map (load_id, unit_id, source_locale)
SELECT DISTINCT ON (staged.load_id)
    staged.load_id,
    target.id,
    target.source_locale
FROM tmp_movra_units staged
JOIN translation_units target ON{_SAME_UNTRANSLATED_UNIT}
ORDER BY staged.load_id, target.updated_at DESC{_MAP_CONFLICT}"""

DELETE_MAPPED_STAGED_UNITS_QUERY = """
DELETE FROM tmp_movra_units staged
USING tmp_movra_unit_map map
WHERE staged.load_id = map.load_id;
"""

# After the upsert every staged unit has its row: an untranslated one the row it
# inserted, under its own id (untranslated rows never conflict), a translated one
# the row of its identity, at most one by uq_translation_units_dedup. Both are
# index lookups of one row, whatever the statistics say.
MAP_LOADED_UNITS_QUERY = f"""
INSERT INTO tmp_movra_unit_map (load_id, unit_id, source_locale)
SELECT staged.load_id, tu.id, tu.source_locale
FROM tmp_movra_units staged
JOIN translation_units tu ON
    tu.id = staged.id
    AND tu.source_locale = staged.source_locale
WHERE staged.target_text IS NULL
UNION ALL
SELECT staged.load_id, tu.id, tu.source_locale
FROM tmp_movra_units staged
JOIN translation_units tu ON
    tu.identity_hash = {_STAGED_IDENTITY}
    AND tu.target_hash = md5(staged.target_text)
    AND tu.source_locale = staged.source_locale
    AND tu.target_locale = staged.target_locale
WHERE staged.target_text IS NOT NULL{_MAP_CONFLICT}"""


def _delete_mapped(table: str, condition: str = "") -> str:
    return f"""
DELETE FROM {table} target
USING tmp_movra_unit_map map
WHERE target.unit_id = map.unit_id
    AND target.source_locale = map.source_locale{condition};
"""


DELETE_MAPPED_TAGS_QUERY = _delete_mapped("unit_tags")
DELETE_MAPPED_PARTS_QUERY = _delete_mapped("segment_parts")
# The notes of a row that this load wrote already stay: those of its earlier units.
DELETE_MAPPED_COMMENTS_QUERY = _delete_mapped(
    "unit_comments", "\n    AND target.xmin <> pg_current_xact_id()::xid"
)

INSERT_TAGS_QUERY = """
INSERT INTO unit_tags (
    unit_id, source_locale, tag_id, tag_type, position, tag_order, attribute_data,
    pair_id, original_name, original_text, attributes, is_source
)
SELECT
    map.unit_id,
    tag.source_locale,
    tag.tag_id,
    tag.tag_type,
    tag.position,
    tag.tag_order,
    tag.attribute_data,
    tag.pair_id,
    tag.original_name,
    tag.original_text,
    tag.attributes,
    tag.is_source
FROM tmp_movra_tags tag
JOIN tmp_movra_unit_map map ON map.load_id = tag.load_id
ON CONFLICT (unit_id, source_locale, tag_id, is_source) DO UPDATE SET
    tag_type = EXCLUDED.tag_type,
    position = EXCLUDED.position,
    tag_order = EXCLUDED.tag_order,
    attribute_data = EXCLUDED.attribute_data,
    pair_id = EXCLUDED.pair_id,
    original_name = EXCLUDED.original_name,
    original_text = EXCLUDED.original_text,
    attributes = EXCLUDED.attributes;
"""

INSERT_PARTS_QUERY = """
INSERT INTO segment_parts (unit_id, source_locale, is_source, position, part_type, value)
SELECT
    map.unit_id,
    part.source_locale,
    part.is_source,
    part.position,
    part.part_type,
    part.value
FROM tmp_movra_parts part
JOIN tmp_movra_unit_map map ON map.load_id = part.load_id
ON CONFLICT (unit_id, source_locale, is_source, position) DO UPDATE SET
    part_type = EXCLUDED.part_type,
    value = EXCLUDED.value;
"""

# A comment's id leads with its staging position in the load, so that the
# comments of a unit read back ("ORDER BY unit_id, id") in the order they were
# loaded; the rest of the id is random. A note that the unit's row holds already
# (from an earlier unit of this load: the others were deleted) is not added again.
INSERT_COMMENTS_QUERY = """
INSERT INTO unit_comments (
    id, unit_id, source_locale, context, timestamp, context_key, system, project, creator_id,
    extensions
)
SELECT
    (
        substr(lpad(to_hex(comment.ordinal), 12, '0'), 1, 8) || '-'
        || substr(lpad(to_hex(comment.ordinal), 12, '0'), 9, 4)
        || substr(gen_random_uuid()::text, 14)
    )::uuid,
    map.unit_id,
    comment.source_locale,
    comment.context,
    comment.timestamp,
    comment.context_key,
    comment.system,
    comment.project,
    comment.creator_id,
    comment.extensions
FROM tmp_movra_comments comment
JOIN tmp_movra_unit_map map ON map.load_id = comment.load_id
WHERE NOT EXISTS (
    SELECT 1
    FROM unit_comments kept
    WHERE kept.unit_id = map.unit_id
        AND kept.source_locale = map.source_locale
        AND kept.context = comment.context
        AND kept.timestamp = comment.timestamp
        AND kept.context_key = comment.context_key
        AND kept.system = comment.system
        AND kept.project = comment.project
        AND kept.creator_id = comment.creator_id
        AND kept.extensions = comment.extensions
);
"""

COUNT_MAPPED_UNITS_QUERY = "SELECT count(*)::int FROM tmp_movra_unit_map;"

_UNIT_COLUMNS = """
    id::text AS id,
    unit_key,
    source_text,
    target_text,
    source_locale,
    target_locale,
    status,
    previous_source,
    next_source,
    usage_count,
    plural_variant,
    plural_count,
    plural_category,
    extensions,
    project,
    domain"""

_BY_SOURCE_ORDER = """
ORDER BY
    unit_key,
    source_text,
    previous_source,
    next_source,
    target_locale,
    target_text NULLS FIRST,
    id;
"""

FETCH_UNIT_BY_KEY_QUERY = f"""
SELECT{_UNIT_COLUMNS}
FROM translation_units
WHERE unit_key = %s
    AND (%s::text = '' OR source_locale = %s::text)
    AND (%s::text = '' OR target_locale = %s::text)
ORDER BY updated_at DESC
LIMIT 1;
"""

# Rows of one key come oldest first, so that a reader keeping the last one
# keeps the newest.
FETCH_UNITS_QUERY = f"""
SELECT{_UNIT_COLUMNS}
FROM translation_units
WHERE source_locale = %s
    AND target_locale = %s
ORDER BY unit_key, updated_at, id;
"""

FETCH_UNITS_BY_SOURCE_QUERY = f"""
SELECT{_UNIT_COLUMNS}
FROM translation_units
WHERE source_locale = %s{_BY_SOURCE_ORDER}"""

FETCH_UNITS_BY_SOURCE_TARGETS_QUERY = f"""
SELECT{_UNIT_COLUMNS}
FROM translation_units
WHERE source_locale = %s
    AND target_locale = ANY(%s::text[]){_BY_SOURCE_ORDER}"""

FETCH_TAGS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    tag_id,
    tag_type,
    position,
    tag_order,
    attribute_data,
    pair_id,
    original_name,
    original_text,
    attributes,
    is_source
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, tag_order, tag_id;
"""

FETCH_PARTS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    is_source,
    position,
    part_type,
    value
FROM segment_parts
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, is_source DESC, position;
"""

FETCH_COMMENTS_FOR_UNITS_QUERY = """
SELECT
    unit_id::text AS unit_id,
    source_locale,
    context,
    timestamp,
    context_key,
    system,
    project,
    creator_id,
    extensions
FROM unit_comments
WHERE unit_id = ANY(%s::uuid[])
ORDER BY unit_id, id;
"""

FETCH_TAG_SIGNATURES_QUERY = """
SELECT
    unit_id::text AS unit_id,
    tag_type,
    pair_id
FROM unit_tags
WHERE unit_id = ANY(%s::uuid[])
    AND source_locale = %s
    AND is_source = true
ORDER BY unit_id, tag_order, tag_id;
"""
