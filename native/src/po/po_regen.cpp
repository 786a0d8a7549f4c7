// movra._movra_native.rewrite_po_text: the line pass of PO regeneration
// (movra.exporters._po_rewrite). Text is cut into lines and blocks (runs of
// non-blank lines), each block into entries as the PO readers cut it; for every
// entry with a msgid line the host's `entry` callable says which msgstr
// directives to write, and the block is written again with them, every other
// line as read. Line kinds, white space and the entry cut are those of the
// Python rewriter, which stays the reference.
//
// rewrite_po_text(text, final, first, entry, poll=None, lookup=None, check=None,
//                 lone_cr=True) -> (output, rest, first)
//   text   the next piece of the catalogue (what `rest` gave back, then more)
//   final  no more text follows: the last block is rewritten, rest is ""
//   first  no blank line has been seen yet (a byte-order mark may lead)
//   entry  entry(obsolete, markers, msgid, msgctxt, msgid_plural, forms) ->
//          None or [(form, quoted)], form -1 for msgstr; msgid and the others
//          are the decoded text when every literal is plain, else the list of
//          literals (msgctxt and msgid_plural None when absent); markers the
//          "#." comments that may be unit-id markers, or None
//   poll   called before every line
//   lookup a po_regen_lookup(): each entry is then given its unit id, looked up
//          and quoted here, `entry` left uncalled
//   check  check([literal]): called with each literal of a directive or
//          continuation line that may not decode (a bad escape, an unquoted or
//          missing value), raising as the readers' decoding raises
//   lone_cr a carriage return alone ends a line too; false for a catalogue the
//          readers cut at line feeds only (one with any line feed), where it is
//          a character of its line
//
// po_regen_lookup(ids, units, streamed, locale, resolve, decode, declined, close,
//                 data_class, target_class) -> lookup
//   The units of one regeneration in UTF-8, read as the Python provider reads
//   them: `units` the document's dict, or (streamed) its iterator read forward
//   once, the unit read last kept. A unit of exactly `data_class` whose targets
//   are exactly `target_class` is read from its slots, or, with tags, as the
//   projection's plain case (placeholders resolved when `resolve`); any other,
//   or one that case declines, is declined here: declined(key, unit) (whole) or declined(item)
//   (streamed, returning (key, quoted)) gives its quoted text or None, raising
//   the provider's errors. `decode` decodes a field's literals when one is not
//   plain; `close` ends the streamed iterator once it is drained or fails.
//
// po_unit_ids(entry_budget=16384, byte_budget=2097152, document_bytes=0) -> ids;
// po_unit_id(ids, preferred) -> str: the unit ids of one pass in the native readers'
// registry (its disk tier keeps memory bounded past the budgets; with the size of a
// catalogue whose units are all in memory, its table may stay resident as a whole
// read's does): `preferred`, or the first free
// "preferred#n", registered either way. po_unit_ids_directory(ids, directory): the
// directory its disk tier's files are made in from then on.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/prepared_text.hpp"
#include "lib/py.hpp"
#include "po/po_units.hpp"
#include "records/records_api.hpp"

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
    kBlank,  // a blank line inside an entry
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

