// Code point ranges of the Unicode properties the placeholder scanner reads.
#pragma once

#include <cstdint>
#include <span>

namespace movra::placeholder::unicode {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;  // inclusive
};

extern const std::span<const CodeRange> white_space_ranges;
extern const std::span<const CodeRange> alphabetic_ranges;
extern const std::span<const CodeRange> numeric_ranges;

}  // namespace movra::placeholder::unicode
