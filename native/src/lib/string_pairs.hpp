// Edits of ordered key/value lists (unit extensions) as the host's dicts make them.
#pragma once

#include <string>
#include <string_view>

#include "common/unit_record.hpp"

namespace movra {

inline bool has_key(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return true;
    }
    return false;
}

// The first `key` takes `value`; appended when there is none.
inline void set_key(StringPairs& pairs, std::string_view key, const std::string& value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = value;
            return;
        }
    }
    pairs.emplace_back(std::string(key), value);
}

// `key` appended with `value` unless present.
inline void set_absent(StringPairs& pairs, std::string_view key, const std::string& value) {
    if (!has_key(pairs, key)) pairs.emplace_back(std::string(key), value);
}

}  // namespace movra
