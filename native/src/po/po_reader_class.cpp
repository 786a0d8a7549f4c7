// movra._movra_native.PoReader and materialize_po: (unit id, Data) pairs of a
// gettext PO or POT file, in batches or as one BaseStructure, read with the
// interpreter lock released.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "lib/unit_projector.hpp"
#include "placeholder/placeholder.hpp"
#include "po/po_host.hpp"
#include "po/po_stream.hpp"
#include "po/po_units.hpp"

namespace movra::entry {
namespace {

using po::NativePoMode;
using po::PoDocumentMetadata;

constexpr std::uint64_t kDefaultBatchSize = 256;
// The size asked of each read in materialize_po. It limits how many records are held before they
// become Python objects, not the size of the document.
constexpr std::size_t kMaterializeBatch = 256;

// The state moves from open (stream set) to closed (stream empty). Closed alone does not say why:
// exhausted marks a normal end, pending_error a failure still to be raised, and neither of them a
// reader closed by close() or by an error already raised.
struct PoReaderState {
    po::PoStream stream;
    PoDocumentMetadata retained;  // the metadata once the stream is closed
    // A read failure that came together with good records; the records go out first and the next
    // read raises this.
    std::optional<InterchangeError> pending_error;
    // Tells the end of the input, where reads return nothing, from a closed reader, where they
    // raise.
    bool exhausted = false;
    // Where reading stood when the stream was closed.
    std::uint64_t bytes_read = 0;
    // The placeholders and inline codes read_projected has projected so far.
    std::uint64_t placeholders_counted = 0;

    // Closes the stream but keeps what the properties still need. The byte count has to be taken
    // before the stream is reset, since the parser that holds it goes with the stream. A second
    // call finds no stream and leaves the saved values as they are.
    void release() noexcept {
        if (stream) {
            bytes_read = stream->parser.input.bytes_consumed();
            retained = po::close_po_stream(*stream);
            stream.reset();
        }
    }
    // The reference points into the stream while it is open, so it must not be kept across
    // release(); metadata_property uses it under a borrow for that reason.
    const PoDocumentMetadata& metadata() const noexcept {
        return stream ? stream->metadata : retained;
    }
};

using PoReaderClass = py::Class<PoReaderState>;

// Arguments shared by the class and materialize_po.
struct OpenArgs {
    // Owned strings, so that open_stream can use them while the interpreter lock is released.
    std::string path;
    std::optional<std::string> source_locale;
    std::optional<std::string> target_locale;
    NativePoMode mode;
};

// Reads arguments by position, so every signature passed here must begin with path, source_locale,
// target_locale and mode; materialize_po puts its own arguments from index 4 on.
template <std::size_t N>
OpenArgs open_args(const py::Args<N>& a) {
    // Auto only fills the field until the mode text has been parsed below; text that does not
    // parse throws before the arguments are returned.
    OpenArgs o{a.text(0), a.opt_text(1), a.opt_text(2), NativePoMode::Auto};
    auto mode = po::parse_po_mode(a.text_or(3, "auto"));
    if (!mode) throw interchange_error_to_exception(std::move(mode).error());
    o.mode = *mode;
    return o;
}

// Opens the file in three steps: the host's source is fetched with the interpreter lock held, the
// file is opened without it, and the lock is back before the source is released, an exception is
// made or the form categories are set. whole_document is for a caller that keeps all units in
// memory.
po::PoStream open_stream(OpenArgs&& o, bool whole_document = false) {
    po::HostPoSource source = po::host_po_source(o.path);
    source.source.keep_obsolete = true;
    source.source.whole_document = whole_document;
    // Declared empty out here because the result is made inside the unlocked block and has to
    // outlive it.
    std::optional<Result<po::PoStream, InterchangeError>> opened;
    {
        py::Unlocked nogil;
        opened.emplace(po::open_po_file(o.path, std::move(o.source_locale),
                                        std::move(o.target_locale), o.mode, source.source));
    }
    // Comes before the error check so that a failed open releases the source as well.
    source.release();
    // One star reaches the Result, two the PoStream inside it, three the stream that PoStream
    // points to. The test here is therefore on the Result, not on whether the optional is filled.
    if (!*opened) throw interchange_error_to_exception(std::move(*opened).error());
    po::set_host_form_categories(***opened);
    return std::move(**opened);
}

py::Ref text_list(const std::vector<std::string>& items) {
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        // PyList_SET_ITEM takes over the reference, hence release(); keeping it in a Ref as well
        // would drop it twice.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_text(items[i]).release());
    }
    return list;
}

py::Ref string_dict(const StringPairs& pairs) {
    py::Ref dict = py::check(PyDict_New());
    for (const auto& [k, v] : pairs) {
        py::Ref key = py::new_text(k);
        py::Ref value = py::new_text(v);
        // Unlike a list slot, the dict takes references of its own, so key and value still drop
        // theirs here. If a key occurs twice, the later value replaces the earlier one.
        py::check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

// The file is opened in the constructor, so a bad mode or a file that does not open raises from
// PoReader(...) itself, not from the first read.
PyObject* po_reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig = py::params("PoReader", 1, "path", "source_locale",
                                               "target_locale", "mode");
        auto a = sig.match(args, kwargs);
        PoReaderState st;
        st.stream = open_stream(open_args(a));
        // A stream that is already at its end is released at once: closed then reads True from the
        // start, the metadata comes from the retained copy, and the first read gives an empty list
        // instead of raising.
        if (po::po_stream_exhausted(*st.stream)) {
            st.release();
            st.exhausted = true;
        }
        return PoReaderClass::create(type, std::move(st));
    });
}

