/*
 * Turns host unit objects into native records, the reverse of the builders in host_build.hpp. The
 * two unit extractors at the end walk a unit field by field, handing nested objects to smaller
 * extractors, which fetch through attr() and convert with text_of(), int_of() or the dict and
 * sequence walkers. attr() tries the record's slot first and falls back to an ordinary attribute
 * lookup. Interned names, class slots and shared defaults live in function statics for the whole
 * process, so calls need the interpreter lock. A failure leaves a host exception set and throws
 * py::Pending, which abandons the partly filled record.
 */
#include "lib/host_read.hpp"

#include <array>

#include "common/names.hpp"
#include "lib/host_build.hpp"
#include "records/records_api.hpp"

namespace movra {

namespace {

using py::Ref;

// Attribute names, interned once per process so that every lookup hits the
// type attribute cache instead of hashing a fresh string.
#define MOVRA_HOST_ATTRS(X)                                                                     \
    X(source) X(target) X(targets) X(plural) X(tags) X(meta) X(status) X(comments)               \
    X(previous_context) X(next_context) X(extensions) X(text) X(usage_count) X(last_used)       \
    X(first_used) X(created) X(updated) X(max_length) X(min_length) X(system) X(project)        \
    X(creator_id) X(context) X(timestamp) X(origin) X(context_key) X(unit_id) X(category)       \
    X(variant) X(count) X(id) X(type) X(attributes) X(attribute_data) X(position) X(order)      \
    X(pair_id) X(original_name) X(original_text) X(source_tag_map) X(target_tag_map)           \
    X(source_parts) X(target_parts) X(tag_map) X(parts) X(value) X(ref) X(data)

// Each enumerator is an index into the attribute texts, the interned names and a class's slot
// array. All of them expand the same list, so a name added there lines up everywhere: A::target is
// 1 and kAttrText[1] is "target".
enum class A : std::size_t {
#define MOVRA_ENUM(n) n,
    MOVRA_HOST_ATTRS(MOVRA_ENUM)
#undef MOVRA_ENUM
    count_
};

// count_ comes after the last name, so its value is the number of names and sizes this array, the
// interned table and ClassSlots::slot.
constexpr std::array<const char*, static_cast<std::size_t>(A::count_)> kAttrText = {
#define MOVRA_TEXT(n) #n,
    MOVRA_HOST_ATTRS(MOVRA_TEXT)
#undef MOVRA_TEXT
};

// Returns a borrowed string that the table keeps for good. The table is filled whole on the first
// call.
PyObject* attr_name(A a) {
    static std::array<PyObject*, kAttrText.size()> table{};
    static bool ready = false;
    if (!ready) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            // Entries made before a failed attempt are kept, so a retry resumes at the first
            // missing name and does not leak a reference.
            if (table[i]) continue;
            table[i] = PyUnicode_InternFromString(kAttrText[i]);
            if (!table[i]) throw py::Pending{};
        }
        // Set only after the whole loop succeeded; set earlier, a failed interning would leave
        // NULL entries to be handed out later.
        ready = true;
    }
    return table[static_cast<std::size_t>(a)];
}

// The same name as plain C text, used as the label in error messages without touching the host.
const char* attr_text(A a) { return kAttrText[static_cast<std::size_t>(a)]; }

// The field slots of the record classes met so far, each class held so that
// its address is not reused; a name's slot is looked up on first use.
constexpr std::int16_t kSlotUnknown = -2;
// Classes beyond this many still work: class_slots() reports the cache as full and field_or_null()
// asks the record api by name on each read.
constexpr std::size_t kCachedClasses = 16;

// One cached record class. A slot entry is kSlotUnknown until asked for, then either the field's
// index or a negative number for a name the class lacks.
struct ClassSlots {
    PyTypeObject* type = nullptr;
    std::array<std::int16_t, kAttrText.size()> slot{};
};

