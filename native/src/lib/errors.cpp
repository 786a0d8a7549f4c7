/*
 * Turns native error values into the pending host exception. Interchange, format and writer errors
 * are first sorted into I/O failures and plain messages; I/O failures that carry enough detail go
 * on to io_error_to_exception, and the rest become an exception with one text argument. Nothing is
 * thrown on these paths: the functions are noexcept and return a py::Pending for the caller to
 * throw, with the exception already set in the host. If building the exception fails, the host
 * error from that failure stays pending in its place.
 */
#include "lib/errors.hpp"

#include <cerrno>

namespace movra {

namespace {

// Class for a described (non-OS) I/O error, by its category.
PyObject* described_error_class(IoKind kind) noexcept {
    // There is no errno to go by here, so the category alone picks the class. The pairs mirror
    // those of os_error_class; keep the two in step, or one failure would raise different classes
    // depending on how it was reported.
    switch (kind) {
        case IoKind::NotFound: return PyExc_FileNotFoundError;
        case IoKind::PermissionDenied: return PyExc_PermissionError;
        case IoKind::ConnectionRefused: return PyExc_ConnectionRefusedError;
        case IoKind::ConnectionReset: return PyExc_ConnectionResetError;
        case IoKind::ConnectionAborted: return PyExc_ConnectionAbortedError;
        case IoKind::BrokenPipe: return PyExc_BrokenPipeError;
        case IoKind::AlreadyExists: return PyExc_FileExistsError;
        case IoKind::WouldBlock: return PyExc_BlockingIOError;
        case IoKind::NotADirectory: return PyExc_NotADirectoryError;
        case IoKind::IsADirectory: return PyExc_IsADirectoryError;
        case IoKind::TimedOut: return PyExc_TimeoutError;
        case IoKind::Interrupted: return PyExc_InterruptedError;
        case IoKind::OutOfMemory: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

void set_text_exception(PyObject* type, const std::string& text) noexcept {
    // With "replace", bytes that are not UTF-8 become U+FFFD, so a bad message cannot hide the
    // error it describes.
    PyObject* s = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()),
                                       "replace");
    if (!s) return;
    PyErr_SetObject(type, s);
    Py_DECREF(s);
}

// An instance of exactly OSError, as OSError(errno, strerror, filename) would
// be without its choice of subclass: the attributes set, and args without the
// file name when there is one. NULL with an exception set on failure.
PyObject* plain_os_error(PyObject* args) noexcept {
    // Called without arguments, OSError has no errno from which to choose a subclass; the fields
    // are then filled in by hand.
    PyObject* exc = PyObject_CallNoArgs(PyExc_OSError);
    if (!exc) return nullptr;
    static const char* const fields[] = {"errno", "strerror", "filename"};
    PyObject* shown = PyTuple_GET_ITEM(args, 2) == Py_None ? Py_NewRef(args)
                                                           : PyTuple_GetSlice(args, 0, 2);
    if (!shown || PyObject_SetAttrString(exc, "args", shown) < 0) {
        Py_XDECREF(shown);
        Py_DECREF(exc);
        return nullptr;
    }
    Py_DECREF(shown);
    for (Py_ssize_t i = 0; i < 3; ++i) {
        // The host leaves filename unset for None; a set None would show in str().
        if (i == 2 && PyTuple_GET_ITEM(args, i) == Py_None) break;
        if (PyObject_SetAttrString(exc, fields[i], PyTuple_GET_ITEM(args, i)) < 0) {
            Py_DECREF(exc);
            return nullptr;
        }
    }
    return exc;
}

}  // namespace

std::string InterchangeError::display() const {
    // Only Message and Xml use this suffix. An Io error is described by its own text and leaves
    // `path` out.
    const std::string in_file = path.empty() ? std::string() : " in " + path;
    switch (kind) {
        case Kind::Message: return message + in_file;
        case Kind::Io: return io.description();
        case Kind::Xml: return "invalid XML: " + message + in_file;
    }
    return message;
}

PyObject* os_error_class(int err) noexcept {
    switch (err) {
        case ENOENT: return PyExc_FileNotFoundError;
        case EPERM:
        case EACCES: return PyExc_PermissionError;
        case ECONNREFUSED: return PyExc_ConnectionRefusedError;
        case ECONNRESET: return PyExc_ConnectionResetError;
        case ECONNABORTED: return PyExc_ConnectionAbortedError;
        case EPIPE: return PyExc_BrokenPipeError;
        case EEXIST: return PyExc_FileExistsError;
        case EAGAIN: return PyExc_BlockingIOError;
        case ENOTDIR: return PyExc_NotADirectoryError;
        case EISDIR: return PyExc_IsADirectoryError;
        case ETIMEDOUT: return PyExc_TimeoutError;
        case EINTR: return PyExc_InterruptedError;
        case ENOMEM: return PyExc_MemoryError;
        default: return PyExc_OSError;
    }
}

py::Pending interchange_error_to_exception(InterchangeError error) noexcept {
    // A file name comes from the explicit field or, for an OS error, from its own text. An I/O
    // error with neither becomes a plain OSError with a single text.
    const bool names_a_file = error.filename || (error.io.is_os() && !error.io.text.empty());
    if (error.kind == InterchangeError::Kind::Io && names_a_file) {
        return io_error_to_exception(error.io, error.filename);
    }
    PyObject* type = error.kind == InterchangeError::Kind::Io ? PyExc_OSError : PyExc_ValueError;
    set_text_exception(type, error.display());
    return {};
}

py::Pending io_error_to_exception(const IoError& error,
                                  const std::optional<std::string>& filename) noexcept {
    std::string description = error.description();
    if (!error.is_os()) {
        set_text_exception(described_error_class(error.kind), description);
        return {};
    }
    PyObject* type = os_error_class(error.code);
    // MemoryError is not an OSError and has no errno or filename fields, so ENOMEM carries only
    // the description.
    if (type == PyExc_MemoryError) {
        set_text_exception(type, description);
        return {};
    }
    PyObject* name = nullptr;
    // The caller's file name wins over the path stored in the error; with neither, the filename
    // argument is None.
    const std::string* named = filename ? &*filename : !error.text.empty() ? &error.text : nullptr;
    if (named) {
        // "surrogateescape" keeps path bytes that are not UTF-8 as lone surrogates, so the host
        // can turn the name back into the same bytes.
        name = PyUnicode_DecodeUTF8(named->data(), static_cast<Py_ssize_t>(named->size()),
                                    "surrogateescape");
    } else {
        name = Py_NewRef(Py_None);
    }
    if (!name) return {};
    // The errno travels in its own field: the text is the system's alone, so the
    // message does not give the number twice.
    const std::string text = os_error_text(error.code);
    // "N" hands the reference to `name` over to the tuple, so it is not released here.
    PyObject* args = Py_BuildValue("(isN)", error.code, text.c_str(), name);
    if (!args) return {};
    if (type != PyExc_OSError) {
        // The host unpacks a tuple into constructor arguments: for ENOENT on "a.po" it builds
        // FileNotFoundError(ENOENT, text, "a.po").
        PyErr_SetObject(type, args);
        Py_DECREF(args);
        return {};
    }
    // OSError(errno, ...) would pick a subclass of its own for numbers outside
    // the table (ESRCH, ECHILD, EINPROGRESS, ...): build the plain instance.
    PyObject* exc = plain_os_error(args);
    Py_DECREF(args);
    // This call takes over the reference to `exc`, so no release follows.
    if (exc) PyErr_SetRaisedException(exc);
    return {};
}

py::Pending format_error_to_exception(FormatError error) noexcept {
    if (error.is_io) return io_error_to_exception(error.io, error.path);
    std::string text = native_format_error_code(error.kind) + " at line " +
                       std::to_string(error.span.start.line) + ", column " +
                       std::to_string(error.span.start.column) + ": " + error.message;
    set_text_exception(error.kind == FormatErrorKind::Read ? PyExc_OSError : PyExc_ValueError,
                       text);
    return {};
}

py::Pending writer_error_to_exception(WriterError error) noexcept {
    if (error.is_io) return io_error_to_exception(error.io, std::nullopt);
    set_text_exception(PyExc_ValueError, error.message);
    return {};
}

void raise_unit_read_error(std::string_view unit_id, const std::string& cause,
                           std::string_view path) {
    py::Ref key = py::new_text(unit_id);
    py::Ref file = py::new_text(path);
    // %R inserts the id's repr, so quotes and control characters in it show escaped. A failure in
    // any of these steps throws with its own exception pending.
    py::Ref message = py::check(PyUnicode_FromFormat("%s in the translation unit %R of %U",
                                                     cause.c_str(), key.get(), file.get()));
    PyErr_SetObject(PyExc_ValueError, message.get());
    throw py::Pending{};
}

}  // namespace movra
