// movra._movra_native.export_base_po and export_base_po_interchange: a whole
// BaseStructure written as a gettext PO file, or (read from PO) as TMX or
// XLIFF with every gettext detail kept. The units are read under the
// interpreter lock; the entries are built and written with it released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/debug_quote.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/export_record.hpp"
#include "lib/header.hpp"
#include "lib/host_read.hpp"
#include "lib/xml_out.hpp"
#include "lib/xml_text.hpp"
#include "po/po_entries.hpp"
#include "po/po_interchange.hpp"
#include "po/po_stream.hpp"
#include "po/po_units.hpp"
#include "po/po_writer.hpp"

namespace movra::entry {
namespace {

using po::NativePoMode;
using po::NativePoUnit;
using po::PoParsedEntry;

// The locale attributes copied into C++ strings, so that later steps can use them without the
// interpreter lock. An unset target_locale beside a filled target_locales means that no single
// target is chosen, and both entry points then return None.
struct DocumentLocales {
    std::string source_locale;
    std::optional<std::string> target_locale;
    std::vector<std::string> target_locales;
};

// Needs the interpreter lock. Each attribute has a block of its own, so its reference is dropped
// before the next attribute is read.
DocumentLocales read_locales(PyObject* document) {
    DocumentLocales d;
    {
        py::Ref v = py::getattr(document, "source_locale");
        d.source_locale = py::to_text(v.get());
    }
    {
        py::Ref v = py::getattr(document, "target_locale");
        d.target_locale = py::to_opt_text(v.get());
    }
    {
        py::Ref v = py::getattr(document, "target_locales");
        d.target_locales = extract_string_sequence(v.get());
    }
    return d;
}

// The result is a copy: export_base_po folds header units into it without changing the document's
// own mapping.
StringMap read_extensions(PyObject* document) {
    py::Ref v = py::getattr(document, "extensions");
    return extract_string_map(v.get());
}

// A catalogue header a document read back from TMX or XLIFF holds, which only
// the PO interchange writing puts into the file again.
bool carries_po_catalogue_header(const StringMap& extensions) {
    static constexpr std::string_view keys[] = {
        "po_metadata_json",      "po_header_translator_comments", "po_header_extracted_comments",
        "po_header_flags",       "po_header_previous",            "po_obsolete_entries",
    };
    // The presence of a key decides, even when its value is empty.
    for (std::string_view key : keys) {
        if (extensions.contains(key)) return true;
    }
    return false;
}

// Turns a parse error into a Python exception, so it has to be called while the interpreter lock
// is held.
NativePoMode mode_or_raise(std::string_view text) {
    auto mode = po::parse_po_mode(text);
    if (!mode) throw interchange_error_to_exception(std::move(mode).error());
    return *mode;
}

// An empty list has no code, so a unit whose parts were not filled in counts as plain text.
bool has_code(const std::vector<PartRecord>& parts) noexcept {
    for (const PartRecord& part : parts) {
        if (!part.is_text()) return true;
    }
    return false;
}

// Inline codes left once the placeholders are restored: a PO file holds them only
// as text in the document's tag syntax, which the host's writer renders.
bool has_inline_codes(const UnitRecord& unit) noexcept {
    if (unit.tags && (has_code(unit.tags->source_parts) || has_code(unit.tags->target_parts))) {
        return true;
    }
    // Every locale's translation is looked at, not just the one being exported: a code in a French
    // target also makes a German PO export decline.
    for (const auto& [locale, target] : unit.targets) {
        if (target.tags && has_code(target.tags->parts)) return true;
    }
    return false;
}

// Every unit of document.data in order, its placeholders restored unless `resolve`
// is false (its texts then written as they stand); header units folded into
// `*fold_into` when given. Nothing when a unit's projected text cannot be restored,
// or (for PO output) when a unit keeps inline codes: the caller then declines.
std::optional<po::NativePoUnits> read_units(PyObject* document, StringMap* fold_into,
                                           const std::optional<std::string>& target_locale,
                                           const std::string& target_path, bool po_output,
                                           bool resolve = true) {
    py::Ref data = document_data_dict(document);
    po::NativePoUnits units;
    // The size at the start, compared again after each unit has been read.
    const Py_ssize_t size = PyDict_GET_SIZE(data.get());
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(data.get(), &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references, hence borrow and not a constructor that would
        // take over ownership.
        py::Ref k = py::Ref::borrow(key);
        py::Ref v = py::Ref::borrow(value);
        UnitRecord unit = extract_unit_data(v.get());
        // Reading a unit may run Python code that changes the dict, and PyDict_Next must not go on
        // over a dict that was resized. The check comes before the next step of the iteration and
        // raises the error Python's own iteration gives.
        if (PyDict_GET_SIZE(data.get()) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
        std::string unit_id = py::to_text(k.get());
        // Restoring comes before the test for inline codes, because a placeholder can turn into
        // plain text or into a code. A failure gives up the whole document, not just this unit.
        if (resolve && !resolve_or_decline(unit, unit_id, target_path)) return std::nullopt;
        if (po_output && has_inline_codes(unit)) return std::nullopt;
        // A folded header unit becomes part of the extensions and makes no entry. With a null
        // `fold_into` it stays among the units, in its place.
        if (fold_into && po::is_po_header_unit(unit.extensions)) {
            po::merge_po_header_unit(*fold_into, unit);
            continue;
        }
        // The record takes the texts out of `unit`, so nothing may read the unit after this, and
        // the full record is gone before the next one is extracted.
        units.push_back(
            {std::move(unit_id), po::po_record_from_unit(std::move(unit), target_locale)});
    }
    return units;
}

constexpr std::string_view kUnitIdsField = "X-Movra-Unit-Ids";

// All that the unlocked phase needs, with no Python object in it. `mode` has no default and must
// be set before the job is run.
struct PoJob {
    std::string target_path;
    std::optional<std::string> target_locale;
    NativePoMode mode;
    StringMap extensions;
    po::NativePoUnits units;
};

// Header and entries are both complete before a target file is opened, so an error found while
// mapping leaves an existing target as it was.
struct Prepared {
    po::NativePoHeader header;
    std::vector<PoParsedEntry> entries;
};

// Uses up job.units, so it can run once for a job. `po_output` is true for a PO file and false for
// TMX or XLIFF, which get neither the unit-id field nor the special handling of entries with an
// empty msgid.
Result<Prepared, InterchangeError> prepare(PoJob& job, bool po_output) {
    Prepared p;
    auto header = po::build_po_header(job.extensions, job.target_locale);
    if (!header) return std::move(header).error();
    p.header = std::move(*header);
    // Units not read from a catalogue: an entry without a context of its own has its
    // unit id as msgctxt, as the field tells the readers.
    auto& blocks = job.units.blocks();
    // The first unit speaks for the whole document: if it has a "po_msgid" extension, the units
    // are taken as read from a catalogue and the field is not added. A document without units gets
    // no field either.
    if (po_output && !blocks.empty() && !blocks.front().empty()) {
        bool from_catalogue = false;
        for (const auto& [name, value] : blocks.front().front().second.extensions) {
            from_catalogue = from_catalogue || name == "po_msgid";
        }
        bool named = false;
        // A header that already names the field keeps its own value, so the field is not written
        // twice.
        for (const auto& [name, value] : p.header.fields) named = named || name == kUnitIdsField;
        if (!from_catalogue && !named) p.header.fields.emplace_back(kUnitIdsField, "msgctxt");
    }
    // The plural count comes from the finished header fields, so the header has to be built first.
    auto entries = po::units_to_po_entries(std::move(job.units), job.mode,
                                           po::header_nplurals(p.header.fields), po_output);
    // The call above takes a reference, so the blocks may still hold memory. Assigning an empty
    // object lets go of it before writing begins.
    job.units = po::NativePoUnits();
    if (!entries) return std::move(entries).error();
    p.entries = std::move(*entries);
    return p;
}

Result<int, IoError> open_target(const std::string& path) { return open_output_file(path); }

// Returns the number of entries, not of units: three plural forms joined into one entry count
// once. Obsolete entries are not counted.
Result<std::uint64_t, InterchangeError> export_po_entries(PoJob& job) {
    auto prepared = prepare(job, true);
    if (!prepared) return std::move(prepared).error();
    auto fd = open_target(job.target_path);
    if (!fd) return InterchangeError::io_error(std::move(fd).error());
    OutputBuffer out(*fd);
    po::PoTextWriter writer(out);
    if (auto e = writer.header(prepared->header)) return InterchangeError::io_error(std::move(*e));
    for (PoParsedEntry& entry : prepared->entries) {
        if (auto e = writer.entry(entry)) return InterchangeError::io_error(std::move(*e));
        // The element is emptied but stays in the vector, so the size returned at the end is still
        // the number of entries written.
        entry = PoParsedEntry();  // freed while its memory is still at hand
    }
    // Obsolete entries as they were read, after the last entry.
    auto obsolete = job.extensions.find("po_obsolete_entries");
    if (obsolete != job.extensions.end() && !obsolete->second.empty()) {
        if (auto e = out.write(obsolete->second)) return InterchangeError::io_error(std::move(*e));
        if (auto e = out.write("\n")) return InterchangeError::io_error(std::move(*e));
    }
    // Output still in the buffer reaches the file here, so a write error may show up this late and
    // must be returned in place of the count.
    if (auto e = out.flush()) return InterchangeError::io_error(std::move(*e));
    return static_cast<std::uint64_t>(prepared->entries.size());
}

// `original` is used for XLIFF output; TMX has no place for it here.
struct InterchangeJob {
    PoJob po;
    std::string source_locale;
    bool xliff;
    std::string original;
};

// Leaves the enclosing function on a write error. The do/while makes it a single statement, so it
// can follow an `if` without braces, as it does near the end of the function below.
#define MOVRA_TRY_IO(expr)                                                  \
    do {                                                                    \
        if (auto e_ = (expr)) return InterchangeError::io_error(std::move(*e_)); \
    } while (0)

// Every check on header, entries, locales and path runs before the target is opened, so text that
// XML cannot hold is reported without touching the file. The count is the sum of what the unit
// writers return.
Result<std::uint64_t, InterchangeError> export_po_entries_interchange(InterchangeJob& job) {
    auto prepared = prepare(job.po, false);
    if (!prepared) return std::move(prepared).error();
    if (auto obsolete = job.po.extensions.find("po_obsolete_entries");
        obsolete != job.po.extensions.end()) {
        // Obsolete entries travel inside the header here, whereas PO output writes them after the
        // last entry.
        prepared->header.obsolete_entries = obsolete->second;
    }
    if (auto e = po::check_po_header_xml(prepared->header)) return std::move(*e);
    // Without a target locale of the document, the stored header's Language names it.
    std::optional<std::string> target_locale = job.po.target_locale;
    // The first Language field decides, and the search stops there even if it is empty. With
    // "Language" set to "de", the target locale becomes "de"; with an empty value it stays unset.
    if (!target_locale) {
        for (const auto& [name, value] : prepared->header.fields) {
            if (name == "Language") {
                if (!value.empty()) target_locale = value;
                break;
            }
        }
    }
    for (const PoParsedEntry& entry : prepared->entries) {
        if (auto e = po::check_po_entry_xml(entry)) return std::move(*e);
        // A TMX translation needs a language to stand under, so a translated entry without one is
        // refused. XLIFF goes on without a target language.
        if (!job.xliff && !target_locale && po::po_entry_has_target(entry, job.po.mode)) {
            return InterchangeError::msg(std::string(po::kNoTargetLanguage));
        }
    }
    // Comes after the fallback, so a locale taken from the header is checked as well.
    if (target_locale) {
        if (auto e = po::check_xml_text(*target_locale, "PO target locale")) return std::move(*e);
    }
    // Written as attributes: srclang / source-language and the file's original.
    if (auto e = po::check_xml_text(job.source_locale, "PO source locale")) return std::move(*e);
    if (job.xliff) {
        if (auto e = po::check_xml_text(job.original, "XLIFF original path")) return std::move(*e);
    }
    InterchangeHeader doc;
    // An empty source locale leaves both source fields at their defaults, so the header writers do
    // not get an empty language.
    if (!job.source_locale.empty()) {
        doc.source_locale = job.source_locale;
        doc.source_language = primary_language_subtag(job.source_locale);
    }
    // At most one target is listed, in full and as its primary subtag: "pt-BR" goes with "pt".
    if (target_locale) {
        doc.target_locale = target_locale;
        doc.target_locales.push_back(*target_locale);
        doc.target_languages.push_back(primary_language_subtag(*target_locale));
    }

    auto fd = open_target(job.po.target_path);
    if (!fd) return InterchangeError::io_error(std::move(fd).error());
    OutputBuffer out(*fd);
    XmlWriter xml(out);
    MOVRA_TRY_IO(xml.declaration());
    std::uint64_t count = 0;
    if (job.xliff) {
        MOVRA_TRY_IO(po::write_po_xliff_header(xml, job.original, prepared->header, doc));
    } else {
        MOVRA_TRY_IO(po::write_po_tmx_header(xml, prepared->header, doc));
    }
    // `index` numbers the entries from 0, while `count` adds up the units written, so the two can
    // differ when an entry gives several units.
    std::uint64_t index = 0;
    for (const PoParsedEntry& entry : prepared->entries) {
        auto n = job.xliff ? po::write_po_xliff_unit(xml, entry, index, job.po.mode)
                           : po::write_po_tmx_unit(xml, entry, index, doc, job.po.mode);
        if (!n) return InterchangeError::io_error(std::move(n).error());
        count += *n;
        ++index;
    }
    // Closes what the header writers left open, innermost first: body, then file for XLIFF, then
    // the root element.
    MOVRA_TRY_IO(xml.end("body"));
    if (job.xliff) MOVRA_TRY_IO(xml.end("file"));
    MOVRA_TRY_IO(xml.end(job.xliff ? "xliff" : "tmx"));
    MOVRA_TRY_IO(xml.raw("\n"));
    MOVRA_TRY_IO(out.flush());
    return count;
}

#undef MOVRA_TRY_IO

// `run` must not touch Python objects. Errors come back as a Result and are turned into an
// exception once the lock is held again.
template <class Job, class Run>
py::Ref run_unlocked(Job& job, Run run) {
    // Declared outside the block so that the result outlives the unlocked scope. The optional lets
    // it start empty, without a made-up result.
    std::optional<Result<std::uint64_t, InterchangeError>> result;
    {
        // The inner scope ends before the exception or the Python integer is made, since both need
        // the interpreter lock.
        py::Unlocked nogil;
        result.emplace(run(job));
    }
    if (!*result) throw interchange_error_to_exception(std::move(*result).error());
    return py::new_int(static_cast<std::int64_t>(**result));
}

}  // namespace

PyObject* export_base_po(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("export_base_po", 2, "document", "target_path", "mode");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* document = a.get(0);
        PoJob job;
        job.target_path = a.text(1);
        job.mode = mode_or_raise(a.text_or(2, "auto"));
        DocumentLocales locales = read_locales(document);
        // Several targets and no chosen one: None is returned before any unit is read. With both
        // attributes empty the export goes on without a target locale.
        if (!locales.target_locale && !locales.target_locales.empty()) return py::none();
        job.target_locale = std::move(locales.target_locale);
        job.extensions = read_extensions(document);
        // A mode given by the caller wins over the stored one. A stored mode that does not parse
        // is ignored here and leaves Auto, while the interchange export raises for it.
        if (job.mode == NativePoMode::Auto) {
            // The mode the document was read in, when it was read from PO.
            auto read_mode = job.extensions.find("po_import_mode");
            if (read_mode != job.extensions.end()) {
                auto parsed = po::parse_po_mode(read_mode->second);
                if (parsed) job.mode = *parsed;
            }
        }
        // Passing the job's extensions folds header units into them, which must happen before
        // prepare builds the header from them.
        auto units =
            read_units(document, &job.extensions, job.target_locale, job.target_path, true);
        if (!units) return py::none();
        job.units = std::move(*units);
        return run_unlocked(job, export_po_entries);
    });
}

