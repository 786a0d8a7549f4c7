// movra._movra_native.export_base_interchange: a whole BaseStructure written as
// one TMX or XLIFF file, or None when some part of it cannot be written
// without loss (the caller then discards the file and exports by other means).
// With `group_by_resource` an XLIFF file has one <file> per run of units of one
// resource.
#include "lib/entry_points.hpp"
#include "lib/export_record.hpp"
#include "lib/host_read.hpp"
#include "lib/interchange_options.hpp"
#include "lib/tmx_data.hpp"
#include "lib/xliff_split_export.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra::entry {
namespace {

// Whether the unit's own target meets an entry of its targets for the same locale
// that the host folds into one translation otherwise than this writer writes them:
// TMX would write both (an empty entry leaves the target to stand alone, as the host
// writes it); XLIFF takes the entry, where the host takes the target when the entry
// has no text or the document was read from TMX.
bool holds_two_targets(const UnitRecord& unit, const std::optional<std::string>& locale,
                       bool xliff, bool target_wins) {
    if (!locale || !unit.target) return false;
    for (const auto& [key, target] : unit.targets) {
        if (key != *locale) continue;
        if (xliff) return !target.text || (target_wins && *target.text != *unit.target);
        return target.text || target.tags || !target.comments.empty() ||
               !target.extensions.empty();
    }
    return false;
}

}  // namespace

PyObject* export_base_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("export_base_interchange", 3, "document", "target_path", "output_format",
                       "group_by_resource");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* document = a.get(0);
        const std::string target_path = a.text(1);
        const std::string output_format = a.text(2);
        const bool xliff = parse_format_name(output_format) == InterchangeFormat::Xliff;
        UnitWriteOptions options;
        options.group_by_resource = a.bool_or(3, false);
        if (options.group_by_resource && !xliff) return py::none();

        InterchangeHeader header;
        try {
            header = read_document_header(document);
        } catch (const py::Pending&) {
            // A lone surrogate in an extension the writer does not write, say.
            if (!clear_if_host_judges({PyExc_UnicodeEncodeError})) throw;
            return py::none();
        }
        // TMX writes "und" for no source locale and each target under its own
        // locale; XLIFF splits a document of several target locales per locale.
        if (xliff && !header.source_locale) return py::none();
        py::Ref data = document_data_dict(document);
        std::string data_type;
        try {
            if (xliff) data_type = document_data_type(data.get());
        } catch (const py::Pending&) {
            // The first unit's extensions, read for its data type.
            if (!clear_if_host_judges({PyExc_TypeError, PyExc_ValueError})) throw;
            return py::none();
        }
        if (!header_is_xml_safe(header) || !is_xml_text(data_type) ||
            !header_fits(header, xliff)) {
            return py::none();
        }

        // Without a target locale the host XLIFF writer splits a document with
        // translations per locale.
        if (xliff && !header.target_locale) {
            const PerLocaleExport split = export_xliff_per_locale(
                data.get(), header, target_path, data_type, options.group_by_resource);
            if (split.answer == PerLocaleExport::Answer::Declined) return py::none();
            if (split.answer == PerLocaleExport::Answer::Written) return py::new_int(split.units);
        }

        // Opened at the first unit; a decline after that leaves a file the caller
        // discards.
        std::optional<InterchangeWriter> writer;
        const auto open_writer = [&] {
            auto opened = xliff ? open_interchange_writer(open_output_or_raise(target_path),
                                                          true, header, data_type)
                                : open_tmx_host_writer(open_output_or_raise(target_path), header);
            if (!opened) throw interchange_error_to_exception(std::move(opened).error());
            writer.emplace(std::move(*opened));
            writer->xliff_state().host_layout = true;
        };

        const auto input = header.extensions.find("input_format");
        const bool read_from_tmx = input != header.extensions.end() && input->second == "tmx";
        // The locale of the units' own target.
        const std::optional<std::string> legacy_locale =
            header.target_locale ? header.target_locale
            : header.target_locales.size() == 1 ? std::optional(header.target_locales.front())
                                                : std::nullopt;
        std::int64_t count = 0;
        const Py_ssize_t size = PyDict_GET_SIZE(data.get());
        Py_ssize_t pos = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(data.get(), &pos, &key, &value)) {
            py::Ref k = py::Ref::borrow(key);
            py::Ref v = py::Ref::borrow(value);
            std::string unit_id;
            try {
                unit_id = py::to_text(k.get());
            } catch (const py::Pending&) {
                // A key the unit's own kept id replaces in the file may hold anything.
                if (!clear_if_host_judges({PyExc_UnicodeEncodeError})) throw;
                return py::none();
            }
            // The host writers write a unit whose unwritten fields hold any value,
            // and refuse the others with their own errors.
            std::optional<UnitRecord> read = extract_unit_or_decline(v.get());
            if (PyDict_GET_SIZE(data.get()) != size) {
                py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
            }
            if (!read) return py::none();
            UnitRecord unit = std::move(*read);
            if (holds_two_targets(unit, legacy_locale, xliff, read_from_tmx)) return py::none();
            if (!resolve_or_decline(unit, unit_id, target_path)) return py::none();
            if (!writer) open_writer();
            auto written =
                write_unit_data(*writer, std::move(unit_id), std::move(unit), header, options);
            if (!written) throw interchange_error_to_exception(std::move(written).error());
            if (*written == UnitWrite::Declined) return py::none();
            ++count;
        }
        if (!writer) open_writer();
        raise_if(finish_interchange_writer(std::move(*writer)));
        return py::new_int(count);
    });
}

}  // namespace movra::entry
