#include "parser/error.hpp"

#include <cstdio>

namespace movra::format {

namespace {

// Decodes one scalar value of valid UTF-8 at text[i]; returns its length.
std::size_t decode(std::string_view text, std::size_t i, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) & 0x3FU : 0U;
    };
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 < 0xE0) {
        cp = ((b0 & 0x1FU) << 6) | cont(1);
        return 2;
    }
    if (b0 < 0xF0) {
        cp = ((b0 & 0x0FU) << 12) | (cont(1) << 6) | cont(2);
        return 3;
    }
    cp = ((b0 & 0x07U) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    return 4;
}

bool non_printable(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

void append_quoted(std::string& out, std::string_view text) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        const std::size_t len = decode(text, i, cp);
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            case 0: out += "\\0"; break;
            default:
                if (non_printable(cp)) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
                    out += buf;
                } else {
                    out.append(text.substr(i, len));
                }
        }
        i += len;
    }
    out.push_back('"');
}

std::string show_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_quoted(out, text);
    return out;
}

}  // namespace movra::format