// Both read methods call this before next_batch, so a bad size raises without using up a pending
// error or reading from the stream.
std::uint64_t batch_size_arg(std::uint64_t size) {
    if (size == 0 || size > po::kMaxPoBatch) {
        py::raise(PyExc_ValueError,
                  "batch_size must be between 1 and " + std::to_string(po::kMaxPoBatch));
    }
    return size;
}

// The next batch of an open, unexhausted reader (nullopt: it is exhausted); a pending
// error is raised first. `each` runs on the batch without the interpreter lock.
template <class Each>
std::optional<po::PoUnitBatch> next_batch(PoReaderState& st, std::uint64_t size, Each&& each) {
    // The order of these three checks matters. A failure and the end of input both empty the
    // stream, so testing the stream first would report either of them as a closed reader.
    if (st.pending_error) {
        InterchangeError e = std::move(*st.pending_error);
        // Cleared before the throw so the error is raised once; the stream is gone by then, so a
        // further read reports a closed reader.
        st.pending_error.reset();
        throw interchange_error_to_exception(std::move(e));
    }
    if (st.exhausted) return std::nullopt;
    if (!st.stream) py::raise(PyExc_RuntimeError, "native PO reader is closed");
    po::PoUnitBatch batch;
    {
        py::Unlocked nogil;
        batch = po::read_po_unit_batch(*st.stream, static_cast<std::size_t>(size));
        each(batch);
    }
    // A failure closes the stream at once, but records read before it are not lost. If 256 units
    // are asked for and the 101st fails, this call returns 100, the next raises the failure, and
    // the one after that raises the closed error.
    if (batch.error) {
        st.release();
        if (batch.records.empty()) {
            throw interchange_error_to_exception(std::move(*batch.error));
        }
        st.pending_error = std::move(batch.error);
    } else if (batch.exhausted) {
        // This last batch may still hold records, and they are returned as usual; only the
        // following call sees exhausted and returns nullopt.
        st.release();
        st.exhausted = true;
    }
    return batch;
}

// The projected codes held before their units are built.
constexpr std::uint64_t kHeldCodes = 4096;

// The first `count` records of the batch as a list of (unit id, Data) pairs.
py::Ref record_list(po::PoUnitBatch& batch, std::size_t count) {
    // count must not exceed the number of records, as the indexing below is unchecked. The units
    // are moved out, so the batch cannot be turned into a list a second time.
    DataModelHandles handles = load_data_model_classes();
    // Many container objects are made in a row here, and collector passes over them in between
    // would cost time and free nothing.
    py::GcPause pause;
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(count)));
    // Slots not yet filled are NULL, which the list's deallocation accepts.
    for (std::size_t i = 0; i < count; ++i) {
        auto& [id, unit] = batch.records[i];
        py::Ref key = py::new_text(id);
        py::Ref data = build_data_object(handles, std::move(unit), key.get());
        // PyTuple_Pack takes its own references to key and data, while the list slot takes over
        // the one to the tuple.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                        py::check(PyTuple_Pack(2, key.get(), data.get())).release());
    }
    return list;
}

PyObject* po_reader_read_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("read_batch", 0, "batch_size");
        auto a = sig.match(args, nargs, kwnames);
        // Held for the whole call, because the read releases the interpreter lock and another
        // Python thread could then call into the same reader.
        py::ExclusiveBorrow borrow(PoReaderClass::flag(self));
        const std::uint64_t size = batch_size_arg(a.u64_or(0, kDefaultBatchSize));
        std::optional<po::PoUnitBatch> batch =
            next_batch(PoReaderClass::state(self), size, [](po::PoUnitBatch&) {});
        if (!batch) return py::check(PyList_New(0));
        return record_list(*batch, batch->records.size());
    });
}

