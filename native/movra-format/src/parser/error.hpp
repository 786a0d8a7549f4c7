// Errors of the native text format parser and how messages show texts.
#pragma once

#include <string>
#include <string_view>

#include "common/format_error.hpp"
#include "common/io_error.hpp"

namespace movra::format {

using movra::FormatError;
using movra::FormatErrorKind;
using movra::IoError;
using movra::SourcePosition;
using movra::SourceSpan;

// A text between double quotes with quotes, backslashes and control
// characters escaped, as messages show names and values.
std::string show_quoted(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

}  // namespace movra::format
