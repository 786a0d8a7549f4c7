// MovraWriter: writes one native text-format document, unit by unit.
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/registry.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/host_read.hpp"
#include "lib/py.hpp"
#include "writer/canonical.hpp"

namespace movra::entry {
namespace {

// A writer starts as New, turns Open once the header is written, and ends as Finished after a
// successful flush or as Failed when the registry or the sink reports an error. The methods test
// for a present output first and this state second, because a document can also be given up while
// the state still reads Open, for instance after a duplicate unit id.
enum class WriterStateName { New, Open, Finished, Failed };

struct WriterState {
    std::string path;
    std::unique_ptr<format::CanonicalSink> output;  // present only while open
    std::unique_ptr<UnitIdRegistry> registry;
    WriterStateName state = WriterStateName::New;
    bool closed = false;
    bool aborted = false;

    WriterState() = default;
    // Moving leaves the source's output null. That matters in writer_new, whose local state is
    // destroyed after its contents move into the Python object: with output still set, the
    // destructor would delete the file just created.
    WriterState(WriterState&&) = default;
    WriterState& operator=(WriterState&&) = default;
    // A document that was neither closed nor aborted does not survive its writer.
    ~WriterState() {
        if (output) give_up();
    }

    // Releases output and registry, sets aborted, removes the file. Answers
    // the errno of a failed removal (0 when it worked or the file was gone).
    int give_up() noexcept {
        // close() moves the sink out of the state before it calls this, so a missing output is
        // normal here and only the registry, the flag and the file are left to deal with.
        if (output) {
            output->abandon();
            output.reset();
        }
        registry.reset();
        aborted = true;
        // A file that is already gone counts as removed. Callers that are reporting another error
        // ignore the result, so the first cause is what reaches Python; abort() is the one that
        // raises it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
        return 0;
    }
};

using Cls = py::Class<WriterState>;

// Plain C++ copies of the constructor's arguments, so that the header can be written while the
// interpreter lock is released.
struct Header {
    std::string source_locale;
    std::optional<std::string> target_locale;
    std::vector<std::string> target_locales;
    std::string format_version;
    std::string export_origin;
    std::string export_timestamp;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::vector<std::string> target_languages;
    StringPairs extensions;
};

// Duplicate extension keys are refused before the first byte is written, and that error comes from
// the check itself. Errors after that point come from the sink.
bool write_document_header(format::CanonicalSink& s, const Header& h, WriterError& error) {
    if (!format::check_unique_keys(h.extensions, "document.extensions", error)) return false;
    // The chain stops at the first write that fails. An optional field has the form "absent or
    // written", so a missing one counts as success and the chain goes on. A format_version of
    // "0.1" is left out of the file, while "0.2" would be written as a field.
    const bool ok =
        s.write_magic_line() && s.open_block(0, "document") &&
        s.write_string_field(1, "source_locale", h.source_locale) &&
        (!h.target_locale || s.write_string_field(1, "target_locale", *h.target_locale)) &&
        (h.target_locales.empty() || s.write_string_array_field("target_locales", h.target_locales)) &&
        (h.format_version == "0.1" || s.write_string_field(1, "format_version", h.format_version)) &&
        (h.export_origin.empty() || s.write_string_field(1, "export_origin", h.export_origin)) &&
        (h.export_timestamp.empty() ||
         s.write_string_field(1, "export_timestamp", h.export_timestamp)) &&
        (!h.source_language || s.write_string_field(1, "source_language", *h.source_language)) &&
        (!h.target_language || s.write_string_field(1, "target_language", *h.target_language)) &&
        (h.target_languages.empty() ||
         s.write_string_array_field("target_languages", h.target_languages)) &&
        s.write_map_entries(1, "extension", h.extensions) && s.close_block(0);
    // The error is moved out of the sink here because the caller destroys the sink as soon as it
    // sees the failure.
    if (!ok) error = std::move(s.error());
    return ok;
}

// open() takes a C string and would stop at an embedded NUL, so a path of "a", NUL, "b" would
// create a file named "a". writer_new refuses such a path instead.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// Every argument is converted while the interpreter lock is held and before the file is opened, so
// a bad argument leaves an existing file at that path untouched. Opening and header writing then
// run with the lock released.
PyObject* writer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "MovraWriter", 11, "path", "source_locale", "target_locale", "target_locales",
            "format_version", "export_origin", "export_timestamp", "source_language",
            "target_language", "target_languages", "extensions");
        auto a = sig.match(args, kwargs);
        WriterState st;
        Header h;
        st.path = a.text(0);
        h.source_locale = a.text(1);
        h.target_locale = a.opt_text(2);
        h.target_locales = a.convert(3, [&] { return extract_string_sequence(a.get(3)); });
        h.format_version = a.text(4);
        h.export_origin = a.text(5);
        h.export_timestamp = a.text(6);
        h.source_language = a.opt_text(7);
        h.target_language = a.opt_text(8);
        h.target_languages = a.convert(9, [&] { return extract_string_sequence(a.get(9)); });
        h.extensions = a.convert(10, [&] { return extract_string_dict(a.get(10), "extensions"); });

