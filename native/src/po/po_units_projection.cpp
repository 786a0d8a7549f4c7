// movra._movra_native.project_po_units: the placeholders of a whole document's
// units projected in place, in batches, the engine's work done without the
// interpreter lock.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/host_read.hpp"
#include "lib/py.hpp"
#include "lib/unit_projector.hpp"
#include "placeholder/placeholder.hpp"

namespace movra::entry {
namespace {

constexpr std::size_t kProjectionBatch = 256;
// The projected codes held before their units are built.
constexpr std::uint64_t kHeldCodes = 4096;

struct Taken {
    py::Ref key;
    py::Ref value;
    UnitRecord record;
    bool changed = false;
};

bool untagged(const UnitRecord& u) noexcept {
    if (u.tags) return false;
    for (const auto& [locale, t] : u.targets) {
        if (t.tags) return false;
    }
    return true;
}

// The texts the projection may rewrite, to tell a unit it left as it was.
std::vector<std::optional<std::string>> texts(const UnitRecord& u) {
    std::vector<std::optional<std::string>> out;
    out.reserve(u.targets.size() + 2);
    out.emplace_back(u.source);
    out.push_back(u.target);
    for (const auto& [locale, t] : u.targets) out.push_back(t.text);
    return out;
}

// The record of a unit the projection step would hand to the engine as it
// stands, else none (the exception cleared): exactly a Data under a str key,
// readable into a record, without inline tags.
std::optional<UnitRecord> usual_unit(PyObject* key, PyObject* value, PyObject* data_class) {
    if (!PyUnicode_CheckExact(key) || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(data_class))
        return std::nullopt;
    try {
        UnitRecord u = extract_unit_data(value);
        if (!untagged(u)) return std::nullopt;
        return u;
    } catch (const py::Pending&) {
        PyErr_Clear();
        return std::nullopt;
    }
}

// The str of the last projected source set in place: the next unit with the
// same text (the forms of a plural entry after the first) takes it too.
struct LastSource {
    std::string text;
    py::Ref object;

    py::Ref take(std::string& source) {
        if (!object || source != text) {
            object = py::new_text(source);
            text.swap(source);
        }
        return object.dup();
    }
};

// A loaded unit nothing else holds (`held` references: the document's dict and
// the caller's) and without targets takes its projected texts and tags in place,
// the rest of it being what the engine would build again.
bool set_in_place(const DataModelHandles& h, PyObject* loaded, Py_ssize_t held,
                  UnitRecord& record, LastSource& last) {
    if (Py_REFCNT(loaded) != held || !record.targets.empty()) return false;
    py::Ref source = last.take(record.source);
    py::Ref target = py::new_opt_text(record.target);
    py::Ref tags = record.tags ? build_tags_object(h, std::move(*record.tags)) : py::none();
    py::check(PyObject_SetAttrString(loaded, "source", source.get()));
    py::check(PyObject_SetAttrString(loaded, "target", target.get()));
    py::check(PyObject_SetAttrString(loaded, "tags", tags.get()));
    return true;
}

// The projected unit as the projection step leaves it: built anew, with the
// loaded unit's own plural and extensions.
py::Ref projected_unit(const DataModelHandles& h, PyObject* loaded, UnitRecord&& record) {
    record.plural.reset();
    record.extensions.clear();
    py::Ref built = build_data_object(h, std::move(record));
    for (const char* name : {"plural", "extensions"}) {
        py::Ref value = py::getattr(loaded, name);
        py::check(PyObject_SetAttrString(built.get(), name, value.get()));
    }
    return built;
}

}  // namespace

// (handled, counted), or None when the engine refuses the options. The first
// `handled` units of the dict, in order, are projected in place; the rest are
// left as they are, from the first one not taken (not a plain unit, a unit
// with tags, or one the projection fails), for the projection step to take
// from there with the `counted` placeholders and codes counted so far.
PyObject* project_po_units(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("project_po_units", 1, "data", "runtime_placeholders",
                       "inline_placeholders", "syntaxes", "max_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* data = a.get(0);
        if (!PyDict_CheckExact(data)) py::raise(PyExc_TypeError, "data must be a dict");
        placeholder::OptionArguments option_args;
        option_args.syntaxes = a.opt_text_list(3);
        UnitProjector projector(std::move(option_args), a.bool_or(1, true), a.bool_or(2, true),
                                a.u64_or(4, UnitProjector::kDocumentLimit));
        if (!projector.usable()) return py::none();

        DataModelHandles handles = load_data_model_classes();
        handles.packed_tag_maps = true;
        py::GcPause pause;
        std::uint64_t handled = 0;
        Py_ssize_t position = 0;
        bool stopped = false;
        std::vector<Taken> batch;
        batch.reserve(kProjectionBatch);
        LastSource last;
        while (!stopped) {
            batch.clear();
            {
                ReadOnlyUnits as_they_stand;
                PyObject* key = nullptr;
                PyObject* value = nullptr;
                while (batch.size() < kProjectionBatch && PyDict_Next(data, &position, &key, &value)) {
                    std::optional<UnitRecord> record =
                        usual_unit(key, value, handles.data.get());
                    if (!record) {
                        stopped = true;
                        break;
                    }
                    batch.push_back({py::Ref::borrow(key), py::Ref::borrow(value),
                                     std::move(*record), false});
                }
            }
            if (batch.empty()) break;
            // Units are built as soon as a few thousand codes are projected, so that the
            // projected records held stay few whatever a unit holds.
            std::size_t projected = 0;
            bool declined = false;
            while (projected < batch.size() && !declined) {
                std::size_t end = projected;
                {
                    py::Unlocked nogil;
                    const std::uint64_t counted_before = projector.counted();
                    while (end < batch.size() &&
                           projector.counted() - counted_before < kHeldCodes) {
                        UnitRecord& u = batch[end].record;
                        std::vector<std::optional<std::string>> before = texts(u);
                        if (!projector.project_or_decline(u)) {
                            declined = true;
                            break;
                        }
                        batch[end].changed = !untagged(u) || texts(u) != before;
                        ++end;
                    }
                }
                for (; projected < end; ++projected) {
                    Taken& p = batch[projected];
                    if (p.changed && !set_in_place(handles, p.value.get(), 2, p.record, last)) {
                        py::Ref unit = projected_unit(handles, p.value.get(), std::move(p.record));
                        py::check(PyDict_SetItem(data, p.key.get(), unit.get()));
                    }
                    p.record = UnitRecord();
                }
            }
            if (declined) stopped = true;
            handled += projected;
            if (batch.size() < kProjectionBatch && !stopped) break;
        }
        py::Ref count = py::check(PyLong_FromUnsignedLongLong(handled));
        py::Ref counted = py::check(PyLong_FromUnsignedLongLong(projector.counted()));
        return py::check(PyTuple_Pack(2, count.get(), counted.get()));
    });
}

}  // namespace movra::entry
