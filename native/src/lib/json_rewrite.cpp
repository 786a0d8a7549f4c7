// The rewriter of JSON i18n regeneration: a key file fed in chunks and written again
// laid out with the chosen indent (a negative one: compact, no line breaks), member
// names, numbers, literals and the strings it keeps exactly as written.
//
// Every string the walk replaces is a leaf: a feed hands back each leaf's key path
// (the names of the object members above it, arrays adding none) and its dotted key
// when the walk keys it (a member of an object with no array above it, no name of
// it holding a lone surrogate), else None; the byte total of the dotted keys; and
// what stopped the feed. The host then gives the leaves' texts to join (None keeps
// the string as written) and takes the output so far. A feed stops, before going on
// with what it holds, at:
//   ("forms", path, names, depth) before the closing of a replaced object some of
//     whose member names name a plural form, those names in order;
//   ("member", name) after the name of a member of the root of a rewriter of
//     roots, whose value then goes by the mode of the next feed: copied (0),
//     replaced (1) or skipped (2); the root members' values start a walk of their
//     own, with an empty key path. With `quiet`, the root's own text is not written;
//   ("end", wrote) at the closing of such a root, which is left to the host.
// A feed with nothing of that kind answers None in its place.
//
// The rewriter settles what the leaf scanner settles (strict UTF-8 JSON, ASCII white
// space, at most kMaxDepth containers, strings of at most kMaxStringBytes) and
// answers None from then on for anything else; the host then writes the file with
// its own walk, which gives the same output and the errors.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/json_tokens.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

using namespace json_tokens;

constexpr const char* kCapsule = "movra.json_rewriter";

enum class Expect : std::uint8_t { NameOrClose, Name, Colon, Value, ValueOrClose, After, Done };

enum Mode : int { kCopy = 0, kApply = 1, kSkip = 2, kNone = -1 };

struct Frame {
    bool object;
    bool keyed;  // its string members are keyed by the walk
    bool apply;  // its strings are replaced
    bool quiet;  // nothing of it is written
    bool pushed;  // its member name is on the key path
    bool wrote = false;
    bool forms_told = false;
    std::size_t depth;
    std::vector<py::Ref> forms;  // names of its members that name a plural form
};

struct Leaf {
    std::size_t out_at, raw_at, raw_size;
};

struct Rewriter {
    std::string buf;
    std::size_t pos = 0;
    bool marked = false;
    bool started = false;
    bool unsettled = false;
    bool roots = false;
    bool quiet = false;
    int indent = 2;
    Expect expect = Expect::NameOrClose;
    std::vector<Frame> frames;
    std::string name_raw;  // the member name whose value is due, as written
    std::string name;      // and decoded
    std::uint8_t name_flags = 0;
    int mode = kNone;        // the mode of the root member whose value is due
    bool mode_due = false;   // a root member told, its mode not yet given
    bool prefixed = false;   // the due array item's separator written
    std::vector<py::Ref> path;
    std::string dotted;  // the key path's names, each followed by "."
    std::vector<std::size_t> dotted_sizes;
    std::size_t surrogates = 0;  // names of the key path holding a lone surrogate
    std::vector<std::uint8_t> path_flags;
    std::string out;
    std::string arena;  // the leaves' strings as written
    std::vector<Leaf> leaves;
    std::string scratch;
    std::atomic<bool> busy{false};
};

// The feed's findings, made as they come (the lock is held).
struct Found {
    py::Ref paths = py::check(PyList_New(0));
    py::Ref dotted = py::check(PyList_New(0));
    std::size_t dotted_bytes = 0;
    py::Ref special;
};

bool plural_category(std::string_view name) {
    std::size_t cut = name.rfind('_');
    if (cut == std::string_view::npos || cut == 0) return false;
    std::string_view category = name.substr(cut + 1);
    return category == "zero" || category == "one" || category == "two" || category == "few" ||
           category == "many" || category == "other";
}

void line(Rewriter& r, std::size_t depth) {
    if (r.indent < 0) return;
    r.out.push_back('\n');
    r.out.append(depth * static_cast<std::size_t>(r.indent), ' ');
}

// The key path with `extra` places after it.
py::Ref open_path(const Rewriter& r, std::size_t extra) {
    const std::size_t depth = r.path.size();
    py::Ref key = py::check(PyTuple_New(static_cast<Py_ssize_t>(depth + extra)));
    for (std::size_t k = 0; k < depth; ++k) {
        PyObject* part = r.path[k].get();
        Py_INCREF(part);
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(k), part);
    }
    return key;
}

