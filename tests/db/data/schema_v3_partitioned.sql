-- The translation-memory schema of version 3, partitioned layout, as its set-up left it.

CREATE TABLE IF NOT EXISTS _movra_meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS translation_units (
    id UUID NOT NULL DEFAULT gen_random_uuid(),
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
    CONSTRAINT pk_translation_units PRIMARY KEY (id, source_locale),
    CONSTRAINT uq_translation_units_dedup UNIQUE (identity_hash, target_hash, source_locale, target_locale)
) PARTITION BY LIST (source_locale);
CREATE TABLE IF NOT EXISTS tu_default PARTITION OF translation_units DEFAULT;

CREATE INDEX IF NOT EXISTS idx_tu_source_trgm
    ON translation_units USING gin (source_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_source_hash ON translation_units (source_hash);
CREATE INDEX IF NOT EXISTS idx_tu_ice ON translation_units (source_hash, context_hash);
CREATE INDEX IF NOT EXISTS idx_tu_match_source_trgm
    ON translation_units USING gin (source_match_text gin_trgm_ops);
CREATE INDEX IF NOT EXISTS idx_tu_match_exact
    ON translation_units (
        md5(source_match_text), md5(placeholder_signature), source_locale, target_locale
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

INSERT INTO _movra_meta (key, value) VALUES ('schema_version', '3'), ('created_at', now()::text), ('partitioned', 'true');