// (items, projected, failure): the next batch with each unit's placeholders projected
// as the host's projection step projects them, counted over the reader's batches
// against max_placeholders. `failure` is None, or (unit id, the engine's text) of the
// unit that failed, `items` being those before it; `projected` is False when the
// engine refuses the options, the items then as read_batch gives them.
PyObject* po_reader_read_projected(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("read_projected", 0, "batch_size", "runtime_placeholders",
                       "inline_placeholders", "syntaxes", "max_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        py::ExclusiveBorrow borrow(PoReaderClass::flag(self));
        const std::uint64_t size = batch_size_arg(a.u64_or(0, kDefaultBatchSize));
        PoReaderState& st = PoReaderClass::state(self);
        placeholder::OptionArguments option_args;
        option_args.syntaxes = a.opt_text_list(3);
        // Starts from the count left by earlier batches, so that max_placeholders applies to the
        // whole document: if they counted 900 under a limit of 1000, this batch has 100 left.
        UnitProjector projector(std::move(option_args), a.bool_or(1, true), a.bool_or(2, true),
                                a.u64_or(4, UnitProjector::kDocumentLimit),
                                st.placeholders_counted);
        const bool usable = projector.usable();
        // The batch is read even when the options are refused; its units are then built without
        // projection and the flag in the result says so.
        std::optional<po::PoUnitBatch> batch = next_batch(st, size, [](po::PoUnitBatch&) {});
        if (!batch) {
            py::Ref items = py::check(PyList_New(0));
            return py::check(PyTuple_Pack(3, items.get(), usable ? Py_True : Py_False, Py_None));
        }
        // Units are built as soon as a few thousand codes are projected, so that the
        // projected records held stay few whatever a unit holds.
        DataModelHandles handles = load_data_model_classes();
        py::GcPause pause;
        py::Ref items = py::check(PyList_New(0));
        std::vector<po::PoUnit>& records = batch->records;
        std::optional<std::string> failed;
        std::size_t kept = 0;
        // Each pass handles one slice of the batch: it projects units from kept up to end without
        // the interpreter lock, then builds those same units with the lock held.
        while (kept < records.size() && !failed) {
            // Without a usable projector this value stands, and a single pass builds the whole
            // batch.
            std::size_t end = records.size();
            if (usable) {
                py::Unlocked nogil;
                // The slice ends once the count has grown by kHeldCodes, tested before each unit.
                // With units of 1500 codes the growth is 0, 1500, 3000, then 4500, so three units
                // form the slice. The first test compares 0, so every pass takes at least one unit
                // and the outer loop moves on.
                const std::uint64_t counted_before = projector.counted();
                for (end = kept; end < records.size() &&
                                 projector.counted() - counted_before < kHeldCodes;
                     ++end) {
                    failed = projector.project(records[end].second);
                    // Leaves end at the failed unit, since the break skips the increment. The loop
                    // below then builds just the units before it, and kept stops at its index,
                    // which the failure tuple relies on.
                    if (failed) break;
                }
            }
            for (; kept < end; ++kept) {
                auto& [id, unit] = records[kept];
                py::Ref key = py::new_text(id);
                py::Ref data = build_data_object(handles, std::move(unit), key.get());
                // Drops whatever the move left in the record, so memory falls as the objects are
                // built rather than when the batch ends.
                unit = UnitRecord();
                py::Ref pair = py::check(PyTuple_Pack(2, key.get(), data.get()));
                // Appended rather than put in preset slots, because a unit that fails to project
                // makes the list shorter than the batch.
                py::check(PyList_Append(items.get(), pair.get()));
            }
        }
        // Stored on failure too; with refused options nothing was projected and the old count
        // stays.
        if (usable) st.placeholders_counted = projector.counted();
        py::Ref failure = py::none();
        if (failed) {
            py::Ref key = py::new_text(records[kept].first);
            py::Ref text = py::new_text(*failed);
            failure = py::check(PyTuple_Pack(2, key.get(), text.get()));
        }
        return py::check(
            PyTuple_Pack(3, items.get(), usable ? Py_True : Py_False, failure.get()));
    });
}

// keep_units() -> bool: every unit the reader hands out is to stay in memory, so
// its unit-id table stays in memory too, as materialize_po's does; False (nothing
// changed) once it has read units, or when it is closed.
PyObject* po_reader_keep_units(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("keep_units", 0);
        sig.match(args, nargs, kwnames);
        py::ExclusiveBorrow borrow(PoReaderClass::flag(self));
        PoReaderState& st = PoReaderClass::state(self);
        // The stream is tested first, so a closed reader answers False without the call being
        // made.
        const bool kept = st.stream && po::keep_whole_document(*st.stream);
        return py::Ref::borrow(kept ? Py_True : Py_False);
    });
}

