// movra._movra_native.rewrite_po_text: the line pass of PO regeneration
// (movra.exporters._po_rewrite). Text is cut into lines and blocks (runs of
// non-blank lines), each block into entries as the PO readers cut it; for every
// entry with a msgid line the host's `entry` callable says which msgstr
// directives to write, and the block is written again with them, every other
// line as read. Line kinds, white space and the entry cut are those of the
// Python rewriter, which stays the reference.
//
// rewrite_po_text(text, final, first, entry, poll=None) -> (output, rest, first)
//   text   the next piece of the catalogue (what `rest` gave back, then more)
//   final  no more text follows: the last block is rewritten, rest is ""
//   first  no blank line has been seen yet (a byte-order mark may lead)
//   entry  entry(obsolete, markers, msgid, msgctxt, msgid_plural, forms) ->
//          None or [(form, quoted)], form -1 for msgstr; msgid and the others
//          are the decoded text when every literal is plain, else the list of
//          literals (msgctxt and msgid_plural None when absent); markers the
//          "#." comments that may be unit-id markers, or None
//   poll   called before every line
//
// po_unit_ids() -> ids; po_unit_id(ids, preferred) -> str: the unit ids of one
// pass in the native readers' registry (its disk tier keeps memory bounded):
// `preferred`, or the first free "preferred#n", registered either way.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/py.hpp"
#include "po/po_units.hpp"

namespace movra::entry {
namespace {

using sv = std::string_view;

constexpr std::size_t kMaxBlockCharacters = 67108864;
constexpr const char* kBlockTooLarge = "PO entry exceeds its regeneration size limit";
constexpr sv kMarkerPrefix = "movra-unit-id-v1:";

enum Kind : std::uint8_t {
    kOther,
    kComment,
    kMsgctxt,
    kMsgid,
    kMsgidPlural,
    kMsgstr,
    kMsgstrPlural,
    kContinuation,
    kBareObsolete,
};

// str.isspace of one code point.
bool py_space(char32_t c) {
    if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The white space that may follow a keyword, as the native reader takes it.
bool keyword_space(char32_t c) { return py_space(c) && !(c >= 0x1C && c <= 0x1F); }

// The code point at s[i] (valid UTF-8) and its length.
char32_t code_point(sv s, std::size_t i, std::size_t& length) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        length = 1;
        return b;
    }
    auto at = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k]) & 0x3F); };
    if (b < 0xE0) {
        length = 2;
        return (static_cast<char32_t>(b & 0x1F) << 6) | at(1);
    }
    if (b < 0xF0) {
        length = 3;
        return (static_cast<char32_t>(b & 0x0F) << 12) | (at(1) << 6) | at(2);
    }
    length = 4;
    return (static_cast<char32_t>(b & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
}

std::size_t space_at(sv s, std::size_t i) {
    if (i >= s.size()) return 0;
    std::size_t length = 0;
    return py_space(code_point(s, i, length)) ? length : 0;
}

sv lstrip(sv s) {
    std::size_t i = 0;
    while (std::size_t n = space_at(s, i)) i += n;
    return s.substr(i);
}

sv strip(sv s) {
    s = lstrip(s);
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t length = 0;
        if (!py_space(code_point(s, start, length))) break;
        end = start;
    }
    return s.substr(0, end);
}

