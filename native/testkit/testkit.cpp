// Test-only module _movra_testkit: exposes internals of the native codec
// (binding layer, error mapping, records, host bridge, XML text, names,
// registry) to the test suite. Never shipped, never part of _movra_native.
#include <chrono>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/format_error.hpp"
#include "common/names.hpp"
#include "common/registry.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/host_build.hpp"
#include "lib/host_read.hpp"
#include "lib/interchange_options.hpp"
#include "lib/unit_source.hpp"
#include "lib/py.hpp"
#include "lib/xml_text.hpp"

using namespace movra;
using py::Ref;
using py::check;

namespace {

using Fast = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// kNoName is the code of a word that was not found. It becomes None here, so that a test can tell
// it from every real code, zero included.
Ref opt_code(std::uint8_t code) {
    return code == kNoName ? py::none() : py::new_int(code);
}

// Fills `out` from bytes exactly as given, or from text through py::to_text. Bytes are accepted so
// that a test can pass input that is not valid text. The length is handed over explicitly, which
// keeps zero bytes inside the value. The result travels in `out`; the None returned is ignored by
// the callers.
Ref text_arg_bytes(PyObject* v, std::string& out) {
    if (PyBytes_Check(v)) {
        out.assign(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    } else {
        out = py::to_text(v);
    }
    return py::none();
}

// ---- argument conventions ----------------------------------------------

// Converts like Reader(path, format_name, source_language=None,
// target_language=None, mode="full") and returns the converted values.
PyObject* reader_args(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    // The body throws to report failure. It runs inside py::entry because the interpreter calls
    // this function from C, where a C++ exception must not arrive.
    return py::entry([&] {
        // The number after the name is how many leading parameters are required, here path and
        // format_name. The indexes used below (0 to 4) are places in this list of names, so
        // reordering the names means renumbering the reads.
        static constexpr auto sig = py::params("Reader", 2, "path", "format_name",
                                               "source_language", "target_language", "mode");
        auto a = sig.match(args, n, kw);
        std::string path = a.text(0);
        std::string format = a.text(1);
        auto src = a.opt_text(2);
        auto tgt = a.opt_text(3);
        std::string mode = a.text_or(4, "full");
        // Each converted value is owned by its own Ref until the tuple exists. PyTuple_Pack takes
        // references of its own, so the Refs may drop theirs on return, and a conversion that
        // throws halfway leaks none of the earlier ones.
        Ref p = py::new_text(path), f = py::new_text(format), s = py::new_opt_text(src),
            t = py::new_opt_text(tgt), m = py::new_text(mode);
        return py::check(PyTuple_Pack(5, p.get(), f.get(), s.get(), t.get(), m.get()));
    });
}

// batch(batch_size=...) -> the unsigned value (256 when not given)
PyObject* batch_arg(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        // The name given here is that of the imitated call, read_batch, and not the name under
        // which the test module publishes this function.
        static constexpr auto sig = py::params("read_batch", 0, "batch_size");
        auto a = sig.match(args, n, kw);
        return check(PyLong_FromUnsignedLongLong(a.u64_or(0, 256)));
    });
}

// flags(copy_if_same=False, syntaxes=None) -> (bool, list or None)
PyObject* option_args(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("options", 0, "copy_if_same", "syntaxes");
        auto a = sig.match(args, n, kw);
        bool flag = a.bool_or(0, false);
        auto list = a.opt_text_list(1);
        // None stays the answer when no list was given. An empty list given by the caller yields a
        // new empty list instead, so the two cases remain distinguishable in the result.
        Ref l = py::none();
        if (list) {
            l = py::check(PyList_New(0));
            // PyList_Append takes its own reference, so the temporary Ref around each new string
            // can release its own at the end of the statement.
            for (auto& s : *list) check(PyList_Append(l.get(), py::new_text(s).get()));
        }
        return check(PyTuple_Pack(2, flag ? Py_True : Py_False, l.get()));
    });
}

// Throws a plain standard exception that belongs to none of the codec's error types, to show what
// the binding layer makes of it. The return type is spelled out because a lambda without a return
// statement would be deduced as void.
PyObject* raise_internal(PyObject*, PyObject*) {
    return py::entry([&]() -> Ref { throw std::logic_error("broken invariant"); });
}

// ---- borrow flag -------------------------------------------------------

struct ProbeState {
    // Completed hold() calls. It is written under an exclusive borrow and read under a shared one.
    int calls = 0;
};
using Probe = py::Class<ProbeState>;

// Constructors get a tuple and a dict where methods get an argument array, hence the other form of
// match. With no parameters declared there is nothing to read, and match is called only for its
// check of what was passed. `type` is handed on so that the object is made with the class that was
// actually called.
PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig = py::params("Probe", 0);
        sig.match(args, kwargs);
        return Probe::create(type, ProbeState{});
    });
}

