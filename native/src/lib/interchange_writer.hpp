// InterchangeWriter: one TMX 1.4 or XLIFF 1.2 document being written from
// InterchangeUnitRecords, on one line, through the 64 KiB output buffer (XLIFF
// whole units, write_unit_data, in the host writer's layout instead).
//
//   auto w = open_interchange_writer(std::make_unique<OutputBuffer>(fd), true, header,
//                                    "plaintext");           // writes the document start
//   if (!w) ... w.error() ...
//   if (auto e = write_interchange_unit(*w, record, true, header)) ...
//   if (auto e = finish_interchange_writer(std::move(*w))) ...  // end tags, LF, flush
//
// After an error the writer is only dropped: that flushes what is buffered and
// closes the file, leaving a partial document for the caller to deal with.
// XLIFF ids are unique within the file: the "unit_id" extension when set and
// unused, else the record's id, else that id with "#2", "#3", ... (the used ids
// are kept in a UnitIdRegistry, which spills to disk for large files).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/registry.hpp"
#include "common/result.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/xml_out.hpp"

namespace movra {

struct XliffFileState;  // xliff_unit_writer.hpp

class InterchangeWriter {
public:
    enum class Kind : std::uint8_t { Tmx, Xliff };

    InterchangeWriter(Kind kind, std::unique_ptr<OutputBuffer> out);

    Kind kind() const noexcept { return kind_; }
    XmlWriter xml() noexcept { return XmlWriter(*out_); }
    UnitIdRegistry& used_ids() noexcept { return used_ids_; }
    OutputBuffer& buffer() noexcept { return *out_; }
    // TMX: the host exporter's layout (see lib/tmx_data.hpp) instead of one line.
    bool host_layout() const noexcept { return host_layout_; }
    void set_host_layout(bool host) noexcept { host_layout_ = host; }
    // XLIFF: ids are unique within one <file>; a new file starts with none used.
    void reset_used_ids();
    XliffFileState& xliff_state() noexcept { return *xliff_; }

private:
    Kind kind_;
    bool host_layout_ = false;
    std::unique_ptr<OutputBuffer> out_;
    // XLIFF only. Its own small resident budget: a conversion's memory stays flat
    // with the file's length (lookups past it fault pages back in from the file).
    static constexpr std::uint64_t kWriterRegistryResident = std::uint64_t{8} << 20;
    UnitIdRegistry used_ids_;
    std::shared_ptr<XliffFileState> xliff_;
};

Result<InterchangeWriter, InterchangeError> open_interchange_writer(
    std::unique_ptr<OutputBuffer> out, bool xliff, const InterchangeHeader& header,
    std::string_view data_type);

std::optional<InterchangeError> write_interchange_unit(InterchangeWriter& writer,
                                                       const InterchangeUnitRecord& record,
                                                       bool keep_empty_targets,
                                                       const InterchangeHeader& header);

std::optional<InterchangeError> finish_interchange_writer(InterchangeWriter writer);

// Whether the writer of the given kind holds the record without loss. It
// cannot where a unit would carry two texts of one language: two variants for
// the XLIFF target locale (with no target of the record's own), or two <tuv>
// of one language in TMX (the source locale, the target locale of an own
// target, the variants written). Callers ask before writing and leave such a
// unit to the generic exporters.
bool interchange_unit_fits(const InterchangeUnitRecord& record, bool xliff,
                           bool keep_empty_targets, const InterchangeHeader& header);

// Whole units: one host `Data` as its record, written as the host writers of
// the kind write it. Declined when the writer cannot hold the unit without
// loss; nothing of a declined unit is written, so the caller may give the
// whole file to the host writers.
enum class UnitWrite : std::uint8_t { Written, Declined };

struct UnitWriteOptions {
    // Without it an empty (locale, text) target is not written (see below).
    bool keep_empty_targets = true;
    // XLIFF: one <file> per run of units of one resource ("resource" and
    // "resource_index" extensions), each with its own source and target
    // language, datatype and header notes from its first unit.
    bool group_by_resource = false;
};

Result<UnitWrite, InterchangeError> write_unit_data(InterchangeWriter& writer,
                                                    std::string unit_id, UnitRecord&& unit,
                                                    const InterchangeHeader& header,
                                                    const UnitWriteOptions& options);

// The kinds' forms of it (tmx_writer.cpp, xliff_writer.cpp).
Result<UnitWrite, InterchangeError> write_tmx_data(InterchangeWriter& writer,
                                                   std::string unit_id, UnitRecord&& unit,
                                                   const InterchangeHeader& header,
                                                   const UnitWriteOptions& options);
Result<UnitWrite, InterchangeError> write_xliff_data(InterchangeWriter& writer,
                                                     std::string unit_id, UnitRecord&& unit,
                                                     const InterchangeHeader& header,
                                                     const UnitWriteOptions& options);

// The two kinds (tmx_writer.cpp, xliff_writer.cpp).
std::optional<InterchangeError> write_tmx_start(XmlWriter& xml, const InterchangeHeader& header);
std::optional<InterchangeError> write_tmx_unit(XmlWriter& xml, const InterchangeUnitRecord& record,
                                               bool keep_empty_targets,
                                               const InterchangeHeader& header);
// The XLIFF document start; its <file> is opened by the first unit written, or
// by open_xliff_file, or at the end (an empty one).
std::optional<InterchangeError> write_xliff_start(XmlWriter& xml, const InterchangeHeader& header,
                                                  std::string_view data_type,
                                                  XliffFileState& state);
std::optional<InterchangeError> open_xliff_file(XmlWriter& xml, XliffFileState& state);
std::optional<InterchangeError> finish_xliff(XmlWriter& xml, XliffFileState& state);
// Without `keep_empty_targets` an empty (locale, text) target is not written: a
// TMX tuv with an empty segment is read as no translation.
std::optional<InterchangeError> write_xliff_unit(XmlWriter& xml, UnitIdRegistry& used_ids,
                                                 const InterchangeUnitRecord& record,
                                                 bool keep_empty_targets,
                                                 const InterchangeHeader& header);

// The XLIFF state attribute of a status word, or none.
std::optional<std::string_view> xliff_state_of(std::string_view status) noexcept;

// The value of `key` among `pairs`, or null.
const std::string* find_extension(const StringPairs& pairs, std::string_view key) noexcept;

// The XLIFF id written for a unit keyed `key` with "unit_id" extension `own`
// (null when none), recorded in `used`: never empty, never one used before.
Result<std::string, IoError> claim_xliff_unit_id(UnitIdRegistry& used, const std::string& key,
                                                 const std::string* own);

// Whether a code stands for a markup element other than a TMX or XLIFF one (an HTML
// element, say): the host writes its tag as the code's content, so the native writers
// decline units holding one.
bool is_markup_element(const TieRecord& code) noexcept;

}  // namespace movra
