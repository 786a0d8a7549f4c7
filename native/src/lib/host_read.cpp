#include "lib/host_read.hpp"

#include "common/names.hpp"

namespace movra {

namespace {

using py::Ref;

Ref attr(PyObject* obj, const char* name) { return py::getattr(obj, name); }

std::string read_text(PyObject* obj, const char* name) {
    Ref v = attr(obj, name);
    return py::to_text(v.get());
}

std::optional<std::string> read_opt_text(PyObject* obj, const char* name) {
    Ref v = attr(obj, name);
    return py::to_opt_text(v.get());
}

std::int64_t read_int(PyObject* obj, const char* name) {
    Ref v = attr(obj, name);
    return py::to_i64(v.get());
}

std::optional<std::int64_t> read_opt_int(PyObject* obj, const char* name) {
    Ref v = attr(obj, name);
    if (v.get() == Py_None) return std::nullopt;
    return py::to_i64(v.get());
}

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
        if (PyDict_GET_SIZE(dict) != size) {
            py::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
}

template <class F>
void for_each_element(PyObject* iterable, F&& fn) {
    Ref it = py::check(PyObject_GetIter(iterable));
    for (;;) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) throw py::Pending{};
            return;
        }
        fn(item.get());
    }
}

std::uint8_t read_word(PyObject* obj, const char* name, std::uint8_t (*parse)(std::string_view),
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

StringPairs read_string_dict(PyObject* obj, const char* name) {
    Ref v = attr(obj, name);
    return extract_string_dict(v.get(), name);
}

MetaRecord extract_meta(PyObject* meta) {
    MetaRecord m;
    m.usage_count = read_opt_int(meta, "usage_count");
    m.last_used = read_opt_text(meta, "last_used");
    m.first_used = read_opt_text(meta, "first_used");
    m.created = read_opt_text(meta, "created");
    m.updated = read_opt_text(meta, "updated");
    m.max_length = read_opt_int(meta, "max_length");
    m.min_length = read_opt_int(meta, "min_length");
    m.extensions = read_string_dict(meta, "extensions");
    return m;
}

OriginRecord extract_origin(PyObject* origin) {
    OriginRecord o;
    o.system = read_opt_text(origin, "system");
    o.project = read_opt_text(origin, "project");
    o.creator_id = read_opt_text(origin, "creator_id");
    o.extensions = read_string_dict(origin, "extensions");
    return o;
}

std::vector<CommentRecord> extract_comments(PyObject* comments) {
    std::vector<CommentRecord> out;
    for_each_element(comments, [&](PyObject* c) {
        CommentRecord r;
        r.context = read_text(c, "context");
        r.timestamp = read_opt_text(c, "timestamp");
        Ref origin = attr(c, "origin");
        if (origin.get() != Py_None) r.origin = extract_origin(origin.get());
        r.context_key = read_opt_text(c, "context_key");
        r.extensions = read_string_dict(c, "extensions");
        out.push_back(std::move(r));
    });
    return out;
}

ContextRecord extract_adjacent_context(PyObject* ctx) {
    ContextRecord r;
    r.unit_id = read_opt_text(ctx, "unit_id");
    r.source = read_opt_text(ctx, "source");
    r.target = read_opt_text(ctx, "target");
    r.extensions = read_string_dict(ctx, "extensions");
    return r;
}

PluralRecord extract_plural(PyObject* plural) {
    PluralRecord p;
    Ref category = attr(plural, "category");
    if (category.get() != Py_None) {
        std::string_view word = py::text_view(category.get());
        p.category = parse_plural_category(word);
        if (p.category == kNoName) {
            py::raise(PyExc_ValueError, "invalid plural category: " + std::string(word));
        }
    }
    p.variant = read_text(plural, "variant");
    p.count = read_opt_int(plural, "count");
    p.extensions = read_string_dict(plural, "extensions");
    return p;
}

TieRecord extract_tie_data(PyObject* tie) {
    TieRecord t;
    t.id = read_text(tie, "id");
    t.type = read_word(tie, "type", parse_tie, "tie type");
    t.attributes = read_string_dict(tie, "attributes");
    t.attribute_data = read_text(tie, "attribute_data");
    t.position = read_int(tie, "position");
    t.order = read_int(tie, "order");
    t.pair_id = read_opt_text(tie, "pair_id");
    t.original_name = read_opt_text(tie, "original_name");
    t.original_text = read_opt_text(tie, "original_text");
    return t;
}

TagMapRecord extract_tag_map(PyObject* obj, const char* name) {
    Ref map = attr(obj, name);
    require_dict(map.get(), name);
    TagMapRecord out;
    for_each_item(map.get(), [&](PyObject* key, PyObject* value) {
        std::string ref = py::to_text(key);
        out.emplace_back(std::move(ref), extract_tie_data(value));
    });
    return out;
}

std::vector<PartRecord> extract_segment_parts(PyObject* obj, const char* name) {
    Ref parts = attr(obj, name);
    std::vector<PartRecord> out;
    for_each_element(parts.get(), [&](PyObject* part) {
        if (py::hasattr(part, "value")) {
            out.push_back(PartRecord::text_run(read_text(part, "value")));
        } else if (py::hasattr(part, "ref")) {
            out.push_back(PartRecord::code_ref(read_text(part, "ref")));
        } else {
            py::raise(PyExc_ValueError, "segment part must be a TextPart or CodePart");
        }
    });
    return out;
}

TagsRecord extract_tags(PyObject* tags) {
    TagsRecord t;
    t.source_tag_map = extract_tag_map(tags, "source_tag_map");
    t.target_tag_map = extract_tag_map(tags, "target_tag_map");
    t.source_parts = extract_segment_parts(tags, "source_parts");
    t.target_parts = extract_segment_parts(tags, "target_parts");
    return t;
}

TargetTagsRecord extract_target_tags(PyObject* tags) {
    TargetTagsRecord t;
    t.tag_map = extract_tag_map(tags, "tag_map");
    t.parts = extract_segment_parts(tags, "parts");
    return t;
}

TargetRecord extract_target(PyObject* target) {
    TargetRecord t;
    t.text = read_opt_text(target, "text");
    t.status = read_word(target, "status", parse_status, "translation status");
    Ref tags = attr(target, "tags");
    if (tags.get() != Py_None) t.tags = extract_target_tags(tags.get());
    Ref plural = attr(target, "plural");
    if (plural.get() != Py_None) t.plural = extract_plural(plural.get());
    Ref meta = attr(target, "meta");
    t.meta = extract_meta(meta.get());
    Ref comments = attr(target, "comments");
    t.comments = extract_comments(comments.get());
    t.extensions = read_string_dict(target, "extensions");
    return t;
}

std::vector<std::pair<std::string, TargetRecord>> extract_target_map(PyObject* targets) {
    require_dict(targets, "targets");
    std::vector<std::pair<std::string, TargetRecord>> out;
    for_each_item(targets, [&](PyObject* key, PyObject* value) {
        std::string locale = py::to_text(key);
        out.emplace_back(std::move(locale), extract_target(value));
    });
    return out;
}

}  // namespace