bool all_space(sv s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t n = space_at(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::size_t characters(sv s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

sv content_of(sv line) {
    if (line.ends_with("\r\n")) return line.substr(0, line.size() - 2);
    if (line.ends_with('\n') || line.ends_with('\r')) return line.substr(0, line.size() - 1);
    return line;
}

struct Line {
    sv raw;  // with its terminator
    sv text;
    Kind kind = kOther;
    bool obsolete = false;
    bool hashed = false;  // a comment whose "#" the obsolete mark stood for
    std::uint32_t form = 0;
};

// What follows `keyword` and white space, or nothing when the line is not that keyword.
std::optional<sv> keyword_rest(sv text, sv keyword) {
    if (!text.starts_with(keyword) || text.size() == keyword.size()) return std::nullopt;
    std::size_t length = 0;
    if (!keyword_space(code_point(text, keyword.size(), length))) return std::nullopt;
    return text.substr(keyword.size());
}

bool index_fits(sv digits) {
    std::size_t start = 0;
    while (start < digits.size() && digits[start] == '0') ++start;
    sv significant = digits.substr(start);
    if (significant.size() < 10) return true;
    if (digits.size() > 18) {
        // The interpreter's own conversion, with its limit on digits.
        std::string copy(digits);
        py::Ref value = py::check(PyLong_FromString(copy.c_str(), nullptr, 10));
        py::Ref bound = py::check(PyLong_FromUnsignedLong(0xFFFFFFFFUL));
        return py::check(PyObject_RichCompareBool(value.get(), bound.get(), Py_LE)) == 1;
    }
    return std::stoull(std::string(significant)) <= 0xFFFFFFFFULL;
}

// A "msgstr[n]" line: its index and the rest from the opening quote.
bool plural_index(sv text, std::uint32_t& form, sv& rest) {
    std::size_t close = text.find(']', 7);
    if (close == sv::npos) return false;
    sv digits = text.substr(7, close - 7);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (!index_fits(digits)) return false;
    rest = lstrip(text.substr(close + 1));
    if (!rest.starts_with('"')) return false;
    std::size_t start = 0;
    while (start < digits.size() && digits[start] == '0') ++start;
    form = start == digits.size() ? 0 : static_cast<std::uint32_t>(std::stoul(std::string(digits.substr(start))));
    return true;
}

void classify(Line& line, sv text) {
    if (text.starts_with("#~")) {
        line.obsolete = true;
        text = lstrip(text.substr(2));
        if (text.empty()) {
            line.kind = kBareObsolete;
            return;
        }
        if (text[0] == '|' || text[0] == ',' || text[0] == ':' || text[0] == '.') {
            line.hashed = true;
            line.kind = kComment;
            line.text = text;
            return;
        }
    }
    line.text = text;
    if (text.starts_with('#')) {
        line.kind = kComment;
        return;
    }
    if (text.starts_with('m')) {
        static constexpr std::pair<sv, Kind> keywords[] = {
            {"msgctxt", kMsgctxt}, {"msgid_plural", kMsgidPlural}, {"msgid", kMsgid}};
        for (const auto& [keyword, kind] : keywords) {
            if (auto rest = keyword_rest(text, keyword)) {
                line.kind = kind;
                line.text = *rest;
                return;
            }
        }
        if (text.starts_with("msgstr[")) {
            sv rest;
            if (plural_index(text, line.form, rest)) {
                line.kind = kMsgstrPlural;
                line.text = rest;
                return;
            }
        }
        if (auto rest = keyword_rest(text, "msgstr")) {
            line.kind = kMsgstr;
            line.text = *rest;
            return;
        }
        line.kind = kOther;
        return;
    }
    line.kind = lstrip(text).starts_with('"') ? kContinuation : kOther;
}

// The "#." comment after its mark, when it may be a unit-id marker.
std::optional<sv> marker_candidate(const Line& line) {
    sv after;
    if (line.hashed) {
        if (!line.text.starts_with('.')) return std::nullopt;
        after = line.text.substr(1);
    } else {
        if (!line.text.starts_with("#.")) return std::nullopt;
        after = line.text.substr(2);
    }
    if (!lstrip(after).starts_with(kMarkerPrefix)) return std::nullopt;
    return after;
}

struct Entry {
    std::size_t start = 0;
    std::size_t end = 0;
    bool obsolete = false;
    std::vector<std::size_t> markers;
    std::ptrdiff_t values[3] = {-1, -1, -1};  // msgctxt, msgid, msgid_plural
    std::ptrdiff_t msgstr = -1;
    std::map<std::uint32_t, std::size_t> forms;
};

bool plain_literal(sv token) {
    return token.size() >= 2 && token.front() == '"' && token.back() == '"' &&
           token.substr(1, token.size() - 2).find_first_of("\"\\") == sv::npos;
}

class Block {
public:
    Block(std::vector<Line>& lines, PyObject* entry) : lines_(lines), entry_(entry) {}

    void write(std::string& out) {
        std::vector<Entry> entries = split();
        edits_.assign(lines_.size(), std::nullopt);
        appends_.assign(lines_.size(), std::nullopt);
        bool changed = false;
        for (const Entry& e : entries) changed |= rewrite(e);
        if (!changed) {
            for (const Line& line : lines_) out.append(line.raw);
            return;
        }
        std::vector<bool> dropped(lines_.size(), false);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!edits_[i]) continue;
            for (std::size_t k = i + 1; k < lines_.size() && lines_[k].kind == kContinuation; ++k)
                dropped[k] = true;
        }
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (edits_[i]) {
                out.append(*edits_[i]);
            } else if (!dropped[i]) {
                out.append(lines_[i].raw);
            }
            if (appends_[i]) {
                if (out.back() != '\n' && out.back() != '\r')
                    out.push_back(appends_[i]->back() == '\r' ? '\r' : '\n');
                out.append(*appends_[i]);
            }
        }
    }

private:
    std::vector<Entry> split() {
        std::vector<Entry> entries;
        Entry e;
        bool translated = false;
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            const Line& line = lines_[i];
            if (translated && (line.kind == kComment || line.kind == kMsgctxt || line.kind == kMsgid)) {
                e.end = i;
                entries.push_back(std::move(e));
                e = Entry{};
                e.start = i;
                translated = false;
            }
            if (line.obsolete) e.obsolete = true;
            switch (line.kind) {
                case kComment:
                    if (marker_candidate(line)) e.markers.push_back(i);
                    break;
                case kMsgstr:
                    e.msgstr = static_cast<std::ptrdiff_t>(i);
                    translated = true;
                    break;
                case kMsgstrPlural:
                    e.forms[line.form] = i;
                    translated = true;
                    break;
                case kMsgctxt:
                case kMsgid:
                case kMsgidPlural:
                    e.values[line.kind - kMsgctxt] = static_cast<std::ptrdiff_t>(i);
                    break;
                default:
                    break;
            }
        }
        e.end = lines_.size();
        entries.push_back(std::move(e));
        return entries;
    }

    // The directive's value: its decoded text when every literal is plain, else its literals.
    py::Ref value(std::ptrdiff_t index) {
        if (index < 0) return py::none();
        std::vector<sv> tokens;
        sv rest = strip(lines_[static_cast<std::size_t>(index)].text);
        if (!rest.empty()) tokens.push_back(rest);
        for (auto k = static_cast<std::size_t>(index) + 1; k < lines_.size() && lines_[k].kind == kContinuation; ++k)
            tokens.push_back(strip(lines_[k].text));
        bool plain = true;
        for (sv token : tokens) plain = plain && plain_literal(token);
        if (plain) {
            std::string text;
            for (sv token : tokens) text.append(token.substr(1, token.size() - 2));
            return py::new_text(text);
        }
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(tokens.size())));
        for (std::size_t k = 0; k < tokens.size(); ++k)
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), py::new_text(tokens[k]).release());
        return list;
    }

    py::Ref markers(const Entry& e) {
        if (e.markers.empty()) return py::none();
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(e.markers.size())));
        for (std::size_t k = 0; k < e.markers.size(); ++k) {
            const Line& line = lines_[e.markers[k]];
            std::string comment;
            if (line.hashed) comment.push_back('#');
            comment.append(line.text);
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), py::new_text(comment).release());
        }
        return list;
    }

    static sv line_break(sv raw) { return raw.ends_with('\r') ? "\r" : "\n"; }

    bool rewrite(const Entry& e) {
        if (e.values[1] < 0) return false;
        py::Ref forms = py::check(PyTuple_New(static_cast<Py_ssize_t>(e.forms.size())));
        Py_ssize_t k = 0;
        for (const auto& [form, _line] : e.forms)
            PyTuple_SET_ITEM(forms.get(), k++, py::check(PyLong_FromUnsignedLong(form)).release());
        py::Ref args[] = {
            py::Ref::borrow(e.obsolete ? Py_True : Py_False),
            markers(e),
            value(e.values[1]),
            value(e.values[0]),
            value(e.values[2]),
            std::move(forms),
        };
        PyObject* raw[6];
        for (std::size_t i = 0; i < 6; ++i) raw[i] = args[i].get();
        py::Ref result = py::check(PyObject_Vectorcall(entry_, raw, 6, nullptr));
        if (result.get() == Py_None) return false;
        py::Ref edits = py::check(PySequence_Fast(result.get(), "entry() must return a sequence or None"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(edits.get());
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* pair = PySequence_Fast_GET_ITEM(edits.get(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2)
                py::raise(PyExc_TypeError, "entry() must give (form, quoted) pairs");
            const std::int64_t form = py::to_i64(PyTuple_GET_ITEM(pair, 0));
            sv quoted = py::text_view(PyTuple_GET_ITEM(pair, 1));
            std::ptrdiff_t line = -1;
            std::string written = "msgstr";
            if (form < 0) {
                line = e.msgstr;
            } else {
                auto found = e.forms.find(static_cast<std::uint32_t>(form));
                if (found != e.forms.end()) line = static_cast<std::ptrdiff_t>(found->second);
                written.push_back('[');
                written.append(std::to_string(form));
                written.push_back(']');
            }
            written.push_back(' ');
            written.append(quoted);
            if (line >= 0) {
                const auto at = static_cast<std::size_t>(line);
                written.append(line_break(lines_[at].raw));
                edits_[at] = std::move(written);
            } else {
                written.append(line_break(lines_[e.start].raw));
                std::optional<std::string>& slot = appends_[e.end - 1];
                if (slot) {
                    slot->append(written);
                } else {
                    slot = std::move(written);
                }
            }
        }
        return count > 0;
    }

    std::vector<Line>& lines_;
    PyObject* entry_;
    std::vector<std::optional<std::string>> edits_;
    std::vector<std::optional<std::string>> appends_;
};

constexpr const char* kIdsCapsule = "movra.po_unit_ids";

void destroy_ids(PyObject* capsule) {
    delete static_cast<UnitIdRegistry*>(PyCapsule_GetPointer(capsule, kIdsCapsule));
}

}  // namespace

