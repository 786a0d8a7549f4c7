// Header, unit and nested blocks of the native text format.
#include <charconv>

#include "parser/parser.hpp"
#include "common/names.hpp"

namespace movra::format {

namespace {

// Bits for the `seen` word that each block parser keeps for itself. A bit has no meaning across
// blocks: b0 stands for usage_count in a meta block but for variant in a plural block.
enum : std::uint32_t {
    b0 = 1U << 0, b1 = 1U << 1, b2 = 1U << 2, b3 = 1U << 3, b4 = 1U << 4,
    b5 = 1U << 5, b6 = 1U << 6, b7 = 1U << 7, b8 = 1U << 8, b9 = 1U << 9,
};

}  // namespace

// Reads a string property that may occur once in its block. The checks run in the order repeat,
// entry shape, value, and stop at the first failure, so a second occurrence is reported as a
// duplicate even when its value is wrong too. `slot` is written only after all three pass.
bool Parser::read_string_field(BlockEntry& entry, std::uint32_t& seen, std::uint32_t bit,
                               std::optional<std::string>& slot) {
    std::string text;
    if (!check_duplicate(seen, bit, entry) || !expect_kind(entry, EntryKind::property) ||
        !require_string(entry, entry.key, text)) {
        return false;
    }
    slot = std::move(text);
    return true;
}

// The integer counterpart of read_string_field, with the same order of checks. `slot` stays absent
// until a value is accepted, so a field given as 0 remains distinct from one left out.
bool Parser::read_integer_field(BlockEntry& entry, std::uint32_t& seen, std::uint32_t bit,
                                std::optional<std::int64_t>& slot) {
    std::int64_t v = 0;
    if (!check_duplicate(seen, bit, entry) || !expect_kind(entry, EntryKind::property) ||
        !require_integer(entry, entry.key, v)) {
        return false;
    }
    slot = v;
    return true;
}

// Appends one named property to an ordered map. The map is a vector and would take a repeated name
// without complaint, so uniqueness rests on `keys`: a caller must pass the same KeySet for all
// entries of one map and a fresh one for another map.
bool Parser::parse_map_entry(BlockEntry& entry, StringPairs& map, KeySet& keys) {
    if (!expect_kind(entry, EntryKind::named_property)) {
        return false;
    }
    if (!keys.insert(entry.name)) {
        return duplicate_error("map key", entry.name, entry.span);
    }
    std::string value;
    if (!require_string(entry, "map value", value)) {
        return false;
    }
    // The name is moved out last because the duplicate check and its message above still need it.
    map.emplace_back(std::move(entry.name), std::move(value));
    return true;
}

// Checks the value alone; both callers run the duplicate and kind checks before coming here. An
// unknown name is an error and leaves `status` untouched, rather than falling back to
// kStatusUnknown.
bool Parser::parse_status_value(const BlockEntry& entry, std::uint8_t& status) {
    if (!require_identifier(entry, "status")) {
        return false;
    }
    const std::uint8_t code = parse_status_name(entry.value.text);
    if (code == kNoName) {
        return fail_span(entry.span, FormatErrorKind::InvalidEnum,
                         "invalid status value " + show_quoted(entry.value.text));
    }
    status = code;
    return true;
}

// Reads entries up to the closing brace and fills `meta` in place. No field is required, so an
// empty block succeeds and changes nothing. After a failure the record may be half filled; the
// callers pass the failure up instead of going on with it.
bool Parser::parse_meta_block(std::uint32_t depth, MetaRecord& meta) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "meta", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        // A view into e.key, good until `step` is refilled on the next pass. The branches may move
        // the entry's name and value away, but must leave the key alone while `k` is in use.
        const std::string_view k = e.key;
        bool ok;
        if (k == "usage_count") ok = read_integer_field(e, seen, b0, meta.usage_count);
        else if (k == "last_used") ok = read_string_field(e, seen, b1, meta.last_used);
        else if (k == "first_used") ok = read_string_field(e, seen, b2, meta.first_used);
        else if (k == "created") ok = read_string_field(e, seen, b3, meta.created);
        else if (k == "updated") ok = read_string_field(e, seen, b4, meta.updated);
        else if (k == "max_length") ok = read_integer_field(e, seen, b5, meta.max_length);
        else if (k == "min_length") ok = read_integer_field(e, seen, b6, meta.min_length);
        else if (k == "extension") ok = parse_map_entry(e, meta.extensions, ext);
        else {
            return fail_span(e.span, FormatErrorKind::UnknownEntry,
                             "unknown field " + show_quoted(e.key) + " in meta");
        }
        if (!ok) return false;
    }
}

