// System I/O errors as native code reports them: either an operating-system
// error (an errno of the failing call) or a described error (a category and a
// text, e.g. UnexpectedEof "failed to fill whole buffer").
//
//   if (::read(fd, p, n) < 0) return IoError::last_os_error();
//   return IoError::described(IoKind::InvalidData, "unit ID suffix counter overflow");
//
// description() is "<strerror text> (os error N)" for an OS error (followed by
// ": <path>" when it names the path it concerns), else the text.
// The host bridge maps these to exceptions with io_error_to_exception (lib/errors.hpp).
#pragma once

#include <cstdint>
#include <string>

namespace movra {

enum class IoKind : std::uint8_t {
    Os,  // an errno; `code` holds it
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    TimedOut,
    Interrupted,
    OutOfMemory,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    Other,
};

struct IoError {
    IoKind kind = IoKind::Other;
    int code = 0;      // errno, when kind == IoKind::Os
    std::string text;  // description, when kind != IoKind::Os; else the path concerned, or ""

    static IoError from_errno(int err) { return IoError{IoKind::Os, err, {}}; }
    // An OS error about `path`: the host exception names it as its filename.
    static IoError from_errno_at(int err, std::string path) {
        return IoError{IoKind::Os, err, std::move(path)};
    }
    static IoError last_os_error();  // from the current errno
    static IoError described(IoKind kind, std::string text) {
        return IoError{kind, 0, std::move(text)};
    }
    static IoError unexpected_eof() {
        return described(IoKind::UnexpectedEof, "failed to fill whole buffer");
    }
    static IoError write_zero() {
        return described(IoKind::WriteZero, "failed to write whole buffer");
    }

    bool is_os() const noexcept { return kind == IoKind::Os; }
    std::string description() const;
};

// The system's text for an errno (strerror_r), without the "(os error N)" suffix.
std::string os_error_text(int err);

}  // namespace movra
