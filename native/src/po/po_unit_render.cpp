// movra._movra_native.render_po_unit: one singular unit as the text of its PO
// catalogue entry, by the rules of the main PO exporter (movra.exporters.po); or
// the first form of a plural entry as the entry's text up to its msgid line.
// Only the plain cases are taken: a unit that needs more (previous fields, an
// obsolete entry, a bare msgid, a long text, a value of an unexpected type,
// flags or references outside ASCII) gives None, and the exporter builds its
// entry itself, raising its own errors. po_plural_form reads one plain plural form
// into what the exporter's spool keeps of it.
#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "po/po_entries.hpp"
#include "po/po_writer.hpp"
#include "records/records_api.hpp"

namespace movra::entry {
namespace {

struct Declined {};

// Longer entries take the exporter's road: its line budget and size limits.
constexpr std::size_t kMaxPlainBytes = 65536;
constexpr std::size_t kMaxRepeated = 65536;
// What the spool counts for each entry beside its text.
constexpr std::int64_t kItemCharge = 64;

struct Names {
    PyObject* source;
    PyObject* target;
    PyObject* targets;
    PyObject* status;
    PyObject* comments;
    PyObject* extensions;
    PyObject* context;
    PyObject* context_key;
    PyObject* text;
    PyObject* po_msgctxt;
    PyObject* po_msgid;
    PyObject* flags;
    PyObject* references;
    PyObject* po_previous;
    PyObject* po_obsolete;
    PyObject* obsolete;
    PyObject* movra_unit_id;
    PyObject* po_comment_kind;
    PyObject* plural;
    PyObject* xliff_restype;
    PyObject* variant;
    PyObject* category;
    PyObject* value;
    PyObject* gettext_index;
    PyObject* po_entry_index;
    PyObject* po_msgid_plural;
    PyObject* draft;       // TranslationStatus.DRAFT
    PyObject* translated;  // TranslationStatus.TRANSLATED
    PyObject* unknown;     // TranslationStatus.UNKNOWN
    PyObject* data_type;   // Data
    PyObject* comment_type;   // Comment
    PyObject* target_type;    // TargetData
    PyObject* plural_type;    // Plural
    PyObject* category_type;  // PluralCategory
};

PyObject* intern(const char* s) {
    PyObject* o = PyUnicode_InternFromString(s);
    if (!o) throw py::Pending{};
    return o;  // kept for the life of the process
}

Names make_names() {
    Names n{};
    n.source = intern("source");
    n.target = intern("target");
    n.targets = intern("targets");
    n.status = intern("status");
    n.comments = intern("comments");
    n.extensions = intern("extensions");
    n.context = intern("context");
    n.context_key = intern("context_key");
    n.text = intern("text");
    n.po_msgctxt = intern("po_msgctxt");
    n.po_msgid = intern("po_msgid");
    n.flags = intern("flags");
    n.references = intern("references");
    n.po_previous = intern("po_previous");
    n.po_obsolete = intern("po_obsolete");
    n.obsolete = intern("obsolete");
    n.movra_unit_id = intern("movra_unit_id");
    n.po_comment_kind = intern("po_comment_kind");
    n.plural = intern("plural");
    n.xliff_restype = intern("xliff_restype");
    n.variant = intern("variant");
    n.category = intern("category");
    n.value = intern("value");
    n.gettext_index = intern("gettext_index");
    n.po_entry_index = intern("po_entry_index");
    n.po_msgid_plural = intern("po_msgid_plural");
    py::Ref module = py::check(PyImport_ImportModule("movra.data.structure"));
    py::Ref status = py::getattr(module.get(), "TranslationStatus");
    n.draft = py::getattr(status.get(), "DRAFT").release();
    n.translated = py::getattr(status.get(), "TRANSLATED").release();
    n.unknown = py::getattr(status.get(), "UNKNOWN").release();
    n.data_type = py::getattr(module.get(), "Data").release();
    n.comment_type = py::getattr(module.get(), "Comment").release();
    n.target_type = py::getattr(module.get(), "TargetData").release();
    n.plural_type = py::getattr(module.get(), "Plural").release();
    n.category_type = py::getattr(module.get(), "PluralCategory").release();
    return n;
}

const Names& names() {
    static const Names n = make_names();
    return n;
}

// The slot of field `name` in instances of exactly `type`, for the record classes met
// so far (each held, so that its address is not reused); -1 for anything else.
Py_ssize_t record_slot(const records::Api* api, PyTypeObject* type, PyObject* name) {
    struct Known {
        PyTypeObject* type;
        PyObject* name;
        Py_ssize_t slot;
    };
    static std::array<Known, 64> known{};
    static std::array<PyTypeObject*, 8> held{};
    Known& k = known[((reinterpret_cast<std::uintptr_t>(type) >> 4) ^
                      (reinterpret_cast<std::uintptr_t>(name) >> 4)) &
                     (known.size() - 1)];
    if (k.type == type && k.name == name) return k.slot;
    const Py_ssize_t slot = api->field_slot(type, name);
    if (slot < 0) return -1;
    std::size_t i = 0;
    while (i < held.size() && held[i] && held[i] != type) ++i;
    if (i == held.size()) return slot;  // not cached past the first few classes
    if (!held[i]) held[i] = reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(type)));
    k = Known{type, name, slot};
    return slot;
}

// What a default not made yet reads as: the fields of these classes read here that
// wait are the dicts and lists below, empty until made. nullptr for any other field,
// or another class (whose default may wait as a record).
PyObject* unmade_default(PyTypeObject* type, PyObject* name) {
    const Names& n = names();
    const PyObject* cls = reinterpret_cast<PyObject*>(type);
    if (cls != n.data_type && cls != n.comment_type && cls != n.target_type &&
        cls != n.plural_type)
        return nullptr;
    if (name == n.extensions || name == n.targets) {
        static PyObject* const empty = py::check(PyDict_New()).release();
        return empty;
    }
    if (name == n.comments) {
        static PyObject* const empty = py::check(PyList_New(0)).release();
        return empty;
    }
    return nullptr;
}

// A record's field is read from its slot, as it stands: a default not made yet reads
// as its empty value and a dict not copied yet as the dict it copies, neither made
// here. Nothing read is kept past the call or changed, so nothing is handed on to
// the collector. Anything else is read as an attribute.
py::Ref attr(PyObject* object, PyObject* name) {
    static const records::Api* const api = record_api();
    if (api) {
        const Py_ssize_t slot = record_slot(api, Py_TYPE(object), name);
        if (slot >= 0) {
            PyObject* v = records::record_slots(object)[slot];
            if (v == api->unset) {
                if (PyObject* empty = unmade_default(Py_TYPE(object), name)) return py::Ref::borrow(empty);
                if (PyObject* made = api->read_field(object, name)) return py::Ref::steal(made);
                if (PyErr_Occurred()) {
                    PyErr_Clear();
                    throw Declined{};
                }
            } else if (v && Py_TYPE(v) == api->copy_of_type) {
                if (PyObject* held = api->read_copy(v)) return py::Ref::steal(held);
                PyErr_Clear();
                throw Declined{};
            } else if (v) {
                return py::Ref::borrow(v);
            }
        }
    }
    PyObject* value = PyObject_GetAttr(object, name);
    if (!value) {
        PyErr_Clear();
        throw Declined{};
    }
    return py::Ref::steal(value);
}

// A str's UTF-8; a str subclass, another type or an unencodable str declines.
std::string_view text(PyObject* value) {
    if (!PyUnicode_CheckExact(value)) throw Declined{};
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) {
        PyErr_Clear();
        throw Declined{};
    }
    return {data, static_cast<std::size_t>(size)};
}

std::optional<std::string_view> optional_text(PyObject* value) {
    if (value == Py_None) return std::nullopt;
    return text(value);
}

