/*
 * Turns a dict of units into one XLIFF output that repeats the units locale by locale, each copy
 * carrying a single target per unit. A first pass over the dict only gathers the locales and, with
 * grouping, the runs of neighbouring units that share a resource key. A second pass per locale
 * extracts the units again, narrows each one to that locale and writes it. Both passes number the
 * runs by the same key changes, so the dict must yield the same units in the same order each time.
 * A unit that cannot be handled ends either pass with a declined answer instead of an exception.
 */
#include "lib/xliff_split_export.hpp"

#include <algorithm>

#include "lib/export_record.hpp"
#include "lib/host_read.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

// The host split refuses more locales than this.
constexpr std::size_t kMaxLocales = 256;

using RunKey = std::pair<std::string, std::optional<std::string>>;

RunKey run_key(const UnitRecord& u) {
    const std::string* resource = find_extension(u.extensions, "resource");
    const std::string* index = find_extension(u.extensions, "resource_index");
    // A unit without a resource shares its key with one that names "movra" outright, while a
    // missing index stays distinct from an empty one.
    return {resource ? *resource : std::string("movra"),
            index ? std::optional<std::string>(*index) : std::nullopt};
}

// Consecutive units with equal keys. A key that comes back later starts a new run, so keys a, a,
// b, a make three runs. Once every_locale is set, locales is no longer filled and may be
// incomplete.
struct Run {
    RunKey key;
    bool every_locale = false;  // a unit's older target has no locale of its own
    std::vector<std::string> locales;
};

// Keeps first-seen order, which for the export's locale list is also the order of the copies in
// the output.
void add_unique(std::vector<std::string>& list, const std::string& value) {
    if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Calls `f(unit_id, unit)` for each unit of the dict, in order; stops at false.
template <class F>
bool for_each_unit(PyObject* data, F&& f) {
    const Py_ssize_t size = PyDict_GET_SIZE(data);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(data, &pos, &key, &value)) {
        py::Ref k = py::Ref::borrow(key);
        py::Ref v = py::Ref::borrow(value);
        std::string unit_id = py::to_text(k.get());
        std::optional<UnitRecord> unit = extract_unit_or_decline(v.get());
        // Extraction can run Python code that alters the dict, and PyDict_Next must not continue
        // after a resize. The check comes before the unit is used, so a resize raises even when
        // the unit itself would be declined.
        if (PyDict_GET_SIZE(data) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        if (!unit || !f(std::move(unit_id), std::move(*unit))) return false;
    }
    return true;
}

}  // namespace

// Returns nullopt only for the listed exception types; anything else pending keeps propagating.
std::optional<UnitRecord> extract_unit_or_decline(PyObject* data) {
    try {
        return extract_unit_data(data);
    } catch (const py::Pending&) {
        // A field of the wrong type or kind, or a number past 64 bits.
        if (!clear_if_host_judges({PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError,
                                   PyExc_AttributeError})) {
            throw;
        }
        return std::nullopt;
    }
}

// Consumes the unit and returns it with one target, the first whose locale matches. Values set on
// that target win over the unit's own. Without a match the older target survives only if
// keep_legacy is set; otherwise the unit goes out with no target.
UnitRecord unit_for_locale(UnitRecord&& u, const std::string& locale, bool keep_legacy) {
    // Points into u.targets, which must therefore not be moved while the other fields are taken
    // out of u.
    TargetRecord* selected = nullptr;
    for (auto& [l, t] : u.targets) {
        if (l == locale) {
            selected = &t;
            break;
        }
    }
    UnitRecord out;
    out.source = std::move(u.source);
    out.tags = std::move(u.tags);
    out.status = u.status;
    out.comments = std::move(u.comments);
    out.extensions = std::move(u.extensions);
    out.meta = std::move(u.meta);
    out.previous_context = std::move(u.previous_context);
    out.next_context = std::move(u.next_context);
    if (!selected) {
        if (keep_legacy) {
            out.target = std::move(u.target);
        } else if (out.tags) {
            // These tags describe the older target, which is not carried over here.
            out.tags->target_tag_map.clear();
            out.tags->target_parts.clear();
        }
        return out;
    }
    out.target = std::move(selected->text);
    // An unknown status on the target leaves the unit's status in force.
    if (selected->status != kStatusUnknown) out.status = selected->status;
    // Each meta field the target sets wins; extensions merged, the target's over the unit's.
    MetaRecord& m = out.meta;
    MetaRecord& t = selected->meta;
    if (t.usage_count) m.usage_count = t.usage_count;
    if (t.last_used) m.last_used = std::move(t.last_used);
    if (t.first_used) m.first_used = std::move(t.first_used);
    if (t.created) m.created = std::move(t.created);
    if (t.updated) m.updated = std::move(t.updated);
    if (t.max_length) m.max_length = t.max_length;
    if (t.min_length) m.min_length = t.min_length;
    for (auto& [key, value] : t.extensions) {
        auto it = std::find_if(m.extensions.begin(), m.extensions.end(),
                               [&](const auto& pair) { return pair.first == key; });
        if (it != m.extensions.end()) {
            it->second = std::move(value);
        } else {
            m.extensions.emplace_back(std::move(key), std::move(value));
        }
    }
    for (CommentRecord& c : selected->comments) {
        // Once merged into the unit's list, a comment would no longer show that it belonged to the
        // target; an existing "annotates" value is kept.
        if (!find_extension(c.extensions, "annotates")) c.extensions.emplace_back("annotates", "target");
        out.comments.push_back(std::move(c));
    }
    // A replaced key keeps its position in the list and a new one goes to the end.
    for (auto& [key, value] : selected->extensions) {
        bool replaced = false;
        for (auto& [k, v] : out.extensions) {
            if (k == key) {
                v = std::move(value);
                replaced = true;
                break;
            }
        }
        if (!replaced) out.extensions.emplace_back(std::move(key), std::move(value));
    }
    // A unit without tags still needs a record to hold those of the target.
    if (!out.tags && selected->tags) out.tags.emplace();
    if (out.tags) {
        if (selected->tags) {
            // The target's own map and parts become the target side of the unit's tags; the source
            // side stays as it was.
            out.tags->target_tag_map = std::move(selected->tags->tag_map);
            out.tags->target_parts = std::move(selected->tags->parts);
        } else {
            out.tags->target_tag_map.clear();
            out.tags->target_parts.clear();
        }
    }
    return out;
}