// Whether `next`, read after blank lines that follow `block`, goes on with the block's
// last entry, as the readers join them: a string continuing its last field, or the
// directive its fields still lack. Obsolete lines go on only with obsolete ones.
bool goes_on(const std::vector<Line>& block, const Line& next) {
    for (std::size_t i = block.size(); i-- > 0;) {
        const Line& last = block[i];
        if (last.kind == kComment || last.kind == kContinuation || last.kind == kBareObsolete ||
            last.kind == kBlank)
            continue;
        if (last.obsolete != next.obsolete || last.kind < kMsgctxt || last.kind > kMsgstrPlural)
            return false;
        if (next.kind == kContinuation) return true;
        switch (last.kind) {
            case kMsgctxt: return next.kind == kMsgid;
            case kMsgid:
                return next.kind == kMsgidPlural || next.kind == kMsgstr || next.kind == kMsgstrPlural;
            case kMsgidPlural:
            case kMsgstrPlural: return next.kind == kMsgstrPlural;
            default: return false;
        }
    }
    return false;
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

int hex_digit(char c);

bool hex_character(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A literal sure to decode: quoted at both ends, every escape complete, every
// hexadecimal one with digits and a Unicode scalar value. Inner quotes may split it into
// several literals; their escapes are the same.
bool sound_literal(sv token) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
    const sv body = token.substr(1, token.size() - 2);
    for (std::size_t i = body.find('\\'); i != sv::npos; i = body.find('\\', i)) {
        if (i + 1 == body.size()) return false;
        if (body[i + 1] != 'x') {
            i += 2;
            continue;
        }
        std::size_t end = i + 2;
        while (end < body.size() && hex_character(body[end])) ++end;
        if (end == i + 2) return false;
        std::size_t start = i + 2;
        while (start < end && body[start] == '0') ++start;
        if (end - start > 6) return false;
        std::uint32_t value = 0;
        for (std::size_t k = start; k < end; ++k) value = value * 16 + static_cast<std::uint32_t>(hex_digit(body[k]));
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i = end;
    }
    return true;
}


// A quoted translation: none, quoted here, or quoted by the host (converted
// when the block is written, as the host's answers always were).
struct Quoted {
    bool found = false;
    std::string text;
    py::Ref object;
};

// `value` as one quoted PO string; control characters as three-digit octal escapes.
void append_quoted(std::string& out, sv value) {
    out.push_back('"');
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && c != '"' && c != '\\') {
            out.push_back(c);
            continue;
        }
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                out.push_back('\\');
                out.push_back(static_cast<char>('0' + (b >> 6)));
                out.push_back(static_cast<char>('0' + ((b >> 3) & 7)));
                out.push_back(static_cast<char>('0' + (b & 7)));
        }
    }
    out.push_back('"');
}

// Every character may stand in an XML 1.0 document.
bool xml_1_0(PyObject* text) {
    const int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    for (Py_ssize_t i = 0; i < size; ++i) {
        const Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c < 0x20) {
            if (c != 0x09 && c != 0x0A && c != 0x0D) return false;
        } else if ((c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            return false;
        }
    }
    return true;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The unit id a "#." comment's text after its mark names, when it is a valid marker.
std::optional<std::string> marker_id(sv after) {
    sv text = lstrip(after);
    if (text.size() <= kMarkerPrefix.size() || !text.starts_with(kMarkerPrefix)) return std::nullopt;
    sv digits = text.substr(kMarkerPrefix.size());
    if (digits.size() % 2) return std::nullopt;
    std::string id;
    id.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hex_digit(digits[i]);
        const int low = hex_digit(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        id.push_back(static_cast<char>(high * 16 + low));
    }
    // Valid UTF-8 of XML 1.0 characters only.
    const auto* p = reinterpret_cast<const unsigned char*>(id.data());
    const auto* end = p + id.size();
    while (p < end) {
        std::uint32_t c = *p;
        std::size_t size = 1;
        if (c >= 0x80) {
            Utf8Sequence q = read_utf8_sequence(p, end);
            if (q.size == 0) return std::nullopt;
            c = q.cp;
            size = q.size;
        }
        if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF)
            return std::nullopt;
        p += size;
    }
    return id;
}

// The record mechanism's slot reads, looked up once per process.
const records::Api* records_api() {
    static const records::Api* api = [] {
        void* p = PyCapsule_Import(records::kApiCapsule, 0);
        if (!p) {
            PyErr_Clear();
            return static_cast<const records::Api*>(nullptr);
        }
        auto* found = static_cast<const records::Api*>(p);
        return found->version == records::kApiVersion ? found : nullptr;
    }();
    return api;
}

class Lookup {
public:
    py::Ref ids;
    UnitIdRegistry* registry = nullptr;
    py::Ref units;
    bool streamed = false;
    py::Ref locale;
    py::Ref decode;
    py::Ref declined;
    py::Ref close;
    py::Ref data_class;
    py::Ref target_class;
    const records::Api* api = nullptr;
    bool resolve = true;
    Py_ssize_t unit_target = -1, unit_targets = -1, unit_tags = -1;
    Py_ssize_t target_text = -1, target_tags = -1;
    // -1 until the first entry with a msgid line is seen.
    std::int64_t index = -1;

