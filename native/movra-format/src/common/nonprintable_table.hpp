// Code points that quoted messages escape as \u{hex}: the ones the host's
// str.isprintable() rejects. Sorted, disjoint, inclusive ranges.
#pragma once

#include <cstdint>
#include <span>

namespace movra {

struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

extern const std::span<const CodeRange> nonprintable_ranges;

bool is_nonprintable(std::uint32_t cp) noexcept;

}  // namespace movra
