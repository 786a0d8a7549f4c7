// The tokenizer pieces shared by the JSON leaf scanner and the JSON rewriter: strict
// UTF-8 JSON strings decoded (or checked) a chunk at a time, numbers and literals
// checked, names encoded as the host's encoder writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/utf8.hpp"
#include "lib/py.hpp"

namespace movra::entry::json_tokens {

inline constexpr std::size_t kMaxDepth = 200;
inline constexpr std::size_t kMaxStringBytes = std::size_t{1} << 24;

enum class Step : std::uint8_t { Ok, More, Unsettled };

// Flags of a decoded string.
inline constexpr std::uint8_t kNonAscii = 1;
inline constexpr std::uint8_t kSurrogate = 2;  // a lone surrogate from an escape

inline bool is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p, or -1.
inline long hex4(const unsigned char* p) {
    long v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hex_value(p[k]);
        if (h < 0) return -1;
        v = v * 16 + h;
    }
    return v;
}

// Surrogates kept as three-byte sequences (read back with "surrogatepass").
inline void append_unit(std::string& out, std::uint32_t cp) { append_utf8(out, cp); }

// Whether none of the eight bytes of `w` ends a run of plain characters: a control
// character, a quote, a backslash or a byte past ASCII.
inline bool plain_word(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::uint64_t quote = w ^ (kOnes * '"');
    std::uint64_t backslash = w ^ (kOnes * '\\');
    std::uint64_t found = ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                          ((backslash - kOnes) & ~backslash) | w;
    return (found & kHigh) == 0;
}

// The string whose opening quote is at `at`, decoded onto `out`; on Ok `end` is
// past its closing quote.
inline Step decode_string(const std::string& buf, std::size_t at, bool final, std::string& out,
                   std::uint8_t& flags, std::size_t& end) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const std::size_t n = buf.size();
    const std::size_t start = out.size();
    flags = 0;
    std::size_t i = at + 1;
    auto more = [&]() {
        out.resize(start);
        if (final || n - at > kMaxStringBytes) return Step::Unsettled;
        return Step::More;
    };
    auto unsettled = [&]() {
        out.resize(start);
        return Step::Unsettled;
    };
    while (true) {
        std::size_t run = i;
        for (std::uint64_t w; run + 8 <= n; run += 8) {
            std::memcpy(&w, p + run, 8);
            if (!plain_word(w)) break;
        }
        while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
        out.append(buf, i, run - i);
        i = run;
        if (i >= n) return more();
        unsigned char c = p[i];
        if (c == '"') {
            end = i + 1;
            return Step::Ok;
        }
        if (c < 0x20) return unsettled();
        if (c >= 0x80) {
            Utf8Sequence q = read_utf8_sequence(p + i, p + n);
            if (q.size == 0) {
                // Cut short by the chunk's end, or malformed.
                std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                if (c >= 0xC2 && c <= 0xF4 && n - i < want) {
                    bool prefix = true;
                    for (std::size_t k = i + 1; k < n; ++k) prefix = prefix && (p[k] & 0xC0) == 0x80;
                    if (prefix) return more();
                }
                return unsettled();
            }
            out.append(buf, i, q.size);
            flags |= kNonAscii;
            i += q.size;
            continue;
        }
        // A backslash.
        if (i + 1 >= n) return more();
        unsigned char e = p[i + 1];
        const char* simple = nullptr;
        switch (e) {
            case '"': simple = "\""; break;
            case '\\': simple = "\\"; break;
            case '/': simple = "/"; break;
            case 'b': simple = "\b"; break;
            case 'f': simple = "\f"; break;
            case 'n': simple = "\n"; break;
            case 'r': simple = "\r"; break;
            case 't': simple = "\t"; break;
            case 'u': break;
            default: return unsettled();
        }
        if (simple) {
            out.push_back(*simple);
            i += 2;
            continue;
        }
        if (i + 6 > n) return more();
        long unit = hex4(p + i + 2);
        if (unit < 0) return unsettled();
        i += 6;
        auto cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate joins a low one escaped right after it; the decoder
            // looks at that escape only when a character follows it.
            if (i + 7 > n) {
                if (!final) return more();
            } else if (p[i] == '\\' && p[i + 1] == 'u') {
                long low = hex4(p + i + 2);
                if (low < 0) return unsettled();
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
                    i += 6;
                }
            }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) flags |= kSurrogate;
        if (cp >= 0x80) flags |= kNonAscii;
        append_unit(out, cp);
    }
}

// The number or literal at `at`; on Ok `end` is past it.
inline Step skip_primitive(const std::string& buf, std::size_t at, bool final, std::size_t& end) {
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const std::size_t n = buf.size();
    std::size_t i = at;
    unsigned char c = p[i];
    if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (n - i < word.size() + 1) return final ? Step::Unsettled : Step::More;
        if (std::string_view(buf).substr(i, word.size()) != word) return Step::Unsettled;
        i += word.size();
    } else {
        if (p[i] == '-') ++i;
        if (i >= n) return final ? Step::Unsettled : Step::More;
        if (p[i] == '0') {
            ++i;
        } else if (p[i] >= '1' && p[i] <= '9') {
            while (i < n && is_digit(p[i])) ++i;
        } else {
            return Step::Unsettled;
        }
        if (i < n && p[i] == '.') {
            ++i;
            if (i < n && !is_digit(p[i])) return Step::Unsettled;
            while (i < n && is_digit(p[i])) ++i;
        }
        if (i < n && (p[i] == 'e' || p[i] == 'E')) {
            ++i;
            if (i < n && (p[i] == '+' || p[i] == '-')) ++i;
            if (i < n && !is_digit(p[i])) return Step::Unsettled;
            while (i < n && is_digit(p[i])) ++i;
        }
        // The number may run on into the next chunk.
        if (i >= n) return final ? Step::Unsettled : Step::More;
    }
    unsigned char b = p[i];
    if (!(is_space(b) || b == ',' || b == ']' || b == '}')) return Step::Unsettled;
    end = i;
    return Step::Ok;
}

// `name` as a JSON string the way the host's encoder writes it without ASCII escapes.
inline void append_encoded(std::string& out, std::string_view name) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : name) {
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

inline py::Ref new_string(const std::string& arena, std::size_t at, std::size_t size, std::uint8_t flags) {
    const char* data = arena.data() + at;
    if (!(flags & kNonAscii)) {
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(size), 127);
        if (!text) throw py::Pending{};
        std::memcpy(PyUnicode_DATA(text), data, size);
        return py::Ref::steal(text);
    }
    return py::check(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size),
                                          (flags & kSurrogate) ? "surrogatepass" : "strict"));
}

}  // namespace movra::entry::json_tokens
