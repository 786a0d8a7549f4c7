// movra._movra_native.po_line_reader and po_line_entries: the entries of the streaming
// PO reader (po/po_lines.hpp) handed to the host in batches, as its entry records.
//
// po_line_units(reader, record_class, batch_size, start, unique, category, mode): the
// same batches with each live entry turned into the PO extractor's units, as a list
// of (unit id, Data) pairs per entry; None when the reader declines, as
// po_line_entries. An obsolete entry stays a record. `start` is the index of the
// batch's first live entry, `unique` the pass's id registry, `category` the category
// of a plural form index (both called in the extractor's order), `mode` 0 gettext,
// 1 source, 2 target as source, 3 any other. Gives (entries, kept, error): the error
// one of those calls raised, the units before it kept, or None.
//
// With `project`, the units' placeholders are projected as the host's projection step
// projects them, counted on from `counted` against `max_placeholders`, in order up to
// the first unit the projection fails: (entries, kept, error, projected, counted), the
// first `projected` units projected and the count after them; the rest as read, for
// the host's projection step. None projected when the engine refuses the options.
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "common/unit_record.hpp"
#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "lib/unit_projector.hpp"
#include "po/po_lines.hpp"

namespace movra::entry {
namespace {

constexpr const char* kCapsule = "movra.po_line_reader";
constexpr std::uint64_t kDefaultBatch = 256;
constexpr std::uint64_t kMaxBatch = 65536;

struct LineReader {
    explicit LineReader(int fd, bool keep) : reader(fd, keep) {}
    po::PoLineReader reader;
    std::atomic<bool> busy{false};
};

class Reading : public py::InUse {
public:
    explicit Reading(LineReader* r) : InUse(&r->busy, "PO line reader is in use by another thread") {}
};

py::Ref text_list(std::vector<std::string>& items) {
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_text(items[i]).release());
    }
    return list;
}

py::Ref joined(const std::vector<std::string>& items) {
    if (items.empty()) return py::new_text("");
    if (items.size() == 1) return py::new_text(items[0]);
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += '\n';
        text += items[i];
    }
    return py::new_text(text);
}

// The host's entry record, positional in field order.
py::Ref entry_record(PyObject* record_class, po::PoLineEntry& e) {
    py::Ref obsolete = py::new_int(e.obsolete ? 1 : 0);
    py::Ref msgctxt = e.msgctxt ? py::new_text(*e.msgctxt) : py::none();
    py::Ref msgid = py::new_text(e.msgid);
    py::Ref msgid_plural = py::new_text(e.msgid_plural);
    py::Ref msgstr = py::new_text(e.msgstr);
    py::Ref plural = py::check(PyDict_New());
    for (const auto& [index, text] : e.msgstr_plural) {
        py::Ref key = py::check(PyLong_FromUnsignedLongLong(index));
        py::Ref value = py::new_text(text);
        py::check(PyDict_SetItem(plural.get(), key.get(), value.get()));
    }
    py::Ref flags = text_list(e.flags);
    py::Ref comment = joined(e.comment_lines);
    py::Ref tcomment = joined(e.tcomment_lines);
    py::Ref comment_lines = text_list(e.comment_lines);
    py::Ref tcomment_lines = text_list(e.tcomment_lines);
    py::Ref occurrences = py::check(PyList_New(static_cast<Py_ssize_t>(e.occurrences.size())));
    for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
        py::Ref path = py::new_text(e.occurrences[i].first);
        py::Ref line = py::new_text(e.occurrences[i].second);
        PyList_SET_ITEM(occurrences.get(), static_cast<Py_ssize_t>(i),
                        py::check(PyTuple_Pack(2, path.get(), line.get())).release());
    }
    py::Ref previous = text_list(e.previous);
    PyObject* args[] = {obsolete.get(),      msgctxt.get(),        msgid.get(),
                        msgid_plural.get(),  msgstr.get(),         plural.get(),
                        flags.get(),         comment.get(),        tcomment.get(),
                        comment_lines.get(), tcomment_lines.get(), occurrences.get(),
                        previous.get()};
    return py::call(record_class, args, sizeof(args) / sizeof(args[0]));
}