// hold(seconds): exclusive borrow, lock released while sleeping
PyObject* probe_hold(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("hold", 1, "seconds");
        auto a = sig.match(args, n, kw);
        // Taken before the interpreter lock is released and given back after it is held again.
        // While this thread sleeps, another thread can enter a method of the same object and finds
        // the flag taken. That overlap is what hold() produces for the tests.
        py::ExclusiveBorrow borrow(Probe::flag(self));
        double secs = PyFloat_AsDouble(a.get(0));
        // PyFloat_AsDouble reports failure as -1.0, which is also a legal value, so the pending
        // error decides. hold(-1.0) therefore passes this line, and the sleep with a negative
        // duration returns at once. Pending says that the Python error is already set.
        if (secs == -1.0 && PyErr_Occurred()) throw py::Pending{};
        {
            // The inner block ends the unlocked stretch before the state is touched or a Python
            // object is returned. Nothing inside it may use the Python API.
            py::Unlocked nogil;
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
        }
        // Counted after the sleep, so a call that failed on its argument or on the borrow leaves
        // the number unchanged.
        Probe::state(self).calls++;
        return py::none();
    });
}

// call_back(fn): exclusive borrow held while fn() runs
PyObject* probe_call_back(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("call_back", 1, "fn");
        auto a = sig.match(args, n, kw);
        // Held while fn runs, so an fn that uses the same probe meets the taken flag on its own
        // thread. hold() produces the same clash between two threads. If fn raises, unwinding
        // releases the borrow and the probe stays usable.
        py::ExclusiveBorrow borrow(Probe::flag(self));
        return py::call(a.get(0), nullptr, 0);
    });
}

PyObject* probe_close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("close", 0);
        sig.match(args, n, kw);
        // Taking the borrow is all that close() does. It changes no state, but it takes part in
        // the same exclusion as hold() and call_back().
        py::ExclusiveBorrow borrow(Probe::flag(self));
        return py::none();
    });
}

PyObject* probe_closed(PyObject* self, void*) {
    return py::entry([&] {
        // The value returned is constant. What a test can observe here is the shared borrow, taken
        // while some other call holds the exclusive one.
        py::SharedBorrow borrow(Probe::flag(self));
        return py::Ref::borrow(Py_False);
    });
}

PyObject* probe_calls(PyObject* self, void*) {
    return py::entry([&] {
        py::SharedBorrow borrow(Probe::flag(self));
        return py::new_int(Probe::state(self).calls);
    });
}

// Each docstring starts with a signature followed by the "--" line. CPython cuts that part off and
// offers it as the text signature, so the layout of these strings matters. The end marker must
// stay last.
PyMethodDef probe_methods[] = {
    py::method("hold", probe_hold, "hold($self, seconds)\n--\n\n"),
    py::method("call_back", probe_call_back, "call_back($self, fn)\n--\n\n"),
    py::method("close", probe_close, "close($self)\n--\n\n"),
    py::method_end(),
};
PyGetSetDef probe_getset[] = {
    py::property("closed", probe_closed),
    py::property("calls", probe_calls),
    py::property_end(),
};
// The class is declared under the name of the native module, although exec_module adds it to the
// test module.
const py::ClassDecl probe_decl = py::class_decl<ProbeState>(
    "movra._movra_native.Probe", "Probe()\n--\n\n", probe_new, probe_methods, probe_getset);
// One cache for the process. exec_module asks it for the type made from probe_decl.
py::TypeCache probe_cache;

// ---- registry ----------------------------------------------------------

struct RegistryState {
    // The registry lives inside the Python object, so each Registry instance has ids and budgets
    // of its own.
    UnitIdRegistry reg;
};
using RegistryClass = py::Class<RegistryState>;

PyObject* registry_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("Registry", 0, "entry_budget", "byte_budget", "resident_budget");
        auto a = sig.match(args, kwargs);
        // One given budget is enough to choose the constructor with three arguments, and the
        // others are then filled from the constants. Registry(byte_budget=10) builds
        // (kRegistryEntryBudget, 10, kRegistryResidentBudget). With none given the default
        // constructor is used, so that path can be tested as well.
        if (a.given(0) || a.given(1) || a.given(2)) {
            return RegistryClass::create(
                type, RegistryState{UnitIdRegistry(a.u64_or(0, kRegistryEntryBudget),
                                                   a.u64_or(1, kRegistryByteBudget),
                                                   a.u64_or(2, kRegistryResidentBudget))});
        }
        return RegistryClass::create(type, RegistryState{});
    });
}

PyObject* registry_register(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("register", 2, "id", "counter");
        auto a = sig.match(args, n, kw);
        std::string id;
        // The id may be bytes or text. Both end up as the byte string that the registry works
        // with.
        text_arg_bytes(a.get(0), id);
        std::uint64_t counter = a.u64_or(1, 2);
        auto r = RegistryClass::state(self).reg.register_unit_id(id, counter);
        // Registry failures are I/O errors, since its contents can move to disk. No file name is
        // attached, because the caller never named a file.
        if (!r) throw io_error_to_exception(r.error(), std::nullopt);
        Ref c = check(PyLong_FromUnsignedLongLong(r->counter));
        // The answer is the pair (is_new, counter), both taken from the registry's reply; the
        // counter is not simply the argument handed back.
        return check(PyTuple_Pack(2, r->is_new ? Py_True : Py_False, c.get()));
    });
}