// Works like parse_meta_block, but variant is required, which can only be judged once the closing
// brace is reached because fields may come in any order.
bool Parser::parse_plural_block(std::uint32_t depth, PluralRecord& plural) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "plural", step)) return false;
        if (step.closing) {
            // Presence is judged by the bit, not by testing plural.variant for emptiness, which
            // could not tell a missing field from an empty one. The error is placed at the closing
            // brace, as there is no entry to point at.
            if ((seen & b0) == 0U) return missing_field("plural", "variant", step.brace);
            return true;
        }
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "variant") {
            // read_string_field fills an optional while variant is a plain string, so a temporary
            // stands between them. It holds a value whenever `ok` is true.
            std::optional<std::string> v;
            ok = read_string_field(e, seen, b0, v);
            if (ok) plural.variant = std::move(*v);
        } else if (k == "count") {
            ok = read_integer_field(e, seen, b1, plural.count);
        } else if (k == "category") {
            // The value is an identifier to be turned into a code, so the checks that
            // read_string_field would make are spelled out here in the same order.
            ok = check_duplicate(seen, b2, e) && expect_kind(e, EntryKind::property) &&
                 require_identifier(e, "category");
            if (ok) {
                const std::uint8_t code = parse_plural_category(e.value.text);
                // Without this test the lookup's failure code would be stored as if it were a
                // category.
                if (code == kNoName) {
                    return fail_span(e.span, FormatErrorKind::InvalidEnum,
                                     "invalid category value " + show_quoted(e.value.text));
                }
                plural.category = code;
            }
        } else if (k == "extension") {
            ok = parse_map_entry(e, plural.extensions, ext);
        } else {
            return unknown_entry_error(e, "plural");
        }
        if (!ok) return false;
    }
}

bool Parser::parse_origin_block(std::uint32_t depth, OriginRecord& origin) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "origin", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "system") ok = read_string_field(e, seen, b0, origin.system);
        else if (k == "project") ok = read_string_field(e, seen, b1, origin.project);
        else if (k == "creator_id") ok = read_string_field(e, seen, b2, origin.creator_id);
        else if (k == "extension") ok = parse_map_entry(e, origin.extensions, ext);
        else return unknown_entry_error(e, "origin");
        if (!ok) return false;
    }
}

// A comment needs its context; timestamp, context_key and origin stay absent when not given. This
// parser is used for comments of a unit and of a target alike.
bool Parser::parse_comment_block(std::uint32_t depth, CommentRecord& comment) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "comment", step)) return false;
        if (step.closing) {
            if ((seen & b0) == 0U) return missing_field("comment", "context", step.brace);
            return true;
        }
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "context") {
            std::optional<std::string> v;
            ok = read_string_field(e, seen, b0, v);
            if (ok) comment.context = std::move(*v);
        } else if (k == "timestamp") {
            ok = read_string_field(e, seen, b1, comment.timestamp);
        } else if (k == "context_key") {
            ok = read_string_field(e, seen, b2, comment.context_key);
        } else if (k == "origin") {
            ok = check_duplicate(seen, b3, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                // Parsed into a local and moved over at the end, so comment.origin is set only
                // when the whole block was read. An empty origin block still sets it, which keeps
                // it distinct from a comment with no origin.
                OriginRecord origin;
                // A nested body is read one level deeper than the entry that opens it. The nested
                // call has its own BlockStep, so `e` is still intact when it returns.
                ok = parse_origin_block(e.depth + 1, origin);
                if (ok) comment.origin = std::move(origin);
            }
        } else if (k == "extension") {
            ok = parse_map_entry(e, comment.extensions, ext);
        } else {
            return unknown_entry_error(e, "comment");
        }
        if (!ok) return false;
    }
}

