// Resolving and literalizing projected placeholders of units.
#include <unordered_map>
#include <unordered_set>

#include "common/names.hpp"
#include "placeholder/placeholder.hpp"
#include "placeholder/projection_internal.hpp"

namespace movra::placeholder {

namespace {

// In resolve_plain_target, the one tie type accepted for a projected entry that is not inline; a
// different type there raises InvalidProjectionMetadata.
constexpr std::uint8_t kPlaceholderStandalone = 60;

// Result for one side of a unit, built completely before the caller stores it, so a throw while
// building leaves that side's old text, map and parts in place.
struct Side {
    std::string text;
    TagMapRecord tag_map;
    std::vector<PartRecord> parts;
};

// Without projection metadata the side comes back as an unchanged copy and nothing is validated;
// otherwise strip_projection supplies all three fields.
Side resolve_tagged_side(const std::string& t, const std::vector<PartRecord>& parts,
                         const TagMapRecord& tag_map) {
    if (!has_projection_metadata(tag_map)) return Side{t, tag_map, parts};
    BaseForm b = strip_projection(t, parts, tag_map);
    return Side{std::move(b.text), std::move(b.tag_map), std::move(b.parts)};
}

// Keeps the text as it is and makes its projected tokens ordinary text: their code references
// become text parts and their map entries are dropped. References and entries that are not
// projected stay codes.
Side literalize_tagged_side(const std::string& t, const std::vector<PartRecord>& parts,
                            const TagMapRecord& tag_map) {
    if (!has_projection_metadata(tag_map)) return Side{t, tag_map, parts};
    auto index = index_tag_map(tag_map);
    // With no parts, nothing can refer to a map entry, so the first entry is reported as
    // unreferenced.
    if (parts.empty())
        throw PlaceholderError::texts(ErrorKind::UnreferencedTagMapEntry, tag_map.front().first);
    Side out;
    // Rebuilds the text from the parts; it must equal t at the end, which proves that parts and
    // text describe the same string.
    std::string r;
    std::unordered_set<std::string_view> met;
    // Both run parallel to tag_map: referenced marks entries that a part points at, consumed only
    // the projected ones among them, which leave the map.
    std::vector<bool> consumed(tag_map.size(), false), referenced(tag_map.size(), false);
    std::uint64_t j = 1;
    std::optional<std::string> first_prefix;
    for (const PartRecord& part : parts) {
        if (part.is_text()) {
            r += part.text;
            push_text(out.parts, part.text);
            continue;
        }
        const std::string& ref = part.text;
        // A key may be referenced by one part only; a second reference is an error even if the
        // entry exists.
        if (!met.insert(ref).second) throw PlaceholderError::texts(ErrorKind::DuplicateCodePartRef, ref);
        auto it = index.find(ref);
        if (it == index.end()) throw PlaceholderError::texts(ErrorKind::MissingTagMapEntry, ref);
        referenced[it->second] = true;
        const auto& [key, tie] = tag_map[it->second];
        ProjectionMetadata md = read_projection_metadata(key, tie.attributes);
        // A code that is not projected has no characters in the text, so it adds nothing to r and
        // does not advance j.
        if (!md.projected) {
            out.parts.push_back(PartRecord::code_ref(ref));
            continue;
        }
        r += md.token;
        TokenParts tok = read_projection_token(md.token);
        // j counts projected codes from 1 in part order, and both the metadata and the token must
        // agree with it. If the second projected part carries number 3, j is 2 and
        // SequenceMismatch is raised.
        if (md.sequence != j || tok.number != j)
            throw PlaceholderError::counts(ErrorKind::SequenceMismatch, j, tok.number);
        // The tokens of one side must share the prefix of the first.
        if (first_prefix && *first_prefix != tok.prefix)
            throw PlaceholderError::texts(ErrorKind::InvalidToken, md.token);
        if (!first_prefix) first_prefix = tok.prefix;
        consumed[it->second] = true;
        push_text(out.parts, md.token);
        ++j;
    }
    if (r != t) throw PlaceholderError::plain(ErrorKind::PartsTextMismatch);
    // Runs after the walk, when the marks are complete: an entry that no part points at is an
    // error, projected or not.
    for (std::size_t i = 0; i < tag_map.size(); ++i)
        if (!referenced[i])
            throw PlaceholderError::texts(ErrorKind::UnreferencedTagMapEntry, tag_map[i].first);
    out.text = t;
    // The remaining entries keep their relative order.
    for (std::size_t i = 0; i < tag_map.size(); ++i)
        if (!consumed[i]) out.tag_map.push_back(tag_map[i]);
    return out;
}

// One projected entry of the source map. key and tie point into that map, so it must stay
// unmodified while the context is in use.
struct IndexedEntry {
    const std::string* key;
    const TieRecord* tie;
    std::string token;
    bool inline_kind;
    // An inline code whose pair has both its ends here: the target must keep them in order.
    bool paired = false;
};

// Lookup data taken from the source map and shared by the plain targets of one unit. It is built
// on first need, so a unit whose targets hold no token skips that work.
struct ResolutionContext {
    // Text that the source tokens begin with; unset when the source has no projected entry, and
    // then plain targets are left alone.
    std::optional<std::string> token_start;
    const TagMapRecord* source_map = nullptr;
    bool built = false;
    std::vector<IndexedEntry> entries;
    // Full token to its index in entries, the same index that resolve_plain_target uses for its
    // seen marks and its stack.
    std::unordered_map<std::string, std::size_t> by_token;