py::Ref kept_texts(std::vector<po::PoLineEntry>& batch) {
    py::Ref kept = py::check(PyList_New(0));
    for (po::PoLineEntry& e : batch) {
        if (!e.obsolete) continue;
        py::Ref text = py::new_text(e.obsolete_text);
        py::Ref line = py::check(PyLong_FromUnsignedLongLong(e.handed_at));
        py::Ref pair = py::check(PyTuple_Pack(2, text.get(), line.get()));
        py::check(PyList_Append(kept.get(), pair.get()));
    }
    return kept;
}

// ---- units ----

enum class Mode : std::uint8_t { Gettext, Source, TargetAsSource, Other };

constexpr std::string_view kFuzzy = "fuzzy";

// No character outside the Char production of XML 1.0 (valid UTF-8 in).
bool is_xml_1_0(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = p[i];
        if (c < 0x20) {
            if (c != 0x09 && c != 0x0A && c != 0x0D) return false;
        } else if (c == 0xED) {
            if (i + 1 < n && p[i + 1] >= 0xA0) return false;  // surrogates
        } else if (c == 0xEF) {
            if (i + 2 < n && p[i + 1] == 0xBF && (p[i + 2] == 0xBE || p[i + 2] == 0xBF)) return false;
        }
    }
    return true;
}

std::string joined_with(const std::vector<std::string>& items, std::string_view sep) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += sep;
        text += items[i];
    }
    return text;
}

struct UnitRules {
    DataModelHandles h;
    PyObject* unique;
    PyObject* category;
    Mode mode;
};

// The extensions every unit of the entry carries, in the extractor's order.
StringPairs entry_extensions(const po::PoLineEntry& e, std::uint64_t index) {
    StringPairs ext;
    ext.emplace_back("po_entry_index", std::to_string(index));
    ext.emplace_back("po_msgid", e.msgid);
    if (e.msgctxt) ext.emplace_back("po_msgctxt", *e.msgctxt);
    if (!e.msgid_plural.empty()) ext.emplace_back("po_msgid_plural", e.msgid_plural);
    if (!e.occurrences.empty()) {
        std::string refs;
        for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
            if (i) refs += ", ";
            refs += e.occurrences[i].first;
            refs += ':';
            refs += e.occurrences[i].second;
        }
        ext.emplace_back("references", std::move(refs));
    }
    std::string flags;
    bool any = false;
    for (const std::string& f : e.flags) {
        if (f == kFuzzy) continue;
        if (any) flags += ", ";
        flags += f;
        any = true;
    }
    if (any) ext.emplace_back("flags", std::move(flags));
    if (!e.previous.empty()) ext.emplace_back("po_previous", joined_with(e.previous, "\n"));
    return ext;
}

std::vector<CommentRecord> entry_comments(const po::PoLineEntry& e) {
    std::vector<CommentRecord> out;
    out.reserve(e.tcomment_lines.size() + e.comment_lines.size());
    for (const std::string& line : e.tcomment_lines) {
        CommentRecord c;
        c.context = line;
        c.extensions.emplace_back("po_comment_kind", "translator");
        out.push_back(std::move(c));
    }
    for (const std::string& line : e.comment_lines) {
        CommentRecord c;
        c.context = line;
        if (e.msgctxt && !e.msgctxt->empty()) c.context_key = *e.msgctxt;
        c.extensions.emplace_back("po_comment_kind", "extracted");
        out.push_back(std::move(c));
    }
    return out;
}

bool has_fuzzy(const po::PoLineEntry& e) noexcept {
    for (const std::string& f : e.flags) {
        if (f == kFuzzy) return true;
    }
    return false;
}

py::Ref unit_pair(const UnitRules& r, PyObject* unit_id, UnitRecord&& unit) {
    py::Ref data = build_data_object(r.h, std::move(unit), PyUnicode_CheckExact(unit_id) ? unit_id : nullptr);
    return py::check(PyTuple_Pack(2, unit_id, data.get()));
}

// A call of the extractor's (the registry, the category of a form): its result, or
// empty with its error fetched into `error`.
py::Ref host_call(PyObject* callable, PyObject* arg, py::Ref& error) {
    PyObject* got = PyObject_CallOneArg(callable, arg);
    if (!got) error = py::Ref::steal(PyErr_GetRaisedException());
    return py::Ref::steal(got);
}