// Nothing is required here: an empty context block gives a record with no field set, and the
// caller still stores it as present.
bool Parser::parse_context_block(std::uint32_t depth, ContextRecord& context) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "context", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "unit_id") ok = read_string_field(e, seen, b0, context.unit_id);
        else if (k == "source") ok = read_string_field(e, seen, b1, context.source);
        else if (k == "target") ok = read_string_field(e, seen, b2, context.target);
        else if (k == "extension") ok = parse_map_entry(e, context.extensions, ext);
        else return unknown_entry_error(e, "context");
        if (!ok) return false;
    }
}

// Only id and type are required. When left out, position and order keep the record's default of 0
// and attribute_data stays empty, so after parsing these cannot be told from values given
// explicitly.
bool Parser::parse_tag_block(std::uint32_t depth, TieRecord& tag) {
    std::uint32_t seen = 0;
    KeySet attrs;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "tag", step)) return false;
        if (step.closing) {
            // With both fields missing, id alone is reported, since parsing stops at the first
            // error.
            if ((seen & b0) == 0U) return missing_field("tag", "id", step.brace);
            if ((seen & b1) == 0U) return missing_field("tag", "type", step.brace);
            return true;
        }
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        // Declared inside the loop so each entry starts with empty holders. The plain fields of
        // TieRecord are filled through them, and they are dereferenced only after `ok` shows that
        // a value was stored.
        std::optional<std::string> text;
        std::optional<std::int64_t> number;
        if (k == "id") {
            ok = read_string_field(e, seen, b0, text);
            if (ok) tag.id = std::move(*text);
        } else if (k == "type") {
            ok = check_duplicate(seen, b1, e) && expect_kind(e, EntryKind::property) &&
                 require_identifier(e, "type");
            if (ok) {
                const std::uint8_t code = parse_tag_type(e.value.text);
                if (code == kNoName) {
                    return fail_span(e.span, FormatErrorKind::InvalidEnum,
                                     "invalid type value " + show_quoted(e.value.text));
                }
                tag.type = code;
            }
        } else if (k == "attribute") {
            ok = parse_map_entry(e, tag.attributes, attrs);
        } else if (k == "attribute_data") {
            ok = read_string_field(e, seen, b2, text);
            if (ok) tag.attribute_data = std::move(*text);
        } else if (k == "position") {
            ok = read_integer_field(e, seen, b3, number);
            if (ok) tag.position = *number;
        } else if (k == "order") {
            ok = read_integer_field(e, seen, b4, number);
            if (ok) tag.order = *number;
        } else if (k == "pair_id") {
            ok = read_string_field(e, seen, b5, tag.pair_id);
        } else if (k == "original_name") {
            ok = read_string_field(e, seen, b6, tag.original_name);
        } else if (k == "original_text") {
            ok = read_string_field(e, seen, b7, tag.original_text);
        } else {
            return unknown_entry_error(e, "tag");
        }
        if (!ok) return false;
    }
}

// Builds the sequence of text runs and code references in file order. There is no `seen` word,
// because both keys may repeat and their order is the content: text, code, text gives three parts.
bool Parser::parse_parts_block(std::uint32_t depth, std::vector<PartRecord>& parts) {
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "parts", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        PartRecord part;
        // Shape and value are checked before the key is looked at, so an unknown key that also has
        // the wrong shape is reported for its shape. Both keys take a string, which lets them
        // share this step.
        if (!expect_kind(e, EntryKind::property) || !require_string(e, e.key, part.text)) {
            return false;
        }
        if (e.key == "text") {
            part.kind = PartRecord::Kind::Text;
        } else if (e.key == "code") {
            part.kind = PartRecord::Kind::Code;
        } else {
            return unknown_entry_error(e, "parts");
        }
        parts.push_back(std::move(part));
    }
}