// The value under `key`, held in `keep` while the entry points into it; nullptr
// when absent.
PyObject* lookup(PyObject* dict, PyObject* key, std::vector<py::Ref>& keep) {
    if (PyDict_GET_SIZE(dict) == 0) return nullptr;
    PyObject* value = PyDict_GetItemWithError(dict, key);
    if (!value) {
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw Declined{};
        }
        return nullptr;
    }
    keep.push_back(py::Ref::borrow(value));
    return value;
}

// The target whose translation an entry takes: the one of `target_locale`, else the only
// one; nullptr when there is none. Held in `keep`.
PyObject* selected_target(PyObject* targets, PyObject* target_locale,
                          std::vector<py::Ref>& keep) {
    PyObject* selected = nullptr;
    if (PyDict_GET_SIZE(targets) > 0) {
        if (target_locale != Py_None) {
            selected = lookup(targets, target_locale, keep);
        } else if (PyDict_GET_SIZE(targets) == 1) {
            Py_ssize_t pos = 0;
            PyObject* key = nullptr;
            PyDict_Next(targets, &pos, &key, &selected);
            keep.push_back(py::Ref::borrow(selected));
        }
    }
    return selected == Py_None ? nullptr : selected;
}

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// What str.split() and str.strip() take for white space, within ASCII.
bool is_space(char c) noexcept {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view strip(std::string_view s) noexcept {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The first \r or \n of `s` from `from`, or npos: one pass, not a search per character.
std::size_t find_line_break(std::string_view s, std::size_t from = 0) noexcept {
    for (std::size_t i = from; i < s.size(); ++i) {
        if (s[i] == '\n' || s[i] == '\r') return i;
    }
    return std::string_view::npos;
}

bool has_line_break(std::string_view s) noexcept {
    return find_line_break(s) != std::string_view::npos;
}

// Code points XML 1.0 allows, over valid UTF-8.
bool is_xml_1_0(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20) {
            if (b != '\t' && b != '\n' && b != '\r') return false;
        } else if (b == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
                   (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xBE) {
            return false;  // U+FFFE, U+FFFF
        }
    }
    return true;
}

struct Entry {
    std::optional<std::string_view> msgctxt;
    std::string_view msgid;
    std::string msgstr;
    std::string comment;
    std::string tcomment;
    std::vector<std::string_view> flags;
    std::vector<std::pair<std::string_view, std::string_view>> occurrences;
    std::size_t size = 0;
};

void add_comment_lines(std::string& out, std::string_view marker, std::string_view body) {
    // Lines end at \r\n, \r or \n; each is written after the marker.
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = find_line_break(body, start);
        out.append(marker);
        out.append(body.substr(start, end == std::string_view::npos ? end : end - start));
        out += '\n';
        if (end == std::string_view::npos) return;
        start = end + (body[end] == '\r' && end + 1 < body.size() && body[end + 1] == '\n' ? 2 : 1);
    }
}

void add_string(std::string& out, std::string_view keyword, std::string_view value) {
    out.append(keyword);
    out.append(" \"");
    po::escape_po_text(out, value);
    out.append("\"\n");
}

// With `head_only`, up to the msgid line: a plural entry's forms come later.
void render_into(std::string& out, const Entry& e, bool head_only) {
    if (!e.tcomment.empty()) add_comment_lines(out, "# ", e.tcomment);
    if (!e.comment.empty()) add_comment_lines(out, "#. ", e.comment);
    if (!e.occurrences.empty()) {
        out.append("#: ");
        for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
            if (i) out += ' ';
            out.append(e.occurrences[i].first);
            if (!e.occurrences[i].second.empty()) {
                out += ':';
                out.append(e.occurrences[i].second);
            }
        }
        out += '\n';
    }
    if (!e.flags.empty()) {
        out.append("#, ");
        for (std::size_t i = 0; i < e.flags.size(); ++i) {
            if (i) out.append(", ");
            out.append(e.flags[i]);
        }
        out += '\n';
    }
    if (e.msgctxt) add_string(out, "msgctxt", *e.msgctxt);
    add_string(out, "msgid", e.msgid);
    if (!head_only) add_string(out, "msgstr", e.msgstr);
}

std::string render(const Entry& e, bool head_only) {
    std::string out;
    out.reserve(e.size + 64);
    render_into(out, e, head_only);
    return out;
}

void check_size(std::size_t size) {
    if (size > kMaxPlainBytes) throw Declined{};
}

// A plural group's entry (`plural_source` given) is built from its first form:
// `unit_id_object` is then the group's id and `marker_id` the form's id without its
// index suffix; its translations are left out.
// With `chosen` (a translation and its status), the entry takes them in place of the
// unit's target and targets, which are not read.
struct Chosen {
    PyObject* translation;
    PyObject* status;
};

