// The rules of the IDML story walk (idml_story.cpp) that the story rewrite
// (idml_rewrite.cpp) reads stories by: which plain UTF-8 stories the compiled
// code settles, and how their texts, attribute values and references read.
// No host objects; safe without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/xml_pull.hpp"
#include "lib/xml_text.hpp"

namespace movra::entry::idml {

inline constexpr std::size_t kMaxDepth = 200;
inline constexpr std::size_t kMaxNameBytes = 1000;
inline constexpr std::size_t kMaxTextBytes = 1000000;
inline constexpr std::size_t kMaxAttributeBytes = 1000000;
// Attribute names are checked for duplicates pairwise, and prefixes looked up
// among every declaration in scope: past these counts a story is left to the
// parser, whose checks stay linear.
inline constexpr std::size_t kMaxAttributes = 128;
inline constexpr std::size_t kMaxNamespaceDeclarations = 64;
inline constexpr std::string_view kNoCharacterStyle = "CharacterStyle/$ID/[No character style]";
inline constexpr std::string_view kStyleAttribute = "AppliedCharacterStyle";

// An ASCII name of one part or of a prefix and a local part.
bool plain_name(std::string_view name) noexcept;
// The name at the start of a tag's or instruction's raw bytes.
std::string_view element_name_of(std::string_view raw) noexcept;
// The text of a predefined entity or character reference (`name` without '&'
// and ';') appended to `out`; false for anything else.
bool reference_text(std::string_view name, std::string& out);
// Text as the parser hands it appended to `out`: valid XML characters, each
// line end a line feed.
bool append_text(std::string& out, std::string_view raw);
bool blank(std::string_view raw) noexcept;
// A namespace name of the plainest URI form.
bool plain_uri(std::string_view v) noexcept;
// The declaration's content after "xml": version 1.0, then optionally UTF-8
// and a standalone flag, in that order.
bool plain_declaration(std::string_view raw);
bool plain_comment(std::string_view raw);
bool plain_instruction(std::string_view raw);

// Whether the host's str.strip() takes this character off.
bool host_space(std::uint32_t cp) noexcept;
// The code point of valid UTF-8 starting at `i`, and its length.
std::uint32_t code_at(std::string_view s, std::size_t i, std::size_t& len) noexcept;
std::string_view left_stripped(std::string_view s) noexcept;
std::string_view right_stripped(std::string_view s) noexcept;
inline std::string_view stripped(std::string_view s) noexcept {
    return right_stripped(left_stripped(s));
}

// Opens a story for either walk: few namespace declarations, UTF-8 read from
// memory, namespaces checked.
bool open_story(xml::PullReader& pull, std::string_view story);

// Drives a story's events through `h` by the rules both walks share: one plain
// declaration first (after a byte order mark at most), no document type,
// plain comments and instructions. Each of h's calls answers false when the
// story is one its walk leaves to the host; so does this.
template <class Handler>
bool walk_story(xml::PullReader& pull, std::string_view story, Handler& h) {
    if (!open_story(pull, story)) return false;
    xml::Failure failure;
    xml::Event ev;
    bool first = true;
    for (;;) {
        if (!pull.next(ev, failure)) return false;
        const bool was_first = first;
        first = false;
        bool ok = false;
        switch (ev.kind) {
            case xml::EventKind::Eof: return h.finished();
            case xml::EventKind::Decl:
                ok = was_first && pull.offset_before() <= 3 && plain_declaration(ev.raw);
                break;
            case xml::EventKind::DocType: return false;
            case xml::EventKind::Comment: ok = plain_comment(ev.raw) && h.comment(ev.raw); break;
            case xml::EventKind::PI: ok = plain_instruction(ev.raw) && h.instruction(ev.raw); break;
            case xml::EventKind::Start: ok = h.start(ev); break;
            case xml::EventKind::Empty: ok = h.start(ev) && h.end(); break;
            case xml::EventKind::End: ok = h.end(); break;
            case xml::EventKind::Text: ok = h.text(ev.raw); break;
            case xml::EventKind::CData: ok = h.cdata(ev.raw); break;
            case xml::EventKind::EntityRef: ok = h.reference(ev.raw); break;
        }
        if (!ok) return false;
    }
}

// Whether an attribute's raw value reads as it is written: printable ASCII
// without a reference (the walker has refused '<').
inline bool value_as_written(std::string_view raw) noexcept {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    std::size_t i = 0;
    // Eight bytes at a time while none is below 0x20, at or above 0x7F, or '&'.
    for (; raw.size() - i >= 8; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, raw.data() + i, 8);
        const std::uint64_t amp = w ^ (kOnes * '&');
        const std::uint64_t below = (w - kOnes * 0x20) & ~w;
        const std::uint64_t above = (w + kOnes) | w;
        if (((below | above | ((amp - kOnes) & ~amp)) & kHigh) != 0) break;
    }
    for (; i < raw.size(); ++i) {
        const auto b = static_cast<unsigned char>(raw[i]);
        if (b < 0x20 || b >= 0x7F || b == '&') return false;
    }
    return true;
}

// The attributes of a start tag (`Event::raw`) as the walk accepts them: plain
// names, declared prefixes of xmlns and xml only, no duplicate, few of them,
// values of valid text. `each(attribute, value)` gets every attribute with
// its value read as the parser reads it: `attribute.value` itself when it
// reads as written, else a view of `scratch` (valid until the next attribute).
template <class Each>
bool checked_attributes(std::string_view raw, const xml::Decoder& decoder,
                        std::vector<std::string_view>& names, std::string& scratch, Each&& each) {
    xml::AttributeWalker walker(raw);
    xml::RawAttribute attr;
    names.clear();
    std::string error;
    for (;;) {
        const int r = walker.next(attr);
        if (r < 0) return false;
        if (r == 0) return true;
        if (!plain_name(attr.name) || attr.value.size() > kMaxAttributeBytes ||
            attr.value.find('<') != std::string_view::npos) {
            return false;
        }
        const auto colon = attr.name.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view prefix = attr.name.substr(0, colon);
            const std::string_view local = attr.name.substr(colon + 1);
            if (prefix == "xmlns") {
                if (!plain_uri(attr.value) || local.starts_with("xml")) return false;
            } else if (prefix != "xml") {
                return false;
            }
        } else if (attr.name == "xmlns" && !plain_uri(attr.value)) {
            return false;
        }
        if (names.size() >= kMaxAttributes) return false;
        for (std::string_view seen : names) {
            if (seen == attr.name) return false;
        }
        names.push_back(attr.name);
        if (value_as_written(attr.value)) {
            each(attr, attr.value);
            continue;
        }
        scratch.clear();
        if (!xml::attribute_value_text(attr.value, decoder, scratch, error) ||
            !is_xml_text(scratch)) {
            return false;
        }
        each(attr, std::string_view(scratch));
    }
}

}  // namespace movra::entry::idml