    std::string unique(std::string preferred) {
        auto found = po::make_unit_id_unique(*registry, std::move(preferred));
        if (!found) throw io_error_to_exception(found.error(), std::nullopt);
        return std::move(*found);
    }

    // The quoted translation of the unit stored under `key` (an exact str).
    Quoted find(PyObject* key) {
        if (!streamed) {
            PyObject* unit = PyDict_GetItemWithError(units.get(), key);
            if (!unit) {
                if (PyErr_Occurred()) throw py::Pending{};
                return {};
            }
            // A value of None is no unit, as the provider's get() finds none.
            if (unit == Py_None) return {};
            py::Ref held = py::Ref::borrow(unit);
            if (Py_TYPE(unit) == reinterpret_cast<PyTypeObject*>(data_class.get())) {
                if (auto quoted = read(unit)) return std::move(*quoted);
            }
            return host_quoted(py::check(PyObject_CallFunctionObjArgs(declined.get(), key, unit, nullptr)));
        }
        if (last_key_) {
            const int same = PyObject_RichCompareBool(key, last_key_.get(), Py_EQ);
            if (same < 0) throw py::Pending{};
            if (same) return copy(last_);
        }
        if (drained_) return {};
        try {
            while (true) {
                py::Ref item = py::Ref::steal(PyIter_Next(units.get()));
                if (!item) {
                    if (PyErr_Occurred()) throw py::Pending{};
                    end();
                    return {};
                }
                py::Ref item_key;
                std::optional<Quoted> quoted;
                PyObject* raw = item.get();
                if (PyTuple_CheckExact(raw) && PyTuple_GET_SIZE(raw) == 2 &&
                    PyUnicode_CheckExact(PyTuple_GET_ITEM(raw, 0)) &&
                    Py_TYPE(PyTuple_GET_ITEM(raw, 1)) == reinterpret_cast<PyTypeObject*>(data_class.get())) {
                    item_key = py::Ref::borrow(PyTuple_GET_ITEM(raw, 0));
                    quoted = read(PyTuple_GET_ITEM(raw, 1));
                }
                if (!quoted) {
                    py::Ref pair = py::check(PyObject_CallOneArg(declined.get(), raw));
                    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2)
                        py::raise(PyExc_TypeError, "declined() must give a (key, quoted) pair");
                    item_key = py::Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
                    quoted = host_quoted(py::Ref::borrow(PyTuple_GET_ITEM(pair.get(), 1)));
                }
                last_key_ = std::move(item_key);
                last_ = std::move(*quoted);
                const int same = PyObject_RichCompareBool(last_key_.get(), key, Py_EQ);
                if (same < 0) throw py::Pending{};
                if (same) return copy(last_);
            }
        } catch (const py::Pending&) {
            if (!drained_) {
                PyObject *type, *value, *traceback;
                PyErr_Fetch(&type, &value, &traceback);
                drained_ = true;
                py::Ref closed = py::Ref::steal(PyObject_CallNoArgs(close.get()));
                if (!closed) {
                    Py_XDECREF(type);
                    Py_XDECREF(value);
                    Py_XDECREF(traceback);
                    throw;
                }
                PyErr_Restore(type, value, traceback);
            }
            throw;
        }
    }

