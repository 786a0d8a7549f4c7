// Streaming scanner of XLSX worksheet and shared-string parts.
//
// The host inflates a part and feeds its bytes in chunks; the scanner tokenizes
// the UTF-8 XML itself (no DTD, entity references limited to the predefined five
// and character references, elements nested at most `max_depth` deep) and keeps
// only what a table needs:
//   - a shared-string scanner collects each <si> flattened (the text of its <t>
//     elements, phonetic guides <rPh> left out, _xHHHH_ escapes decoded);
//   - a sheet scanner hands back, per feed, the rows of <sheetData> completed so
//     far, each a list of str in column order with "" for empty and missing
//     cells. Shared strings are resolved from the shared-string scanner given to
//     it. Cells whose text needs the host's number rules (dates under a date
//     format, numbers outside plain decimal syntax, ISO dates, odd indexes) go to
//     a host callable `cell(kind, raw, style)` that returns their text.
// Elements are matched in the transitional and the Strict SpreadsheetML
// namespace. Limit and content errors are ValueError with the reader's own
// messages; malformed XML is "XLSX part <name> cannot be read: <what>".
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/utf8.hpp"
#include "lib/entry_points.hpp"
#include "lib/namespace_name.hpp"
#include "lib/py.hpp"
#include "lib/xml_pull.hpp"

namespace movra::entry {
namespace {

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kStrictNs = "http://purl.oclc.org/ooxml/spreadsheetml/main";
constexpr const char* kCapsule = "movra.xlsx_scanner";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Equality of names, inline: the scanner compares several a tag.
inline bool same(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

bool is_xml_char(std::uint32_t cp) {
    if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Text with its _xHHHH_ escapes decoded: UTF-16 code units, a pair of adjacent
// surrogate escapes one character, a surrogate without its partner U+FFFD.
std::string decode_escapes(std::string_view in) {
    if (in.find("_x") == std::string_view::npos) return std::string(in);
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    auto escape_at = [&](std::size_t at, std::uint32_t& unit) {
        if (at + 7 > in.size() || in[at] != '_' || in[at + 1] != 'x' || in[at + 6] != '_') return false;
        std::uint32_t v = 0;
        for (std::size_t k = at + 2; k < at + 6; ++k) {
            int h = hex_value(in[k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<std::uint32_t>(h);
        }
        unit = v;
        return true;
    };
    while (i < in.size()) {
        std::uint32_t unit = 0;
        if (in[i] == '_' && escape_at(i, unit)) {
            i += 7;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                std::uint32_t low = 0;
                if (escape_at(i, low) && low >= 0xDC00 && low <= 0xDFFF) {
                    i += 7;
                    append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                } else {
                    append_utf8(out, 0xFFFD);
                }
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_utf8(out, 0xFFFD);
            } else {
                append_utf8(out, unit);
            }
        } else {
            out.push_back(in[i]);
            ++i;
        }
    }
    return out;
}

// Python's repr of a finite or infinite double.
std::string float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                    exponent);
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (point > -4 && point <= 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out.push_back('.');
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out.push_back(digits[0]);
        if (n > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        int shown = point - 1;
        out.push_back(shown < 0 ? '-' : '+');
        if (shown < 0) shown = -shown;
        if (shown < 10) out.push_back('0');
        out += std::to_string(shown);
    }
    return out;
}

// Whitespace as Python's str.strip sees it, for ASCII text.
bool is_py_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

std::string_view py_strip(std::string_view s) {
    while (!s.empty() && is_py_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_py_space(s.back())) s.remove_suffix(1);
    return s;
}

bool is_ascii(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

enum class Part : std::uint8_t { Shared, Sheet, Rewrite };

enum Local : std::uint8_t { kOther, kSheetData, kRow, kC, kT, kV, kIs, kRPh, kSi };

struct Binding {
    std::string prefix;
    std::size_t depth;
};

struct RwRecord;

struct Attr {
    std::string_view name;
    std::string_view raw;
};

struct Scanner {
    Part part;
    std::string name;
    std::size_t max_depth = 256;
    std::size_t max_rows = 1048576;
    std::size_t max_columns = 16384;
    std::size_t max_strings = 10000000;

    std::atomic<bool> busy{false};  // fed by a thread now

    // Input.
    std::string buf;
    std::size_t pos = 0;
    std::size_t checked = 0;  // bytes of buf already checked as XML characters
    bool at_start = true;  // nothing of the document consumed yet
    // How far the end of the markup at `pending_at` has been searched for, from there,
    // and the quote open at that point: a construct over many chunks is searched once.
    std::size_t pending_at = 0, pending = 0;
    char pending_quote = 0;
    bool root_seen = false;
    bool root_closed = false;
    std::vector<std::string> open;  // qualified names of the open elements
    std::vector<std::uint8_t> open_kinds;  // what each of them is (a Local)
    std::vector<Binding> bindings;  // in order, to undo them as elements end
    // The URIs bound to each prefix, innermost last.
    std::unordered_map<std::string, std::vector<std::string>> in_scope;
    // The last prefix looked up, its URI and whether that is the main namespace; valid
    // until a binding comes or goes.
    bool ns_cached = false, ns_cached_main = false;
    std::string ns_cached_prefix;
    const std::string* ns_cached_uri = nullptr;
    // The attributes of the tag being read, and their values where white space was
    // normalised; kept for their capacity.
    std::vector<Attr> attrs;
    std::vector<std::string> normalised;
    // Declarations (prefix, name) met since the host last took them whose names are not
    // surely URIs: the host's XML parser judges them (see xlsx_scan_namespaces).
    std::vector<std::pair<std::string, std::string>> unjudged;

    // Shared strings: their UTF-8 texts one after another, and where each ends.
    std::string pool;
    std::vector<std::size_t> ends;
    std::size_t si_text = 0, si_phonetic = 0;
    bool in_item = false;
    std::string item;

    // Sheet.
    py::Ref shared;  // capsule of the shared-string scanner, or None
    Scanner* shared_scanner = nullptr;
    std::vector<std::uint8_t> date_styles;  // 1 where the cell format shows a date or time
    py::Ref callback;
    py::Ref rows;  // rows completed in this feed
    std::vector<std::size_t> sheet_data_depths;
    std::size_t row_depth = 0, row_count = 0;
    std::vector<PyObject*> row;  // owned references, nullptr for a missing cell
    std::size_t cell_count = 0, next_column = 0;
    long last_column = -1;
    bool sparse = false;  // a gap of more than kSparseGap columns: only held cells go out
    std::size_t cell_depth = 0, cell_column = 0;
    std::string cell_type, cell_style;
    bool value_seen = false, in_value = false, has_value = false;
    std::size_t text_depth = 0, phonetic_depth = 0;
    std::string value, texts;
    PyObject* empty = nullptr;

    // Rewrite: the worksheet written again as the record rewriter writes it, only
    // target cells changed (see rw_start). A dry run only judges whether it can.
    bool dry = false;
    bool unsupported = false;
    std::string out;  // output of this feed
    PyThreadState* saved = nullptr;  // the thread state while the lock is released
    py::Ref fill, entries;  // callables: a data row's replacements; the table's size
    py::Ref merged;  // callable given the ref of each merged range, or empty
    long long shared_count = -1;  // -1: not asked yet
    long id_column = -1;
    std::vector<long> target_columns;
    bool skip_header = false;
    std::size_t sheet_rows = 0;  // rows of sheetData met
    std::size_t epilog_bytes = 0;
    std::vector<std::pair<std::string, std::string>> decls;  // of the element starting
    std::vector<bool> decl_changes;  // whether each binds other than the parent
    RwRecord* rec = nullptr;
    long long row_number = 0;  // of the last row of sheetData
    std::vector<std::uint32_t> column_seen;  // stamped with the row for each column held
    std::uint32_t column_stamp = 0;

    ~Scanner();
    void clear_row() {
        for (PyObject* o : row) Py_XDECREF(o);
        row.clear();
    }
};


// ---- rewrite: the record (row) being collected ----------------------------

// A child of a sheetData row: its bytes as written and the text after it; for a cell
// of the main namespace what the row rewrite needs of it.
struct RwChild {
    std::string bytes, tail;
    bool cell = false;
    long column = -1;
    bool has_r = false, has_s = false;
    std::string r, style, kind;  // attributes r, s and t, decoded
    std::string v, inline_text;  // the first v child's text; the t texts of an inline string
    bool v_found = false;
};

struct RwRecord {
    std::size_t depth = 0;  // of the record element
    bool sheet_row = false;  // a row of sheetData, rewritten
    std::string head;  // start tag without its end
    std::string text;  // before the first child
    std::vector<RwChild> kids;
    std::string row_r;  // the row's r
    bool has_row_r = false;
    // A start tag whose '>' or "/>" is not written yet, and where it goes.
    bool tag_open = false;
    std::string* open_sink = nullptr;
    // Inside a cell: where its texts go, the depth of the element whose text is
    // collected, and how many phonetic runs are open.
    std::size_t cell_depth = 0;
    std::size_t collect_depth = 0;
    std::string* collect = nullptr;
    std::size_t phonetic = 0;
    std::size_t elements = 0, bytes = 0;
    std::string prefix;  // the prefix of the main namespace at the row ("" the default)
};

Scanner::~Scanner() {
    clear_row();
    Py_XDECREF(empty);
    delete rec;
}

// A limit or content error; raised as ValueError once the interpreter lock is held.
// A part that is not well-formed XML carries what the scanner found as `cause`, the
// message's tail, as the Python reader chains the parser's error.
struct ScanError {
    std::string message;
    std::string cause;
};

[[noreturn]] void fail_value(const std::string& message) { throw ScanError{message, {}}; }

[[noreturn]] void fail_syntax(Scanner& s, const std::string& what) {
    throw ScanError{"XLSX part " + s.name + " cannot be read: " + what, what};
}

// The pseudo-attributes of an XML declaration (what follows "<?xml"), as XML 1.0 spells
// them: version 1.x, then an optional encoding name, then an optional standalone.
void check_declaration(Scanner& s, std::string_view body) {
    std::size_t at = 0;
    auto blanks = [&]() {
        std::size_t from = at;
        while (at < body.size() && is_space(body[at])) ++at;
        return at > from;
    };
    // One `name = "value"`; false, with nothing consumed, when `name` does not follow.
    auto pair = [&](std::string_view name, std::string_view& value) {
        if (body.substr(at, name.size()) != name) return false;
        at += name.size();
        blanks();
        if (at >= body.size() || body[at] != '=') fail_syntax(s, "Malformed declaration expecting '='");
        ++at;
        blanks();
        if (at >= body.size() || (body[at] != '"' && body[at] != '\'')) {
            fail_syntax(s, "String not started expecting ' or \"");
        }
        const char quote = body[at++];
        const std::size_t end = body.find(quote, at);
        if (end == std::string_view::npos) fail_syntax(s, "String not closed expecting \" or '");
        value = body.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view value;
    if (!blanks() || !pair("version", value)) fail_syntax(s, "Malformed declaration expecting version");
    std::size_t digits = value.starts_with("1.") ? 2 : 0;
    while (digits != 0 && digits < value.size() && value[digits] >= '0' && value[digits] <= '9') ++digits;
    if (digits == 0 || digits != value.size()) {
        fail_syntax(s, "Unsupported version '" + std::string(value) + "'");
    }
    bool spaced = blanks();
    if (spaced && pair("encoding", value)) {
        auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
        bool name = !value.empty() && letter(value[0]);
        for (char c : value) {
            name = name && (letter(c) || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-');
        }
        if (!name) fail_syntax(s, "Invalid XML encoding name");
        spaced = blanks();
    }
    if (spaced && pair("standalone", value)) {
        if (value != "yes" && value != "no") fail_syntax(s, "standalone accepts only 'yes' or 'no'");
        blanks();
    }
    if (at != body.size()) fail_syntax(s, "parsing XML declaration: '?>' expected");
}

// The URI of a namespace prefix ("" for the default namespace), or nullptr.
const std::string* lookup(const Scanner& s, std::string_view prefix) {
    auto found = s.in_scope.find(std::string(prefix));
    if (found == s.in_scope.end() || found->second.empty()) return nullptr;
    return &found->second.back();
}

// Line ends as an XML parser hands them on: CR LF and a lone CR become LF.
// Returns `in` itself when it holds no CR, else a view of `storage`.
std::string_view normalise_line_ends(std::string_view in, std::string& storage) {
    if (in.find('\r') == std::string_view::npos) return in;
    storage.clear();
    storage.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\r') {
            storage.push_back(in[i]);
            continue;
        }
        storage.push_back('\n');
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    }
    return storage;
}

std::string decode_text(Scanner& s, std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c != '&') {
            out.push_back(c);
            ++i;
            continue;
        }
        auto end = raw.find(';', i);
        if (end == std::string_view::npos) fail_syntax(s, "entity reference is not terminated");
        std::string_view ref = raw.substr(i + 1, end - i - 1);
        if (ref == "lt") out.push_back('<');
        else if (ref == "gt") out.push_back('>');
        else if (ref == "amp") out.push_back('&');
        else if (ref == "quot") out.push_back('"');
        else if (ref == "apos") out.push_back('\'');
        else if (ref.size() > 1 && ref[0] == '#') {
            std::uint32_t cp = 0;
            bool hex = ref[1] == 'x';
            std::string_view digits = ref.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) fail_syntax(s, "invalid character reference");
            for (char d : digits) {
                int v = hex ? hex_value(d) : (is_digit(d) ? d - '0' : -1);
                if (v < 0) fail_syntax(s, "invalid character reference");
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            }
            if (!is_xml_char(cp)) fail_syntax(s, "character reference to an invalid character");
            append_utf8(out, cp);
        } else {
            fail_syntax(s, "entity '" + std::string(ref) + "' is not defined");
        }
        i = end + 1;
    }
    return out;
}

// `raw` decoded into `out`: copied as it is when it holds no reference.
void decode_into(Scanner& s, std::string_view raw, std::string& out) {
    if (raw.find('&') == std::string_view::npos) out.assign(raw);
    else out = decode_text(s, raw);
}

// ---- what the part keeps ---------------------------------------------------

Local classify(bool main, std::string_view local) {
    switch (local.size()) {
        case 1:
            if (local[0] == 'v') return kV;  // in any namespace, checked with the depth
            if (!main) return kOther;
            return local[0] == 'c' ? kC : local[0] == 't' ? kT : kOther;
        case 2:
            if (!main) return kOther;
            return same(local, "is") ? kIs : same(local, "si") ? kSi : kOther;
        case 3:
            if (!main) return kOther;
            return same(local, "row") ? kRow : same(local, "rPh") ? kRPh : kOther;
        case 9:
            return same(local, "sheetData") ? kSheetData : kOther;  // in any namespace
        default:
            return kOther;
    }
}

PyObject* text_object(std::string_view utf8) {
    PyObject* o = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "strict");
    if (!o) throw py::Pending{};
    return o;
}

PyObject* shared_object(Scanner& s, std::size_t index) {
    const Scanner& table = *s.shared_scanner;
    std::size_t begin = index ? table.ends[index - 1] : 0;
    return text_object(std::string_view(table.pool).substr(begin, table.ends[index] - begin));
}

std::string column_letters(std::size_t index) {
    std::string letters;
    std::size_t number = index + 1;
    while (number) {
        std::size_t digit = (number - 1) % 26;
        number = (number - 1) / 26;
        letters.insert(letters.begin(), static_cast<char>('A' + digit));
    }
    return letters;
}

PyObject* call_back(Scanner& s, std::string_view kind, const std::string* raw) {
    py::Ref k = py::check(PyUnicode_DecodeUTF8(kind.data(), static_cast<Py_ssize_t>(kind.size()), "strict"));
    py::Ref r = raw ? py::Ref::steal(text_object(*raw)) : py::none();
    py::Ref st = py::Ref::steal(text_object(s.cell_style));
    PyObject* out = PyObject_CallFunctionObjArgs(s.callback.get(), k.get(), r.get(), st.get(), nullptr);
    if (!out) throw py::Pending{};
    if (!PyUnicode_Check(out)) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_TypeError, "cell text callback must return str");
        throw py::Pending{};
    }
    return out;
}