py::Ref decoded_name(const Rewriter& r) {
    return new_string(r.name, 0, r.name.size(), r.name_flags);
}

// A replaced string at `at`..`end` of the buffer, of the member due when `member`.
void add_leaf(Rewriter& r, Found& f, bool member, bool keyed, std::size_t at, std::size_t end) {
    py::Ref key;
    if (member) {
        key = open_path(r, 1);
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(r.path.size()), decoded_name(r).release());
    } else {
        key = open_path(r, 0);
    }
    py::check(PyList_Append(f.paths.get(), key.get()));
    bool surrogate = r.surrogates != 0 || (member && (r.name_flags & kSurrogate));
    if (keyed && !surrogate) {
        std::uint8_t flags = member ? r.name_flags : 0;
        for (std::uint8_t g : r.path_flags) flags |= g;
        std::size_t prefix = r.dotted.size();
        // Keyed and no member: a root member's own string, of the empty path.
        if (member) r.dotted += r.name;
        py::Ref dotted = new_string(r.dotted, 0, r.dotted.size(), flags);
        f.dotted_bytes += r.dotted.size();
        r.dotted.resize(prefix);
        py::check(PyList_Append(f.dotted.get(), dotted.get()));
    } else {
        py::check(PyList_Append(f.dotted.get(), Py_None));
    }
    r.leaves.push_back(Leaf{r.out.size(), r.arena.size(), end - at});
    r.arena.append(r.buf, at, end - at);
}

void push_name(Rewriter& r) {
    r.path.push_back(decoded_name(r));
    r.dotted_sizes.push_back(r.dotted.size());
    r.dotted += r.name;
    r.dotted.push_back('.');
    r.path_flags.push_back(r.name_flags);
    if (r.name_flags & kSurrogate) ++r.surrogates;
}

void pop_name(Rewriter& r) {
    r.path.pop_back();
    r.dotted.resize(r.dotted_sizes.back());
    r.dotted_sizes.pop_back();
    if (r.path_flags.back() & kSurrogate) --r.surrogates;
    r.path_flags.pop_back();
}

py::Ref special_of(const char* kind, py::Ref a, py::Ref b = {}, py::Ref c = {}) {
    Py_ssize_t size = 1 + (a ? 1 : 0) + (b ? 1 : 0) + (c ? 1 : 0);
    py::Ref t = py::check(PyTuple_New(size));
    PyTuple_SET_ITEM(t.get(), 0, py::check(PyUnicode_FromString(kind)).release());
    if (a) PyTuple_SET_ITEM(t.get(), 1, a.release());
    if (b) PyTuple_SET_ITEM(t.get(), 2, b.release());
    if (c) PyTuple_SET_ITEM(t.get(), 3, c.release());
    return t;
}