PyObject* registry_next(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("next_suffix", 1, "id");
        auto a = sig.match(args, n, kw);
        std::string id;
        text_arg_bytes(a.get(0), id);
        auto r = RegistryClass::state(self).reg.next_unit_id_suffix(id);
        if (!r) throw io_error_to_exception(r.error(), std::nullopt);
        return check(PyLong_FromUnsignedLongLong(*r));
    });
}

PyObject* registry_contains(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("is_registered", 1, "id");
        auto a = sig.match(args, n, kw);
        std::string id;
        text_arg_bytes(a.get(0), id);
        auto r = RegistryClass::state(self).reg.is_unit_id_registered(id);
        if (!r) throw io_error_to_exception(r.error(), std::nullopt);
        // The two truth values are shared objects, so a reference is taken on the chosen one
        // instead of creating a new object.
        return Ref::borrow(*r ? Py_True : Py_False);
    });
}

// register_many(prefix, count): ids prefix0 .. prefix{count-1}; returns how many were new
PyObject* registry_many(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("register_many", 2, "prefix", "count");
        auto a = sig.match(args, n, kw);
        std::string prefix = a.text(0);
        std::uint64_t count = a.u64_or(1, 0);
        std::uint64_t fresh = 0;
        auto& reg = RegistryClass::state(self).reg;
        // With prefix "u" and count 3 this registers u0, u1 and u2, each with counter 2. A count
        // of 0 registers nothing and returns 0.
        for (std::uint64_t i = 0; i < count; ++i) {
            auto r = reg.register_unit_id(prefix + std::to_string(i), 2);
            // A failure in the middle ends the loop with an exception. The ids before it stay
            // registered and their number is not reported.
            if (!r) throw io_error_to_exception(r.error(), std::nullopt);
            // The flag adds 1 for a new id and 0 for one that was there already.
            fresh += r->is_new;
        }
        return check(PyLong_FromUnsignedLongLong(fresh));
    });
}

// The three getters below work without py::entry and without a borrow. A getter must return a
// reference of its own, hence Py_NewRef; where PyLong creation fails, its null goes straight to
// the interpreter with the error already set.
PyObject* registry_spilled(PyObject* self, void*) {
    return Py_NewRef(RegistryClass::state(self).reg.spilled() ? Py_True : Py_False);
}
PyObject* registry_capacity(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(RegistryClass::state(self).reg.disk_capacity());
}
PyObject* registry_size(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(RegistryClass::state(self).reg.size());
}

PyMethodDef registry_methods[] = {
    py::method("register", registry_register, "register($self, id, counter)\n--\n\n"),
    py::method("next_suffix", registry_next, "next_suffix($self, id)\n--\n\n"),
    py::method("is_registered", registry_contains, "is_registered($self, id)\n--\n\n"),
    py::method("register_many", registry_many, "register_many($self, prefix, count)\n--\n\n"),
    py::method_end(),
};
PyGetSetDef registry_getset[] = {
    py::property("spilled", registry_spilled),
    py::property("capacity", registry_capacity),
    py::property("size", registry_size),
    py::property_end(),
};
const py::ClassDecl registry_decl = py::class_decl<RegistryState>(
    "_movra_testkit.Registry",
    "Registry(entry_budget=None, byte_budget=None, resident_budget=None)\n--\n\n",
    registry_new, registry_methods, registry_getset);
py::TypeCache registry_cache;

// ---- error mapping -----------------------------------------------------

// raise_interchange(kind, value): kind "message" / "xml" with a text, "io" with an errno
PyObject* raise_interchange(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&]() -> Ref {
        static constexpr auto sig = py::params("raise_interchange", 2, "kind", "value");
        auto a = sig.match(args, n, kw);
        std::string kind = a.text(0);
        // This case must be settled before argument 1 is read as text, because for "io" it is an
        // errno number.
        if (kind == "io") {
            throw interchange_error_to_exception(
                InterchangeError::io_error(IoError::from_errno(static_cast<int>(py::to_i64(a.get(1))))));
        }
        std::string value = a.text(1);
        // Only "xml" is compared here. Any other kind, a misspelled one included, raises the plain
        // message error.
        throw interchange_error_to_exception(kind == "xml" ? InterchangeError::xml(value)
                                                           : InterchangeError::msg(value));
    });
}

// raise_format(kind, line, column, message)
PyObject* raise_format(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&]() -> Ref {
        static constexpr auto sig = py::params("raise_format", 4, "kind", "line", "column", "message");
        auto a = sig.match(args, n, kw);
        // Line and column both start from 1 when no value is supplied. The third member of the
        // position is fixed at 0, so a test cannot vary it through this function.
        SourcePosition p{a.u64_or(1, 1), a.u64_or(2, 1), 0};
        // The kind is passed as the number of the enumerator, the same numbering that format_code
        // takes.
        throw format_error_to_exception(FormatError::parse(
            static_cast<FormatErrorKind>(a.u64_or(0, 0)), a.text(3), SourceSpan::at(p)));
    });
}

