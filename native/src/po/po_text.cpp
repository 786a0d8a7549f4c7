/*
 * Checks PO text and words the messages about it: where UTF-8 breaks, whether the characters are
 * ones XML admits, and how a code point is written. utf8_error_detail puts the scanner's first
 * fault into words, with separate wording for a malformed sequence and for one cut off by the end
 * of the text. The functions share no state.
 */
#include "po/po_text.hpp"

#include <cstring>

#include "lib/xml_text.hpp"

namespace movra::po {

namespace {

struct Fault {
    std::size_t at;      // where the bad sequence starts
    std::size_t length;  // its invalid prefix; 0 when the text ends inside it
};

// The first fault of `bytes`, or nothing.
std::optional<Fault> first_fault(const unsigned char* p, std::size_t n) noexcept {
    std::size_t i = 0;
    while (i < n) {
        // Skips eight ASCII bytes at once: the mask tests the top bit of each, so byte order does
        // not matter, and memcpy allows an unaligned start.
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width;
        // The narrowed ranges below refuse overlong forms (after E0 and F0), surrogates (after ED)
        // and values past U+10FFFF (after F4).
        unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return Fault{i, 1};
        }
        for (std::size_t k = 1; k < width; ++k) {
            // The bytes so far were valid, so "a" followed by E2 82 gives index 1 and length 0,
            // while E2 28 gives length 1.
            if (i + k >= n) return Fault{i, 0};
            const unsigned c = p[i + k];
            const bool ok = k == 1 ? (c >= lo && c <= hi) : (c & 0xC0) == 0x80;
            if (!ok) return Fault{i, k};
        }
        i += width;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> utf8_error_detail(std::string_view bytes) {
    auto fault = first_fault(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    if (!fault) return std::nullopt;
    if (fault->length == 0) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(fault->at);
    }
    return "invalid utf-8 sequence of " + std::to_string(fault->length) + " bytes from index " +
           std::to_string(fault->at);
}

bool all_xml_chars(std::string_view text) noexcept { return is_xml_text(text); }

// Digits are collected lowest first and written out in reverse, padded to four: 0xA gives
// "U+000A". The do-while yields one digit even for 0, and eight places hold any 32-bit value.
std::string code_point_label(std::uint32_t cp) {
    static const char kHex[] = "0123456789ABCDEF";
    char digits[8];
    int n = 0;
    do {
        digits[n++] = kHex[cp & 0xF];
        cp >>= 4;
    } while (cp);
    std::string out = "U+";
    for (int pad = n; pad < 4; ++pad) out += '0';
    while (n) out += digits[--n];
    return out;
}

}  // namespace movra::po