Entry build(PyObject* unit_id_object, PyObject* unit, PyObject* target_locale,
            bool read_as_source, PyObject* marker_id_object, PyObject* plural_source,
            std::vector<py::Ref>& keep, const Chosen* chosen = nullptr) {
    // `keep` holds the objects whose texts the entry points into.
    const Names& n = names();
    Entry e;
    const std::string_view unit_id = text(unit_id_object);
    const bool plural = plural_source != nullptr;
    std::string_view plural_text;
    if (plural) {
        // In that mode a form's fallback depends on its index: the exporter's road.
        if (read_as_source) throw Declined{};
        plural_text = text(plural_source);
    }
    const std::string_view marker_id = marker_id_object ? text(marker_id_object) : unit_id;
    py::Ref extensions_ref = attr(unit, n.extensions);
    PyObject* extensions = extensions_ref.get();
    if (!PyDict_CheckExact(extensions)) throw Declined{};
    if (lookup(extensions, n.po_previous, keep)) throw Declined{};
    PyObject* obsolete = lookup(extensions, n.po_obsolete, keep);
    if (!obsolete || obsolete == Py_None) obsolete = lookup(extensions, n.obsolete, keep);
    if (obsolete && obsolete != Py_None) throw Declined{};

    std::optional<std::string_view> context;
    std::string_view rest = unit_id;
    if (const std::size_t sep = unit_id.find('\x04'); sep != std::string_view::npos) {
        context = unit_id.substr(0, sep);
        rest = unit_id.substr(sep + 1);
    }
    if (PyObject* v = lookup(extensions, n.po_msgctxt, keep)) {
        e.msgctxt = optional_text(v);
    } else {
        e.msgctxt = context;
    }
    PyObject* po_msgid = lookup(extensions, n.po_msgid, keep);
    py::Ref source_ref = attr(unit, n.source);
    if (po_msgid) {
        e.msgid = text(po_msgid);
    } else if (context) {
        e.msgid = rest;
    } else {
        e.msgid = text(source_ref.get());
    }

    py::Ref comments_ref = attr(unit, n.comments);
    PyObject* comments = comments_ref.get();
    if (!PyList_CheckExact(comments)) throw Declined{};
    const Py_ssize_t comment_count = PyList_GET_SIZE(comments);
    if (static_cast<std::size_t>(comment_count) > kMaxRepeated) throw Declined{};
    bool context_found = false;
    bool any_translator = false;
    bool any_extracted = false;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(comments); ++i) {
        py::Ref c_ref = py::Ref::borrow(PyList_GET_ITEM(comments, i));
        PyObject* c = c_ref.get();
        py::Ref key = attr(c, n.context_key);
        if (key.get() != Py_None && !context_found) {
            e.msgctxt = text(key.get());
            context_found = true;
            keep.push_back(std::move(key));
        }
        py::Ref body = attr(c, n.context);
        py::Ref c_extensions = attr(c, n.extensions);
        if (!PyDict_CheckExact(c_extensions.get())) throw Declined{};
        PyObject* kind = lookup(c_extensions.get(), n.po_comment_kind, keep);
        const std::optional<std::string_view> kind_text =
            kind ? optional_text(kind) : std::nullopt;
        const bool translator = kind_text && *kind_text == "translator";
        std::string& into = translator ? e.tcomment : e.comment;
        bool& any = translator ? any_translator : any_extracted;
        if (any) into += '\n';
        into.append(text(body.get()));
        any = true;
        check_size(into.size());
    }

    // The selected translation and its status.
    py::Ref translation_ref;
    py::Ref status_ref;
    if (chosen) {
        translation_ref = py::Ref::borrow(chosen->translation);
        status_ref = py::Ref::borrow(chosen->status);
    } else {
        py::Ref targets_ref = attr(unit, n.targets);
        PyObject* targets = targets_ref.get();
        if (!PyDict_CheckExact(targets)) throw Declined{};
        PyObject* selected = selected_target(targets, target_locale, keep);
        translation_ref = selected ? attr(selected, n.text) : attr(unit, n.target);
        status_ref = selected ? attr(selected, n.status) : attr(unit, n.status);
    }
    PyObject* translation = translation_ref.get();
    PyObject* status = status_ref.get();
    const std::optional<std::string_view> translated = optional_text(translation);
    if (plural) {
    } else if ((translated && !translated->empty()) || !read_as_source) {
        if (translated) e.msgstr.assign(*translated);
    } else if (po_msgid) {
        // Read with translations as sources: the source is the translation, unless it
        // is the msgid it fell back to; a translated status tells an equal one apart.
        PyObject* source = source_ref.get();
        if (source != Py_None) {
            const std::string_view source_text = text(source);
            if (!source_text.empty()) {
                if (source_text != text(po_msgid) || status == n.translated) {
                    e.msgstr.assign(source_text);
                }
            }
        }
    }

    if (status == n.draft) e.flags.emplace_back("fuzzy");
    if (PyObject* raw = lookup(extensions, n.flags, keep)) {
        if (const std::optional<std::string_view> flags = optional_text(raw); flags) {
            if (!is_ascii(*flags)) throw Declined{};
            std::size_t from = 0;
            for (;;) {
                const std::size_t comma = flags->find(',', from);
                const std::string_view flag = strip(flags->substr(
                    from, comma == std::string_view::npos ? comma : comma - from));
                if (!flag.empty() && flag != "fuzzy") {
                    if (has_line_break(flag)) throw Declined{};
                    e.flags.push_back(flag);
                }
                if (comma == std::string_view::npos) break;
                from = comma + 1;
            }
        }
    }
    if (e.flags.size() > kMaxRepeated) throw Declined{};

    PyObject* raw_references = lookup(extensions, n.references, keep);
    const int has_references = raw_references ? PyObject_IsTrue(raw_references) : 0;
    if (has_references < 0) {
        PyErr_Clear();
        throw Declined{};
    }
    if (has_references) {
        const std::string_view refs = text(raw_references);
        if (!is_ascii(refs)) throw Declined{};
        std::vector<std::string_view> pieces;
        std::size_t i = 0;
        while (i < refs.size()) {
            while (i < refs.size() && is_space(refs[i])) ++i;
            const std::size_t start = i;
            while (i < refs.size() && !is_space(refs[i])) ++i;
            if (i > start) pieces.push_back(refs.substr(start, i - start));
        }
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            std::string_view reference = pieces[k];
            const bool separated = k + 1 < pieces.size() || reference == ",";
            if (separated && reference.ends_with(',')) reference.remove_suffix(1);
            if (reference.empty()) continue;
            if (e.occurrences.size() >= kMaxRepeated) throw Declined{};
            const std::size_t colon = reference.rfind(':');
            if (colon == std::string_view::npos) {
                e.occurrences.emplace_back(reference, std::string_view());
            } else {
                e.occurrences.emplace_back(reference.substr(0, colon), reference.substr(colon + 1));
            }
        }
    }

    // The unit-id marker, unless the entry gives the id back by itself. A unit not read
    // from a catalogue, without a context of its own and with a msgid, has the id as
    // msgctxt too: units of one text stay apart, and the id survives any re-wrapping.
    PyObject* own_id = lookup(extensions, n.movra_unit_id, keep);
    const std::string_view recorded = own_id ? text(own_id) : marker_id;
    if (!(po_msgid && !own_id)) {
        const bool natural = !e.msgid.empty() && e.msgid == recorded && is_xml_1_0(e.msgid);
        if (!e.msgctxt && !natural && !po_msgid && !e.msgid.empty()) e.msgctxt = recorded;
        const bool reproduced = !e.msgctxt && natural;
        if (!reproduced) {
            check_size(recorded.size());
            if (!e.comment.empty()) e.comment += '\n';
            e.comment += po::encode_unit_id_marker(recorded);
        }
    }

    // An empty msgid without a context reads back as the header.
    if (!e.msgctxt && e.msgid.empty()) throw Declined{};
    if (plural && e.msgid.empty()) throw Declined{};
    std::size_t size = plural_text.size() + e.msgid.size() + e.msgstr.size() + e.comment.size() + e.tcomment.size();
    if (e.msgctxt) size += e.msgctxt->size();
    for (std::string_view flag : e.flags) size += flag.size();
    for (const auto& [path, line] : e.occurrences) size += path.size() + line.size();
    check_size(size);
    e.size = size;
    keep.push_back(std::move(source_ref));
    keep.push_back(std::move(extensions_ref));
    return e;
}

py::Ref fields_tuple(const Entry& e, py::Ref rendered) {
    py::Ref flags = py::check(PyList_New(static_cast<Py_ssize_t>(e.flags.size())));
    for (std::size_t i = 0; i < e.flags.size(); ++i) {
        PyList_SET_ITEM(flags.get(), static_cast<Py_ssize_t>(i), py::new_text(e.flags[i]).release());
    }
    py::Ref occurrences = py::check(PyList_New(static_cast<Py_ssize_t>(e.occurrences.size())));
    for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
        py::Ref path = py::new_text(e.occurrences[i].first);
        py::Ref line = py::new_text(e.occurrences[i].second);
        PyList_SET_ITEM(occurrences.get(), static_cast<Py_ssize_t>(i),
                        py::check(PyTuple_Pack(2, path.get(), line.get())).release());
    }
    py::Ref msgctxt = e.msgctxt ? py::new_text(*e.msgctxt) : py::none();
    py::Ref msgid = py::new_text(e.msgid);
    py::Ref msgstr = py::new_text(e.msgstr);
    py::Ref comment = py::new_text(e.comment);
    py::Ref tcomment = py::new_text(e.tcomment);
    py::Ref size = py::new_int(static_cast<std::int64_t>(e.size));
    return py::check(PyTuple_Pack(9, rendered.get(), msgctxt.get(), msgid.get(), msgstr.get(),
                                  comment.get(), tcomment.get(), flags.get(), occurrences.get(),
                                  size.get()));
}

// Whether the batch takes `item` as a plain singular unit, and its entry.
bool plain_singular(PyObject* item, PyObject* target_locale, bool read_as_source, Entry& e,
                    std::vector<py::Ref>& keep) {
    const Names& n = names();
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    if (Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(n.data_type)) return false;
    try {
        py::Ref plural = attr(unit, n.plural);
        if (plural.get() != Py_None) return false;
        // A header unit, or one whose record type must be checked, is the exporter's.
        py::Ref extensions = attr(unit, n.extensions);
        if (!PyDict_CheckExact(extensions.get())) return false;
        if (lookup(extensions.get(), n.xliff_restype, keep)) return false;
        e = build(unit_id, unit, target_locale, read_as_source, nullptr, nullptr, keep);
    } catch (const Declined&) {
        return false;
    }
    return true;
}

