/*
 * Turns stored JSON text into the string pairs and text lists kept as TMX metadata. Each reader
 * parses the whole text into a StoredJson tree under one shared depth limit, checks the shape it
 * expects, and then takes the strings out in document order. An unexpected shape in a part it
 * reads discards what was gathered so far, so a caller gets a complete result or none.
 */
#include "lib/tmx_json.hpp"

#include "lib/stored_json.hpp"

namespace movra::tmx_json {

namespace {

// The kept values are shallow; deeper ones go to the host writer.
constexpr int kMaxDepth = 32;

std::optional<StoredJson> document(std::string_view text) {
    return parse_stored_json(text, kMaxDepth);
}

// Shared by read_pairs and by the "props" member in read_tuv. An empty array gives an empty list,
// not none, while [["a","b"],["c"]] gives none because its second item has one element.
std::optional<StringPairs> pairs_of(const StoredJson& v) {
    if (!v.is_array()) return std::nullopt;
    StringPairs out;
    out.reserve(v.items.size());
    for (const StoredJson& item : v.items) {
        // The size test comes before the indexing, so items[0] and items[1] exist when they are
        // looked at.
        if (!item.is_array() || item.items.size() != 2 || !item.items[0].is_string() ||
            !item.items[1].is_string()) {
            return std::nullopt;
        }
        out.emplace_back(item.items[0].text, item.items[1].text);
    }
    return out;
}

}  // namespace

std::optional<StringPairs> read_pairs(std::string_view text) {
    auto v = document(text);
    if (!v) return std::nullopt;
    return pairs_of(*v);
}

std::optional<std::vector<std::string>> read_texts(std::string_view text) {
    auto v = document(text);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->items.size());
    for (StoredJson& item : v->items) {
        if (!item.is_string()) return std::nullopt;
        // The parsed tree belongs to this call alone, so its strings can be moved out instead of
        // copied.
        out.push_back(std::move(item.text));
    }
    return out;
}

std::optional<TuvData> read_tuv(std::string_view text) {
    auto v = document(text);
    if (!v || !v->is_object()) return std::nullopt;
    TuvData out;
    // An absent member leaves its list empty: {} yields an empty TuvData, which a caller must tell
    // apart from none.
    for (const auto& [key, member] : v->members) {
        if (key == "attributes") {
            if (!member.is_object()) return std::nullopt;
            for (const auto& [name, value] : member.members) {
                if (!value.is_string()) return std::nullopt;
                out.attributes.emplace_back(name, value.text);
            }
        } else if (key == "props") {
            auto props = pairs_of(member);
            if (!props) return std::nullopt;
            out.props = std::move(*props);
        }
        // Other members are not read by the host either.
    }
    return out;
}

std::optional<StringPairs> read_attributes(std::string_view text) {
    auto v = document(text);
    if (!v || !v->is_object()) return std::nullopt;
    StringPairs out;
    for (const auto& [name, value] : v->members) {
        if (!value.is_string()) return std::nullopt;
        out.emplace_back(name, value.text);
    }
    return out;
}

std::optional<StringPairs> read_header(std::string_view text) {
    auto v = document(text);
    if (!v || !v->is_object()) return std::nullopt;
    StringPairs out;
    for (const auto& [key, member] : v->members) {
        if (key == "attributes") {
            if (!member.is_object()) return std::nullopt;
            for (const auto& [name, value] : member.members) {
                if (!value.is_string()) return std::nullopt;
                out.emplace_back(name, value.text);
            }
        } else if (key == "ude") {
            // Only an empty array passes here; an object or a string under "ude" declines the
            // header just as a filled list does.
            if (!member.is_array() || !member.items.empty()) return std::nullopt;
        }
    }
    return out;
}

}  // namespace movra::tmx_json
