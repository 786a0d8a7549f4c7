// Text primitives of the PO codec, on UTF-8 text that is already valid.
//
// White space is the Unicode White_Space set: U+0009..U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
// (not U+001C..U+001F).
//
//   std::string_view rest = trim_start(line);
//   if (auto e = utf8_error_detail(bytes)) ...  // "invalid utf-8 sequence of 1 bytes from index 4"
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace movra::po {

// Byte length of the white-space character at s[i], or 0.
inline std::size_t white_space_at(std::string_view s, std::size_t i) noexcept {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    const std::size_t left = s.size() - i;
    if (b == 0xC2) {
        if (left < 2) return 0;
        const auto c = static_cast<unsigned char>(s[i + 1]);
        return (c == 0x85 || c == 0xA0) ? 2 : 0;
    }
    if (left < 3) return 0;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    const auto d = static_cast<unsigned char>(s[i + 2]);
    switch (b) {
        case 0xE1: return (c == 0x9A && d == 0x80) ? 3 : 0;                   // U+1680
        case 0xE3: return (c == 0x80 && d == 0x80) ? 3 : 0;                   // U+3000
        case 0xE2:
            if (c == 0x80) {
                return (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
            }
            return (c == 0x81 && d == 0x9F) ? 3 : 0;                          // U+205F
        default: return 0;
    }
}

// Byte length of the white-space character that ends at s[end), or 0.
inline std::size_t white_space_before(std::string_view s, std::size_t end) noexcept {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b < 0x80) return (b == 0x20 || (b >= 0x09 && b <= 0x0D)) ? 1 : 0;
    if (end >= 2 && static_cast<unsigned char>(s[end - 2]) == 0xC2) {
        return (b == 0x85 || b == 0xA0) ? 2 : 0;
    }
    if (end >= 3) return white_space_at(s, end - 3) == 3 ? 3 : 0;
    return 0;
}

inline std::string_view trim_start(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = white_space_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

inline std::string_view trim_end(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t n = white_space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

inline std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

inline bool is_blank(std::string_view s) noexcept { return trim_start(s).empty(); }

// Strict UTF-8: nothing when valid, else the detail of the first fault:
// "invalid utf-8 sequence of N bytes from index I" (N the longest prefix of
// the sequence at I that could still have been valid, plus one, at most 3) or
// "incomplete utf-8 byte sequence from index I" (the text ends inside it).
std::optional<std::string> utf8_error_detail(std::string_view bytes);

// The XML 1.0 Char production over a whole text.
bool all_xml_chars(std::string_view text) noexcept;

// "U+" and the code point in upper-case hexadecimal, at least four digits.
std::string code_point_label(std::uint32_t cp);

}  // namespace movra::po
