/*
 * Checks text against the XML 1.0 character set, reads and checks start tags, and brings language
 * tags, status words and property keys to one spelling. The character checks decode with
 * next_code_point and test the result with is_xml_char; the start-tag helpers step through
 * attributes with a walker and send decoded text through check_xml_chars. Tags with a gettext
 * codeset or modifier are first rewritten by gettext_locale_tag, and normalize_language_tag then
 * sets the case of the result. LanguageTagSet alone keeps state between calls, and its keys must
 * fold exactly as language_tags_equal compares.
 */
#include "lib/xml_text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace movra {

namespace {

// Decodes the code point at s[i] (valid UTF-8 expected); returns its length.
// An invalid byte reads as itself, length 1.
std::size_t next_code_point(std::string_view s, std::size_t i, std::uint32_t& cp) noexcept {
    auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // A stray continuation byte such as 0x80 falls through to 1.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    // A sequence cut off by the end of the view is also read as one byte, so the loop below stays
    // inside s.
    if (len == 1 || i + len > s.size()) {
        cp = b;
        return 1;
    }
    // The mask keeps the payload bits of the lead byte. For C3 A9, len is 2 and 0xC3 & 0x1F is 3;
    // then 3 << 6 | 0x29 gives U+00E9.
    cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

InterchangeError char_error(std::string_view label, std::uint32_t cp) {
    char hex[16];
    // Four digits are the minimum, not the limit: 0x1 prints as 0001 and 0x1FFFF as 1FFFF. A
    // 32-bit value needs at most 8 digits and the terminator.
    std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
    std::string msg(label);
    msg += " contains character U+";
    msg += hex;
    msg += ", which is not permitted in XML 1.0";
    return InterchangeError::msg(std::move(msg));
}

constexpr char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char ascii_upper(char c) noexcept {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}
constexpr bool ascii_alpha(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string lower_copy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool all_alpha(std::string_view s) noexcept {
    for (char c : s) {
        if (!ascii_alpha(c)) return false;
    }
    return true;
}

// The name ends at white space, '/' or '>', so "br/" gives "br". Without such a character the
// whole input is the name. The result is a view into raw.
std::string_view element_name(std::string_view raw) noexcept {
    std::size_t i = 0;
    while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r' &&
           raw[i] != '/' && raw[i] != '>') {
        ++i;
    }
    return raw.substr(0, i);
}

// The script subtag a gettext locale modifier names ("latin" in sr@latin), or empty.
std::string_view modifier_script(std::string_view modifier) noexcept {
    static constexpr std::pair<std::string_view, std::string_view> kScripts[] = {
        {"latin", "Latn"},   {"cyrillic", "Cyrl"}, {"arabic", "Arab"},  {"devanagari", "Deva"},
        {"hebrew", "Hebr"},  {"greek", "Grek"},    {"bengali", "Beng"}, {"shaw", "Shaw"},
        {"shavian", "Shaw"}, {"tamil", "Taml"},    {"mongolian", "Mong"},
    };
    for (const auto& [name, script] : kScripts) {
        if (modifier.size() != name.size()) continue;
        bool same = true;
        // Only the modifier is folded, so names in the table must be lower case to match.
        for (std::size_t i = 0; i < name.size() && same; ++i) same = ascii_lower(modifier[i]) == name[i];
        if (same) return script;
    }
    return {};
}

bool all_alnum(std::string_view s) noexcept {
    for (char c : s) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    }
    // Empty input is refused, unlike in all_alpha; otherwise a locale with no modifier would get a
    // bare "-x-" at its end.
    return !s.empty();
}

// A gettext locale name (language[_territory][.codeset][@modifier]) as a BCP 47 tag:
// the codeset dropped, a script modifier as the script subtag (sr_RS@latin is
// sr-Latn-RS), another modifier as a variant or, shorter, a private-use subtag.
std::string gettext_locale_tag(std::string_view text) {
    std::string_view modifier;
    // The modifier comes off first, then the codeset, and only then is the territory looked for.
    // In "de.UTF-8" the hyphen belongs to the codeset and would otherwise be taken as the
    // separator.
    if (const std::size_t at = text.find('@'); at != std::string_view::npos) {
        modifier = text.substr(at + 1);
        text = text.substr(0, at);
    }
    if (const std::size_t dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
    const std::size_t split = text.find_first_of("-_");
    std::string out(text.substr(0, split));
    const std::string_view script = modifier_script(modifier);
    if (!script.empty()) {
        out += '-';
        out.append(script);
    }
    if (split != std::string_view::npos) {
        out += '-';
        out.append(text.substr(split + 1));
    }
    // Variants of letters need at least 5 characters in BCP 47, so ca_ES@valencia becomes
    // ca-ES-valencia while de_DE@euro becomes de-DE-x-euro. A modifier over 8 characters, or with
    // other than ASCII letters and digits, is dropped.
    if (script.empty() && all_alnum(modifier) && modifier.size() <= 8) {
        out.append(modifier.size() >= 5 ? "-" : "-x-");
        for (char c : modifier) out += ascii_lower(c);
    }
    return out;
}

}  // namespace

bool is_xml_text(std::string_view text) noexcept {
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    for (std::size_t i = 0; i < text.size();) {
        // Eight bytes of printable ASCII at a time.
        while (text.size() - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, text.data() + i, 8);
            // The first test finds a byte of 0x80 or more, the second a byte below 0x20:
            // subtracting 0x20 from a tab (0x09) borrows and sets its high bit. Either one only
            // leaves the fast path; the code below decides, and accepts the tab.
            if ((w & kHigh) != 0 || ((w - kSpaces) & ~w & kHigh) != 0) break;
            i += 8;
        }
        // The word loop may have used up the text exactly, and text[i] would then be out of range.
        if (i == text.size()) break;
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        i += next_code_point(text, i, cp);
        if (!is_xml_char(cp)) return false;
    }
    return true;
}