        // Filled in while the lock is released and turned into a Python exception only after that
        // scope has ended, since creating Python objects needs the lock.
        std::optional<WriterError> error;
        {
            py::Unlocked nogil;
            int fd = -1;
            if (has_nul(st.path)) {
                error = WriterError::io_error(IoError::described(
                    IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
            } else {
                do {
                    // An existing file is emptied here, and a call interrupted by a signal is
                    // repeated. If opening fails, output stays null, so the destructor of the
                    // state does not remove whatever is at the path.
                    fd = ::open(st.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                } while (fd < 0 && errno == EINTR);
                if (fd < 0) error = WriterError::io_error(IoError::last_os_error());
            }
            if (fd >= 0) {
                st.output = std::make_unique<format::CanonicalSink>(fd);
                st.registry = std::make_unique<UnitIdRegistry>();
                WriterError e;
                if (write_document_header(*st.output, h, e)) {
                    st.state = WriterStateName::Open;
                } else {
                    st.give_up();
                    error = std::move(e);
                }
            }
        }
        if (error) throw writer_error_to_exception(std::move(*error));
        return Cls::create(type, std::move(st));
    });
}

// Only a successful close() sets closed. Each other way of losing the output, a failed write or
// close included, is reported as aborted.
[[noreturn]] void raise_absent(const WriterState& st) {
    py::raise(PyExc_RuntimeError, st.closed ? "Movra writer is closed" : "Movra writer is aborted");
}

const char* state_name(WriterStateName s) {
    switch (s) {
        case WriterStateName::New: return "new";
        case WriterStateName::Finished: return "finished";
        case WriterStateName::Failed: return "failed";
        // wrong_state() is called only when the state is not Open, so Open needs no name of its
        // own.
        case WriterStateName::Open: break;
    }
    return "";
}

WriterError wrong_state(const char* operation, WriterStateName s) {
    return WriterError::msg(std::string("cannot ") + operation + " while writer is " +
                            state_name(s));
}

// Converts the unit under the interpreter lock, then checks, registers and writes it with the lock
// released. A failure past the output check, even a duplicate id, ends the whole document: the
// file is removed and later calls find no output.
PyObject* write(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("write", 2, "unit_id", "data");
        auto a = sig.match(args, n, kw);
        // Held for the whole call, including the stretch without the interpreter lock, when
        // another Python thread may call into the same writer.
        py::ExclusiveBorrow borrow(Cls::flag(self));
        WriterState& st = Cls::state(self);
        const std::string unit_id = a.text(0);
        if (!st.output) raise_absent(st);
        UnitRecord unit;
        try {
            unit = extract_unit_data(a.get(1));
        } catch (const py::Pending&) {
            // Data that cannot be converted ends the document as well. The pending Python
            // exception is rethrown unchanged.
            st.give_up();
            throw;
        }
        std::optional<WriterError> error;
        {
            py::Unlocked nogil;
            if (st.state != WriterStateName::Open) {
                error = wrong_state("write a unit", st.state);
            } else if (auto known = st.registry->is_unit_id_registered(unit_id); !known) {
                st.state = WriterStateName::Failed;
                error = WriterError::io_error(std::move(known).error());
            } else if (*known) {
                // The lookup comes first, so a repeated id is reported ahead of duplicate keys
                // inside the unit. The id is registered only once the unit's own keys have passed.
                error = format::duplicate_key_error(unit_id, "document.units");
            } else if (WriterError e; !format::check_unit_keys(unit, unit_id, e)) {
                error = std::move(e);
            } else if (auto reg = st.registry->register_unit_id(unit_id, 2); !reg) {
                st.state = WriterStateName::Failed;
                error = WriterError::io_error(std::move(reg).error());
            } else if (!reg->is_new) {
                error = format::duplicate_key_error(unit_id, "document.units");
            } else if (!format::write_unit_block(*st.output, unit_id, unit)) {
                st.state = WriterStateName::Failed;
                error = std::move(st.output->error());
            }
            if (error) st.give_up();
        }
        if (error) throw writer_error_to_exception(std::move(*error));
        return py::none();
    });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("close", 0);
        sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        WriterState& st = Cls::state(self);
        if (!st.output) return py::none();
        // Taking the sink out first makes a second close() return at the check above, and keeps
        // give_up() below from abandoning a sink that has already been closed.
        std::unique_ptr<format::CanonicalSink> output = std::move(st.output);
        std::optional<WriterError> error;
        {
            py::Unlocked nogil;
            if (st.state != WriterStateName::Open) {
                error = wrong_state("finish", st.state);
            } else if (output->flush()) {
                st.state = WriterStateName::Finished;
            } else {
                st.state = WriterStateName::Failed;
                error = std::move(output->error());
            }
            // The file is closed after a failed flush too, and before give_up() removes it.
            output->close_file();
            output.reset();
            st.registry.reset();
            if (error) st.give_up();
        }
        if (error) throw writer_error_to_exception(std::move(*error));
        // Not reached after an error, so a failed close leaves the writer marked aborted, not
        // closed.
        st.closed = true;
        return py::none();
    });
}

