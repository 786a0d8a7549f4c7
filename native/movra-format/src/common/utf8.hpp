// UTF-8 encoding of one code point, and decoding of one multi-byte sequence.
//
//   std::string s;
//   append_utf8(s, 0x20AC);  // s == "\xE2\x82\xAC"
//   Utf8Sequence q = read_utf8_sequence(p, end);  // at a lead byte of 0x80 or more
//   if (q.size == 0) ... malformed ...
//
// append_utf8 takes a valid code point (at most 0x10FFFF); surrogates are not
// rejected there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace movra {

inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

struct Utf8Sequence {
    std::uint32_t cp = 0;
    std::size_t size = 0;  // 0: malformed, cut short, overlong, a surrogate or past U+10FFFF
};

// The sequence of two to four bytes at `p`, read no further than `e`.
inline Utf8Sequence read_utf8_sequence(const unsigned char* p, const unsigned char* e) noexcept {
    const unsigned c = *p;
    std::size_t n;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 2;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 3;
        cp = c & 0x07;
    } else {
        return {};
    }
    if (static_cast<std::size_t>(e - p) <= n) return {};
    for (std::size_t k = 1; k <= n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (p[k] & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return {};
    }
    return {cp, n + 1};
}

}  // namespace movra