// The plural of one form: its category's code in `plural`, or, for a category that
// is no PluralCategory member nor None, the host's Plural made with it in `odd`.
// False with `error` set when the category or the Plural fails.
bool form_plural(const UnitRules& r, std::uint64_t index, PluralRecord& plural, py::Ref& odd,
                 py::Ref& error) {
    py::Ref number = py::check(PyLong_FromUnsignedLongLong(index));
    py::Ref category = host_call(r.category, number.get(), error);
    if (!category) return false;
    if (category.get() == Py_None) return true;
    if (Py_TYPE(category.get()) == reinterpret_cast<PyTypeObject*>(r.h.plural_category.get())) {
        Py_ssize_t size = 0;
        const char* text = PyUnicode_AsUTF8AndSize(category.get(), &size);
        if (!text) throw py::Pending{};
        plural.category = parse_plural_category(std::string_view(text, static_cast<std::size_t>(size)));
        if (plural.category != kNoName) return true;
        plural.category = kNoPluralCategory;
    }
    py::Ref variant = py::new_text(plural.variant);
    py::Ref extensions = build_string_dict(StringPairs(plural.extensions));
    py::Ref count = py::none();
    PyObject* args[] = {variant.get(), count.get(), category.get(), extensions.get()};
    PyObject* made = PyObject_Vectorcall(r.h.plural.get(), args, 4, nullptr);
    if (!made) {
        error = py::Ref::steal(PyErr_GetRaisedException());
        return false;
    }
    odd = py::Ref::steal(made);
    return true;
}

// The units of one live entry, in the extractor's order, before their ids and
// categories: a plural form's unit holds its Plural without a category.
std::vector<UnitRecord> entry_records(Mode mode, const po::PoLineEntry& e, std::uint64_t index) {
    std::vector<UnitRecord> out;
    const bool fuzzy = has_fuzzy(e);
    const bool gettext = mode == Mode::Gettext;
    const bool as_source = mode == Mode::TargetAsSource;
    if (e.msgid_plural.empty()) {
        UnitRecord& u = out.emplace_back();
        const bool translated = !e.msgstr.empty();
        u.source = as_source && translated ? e.msgstr : e.msgid;
        if (gettext && translated) u.target = e.msgstr;
        u.status = fuzzy                                 ? kStatusDraft
                   : mode == Mode::Source || !translated ? kStatusNew
                                                         : kStatusTranslated;
        u.comments = entry_comments(e);
        u.extensions = entry_extensions(e, index);
        return out;
    }
    // The forms by index, the last text of a repeated index kept.
    std::map<std::uint64_t, const std::string*> forms;
    for (const auto& [at, text] : e.msgstr_plural) forms[at] = &text;
    static const std::string kEmpty;
    auto found = forms.find(0);
    const std::string& first = found == forms.end() ? kEmpty : *found->second;
    StringPairs base = entry_extensions(e, index);
    base.emplace_back("gettext_index", "0");
    out.reserve(forms.size() + (found == forms.end() ? 1 : 0));
    {
        UnitRecord& u = out.emplace_back();
        u.source = as_source && !first.empty() ? first : e.msgid;
        if (gettext && !first.empty()) u.target = first;
        u.status = fuzzy                  ? kStatusDraft
                   : mode == Mode::Source ? kStatusNew
                   : !first.empty()       ? kStatusTranslated
                                          : kStatusNew;
        u.comments = entry_comments(e);
        u.extensions = base;
        PluralRecord& plural = u.plural.emplace();
        plural.variant = e.msgid_plural;
        plural.extensions.emplace_back("gettext_index", "0");
    }
    for (const auto& [at, text] : forms) {
        if (at == 0) continue;
        const std::string number = std::to_string(at);
        UnitRecord& f = out.emplace_back();
        const bool has_target = gettext && !text->empty();
        f.source = as_source && !text->empty() ? *text : e.msgid_plural;
        if (has_target) f.target = *text;
        PluralRecord& plural = f.plural.emplace();
        plural.variant = e.msgid_plural;
        plural.extensions.emplace_back("gettext_index", number);
        f.status = fuzzy ? kStatusDraft : has_target ? kStatusTranslated : kStatusNew;
        f.extensions = base;
        f.extensions.back().second = number;
    }
    return out;
}

// The form index of a plural form's unit from entry_records.
std::uint64_t form_index(const UnitRecord& u) {
    return std::stoull(u.plural->extensions.front().second);
}

