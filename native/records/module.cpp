// Entry point of movra._records: the record base, its metatype and the
// builder that compat.make_record calls.
#include "records/records.hpp"
#include "records/records_api.hpp"

namespace movra::records {
namespace {

PyObject* build(PyObject* module, PyObject* const* args, Py_ssize_t nargs) {
    return build_record_class(module, args, nargs);
}

PyObject* type_name_fn(PyObject*, PyObject* value) { return type_name(value); }

// The cyclic collector paused across nested and concurrent users (threads
// included): the first pause finds the collector's state, the last resume puts
// it back. Each runs whole under the interpreter lock.
Py_ssize_t g_pauses = 0;
bool g_was_enabled = false;

PyObject* pause_collector(PyObject*, PyObject*) {
    if (g_pauses++ == 0) g_was_enabled = PyGC_Disable() != 0;
    Py_RETURN_NONE;
}

PyObject* resume_collector(PyObject*, PyObject*) {
    if (g_pauses > 0 && --g_pauses == 0 && g_was_enabled) PyGC_Enable();
    Py_RETURN_NONE;
}

PyMethodDef g_methods[] = {
    {"build", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(build)), METH_FASTCALL,
     "build(name, module, fields, frozen, frozen_error, base=None)\n--\n\n"},
    {"type_name", type_name_fn, METH_O, "type_name(value)\n--\n\n"},
    {"pause_collector", pause_collector, METH_NOARGS, "pause_collector()\n--\n\n"},
    {"resume_collector", resume_collector, METH_NOARGS, "resume_collector()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

Api g_api = {kApiVersion, from_trusted_values, read_field, field_slot, nullptr,   escape,
             copy_of,     nullptr,             copied_dict, packed_of, read_copy,
             packed_copies_of};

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
    movra::records::g_api.unset = movra::records::unset_value();
    movra::records::g_api.copy_of_type = movra::records::copy_of_type();
    PyObject* api = PyCapsule_New(&movra::records::g_api,
                                  movra::records::kApiCapsule, nullptr);
    const int added = api ? PyModule_AddObjectRef(module, "_C_API", api) : -1;
    Py_XDECREF(api);
    if (added < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