// Runs until the buffer needs more, a stop or the end; false when unsettled.
bool rewrite(Rewriter& r, Found& f, bool final) {
    std::string& buf = r.buf;
    std::size_t& pos = r.pos;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const std::size_t n = buf.size();
    if (!r.marked) {
        if (n < 3 && !final) return true;
        if (n >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) pos = 3;
        r.marked = true;
    }
    if (!r.started) {
        while (pos < n && is_space(p[pos])) ++pos;
        if (pos >= n) return !final;
        if (p[pos] != '{') return false;
        ++pos;
        r.started = true;
        bool walk = !r.roots;
        r.frames.push_back(Frame{true, walk, walk, r.roots && r.quiet, false, false, false, 0, {}});
        if (!r.frames.back().quiet) r.out.push_back('{');
        r.expect = Expect::NameOrClose;
    }
    while (true) {
        while (pos < n && is_space(p[pos])) ++pos;
        if (pos >= n) return !final || r.expect == Expect::Done;
        const unsigned char c = p[pos];
        if (r.expect == Expect::Done) return false;  // something after the root object
        Frame& top = r.frames.back();
        switch (r.expect) {
            case Expect::NameOrClose:
            case Expect::Name: {
                if (c == '}' && r.expect == Expect::NameOrClose) goto close;
                if (c != '"') return false;
                r.name.clear();
                std::size_t end = 0;
                Step step = decode_string(buf, pos, final, r.name, r.name_flags, end);
                if (step == Step::More) return true;
                if (step == Step::Unsettled) return false;
                r.name_raw.assign(buf, pos, end - pos);
                pos = end;
                r.expect = Expect::Colon;
                break;
            }
            case Expect::Colon: {
                if (c != ':') return false;
                ++pos;
                if (!top.quiet) {
                    if (top.wrote) r.out.push_back(',');
                    line(r, top.depth + 1);
                    r.out += r.name_raw;
                    r.out += r.indent < 0 ? ":" : ": ";
                }
                top.wrote = true;
                if (top.apply && r.name.find('_') != std::string::npos && plural_category(r.name))
                    top.forms.push_back(decoded_name(r));
                r.expect = Expect::Value;
                if (r.roots && r.frames.size() == 1) {
                    r.mode_due = true;
                    f.special = special_of("member", decoded_name(r));
                    return true;
                }
                break;
            }
            case Expect::ValueOrClose:
            case Expect::Value: {
                if (c == ']' && r.expect == Expect::ValueOrClose) goto close;
                const bool member = top.object;
                bool keyed = top.keyed, apply = top.apply, quiet = top.quiet;
                bool root_member = r.roots && r.frames.size() == 1;
                if (root_member) {
                    if (r.mode == kNone) return false;
                    keyed = apply = r.mode == kApply;
                    quiet = r.mode == kSkip || (r.quiet && r.mode == kCopy);
                }
                if (!member && !r.prefixed) {
                    // Once, though the item's value may wait for the next chunk.
                    if (!quiet) {
                        if (top.wrote) r.out.push_back(',');
                        line(r, top.depth + 1);
                    }
                    top.wrote = true;
                    r.prefixed = true;
                }
                if (c == '{' || c == '[') {
                    if (r.frames.size() >= kMaxDepth) return false;
                    const bool object = c == '{';
                    const bool pushed = member && !root_member;
                    if (pushed) push_name(r);
                    r.frames.push_back(Frame{object, object && keyed && (member || root_member), apply,
                                             quiet, pushed, false, false, top.depth + 1, {}});
                    if (!quiet) r.out.push_back(static_cast<char>(c));
                    r.expect = object ? Expect::NameOrClose : Expect::ValueOrClose;
                    r.mode = kNone;
                    r.prefixed = false;
                    ++pos;
                    break;
                }
                std::size_t end = 0;
                if (c == '"') {
                    r.scratch.clear();
                    std::uint8_t flags = 0;
                    Step step = decode_string(buf, pos, final, r.scratch, flags, end);
                    if (step == Step::More) return true;
                    if (step == Step::Unsettled) return false;
                    if (apply) {
                        // A root member's own string is the root of its walk.
                        add_leaf(r, f, member && !root_member, keyed && (member || root_member), pos, end);
                    } else if (!quiet) {
                        r.out.append(buf, pos, end - pos);
                    }
                } else {
                    Step step = skip_primitive(buf, pos, final, end);
                    if (step == Step::More) return true;
                    if (step == Step::Unsettled) return false;
                    if (!quiet) r.out.append(buf, pos, end - pos);
                }
                pos = end;
                r.mode = kNone;
                r.prefixed = false;
                r.expect = Expect::After;
                break;
            }
            case Expect::After:
                if (c == ',') {
                    ++pos;
                    r.expect = top.object ? Expect::Name : Expect::Value;
                    break;
                }
                if (c == (top.object ? '}' : ']')) goto close;
                return false;
            case Expect::Done:
                break;
        }
        continue;
    close: {
        Frame& closing = r.frames.back();
        if (r.roots && r.frames.size() == 1) {
            ++pos;
            r.frames.pop_back();
            r.expect = Expect::Done;
            f.special = special_of("end", py::Ref::borrow(closing.wrote ? Py_True : Py_False));
            return true;
        }
        if (!closing.forms.empty() && !closing.forms_told) {
            closing.forms_told = true;
            py::Ref names = py::check(PyList_New(0));
            for (const py::Ref& name : closing.forms) py::check(PyList_Append(names.get(), name.get()));
            py::Ref depth = py::check(PyLong_FromSize_t(closing.depth));
            f.special = special_of("forms", open_path(r, 0), std::move(names), std::move(depth));
            return true;
        }
        ++pos;
        if (!closing.quiet) {
            if (closing.wrote) line(r, closing.depth);
            r.out.push_back(closing.object ? '}' : ']');
        }
        if (closing.pushed) pop_name(r);
        r.frames.pop_back();
        r.expect = r.frames.empty() ? Expect::Done : Expect::After;
    }
    }
}

