// Entry point of movra._movra_native.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyObject* backend_version(PyObject*, PyObject*) {
    return PyUnicode_FromString("0.5.3");
}

PyMethodDef methods[] = {
    {"backend_version", backend_version, METH_NOARGS, "backend_version()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot slots[] = {
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_movra_native", nullptr, 0, methods, slots, nullptr, nullptr, nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__movra_native() {
    return PyModuleDef_Init(&module_def);
}