// An integer in Python's int() syntax for ASCII: its canonical digits, or false.
bool canonical_integer(std::string_view t, std::string& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (i == t.size() || t.size() - i > 4300) return false;
    for (std::size_t k = i; k < t.size(); ++k) {
        if (!is_digit(t[k])) return false;
    }
    while (i + 1 < t.size() && t[i] == '0') ++i;
    out.clear();
    if (negative && !(t.size() - i == 1 && t[i] == '0')) out.push_back('-');
    out.append(t.substr(i));
    return true;
}

// Plain decimal syntax: [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
bool plain_decimal(std::string_view t) {
    std::size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    std::size_t whole = 0, fraction = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++whole;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++fraction;
    }
    if (whole + fraction == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < t.size() && is_digit(t[i])) ++i, ++exp;
        if (!exp) return false;
    }
    return i == t.size();
}

bool is_date_style(const Scanner& s) {
    if (s.cell_style.empty() || s.date_styles.empty()) return false;
    return true;  // decided by the caller with the index
}

PyObject* number_text(Scanner& s, const std::string& raw) {
    if (!is_ascii(raw)) return call_back(s, s.cell_type, &raw);
    std::string_view t = py_strip(raw);
    if (t.empty()) {
        Py_INCREF(s.empty);
        return s.empty;
    }
    if (is_date_style(s)) {
        bool digits = std::all_of(s.cell_style.begin(), s.cell_style.end(), is_digit);
        if (!digits) return call_back(s, s.cell_type, &raw);
        std::size_t index = 0;
        bool fits = s.cell_style.size() <= 9;
        if (fits) {
            for (char c : s.cell_style) index = index * 10 + static_cast<std::size_t>(c - '0');
        }
        if (fits && index < s.date_styles.size() && s.date_styles[index]) {
            return call_back(s, s.cell_type, &raw);
        }
    }
    std::string out;
    if (canonical_integer(t, out)) return text_object(out);
    if (!plain_decimal(t)) return call_back(s, s.cell_type, &raw);
    std::string_view body = t;
    bool negative = false;
    if (body.front() == '+' || body.front() == '-') {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    double value = 0;
    std::string copy(body);
    if (copy.front() == '.') copy.insert(copy.begin(), '0');
    auto res = std::from_chars(copy.data(), copy.data() + copy.size(), value);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond the range of a double: what float() gives (inf or 0.0).
        return call_back(s, s.cell_type, &raw);
    }
    if (res.ec != std::errc{} || res.ptr != copy.data() + copy.size()) {
        return call_back(s, s.cell_type, &raw);
    }
    return text_object(float_repr(negative ? -value : value));
}

