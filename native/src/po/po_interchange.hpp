// PO entries written as TMX 1.4 or XLIFF 1.2 with every gettext detail kept in
// x-po-* properties and contexts, and the small routines around them.
//
//   XmlWriter xml(out);
//   xml.declaration();
//   write_po_tmx_header(xml, header, doc);            // opens <body>
//   n += *write_po_tmx_unit(xml, entry, 0, doc, mode);  // tu elements written
//   xml.end("body"); xml.end("tmx"); xml.raw("\n");
//
// The writers check nothing: callers run check_po_entry_xml and the header
// checks first. No host objects; safe without the interpreter lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/xml_out.hpp"
#include "po/po_parser.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

// The pairs once per name, in the order names first appear, each with the last
// value given for it: how a header's fields are kept.
StringPairs fields_in_order(StringPairs fields);

// A compact JSON object of the pairs: members in the order of `fields_in_order`,
// no blanks, non-ASCII characters as they are.
std::string encode_po_metadata_json(const StringPairs& fields);

// The unit id carried by a "movra-unit-id-v1:<hex of its UTF-8>" comment.
std::optional<std::string> decode_unit_id_marker(std::string_view text);

// "path:line" or "path" items joined by one space.
std::string format_po_references(const std::vector<std::pair<std::string, std::string>>& refs);

// A unit's "references" text as the XLIFF location groups that read back as it:
// its ", "-separated items, each (path, line) when it ends in ":" and digits after
// a path, else (item, ""); none when an item is empty (the text then travels whole
// in one context).
std::optional<std::vector<std::pair<std::string, std::string>>> po_location_items(
    std::string_view text);

// The name of a unit's n-th location group (n from 1): unique in a file, as unit
// ids are.
std::string po_location_group_name(std::string_view unit_id, std::size_t n);

// One context-group purpose="location" per item: a "sourcefile" context and, when
// the item has a line, a "linenumber" one.
std::optional<IoError> write_po_location_groups(
    XmlWriter& xml, std::string_view unit_id,
    const std::vector<std::pair<std::string, std::string>>& items);

// Form 0 alone for a singular entry; the msgstr[n] indexes and 0 for a plural one.
std::vector<std::uint32_t> po_form_indexes(const PoParsedEntry& entry);

struct PoFormTexts {
    std::string_view source;
    std::optional<std::string_view> target;
};
PoFormTexts po_form_texts(const PoParsedEntry& entry, std::uint32_t form, NativePoMode mode);

// "<label> contains U+XXXX, which is not permitted in XML 1.0" at the first
// character outside XML 1.0.
std::optional<InterchangeError> check_xml_text(std::string_view text, std::string_view label);
// Every text of the entry; the error names the field and the entry's msgid.
std::optional<InterchangeError> check_po_entry_xml(const PoParsedEntry& entry);
// The header fields ("PO metadata key", "PO metadata value") and the lines of its
// comment, flag and previous lists ("PO header comment").
std::optional<InterchangeError> check_po_header_xml(const PoHeader& header);

// TMX holds a translation only under a target language.
inline constexpr std::string_view kNoTargetLanguage =
    "PO catalogue has translations but no target language; give a target locale";
// Whether any form of the entry is written with a target text in `mode`.
bool po_entry_has_target(const PoParsedEntry& entry, NativePoMode mode);

// The document-level record the writers take, from a stream's metadata.
InterchangeHeader po_interchange_header(const PoDocumentMetadata& metadata);

std::optional<IoError> write_po_tmx_header(XmlWriter& xml, const PoHeader& header,
                                           const InterchangeHeader& doc);
std::optional<IoError> write_po_xliff_header(XmlWriter& xml, std::string_view original,
                                             const PoHeader& header,
                                             const InterchangeHeader& doc);
std::optional<IoError> write_po_header_props(XmlWriter& xml, const PoHeader& header);
Result<std::uint64_t, IoError> write_po_tmx_unit(XmlWriter& xml, const PoParsedEntry& entry,
                                                 std::uint64_t entry_index,
                                                 const InterchangeHeader& doc, NativePoMode mode);
Result<std::uint64_t, IoError> write_po_xliff_unit(XmlWriter& xml, const PoParsedEntry& entry,
                                                   std::uint64_t entry_index, NativePoMode mode);

}  // namespace movra::po