private:
    py::Ref last_key_;
    Quoted last_;
    bool drained_ = false;

    void end() {
        drained_ = true;
        py::check(PyObject_CallNoArgs(close.get()));
    }

    static Quoted copy(const Quoted& q) {
        Quoted out;
        out.found = q.found;
        out.text = q.text;
        out.object = q.object.dup();
        return out;
    }

    static Quoted host_quoted(py::Ref value) {
        Quoted out;
        if (value.get() == Py_None) return out;
        out.found = true;
        out.object = std::move(value);
        return out;
    }

    // A field as it stands in its slot; nullptr for one not made yet or emptied.
    PyObject* slot(PyObject* record, Py_ssize_t index) const {
        PyObject* v = records::record_slots(record)[index];
        if (!v || v == api->unset || Py_TYPE(v) == api->copy_of_type) return nullptr;
        return v;
    }

    // The quoted translation of an exact unit, as the provider takes it: read from its
    // slots without tags, as the plain case of the projection with them; nothing when
    // the unit is declined.
    std::optional<Quoted> read(PyObject* unit) const {
        PyObject* tags = slot(unit, unit_tags);
        if (!tags) return std::nullopt;
        if (tags != Py_None) return prepared(unit);
        PyObject* targets = records::record_slots(unit)[unit_targets];
        const bool none_made = targets == api->unset;
        if (!none_made && (!targets || !PyDict_CheckExact(targets))) return std::nullopt;
        PyObject* selected = nullptr;
        if (!none_made) {
            Py_ssize_t position = 0;
            PyObject *name, *target;
            bool tagged = false;
            while (PyDict_Next(targets, &position, &name, &target)) {
                if (Py_TYPE(target) != reinterpret_cast<PyTypeObject*>(target_class.get())) return std::nullopt;
                PyObject* target_tags_value = slot(target, target_tags);
                if (!target_tags_value) return std::nullopt;
                if (target_tags_value != Py_None) {
                    tagged = true;
                    break;
                }
            }
            if (tagged) return prepared(unit);
            if (locale.get() != Py_None) {
                selected = PyDict_GetItemWithError(targets, locale.get());
                if (!selected && PyErr_Occurred()) {
                    PyErr_Clear();
                    return std::nullopt;
                }
            } else if (PyDict_GET_SIZE(targets) == 1) {
                position = 0;
                PyDict_Next(targets, &position, &name, &selected);
            }
        }
        PyObject* text = selected ? slot(selected, target_text) : slot(unit, unit_target);
        if (!text) return std::nullopt;
        Quoted out;
        if (text == Py_None) return out;
        if (!PyUnicode_CheckExact(text)) return std::nullopt;
        std::string utf8;
        if (!py::append_utf8_of(utf8, text)) return std::nullopt;
        out.found = true;
        out.text.reserve(utf8.size() + 2);
        append_quoted(out.text, utf8);
        return out;
    }

    // A unit with tags: the projection's plain case, read natively, or declined.
    std::optional<Quoted> prepared(PyObject* unit) const {
        auto text = plain_prepared_target(unit, locale.get(), resolve);
        if (!text) return std::nullopt;
        Quoted out;
        if (!*text) return out;
        out.found = true;
        out.text.reserve(text->value().size() + 2);
        append_quoted(out.text, text->value());
        return out;
    }
};

constexpr const char* kLookupCapsule = "movra.po_regen_lookup";

class Block {
public:
    Block(std::vector<Line>& lines, PyObject* entry, Lookup* lookup, PyObject* check)
        : lines_(lines), entry_(entry), lookup_(lookup), check_(check) {}

    void write(std::string& out) {
        std::vector<Entry> entries = split();
        edits_.assign(lines_.size(), std::nullopt);
        appends_.assign(lines_.size(), std::nullopt);
        bool changed = false;
        for (const Entry& e : entries) changed |= rewrite(e);
        if (check_) check();
        if (!changed) {
            for (const Line& line : lines_) out.append(line.raw);
            return;
        }
        std::vector<bool> dropped(lines_.size(), false);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (!edits_[i]) continue;
            // The old value's continuation lines go with it, and the blank lines between them.
            for (std::size_t k = i + 1;
                 k < lines_.size() && (lines_[k].kind == kContinuation || lines_[k].kind == kBlank); ++k) {
                if (lines_[k].kind != kContinuation) continue;
                for (std::size_t d = i + 1; d <= k; ++d) dropped[d] = true;
            }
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
        for (auto k = static_cast<std::size_t>(index) + 1;
             k < lines_.size() && (lines_[k].kind == kContinuation || lines_[k].kind == kBlank); ++k)
            if (lines_[k].kind == kContinuation) tokens.push_back(strip(lines_[k].text));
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

    // Every literal of a directive or continuation line that may not decode is
    // handed to `check`: the readers decode each one, whichever field keeps it.
    void check() {
        for (const Line& line : lines_) {
            if (line.kind < kMsgctxt || line.kind > kContinuation) continue;
            // A literal after ASCII blanks, quoted to the line's end, needs no full strip.
            sv literal = line.text;
            std::size_t start = 0;
            while (start < literal.size() && (literal[start] == ' ' || literal[start] == '\t')) ++start;
            literal.remove_prefix(start);
            if (!literal.starts_with('"') || !literal.ends_with('"')) literal = strip(line.text);
            if (sound_literal(literal)) continue;
            py::Ref list = py::check(PyList_New(1));
            PyList_SET_ITEM(list.get(), 0, py::new_text(literal).release());
            py::Ref checked = py::check(PyObject_CallOneArg(check_, list.get()));
        }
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
        if (lookup_) return rewrite_here(e);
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
            edit(e, form, py::text_view(PyTuple_GET_ITEM(pair, 1)));
        }
        return count > 0;
    }

