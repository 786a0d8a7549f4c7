// MovraReader: streams the units of a native text-format file in batches.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/registry.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "movra/target_selection.hpp"
#include "parser/parser.hpp"

namespace movra::entry {
namespace {

// Both limits are inclusive. The upper one bounds how many units a single call gathers before it
// makes Python objects of them.
constexpr std::uint64_t kMaxBatch = 16384;
constexpr std::uint64_t kDefaultBatch = 256;

// A reader is open while parser is set. pending holds an error met after some units of a batch
// were already read; the next read raises it. The header is filled once, at construction, and
// outlives closing.
struct ReaderState {
    format::DocumentHeader header;
    std::unique_ptr<format::Parser> parser;  // absent once closed
    std::unique_ptr<UnitIdRegistry> registry;
    bool end_of_input = false;
    std::optional<FormatError> pending;

    // Leaves the header alone, so its properties still answer afterwards. Calling it again changes
    // nothing.
    void close() noexcept {
        parser.reset();
        registry.reset();
        pending.reset();
    }
};

using Cls = py::Class<ReaderState>;

using UnitBatch = std::vector<std::pair<std::string, UnitRecord>>;

enum class Step { unit, end, error };

// The next top-level unit, its id registered.
Step read_next_unit(ReaderState& st, std::string& id, UnitRecord& unit, FormatError& error) {
    // Once the end has been seen the parser is not asked again, and further reads give empty
    // lists. The reader stays open until close() is called.
    if (st.end_of_input) return Step::end;
    format::Parser& p = *st.parser;
    format::BlockEntry entry;
    switch (p.read_unit_entry(entry)) {
        case format::Parser::Next::end: st.end_of_input = true; return Step::end;
        case format::Parser::Next::error: error = std::move(p.error()); return Step::error;
        case format::Parser::Next::unit: break;
    }
    // The id is registered before the block is parsed, so a duplicate is reported without reading
    // its body. Units that a filter later skips have registered theirs too.
    auto reg = st.registry->register_unit_id(entry.name, 2);
    if (!reg) {
        error = FormatError::parse(FormatErrorKind::Read, reg.error().description(), entry.span);
        return Step::error;
    }
    if (!reg->is_new) {
        error = FormatError::parse(FormatErrorKind::Duplicate,
                                   "duplicate unit id " + format::show_quoted(entry.name),
                                   entry.span);
        return Step::error;
    }
    // The caller passes the same record each time, and a unit turned down by the filter leaves its
    // content in it; without the reset that could leak into the next unit.
    unit = UnitRecord{};
    if (!p.parse_unit_block(unit)) {
        error = std::move(p.error());
        return Step::error;
    }
    // Moved last, because the error messages above still need the name.
    id = std::move(entry.name);
    return Step::unit;
}

struct TargetFilter {
    std::string locale;
    std::optional<std::string> legacy_locale;
    bool include_missing = true;
};

// Collects up to `size` units without the interpreter lock. Answers whether an
// error was met; it is in `error`.
bool collect(ReaderState& st, std::uint64_t size, const TargetFilter* filter, UnitBatch& batch,
             FormatError& error) {
    // Capped so that a request for 16384 units from a small file does not reserve room for them
    // all. The vector grows if more arrive.
    batch.reserve(static_cast<std::size_t>(size < 256 ? size : 256));
    std::string id;
    UnitRecord unit;
    // Skipped units do not count towards size. A filtered call therefore reads on until enough
    // units match or the input ends, and an empty batch without an error means the end.
    while (batch.size() < size) {
        switch (read_next_unit(st, id, unit, error)) {
            case Step::end: return false;
            // Units gathered before the error stay in batch for the caller to deliver.
            case Step::error: return true;
            case Step::unit: break;
        }
        if (filter != nullptr &&
            !select_target(unit, filter->locale, filter->legacy_locale, filter->include_missing)) {
            continue;
        }
        batch.emplace_back(std::move(id), std::move(unit));
    }
    return false;
}

std::uint64_t batch_size_arg(PyObject* value) {
    // A null value means that the argument was not given. 0 and 16385 are both refused with
    // ValueError.
    const std::uint64_t size = value == nullptr ? kDefaultBatch : py::to_u64(value);
    if (size < 1 || size > kMaxBatch) {
        py::raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatch));
    }
    return size;
}


// The caller must hold the exclusive borrow. If 256 units are asked for and the 101st is
// malformed, this call returns the first 100 and the next one raises the error and closes the
// reader.
py::Ref read_units(PyObject* self, std::uint64_t size, const TargetFilter* filter) {
    ReaderState& st = Cls::state(self);
    if (st.pending) {
        // Taken out before close(), which resets pending.
        FormatError e = std::move(*st.pending);
        st.close();
        throw format_error_to_exception(std::move(e));
    }
    if (!st.parser) py::raise(PyExc_RuntimeError, "Movra reader is closed");
    UnitBatch batch;
    FormatError error;
    bool failed;
    {
        // Only C++ data is touched in this scope. The borrow held by the caller covers the state
        // while other Python threads run.
        py::Unlocked nogil;
        failed = collect(st, size, filter, batch, error);
    }
    if (failed) {
        // With no units to hand over there is nothing to delay the error for, so it is raised at
        // once.
        if (batch.empty()) {
            st.close();
            throw format_error_to_exception(std::move(error));
        }
        st.pending = std::move(error);
    }
    const DataModelHandles h = load_data_model_classes();
    // The tuples made below count towards the collector's threshold, and a large batch could
    // otherwise set off collections midway.
    py::GcPause pause;
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(batch.size())));
    Py_ssize_t i = 0;
    for (auto& [id, unit] : batch) {
        py::Ref pair = py::check(PyTuple_New(2));
        // The SET_ITEM macros take over the reference they are given, hence release(). Slots not
        // yet filled are null, which CPython accepts if the list is dropped early.
        PyTuple_SET_ITEM(pair.get(), 0, py::new_text(id).release());
        PyTuple_SET_ITEM(pair.get(), 1, build_data_object(h, std::move(unit)).release());
        PyList_SET_ITEM(list.get(), i++, pair.release());
    }
    return list;
}