// The entry's units (its records from entry_records) appended to `units`, their ids
// asked of the registry and their categories in the extractor's order; `error` set
// when one of them fails (the units before it kept).
void entry_units(const UnitRules& r, const po::PoLineEntry& e, std::uint64_t index,
                 std::vector<UnitRecord>& records, PyObject* units, py::Ref& error) {
    py::Ref preferred = (!e.msgctxt || e.msgctxt->empty()) && is_xml_1_0(e.msgid)
                            ? py::new_text(e.msgid)
                            : py::new_text("po-" + std::to_string(index));
    if (e.msgid_plural.empty()) {
        py::Ref id = host_call(r.unique, preferred.get(), error);
        if (!id) return;
        py::Ref pair = unit_pair(r, id.get(), std::move(records.front()));
        py::check(PyList_Append(units, pair.get()));
        return;
    }
    // One form's unit: its plural set on the Data when the host made it.
    auto add = [&](PyObject* id, UnitRecord&& u, py::Ref& odd) {
        py::Ref pair = unit_pair(r, id, std::move(u));
        if (odd) py::check(PyObject_SetAttrString(PyTuple_GET_ITEM(pair.get(), 1), "plural", odd.get()));
        py::check(PyList_Append(units, pair.get()));
    };
    py::Ref first_id = host_call(r.unique, preferred.get(), error);
    if (!first_id) return;
    for (std::size_t i = 0; i < records.size(); ++i) {
        UnitRecord& u = records[i];
        const std::uint64_t at = i == 0 ? 0 : form_index(u);
        py::Ref odd;
        if (!form_plural(r, at, *u.plural, odd, error)) return;
        if (odd) u.plural.reset();
        if (i == 0) {
            add(first_id.get(), std::move(u), odd);
            continue;
        }
        const std::string number = std::to_string(at);
        py::Ref form_id = py::check(PyUnicode_FromFormat("%S[%s]", first_id.get(), number.c_str()));
        py::Ref id = host_call(r.unique, form_id.get(), error);
        if (!id) return;
        add(id.get(), std::move(u), odd);
    }
}

}  // namespace

PyObject* po_line_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("po_line_reader", 1, "path", "keep_obsolete");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* path = a.get(0);
        if (!PyBytes_Check(path)) py::raise(PyExc_TypeError, "path must be bytes");
        const bool keep = a.bool_or(1, false);
        const std::string name(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
        // A name the host opens differently, or a file that does not open, is the host's.
        if (name.find('\0') != std::string::npos) return py::none();
        int fd;
        {
            py::Unlocked nogil;
            do {
                fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
        }
        if (fd < 0) return py::none();
        return py::new_capsule(std::make_unique<LineReader>(fd, keep), kCapsule);
    });
}

PyObject* po_line_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("po_line_entries", 2, "reader", "record_class", "batch_size");
        auto a = sig.match(args, nargs, kwnames);
        LineReader* r = py::capsule_object<LineReader>(a.get(0), kCapsule);
        PyObject* record_class = a.get(1);
        const std::uint64_t size = a.u64_or(2, kDefaultBatch);
        if (size == 0 || size > kMaxBatch) {
            py::raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatch));
        }
        Reading reading(r);
        std::vector<po::PoLineEntry> batch;
        po::PoLineStatus status;
        {
            py::Unlocked nogil;
            status = r->reader.read(static_cast<std::size_t>(size), batch);
        }
        if (status == po::PoLineStatus::Declined) return py::none();
        py::Ref entries = py::check(PyList_New(static_cast<Py_ssize_t>(batch.size())));
        py::Ref kept = py::check(PyList_New(0));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            po::PoLineEntry& e = batch[i];
            if (e.obsolete) {
                py::Ref text = py::new_text(e.obsolete_text);
                py::Ref line = py::check(PyLong_FromUnsignedLongLong(e.handed_at));
                py::Ref pair = py::check(PyTuple_Pack(2, text.get(), line.get()));
                py::check(PyList_Append(kept.get(), pair.get()));
            }
            PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(i),
                            entry_record(record_class, e).release());
        }
        return py::check(PyTuple_Pack(2, entries.get(), kept.get()));
    });
}

