// Duplicate-key validation and the canonical unit block.
#include <cstdio>

#include "common/registry.hpp"
#include "parser/error.hpp"
#include "parser/parser.hpp"
#include "writer/canonical.hpp"

namespace movra::format {

namespace {

// Registers the keys one by one in a fresh registry; the first repeated one is
// reported with the path that make_path builds (only then).
template <class Pairs, class MakePath>
bool unique_keys(const Pairs& pairs, const MakePath& make_path, WriterError& error) {
    // A container of zero or one pair cannot repeat a key, so the common small cases return before
    // a registry is built.
    if (pairs.size() < 2) return true;
    // The registry lives for one call, so keys are compared only within one container: the same
    // key in a unit's extensions and in its meta extensions is no duplicate.
    UnitIdRegistry keys;
    for (const auto& pair : pairs) {
        auto r = keys.register_unit_id(pair.first, 2);
        // A false result here is a failure of the registry itself, not a repeated key, so its
        // message is passed on as an I/O error and no path is built.
        if (!r) {
            error = WriterError::io_error(std::move(r).error());
            return false;
        }
        // With keys a, b, a the third registration is not new, and the error names "a". The walk
        // stops there, so later repeats go unreported.
        if (!r->is_new) {
            error = duplicate_key_error(pair.first, make_path());
            return false;
        }
    }
    return true;
}

// The base path arrives already built, and each comment adds its zero-based index: the third
// comment's origin gives base + ".comments[2].origin.extensions". The comment's own extensions are
// checked before those of its origin.
bool comments_unique(const std::vector<CommentRecord>& comments, const std::string& base,
                     WriterError& error) {
    for (std::size_t i = 0; i < comments.size(); ++i) {
        const CommentRecord& c = comments[i];
        auto path = [&](const char* tail) {
            return base + ".comments[" + std::to_string(i) + "]" + tail;
        };
        if (!unique_keys(c.extensions, [&] { return path(".extensions"); }, error)) return false;
        if (c.origin && !unique_keys(c.origin->extensions,
                                     [&] { return path(".origin.extensions"); }, error)) {
            return false;
        }
    }
    return true;
}

// Looks only inside each entry, at its attributes. The map's own keys are checked separately by
// check_unit_keys, which does so first, so the quoted key in a reported path names a single entry.
bool tag_attributes_unique(const TagMapRecord& map, const std::string& path, WriterError& error) {
    for (const auto& [key, tag] : map) {
        if (!unique_keys(tag.attributes,
                         [&] { return path + "[" + show_quoted(key) + "].attributes"; }, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The view is copied into a string only when a duplicate is found, since the lambda runs only
// then.
bool check_unique_keys(const StringPairs& pairs, std::string_view path, WriterError& error) {
    return unique_keys(pairs, [&] { return std::string(path); }, error);
}

// Stops at the first failure, so the order of the checks decides which error a unit with several
// duplicates gets: a repeated locale in targets is reported before a repeated extension key, and
// everything on the unit itself before anything inside its targets. The unit is only read, and no
// sink is involved.
bool check_unit_keys(const UnitRecord& unit, std::string_view unit_id, WriterError& error) {
    // The path prefix is built only when it is needed.
    std::string p;
    // An empty p means "not built yet". This works because the built prefix starts with "unit "
    // and so is never empty, whatever the id is. Callers append to a copy, which leaves the cached
    // prefix unchanged.
    auto P = [&]() -> const std::string& {
        if (p.empty()) p = "unit " + show_quoted(unit_id);
        return p;
    };
    if (!unique_keys(unit.targets, [&] { return P() + ".targets"; }, error)) return false;
    if (!unique_keys(unit.extensions, [&] { return P() + ".extensions"; }, error)) return false;
    if (unit.plural &&
        !unique_keys(unit.plural->extensions, [&] { return P() + ".plural.extensions"; }, error)) {
        return false;
    }
    if (!unique_keys(unit.meta.extensions, [&] { return P() + ".meta.extensions"; }, error)) {
        return false;
    }
    // Here P() is a plain argument, evaluated before the call, unlike in the lambdas above. The
    // emptiness test keeps units without comments from paying for the prefix.
    if (!unit.comments.empty() && !comments_unique(unit.comments, P(), error)) return false;
    if (unit.previous_context &&
        !unique_keys(unit.previous_context->extensions,
                     [&] { return P() + ".previous_context.extensions"; }, error)) {
        return false;
    }
    if (unit.next_context &&
        !unique_keys(unit.next_context->extensions,
                     [&] { return P() + ".next_context.extensions"; }, error)) {
        return false;
    }
    if (unit.tags) {
        const TagsRecord& t = *unit.tags;
        if (!unique_keys(t.source_tag_map, [&] { return P() + ".tags.source_tag_map"; }, error) ||
            !unique_keys(t.target_tag_map, [&] { return P() + ".tags.target_tag_map"; }, error)) {
            return false;
        }
        // Runs after both maps have passed their own key check. The emptiness tests again avoid
        // building path strings that are passed by value of the expression and not through a
        // lambda.
        if ((!t.source_tag_map.empty() &&
             !tag_attributes_unique(t.source_tag_map, P() + ".tags.source_tag_map", error)) ||
            (!t.target_tag_map.empty() &&
             !tag_attributes_unique(t.target_tag_map, P() + ".tags.target_tag_map", error))) {
            return false;
        }
    }
    // Locales were already found unique by the first check of this function, so a locale in a path
    // below points to one target.
    for (const auto& [locale, target] : unit.targets) {
        std::string base;
        // Works as P does, but base is declared inside the loop, so each target starts with an
        // empty one. Moving it outside would report later targets under the first locale built.
        auto B = [&]() -> const std::string& {
            if (base.empty()) base = P() + ".targets[" + show_quoted(locale) + "]";
            return base;
        };
        if (!unique_keys(target.extensions, [&] { return B() + ".extensions"; }, error) ||
            !unique_keys(target.meta.extensions, [&] { return B() + ".meta.extensions"; }, error)) {
            return false;
        }
        if (!target.comments.empty() && !comments_unique(target.comments, B(), error)) return false;
        if (target.plural && !unique_keys(target.plural->extensions,
                                          [&] { return B() + ".plural.extensions"; }, error)) {
            return false;
        }
        if (target.tags) {
            if (!unique_keys(target.tags->tag_map, [&] { return B() + ".tags.tag_map"; }, error)) {
                return false;
            }
            if (!target.tags->tag_map.empty() &&
                !tag_attributes_unique(target.tags->tag_map, B() + ".tags.tag_map", error)) {
                return false;
            }
        }
    }
    return true;
}

namespace {

// The yardstick for leaving out a meta block: a record that meta_equal finds equal to this one
// gets no block in the output.
const MetaRecord kDefaultMeta{};

// The parts keep their list order, one line each, and the key alone tells a text run from a code.
// Both callers skip an empty list, so no empty parts block comes from here.
bool write_parts(CanonicalSink& s, unsigned level, std::string_view keyword,
                 const std::vector<PartRecord>& parts) {
    if (!s.open_block(level, keyword)) return false;
    for (const PartRecord& part : parts) {
        if (!s.write_string_field(level + 1, part.is_text() ? "text" : "code", part.text)) {
            return false;
        }
    }
    return s.close_block(level);
}

// The id, the type and the attributes are passed to the sink for every tag; the remaining fields
// appear only when they carry something. The fields sit one level below the block, so a target's
// tag opened at level 3 has its fields at level 4.
bool write_tag(CanonicalSink& s, unsigned level, std::string_view keyword, std::string_view key,
               const TieRecord& tag) {
    const unsigned n = level + 1;
    if (!s.open_block(level, keyword, key) || !s.write_string_field(n, "id", tag.id) ||
        !s.write_raw_field(n, "type", tag_type_name(tag.type)) ||
        !s.write_map_entries(n, "attribute", tag.attributes)) {
        return false;
    }
    // An empty attribute_data leaves no line, whereas the optional texts below are tested for
    // presence, so one that is present but empty is still written.
    if (!tag.attribute_data.empty() && !s.write_string_field(n, "attribute_data", tag.attribute_data)) {
        return false;
    }
    // Zero stands for the default in position and order and leaves no line: position 3 with order
    // 0 writes a position line only.
    if (tag.position != 0 && !s.write_integer_field(n, "position", tag.position)) return false;
    if (tag.order != 0 && !s.write_integer_field(n, "order", tag.order)) return false;
    if (tag.pair_id && !s.write_string_field(n, "pair_id", *tag.pair_id)) return false;
    if (tag.original_name && !s.write_string_field(n, "original_name", *tag.original_name)) {
        return false;
    }
    if (tag.original_text && !s.write_string_field(n, "original_text", *tag.original_text)) {
        return false;
    }
    return s.close_block(level);
}

bool write_plural(CanonicalSink& s, unsigned level, const PluralRecord& plural) {
    const unsigned n = level + 1;
    if (!s.open_block(level, "plural") || !s.write_string_field(n, "variant", plural.variant)) {
        return false;
    }
    // Tests presence, not value, so a count of 0 is written.
    if (plural.count && !s.write_integer_field(n, "count", *plural.count)) return false;
    if (plural.has_category() &&
        !s.write_raw_field(n, "category", plural_category_name(plural.category))) {
        return false;
    }
    return s.write_map_entries(n, "extension", plural.extensions) && s.close_block(level);
}

// Callers skip a default meta, so this runs only when something differs. Each number is tested for
// presence, and a usage_count of 0 still gets its line.
bool write_meta(CanonicalSink& s, unsigned level, const MetaRecord& m) {
    const unsigned n = level + 1;
    if (!s.open_block(level, "meta")) return false;
    if (m.usage_count && !s.write_integer_field(n, "usage_count", *m.usage_count)) return false;
    if (m.last_used && !s.write_string_field(n, "last_used", *m.last_used)) return false;
    if (m.first_used && !s.write_string_field(n, "first_used", *m.first_used)) return false;
    if (m.created && !s.write_string_field(n, "created", *m.created)) return false;
    if (m.updated && !s.write_string_field(n, "updated", *m.updated)) return false;
    if (m.max_length && !s.write_integer_field(n, "max_length", *m.max_length)) return false;
    if (m.min_length && !s.write_integer_field(n, "min_length", *m.min_length)) return false;
    return s.write_map_entries(n, "extension", m.extensions) && s.close_block(level);
}

// An absent value counts as success, which lets callers chain this with the sink's own calls. A
// present empty string is written, keeping it distinct from an absent one.
bool write_optional(CanonicalSink& s, unsigned level, std::string_view key,
                    const std::optional<std::string>& value) {
    return !value || s.write_string_field(level, key, *value);
}

bool write_comment(CanonicalSink& s, unsigned level, const CommentRecord& c) {
    const unsigned n = level + 1;
    if (!s.open_block(level, "comment") || !s.write_string_field(n, "context", c.context) ||
        !write_optional(s, n, "timestamp", c.timestamp)) {
        return false;
    }
    // The origin is a nested block: for a unit's comment at level 1 it opens at level 2 with its
    // fields at level 3. It must be closed with the level it was opened at, before the comment's
    // context_key follows.
    if (c.origin) {
        const OriginRecord& o = *c.origin;
        if (!s.open_block(n, "origin") || !write_optional(s, n + 1, "system", o.system) ||
            !write_optional(s, n + 1, "project", o.project) ||
            !write_optional(s, n + 1, "creator_id", o.creator_id) ||
            !s.write_map_entries(n + 1, "extension", o.extensions) || !s.close_block(n)) {
            return false;
        }
    }
    return write_optional(s, n, "context_key", c.context_key) &&
           s.write_map_entries(n, "extension", c.extensions) && s.close_block(level);
}

// The levels are fixed because contexts occur only directly inside a unit block.
bool write_context(CanonicalSink& s, std::string_view keyword, const ContextRecord& c) {
    return s.open_block(1, keyword) && write_optional(s, 2, "unit_id", c.unit_id) &&
           write_optional(s, 2, "source", c.source) && write_optional(s, 2, "target", c.target) &&
           s.write_map_entries(2, "extension", c.extensions) && s.close_block(1);
}

// The levels are fixed at 1 for the block and 2 for its fields, as targets occur only directly
// inside a unit.
bool write_target(CanonicalSink& s, std::string_view locale, const TargetRecord& t) {
    if (!s.open_block(1, "target", locale) || !write_optional(s, 2, "text", t.text)) return false;
    if (t.status != kStatusUnknown && !s.write_raw_field(2, "status", status_name(t.status))) {
        return false;
    }
    // Presence decides here, not content: a tags record with no entries and no parts still yields
    // an opened and closed block.
    if (t.tags) {
        if (!s.open_block(2, "tags")) return false;
        for (const auto& [key, tag] : t.tags->tag_map) {
            if (!write_tag(s, 3, "tag", key, tag)) return false;
        }
        if (!t.tags->parts.empty() && !write_parts(s, 3, "parts", t.tags->parts)) return false;
        if (!s.close_block(2)) return false;
    }
    if (t.plural && !write_plural(s, 2, *t.plural)) return false;
    if (!meta_equal(t.meta, kDefaultMeta) && !write_meta(s, 2, t.meta)) return false;
    for (const CommentRecord& c : t.comments) {
        if (!write_comment(s, 2, c)) return false;
    }
    return s.write_map_entries(2, "extension", t.extensions) && s.close_block(1);
}

// Source and target tags share one block, so their keywords keep them apart, while a per-locale
// target uses plain "tag" and "parts". All maps come before the part lists.
bool write_unit_tags(CanonicalSink& s, const TagsRecord& tags) {
    if (!s.open_block(1, "tags")) return false;
    for (const auto& [key, tag] : tags.source_tag_map) {
        if (!write_tag(s, 2, "source_tag", key, tag)) return false;
    }
    for (const auto& [key, tag] : tags.target_tag_map) {
        if (!write_tag(s, 2, "target_tag", key, tag)) return false;
    }
    if (!tags.source_parts.empty() && !write_parts(s, 2, "source_parts", tags.source_parts)) {
        return false;
    }
    if (!tags.target_parts.empty() && !write_parts(s, 2, "target_parts", tags.target_parts)) {
        return false;
    }
    return s.close_block(1);
}

}  // namespace

// Fixes the order of a unit's lines, so moving a step changes the output for the same record. The
// order differs from write_target's, where the status comes before tags, plural and meta. Keys are
// not checked here; check_unit_keys has to run first. A false return can come midway, with earlier
// lines of the unit already handed to the sink and nothing here taking them back; the reason is in
// the sink's error().
bool write_unit_block(CanonicalSink& s, std::string_view unit_id, const UnitRecord& u) {
    if (!s.write_empty_line() || !s.open_block(0, "unit", unit_id) ||
        !s.write_string_field(1, "source", u.source) || !write_optional(s, 1, "target", u.target)) {
        return false;
    }
    // Targets are written in the order the container yields them; no sorting happens here.
    for (const auto& [locale, target] : u.targets) {
        if (!write_target(s, locale, target)) return false;
    }
    if (u.plural && !write_plural(s, 1, *u.plural)) return false;
    if (u.tags && !write_unit_tags(s, *u.tags)) return false;
    if (!meta_equal(u.meta, kDefaultMeta) && !write_meta(s, 1, u.meta)) return false;
    // An unknown status is left out instead of being written by name.
    if (u.status != kStatusUnknown && !s.write_raw_field(1, "status", status_name(u.status))) {
        return false;
    }
    for (const CommentRecord& c : u.comments) {
        if (!write_comment(s, 1, c)) return false;
    }
    if (u.previous_context && !write_context(s, "previous_context", *u.previous_context)) {
        return false;
    }
    if (u.next_context && !write_context(s, "next_context", *u.next_context)) return false;
    return s.write_map_entries(1, "extension", u.extensions) && s.close_block(0);
}

}  // namespace movra::format
