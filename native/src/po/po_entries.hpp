// The units of a document regrouped into PO entries: the per-form units of a
// plural entry into one entry, context, comments, flags, references and
// previous strings from the round-trip extensions, the translation of the
// requested locale, and a unit-id marker where the entry cannot give the unit
// id back. Runs without the interpreter lock.
//
//   NativePoUnits units;
//   units.push_back({id, po_record_from_unit(std::move(unit), target_locale)});
//   auto entries = units_to_po_entries(std::move(units), mode, nplurals);
//   if (!entries) ... entries.error() ...        // the registry's temporary file failed
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "po/po_parser.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

// What the mapping reads of a unit record, kept compact: a whole document's
// units are held at once.
struct NativePoComment {
    std::string context;
    std::optional<std::string> context_key;
    bool translator = false;  // its first "po_comment_kind" is "translator"
};
struct NativePoPlural {
    std::string variant;
    std::optional<std::string> gettext_index;  // the plural's own "gettext_index"
};
struct NativePoRecord {
    std::string source;
    std::string translation;  // chosen for the requested locale when the record is made
    std::optional<NativePoPlural> plural;
    std::uint8_t status = 0;
    std::vector<NativePoComment> comments;
    StringPairs extensions;
};
using NativePoUnit = std::pair<std::string, NativePoRecord>;  // unit id, record

// A document's units in blocks, in order, so that the mapping frees each block
// as soon as it has gone through it.
class NativePoUnits {
public:
    void push_back(NativePoUnit&& unit);
    std::size_t size() const noexcept { return size_; }
    std::vector<std::vector<NativePoUnit>>& blocks() noexcept { return blocks_; }

private:
    std::vector<std::vector<NativePoUnit>> blocks_;
    std::size_t size_ = 0;
};

// The compact record of a unit (its texts moved out), with the translation
// for `target_locale`.
NativePoRecord po_record_from_unit(UnitRecord&& unit,
                                   const std::optional<std::string>& target_locale);

// Message errors (a flag holding a line break) or I/O errors of the registry.
// With `po_output`, an entry with an empty msgid and no msgctxt is left out, or
// refused when it holds a translation (a PO file cannot hold it).
Result<std::vector<PoParsedEntry>, InterchangeError> units_to_po_entries(
    NativePoUnits&& units, NativePoMode mode, std::optional<std::uint32_t> nplurals,
    bool po_output = false);

// The index in square brackets at the end of an id ("x[2]", "x[+2]"), if any.
std::optional<std::uint32_t> gettext_index_suffix(std::string_view unit_id) noexcept;
// Digits after one optional "+", fitting in 32 bits.
std::optional<std::uint32_t> parse_gettext_index(std::string_view text) noexcept;

// "movra-unit-id-v1:" and the lower-case hexadecimal of the id's UTF-8 bytes.
std::string encode_unit_id_marker(std::string_view unit_id);

// The flags of a "flags" extension: split at commas, trimmed, empty pieces and
// "fuzzy" dropped, repeats kept.
std::vector<std::string> po_flag_items(std::string_view flags_text);

// References separated by white space (a comma ending a piece dropped).
std::vector<std::pair<std::string, std::string>> po_reference_items(std::string_view text);

}  // namespace movra::po