StringPairs extract_string_dict(PyObject* value, const char* label) {
    require_dict(value, label);
    StringPairs out;
    out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(value)));
    for_each_item(value, [&](PyObject* k, PyObject* v) {
        std::string key = py::to_text(k);
        out.emplace_back(std::move(key), py::to_text(v));
    });
    return out;
}

std::vector<std::string> extract_string_sequence(PyObject* value) { return py::to_text_list(value); }

py::Pending document_data_type_error() noexcept {
    PyErr_SetString(PyExc_ValueError, "BaseStructure.data must be a dict");
    return {};
}

py::Ref document_data_dict(PyObject* document) {
    Ref data = attr(document, "data");
    if (!PyDict_Check(data.get())) throw document_data_type_error();
    return data;
}

UnitRecord extract_unit_data(PyObject* data) {
    UnitRecord u;
    u.source = read_text(data, "source");
    u.target = read_opt_text(data, "target");
    {
        Ref targets = attr(data, "targets");
        u.targets = extract_target_map(targets.get());
    }
    {
        Ref plural = attr(data, "plural");
        if (plural.get() != Py_None) u.plural = extract_plural(plural.get());
    }
    {
        Ref tags = attr(data, "tags");
        if (tags.get() != Py_None) u.tags = extract_tags(tags.get());
    }
    {
        Ref meta = attr(data, "meta");
        u.meta = extract_meta(meta.get());
    }
    u.status = read_word(data, "status", parse_status, "translation status");
    {
        Ref comments = attr(data, "comments");
        u.comments = extract_comments(comments.get());
    }
    {
        Ref ctx = attr(data, "previous_context");
        if (ctx.get() != Py_None) u.previous_context = extract_adjacent_context(ctx.get());
    }
    {
        Ref ctx = attr(data, "next_context");
        if (ctx.get() != Py_None) u.next_context = extract_adjacent_context(ctx.get());
    }
    u.extensions = read_string_dict(data, "extensions");
    return u;
}

}  // namespace movra