PyObject* cell_text(Scanner& s) {
    const std::string& kind = s.cell_type;
    if (kind == "inlineStr") {
        if (s.texts.find("_x") == std::string::npos) return text_object(s.texts);
        return text_object(decode_escapes(s.texts));
    }
    if (!s.has_value) {
        Py_INCREF(s.empty);
        return s.empty;
    }
    const std::string& raw = s.value;
    if (kind.empty() || kind == "n") return number_text(s, raw);
    if (kind == "s") {
        std::string_view t = raw;
        while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
        while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
        std::size_t count = s.shared_scanner ? s.shared_scanner->ends.size() : 0;
        if (!t.empty() && t.size() <= 18 && std::all_of(t.begin(), t.end(), is_digit)) {
            // Plain digits, as nearly every index is: the number they spell.
            std::size_t index = 0;
            for (char c : t) index = index * 10 + static_cast<std::size_t>(c - '0');
            if (index < count) return shared_object(s, index);
            fail_value("XLSX shared-string index " + raw + " does not resolve");
        }
        std::string digits;
        if (!canonical_integer(t, digits) || (!t.empty() && t.front() == '+')) {
            // The host reads the index as it reads integers (or refuses it).
            py::Ref index = py::Ref::steal(call_back(s, kind, &raw));
            digits = py::to_text(index.get());
        }
        if (!digits.empty() && digits[0] != '-' && digits.size() <= 18) {
            std::size_t index = std::stoull(digits);
            if (index < count) return shared_object(s, index);
        }
        fail_value("XLSX shared-string index " + raw + " does not resolve");
    }
    if (kind == "str") return text_object(decode_escapes(raw));
    if (kind == "b") {
        if (!is_ascii(raw)) return call_back(s, kind, &raw);
        std::string flag(py_strip(raw));
        for (char& c : flag) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
        if (flag == "1" || flag == "true") return text_object("True");
        if (flag == "0" || flag == "false") return text_object("False");
        return text_object(raw);
    }
    if (kind == "d") return call_back(s, kind, &raw);
    return text_object(raw);
}

// The 0-based column of a cell reference, or `following` when it has no letters.
std::size_t reference_column(Scanner& s, std::string_view ref, std::size_t following) {
    std::size_t end = 0;
    while (end < ref.size() && is_alpha(ref[end])) ++end;
    if (end < ref.size() && static_cast<unsigned char>(ref[end]) >= 0x80) {
        // Letters beyond ASCII: the host's rules decide (and name them).
        std::string r(ref);
        py::Ref out = py::Ref::steal(call_back(s, "\x01ref", &r));
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(out.get(), &size);
        if (!data) throw py::Pending{};
        if (size == 0) return following;
        return static_cast<std::size_t>(std::stoull(std::string(data, static_cast<std::size_t>(size))));
    }
    if (!end) return following;
    if (end > 3) {
        fail_value("Column reference '" + std::string(ref.substr(0, end)) +
                   "' must use spreadsheet letters such as A or AB");
    }
    std::size_t total = 0;
    for (std::size_t i = 0; i < end; ++i) {
        char c = ref[i];
        if (c >= 'a') c = static_cast<char>(c - 32);
        total = total * 26 + static_cast<std::size_t>(c - 'A' + 1);
    }
    return total - 1;
}

// The cell's type and style are in s.cell_type and s.cell_style already.
void start_cell(Scanner& s, std::string_view ref, bool has_ref, std::size_t depth) {
    if (s.cell_count >= s.max_columns) {
        fail_value("XLSX row has more than " + std::to_string(s.max_columns) + " cells");
    }
    ++s.cell_count;
    std::size_t column = has_ref && !ref.empty() ? reference_column(s, ref, s.next_column) : s.next_column;
    if (column >= s.max_columns) {
        fail_value("XLSX cell column exceeds the " + std::to_string(s.max_columns) +
                   "-column worksheet limit");
    }
    s.next_column = column + 1;
    s.cell_column = column;
    s.cell_depth = depth;
    s.value.clear();
    s.texts.clear();
    s.value_seen = s.in_value = s.has_value = false;
    s.text_depth = s.phonetic_depth = 0;
}

// The gap after which a row keeps only the cells it holds (the Python reader's
// _SPARSE_GAP).
constexpr std::size_t kSparseGap = 64;

void place_cell(Scanner& s) {
    PyObject* text = cell_text(s);
    std::size_t column = s.cell_column;
    if (static_cast<long>(column) > s.last_column) {
        if (column > s.row.size() + kSparseGap) s.sparse = true;
        if (s.row.size() < column) s.row.resize(column, nullptr);
        s.row.push_back(text);
        s.last_column = static_cast<long>(column);
    } else if (!s.row[column]) {
        s.row[column] = text;
    } else {
        Py_DECREF(text);
        fail_value("XLSX row contains duplicate cell column " + column_letters(column));
    }
}

// A sparse row goes out as (width, {column: text}) with only the cells it holds.
void end_sparse_row(Scanner& s) {
    py::Ref cells = py::check(PyDict_New());
    for (std::size_t i = 0; i < s.row.size(); ++i) {
        PyObject* o = s.row[i];
        if (!o) continue;
        s.row[i] = nullptr;
        py::Ref text = py::Ref::steal(o);
        py::Ref key = py::check(PyLong_FromSize_t(i));
        if (PyDict_SetItem(cells.get(), key.get(), text.get()) < 0) throw py::Pending{};
    }
    py::Ref width = py::check(PyLong_FromSize_t(s.row.size()));
    s.row.clear();
    py::Ref pair = py::check(PyTuple_Pack(2, width.get(), cells.get()));
    if (PyList_Append(s.rows.get(), pair.get()) < 0) throw py::Pending{};
}

void end_row(Scanner& s) {
    if (s.sparse) {
        s.sparse = false;
        end_sparse_row(s);
        return;
    }
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(s.row.size())));
    for (std::size_t i = 0; i < s.row.size(); ++i) {
        PyObject* o = s.row[i];
        if (!o) {
            o = s.empty;
            Py_INCREF(o);
        }
        s.row[i] = nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), o);
    }
    s.row.clear();
    if (PyList_Append(s.rows.get(), list.get()) < 0) throw py::Pending{};
}

// ---- events ------------------------------------------------------------------

// ---- rewrite -------------------------------------------------------------------
//
// The worksheet is written as the streaming record rewriter writes it: the XML
// declaration lxml writes, elements outside rows with their end tags always written
// and only the namespace declarations that bind anew (the default first, then by
// prefix), each row (any element named row) as lxml serialises a subtree, empty
// elements closed with "/>". In the rows of sheetData the target cells become inline
// strings. A dry run judges first whether the part is one this writes exactly so
// (well-formed, in UTF-8, namespaces bound one to one, the main namespace bound at
// every row, no CDATA outside rows, rows within their limits); the host writes any
// other with the record rewriter.

constexpr std::size_t kMaxRecordElements = 250000;
constexpr std::size_t kMaxRecordBytes = 67108864;
constexpr std::size_t kMaxEpilogBytes = 16777216;
constexpr std::size_t kMaxCellChars = 32767;
constexpr long kMaxSheetColumns = 16384;
// Prefixes in scope at once: more is left to the record rewriter, so that checking the
// bindings at each row and declaration stays cheap.
constexpr std::size_t kMaxPrefixesInScope = 256;

// The lock taken again inside a feed that runs without it.
class Relock {
public:
    explicit Relock(Scanner& s) : s_(s) {
        PyEval_RestoreThread(s_.saved);
        s_.saved = nullptr;
    }
    ~Relock() { s_.saved = PyEval_SaveThread(); }
    Relock(const Relock&) = delete;
    Relock& operator=(const Relock&) = delete;

private:
    Scanner& s_;
};

// Text as libxml2 writes it; an attribute value (`attribute`) with its quote and
// white space as references too.
void escape(std::string& out, std::string_view t, bool attribute) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char* rep;
        switch (t[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '\r': rep = "&#13;"; break;
            case '"': rep = attribute ? "&quot;" : nullptr; break;
            case '\n': rep = attribute ? "&#10;" : nullptr; break;
            case '\t': rep = attribute ? "&#9;" : nullptr; break;
            default: continue;
        }
        if (!rep) continue;
        out.append(t.data() + from, i - from);
        out += rep;
        from = i + 1;
    }
    out.append(t.data() + from, t.size() - from);
}

void esc_text(std::string& out, std::string_view t) { escape(out, t, false); }
void esc_attr(std::string& out, std::string_view t) { escape(out, t, true); }

std::string_view local_of(std::string_view qname) {
    auto colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

bool is_xmlns(std::string_view name) {
    return name.size() >= 5 && name[0] == 'x' && same(name.substr(0, 5), "xmlns") &&
           (name.size() == 5 || name[5] == ':');
}

std::size_t code_points(std::string_view t) {
    std::size_t n = 0;
    for (char c : t) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void write_attrs(Scanner& s, std::string& out, const std::vector<Attr>& attrs) {
    for (const Attr& a : attrs) {
        if (is_xmlns(a.name)) continue;
        out.push_back(' ');
        out.append(a.name);
        out += "=\"";
        if (a.raw.find('&') == std::string_view::npos) esc_attr(out, a.raw);
        else esc_attr(out, decode_text(s, a.raw));
        out.push_back('"');
    }
}

std::string attr_value(Scanner& s, const std::vector<Attr>& attrs, std::string_view name, bool& found) {
    for (const Attr& a : attrs) {
        if (a.name == name) {
            found = true;
            return decode_text(s, a.raw);
        }
    }
    found = false;
    return {};
}

void rw_close_tag(RwRecord& r) {
    if (r.tag_open) {
        r.open_sink->push_back('>');
        r.tag_open = false;
    }
}

// Counts `bytes` more of the record; a record past its limit is refused as it grows,
// so a dry run holds no more of it than the limit.
void rw_count(Scanner& s, RwRecord& r, std::size_t bytes) {
    r.bytes += bytes;
    if (r.bytes > kMaxRecordBytes) s.unsupported = true;
}

// Where record content at the current depth goes.
std::string& rw_sink(Scanner& s) {
    RwRecord& r = *s.rec;
    if (!r.sheet_row) return s.out;
    if (s.open.size() == r.depth) return r.kids.empty() ? r.text : r.kids.back().tail;
    return r.kids.back().bytes;
}

// The prefix bound to the main namespace, when exactly one is.
bool main_prefix(const Scanner& s, std::string& prefix) {
    int found = 0;
    for (const auto& [p, uris] : s.in_scope) {
        if (!uris.empty() && uris.back() == kMainNs) {
            ++found;
            prefix = p;
        }
    }
    return found == 1;
}

// In a dry run: whether the names of the element starting are bound as the record
// rewriter needs them.
bool names_bound(const Scanner& s, std::string_view qname, const std::vector<Attr>& attrs) {
    auto bound = [&](std::string_view name) {
        auto colon = name.find(':');
        if (colon == std::string_view::npos) return true;
        std::string_view prefix = name.substr(0, colon);
        if (prefix == "xml") return true;
        return lookup(s, prefix) != nullptr;
    };
    if (!bound(qname)) return false;
    for (const Attr& a : attrs) {
        if (!is_xmlns(a.name) && !bound(a.name)) return false;
    }
    if (s.decls.empty()) return true;
    for (const auto& decl : s.decls) {
        if (!plain_uri(decl.second)) return false;
    }
    std::unordered_set<std::string_view> uris;
    for (const auto& [p, stack] : s.in_scope) {
        if (stack.empty()) continue;
        if (p == "xml" || stack.back().empty() || !uris.insert(stack.back()).second) return false;
    }
    return true;
}

void rw_frame_start(Scanner& s, std::string_view qname, const std::vector<Attr>& attrs) {
    std::string& out = s.out;
    out.push_back('<');
    out.append(qname);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < s.decls.size(); ++i) {
        if (s.decl_changes[i]) order.push_back(i);
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return s.decls[a].first < s.decls[b].first;
    });
    for (std::size_t i : order) {
        const auto& [prefix, uri] = s.decls[i];
        out += prefix.empty() ? " xmlns" : " xmlns:";
        out += prefix;
        out += "=\"";
        esc_attr(out, uri);
        out.push_back('"');
    }
    write_attrs(s, out, attrs);
    out.push_back('>');
}