    // A directive's value as a str: its literals decoded by the host when one is not plain.
    py::Ref text(std::ptrdiff_t index) {
        py::Ref found = value(index);
        if (PyList_CheckExact(found.get())) {
            if (PyList_GET_SIZE(found.get()) == 0) return py::new_text("");
            found = py::check(PyObject_CallOneArg(lookup_->decode.get(), found.get()));
            if (!PyUnicode_Check(found.get())) py::raise(PyExc_TypeError, "decode() must return str");
        }
        return found;
    }

    // "id[form]".
    static std::string indexed(sv id, std::uint32_t form) {
        std::string out(id);
        out.push_back('[');
        out.append(std::to_string(form));
        out.push_back(']');
        return out;
    }

    // The entry's unit ids, lookups and quoted translations, as the host's `entry` makes them.
    bool rewrite_here(const Entry& e) {
        Lookup& l = *lookup_;
        std::optional<std::string> marker;
        for (std::size_t line : e.markers) {
            if (auto after = marker_candidate(lines_[line])) {
                marker = marker_id(*after);
                if (marker) break;
            }
        }
        if (e.obsolete && l.index >= 0) return false;
        py::Ref msgid = text(e.values[1]);
        const bool has_msgid = PyUnicode_GET_LENGTH(msgid.get()) > 0;
        if (l.index < 0) {
            // The first entry is the header when its msgid is empty.
            l.index = 0;
            if (!has_msgid) return false;
        }
        if (e.obsolete) return false;
        py::Ref context = e.values[0] < 0 ? py::Ref() : text(e.values[0]);
        if (!has_msgid && !context) return false;
        const std::int64_t index = l.index++;
        std::string unit_id;
        if (marker) {
            unit_id = l.unique(std::move(*marker));
        } else if (!context && xml_1_0(msgid.get())) {
            unit_id = l.unique(std::string(py::text_view(msgid.get())));
        } else {
            std::string generated = "po-";
            generated.append(std::to_string(index));
            unit_id = l.unique(std::move(generated));
        }
        const bool plural = e.values[2] >= 0 && PyUnicode_GET_LENGTH(text(e.values[2]).get()) > 0;
        std::vector<std::pair<std::uint32_t, std::string>> form_ids;
        if (plural) {
            for (const auto& [form, _line] : e.forms)
                if (form) form_ids.emplace_back(form, l.unique(indexed(unit_id, form)));
        }
        py::Ref key = py::new_text(unit_id);
        std::vector<py::Ref> form_keys;
        if (context && PyUnicode_GET_LENGTH(context.get()) > 0 && !l.streamed &&
            !py::check(PyDict_Contains(l.units.get(), key.get()))) {
            // Documents keyed the gettext way: context, U+0004, msgid.
            py::Ref joined = py::check(PyUnicode_Concat(context.get(), py::new_text("\x04").get()));
            key = py::check(PyUnicode_Concat(joined.get(), msgid.get()));
            for (const auto& [form, _id] : form_ids) {
                py::Ref suffix = py::new_text(indexed("", form));
                form_keys.push_back(py::check(PyUnicode_Concat(key.get(), suffix.get())));
            }
        } else {
            for (const auto& [_form, id] : form_ids) form_keys.push_back(py::new_text(id));
        }
        std::vector<std::pair<std::int64_t, Quoted>> written;
        Quoted found = l.find(key.get());
        if (found.found) written.emplace_back(plural ? 0 : -1, std::move(found));
        for (std::size_t i = 0; i < form_ids.size(); ++i) {
            found = l.find(form_keys[i].get());
            if (found.found) written.emplace_back(form_ids[i].first, std::move(found));
        }
        for (const auto& [form, quoted] : written)
            edit(e, form, quoted.object ? py::text_view(quoted.object.get()) : sv(quoted.text));
        return !written.empty();
    }

