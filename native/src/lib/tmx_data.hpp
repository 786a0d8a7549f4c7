// Whole host units written as TMX 1.4, as the host TMX exporter writes them:
// tu attributes from the unit's meta and comments, props (status, contexts,
// the kept `tmx_props`), notes, one tuv per side with its kept attributes,
// props and notes, and inline codes as TMX elements.
//
// Two layouts. The host layout is the host exporter's file byte for byte: its
// XML declaration, two-space indentation and its escapes (only & < > in text,
// and " TAB LF CR in attributes; CR always as &#13;). The compact layout, for
// conversions, is the other native writers' one line with their escapes.
//
//   auto w = open_tmx_host_writer(std::move(out), header);   // writes the start
//   write_unit_data(*w, id, std::move(unit), header, {});    // Written / Declined
//   finish_interchange_writer(std::move(*w));                // end, LF, flush
//
// A unit is built whole before any of it is written, so a declined unit
// leaves nothing behind. Declined: what the host exporter would refuse
// (a malformed kept value, inline pairs badly nested, a translation with no
// locale: it then raises its own error), text that is not XML, a text its
// inline parts do not spell (the host may rebuild it from them), and attribute
// names or kept JSON this writer does not read exactly as the host does.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "lib/header.hpp"
#include "lib/interchange_writer.hpp"

namespace movra {

// XLIFF 1.2 unit attributes kept in TMX unit props: prop type, unit extension key.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kXliffUnitProps = {{
    {"x-xliff-translate", "translate"},
    {"x-xliff-resname", "resname"},
    {"x-xliff-restype", "xliff_restype"},
    {"x-xliff-space", "space"},
    {"x-xliff-seg-source", "xliff_seg_source"},
}};

// The prop of a target tuv that keeps its XLIFF segment markers (mrk mtype="seg"):
// the host reads them back into the segment's codes, and writes them.
inline constexpr std::string_view kSegmentMarkersProp = "x-xliff-seg-mrk";
// The XLIFF elements a tuv's codes were written from; the host reads them back.
inline constexpr std::string_view kCodeFormsProp = "x-xliff-codes";

// The document start (declaration, tmx, header with its props and notes,
// body), or none when the header cannot be written as the host writes it.
std::optional<std::string> tmx_start_text(const InterchangeHeader& header, bool host_layout);

// Whether tmx_start_text writes the header.
bool tmx_header_fits(const InterchangeHeader& header) noexcept;

// A TMX writer in the host layout, its start written.
Result<InterchangeWriter, InterchangeError> open_tmx_host_writer(
    std::unique_ptr<OutputBuffer> out, const InterchangeHeader& header);

// The end after the last unit.
std::string_view tmx_end_text(bool host_layout) noexcept;

// Whether `key` is `unit_id` numbered "#2", "#3", ... by the XLIFF reader it
// repeated in (a later unit of one id, one per file of a streamed document): the
// TMX writers write such a unit under its key, so that the tuids of the file stay
// apart. The repeated tuids of a TMX document are written as it gave them.
bool renumbered_id(std::string_view key, std::string_view unit_id,
                   const InterchangeHeader& header) noexcept;

}  // namespace movra