PyObject* po_reader_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("close", 0);
        sig.match(args, nargs, kwnames);
        py::ExclusiveBorrow borrow(PoReaderClass::flag(self));
        PoReaderState& st = PoReaderClass::state(self);
        // The metadata and the byte count stay readable after this, and closing twice changes
        // nothing more.
        st.release();
        st.pending_error.reset();
        // Cleared so that a read after close() raises the closed error, even on a reader that had
        // reached its end.
        st.exhausted = false;
        return py::none();
    });
}

// Runs f while the shared borrow is held, since the metadata is passed by reference into the
// reader's state. It works on open and closed readers alike.
template <class F>
PyObject* metadata_property(PyObject* self, F&& f) {
    return py::entry([&] {
        py::SharedBorrow borrow(PoReaderClass::flag(self));
        return f(PoReaderClass::state(self).metadata());
    });
}

PyObject* get_closed(PyObject* self, void*) {
    return py::entry([&] {
        py::SharedBorrow borrow(PoReaderClass::flag(self));
        // Also True once a read has reached the end or failed, as both release the stream without
        // a call to close().
        return py::Ref::borrow(PoReaderClass::state(self).stream ? Py_False : Py_True);
    });
}
PyObject* get_source_locale(PyObject* self, void*) {
    return metadata_property(self, [](const PoDocumentMetadata& m) {
        // A missing source locale reads as an empty string, the same value materialize_po puts in
        // its structure.
        return py::new_text(m.source_locale ? *m.source_locale : std::string());
    });
}
PyObject* get_target_locale(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return py::new_opt_text(m.target_locale); });
}
PyObject* get_source_language(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return py::new_opt_text(m.source_language); });
}
PyObject* get_target_language(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return py::new_opt_text(m.target_language); });
}
PyObject* get_target_locales(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return text_list(m.target_locales); });
}
PyObject* get_target_languages(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return text_list(m.target_languages); });
}
PyObject* get_export_origin(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return py::new_text(m.export_origin); });
}
PyObject* get_export_timestamp(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return py::new_text(m.export_timestamp); });
}
PyObject* get_bytes_read(PyObject* self, void*) {
    return py::entry([&] {
        py::SharedBorrow borrow(PoReaderClass::flag(self));
        const PoReaderState& st = PoReaderClass::state(self);
        // While open, this counts the bytes handed out as lines, so data read ahead into the
        // buffer is not included; afterwards it is the figure release() saved.
        const std::uint64_t read = st.stream ? st.stream->parser.input.bytes_consumed()
                                             : st.bytes_read;
        return py::check(PyLong_FromUnsignedLongLong(read));
    });
}
PyObject* get_extensions(PyObject* self, void*) {
    return metadata_property(
        self, [](const PoDocumentMetadata& m) { return string_dict(m.extensions); });
}

// The type keeps pointers into this table and the one below, so both need static storage and their
// end entries.
PyMethodDef po_reader_methods[] = {
    py::method("read_batch", po_reader_read_batch, doc::read_batch),
    py::method("read_projected", po_reader_read_projected, doc::read_projected),
    py::method("keep_units", po_reader_keep_units, doc::keep_units),
    py::method("close", po_reader_close, doc::close),
    py::method_end(),
};

PyGetSetDef po_reader_getset[] = {
    py::property("closed", get_closed),
    py::property("source_locale", get_source_locale),
    py::property("target_locale", get_target_locale),
    py::property("source_language", get_source_language),
    py::property("target_language", get_target_language),
    py::property("target_locales", get_target_locales),
    py::property("target_languages", get_target_languages),
    py::property("export_origin", get_export_origin),
    py::property("export_timestamp", get_export_timestamp),
    py::property("bytes_read", get_bytes_read),
    py::property("extensions", get_extensions),
    py::property_end(),
};

constexpr py::ClassDecl kPoReaderDecl =
    py::class_decl<PoReaderState>("movra._movra_native.PoReader", doc::PoReader, po_reader_new,
                                  po_reader_methods, po_reader_getset);

py::TypeCache po_reader_type_cache;

// Closes the stream on every way out.
struct StreamGuard {
    po::PoStream stream;
    // Covers exits by exception, where the metadata is not wanted. The normal path closes the
    // stream itself and empties the pointer, which keeps this from closing it again.
    ~StreamGuard() {
        if (stream) po::close_po_stream(*stream);
    }
};

}  // namespace