void rw_record_start(Scanner& s, std::string_view qname, std::string_view uri, std::string_view local,
                     const std::vector<Attr>& attrs, std::size_t depth) {
    if (!s.rec) s.rec = new RwRecord();
    RwRecord& r = *s.rec;
    if (!r.depth) {
        // The record element itself.
        r = RwRecord();
        r.depth = depth;
        r.elements = 1;
        for (const Attr& a : attrs) rw_count(s, r, a.name.size() + a.raw.size());
        r.sheet_row = depth >= 2 && local_of(s.open[depth - 2]) == "sheetData";
        if (!s.decls.empty()) s.unsupported = true;
        if (!r.sheet_row) {
            s.out.push_back('<');
            s.out.append(qname);
            write_attrs(s, s.out, attrs);
            r.tag_open = true;
            r.open_sink = &s.out;
            return;
        }
        if (!main_prefix(s, r.prefix)) s.unsupported = true;
        r.head.push_back('<');
        r.head.append(qname);
        write_attrs(s, r.head, attrs);
        r.row_r = attr_value(s, attrs, "r", r.has_row_r);
        return;
    }
    rw_close_tag(r);
    if (!s.decls.empty()) s.unsupported = true;
    if (++r.elements > kMaxRecordElements) s.unsupported = true;
    std::string* sink = &s.out;
    if (r.sheet_row) {
        if (depth == r.depth + 1) r.kids.emplace_back();
        sink = &r.kids.back().bytes;
    }
    sink->push_back('<');
    sink->append(qname);
    write_attrs(s, *sink, attrs);
    for (const Attr& a : attrs) rw_count(s, r, a.name.size() + a.raw.size());
    r.tag_open = true;
    r.open_sink = sink;
    if (!r.sheet_row) return;
    RwChild& kid = r.kids.back();
    if (depth == r.depth + 1) {
        if (uri == kMainNs && local == "c") {
            kid.cell = true;
            bool found = false;
            kid.r = attr_value(s, attrs, "r", kid.has_r);
            kid.style = attr_value(s, attrs, "s", kid.has_s);
            kid.kind = attr_value(s, attrs, "t", found);
            r.cell_depth = depth;
            r.collect_depth = 0;
            r.phonetic = 0;
        }
        return;
    }
    if (!r.cell_depth) return;
    r.collect_depth = 0;
    if (depth == r.cell_depth + 1 && !kid.v_found && local == "v") {
        kid.v_found = true;
        r.collect_depth = depth;
        r.collect = &kid.v;
    } else if (uri == kMainNs && local == "rPh") {
        ++r.phonetic;
    } else if (uri == kMainNs && local == "t" && !r.phonetic) {
        r.collect_depth = depth;
        r.collect = &kid.inline_text;
    }
}

void rw_start(Scanner& s, std::string_view qname, std::string_view prefix, const std::string* uri,
              std::string_view local, const std::vector<Attr>& attrs, std::size_t depth) {
    if (s.dry && !s.unsupported) {
        if ((!uri && !prefix.empty()) || !names_bound(s, qname, attrs)) s.unsupported = true;
        if (depth == 1 && local == "row") s.unsupported = true;
        if (s.in_scope.size() > kMaxPrefixesInScope) s.unsupported = true;
    }
    std::string_view u = uri ? std::string_view(*uri) : std::string_view{};
    if ((s.rec && s.rec->depth) || local == "row") {
        rw_record_start(s, qname, u, local, attrs, depth);
        return;
    }
    if (!s.dry && s.merged && local == "mergeCell" && u == kMainNs && depth >= 2 &&
        local_of(s.open[depth - 2]) == "mergeCells") {
        bool found = false;
        std::string ref = attr_value(s, attrs, "ref", found);
        if (found) {
            Relock lock(s);
            py::Ref text = py::Ref::steal(text_object(ref));
            py::Ref done = py::Ref::steal(PyObject_CallOneArg(s.merged.get(), text.get()));
            if (!done) throw py::Pending{};
        }
    }
    rw_frame_start(s, qname, attrs);
}

long long shared_index(std::string_view t) {
    // -1: no integer (the cell reads as ""); -2: an integer that names no entry.
    auto digits_value = [](std::string_view d) -> long long {
        while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
        if (d.size() > 18) return -2;
        long long v = 0;
        for (char c : d) v = v * 10 + (c - '0');
        return v;
    };
    auto all_digits = [](std::string_view d) {
        return !d.empty() && std::all_of(d.begin(), d.end(), is_digit);
    };
    if (all_digits(t)) return digits_value(t);
    std::string_view u = py_strip(t);
    bool negative = false;
    if (!u.empty() && (u.front() == '+' || u.front() == '-')) {
        negative = u.front() == '-';
        u.remove_prefix(1);
    }
    if (!all_digits(u)) return -1;
    long long v = digits_value(u);
    if (negative && v != 0) return -2;
    return v;
}

[[noreturn]] void fail_internal(const char* what) { throw ScanError{std::string("XLSX rewrite: ") + what, {}}; }

// Whether shared-string index `index` (from shared_index) names an entry of the table.
bool names_entry(Scanner& s, long long index) {
    if (index < 0) return false;
    if (s.shared_count < 0) {
        Relock lock(s);
        py::Ref count = py::Ref::steal(PyObject_CallNoArgs(s.entries.get()));
        if (!count) throw py::Pending{};
        long long n = PyLong_AsLongLong(count.get());
        if (n == -1 && PyErr_Occurred()) throw py::Pending{};
        s.shared_count = n;
    }
    return index < s.shared_count;
}

// The cell of an inline string holding `value`, as the record rewriter makes it.
std::string inline_cell(const RwRecord& r, const RwChild& kid, const std::string& text, bool preserve) {
    std::string p = r.prefix.empty() ? std::string() : r.prefix + ":";
    std::string out = "<" + p + "c";
    if (kid.has_r) {
        out += " r=\"";
        esc_attr(out, kid.r);
        out.push_back('"');
    }
    if (kid.has_s) {
        out += " s=\"";
        esc_attr(out, kid.style);
        out.push_back('"');
    }
    out += " t=\"inlineStr\"><" + p + "is><" + p + "t";
    if (preserve) out += " xml:space=\"preserve\"";
    out += ">";
    out += text;
    out += "</" + p + "t></" + p + "is></" + p + "c>";
    return out;
}

// A translation as cell text: what XML cannot carry and a literal "_xHHHH_" as
// "_xHHHH_" escapes, markup characters as entities. False for a lone surrogate.
bool cell_text_of(PyObject* value, std::string& out, bool& preserve) {
    const int kind = PyUnicode_KIND(value);
    const void* data = PyUnicode_DATA(value);
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    auto hex = [&](Py_ssize_t i) {
        if (i >= n) return false;
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    auto special = [&](Py_ssize_t i, Py_UCS4 c) {
        if (c <= 8 || (c >= 0x0B && c <= 0x1F) || (c >= 0xD800 && c <= 0xDFFF) || c == 0xFFFE || c == 0xFFFF) {
            return true;
        }
        return c == '_' && i + 6 < n && PyUnicode_READ(kind, data, i + 1) == 'x' && hex(i + 2) &&
               hex(i + 3) && hex(i + 4) && hex(i + 5) && PyUnicode_READ(kind, data, i + 6) == '_';
    };
    out.clear();
    preserve = false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return false;
        if (special(i, c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "_x%04X_", static_cast<unsigned>(c));
            out += buf;
            continue;
        }
        if ((i == 0 || i == n - 1) && Py_UNICODE_ISSPACE(c)) preserve = true;
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else append_utf8(out, c);
    }
    return true;
}

bool fits_a_cell(PyObject* value) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(value);
    if (n <= static_cast<Py_ssize_t>(kMaxCellChars / 2)) return true;
    if (n > static_cast<Py_ssize_t>(kMaxCellChars)) return false;
    if (PyUnicode_KIND(value) != PyUnicode_4BYTE_KIND) return true;
    Py_ssize_t units = n;
    const void* data = PyUnicode_DATA(value);
    for (Py_ssize_t i = 0; i < n; ++i) units += PyUnicode_READ(PyUnicode_4BYTE_KIND, data, i) > 0xFFFF;
    return units <= static_cast<Py_ssize_t>(kMaxCellChars);
}

