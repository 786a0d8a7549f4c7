#include "lib/host_build.hpp"

#include <array>
#include <cstring>
#include <functional>

#include "common/names.hpp"
#include "records/records_api.hpp"

namespace movra {

// The record mechanism's trusted construction, looked up once per process
// (none when the main library does not offer it).
const records::Api* record_api() {
    static const records::Api* api = nullptr;
    static bool looked_up = false;
    if (!looked_up) {
        looked_up = true;
        void* p = PyCapsule_Import(records::kApiCapsule, 0);
        if (!p) {
            PyErr_Clear();
        } else if (static_cast<const records::Api*>(p)->version == records::kApiVersion) {
            api = static_cast<const records::Api*>(p);
        }
    }
    return api;
}

namespace {

using py::Ref;

// Module and attribute names, interned once per process (the objects they
// name are fetched anew on every call).
enum class N : std::size_t {
    structure, tag_types, TranslationStatus, AdjacentContext, BaseStructure, CodePart, Comment,
    Data, Meta, Origin, Plural, PluralCategory, APPROVED, DRAFT, NEW, REJECTED, REVIEWED,
    TRANSLATED, UNKNOWN, Tags, TargetData, TargetTags, TextPart, TieData, TieType, count_
};

constexpr std::array<const char*, static_cast<std::size_t>(N::count_)> kNameText = {
    "movra.data.structure", "movra.data.tag_types", "TranslationStatus", "AdjacentContext",
    "BaseStructure", "CodePart", "Comment", "Data", "Meta", "Origin", "Plural", "PluralCategory",
    "APPROVED", "DRAFT", "NEW", "REJECTED", "REVIEWED", "TRANSLATED", "UNKNOWN", "Tags",
    "TargetData", "TargetTags", "TextPart", "TieData", "TieType",
};

PyObject* name(N n) {
    static std::array<PyObject*, kNameText.size()> table{};
    static bool ready = false;
    if (!ready) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i]) continue;
            table[i] = PyUnicode_InternFromString(kNameText[i]);
            if (!table[i]) throw py::Pending{};
        }
        ready = true;
    }
    return table[static_cast<std::size_t>(n)];
}

Ref fetch(PyObject* obj, N n) { return py::check(PyObject_GetAttr(obj, name(n))); }