    void build() {
        built = true;
        std::optional<std::string> first_prefix;
        for (const auto& [key, tie] : *source_map) {
            ProjectionMetadata md = read_projection_metadata(key, tie.attributes);
            if (!md.projected) continue;
            TokenParts tok = read_projection_token(md.token);
            // The token number is compared with the entry's own sequence, not with a running
            // count, so the map may list its entries in any order.
            if (tok.number != md.sequence)
                throw PlaceholderError::counts(ErrorKind::SequenceMismatch, md.sequence, tok.number);
            if (first_prefix && *first_prefix != tok.prefix)
                throw PlaceholderError::texts(ErrorKind::InvalidToken, md.token);
            if (!first_prefix) first_prefix = tok.prefix;
            // Two entries with one token would make a target token ambiguous.
            if (by_token.contains(md.token))
                throw PlaceholderError::texts(ErrorKind::InvalidToken, md.token);
            by_token.emplace(md.token, entries.size());
            entries.push_back(IndexedEntry{&key, &tie, md.token, md.inline_kind});
        }
        // An isolated code (a bx or sc without its other end in the unit) has a pair of
        // one end: the target may place it anywhere.
        std::unordered_map<std::string_view, std::pair<bool, bool>> ends;
        // The first pass notes which ends each pair id has, and the second sets the flag. One pass
        // would not do, because an opener can come before its closer. A pair with both a ".open"
        // and a ".close" type gets paired = true on its entries; with ".open" alone it stays
        // false.
        for (const IndexedEntry& entry : entries) {
            if (!entry.inline_kind || !entry.tie->pair_id) continue;
            std::string_view type = tag_type_name(entry.tie->type);
            auto& [opens, closes] = ends[*entry.tie->pair_id];
            opens = opens || type.ends_with(".open");
            closes = closes || type.ends_with(".close");
        }
        for (IndexedEntry& entry : entries) {
            if (!entry.inline_kind || !entry.tie->pair_id) continue;
            const auto& [opens, closes] = ends[*entry.tie->pair_id];
            entry.paired = opens && closes;
        }
    }
};

// The first n characters of s (UTF-8).
std::string cut_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0, count = 0;
    while (i < s.size() && count < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, so C3 A9 counts as one character; a stray continuation
        // byte counts as one by itself.
        std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        // The clamp keeps a sequence cut off at the end of s from moving i past it.
        i = std::min(s.size(), i + len);
        ++count;
    }
    return std::string(s.substr(0, i));
}

// Resolves a target that has no tags of its own by finding the source tokens in its text. Returns
// nullopt, meaning leave the target alone, if the token start does not occur. Once it does occur,
// each projected source entry must appear exactly once: inline ones become code references, the
// others their original text.
std::optional<Side> resolve_plain_target(ResolutionContext& ctx, const std::string& t) {
    if (!ctx.token_start || t.find(*ctx.token_start) == std::string::npos) return std::nullopt;
    if (!ctx.built) ctx.build();
    Side out;
    out.text.reserve(t.size());
    std::vector<bool> seen(ctx.entries.size(), false);
    // Stack of indexes into ctx.entries for paired openers that are not closed yet.
    std::vector<std::size_t> open;
    std::size_t pos = 0;
    while (true) {
        std::size_t s = t.find(*ctx.token_start, pos);
        if (s == std::string::npos) {
            // No further token: the rest of the text is copied and the scan ends.
            out.text.append(t, pos);
            push_text(out.parts, std::string_view(t).substr(pos));
            break;
        }
        out.text.append(t, pos, s - pos);
        push_text(out.parts, std::string_view(t).substr(pos, s - pos));
        std::size_t e = t.find('}', s);
        // A token start without a closing brace is an error, not literal text; the message quotes
        // at most 128 characters of the remainder.
        if (e == std::string::npos)
            throw PlaceholderError::texts(ErrorKind::InvalidToken,
                                          cut_chars(std::string_view(t).substr(s), 128));
        std::string token = t.substr(s, e - s + 1);
        read_projection_token(token);
        auto it = ctx.by_token.find(token);
        if (it == ctx.by_token.end()) throw PlaceholderError::texts(ErrorKind::UnknownTargetToken, token);
        if (seen[it->second]) throw PlaceholderError::texts(ErrorKind::RepeatedTargetToken, token);
        seen[it->second] = true;
        const IndexedEntry& entry = ctx.entries[it->second];
        if (!entry.inline_kind) {
            if (entry.tie->type != kPlaceholderStandalone)
                throw PlaceholderError::texts(ErrorKind::InvalidProjectionMetadata, *entry.key);
            if (!entry.tie->original_text)
                throw PlaceholderError::texts(ErrorKind::MissingOriginalText, *entry.key);
            // The original text replaces the token in both the text and the parts, so the two stay
            // in step.
            out.text += *entry.tie->original_text;
            push_text(out.parts, *entry.tie->original_text);
        } else {
            // Only pairs with both ends in the source are checked for nesting.
            if (entry.paired) {
                std::string_view type = tag_type_name(entry.tie->type);
                if (type.ends_with(".open")) {
                    open.push_back(it->second);
                } else if (type.ends_with(".close")) {
                    // A closer must match the opener on top of the stack. For open A, open B,
                    // close A, the top is B, the pair ids differ and InlineTokenOrder is raised.
                    if (open.empty())
                        throw PlaceholderError::texts(ErrorKind::InlineTokenOrder, token);
                    const IndexedEntry& opener = ctx.entries[open.back()];
                    open.pop_back();
                    if (!opener.tie->pair_id || *opener.tie->pair_id != *entry.tie->pair_id)
                        throw PlaceholderError::texts(ErrorKind::InlineTokenOrder, token);
                }
            }
            // An inline code leaves no characters in out.text; its position is kept only by its
            // place among the parts.
            out.parts.push_back(PartRecord::code_ref(*entry.key));
        }
        pos = e + 1;
    }
    // A source token that the target left out is an error; the first one in map order is named.
    for (std::size_t i = 0; i < ctx.entries.size(); ++i)
        if (!seen[i]) throw PlaceholderError::texts(ErrorKind::MissingTargetToken, ctx.entries[i].token);
    if (!open.empty())
        throw PlaceholderError::texts(ErrorKind::InlineTokenOrder, ctx.entries[open.back()].token);
    // The new map follows source order, not the order in the target, and omits the entries
    // replaced by text. Each tie is copied before its metadata is removed, because the source map
    // is still needed for further targets.
    for (const IndexedEntry& entry : ctx.entries) {
        if (!entry.inline_kind) continue;
        TieRecord tie = *entry.tie;
        tie.attributes = without_metadata(tie.attributes);
        out.tag_map.emplace_back(*entry.key, std::move(tie));
    }
    return out;
}

void resolve_target_data(TargetRecord& target, ResolutionContext* ctx) {
    // A tags record whose map and parts are both empty counts as untagged, so such a target goes
    // through the source context.
    const bool tagged = target.tags && (!target.tags->tag_map.empty() || !target.tags->parts.empty());
    if (!target.text) {
        // Tags without a text have nothing to describe.
        if (tagged) throw PlaceholderError::plain(ErrorKind::PartsTextMismatch);
        return;
    }
    std::optional<Side> result;
    if (tagged) {
        result = resolve_tagged_side(*target.text, target.tags->parts, target.tags->tag_map);
    } else if (ctx) {
        // Without a context, as in a unit without tags, an untagged target stays unchanged.
        result = resolve_plain_target(*ctx, *target.text);
    }
    if (!result) return;
    target.text = std::move(result->text);
    // Avoids creating an empty tags record on a target that had none; an existing record is kept
    // and overwritten.
    if (!target.tags && result->tag_map.empty() && result->parts.empty()) return;
    target.tags = TargetTagsRecord{std::move(result->tag_map), std::move(result->parts)};
}

}  // namespace