PerLocaleExport export_xliff_per_locale(PyObject* data, const InterchangeHeader& header,
                                        const std::string& target_path,
                                        const std::string& data_type, bool grouped) {
    PerLocaleExport declined{PerLocaleExport::Answer::Declined, 0};

    // The locales, and with grouping the runs and their locales.
    std::vector<std::string> locales;
    std::vector<std::string> named;  // the document's own, each once
    for (const std::string& l : header.target_locales) {
        if (!l.empty()) {
            add_unique(locales, l);
            add_unique(named, l);
        }
    }
    std::vector<Run> runs;
    bool fits = true;
    fits = for_each_unit(data, [&](std::string, UnitRecord u) {
        // Target extensions are later merged over the unit's, so a resource key on a target would
        // change the key from which the runs are built.
        for (const auto& [l, t] : u.targets) {
            // A translation under no locale is never written by the host split.
            if (l.empty() || !is_xml_text(l) || find_extension(t.extensions, "resource") ||
                find_extension(t.extensions, "resource_index")) {
                return false;
            }
            add_unique(locales, l);
        }
        if (grouped) {
            RunKey key = run_key(u);
            if (runs.empty() || runs.back().key != key) runs.push_back(Run{std::move(key), false, {}});
            Run& run = runs.back();
            if (!run.every_locale) {
                // An older target names no locale, so one such unit puts its whole run into every
                // copy.
                if (u.target) {
                    run.every_locale = true;
                } else {
                    for (const auto& [l, t] : u.targets) add_unique(run.locales, l);
                }
            }
        }
        return true;
    });
    // 256 locales pass and 257 are declined. The output has not been opened yet at this point.
    if (!fits || locales.size() > kMaxLocales) return declined;
    if (locales.empty()) return {PerLocaleExport::Answer::NotSplit, 0};
    // The locale of the units' older target, when the document names just one.
    const std::optional<std::string> legacy =
        named.size() == 1 ? std::optional<std::string>(named.front()) : std::nullopt;

    auto opened =
        open_interchange_writer(open_output_or_raise(target_path), true, header, data_type);
    if (!opened) throw interchange_error_to_exception(std::move(opened).error());
    InterchangeWriter writer = std::move(*opened);
    writer.xliff_state().host_layout = true;
    UnitWriteOptions options;
    options.group_by_resource = grouped;

    std::int64_t count = 0;
    for (std::size_t i = 0; i < locales.size(); ++i) {
        const std::string& locale = locales[i];
        InterchangeHeader copy = header;
        copy.target_locale = locale;
        copy.target_locales = {locale};
        const bool keep_legacy = legacy && *legacy == locale;
        // Position in runs, restarted for each locale. Keys a, a, b, a give 0, 0, 1, 2, matching
        // the first pass.
        std::size_t ordinal = 0;
        std::optional<RunKey> previous;
        std::optional<std::size_t> written_run;  // the run of the open file
        bool any = false;
        const bool ok = for_each_unit(data, [&](std::string unit_id, UnitRecord u) {
            if (grouped) {
                RunKey key = run_key(u);
                if (previous && *previous != key) ++ordinal;
                // Must be updated for skipped units too, or later ordinals would drift from the
                // first pass.
                previous = std::move(key);
                // Keeps the index in range if the dict's contents changed between the passes.
                if (ordinal >= runs.size()) return false;
                const Run& run = runs[ordinal];
                // A run with neither an older target nor any locale is written once, in the first
                // copy.
                const bool kept = run.every_locale ||
                                  (run.locales.empty()
                                       ? i == 0
                                       : std::find(run.locales.begin(), run.locales.end(),
                                                   locale) != run.locales.end());
                if (!kept) return true;
                // Runs of one key on either side of one left out stay two files.
                if (written_run && *written_run != ordinal) raise_if(close_xliff_file(writer));
                written_run = ordinal;
            }
            if (!resolve_or_decline(u, unit_id, target_path)) return false;
            auto written = write_unit_data(writer, std::move(unit_id),
                                           unit_for_locale(std::move(u), locale, keep_legacy), copy,
                                           options);
            if (!written) throw interchange_error_to_exception(std::move(written).error());
            if (*written == UnitWrite::Declined) return false;
            // Counts written copies, so three ungrouped units in two locales give 6.
            ++count;
            any = true;
            return true;
        });
        if (!ok) return declined;
        // A copy without units is an empty file (grouped, one the runs left out is nothing).
        if (!any && (!grouped || runs.empty())) {
            raise_if(write_empty_xliff_file(writer, copy));
        }
        raise_if(close_xliff_file(writer));
    }
    raise_if(finish_interchange_writer(std::move(writer)));
    return {PerLocaleExport::Answer::Written, count};
}

}  // namespace movra