// raise_io(errno_or_kind, text=None, filename=None, via="io"): an OS error when
// the first argument is an int, else a described error of that kind name.
PyObject* raise_io(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&]() -> Ref {
        static constexpr auto sig = py::params("raise_io", 1, "error", "text", "filename", "via");
        auto a = sig.match(args, n, kw);
        IoError err;
        // An int selects the errno route, on which the text argument is not used. True and False
        // count as ints in Python and go this way too.
        if (PyLong_Check(a.get(0))) {
            err = IoError::from_errno(static_cast<int>(py::to_i64(a.get(0))));
        } else {
            static const std::pair<const char*, IoKind> kinds[] = {
                {"not_found", IoKind::NotFound},           {"permission_denied", IoKind::PermissionDenied},
                {"already_exists", IoKind::AlreadyExists}, {"unexpected_eof", IoKind::UnexpectedEof},
                {"invalid_data", IoKind::InvalidData},     {"other", IoKind::Other},
            };
            std::string name = a.text(0);
            // A name that is not in the table keeps this value, so it raises the same error as
            // "other" does.
            IoKind k = IoKind::Other;
            for (auto& [n2, kk] : kinds) {
                if (name == n2) k = kk;
            }
            err = IoError::described(k, a.text_or(1, ""));
        }
        // Chooses which of the three error mappings is exercised with the same IoError. "format"
        // and the plain route pass the file name on, "writer" has no place for it, and any unknown
        // word takes the plain route.
        std::string via = a.text_or(3, "io");
        if (via == "format") throw format_error_to_exception(FormatError::io_error(err, a.opt_text(2)));
        if (via == "writer") throw writer_error_to_exception(WriterError::io_error(err));
        throw io_error_to_exception(err, a.opt_text(2));
    });
}

PyObject* raise_writer_message(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&]() -> Ref {
        static constexpr auto sig = py::params("raise_writer_message", 1, "message");
        auto a = sig.match(args, n, kw);
        throw writer_error_to_exception(WriterError::msg(a.text(0)));
    });
}

PyObject* format_code(PyObject*, PyObject* arg) {
    return py::entry([&] {
        return py::new_text(native_format_error_code(static_cast<FormatErrorKind>(py::to_u64(arg))));
    });
}

PyObject* debug_quote(PyObject*, PyObject* arg) {
    return py::entry([&] { return py::new_text(debug_quoted(py::text_view(arg))); });
}

// ---- records and the host bridge ---------------------------------------

PyObject* round_trip(PyObject*, PyObject* arg) {
    return py::entry([&] {
        // Python object to record and back. Only what the record carries can reach the result, so
        // anything lost in either direction shows up as a difference between the argument and the
        // returned object.
        UnitRecord u = extract_unit_data(arg);
        DataModelHandles h = load_data_model_classes();
        return build_data_object(h, std::move(u));
    });
}

PyObject* extract_only(PyObject*, PyObject* arg) {
    return py::entry([&] {
        // The record is thrown away. The call is of interest for whether the extraction accepts
        // the object or raises.
        extract_unit_data(arg);
        return py::none();
    });
}

// record_equal(a, b): the two Data read into records compare equal
PyObject* record_equal(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("record_equal", 2, "a", "b");
        auto a = sig.match(args, n, kw);
        UnitRecord x = extract_unit_data(a.get(0));
        UnitRecord y = extract_unit_data(a.get(1));
        // The records are compared, not the Python objects. Two objects that differ only in
        // something the extraction evens out are therefore equal here.
        return Ref::borrow(x == y ? Py_True : Py_False);
    });
}

// meta_equal(data_a, data_b): meta_equal of the two units' metas
PyObject* meta_equal_of(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("meta_equal", 2, "a", "b");
        auto a = sig.match(args, n, kw);
        UnitRecord x = extract_unit_data(a.get(0));
        UnitRecord y = extract_unit_data(a.get(1));
        return Ref::borrow(meta_equal(x.meta, y.meta) ? Py_True : Py_False);
    });
}

PyObject* is_default_meta(PyObject*, PyObject* arg) {
    return py::entry([&] {
        UnitRecord x = extract_unit_data(arg);
        // Compares with a freshly made MetaRecord, so the meaning of "default" follows the member
        // initializers of that type and needs no second list here.
        return Ref::borrow(meta_equal(x.meta, MetaRecord{}) ? Py_True : Py_False);
    });
}

// plural_category_code(data): the record's plural category code (255 absent)
PyObject* plural_category_code(PyObject*, PyObject* arg) {
    return py::entry([&] {
        UnitRecord x = extract_unit_data(arg);
        // A unit with no plural record at all gives -1. Where there is a plural record, its
        // category code is returned as it is stored.
        return py::new_int(x.plural ? x.plural->category : -1);
    });
}

PyObject* unit_data_type_of(PyObject*, PyObject* arg) {
    return py::entry([&] {
        UnitRecord x = extract_unit_data(arg);
        return py::new_text(unit_data_type(x));
    });
}