Rewriter* rewriter_of(PyObject* capsule) { return py::capsule_object<Rewriter>(capsule, kCapsule); }

class Feeding : public py::InUse {
public:
    explicit Feeding(Rewriter* r) : InUse(&r->busy, "JSON rewriter is in use by another thread") {}
};

}  // namespace

PyObject* json_rewriter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_rewriter", 1, "indent", "roots", "quiet");
        auto a = sig.match(args, nargs, kwnames);
        auto r = std::make_unique<Rewriter>();
        PyObject* indent = a.get(0);
        if (indent == Py_None) {
            r->indent = -1;
        } else {
            std::int64_t value = py::to_i64(indent);
            if (value < 0 || value > 1024) py::raise(PyExc_ValueError, "indent out of range");
            r->indent = static_cast<int>(value);
        }
        r->roots = a.bool_or(1, false);
        r->quiet = a.bool_or(2, false);
        return py::new_capsule(std::move(r), kCapsule);
    });
}

PyObject* json_rewrite_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_rewrite_scan", 2, "rewriter", "data", "final", "mode");
        auto a = sig.match(args, nargs, kwnames);
        Rewriter* r = rewriter_of(a.get(0));
        PyObject* data = a.get(1);
        if (!PyBytes_Check(data)) py::raise(PyExc_TypeError, "data must be bytes");
        const bool final = a.bool_or(2, false);
        Feeding feeding(r);
        if (r->unsettled) return py::none();
        if (r->mode_due) {
            if (!a.given(3)) py::raise(PyExc_ValueError, "a root member's mode is due");
            std::int64_t mode = py::to_i64(a.get(3));
            if (mode < kCopy || mode > kSkip) py::raise(PyExc_ValueError, "mode must be 0, 1 or 2");
            r->mode = static_cast<int>(mode);
            r->mode_due = false;
        }
        r->buf.append(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
        Found found;
        bool settled;
        {
            py::GcPause pause;
            settled = rewrite(*r, found, final);
        }
        r->buf.erase(0, r->pos);
        r->pos = 0;
        if (!settled) {
            r->unsettled = true;
            r->buf.clear();
            r->out.clear();
            r->arena.clear();
            r->leaves.clear();
            return py::none();
        }
        py::Ref special = found.special ? std::move(found.special) : py::none();
        py::Ref answer = py::check(PyTuple_New(4));
        PyTuple_SET_ITEM(answer.get(), 0, found.paths.release());
        PyTuple_SET_ITEM(answer.get(), 1, found.dotted.release());
        PyTuple_SET_ITEM(answer.get(), 2, py::check(PyLong_FromSize_t(found.dotted_bytes)).release());
        PyTuple_SET_ITEM(answer.get(), 3, special.release());
        return answer;
    });
}

PyObject* json_rewrite_join(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_rewrite_join", 2, "rewriter", "texts");
        auto a = sig.match(args, nargs, kwnames);
        Rewriter* r = rewriter_of(a.get(0));
        PyObject* texts = a.get(1);
        Feeding feeding(r);
        if (!PyList_CheckExact(texts)) py::raise(PyExc_TypeError, "texts must be a list");
        if (static_cast<std::size_t>(PyList_GET_SIZE(texts)) != r->leaves.size())
            py::raise(PyExc_ValueError, "texts must be one per leaf");
        std::string joined;
        joined.reserve(r->out.size() + r->arena.size() + r->arena.size() / 4);
        std::size_t at = 0;
        for (std::size_t k = 0; k < r->leaves.size(); ++k) {
            const Leaf& leaf = r->leaves[k];
            joined.append(r->out, at, leaf.out_at - at);
            at = leaf.out_at;
            PyObject* text = PyList_GET_ITEM(texts, static_cast<Py_ssize_t>(k));
            if (text == Py_None) {
                joined.append(r->arena, leaf.raw_at, leaf.raw_size);
                continue;
            }
            if (!PyUnicode_CheckExact(text)) py::raise(PyExc_TypeError, "a text must be str or None");
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(text, &size);
            if (!utf8) throw py::Pending{};
            append_encoded(joined, std::string_view(utf8, static_cast<std::size_t>(size)));
        }
        joined.append(r->out, at, std::string::npos);
        r->out.clear();
        r->arena.clear();
        r->leaves.clear();
        return py::check(PyBytes_FromStringAndSize(joined.data(), static_cast<Py_ssize_t>(joined.size())));
    });
}

}  // namespace movra::entry