// Resolves the source into a local first, then the single target, then the targets by locale, and
// stores the source last. A target with its own tags is resolved from them, and a plain one from
// the source map.
void resolve_unit(UnitRecord& unit) {
    if (!unit.tags) {
        for (auto& [locale, target] : unit.targets) resolve_target_data(target, nullptr);
        return;
    }
    TagsRecord& tags = *unit.tags;
    Side source = resolve_tagged_side(unit.source, tags.source_parts, tags.source_tag_map);
    ResolutionContext ctx;
    ctx.source_map = &tags.source_tag_map;
    // The first projected entry settles the token start, for example "{X_P" for the prefix "X";
    // the other entries are checked in build().
    for (const auto& [key, tie] : tags.source_tag_map) {
        ProjectionMetadata md = read_projection_metadata(key, tie.attributes);
        if (!md.projected) continue;
        TokenParts tok = read_projection_token(md.token);
        if (tok.number != md.sequence)
            throw PlaceholderError::counts(ErrorKind::SequenceMismatch, md.sequence, tok.number);
        ctx.token_start = "{" + tok.prefix + "_P";
        break;
    }
    if (unit.target) {
        // No parts and no map means a plain target, so its tokens are looked up in the source map.
        if (tags.target_parts.empty() && tags.target_tag_map.empty()) {
            if (auto r = resolve_plain_target(ctx, *unit.target)) {
                unit.target = std::move(r->text);
                tags.target_tag_map = std::move(r->tag_map);
                tags.target_parts = std::move(r->parts);
            }
        } else {
            Side r = resolve_tagged_side(*unit.target, tags.target_parts, tags.target_tag_map);
            unit.target = std::move(r.text);
            tags.target_tag_map = std::move(r.tag_map);
            tags.target_parts = std::move(r.parts);
        }
    }
    for (auto& [locale, target] : unit.targets) resolve_target_data(target, &ctx);
    // The context reads the source tag map; replace it only now.
    unit.source = std::move(source.text);
    tags.source_tag_map = std::move(source.tag_map);
    tags.source_parts = std::move(source.parts);
}

