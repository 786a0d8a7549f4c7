// PO entries as unit records (the native form of (unit id, Data) pairs), a batch
// at a time: one unit per singular entry, one per form of a plural entry, ids
// made unique through the stream's unit-id registry. Runs without the
// interpreter lock.
//
//   PoUnitBatch b = read_po_unit_batch(stream, 256);
//   ... b.records ...; if (b.error) ...; if (b.exhausted) ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

inline constexpr std::size_t kMaxPoBatch = 16384;

struct PoUnitBatch {
    std::vector<PoUnit> records;
    std::optional<InterchangeError> error;  // the records before it are kept
    bool exhausted = false;
};

PoUnitBatch read_po_unit_batch(NativePoStream& stream, std::size_t max_count);

// The count a "Plural-Forms" field declares (first such field only), or nothing.
std::optional<std::uint32_t> header_nplurals(const StringPairs& fields);

// `preferred`, or the first free "preferred#n"; registered either way.
Result<std::string, IoError> make_unit_id_unique(UnitIdRegistry& registry,
                                                 std::string preferred);

// Small operations shared with the PO writer and the converters.
void push_distinct_text(std::vector<std::string>& list, std::string_view text);
const std::string* lookup_text_either(const StringPairs& map, std::string_view first,
                                      std::string_view second) noexcept;
void set_text_pair(StringPairs& pairs, std::string_view key, std::string value);

}  // namespace movra::po
