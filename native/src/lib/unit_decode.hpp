// Decoding of complex TMX and XLIFF units into native unit records, from the
// XML the stream reader captured for them (no host objects, no lock needed).
//
//   UnitDecodeContext ctx = ...;            // the host reader's state for this batch
//   std::optional<DecodedUnit> d = decode_tmx_unit(record.xml, record, ctx);
//   if (!d) ... not handled: the host's own parse takes the unit ...
//
// A decoder reads a unit as the host reader's fragment parse reads it and
// answers "not handled" for what it does not read exactly so (inline codes of
// other vocabularies using several prefixes, texts whose case folding is not
// ASCII, nesting past the host parser's depth).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/interchange_reader.hpp"

namespace movra {

// The standard XLIFF 1.2 trans-unit attributes no field holds, kept as they
// stand in "xliff_unit_attributes".
bool is_kept_unit_attribute(std::string_view name) noexcept;

struct UnitDecodeContext {
    ReadMode mode = ReadMode::Full;
    // TMX: the languages the host reader selects tuvs by.
    std::optional<std::string> source_locale;
    std::string source_base;
    std::optional<std::string> target_locale;
    std::string target_base;
    bool requested_source = false;
    bool requested_target = false;
    std::string domain;
    // XLIFF: the document's languages and version.
    std::optional<std::string> document_target;
    std::string version;
    // Decode gettext plural forms (DecodedUnit::plural_form tells the caller to link
    // each to its group); without it they are "not handled".
    bool plural_forms = false;
};

struct DecodedUnit {
    std::string key;
    UnitRecord data;
    // Target locales the host reader registers for this unit, in order.
    std::vector<std::string> registered;
    bool generated_id = false;  // TMX: the unit has no tuid
    // A gettext plural form: its Plural is built, the host links it to its group
    // (the group's first form may take this form's msgid_plural in place).
    struct PluralForm {
        std::string root;          // the group's key
        std::string index;         // the form's index
        bool msgid_open = false;   // po_msgid was absent: the group's own msgid fills it
    };
    std::optional<PluralForm> plural_form;
};

std::optional<DecodedUnit> decode_tmx_unit(const InterchangeUnitRecord& record,
                                           const UnitDecodeContext& ctx);
std::optional<DecodedUnit> decode_xliff_unit(const InterchangeUnitRecord& record,
                                             const UnitDecodeContext& ctx);
// One stored XLIFF element (a unit's kept seg-source) as the reader reads a
// segment: its text, tag map and parts.
struct StoredSegment {
    std::string text;
    TagMapRecord map;
    std::vector<PartRecord> parts;
};
// None when the stored text is not one such element.
std::optional<StoredSegment> stored_segment(std::string_view stored);

// A plain record as the host readers build it.
UnitRecord plain_tmx_unit(InterchangeUnitRecord&& record, const UnitDecodeContext& ctx);
// None (the record left as it was) for a gettext plural form, whose group the
// host completes across units.
std::optional<UnitRecord> plain_xliff_unit(InterchangeUnitRecord& record);

// The root and index of a gettext plural form id "root[index]", else none.
inline std::optional<std::pair<std::string, std::string>> gettext_plural_id(std::string_view id) {
    if (!id.ends_with("]")) return std::nullopt;
    const std::size_t open = id.rfind('[');
    if (open == std::string_view::npos) return std::nullopt;
    const std::string_view index = id.substr(open + 1, id.size() - open - 2);
    if (index.empty()) return std::nullopt;
    for (char c : index) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::pair{std::string(id.substr(0, open)), std::string(index)};
}

}  // namespace movra
