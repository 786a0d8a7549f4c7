// InterchangeHeader: document-level metadata of a TMX or XLIFF document, as the
// stream reader fills it from a file and the exports from a host document.
//
//   InterchangeHeader h = read_document_header(document);   // throws py::Pending
//   if (!header_is_xml_safe(h)) return py::none();           // not handled
//   DocumentFields f = header_document_fields(std::move(h)); // for materialisation
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/host_build.hpp"
#include "lib/py.hpp"

namespace movra {

using StringMap = std::unordered_map<std::string, std::string>;

struct InterchangeHeader {
    std::optional<std::string> source_locale;  // never empty: empty means absent
    std::optional<std::string> target_locale;
    std::vector<std::string> target_locales;
    std::string format_version;
    std::string export_origin;
    std::string export_timestamp;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::vector<std::string> target_languages;
    StringMap extensions;
};

// Host side (lock held; throw py::Pending).
InterchangeHeader read_document_header(PyObject* document);
StringMap extract_string_map(PyObject* value);  // "extensions must be a dict"
std::string document_data_type(PyObject* data);  // data: the document's dict

// Native side.
bool has_office_input_format(const InterchangeHeader& header) noexcept;
bool header_is_xml_safe(const InterchangeHeader& header) noexcept;
DocumentFields header_document_fields(InterchangeHeader&& header);

}  // namespace movra