PyObject* export_base_po_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("export_base_po_interchange", 3, "document", "target_path",
                       "output_format", "original_path", "resolve_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* document = a.get(0);
        InterchangeJob job;
        job.po.target_path = a.text(1);
        const std::string output_format = a.text(2);
        std::optional<std::string> original = a.opt_text(3);
        const bool resolve = a.bool_or(4, true);
        // Checked before the document is read, so a wrong format raises even for a document that
        // would otherwise give None.
        if (output_format != "tmx" && output_format != "xliff") {
            py::raise(PyExc_ValueError,
                      "format_name must be 'tmx' or 'xliff', got " + debug_quoted(output_format));
        }
        job.xliff = output_format == "xliff";
        // Without an original path, the path of the file being written stands in for it.
        job.original = original ? std::move(*original) : job.po.target_path;
        DocumentLocales locales = read_locales(document);
        if (!locales.target_locale && !locales.target_locales.empty()) return py::none();
        job.source_locale = std::move(locales.source_locale);
        job.po.target_locale = std::move(locales.target_locale);
        job.po.extensions = read_extensions(document);
        auto input = job.po.extensions.find("input_format");
        const bool read_from_po = input != job.po.extensions.end() && input->second == "po";
        // A document qualifies by its input format or by a stored catalogue header: one read from
        // TMX that holds "po_header_flags" is exported, one with none of these keys gives None.
        if (!read_from_po && !carries_po_catalogue_header(job.po.extensions)) return py::none();
        auto mode = job.po.extensions.find("po_import_mode");
        // Without a stored mode the result is Gettext, not Auto as in export_base_po.
        job.po.mode = mode == job.po.extensions.end() ? NativePoMode::Gettext
                                                       : mode_or_raise(mode->second);
        // No fold target, so header units stay among the units, and inline codes are no reason to
        // decline. With `resolve` false the texts are passed on as they stand.
        auto units =
            read_units(document, nullptr, job.po.target_locale, job.po.target_path, false, resolve);
        if (!units) return py::none();
        job.po.units = std::move(*units);
        return run_unlocked(job, export_po_entries_interchange);
    });
}

}  // namespace movra::entry
