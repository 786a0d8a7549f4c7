#include "lib/host_build.hpp"

#include <array>

#include "common/names.hpp"

namespace movra {

namespace {

using py::Ref;

Ref import_module(const char* name) {
    // sys.modules answers a loaded module; anything else goes through the
    // import machinery (which also reports a None entry as ImportError)
    Ref key = py::check(PyUnicode_FromString(name));
    Ref mod = Ref::steal(PyImport_GetModule(key.get()));
    if (mod && mod.get() != Py_None) return mod;
    if (PyErr_Occurred()) throw py::Pending{};
    return py::check(PyImport_ImportModule(name));
}

Ref text(std::string&& s) {
    Ref r = py::new_text(s);
    std::string().swap(s);
    return r;
}

Ref opt_text(std::optional<std::string>&& s) {
    if (!s) return py::none();
    Ref r = py::new_text(*s);
    s.reset();
    return r;
}

Ref opt_int(const std::optional<std::int64_t>& v) { return v ? py::new_int(*v) : py::none(); }

template <std::size_t N>
Ref call(PyObject* cls, std::array<Ref, N>& args) {
    std::array<PyObject*, N> v;
    for (std::size_t i = 0; i < N; ++i) v[i] = args[i].get();
    return py::call(cls, v.data(), N);
}

Ref text_list(std::vector<std::string>&& items, bool as_tuple) {
    Py_ssize_t n = static_cast<Py_ssize_t>(items.size());
    Ref seq = py::check(as_tuple ? PyTuple_New(n) : PyList_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref s = text(std::move(items[static_cast<std::size_t>(i)]));
        if (as_tuple) {
            PyTuple_SET_ITEM(seq.get(), i, s.release());
        } else {
            PyList_SET_ITEM(seq.get(), i, s.release());
        }
    }
    std::vector<std::string>().swap(items);
    return seq;
}

}  // namespace

DataModelHandles load_data_model_classes() {
    Ref structure = import_module("movra.data.structure");
    Ref tag_types = import_module("movra.data.tag_types");
    PyObject* s = structure.get();
    DataModelHandles h;
    Ref status_class = py::getattr(s, "TranslationStatus");
    h.adjacent_context = py::getattr(s, "AdjacentContext");
    h.base_structure = py::getattr(s, "BaseStructure");
    h.code_part = py::getattr(s, "CodePart");
    h.comment = py::getattr(s, "Comment");
    h.data = py::getattr(s, "Data");
    h.meta = py::getattr(s, "Meta");
    h.origin = py::getattr(s, "Origin");
    h.plural = py::getattr(s, "Plural");
    h.plural_category = py::getattr(s, "PluralCategory");
    h.status[kStatusApproved] = py::getattr(status_class.get(), "APPROVED");
    h.status[kStatusDraft] = py::getattr(status_class.get(), "DRAFT");
    h.status[kStatusNew] = py::getattr(status_class.get(), "NEW");
    h.status[kStatusRejected] = py::getattr(status_class.get(), "REJECTED");
    h.status[kStatusReviewed] = py::getattr(status_class.get(), "REVIEWED");
    h.status[kStatusTranslated] = py::getattr(status_class.get(), "TRANSLATED");
    h.status[kStatusUnknown] = py::getattr(status_class.get(), "UNKNOWN");
    status_class.reset();
    h.tags = py::getattr(s, "Tags");
    h.target_data = py::getattr(s, "TargetData");
    h.target_tags = py::getattr(s, "TargetTags");
    h.text_part = py::getattr(s, "TextPart");
    h.tie_data = py::getattr(tag_types.get(), "TieData");
    h.tie_type = py::getattr(tag_types.get(), "TieType");
    return h;
}

py::Ref build_string_dict(StringPairs&& pairs) {
    Ref d = py::check(PyDict_New());
    for (auto& [k, v] : pairs) {
        Ref key = text(std::move(k));
        Ref value = text(std::move(v));
        py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    StringPairs().swap(pairs);
    return d;
}

py::Ref build_tag_map(PyObject* tie_data_class, PyObject* tie_type_class, TagMapRecord&& map) {
    Ref d = py::check(PyDict_New());
    for (auto& [ref, tie] : map) {
        std::string_view name = tag_type_name(tie.type);
        Ref name_text = py::new_text(name);
        Ref type = py::call_with(tie_type_class, name_text);
        std::array<Ref, 9> args{
            text(std::move(tie.id)),
            std::move(type),
            build_string_dict(std::move(tie.attributes)),
            text(std::move(tie.attribute_data)),
            py::new_int(tie.position),
            py::new_int(tie.order),
            opt_text(std::move(tie.pair_id)),
            opt_text(std::move(tie.original_name)),
            opt_text(std::move(tie.original_text)),
        };
        Ref value = call(tie_data_class, args);
        Ref key = text(std::move(ref));
        py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    TagMapRecord().swap(map);
    return d;
}

py::Ref build_segment_parts(PyObject* code_part_class, PyObject* text_part_class,
                            std::vector<PartRecord>&& parts) {
    Ref list = py::check(PyList_New(0));
    for (PartRecord& p : parts) {
        Ref t = text(std::move(p.text));
        Ref part = py::call_with(p.is_text() ? text_part_class : code_part_class, t);
        py::check(PyList_Append(list.get(), part.get()));
    }
    std::vector<PartRecord>().swap(parts);
    return list;
}

py::Ref build_plural(PyObject* plural_class, PyObject* plural_category_class,
                     PluralRecord&& plural) {
    Ref category = py::none();
    if (plural.has_category()) {
        Ref word = py::new_text(plural_category_name(plural.category));
        category = py::call_with(plural_category_class, word);
    }
    Ref extensions = build_string_dict(std::move(plural.extensions));
    std::array<Ref, 4> args{text(std::move(plural.variant)), opt_int(plural.count),
                            std::move(category), std::move(extensions)};
    return call(plural_class, args);
}

py::Ref build_meta(PyObject* meta_class, MetaRecord&& meta) {
    Ref extensions = build_string_dict(std::move(meta.extensions));
    std::array<Ref, 8> args{opt_int(meta.usage_count),
                            opt_text(std::move(meta.last_used)),
                            opt_text(std::move(meta.first_used)),
                            opt_text(std::move(meta.created)),
                            opt_text(std::move(meta.updated)),
                            opt_int(meta.max_length),
                            opt_int(meta.min_length),
                            std::move(extensions)};
    return call(meta_class, args);
}

py::Ref build_comment_list(PyObject* comment_class, PyObject* origin_class,
                           std::vector<CommentRecord>&& comments) {
    Ref list = py::check(PyList_New(0));
    for (CommentRecord& c : comments) {
        Ref origin = py::none();
        if (c.origin) {
            OriginRecord& o = *c.origin;
            Ref ext = build_string_dict(std::move(o.extensions));
            std::array<Ref, 4> oargs{opt_text(std::move(o.system)), opt_text(std::move(o.project)),
                                     opt_text(std::move(o.creator_id)), std::move(ext)};
            origin = call(origin_class, oargs);
        }
        Ref ext = build_string_dict(std::move(c.extensions));
        std::array<Ref, 5> args{text(std::move(c.context)), opt_text(std::move(c.timestamp)),
                                std::move(origin), opt_text(std::move(c.context_key)),
                                std::move(ext)};
        Ref comment = call(comment_class, args);
        py::check(PyList_Append(list.get(), comment.get()));
    }
    std::vector<CommentRecord>().swap(comments);
    return list;
}

py::Ref build_adjacent_context(PyObject* adjacent_context_class, ContextRecord&& context) {
    Ref ext = build_string_dict(std::move(context.extensions));
    std::array<Ref, 4> args{opt_text(std::move(context.unit_id)), opt_text(std::move(context.source)),
                            opt_text(std::move(context.target)), std::move(ext)};
    return call(adjacent_context_class, args);
}

py::Ref build_data_object(const DataModelHandles& h, UnitRecord&& unit) {
    UnitRecord u = std::move(unit);  // consumed whatever happens
    Ref targets = py::check(PyDict_New());
    for (auto& [locale, t] : u.targets) {
        Ref tags = py::none();
        if (t.tags) {
            Ref map = build_tag_map(h.tie_data.get(), h.tie_type.get(), std::move(t.tags->tag_map));
            Ref parts = build_segment_parts(h.code_part.get(), h.text_part.get(),
                                            std::move(t.tags->parts));
            tags = py::call_with(h.target_tags.get(), map, parts);
        }
        Ref plural = t.plural ? build_plural(h.plural.get(), h.plural_category.get(),
                                             std::move(*t.plural))
                              : py::none();
        Ref status = h.status[t.status < 7 ? t.status : std::uint8_t{kStatusUnknown}].dup();
        Ref meta = build_meta(h.meta.get(), std::move(t.meta));
        Ref comments = build_comment_list(h.comment.get(), h.origin.get(), std::move(t.comments));
        Ref ext = build_string_dict(std::move(t.extensions));
        Ref txt = opt_text(std::move(t.text));
        std::array<Ref, 7> args{std::move(txt),    std::move(status),   std::move(tags),
                                std::move(plural), std::move(meta),     std::move(comments),
                                std::move(ext)};
        Ref target = call(h.target_data.get(), args);
        Ref key = text(std::move(locale));
        py::check(PyDict_SetItem(targets.get(), key.get(), target.get()));
        t = TargetRecord();
    }
    decltype(u.targets)().swap(u.targets);

    Ref plural = u.plural ? build_plural(h.plural.get(), h.plural_category.get(), std::move(*u.plural))
                          : py::none();
    Ref tags = py::none();
    if (u.tags) {
        TagsRecord& t = *u.tags;
        Ref sm = build_tag_map(h.tie_data.get(), h.tie_type.get(), std::move(t.source_tag_map));
        Ref tm = build_tag_map(h.tie_data.get(), h.tie_type.get(), std::move(t.target_tag_map));
        Ref sp = build_segment_parts(h.code_part.get(), h.text_part.get(), std::move(t.source_parts));
        Ref tp = build_segment_parts(h.code_part.get(), h.text_part.get(), std::move(t.target_parts));
        tags = py::call_with(h.tags.get(), sm, tm, sp, tp);
    }
    Ref comments = build_comment_list(h.comment.get(), h.origin.get(), std::move(u.comments));
    Ref prev = u.previous_context
                   ? build_adjacent_context(h.adjacent_context.get(), std::move(*u.previous_context))
                   : py::none();
    Ref next = u.next_context
                   ? build_adjacent_context(h.adjacent_context.get(), std::move(*u.next_context))
                   : py::none();
    Ref meta = build_meta(h.meta.get(), std::move(u.meta));
    Ref status = h.status[u.status < 7 ? u.status : std::uint8_t{kStatusUnknown}].dup();
    Ref ext = build_string_dict(std::move(u.extensions));
    Ref source = text(std::move(u.source));
    Ref target = opt_text(std::move(u.target));
    std::array<Ref, 11> args{std::move(source), std::move(target),   std::move(targets),
                             std::move(plural), std::move(tags),     std::move(meta),
                             std::move(status), std::move(comments), std::move(prev),
                             std::move(next),   std::move(ext)};
    return call(h.data.get(), args);
}

py::Ref build_base_structure(PyObject* base_structure_class, DocumentFields&& fields,
                             py::Ref data) {
    DocumentFields f = std::move(fields);
    Ref locales = text_list(std::move(f.target_locales), true);
    Ref languages = text_list(std::move(f.target_languages), true);
    Ref ext = build_string_dict(std::move(f.extensions));
    Ref source_locale = text(std::move(f.source_locale));
    Ref target_locale = opt_text(std::move(f.target_locale));
    Ref format_version = text(std::move(f.format_version));
    Ref export_origin = text(std::move(f.export_origin));
    Ref export_timestamp = text(std::move(f.export_timestamp));
    Ref source_language = opt_text(std::move(f.source_language));
    Ref target_language = opt_text(std::move(f.target_language));
    std::array<Ref, 11> args{std::move(source_locale),   std::move(target_locale),
                             std::move(data),            std::move(locales),
                             std::move(format_version),  std::move(export_origin),
                             std::move(export_timestamp), std::move(source_language),
                             std::move(target_language), std::move(languages),
                             std::move(ext)};
    return call(base_structure_class, args);
}

}  // namespace movra
