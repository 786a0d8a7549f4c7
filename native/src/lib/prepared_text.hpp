// The translation a writer takes from a unit with inline tags in the plain case
// (see prepared_text.cpp), for the compiled writers that read units themselves.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

namespace movra::entry {

// The target text `prepared_target_text` gives for `data` (interpreter lock held;
// `locale` None or a str), or nothing where it declines.
std::optional<std::optional<std::string>> plain_prepared_target(PyObject* data, PyObject* locale, bool resolve);

}  // namespace movra::entry
