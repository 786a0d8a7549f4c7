// PO data read back from TMX and XLIFF markup: the properties of an XLIFF
// header, and the properties, notes and contexts of one unit's XML fragment.
// Only the five XML entities are known; no DTD is read. Runs without the
// interpreter lock.
//
//   auto props = scan_xliff_header_properties(path);   // normalised name -> text
//   auto markup = read_po_unit_markup(*record.xml);    // Result<PoUnitMarkup, error>
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/errors.hpp"

namespace movra::po {

struct PoUnitMarkup {
    std::optional<std::string> msgid;
    std::optional<std::string> msgctxt;
    std::optional<std::string> msgid_plural;
    std::optional<std::string> entry_index;  // as written, not parsed
    std::optional<std::string> metadata_json;
    std::optional<std::string> unit_id;
    std::optional<std::uint32_t> plural_index;
    std::vector<std::string> flags;
    std::vector<std::pair<std::string, std::string>> references;
    std::vector<std::string> previous;
    std::vector<std::string> translator_comments;
    std::vector<std::string> extracted_comments;
    bool is_header = false;
};

using XliffHeaderProperties = std::unordered_map<std::string, std::string>;

// Trimmed, ASCII letters lowered, "-" and " " as "_": "X-PO Flags" -> "x_po_flags".
std::string normalize_property_name(std::string_view text);

Result<XliffHeaderProperties, InterchangeError> scan_xliff_header_properties(
    const std::string& path);

Result<PoUnitMarkup, InterchangeError> read_po_unit_markup(std::string_view fragment);

}  // namespace movra::po
