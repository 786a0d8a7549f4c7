// Checks of the format and mode names that the interchange entry points take.
// Both raise ValueError (py::Pending) with the value in its quoted form.
#pragma once

#include <string>
#include <string_view>

#include "common/debug_quote.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/py.hpp"

namespace movra {

inline InterchangeFormat parse_format_name(std::string_view name) {
    if (name == "tmx") return InterchangeFormat::Tmx;
    if (name == "xliff") return InterchangeFormat::Xliff;
    py::raise(PyExc_ValueError, "format_name must be 'tmx' or 'xliff', got " + debug_quoted(name));
}

inline ReadMode parse_read_mode(std::string_view name) {
    if (name == "full") return ReadMode::Full;
    if (name == "text") return ReadMode::Text;
    if (name == "text_status") return ReadMode::TextStatus;
    py::raise(PyExc_ValueError,
              "mode must be 'full', 'text', or 'text_status', got " + debug_quoted(name));
}

}  // namespace movra