PyObject* read_batch(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("read_batch", 0, "batch_size");
        auto a = sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        const std::uint64_t size = a.convert(0, [&] { return batch_size_arg(a.get(0)); });
        return read_units(self, size, nullptr);
    });
}

PyObject* read_target_batch(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("read_target_batch", 1, "locale", "legacy_locale",
                                               "include_missing", "batch_size");
        auto a = sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        // The filter owns copies of its strings, so they can be read while the interpreter lock is
        // released.
        TargetFilter filter;
        filter.locale = a.text(0);
        filter.legacy_locale = a.opt_text(1);
        // When the argument is left out, the default of true from TargetFilter stands.
        if (a.get(2) != nullptr) {
            filter.include_missing = a.convert(2, [&] { return py::to_bool(a.get(2)); });
        }
        const std::uint64_t size = a.convert(3, [&] { return batch_size_arg(a.get(3)); });
        return read_units(self, size, &filter);
    });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("close", 0);
        sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        Cls::state(self).close();
        return py::none();
    });
}

// Builds a new list on each call, so changes made to it in Python do not reach the header.
py::Ref text_list(const std::vector<std::string>& items) {
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_text(items[i]).release());
    }
    return list;
}

// A shared borrow is enough, since the getters only read. They do not check for a closed reader,
// as the header is still there.
template <class F>
PyObject* getter(PyObject* self, F&& f) {
    return py::entry([&] {
        py::SharedBorrow borrow(Cls::flag(self));
        return f(Cls::state(self));
    });
}

PyObject* get_closed(PyObject* self, void*) {
    // Reaching the end of the input does not count as closed; close() or a raised read error does.
    return getter(self, [](ReaderState& s) { return py::Ref::borrow(s.parser ? Py_False : Py_True); });
}
PyObject* get_source_locale(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_text(s.header.source_locale); });
}
PyObject* get_target_locale(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_opt_text(s.header.target_locale); });
}
PyObject* get_target_locales(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return text_list(s.header.target_locales); });
}
PyObject* get_format_version(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_text(s.header.format_version); });
}
PyObject* get_export_origin(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_text(s.header.export_origin); });
}
PyObject* get_export_timestamp(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_text(s.header.export_timestamp); });
}
PyObject* get_source_language(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_opt_text(s.header.source_language); });
}
PyObject* get_target_language(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return py::new_opt_text(s.header.target_language); });
}
PyObject* get_target_languages(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) { return text_list(s.header.target_languages); });
}
PyObject* get_extensions(PyObject* self, void*) {
    return getter(self, [](ReaderState& s) {
        // build_string_dict is given an rvalue, so it gets a copy; moving the header's own pairs
        // could leave the property empty on the next access.
        StringPairs copy = s.header.extensions;
        return build_string_dict(std::move(copy));
    });
}

// Opens the file and reads the header right away, so a bad path or header fails in the constructor
// and no half-made reader is returned.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig = py::params("MovraReader", 1, "path");
        auto a = sig.match(args, kwargs);
        const std::string path = a.text(0);
        ReaderState st;
        FormatError error;
        bool ok = false;
        {
            py::Unlocked nogil;
            auto source = format::open_file_source(path, error);
            if (source) {
                auto parser = std::make_unique<format::Parser>(std::move(source));
                if (parser->read_header(st.header)) {
                    // Parser and registry are set together, which lets read_next_unit check
                    // neither.
                    st.parser = std::move(parser);
                    st.registry = std::make_unique<UnitIdRegistry>();
                    ok = true;
                } else {
                    error = std::move(parser->error());
                }
            }
        }
        // Thrown only after the scope above has ended, because making the Python exception needs
        // the interpreter lock.
        if (!ok) throw format_error_to_exception(std::move(error));
        return Cls::create(type, std::move(st));
    });
}

PyMethodDef methods[] = {
    py::method("read_batch", read_batch, doc::read_batch),
    py::method("read_target_batch", read_target_batch, doc::read_target_batch),
    py::method("close", close, doc::close),
    py::method_end(),
};

PyGetSetDef getset[] = {
    py::property("closed", get_closed),
    py::property("source_locale", get_source_locale),
    py::property("target_locale", get_target_locale),
    py::property("target_locales", get_target_locales),
    py::property("format_version", get_format_version),
    py::property("export_origin", get_export_origin),
    py::property("export_timestamp", get_export_timestamp),
    py::property("source_language", get_source_language),
    py::property("target_language", get_target_language),
    py::property("target_languages", get_target_languages),
    py::property("extensions", get_extensions),
    py::property_end(),
};

const py::ClassDecl decl = py::class_decl<ReaderState>(
    "movra._movra_native.MovraReader", doc::MovraReader, reader_new, methods, getset);

py::TypeCache cache;

}  // namespace

PyTypeObject* movra_reader_type() { return cache.get(decl); }

}  // namespace movra::entry
