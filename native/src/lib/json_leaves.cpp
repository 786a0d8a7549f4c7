// Streaming scanner of the string leaves of a JSON key file.
//
// The host feeds the bytes of a file in chunks; each feed hands back the
// leaves it completed, as (key path, text) pairs in file order: every member
// with a string value in the root object and in the objects below it through
// object members (arrays and what they hold are checked and skipped). Only one
// chunk and the path of open objects are held. A keyed scanner hands back
// (dotted key, key path, text) triples instead, with a flag per feed telling
// whether a name or text of them holds a lone surrogate (from an escape); with
// json_paths each triple also carries the key path as `json.dumps` writes a list
// of its names with ensure_ascii=False. A keys scanner hands back only the
// dotted keys, with a flag per feed telling whether a name of them holds a lone
// surrogate; texts are checked but not kept. With texts, it hands back the dotted
// keys and the texts as two lists, the flag telling of names and texts; with
// json_paths as well, also the json paths as a third list and, for the leaves
// whose own name holds "_", (index, key path) pairs as a fourth. A
// members scanner hands back (name, whether the value is an object) for each
// member of the root object instead, and no leaves.
//
// The scanner settles strict UTF-8 JSON only: ASCII white space, no more than
// kMaxDepth containers open, strings no longer than kMaxStringBytes. Anything
// else (malformed input of any kind among it) makes it stop and answer None
// from then on; the host then reads the file with its own walk, which gives the
// same leaves and the errors. Tokenizing runs without the interpreter lock.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "lib/entry_points.hpp"
#include "lib/json_tokens.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

using namespace json_tokens;

constexpr const char* kCapsule = "movra.json_leaf_scanner";

enum class Expect : std::uint8_t {
    NameOrClose,   // just after "{"
    Name,          // after "," in an object
    Colon,         // after a member name
    Value,         // after ":" or "," in an array
    ValueOrClose,  // just after "["
    After,         // after a value: "," or the closing bracket
    Done,          // past the root's "}"
};

struct Frame {
    bool object;
    bool walked;  // an object on the path of the leaves (no array above it)
};

// What the tokenizer found, replayed into host objects under the lock.
struct Event {
    enum Kind : std::uint8_t { Push, Pop, Leaf, Member } kind;
    std::uint8_t name_flags;
    std::uint8_t text_flags;
    std::size_t name_at, name_size, text_at, text_size;  // into Scanner::arena
};

struct Scanner {
    std::string buf;
    std::size_t pos = 0;
    bool marked = false;  // a leading byte-order mark looked for
    bool started = false;
    bool unsettled = false;
    Expect expect = Expect::NameOrClose;
    std::vector<Frame> frames;
    std::string name;  // the member name whose value is due, in a walked object
    std::uint8_t name_flags = 0;
    std::vector<Event> events;
    std::string arena;
    bool keyed = false;
    bool json_paths = false;
    bool members = false;
    bool keys = false;
    bool texts = false;
    std::vector<py::Ref> path;  // the names of the walked objects open below the root
    std::string dotted;         // their names joined by ".", each followed by one
    std::vector<std::size_t> dotted_sizes;
    std::vector<std::uint8_t> path_flags;
    std::string encoded;  // the json path of the open objects: "[" and "<name>, " each
    std::vector<std::size_t> encoded_sizes;
    std::atomic<bool> busy{false};
};

void add_event(Scanner& s, Event::Kind kind, std::size_t name_at, std::size_t text_at,
               std::uint8_t text_flags) {
    Event e{};
    e.kind = kind;
    e.name_flags = s.name_flags;
    e.name_at = name_at;
    e.name_size = text_at - name_at;
    e.text_at = text_at;
    e.text_size = s.arena.size() - text_at;
    e.text_flags = text_flags;
    s.events.push_back(e);
}