PyTypeObject* po_reader_type() { return po_reader_type_cache.get(kPoReaderDecl); }

// Reads the whole document into one dict from unit id to Data, then closes the stream for its
// metadata and wraps both in a BaseStructure. Any failure on the way throws, so no partial
// document is returned.
PyObject* materialize_po(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params(
            "materialize_po", 1, "path", "source_locale", "target_locale", "mode", "project",
            "runtime_placeholders", "inline_placeholders", "syntaxes", "max_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        // With `project`, each unit's placeholders are projected as the streamed read
        // projects them; None when the engine refuses the options.
        std::optional<UnitProjector> projector;
        // Indices 4 to 8 are the arguments after the four that open_args reads. This comes before
        // the file is opened, so refused options return None without reading it.
        if (a.bool_or(4, false)) {
            placeholder::OptionArguments option_args;
            option_args.syntaxes = a.opt_text_list(7);
            // No starting count is passed, unlike in read_projected: this one projector serves all
            // batches and carries the count itself.
            projector.emplace(std::move(option_args), a.bool_or(5, true), a.bool_or(6, true),
                              a.u64_or(8, UnitProjector::kDocumentLimit));
            if (!projector->usable()) return py::none();
        }
        const std::string path = a.text(0);
        StreamGuard guard;
        // The guard exists before the open, so the stream is covered from the moment it is
        // assigned; if the open throws, the guard is empty and does nothing.
        guard.stream = open_stream(open_args(a), true);
        po::NativePoStream& stream = *guard.stream;

        DataModelHandles handles = load_data_model_classes();
        handles.packed_extensions = true;
        handles.packed_tag_maps = true;
        py::Ref data = py::check(PyDict_New());
        // Nothing built here can be garbage before the structure is returned.
        py::GcPause pause;
        // An empty batch ends the loop, either at the end of the input or with the error it
        // carries. The exhausted flag is not consulted, so a last batch with records is followed
        // by one more read.
        for (;;) {
            po::PoUnitBatch batch;
            {
                py::Unlocked nogil;
                batch = po::read_po_unit_batch(stream, kMaterializeBatch);
            }
            if (batch.records.empty()) {
                if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
                break;
            }
            // Units are built as soon as a few thousand codes are projected, so that the
            // projected records held stay few whatever a unit holds; a unit that fails
            // to project stops the read before the batch's read error, as the stream
            // hands on the units before an error.
            std::vector<po::PoUnit>& records = batch.records;
            std::size_t built = 0;
            while (built < records.size()) {
                // Slices are formed as in read_projected: end stays at the batch size without a
                // projector, and otherwise stops after about kHeldCodes codes or at the unit that
                // failed.
                std::size_t end = records.size();
                std::optional<std::string> failed;
                if (projector) {
                    py::Unlocked nogil;
                    const std::uint64_t counted_before = projector->counted();
                    for (end = built; end < records.size() &&
                                      projector->counted() - counted_before < kHeldCodes;
                         ++end) {
                        failed = projector->project(records[end].second);
                        if (failed) break;
                    }
                }
                for (; built < end; ++built) {
                    auto& [id, unit] = records[built];
                    py::Ref key = py::new_text(id);
                    py::Ref value = build_data_object(handles, std::move(unit), key.get());
                    unit = UnitRecord();
                    // The dict takes its own references and iterates in the order the stream
                    // handed out the units.
                    py::check(PyDict_SetItem(data.get(), key.get(), value.get()));
                }
                // built has stopped at the failed unit, so its id is the one named; the check
                // follows the inner loop because only then does the index point there.
                if (failed) raise_unit_read_error(records[built].first, *failed, path);
            }
            // Must leave the loop here, as a parser that has failed is not to be read again.
            if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
        }
        PoDocumentMetadata m = po::close_po_stream(stream);
        // Empties the guard after the explicit close, so its destructor finds nothing to close.
        guard.stream.reset();
        DocumentFields fields;
        fields.source_locale = m.source_locale ? std::move(*m.source_locale) : std::string();
        fields.target_locale = std::move(m.target_locale);
        fields.target_locales = std::move(m.target_locales);
        fields.format_version = std::move(m.format_version);
        fields.export_origin = std::move(m.export_origin);
        fields.export_timestamp = std::move(m.export_timestamp);
        fields.source_language = std::move(m.source_language);
        fields.target_language = std::move(m.target_language);
        fields.target_languages = std::move(m.target_languages);
        fields.extensions = std::move(m.extensions);
        return build_base_structure(handles.base_structure.get(), std::move(fields),
                                    std::move(data));
    });
}

}  // namespace movra::entry
