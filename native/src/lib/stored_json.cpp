/*
 * Reads a JSON text of strings, arrays and objects into a StoredJson tree, and writes such a tree
 * back with its object keys in byte order. One Parser serves one text: its methods share the
 * cursor at_, and value() calls itself for each array item and object member. A failure at any
 * depth returns false up the whole chain, so the caller gets a complete tree or none.
 * append_sorted_json walks a finished tree the same way, and its output does not depend on the
 * order in which members were read.
 */
#include "lib/stored_json.hpp"

#include <algorithm>

#include "lib/fragment_tree.hpp"
#include "lib/json_string.hpp"

namespace movra {

namespace {

// Holds a view of the text, which must stay alive until document() returns.
class Parser {
public:
    Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    std::optional<StoredJson> document() {
        StoredJson v;
        if (!value(v, 0)) return std::nullopt;
        space();
        // Only white space may follow the value: a second value or a stray bracket makes the whole
        // text fail.
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }

    bool eat(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool value(StoredJson& v, int depth) {
        // The outermost value has depth 0. With max_depth 1, an array of strings is taken (the
        // strings are at depth 1), while a string two arrays deep is at depth 2 and fails.
        if (depth > max_depth_) return false;
        space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            v.kind = StoredJson::Kind::String;
            return string(v.text);
        }
        if (c == '[') {
            ++at_;
            v.kind = StoredJson::Kind::Array;
            // The empty array is taken here because the loop below demands a value after the
            // bracket and after each comma; a trailing comma therefore fails.
            if (eat(']')) return true;
            for (;;) {
                StoredJson item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                if (eat(']')) return true;
                if (!eat(',')) return false;
            }
        }
        if (c == '{') {
            ++at_;
            v.kind = StoredJson::Kind::Object;
            if (eat('}')) return true;
            for (;;) {
                space();
                std::string key;
                if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
                // Keys are compared after unescaping, so two spellings of one key count as a
                // repeat.
                for (const auto& [k, _] : v.members) {
                    if (k == key) return false;
                }
                if (!eat(':')) return false;
                StoredJson member;
                if (!value(member, depth + 1)) return false;
                v.members.emplace_back(std::move(key), std::move(member));
                if (eat('}')) return true;
                if (!eat(',')) return false;
            }
        }
        // Numbers, true, false and null end up here, as does any other stray character.
        return false;
    }

    bool string(std::string& out) { return read_json_string(s_, at_, out); }

    std::string_view s_;
    int max_depth_;
    std::size_t at_ = 0;
};

}  // namespace

// The pointer leads into `members`, so it holds only while the tree is alive and its members are
// not changed.
const StoredJson* StoredJson::get(std::string_view key) const noexcept {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::optional<StoredJson> parse_stored_json(std::string_view text, int max_depth) {
    return Parser(text, max_depth).document();
}

void append_sorted_json(std::string& out, const StoredJson& value) {
    switch (value.kind) {
        case StoredJson::Kind::String: append_json_string(out, value.text); return;
        case StoredJson::Kind::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i) out.push_back(',');
                append_sorted_json(out, value.items[i]);
            }
            out.push_back(']');
            return;
        case StoredJson::Kind::Object: {
            // Pointers are sorted instead of the members, which leaves the const value in its own
            // order and copies no subtree.
            std::vector<const std::pair<std::string, StoredJson>*> sorted;
            sorted.reserve(value.members.size());
            for (const auto& m : value.members) sorted.push_back(&m);
            // Byte order of UTF-8 is code point order, the order of sorted keys.
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i) out.push_back(',');
                append_json_string(out, sorted[i]->first);
                out.push_back(':');
                append_sorted_json(out, sorted[i]->second);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace movra
