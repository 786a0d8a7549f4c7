// Native error values of the interchange codec and the mappings of every native
// failure to a host exception.
//
// Each mapping sets the pending host exception and returns py::Pending, so an
// entry point can write
//
//   if (!r) throw interchange_error_to_exception(std::move(r).error());
//
// InterchangeError (TMX, XLIFF and PO codec):
//   Message -> ValueError(message)
//   Io      -> OSError("<strerror> (os error N)"), plain OSError, no errno fields;
//              with a filename, or an OS error naming its path (IoError::from_errno_at),
//              io_error_to_exception(io, filename)
//   Xml     -> ValueError("invalid XML: " + description)
//   Message and Xml texts end with " in " and the file's path when it is known.
// FormatError (native text format, common/format_error.hpp):
//   parse   -> "MVR0NN at line L, column C: message"; kind 0 OSError, else ValueError
//   I/O     -> io_error_to_exception(error, path)
// io_error_to_exception: OSError subclass by errno, args (errno, description, filename);
//   without a filename, an OS error's own path is the filename.
// WriterError: I/O -> io_error_to_exception without file name; else ValueError(message).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/format_error.hpp"
#include "common/io_error.hpp"
#include "lib/py.hpp"

namespace movra {

struct InterchangeError {
    enum class Kind : std::uint8_t { Message, Io, Xml };
    Kind kind = Kind::Message;
    std::string message;  // Message: the whole text; Xml: the XML reader's description
    IoError io;           // Io
    // Io: the file it concerns; the host then gets the errno's OSError subclass
    // with errno, strerror and filename (io_error_to_exception).
    std::optional<std::string> filename;
    std::string path;     // the file read, named by Message and Xml texts when set

    static InterchangeError msg(std::string m) { return {Kind::Message, std::move(m), {}, {}, {}}; }
    static InterchangeError io_error(IoError e) { return {Kind::Io, {}, std::move(e), {}, {}}; }
    static InterchangeError io_error_at(IoError e, std::string file) {
        return {Kind::Io, {}, std::move(e), std::move(file), {}};
    }
    static InterchangeError xml(std::string description) {
        return {Kind::Xml, std::move(description), {}, {}, {}};
    }
    // The text the host exception will carry.
    std::string display() const;
};

py::Pending interchange_error_to_exception(InterchangeError error) noexcept;
py::Pending format_error_to_exception(FormatError error) noexcept;
py::Pending io_error_to_exception(const IoError& error,
                                  const std::optional<std::string>& filename) noexcept;
py::Pending writer_error_to_exception(WriterError error) noexcept;

// Raises the readers' ValueError for a unit of the file `path` that cannot be
// read: the cause, then " in the translation unit 'id' of " and the path.
[[noreturn]] void raise_unit_read_error(std::string_view unit_id, const std::string& cause,
                                        std::string_view path);

// The host class io_error_to_exception picks for an errno (borrowed).
PyObject* os_error_class(int err) noexcept;

}  // namespace movra
