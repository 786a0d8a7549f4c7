/*
 * Hands Python a new str holding a fixed version, once the call has matched a signature without
 * parameters.
 */
#include "lib/entry_points.hpp"

namespace movra::entry {

PyObject* backend_version(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("backend_version", 0);
        sig.match(args, nargs, kwnames);
        return py::check(PyUnicode_FromString("0.5.3"));
    });
}

}  // namespace movra::entry
