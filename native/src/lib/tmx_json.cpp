#include "lib/tmx_json.hpp"

#include <cstdint>
#include <memory>

namespace movra::tmx_json {

namespace {

constexpr int kMaxDepth = 32;

struct Value {
    enum class Kind : std::uint8_t { String, List, Object };
    Kind kind = Kind::String;
    std::string text;
    std::vector<Value> items;                            // List
    std::vector<std::pair<std::string, Value>> members;  // Object
};

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    // The whole text as one value, surrounded by whitespace only.
    std::optional<Value> document() {
        auto v = value(0);
        if (!v) return std::nullopt;
        skip_space();
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void skip_space() noexcept {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }

    bool eat(char c) noexcept {
        skip_space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    std::optional<Value> value(int depth) {
        if (depth > kMaxDepth) return std::nullopt;
        skip_space();
        if (at_ >= s_.size()) return std::nullopt;
        Value v;
        const char c = s_[at_];
        if (c == '"') {
            auto t = string();
            if (!t) return std::nullopt;
            v.text = std::move(*t);
            return v;
        }
        if (c == '[') {
            ++at_;
            v.kind = Value::Kind::List;
            if (eat(']')) return v;
            do {
                auto item = value(depth + 1);
                if (!item) return std::nullopt;
                v.items.push_back(std::move(*item));
            } while (eat(','));
            if (!eat(']')) return std::nullopt;
            return v;
        }
        if (c == '{') {
            ++at_;
            v.kind = Value::Kind::Object;
            if (eat('}')) return v;
            do {
                skip_space();
                if (at_ >= s_.size() || s_[at_] != '"') return std::nullopt;
                auto key = string();
                if (!key || !eat(':')) return std::nullopt;
                for (const auto& [k, unused] : v.members) {
                    if (k == *key) return std::nullopt;  // the host keeps the last one
                }
                auto member = value(depth + 1);
                if (!member) return std::nullopt;
                v.members.emplace_back(std::move(*key), std::move(*member));
            } while (eat(','));
            if (!eat('}')) return std::nullopt;
            return v;
        }
        return std::nullopt;
    }

    std::optional<std::uint32_t> hex4() noexcept {
        if (s_.size() - at_ < 4) return std::nullopt;
        std::uint32_t cp = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[at_++];
            cp <<= 4;
            if (h >= '0' && h <= '9') {
                cp |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                cp |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                cp |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return std::nullopt;
            }
        }
        return cp;
    }

    static void append_utf8(std::string& out, std::uint32_t cp) {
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

    // At the opening quote.
    std::optional<std::string> string() {
        ++at_;
        std::string out;
        while (true) {
            if (at_ >= s_.size()) return std::nullopt;
            const char c = s_[at_++];
            if (c == '"') return out;
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (at_ >= s_.size()) return std::nullopt;
            const char e = s_[at_++];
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
                    auto cp = hex4();
                    if (!cp) return std::nullopt;
                    if (*cp >= 0xDC00 && *cp <= 0xDFFF) return std::nullopt;
                    if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                        if (s_.size() - at_ < 6 || s_[at_] != '\\' || s_[at_ + 1] != 'u') {
                            return std::nullopt;
                        }
                        at_ += 2;
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                        *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, *cp);
                    break;
                }
                default: return std::nullopt;
            }
        }
    }

    std::string_view s_;
    std::size_t at_ = 0;
};

std::optional<StringPairs> pairs_of(const Value& v) {
    if (v.kind != Value::Kind::List) return std::nullopt;
    StringPairs out;
    out.reserve(v.items.size());
    for (const Value& item : v.items) {
        if (item.kind != Value::Kind::List || item.items.size() != 2 ||
            item.items[0].kind != Value::Kind::String ||
            item.items[1].kind != Value::Kind::String) {
            return std::nullopt;
        }
        out.emplace_back(item.items[0].text, item.items[1].text);
    }
    return out;
}

}  // namespace

std::optional<StringPairs> read_pairs(std::string_view text) {
    auto v = Parser(text).document();
    if (!v) return std::nullopt;
    return pairs_of(*v);
}

std::optional<std::vector<std::string>> read_texts(std::string_view text) {
    auto v = Parser(text).document();
    if (!v || v->kind != Value::Kind::List) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->items.size());
    for (Value& item : v->items) {
        if (item.kind != Value::Kind::String) return std::nullopt;
        out.push_back(std::move(item.text));
    }
    return out;
}

std::optional<TuvData> read_tuv(std::string_view text) {
    auto v = Parser(text).document();
    if (!v || v->kind != Value::Kind::Object) return std::nullopt;
    TuvData out;
    for (const auto& [key, member] : v->members) {
        if (key == "attributes") {
            if (member.kind != Value::Kind::Object) return std::nullopt;
            for (const auto& [name, value] : member.members) {
                if (value.kind != Value::Kind::String) return std::nullopt;
                out.attributes.emplace_back(name, value.text);
            }
        } else if (key == "props") {
            auto props = pairs_of(member);
            if (!props) return std::nullopt;
            out.props = std::move(*props);
        }
        // Other members are not read by the host either.
    }
    return out;
}

}  // namespace movra::tmx_json