// Nothing for a class that is no record class, or when the cache is full
// (`*full` is then set).
ClassSlots* class_slots(PyTypeObject* type, const records::Api* api, A name, bool* full) {
    static std::array<ClassSlots, kCachedClasses> cache{};
    static std::size_t used = 0;
    for (std::size_t i = 0; i < used; ++i) {
        if (cache[i].type == type) return &cache[i];
    }
    // Only tells whether the type is a record class; the slot itself is looked up again by
    // field_or_null(). Other types are not remembered, so they take this question on every read.
    if (api->field_slot(type, attr_name(name)) == -2) return nullptr;
    if (used == cache.size()) {
        *full = true;
        return nullptr;
    }
    // Entries are added but never removed or moved, so the returned pointer stays good for the
    // life of the process.
    ClassSlots& c = cache[used++];
    c.type = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    c.slot.fill(kSlotUnknown);
    return &c;
}

// Per thread, so a ReadOnlyUnits guard in one thread does not change how another reads its units.
thread_local bool t_read_only = false;

// What a lazy default not made yet reads as while units are read only: one
// shared empty container, or one record of defaults; NULL for a field not listed.
PyObject* read_only_default(A name) {
    // These objects are shared by every record read in this mode, so whoever receives one must
    // only read it. A static whose initializer throws stays uninitialized, and the next call tries
    // again.
    switch (name) {
        case A::targets:
        case A::extensions:
        case A::attributes:
        case A::source_tag_map:
        case A::target_tag_map:
        case A::tag_map: {
            static PyObject* empty = py::check(PyDict_New()).release();
            return empty;
        }
        case A::comments:
        case A::source_parts:
        case A::target_parts:
        case A::parts: {
            static PyObject* empty = py::check(PyTuple_New(0)).release();
            return empty;
        }
        // Meta is built by calling the host class without arguments, so its defaults come from the
        // host definition and are not repeated here.
        case A::meta: {
            static PyObject* meta = [] {
                Ref module = py::check(PyImport_ImportModule("movra.data.structure"));
                Ref cls = py::check(PyObject_GetAttrString(module.get(), "Meta"));
                return py::check(PyObject_CallNoArgs(cls.get())).release();
            }();
            return meta;
        }
        default:
            return nullptr;
    }
}

// A record's field is read from its slot, anything else as an attribute.
PyObject* field_or_null(PyObject* obj, A name) {
    const records::Api* api = record_api();
    if (!api) return nullptr;
    bool full = false;
    ClassSlots* c = class_slots(Py_TYPE(obj), api, name, &full);
    if (!c) return full ? api->read_field(obj, attr_name(name)) : nullptr;
    std::int16_t& slot = c->slot[static_cast<std::size_t>(name)];
    if (slot == kSlotUnknown) {
        // Looked up once per class and name. A negative answer is stored too, so asking a CodePart
        // for "value" again goes straight to the fallback.
        slot = static_cast<std::int16_t>(api->field_slot(Py_TYPE(obj), attr_name(name)));
    }
    if (slot < 0) return nullptr;
    PyObject* v = records::record_slots(obj)[slot];
    if (v == api->unset || (v && Py_TYPE(v) == api->copy_of_type)) {
        if (t_read_only) {
            // Read as it stands: the dict a copy would be made of, or a shared default.
            if (v != api->unset) {
                PyObject* held = api->read_copy(v);
                if (!held) throw py::Pending{};
                return held;
            }
            // A field without a shared default falls through to read_field() below, even in
            // read-only mode.
            if (PyObject* empty = read_only_default(name)) return Py_NewRef(empty);
        }
        // Lets the record mechanism produce the field. NULL with no exception set means absent, so
        // the caller falls back; NULL with one set is thrown here, before another lookup runs on
        // top of it.
        PyObject* made = api->read_field(obj, attr_name(name));
        if (!made && PyErr_Occurred()) throw py::Pending{};
        return made;
    }
    if (!v) return nullptr;
    // Done before the stored object is handed out, and left out in read-only mode, where callers
    // promise not to change what they get.
    if (!t_read_only) api->escape(obj, v);
    return Py_NewRef(v);
}

// Returns an owned reference or throws; a missing attribute surfaces as the host's AttributeError.
Ref attr(PyObject* obj, A name) {
    if (PyObject* v = field_or_null(obj, name)) return Ref::steal(v);
    return py::check(PyObject_GetAttr(obj, attr_name(name)));
}

