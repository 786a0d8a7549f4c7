// Host entry points of the placeholder engine. Arguments are converted and
// results built with the interpreter lock held; every scan, projection and
// resolution runs with it released.
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/host_read.hpp"
#include "lib/py.hpp"
#include "placeholder/placeholder.hpp"

namespace movra::entry {

namespace {

namespace ph = movra::placeholder;

// Needs the interpreter lock, so code running inside unlocked() must not call it.
[[noreturn]] void raise_value_error(const std::string& message) {
    py::raise(PyExc_ValueError, message);
}

// Runs `work` without the interpreter lock; a placeholder error is raised as
// ValueError once the lock is back.
template <class Work>
auto unlocked(Work&& work) -> decltype(work()) {
    // Both outcomes are kept in optionals outside the unlocked scope: the error so that it can be
    // raised later, the result so that its type needs no default constructor.
    std::optional<ph::PlaceholderError> error;
    std::optional<decltype(work())> result;
    {
        py::Unlocked nogil;
        // The error is caught within the scope because making a Python exception here would touch
        // the interpreter without its lock. Only PlaceholderError is held back; other C++
        // exceptions leave through the scope.
        try {
            result.emplace(work());
        } catch (ph::PlaceholderError& e) {
            error = std::move(e);
        }
    }
    // Exactly one of the two optionals is filled by now, and raising does not return, so the
    // result below is present.
    if (error) raise_value_error(ph::placeholder_error_message(*error));
    return std::move(*result);
}

// A bool parameter with a bool default: None is refused like any other non-bool.
template <std::size_t N>
bool bool_arg(const py::Args<N>& a, std::size_t i, bool dflt) {
    // An omitted argument is a null slot and takes the default. An explicit None is not null, so
    // it reaches to_bool and raises TypeError.
    if (!a.get(i)) return dflt;
    return a.convert(i, [&] { return py::to_bool(a.get(i)); });
}

// The option arguments start at `first`: syntaxes, gettext_flags, auto_detect,
// then the four limits.
template <std::size_t N>
ph::OptionArguments option_arguments(const py::Args<N>& a, std::size_t first) {
    // Reads seven consecutive slots, first to first + 6, so a caller's parameter list must name
    // them in this order. With first = 1, as for detect_placeholders, max_nesting is slot 7, the
    // last of its eight parameters. This step only converts types; build_options judges the
    // values.
    ph::OptionArguments o;
    o.syntaxes = a.opt_text_list(first);
    o.gettext_flags = a.opt_text_list(first + 1);
    o.auto_detect = bool_arg(a, first + 2, true);
    o.max_input_bytes = a.opt_u64(first + 3);
    o.max_occurrences = a.opt_u64(first + 4);
    o.max_placeholder_bytes = a.opt_u64(first + 5);
    o.max_nesting = a.opt_u64(first + 6);
    return o;
}

// Turns the engine's refusal message into a ValueError. It runs before the lock is released, so
// bad options are reported before the scan starts.
ph::Options build_options(const ph::OptionArguments& args) {
    ph::Options o;
    if (auto error = ph::build_placeholder_options(args, o)) raise_value_error(*error);
    return o;
}


// An absent value becomes None rather than 0, since 0 is a valid byte offset.
py::Ref opt_u64(bool present, std::uint64_t v) {
    if (!present) return py::none();
    return py::check(PyLong_FromUnsignedLongLong(v));
}

// The names of one call's occurrences, each made once and shared.
class NameTexts {
public:
    PyObject* syntax(std::uint8_t code) { return get(code, ph::syntax_name(code)); }
    PyObject* role(ph::Role r) {
        return get(kRoles + static_cast<std::size_t>(r), ph::role_name(r));
    }
    PyObject* value_type(ph::ValueType v) {
        return get(kTypes + static_cast<std::size_t>(v), ph::value_type_name(v));
    }

private:
    // One array holds three ranges: syntax codes first, then 5 slots for roles, then 10 for value
    // types. Value type number 2 thus sits at kSyntaxCount + 5 + 2. A new role or value type
    // beyond these sizes needs the constants raised, or its slot would overlap the next range or
    // fall outside the array.
    static constexpr std::size_t kRoles = ph::kSyntaxCount, kTypes = kRoles + 5;
    // The pointer returned is borrowed from the cache, so it is valid only while this object
    // lives, and a caller that keeps it must take its own reference. at() throws on an index past
    // the last range.
    PyObject* get(std::size_t i, std::string_view name) {
        if (!cache_.at(i)) cache_.at(i) = py::new_text(name);
        return cache_.at(i).get();
    }
    std::array<py::Ref, kTypes + 10> cache_;
};

// The order of the items is the layout the Python caller unpacks. The three names come from the
// cache and gain a reference by borrow; the other items are made anew for each occurrence. Both
// key offsets are None together when there is no key span.
py::Ref occurrence_tuple(const ph::Occurrence& o, NameTexts& names) {
    py::Ref items[] = {
        py::Ref::borrow(names.syntax(o.syntax)),
        py::Ref::borrow(names.role(o.role)),
        py::Ref::borrow(names.value_type(o.value_type)),
        py::new_text(o.key),
        opt_u64(true, o.start_byte),
        opt_u64(true, o.end_byte),
        opt_u64(o.has_key_span, o.key_start_byte),
        opt_u64(o.has_key_span, o.key_end_byte),
        py::new_text(o.original_text),
    };
    // Made after the items, so a failed conversion above leaves only references that clean up
    // after themselves.
    py::Ref tuple = py::check(PyTuple_New(9));
    for (Py_ssize_t i = 0; i < 9; ++i)
        PyTuple_SET_ITEM(tuple.get(), i, items[i].release());
    return tuple;
}

// Takes both references by value and hands them over to the tuple; if the tuple cannot be made,
// they are dropped on the way out.
py::Ref pair_tuple(py::Ref a, py::Ref b) {
    py::Ref tuple = py::check(PyTuple_New(2));
    PyTuple_SET_ITEM(tuple.get(), 0, a.release());
    PyTuple_SET_ITEM(tuple.get(), 1, b.release());
    return tuple;
}

// Shared by the functions that take one text and the options; each replaces the callable name
// through renamed(), so that argument errors name the function really called.
constexpr auto kTextParams = py::params("detect_placeholders", 1, "text", "syntaxes", "gettext_flags",
                                        "auto_detect", "max_input_bytes", "max_occurrences",
                                        "max_placeholder_bytes", "max_nesting");

// Works on its own copy, so the shared constant keeps its name. The pointer is stored as it is,
// and the string must outlive the result; the callers pass literals.
template <std::size_t N>
py::Params<N> renamed(py::Params<N> p, const char* callable) {
    p.callable = callable;
    return p;
}

// Unit functions: convert, transform without the lock, rebuild a new Data.
template <class Transform>
py::Ref transform_unit(UnitRecord unit, Transform&& transform) {
    // The record is owned here and holds no need of the lock while the engine changes it in place.
    // It is moved out only after the transform succeeds; a placeholder error leaves before any
    // Python object is built.
    UnitRecord out = unlocked([&] {
        transform(unit);
        return std::move(unit);
    });
    DataModelHandles h = load_data_model_classes();
    py::GcPause pause;
    return build_data_object(h, std::move(out));
}

}  // namespace

// Converts the text and options, scans without the lock, then builds one tuple for each occurrence
// in the order the engine gives them. No occurrence gives an empty list.
PyObject* detect_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static const auto sig = renamed(kTextParams, "detect_placeholders");
        auto a = sig.match(args, n, kw);
        std::string text = a.text(0);
        ph::Options o = build_options(option_arguments(a, 1));
        std::vector<ph::Occurrence> found = unlocked([&] { return ph::detect_occurrences(text, o); });
        py::GcPause pause;
        // Lives for this call only, so names are shared between the tuples of one result and not
        // between calls.
        NameTexts names;
        // The list starts with empty slots that the loop fills. If a tuple fails midway, dropping
        // the partly filled list is allowed, as its deallocation skips null slots.
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(found.size())));
        for (std::size_t i = 0; i < found.size(); ++i)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                            occurrence_tuple(found[i], names).release());
        return list;
    });
}

