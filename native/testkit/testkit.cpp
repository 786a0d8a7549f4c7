// Test-only module: exposes internals of the native codec to the test suite.
#include "common/debug_quote.hpp"
#include "common/format_error.hpp"
#include "common/names.hpp"
#include "common/registry.hpp"
#include "common/unit_record.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/host_build.hpp"
#include "lib/host_read.hpp"
#include "lib/py.hpp"
#include "lib/xml_text.hpp"

namespace {

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_movra_testkit", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__movra_testkit() { return PyModuleDef_Init(&module_def); }
