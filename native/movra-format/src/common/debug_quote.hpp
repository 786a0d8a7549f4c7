// debug_quoted: a text shown quoted in a message. Double quotes around it;
// inside, " \ TAB CR LF NUL become \" \\ \t \r \n \0, other characters that
// the host does not count as printable (controls, format characters, separators
// other than the space, unassigned and private-use code points) \u{hex} (lower
// case), everything else unchanged.
//
//   "format_name must be 'tmx' or 'xliff', got " + debug_quoted(value)
//
// Invalid UTF-8 bytes (not expected: callers pass UTF-8) are shown as \x{hh}.
#pragma once

#include <string>
#include <string_view>

namespace movra {

std::string debug_quoted(std::string_view text);

}  // namespace movra
