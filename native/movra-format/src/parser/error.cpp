/*
 * Forwards both quoting helpers to debug_quoted, so returned and appended texts are escaped alike.
 */
#include "parser/error.hpp"

#include "common/debug_quote.hpp"

namespace movra::format {

void append_quoted(std::string& out, std::string_view text) { out += debug_quoted(text); }

std::string show_quoted(std::string_view text) { return debug_quoted(text); }

}  // namespace movra::format
