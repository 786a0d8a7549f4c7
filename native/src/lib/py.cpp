/*
 * Carries the interpreter-facing groundwork of the extension: raising errors, converting values
 * both ways, matching arguments, guarding borrows and creating classes. Failures follow one
 * convention in most helpers: the Python exception is set first, then Pending is thrown as a bare
 * signal that it is waiting. Arguments are first matched into an array of borrowed pointers, where
 * null means omitted, and converted afterwards. Text crosses as UTF-8, with the widths of Python's
 * string storage handled here. The code touching Python objects needs the interpreter lock.
 */
#include "lib/py.hpp"

#include <cstring>

#include "common/utf8.hpp"

namespace movra::py {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw Pending{};
}

void raise(PyObject* type, const std::string& message) {
    // by length: a message may quote a text that holds NUL
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                          "replace");
    // The decode failed by itself, for example for lack of memory, and that exception is the one
    // left pending.
    if (!text) throw Pending{};
    PyErr_SetObject(type, text);
    // PyErr_SetObject takes its own reference, so ours is dropped before the throw.
    Py_DECREF(text);
    throw Pending{};
}

// Made on first use and kept for the life of the process. It derives from BaseException, so an
// "except Exception" clause does not swallow it. When creation fails, null is returned with that
// error pending, and the next call tries again.
PyObject* internal_failure_type() noexcept {
    static PyObject* type = nullptr;
    if (!type) {
        type = PyErr_NewException("movra._movra_native.InternalFailure", PyExc_BaseException,
                                  nullptr);
    }
    return type;
}

void set_internal_failure(const char* what) noexcept {
    PyObject* type = internal_failure_type();
    // Without the type, the error from creating it stays pending, so the caller still finds an
    // exception set.
    if (type) PyErr_SetString(type, what);
}

// ---- conversions ---------------------------------------------------------

std::string type_qualname(PyObject* value) {
    Ref name = check(PyType_GetQualName(Py_TYPE(value)));
    // Copied, because the view points into the name object, which is released on return.
    return std::string(text_view(name.get()));
}

// None gets a message of its own, naming the value rather than its type. Both paths throw, so
// callers may go on as if the check had passed.
void raise_not_instance(PyObject* value, const char* expected) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", expected);
        throw Pending{};
    }
    std::string name = type_qualname(value);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(),
                 expected);
    throw Pending{};
}

// The bytes belong to the str object, which caches them: the view is valid only while that object
// lives. A str with a lone surrogate has no UTF-8 form and raises.
std::string_view text_view(PyObject* value) {
    if (!PyUnicode_Check(value)) raise_not_instance(value, "str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) throw Pending{};
    return std::string_view(data, static_cast<std::size_t>(size));
}

namespace {

template <class Unit>
bool encode_utf8(std::string& out, const Unit* data, std::size_t n) {
    // sized first, so that the text takes no more room than its UTF-8
    std::size_t size = n;
    // The size starts at one byte for each character and gains the extra ones: U+00E9 adds 1 for
    // two bytes, U+20AC adds 2 for three, an astral character adds 3 for four.
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = data[i];
        if (c < 0x80) continue;
        if (c < 0x800) {
            size += 1;
        } else if (c < 0x10000) {
            // Refused in the sizing pass, before the output is touched, so a failure leaves it
            // unchanged and the writing pass needs no check.
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            size += 2;
        } else {
            size += 3;
        }
    }
    // Appends: what the string already holds stays in front.
    const std::size_t start = out.size();
    out.resize(start + size);
    auto* p = reinterpret_cast<unsigned char*>(out.data() + start);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t c = data[i];
        if (c < 0x80) {
            *p++ = static_cast<unsigned char>(c);
        } else if (c < 0x800) {
            *p++ = static_cast<unsigned char>(0xC0 | (c >> 6));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            *p++ = static_cast<unsigned char>(0xE0 | (c >> 12));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        } else {
            *p++ = static_cast<unsigned char>(0xF0 | (c >> 18));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 12) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | ((c >> 6) & 0x3F));
            *p++ = static_cast<unsigned char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

}  // namespace