    void edit(const Entry& e, std::int64_t form, sv quoted) {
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

    std::vector<Line>& lines_;
    PyObject* entry_;
    Lookup* lookup_;
    PyObject* check_;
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
        static constexpr auto sig =
            py::params("po_unit_ids", 0, "entry_budget", "byte_budget", "document_bytes");
        auto a = sig.match(args, n, kw);
        const std::uint64_t entries = a.u64_or(0, kRegistryEntryBudget);
        const std::uint64_t bytes = a.u64_or(1, kRegistryByteBudget);
        const std::uint64_t document = a.u64_or(2, 0);
        const std::uint64_t resident = document == 0
                                           ? po::kPoRegistryResident
                                           : po::whole_document_registry_resident(document);
        auto registry = std::make_unique<UnitIdRegistry>(entries, bytes, resident);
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
        const std::size_t size = preferred.size();
        auto unique = po::make_unit_id_unique(*registry, std::move(preferred));
        if (!unique) throw io_error_to_exception(unique.error(), std::nullopt);
        // An id taken as it was given is the str given.
        if (unique->size() == size && PyUnicode_CheckExact(a.get(1))) return py::Ref::borrow(a.get(1));
        return py::new_text(*unique);
    });
}

PyObject* po_unit_ids_directory(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig = py::params("po_unit_ids_directory", 2, "ids", "directory");
        auto a = sig.match(args, n, kw);
        auto* registry = static_cast<UnitIdRegistry*>(PyCapsule_GetPointer(a.get(0), kIdsCapsule));
        if (!registry) throw py::Pending{};
        // The file system's bytes of the name, any name Python reads from it.
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(a.get(1), &encoded)) throw py::Pending{};
        py::Ref held = py::Ref::steal(encoded);
        std::string directory(PyBytes_AS_STRING(encoded),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        registry->set_file_directory(std::move(directory));
        return py::none();
    });
}

PyObject* po_regen_lookup(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("po_regen_lookup", 10, "ids", "units", "streamed", "locale", "resolve", "decode",
                       "declined", "close", "data_class", "target_class");
        auto a = sig.match(args, n, kw);
        auto lookup = std::make_unique<Lookup>();
        lookup->ids = py::Ref::borrow(a.get(0));
        lookup->registry = static_cast<UnitIdRegistry*>(PyCapsule_GetPointer(a.get(0), kIdsCapsule));
        if (!lookup->registry) throw py::Pending{};
        lookup->streamed = a.convert(2, [&] { return py::to_bool(a.get(2)); });
        PyObject* units = a.get(1);
        if (lookup->streamed ? !PyIter_Check(units) : !PyDict_CheckExact(units))
            py::raise(PyExc_TypeError, "units must be a dict, or an iterator when streamed");
        lookup->units = py::Ref::borrow(units);
        PyObject* locale = a.get(3);
        if (locale != Py_None && !PyUnicode_CheckExact(locale))
            py::raise(PyExc_TypeError, "locale must be str or None");
        lookup->locale = py::Ref::borrow(locale);
        lookup->resolve = a.convert(4, [&] { return py::to_bool(a.get(4)); });
        for (std::size_t i : {5, 6, 7})
            if (!PyCallable_Check(a.get(i))) py::raise(PyExc_TypeError, "decode, declined and close must be callable");
        lookup->decode = py::Ref::borrow(a.get(5));
        lookup->declined = py::Ref::borrow(a.get(6));
        lookup->close = py::Ref::borrow(a.get(7));
        lookup->api = records_api();
        if (!lookup->api) py::raise(PyExc_TypeError, "the record classes cannot be read");
        auto field = [&](std::size_t arg, const char* name) {
            PyObject* cls = a.get(arg);
            if (!PyType_Check(cls)) py::raise(PyExc_TypeError, "data_class and target_class must be record classes");
            py::Ref interned = py::check(PyUnicode_InternFromString(name));
            const Py_ssize_t slot = lookup->api->field_slot(reinterpret_cast<PyTypeObject*>(cls), interned.get());
            if (slot < 0) py::raise(PyExc_TypeError, "data_class and target_class must be record classes");
            return slot;
        };
        lookup->unit_target = field(8, "target");
        lookup->unit_targets = field(8, "targets");
        lookup->unit_tags = field(8, "tags");
        lookup->target_text = field(9, "text");
        lookup->target_tags = field(9, "tags");
        lookup->data_class = py::Ref::borrow(a.get(8));
        lookup->target_class = py::Ref::borrow(a.get(9));
        return py::new_capsule(std::move(lookup), kLookupCapsule);
    });
}