// The replacements of a data row, written into its cells.
void rw_fill(Scanner& s, bool id_shared, long long id_index, const std::string& id_text,
             long long row_number) {
    RwRecord& r = *s.rec;
    Relock lock(s);
    py::Ref key = id_shared ? py::check(PyLong_FromLongLong(id_index)) : py::Ref::steal(text_object(id_text));
    // The target cells as they stand, so that a translation that reads as its cell
    // already does can leave it: (type, value text or None, style), None when missing.
    py::Ref cells = py::check(PyTuple_New(static_cast<Py_ssize_t>(s.target_columns.size())));
    for (std::size_t i = 0; i < s.target_columns.size(); ++i) {
        const RwChild* held = nullptr;
        for (const RwChild& kid : r.kids) {
            if (kid.cell && kid.column == s.target_columns[i]) {
                held = &kid;
                break;
            }
        }
        PyObject* item = Py_None;
        if (held) {
            const bool inline_string = held->kind == "inlineStr";
            py::Ref kind = py::Ref::steal(text_object(held->kind));
            py::Ref raw = inline_string ? py::Ref::steal(text_object(held->inline_text))
                          : held->v_found ? py::Ref::steal(text_object(held->v))
                                          : py::Ref::borrow(Py_None);
            py::Ref style = py::Ref::steal(text_object(held->style));
            if (!kind || !raw || !style) throw py::Pending{};
            item = PyTuple_Pack(3, kind.get(), raw.get(), style.get());
            if (!item) throw py::Pending{};
        } else {
            Py_INCREF(item);
        }
        PyTuple_SET_ITEM(cells.get(), static_cast<Py_ssize_t>(i), item);
    }
    py::Ref number = py::check(PyLong_FromLongLong(row_number));
    PyObject* call_args[] = {key.get(), cells.get(), number.get()};
    py::Ref result = py::Ref::steal(PyObject_Vectorcall(s.fill.get(), call_args, 3, nullptr));
    if (!result) throw py::Pending{};
    if (result.get() == Py_None) return;
    if (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != 2) {
        py::raise(PyExc_TypeError, "fill must return None or (unit id, replacements)");
    }
    PyObject* unit_id = PyTuple_GET_ITEM(result.get(), 0);
    PyObject* values = PyTuple_GET_ITEM(result.get(), 1);
    if (!PyTuple_Check(values) || PyTuple_GET_SIZE(values) != static_cast<Py_ssize_t>(s.target_columns.size())) {
        py::raise(PyExc_TypeError, "fill must give one replacement per target column");
    }
    std::string text;
    for (std::size_t i = 0; i < s.target_columns.size(); ++i) {
        PyObject* value = PyTuple_GET_ITEM(values, static_cast<Py_ssize_t>(i));
        if (value == Py_None) continue;
        if (!PyUnicode_Check(value)) py::raise(PyExc_TypeError, "replacements must be str or None");
        const long column = s.target_columns[i];
        if (column < 0 || column >= kMaxSheetColumns) {
            fail_value("XLSX target column exceeds the 16384-column worksheet limit");
        }
        std::size_t at = r.kids.size();
        bool found = false;
        for (std::size_t k = 0; k < r.kids.size(); ++k) {
            const RwChild& kid = r.kids[k];
            if (!kid.cell) continue;
            if (kid.column == column) {
                at = k;
                found = true;
                break;
            }
            if (kid.column > column && at == r.kids.size()) at = k;
        }
        if (!found) {
            RwChild made;
            made.cell = true;
            made.column = column;
            made.has_r = true;
            made.r = column_letters(static_cast<std::size_t>(column)) +
                     (r.has_row_r && !r.row_r.empty() ? r.row_r : std::to_string(row_number));
            r.kids.insert(r.kids.begin() + static_cast<std::ptrdiff_t>(at), std::move(made));
        }
        RwChild& kid = r.kids[at];
        if (!fits_a_cell(value)) fail_value("XLSX replacement exceeds Excel's 32767-character limit");
        bool preserve = false;
        if (!cell_text_of(value, text, preserve)) {
            py::Ref shown = py::Ref::steal(PyObject_Repr(unit_id));
            if (!shown) throw py::Pending{};
            std::string cell = kid.has_r && !kid.r.empty() ? kid.r : column_letters(static_cast<std::size_t>(column));
            fail_value("XLSX cell holds a lone surrogate: unit " + py::to_text(shown.get()) + ", cell " + cell);
        }
        kid.bytes = inline_cell(r, kid, text, preserve);
    }
}

void rw_finish_row(Scanner& s, std::string_view qname) {
    RwRecord& r = *s.rec;
    // The row's number: its r when decimal, else one past the previous row's.
    if (r.has_row_r && !r.row_r.empty() && std::all_of(r.row_r.begin(), r.row_r.end(), is_digit)) {
        std::string_view d = r.row_r;
        while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
        if (d.size() > 18) s.unsupported = true;
        else s.row_number = std::stoll(std::string(d));
    } else {
        if (!is_ascii(r.row_r)) s.unsupported = true;
        ++s.row_number;
    }
    std::size_t cells = 0;
    for (const RwChild& kid : r.kids) cells += kid.cell;
    if (cells > static_cast<std::size_t>(kMaxSheetColumns)) s.unsupported = true;
    if (s.column_seen.size() < static_cast<std::size_t>(kMaxSheetColumns)) {
        s.column_seen.assign(static_cast<std::size_t>(kMaxSheetColumns), 0);
    }
    if (++s.column_stamp == 0) {
        std::fill(s.column_seen.begin(), s.column_seen.end(), 0);
        s.column_stamp = 1;
    }
    bool id_shared = false;
    long long id_index = 0;
    std::string id_text;
    long following = 0;
    for (RwChild& kid : r.kids) {
        if (!kid.cell || s.unsupported) continue;
        long column = following;
        if (kid.has_r && !kid.r.empty()) {
            if (!is_ascii(kid.r)) {
                s.unsupported = true;
                break;
            }
            std::size_t end = 0;
            while (end < kid.r.size() && is_alpha(kid.r[end])) ++end;
            if (end > 3) {
                s.unsupported = true;
                break;
            }
            if (end) {
                long total = 0;
                for (std::size_t i = 0; i < end; ++i) {
                    char c = kid.r[i];
                    if (c >= 'a') c = static_cast<char>(c - 32);
                    total = total * 26 + (c - 'A' + 1);
                }
                column = total - 1;
            }
        }
        following = column + 1;
        if (column >= kMaxSheetColumns || s.column_seen[static_cast<std::size_t>(column)] == s.column_stamp) {
            s.unsupported = true;
            break;
        }
        s.column_seen[static_cast<std::size_t>(column)] = s.column_stamp;
        kid.column = column;
        const bool is_id = column == s.id_column;
        if (kid.kind == "s") {
            if (kid.v.empty()) continue;
            if (!is_ascii(kid.v)) {
                s.unsupported = true;
                break;
            }
            long long index = shared_index(kid.v);
            if (index == -1) continue;
            if (!s.dry && !names_entry(s, index)) {
                fail_value("XLSX shared-string index " + kid.v + " does not resolve");
            }
            if (is_id) {
                id_shared = true;
                id_index = index;
            }
            continue;
        }
        const std::string& text = kid.kind == "inlineStr" ? kid.inline_text : kid.v;
        if (text.size() > kMaxCellChars && code_points(text) > kMaxCellChars) {
            s.unsupported = true;
            break;
        }
        // A string's id as the importer reads it: its _xHHHH_ escapes decoded.
        if (is_id) id_text = kid.kind == "inlineStr" || kid.kind == "str" ? decode_escapes(text) : text;
    }
    const bool header = s.sheet_rows++ == 0 && s.skip_header;
    if (!s.dry && !s.unsupported && !header && !s.target_columns.empty()) {
        rw_fill(s, id_shared, id_index, id_text, s.row_number);
    }
    if (s.dry) return;
    if (s.unsupported) fail_internal("a row the dry run refused");
    std::string& out = s.out;
    out += r.head;
    if (r.text.empty() && r.kids.empty()) {
        out += "/>";
        return;
    }
    out.push_back('>');
    out += r.text;
    for (const RwChild& kid : r.kids) {
        out += kid.bytes;
        out += kid.tail;
    }
    out += "</";
    out.append(qname);
    out.push_back('>');
}

void rw_end(Scanner& s, std::string_view qname, std::size_t depth, Local kind) {
    RwRecord* r = s.rec;
    if (!r || !r->depth) {
        s.out += "</";
        s.out.append(qname);
        s.out.push_back('>');
        return;
    }
    if (depth == r->depth) {
        if (r->sheet_row) {
            rw_finish_row(s, qname);
        } else if (r->tag_open) {
            s.out += "/>";
        } else {
            s.out += "</";
            s.out.append(qname);
            s.out.push_back('>');
        }
        r->depth = 0;
        r->tag_open = false;
        r->kids.clear();
        return;
    }
    std::string& sink = r->sheet_row ? r->kids.back().bytes : s.out;
    if (r->tag_open) {
        sink += "/>";
        r->tag_open = false;
    } else {
        sink += "</";
        sink.append(qname);
        sink.push_back('>');
    }
    if (r->collect_depth == depth) r->collect_depth = 0;
    if (kind == kRPh && r->phonetic) --r->phonetic;
    if (r->cell_depth == depth) r->cell_depth = 0;
}

void rw_text(Scanner& s, std::string_view text, bool cdata) {
    RwRecord* r = s.rec;
    if (!r || !r->depth) {
        if (cdata) s.unsupported = true;
        esc_text(s.out, text);
        return;
    }
    if (text.empty() && !cdata) return;
    rw_close_tag(*r);
    rw_count(s, *r, text.size());
    if (cdata && r->sheet_row && s.open.size() == r->depth) s.unsupported = true;
    std::string& sink = rw_sink(s);
    if (cdata) {
        sink += "<![CDATA[";
        sink.append(text);
        sink += "]]>";
    } else {
        esc_text(sink, text);
    }
    if (r->collect_depth && s.open.size() == r->collect_depth) r->collect->append(text);
}

