// Reading the small JSON values that units keep as extension text (the XLIFF
// groups and file notes a file was read with).
//
//   auto value = parse_stored_json(text);     // none when not plain JSON
//   if (!value || !value->is_array()) ...
//
// Numbers, true, false and null are not taken (the stored values hold none):
// a text with one is answered none, as is one with a repeated object key, a
// lone surrogate escape or nesting deeper than `max_depth`. Object members keep
// their order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra {

struct StoredJson {
    enum class Kind : unsigned char { String, Array, Object };
    Kind kind = Kind::String;
    std::string text;                                      // String
    std::vector<StoredJson> items;                          // Array
    std::vector<std::pair<std::string, StoredJson>> members;  // Object

    bool is_string() const noexcept { return kind == Kind::String; }
    bool is_array() const noexcept { return kind == Kind::Array; }
    bool is_object() const noexcept { return kind == Kind::Object; }
    // The member `key` of an object, or nullptr.
    const StoredJson* get(std::string_view key) const noexcept;
};

inline constexpr int kStoredJsonMaxDepth = 200;

std::optional<StoredJson> parse_stored_json(std::string_view text,
                                            int max_depth = kStoredJsonMaxDepth);

// The value with object keys sorted: equal for values that compare equal.
void append_sorted_json(std::string& out, const StoredJson& value);

}  // namespace movra
