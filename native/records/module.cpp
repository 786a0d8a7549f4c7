// Entry point of movra._records: the record base, its metatype and the
// builder that compat.make_record calls.
#include "records/records.hpp"

namespace movra::records {
namespace {

PyObject* build(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    return build_record_class(module, args, nargs);
}

PyObject* type_name_fn(PyObject*, PyObject* value) { return type_name(value); }

PyMethodDef g_methods[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_FASTCALL,
     "build(name, module, fields, frozen, frozen_error)\n--\n\n"},
    {"type_name", type_name_fn, METH_O, "type_name(value)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT, "movra._records", "The record mechanism of the document model.", -1,
    g_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace movra::records

PyMODINIT_FUNC PyInit__records() {
    PyObject* module = PyModule_Create(&movra::records::g_module);
    if (!module) return nullptr;
    if (movra::records::init_record_types(module) < 0 ||
        movra::records::init_plain_projection(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