// A comment or processing instruction, as written.
void rw_node(Scanner& s, const std::string& written) {
    if (s.open.empty()) {
        if (s.root_closed) {
            s.epilog_bytes += written.size();
            if (!s.dry && s.epilog_bytes > kMaxEpilogBytes) fail_value("XML epilog exceeds its regeneration size limit");
        }
        s.out += written;
        return;
    }
    RwRecord* r = s.rec;
    if (!r || !r->depth) {
        s.out += written;
        return;
    }
    rw_close_tag(*r);
    rw_count(s, *r, written.size());
    if (++r->elements > kMaxRecordElements) s.unsupported = true;
    if (r->collect_depth && s.open.size() == r->collect_depth) r->collect_depth = 0;
    if (r->sheet_row && s.open.size() == r->depth) {
        r->kids.emplace_back();
        r->kids.back().bytes = written;
        return;
    }
    rw_sink(s) += written;
}


void on_start(Scanner& s, std::string_view qname, const std::vector<Attr>& attrs, bool empty_tag) {
    const std::size_t depth = s.open.size() + 1;
    if (depth > s.max_depth) fail_syntax(s, "Excessive depth in document: " + std::to_string(s.max_depth));
    if (s.root_closed) fail_syntax(s, "Extra content at the end of the document");
    s.root_seen = true;
    if (s.part == Part::Rewrite) {
        s.decls.clear();
        s.decl_changes.clear();
        for (const Attr& a : attrs) {
            if (is_xmlns(a.name)) {
                std::string prefix(a.name.size() == 5 ? std::string_view{} : a.name.substr(6));
                std::string uri = decode_text(s, a.raw);
                const std::string* before = lookup(s, prefix);
                s.decl_changes.push_back(!before || *before != uri);
                s.decls.emplace_back(std::move(prefix), std::move(uri));
            }
        }
    }
    for (const Attr& a : attrs) {
        if (is_xmlns(a.name)) {
            std::string prefix(a.name.size() == 5 ? std::string_view{} : a.name.substr(6));
            auto& uris = s.in_scope[prefix];
            uris.push_back(decode_text(s, a.raw));
            // The parser binds neither xml nor xmlns anew, nor a prefix to no name.
            if (s.part != Part::Rewrite && prefix != "xml" && prefix != "xmlns" &&
                !uris.back().empty() && !plain_uri(uris.back())) {
                s.unjudged.emplace_back(prefix, uris.back());
            }
            s.bindings.push_back(Binding{std::move(prefix), depth});
            s.ns_cached = false;
        }
    }
    auto colon = qname.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view{} : qname.substr(0, colon);
    std::string_view local = colon == std::string_view::npos ? qname : qname.substr(colon + 1);
    // A prefix that nothing binds names no namespace the part knows (libxml2 only warns).
    if (!s.ns_cached || !same(s.ns_cached_prefix, prefix)) {
        s.ns_cached_uri = lookup(s, prefix);
        s.ns_cached_main = s.ns_cached_uri && (*s.ns_cached_uri == kMainNs || *s.ns_cached_uri == kStrictNs);
        s.ns_cached_prefix.assign(prefix);
        s.ns_cached = true;
    }
    const std::string* uri = s.ns_cached_uri;
    if (attrs.size() <= 8) {
        for (std::size_t i = 0; i < attrs.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (same(attrs[i].name, attrs[j].name)) {
                    fail_syntax(s, "Attribute " + std::string(attrs[i].name) + " redefined");
                }
            }
        }
    } else {
        // Many attributes: a set, so that a tag of any length is checked in linear time.
        std::unordered_set<std::string_view> names;
        names.reserve(attrs.size());
        for (const Attr& a : attrs) {
            if (!names.insert(a.name).second) {
                fail_syntax(s, "Attribute " + std::string(a.name) + " redefined");
            }
        }
    }
    Local kind = !uri && !prefix.empty()
                     ? kOther
                     : classify(s.ns_cached_main, local);
    if (s.part == Part::Rewrite) {
        // Only phonetic runs of the main namespace matter to a rewrite.
        kind = uri && *uri == kMainNs && local == "rPh" ? kRPh : kOther;
    }
    s.open.emplace_back(qname);
    s.open_kinds.push_back(kind);
    if (s.part == Part::Rewrite) {
        rw_start(s, qname, prefix, uri, local, attrs, depth);
        return;
    }
    if (s.part == Part::Shared) {
        if (kind == kT) ++s.si_text;
        else if (kind == kRPh) ++s.si_phonetic;
        else if (kind == kSi) {
            s.in_item = true;
            s.item.clear();
        }
    } else if (s.cell_depth) {
        if (kind == kT) ++s.text_depth;
        else if (kind == kRPh) ++s.phonetic_depth;
        else if (kind == kV && depth == s.cell_depth + 1 && !s.value_seen) {
            s.value_seen = s.in_value = s.has_value = true;
            s.value.clear();
        }
    } else if (s.row_depth) {
        if (depth == s.row_depth + 1 && kind == kC) {
            std::string_view ref;
            bool has_ref = false;
            // Decoded into the scanner's own strings, which keep their capacity.
            s.cell_type.clear();
            s.cell_style.clear();
            for (const Attr& a : attrs) {
                if (a.name.size() != 1) continue;
                if (a.name[0] == 'r') {
                    has_ref = true;
                    ref = a.raw;
                } else if (a.name[0] == 't') {
                    decode_into(s, a.raw, s.cell_type);
                } else if (a.name[0] == 's') {
                    decode_into(s, a.raw, s.cell_style);
                }
            }
            std::string ref_text;
            if (has_ref && ref.find('&') != std::string_view::npos) {
                ref_text = decode_text(s, ref);
                ref = ref_text;
            }
            start_cell(s, ref, has_ref, depth);
        }
    } else if (kind == kRow) {
        if (!s.sheet_data_depths.empty() && s.sheet_data_depths.back() == depth - 1) {
            if (s.row_count >= s.max_rows) {
                fail_value("XLSX sheet has more than " + std::to_string(s.max_rows) + " rows");
            }
            ++s.row_count;
            s.row_depth = depth;
            s.clear_row();
            s.cell_count = 0;
            s.next_column = 0;
            s.last_column = -1;
            s.sparse = false;
        }
    } else if (kind == kSheetData) {
        s.sheet_data_depths.push_back(depth);
    }
    (void)empty_tag;
}

void on_end(Scanner& s, std::string_view qname) {
    if (s.open.empty() || !same(s.open.back(), qname)) {
        fail_syntax(s, "Opening and ending tag mismatch: " +
                           (s.open.empty() ? std::string("(none)") : s.open.back()) + " and " +
                           std::string(qname));
    }
    const std::size_t depth = s.open.size();
    const Local kind = static_cast<Local>(s.open_kinds.back());
    s.open.pop_back();
    s.open_kinds.pop_back();
    while (!s.bindings.empty() && s.bindings.back().depth == depth) {
        s.ns_cached = false;
        auto bound = s.in_scope.find(s.bindings.back().prefix);
        bound->second.pop_back();
        // Only prefixes in scope stay, so a part binding ever new ones keeps no more.
        if (bound->second.empty()) s.in_scope.erase(bound);
        s.bindings.pop_back();
    }
    if (s.open.empty()) s.root_closed = true;
    if (s.part == Part::Rewrite) {
        rw_end(s, qname, depth, kind);
        return;
    }
    if (s.part == Part::Shared) {
        if (kind == kT) --s.si_text;
        else if (kind == kRPh) --s.si_phonetic;
        else if (kind == kSi) {
            if (s.ends.size() >= s.max_strings) {
                fail_value("XLSX sharedStrings.xml has more than " + std::to_string(s.max_strings) +
                           " entries");
            }
            if (s.item.find("_x") == std::string::npos) s.pool += s.item;
            else s.pool += decode_escapes(s.item);
            s.ends.push_back(s.pool.size());
            s.in_item = false;
        }
        return;
    }
    if (s.cell_depth) {
        if (depth == s.cell_depth) {
            s.cell_depth = 0;
            place_cell(s);
        } else if (kind == kT) {
            --s.text_depth;
        } else if (kind == kRPh) {
            --s.phonetic_depth;
        } else if (s.in_value && depth == s.cell_depth + 1) {
            s.in_value = false;
        }
        return;
    }
    if (s.row_depth) {
        if (depth == s.row_depth) {
            s.row_depth = 0;
            end_row(s);
        }
        return;
    }
    if (!s.sheet_data_depths.empty() && s.sheet_data_depths.back() == depth) s.sheet_data_depths.pop_back();
}

void on_text(Scanner& s, std::string_view text) {
    if (s.open.empty()) {
        for (char c : text) {
            if (!is_space(c)) fail_syntax(s, s.root_seen ? "Extra content at the end of the document"
                                                         : "Start tag expected, '<' not found");
        }
        return;
    }
    if (s.part == Part::Rewrite) {
        rw_text(s, text, false);
        return;
    }
    if (s.part == Part::Shared) {
        if (s.si_text && s.in_item && !s.si_phonetic) s.item.append(text);
        return;
    }
    if (s.in_value) s.value.append(text);
    else if (s.text_depth && !s.phonetic_depth) s.texts.append(text);
}

// ---- tokenizer -----------------------------------------------------------------

