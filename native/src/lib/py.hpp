// Binding layer over the CPython C API.
//
// Error convention: a helper that fails leaves the host exception set and throws
// py::Pending. Every entry point wraps its body in py::entry / py::entry_int,
// which turn Pending into a NULL / -1 return, std::bad_alloc into MemoryError
// and any other std::exception into InternalFailure (a BaseException subclass:
// a broken invariant, never bad input).
//
//   PyObject* my_fn(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
//       return py::entry([&] {
//           static constexpr auto sig = py::params("my_fn", 1, "path", "mode");
//           auto a = sig.match(args, n, kw);          // TypeError on bad matching
//           std::string path = a.text(0);             // note "while processing 'path'"
//           std::string mode = a.text_or(1, "full");
//           { py::Unlocked nogil; ...file work, no PyObject... }
//           return py::Ref::steal(PyLong_FromLong(1)); // or py::check(PyLong_...)
//       });
//   }
//
// Classes: py::Class<State> holds the native state and the borrow flag of each
// instance; methods take py::ExclusiveBorrow, properties py::SharedBorrow.
// Type objects are made once per process with py::TypeCache from a ClassDecl.
// Doc texts are signatures only: "name(a, b=None)\n--\n\n".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra::py {

// A host exception is set; unwind to the entry point.
struct Pending {};

// One strong reference, or none.
class Ref {
public:
    Ref() noexcept = default;
    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.p_ = p;
        return r;
    }
    static Ref borrow(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref&& o) noexcept {
        PyObject* old = std::exchange(p_, std::exchange(o.p_, nullptr));
        Py_XDECREF(old);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(p_); }

    PyObject* get() const noexcept { return p_; }
    PyObject* release() noexcept { return std::exchange(p_, nullptr); }  // into an API that steals
    Ref dup() const noexcept { return borrow(p_); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    void reset() noexcept { Py_CLEAR(p_); }

private:
    PyObject* p_ = nullptr;
};

// A new reference from an API call; throws Pending when it is NULL.
inline Ref check(PyObject* p) {
    if (!p) throw Pending{};
    return Ref::steal(p);
}
// A status from an API call; throws Pending when it is negative.
inline int check(int rc) {
    if (rc < 0) throw Pending{};
    return rc;
}
// A size from an API call (PyObject_Length and the like); -1 throws Pending.
inline Py_ssize_t check(Py_ssize_t n) {
    if (n < 0) throw Pending{};
    return n;
}

// Set an exception and throw Pending.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] inline void rethrow() { throw Pending{}; }

// The class of broken-invariant failures: derived directly from BaseException.
PyObject* internal_failure_type() noexcept;  // borrowed; NULL with exception set on failure
void set_internal_failure(const char* what) noexcept;

template <class Body>
PyObject* entry(Body&& body) noexcept {
    try {
        Ref r = body();
        return r.release();
    } catch (const Pending&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
        return nullptr;
    }
}

template <class Body>
int entry_int(Body&& body) noexcept {
    try {
        return body();
    } catch (const Pending&) {
        return -1;
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        return -1;
    } catch (const std::exception& e) {
        set_internal_failure(e.what());
        return -1;
    }
}