PyObject* string_sequence(PyObject*, PyObject* arg) {
    return py::entry([&] {
        // The items pass through native strings and come back as a new list, whatever kind of
        // sequence was given, so the result never shares the caller's object.
        auto items = extract_string_sequence(arg);
        Ref l = check(PyList_New(0));
        for (auto& s : items) check(PyList_Append(l.get(), py::new_text(s).get()));
        return l;
    });
}

PyObject* data_dict(PyObject*, PyObject* arg) {
    return py::entry([&] { return document_data_dict(arg); });
}

// build(record-like tuple) helpers: duplicates that only native code can make
PyObject* build_duplicates(PyObject*, PyObject*) {
    return py::entry([&] {
        // A Python dict cannot hold one key twice, so these records cannot come from round_trip.
        // The record keeps its maps as lists of pairs, which can repeat a name, and the building
        // step has to settle it.
        DataModelHandles h = load_data_model_classes();
        UnitRecord u;
        u.source = "s";
        TargetRecord a;
        a.text = "first";
        TargetRecord b;
        b.text = "second";
        // The order is de, fr, de. With another language between the two equal ones, the built
        // object shows both which text is kept ("first" or "second") and at which place the key
        // stands.
        u.targets.emplace_back("de", std::move(a));
        u.targets.emplace_back("fr", TargetRecord{});
        u.targets.emplace_back("de", std::move(b));
        TagsRecord tags;
        TieRecord t1;
        t1.id = "1";
        t1.type = parse_tag_type("b.open");
        TieRecord t2;
        t2.id = "2";
        t2.type = parse_tag_type("b.close");
        // Both tags use the key "x" but differ in id and type, so the result tells which of them
        // was kept.
        tags.source_tag_map.emplace_back("x", std::move(t1));
        tags.source_tag_map.emplace_back("x", std::move(t2));
        u.tags = std::move(tags);
        // The same pattern for extensions: k appears first with 1 and last with 3, and j stands
        // between them.
        u.extensions = {{"k", "1"}, {"j", "2"}, {"k", "3"}};
        u.status = kStatusUnknown;
        return build_data_object(h, std::move(u));
    });
}

// ---- document header ---------------------------------------------------

Ref header_dict(const InterchangeHeader& h) {
    // Turns the header into a dict that tests can compare as a whole. Optional fields that are
    // absent appear as None and not as missing keys.
    Ref d = check(PyDict_New());
    // The value is taken as a Ref by value and released when the lambda ends. The dict has its own
    // reference by then, and a failed insertion throws through check without leaking the value.
    auto set = [&](const char* k, Ref v) { check(PyDict_SetItemString(d.get(), k, v.get())); };
    auto list = [&](const std::vector<std::string>& xs) {
        Ref l = check(PyList_New(0));
        for (auto& s : xs) check(PyList_Append(l.get(), py::new_text(s).get()));
        return l;
    };
    set("source_locale", py::new_opt_text(h.source_locale));
    set("target_locale", py::new_opt_text(h.target_locale));
    set("target_locales", list(h.target_locales));
    set("format_version", py::new_text(h.format_version));
    set("export_origin", py::new_text(h.export_origin));
    set("export_timestamp", py::new_text(h.export_timestamp));
    set("source_language", py::new_opt_text(h.source_language));
    set("target_language", py::new_opt_text(h.target_language));
    set("target_languages", list(h.target_languages));
    Ref ext = check(PyDict_New());
    // The dict follows the order in which the header's extensions are iterated.
    for (auto& [k, v] : h.extensions) {
        check(PyDict_SetItem(ext.get(), py::new_text(k).get(), py::new_text(v).get()));
    }
    set("extensions", std::move(ext));
    return d;
}

PyObject* read_header(PyObject*, PyObject* arg) {
    return py::entry([&] { return header_dict(read_document_header(arg)); });
}

PyObject* header_checks(PyObject*, PyObject* arg) {
    return py::entry([&] {
        InterchangeHeader h = read_document_header(arg);
        // The pair is (office input format, safe for XML), and both answers come from the same
        // header read.
        return check(PyTuple_Pack(2, has_office_input_format(h) ? Py_True : Py_False,
                                  header_is_xml_safe(h) ? Py_True : Py_False));
    });
}

// materialize_header(document): a BaseStructure from the document's header, empty data
PyObject* materialize_header(PyObject*, PyObject* arg) {
    return py::entry([&] {
        InterchangeHeader h = read_document_header(arg);
        DataModelHandles m = load_data_model_classes();
        // The header is moved because nothing reads it afterwards. The data dict is new on each
        // call, so two materialized documents do not share one.
        return build_base_structure(m.base_structure.get(), header_document_fields(std::move(h)),
                                    check(PyDict_New()));
    });
}

PyObject* data_type_of_document(PyObject*, PyObject* arg) {
    return py::entry([&] {
        // The Ref must live until the type has been worked out, since document_data_type gets only
        // the bare pointer.
        Ref data = document_data_dict(arg);
        return py::new_text(document_data_type(data.get()));
    });
}

