// InterchangeHeader: document-level metadata of a TMX or XLIFF document, as the
// stream reader fills it from a file and the exports from a host document.
//
//   InterchangeHeader h = read_document_header(document);   // throws py::Pending
//   if (!header_is_xml_safe(h)) return py::none();           // not handled
//   DocumentFields f = header_document_fields(std::move(h)); // for materialisation
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/host_build.hpp"
#include "lib/py.hpp"

namespace movra {

// Text-to-text map with unique keys that iterates in insertion order; a key
// assigned again keeps its first place. Keys must not be changed through an
// iterator.
class StringMap {
public:
    using value_type = std::pair<std::string, std::string>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    // The value of `key`, appended empty when the key is new.
    std::string& operator[](std::string_view key) {
        auto [it, fresh] = index_.try_emplace(std::string(key), items_.size());
        if (fresh) items_.emplace_back(it->first, std::string());
        return items_[it->second].second;
    }
    void insert_or_assign(std::string key, std::string value) {
        auto it = index_.find(std::string_view(key));
        if (it != index_.end()) {
            items_[it->second].second = std::move(value);
            return;
        }
        index_.emplace(key, items_.size());
        items_.emplace_back(std::move(key), std::move(value));
    }

    iterator find(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return items_.end();
        return items_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    const_iterator find(std::string_view key) const {
        auto it = index_.find(key);
        if (it == index_.end()) return items_.end();
        return items_.begin() + static_cast<std::ptrdiff_t>(it->second);
    }
    bool contains(std::string_view key) const { return index_.find(key) != index_.end(); }

    iterator begin() noexcept { return items_.begin(); }
    iterator end() noexcept { return items_.end(); }
    const_iterator begin() const noexcept { return items_.begin(); }
    const_iterator end() const noexcept { return items_.end(); }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    void reserve(std::size_t n) {
        items_.reserve(n);
        index_.reserve(n);
    }
    void clear() noexcept {
        items_.clear();
        index_.clear();
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::vector<value_type> items_;
    std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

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
    StringMap extensions;  // in the order the keys were first set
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