// Returns a 4-tuple of the projected text, its tag map, its segment parts and the token prefix.
PyObject* project_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static const auto sig = renamed(kTextParams, "project_placeholders");
        auto a = sig.match(args, n, kw);
        std::string text = a.text(0);
        ph::Options o = build_options(option_arguments(a, 1));
        ph::SideProjection p = unlocked([&] { return ph::project_text(text, o); });
        DataModelHandles h = load_data_model_classes();
        py::GcPause pause;
        py::Ref out_text = py::new_text(p.text);
        // The tag map and the parts are separate members, so moving one out leaves the other and
        // the prefix intact.
        py::Ref tag_map = build_tag_map(h.tie_data.get(), h.tie_type.get(), std::move(p.tag_map));
        py::Ref parts = build_segment_parts(h.code_part.get(), h.text_part.get(), std::move(p.parts));
        py::Ref prefix = py::new_text(p.token_prefix);
        py::Ref tuple = py::check(PyTuple_New(4));
        PyTuple_SET_ITEM(tuple.get(), 0, out_text.release());
        PyTuple_SET_ITEM(tuple.get(), 1, tag_map.release());
        PyTuple_SET_ITEM(tuple.get(), 2, parts.release());
        PyTuple_SET_ITEM(tuple.get(), 3, prefix.release());
        return tuple;
    });
}