// ---- XML text ----------------------------------------------------------

template <class F>
PyObject* text_to_text(PyObject* arg, F f) {
    // Shared by the wrappers below that map one text to another. The function works on a view of
    // the argument, which the caller keeps alive for the length of the call, and its result is
    // turned into a new Python string.
    return py::entry([&] { return py::new_text(f(py::text_view(arg))); });
}

// The counterpart for yes-or-no questions. The wrapped function can be anything callable with a
// string view whose result converts to bool.
template <class F>
PyObject* text_to_bool(PyObject* arg, F f) {
    return py::entry([&] { return Ref::borrow(f(py::text_view(arg)) ? Py_True : Py_False); });
}

PyObject* t_normalize(PyObject*, PyObject* a) { return text_to_text(a, normalize_language_tag); }
PyObject* t_primary(PyObject*, PyObject* a) { return text_to_text(a, primary_language_subtag); }
PyObject* t_tmx_status(PyObject*, PyObject* a) {
    return text_to_text(a, [](std::string_view s) { return std::string(map_tmx_status(s)); });
}
PyObject* t_xliff_state(PyObject*, PyObject* a) {
    return text_to_text(a, [](std::string_view s) { return std::string(map_xliff_state(s)); });
}
PyObject* t_property_key(PyObject*, PyObject* a) { return text_to_text(a, property_key_text); }
PyObject* t_is_status_property(PyObject*, PyObject* a) { return text_to_bool(a, is_status_property); }
PyObject* t_is_xml_text(PyObject*, PyObject* a) { return text_to_bool(a, is_xml_text); }

PyObject* t_tags_equal(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("language_tags_equal", 2, "a", "b");
        auto a = sig.match(args, n, kw);
        return Ref::borrow(language_tags_equal(a.text(0), a.text(1)) ? Py_True : Py_False);
    });
}

PyObject* t_check_chars(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("check_xml_chars", 2, "text", "label");
        auto a = sig.match(args, n, kw);
        // The check returns an error or nothing. Nothing means that the text passed, and the
        // function then returns None, so a test needs to look only for the exception.
        if (auto e = check_xml_chars(a.text(0), a.text(1))) throw interchange_error_to_exception(*e);
        return py::none();
    });
}

PyObject* t_check_char_ref(PyObject*, PyObject* arg) {
    return py::entry([&] {
        // The argument is the number of the character, not the written form of the reference.
        if (auto e = check_xml_char_reference(static_cast<std::uint32_t>(py::to_u64(arg)))) {
            throw interchange_error_to_exception(*e);
        }
        return py::none();
    });
}

// Bytes go through unchanged, so a test can hand over a tag in whatever bytes the decoder should
// meet; text is converted by py::to_text.
std::string raw_tag(PyObject* v) {
    if (PyBytes_Check(v)) return std::string(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v)));
    return py::to_text(v);
}

PyObject* t_attribute(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("xml_attribute_value", 2, "tag", "name");
        auto a = sig.match(args, n, kw);
        // A new decoder for each call, so no state carries over from one tested tag to the next.
        xml::Decoder decoder;
        auto r = xml_attribute_value(raw_tag(a.get(0)), a.text(1), decoder);
        // There are three outcomes: a failure raises, a missing attribute gives None, and a found
        // one gives its value. An attribute with an empty value is thus different from a missing
        // one.
        if (!r) throw interchange_error_to_exception(r.error());
        return py::new_opt_text(*r);
    });
}

PyObject* t_unlisted(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("has_unlisted_attribute", 2, "tag", "names");
        auto a = sig.match(args, n, kw);
        std::vector<std::string> names = py::to_text_list(a.get(1));
        // The views point into the strings of `names`, so that vector must outlive them and must
        // not be changed before the call below is done.
        std::vector<std::string_view> views(names.begin(), names.end());
        return Ref::borrow(has_unlisted_attribute(raw_tag(a.get(0)), views) ? Py_True : Py_False);
    });
}

PyObject* t_check_start_tag(PyObject*, PyObject* arg) {
    return py::entry([&] {
        xml::Decoder decoder;
        if (auto e = check_start_tag(raw_tag(arg), decoder)) throw interchange_error_to_exception(*e);
        return py::none();
    });
}

// ---- names -------------------------------------------------------------

PyObject* n_parse(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("parse_name", 2, "table", "word");
        auto a = sig.match(args, n, kw);
        std::string table = a.text(0);
        std::string word = a.text(1);
        if (table == "status") return opt_code(parse_status_name(word));
        if (table == "category") return opt_code(parse_plural_category(word));
        // Every table name other than "status" and "category" means the tag types. An unknown word
        // gives None through opt_code.
        return opt_code(parse_tag_type(word));
    });
}

