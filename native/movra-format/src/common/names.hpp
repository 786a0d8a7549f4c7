// Codes of the three closed vocabularies of the document model, and the lookups
// between codes and the words that files and the host exchange.
//
//   std::uint8_t s = parse_status_name("approved");   // 4, or kNoName
//   std::string_view w = tag_type_name(4);            // "b.open"
//
// Every code is a uint8_t; kNoName (255) is the no-match answer of the parse
// lookups and, as kNoPluralCategory, the absent plural category. Matching is
// exact: same length, same bytes. Nothing here allocates or fails.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace movra {

inline constexpr std::uint8_t kNoName = 255;
inline constexpr std::uint8_t kNoPluralCategory = 255;

enum StatusCode : std::uint8_t {
    kStatusNew = 0,
    kStatusDraft = 1,
    kStatusTranslated = 2,
    kStatusReviewed = 3,
    kStatusApproved = 4,
    kStatusRejected = 5,
    kStatusUnknown = 6,
};

inline constexpr std::array<std::string_view, 7> kStatusNames = {
    "new", "draft", "translated", "reviewed", "approved", "rejected", "unknown",
};

inline constexpr std::array<std::string_view, 7> kPluralCategoryNames = {
    "generic", "zero", "one", "two", "few", "many", "other",
};

inline constexpr std::size_t kTagTypeCount = 61;
inline constexpr std::array<std::string_view, kTagTypeCount> kTagTypeNames = {
    "a.open",         "a.close",        "abbr.open",      "abbr.close",
    "b.open",         "b.close",        "bdi.open",       "bdi.close",
    "bdo.open",       "bdo.close",      "br.standalone",  "cite.open",
    "cite.close",     "code.open",      "code.close",     "data.open",
    "data.close",     "dfn.open",       "dfn.close",      "em.open",
    "em.close",       "i.open",         "i.close",        "img.standalone",
    "kbd.open",       "kbd.close",      "mark.open",      "mark.close",
    "q.open",         "q.close",        "rp.open",        "rp.close",
    "rt.open",        "rt.close",       "ruby.open",      "ruby.close",
    "s.open",         "s.close",        "samp.open",      "samp.close",
    "small.open",     "small.close",    "span.open",      "span.close",
    "strong.open",    "strong.close",   "sub.open",       "sub.close",
    "sup.open",       "sup.close",      "time.open",      "time.close",
    "u.open",         "u.close",        "var.open",       "var.close",
    "wbr.standalone", "custom.open",    "custom.close",   "custom.standalone",
    "placeholder.standalone",
};

namespace detail {
template <std::size_t N>
constexpr std::uint8_t find_name(const std::array<std::string_view, N>& table,
                                 std::string_view word) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        // string_view equality compares the lengths before the bytes
        if (table[i] == word) return static_cast<std::uint8_t>(i);
    }
    return kNoName;
}
}  // namespace detail

constexpr std::uint8_t parse_status_name(std::string_view word) noexcept {
    return detail::find_name(kStatusNames, word);
}
constexpr std::uint8_t parse_plural_category(std::string_view word) noexcept {
    return detail::find_name(kPluralCategoryNames, word);
}
constexpr std::uint8_t parse_tag_type(std::string_view word) noexcept {
    return detail::find_name(kTagTypeNames, word);
}

// The name lookups take valid codes only (0..6, 0..6, 0..60).
constexpr std::string_view status_name(std::uint8_t code) noexcept { return kStatusNames[code]; }
constexpr std::string_view plural_category_name(std::uint8_t code) noexcept {
    return kPluralCategoryNames[code];
}
constexpr std::string_view tag_type_name(std::uint8_t code) noexcept { return kTagTypeNames[code]; }

}  // namespace movra
