// Building host document objects from native records (interpreter lock held).
//
//   auto h = movra::load_data_model_classes();        // once per call or batch
//   for (...) {
//       py::Ref data = movra::build_data_object(h, std::move(record));
//   }
//
// The document-model classes are looked up on every call (imports answered by
// the host's module cache) and never cached; builders call them positionally
// through vectorcall. What the handles' memo keeps (enumeration members, key
// strings) lives and dies with them, so one call's units share it and the next
// call starts afresh. Builders consume their records. Failures throw py::Pending.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/names.hpp"
#include "common/unit_record.hpp"
#include "lib/py.hpp"

namespace movra {

namespace records {
struct Api;
}

// The record mechanism's trusted construction (movra._records), looked up
// once per process; NULL when the main library does not offer it.
const records::Api* record_api();

// The values a builder gives a Data and a TargetData record through the trusted
// construction before its own: `unset` (the record api's) for fields left to
// their defaults, None for the optional ones it does not set (Data: target,
// plural, tags, previous_context, next_context; TargetData: tags, plural).
inline constexpr Py_ssize_t kDataRecordFields = 11;
inline constexpr Py_ssize_t kTargetRecordFields = 7;

inline void unit_field_defaults(PyObject* unset, PyObject* (&values)[kDataRecordFields]) noexcept {
    for (PyObject*& v : values) v = unset;
    for (Py_ssize_t i : {1, 3, 4, 8, 9}) values[i] = Py_None;
}

inline void target_field_defaults(PyObject* unset, PyObject* (&fields)[kTargetRecordFields]) noexcept {
    for (PyObject*& v : fields) v = unset;
    fields[2] = Py_None;
    fields[3] = Py_None;
}

// What one call or batch reuses between its units: the TieType and
// PluralCategory members by code after their first lookup through the
// enumeration, the host strings of dict keys and tag ids up to 48 bytes, the
// ints of tag positions, and the attribute sets of inline tags. Texts up to
// 16 bytes (keys, tag ids, attribute values, locale codes) share one str per
// text across every call, from a small table the whole process keeps.
class BuildMemo {
public:
    BuildMemo() = default;
    BuildMemo(BuildMemo&& other) noexcept { swap(other); }
    BuildMemo& operator=(BuildMemo&& other) noexcept {
        BuildMemo old(std::move(other));
        swap(old);
        return *this;
    }
    BuildMemo(const BuildMemo&) = delete;
    BuildMemo& operator=(const BuildMemo&) = delete;
    ~BuildMemo();