// One plain singular unit as its entry in the catalogue of each of `locales` (None for
// a catalogue of a locale no unit has a translation for yet), each
// text appended to its locale's run (after a line feed when the run holds one): false,
// with nothing appended, for a unit past the plain case, or with a translation that is
// (an entry of `targets` for a locale not in `locales`, or a target with more than a
// text and a status). A locale's translation is its target's, else the unit's own
// target for `legacy_locale`; its status the target's unless unknown, else the unit's.
// What the entries share is rendered once. `charge` grows by the texts' bytes.
bool plain_locales(PyObject* item, PyObject* locales, PyObject* legacy_locale,
                   std::vector<std::string>& runs, std::int64_t& charge,
                   std::vector<py::Ref>& keep) {
    const Names& n = names();
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return false;
    PyObject* unit_id = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    if (Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(n.data_type)) return false;
    const Py_ssize_t count = PyTuple_GET_SIZE(locales);
    struct Own {
        std::string_view msgstr;
        bool fuzzy;
    };
    std::vector<Own> own;
    own.reserve(static_cast<std::size_t>(count));
    Entry e;
    try {
        py::Ref plural = attr(unit, n.plural);
        if (plural.get() != Py_None) return false;
        py::Ref extensions = attr(unit, n.extensions);
        if (!PyDict_CheckExact(extensions.get())) return false;
        if (lookup(extensions.get(), n.xliff_restype, keep)) return false;
        py::Ref targets_ref = attr(unit, n.targets);
        PyObject* targets = targets_ref.get();
        if (!PyDict_CheckExact(targets)) return false;
        py::Ref unit_target = attr(unit, n.target);
        py::Ref unit_status = attr(unit, n.status);
        Py_ssize_t found = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* locale = PyTuple_GET_ITEM(locales, i);
            // None: the entry of a locale the unit has no translation for.
            PyObject* selected = locale == Py_None ? nullptr : lookup(targets, locale, keep);
            PyObject* translation = nullptr;
            PyObject* status = unit_status.get();
            if (selected) {
                ++found;
                if (Py_TYPE(selected) != reinterpret_cast<PyTypeObject*>(n.target_type)) {
                    return false;
                }
                py::Ref target_plural = attr(selected, n.plural);
                py::Ref target_comments = attr(selected, n.comments);
                py::Ref target_extensions = attr(selected, n.extensions);
                if (target_plural.get() != Py_None || !PyList_CheckExact(target_comments.get()) ||
                    PyList_GET_SIZE(target_comments.get()) != 0 ||
                    !PyDict_CheckExact(target_extensions.get()) ||
                    PyDict_GET_SIZE(target_extensions.get()) != 0) {
                    return false;
                }
                py::Ref text_ref = attr(selected, n.text);
                py::Ref status_ref = attr(selected, n.status);
                translation = text_ref.get();
                if (status_ref.get() != n.unknown) status = status_ref.get();
                keep.push_back(std::move(text_ref));
                keep.push_back(std::move(status_ref));
            } else if (legacy_locale != Py_None && locale != Py_None &&
                       PyUnicode_Compare(locale, legacy_locale) == 0) {
                translation = unit_target.get();
            }
            if (PyErr_Occurred()) throw py::Pending{};
            const std::optional<std::string_view> msgstr =
                translation ? optional_text(translation) : std::nullopt;
            own.push_back(Own{msgstr.value_or(std::string_view()), status == n.draft});
        }
        // A key of another locale, or one that is no locale: the exporter's rules.
        if (found != PyDict_GET_SIZE(targets)) return false;
        keep.push_back(std::move(unit_target));
        keep.push_back(std::move(unit_status));
        const Chosen none{Py_None, Py_None};
        e = build(unit_id, unit, Py_None, false, nullptr, nullptr, keep, &none);
        for (const Own& o : own) check_size(e.size + o.msgstr.size() + (o.fuzzy ? 5 : 0));
    } catch (const Declined&) {
        return false;
    }
    // The shared parts: up to the flags, the flags other than fuzzy, the msgctxt and
    // msgid lines.
    std::string before;
    std::string ids;
    std::string flags;
    {
        Entry shared = e;
        shared.flags.clear();
        render_into(before, shared, true);
        // `before` ends with the msgctxt and msgid lines: split them off.
        std::string id_lines;
        if (e.msgctxt) add_string(id_lines, "msgctxt", *e.msgctxt);
        add_string(id_lines, "msgid", e.msgid);
        before.resize(before.size() - id_lines.size());
        ids = std::move(id_lines);
    }
    for (std::string_view flag : e.flags) {
        flags.append(", ");
        flags.append(flag);
    }
    std::int64_t bytes = static_cast<std::int64_t>(e.size);
    for (Py_ssize_t i = 0; i < count; ++i) {
        const Own& o = own[static_cast<std::size_t>(i)];
        std::string& out = runs[static_cast<std::size_t>(i)];
        if (!out.empty()) out += '\n';
        out.append(before);
        if (o.fuzzy) {
            out.append("#, fuzzy");
            out.append(flags);
            out += '\n';
        } else if (!flags.empty()) {
            out.append("#, ");
            out.append(std::string_view(flags).substr(2));
            out += '\n';
        }
        out.append(ids);
        add_string(out, "msgstr", o.msgstr);
        bytes += static_cast<std::int64_t>(o.msgstr.size());
    }
    charge += bytes + kItemCharge;
    return true;
}

// Past these the exporter's rules raise their errors or cut long lines.
constexpr std::int64_t kMaxOutputForms = 256;

// The largest gettext index the rules take, and its digits.
constexpr std::uint64_t kMaxGettextIndex = 4294967295;
constexpr std::size_t kMaxIndexDigits = 10;

