/*
 * Moves document-level metadata between a Python document object, the native InterchangeHeader and
 * the DocumentFields used to build a host document. Reading goes attribute by attribute through
 * small typed helpers, and a failed attribute read or conversion leaves as an exception, so no
 * half-filled header is returned. The checks on a filled header touch no Python objects, and the
 * final conversion consumes the header. Extensions keep their dict order throughout.
 */
#include "lib/header.hpp"

#include "lib/host_read.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

using py::Ref;

std::string read_text(PyObject* obj, const char* name) {
    Ref v = py::getattr(obj, name);
    return py::to_text(v.get());
}

std::optional<std::string> read_opt_text(PyObject* obj, const char* name) {
    Ref v = py::getattr(obj, name);
    return py::to_opt_text(v.get());
}

std::vector<std::string> read_text_list(PyObject* obj, const char* name) {
    Ref v = py::getattr(obj, name);
    return extract_string_sequence(v.get());
}

}  // namespace

// Accepts dict subclasses too; anything else, None included, raises ValueError.
StringMap extract_string_map(PyObject* value) {
    if (!PyDict_Check(value)) py::raise(PyExc_ValueError, "extensions must be a dict");
    StringMap out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value)));
    Py_ssize_t size = PyDict_GET_SIZE(value);
    Py_ssize_t pos = 0;
    PyObject* k = nullptr;
    PyObject* v = nullptr;
    while (PyDict_Next(value, &pos, &k, &v)) {
        // PyDict_Next lends its key and value, so both are held here while the conversions run.
        Ref key = Ref::borrow(k);
        Ref val = Ref::borrow(v);
        std::string ks = py::to_text(key.get());
        std::string vs = py::to_text(val.get());
        out.insert_or_assign(std::move(ks), std::move(vs));
        // PyDict_Next's position means nothing once the dict is resized. Only the size is
        // compared: going from 3 entries to 4 raises, while a value replaced under an existing key
        // passes unnoticed.
        if (PyDict_GET_SIZE(value) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    return out;
}

InterchangeHeader read_document_header(PyObject* document) {
    InterchangeHeader h;
    std::string source_locale = read_text(document, "source_locale");
    // An empty locale leaves the optional unset, keeping the header's rule that it is never empty;
    // header_document_fields turns the unset value back into "".
    if (!source_locale.empty()) h.source_locale = std::move(source_locale);
    h.format_version = read_text(document, "format_version");
    h.target_locale = read_opt_text(document, "target_locale");
    h.source_language = read_opt_text(document, "source_language");
    h.target_language = read_opt_text(document, "target_language");
    h.target_locales = read_text_list(document, "target_locales");
    h.target_languages = read_text_list(document, "target_languages");
    h.export_origin = read_text(document, "export_origin");
    h.export_timestamp = read_text(document, "export_timestamp");
    Ref ext = py::getattr(document, "extensions");
    h.extensions = extract_string_map(ext.get());
    return h;
}

// Only the first unit in dict order decides. An empty dict or a unit without the key gives
// "plaintext", but a data_type that is present and empty is returned as it is.
std::string document_data_type(PyObject* data) {
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    if (!PyDict_Next(data, &pos, &key, &value)) return "plaintext";
    Ref unit = Ref::borrow(value);
    Ref ext = py::getattr(unit.get(), "extensions");
    StringMap map = extract_string_map(ext.get());
    auto it = map.find("data_type");
    return it == map.end() ? std::string("plaintext") : std::move(it->second);
}

bool has_office_input_format(const InterchangeHeader& header) noexcept {
    auto it = header.extensions.find("input_format");
    // The match is exact and case-sensitive: "DOCX" gives false.
    return it != header.extensions.end() && (it->second == "docx" || it->second == "pptx");
}

bool header_is_xml_safe(const InterchangeHeader& h) noexcept {
    if (h.source_locale && !is_xml_text(*h.source_locale)) return false;
    if (h.target_locale && !is_xml_text(*h.target_locale)) return false;
    if (!is_xml_text(h.format_version) || !is_xml_text(h.export_origin) ||
        !is_xml_text(h.export_timestamp)) {
        return false;
    }
    for (const auto& l : h.target_locales) {
        if (!is_xml_text(l)) return false;
    }
    for (const auto& [k, v] : h.extensions) {
        if (!is_xml_text(k) || !is_xml_text(v)) return false;
    }
    return true;
}

DocumentFields header_document_fields(InterchangeHeader&& header) {
    // Taking the header into a local empties the caller's copy and frees what is left on return.
    InterchangeHeader h = std::move(header);
    DocumentFields f;
    f.source_locale = h.source_locale ? std::move(*h.source_locale) : std::string();
    f.target_locale = std::move(h.target_locale);
    f.target_locales = std::move(h.target_locales);
    // The header's own format_version is not carried over: one holding "2.0" still yields "0.1".
    f.format_version = "0.1";
    f.export_origin = std::move(h.export_origin);
    f.export_timestamp = std::move(h.export_timestamp);
    f.source_language = std::move(h.source_language);
    f.target_language = std::move(h.target_language);
    f.target_languages = std::move(h.target_languages);
    f.extensions.reserve(h.extensions.size());
    // Moving the keys out leaves the map's index out of step with its items, so no lookup in
    // h.extensions may follow.
    for (auto& [k, v] : h.extensions) f.extensions.emplace_back(std::move(k), std::move(v));
    return f;
}

}  // namespace movra