// Literalizes each side from its own tags alone, so no context is shared between source and
// targets. The unit's source is computed first but stored only after its single target has
// succeeded.
void literalize_unit(UnitRecord& unit) {
    if (unit.tags) {
        TagsRecord& tags = *unit.tags;
        Side source = literalize_tagged_side(unit.source, tags.source_parts, tags.source_tag_map);
        if (unit.target) {
            Side r = literalize_tagged_side(*unit.target, tags.target_parts, tags.target_tag_map);
            unit.target = std::move(r.text);
            tags.target_tag_map = std::move(r.tag_map);
            tags.target_parts = std::move(r.parts);
        }
        unit.source = std::move(source.text);
        tags.source_tag_map = std::move(source.tag_map);
        tags.source_parts = std::move(source.parts);
    }
    for (auto& [locale, target] : unit.targets) {
        // Without tags there are no code references to turn into text.
        if (!target.tags) continue;
        if (!target.text) {
            if (!target.tags->tag_map.empty() || !target.tags->parts.empty())
                throw PlaceholderError::plain(ErrorKind::PartsTextMismatch);
            continue;
        }
        Side r = literalize_tagged_side(*target.text, target.tags->parts, target.tags->tag_map);
        target.text = std::move(r.text);
        target.tags = TargetTagsRecord{std::move(r.tag_map), std::move(r.parts)};
    }
}

// Turns a PlaceholderError into the return value, with nullopt for success; other exceptions pass
// through. On an error, targets handled before it may already be changed.
std::optional<PlaceholderError> resolve_unit_placeholders(UnitRecord& unit) {
    try {
        resolve_unit(unit);
    } catch (PlaceholderError& e) {
        return std::move(e);
    }
    return std::nullopt;
}

// Reports errors in the same way as resolve_unit_placeholders.
std::optional<PlaceholderError> literalize_unit_placeholders(UnitRecord& unit) {
    try {
        literalize_unit(unit);
    } catch (PlaceholderError& e) {
        return std::move(e);
    }
    return std::nullopt;
}

}  // namespace movra::placeholder