// The unit form of project_placeholders: three switches stand between the data and the options, so
// the options start at slot 4 here.
PyObject* project_data_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "project_data_placeholders", 1, "data", "runtime_placeholders", "inline_placeholders",
            "project_targets", "syntaxes", "gettext_flags", "auto_detect", "max_input_bytes",
            "max_occurrences", "max_placeholder_bytes", "max_nesting");
        auto a = sig.match(args, n, kw);
        const bool runtime = bool_arg(a, 1, true);
        const bool inline_codes = bool_arg(a, 2, true);
        const bool targets = bool_arg(a, 3, true);
        // The order decides which error a caller sees first: argument types, then reading the
        // unit, then the values of the options.
        ph::OptionArguments oa = option_arguments(a, 4);
        UnitRecord unit = extract_unit_data(a.get(0));
        ph::Options o = build_options(oa);
        // The switches are set last because build_options returns a fresh Options, and
        // OptionArguments does not carry them from here.
        o.runtime_placeholders = runtime;
        o.inline_placeholders = inline_codes;
        o.project_targets = targets;
        return transform_unit(std::move(unit), [&](UnitRecord& u) { ph::project_unit(u, o); });
    });
}

// Takes no options: the record alone drives the resolution.
PyObject* resolve_data_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("resolve_data_placeholders", 1, "data");
        auto a = sig.match(args, n, kw);
        UnitRecord unit = extract_unit_data(a.get(0));
        return transform_unit(std::move(unit), [](UnitRecord& u) { ph::resolve_unit(u); });
    });
}

// Same path as resolve_data_placeholders with another engine call, so both fail and rebuild in the
// same way.
PyObject* literalize_data_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n,
                                       PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("literalize_data_placeholders", 1, "data");
        auto a = sig.match(args, n, kw);
        UnitRecord unit = extract_unit_data(a.get(0));
        return transform_unit(std::move(unit), [](UnitRecord& u) { ph::literalize_unit(u); });
    });
}

// Returns the canonical text and its signature as a pair, in that order.
PyObject* canonicalize_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static const auto sig = renamed(kTextParams, "canonicalize_placeholders");
        auto a = sig.match(args, n, kw);
        std::string text = a.text(0);
        ph::Options o = build_options(option_arguments(a, 1));
        ph::CanonicalForm c = unlocked([&] { return ph::canonicalize_text(text, o); });
        return pair_tuple(py::new_text(c.text), py::new_text(c.signature));
    });
}

// All three texts are required and share one set of options, which starts at slot 3.
PyObject* reform_placeholders(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "reform_placeholders", 3, "candidate_source", "candidate_target", "query_source",
            "syntaxes", "gettext_flags", "auto_detect", "max_input_bytes", "max_occurrences",
            "max_placeholder_bytes", "max_nesting");
        auto a = sig.match(args, n, kw);
        std::string cs = a.text(0), ct = a.text(1), qs = a.text(2);
        ph::Options o = build_options(option_arguments(a, 3));
        ph::ReformedTarget r = unlocked([&] { return ph::reform_target(cs, ct, qs, o); });
        py::Ref tuple = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(tuple.get(), 0, py::new_text(r.text).release());
        // Py_True and Py_False are borrowed first because the tuple takes over a reference of its
        // own.
        PyTuple_SET_ITEM(tuple.get(), 1, py::Ref::borrow(r.changed ? Py_True : Py_False).release());
        PyTuple_SET_ITEM(tuple.get(), 2, py::new_text(r.signature).release());
        return tuple;
    });
}

}  // namespace movra::entry