// ASCII decimal digits up to the largest index; nullopt for anything else.
std::optional<std::int64_t> plain_index(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::size_t from = 0;
    while (from + 1 < digits.size() && digits[from] == '0') ++from;
    if (digits.size() - from > kMaxIndexDigits) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = from; i < digits.size(); ++i) {
        const char c = digits[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > kMaxGettextIndex) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

// `_plural_suffix`: "base[N]" as (base, N); nullopt for no suffix. An id whose
// suffix the rules might read otherwise (a line break, digits outside ASCII, an
// index past the largest) declines.
std::optional<std::pair<std::string_view, std::int64_t>> plural_suffix(std::string_view id) {
    if (id.find('\n') != std::string_view::npos) throw Declined{};
    if (id.empty() || id.back() != ']') return std::nullopt;
    std::size_t start = id.size() - 1;
    while (start > 0 && id[start - 1] >= '0' && id[start - 1] <= '9') --start;
    const std::size_t end = id.size() - 1;
    if (start == 0) return std::nullopt;
    const char before = id[start - 1];
    if (static_cast<unsigned char>(before) >= 0x80) throw Declined{};
    if (start == end || before != '[') return std::nullopt;
    const std::optional<std::int64_t> index = plain_index(id.substr(start, end - start));
    if (!index) throw Declined{};
    return std::make_pair(id.substr(0, start - 1), *index);
}

// The value of a PluralCategory member, read once per member: the enumeration's
// own descriptor is slow to read.
py::Ref category_value(PyObject* member) {
    static std::array<std::pair<PyObject*, PyObject*>, 8> known{};
    for (const auto& [m, value] : known) {
        if (m == member) return py::Ref::borrow(value);
        if (!m) break;
    }
    py::Ref value = attr(member, names().value);
    text(value.get());
    for (auto& [m, held] : known) {
        if (m) continue;
        m = Py_NewRef(member);
        held = Py_NewRef(value.get());
        break;
    }
    return value;
}

// What the spool keeps of one plain plural form, in the exporter's order: its group
// id, the id its entry's marker names, the plural source, its own gettext index, its
// category, its id's index and its translation; nullptr past the plain case (a header
// unit, a value of an unexpected type, a long text, translations read as sources).
py::Ref plain_plural_form(PyObject* item, PyObject* target_locale, std::vector<py::Ref>& keep) {
    const Names& n = names();
    if (!PyTuple_CheckExact(item) || PyTuple_GET_SIZE(item) != 2) return {};
    PyObject* unit_id_object = PyTuple_GET_ITEM(item, 0);
    PyObject* unit = PyTuple_GET_ITEM(item, 1);
    if (Py_TYPE(unit) != reinterpret_cast<PyTypeObject*>(n.data_type)) return {};
    try {
        const std::string_view unit_id = text(unit_id_object);
        py::Ref plural_ref = attr(unit, n.plural);
        PyObject* plural = plural_ref.get();
        if (Py_TYPE(plural) != reinterpret_cast<PyTypeObject*>(n.plural_type)) return {};
        py::Ref extensions_ref = attr(unit, n.extensions);
        PyObject* extensions = extensions_ref.get();
        if (!PyDict_CheckExact(extensions)) return {};
        if (lookup(extensions, n.xliff_restype, keep)) return {};
        const auto suffix = plural_suffix(unit_id);
        // The group: the entry the form was read from, else its id without the suffix.
        py::Ref group_id;
        bool named_by_suffix = false;
        PyObject* entry_index = lookup(extensions, n.po_entry_index, keep);
        if (entry_index && entry_index != Py_None) {
            const std::string_view index = text(entry_index);
            check_size(index.size());
            std::string key = "po-entry-";
            key.append(index);
            group_id = py::new_text(key);
        } else if (suffix) {
            group_id = py::new_text(suffix->first);
            named_by_suffix = true;
        } else {
            group_id = py::Ref::borrow(unit_id_object);
        }
        // The id without its suffix: made once when it names the group too.
        py::Ref marker_id;
        if (!suffix) {
            marker_id = py::Ref::borrow(unit_id_object);
        } else if (named_by_suffix) {
            marker_id = group_id.dup();
        } else {
            marker_id = py::new_text(suffix->first);
        }
        py::Ref plural_source;
        if (PyObject* own = lookup(extensions, n.po_msgid_plural, keep)) {
            text(own);
            plural_source = py::Ref::borrow(own);
        } else {
            plural_source = attr(plural, n.variant);
            text(plural_source.get());
        }
        check_size(text(plural_source.get()).size());
        // Its own index: the form's, else the unit's.
        py::Ref plural_extensions = attr(plural, n.extensions);
        if (!PyDict_CheckExact(plural_extensions.get())) return {};
        PyObject* own_index = lookup(plural_extensions.get(), n.gettext_index, keep);
        if (!own_index) own_index = lookup(extensions, n.gettext_index, keep);
        py::Ref explicit_index = py::none();
        if (own_index && own_index != Py_None) {
            const std::optional<std::int64_t> index = plain_index(text(own_index));
            if (!index) return {};
            explicit_index = py::new_int(*index);
        }
        py::Ref category_ref = attr(plural, n.category);
        py::Ref category = py::none();
        if (category_ref.get() != Py_None) {
            if (Py_TYPE(category_ref.get()) != reinterpret_cast<PyTypeObject*>(n.category_type)) {
                return {};
            }
            category = category_value(category_ref.get());
            text(category.get());
        }
        // The selected translation, or "".
        py::Ref targets_ref = attr(unit, n.targets);
        PyObject* targets = targets_ref.get();
        if (!PyDict_CheckExact(targets)) return {};
        PyObject* selected = selected_target(targets, target_locale, keep);
        py::Ref translation = selected ? attr(selected, n.text) : attr(unit, n.target);
        if (translation.get() == Py_None) {
            translation = py::new_text(std::string_view());
        } else {
            check_size(text(translation.get()).size());
        }
        py::Ref suffix_index = suffix ? py::new_int(suffix->second) : py::none();
        return py::check(PyTuple_Pack(7, group_id.get(), marker_id.get(), plural_source.get(),
                                      explicit_index.get(), category.get(), suffix_index.get(),
                                      translation.get()));
    } catch (const Declined&) {
        return {};
    }
}


// A form row's gettext index: its own index, its category's, or its id suffix's. The
// row's fields start at `at`: after its entry's sequence, in a row read back whole.
std::optional<std::int64_t> form_index(PyObject* row, PyObject* category_indexes,
                                       Py_ssize_t at = 0) {
    if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 4 + at) throw Declined{};
    PyObject* own = PyTuple_GET_ITEM(row, at);
    if (own != Py_None) {
        if (!PyLong_CheckExact(own)) throw Declined{};
        return py::to_i64(own);
    }
    PyObject* category = PyTuple_GET_ITEM(row, at + 1);
    if (category != Py_None) {
        if (!PyUnicode_CheckExact(category)) throw Declined{};
        PyObject* index = PyDict_GetItemWithError(category_indexes, category);
        if (index) {
            if (!PyLong_CheckExact(index)) throw Declined{};
            return py::to_i64(index);
        }
        if (PyErr_Occurred()) throw py::Pending{};
    }
    PyObject* suffix = PyTuple_GET_ITEM(row, at + 2);
    if (suffix == Py_None) return std::nullopt;
    if (!PyLong_CheckExact(suffix)) throw Declined{};
    return py::to_i64(suffix);
}

