// Conversions between PO and the interchange formats. A PO or POT file converted into TMX 1.4 or XLIFF 1.2 that keeps every gettext
// detail (po/po_interchange.hpp), entry by entry. Runs without the interpreter
// lock. The header texts are checked against XML 1.0 before the target is
// created; an entry's texts before it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib/errors.hpp"
#include "lib/interchange_reader.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

// The number of translation units written (one per form of a plural entry).
Result<std::uint64_t, InterchangeError> convert_po_to_interchange(
    const std::string& source_path, const std::string& target_path, bool to_xliff,
    std::optional<std::string> source_language, std::optional<std::string> target_language,
    NativePoMode mode, const PoSource& source = PoSource());

// A TMX or XLIFF file converted into a gettext PO file, PO data restored from
// the x-po-* markup: the number of entries written, or nothing when the units
// of one entry are not adjacent (the output is then to be discarded).
Result<std::optional<std::uint64_t>, InterchangeError> convert_interchange_to_po(
    const std::string& source_path, const std::string& target_path, bool is_xliff,
    std::optional<std::string> source_language, std::optional<std::string> target_language,
    ReadMode mode);

}  // namespace movra::po
