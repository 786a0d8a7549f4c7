/*
 * Turns one host unit into the flat record that the TMX and XLIFF writers take, or answers none
 * when writing it would drop data. Callers first resolve the placeholders in the unit, then hand
 * it to record_from_unit, which makes its refusals before it moves strings into the record, and
 * then test the result with record_is_xml_safe. The remaining functions carry failures to Python,
 * as a pending exception with a C++ throw behind it, or give a false return that lets the caller
 * decline the unit.
 */
#include "lib/export_record.hpp"

#include <algorithm>
#include <array>

#include "placeholder/placeholder.hpp"
#include "lib/tmx_data.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

constexpr std::string_view kPropertyPrefix = "property.";

// File metadata that the host writers keep and these writers do not write.
constexpr std::array<std::string_view, 10> kXliffKeptKeys = {
    "translate",          "resname",
    "xliff_state",        "xliff_alt_trans",
    "xliff_seg_source",   "xliff_unit_attributes",
    "xliff_unit_elements", "xliff_groups",
    "xliff_header_notes", "resource_source_locale",
};
constexpr std::array<std::string_view, 4> kTmxKeptKeys = {
    "tmx_props", "tmx_tuv", "tmx_source_tuv", "resource_source_locale"};

// Parts that are only text runs spelling `text` exactly.
bool parts_spell(const std::vector<PartRecord>& parts, std::string_view text) noexcept {
    // `at` cannot pass the end of `text`, so substr does not throw inside this noexcept function:
    // a part longer than the rest fails the comparison first. For "ab" the parts "a" and "b" end
    // with `at` at 2 and match, while "a" alone stops at 1 and fails the final length test. An
    // empty list matches only an empty text.
    std::size_t at = 0;
    for (const PartRecord& p : parts) {
        if (!p.is_text()) return false;
        if (text.substr(at, p.text.size()) != p.text) return false;
        at += p.text.size();
    }
    return at == text.size();
}

bool tags_lose_data(const UnitRecord& u, bool xliff) noexcept {
    if (!u.tags) return false;
    const TagsRecord& t = *u.tags;
    // For TMX the presence of tags is enough to refuse. XLIFF accepts them only when both maps are
    // empty and the parts repeat the plain text, since the text alone then carries the same
    // content.
    if (!xliff || !t.source_tag_map.empty() || !t.target_tag_map.empty()) return true;
    if (!parts_spell(t.source_parts, u.source)) return true;
    if (!t.target_parts.empty() && (!u.target || !parts_spell(t.target_parts, *u.target))) {
        return true;
    }
    return false;
}

bool target_loses_data(const TargetRecord& t) noexcept {
    return t.plural || t.tags || !meta_equal(t.meta, MetaRecord{}) || !t.comments.empty() ||
           !t.extensions.empty();
}

std::string status_word(std::uint8_t code) {
    // A code past the end of the name table is written as the unknown status instead of indexing
    // out of range.
    const std::size_t i = code < kStatusNames.size() ? code : std::size_t{kStatusUnknown};
    return std::string(kStatusNames[i]);
}

}  // namespace

bool extensions_fit(const StringPairs& extensions, bool xliff) noexcept {
    for (const auto& [key, value] : extensions) {
        if (xliff) {
            if (std::find(kXliffKeptKeys.begin(), kXliffKeptKeys.end(), key) !=
                kXliffKeptKeys.end()) {
                return false;
            }
        } else if (std::find(kTmxKeptKeys.begin(), kTmxKeptKeys.end(), key) !=
                   kTmxKeptKeys.end()) {
            return false;
        }
    }
    return true;
}

bool header_fits(const InterchangeHeader& header, bool xliff) noexcept {
    if (xliff) return true;
    return tmx_header_fits(header);
}

