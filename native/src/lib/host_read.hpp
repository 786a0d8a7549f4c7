// Reading host document objects into native records (interpreter lock held).
//
//   movra::UnitRecord u = movra::extract_unit_data(data);   // throws py::Pending
//
// Objects are read by attribute name only (no class test), each attribute once,
// in field order; the first failure ends the read with the host exception set.
// Mappings must be dict or dict subclasses ("<label> must be a dict"),
// extension values must be str, enumeration members are read by their value
// ("invalid translation status: Approved").
#pragma once

#include <string>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/py.hpp"

namespace movra {

UnitRecord extract_unit_data(PyObject* data);

// Only what placeholder resolution reads: the source, the older target, the
// targets' texts and every side's inline tags; the other fields keep their
// record defaults.
UnitRecord extract_unit_texts(PyObject* data);

// While one lives (on this thread), records are read as they stand: a lazy
// default not made yet reads as its empty value without being made, and the
// values read are not handed on to the collector. For readers that copy a unit
// into records and keep nothing of the objects read.
class ReadOnlyUnits {
public:
    ReadOnlyUnits() noexcept;
    ~ReadOnlyUnits();
    ReadOnlyUnits(const ReadOnlyUnits&) = delete;
    ReadOnlyUnits& operator=(const ReadOnlyUnits&) = delete;

private:
    bool was_;
};

// Dict (or subclass) of str to str, in iteration order; `label` names it in the
// "% must be a dict" error ("extensions" or "attributes").
StringPairs extract_string_dict(PyObject* value, const char* label);

// A sequence of str (not a str itself): the list/tuple argument convention.
std::vector<std::string> extract_string_sequence(PyObject* value);

// Sets ValueError "BaseStructure.data must be a dict".
py::Pending document_data_type_error() noexcept;

// document.data, checked to be a dict (or subclass); the error above otherwise.
py::Ref document_data_dict(PyObject* document);

}  // namespace movra