Ref import_module(N n) {
    // sys.modules answers a loaded module; anything else goes through the
    // import machinery (which also reports a None entry as ImportError)
    PyObject* key = name(n);
    Ref mod = Ref::steal(PyImport_GetModule(key));
    if (mod && mod.get() != Py_None) return mod;
    if (PyErr_Occurred()) throw py::Pending{};
    return py::check(PyImport_Import(key));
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

// FNV-1a over the bytes
std::size_t text_hash(std::string_view s) {
    std::uint32_t h = 2166136261u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    return h;
}

// Short texts that recur from unit to unit (locale codes, inline tag ids and
// attribute values): one str per text while its slot of a small table,
// shared by every call of the process, holds it. Strs are immutable, so
// sharing one is seen only by `is`.
constexpr std::size_t kShortMaxBytes = 16;
constexpr std::size_t kShortSlots = 512;

// A str of `s`, shared from the table when it recurs.
Ref short_text_of(std::string_view s) {
    if (s.size() > kShortMaxBytes || s.empty()) return py::new_text(s);
    struct Slot {
        char bytes[kShortMaxBytes];
        std::uint8_t size = 0;
        PyObject* object = nullptr;
    };
    static Slot* table = new Slot[kShortSlots];  // lives as long as the process
    Slot& slot = table[text_hash(s) & (kShortSlots - 1)];
    if (slot.object && slot.size == s.size() && std::memcmp(slot.bytes, s.data(), s.size()) == 0)
        return Ref::borrow(slot.object);
    Ref made = py::new_text(s);
    Py_XSETREF(slot.object, Ref::borrow(made.get()).release());
    std::memcpy(slot.bytes, s.data(), s.size());
    slot.size = static_cast<std::uint8_t>(s.size());
    return made;
}

Ref short_text(std::string&& s) {
    if (s.size() > kShortMaxBytes) return text(std::move(s));
    Ref r = short_text_of(s);
    std::string().swap(s);
    return r;
}

Ref opt_short_text(std::optional<std::string>&& s) {
    if (!s) return py::none();
    Ref r = short_text(std::move(*s));
    s.reset();
    return r;
}

Ref opt_int(const std::optional<std::int64_t>& v) { return v ? py::new_int(*v) : py::none(); }

// The longer texts of one unit made so far, so that a text it repeats (its
// msgid as source and as an extension, its id, a plural's variant, a context as
// a comment's key) is one str. The views stay valid while the unit's record does;
// each str is held here, as a dict the unit builds may drop one (its "unit_id").
class UnitTexts {
public:
    explicit UnitTexts(const BuildMemo* memo = nullptr) noexcept : memo_(memo) {}
    void add(std::string_view s, PyObject* object) {
        if (s.size() > kShortMaxBytes && count_ < texts_.size()) {
            texts_[count_++] = {s, Ref::borrow(object)};
        }
    }
    // A str of `s`: one made for the unit before when their texts agree.
    Ref text_of(std::string_view s) const {
        if (s.size() > kShortMaxBytes) {
            for (std::size_t i = 0; i < count_; ++i) {
                if (texts_[i].first == s) return texts_[i].second.dup();
            }
            if (PyObject* earlier = memo_ ? memo_->earlier_text(s) : nullptr) return Ref::borrow(earlier);
        }
        return short_text_of(s);
    }
    // The texts kept for the next unit.
    void keep_in(BuildMemo& memo) const {
        std::array<std::pair<std::string_view, PyObject*>, 12> kept{};
        for (std::size_t i = 0; i < count_; ++i) kept[i] = {texts_[i].first, texts_[i].second.get()};
        memo.keep_texts(kept.data(), count_);
    }

private:
    std::array<std::pair<std::string_view, Ref>, 12> texts_{};
    std::size_t count_ = 0;
    const BuildMemo* memo_;
};

// A document-model object from every field in declared order. The values are
// the codec's own, of their fields' kinds already: a record class takes them
// as they are; any other class is called with them.
Ref construct(PyObject* cls, PyObject* const* args, std::size_t n) {
    if (const records::Api* api = record_api()) {
        PyObject* made = api->from_trusted_values(cls, args, static_cast<Py_ssize_t>(n));
        if (made) return Ref::steal(made);
        if (PyErr_Occurred()) throw py::Pending{};
        for (std::size_t i = 0; i < n; ++i) {
            if (args[i] == api->unset || Py_TYPE(args[i]) == api->copy_of_type) {
                PyErr_Format(PyExc_SystemError, "%R is no record class of %zu fields", cls, n);
                throw py::Pending{};
            }
        }
    }
    return py::call(cls, args, n);
}

// What a field of `cls` gets for its default: the record mechanism's marker,
// so that the default is made on first read as for records built in Python;
// nullptr when `cls` is no record class (it is then given the value).
PyObject* unmade_default(PyObject* cls) {
    const records::Api* api = record_api();
    if (!api) return nullptr;
    // Whether a class is a record class never changes: the answer is kept
    // for the few classes a build meets (each held, so its address stays its own).
    struct Known {
        PyObject* cls = nullptr;
        bool record = false;
    };
    static std::array<Known, 16> known{};
    for (const Known& k : known) {
        if (k.cls == cls) return k.record ? api->unset : nullptr;
        if (!k.cls) break;
    }
    const bool record =
        PyType_Check(cls) &&
        api->field_slot(reinterpret_cast<PyTypeObject*>(cls), name(N::Data)) != -2;
    for (Known& k : known) {
        if (k.cls) continue;
        k.cls = Py_NewRef(cls);
        k.record = record;
        break;
    }
    return record ? api->unset : nullptr;
}

// The value of a field of `cls`: its default when `is_default`, else make().
template <class F>
Ref field_value(PyObject* cls, bool is_default, F&& make) {
    if (is_default) {
        if (PyObject* unset = unmade_default(cls)) return Ref::borrow(unset);
    }
    return make();
}

template <std::size_t N>
Ref call(PyObject* cls, std::array<Ref, N>& args) {
    std::array<PyObject*, N> v;
    for (std::size_t i = 0; i < N; ++i) v[i] = args[i].get();
    return construct(cls, v.data(), N);
}

template <class... A>
Ref construct_with(PyObject* cls, const A&... args) {
    std::array<PyObject*, sizeof...(A)> v{args.get()...};
    return construct(cls, v.data(), sizeof...(A));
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

// A dict for str keys. Not presized: a presized dict takes the general key table,
// a third larger per entry than the str-key table a dict grown from empty keeps.
Ref new_dict(std::size_t) { return py::check(PyDict_New()); }

// A list of `n` slots, filled in order by set(); kept away from the cycle
// collector until it is full, so no host code ever sees an empty slot.
class ListFiller {
public:
    explicit ListFiller(std::size_t n) : list_(py::check(PyList_New(static_cast<Py_ssize_t>(n)))) {
        if (n > 0) PyObject_GC_UnTrack(list_.get());
    }
    void set(Py_ssize_t i, Ref item) { PyList_SET_ITEM(list_.get(), i, item.release()); }
    Ref done() {
        if (PyList_GET_SIZE(list_.get()) > 0) PyObject_GC_Track(list_.get());
        return std::move(list_);
    }

private:
    Ref list_;  // dropped untracked on failure: list_dealloc takes empty slots
};

Ref key_text(std::string_view s, BuildMemo* memo) {
    return memo ? memo->key_of(s) : py::new_text(s);
}

// A dict of str to str holding `pairs` in order; `pairs` is left as it is.
Ref string_dict_of(const StringPairs& pairs, BuildMemo* memo) {
    if (pairs.empty()) return py::check(PyDict_New());
    Ref d = new_dict(pairs.size());
    for (const auto& [k, v] : pairs) {
        Ref key = key_text(k, memo);
        Ref value = short_text_of(v);
        py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    return d;
}

// A dict of str to str holding `pairs` in order, each value one of `texts`
// when their texts agree; longer values join them. `pairs` is left as it is.
Ref unit_string_dict(const StringPairs& pairs, BuildMemo* memo, UnitTexts& texts) {
    if (pairs.empty()) return py::check(PyDict_New());
    Ref d = new_dict(pairs.size());
    for (const auto& [k, v] : pairs) {
        Ref key = key_text(k, memo);
        Ref value = texts.text_of(v);
        texts.add(v, value.get());
        py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    return d;
}

Ref string_dict(StringPairs&& pairs, BuildMemo* memo) {
    Ref d = string_dict_of(pairs, memo);
    StringPairs().swap(pairs);
    return d;
}

// A dict field of `cls` of str to str, its default when empty.
Ref field_dict(PyObject* cls, StringPairs&& pairs, BuildMemo* memo) {
    return field_value(cls, pairs.empty(), [&] { return string_dict(std::move(pairs), memo); });
}

Ref tie_object(PyObject* tie_data_class, PyObject* tie_type_class, TieRecord& tie, Ref id,
               BuildMemo& memo) {
    std::array<Ref, 9> args{
        std::move(id),
        memo.tie_type(tie_type_class, tie.type),
        field_value(tie_data_class, tie.attributes.empty(),
                    [&] { return memo.attribute_dict(std::move(tie.attributes)); }),
        text(std::move(tie.attribute_data)),
        memo.int_of(tie.position),
        memo.int_of(tie.order),
        opt_short_text(std::move(tie.pair_id)),
        opt_short_text(std::move(tie.original_name)),
        opt_short_text(std::move(tie.original_text)),
    };
    return call(tie_data_class, args);
}

Ref tag_map(PyObject* tie_data_class, PyObject* tie_type_class, TagMapRecord&& map,
            BuildMemo& memo) {
    Ref d = new_dict(map.size());
    for (auto& [ref, tie] : map) {
        const bool keyed_by_id = ref == tie.id;  // most readers key a tie by its id
        Ref id = memo.key(std::move(tie.id));
        Ref key = keyed_by_id ? Ref::borrow(id.get()) : memo.key(std::move(ref));
        Ref value = tie_object(tie_data_class, tie_type_class, tie, std::move(id), memo);
        py::check(PyDict_SetItem(d.get(), key.get(), value.get()));
    }
    TagMapRecord().swap(map);
    return d;
}

Ref segment_parts(PyObject* code_part_class, PyObject* text_part_class,
                  std::vector<PartRecord>&& parts, BuildMemo* memo) {
    ListFiller list(parts.size());
    Py_ssize_t i = 0;
    for (PartRecord& p : parts) {
        // a code's ref is its tie's key
        Ref t = memo && !p.is_text() ? memo->key(std::move(p.text)) : short_text(std::move(p.text));
        PyObject* arg = t.get();
        list.set(i++, construct(p.is_text() ? text_part_class : code_part_class, &arg, 1));
    }
    std::vector<PartRecord>().swap(parts);
    return list.done();
}

// With `texts`, the variant is kept in the record and joins them, and the
// extensions are a copy of a set the memo keeps.
Ref plural_object(PyObject* plural_class, PyObject* plural_category_class, PluralRecord&& plural,
                  BuildMemo& memo, UnitTexts* texts = nullptr) {
    Ref category = plural.has_category()
                       ? memo.plural_category(plural_category_class, plural.category)
                       : py::none();
    Ref extensions =
        texts ? field_value(plural_class, plural.extensions.empty(),
                            [&] { return memo.attribute_dict(std::move(plural.extensions)); })
              : field_dict(plural_class, std::move(plural.extensions), &memo);
    Ref variant = texts ? texts->text_of(plural.variant) : text(std::move(plural.variant));
    if (texts) texts->add(plural.variant, variant.get());
    std::array<Ref, 4> args{std::move(variant), opt_int(plural.count), std::move(category),
                            std::move(extensions)};
    return call(plural_class, args);
}

Ref meta_object(PyObject* meta_class, MetaRecord&& meta, BuildMemo* memo) {
    Ref count = opt_int(meta.usage_count);
    for (auto it = meta.extensions.begin(); it != meta.extensions.end(); ++it) {
        if (it->first != kUsageCountWideKey) continue;
        // A count past 64 bits, kept as its decimal text (see extract_meta).
        if (!meta.usage_count) {
            count = Ref::steal(PyLong_FromString(it->second.c_str(), nullptr, 10));
            if (!count) throw py::Pending{};
        }
        meta.extensions.erase(it);
        break;
    }
    Ref extensions = field_dict(meta_class, std::move(meta.extensions), memo);
    std::array<Ref, 8> args{std::move(count),
                            opt_text(std::move(meta.last_used)),
                            opt_text(std::move(meta.first_used)),
                            opt_text(std::move(meta.created)),
                            opt_text(std::move(meta.updated)),
                            opt_int(meta.max_length),
                            opt_int(meta.min_length),
                            std::move(extensions)};
    return call(meta_class, args);
}

// With `texts` (and the memo), a comment's context key is one of them when
// their texts agree, and its extensions a copy of a set the memo keeps.
Ref comment_list(PyObject* comment_class, PyObject* origin_class,
                 std::vector<CommentRecord>&& comments, BuildMemo* memo,
                 const UnitTexts* texts = nullptr) {
    ListFiller list(comments.size());
    Py_ssize_t i = 0;
    for (CommentRecord& c : comments) {
        Ref origin = py::none();
        if (c.origin) {
            OriginRecord& o = *c.origin;
            Ref ext = field_dict(origin_class, std::move(o.extensions), memo);
            std::array<Ref, 4> oargs{opt_text(std::move(o.system)), opt_text(std::move(o.project)),
                                     opt_text(std::move(o.creator_id)), std::move(ext)};
            origin = call(origin_class, oargs);
        }
        Ref ext = texts && memo
                      ? field_value(comment_class, c.extensions.empty(),
                                    [&] { return memo->attribute_dict(std::move(c.extensions)); })
                      : field_dict(comment_class, std::move(c.extensions), memo);
        Ref key = texts && c.context_key ? texts->text_of(*c.context_key)
                                         : opt_text(std::move(c.context_key));
        std::array<Ref, 5> args{text(std::move(c.context)), opt_text(std::move(c.timestamp)),
                                std::move(origin), std::move(key), std::move(ext)};
        list.set(i++, call(comment_class, args));
    }
    std::vector<CommentRecord>().swap(comments);
    return list.done();
}

Ref adjacent_context(PyObject* adjacent_context_class, ContextRecord&& context, BuildMemo* memo) {
    Ref ext = field_dict(adjacent_context_class, std::move(context.extensions), memo);
    std::array<Ref, 4> args{opt_text(std::move(context.unit_id)), opt_text(std::move(context.source)),
                            opt_text(std::move(context.target)), std::move(ext)};
    return call(adjacent_context_class, args);
}

// Bounds of what one memo keeps: past them, texts and sets are made anew.
constexpr std::size_t kKeyLimit = 1 << 16;
constexpr std::size_t kKeyMaxBytes = 48;
constexpr std::uint32_t kKeysBeforeTable = 32;
constexpr std::int64_t kIntLimit = 1 << 16;

constexpr std::size_t kAttributeLimit = 1 << 14;
constexpr std::size_t kAttributeMaxPairs = 12;
constexpr std::size_t kAttributeMaxBytes = 512;

constexpr std::size_t kKeyTupleLimit = 1 << 10;
constexpr std::size_t kPackedMaxPairs = 16;
// A shared tie's attribute_data: each copy holds a str of its own, as a tie built
// for it does.
constexpr std::uint64_t kTieFreshFields = std::uint64_t{1} << 3;

// The pairs as one text in `out`: each key and value after its length.
void pairs_text(const StringPairs& pairs, std::size_t bytes, std::string& out) {
    out.clear();
    out.reserve(bytes + pairs.size() * 2 * sizeof(std::uint32_t));
    auto put = [&](const std::string& s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        out.append(reinterpret_cast<const char*>(&n), sizeof n);
        out.append(s);
    };
    for (const auto& [k, v] : pairs) {
        put(k);
        put(v);
    }
}

}  // namespace

BuildMemo::~BuildMemo() {
    for (PyObject*& p : tie_types_) Py_CLEAR(p);
    for (PyObject*& p : categories_) Py_CLEAR(p);
    for (auto& [text, object] : keys_) Py_CLEAR(object);
    for (PyObject*& p : ints_) Py_CLEAR(p);
    for (auto& [text, object] : attributes_) Py_CLEAR(object);
    for (KeptText& k : kept_) Py_CLEAR(k.object);
    for (auto& [text, object] : key_tuples_) Py_CLEAR(object);
    for (auto& [text, object] : ties_) Py_CLEAR(object);
}

template <class Pairs>
void BuildMemo::probe_keys(const Pairs& pairs) {
    probe_.clear();
    for (const auto& [k, v] : pairs) {
        const auto n = static_cast<std::uint32_t>(k.size());
        probe_.append(reinterpret_cast<const char*>(&n), sizeof n);
        probe_.append(k);
    }
}

PyObject* BuildMemo::key_tuple(const StringPairs& pairs) {
    probe_keys(pairs);
    auto found = key_tuples_.find(probe_);
    if (found != key_tuples_.end()) return found->second;
    if (key_tuples_.size() >= kKeyTupleLimit) return nullptr;
    Ref keys = py::check(PyTuple_New(static_cast<Py_ssize_t>(pairs.size())));
    Py_ssize_t i = 0;
    for (const auto& [k, v] : pairs) PyTuple_SET_ITEM(keys.get(), i++, key_of(k).release());
    return key_tuples_.emplace(probe_, keys.release()).first->second;
}

// Its items are the str key_of() gives now for each key, which a tie keyed by
// its id then takes as its id: a kept tuple of other str of the same texts
// gives way to a new one.
PyObject* BuildMemo::key_tuple(const TagMapRecord& map) {
    const auto size = static_cast<Py_ssize_t>(map.size());
    std::vector<Ref> keys;
    keys.reserve(map.size());
    for (const auto& [k, tie] : map) keys.push_back(key_of(k));
    probe_keys(map);
    auto found = key_tuples_.find(probe_);
    if (found != key_tuples_.end()) {
        bool same = true;
        for (Py_ssize_t i = 0; i < size && same; ++i)
            same = PyTuple_GET_ITEM(found->second, i) == keys[static_cast<std::size_t>(i)].get();
        if (same) return found->second;
    } else if (key_tuples_.size() >= kKeyTupleLimit) {
        return nullptr;
    }
    Ref made = py::check(PyTuple_New(size));
    for (Py_ssize_t i = 0; i < size; ++i)
        PyTuple_SET_ITEM(made.get(), i, keys[static_cast<std::size_t>(i)].release());
    if (found != key_tuples_.end()) {
        Py_SETREF(found->second, made.release());
        return found->second;
    }
    return key_tuples_.emplace(probe_, made.release()).first->second;
}

PyObject* BuildMemo::earlier_text(std::string_view text) const noexcept {
    for (std::size_t i = 0; i < kept_count_; ++i)
        if (kept_[i].text == text) return kept_[i].object;
    return nullptr;
}

void BuildMemo::keep_texts(const std::pair<std::string_view, PyObject*>* texts, std::size_t n) {
    if (kept_.size() < n) kept_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        kept_[i].text.assign(texts[i].first);
        Py_XSETREF(kept_[i].object, Py_NewRef(texts[i].second));
    }
    for (std::size_t i = n; i < kept_count_; ++i) Py_CLEAR(kept_[i].object);
    kept_count_ = n;
}

py::Ref BuildMemo::attribute_dict(StringPairs&& pairs) {
    std::size_t bytes = 0;
    for (const auto& [k, v] : pairs) bytes += k.size() + v.size();
    const records::Api* api = record_api();
    if (!api || pairs.size() > kAttributeMaxPairs || bytes > kAttributeMaxBytes) {
        return string_dict(std::move(pairs), this);
    }
    pairs_text(pairs, bytes, probe_);
    auto found = attributes_.find(probe_);
    if (found != attributes_.end()) {
        StringPairs().swap(pairs);
        return Ref::borrow(found->second);
    }
    // The kept dict is never handed out: each record copies it on first read.
    Ref dict = string_dict(std::move(pairs), this);
    Ref copy = py::check(api->copy_of(dict.get()));
    if (attributes_.size() < kAttributeLimit) {
        attributes_.emplace(probe_, Ref::borrow(copy.get()).release());
    }
    return copy;
}

bool BuildMemo::shareable_tie(const TieRecord& tie) {
    for (const auto* s : {&tie.pair_id, &tie.original_name, &tie.original_text})
        if (*s && (*s)->size() > kShortMaxBytes) return false;
    if (tie.attributes.empty()) return true;
    std::size_t bytes = 0;
    for (const auto& [k, v] : tie.attributes) bytes += k.size() + v.size();
    if (!record_api() || tie.attributes.size() > kAttributeMaxPairs || bytes > kAttributeMaxBytes)
        return false;
    pairs_text(tie.attributes, bytes, probe_);
    return attributes_.find(probe_) != attributes_.end();
}

py::Ref BuildMemo::shared_tie(PyObject* tie_data_class, PyObject* tie_type_class,
                              TieRecord& tie, PyObject* id) {
    // The short texts are taken from their table as a tie of its own takes them,
    // so that a tie shares the str a tie built for it would hold.
    std::array<Ref, 3> shorts{opt_short_text(std::move(tie.pair_id)),
                              opt_short_text(std::move(tie.original_name)),
                              opt_short_text(std::move(tie.original_text))};
    std::string& key = tie_probe_;
    key.clear();
    auto put = [&](std::string_view s) {
        const auto n = static_cast<std::uint32_t>(s.size());
        key.append(reinterpret_cast<const char*>(&n), sizeof n);
        key.append(s);
    };
    auto put_object = [&](const PyObject* o) {
        key.append(reinterpret_cast<const char*>(&o), sizeof o);  // the object itself
    };
    put_object(id);
    for (const Ref& r : shorts) put_object(r.get());
    key.push_back(static_cast<char>(tie.type));
    key.append(reinterpret_cast<const char*>(&tie.position), sizeof tie.position);
    key.append(reinterpret_cast<const char*>(&tie.order), sizeof tie.order);
    put(tie.attribute_data);
    for (const auto& [k, v] : tie.attributes) {
        put(k);
        put(v);
    }
    auto found = ties_.find(key);
    if (found != ties_.end()) {
        StringPairs().swap(tie.attributes);
        std::string().swap(tie.attribute_data);
        return Ref::borrow(found->second);
    }
    std::array<Ref, 9> args{
        Ref::borrow(id),
        tie_type(tie_type_class, tie.type),
        field_value(tie_data_class, tie.attributes.empty(),
                    [&] { return attribute_dict(std::move(tie.attributes)); }),
        text(std::move(tie.attribute_data)),
        int_of(tie.position),
        int_of(tie.order),
        std::move(shorts[0]),
        std::move(shorts[1]),
        std::move(shorts[2]),
    };
    Ref made = call(tie_data_class, args);
    if (ties_.size() >= kAttributeLimit) return made;
    // Never read, it holds nothing that can lead back to it.
    if (PyObject_IS_GC(made.get()) && PyObject_GC_IsTracked(made.get())) {
        PyObject_GC_UnTrack(made.get());
    }
    ties_.emplace(key, Ref::borrow(made.get()).release());
    return made;
}

py::Ref BuildMemo::int_of(std::int64_t value) {
    if (value < 0 || value >= kIntLimit) return py::new_int(value);
    const auto at = static_cast<std::size_t>(value);
    if (at >= ints_.size()) ints_.resize(std::max(at + 1, ints_.size() * 2), nullptr);
    PyObject*& slot = ints_[at];
    if (!slot) slot = py::new_int(value).release();
    return Ref::borrow(slot);
}

py::Ref BuildMemo::tie_type(PyObject* tie_type_class, std::uint8_t code) {
    PyObject*& slot = tie_types_[code];
    if (!slot) {
        Ref name = py::new_text(tag_type_name(code));
        slot = py::call_with(tie_type_class, name).release();
    }
    return Ref::borrow(slot);
}

py::Ref BuildMemo::plural_category(PyObject* plural_category_class, std::uint8_t code) {
    PyObject*& slot = categories_[code];
    if (!slot) {
        Ref word = py::new_text(plural_category_name(code));
        slot = py::call_with(plural_category_class, word).release();
    }
    return Ref::borrow(slot);
}

namespace {

// Keys every projected placeholder carries, made once per process.
PyObject* projection_key(std::string_view s) {
    static constexpr std::string_view kPrefix = "movra.placeholder.";
    static constexpr std::array<std::string_view, 7> kNames = {
        "kind", "syntax", "key", "role", "value_type", "sequence", "token"};
    static std::array<PyObject*, 7> interned{};
    if (!s.starts_with(kPrefix)) return nullptr;
    const std::string_view name = s.substr(kPrefix.size());
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (name != kNames[i]) continue;
        if (!interned[i]) {
            interned[i] = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
            if (!interned[i]) throw py::Pending{};
            PyUnicode_InternInPlace(&interned[i]);
        }
        return interned[i];
    }
    return nullptr;
}

}  // namespace

py::Ref BuildMemo::key_of(std::string_view s) {
    if (PyObject* known = projection_key(s)) return Ref::borrow(known);
    if (s.size() > kKeyMaxBytes) return py::new_text(s);
    // a call that builds one small unit never pays for the table
    if (uncached_keys_ < kKeysBeforeTable) {
        ++uncached_keys_;
        return s.size() <= kShortMaxBytes ? short_text_of(s) : py::new_text(s);
    }
    auto found = keys_.find(s);
    if (found != keys_.end()) return Ref::borrow(found->second);
    Ref made = s.size() <= kShortMaxBytes ? short_text_of(s) : py::new_text(s);
    if (keys_.size() < kKeyLimit) keys_.emplace(std::string(s), Ref::borrow(made.get()).release());
    return made;
}

py::Ref BuildMemo::key(std::string&& s) {
    Ref r = key_of(s);
    std::string().swap(s);
    return r;
}

DataModelHandles load_data_model_classes() {
    Ref structure = import_module(N::structure);
    Ref tag_types = import_module(N::tag_types);
    PyObject* s = structure.get();
    DataModelHandles h;
    Ref status_class = fetch(s, N::TranslationStatus);
    h.adjacent_context = fetch(s, N::AdjacentContext);
    h.base_structure = fetch(s, N::BaseStructure);
    h.code_part = fetch(s, N::CodePart);
    h.comment = fetch(s, N::Comment);
    h.data = fetch(s, N::Data);
    h.meta = fetch(s, N::Meta);
    h.origin = fetch(s, N::Origin);
    h.plural = fetch(s, N::Plural);
    h.plural_category = fetch(s, N::PluralCategory);
    h.status[kStatusApproved] = fetch(status_class.get(), N::APPROVED);
    h.status[kStatusDraft] = fetch(status_class.get(), N::DRAFT);
    h.status[kStatusNew] = fetch(status_class.get(), N::NEW);
    h.status[kStatusRejected] = fetch(status_class.get(), N::REJECTED);
    h.status[kStatusReviewed] = fetch(status_class.get(), N::REVIEWED);
    h.status[kStatusTranslated] = fetch(status_class.get(), N::TRANSLATED);
    h.status[kStatusUnknown] = fetch(status_class.get(), N::UNKNOWN);
    status_class.reset();
    h.tags = fetch(s, N::Tags);
    h.target_data = fetch(s, N::TargetData);
    h.target_tags = fetch(s, N::TargetTags);
    h.text_part = fetch(s, N::TextPart);
    h.tie_data = fetch(tag_types.get(), N::TieData);
    h.tie_type = fetch(tag_types.get(), N::TieType);
    return h;
}

namespace {

// The "unit_id" of `extensions` becomes `unit_id` itself when their texts agree.
void share_unit_id(PyObject* extensions, PyObject* unit_id) {
    static PyObject* key = nullptr;
    if (!key) {
        key = PyUnicode_InternFromString("unit_id");
        if (!key) throw py::Pending{};
    }
    PyObject* found = PyDict_GetItemWithError(extensions, key);
    if (!found) {
        if (PyErr_Occurred()) throw py::Pending{};
        return;
    }
    if (found == unit_id) return;
    const int same = PyUnicode_Check(found) ? PyUnicode_Compare(found, unit_id) : 1;
    if (same == -1 && PyErr_Occurred()) throw py::Pending{};
    if (same == 0) py::check(PyDict_SetItem(extensions, key, unit_id));
}

// `pairs` as the record mechanism's packed stand-in for their dict, its values
// as unit_string_dict and share_unit_id make them; none when it cannot pack them.
Ref packed_string_dict(const StringPairs& pairs, BuildMemo& memo, UnitTexts& texts,
                       PyObject* unit_id) {
    const records::Api* api = record_api();
    if (!api || pairs.size() > kPackedMaxPairs) return Ref();
    PyObject* keys = memo.key_tuple(pairs);
    if (!keys) return Ref();
    std::array<Ref, kPackedMaxPairs> values;
    std::array<PyObject*, kPackedMaxPairs> borrowed{};
    std::size_t n = 0;
    for (const auto& [k, v] : pairs) {
        Ref value = texts.text_of(v);
        texts.add(v, value.get());
        if (unit_id && k == "unit_id" && PyUnicode_Check(value.get())) {
            const int same = PyUnicode_Compare(value.get(), unit_id);
            if (same == -1 && PyErr_Occurred()) throw py::Pending{};
            if (same == 0) value = Ref::borrow(unit_id);
        }
        borrowed[n] = value.get();
        values[n++] = std::move(value);
    }
    return py::check(api->packed_of(keys, borrowed.data(), static_cast<Py_ssize_t>(n)));
}

// A tag map of a few ties keyed by their ids held packed, its ties beside a
// tuple of their ids shared by the maps with the same ids (each tie's id the
// tuple's str, as a dict's key is its tie's id): the dict is made on first
// read. When every tie's attributes are a set the memo keeps, ties with the same
// fields are one TieData the memo keeps, of which each map's dict holds a new
// copy. None when the memo keeps no more id sets (the caller then builds a dict).
Ref packed_tag_map(PyObject* tie_data_class, PyObject* tie_type_class, TagMapRecord& map,
                   BuildMemo& memo) {
    const records::Api* api = record_api();
    if (!api || map.size() > kPackedMaxPairs) return Ref();
    for (const auto& [ref, tie] : map)
        if (ref != tie.id) return Ref();
    PyObject* keys = memo.key_tuple(map);
    if (!keys) return Ref();
    std::array<PyObject*, kPackedMaxPairs> borrowed{};
    std::array<Ref, kPackedMaxPairs> values;
    std::size_t n = 0;
    bool shareable = true;
    for (const auto& [ref, tie] : map) shareable = shareable && memo.shareable_tie(tie);
    if (shareable) {
        for (auto& [ref, tie] : map) {
            PyObject* id = PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(n));
            values[n] = memo.shared_tie(tie_data_class, tie_type_class, tie, id);
            borrowed[n] = values[n].get();
            ++n;
        }
        TagMapRecord().swap(map);
        return py::check(api->packed_copies_of(keys, borrowed.data(), static_cast<Py_ssize_t>(n),
                                               kTieFreshFields));
    }
    for (auto& [ref, tie] : map) {
        Ref id = Ref::borrow(PyTuple_GET_ITEM(keys, static_cast<Py_ssize_t>(n)));
        values[n] = tie_object(tie_data_class, tie_type_class, tie, std::move(id), memo);
        borrowed[n] = values[n].get();
        ++n;
    }
    TagMapRecord().swap(map);
    return py::check(api->packed_of(keys, borrowed.data(), static_cast<Py_ssize_t>(n)));
}

}  // namespace