PyObject* n_name(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("code_name", 2, "table", "code");
        auto a = sig.match(args, n, kw);
        std::string table = a.text(0);
        // Codes are one byte wide, so only the low eight bits of the number count: 256 is looked
        // up as 0.
        auto code = static_cast<std::uint8_t>(a.u64_or(1, 0));
        if (table == "status") return py::new_text(status_name(code));
        if (table == "category") return py::new_text(plural_category_name(code));
        return py::new_text(tag_type_name(code));
    });
}

PyObject* n_count(PyObject*, PyObject*) { return PyLong_FromSize_t(kTagTypeCount); }

PyObject* siphash(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("siphash13", 3, "k0", "k1", "data");
        auto a = sig.match(args, n, kw);
        std::string data;
        text_arg_bytes(a.get(2), data);
        // Both key parts are unsigned 64-bit numbers, and the data may be bytes or text. With the
        // key chosen by the caller, the result is repeatable and can be compared with a fixed
        // expected value.
        return check(PyLong_FromUnsignedLongLong(siphash13(a.u64_or(0, 0), a.u64_or(1, 0), data)));
    });
}

// bench_registries(count, ids): creates `count` registries, registers `ids`
// ids in each, drops them; returns the seconds taken (for bench/ scripts).
PyObject* bench_registries(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("bench_registries", 2, "count", "ids");
        auto a = sig.match(args, n, kw);
        std::uint64_t count = a.u64_or(0, 0);
        std::uint64_t ids = a.u64_or(1, 0);
        std::vector<std::string> keys;
        // The ids are built before the clock starts, so that making the strings is not part of the
        // measured time.
        for (std::uint64_t i = 0; i < ids; ++i) keys.push_back("unit-" + std::to_string(i));
        auto start = std::chrono::steady_clock::now();
        {
            // The loop uses native objects only, which is what allows the interpreter lock to be
            // released for its whole length.
            py::Unlocked nogil;
            for (std::uint64_t c = 0; c < count; ++c) {
                // Declared inside the loop, so construction and destruction of every registry fall
                // within the measurement.
                UnitIdRegistry reg;
                for (const auto& k : keys) {
                    auto r = reg.register_unit_id(k, 2);
                    // Only the current registry is given up and the outer loop goes on with the
                    // next. No Python exception can be created here while the lock is released.
                    if (!r) break;
                }
            }
        }
        // Read after the unlocked block has ended, so the time includes waiting to get the
        // interpreter lock back.
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return check(PyFloat_FromDouble(took.count()));
    });
}


// ---- unit source ---------------------------------------------------------

// source_units(sink, path, format_name, source_language=None, target_language=None,
// mode="full"): appends to `sink` each (key, Data) the conversions' unit source
// builds, plain records included, then raises the read error that ends the file.
// None when a unit is not handled there, else True.
PyObject* source_units(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&]() -> Ref {
        static constexpr auto sig = py::params("source_units", 3, "sink", "path", "format_name",
                                               "source_language", "target_language", "mode");
        auto a = sig.match(args, n, kw);
        // Results go into a list owned by the caller and not into a return value. When the read
        // fails later on, the exception replaces the return value, but the units delivered before
        // it can still be inspected in the sink.
        PyObject* sink = a.get(0);
        const std::string path = a.text(1);
        const InterchangeFormat format = parse_format_name(a.text(2));
        const std::optional<std::string> source = a.opt_text(3);
        const std::optional<std::string> target = a.opt_text(4);
        const ReadMode mode = parse_read_mode(a.text_or(5, "full"));
        auto opened = open_interchange_file(path, format, source, target, mode, false);
        if (!opened) throw interchange_error_to_exception(std::move(opened).error());
        InterchangeStream stream = std::move(*opened);
        // Closes the stream on every way out: the normal end, the early returns of None, and an
        // exception from reading or building. It is declared after `stream`, so it is destroyed
        // first and its reference is still valid when it closes.
        struct Closer {
            InterchangeStreamState& s;
            ~Closer() { close_interchange_stream(s); }
        } closer{*stream};
        UnitSource units(format, mode, source, target, stream_header(*stream), true);
        DataModelHandles handles = load_data_model_classes();
        for (;;) {
            // Batches of 256, the same number that batch_arg uses by default. If every batch is
            // filled, 300 units arrive as 256 and then 44.
            InterchangeBatch batch = read_interchange_batch(*stream, 256);
            // The header is fetched from the stream again after each read, so the unit source sees
            // its state as of this batch. A refusal here ends the call with None.
            if (!units.begin_batch(stream_header(*stream))) return py::none();
            for (InterchangeUnitRecord& r : batch.records) {
                SourcedUnit unit;
                // Any answer other than Built means that the unit is not handled by this path.
                // Units appended earlier stay in the sink, so a caller that gets None must not
                // take the list as complete.
                if (units.take(r, unit) != UnitSource::Take::Built) return py::none();
                Ref key = py::new_text(unit.key);
                // The record is moved out of `unit`, which is declared anew in each round, so
                // nothing of it reaches the next one.
                Ref data = build_data_object(handles, std::move(unit.unit));
                Ref item = check(PyTuple_Pack(2, key.get(), data.get()));
                check(PyList_Append(sink, item.get()));
            }
            // Runs after all records of the batch are taken and before the error is looked at, so
            // a batch that ends in an error is still closed like the others.
            units.end_batch(stream_header(*stream));
            // A batch can carry records and an error together. The records have been appended by
            // now, so the units in front of the fault are delivered first and the error is raised
            // after them.
            if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
            // Tested last, because a batch marked done may still have brought records. An empty
            // batch ends the loop too, which prevents endless reading if the mark is never set.
            if (batch.records.empty() || batch.done) break;
        }
        return Ref::borrow(Py_True);
    });
}