    py::Ref tie_type(PyObject* tie_type_class, std::uint8_t code);
    py::Ref plural_category(PyObject* plural_category_class, std::uint8_t code);
    py::Ref key(std::string&& text);
    py::Ref key_of(std::string_view text);  // `text` is left as it is
    py::Ref int_of(std::int64_t value);
    // The value of a dict field of str to str holding `pairs` in order. Small
    // attribute sets that recur (those of projected placeholders above all)
    // all stand for a copy of one dict built once, which the memo keeps to
    // itself: each record makes its own copy when the field is first read.
    py::Ref attribute_dict(StringPairs&& pairs);
    // The str of `text` among the longer texts of the unit built last, which
    // the memo holds (borrowed): the forms of a plural, built one after the
    // other, share their texts. NULL when there is none.
    PyObject* earlier_text(std::string_view text) const noexcept;
    // Keeps `texts` (text and str) for the next unit in place of the last one's.
    void keep_texts(const std::pair<std::string_view, PyObject*>* texts, std::size_t n);
    // The tuple of the keys of `pairs`, in order, which the memo keeps for every
    // unit with the same keys (borrowed); NULL when it keeps as many key sets as
    // it may (the caller then builds a dict).
    PyObject* key_tuple(const StringPairs& pairs);
    // The same of the keys of a tag map.
    PyObject* key_tuple(const TagMapRecord& map);
    // Whether shared_tie() takes `tie`: its attributes none or a set the memo
    // keeps, its short texts short enough for the table of short texts.
    bool shareable_tie(const TieRecord& tie);
    // A TieData of `tie`'s fields (taken from it) and the str `id`, built once
    // for every tie with the same ones while the memo has room (packed tag maps
    // share it, each map's dict holding a new one like it).
    py::Ref shared_tie(PyObject* tie_data_class, PyObject* tie_type_class, TieRecord& tie,
                       PyObject* id);

private:
    // probe_ as the keys of `pairs` in order, each after its length.
    template <class Pairs>
    void probe_keys(const Pairs& pairs);
    void swap(BuildMemo& other) noexcept {
        tie_types_.swap(other.tie_types_);
        categories_.swap(other.categories_);
        keys_.swap(other.keys_);
        std::swap(uncached_keys_, other.uncached_keys_);
        ints_.swap(other.ints_);
        attributes_.swap(other.attributes_);
        probe_.swap(other.probe_);
        kept_.swap(other.kept_);
        std::swap(kept_count_, other.kept_count_);
        key_tuples_.swap(other.key_tuples_);
        ties_.swap(other.ties_);
        tie_probe_.swap(other.tie_probe_);
    }
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    // Text to the object the memo holds for it (a str; for attribute sets, the
    // record mechanism's stand-in for a copy of their dict).
    using Objects = std::unordered_map<std::string, PyObject*, TextHash, std::equal_to<>>;
    std::array<PyObject*, kTagTypeCount> tie_types_{};
    std::array<PyObject*, kPluralCategoryNames.size()> categories_{};
    Objects keys_;
    std::uint32_t uncached_keys_ = 0;
    std::vector<PyObject*> ints_;
    Objects attributes_;
    std::string probe_;  // the text of the attribute set looked up last
    struct KeptText {
        std::string text;
        PyObject* object = nullptr;
    };
    std::vector<KeptText> kept_;  // the first kept_count_ hold a str
    std::size_t kept_count_ = 0;
    Objects key_tuples_;  // the keys' texts, each with its length first, to their tuple
    Objects ties_;        // a tie's fields as one text to its shared TieData
    std::string tie_probe_;
};

struct DataModelHandles {
    py::Ref adjacent_context, base_structure, code_part, comment, data, meta, origin, plural,
        plural_category, tags, target_data, target_tags, text_part;
    // TranslationStatus members by status code: NEW, DRAFT, TRANSLATED,
    // REVIEWED, APPROVED, REJECTED, UNKNOWN.
    py::Ref status[7];
    py::Ref tie_data, tie_type;
    mutable BuildMemo memo;
    // A unit's extensions are held packed, their dict made on first read: for a
    // whole document, whose units are mostly not asked for theirs.
    bool packed_extensions = false;
    // A Tags record's tag maps held packed in the same way, for the same reason.
    bool packed_tag_maps = false;
};

DataModelHandles load_data_model_classes();

// The document-level fields of a BaseStructure.
struct DocumentFields {
    std::string source_locale;
    std::optional<std::string> target_locale;
    std::vector<std::string> target_locales;
    std::string format_version;
    std::string export_origin;
    std::string export_timestamp;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::vector<std::string> target_languages;
    StringPairs extensions;
};

// With `unit_id`, an extension "unit_id" of the same text holds that str.
py::Ref build_data_object(const DataModelHandles& h, UnitRecord&& unit,
                          PyObject* unit_id = nullptr);
// A Tags object of the unit's inline tags.
py::Ref build_tags_object(const DataModelHandles& h, TagsRecord&& tags);
// Takes over `data` (the dict of unit id to Data).
py::Ref build_base_structure(PyObject* base_structure_class, DocumentFields&& fields,
                             py::Ref data);
py::Ref build_tag_map(PyObject* tie_data_class, PyObject* tie_type_class, TagMapRecord&& map);
py::Ref build_segment_parts(PyObject* code_part_class, PyObject* text_part_class,
                            std::vector<PartRecord>&& parts);
py::Ref build_plural(PyObject* plural_class, PyObject* plural_category_class,
                     PluralRecord&& plural);
py::Ref build_meta(PyObject* meta_class, MetaRecord&& meta);
py::Ref build_comment_list(PyObject* comment_class, PyObject* origin_class,
                           std::vector<CommentRecord>&& comments);
py::Ref build_adjacent_context(PyObject* adjacent_context_class, ContextRecord&& context);
// A new dict of str to str; a repeated key keeps its first position, last value.
py::Ref build_string_dict(StringPairs&& pairs);

}  // namespace movra