// As the builtin hasattr: only AttributeError means absent.
bool has_attr(PyObject* obj, A name) {
    if (PyObject* field = field_or_null(obj, name)) {
        Py_DECREF(field);
        return true;
    }
    PyObject* v = nullptr;
    int found = _PyObject_LookupAttr(obj, attr_name(name), &v);
    if (found < 0) throw py::Pending{};
    Py_XDECREF(v);
    return found == 1;
}

// An exact str is converted directly. When that conversion declines, or for any other object,
// py::to_text() decides; the partly filled buffer is dropped, so nothing of it leaks into the
// result.
std::string text_of(PyObject* v) {
    if (PyUnicode_CheckExact(v)) {
        std::string out;
        if (py::append_utf8_of(out, v)) return out;
    }
    return py::to_text(v);
}

// For an exact int, -1 is both a valid value and the error return, so the exception state tells
// them apart. An int past 64 bits throws the host's OverflowError. Other types, bool among them,
// go through py::to_i64().
std::int64_t int_of(PyObject* v) {
    if (PyLong_CheckExact(v)) {
        long long n = PyLong_AsLongLong(v);
        if (n == -1 && PyErr_Occurred()) throw py::Pending{};
        return static_cast<std::int64_t>(n);
    }
    return py::to_i64(v);
}

std::string read_text(PyObject* obj, A name) {
    Ref v = attr(obj, name);
    return text_of(v.get());
}

// Only None gives nullopt; an empty string stays a present, empty text.
std::optional<std::string> read_opt_text(PyObject* obj, A name) {
    Ref v = attr(obj, name);
    if (v.get() == Py_None) return std::nullopt;
    return text_of(v.get());
}

std::int64_t read_int(PyObject* obj, A name) {
    Ref v = attr(obj, name);
    return int_of(v.get());
}

std::optional<std::int64_t> read_opt_int(PyObject* obj, A name) {
    Ref v = attr(obj, name);
    if (v.get() == Py_None) return std::nullopt;
    return int_of(v.get());
}

// Accepts dict subclasses as well, and sets ValueError with the field's label before throwing.
void require_dict(PyObject* value, const char* label) {
    if (!PyDict_Check(value)) {
        PyErr_Format(PyExc_ValueError, "%s must be a dict", label);
        throw py::Pending{};
    }
}

// Walks a dict in its own order; the items are held while `fn` runs (it may
// run host code), and a change of size stops the walk.
template <class F>
void for_each_item(PyObject* dict, F&& fn) {
    Py_ssize_t size = PyDict_GET_SIZE(dict);
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        Ref k = Ref::borrow(key);
        Ref v = Ref::borrow(value);
        fn(k.get(), v.get());
        // Checked after every call of fn, since PyDict_Next() may skip or repeat entries once the
        // dict has been resized. Replacing the value of an existing key keeps the size and passes.
        if (PyDict_GET_SIZE(dict) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
}

// Any iterable; an exact list or tuple is walked by index as its iterator
// would walk it (the length is read again before every step).
template <class F>
void for_each_element(PyObject* iterable, F&& fn) {
    if (PyList_CheckExact(iterable)) {
        // Because the length is read again, items appended by fn are visited too, and a list that
        // shrinks ends the walk early instead of reading past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            fn(item.get());
        }
        return;
    }
    if (PyTuple_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyTuple_GET_ITEM(iterable, i));
            fn(item.get());
        }
        return;
    }
    Ref it = py::check(PyObject_GetIter(iterable));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        // PyIter_Next() returns NULL both at the end and on failure; only the exception state
        // separates the two.
        if (!item) {
            if (PyErr_Occurred()) throw py::Pending{};
            return;
        }
        fn(item.get());
    }
}

// A hint for reserving: the length of an exact list or tuple, else 0.
std::size_t known_length(PyObject* iterable) {
    if (PyList_CheckExact(iterable)) return static_cast<std::size_t>(PyList_GET_SIZE(iterable));
    if (PyTuple_CheckExact(iterable)) return static_cast<std::size_t>(PyTuple_GET_SIZE(iterable));
    return 0;
}