// Source and target sides share one block and are told apart by key. Their tag keys are held in
// separate sets, so the same key may appear once on each side but not twice on one.
bool Parser::parse_unit_tags_block(std::uint32_t depth, TagsRecord& tags) {
    std::uint32_t seen = 0;
    KeySet source_keys;
    KeySet target_keys;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "tags", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        if (k == "source_tag" || k == "target_tag") {
            const bool source = k == "source_tag";
            if (!expect_kind(e, EntryKind::named_block)) return false;
            // Checked before the body is read, so a repeated key is reported at its opening entry
            // and not after errors inside the block.
            if (!(source ? source_keys : target_keys).insert(e.name)) {
                return duplicate_error(source ? "source tag key" : "target tag key", e.name, e.span);
            }
            TieRecord tag;
            // e.name is moved into the map only after the body has parsed, so a broken tag never
            // leaves a half-made pair behind.
            if (!parse_tag_block(e.depth + 1, tag)) return false;
            (source ? tags.source_tag_map : tags.target_tag_map)
                .emplace_back(std::move(e.name), std::move(tag));
        } else if (k == "source_parts" || k == "target_parts") {
            const bool source = k == "source_parts";
            // Parts blocks may occur once for each side, unlike the tag blocks above. An empty one
            // leaves its list empty but still uses up its bit, so a second one is refused.
            if (!check_duplicate(seen, source ? b0 : b1, e) || !expect_kind(e, EntryKind::block) ||
                !parse_parts_block(e.depth + 1, source ? tags.source_parts : tags.target_parts)) {
                return false;
            }
        } else {
            return unknown_entry_error(e, "tags");
        }
    }
}

// The one-sided form of parse_unit_tags_block: a target has a single tag map, so one key set is
// enough.
bool Parser::parse_target_tags_block(std::uint32_t depth, TargetTagsRecord& tags) {
    std::uint32_t seen = 0;
    KeySet keys;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "target tags", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        if (e.key == "tag") {
            if (!expect_kind(e, EntryKind::named_block)) return false;
            if (!keys.insert(e.name)) return duplicate_error("tag key", e.name, e.span);
            TieRecord tag;
            if (!parse_tag_block(e.depth + 1, tag)) return false;
            tags.tag_map.emplace_back(std::move(e.name), std::move(tag));
        } else if (e.key == "parts") {
            if (!check_duplicate(seen, b0, e) || !expect_kind(e, EntryKind::block) ||
                !parse_parts_block(e.depth + 1, tags.parts)) {
                return false;
            }
        } else {
            return unknown_entry_error(e, "target tags");
        }
    }
}