// The static_cast lets the compiler check that `fn` really has the four-parameter form. The step
// through void (*)() then hides the type change to PyCFunction from cast warnings. The two flags
// must match that form, because they tell CPython which signature to call through the pointer.
#define FAST(name, fn) {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(static_cast<Fast>(fn))), METH_FASTCALL | METH_KEYWORDS, nullptr}
// METH_O passes the single argument directly. Such functions need no parameter table and accept no
// keywords.
#define ONE(name, fn) {name, fn, METH_O, nullptr}
// METH_NOARGS functions get a null second parameter, which is why theirs is left unnamed.
#define NONE(name, fn) {name, fn, METH_NOARGS, nullptr}

// The left names are what Python sees, and some differ from the C++ function, such as "extract"
// for extract_only. Each macro must fit the signature of its function, and the null entry has to
// stay last because it ends the table.
PyMethodDef functions[] = {
    FAST("reader_args", reader_args),
    FAST("batch_arg", batch_arg),
    FAST("option_args", option_args),
    NONE("raise_internal", raise_internal),
    FAST("raise_interchange", raise_interchange),
    FAST("raise_format", raise_format),
    FAST("raise_io", raise_io),
    FAST("raise_writer_message", raise_writer_message),
    ONE("format_code", format_code),
    ONE("debug_quoted", debug_quote),
    ONE("round_trip", round_trip),
    ONE("extract", extract_only),
    FAST("record_equal", record_equal),
    FAST("meta_equal", meta_equal_of),
    ONE("is_default_meta", is_default_meta),
    ONE("plural_category_code", plural_category_code),
    ONE("unit_data_type", unit_data_type_of),
    ONE("string_sequence", string_sequence),
    ONE("document_data", data_dict),
    NONE("build_duplicates", build_duplicates),
    ONE("read_header", read_header),
    ONE("header_checks", header_checks),
    ONE("materialize_header", materialize_header),
    ONE("document_data_type", data_type_of_document),
    ONE("normalize_language_tag", t_normalize),
    ONE("primary_language_subtag", t_primary),
    FAST("language_tags_equal", t_tags_equal),
    ONE("map_tmx_status", t_tmx_status),
    ONE("map_xliff_state", t_xliff_state),
    ONE("is_status_property", t_is_status_property),
    ONE("property_key_text", t_property_key),
    ONE("is_xml_text", t_is_xml_text),
    FAST("check_xml_chars", t_check_chars),
    ONE("check_xml_char_reference", t_check_char_ref),
    FAST("xml_attribute_value", t_attribute),
    FAST("has_unlisted_attribute", t_unlisted),
    ONE("check_start_tag", t_check_start_tag),
    FAST("parse_name", n_parse),
    FAST("code_name", n_name),
    NONE("tag_type_count", n_count),
    FAST("siphash13", siphash),
    FAST("bench_registries", bench_registries),
    FAST("source_units", source_units),
    {nullptr, nullptr, 0, nullptr},
};

// Runs when the module is executed during import. CPython expects 0 for success and a negative
// number with an exception set for failure, so entry_int stands here in place of entry.
// PyModule_AddObjectRef takes its own reference and leaves the one held by the caller alone.
int exec_module(PyObject* module) {
    return py::entry_int([&] {
        check(PyModule_AddObjectRef(module, "Probe",
                                    reinterpret_cast<PyObject*>(probe_cache.get(probe_decl))));
        check(PyModule_AddObjectRef(module, "Registry",
                                    reinterpret_cast<PyObject*>(registry_cache.get(registry_decl))));
        PyObject* panic = py::internal_failure_type();
        // A null type means that the Python error is already set, so it is only passed on.
        if (!panic) throw py::Pending{};
        check(PyModule_AddObjectRef(module, "InternalFailure", panic));
        return 0;
    });
}

// Use in several interpreters is refused, in keeping with the two type caches above, which are
// shared by the whole process. The zero entry ends the list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// The 0 after the null docstring is the size of the per-module state: there is none. It must not
// be negative, since a module set up through slots requires a size of zero or more.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "_movra_testkit", nullptr, 0, functions, slots, nullptr, nullptr, nullptr,
};

}  // namespace

// Returns the definition and not a finished module; the import machinery creates the module from
// it and then runs the exec slot. The function stands outside the unnamed namespace because it
// must be exported, and its name must be PyInit_ followed by the module name, which gives the
// double underscore.
PyMODINIT_FUNC PyInit__movra_testkit() { return PyModuleDef_Init(&module_def); }
