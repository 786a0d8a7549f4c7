// The units of a TMX or XLIFF stream as the host's streamed read hands them
// out, built without host objects (no lock needed).
//
//   UnitSource units(format, mode, requested_source, requested_target, stream_header(s));
//   InterchangeBatch b = read_interchange_batch(s, 256);   // the host's batch size
//   if (!units.begin_batch(stream_header(s))) ... not handled ...
//   for (InterchangeUnitRecord& r : b.records) {
//       SourcedUnit u;
//       switch (units.take(r, u)) { ... }
//   }
//   units.end_batch(stream_header(s));
//
// Each unit is what the host's reader yields at the moment it yields it: the
// decoding context is the one the host passes for the batch, targets the units
// register take effect from the next batch, and a gettext plural form is
// linked to its group as the host links it. The host completes a group's first
// form in place once a later form names its plural; a unit written as it is
// yielded never shows that, and neither does one taken from here.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/host_languages.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/unit_decode.hpp"

namespace movra {

struct SourcedUnit {
    std::string key;
    UnitRecord unit;
};

class UnitSource {
public:
    enum class Take : std::uint8_t {
        Plain,       // the record as read is the unit: writers take it as it stands
                     // (without `build_plain`; with it such units are Built too)
        Built,       // the unit is in the SourcedUnit
        NotHandled,  // the host's own parse would take the record
    };

    UnitSource(InterchangeFormat format, ReadMode mode,
               const std::optional<std::string>& requested_source,
               const std::optional<std::string>& requested_target,
               const InterchangeHeader& opened, bool build_plain = false);

    // Before the records of a batch just read, with the stream's live header;
    // false when the host's languages are ones the decoders cannot match.
    bool begin_batch(const InterchangeHeader& live);
    // One record of the batch, in order. `record` may be moved from unless Plain.
    Take take(InterchangeUnitRecord& record, SourcedUnit& out);
    // After the batch's records.
    void end_batch(const InterchangeHeader& live);

private:
    Take take_tmx(InterchangeUnitRecord& record, SourcedUnit& out);
    Take take_xliff(InterchangeUnitRecord& record, SourcedUnit& out);
    // A gettext plural form linked to its group; false when the host would fail.
    bool link_plural(UnitRecord& unit, const DecodedUnit::PluralForm& form);
    void add_plural(UnitRecord& unit, const std::string& root, const std::string& index);

    bool xliff_;
    bool build_plain_;
    UnitDecodeContext ctx_;
    HostLanguages host_;  // the host's view of the document languages (TMX)
    std::vector<std::string> pending_;  // targets registered in this batch
    bool batch_complex_ = false;
    // Gettext plural groups: root key to the msgid of the group.
    std::unordered_map<std::string, std::string> plural_groups_;
};

}  // namespace movra