// Returns false for a lone surrogate without setting a Python exception, so the caller must handle
// that itself. The argument must already be known to be a str, as the macros used here read its
// storage unchecked.
bool append_utf8_of(std::string& out, PyObject* exact_str) {
    const auto n = static_cast<std::size_t>(PyUnicode_GET_LENGTH(exact_str));
    switch (PyUnicode_KIND(exact_str)) {
        case PyUnicode_1BYTE_KIND:
            // ASCII storage is already UTF-8. Other one-byte strings hold characters up to U+00FF,
            // and those from U+0080 take two bytes, so they need encoding.
            if (PyUnicode_IS_ASCII(exact_str)) {
                out.append(static_cast<const char*>(PyUnicode_DATA(exact_str)), n);
                return true;
            }
            return encode_utf8(out, PyUnicode_1BYTE_DATA(exact_str), n);
        case PyUnicode_2BYTE_KIND:
            return encode_utf8(out, PyUnicode_2BYTE_DATA(exact_str), n);
        default:
            return encode_utf8(out, PyUnicode_4BYTE_DATA(exact_str), n);
    }
}

// PyNumber_Index accepts an int or an object with __index__ and refuses a float, so no fraction is
// cut off silently.
std::int64_t to_i64(PyObject* value) {
    Ref index = check(PyNumber_Index(value));
    long long v = PyLong_AsLongLong(index.get());
    // -1 is both a valid value and the error mark; only a pending exception tells them apart. A
    // number outside 64 bits raises OverflowError.
    if (v == -1 && PyErr_Occurred()) throw Pending{};
    return static_cast<std::int64_t>(v);
}

// As to_i64, but a negative number raises OverflowError instead of wrapping round.
std::uint64_t to_u64(PyObject* value) {
    Ref index = check(PyNumber_Index(value));
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw Pending{};
    return static_cast<std::uint64_t>(v);
}

bool to_bool(PyObject* value) {
    // Only True and False pass; 1, 0 and None are refused, with no truth test.
    if (!PyBool_Check(value)) raise_not_instance(value, "bool");
    return value == Py_True;
}

std::vector<std::string> to_text_list(PyObject* value) {
    // A str is itself a sequence, so without this check "abc" would be read as the three texts
    // "a", "b" and "c".
    if (PyUnicode_Check(value)) {
        raise(PyExc_TypeError, "a 'str' cannot be read as a sequence of texts");
    }
    if (!PySequence_Check(value)) raise_not_instance(value, "Sequence");
    // The length is read once. A sequence that shrinks during the loop fails in
    // PySequence_GetItem, and that error is passed on.
    Py_ssize_t n = PySequence_Size(value);
    if (n < 0) throw Pending{};
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref item = check(PySequence_GetItem(value, i));
        out.push_back(to_text(item.get()));
    }
    return out;
}

namespace {

// Decodes UTF-8 into code units of one width; false on a malformed sequence.
template <class Unit>
bool decode_utf8_into(const unsigned char* p, const unsigned char* e, Unit* out) noexcept {
    while (p < e) {
        if (e - p >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // The mask picks the top bit of each of the eight bytes; all clear means eight ASCII
            // characters, copied one unit each.
            if ((w & 0x8080808080808080ULL) == 0) {
                for (int k = 0; k < 8; ++k) out[k] = static_cast<Unit>(p[k]);
                out += 8;
                p += 8;
                continue;
            }
        }
        const unsigned c = *p;
        if (c < 0x80) {
            *out++ = static_cast<Unit>(c);
            ++p;
            continue;
        }
        const Utf8Sequence seq = read_utf8_sequence(p, e);
        // Characters already written stay in the output, so the caller must discard it.
        if (seq.size == 0) return false;
        *out++ = static_cast<Unit>(seq.cp);
        p += seq.size;
    }
    return true;
}

}  // namespace

