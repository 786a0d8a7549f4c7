// movra._movra_native.export_stream_interchange: a streamed Office document
// written to XLIFF while its items are pulled one at a time. None is answered
// only before the first item is pulled; after that a unit that cannot be
// written is an error, since the items cannot be read again.
#include "common/debug_quote.hpp"
#include "lib/entry_points.hpp"
#include "lib/export_record.hpp"
#include "lib/host_read.hpp"
#include "lib/interchange_options.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra::entry {
namespace {

struct OfficeUnit {
    std::string unit_id;
    UnitRecord unit;
};

OfficeUnit unit_from_office_item(PyObject* item, const std::string& target_path) {
    // Checked before the unchecked tuple macros below, which read the slots without testing the
    // type or the size. Subclasses of tuple pass too.
    if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2) {
        py::raise(PyExc_ValueError, "Office stream items must be (unit_id, Data) tuples");
    }
    py::Ref id_obj = py::Ref::borrow(PyTuple_GET_ITEM(item, 0));
    py::Ref data_obj = py::Ref::borrow(PyTuple_GET_ITEM(item, 1));
    std::string unit_id = py::to_text(id_obj.get());
    UnitRecord unit = extract_unit_data(data_obj.get());
    // Done before the unit is handed on, so later checks and the writer see the restored text. A
    // failure raises with the id and the target path in the message.
    resolve_or_raise(unit, unit_id, target_path);
    return OfficeUnit{std::move(unit_id), std::move(unit)};
}

bool unit_is_xml_text(const std::string& unit_id, const UnitRecord& u) {
    // Works on the unit before it becomes a writer record, so that the result can explain a
    // refusal later. Targets without text are judged by their locale alone.
    if (!is_xml_text(unit_id) || !is_xml_text(u.source)) return false;
    if (u.target && !is_xml_text(*u.target)) return false;
    for (const auto& [locale, t] : u.targets) {
        if (!is_xml_text(locale) || (t.text && !is_xml_text(*t.text))) return false;
    }
    for (const auto& [k, v] : u.extensions) {
        if (!is_xml_text(k) || !is_xml_text(v)) return false;
    }
    return true;
}

// Writes the unit; a unit the writer declines cannot go to the host writers
// any more (its items are spent), so it is an error.
std::int64_t write_office_unit(InterchangeWriter& writer, OfficeUnit&& item,
                               const InterchangeHeader& header) {
    // The quoted id and the character test are taken now because the next call moves the id and
    // the unit out of `item`. Both serve only the error messages; the writer itself decides
    // whether the unit is written.
    const std::string quoted = debug_quoted(item.unit_id);
    const bool xml_text = unit_is_xml_text(item.unit_id, item.unit);
    auto written = write_unit_data(writer, std::move(item.unit_id), std::move(item.unit), header, {});
    if (!written) throw interchange_error_to_exception(std::move(written).error());
    if (*written == UnitWrite::Written) return 1;
    if (!xml_text) {
        py::raise(PyExc_ValueError,
                  "Office unit " + quoted + " contains a character not permitted in XML 1.0");
    }
    py::raise(PyExc_ValueError,
              "Office unit " + quoted + " cannot be represented by the native XLIFF exporter");
}

// The next item of `it`, or none at the end.
py::Ref next_item(PyObject* it) {
    // PyIter_Next gives null both at the end and on failure; only a pending exception tells the
    // two apart.
    py::Ref item = py::Ref::steal(PyIter_Next(it));
    if (!item && PyErr_Occurred()) throw py::Pending{};
    return item;
}

}  // namespace

PyObject* export_stream_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("export_stream_interchange", 3, "document",
                                               "target_path", "output_format");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* document = a.get(0);
        const std::string target_path = a.text(1);
        const std::string output_format = a.text(2);
        const bool xliff = parse_format_name(output_format) == InterchangeFormat::Xliff;

        const InterchangeHeader header = read_document_header(document);
        // Each refusal here comes before `items` is touched, so the caller can still use another
        // route. One listed target locale without a resolved target_locale is refused, as are two
        // or more; none at all is accepted.
        if (!xliff || !has_office_input_format(header) || !header.source_locale ||
            header.target_locales.size() >= 2 ||
            (header.target_locales.size() == 1 && !header.target_locale) ||
            !header_is_xml_safe(header)) {
            return py::none();
        }

        // From here on the function raises and no longer answers None, because iteration may use
        // up the items.
        py::Ref items = py::getattr(document, "items");
        py::Ref it = py::check(PyObject_GetIter(items.get()));

        std::optional<OfficeUnit> first;
        // The first item is pulled and checked before the target file is opened, since the
        // datatype passed to the writer comes from it. A faulty first item therefore raises with
        // the file still untouched.
        if (py::Ref item = next_item(it.get())) {
            first = unit_from_office_item(item.get(), target_path);
            if (!unit_is_xml_text(first->unit_id, first->unit)) {
                py::raise(PyExc_ValueError, "Office unit " + debug_quoted(first->unit_id) +
                                                " contains a character not permitted in XML 1.0");
            }
        }
        // A stream without items still produces a document, with this default datatype and a
        // returned count of 0.
        const std::string data_type =
            first ? std::string(unit_data_type(first->unit)) : std::string("plaintext");
        if (!is_xml_text(data_type)) {
            py::raise(PyExc_ValueError,
                      "Office XLIFF datatype contains a character not permitted in XML 1.0");
        }

        auto writer =
            open_interchange_writer(open_output_or_raise(target_path), true, header, data_type);
        if (!writer) throw interchange_error_to_exception(std::move(writer).error());
        // Set before the first unit is written, so that it holds for the whole run of units.
        writer->xliff_state().host_layout = true;
        std::int64_t count = 0;
        if (first) {
            count += write_office_unit(*writer, std::move(*first), header);
            // Frees the first unit before the loop, which then holds one unit at a time whatever
            // the length of the stream.
            first.reset();
            while (py::Ref item = next_item(it.get())) {
                count += write_office_unit(*writer, unit_from_office_item(item.get(), target_path), header);
            }
        }
        // Reached only when the iterator ended without an error and each unit was written; a
        // failure in finishing is raised before any count is returned.
        raise_if(finish_interchange_writer(std::move(*writer)));
        return py::new_int(count);
    });
}

}  // namespace movra::entry