// A plural entry's text from its head and its form rows, by `_plural_translations` and
// `_render_plural_tail`; None for anything past the plain case. The fields of each form
// row start at `at`, as in `form_index`.
py::Ref plural_entry(PyObject* head, std::int64_t head_size, PyObject* msgid_plural,
                     PyObject* base_target, PyObject* forms, PyObject* category_indexes,
                     PyObject* nplurals_object, Py_ssize_t at = 0) {
    if (!PyDict_CheckExact(category_indexes)) throw Declined{};
    // The header's form count; -1 when it gives none. A count past 64 bits is past
    // every index, as the largest one is.
    const bool counted = nplurals_object != Py_None;
    std::int64_t nplurals = -1;
    if (counted) {
        if (!PyLong_CheckExact(nplurals_object)) throw Declined{};
        int overflow = 0;
        const long long count = PyLong_AsLongLongAndOverflow(nplurals_object, &overflow);
        if (count == -1 && PyErr_Occurred()) throw py::Pending{};
        if (overflow < 0) throw Declined{};
        nplurals = overflow > 0 ? std::numeric_limits<std::int64_t>::max() : count;
    }
    py::Ref rows = py::check(PySequence_Fast(forms, "forms must be a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(rows.get());
    PyObject** row = PySequence_Fast_ITEMS(rows.get());
    // By gettext index, in the order the rules fill them.
    std::vector<std::pair<std::int64_t, std::string_view>> translations;
    auto find = [&](std::int64_t index) -> std::string_view* {
        for (auto& [at, value] : translations) {
            if (at == index) return &value;
        }
        return nullptr;
    };
    // A form the rules would refuse while gathering, though a later one replaces it,
    // is theirs to refuse.
    auto set = [&](std::int64_t index, std::string_view value) {
        check_size(value.size());
        if (std::string_view* held = find(index)) {
            *held = value;
        } else {
            if (static_cast<std::int64_t>(translations.size()) >= kMaxOutputForms) throw Declined{};
            translations.emplace_back(index, value);
        }
    };
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(category_indexes, &pos, &key, &value)) {
        if (!PyLong_CheckExact(value)) throw Declined{};
        const std::int64_t index = py::to_i64(value);
        if (!counted || index < nplurals) set(index, std::string_view());
    }
    if (!counted || nplurals > 0) {
        const bool unresolved = count == 0 || !form_index(row[0], category_indexes, at);
        std::string_view fallback;
        if (unresolved) {
            fallback = text(base_target);
        } else if (std::string_view* held = find(0)) {
            fallback = *held;
        }
        set(0, fallback);
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        const std::optional<std::int64_t> index = form_index(row[i], category_indexes, at);
        const std::string_view target = text(PyTuple_GET_ITEM(row[i], at + 3));
        if (!index || (counted && *index >= nplurals && target.empty())) continue;
        set(*index, target);
    }
    const std::string_view plural_source = text(msgid_plural);
    std::size_t size = static_cast<std::size_t>(head_size) + plural_source.size();
    std::int64_t last = -1;
    for (const auto& [index, form] : translations) {
        check_size(form.size());
        size += form.size();
        last = std::max(last, index);
    }
    check_size(size);
    check_size(plural_source.size());
    if (last >= kMaxOutputForms) throw Declined{};
    const std::string_view head_text = text(head);
    std::string out;
    out.reserve(head_text.size() + size + 32);
    out.append(head_text);
    add_string(out, "msgid_plural", plural_source);
    // gettext wants msgstr[0], msgstr[1], ... without gaps.
    for (std::int64_t index = 0; index <= last; ++index) {
        const std::string_view* form = find(index);
        out.append("msgstr[");
        out.append(std::to_string(index));
        out += ']';
        add_string(out, "", form ? *form : std::string_view());
    }
    return py::new_text(out);
}


// The next item of `items`, once `check` (when given) has passed; null past the last.
py::Ref pull(PyObject* items, PyObject* check) {
    if (check) py::call(check, nullptr, 0);
    PyObject* next = PyIter_Next(items);
    if (!next && PyErr_Occurred()) throw py::Pending{};
    return py::Ref::steal(next);
}

// What one batch of a streamed catalogue's disk spool gathers: the rows it adds to
// the spool's pending lists, by the rules of its `add_units` and `_add_form`.
struct SpoolBatch {
    PyObject* texts;    // [(sequence, text)]
    PyObject* entries;  // plural entry rows
    PyObject* groups;   // {group key: index in entries}
    PyObject* forms;    // [(sequence, form sequence, index, category, suffix index, target)]
    const unsigned char* bits;
    std::uint64_t bit_mask;
    PyObject* bare;  // {sequence: unit id}
    std::int64_t sequence;
    std::int64_t form_sequence;
    std::int64_t bytes;
    std::string run;
    std::int64_t run_count = 0;

    void end_run() {
        if (!run_count) return;
        py::Ref seq = py::new_int(++sequence);
        py::Ref text = py::new_text(run);
        py::Ref row = py::check(PyTuple_Pack(2, seq.get(), text.get()));
        py::check(PyList_Append(texts, row.get()));
        bytes += static_cast<std::int64_t>(run.size()) + kItemCharge * run_count;
        run.clear();
        run_count = 0;
    }
};

// Adds a plain plural form to `batch`; false leaves the item to the spool's rules, with
// nothing added for it.
bool spool_plural_form(SpoolBatch& batch, PyObject* item, PyObject* target_locale,
                       std::vector<py::Ref>& keep) {
    py::Ref form = plain_plural_form(item, target_locale, keep);
    if (!form) return false;
    PyObject* group_id = PyTuple_GET_ITEM(form.get(), 0);
    PyObject* plural_source = PyTuple_GET_ITEM(form.get(), 2);
    PyObject* target = PyTuple_GET_ITEM(form.get(), 6);
    const std::string_view plural_text = text(plural_source);
    const std::string_view target_text = text(target);
    py::Ref sequence;
    PyObject* at = PyDict_GetItemWithError(batch.groups, group_id);
    if (at) {
        if (!PyLong_CheckExact(at)) return false;
        const std::int64_t index = py::to_i64(at);
        if (index < 0 || index >= PyList_GET_SIZE(batch.entries)) return false;
        PyObject* row = PyList_GET_ITEM(batch.entries, index);
        if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) != 17) return false;
        // A plural source still to be set on the row is the rules' update.
        if (!plural_text.empty()) {
            PyObject* held = PyTuple_GET_ITEM(row, 5);
            if (!PyUnicode_CheckExact(held) || PyUnicode_GET_LENGTH(held) == 0) return false;
        }
        sequence = py::Ref::borrow(PyTuple_GET_ITEM(row, 0));
        if (PyDict_GET_SIZE(batch.bare)) {
            const int bare = PyDict_Contains(batch.bare, sequence.get());
            if (bare < 0) throw py::Pending{};
            if (bare) return false;
        }
    } else {
        if (PyErr_Occurred()) throw py::Pending{};
        // A group that may be in the database already is looked up there by the rules.
        const Py_hash_t hash = PyObject_Hash(group_id);
        if (hash == -1 && PyErr_Occurred()) throw py::Pending{};
        const std::uint64_t bit = static_cast<std::uint64_t>(hash) & batch.bit_mask;
        if (batch.bits[bit >> 3] & (1u << (bit & 7))) return false;
        Entry e;
        try {
            e = build(group_id, PyTuple_GET_ITEM(item, 1), target_locale, false,
                      PyTuple_GET_ITEM(form.get(), 1), plural_source, keep);
        } catch (const Declined&) {
            return false;
        }
        const std::string head = render(e, true);
        batch.end_run();
        sequence = py::new_int(++batch.sequence);
        py::Ref kind = py::new_int(1);
        py::Ref zero = py::new_int(0);
        py::Ref empty = py::new_text(std::string_view());
        py::Ref msgid = py::new_text(e.msgid);
        py::Ref head_text = py::new_text(head);
        py::Ref head_size =
            py::new_int(static_cast<std::int64_t>(e.size) - static_cast<std::int64_t>(plural_text.size()));
        PyObject* none = Py_None;
        py::Ref row = py::check(PyTuple_Pack(
            17, sequence.get(), group_id, kind.get(), none, msgid.get(), plural_source, empty.get(),
            target, empty.get(), empty.get(), none, none, none, zero.get(), none, head_text.get(),
            head_size.get()));
        py::Ref index = py::new_int(PyList_GET_SIZE(batch.entries));
        py::check(PyList_Append(batch.entries, row.get()));
        py::check(PyDict_SetItem(batch.groups, group_id, index.get()));
        batch.bytes += static_cast<std::int64_t>(head.size() + target_text.size()) + kItemCharge;
    }
    py::Ref form_sequence = py::new_int(++batch.form_sequence);
    py::Ref row = py::check(PyTuple_Pack(6, sequence.get(), form_sequence.get(),
                                         PyTuple_GET_ITEM(form.get(), 3),
                                         PyTuple_GET_ITEM(form.get(), 4),
                                         PyTuple_GET_ITEM(form.get(), 5), target));
    py::check(PyList_Append(batch.forms, row.get()));
    batch.bytes += static_cast<std::int64_t>(target_text.size());
    return true;
}

}  // namespace

PyObject* render_po_plural(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("render_po_plural", 7, "head", "head_size", "msgid_plural", "base_target",
                       "forms", "category_indexes", "nplurals");
        auto a = sig.match(args, nargs, kwnames);
        try {
            return plural_entry(a.get(0), py::to_i64(a.get(1)), a.get(2), a.get(3), a.get(4),
                                a.get(5), a.get(6));
        } catch (const Declined&) {
            return py::none();
        }
    });
}

PyObject* po_plural_form(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("po_plural_form", 2, "item", "target_locale");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* target_locale = a.get(1);
        if (target_locale != Py_None && !PyUnicode_Check(target_locale)) {
            py::raise(PyExc_TypeError, "target_locale must be str or None");
        }
        std::vector<py::Ref> keep;
        py::Ref form = plain_plural_form(a.get(0), target_locale, keep);
        return form ? std::move(form) : py::none();
    });
}