// Built directly in its final width: the largest lead byte tells the widest
// character (C2-C3: up to U+00FF, up to EF: U+FFFF, beyond: astral).
// Malformed input goes to the interpreter's decoder for its error.
Ref new_text(std::string_view utf8) {
    const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
    const std::size_t n = utf8.size();
    std::size_t i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // OR-ing all bytes together keeps any top bit that was set, so one test after the loop
        // tells whether the whole text is ASCII.
        high |= w;
    }
    for (; i < n; ++i) high |= p[i];
    if ((high & 0x8080808080808080ULL) == 0) {
        Ref text = check(PyUnicode_New(static_cast<Py_ssize_t>(n), 127));
        // An empty view may have a null pointer, which memcpy must not be given.
        if (n > 0) std::memcpy(PyUnicode_1BYTE_DATA(text.get()), p, n);
        return text;
    }
    // Characters are the bytes less the continuation bytes (10xxxxxx). For C3 A9 E2 82 AC, five
    // bytes less three give two characters, and the largest byte E2 selects the two-byte width.
    std::size_t chars = n;
    unsigned top = 0;
    for (i = 0; i < n;) {
        if (i + 8 <= n) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if ((w & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned c = p[i++];
        chars -= (c & 0xC0) == 0x80;
        if (c > top) top = c;
    }
    // Python expects a string to use the narrowest storage its characters allow. A lead byte of C4
    // already means U+0100 or more, and F0 or more means beyond U+FFFF.
    const Py_UCS4 widest = top <= 0xC3 ? 0xFF : top <= 0xEF ? 0xFFFF : 0x10FFFF;
    Ref text = check(PyUnicode_New(static_cast<Py_ssize_t>(chars), widest));
    bool ok;
    if (widest == 0xFF) {
        // Each decoded character uses up one byte that was counted as a character, so even
        // malformed input stops before writing past the allotted length.
        ok = decode_utf8_into(p, p + n, PyUnicode_1BYTE_DATA(text.get()));
    } else if (widest == 0xFFFF) {
        ok = decode_utf8_into(p, p + n, PyUnicode_2BYTE_DATA(text.get()));
    } else {
        ok = decode_utf8_into(p, p + n, PyUnicode_4BYTE_DATA(text.get()));
    }
    if (!ok) {
        // The half-filled string is dropped, never returned. A null error mode means strict
        // decoding, which raises UnicodeDecodeError at the faulty byte.
        return check(
            PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
    }
    return text;
}

Ref new_int(std::int64_t v) { return check(PyLong_FromLongLong(v)); }

// Adds the argument or field name to the pending exception, and does nothing when there is none.
// The exception is taken out first, because calling a method with one pending is not allowed, and
// is put back on both paths.
void add_note_while_processing(const char* name) noexcept {
    PyObject* exc = PyErr_GetRaisedException();
    if (!exc) return;
    std::string note = std::string("while processing '") + name + "'";
    PyObject* r = PyObject_CallMethod(exc, "add_note", "s", note.c_str());
    if (r) {
        Py_DECREF(r);
        PyErr_SetRaisedException(exc);
    } else {
        // keep the original exception; the note is lost
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
}

// ---- argument matching ---------------------------------------------------

namespace {

// Joins names in the interpreter's style: 'a' and 'b' for two, 'a', 'b', and 'c' for three.
std::string quoted_list(const std::vector<const char*>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        out += "'";
        out += names[i];
        out += "'";
    }
    return out;
}

[[noreturn]] void too_many_positional(const char* callable, std::size_t n, std::size_t required,
                                      Py_ssize_t given) {
    std::string msg = std::string(callable) + "() takes ";
    // With optional parameters a range is given: one required of eight and nine passed reads
    // "takes from 1 to 8 positional arguments but 9 were given".
    if (required == n) {
        msg += std::to_string(n) + (n == 1 ? " positional argument" : " positional arguments");
    } else {
        msg += "from " + std::to_string(required) + " to " + std::to_string(n) +
               " positional arguments";
    }
    msg += " but " + std::to_string(given) + (given == 1 ? " was given" : " were given");
    raise(PyExc_TypeError, msg);
}

// The comparison raises nothing, so no error check is needed after it.
bool same_name(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

void assign_keyword(const char* callable, const char* const* names, std::size_t n,
                    PyObject* key, PyObject* value, PyObject** out) {
    for (std::size_t i = 0; i < n; ++i) {
        if (same_name(key, names[i])) {
            // A filled slot means the name was already given, by position or by an earlier
            // keyword.
            if (out[i]) {
                PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'",
                             callable, names[i]);
                throw Pending{};
            }
            out[i] = value;
            return;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", callable, key);
    throw Pending{};
}

// Tests only the first `required` slots, so required parameters must come first in the list. All
// missing names are gathered into one message. An explicit None is a filled slot and counts as
// given.
void check_required(const char* callable, const char* const* names, std::size_t required,
                    PyObject** out) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < required; ++i) {
        if (!out[i]) missing.push_back(names[i]);
    }
    if (missing.empty()) return;
    std::string msg = std::string(callable) + "() missing " + std::to_string(missing.size()) +
                      (missing.size() == 1 ? " required positional argument: "
                                           : " required positional arguments: ") +
                      quoted_list(missing);
    raise(PyExc_TypeError, msg);
}

}  // namespace

namespace detail {

// The slots in `out` must be null on entry, since null is how duplicates, omissions and defaults
// are told apart. The pointers stored are borrowed from the caller's arguments and valid only
// during the call.
void match_args(const char* callable, const char* const* names, std::size_t n,
                std::size_t required, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames, PyObject** out) {
    // The vectorcall count may carry a flag in its top bit, which must be stripped before it is
    // used as a number.
    nargs = PyVectorcall_NARGS(static_cast<std::size_t>(nargs));
    if (static_cast<std::size_t>(nargs) > n) too_many_positional(callable, n, required, nargs);
    // Positional values go in first, so that a keyword repeating one of them finds its slot
    // filled.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            // Keyword values follow the positional ones in the same array: with two positional
            // arguments, the first keyword's value is args[2].
            assign_keyword(callable, names, n, PyTuple_GET_ITEM(kwnames, k), args[nargs + k],
                           out);
        }
    }
    check_required(callable, names, required, out);
}

// The same matching for callers that receive a tuple and a dict, such as a tp_new function; either
// may be null. The rules and messages are those of match_args.
void match_args_tuple(const char* callable, const char* const* names, std::size_t n,
                      std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<std::size_t>(nargs) > n) too_many_positional(callable, n, required, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            assign_keyword(callable, names, n, key, value, out);
        }
    }
    check_required(callable, names, required, out);
}

}  // namespace detail