// Reads one locale's translation. Nothing is required, so an empty block gives a target with no
// text and the record's default status. The locale itself is the entry's name and is handled by
// parse_unit_block.
bool Parser::parse_target_block(std::uint32_t depth, TargetRecord& target) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(depth, "target", step)) return false;
        if (step.closing) return true;
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "text") {
            ok = read_string_field(e, seen, b0, target.text);
        } else if (k == "status") {
            ok = check_duplicate(seen, b1, e) && expect_kind(e, EntryKind::property) &&
                 parse_status_value(e, target.status);
        } else if (k == "plural") {
            ok = check_duplicate(seen, b2, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                // The optional is filled after success, so an empty but valid nested block differs
                // from none. For plural an empty block fails anyway, as variant is required.
                PluralRecord plural;
                ok = parse_plural_block(e.depth + 1, plural);
                if (ok) target.plural = std::move(plural);
            }
        } else if (k == "meta") {
            // Meta is a plain member, not an optional, so it is filled directly and an empty meta
            // block leaves no trace in the record. The bit still bars a second block from being
            // merged into the first.
            ok = check_duplicate(seen, b3, e) && expect_kind(e, EntryKind::block) &&
                 parse_meta_block(e.depth + 1, target.meta);
        } else if (k == "tags") {
            ok = check_duplicate(seen, b4, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                TargetTagsRecord tags;
                ok = parse_target_tags_block(e.depth + 1, tags);
                if (ok) target.tags = std::move(tags);
            }
        } else if (k == "comment") {
            // Comments may repeat and have no bit; they are kept in file order.
            ok = expect_kind(e, EntryKind::block);
            if (ok) {
                CommentRecord comment;
                ok = parse_comment_block(e.depth + 1, comment);
                if (ok) target.comments.push_back(std::move(comment));
            }
        } else if (k == "extension") {
            ok = parse_map_entry(e, target.extensions, ext);
        } else {
            return unknown_entry_error(e, "target");
        }
        if (!ok) return false;
    }
}

// Reads the body of a unit whose opening line read_unit_entry has already consumed, which is why
// the depth is fixed at 1. No block reachable from here can contain its own kind, so recursion
// stays shallow: the longest chains are unit, target, comment, origin and unit, target, tags, tag.
// Failure may leave `unit` partly filled.
bool Parser::parse_unit_block(UnitRecord& unit) {
    std::uint32_t seen = 0;
    KeySet ext;
    KeySet locales;
    BlockStep step;
    for (;;) {
        if (!next_block_entry(1, "unit", step)) return false;
        if (step.closing) {
            if ((seen & b0) == 0U) return missing_field("unit", "source", step.brace);
            return true;
        }
        BlockEntry& e = step.entry;
        const std::string_view k = e.key;
        bool ok;
        if (k == "source") {
            std::string text;
            ok = check_duplicate(seen, b0, e) && expect_kind(e, EntryKind::property) &&
                 require_string(e, "source", text);
            if (ok) unit.source = std::move(text);
        } else if (k == "target") {
            // One key covers two things, told apart by the entry's shape. A property is the unit's
            // single target text and may occur once; a named block such as `target "de" {` is the
            // record for one locale. A unit may hold both forms, as b1 guards the property alone.
            if (e.kind == EntryKind::property) {
                std::string text;
                ok = check_duplicate(seen, b1, e) && require_string(e, "target", text);
                if (ok) unit.target = std::move(text);
            } else {
                ok = expect_kind(e, EntryKind::named_block);
                if (ok) {
                    // Locale names are compared through this set because unit.targets is an
                    // ordered vector and would keep both of two equal names.
                    if (!locales.insert(e.name)) {
                        return duplicate_error("target locale", e.name, e.span);
                    }
                    TargetRecord target;
                    ok = parse_target_block(e.depth + 1, target);
                    if (ok) unit.targets.emplace_back(std::move(e.name), std::move(target));
                }
            }
        } else if (k == "status") {
            ok = check_duplicate(seen, b2, e) && expect_kind(e, EntryKind::property) &&
                 parse_status_value(e, unit.status);
        } else if (k == "plural") {
            ok = check_duplicate(seen, b3, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                PluralRecord plural;
                ok = parse_plural_block(e.depth + 1, plural);
                if (ok) unit.plural = std::move(plural);
            }
        } else if (k == "meta") {
            ok = check_duplicate(seen, b4, e) && expect_kind(e, EntryKind::block) &&
                 parse_meta_block(e.depth + 1, unit.meta);
        } else if (k == "tags") {
            ok = check_duplicate(seen, b5, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                TagsRecord tags;
                ok = parse_unit_tags_block(e.depth + 1, tags);
                if (ok) unit.tags = std::move(tags);
            }
        } else if (k == "comment") {
            ok = expect_kind(e, EntryKind::block);
            if (ok) {
                CommentRecord comment;
                ok = parse_comment_block(e.depth + 1, comment);
                if (ok) unit.comments.push_back(std::move(comment));
            }
        } else if (k == "extension") {
            ok = parse_map_entry(e, unit.extensions, ext);
        } else if (k == "previous_context" || k == "next_context") {
            // The two contexts have the same form and differ in their bit and destination, so a
            // unit may have one of each, in either order.
            const bool previous = k == "previous_context";
            ok = check_duplicate(seen, previous ? b6 : b7, e) && expect_kind(e, EntryKind::block);
            if (ok) {
                ContextRecord context;
                ok = parse_context_block(e.depth + 1, context);
                if (ok) (previous ? unit.previous_context : unit.next_context) = std::move(context);
            }
        } else {
            return unknown_entry_error(e, "unit");
        }
        if (!ok) return false;
    }
}