// Checks bytes [from, to) of the buffer as UTF-8 XML characters; returns where it
// stopped (before an incomplete sequence at the end unless `final`).
std::size_t check_chars(Scanner& s, std::size_t from, std::size_t to, bool final) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.buf.data());
    std::size_t i = from;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    constexpr std::uint64_t kSpaces = 0x2020202020202020ULL;
    while (i < to) {
        // Eight bytes at a time while they are all ASCII from U+0020 up.
        while (i + 8 <= to) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (((w | (w - kSpaces)) & kHigh) != 0) break;
            i += 8;
        }
        if (i >= to) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != 0x9 && c != 0xA && c != 0xD) fail_syntax(s, "invalid character in the XML text");
            ++i;
            continue;
        }
        std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        if (!len || c > 0xF4) fail_syntax(s, "input is not proper UTF-8");
        if (i + len > to) {
            if (final) fail_syntax(s, "input is not proper UTF-8");
            break;
        }
        std::uint32_t cp = c & (0xFF >> (len + 1));
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) fail_syntax(s, "input is not proper UTF-8");
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kMin[len] || !is_xml_char(cp)) fail_syntax(s, "input is not proper UTF-8");
        i += len;
    }
    return i;
}

// An XML name: ASCII letters, '_' and ':' to start, digits, '-' and '.' after them;
// characters beyond ASCII as the XML parser takes them.
// Per byte: 1 when it may start a name, 2 when it may follow in one.
struct NameBytes {
    std::uint8_t of[256] = {};
    constexpr NameBytes() {
        for (int c = 0; c < 256; ++c) {
            const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                               c == ':' || c >= 0x80;
            const bool follow = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
            of[c] = static_cast<std::uint8_t>((start ? 1 : 0) | (follow ? 2 : 0));
        }
    }
};
constexpr NameBytes kNameBytes;

bool is_name(std::string_view name) {
    if (name.empty()) return false;
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    if (!(kNameBytes.of[p[0]] & 1)) return false;
    bool high = p[0] >= 0x80;
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (!(kNameBytes.of[p[i]] & 2)) return false;
        high |= p[i] >= 0x80;
    }
    return !high || xml::non_ascii_name_chars_ok(name);
}

// The end of a start tag from `from` (just after '<'): the index of its '>', or npos.
// `quote` is the quote open at `from`, and where the search stopped when it fails.
std::size_t tag_end(const std::string& buf, std::size_t from, char& quote) {
    for (std::size_t i = from; i < buf.size(); ++i) {
        char c = buf[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return std::string::npos;
}

void parse_tag(Scanner& s, std::string_view inner) {
    bool empty_tag = !inner.empty() && inner.back() == '/';
    if (empty_tag) inner.remove_suffix(1);
    std::size_t i = 0;
    while (i < inner.size() && !is_space(inner[i])) ++i;
    std::string_view qname = inner.substr(0, i);
    if (!is_name(qname)) fail_syntax(s, "invalid element name");
    std::vector<Attr>& attrs = s.attrs;
    attrs.clear();
    bool any_blank = false;
    while (true) {
        std::size_t start = i;
        while (i < inner.size() && is_space(inner[i])) ++i;
        if (i == inner.size()) break;
        if (i == start) fail_syntax(s, "attributes construct error");
        std::size_t name_start = i;
        while (i < inner.size() && !is_space(inner[i]) && inner[i] != '=') ++i;
        std::string_view name = inner.substr(name_start, i - name_start);
        while (i < inner.size() && is_space(inner[i])) ++i;
        if (!is_name(name) || i == inner.size() || inner[i] != '=') fail_syntax(s, "attributes construct error");
        ++i;
        while (i < inner.size() && is_space(inner[i])) ++i;
        if (i == inner.size() || (inner[i] != '"' && inner[i] != '\'')) {
            fail_syntax(s, "AttValue: \" or ' expected");
        }
        char quote = inner[i++];
        // One pass over the value (they are short): its end, and whether it holds a '<',
        // a reference or white space to normalise.
        std::size_t close = i;
        bool lt = false, amp = false, blank = false;
        for (; close < inner.size(); ++close) {
            const char c = inner[close];
            if (c == quote) break;
            lt |= c == '<';
            amp |= c == '&';
            blank |= c == '\t' || c == '\r' || c == '\n';
        }
        if (close == inner.size()) fail_syntax(s, "AttValue: ' expected");
        std::string_view raw = inner.substr(i, close - i);
        if (lt) fail_syntax(s, "Unescaped '<' not allowed in attributes values");
        // References are checked in every value, kept or not.
        if (amp) (void)decode_text(s, raw);
        attrs.push_back(Attr{name, raw});
        any_blank |= blank;
        i = close + 1;
    }
    if (!any_blank) {
        on_start(s, qname, attrs, empty_tag);
        if (empty_tag) on_end(s, qname);
        return;
    }
    // Attribute values: white space normalised as XML does (a line end, tab or LF to a space).
    std::vector<std::string>& normalised = s.normalised;
    normalised.clear();
    normalised.reserve(attrs.size());  // views into it stay valid as it grows
    for (Attr& a : attrs) {
        if (a.raw.find_first_of("\t\r\n") != std::string_view::npos) {
            std::string storage;
            std::string v(normalise_line_ends(a.raw, storage));
            for (char& c : v) {
                if (c == '\t' || c == '\r' || c == '\n') c = ' ';
            }
            normalised.push_back(std::move(v));
            a.raw = normalised.back();
        }
    }
    on_start(s, qname, attrs, empty_tag);
    if (empty_tag) on_end(s, qname);
}

void scan(Scanner& s, bool final) {
    std::string& buf = s.buf;
    std::size_t limit = 0;
    if (s.part == Part::Sheet) {
        // Rows are Python objects: only the character check runs without the lock.
        py::Unlocked nogil;
        limit = check_chars(s, s.checked, buf.size(), final);
    } else {
        limit = check_chars(s, s.checked, buf.size(), final);
    }
    s.checked = limit;
    std::size_t& pos = s.pos;
    while (pos < limit) {
        if (pos != 0) s.at_start = false;
        if (buf[pos] != '<') {
            std::size_t lt = buf.find('<', pos);
            std::size_t end = lt == std::string::npos || lt > limit ? limit : lt;
            if (lt == std::string::npos || lt > limit) {
                if (!final) {
                    // Keep an unfinished reference for the next chunk.
                    std::size_t amp = buf.rfind('&', end - 1);
                    if (amp != std::string::npos && amp >= pos &&
                        buf.find(';', amp) >= end) {
                        end = amp;
                    }
                    // A CR at the end may be the first half of a CR LF, and "]]" the
                    // start of a "]]>".
                    if (end > pos && buf[end - 1] == '\r') --end;
                    for (int k = 0; k < 2 && end > pos && buf[end - 1] == ']'; ++k) --end;
                    if (end == pos) break;
                }
            }
            std::string_view raw(buf.data() + pos, end - pos);
            // One pass tells whether the text holds a CR, a reference or a ']'.
            bool cr = false, amp = false, bracket = false;
            for (char c : raw) {
                cr |= c == '\r';
                amp |= c == '&';
                bracket |= c == ']';
            }
            std::string storage;
            std::string_view text = cr ? normalise_line_ends(raw, storage) : raw;
            if (!amp) {
                on_text(s, text);
            } else {
                on_text(s, decode_text(s, text));
            }
            if (bracket && raw.find("]]>") != std::string_view::npos) {
                fail_syntax(s, "Sequence ']]>' not allowed in content");
            }
            pos = end;
            continue;
        }
        std::string_view rest(buf.data() + pos, limit - pos);
        auto need_more = [&]() {
            if (final) fail_syntax(s, "Premature end of data");
        };
        if (s.pending_at != pos) {
            s.pending_at = pos;
            s.pending = 0;
            s.pending_quote = 0;
        }
        // Where to look for a delimiter of `size` bytes, `least` at the earliest.
        auto resume = [&](std::size_t least, std::size_t size) {
            std::size_t from = s.pending >= size ? s.pending - (size - 1) : 0;
            return std::max(least, from);
        };
        auto searched = [&]() { s.pending = rest.size(); };
        const char next = rest.size() > 1 ? rest[1] : '\0';
        if (next == '?') {
            auto e = rest.find("?>", resume(2, 2));
            if (e == std::string_view::npos) { need_more(); searched(); break; }
            std::size_t n = 2;
            while (n < e && !is_space(rest[n])) ++n;
            if (!is_name(rest.substr(2, n - 2))) fail_syntax(s, "xmlParsePI : no target name");
            std::string target(rest.substr(2, n - 2));
            for (char& c : target) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            if (target == "xml") {
                if (rest.substr(2, 3) != "xml") fail_syntax(s, "Invalid PI name");
                if (!s.at_start) fail_syntax(s, "XML declaration allowed only at the start of the document");
                check_declaration(s, rest.substr(5, e - 5));
            } else if (s.part == Part::Rewrite) {
                std::string_view data = rest.substr(n, e - n);
                while (!data.empty() && is_space(data.front())) data.remove_prefix(1);
                std::string storage;
                std::string written = "<?" + std::string(rest.substr(2, n - 2));
                if (!data.empty()) {
                    written.push_back(' ');
                    written.append(normalise_line_ends(data, storage));
                }
                written += "?>";
                rw_node(s, written);
            }
            pos += e + 2;
        } else if (next == '!' && rest.starts_with("<!--")) {
            auto e = rest.find("-->", resume(4, 3));
            if (e == std::string_view::npos) { need_more(); searched(); break; }
            std::string_view body = rest.substr(4, e - 4);
            if (body.find("--") != std::string_view::npos || body.ends_with('-')) {
                fail_syntax(s, "Double hyphen within comment");
            }
            if (s.part == Part::Rewrite) {
                std::string storage;
                rw_node(s, "<!--" + std::string(normalise_line_ends(body, storage)) + "-->");
            }
            pos += e + 3;
        } else if (next == '!' && rest.starts_with("<![CDATA[")) {
            auto e = rest.find("]]>", resume(9, 3));
            if (e == std::string_view::npos) { need_more(); searched(); break; }
            if (s.open.empty()) fail_syntax(s, "CDATA outside the root element");
            std::string storage;
            if (s.part == Part::Rewrite) {
                rw_text(s, normalise_line_ends(rest.substr(9, e - 9), storage), true);
            } else {
                on_text(s, normalise_line_ends(rest.substr(9, e - 9), storage));
            }
            pos += e + 3;
        } else if (next == '!') {
            if (rest.size() < 9 && !final) break;
            if (rest.starts_with("<!DOCTYPE")) fail_value("XML document type declarations are not accepted here");
            fail_syntax(s, "unsupported markup declaration");
        } else if (next == '/') {
            auto e = rest.find('>', resume(2, 1));
            if (e == std::string_view::npos) { need_more(); searched(); break; }
            std::string_view name = rest.substr(2, e - 2);
            while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
            on_end(s, name);
            pos += e + 1;
        } else {
            char quote = s.pending_quote;
            std::size_t e = tag_end(buf, pos + std::max<std::size_t>(1, s.pending), quote);
            if (e == std::string::npos) {
                need_more();
                s.pending = buf.size() - pos;
                s.pending_quote = quote;
                break;
            }
            if (e >= limit) { need_more(); break; }
            parse_tag(s, std::string_view(buf.data() + pos + 1, e - pos - 1));
            pos = e + 1;
        }
    }
    if (final) {
        if (pos < buf.size()) fail_syntax(s, "Premature end of data");
        if (!s.root_seen) fail_syntax(s, "Document is empty");
        if (!s.open.empty()) fail_syntax(s, "Premature end of data in tag " + s.open.back());
    }
    // Drop what has been consumed once it is most of the buffer.
    if (pos > 65536 && pos * 2 > buf.size()) {
        buf.erase(0, pos);
        s.checked -= pos;
        if (s.pending_at == pos) {
            s.pending_at = 0;
        } else {
            s.pending = 0;
            s.pending_quote = 0;
        }
        pos = 0;
    }
}

Scanner* scanner_of(PyObject* capsule) { return py::capsule_object<Scanner>(capsule, kCapsule); }

// Marks a scanner as fed for a scope; a second thread feeding it is refused.
class Feeding : public py::InUse {
public:
    explicit Feeding(Scanner* s)
        : InUse(s ? &s->busy : nullptr, "XLSX scanner is in use by another thread") {}
};

}  // namespace

PyObject* xlsx_scanner(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("xlsx_scanner", 3, "part", "name", "limits", "shared", "date_styles", "cell");
        auto a = sig.match(args, nargs, kwnames);
        std::string part = a.text(0);
        auto s = std::make_unique<Scanner>();
        s->part = part == "shared" ? Part::Shared : Part::Sheet;
        s->name = a.text(1);
        PyObject* limits = a.get(2);
        if (!PyTuple_Check(limits) || PyTuple_GET_SIZE(limits) != 4) {
            py::raise(PyExc_TypeError, "limits must be a tuple of 4 int");
        }
        s->max_depth = static_cast<std::size_t>(py::to_u64(PyTuple_GET_ITEM(limits, 0)));
        s->max_rows = static_cast<std::size_t>(py::to_u64(PyTuple_GET_ITEM(limits, 1)));
        s->max_columns = static_cast<std::size_t>(py::to_u64(PyTuple_GET_ITEM(limits, 2)));
        s->max_strings = static_cast<std::size_t>(py::to_u64(PyTuple_GET_ITEM(limits, 3)));
        s->empty = py::check(PyUnicode_FromStringAndSize("", 0)).release();
        if (s->part == Part::Sheet) {
            if (a.given(3)) {
                s->shared = py::Ref::borrow(a.get(3));
                s->shared_scanner = scanner_of(a.get(3));
            }
            if (a.given(4)) {
                PyObject* styles = a.get(4);
                if (!PyBytes_Check(styles)) py::raise(PyExc_TypeError, "date_styles must be bytes");
                const auto* d = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(styles));
                s->date_styles.assign(d, d + PyBytes_GET_SIZE(styles));
            }
            if (!a.given(5) || !PyCallable_Check(a.get(5))) {
                py::raise(PyExc_TypeError, "cell must be callable");
            }
            s->callback = py::Ref::borrow(a.get(5));
        }
        return py::new_capsule(std::move(s), kCapsule);
    });
}