// ---- borrow flag ---------------------------------------------------------

ExclusiveBorrow::ExclusiveBorrow(BorrowFlag& f) : f_(f) {
    // The flag is 0 when free, -1 when held exclusively, and otherwise the number of shared
    // holders. Only the step from 0 to -1 succeeds, so a shared holder also blocks this. On
    // failure the constructor throws, so no destructor runs to release a borrow that was not
    // taken.
    Py_ssize_t expected = 0;
    if (!f_.raw().compare_exchange_strong(expected, -1)) {
        raise(PyExc_RuntimeError, "Already borrowed");
    }
}

SharedBorrow::SharedBorrow(BorrowFlag& f) : f_(f) {
    Py_ssize_t cur = f_.raw().load();
    for (;;) {
        if (cur == -1) raise(PyExc_RuntimeError, "Already mutably borrowed");
        // A failed exchange loads the current value into cur, so the next round tests for -1 again
        // before counting up from the fresh number.
        if (f_.raw().compare_exchange_weak(cur, cur + 1)) return;
    }
}

// ---- classes -------------------------------------------------------------

PyTypeObject* create_type(const ClassDecl& decl) {
    // Room for the five possible entries and the zero entry that ends the list; another optional
    // slot needs a larger array.
    PyType_Slot slots[6];
    int k = 0;
    slots[k++] = {Py_tp_doc, const_cast<char*>(decl.doc)};
    slots[k++] = {Py_tp_dealloc, reinterpret_cast<void*>(decl.dealloc)};
    if (decl.tp_new) slots[k++] = {Py_tp_new, reinterpret_cast<void*>(decl.tp_new)};
    // The type's descriptors keep pointing into the method and getset tables, so these must
    // outlive the type.
    if (decl.methods) slots[k++] = {Py_tp_methods, decl.methods};
    if (decl.getset) slots[k++] = {Py_tp_getset, decl.getset};
    slots[k++] = {0, nullptr};
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // Without a constructor, Python code calling the class gets a TypeError instead of an object
    // whose native state was never set up.
    if (!decl.tp_new) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec spec = {decl.qualified_name, decl.basicsize, 0, flags, slots};
    // Failure gives null with the exception pending, not a thrown Pending, so the caller must test
    // the result.
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
}

// ---- small helpers -------------------------------------------------------

Ref getattr(PyObject* obj, const char* name) { return check(PyObject_GetAttrString(obj, name)); }

// Only AttributeError means the attribute is absent; an error of another kind, say from a
// property, is passed on rather than read as false.
bool hasattr(PyObject* obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj, name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    throw Pending{};
}

// Positional arguments only, borrowed for the call; the caller keeps its references.
Ref call(PyObject* callable, PyObject* const* args, std::size_t n) {
    return check(PyObject_Vectorcall(callable, args, n, nullptr));
}

}  // namespace movra::py
