// Character helpers of the placeholder engine (UTF-8, Unicode classes).
#pragma once

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "placeholder/unicode_tables.hpp"

namespace movra::placeholder::text {

struct Decoded {
    std::uint32_t cp;
    std::size_t len;
};

// The character at i (i < s.size()); a malformed byte reads as itself, one byte long.
inline Decoded decode(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (len == 0 || i + len > s.size()) return {b0, 1};
    std::uint32_t cp = b0 & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {b0, 1};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

inline std::size_t char_len(std::string_view s, std::size_t i) noexcept { return decode(s, i).len; }

inline bool in_ranges(std::span<const unicode::CodeRange> r, std::uint32_t cp) noexcept {
    auto it = std::upper_bound(r.begin(), r.end(), cp,
                               [](std::uint32_t c, const unicode::CodeRange& x) { return c < x.first; });
    if (it == r.begin()) return false;
    --it;
    return cp <= it->last;
}

inline bool is_white_space(std::uint32_t cp) noexcept {
    if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
    return in_ranges(unicode::white_space_ranges, cp);
}

inline bool is_ascii_alpha(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(unsigned char c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_hex(unsigned char c) noexcept {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool is_identifier(std::uint32_t cp) noexcept {
    if (cp < 0x80) return cp == '_' || is_ascii_alpha(static_cast<unsigned char>(cp)) ||
                          is_digit(static_cast<unsigned char>(cp));
    return in_ranges(unicode::alphabetic_ranges, cp) || in_ranges(unicode::numeric_ranges, cp);
}

inline bool is_name_char(std::uint32_t cp) noexcept {
    switch (cp) {
        case '"': case '\'': case '-': case '.': case '/': case ':': case '[': case ']':
            return true;
        default:
            return is_identifier(cp);
    }
}

// First index at or after i (bounded by end) that is not white space.
inline std::size_t skip_white_space(std::string_view s, std::size_t i, std::size_t end) noexcept {
    while (i < end) {
        Decoded d = decode(s, i);
        if (!is_white_space(d.cp)) break;
        i += d.len;
    }
    return i;
}

// End of the run of identifier characters starting at i (i when there is none).
inline std::size_t name_run_end(std::string_view s, std::size_t i, std::size_t end) noexcept {
    while (i < end) {
        Decoded d = decode(s, i);
        if (!is_identifier(d.cp)) break;
        i += d.len;
    }
    return i;
}

// Trims white space at both ends of [begin, end).
inline void trim_range(std::string_view s, std::size_t& begin, std::size_t& end) noexcept {
    begin = skip_white_space(s, begin, end);
    while (end > begin) {
        std::size_t k = end - 1;
        while (k > begin && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        if (!is_white_space(decode(s, k).cp)) break;
        end = k;
    }
}

inline bool is_placeholder_key(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size();) {
        Decoded d = decode(s, i);
        if (!is_name_char(d.cp)) return false;
        i += d.len;
    }
    return true;
}

inline std::string decimal(std::uint64_t v) { return std::to_string(v); }

// "@" followed by n in decimal: the key of a placeholder without one.
inline std::string at_key(std::uint64_t n) {
    char buf[24];
    buf[0] = '@';
    auto r = std::to_chars(buf + 1, buf + sizeof buf, n);
    return std::string(buf, r.ptr);
}

}  // namespace movra::placeholder::text
