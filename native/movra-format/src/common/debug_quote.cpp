/*
 * Turns a UTF-8 text into a quoted form fit for a message. debug_quoted decodes one character at a
 * time and emits a short escape, a hex escape or the original bytes, asking is_nonprintable where
 * no short escape applies. Bytes that do not decode are escaped singly.
 */
#include "common/debug_quote.hpp"

#include <algorithm>
#include <cstdint>

#include "common/nonprintable_table.hpp"

namespace movra {

namespace {

const char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, const char* prefix, std::uint32_t v) {
    out += prefix;
    char digits[8];
    int n = 0;
    // Digits come out lowest first and are then reversed: 0x1f is stored as 'f', '1' and written
    // "1f". The do loop gives zero one digit.
    do {
        digits[n++] = kHex[v & 0xF];
        v >>= 4;
    } while (v);
    while (n) out += digits[--n];
    out += '}';
}

// Length of the UTF-8 sequence at s[i] and its code point; 0 when invalid.
std::size_t decode_one(std::string_view s, std::size_t i, std::uint32_t& cp) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
        len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
        len = 4, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (c & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past the Unicode range. The bytes C0 80 decode
    // to 0, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

bool is_nonprintable(std::uint32_t cp) noexcept {
    if (cp < 0x80) return cp < 0x20 || cp == 0x7F;
    // This finds the first range starting after cp, so only the range before it can contain cp.
    auto it = std::upper_bound(nonprintable_ranges.begin(), nonprintable_ranges.end(), cp,
                               [](std::uint32_t v, const CodeRange& r) { return v < r.first; });
    return it != nonprintable_ranges.begin() && cp <= std::prev(it)->last;
}

std::string debug_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = 0;
        std::size_t len = decode_one(text, i, cp);
        if (len == 0) {
            append_hex_escape(out, "\\x{", static_cast<unsigned char>(text[i]));
            // Skips just the bad byte, so a valid character right after it is still shown.
            ++i;
            continue;
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (is_nonprintable(cp)) {
                    append_hex_escape(out, "\\u{", cp);
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
    return out;
}

}  // namespace movra
