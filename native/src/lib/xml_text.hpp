// XML text primitives shared by the interchange reader, writers and exports.
// Pure functions on UTF-8 text; no state, no host objects.
//
//   if (auto e = check_xml_chars(text, "XML text")) return std::move(*e);
//   std::string tag = normalize_language_tag("EN_us");   // "en-US"
//   std::string_view st = map_tmx_status("Final");       // "approved"
//
// Start-tag helpers take the raw bytes of a start tag as xml::PullReader gives
// them (Event::raw: the name and the attributes) and the document's decoder;
// attribute names match exactly, xml:lang and xml:space also as "lang" and
// "space" (xml::is_attribute).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "lib/errors.hpp"
#include "lib/xml_pull.hpp"

namespace movra {

constexpr bool is_xml_char(std::uint32_t cp) noexcept {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool is_xml_text(std::string_view text) noexcept;
// "<label> contains character U+XXXX, which is not permitted in XML 1.0"
// With `at`, the index of the refused character's first byte goes there.
std::optional<InterchangeError> check_xml_chars(std::string_view text, std::string_view label,
                                                std::size_t* at = nullptr);
std::optional<InterchangeError> check_xml_char_reference(std::uint32_t code_point);

Result<std::optional<std::string>, InterchangeError> xml_attribute_value(
    std::string_view start_tag, std::string_view name, const xml::Decoder& decoder);
bool has_unlisted_attribute(std::string_view start_tag,
                            std::span<const std::string_view> names) noexcept;
std::optional<InterchangeError> check_start_tag(std::string_view start_tag,
                                                const xml::Decoder& decoder);

// A language tag with "_" as "-", the language in lower case, a region in upper and a
// script in title case; a gettext locale name (sr_RS@latin, zh_CN.GB2312) as its
// BCP 47 tag (sr-Latn-RS, zh-CN).
std::string normalize_language_tag(std::string_view text);

// Whether default XML white-space handling would change the text: a tab, a line
// break, two spaces in a row, or a space at either end.
bool has_significant_space(std::string_view text) noexcept;
std::string primary_language_subtag(std::string_view text);
bool language_tags_equal(std::string_view a, std::string_view b) noexcept;

// A set of language tags under language_tags_equal: ASCII case folded, "_"
// as "-". A few tags are searched in a list; past that a hash set keeps a
// unit with thousands of languages linear.
class LanguageTagSet {
public:
    // False when an equal tag is in the set already.
    bool insert(std::string_view tag);
    void clear() noexcept;

private:
    static constexpr std::size_t kFew = 8;
    std::vector<std::string> few_;
    std::unordered_set<std::string> many_;
};

std::string_view map_tmx_status(std::string_view text) noexcept;
std::string_view map_xliff_state(std::string_view text) noexcept;
// Whether an XLIFF 1.2 state is needs-translation (ASCII case ignored).
bool is_needs_translation(std::string_view text) noexcept;
bool is_status_property(std::string_view text) noexcept;
std::string property_key_text(std::string_view text);

}  // namespace movra