PyObject* xlsx_scan_namespaces(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("xlsx_scan_namespaces", 1, "scanner");
        auto a = sig.match(args, nargs, kwnames);
        Scanner* s = scanner_of(a.get(0));
        Feeding feeding(s);
        py::Ref out = py::check(PyList_New(0));
        for (const auto& [prefix, uri] : s->unjudged) {
            py::Ref p = py::Ref::steal(text_object(prefix));
            py::Ref u = py::Ref::steal(text_object(uri));
            py::Ref pair = py::check(PyTuple_Pack(2, p.get(), u.get()));
            if (PyList_Append(out.get(), pair.get()) < 0) throw py::Pending{};
        }
        s->unjudged.clear();
        return out;
    });
}

PyObject* xlsx_rewriter(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("xlsx_rewriter", 5, "name", "max_depth", "id_column", "columns", "skip_header",
                       "fill", "entries", "merged", "declaration");
        auto a = sig.match(args, nargs, kwnames);
        auto s = std::make_unique<Scanner>();
        s->part = Part::Rewrite;
        s->name = a.text(0);
        s->max_depth = static_cast<std::size_t>(py::to_u64(a.get(1)));
        s->id_column = PyLong_AsLong(a.get(2));
        if (s->id_column == -1 && PyErr_Occurred()) throw py::Pending{};
        PyObject* columns = a.get(3);
        if (!PyTuple_Check(columns)) py::raise(PyExc_TypeError, "columns must be a tuple of int");
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(columns); ++i) {
            long column = PyLong_AsLong(PyTuple_GET_ITEM(columns, i));
            if (column == -1 && PyErr_Occurred()) throw py::Pending{};
            s->target_columns.push_back(column);
        }
        s->skip_header = a.bool_or(4, false);
        s->dry = !a.given(5) || a.get(5) == Py_None;
        if (!s->dry) {
            if (!PyCallable_Check(a.get(5)) || !a.given(6) || !PyCallable_Check(a.get(6))) {
                py::raise(PyExc_TypeError, "fill and entries must be callable");
            }
            s->fill = py::Ref::borrow(a.get(5));
            s->entries = py::Ref::borrow(a.get(6));
            if (a.given(7) && a.get(7) != Py_None) {
                if (!PyCallable_Check(a.get(7))) py::raise(PyExc_TypeError, "merged must be callable");
                s->merged = py::Ref::borrow(a.get(7));
            }
            // The source's own declaration as it stands, else the one lxml writes.
            PyObject* declaration = a.get(8);
            if (declaration && declaration != Py_None) {
                if (!PyBytes_Check(declaration)) py::raise(PyExc_TypeError, "declaration must be bytes");
                s->out.assign(PyBytes_AS_STRING(declaration),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(declaration)));
            } else {
                s->out = "<?xml version='1.0' encoding='UTF-8'?>\n";
            }
        }
        s->empty = py::check(PyUnicode_FromStringAndSize("", 0)).release();
        return py::new_capsule(std::move(s), kCapsule);
    });
}

// Feeds a rewrite: the output the bytes complete, or in a dry run whether the part
// can be written so (False at the first thing that says otherwise, a malformed part too).
PyObject* rewrite_feed(Scanner* s, PyObject* data, bool final) {
    if (s->dry && s->unsupported) return py::Ref::borrow(Py_False).release();
    s->buf.append(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
    s->saved = PyEval_SaveThread();
    try {
        scan(*s, final);
    } catch (const ScanError&) {
        PyEval_RestoreThread(s->saved);
        s->saved = nullptr;
        if (!s->dry) throw;
        s->unsupported = true;
        return py::Ref::borrow(Py_False).release();
    } catch (...) {
        PyEval_RestoreThread(s->saved);
        s->saved = nullptr;
        throw;
    }
    PyEval_RestoreThread(s->saved);
    s->saved = nullptr;
    if (s->dry) {
        // Markup still unfinished past the record limit (a huge tag, comment or
        // instruction) is not held on for: the record rewriter judges the part.
        if (s->buf.size() - s->pos > kMaxRecordBytes) s->unsupported = true;
        s->out.clear();
        return py::Ref::borrow(s->unsupported ? Py_False : Py_True).release();
    }
    PyObject* out = PyBytes_FromStringAndSize(s->out.data(), static_cast<Py_ssize_t>(s->out.size()));
    s->out.clear();
    if (!out) throw py::Pending{};
    return out;
}

PyObject* xlsx_scan(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("xlsx_scan", 3, "scanner", "data", "final");
        auto a = sig.match(args, nargs, kwnames);
        Scanner* s = scanner_of(a.get(0));
        PyObject* data = a.get(1);
        if (!PyBytes_Check(data)) py::raise(PyExc_TypeError, "data must be bytes");
        bool final = a.bool_or(2, false);
        Feeding feeding(s);
        // A sheet reads its shared-string table: nobody feeds that meanwhile.
        Feeding table(s->part == Part::Sheet ? s->shared_scanner : nullptr);
        try {
            if (s->part == Part::Rewrite) return py::Ref::steal(rewrite_feed(s, data, final));
            s->buf.append(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
            if (s->part == Part::Shared) {
                {
                    py::Unlocked nogil;
                    scan(*s, final);
                }
                return py::none();
            }
            s->rows = py::check(PyList_New(0));
            scan(*s, final);
            return std::move(s->rows);
        } catch (const ScanError& e) {
            if (e.cause.empty()) {
                PyErr_SetString(PyExc_ValueError, e.message.c_str());
                throw py::Pending{};
            }
            py::Ref cause = py::Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", e.cause.c_str()));
            py::Ref error = py::Ref::steal(PyObject_CallFunction(PyExc_ValueError, "s", e.message.c_str()));
            if (!cause || !error) throw py::Pending{};
            PyException_SetCause(error.get(), cause.release());
            PyErr_SetObject(PyExc_ValueError, error.get());
            throw py::Pending{};
        }
    });
}

}  // namespace movra::entry