PyObject* po_line_units(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params(
            "po_line_units", 7, "reader", "record_class", "batch_size", "start", "unique",
            "category", "mode", "project", "runtime_placeholders", "inline_placeholders",
            "syntaxes", "max_placeholders", "counted");
        auto a = sig.match(args, nargs, kwnames);
        LineReader* r = py::capsule_object<LineReader>(a.get(0), kCapsule);
        PyObject* record_class = a.get(1);
        const std::uint64_t size = a.u64_or(2, kDefaultBatch);
        if (size == 0 || size > kMaxBatch) {
            py::raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatch));
        }
        const std::uint64_t start = a.u64_or(3, 0);
        if (!PyCallable_Check(a.get(4)) || !PyCallable_Check(a.get(5)))
            py::raise(PyExc_TypeError, "unique and category must be callable");
        const std::uint64_t mode_code = a.u64_or(6, 0);
        if (mode_code > 3) py::raise(PyExc_ValueError, "mode must be between 0 and 3");
        const Mode mode = static_cast<Mode>(mode_code);
        const bool project = a.bool_or(7, false);
        std::optional<UnitProjector> projector;
        if (project) {
            placeholder::OptionArguments option_args;
            option_args.syntaxes = a.opt_text_list(10);
            projector.emplace(std::move(option_args), a.bool_or(8, true), a.bool_or(9, true),
                              a.u64_or(11, UnitProjector::kDocumentLimit), a.u64_or(12, 0));
            if (!projector->usable()) projector.reset();
        }
        const std::uint64_t counted_in = projector ? projector->counted() : a.u64_or(12, 0);
        Reading reading(r);
        std::vector<po::PoLineEntry> batch;
        // The units of each live entry, and the count after each projected unit.
        std::vector<std::vector<UnitRecord>> records;
        std::vector<std::uint64_t> counted;
        po::PoLineStatus status;
        {
            py::Unlocked nogil;
            status = r->reader.read(static_cast<std::size_t>(size), batch);
            if (status != po::PoLineStatus::Declined) {
                records.reserve(batch.size());
                std::uint64_t index = start;
                for (const po::PoLineEntry& e : batch) {
                    if (!e.obsolete) records.push_back(entry_records(mode, e, index++));
                }
            }
        }
        if (status == po::PoLineStatus::Declined) return py::none();
        // Each entry's units are projected right before they are built, so that the
        // projected records of one entry at a time are held, up to the first unit the
        // projection fails: that one is the host's to project again, as read.
        bool projecting = projector.has_value();
        UnitRules rules{load_data_model_classes(), a.get(4), a.get(5), mode};
        py::Ref kept = kept_texts(batch);
        py::Ref entries = py::check(PyList_New(0));
        py::Ref error = py::none();
        std::size_t built = 0;
        std::uint64_t index = start;
        for (po::PoLineEntry& e : batch) {
            if (e.obsolete) {
                py::Ref record = entry_record(record_class, e);
                py::check(PyList_Append(entries.get(), record.get()));
                continue;
            }
            std::vector<UnitRecord>& entry = records[index - start];
            if (projecting) {
                std::size_t done = 0;
                {
                    py::Unlocked nogil;
                    for (; done < entry.size(); ++done) {
                        if (!projector->project_or_decline(entry[done])) break;
                        counted.push_back(projector->counted());
                    }
                }
                if (done < entry.size()) {
                    entry[done] = std::move(entry_records(mode, e, index)[done]);
                    projecting = false;
                }
            }
            py::Ref units = py::check(PyList_New(0));
            py::Ref failed;
            entry_units(rules, e, index, entry, units.get(), failed);
            entry.clear();
            ++index;
            built += static_cast<std::size_t>(PyList_GET_SIZE(units.get()));
            py::check(PyList_Append(entries.get(), units.get()));
            if (failed) {
                error = std::move(failed);
                break;
            }
        }
        if (!project) return py::check(PyTuple_Pack(3, entries.get(), kept.get(), error.get()));
        const std::size_t projected = std::min(built, counted.size());
        py::Ref taken = py::check(PyLong_FromSize_t(projected));
        py::Ref count = py::check(
            PyLong_FromUnsignedLongLong(projected ? counted[projected - 1] : counted_in));
        return py::check(
            PyTuple_Pack(5, entries.get(), kept.get(), error.get(), taken.get(), count.get()));
    });
}

}  // namespace movra::entry
