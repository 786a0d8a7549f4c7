/*
 * Turns a unit that carries targets for several locales into one that carries a single
 * translation. select_target moves the matching target out of the list, empties the list and lays
 * the target's text, status, plural, metadata, comments and tags over the unit's own. Extension
 * pairs are merged by key through merge_extension_pairs, which scans small lists and indexes large
 * ones with the same result. Without a match, the unit's own target is kept if it belongs to the
 * wanted locale and is cleared otherwise.
 */
#include "movra/target_selection.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace movra {

namespace {

// Past this many key comparisons the destination's keys are looked up in an
// index instead, so large maps merge in linear time.
constexpr std::size_t kLinearMergeLimit = 4096;

void merge_indexed(StringPairs& dest, StringPairs&& source) {
    // No reallocation below, so the views into dest's keys stay valid.
    dest.reserve(dest.size() + source.size());
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(dest.size() + source.size());
    // emplace ignores a key that is already present, so a key held twice in dest keeps its first
    // position, as in the linear scan.
    for (std::size_t i = 0; i < dest.size(); ++i) index.emplace(dest[i].first, i);
    for (auto& [key, value] : source) {
        if (const auto it = index.find(key); it != index.end()) {
            dest[it->second].second = std::move(value);
        } else {
            dest.emplace_back(std::move(key), std::move(value));
            // The view is taken from the stored pair because key has just been moved from.
            // Indexing new pairs lets a key repeated in source update its own entry: a=1 merged
            // with b=2, b=3 gives a=1, b=3.
            index.emplace(dest.back().first, dest.size() - 1);
        }
    }
}

}  // namespace

void merge_extension_pairs(StringPairs& dest, StringPairs&& source) {
    // 64 by 64 pairs make 4096 comparisons and are still scanned; 65 by 64 make 4160 and use the
    // index.
    if (dest.size() * source.size() > kLinearMergeLimit) {
        merge_indexed(dest, std::move(source));
        return;
    }
    for (auto& [key, value] : source) {
        bool found = false;
        for (auto& pair : dest) {
            if (pair.first == key) {
                pair.second = std::move(value);
                found = true;
                break;
            }
        }
        if (!found) dest.emplace_back(std::move(key), std::move(value));
    }
}

void replace_target_tags(UnitRecord& unit, std::optional<TargetTagsRecord>&& tags) {
    if (!tags) {
        if (unit.tags) {
            unit.tags->target_tag_map.clear();
            unit.tags->target_parts.clear();
        }
        return;
    }
    if (!unit.tags) unit.tags.emplace();
    unit.tags->target_tag_map = std::move(tags->tag_map);
    unit.tags->target_parts = std::move(tags->parts);
}

bool select_target(UnitRecord& unit, std::string_view locale,
                   const std::optional<std::string>& legacy_locale, bool include_missing) {
    std::optional<TargetRecord> selected;
    for (auto& [code, target] : unit.targets) {
        if (code == locale) {
            selected = std::move(target);
            break;
        }
    }
    unit.targets.clear();
    if (selected) {
        TargetRecord& t = *selected;
        // Assigned unconditionally, so a target without text clears the unit's own. The fields
        // below replace the unit's values only where the target sets them.
        unit.target = std::move(t.text);
        if (t.status != kStatusUnknown) unit.status = t.status;
        if (t.plural) unit.plural = std::move(t.plural);
        MetaRecord& m = unit.meta;
        if (t.meta.usage_count) m.usage_count = t.meta.usage_count;
        if (t.meta.last_used) m.last_used = std::move(t.meta.last_used);
        if (t.meta.first_used) m.first_used = std::move(t.meta.first_used);
        if (t.meta.created) m.created = std::move(t.meta.created);
        if (t.meta.updated) m.updated = std::move(t.meta.updated);
        if (t.meta.max_length) m.max_length = t.meta.max_length;
        if (t.meta.min_length) m.min_length = t.meta.min_length;
        merge_extension_pairs(m.extensions, std::move(t.meta.extensions));
        if (!t.comments.empty()) unit.comments = std::move(t.comments);
        merge_extension_pairs(unit.extensions, std::move(t.extensions));
        replace_target_tags(unit, std::move(t.tags));
        return true;
    }
    // The unit's own target already belongs to the wanted locale, so its text and tags stay as
    // they are.
    if (unit.target && legacy_locale && *legacy_locale == locale) {
        return true;
    }
    unit.target.reset();
    replace_target_tags(unit, std::nullopt);
    return include_missing;
}

}  // namespace movra
