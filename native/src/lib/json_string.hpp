// Reading a JSON string literal of the plain JSON the library stores itself.
//
//   std::size_t at = 0;                     // at the opening quote
//   if (!read_json_string(text, at, out)) ...  // `at` then past the closing one
//
// Escapes are read as the host's decoder reads them; a control character, an
// unknown escape, a lone surrogate escape (any surrogate escape without
// `pairs`) or a missing closing quote answers false.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/utf8.hpp"

namespace movra {

inline bool read_json_hex4(std::string_view s, std::size_t& at, std::uint32_t& out) noexcept {
    if (s.size() - at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = s[at++];
        out <<= 4;
        if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
        else return false;
    }
    return true;
}

inline bool read_json_string(std::string_view s, std::size_t& at, std::string& out,
                             bool pairs = true) {
    if (at >= s.size() || s[at] != '"') return false;
    ++at;
    for (;;) {
        if (at >= s.size()) return false;
        const auto c = static_cast<unsigned char>(s[at]);
        if (c == '"') {
            ++at;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') {
            // The plain run up to the next quote, escape or control character, whole.
            std::size_t end = at + 1;
            while (end < s.size()) {
                const auto d = static_cast<unsigned char>(s[end]);
                if (d == '"' || d == '\\' || d < 0x20) break;
                ++end;
            }
            out.append(s.data() + at, end - at);
            at = end;
            continue;
        }
        if (++at >= s.size()) return false;
        const char e = s[at++];
        switch (e) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                std::uint32_t cp = 0;
                if (!read_json_hex4(s, at, cp)) return false;
                if (cp >= 0xD800 && cp <= 0xDFFF && !pairs) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    std::uint32_t low = 0;
                    if (s.size() - at < 6 || s[at] != '\\' || s[at + 1] != 'u') return false;
                    at += 2;
                    if (!read_json_hex4(s, at, low) || low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return false;
        }
    }
}

}  // namespace movra