PyObject* render_po_units(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("render_po_units", 4, "items", "target_locale",
                                               "read_as_source", "limit", "check");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* items = a.get(0);
        PyObject* target_locale = a.get(1);
        if (!PyIter_Check(items)) py::raise(PyExc_TypeError, "items must be an iterator");
        if (target_locale != Py_None && !PyUnicode_Check(target_locale)) {
            py::raise(PyExc_TypeError, "target_locale must be str or None");
        }
        const bool read_as_source = py::to_bool(a.get(2));
        const std::int64_t limit = py::to_i64(a.get(3));
        PyObject* check = a.given(4) ? a.get(4) : nullptr;
        // The entries taken, each after a line feed but the first; then why it stopped:
        // 0 at the limit, 1 at an item left to the caller, 2 at the end of the items.
        std::string out;
        std::int64_t count = 0;
        int state = 0;
        py::Ref left = py::none();
        std::vector<py::Ref> keep;
        while (count == 0 || static_cast<std::int64_t>(out.size()) + kItemCharge * count < limit) {
            py::Ref item = pull(items, check);
            if (!item) {
                state = 2;
                break;
            }
            keep.clear();
            Entry e;
            if (!plain_singular(item.get(), target_locale, read_as_source, e, keep)) {
                state = 1;
                left = std::move(item);
                break;
            }
            if (count) out += '\n';
            render_into(out, e, false);
            ++count;
        }
        py::Ref text = py::new_text(out);
        py::Ref taken = py::new_int(count);
        py::Ref stop = py::new_int(state);
        return py::check(PyTuple_Pack(4, text.get(), taken.get(), stop.get(), left.get()));
    });
}

PyObject* render_po_locales(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("render_po_locales", 6, "items", "locales",
                                               "legacy_locale", "limit", "check", "taken");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* items = a.get(0);
        PyObject* locales = a.get(1);
        PyObject* legacy_locale = a.get(2);
        if (!PyIter_Check(items)) py::raise(PyExc_TypeError, "items must be an iterator");
        if (!PyTuple_CheckExact(locales)) py::raise(PyExc_TypeError, "locales must be a tuple");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(locales); ++i) {
            PyObject* locale = PyTuple_GET_ITEM(locales, i);
            if (locale != Py_None && !PyUnicode_CheckExact(locale)) {
                py::raise(PyExc_TypeError, "locales must be a tuple of str or None");
            }
        }
        if (legacy_locale != Py_None && !PyUnicode_CheckExact(legacy_locale)) {
            py::raise(PyExc_TypeError, "legacy_locale must be str or None");
        }
        const std::int64_t limit = py::to_i64(a.get(3));
        PyObject* check = a.get(4) == Py_None ? nullptr : a.get(4);
        PyObject* taken = a.get(5);
        if (!PyList_CheckExact(taken)) py::raise(PyExc_TypeError, "taken must be a list");
        // Each locale's entries, each after a line feed but the first; then why it
        // stopped: 0 at the limit, 1 at an item left to the caller, 2 at the end.
        std::vector<std::string> runs(static_cast<std::size_t>(PyTuple_GET_SIZE(locales)));
        std::int64_t count = 0;
        std::int64_t charge = 0;
        int state = 0;
        py::Ref left = py::none();
        std::vector<py::Ref> keep;
        while (count == 0 || charge < limit) {
            py::Ref item = pull(items, check);
            if (!item) {
                state = 2;
                break;
            }
            keep.clear();
            if (!plain_locales(item.get(), locales, legacy_locale, runs, charge, keep)) {
                state = 1;
                left = std::move(item);
                break;
            }
            py::check(PyList_Append(taken, item.get()));
            ++count;
        }
        py::Ref texts = py::check(PyTuple_New(static_cast<Py_ssize_t>(runs.size())));
        for (std::size_t i = 0; i < runs.size(); ++i) {
            PyTuple_SET_ITEM(texts.get(), static_cast<Py_ssize_t>(i), py::new_text(runs[i]).release());
        }
        py::Ref taken_count = py::new_int(count);
        py::Ref stop = py::new_int(state);
        py::Ref charged = py::new_int(charge);
        return py::check(PyTuple_Pack(5, texts.get(), taken_count.get(), stop.get(), left.get(),
                                      charged.get()));
    });
}

PyObject* render_po_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("render_po_unit", 4, "unit_id", "unit", "target_locale", "read_as_source",
                       "fields", "marker_id", "plural_source");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* target_locale = a.get(2);
        if (target_locale != Py_None && !PyUnicode_Check(target_locale)) {
            py::raise(PyExc_TypeError, "target_locale must be str or None");
        }
        const bool read_as_source = py::to_bool(a.get(3));
        PyObject* plural_source = a.given(6) ? a.get(6) : nullptr;
        const bool fields = plural_source || a.bool_or(4, false);
        std::vector<py::Ref> keep;
        Entry e;
        try {
            e = build(a.get(0), a.get(1), target_locale, read_as_source,
                      a.given(5) ? a.get(5) : nullptr, plural_source, keep);
        } catch (const Declined&) {
            return py::none();
        }
        py::Ref rendered = py::new_text(render(e, plural_source != nullptr));
        if (!fields) return rendered;
        return fields_tuple(e, std::move(rendered));
    });
}

}  // namespace movra::entry

namespace movra::entry {

PyObject* spool_po_units(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("spool_po_units", 12, "items", "target_locale", "read_as_source", "check",
                       "texts", "entries", "groups", "forms", "group_bits", "bare", "counters",
                       "limits");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* items = a.get(0);
        PyObject* target_locale = a.get(1);
        if (!PyIter_Check(items)) py::raise(PyExc_TypeError, "items must be an iterator");
        if (target_locale != Py_None && !PyUnicode_Check(target_locale)) {
            py::raise(PyExc_TypeError, "target_locale must be str or None");
        }
        const bool read_as_source = py::to_bool(a.get(2));
        PyObject* check = a.get(3) == Py_None ? nullptr : a.get(3);
        SpoolBatch batch;
        batch.texts = a.get(4);
        batch.entries = a.get(5);
        batch.groups = a.get(6);
        batch.forms = a.get(7);
        PyObject* bits = a.get(8);
        batch.bare = a.get(9);
        if (!PyList_CheckExact(batch.texts) || !PyList_CheckExact(batch.entries) ||
            !PyList_CheckExact(batch.forms)) {
            py::raise(PyExc_TypeError, "texts, entries and forms must be lists");
        }
        if (!PyDict_CheckExact(batch.groups) || !PyDict_CheckExact(batch.bare)) {
            py::raise(PyExc_TypeError, "groups and bare must be dicts");
        }
        const Py_ssize_t bit_bytes = PyByteArray_CheckExact(bits) ? PyByteArray_GET_SIZE(bits) : 0;
        if (bit_bytes <= 0 || (bit_bytes & (bit_bytes - 1)) != 0) {
            py::raise(PyExc_TypeError, "group_bits must be a bytearray of a power of two bytes");
        }
        batch.bits = reinterpret_cast<const unsigned char*>(PyByteArray_AS_STRING(bits));
        batch.bit_mask = static_cast<std::uint64_t>(bit_bytes) * 8 - 1;
        auto numbers = [](PyObject* value, const char* what) {
            if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 3) {
                py::raise(PyExc_TypeError, what);
            }
            return std::array<std::int64_t, 3>{py::to_i64(PyTuple_GET_ITEM(value, 0)),
                                               py::to_i64(PyTuple_GET_ITEM(value, 1)),
                                               py::to_i64(PyTuple_GET_ITEM(value, 2))};
        };
        const auto counters = numbers(a.get(10), "counters must be a tuple of three ints");
        const auto limits = numbers(a.get(11), "limits must be a tuple of three ints");
        batch.sequence = counters[0];
        batch.form_sequence = counters[1];
        batch.bytes = counters[2];
        const std::int64_t row_limit = limits[0];
        const std::int64_t byte_limit = limits[1];
        const std::int64_t run_limit = limits[2];
        // Why it stopped: 0 with the batch full, 1 at an item left to the caller, 2 at the
        // end of the items.
        int state = 0;
        py::Ref left = py::none();
        std::vector<py::Ref> keep;
        for (;;) {
            const std::int64_t held = batch.bytes + static_cast<std::int64_t>(batch.run.size()) +
                                      kItemCharge * batch.run_count;
            if (PyList_GET_SIZE(batch.texts) + PyList_GET_SIZE(batch.entries) + (batch.run_count > 0) >=
                    row_limit ||
                PyList_GET_SIZE(batch.forms) >= row_limit || held >= byte_limit) {
                break;
            }
            py::Ref item = pull(items, check);
            if (!item) {
                state = 2;
                break;
            }
            keep.clear();
            Entry e;
            if (plain_singular(item.get(), target_locale, read_as_source, e, keep)) {
                if (batch.run_count) batch.run += '\n';
                render_into(batch.run, e, false);
                ++batch.run_count;
                if (static_cast<std::int64_t>(batch.run.size()) >= run_limit) batch.end_run();
                continue;
            }
            keep.clear();
            if (read_as_source || !spool_plural_form(batch, item.get(), target_locale, keep)) {
                state = 1;
                left = std::move(item);
                break;
            }
        }
        batch.end_run();
        py::Ref stop = py::new_int(state);
        py::Ref sequence = py::new_int(batch.sequence);
        py::Ref form_sequence = py::new_int(batch.form_sequence);
        py::Ref bytes = py::new_int(batch.bytes);
        return py::check(PyTuple_Pack(5, stop.get(), left.get(), sequence.get(),
                                      form_sequence.get(), bytes.get()));
    });
}

}  // namespace movra::entry

