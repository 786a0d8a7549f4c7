// Preparation of one host unit for the TMX/XLIFF writers, shared by the
// document export and the item-stream export.
//
//   UnitRecord u = extract_unit_data(data);                  // lock held
//   resolve_or_raise(u, id, path);                           // ValueError on failure
//   auto rec = record_from_unit(id, std::move(u), header, xliff);
//   if (!rec || !record_is_xml_safe(*rec)) ... not representable ...
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/unit_record.hpp"
#include "lib/header.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/py.hpp"

namespace movra {

// The writer record of a unit, or none when the writers cannot hold the unit
// without loss. Consumes `unit`.
std::optional<InterchangeUnitRecord> record_from_unit(std::string unit_id, UnitRecord&& unit,
                                                      const InterchangeHeader& header,
                                                      bool xliff);

bool record_is_xml_safe(const InterchangeUnitRecord& record) noexcept;

// Whether the writers keep every extension of a unit (false for the file
// metadata that only the host writers write), and every header entry.
bool extensions_fit(const StringPairs& extensions, bool xliff) noexcept;
bool header_fits(const InterchangeHeader& header, bool xliff) noexcept;

// Raises the host writers' ValueError for a unit that cannot be written to
// `path`: "cannot write the translation unit 'id' to 'path': " and the cause.
[[noreturn]] void raise_unit_error(std::string_view unit_id, std::string_view path,
                                   const std::string& cause);

// Restores projected placeholders; raises that ValueError with the engine's text.
void resolve_or_raise(UnitRecord& unit, std::string_view unit_id, std::string_view path);

// The same, but false when text parts do not spell their text (a text rendered
// in a tag syntax, say): the caller declines the unit. Other failures raise.
bool resolve_or_decline(UnitRecord& unit, std::string_view unit_id, std::string_view path);

// Whether the pending error is one the host writers judge for themselves (a
// unit field of the wrong type or kind, text that is not UTF-8, a number past
// 64 bits), many such fields being ones they do not write; it is then cleared.
bool clear_if_host_judges(std::initializer_list<PyObject*> types) noexcept;

// The target file opened for writing with its output buffer; OSError on failure.
std::unique_ptr<OutputBuffer> open_output_or_raise(const std::string& path);

// Raises a writer failure as its host exception.
inline void raise_if(std::optional<InterchangeError> error) {
    if (error) throw interchange_error_to_exception(std::move(*error));
}

}  // namespace movra