// Does nothing once the output is gone, so calling it after a successful close() keeps the
// finished file. If the removal fails the error is raised, but the writer is already released and
// a second call returns None.
PyObject* abort(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("abort", 0);
        sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        WriterState& st = Cls::state(self);
        if (!st.output) return py::none();
        int err;
        {
            py::Unlocked nogil;
            err = st.give_up();
        }
        if (err != 0) throw io_error_to_exception(IoError::from_errno(err), std::nullopt);
        return py::none();
    });
}

PyObject* get_closed(PyObject* self, void*) {
    return py::entry([&] {
        py::SharedBorrow borrow(Cls::flag(self));
        // Follows the presence of the output and not the closed flag, so it is also true after
        // abort() or a failed write.
        return py::Ref::borrow(Cls::state(self).output ? Py_False : Py_True);
    });
}

PyMethodDef methods[] = {
    py::method("write", write, doc::write),
    py::method("close", close, doc::close),
    py::method("abort", abort, doc::abort),
    py::method_end(),
};

PyGetSetDef getset[] = {
    py::property("closed", get_closed),
    py::property_end(),
};

const py::ClassDecl decl = py::class_decl<WriterState>(
    "movra._movra_native.MovraWriter", doc::MovraWriter, writer_new, methods, getset);

py::TypeCache cache;

}  // namespace

PyTypeObject* movra_writer_type() { return cache.get(decl); }

}  // namespace movra::entry
