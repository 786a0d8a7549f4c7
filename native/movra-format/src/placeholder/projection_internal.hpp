// Helpers shared by projection and resolving.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/unit_record.hpp"

namespace movra::placeholder {

std::uint64_t fnv1a(std::string_view s) noexcept;
std::string hex16(std::uint64_t v, bool upper);
std::string make_token(std::string_view prefix, std::uint64_t n);
// Key -> position; throws DuplicateTagMapKey. Views point into `tag_map`.
std::unordered_map<std::string_view, std::size_t> index_tag_map(const TagMapRecord& tag_map);
StringPairs without_metadata(const StringPairs& attributes);

}  // namespace movra::placeholder