// Tokenizes what the buffer holds; no host object is touched.
void scan(Scanner& s, bool final) {
    std::string& buf = s.buf;
    std::size_t& pos = s.pos;
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data());
    const std::size_t n = buf.size();
    if (!s.marked) {
        if (n < 3 && !final) return;
        if (n >= 3 && std::memcmp(buf.data(), "\xEF\xBB\xBF", 3) == 0) pos = 3;
        s.marked = true;
    }
    if (!s.started) {
        while (pos < n && is_space(p[pos])) ++pos;
        if (pos >= n) {
            if (final) s.unsettled = true;
            return;
        }
        if (p[pos] != '{') {
            s.unsettled = true;
            return;
        }
        ++pos;
        s.started = true;
        s.frames.push_back(Frame{true, !s.members});
        s.expect = Expect::NameOrClose;
    }
    while (!s.unsettled) {
        while (pos < n && is_space(p[pos])) ++pos;
        if (pos >= n) {
            if (final && s.expect != Expect::Done) s.unsettled = true;
            return;
        }
        unsigned char c = p[pos];
        if (s.expect == Expect::Done) {
            s.unsettled = true;  // something after the root object
            return;
        }
        Frame& top = s.frames.back();
        switch (s.expect) {
            case Expect::NameOrClose:
            case Expect::Name: {
                if (c == '}' && s.expect == Expect::NameOrClose) goto close;
                if (c != '"') {
                    s.unsettled = true;
                    return;
                }
                std::string& name = s.name;
                name.clear();
                std::size_t end = 0;
                Step r = decode_string(buf, pos, final, name, s.name_flags, end);
                if (r == Step::More) return;
                if (r == Step::Unsettled) {
                    s.unsettled = true;
                    return;
                }
                pos = end;
                s.expect = Expect::Colon;
                break;
            }
            case Expect::Colon:
                if (c != ':') {
                    s.unsettled = true;
                    return;
                }
                ++pos;
                s.expect = Expect::Value;
                break;
            case Expect::ValueOrClose:
            case Expect::Value: {
                if (c == ']' && s.expect == Expect::ValueOrClose) goto close;
                bool member = top.object && top.walked;
                // A member of the root, for a members scanner, once its value is taken.
                auto root_member = [&s, c]() {
                    if (!s.members || s.frames.size() != 1) return;
                    std::size_t at = s.arena.size();
                    s.arena += s.name;
                    add_event(s, Event::Member, at, s.arena.size(), c == '{' ? 1 : 0);
                };
                if (c == '{' || c == '[') {
                    if (s.frames.size() >= kMaxDepth) {
                        s.unsettled = true;
                        return;
                    }
                    bool object = c == '{';
                    root_member();
                    if (member && object) {
                        std::size_t at = s.arena.size();
                        s.arena += s.name;
                        add_event(s, Event::Push, at, s.arena.size(), 0);
                    }
                    s.frames.push_back(Frame{object, member && object});
                    s.expect = object ? Expect::NameOrClose : Expect::ValueOrClose;
                    ++pos;
                    break;
                }
                std::size_t end = 0;
                Step r;
                if (c == '"') {
                    std::size_t name_at = s.arena.size();
                    if (member) s.arena += s.name;
                    std::size_t text_at = s.arena.size();
                    std::uint8_t text_flags = 0;
                    r = decode_string(buf, pos, final, s.arena, text_flags, end);
                    if (r == Step::Ok && member) {
                        if (s.keys && !s.texts) s.arena.resize(text_at);
                        add_event(s, Event::Leaf, name_at, text_at, text_flags);
                    } else {
                        s.arena.resize(name_at);
                    }
                } else {
                    r = skip_primitive(buf, pos, final, end);
                }
                if (r == Step::More) return;
                if (r == Step::Unsettled) {
                    s.unsettled = true;
                    return;
                }
                pos = end;
                root_member();
                s.expect = Expect::After;
                break;
            }
            case Expect::After:
                if (c == ',') {
                    ++pos;
                    s.expect = top.object ? Expect::Name : Expect::Value;
                    break;
                }
                if (c == (top.object ? '}' : ']')) goto close;
                s.unsettled = true;
                return;
            case Expect::Done:
                break;
        }
        continue;
    close:
        ++pos;
        if (s.frames.back().walked && s.frames.size() > 1) {
            s.name_flags = 0;
            add_event(s, Event::Pop, s.arena.size(), s.arena.size(), 0);
        }
        s.frames.pop_back();
        s.expect = s.frames.empty() ? Expect::Done : Expect::After;
    }
}

// A tuple of the names of the open objects, with `extra` places left after them.
py::Ref open_path(const Scanner& s, std::size_t extra) {
    const std::size_t depth = s.path.size();
    py::Ref key = py::check(PyTuple_New(static_cast<Py_ssize_t>(depth + extra)));
    for (std::size_t k = 0; k < depth; ++k) {
        PyObject* part = s.path[k].get();
        Py_INCREF(part);
        PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(k), part);
    }
    return key;
}

// The key path of a leaf event.
py::Ref key_path(const Scanner& s, const Event& e) {
    py::Ref key = open_path(s, 1);
    PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(s.path.size()),
                     new_string(s.arena, e.name_at, e.name_size, e.name_flags).release());
    return key;
}