std::optional<InterchangeError> check_xml_chars(std::string_view text, std::string_view label,
                                                std::size_t* at) {
    for (std::size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        const std::size_t n = next_code_point(text, i, cp);
        if (!is_xml_char(cp)) {
            // Written on failure only; after a pass the caller's variable keeps its old value.
            if (at != nullptr) *at = i;
            return char_error(label, cp);
        }
        i += n;
    }
    return std::nullopt;
}

// Takes the number itself, as a reference can name a character that the raw text does not contain:
// 0 is refused as U+0000.
std::optional<InterchangeError> check_xml_char_reference(std::uint32_t code_point) {
    if (is_xml_char(code_point)) return std::nullopt;
    return char_error("XML character reference", code_point);
}

Result<std::optional<std::string>, InterchangeError> xml_attribute_value(
    std::string_view start_tag, std::string_view name, const xml::Decoder& decoder) {
    xml::AttributeWalker walker(start_tag);
    xml::RawAttribute attr;
    for (;;) {
        int r = walker.next(attr);
        if (r < 0) return InterchangeError::xml(walker.error() ? walker.error() : "malformed attribute");
        // An absent attribute is a success with an empty optional, which keeps it apart from one
        // that is present with an empty value.
        if (r == 0) return std::optional<std::string>();
        // The first match settles the result, so a malformed attribute after it is not reported
        // here.
        if (!xml::is_attribute(attr.name, name)) continue;
        std::string value, error;
        if (!xml::attribute_value_text(attr.value, decoder, value, error)) {
            return InterchangeError::xml(std::move(error));
        }
        if (auto e = check_xml_chars(value, "XML attribute value")) return std::move(*e);
        return std::optional<std::string>(std::move(value));
    }
}

bool has_unlisted_attribute(std::string_view start_tag,
                            std::span<const std::string_view> names) noexcept {
    xml::AttributeWalker walker(start_tag);
    xml::RawAttribute attr;
    for (;;) {
        int r = walker.next(attr);
        // A tag that cannot be walked to its end counts as having an unlisted attribute, since
        // there is no telling what else it holds.
        if (r < 0) return true;
        if (r == 0) return false;
        if (attr.name == "xmlns" || attr.name.starts_with("xmlns:")) continue;
        bool listed = false;
        for (std::string_view n : names) {
            if (xml::is_attribute(attr.name, n)) {
                listed = true;
                break;
            }
        }
        if (!listed) return true;
    }
}

std::optional<InterchangeError> check_start_tag(std::string_view start_tag,
                                                const xml::Decoder& decoder) {
    std::string text, error;
    if (!decoder.decode_append(element_name(start_tag), text, error)) {
        return InterchangeError::msg("cannot decode XML element name: " + error);
    }
    if (auto e = check_xml_chars(text, "XML element name")) return e;
    xml::AttributeWalker walker(start_tag);
    xml::RawAttribute attr;
    for (;;) {
        int r = walker.next(attr);
        if (r < 0) return InterchangeError::xml(walker.error() ? walker.error() : "malformed attribute");
        if (r == 0) return std::nullopt;
        // The buffers are shared by all passes and decode_append adds to what is there, so text is
        // emptied before each name and again before each value.
        text.clear();
        error.clear();
        if (!decoder.decode_append(attr.name, text, error)) {
            return InterchangeError::msg("cannot decode XML attribute name: " + error);
        }
        if (auto e = check_xml_chars(text, "XML attribute name")) return e;
        text.clear();
        if (!xml::attribute_value_text(attr.value, decoder, text, error)) {
            return InterchangeError::xml(std::move(error));
        }
        if (auto e = check_xml_chars(text, "XML attribute value")) return e;
    }
}

bool has_significant_space(std::string_view text) noexcept {
    if (text.empty()) return false;
    if (text.front() == ' ' || text.back() == ' ') return true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\t' || c == '\n' || c == '\r') return true;
        if (c == ' ' && i + 1 < text.size() && text[i + 1] == ' ') return true;
    }
    return false;
}

