-- The translation-memory schema of version 4, flat layout, as its set-up left it.
CREATE TABLE IF NOT EXISTS _movra_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS translation_units (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    unit_key TEXT NOT NULL,
    source_text TEXT NOT NULL,
    source_match_text TEXT NOT NULL,
    placeholder_signature TEXT NOT NULL,
    placeholder_index_version SMALLINT NOT NULL DEFAULT 2,
    target_text TEXT,
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL DEFAULT 'unknown',
    previous_source TEXT NOT NULL DEFAULT '',
    next_source TEXT NOT NULL DEFAULT '',
    source_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(lower(source_text))) STORED,
    context_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(length(lower(source_text))::text || ':' || lower(source_text) || length(lower(previous_source))::text || ':' || lower(previous_source) || length(lower(next_source))::text || ':' || lower(next_source))) STORED,
    project TEXT NOT NULL DEFAULT '',
    domain TEXT NOT NULL DEFAULT '',
    usage_count INTEGER NOT NULL DEFAULT 0,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    plural_variant TEXT NOT NULL DEFAULT '',
    plural_count INTEGER,
    plural_category TEXT NOT NULL DEFAULT '',
    extensions JSONB NOT NULL DEFAULT '{}',
    target_hash TEXT GENERATED ALWAYS AS (md5(target_text)) STORED,
    identity_hash TEXT NOT NULL GENERATED ALWAYS AS (md5(length(source_text)::text || ':' || source_text || length(previous_source)::text || ':' || previous_source || length(next_source)::text || ':' || next_source || COALESCE('+' || length((extensions ->> 'po_msgctxt'))::text || ':' || (extensions ->> 'po_msgctxt'), '-') || length(plural_variant)::text || ':' || plural_variant || COALESCE('+' || length(COALESCE(extensions ->> 'gettext_index', extensions -> '_movra_plural_extensions' ->> 'gettext_index'))::text || ':' || COALESCE(extensions ->> 'gettext_index', extensions -> '_movra_plural_extensions' ->> 'gettext_index'), '-'))) STORED,
    CONSTRAINT uq_translation_units_identity UNIQUE (id, source_locale),
    CONSTRAINT uq_translation_units_dedup UNIQUE (identity_hash, target_hash, source_locale, target_locale)
);

CREATE INDEX IF NOT EXISTS idx_tu_source_trgm
    ON translation_units USING gin (source_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_source_hash ON translation_units (source_hash);
CREATE INDEX IF NOT EXISTS idx_tu_ice ON translation_units (source_hash, context_hash);
CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (
        md5(source_match_text),
        md5(placeholder_signature),
        source_locale,
        target_locale,
        usage_count DESC,
        updated_at DESC,
        id DESC
    );
CREATE INDEX IF NOT EXISTS idx_tu_match_ice
    ON translation_units (
        md5(source_match_text),
        md5(source_match_text || '|' || lower(previous_source) || '|' || lower(next_source)),
        md5(placeholder_signature),
        source_locale,
        target_locale
    );
CREATE INDEX IF NOT EXISTS idx_tu_placeholder_reindex
    ON translation_units (placeholder_index_version, source_locale, id)
    WHERE placeholder_index_version < 2;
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
    attributes JSONB NOT NULL DEFAULT '{}',
    is_source BOOLEAN NOT NULL,
    PRIMARY KEY (unit_id, source_locale, tag_id, is_source),
    FOREIGN KEY (unit_id, source_locale) REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS segment_parts (
    unit_id UUID NOT NULL,
    source_locale TEXT NOT NULL,
    is_source BOOLEAN NOT NULL,
    position INTEGER NOT NULL,
    part_type TEXT NOT NULL,
    value TEXT NOT NULL,
    PRIMARY KEY (unit_id, source_locale, is_source, position),
    FOREIGN KEY (unit_id, source_locale) REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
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
    extensions JSONB NOT NULL DEFAULT '{}',
    FOREIGN KEY (unit_id, source_locale) REFERENCES translation_units (id, source_locale) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_unit_tags_unit ON unit_tags (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_segment_parts_unit ON segment_parts (unit_id, source_locale);
CREATE INDEX IF NOT EXISTS idx_unit_comments_unit ON unit_comments (unit_id, source_locale);
CREATE TABLE IF NOT EXISTS translation_match_keys (
    source_locale TEXT NOT NULL,
    target_locale TEXT NOT NULL,
    signature_digest TEXT NOT NULL,
    match_key TEXT NOT NULL,
    trigram_count INTEGER NOT NULL
        GENERATED ALWAYS AS (cardinality(show_trgm(match_key))) STORED,
    match_scope TEXT NOT NULL GENERATED ALWAYS AS (
        md5(length(source_locale)::text || ':' || source_locale || length(target_locale)::text || ':' || target_locale || signature_digest)
    ) STORED
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_translation_match_keys
    ON translation_match_keys (md5(match_key), signature_digest, source_locale, target_locale);
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_000
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 0 AND trigram_count < 5;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_005
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 5 AND trigram_count < 6;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_006
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 6 AND trigram_count < 8;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_008
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 8 AND trigram_count < 10;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_010
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 10 AND trigram_count < 12;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_012
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 12 AND trigram_count < 14;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_014
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 14 AND trigram_count < 16;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_016
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 16 AND trigram_count < 20;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_020
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 20 AND trigram_count < 24;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_024
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 24 AND trigram_count < 30;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_030
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 30 AND trigram_count < 38;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_038
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 38 AND trigram_count < 48;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_048
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 48 AND trigram_count < 60;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_060
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 60 AND trigram_count < 75;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_075
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 75 AND trigram_count < 94;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_094
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 94 AND trigram_count < 117;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_117
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 117 AND trigram_count < 146;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_146
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 146 AND trigram_count < 183;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_183
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 183;

CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (
        md5(source_match_text),
        md5(placeholder_signature),
        source_locale,
        target_locale,
        usage_count DESC,
        updated_at DESC,
        id DESC
    );
CREATE INDEX IF NOT EXISTS idx_tu_match_ice
    ON translation_units (
        md5(source_match_text),
        md5(source_match_text || '|' || lower(previous_source) || '|' || lower(next_source)),
        md5(placeholder_signature),
        source_locale,
        target_locale
    );
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_000
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 0 AND trigram_count < 5;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_005
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 5 AND trigram_count < 6;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_006
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 6 AND trigram_count < 8;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_008
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 8 AND trigram_count < 10;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_010
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 10 AND trigram_count < 12;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_012
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 12 AND trigram_count < 14;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_014
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 14 AND trigram_count < 16;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_016
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 16 AND trigram_count < 20;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_020
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 20 AND trigram_count < 24;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_024
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 24 AND trigram_count < 30;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_030
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 30 AND trigram_count < 38;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_038
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 38 AND trigram_count < 48;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_048
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 48 AND trigram_count < 60;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_060
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 60 AND trigram_count < 75;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_075
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 75 AND trigram_count < 94;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_094
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 94 AND trigram_count < 117;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_117
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 117 AND trigram_count < 146;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_146
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 146 AND trigram_count < 183;
CREATE INDEX IF NOT EXISTS idx_tmk_trgm_183
    ON translation_match_keys USING gin (match_scope, match_key gin_trgm_ops)
    WHERE trigram_count >= 183;

INSERT INTO _movra_meta (key, value) VALUES ('schema_version', '4'), ('created_at', now()::text), ('partitioned', 'false');