PyObject* po_unit_ids(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("po_unit_ids", 0);
        sig.match(args, n, kw);
        auto registry = std::make_unique<UnitIdRegistry>(kRegistryEntryBudget, kRegistryByteBudget,
                                                         po::kPoRegistryResident);
        py::Ref capsule = py::check(PyCapsule_New(registry.get(), kIdsCapsule, destroy_ids));
        registry.release();
        return capsule;
    });
}

PyObject* po_unit_id(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("po_unit_id", 2, "ids", "preferred");
        auto a = sig.match(args, n, kw);
        auto* registry = static_cast<UnitIdRegistry*>(PyCapsule_GetPointer(a.get(0), kIdsCapsule));
        if (!registry) throw py::Pending{};
        std::string preferred = a.text(1);
        auto unique = po::make_unit_id_unique(*registry, std::move(preferred));
        if (!unique) throw io_error_to_exception(unique.error(), std::nullopt);
        return py::new_text(*unique);
    });
}

PyObject* rewrite_po_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("rewrite_po_text", 4, "text", "final", "first", "entry", "poll");
        auto a = sig.match(args, n, kw);
        sv text = a.convert(0, [&] { return py::text_view(a.get(0)); });
        const bool final = a.convert(1, [&] { return py::to_bool(a.get(1)); });
        bool first = a.convert(2, [&] { return py::to_bool(a.get(2)); });
        PyObject* entry = a.get(3);
        PyObject* poll = a.given(4) ? a.get(4) : nullptr;
        if (!PyCallable_Check(entry)) py::raise(PyExc_TypeError, "entry must be callable");

        std::string out;
        out.reserve(text.size() + text.size() / 4);
        std::vector<Line> block;
        std::size_t block_start = 0;  // offset of the block's first line
        std::size_t count = 0;
        std::size_t position = 0;
        auto flush = [&] {
            if (block.empty()) return;
            Block(block, entry).write(out);
            block.clear();
            count = 0;
        };
        while (position < text.size()) {
            std::size_t end = text.find_first_of("\r\n", position);
            if (end == sv::npos) {
                if (!final) break;
                end = text.size();
            } else if (text[end] == '\r') {
                if (end + 1 == text.size() && !final) break;  // a line feed may follow
                end += (end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
            } else {
                end += 1;
            }
            if (poll) {
                py::Ref called = py::check(PyObject_CallNoArgs(poll));
            }
            sv raw = text.substr(position, end - position);
            sv content = content_of(raw);
            if (all_space(content)) {
                flush();
                first = false;
                out.append(raw);
                position = end;
                block_start = end;
                continue;
            }
            count += characters(raw);
            if (count > kMaxBlockCharacters) py::raise(PyExc_ValueError, kBlockTooLarge);
            Line line;
            line.raw = raw;
            if (first && block.empty() && content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
            classify(line, content);
            block.push_back(line);
            position = end;
        }
        if (final) {
            flush();
            block_start = text.size();
        }
        sv rest = text.substr(block_start);
        py::Ref output = py::new_text(out);
        py::Ref remaining = py::new_text(rest);
        py::Ref tuple = py::check(PyTuple_New(3));
        PyTuple_SET_ITEM(tuple.get(), 0, output.release());
        PyTuple_SET_ITEM(tuple.get(), 1, remaining.release());
        PyTuple_SET_ITEM(tuple.get(), 2, py::Ref::borrow(first ? Py_True : Py_False).release());
        return tuple;
    });
}

}  // namespace movra::entry