std::optional<InterchangeUnitRecord> record_from_unit(std::string unit_id, UnitRecord&& unit,
                                                      const InterchangeHeader& header,
                                                      bool xliff) {
    // The unit is taken over here, so the caller's `unit` is spent even when the answer is none.
    UnitRecord u = std::move(unit);
    if (tags_lose_data(u, xliff)) return std::nullopt;
    if (u.plural) return std::nullopt;
    if (!meta_equal(u.meta, MetaRecord{})) return std::nullopt;
    if (!u.comments.empty()) return std::nullopt;
    if (xliff) {
        // XLIFF targets listed by locale need a declared target locale to be matched against; a
        // unit with only a plain target still passes.
        if (!header.target_locale && !u.targets.empty()) return std::nullopt;
    } else if (u.previous_context || u.next_context) {
        return std::nullopt;
    }
    for (const auto& [key, value] : u.extensions) {
        // Keys under this prefix are refused for both formats, before the lists that differ by
        // format are consulted.
        if (key.size() >= kPropertyPrefix.size() && key.starts_with(kPropertyPrefix)) {
            return std::nullopt;
        }
    }
    if (!extensions_fit(u.extensions, xliff)) return std::nullopt;
    // A translation with no locale to write it under is the host writer's to refuse.
    if (!xliff && u.target && !header.target_locale) return std::nullopt;
    for (const auto& [locale, t] : u.targets) {
        if (target_loses_data(t)) return std::nullopt;
    }

    // Written target and status. A target in another locale never stands in for
    // the declared target locale; its spelling may differ (de_DE for de-de), and
    // two spellings of it are two targets that one trans-unit cannot hold.
    const TargetRecord* chosen = nullptr;
    if (xliff) {
        if (header.target_locale) {
            for (const auto& [locale, t] : u.targets) {
                if (!language_tags_equal(locale, *header.target_locale)) continue;
                if (chosen) return std::nullopt;
                chosen = &t;
            }
        } else if (!u.target && u.targets.size() == 1) {
            chosen = &u.targets.front().second;
        }
    }
    std::optional<std::string> target;
    std::uint8_t status = u.status;
    if (chosen) {
        // Copied and not moved, because the loop below still moves the same text into the
        // variants. The chosen target wins over the unit's own even when it has no text, and its
        // unknown status leaves the unit's status in force.
        target = chosen->text;
        if (chosen->status != kStatusUnknown) status = chosen->status;
    } else {
        target = std::move(u.target);
    }
    std::vector<std::pair<std::string, std::string>> variants;
    variants.reserve(u.targets.size());
    for (auto& [locale, t] : u.targets) {
        // Targets without text get no variant. The chosen target is not skipped, so its text
        // stands both here and in `target`.
        if (t.text) variants.emplace_back(std::move(locale), std::move(*t.text));
    }
    StringPairs extensions = std::move(u.extensions);
    // Has to run before the return statement moves unit_id away. An entry already present under
    // this key is kept as it is.
    if (!find_extension(extensions, "unit_id")) extensions.emplace_back("unit_id", unit_id);
    return InterchangeUnitRecord{std::move(unit_id), std::move(u.source), std::move(variants),
                                 status_word(status), std::move(target), std::nullopt,
                                 std::move(extensions), false};
}

bool record_is_xml_safe(const InterchangeUnitRecord& r) noexcept {
    // Keys and locales are tested as well as the values, and an absent target passes.
    if (!is_xml_text(r.unit_id) || !is_xml_text(r.source) || !is_xml_text(r.status)) return false;
    if (r.target && !is_xml_text(*r.target)) return false;
    for (const auto& [locale, text] : r.variants) {
        if (!is_xml_text(locale) || !is_xml_text(text)) return false;
    }
    for (const auto& [k, v] : r.extensions) {
        if (!is_xml_text(k) || !is_xml_text(v)) return false;
    }
    return true;
}

void raise_unit_error(std::string_view unit_id, std::string_view path, const std::string& cause) {
    py::Ref key = py::new_text(unit_id);
    py::Ref file = py::new_text(path);
    // %R puts the repr of the id and the path in the message, so quotes and control characters in
    // them show up escaped.
    py::Ref message = py::check(PyUnicode_FromFormat(
        "cannot write the translation unit %R to %R: %s", key.get(), file.get(), cause.c_str()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw py::Pending{};
}

void resolve_or_raise(UnitRecord& unit, std::string_view unit_id, std::string_view path) {
    if (auto e = placeholder::resolve_unit_placeholders(unit)) {
        raise_unit_error(unit_id, path, placeholder::placeholder_error_message(*e));
    }
}

bool resolve_or_decline(UnitRecord& unit, std::string_view unit_id, std::string_view path) {
    // An empty result means that the placeholders were resolved. Only the mismatch kind turns into
    // false; the last call does not return, so no value is needed after it.
    auto e = placeholder::resolve_unit_placeholders(unit);
    if (!e) return true;
    if (e->kind == placeholder::ErrorKind::PartsTextMismatch) return false;
    raise_unit_error(unit_id, path, placeholder::placeholder_error_message(*e));
}

bool clear_if_host_judges(std::initializer_list<PyObject*> types) noexcept {
    for (PyObject* type : types) {
        // PyErr_ExceptionMatches needs an exception to be pending, so call this only after a
        // failed Python call. An exception that matches none of the types stays pending for the
        // caller to pass on.
        if (PyErr_ExceptionMatches(type)) {
            PyErr_Clear();
            return true;
        }
    }
    return false;
}

std::unique_ptr<OutputBuffer> open_output_or_raise(const std::string& path) {
    auto fd = open_output_file(path);
    if (!fd) throw interchange_error_to_exception(InterchangeError::io_error(std::move(fd).error()));
    return std::make_unique<OutputBuffer>(*fd);
}

}  // namespace movra