// Reads the body of the document block by looking keys up in a table instead of the if chains used
// above. Source_locale is the one required field.
bool Parser::parse_document_fields(DocumentHeader& header) {
    std::uint32_t seen = 0;
    KeySet ext;
    BlockStep step;
    struct Field {
        std::string_view key;
        bool array;
    };
    // The position in this table is also the field's bit in `seen` and its case in the switch
    // below. For example, format_version is at 3, so its bit is 1U << 3 = 8 and case 3 stores it.
    // Moving a row means changing the switch, the test for index 2 and the b0 check for
    // source_locale with it.
    static constexpr Field fields[] = {
        {"source_locale", false},   {"target_locale", false},    {"target_locales", true},
        {"format_version", false},  {"export_origin", false},    {"export_timestamp", false},
        {"source_language", false}, {"target_language", false},  {"target_languages", true},
    };
    for (;;) {
        if (!next_block_entry(1, "document", step)) return false;
        if (step.closing) {
            if ((seen & b0) == 0U) return missing_field("document", "source_locale", step.brace);
            return true;
        }
        BlockEntry& e = step.entry;
        // Handled before the lookup because extensions may repeat and are named properties, while
        // the table's fields are plain properties allowed once.
        if (e.key == "extension") {
            if (!parse_map_entry(e, header.extensions, ext)) return false;
            continue;
        }
        std::size_t index = 0;
        while (index < std::size(fields) && fields[index].key != e.key) {
            ++index;
        }
        // The search ran off the table, so the key is unknown. This must come before the index is
        // used as a shift count or to read the table.
        if (index == std::size(fields)) {
            std::string msg = "unknown field or block ";
            append_quoted(msg, e.key);
            msg += " in document";
            return fail_span(e.span, FormatErrorKind::UnknownEntry, std::move(msg));
        }
        if (!check_duplicate(seen, 1U << index, e) || !expect_kind(e, EntryKind::property)) {
            return false;
        }
        if (fields[index].array) {
            // Rows 2 and 8 alone are marked as arrays, so an index other than 2 here means
            // target_languages. A single string is not accepted as a list of one.
            if (e.value.kind != ValueKind::string_array) {
                return fail_span(e.span, FormatErrorKind::ValueKind,
                                 e.key + " requires a JSON string array");
            }
            (index == 2 ? header.target_locales : header.target_languages) =
                std::move(e.value.items);
            continue;
        }
        std::string text;
        if (!require_string(e, e.key, text)) return false;
        switch (index) {
            case 0: header.source_locale = std::move(text); break;
            case 1: header.target_locale = std::move(text); break;
            case 3: header.format_version = std::move(text); break;
            case 4: header.export_origin = std::move(text); break;
            case 5: header.export_timestamp = std::move(text); break;
            case 6: header.source_language = std::move(text); break;
            // This can only be index 7: the array rows 2 and 8 went back to the loop above, and
            // the other indexes have their own cases.
            default: header.target_language = std::move(text); break;
        }
    }
}

