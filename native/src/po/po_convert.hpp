// A PO or POT file converted into TMX 1.4 or XLIFF 1.2 that keeps every gettext
// detail (po/po_interchange.hpp), entry by entry. Runs without the interpreter
// lock. The header texts are checked against XML 1.0 before the target is
// created; an entry's texts before it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "lib/errors.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

// The number of translation units written (one per form of a plural entry).
Result<std::uint64_t, InterchangeError> convert_po_to_interchange(
    const std::string& source_path, const std::string& target_path, bool to_xliff,
    std::optional<std::string> source_language, std::optional<std::string> target_language,
    NativePoMode mode);

}  // namespace movra::po
