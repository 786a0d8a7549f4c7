// Errors of the native text format.
//
// FormatError is the reader side's error value: a parse error (kind 0..16, a
// message and the span it points at) or the I/O variant (an IoError and the path
// concerned, when known). The host bridge raises it with
// format_error_to_exception (lib/errors.hpp) as
// "MVR0NN at line L, column C: message".
//
//   return FormatError::parse(FormatErrorKind::Duplicate,
//                             "duplicate field " + debug_quoted(name), span);
//   return FormatError::io_error(IoError::last_os_error(), path);
//
// WriterError is the writer side's: an IoError, or a message of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/io_error.hpp"

namespace movra {

enum class FormatErrorKind : std::uint8_t {
    Read = 0,           // MVR001: a read failed while parsing
    InvalidUtf8 = 1,    // MVR002
    LineTooLong = 2,    // MVR003
    Indentation = 3,    // MVR004
    Magic = 4,          // MVR005
    SchemaVersion = 5,  // MVR006
    DocumentBlock = 6,  // MVR007
    MissingField = 7,   // MVR008
    Duplicate = 8,      // MVR009
    UnknownEntry = 9,   // MVR010
    QuotedString = 10,  // MVR011
    Integer = 11,       // MVR012
    InvalidEnum = 12,   // MVR013
    Shape = 13,         // MVR014
    UnclosedBlock = 14, // MVR015
    NestingDepth = 15,  // MVR016
    ValueKind = 16,     // MVR017
};

inline constexpr int kFormatErrorKindCount = 17;

// "MVR" followed by kind + 1 in three digits.
std::string native_format_error_code(FormatErrorKind kind);

struct SourcePosition {
    std::uint64_t line = 1;    // 1-based
    std::uint64_t column = 1;  // 1-based, in Unicode scalar values
    std::uint64_t offset = 0;  // 0-based byte offset in the file
    friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

struct SourceSpan {
    SourcePosition start;
    SourcePosition end;
    static SourceSpan at(SourcePosition p) { return SourceSpan{p, p}; }
    friend bool operator==(const SourceSpan&, const SourceSpan&) = default;
};

struct FormatError {
    bool is_io = false;
    // parse error
    FormatErrorKind kind = FormatErrorKind::Read;
    std::string message;
    SourceSpan span;
    // I/O variant
    IoError io;
    std::optional<std::string> path;

    static FormatError parse(FormatErrorKind kind, std::string message, SourceSpan span) {
        FormatError e;
        e.kind = kind;
        e.message = std::move(message);
        e.span = span;
        return e;
    }
    static FormatError io_error(IoError io, std::optional<std::string> path = std::nullopt) {
        FormatError e;
        e.is_io = true;
        e.io = std::move(io);
        e.path = std::move(path);
        return e;
    }
};

struct WriterError {
    bool is_io = false;
    IoError io;           // when is_io
    std::string message;  // otherwise

    static WriterError io_error(IoError io) { return WriterError{true, std::move(io), {}}; }
    static WriterError msg(std::string message) { return WriterError{false, {}, std::move(message)}; }
};

}  // namespace movra
