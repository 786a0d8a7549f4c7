// movra._movra_native.prepared_target_text: the translation a writer takes from a
// unit with inline tags once the export projection (movra.export_projection) has
// prepared it, without building the prepared unit.
//
// prepared_target_text(data, locale, resolve, declined) -> str | None | declined
//
// Only the plain case is taken: every side whose parts the unit keeps spells its
// text from them (the projection would not restore any), placeholders resolved
// (or, with resolve False, made literal) by the same engine, and no code left in
// any side afterwards (nothing to write as text). Anything else, a failure of any
// kind included, gives `declined`, and the caller runs the projection itself,
// raising its own errors.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/entry_points.hpp"
#include "lib/prepared_text.hpp"
#include "lib/host_read.hpp"
#include "lib/py.hpp"
#include "placeholder/placeholder.hpp"

namespace movra::entry {
namespace {

constexpr std::string_view kTokenKey = "movra.placeholder.token";

struct Declined {};

const TieRecord* find_tie(const TagMapRecord& map, std::string_view ref) {
    for (const auto& [key, tie] : map)
        if (key == ref) return &tie;
    return nullptr;
}

// What the parts spell: text runs and the placeholder tokens of codes.
std::string spelled(const std::vector<PartRecord>& parts, const TagMapRecord& map) {
    std::string out;
    for (const PartRecord& part : parts) {
        if (part.is_text()) {
            out += part.text;
            continue;
        }
        const TieRecord* tie = find_tie(map, part.text);
        if (!tie) continue;
        for (const auto& [name, value] : tie->attributes) {
            if (name == kTokenKey) {
                out += value;
                break;
            }
        }
    }
    return out;
}

// The side's text is what its parts spell (or there is nothing to restore).
void check_spelled(const std::optional<std::string>& text, const std::vector<PartRecord>& parts,
                   const TagMapRecord& map) {
    if (!text || parts.empty()) return;
    if (spelled(parts, map) != *text) throw Declined{};
}

void check_no_code(const std::vector<PartRecord>& parts) {
    for (const PartRecord& part : parts)
        if (!part.is_text()) throw Declined{};
}

std::optional<std::optional<std::string>> prepared_text(PyObject* data, PyObject* locale, bool resolve) {
    UnitRecord unit;
    {
        ReadOnlyUnits read_only;
        unit = extract_unit_texts(data);
    }
    if (unit.tags) {
        check_spelled(unit.source, unit.tags->source_parts, unit.tags->source_tag_map);
        check_spelled(unit.target, unit.tags->target_parts, unit.tags->target_tag_map);
    }
    for (const auto& [name, target] : unit.targets)
        if (target.tags) check_spelled(target.text, target.tags->parts, target.tags->tag_map);
    try {
        if (resolve) {
            placeholder::resolve_unit(unit);
        } else {
            placeholder::literalize_unit(unit);
        }
    } catch (const placeholder::PlaceholderError&) {
        throw Declined{};
    }
    if (unit.tags) {
        check_no_code(unit.tags->source_parts);
        check_no_code(unit.tags->target_parts);
    }
    for (const auto& [name, target] : unit.targets)
        if (target.tags) check_no_code(target.tags->parts);
    // The target the writers select: the locale's, else the only one when no locale
    // is named; the older target otherwise.
    const TargetRecord* selected = nullptr;
    if (locale != Py_None) {
        std::string_view wanted = py::text_view(locale);
        for (const auto& [name, target] : unit.targets)
            if (name == wanted) selected = &target;
    } else if (unit.targets.size() == 1) {
        selected = &unit.targets.front().second;
    }
    return selected ? selected->text : unit.target;
}

}  // namespace

std::optional<std::optional<std::string>> plain_prepared_target(PyObject* data, PyObject* locale, bool resolve) {
    try {
        return prepared_text(data, locale, resolve);
    } catch (const Declined&) {
        return std::nullopt;
    } catch (const py::Pending&) {
        // A unit the records cannot hold: the projection reports it.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
        PyErr_Clear();
        return std::nullopt;
    }
}

PyObject* prepared_target_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("prepared_target_text", 4, "data", "locale", "resolve", "declined");
        auto a = sig.match(args, n, kw);
        PyObject* locale = a.get(1);
        if (locale != Py_None && !PyUnicode_Check(locale))
            py::raise(PyExc_TypeError, "locale must be str or None");
        const bool resolve = a.convert(2, [&] { return py::to_bool(a.get(2)); });
        PyObject* declined = a.get(3);
        std::optional<std::optional<std::string>> text = plain_prepared_target(a.get(0), locale, resolve);
        if (!text) return py::Ref::borrow(declined);
        return py::new_opt_text(*text);
    });
}

}  // namespace movra::entry