// The view points into the attribute's string, so v has to stay alive until the word is parsed and
// copied into the message. kNoName is the parser's answer for an unknown word and becomes a
// ValueError, never a stored code.
std::uint8_t read_word(PyObject* obj, A name, std::uint8_t (*parse)(std::string_view),
                       const char* label) {
    Ref v = attr(obj, name);
    std::string_view word = py::text_view(v.get());
    std::uint8_t code = parse(word);
    if (code == kNoName) {
        std::string msg = std::string("invalid ") + label + ": " + std::string(word);
        py::raise(PyExc_ValueError, msg);
    }
    return code;
}

std::uint8_t parse_status(std::string_view w) { return parse_status_name(w); }
std::uint8_t parse_tie(std::string_view w) { return parse_tag_type(w); }

StringPairs read_string_dict(PyObject* obj, A name) {
    Ref v = attr(obj, name);
    return extract_string_dict(v.get(), attr_text(name));
}

// Reads the usage count first, because it decides whether an extra pair is needed after the
// extensions are read.
MetaRecord extract_meta(PyObject* meta) {
    MetaRecord m;
    // A usage count past 64 bits rides in the extensions as its decimal text
    // (kUsageCountWideKey); building the host unit turns it back into the count.
    std::optional<std::string> wide;
    {
        Ref count = attr(meta, A::usage_count);
        // Stays 0 when the count fits in 64 bits, otherwise becomes 1 or -1 with no exception set.
        // For 9223372036854775808 (2 to the 63rd) it is 1, so the decimal text goes to `wide` and
        // m.usage_count keeps its default.
        int overflow = 0;
        if (PyLong_CheckExact(count.get()) &&
            (PyLong_AsLongLongAndOverflow(count.get(), &overflow), overflow != 0)) {
            Ref decimal = Ref::steal(PyObject_Str(count.get()));
            if (!decimal) throw py::Pending{};
            wide = text_of(decimal.get());
        } else if (count.get() != Py_None) {
            if (PyErr_Occurred()) throw py::Pending{};
            m.usage_count = int_of(count.get());
        }
    }
    m.last_used = read_opt_text(meta, A::last_used);
    m.first_used = read_opt_text(meta, A::first_used);
    m.created = read_opt_text(meta, A::created);
    m.updated = read_opt_text(meta, A::updated);
    m.max_length = read_opt_int(meta, A::max_length);
    m.min_length = read_opt_int(meta, A::min_length);
    m.extensions = read_string_dict(meta, A::extensions);
    // Added last, since the assignment above replaces the whole list and would discard a pair
    // added earlier.
    if (wide) m.extensions.emplace_back(std::string(kUsageCountWideKey), std::move(*wide));
    return m;
}

OriginRecord extract_origin(PyObject* origin) {
    OriginRecord o;
    o.system = read_opt_text(origin, A::system);
    o.project = read_opt_text(origin, A::project);
    o.creator_id = read_opt_text(origin, A::creator_id);
    o.extensions = read_string_dict(origin, A::extensions);
    return o;
}

// Accepts any iterable of comment-like objects and keeps their order. An origin of None leaves the
// record's origin as constructed.
std::vector<CommentRecord> extract_comments(PyObject* comments) {
    std::vector<CommentRecord> out;
    out.reserve(known_length(comments));
    for_each_element(comments, [&](PyObject* c) {
        CommentRecord r;
        r.context = read_text(c, A::context);
        r.timestamp = read_opt_text(c, A::timestamp);
        Ref origin = attr(c, A::origin);
        if (origin.get() != Py_None) r.origin = extract_origin(origin.get());
        r.context_key = read_opt_text(c, A::context_key);
        r.extensions = read_string_dict(c, A::extensions);
        out.push_back(std::move(r));
    });
    return out;
}

ContextRecord extract_adjacent_context(PyObject* ctx) {
    ContextRecord r;
    r.unit_id = read_opt_text(ctx, A::unit_id);
    r.source = read_opt_text(ctx, A::source);
    r.target = read_opt_text(ctx, A::target);
    r.extensions = read_string_dict(ctx, A::extensions);
    return r;
}