PyObject* rewrite_po_text(PyObject*, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("rewrite_po_text", 4, "text", "final", "first", "entry", "poll", "lookup", "check",
                       "lone_cr");
        auto a = sig.match(args, n, kw);
        sv text = a.convert(0, [&] { return py::text_view(a.get(0)); });
        const bool final = a.convert(1, [&] { return py::to_bool(a.get(1)); });
        bool first = a.convert(2, [&] { return py::to_bool(a.get(2)); });
        PyObject* entry = a.get(3);
        PyObject* poll = a.given(4) ? a.get(4) : nullptr;
        if (!PyCallable_Check(entry)) py::raise(PyExc_TypeError, "entry must be callable");
        Lookup* lookup = nullptr;
        if (a.given(5)) lookup = py::capsule_object<Lookup>(a.get(5), kLookupCapsule);
        PyObject* check = a.given(6) ? a.get(6) : nullptr;
        if (check && !PyCallable_Check(check)) py::raise(PyExc_TypeError, "check must be callable");
        // Whether a carriage return alone ends a line (a catalogue without line feeds), as
        // the readers tell; else it is a character of its line.
        const bool lone_cr = a.given(7) ? a.convert(7, [&] { return py::to_bool(a.get(7)); }) : true;
        const char* const ends = lone_cr ? "\r\n" : "\n";

        std::string out;
        out.reserve(text.size() + text.size() / 4);
        std::vector<Line> block;
        std::size_t block_start = 0;  // offset of the block's first line
        // Blank lines after the block: part of it when the next line goes on with its
        // last entry, else written after it.
        std::vector<sv> blanks;
        std::size_t count = 0;
        std::size_t position = 0;
        auto flush = [&] {
            if (block.empty()) return;
            Block(block, entry, lookup, check).write(out);
            block.clear();
            count = 0;
            first = false;
            for (sv blank : blanks) out.append(blank);
            blanks.clear();
        };
        while (position < text.size()) {
            std::size_t end = text.find_first_of(ends, position);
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
                if (!block.empty()) {
                    blanks.push_back(raw);
                } else {
                    first = false;
                    out.append(raw);
                    block_start = end;
                }
                position = end;
                continue;
            }
            Line line;
            line.raw = raw;
            if (first && block.empty() && content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
            classify(line, content);
            if (!blanks.empty()) {
                if (goes_on(block, line)) {
                    for (sv blank : blanks) {
                        Line inside;
                        inside.raw = blank;
                        inside.kind = kBlank;
                        block.push_back(inside);
                        count += characters(blank);
                    }
                    blanks.clear();
                } else {
                    flush();
                    block_start = position;
                }
            }
            count += characters(raw);
            if (count > kMaxBlockCharacters) py::raise(PyExc_ValueError, kBlockTooLarge);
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
