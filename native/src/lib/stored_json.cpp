#include "lib/stored_json.hpp"

#include <algorithm>

#include "common/utf8.hpp"
#include "lib/fragment_tree.hpp"

namespace movra {

namespace {

class Parser {
public:
    Parser(std::string_view text, int max_depth) : s_(text), max_depth_(max_depth) {}

    std::optional<StoredJson> document() {
        StoredJson v;
        if (!value(v, 0)) return std::nullopt;
        space();
        if (at_ != s_.size()) return std::nullopt;
        return v;
    }

private:
    void space() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) {
            ++at_;
        }
    }

    bool eat(char c) {
        space();
        if (at_ < s_.size() && s_[at_] == c) {
            ++at_;
            return true;
        }
        return false;
    }

    bool value(StoredJson& v, int depth) {
        if (depth > max_depth_) return false;
        space();
        if (at_ >= s_.size()) return false;
        const char c = s_[at_];
        if (c == '"') {
            v.kind = StoredJson::Kind::String;
            return string(v.text);
        }
        if (c == '[') {
            ++at_;
            v.kind = StoredJson::Kind::Array;
            if (eat(']')) return true;
            for (;;) {
                StoredJson item;
                if (!value(item, depth + 1)) return false;
                v.items.push_back(std::move(item));
                if (eat(']')) return true;
                if (!eat(',')) return false;
            }
        }
        if (c == '{') {
            ++at_;
            v.kind = StoredJson::Kind::Object;
            if (eat('}')) return true;
            for (;;) {
                space();
                std::string key;
                if (at_ >= s_.size() || s_[at_] != '"' || !string(key)) return false;
                for (const auto& [k, _] : v.members) {
                    if (k == key) return false;
                }
                if (!eat(':')) return false;
                StoredJson member;
                if (!value(member, depth + 1)) return false;
                v.members.emplace_back(std::move(key), std::move(member));
                if (eat('}')) return true;
                if (!eat(',')) return false;
            }
        }
        return false;
    }

    bool hex4(std::uint32_t& out) {
        if (s_.size() - at_ < 4) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = s_[at_++];
            out <<= 4;
            if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        for (;;) {
            if (at_ >= s_.size()) return false;
            const auto c = static_cast<unsigned char>(s_[at_]);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++at_;
                continue;
            }
            if (++at_ >= s_.size()) return false;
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
                    std::uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low = 0;
                        if (s_.size() - at_ < 6 || s_[at_] != '\\' || s_[at_ + 1] != 'u') {
                            return false;
                        }
                        at_ += 2;
                        if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return false;
            }
        }
    }

    std::string_view s_;
    int max_depth_;
    std::size_t at_ = 0;
};

}  // namespace

const StoredJson* StoredJson::get(std::string_view key) const noexcept {
    for (const auto& [k, v] : members) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::optional<StoredJson> parse_stored_json(std::string_view text, int max_depth) {
    return Parser(text, max_depth).document();
}

void append_sorted_json(std::string& out, const StoredJson& value) {
    switch (value.kind) {
        case StoredJson::Kind::String: append_json_string(out, value.text); return;
        case StoredJson::Kind::Array:
            out.push_back('[');
            for (std::size_t i = 0; i < value.items.size(); ++i) {
                if (i) out.push_back(',');
                append_sorted_json(out, value.items[i]);
            }
            out.push_back(']');
            return;
        case StoredJson::Kind::Object: {
            std::vector<const std::pair<std::string, StoredJson>*> sorted;
            sorted.reserve(value.members.size());
            for (const auto& m : value.members) sorted.push_back(&m);
            // Byte order of UTF-8 is code point order, the order of sorted keys.
            std::sort(sorted.begin(), sorted.end(),
                      [](const auto* a, const auto* b) { return a->first < b->first; });
            out.push_back('{');
            for (std::size_t i = 0; i < sorted.size(); ++i) {
                if (i) out.push_back(',');
                append_json_string(out, sorted[i]->first);
                out.push_back(':');
                append_sorted_json(out, sorted[i]->second);
            }
            out.push_back('}');
            return;
        }
    }
}

}  // namespace movra