// The leaves of the events: a list of (key path, text), or of (dotted key, key
// path, text) for a keyed scanner, or of dotted keys for a keys scanner (and a
// list of their texts, with texts), with whether a surrogate came among them.
py::Ref replay(Scanner& s) {
    py::GcPause pause;
    py::Ref leaves = py::check(PyList_New(0));
    py::Ref texts, paths, forms;
    if (s.texts) texts = py::check(PyList_New(0));
    if (s.keys && s.json_paths) {
        paths = py::check(PyList_New(0));
        forms = py::check(PyList_New(0));
    }
    const std::string& arena = s.arena;
    bool surrogate = false;
    if (s.encoded.empty()) s.encoded.push_back('[');
    for (const Event& e : s.events) {
        if (e.kind == Event::Push) {
            if (!s.keys || s.json_paths) s.path.push_back(new_string(arena, e.name_at, e.name_size, e.name_flags));
            if (s.keyed || s.keys) {
                s.dotted_sizes.push_back(s.dotted.size());
                s.dotted.append(arena, e.name_at, e.name_size);
                s.dotted.push_back('.');
                s.path_flags.push_back(e.name_flags);
                if (s.json_paths) {
                    s.encoded_sizes.push_back(s.encoded.size());
                    append_encoded(s.encoded, std::string_view(arena).substr(e.name_at, e.name_size));
                    s.encoded += ", ";
                }
            }
            continue;
        }
        if (e.kind == Event::Member) {
            py::Ref member = py::check(PyTuple_New(2));
            PyTuple_SET_ITEM(member.get(), 0,
                             new_string(arena, e.name_at, e.name_size, e.name_flags).release());
            PyTuple_SET_ITEM(member.get(), 1, py::Ref::borrow(e.text_flags ? Py_True : Py_False).release());
            py::check(PyList_Append(leaves.get(), member.get()));
            continue;
        }
        if (e.kind == Event::Pop) {
            if (!s.keys || s.json_paths) s.path.pop_back();
            if (s.keyed || s.keys) {
                s.dotted.resize(s.dotted_sizes.back());
                s.dotted_sizes.pop_back();
                s.path_flags.pop_back();
                if (s.json_paths) {
                    s.encoded.resize(s.encoded_sizes.back());
                    s.encoded_sizes.pop_back();
                }
            }
            continue;
        }
        if (s.keys) {
            std::uint8_t flags = e.name_flags;
            for (std::uint8_t f : s.path_flags) flags |= f;
            if (s.texts) {
                surrogate = surrogate || (e.text_flags & kSurrogate);
                py::Ref text = new_string(arena, e.text_at, e.text_size, e.text_flags);
                py::check(PyList_Append(texts.get(), text.get()));
            }
            surrogate = surrogate || (flags & kSurrogate);
            std::size_t prefix = s.dotted.size();
            s.dotted.append(arena, e.name_at, e.name_size);
            py::Ref dotted = new_string(s.dotted, 0, s.dotted.size(), flags);
            s.dotted.resize(prefix);
            if (s.json_paths) {
                std::string_view name = std::string_view(arena).substr(e.name_at, e.name_size);
                if (name.find('_') != std::string_view::npos) {
                    py::Ref at = py::check(PyLong_FromSsize_t(PyList_GET_SIZE(leaves.get())));
                    py::Ref form = py::check(PyTuple_New(2));
                    PyTuple_SET_ITEM(form.get(), 0, at.release());
                    PyTuple_SET_ITEM(form.get(), 1, key_path(s, e).release());
                    py::check(PyList_Append(forms.get(), form.get()));
                }
                prefix = s.encoded.size();
                append_encoded(s.encoded, name);
                s.encoded.push_back(']');
                py::Ref encoded = new_string(s.encoded, 0, s.encoded.size(), flags);
                s.encoded.resize(prefix);
                py::check(PyList_Append(paths.get(), encoded.get()));
            }
            py::check(PyList_Append(leaves.get(), dotted.get()));
            continue;
        }
        const std::size_t depth = s.path.size();
        py::Ref key = open_path(s, 1);
        py::Ref name = new_string(arena, e.name_at, e.name_size, e.name_flags);
        py::Ref text = new_string(arena, e.text_at, e.text_size, e.text_flags);
        py::Ref leaf;
        if (s.keyed) {
            std::uint8_t flags = e.name_flags;
            for (std::uint8_t f : s.path_flags) flags |= f;
            surrogate = surrogate || ((flags | e.text_flags) & kSurrogate);
            py::Ref dotted;
            if (depth == 0) {
                dotted = name.dup();
            } else {
                std::size_t prefix = s.dotted.size();
                s.dotted.append(arena, e.name_at, e.name_size);
                dotted = new_string(s.dotted, 0, s.dotted.size(), flags);
                s.dotted.resize(prefix);
            }
            PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(depth), name.release());
            leaf = py::check(PyTuple_New(s.json_paths ? 4 : 3));
            PyTuple_SET_ITEM(leaf.get(), 0, dotted.release());
            PyTuple_SET_ITEM(leaf.get(), 1, key.release());
            PyTuple_SET_ITEM(leaf.get(), 2, text.release());
            if (s.json_paths) {
                std::size_t prefix = s.encoded.size();
                append_encoded(s.encoded, std::string_view(arena).substr(e.name_at, e.name_size));
                s.encoded.push_back(']');
                PyTuple_SET_ITEM(leaf.get(), 3,
                                 new_string(s.encoded, 0, s.encoded.size(), flags).release());
                s.encoded.resize(prefix);
            }
        } else {
            PyTuple_SET_ITEM(key.get(), static_cast<Py_ssize_t>(depth), name.release());
            leaf = py::check(PyTuple_New(2));
            PyTuple_SET_ITEM(leaf.get(), 0, key.release());
            PyTuple_SET_ITEM(leaf.get(), 1, text.release());
        }
        py::check(PyList_Append(leaves.get(), leaf.get()));
    }
    if (!s.keyed && !s.keys) return leaves;  // and the members
    if (paths) {
        py::Ref answer = py::check(PyTuple_New(5));
        PyTuple_SET_ITEM(answer.get(), 0, leaves.release());
        PyTuple_SET_ITEM(answer.get(), 1, texts.release());
        PyTuple_SET_ITEM(answer.get(), 2, paths.release());
        PyTuple_SET_ITEM(answer.get(), 3, forms.release());
        PyTuple_SET_ITEM(answer.get(), 4, py::Ref::borrow(surrogate ? Py_True : Py_False).release());
        return answer;
    }
    if (s.texts) {
        py::Ref triple = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(triple.get(), 0, leaves.release());
        PyTuple_SET_ITEM(triple.get(), 1, texts.release());
        PyTuple_SET_ITEM(triple.get(), 2, py::Ref::borrow(surrogate ? Py_True : Py_False).release());
        return triple;
    }
    py::Ref pair = py::check(PyTuple_New(2));
    PyTuple_SET_ITEM(pair.get(), 0, leaves.release());
    PyTuple_SET_ITEM(pair.get(), 1, py::Ref::borrow(surrogate ? Py_True : Py_False).release());
    return pair;
}