namespace movra::entry {

// The disk spool's read-back: its output rows in order with their form rows, as the texts
// of their entries, up to about `limit` characters. A row the compiled
// rules do not render (an entry kept field by field, a plural entry past the plain case)
// is handed back with its forms, for the spool to render.
PyObject* render_po_spool(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("render_po_spool", 7, "rows", "forms", "ahead", "bare", "category_indexes",
                       "nplurals", "limit", "check");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* rows = a.get(0);
        PyObject* forms = a.get(1);
        PyObject* ahead = a.get(2);
        PyObject* bare = a.get(3);
        PyObject* category_indexes = a.get(4);
        PyObject* nplurals = a.get(5);
        const std::int64_t limit = py::to_i64(a.get(6));
        PyObject* check = a.given(7) ? a.get(7) : nullptr;
        if (!PyIter_Check(rows) || !PyIter_Check(forms)) {
            py::raise(PyExc_TypeError, "rows and forms must be iterators");
        }
        if (!PyList_CheckExact(ahead) || PyList_GET_SIZE(ahead) != 1) {
            py::raise(PyExc_TypeError, "ahead must be a list of one item");
        }
        if (!PyDict_CheckExact(bare)) py::raise(PyExc_TypeError, "bare must be a dict");
        // The first form row not yet taken, or None past the last.
        auto next_form = [&]() {
            PyObject* next = PyIter_Next(forms);
            if (!next && PyErr_Occurred()) throw py::Pending{};
            PyList_SetItem(ahead, 0, next ? next : py::none().release());
        };
        auto sequence_of = [](PyObject* row) -> std::int64_t {
            if (!PyTuple_CheckExact(row) || PyTuple_GET_SIZE(row) < 1 ||
                !PyLong_CheckExact(PyTuple_GET_ITEM(row, 0))) {
                py::raise(PyExc_TypeError, "spool rows must be tuples that start with an int");
            }
            return py::to_i64(PyTuple_GET_ITEM(row, 0));
        };
        py::Ref texts = py::check(PyList_New(0));
        std::int64_t chars = 0;
        // 0 at the limit, 1 at a row handed back, 2 past the last row.
        int state = 0;
        py::Ref left = py::none();
        py::Ref left_forms = py::none();
        while (chars < limit) {
            if (check) py::call(check, nullptr, 0);
            PyObject* next = PyIter_Next(rows);
            if (!next) {
                if (PyErr_Occurred()) throw py::Pending{};
                state = 2;
                break;
            }
            py::Ref row = py::Ref::steal(next);
            const std::int64_t sequence = sequence_of(row.get());
            if (PyTuple_GET_SIZE(row.get()) != 7) {
                py::raise(PyExc_TypeError, "spool output rows must have seven fields");
            }
            PyObject* rendered = PyTuple_GET_ITEM(row.get(), 1);
            if (rendered != Py_None) {
                if (!PyUnicode_CheckExact(rendered)) {
                    py::raise(PyExc_TypeError, "spool texts must be str");
                }
                py::check(PyList_Append(texts.get(), rendered));
                chars += PyUnicode_GET_LENGTH(rendered);
                continue;
            }
            if (PyDict_GET_SIZE(bare)) {
                const int skipped = PyDict_Contains(bare, PyTuple_GET_ITEM(row.get(), 0));
                if (skipped < 0) throw py::Pending{};
                if (skipped) continue;
            }
            // The entry's forms; those of entries passed are skipped.
            while (PyList_GET_ITEM(ahead, 0) != Py_None &&
                   sequence_of(PyList_GET_ITEM(ahead, 0)) < sequence) {
                next_form();
            }
            // Whole, with the entry's sequence: sliced only if handed back.
            py::Ref entry_forms = py::check(PyList_New(0));
            while (PyList_GET_ITEM(ahead, 0) != Py_None &&
                   sequence_of(PyList_GET_ITEM(ahead, 0)) == sequence) {
                py::check(PyList_Append(entry_forms.get(), PyList_GET_ITEM(ahead, 0)));
                next_form();
            }
            PyObject* head = PyTuple_GET_ITEM(row.get(), 2);
            py::Ref text;
            if (head != Py_None) {
                PyObject* msgid = PyTuple_GET_ITEM(row.get(), 4);
                PyObject* msgid_plural = PyTuple_GET_ITEM(row.get(), 5);
                PyObject* head_size = PyTuple_GET_ITEM(row.get(), 3);
                try {
                    if (!PyUnicode_CheckExact(msgid_plural) || !PyLong_CheckExact(head_size)) {
                        throw Declined{};
                    }
                    PyObject* plural_source =
                        PyUnicode_GET_LENGTH(msgid_plural) ? msgid_plural : msgid;
                    text = plural_entry(head, py::to_i64(head_size), plural_source,
                                        PyTuple_GET_ITEM(row.get(), 6), entry_forms.get(),
                                        category_indexes, nplurals, 1);
                } catch (const Declined&) {
                }
            }
            if (!text) {
                state = 1;
                left = std::move(row);
                const Py_ssize_t count = PyList_GET_SIZE(entry_forms.get());
                left_forms = py::check(PyList_New(count));
                for (Py_ssize_t i = 0; i < count; ++i) {
                    PyObject* held = PyList_GET_ITEM(entry_forms.get(), i);
                    PyList_SET_ITEM(left_forms.get(), i,
                                    py::check(PyTuple_GetSlice(held, 1, PyTuple_GET_SIZE(held))).release());
                }
                break;
            }
            chars += PyUnicode_GET_LENGTH(text.get());
            py::check(PyList_Append(texts.get(), text.get()));
        }
        py::Ref stop = py::new_int(state);
        return py::check(PyTuple_Pack(4, texts.get(), stop.get(), left.get(), left_forms.get()));
    });
}

}  // namespace movra::entry