// A category of None leaves the record's default code; any other word must be a known category or
// the extraction fails. `word` views the text held by `category`, which therefore lives to the end
// of the function.
PluralRecord extract_plural(PyObject* plural) {
    PluralRecord p;
    Ref category = attr(plural, A::category);
    if (category.get() != Py_None) {
        std::string_view word = py::text_view(category.get());
        p.category = parse_plural_category(word);
        if (p.category == kNoName) {
            py::raise(PyExc_ValueError, "invalid plural category: " + std::string(word));
        }
    }
    p.variant = read_text(plural, A::variant);
    p.count = read_opt_int(plural, A::count);
    p.extensions = read_string_dict(plural, A::extensions);
    return p;
}

TieRecord extract_tie_data(PyObject* tie) {
    TieRecord t;
    t.id = read_text(tie, A::id);
    t.type = read_word(tie, A::type, parse_tie, "tie type");
    t.attributes = read_string_dict(tie, A::attributes);
    t.attribute_data = read_text(tie, A::attribute_data);
    t.position = read_int(tie, A::position);
    t.order = read_int(tie, A::order);
    t.pair_id = read_opt_text(tie, A::pair_id);
    t.original_name = read_opt_text(tie, A::original_name);
    t.original_text = read_opt_text(tie, A::original_text);
    return t;
}

// Keeps the dict's own order as the order of pairs. The key is stored beside the tie's own id, and
// the two are not compared here.
TagMapRecord extract_tag_map(PyObject* obj, A name) {
    Ref map = attr(obj, name);
    require_dict(map.get(), attr_text(name));
    TagMapRecord out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(map.get())));
    for_each_item(map.get(), [&](PyObject* key, PyObject* value) {
        std::string ref = text_of(key);
        out.emplace_back(std::move(ref), extract_tie_data(value));
    });
    return out;
}

std::vector<PartRecord> extract_segment_parts(PyObject* obj, A name) {
    Ref parts = attr(obj, name);
    std::vector<PartRecord> out;
    out.reserve(known_length(parts.get()));
    for_each_element(parts.get(), [&](PyObject* part) {
        // Parts are told apart by what they carry, not by class. "value" is asked first, so an
        // object with both attributes counts as a text run; one with neither raises ValueError.
        if (has_attr(part, A::value)) {
            out.push_back(PartRecord::text_run(read_text(part, A::value)));
        } else if (has_attr(part, A::ref)) {
            out.push_back(PartRecord::code_ref(read_text(part, A::ref)));
        } else {
            py::raise(PyExc_ValueError, "segment part must be a TextPart or CodePart");
        }
    });
    return out;
}

TagsRecord extract_tags(PyObject* tags) {
    TagsRecord t;
    t.source_tag_map = extract_tag_map(tags, A::source_tag_map);
    t.target_tag_map = extract_tag_map(tags, A::target_tag_map);
    t.source_parts = extract_segment_parts(tags, A::source_parts);
    t.target_parts = extract_segment_parts(tags, A::target_parts);
    return t;
}

TargetTagsRecord extract_target_tags(PyObject* tags) {
    TargetTagsRecord t;
    t.tag_map = extract_tag_map(tags, A::tag_map);
    t.parts = extract_segment_parts(tags, A::parts);
    return t;
}

// Reads one locale's target. Tags and plural may be None and are then left out, while meta and
// comments are read without a None check, so the host object has to supply them.
TargetRecord extract_target(PyObject* target) {
    TargetRecord t;
    t.text = read_opt_text(target, A::text);
    t.status = read_word(target, A::status, parse_status, "translation status");
    Ref tags = attr(target, A::tags);
    if (tags.get() != Py_None) t.tags = extract_target_tags(tags.get());
    Ref plural = attr(target, A::plural);
    if (plural.get() != Py_None) t.plural = extract_plural(plural.get());
    Ref meta = attr(target, A::meta);
    t.meta = extract_meta(meta.get());
    Ref comments = attr(target, A::comments);
    t.comments = extract_comments(comments.get());
    t.extensions = read_string_dict(target, A::extensions);
    return t;
}

std::vector<std::pair<std::string, TargetRecord>> extract_target_map(PyObject* targets) {
    require_dict(targets, "targets");
    std::vector<std::pair<std::string, TargetRecord>> out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(targets)));
    for_each_item(targets, [&](PyObject* key, PyObject* value) {
        // The locale is converted before the value is read, so a bad key is reported ahead of any
        // error inside its target.
        std::string locale = text_of(key);
        out.emplace_back(std::move(locale), extract_target(value));
    });
    return out;
}

}  // namespace