py::Ref build_string_dict(StringPairs&& pairs) { return string_dict(std::move(pairs), nullptr); }

py::Ref build_tag_map(PyObject* tie_data_class, PyObject* tie_type_class, TagMapRecord&& map) {
    BuildMemo memo;
    return tag_map(tie_data_class, tie_type_class, std::move(map), memo);
}

py::Ref build_segment_parts(PyObject* code_part_class, PyObject* text_part_class,
                            std::vector<PartRecord>&& parts) {
    return segment_parts(code_part_class, text_part_class, std::move(parts), nullptr);
}

py::Ref build_plural(PyObject* plural_class, PyObject* plural_category_class,
                     PluralRecord&& plural) {
    BuildMemo memo;
    return plural_object(plural_class, plural_category_class, std::move(plural), memo);
}

py::Ref build_meta(PyObject* meta_class, MetaRecord&& meta) {
    return meta_object(meta_class, std::move(meta), nullptr);
}

py::Ref build_comment_list(PyObject* comment_class, PyObject* origin_class,
                           std::vector<CommentRecord>&& comments) {
    return comment_list(comment_class, origin_class, std::move(comments), nullptr);
}

py::Ref build_adjacent_context(PyObject* adjacent_context_class, ContextRecord&& context) {
    return adjacent_context(adjacent_context_class, std::move(context), nullptr);
}