namespace {

// The schema version after "@movra ": an optional "+" and ASCII digits whose
// value fits 32 bits unsigned. Answers whether it reads as 1.
bool spells_version_one(std::string_view rest) {
    // std::from_chars does not accept a leading plus, so one is removed by hand. A second one
    // stays and makes the parse fail, so "++1" is not read as 1.
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    if (rest.empty()) return false;
    std::uint32_t v = 0;
    const auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    // All three tests are needed: `ec` refuses a number past 32 bits, such as 4294967297, instead
    // of letting it wrap to 1; the pointer test refuses trailing text, as in "1x"; and the value
    // test turns away other versions. Leading zeros pass, so "01" answers true.
    return ec == std::errc() && ptr == rest.data() + rest.size() && v == 1;
}

}  // namespace

// Must run before the first read_unit_entry, since both draw from the same stream of lines. On
// success the document block has been read through its closing brace, and the next line taken is
// the first one after it.
bool Parser::read_header(DocumentHeader& header) {
    SourceLine line;
    switch (read_line(line)) {
        case LineStatus::error: return false;
        case LineStatus::end: {
            // At the end of input there is no line to point at, so the position is made up: column
            // 1 of the line after the last one consumed.
            SourcePosition at;
            at.line = lines_consumed_ + 1;
            at.column = 1;
            at.offset = offset_;
            return fail_span(SourceSpan{at, at}, FormatErrorKind::Magic, "missing Movra magic line");
        }
        case LineStatus::line: break;
    }
    if (!expect_depth(line, 0)) return false;
    // The comparison is exact; other spellings of version 1 are sorted out below just to choose
    // the right error.
    if (line.content != "@movra 1") {
        SourceSpan span;
        span.start.line = span.end.line = line.number;
        span.start.column = 1;
        span.start.offset = line.start;
        span.end = span.start;
        const std::string_view c = line.content;
        // A line without the prefix, or one that spells version 1 differently such as "@movra +1",
        // is a malformed magic line; "@movra 2" is reported as an unsupported version. The prefix
        // test must stay first: it ensures at least seven characters, without which substr(7)
        // could throw.
        if (c.substr(0, 7) != "@movra " || spells_version_one(c.substr(7))) {
            return fail_span(span, FormatErrorKind::Magic, "expected magic line \"@movra 1\"");
        }
        return fail_span(span, FormatErrorKind::SchemaVersion,
                         "unsupported Movra schema version " + show_quoted(c.substr(7)));
    }
    switch (read_line(line)) {
        case LineStatus::error: return false;
        case LineStatus::end: {
            SourcePosition at;
            at.line = lines_consumed_ + 1;
            at.column = 1;
            at.offset = offset_;
            return fail_span(SourceSpan{at, at}, FormatErrorKind::DocumentBlock, "missing document block");
        }
        case LineStatus::line: break;
    }
    BlockEntry entry;
    if (!expect_depth(line, 0) || !parse_entry(line, entry)) return false;
    // The block must be unnamed and must come directly after the magic line, so a unit placed
    // before it is refused here.
    if (entry.kind != EntryKind::block || entry.key != "document") {
        return fail_span(entry.span, FormatErrorKind::DocumentBlock,
                         "expected `document {` after the magic line");
    }
    return parse_document_fields(header);
}

Parser::Next Parser::read_unit_entry(BlockEntry& entry) {
    SourceLine line;
    switch (read_line(line)) {
        case LineStatus::error: return Next::error;
        case LineStatus::end: return Next::end;
        case LineStatus::line: break;
    }
    if (!expect_depth(line, 0) || !parse_entry(line, entry)) return Next::error;
    // A second document block also ends up here, since units are the only entries accepted after
    // the header.
    if (entry.key != "unit") {
        fail_span(entry.span, FormatErrorKind::Shape, "expected a top-level `unit \"id\" {` block");
        return Next::error;
    }
    if (!expect_kind(entry, EntryKind::named_block)) return Next::error;
    return Next::unit;
}

}  // namespace movra::format