// Keys and values both become owned UTF-8 text, in dict order, so the result does not depend on
// the host objects afterwards. An empty dict returns before anything is allocated.
StringPairs extract_string_dict(PyObject* value, const char* label) {
    require_dict(value, label);
    StringPairs out;
    if (PyDict_GET_SIZE(value) == 0) return out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value)));
    for_each_item(value, [&](PyObject* k, PyObject* v) {
        std::string key = text_of(k);
        out.emplace_back(std::move(key), text_of(v));
    });
    return out;
}

std::vector<std::string> extract_string_sequence(PyObject* value) { return py::to_text_list(value); }

// Sets the exception and returns the object to throw, leaving the throw to the caller, as
// document_data_dict() does.
py::Pending document_data_type_error() noexcept {
    PyErr_SetString(PyExc_ValueError, "BaseStructure.data must be a dict");
    return {};
}

// Returns an owned reference, so the dict outlives a later reassignment of the document's field.
py::Ref document_data_dict(PyObject* document) {
    Ref data = attr(document, A::data);
    if (!PyDict_Check(data.get())) throw document_data_type_error();
    return data;
}

// Saves the earlier setting, and the destructor puts it back. Guards can therefore nest: the inner
// one restores true, and only the outermost returns the thread to normal reading. They have to end
// in reverse order on the thread that made them.
ReadOnlyUnits::ReadOnlyUnits() noexcept : was_(t_read_only) { t_read_only = true; }
ReadOnlyUnits::~ReadOnlyUnits() { t_read_only = was_; }

// The short form of extract_unit_data(): source, target, each target's text and tags, and the
// unit's tags. Status, meta, plural, comments, contexts and extensions are not read, so the record
// holds their defaults and cannot stand for the full unit.
UnitRecord extract_unit_texts(PyObject* data) {
    UnitRecord u;
    u.source = read_text(data, A::source);
    u.target = read_opt_text(data, A::target);
    {
        Ref targets = attr(data, A::targets);
        require_dict(targets.get(), "targets");
        u.targets.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(targets.get())));
        for_each_item(targets.get(), [&](PyObject* key, PyObject* value) {
            TargetRecord t;
            t.text = read_opt_text(value, A::text);
            Ref tags = attr(value, A::tags);
            if (tags.get() != Py_None) t.tags = extract_target_tags(tags.get());
            // Here the key is converted after its value was read, so an error in the value is
            // raised first, the other way round from extract_target_map().
            u.targets.emplace_back(text_of(key), std::move(t));
        });
    }
    {
        Ref tags = attr(data, A::tags);
        if (tags.get() != Py_None) u.tags = extract_tags(tags.get());
    }
    return u;
}

// Reads the full unit in a fixed order, and the first field that fails decides the exception. The
// inner blocks release each fetched object before the next field is read. Contexts, plural and
// tags stay unset for None.
UnitRecord extract_unit_data(PyObject* data) {
    UnitRecord u;
    u.source = read_text(data, A::source);
    u.target = read_opt_text(data, A::target);
    {
        Ref targets = attr(data, A::targets);
        u.targets = extract_target_map(targets.get());
    }
    {
        Ref plural = attr(data, A::plural);
        if (plural.get() != Py_None) u.plural = extract_plural(plural.get());
    }
    {
        Ref tags = attr(data, A::tags);
        if (tags.get() != Py_None) u.tags = extract_tags(tags.get());
    }
    {
        Ref meta = attr(data, A::meta);
        u.meta = extract_meta(meta.get());
    }
    u.status = read_word(data, A::status, parse_status, "translation status");
    {
        Ref comments = attr(data, A::comments);
        u.comments = extract_comments(comments.get());
    }
    {
        Ref ctx = attr(data, A::previous_context);
        if (ctx.get() != Py_None) u.previous_context = extract_adjacent_context(ctx.get());
    }
    {
        Ref ctx = attr(data, A::next_context);
        if (ctx.get() != Py_None) u.next_context = extract_adjacent_context(ctx.get());
    }
    u.extensions = read_string_dict(data, A::extensions);
    return u;
}

}  // namespace movra