Scanner* scanner_of(PyObject* capsule) { return py::capsule_object<Scanner>(capsule, kCapsule); }

// Marks a scanner as fed for a scope; a second thread feeding it is refused.
class Feeding : public py::InUse {
public:
    explicit Feeding(Scanner* s) : InUse(&s->busy, "JSON leaf scanner is in use by another thread") {}
};

}  // namespace

PyObject* json_leaf_scanner(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("json_leaf_scanner", 0, "keyed", "members", "json_paths", "keys", "texts");
        auto a = sig.match(args, nargs, kwnames);
        auto s = std::make_unique<Scanner>();
        s->keyed = a.bool_or(0, false);
        s->members = a.bool_or(1, false);
        s->json_paths = a.bool_or(2, false);
        s->keys = a.bool_or(3, false);
        s->texts = a.bool_or(4, false);
        if (s->texts && !s->keys) py::raise(PyExc_ValueError, "texts needs a keys scanner");
        if (s->keys && (s->keyed || s->members || (s->json_paths && !s->texts)))
            py::raise(PyExc_ValueError, "a keys scanner is neither keyed nor of members");
        if (s->keyed && s->members) py::raise(PyExc_ValueError, "a scanner is keyed or of members, not both");
        if (s->json_paths && !s->keyed && !s->keys)
            py::raise(PyExc_ValueError, "json_paths needs a keyed scanner or one of texts");
        return py::new_capsule(std::move(s), kCapsule);
    });
}

PyObject* json_leaf_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_leaf_scan", 2, "scanner", "data", "final");
        auto a = sig.match(args, nargs, kwnames);
        Scanner* s = scanner_of(a.get(0));
        PyObject* data = a.get(1);
        if (!PyBytes_Check(data)) py::raise(PyExc_TypeError, "data must be bytes");
        bool final = a.bool_or(2, false);
        Feeding feeding(s);
        if (s->unsettled) return py::none();
        s->events.clear();
        s->arena.clear();
        {
            py::Unlocked nogil;
            s->buf.append(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
            scan(*s, final);
            s->buf.erase(0, s->pos);
            s->pos = 0;
        }
        if (s->unsettled) {
            s->events.clear();
            s->arena.clear();
            s->buf.clear();
            return py::none();
        }
        return replay(*s);
    });
}

}  // namespace movra::entry