py::Ref build_tags_object(const DataModelHandles& h, TagsRecord&& tags) {
    TagsRecord t = std::move(tags);
    BuildMemo& memo = h.memo;
    auto map = [&](TagMapRecord& m) {
        return field_value(h.tags.get(), m.empty(), [&] {
            if (h.packed_tag_maps && unmade_default(h.tags.get())) {
                if (Ref packed = packed_tag_map(h.tie_data.get(), h.tie_type.get(), m, memo))
                    return packed;
            }
            return tag_map(h.tie_data.get(), h.tie_type.get(), std::move(m), memo);
        });
    };
    auto parts = [&](std::vector<PartRecord>& p) {
        return field_value(h.tags.get(), p.empty(), [&] {
            return segment_parts(h.code_part.get(), h.text_part.get(), std::move(p), &memo);
        });
    };
    Ref sm = map(t.source_tag_map);
    Ref tm = map(t.target_tag_map);
    Ref sp = parts(t.source_parts);
    Ref tp = parts(t.target_parts);
    return construct_with(h.tags.get(), sm, tm, sp, tp);
}

py::Ref build_data_object(const DataModelHandles& h, UnitRecord&& unit, PyObject* unit_id) {
    UnitRecord u = std::move(unit);  // consumed whatever happens
    BuildMemo& memo = h.memo;
    Ref targets = field_value(h.data.get(), u.targets.empty(), [&] { return new_dict(u.targets.size()); });
    for (auto& [locale, t] : u.targets) {
        Ref tags = py::none();
        if (t.tags) {
            TargetTagsRecord& tt = *t.tags;
            Ref map = field_value(h.target_tags.get(), tt.tag_map.empty(), [&] {
                return tag_map(h.tie_data.get(), h.tie_type.get(), std::move(tt.tag_map), memo);
            });
            Ref parts = field_value(h.target_tags.get(), tt.parts.empty(), [&] {
                return segment_parts(h.code_part.get(), h.text_part.get(), std::move(tt.parts),
                                     &memo);
            });
            tags = construct_with(h.target_tags.get(), map, parts);
        }
        Ref plural = t.plural ? plural_object(h.plural.get(), h.plural_category.get(),
                                              std::move(*t.plural), memo)
                              : py::none();
        Ref status = h.status[t.status < 7 ? t.status : std::uint8_t{kStatusUnknown}].dup();
        Ref meta = field_value(h.target_data.get(), t.meta == MetaRecord{},
                               [&] { return meta_object(h.meta.get(), std::move(t.meta), &memo); });
        Ref comments = field_value(h.target_data.get(), t.comments.empty(), [&] {
            return comment_list(h.comment.get(), h.origin.get(), std::move(t.comments), &memo);
        });
        Ref ext = field_dict(h.target_data.get(), std::move(t.extensions), &memo);
        Ref txt = opt_text(std::move(t.text));
        std::array<Ref, 7> args{std::move(txt),    std::move(status),   std::move(tags),
                                std::move(plural), std::move(meta),     std::move(comments),
                                std::move(ext)};
        Ref target = call(h.target_data.get(), args);
        Ref key = memo.key(std::move(locale));
        py::check(PyDict_SetItem(targets.get(), key.get(), target.get()));
        t = TargetRecord();
    }
    decltype(u.targets)().swap(u.targets);

    // The record keeps its texts to the end, so that repeated ones share a str.
    UnitTexts texts(&memo);
    if (unit_id && PyUnicode_IS_COMPACT_ASCII(unit_id)) {
        texts.add(std::string_view(static_cast<const char*>(PyUnicode_DATA(unit_id)),
                                   static_cast<std::size_t>(PyUnicode_GET_LENGTH(unit_id))),
                  unit_id);
    }
    Ref source = texts.text_of(u.source);
    texts.add(u.source, source.get());
    Ref plural = u.plural ? plural_object(h.plural.get(), h.plural_category.get(),
                                          std::move(*u.plural), memo, &texts)
                          : py::none();
    Ref ext = field_value(h.data.get(), u.extensions.empty(), [&] {
        if (h.packed_extensions) {
            if (Ref packed = packed_string_dict(u.extensions, memo, texts, unit_id)) return packed;
        }
        return unit_string_dict(u.extensions, &memo, texts);
    });
    if (unit_id && PyDict_CheckExact(ext.get())) share_unit_id(ext.get(), unit_id);
    Ref tags = u.tags ? build_tags_object(h, std::move(*u.tags)) : py::none();
    Ref comments = field_value(h.data.get(), u.comments.empty(), [&] {
        return comment_list(h.comment.get(), h.origin.get(), std::move(u.comments), &memo, &texts);
    });
    Ref prev = u.previous_context ? adjacent_context(h.adjacent_context.get(),
                                                     std::move(*u.previous_context), &memo)
                                  : py::none();
    Ref next = u.next_context
                   ? adjacent_context(h.adjacent_context.get(), std::move(*u.next_context), &memo)
                   : py::none();
    Ref meta = field_value(h.data.get(), u.meta == MetaRecord{},
                           [&] { return meta_object(h.meta.get(), std::move(u.meta), &memo); });
    Ref status = h.status[u.status < 7 ? u.status : std::uint8_t{kStatusUnknown}].dup();
    Ref target = opt_text(std::move(u.target));
    std::array<Ref, 11> args{std::move(source), std::move(target),   std::move(targets),
                             std::move(plural), std::move(tags),     std::move(meta),
                             std::move(status), std::move(comments), std::move(prev),
                             std::move(next),   std::move(ext)};
    texts.keep_in(memo);
    return call(h.data.get(), args);
}

py::Ref build_base_structure(PyObject* base_structure_class, DocumentFields&& fields,
                             py::Ref data) {
    DocumentFields f = std::move(fields);
    Ref locales = text_list(std::move(f.target_locales), true);
    Ref languages = text_list(std::move(f.target_languages), true);
    Ref ext = field_dict(base_structure_class, std::move(f.extensions), nullptr);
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