// Interpreter lock released for this scope; touch no PyObject inside.
class Unlocked {
public:
    Unlocked() noexcept : ts_(PyEval_SaveThread()) {}
    ~Unlocked() { PyEval_RestoreThread(ts_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* ts_;
};

// Cyclic collector paused while a result of many new objects is built (none of
// them can be garbage yet); the state found is restored, also on failure.
class GcPause {
public:
    GcPause() noexcept : was_enabled_(PyGC_Disable() != 0) {}
    ~GcPause() {
        if (was_enabled_) PyGC_Enable();
    }
    GcPause(const GcPause&) = delete;
    GcPause& operator=(const GcPause&) = delete;

private:
    bool was_enabled_;
};

// ---- conversions ---------------------------------------------------------
// Texts: str or a str subclass only; UTF-8; a lone surrogate raises
// UnicodeEncodeError. Wrong kinds raise TypeError
// "'int' object is not an instance of 'str'" / "'None' is not an instance of 'str'".

[[noreturn]] void raise_not_instance(PyObject* value, const char* expected);
std::string_view text_view(PyObject* value);  // valid while `value` lives
// An exact str's UTF-8 (valid while `value` lives); false, with no exception
// set, for anything else or a str with a lone surrogate.
inline bool exact_text_view(PyObject* value, std::string_view& out) noexcept {
    if (!PyUnicode_CheckExact(value)) return false;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (data == nullptr) {
        PyErr_Clear();
        return false;
    }
    out = std::string_view(data, static_cast<std::size_t>(size));
    return true;
}
// An exact str's UTF-8 appended to `out`, leaving no copy of it in the str (which
// text_view() keeps there for as long as the str lives); false, with nothing
// appended and no exception set, for a lone surrogate.
bool append_utf8_of(std::string& out, PyObject* exact_str);
inline std::string to_text(PyObject* value) { return std::string(text_view(value)); }
inline std::optional<std::string> to_opt_text(PyObject* value) {
    if (value == Py_None) return std::nullopt;
    return to_text(value);
}
// Any object with __index__, as signed 64 bits: TypeError / OverflowError.
std::int64_t to_i64(PyObject* value);
// Any object with __index__, as unsigned 64 bits: negative -> OverflowError.
std::uint64_t to_u64(PyObject* value);
// bool only.
bool to_bool(PyObject* value);
// A sequence of str (list, tuple, ...): a str itself, or a non-sequence, is refused.
std::vector<std::string> to_text_list(PyObject* value);

Ref new_text(std::string_view utf8);  // a str from valid UTF-8
inline Ref new_opt_text(const std::optional<std::string>& t) {
    return t ? new_text(*t) : Ref::borrow(Py_None);
}
Ref new_int(std::int64_t v);
inline Ref none() { return Ref::borrow(Py_None); }

// Adds "while processing '<name>'" to the pending exception.
void add_note_while_processing(const char* name) noexcept;

// ---- argument matching ---------------------------------------------------

template <std::size_t N>
class Args;

namespace detail {
// Fills out[0..n) from positional and keyword arguments; TypeError on mismatch.
void match_args(const char* callable, const char* const* names, std::size_t n,
                std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out);
void match_args_tuple(const char* callable, const char* const* names, std::size_t n,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out);
}  // namespace detail

// A parameter list: every parameter by position or keyword, the first
// `required` mandatory. `callable` prefixes the TypeError messages.
template <std::size_t N>
struct Params {
    const char* callable;
    std::size_t required;
    std::array<const char*, N> names;

    // METH_FASTCALL | METH_KEYWORDS arguments
    Args<N> match(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) const {
        Args<N> a(names);
        detail::match_args(callable, names.data(), N, required, args, nargs, kwnames, a.v_.data());
        return a;
    }
    // tp_new / tp_init arguments
    Args<N> match(PyObject* args, PyObject* kwargs) const {
        Args<N> a(names);
        detail::match_args_tuple(callable, names.data(), N, required, args, kwargs, a.v_.data());
        return a;
    }
};

template <class... Names>
constexpr Params<sizeof...(Names)> params(const char* callable, std::size_t required,
                                          Names... names) {
    return Params<sizeof...(Names)>{callable, required, {names...}};
}

// Matched arguments (borrowed from the call). Each accessor converts one
// argument; a failure carries the note "while processing '<name>'".
template <std::size_t N>
class Args {
public:
    PyObject* get(std::size_t i) const noexcept { return v_[i]; }  // NULL when not given
    bool present(std::size_t i) const noexcept { return v_[i] != nullptr; }
    bool given(std::size_t i) const noexcept { return v_[i] && v_[i] != Py_None; }  // not absent, not None
    const char* name(std::size_t i) const noexcept { return names_[i]; }

    std::string text(std::size_t i) const {
        return convert(i, [&] { return to_text(v_[i] ? v_[i] : Py_None); });
    }
    std::optional<std::string> opt_text(std::size_t i) const {
        if (!given(i)) return std::nullopt;
        return convert(i, [&] { return to_text(v_[i]); });
    }
    // *_or: the default when the argument is absent; None is refused like any
    // other value of the wrong kind (only None-default parameters take None).
    std::string text_or(std::size_t i, std::string_view dflt) const {
        if (!v_[i]) return std::string(dflt);
        return convert(i, [&] { return to_text(v_[i]); });
    }
    std::uint64_t u64_or(std::size_t i, std::uint64_t dflt) const {
        if (!v_[i]) return dflt;
        return convert(i, [&] { return to_u64(v_[i]); });
    }
    std::optional<std::uint64_t> opt_u64(std::size_t i) const {
        if (!given(i)) return std::nullopt;
        return convert(i, [&] { return to_u64(v_[i]); });
    }
    bool bool_or(std::size_t i, bool dflt) const {
        if (!v_[i]) return dflt;
        return convert(i, [&] { return to_bool(v_[i]); });
    }
    std::optional<std::vector<std::string>> opt_text_list(std::size_t i) const {
        if (!given(i)) return std::nullopt;
        return convert(i, [&] { return to_text_list(v_[i]); });
    }
    // Runs `f` (which may throw Pending) with the note for parameter i.
    template <class F>
    auto convert(std::size_t i, F&& f) const -> decltype(f()) {
        try {
            return f();
        } catch (const Pending&) {
            add_note_while_processing(names_[i]);
            throw;
        }
    }

private:
    friend struct Params<N>;
    explicit Args(const std::array<const char*, N>& names) : names_(names) { v_.fill(nullptr); }
    std::array<PyObject*, N> v_;
    std::array<const char*, N> names_;
};

// ---- capsules -------------------------------------------------------------
// A native object owned by a capsule named `name`; the capsule deletes it.

template <class T>
void delete_capsule_object(PyObject* capsule) noexcept {
    delete static_cast<T*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
}

template <class T>
Ref new_capsule(std::unique_ptr<T> object, const char* name) {
    Ref capsule = check(PyCapsule_New(object.get(), name, delete_capsule_object<T>));
    object.release();
    return capsule;
}

// The object of a capsule made by new_capsule with the same name; a capsule of
// another name or kind raises (the capsule API's own error).
template <class T>
T* capsule_object(PyObject* capsule, const char* name) {
    auto* object = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (!object) throw Pending{};
    return object;
}

// Holds `flag` for a scope: a second holder (another thread) is refused with
// RuntimeError `message`. A null flag holds nothing.
class InUse {
public:
    InUse(std::atomic<bool>* flag, const char* message) : flag_(flag) {
        if (flag_ && flag_->exchange(true)) {
            flag_ = nullptr;
            raise(PyExc_RuntimeError, message);
        }
    }
    ~InUse() {
        if (flag_) flag_->store(false);
    }
    InUse(const InUse&) = delete;
    InUse& operator=(const InUse&) = delete;

private:
    std::atomic<bool>* flag_;
};

// ---- borrow flag ---------------------------------------------------------
// 0 free, n > 0 shared borrows, -1 one exclusive borrow.
class BorrowFlag {
public:
    std::atomic<Py_ssize_t>& raw() noexcept { return v_; }
    Py_ssize_t load() const noexcept { return v_.load(); }

private:
    std::atomic<Py_ssize_t> v_{0};
};

// Methods: RuntimeError "Already borrowed" unless the flag is free.
class ExclusiveBorrow {
public:
    explicit ExclusiveBorrow(BorrowFlag& f);
    ~ExclusiveBorrow() { f_.raw().store(0); }
    ExclusiveBorrow(const ExclusiveBorrow&) = delete;
    ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

private:
    BorrowFlag& f_;
};

// Properties: RuntimeError "Already mutably borrowed" while exclusively held.
class SharedBorrow {
public:
    explicit SharedBorrow(BorrowFlag& f);
    ~SharedBorrow() { f_.raw().fetch_sub(1); }
    SharedBorrow(const SharedBorrow&) = delete;
    SharedBorrow& operator=(const SharedBorrow&) = delete;

private:
    BorrowFlag& f_;
};

// ---- classes -------------------------------------------------------------

// Instance layout of a native class: the borrow flag and the native state.
template <class State>
struct Instance {
    PyObject_HEAD
    BorrowFlag borrow;
    State* state;  // NULL until constructed
};

template <class State>
struct Class {
    using Object = Instance<State>;
    static Object* cast(PyObject* self) noexcept { return reinterpret_cast<Object*>(self); }
    static BorrowFlag& flag(PyObject* self) noexcept { return cast(self)->borrow; }
    static State& state(PyObject* self) noexcept { return *cast(self)->state; }

    // A new instance of `type` owning `st` (for tp_new).
    static Ref create(PyTypeObject* type, State&& st) {
        Ref self = check(type->tp_alloc(type, 0));
        Object* o = cast(self.get());
        new (&o->borrow) BorrowFlag();
        o->state = new State(std::move(st));
        return self;
    }
    static void dealloc(PyObject* self) noexcept {
        PyTypeObject* tp = Py_TYPE(self);
        Object* o = cast(self);
        delete o->state;
        o->state = nullptr;
        o->borrow.~BorrowFlag();
        tp->tp_free(self);
        Py_DECREF(tp);  // heap type
    }
};

// What a class is made from. `qualified_name` is "movra._movra_native.Reader".
struct ClassDecl {
    const char* qualified_name;
    const char* doc;  // "Reader(path, format_name, ...)\n--\n\n"
    int basicsize;
    destructor dealloc;
    newfunc tp_new;
    PyMethodDef* methods;  // NULL-terminated, or NULL
    PyGetSetDef* getset;   // NULL-terminated, or NULL
};

template <class State>
constexpr ClassDecl class_decl(const char* qualified_name, const char* doc, newfunc tp_new,
                               PyMethodDef* methods, PyGetSetDef* getset) {
    return ClassDecl{qualified_name, doc, static_cast<int>(sizeof(Instance<State>)),
                     &Class<State>::dealloc, tp_new, methods, getset};
}

// A new heap type from a declaration (base object, not subclassable).
PyTypeObject* create_type(const ClassDecl& decl);

// Created on first use and kept for the life of the process.
class TypeCache {
public:
    PyTypeObject* get(const ClassDecl& decl) {  // borrowed; throws Pending on failure
        if (!type_) {
            type_ = create_type(decl);
            if (!type_) throw Pending{};
        }
        return type_;
    }

private:
    PyTypeObject* type_ = nullptr;
};

using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using Getter = PyObject* (*)(PyObject*, void*);

inline PyMethodDef method(const char* name, FastFunction fn, const char* doc) {
    return PyMethodDef{name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                       METH_FASTCALL | METH_KEYWORDS, doc};
}
constexpr PyMethodDef method_end() { return PyMethodDef{nullptr, nullptr, 0, nullptr}; }
constexpr PyGetSetDef property(const char* name, Getter get) {
    return PyGetSetDef{name, get, nullptr, nullptr, nullptr};
}
constexpr PyGetSetDef property_end() { return PyGetSetDef{nullptr, nullptr, nullptr, nullptr, nullptr}; }

// ---- small helpers -------------------------------------------------------

// getattr(obj, name); AttributeError unchanged.
Ref getattr(PyObject* obj, const char* name);
// obj has attribute `name` (other errors than AttributeError propagate).
bool hasattr(PyObject* obj, const char* name);
// Calls `callable` with the positional arguments, through vectorcall.
Ref call(PyObject* callable, PyObject* const* args, std::size_t n);
template <class... A>
Ref call_with(PyObject* callable, const A&... args) {
    std::array<PyObject*, sizeof...(A)> v{args.get()...};
    return call(callable, v.data(), sizeof...(A));
}
// The qualified name of `value`'s type, as the host reports it.
std::string type_qualname(PyObject* value);

}  // namespace movra::py