std::string normalize_language_tag(std::string_view text) {
    if (text.find_first_of("@.") != std::string_view::npos) {
        const std::string tag = gettext_locale_tag(text);
        // The recursion goes one level deep: it is entered only when neither character is left, so
        // the branch is not taken again.
        if (tag.find_first_of("@.") == std::string::npos) return normalize_language_tag(tag);
    }
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    bool first = true;
    // Set once an x subtag has been passed. de_DE@euro arrives here as de-DE-x-euro, and without
    // the flag the four-letter euro would be taken for a script and come out as Euro.
    bool private_use = false;
    for (;;) {
        std::size_t end = start;
        while (end < text.size() && text[end] != '-' && text[end] != '_') ++end;
        std::string_view sub = text.substr(start, end - start);
        if (first) {
            for (char c : sub) out += ascii_lower(c);
            first = false;
        } else {
            out += '-';
            if (private_use) {
                out.append(sub);  // private-use subtags keep their case
            } else if (sub.size() == 2 && all_alpha(sub)) {
                for (char c : sub) out += ascii_upper(c);
            } else if (sub.size() == 4 && all_alpha(sub)) {
                out += ascii_upper(sub[0]);
                for (char c : sub.substr(1)) out += ascii_lower(c);
            } else {
                out.append(sub);
                private_use = sub == "x" || sub == "X";
            }
        }
        if (end >= text.size()) break;
        start = end + 1;
    }
    return out;
}

std::string primary_language_subtag(std::string_view text) {
    std::size_t end = text.find_first_of("-_");
    return lower_copy(text.substr(0, end));
}

bool language_tags_equal(std::string_view a, std::string_view b) noexcept {
    // Folding keeps the length, so different lengths cannot match. Nothing is normalized here:
    // sr_RS@latin and sr-Latn-RS are different tags.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] == '_' ? '-' : ascii_lower(a[i]);
        char y = b[i] == '_' ? '-' : ascii_lower(b[i]);
        if (x != y) return false;
    }
    return true;
}

bool LanguageTagSet::insert(std::string_view tag) {
    std::string key(tag);
    for (char& c : key) c = c == '_' ? '-' : ascii_lower(c);
    // An empty many_ means that few_ still holds the whole set.
    if (many_.empty()) {
        for (const std::string& k : few_) {
            if (k == key) return false;
        }
        if (few_.size() < kFew) {
            few_.push_back(std::move(key));
            return true;
        }
        // Reached by the ninth distinct tag. The eight earlier ones are copied over, and from then
        // until clear() few_ is no longer consulted.
        many_.insert(few_.begin(), few_.end());
    }
    return many_.insert(std::move(key)).second;
}

void LanguageTagSet::clear() noexcept {
    few_.clear();
    // A fresh table: clearing a large one would cost all its buckets each time.
    if (!many_.empty()) std::unordered_set<std::string>().swap(many_);
}

std::string_view map_tmx_status(std::string_view text) noexcept {
    // Must come before the copy, which would overrun buf. The longest word known here,
    // "not-approved", has 12 characters, so no match is lost. The results are literals and outlive
    // buf.
    if (text.size() > 16) return "unknown";
    char buf[16];
    for (std::size_t i = 0; i < text.size(); ++i) buf[i] = ascii_lower(text[i]);
    std::string_view t(buf, text.size());
    if (t == "new") return "new";
    if (t == "draft" || t == "unapproved" || t == "notapproved" || t == "not-approved") return "draft";
    if (t == "final" || t == "approved" || t == "signed-off") return "approved";
    if (t == "review" || t == "reviewed") return "reviewed";
    if (t == "complete" || t == "translated") return "translated";
    if (t == "rejected") return "rejected";
    return "unknown";
}

std::string_view map_xliff_state(std::string_view text) noexcept {
    if (text.size() > 32) return "unknown";
    char buf[32];
    for (std::size_t i = 0; i < text.size(); ++i) buf[i] = ascii_lower(text[i]);
    std::string_view t(buf, text.size());
    if (t == "new" || t == "needs-translation" || t == "needs-adaptation" || t == "needs-l10n") {
        return "new";
    }
    if (t == "final" || t == "signed-off") return "approved";
    if (t == "translated") return "translated";
    if (t == "needs-review-l10n" || t == "needs-review-adaptation" ||
        t == "needs-review-translation") {
        return "reviewed";
    }
    return "unknown";
}

// Tells apart one state of the four that map_xliff_state folds into "new".
bool is_needs_translation(std::string_view text) noexcept {
    constexpr std::string_view kWord = "needs-translation";
    if (text.size() != kWord.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != kWord[i]) return false;
    }
    return true;
}

bool is_status_property(std::string_view text) noexcept {
    if (text == "status") return true;
    // "x-status" has exactly 8 characters and passes, its one hyphen serving both prefix and
    // suffix. Case counts: "X-Status" does not match.
    return text.size() >= 8 && text.starts_with("x-") && text.ends_with("-status");
}

// Different spellings can meet in one key: "Due Date" and "due-date" both give "due_date".
std::string property_key_text(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = (c == ' ' || c == '-') ? '_' : ascii_lower(c);
    }
    return out;
}

}  // namespace movra
