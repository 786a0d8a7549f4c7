/*
 * Pull-parses a TMX or XLIFF file into unit records handed out in batches, and gathers the
 * document's header on the way. Opening steps through events until the first unit begins, so
 * header data is there before a batch is read. Each event goes through step, which passes it to
 * on_start, on_end, on_text or on_reference; these share one state object holding the depth, the
 * open unit, the file and group contexts and the namespace stack. A unit that the plain fields
 * cannot hold is marked complex and also gets an XML fragment, re-read from its byte range through
 * a second descriptor. Callers open, read batches until done, then close, which moves the header
 * out.
 */
#include "lib/interchange_reader.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/utf8.hpp"
#include "lib/namespace_name.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

using xml::Event;
using xml::EventKind;

// The status a unit starts with. It stays when no status property or state is read, and an XLIFF 2
// state outside the four words known here also ends in it.
constexpr std::string_view kUnknownStatus = "unknown";
// Slot-file bytes a reader's id table keeps mapped in (a table of 180,000 ids fits).
constexpr std::uint64_t kReaderRegistryResident = std::uint64_t{8} << 20;

// An unsigned sum that overflows wraps to less than either operand, which is what the comparison
// detects: the maximum plus 1 gives 0, so the maximum is returned. Without the cap a huge estimate
// could wrap to a small number and slip under the batch memory budget.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// Touches only the bytes A to Z, so the bytes of multi-byte UTF-8 characters stay intact and the
// result does not depend on the process locale.
void lower_ascii_in_place(std::string& s) noexcept {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

// Tests for the four XML white space characters only. An empty text counts as white space, because
// the loop finds nothing to refuse.
bool ascii_whitespace_only(std::string_view s) noexcept {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

// True when the bytes are UTF-8 that reads as written: well-formed, no C0
// control but TAB and LF (so no line end to normalise), no lead byte of
// U+FFFE / U+FFFF. Runs of printable ASCII go eight bytes at a time.
// With `kAttribute`, also no TAB, LF or '&' (an attribute value then reads as written).
template <bool kAttribute>
bool plain_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const e = p + s.size();
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    while (p < e) {
        if (e - p >= 8) {
            // Copying through memcpy allows a load from any address without an alignment
            // requirement. The tests below look at each byte on its own, so the byte order of the
            // machine does not matter.
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            // Sets the top bit of a byte below 0x20: TAB gives 0x09 - 0x20 = 0xE9, and masking
            // with ~0x09 = 0xF6 leaves 0xE0. For 'A', 0x41 - 0x20 = 0x21 has no top bit. A borrow
            // can also mark the neighbour of a low byte, but then the word holds a real hit
            // anyway, and the single-byte path decides.
            const std::uint64_t low = (w - kOnes * 0x20) & ~w;
            // Adding 1 lifts 0x7F to 0x80, and the OR with the word itself catches bytes from 0x80
            // up. DEL therefore leaves the fast path too, although the single-byte path then
            // accepts it.
            const std::uint64_t high = (w + kOnes * 0x01) | w;
            std::uint64_t amp = 0;
            if constexpr (kAttribute) {
                // The XOR turns each '&' into a zero byte, and subtracting 1 from zero gives 0xFF,
                // whose top bit marks it. For 'a', 0x61 ^ 0x26 = 0x47, which becomes 0x46 and
                // stays unmarked.
                const std::uint64_t x = w ^ (kOnes * '&');
                amp = (x - kOnes) & ~x;
            }
            // With no byte marked, all eight are accepted at once. Otherwise one character is
            // judged below and the loop tries eight bytes again from the next one, so a single TAB
            // or accented letter does not end the fast path for the rest of the text.
            if (((low | high | amp) & kHigh) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned c = *p;
        if (c < 0x80) {
            if constexpr (kAttribute) {
                if (c < 0x20 || c == '&') return false;
            } else {
                if (c < 0x20 && c != '\t' && c != '\n') return false;
            }
            ++p;
            continue;
        }
        // This lead byte also begins ordinary characters such as U+FF01, so false does not mean
        // the text is bad. It only sends the callers down their slower road, which decodes and
        // checks the text in full.
        if (c == 0xEF) return false;  // the lead byte of U+FFFE / U+FFFF
        const Utf8Sequence seq = read_utf8_sequence(p, e);
        if (seq.size == 0) return false;
        p += seq.size;
    }
    return true;
}

bool plain_utf8_text(std::string_view s) noexcept { return plain_utf8<false>(s); }

// True when an attribute value reads as written: well-formed UTF-8, no
// reference, no character that normalisation changes, nothing outside XML 1.0.
bool plain_attribute_value(std::string_view s) noexcept { return plain_utf8<true>(s); }

// True when the UTF-8 text certainly holds only XML 1.0 characters: no C0
// control other than TAB, LF, CR and no lead byte of U+FFFE / U+FFFF.
bool plainly_xml_text(std::string_view s) noexcept {
    // A quick first scan with a one-sided answer: true settles the matter, while false makes
    // checked and checked_at run check_xml_chars for the real verdict. CR passes here because
    // event text may still hold raw line ends.
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xEF) return false;
    }
    return true;
}

// Language tag equality, with the common case of identical bytes first.
inline bool same_language(std::string_view a, std::string_view b) noexcept {
    // Tags of different lengths are refused before any comparison, so both sides must be in
    // normalised form already. The callers pass results of normalize_language_tag, or an empty
    // view for a missing language.
    if (a.size() != b.size()) return false;
    return xml::same_text(a, b) || language_tags_equal(a, b);
}

// Name equality with the literal's length known at compile time.
template <std::size_t N>
inline bool is(std::string_view name, const char (&literal)[N]) noexcept {
    // N counts the literal's closing zero byte, so "seg" has N = 4 and three bytes are compared.
    // The length test comes first and keeps memcmp within the name.
    return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

// Appends text with XML line-end handling: CR LF and lone CR become LF.
// Bytes `append_text` adds for `t`: each CR LF becomes one LF.
std::size_t appended_size(std::string_view t) noexcept {
    // A lone CR keeps its one byte because it turns into LF, so only pairs shrink the text: "a",
    // CR, LF, "b" is 4 bytes and gives 3. The result has to agree with append_text, since the text
    // limit is checked with this number before anything is appended.
    std::size_t n = t.size();
    for (std::size_t cr = t.find('\r'); cr != std::string_view::npos; cr = t.find('\r', cr + 1)) {
        if (cr + 1 < t.size() && t[cr + 1] == '\n') --n;
    }
    return n;
}

void append_text(std::string& sink, std::string_view t) {
    std::size_t cr = t.find('\r');
    if (cr == std::string_view::npos) {
        sink.append(t);
        return;
    }
    // `from` is the first byte not yet copied. For "a", CR, LF, CR, "b" the first CR copies "a"
    // and writes LF, then skips the paired LF; the second CR copies nothing and writes another LF;
    // the tail "b" follows after the loop. The result is "a", LF, LF, "b".
    std::size_t from = 0;
    while (cr != std::string_view::npos) {
        sink.append(t.substr(from, cr - from));
        sink.push_back('\n');
        from = cr + 1;
        if (from < t.size() && t[from] == '\n') ++from;
        cr = t.find('\r', from);
    }
    sink.append(t.substr(from));
}

// Trims characters with the Unicode White_Space property from both ends.
std::string_view trim_unicode_whitespace(std::string_view s) noexcept {
    auto space_at_front = [](std::string_view t) -> std::size_t {
        // Gives the byte length of one white space character at the front, or 0 when there is none
        // or the text is empty. Zero is what ends the trimming loop at the front.
        if (t.empty()) return 0;
        const auto c0 = static_cast<unsigned char>(t[0]);
        if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
        if (t.size() >= 2 && c0 == 0xC2) {
            const auto c1 = static_cast<unsigned char>(t[1]);
            if (c1 == 0x85 || c1 == 0xA0) return 2;
        }
        // The three-byte forms are compared byte by byte instead of being decoded. The size test
        // is needed first, as the text may end in the middle of what looks like such a character.
        if (t.size() >= 3) {
            const auto c1 = static_cast<unsigned char>(t[1]);
            const auto c2 = static_cast<unsigned char>(t[2]);
            if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
            if (c0 == 0xE2 && c1 == 0x80 &&
                (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
                return 3;  // U+2000..200A, 2028, 2029, 202F
            }
            if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
            if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
        }
        return 0;
    };
    while (std::size_t n = space_at_front(s)) s.remove_prefix(n);
    // From the back: step to the start of the last character and test it.
    while (!s.empty()) {
        // Continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead
        // byte. For "a" followed by E3 80 80, k goes from 3 to 1 and the last three bytes are
        // tested as one character. The k > 0 guard stops the walk at the start of text that is
        // nothing but continuation bytes.
        std::size_t k = s.size() - 1;
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        const std::string_view last = s.substr(k);
        // The character goes only if the white space found covers it entirely. A result of 0 never
        // matches, because `last` holds at least one byte.
        if (space_at_front(last) != last.size()) break;
        s.remove_suffix(last.size());
    }
    return s;
}

// A namespace value goes into the fragment wrapper between double quotes as
// written; a '"' that the source could carry under apostrophes, and a stray
// '<', are written as references so the wrapper stays well-formed.
std::size_t quoted_value_size(std::string_view v) noexcept {
    // A quote grows from 1 byte to the 6 of its reference, and '<' from 1 to 4, hence 5 and 3
    // more. These numbers must follow the replacements made in append_quoted_value, or the
    // reservation in fragment_start_tag no longer fits.
    std::size_t n = v.size();
    for (const char c : v) {
        if (c == '"') n += 5;
        if (c == '<') n += 3;
    }
    return n;
}

// An '&' is copied unchanged on purpose. The value is still as written in the source, so an '&' in
// it begins a reference, and escaping it again would change the namespace name.
void append_quoted_value(std::string& out, std::string_view v) {
    for (const char c : v) {
        if (c == '"') {
            out.append("&quot;");
        } else if (c == '<') {
            out.append("&lt;");
        } else {
            out.push_back(c);
        }
    }
}

// `v` as a JSON string (the text is valid UTF-8 already).
void append_json_string(std::string& out, std::string_view v);

// Pairs are written in their stored order and repeated keys are not merged, so a reader of the
// JSON sees the attributes in the order in which they were collected.
void append_json_object(std::string& out, const StringPairs& pairs) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, v] : pairs) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_string(out, v);
    }
    out.push_back('}');
}

void append_json_string(std::string& out, std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (u < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// Character data written again as XML text.
void append_xml_text(std::string& out, std::string_view v) {
    // The '>' is escaped as well, so the sequence that closes a CDATA section, which XML forbids
    // in plain text, cannot appear. Quotes stay as they are, which is right only between tags and
    // not inside an attribute value.
    for (const char c : v) {
        if (c == '&') {
            out.append("&amp;");
        } else if (c == '<') {
            out.append("&lt;");
        } else if (c == '>') {
            out.append("&gt;");
        } else {
            out.push_back(c);
        }
    }
}

// The document extensions a TMX header's data is read into from XLIFF.
bool is_tmx_document_key(std::string_view key) noexcept {
    // The list limits which prop types of an XLIFF file may become header extensions. A prop named
    // after another key, such as "xliff_version" or "input_format", is not taken and so cannot
    // replace the value this reader set itself.
    for (std::string_view k : {"admin_locale", "data_type", "segmentation",
                               "translation_memory_format", "tool_name", "tool_version",
                               "tmx_header", "tmx_header_props", "tmx_header_notes"}) {
        if (k == key) return true;
    }
    return key.starts_with("property.");
}

// Replaces the value of the first pair with this key, or appends a new pair at the end. The search
// is linear, which suits the handful of extensions a unit has.
void set_pair(StringPairs& pairs, std::string_view key, std::string value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::string(key), std::move(value));
}

// The order of the tests decides the kind of error. A failed read is reported through its errno, a
// limit as a plain message, and only what is left is called an XML error.
InterchangeError from_failure(xml::Failure&& f) {
    if (f.is_io()) return InterchangeError::io_error(IoError::from_errno(f.os_errno));
    if (f.limit) return InterchangeError::msg(std::move(f.message));
    return InterchangeError::xml(std::move(f.message));
}

// Property types (lower-cased) that carry the PO data of a unit.
constexpr std::array<std::string_view, 10> kPoPropertyTypes = {
    "x-po-msgid",        "x-po-msgctxt",     "x-po-msgid-plural",       "x-po-plural-index",
    "x-po-entry-index",  "x-po-flags",       "x-po-references",         "x-po-previous",
    "x-po-translator-comment",               "x-po-extracted-comment",
};

// Expects a type that is already in lower case, as tmx_child_start prepares it. The prefix test
// turns away ordinary types before the list is searched, and a type that has the prefix but is not
// in the list is no PO property.
bool is_po_property(std::string_view type) noexcept {
    if (!type.starts_with("x-po-")) return false;
    return std::find(kPoPropertyTypes.begin(), kPoPropertyTypes.end(), type) !=
           kPoPropertyTypes.end();
}

// Attributes that a record holds in its own fields. In full mode any other one, namespace
// declarations aside, makes the unit complex: a <tu> with a srclang attribute, for example, always
// carries its fragment.
constexpr std::array<std::string_view, 1> kTmxUnitAttributes = {"tuid"};
constexpr std::array<std::string_view, 1> kTmxVariantAttributes = {"lang"};

// The XLIFF 1.2 state a status word is written back as, if any.
std::string_view written_xliff_state(std::string_view status) noexcept {
    // Used to ask whether a state survives being read and written again. If the word given here
    // differs from the state in the file, the unit becomes complex in full mode and the fragment
    // keeps the original word. The empty result for other statuses equals no state that has any
    // text.
    if (status == "approved") return "final";
    if (status == "reviewed") return "needs-review-l10n";
    if (status == "translated") return "translated";
    if (status == "new") return "new";
    return {};
}
constexpr std::array<std::string_view, 2> kXliffUnitAttributes = {"id", "space"};
// A 1.2 target's attributes its record holds; any other one is kept from the fragment.
constexpr std::array<std::string_view, 1> kXliffTargetAttributes = {"state"};
// These are the <segment> attributes that make no segment complex. The <unit> around a segment is
// not tested against this list; its start tag travels as a context element when the unit has
// notes.
constexpr std::array<std::string_view, 5> kXliff2UnitAttributes = {"id", "space", "state",
                                                                   "subState", "canResegment"};

}  // namespace

// ---------------------------------------------------------------------------

class InterchangeStreamState {
public:
    InterchangeFormat format = InterchangeFormat::Tmx;
    ReadMode mode = ReadMode::Full;
    bool strict = false;
    // The languages the caller asked for, normalised when the stream is opened. When set they win
    // over whatever the document says, and they are entered in the header before the first event
    // is read.
    std::optional<std::string> req_source, req_target;
    // The open tu's own source language (its srclang), when it names one.
    std::optional<std::string> tu_source;
    // False only for TMX when the caller gave both languages. The <header> element is then passed
    // over without its attributes, props or notes being read.
    bool collect_header = true;

    xml::PullReader pull;
    // A second descriptor on the same path, from which read_range fetches bytes at absolute
    // offsets, so that re-reading a unit does not disturb the parser's own reading. It is -1 when
    // there is nothing to close.
    int range_fd = -1;
    bool open = false;

    InterchangeHeader header;

    // These flags enforce the order of the prolog and epilog. Any comment, instruction, text,
    // doctype or element before the root clears decl_allowed, so a later XML declaration is
    // refused; root_closed refuses content after the root; end_reached tells the batch loop to
    // stop.
    bool decl_allowed = true, decl_seen = false, doctype_seen = false, root_seen = false,
         root_closed = false, end_reached = false;
    // The number of elements open around the current one. step raises it after on_start and lowers
    // it before on_end, so an element sees the same depth at its start and its end, with the root
    // at 0. Context, header and note handling pair tags by this equality.
    std::size_t depth = 0;
    // Set from the root's version: any version that does not begin with '1' is read as the second
    // generation. It stays false for TMX.
    bool xliff2 = false;
    bool in_header = false;
    // Numbers the TMX units that have no tuid, giving "auto_0", "auto_1" and so on. Units with a
    // tuid do not advance it.
    std::uint64_t auto_id = 0;
    std::uint64_t file_counter = 0;

    // Namespace declarations in force outside units, outermost first. Each
    // binding remembers the one of the same name that it hides, so that the
    // innermost value of a name is found, and restored when its element ends,
    // in constant time.
    struct NamespaceBinding {
        std::string name;   // "xmlns" or "xmlns:prefix"
        std::string value;  // as written (in UTF-8)
        std::size_t level;  // depth of the declaring element
        std::size_t hides;  // index of the binding it hides, or npos
    };
    // Works as a stack. Elements open and close in nesting order, so levels never decrease from
    // front to back and the scope of an ended element is always at the back.
    std::vector<NamespaceBinding> namespaces;
    std::unordered_map<std::string, std::size_t> innermost_namespace;
    // Kept between units because most of them share the same bindings. A change to the namespace
    // stack marks it stale, and it is built again only when the next complex unit needs it.
    std::string fragment_open;  // the wrapper start tag for the bindings in force
    bool fragment_open_stale = true;
    // A stream holds one batch: the id table's pages stay in its file past a
    // small budget of its own, so memory does not grow with the document.
    UnitIdRegistry registry{kRegistryEntryBudget, kRegistryByteBudget, kReaderRegistryResident};

    struct FileContext {
        std::string resource;
        std::string data_type;
        std::optional<std::string> target_language;
        std::optional<std::string> source_language;  // when not the document's
        std::optional<std::string> declared_source;  // as written
        bool source_settled = false;
        std::uint64_t index = 0;
        // The source document's fingerprint in the header's "movra" prop-group, and
        // where the header reading is: 1 inside that group, 2 inside its prop.
        std::string fingerprint;
        // The value climbs from 0 to 1 to 2 at the start tags and goes back by one at each
        // matching end tag. Only at 2 does text_sink send text to the fingerprint.
        int fingerprint_at = 0;
        // The same for the header's "movra-tmx" prop-group, and the prop being read.
        int tmx_at = 0;
        std::string tmx_type, tmx_text;
    };
    // The first file header's "movra-tmx" prop-group was read into the header.
    bool tmx_header_taken = false;
    // The source language of the first <file>, for a document without units.
    std::optional<std::string> first_file_source;
    std::optional<FileContext> file_ctx;

    // XLIFF elements around the open unit that a complex unit's fragment
    // carries: its <file> with the notes of its header, its <group>s and the
    // second-generation <unit>, each with its notes written again.
    struct ContextElement {
        std::string name;   // as written, for the end tag
        std::string open;   // the start tag as written, in UTF-8
        std::string notes;  // <note> elements
        // A 1.2 file's <header> start tag and name as written, and its elements
        // other than notes, kept as written.
        std::string header_open;
        std::string header_name;
        std::string header_elements;
        std::size_t level = 0;
        bool keep = false;  // makes the units inside complex
        bool is_file = false;
        bool is_group = false;
        bool is_plural = false;  // a group of gettext plural forms
    };
    std::vector<ContextElement> contexts;
    // The depth of the open file's 1.2 <header>, and the element in it other than a
    // note being kept (its first byte and depth).
    std::optional<std::size_t> x12_header_depth;
    struct KeptHeaderElement {
        std::uint64_t start = 0;
        std::size_t depth = 0;
        bool field = false;  // read into a field: makes no unit complex
    };
    std::optional<KeptHeaderElement> header_capture;
    // A <context-group> of a plural group, written again for its units' fragments.
    struct ContextGroupCapture {
        std::string xml;    // start tag and the <context> elements so far
        std::string group;  // the group's name as written
        std::string open;   // start tag of the open <context>
        std::string name;   // its name as written
        std::string text;   // its text
        std::size_t level = 0;
        bool in_context = false;
        bool any = false;   // a context with text was kept
    };
    // While this is set, open_context and end_context hand over to the context-group functions and
    // leave the stack alone. The plural group that started the capture is therefore still at the
    // back when it finishes.
    std::optional<ContextGroupCapture> context_group;
    struct NoteCapture {
        std::string name;
        std::string open;
        std::string text;
        bool empty_element = false;
    };
    bool event_is_empty = false;  // the current start tag closes itself
    std::optional<NoteCapture> context_note;

    // TMX header props (type, text, own attributes) and notes (text, own
    // attributes) as written, in order.
    std::vector<std::tuple<std::string, std::string, StringPairs>> header_props;
    std::vector<std::pair<std::string, StringPairs>> header_notes;

    // One child of the TMX <header> being read, from its start tag to its end tag. While it is
    // open, elements nested in it start no capture of their own and their text joins this one.
    struct HeaderCapture {
        std::string element;
        std::string key;
        std::string text;
        bool keep_if_empty = false;
        std::string prop_type;  // as written, for a <prop>
        bool is_note = false;
        StringPairs own;  // its xml:lang and o-encoding, as written
    };
    // The header attributes no extension key holds, and its <ude> elements
    // (attributes, then each <map>'s attributes), as written.
    StringPairs header_kept;
    std::vector<std::pair<StringPairs, std::vector<StringPairs>>> header_udes;
    std::optional<HeaderCapture> capture;

    // Second-generation XLIFF <unit> context.
    std::optional<std::string> x2_unit_id;
    std::vector<std::string> x2_notes;
    std::optional<std::string> x2_note;
    bool x2_inside_unit = false;

    // The unit under assembly.
    enum class Sink : std::uint8_t { None, Source, Target };
    // Values gathered for the open unit, moved into a record by finish_unit. `sink` says where
    // text goes at this moment, while `tuv_sink` remembers the choice made at the <tuv> tag until
    // its <seg> opens.
    struct Builder {
        std::string id, source, target;
        std::vector<std::pair<std::string, std::string>> variants;
        std::string status{kUnknownStatus};
        std::string prop;
        bool status_prop = false;
        std::optional<std::string> tuv_lang;
        StringPairs extensions;
        bool complex = false, has_source = false, has_target = false;
        Sink sink = Sink::None;
        // Where the <seg> of the open <tuv> goes (TMX), and which texts are
        // taken already: a second source, target or variant of one language
        // is never joined to the first.
        Sink tuv_sink = Sink::None;
        bool source_taken = false, target_taken = false;
        // XLIFF 1.2: the target's state is needs-translation (a draft when it has text).
        bool needs_translation = false;
        LanguageTagSet variant_languages;
        std::size_t alt_depth = 0;  // XLIFF: inside <alt-trans>
    };
    bool unit_open = false;
    Builder unit;
    std::uint64_t unit_start = 0;

    // A finished unit not yet handed out. It is either one that was completed while the stream was
    // being opened, as an empty unit element is, or one that did not fit the last batch's memory
    // budget. The next batch takes it before reading any event.
    std::optional<InterchangeUnitRecord> pending;
    // The storage of the last batch given back, for the next one.
    std::vector<InterchangeUnitRecord> spare_records;
    // The header's target locales, for lookups.
    std::unordered_set<std::string> known_targets;
    // XLIFF: a <file> declared another source language than the document's.
    bool source_conflict = false;

    // Gives back the memory of one large event: the read buffer and the
    // decoding scratch texts.
    void shrink_buffers() {
        pull.shrink_if_above(kEventBufferShrinkAbove);
        // Clearing a string keeps its capacity, so each large one is swapped with a fresh empty
        // string to give its memory back. This runs between batches, when no view into these
        // buffers is in use.
        for (std::string* t : {&scratch, &attr_scratch, &state_scratch}) {
            if (t->capacity() > kEventBufferShrinkAbove) std::string().swap(*t);
        }
    }

    std::string scratch;       // decoded text
    std::string attr_scratch;  // attribute values that needed work
    std::string state_scratch;
    // Units repeat the same few languages: each is normalised once.
    static constexpr std::size_t kLanguageCache = 8;
    std::vector<std::pair<std::string, std::string>> languages;  // (as written, normalised)
    std::string language_overflow;

    // The returned reference holds only until the next call. Adding an entry may move the cached
    // strings, and the overflow string is overwritten each time, so callers copy what they want to
    // keep.
    const std::string& normalized_language(std::string_view written) {
        for (const auto& [raw, norm] : languages) {
            if (xml::same_text(raw, written)) return norm;
        }
        // The first eight spellings are remembered for the life of the stream, and nothing is ever
        // replaced. From the ninth spelling on, a tag not in the cache is normalised on each use.
        if (languages.size() < kLanguageCache) {
            languages.emplace_back(std::string(written), normalize_language_tag(written));
            return languages.back().second;
        }
        language_overflow = normalize_language_tag(written);
        return language_overflow;
    }

    ~InterchangeStreamState() { close_handles(); }

    // May be called more than once, as happens when a closed stream is later destroyed. Resetting
    // range_fd to -1 matters: a second close on the old number could hit a descriptor opened
    // elsewhere in the meantime.
    void close_handles() noexcept {
        pull.close();
        if (range_fd >= 0) {
            ::close(range_fd);
            range_fd = -1;
        }
        open = false;
    }

    std::string_view unit_name = "tu";  // set by the root element
    std::string path;                   // as given, for error messages

    std::string_view unit_element() const noexcept { return unit_name; }

    // ---- helpers -----------------------------------------------------------

    Result<std::optional<std::string>, InterchangeError> attr(std::string_view raw,
                                                              std::string_view name) {
        // Gives a string of its own, for values that are kept or read side by side with others.
        // attr_view below saves the copy but shares one buffer between calls.
        return xml_attribute_value(raw, name, pull.decoder());
    }

    // The attributes of the current start tag, walked once per event: those
    // before a malformed one, and the walker's error for it.
    struct TagAttributes {
        const char* data = nullptr;
        std::size_t size = 0;
        std::vector<xml::RawAttribute> items;
        const char* error = nullptr;
    };
    TagAttributes tag_attrs;

    const TagAttributes& tag_attributes(std::string_view raw) {
        TagAttributes& t = tag_attrs;
        // The cache is keyed by the address and size of the tag's bytes. Another event may stand
        // at the same address with the same size, so step clears `data` before each event; without
        // that, one tag could be answered with the attributes of an earlier one.
        if (t.data == raw.data() && t.size == raw.size() && t.data != nullptr) return t;
        t.data = raw.data();
        t.size = raw.size();
        t.items.clear();
        t.error = nullptr;
        xml::AttributeWalker walker(raw);
        xml::RawAttribute a;
        for (;;) {
            // The walker answers with a positive number for an attribute, 0 at the end and a
            // negative number for malformed input. Attributes before the malformed spot stay in
            // the list as views of the tag's bytes, so they are valid only as long as the event.
            const int r = walker.next(a);
            if (r == 0) break;
            if (r < 0) {
                t.error = walker.error();
                break;
            }
            t.items.push_back(a);
        }
        return t;
    }

    // An attribute named twice in one tag outside the units (a unit's own bytes are
    // checked as it is decoded).
    std::optional<InterchangeError> check_distinct_attributes(std::string_view raw) {
        const TagAttributes& t = tag_attributes(raw);
        if (t.error) return std::nullopt;  // reported where the tag is read
        // Each name is compared with those before it, so the error names the first attribute that
        // repeats an earlier one.
        for (std::size_t i = 1; i < t.items.size(); ++i) {
            for (std::size_t j = 0; j < i; ++j) {
                if (xml::same_text(t.items[i].name, t.items[j].name)) {
                    std::string name(t.items[i].name);
                    // The name goes into the message only if it is valid UTF-8, since in a file of
                    // another encoding its bytes could make the message itself unreadable.
                    return InterchangeError::xml(
                        "Attribute " + (xml::valid_utf8(name) ? name + " " : "") +
                        "redefined at byte " + std::to_string(pull.offset_before()));
                }
            }
        }
        return std::nullopt;
    }

    // True when the tag has an attribute outside `names` (namespace
    // declarations aside), or a malformed one.
    bool unlisted_attribute(std::string_view raw, std::span<const std::string_view> names) {
        const TagAttributes& t = tag_attributes(raw);
        // Tells whether the record's fields would lose something from this tag. A malformed tag
        // counts as unlisted too, so it is never taken for a fully understood one.
        for (const xml::RawAttribute& a : t.items) {
            if (a.name == "xmlns" || a.name.starts_with("xmlns:")) continue;
            bool listed = false;
            for (std::string_view n : names) {
                if (xml::is_attribute(a.name, n)) {
                    listed = true;
                    break;
                }
            }
            if (!listed) return true;
        }
        return t.error != nullptr;
    }

    // The value of an attribute, as a view valid until the next call. Values
    // that need no decoding, normalisation or unescaping are not copied.
    Result<std::optional<std::string_view>, InterchangeError> attr_view(std::string_view raw,
                                                                         std::string_view name) {
        const TagAttributes& t = tag_attributes(raw);
        // The first attribute that matches is answered even if the tag is malformed further on.
        // The walker's error is returned only when the name was not found, because the missing
        // part of the tag could have held it.
        for (const xml::RawAttribute& a : t.items) {
            if (!xml::is_attribute(a.name, name)) continue;
            const std::string_view v = a.value;
            // Both conditions are needed before the raw bytes may stand for the value: the file is
            // UTF-8, and nothing in the value changes through references or normalisation.
            // Otherwise the value is built in attr_scratch, which the next such call overwrites.
            if (pull.file_is_utf8() && plain_attribute_value(v)) {
                return std::optional<std::string_view>(v);
            }
            std::string error;
            if (!xml::attribute_value_text(v, pull.decoder(), attr_scratch, error)) {
                return InterchangeError::xml(std::move(error) + " at byte " +
                                             std::to_string(pull.offset_before()));
            }
            if (auto e = checked(attr_scratch, "XML attribute value")) return std::move(*e);
            return std::optional<std::string_view>(std::string_view(attr_scratch));
        }
        if (t.error != nullptr) return InterchangeError::xml(t.error);
        return std::optional<std::string_view>();
    }

    // `skip`: bytes of markup between the event's start and `raw` (a CDATA opener).
    std::optional<InterchangeError> decode_event(std::string_view raw, std::string_view what,
                                                 std::string_view& out, std::size_t skip = 0) {
        // UTF-16 input reaches this point already converted, so it is only validated, like UTF-8,
        // and passed on as a view without a copy. Text in other encodings is decoded into
        // `scratch`, and the view then lasts until the next event text is decoded.
        if (pull.file_is_utf8() || pull.is_utf16()) {
            const std::size_t bad = xml::utf8_error_at(raw);
            if (bad != std::string_view::npos) {
                // In a UTF-16 file the text was converted: only the event's start is known.
                const std::uint64_t at =
                    pull.offset_before() + (pull.is_utf16() ? 0 : skip + bad);
                return InterchangeError::msg("cannot decode XML " + std::string(what) +
                                             ": invalid UTF-8 byte sequence at byte " +
                                             std::to_string(at));
            }
            out = raw;
            return std::nullopt;
        }
        scratch.clear();
        std::string err;
        if (!pull.decoder().decode_append(raw, scratch, err)) {
            return InterchangeError::msg("cannot decode XML " + std::string(what) + ": " + err +
                                         " at byte " + std::to_string(pull.offset_before()));
        }
        out = scratch;
        return std::nullopt;
    }

    // The cheap scan answers for nearly all text, so the full character check with its error
    // message runs only on text holding a suspicious byte.
    std::optional<InterchangeError> checked(std::string_view t, std::string_view label) {
        if (plainly_xml_text(t)) return std::nullopt;
        return check_xml_chars(t, label);
    }

    // The characters of an event's text `t` (decoded by decode_event), refused
    // naming the byte; `skip` as for decode_event.
    std::optional<InterchangeError> checked_at(std::string_view t, std::string_view label,
                                               std::size_t skip = 0) {
        if (plainly_xml_text(t)) return std::nullopt;
        std::size_t at = 0;
        auto e = check_xml_chars(t, label, &at);
        if (e) {
            // Only a UTF-8 file's text is its own bytes.
            const std::uint64_t byte = pull.offset_before() + (pull.file_is_utf8() ? skip + at : 0);
            e->message += " at byte " + std::to_string(byte);
        }
        return e;
    }

    // Finds where character data belongs right now; a null result means that it is dropped. The
    // order is a ranking: an XLIFF 2 unit note in full mode sets both x2_note and context_note,
    // the text goes to the first alone, and end_context fetches it from there.
    std::string* text_sink() {
        if (x2_note) return &*x2_note;
        if (context_note) return &context_note->text;
        if (context_group && context_group->in_context) return &context_group->text;
        if (capture) return &capture->text;
        if (!unit_open && file_ctx && file_ctx->fingerprint_at == 2) return &file_ctx->fingerprint;
        if (!unit_open && file_ctx && file_ctx->tmx_at == 2) return &file_ctx->tmx_text;
        if (unit_open) {
            switch (unit.sink) {
                case Sink::Source:
                    return &unit.source;
                case Sink::Target:
                    return &unit.target;
                case Sink::None:
                    // In TMX, text of a <prop> is collected only when its type names a status.
                    // Text of other props and of notes is dropped here, and in full mode such a
                    // unit is complex, so its fragment has them.
                    if (format == InterchangeFormat::Tmx && unit.status_prop) return &unit.prop;
                    return nullptr;
            }
        }
        return nullptr;
    }

    // The caller's language comes first, then the open unit's own srclang, then the document's.
    // The result is empty when none is known, which in TMX can last until the first <tuv> supplies
    // one.
    std::string_view source_in_force() const noexcept {
        if (req_source) return *req_source;
        if (tu_source) return *tu_source;
        if (header.source_locale) return *header.source_locale;
        return {};
    }

    // Makes the record's id unique within the stream. The first unit with a base id keeps it, and
    // later ones get '#' and a number. A file may itself hold an id such as "a#2", so each
    // candidate is registered in turn and the next number is tried when it is taken.
    std::optional<InterchangeError> register_id(const std::string& base, std::string& id) {
        auto r = registry.register_unit_id(base, 2);
        if (!r) return InterchangeError::io_error(std::move(r).error());
        if (r->is_new) {
            id = base;
            return std::nullopt;
        }
        for (;;) {
            auto n = registry.next_unit_id_suffix(base);
            if (!n) return InterchangeError::io_error(std::move(n).error());
            std::string candidate = base;
            candidate.push_back('#');
            candidate += std::to_string(*n);
            auto r2 = registry.register_unit_id(candidate, 2);
            if (!r2) return InterchangeError::io_error(std::move(r2).error());
            if (r2->is_new) {
                id = std::move(candidate);
                return std::nullopt;
            }
        }
    }

    // ---- namespaces, root and header ----------------------------------------

    // A namespace declaration whose value the XML parser takes for no URI is refused, as
    // it refuses it; so is a prefix declared empty.
    std::optional<InterchangeError> check_namespace_uris(std::string_view raw) {
        // A cheap search that spares tags without any namespace declaration the attribute walk.
        if (raw.find("xmlns") == std::string_view::npos) return std::nullopt;
        const TagAttributes& t = tag_attributes(raw);
        for (const xml::RawAttribute& a : t.items) {
            if (a.name != "xmlns" && !a.name.starts_with("xmlns:")) continue;
            std::string_view value = a.value;
            std::string text, error;
            // The value is rebuilt only when its bytes are not UTF-8 yet or hold a reference;
            // otherwise the view of the tag is judged directly. `text` has to live in the loop
            // body, as `value` may point into it until the end of the round.
            if (!(pull.file_is_utf8() || pull.is_utf16()) ||
                value.find('&') != std::string_view::npos) {
                if (!xml::attribute_value_text(value, pull.decoder(), text, error)) {
                    return InterchangeError::xml(std::move(error) + " at byte " +
                                                 std::to_string(pull.offset_before()));
                }
                value = text;
            }
            if (value.empty()) {
                // An empty default namespace is legal and switches the default off. An empty value
                // for a prefix skips the URI test and reaches the error at the end of the loop, as
                // does a value judged to be no URI. A failure of the judging itself has its own
                // message.
                if (a.name == "xmlns") continue;
            } else if (auto uri = namespace_name_is_uri(value, error)) {
                if (*uri) continue;
            } else {
                return InterchangeError::xml("cannot judge the namespace name in " +
                                             std::string(a.name) + ": " + error);
            }
            return InterchangeError::xml("invalid namespace URI in " + std::string(a.name) +
                                         " at byte " + std::to_string(pull.offset_before()));
        }
        return std::nullopt;
    }

    std::optional<InterchangeError> collect_namespaces(std::string_view raw) {
        if (auto e = check_namespace_uris(raw)) return e;
        const TagAttributes& t = tag_attributes(raw);
        for (const xml::RawAttribute& a : t.items) {
            if (a.name != "xmlns" && !a.name.starts_with("xmlns:")) continue;
            std::string value;
            if (pull.file_is_utf8() || pull.is_utf16()) {
                value.assign(a.value);
            } else {
                std::string err;
                if (!pull.decoder().decode_append(a.value, value, err)) {
                    return InterchangeError::xml("cannot decode attribute value: " + err);
                }
            }
            const std::size_t index = namespaces.size();
            auto [it, fresh] = innermost_namespace.try_emplace(std::string(a.name), index);
            const std::size_t hides = fresh ? std::string::npos : it->second;
            it->second = index;
            namespaces.push_back({std::string(a.name), std::move(value), depth, hides});
            fragment_open_stale = true;
        }
        if (t.error != nullptr) return InterchangeError::xml(t.error);
        return std::nullopt;
    }

    // Drops the declarations of elements at `level` and deeper, which have ended.
    void end_namespace_scope(std::size_t level) {
        // Popping from the back is enough because the stack is ordered by level. Each removed
        // entry either deletes its name or points the name back at the entry it hid, which lies
        // further down and is therefore still present.
        while (!namespaces.empty() && namespaces.back().level >= level) {
            NamespaceBinding& b = namespaces.back();
            if (b.hides == std::string::npos) {
                innermost_namespace.erase(b.name);
            } else {
                innermost_namespace.find(b.name)->second = b.hides;
            }
            namespaces.pop_back();
            fragment_open_stale = true;
        }
    }

    // The name must be in force, as the lookup is not checked. Names taken from the binding stack
    // meet this, because collect_namespaces and end_namespace_scope keep the map in step with it.
    const std::string& innermost_value(const std::string& name) const {
        return namespaces[innermost_namespace.find(name)->second].value;
    }

    // "<movra-fragment" with one attribute per name in force, at the place of
    // its outermost declaration and with its innermost value, then ">".
    const std::string& fragment_start_tag() {
        if (!fragment_open_stale) return fragment_open;
        // The 16 bytes are the 15 of "<movra-fragment" and the closing '>'. Each attribute adds 4
        // for the space, the equals sign and two quotes, besides its name and its value after
        // escaping.
        std::size_t size = 16;
        for (const NamespaceBinding& b : namespaces) {
            if (b.hides == std::string::npos) {
                size += b.name.size() + quoted_value_size(innermost_value(b.name)) + 4;
            }
        }
        std::string& out = fragment_open;
        out.clear();
        out.reserve(size);
        out.append("<movra-fragment");
        for (const NamespaceBinding& b : namespaces) {
            // An entry that hides another is passed over, because its name was written at the
            // outermost entry already, with the innermost value. Writing both would repeat an
            // attribute, which makes the wrapper malformed.
            if (b.hides != std::string::npos) continue;
            out.push_back(' ');
            out.append(b.name);
            out.append("=\"");
            append_quoted_value(out, innermost_value(b.name));
            out.push_back('"');
        }
        out.push_back('>');
        fragment_open_stale = false;
        return out;
    }

    std::optional<InterchangeError> check_root(std::string_view raw, std::string_view lname) {
        const std::string_view expected = format == InterchangeFormat::Tmx ? "tmx" : "xliff";
        if (lname != expected) {
            return InterchangeError::msg("expected " + std::string(expected) + " XML root, found " +
                                         std::string(lname));
        }
        root_seen = true;
        auto v = attr(raw, "version");
        if (!v) return std::move(v).error();
        // A root without a version is read as TMX 1.4 or XLIFF 1.2. The choice decides more than
        // the header text, because the XLIFF generation follows from the first character.
        std::string version =
            v->value_or(format == InterchangeFormat::Tmx ? std::string("1.4") : std::string("1.2"));
        if (format == InterchangeFormat::Xliff) {
            // "2.0" gives true and "1.2" false. A version attribute that is present but empty also
            // counts as the second generation, unlike a missing one, which has become "1.2" by
            // now.
            xliff2 = version.empty() || version[0] != '1';
            header.extensions["xliff_version"] = version;
            if (xliff2) {
                auto s = attr(raw, "srcLang");
                if (!s) return std::move(s).error();
                if (*s) set_document_source(header, **s);
                auto t = attr(raw, "trgLang");
                if (!t) return std::move(t).error();
                if (*t) add_document_target(header, known_targets, **t);
            }
        }
        header.format_version = std::move(version);
        // The second generation calls its smallest translatable element a <segment>, the first a
        // <trans-unit>. TMX keeps the initial "tu". From here on this name decides which start
        // tags open a unit.
        if (format == InterchangeFormat::Xliff) unit_name = xliff2 ? "segment" : "trans-unit";
        return std::nullopt;
    }

    std::optional<InterchangeError> start_header_element(std::string_view raw,
                                                         std::string_view lname) {
        if (format == InterchangeFormat::Xliff) {
            if (is(lname, "file")) return start_file(raw);
            if (xliff2 && is(lname, "note") && x2_inside_unit) x2_note.emplace();
            if (!xliff2 && file_ctx) return start_fingerprint_element(raw, lname);
            return std::nullopt;
        }
        if (is(lname, "header") && !in_header) {
            in_header = true;
            if (!collect_header) return std::nullopt;
            return read_tmx_header(raw);
        }
        // The <ude> and <map> elements are taken before the general capture, since their data lies
        // in attributes and not in text. Each <map> joins the <ude> opened last, and one without a
        // preceding <ude> is left out.
        if (in_header && collect_header && !capture && is(lname, "ude")) {
            StringPairs own;
            if (auto e = listed_attributes(raw, {"name", "base"}, own)) return e;
            header_udes.emplace_back(std::move(own), std::vector<StringPairs>{});
            return std::nullopt;
        }
        if (in_header && collect_header && !capture && is(lname, "map")) {
            StringPairs own;
            if (auto e = listed_attributes(raw, {"unicode", "code", "ent", "subst"}, own)) return e;
            if (!header_udes.empty()) header_udes.back().second.push_back(std::move(own));
            return std::nullopt;
        }
        if (in_header && collect_header && !capture) {
            HeaderCapture c;
            c.element.assign(lname);
            if (auto e = listed_attributes(raw, {"xml:lang", "o-encoding"}, c.own)) return e;
            if (is(lname, "prop")) {
                auto t = attr(raw, "type");
                if (!t) return std::move(t).error();
                // A missing or empty type is "unknown".
                const bool typed = *t && !(*t)->empty();
                const std::string_view type = typed ? std::string_view(**t) : "unknown";
                c.key = "property." + property_key_text(type);
                c.keep_if_empty = true;
                c.prop_type.assign(type);
            } else {
                // Any other header child is stored under its own element name. Only a <prop> is
                // kept when empty, and only a <note> also goes into the list of notes.
                c.key = "property." + property_key_text(lname);
                c.is_note = is(lname, "note");
            }
            capture = std::move(c);
        }
        return std::nullopt;
    }

    // <prop-group name="movra"><prop prop-type="source-fingerprint"> in a file header.
    std::optional<InterchangeError> start_fingerprint_element(std::string_view raw,
                                                              std::string_view lname) {
        FileContext& f = *file_ctx;
        // Only the text of the innermost prop is wanted, so its type is copied and its buffer
        // cleared here. The state returns to 1 at the prop's end, which lets one group hold many
        // props.
        if (f.tmx_at == 1 && is(lname, "prop")) {
            auto type = attr_view(raw, "prop-type");
            if (!type) return std::move(type).error();
            f.tmx_type.assign(*type ? std::string_view(**type) : std::string_view());
            f.tmx_text.clear();
            f.tmx_at = 2;
            return std::nullopt;
        }
        if (f.tmx_at == 0 && f.fingerprint_at == 0 && !tmx_header_taken &&
            is(lname, "prop-group")) {
            auto name = attr_view(raw, "name");
            if (!name) return std::move(name).error();
            if (*name && **name == "movra-tmx") {
                f.tmx_at = 1;
                return std::nullopt;
            }
        }
        // Two steps of one small machine: at 0 a <prop-group> named "movra" leads to 1, and at 1 a
        // <prop> of type "source-fingerprint" leads to 2. A group or prop with another name
        // changes nothing.
        const bool group = f.fingerprint_at == 0 && is(lname, "prop-group");
        if (!group && !(f.fingerprint_at == 1 && is(lname, "prop"))) return std::nullopt;
        auto v = attr_view(raw, group ? "name" : "prop-type");
        if (!v) return std::move(v).error();
        if (*v && **v == (group ? "movra" : "source-fingerprint")) {
            f.fingerprint_at = group ? 1 : 2;
            f.fingerprint.clear();
        }
        return std::nullopt;
    }

    // The attributes of `names` the tag has, in that order, as written.
    std::optional<InterchangeError> listed_attributes(std::string_view raw,
                                                      std::initializer_list<std::string_view> names,
                                                      StringPairs& out) {
        // A missing attribute is skipped, while an empty one is kept as an empty string. Each
        // value is copied at once, because the view may lie in a buffer that the next lookup
        // overwrites.
        for (std::string_view name : names) {
            auto v = attr_view(raw, name);
            if (!v) return std::move(v).error();
            if (*v) out.emplace_back(std::string(name), std::string(**v));
        }
        return std::nullopt;
    }

    // The header's props and notes as JSON lists, beside their "property." keys,
    // and what else it holds.
    void store_header_lists() {
        // Each prop becomes a list of type and text, with its own attributes as a third item only
        // when it has any: [["x","one"],["y","two",{"xml:lang":"en"}]]. The opening bracket makes
        // the size 1, so a larger size means that an item came before and a comma is due.
        if (!header_props.empty()) {
            std::string json = "[";
            for (const auto& [type, text, own] : header_props) {
                if (json.size() > 1) json.push_back(',');
                json.push_back('[');
                append_json_string(json, type);
                json.push_back(',');
                append_json_string(json, text);
                if (!own.empty()) {
                    json.push_back(',');
                    append_json_object(json, own);
                }
                json.push_back(']');
            }
            json.push_back(']');
            header.extensions["tmx_header_props"] = std::move(json);
        }
        // A note without attributes is a bare string, and one with attributes a pair of text and
        // object, so readers of this list must expect both forms in it.
        if (!header_notes.empty()) {
            std::string json = "[";
            for (const auto& [text, own] : header_notes) {
                if (json.size() > 1) json.push_back(',');
                if (own.empty()) {
                    append_json_string(json, text);
                    continue;
                }
                json.push_back('[');
                append_json_string(json, text);
                json.push_back(',');
                append_json_object(json, own);
                json.push_back(']');
            }
            json.push_back(']');
            header.extensions["tmx_header_notes"] = std::move(json);
        }
        // Builds {"attributes":{...},"ude":[{"attributes":{...},"maps":[{...}]}]}. The object is
        // left out altogether when the header had neither kept attributes nor <ude> elements.
        if (!header_kept.empty() || !header_udes.empty()) {
            std::string json = "{\"attributes\":";
            append_json_object(json, header_kept);
            json += ",\"ude\":[";
            bool first = true;
            for (const auto& [own, maps] : header_udes) {
                if (!first) json.push_back(',');
                first = false;
                json += "{\"attributes\":";
                append_json_object(json, own);
                json += ",\"maps\":[";
                for (std::size_t i = 0; i < maps.size(); ++i) {
                    if (i) json.push_back(',');
                    append_json_object(json, maps[i]);
                }
                json += "]}";
            }
            json += "]}";
            header.extensions["tmx_header"] = std::move(json);
        }
        header_props.clear();
        header_notes.clear();
        header_kept.clear();
        header_udes.clear();
    }

    std::optional<InterchangeError> read_tmx_header(std::string_view raw) {
        if (!req_source) {
            auto s = attr(raw, "srclang");
            if (!s) return std::move(s).error();
            if (*s) set_document_source(header, **s);
        }
        // With a requested target the header's tgtlang is not even looked at. Adding it would make
        // two target locales, and add_document_target would then clear the single target the
        // caller asked for.
        if (!req_target) {
            auto t = attr(raw, "tgtlang");
            if (!t) return std::move(t).error();
            if (*t) add_document_target(header, known_targets, **t);
        }
        auto tool = attr(raw, "creationtool");
        if (!tool) return std::move(tool).error();
        auto tool_version = attr(raw, "creationtoolversion");
        if (!tool_version) return std::move(tool_version).error();
        const std::string tool_name = tool->value_or("unknown_origin");
        const std::string version = tool_version->value_or("");
        // Name and version are joined with a space and trimmed, so a missing version leaves only
        // the name. A header without a tool name gives "unknown_origin".
        header.export_origin = std::string(trim_unicode_whitespace(tool_name + " " + version));
        auto date = attr(raw, "creationdate");
        if (!date) return std::move(date).error();
        header.export_timestamp = date->value_or("");
        static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kMapped = {{
            {"adminlang", "admin_locale"},
            {"datatype", "data_type"},
            {"segtype", "segmentation"},
            {"o-tmf", "translation_memory_format"},
        }};
        for (const auto& [attribute, key] : kMapped) {
            auto v = attr(raw, attribute);
            if (!v) return std::move(v).error();
            // An extension appears only for an attribute that is present, so a missing one can be
            // told from an empty one. The tool name below is different: it is stored in any case,
            // with its fallback.
            if (*v) header.extensions[std::string(key)] = std::move(**v);
        }
        header.extensions["tool_name"] = tool_name;
        if (!version.empty()) header.extensions["tool_version"] = version;
        // Written back as they stand; the source language while it names the
        // document's source locale.
        header_kept.clear();
        header_udes.clear();
        // A streamed document holds no time stamp: the creation date is kept here too.
        return listed_attributes(
            raw, {"srclang", "creationdate", "o-encoding", "creationid", "changedate", "changeid"},
            header_kept);
    }

    std::optional<InterchangeError> start_file(std::string_view raw) {
        FileContext ctx;
        ctx.index = file_counter++;
        auto src = attr(raw, "source-language");
        if (!src) return std::move(src).error();
        // The document's source language comes from the first file holding a unit.
        if (*src) {
            if (!first_file_source) first_file_source = **src;
            ctx.declared_source = std::move(**src);
        }
        auto tgt = attr(raw, "target-language");
        if (!tgt) return std::move(tgt).error();
        // An empty language is no language: the fallbacks below apply.
        if (*tgt && !(*tgt)->empty()) {
            add_document_target(header, known_targets, **tgt);
            ctx.target_language = normalize_language_tag(**tgt);
        } else if (req_target) {
            // A file without a target language has the caller's, never another file's.
            ctx.target_language = *req_target;
        } else if (xliff2 && header.target_locale) {
            // XLIFF 2 names it once, on the root, for every file.
            ctx.target_language = *header.target_locale;
        }
        auto original = attr(raw, "original");
        if (!original) return std::move(original).error();
        if (*original) {
            // The resource is the file's "original" attribute. The "id" attribute, which XLIFF 2
            // files have, is consulted only when "original" is missing.
            ctx.resource = std::move(**original);
        } else {
            auto id = attr(raw, "id");
            if (id && *id) ctx.resource = std::move(**id);
        }
        auto dt = attr(raw, "datatype");
        if (!dt) return std::move(dt).error();
        if (*dt) ctx.data_type = std::move(**dt);
        file_ctx = std::move(ctx);
        return std::nullopt;
    }

    // At a file's first unit: its source language, the document's unless it has one.
    void settle_file_source() {
        // Called at each unit but effective only at the first one of a file. A file without units
        // therefore never sets the document's source language or raises a conflict.
        if (!file_ctx || file_ctx->source_settled) return;
        file_ctx->source_settled = true;
        if (!file_ctx->declared_source) return;
        const std::string& src = *file_ctx->declared_source;
        // With a first file in "en" and a second in "de", the document's language is already "en"
        // when the second file's first unit arrives. That file keeps "de" for its units and the
        // stream reports a conflict. A language requested by the caller switches this comparison
        // off.
        if (!req_source && header.source_locale && !src.empty() && src != "*all*") {
            std::string own = normalize_language_tag(src);
            if (!language_tags_equal(own, *header.source_locale)) {
                // Read under the document's language, it would be wrong.
                source_conflict = true;
                file_ctx->source_language = std::move(own);
            }
        }
        set_document_source(header, src);
    }

    void end_header_element(std::string_view lname) {
        // Depth 0 at an end tag means the root is closing. If no unit has settled a source
        // language by then, the first file's declaration is used, so an empty document still names
        // one.
        if (format == InterchangeFormat::Xliff && depth == 0 && !header.source_locale &&
            first_file_source) {
            set_document_source(header, *first_file_source);
        }
        if (format == InterchangeFormat::Xliff) {
            // Has to run before the branches below: end_context copies the text of an XLIFF 2 note
            // out of x2_note, which the <note> branch then resets.
            if (mode == ReadMode::Full) end_context(lname);
            if (is(lname, "file")) {
                file_ctx.reset();
            } else if (file_ctx && file_ctx->tmx_at == 2 && is(lname, "prop")) {
                // The TMX header data of a file written from TMX.
                FileContext& f = *file_ctx;
                if (is_tmx_document_key(f.tmx_type)) {
                    header.extensions.insert_or_assign(f.tmx_type, std::move(f.tmx_text));
                }
                f.tmx_at = 1;
            } else if (file_ctx && file_ctx->tmx_at == 1 && is(lname, "prop-group")) {
                file_ctx->tmx_at = 0;
                tmx_header_taken = true;
            } else if (file_ctx && ((file_ctx->fingerprint_at == 2 && is(lname, "prop")) ||
                                    (file_ctx->fingerprint_at == 1 && is(lname, "prop-group")))) {
                // Steps from 2 back to 1 at the end of the prop and from 1 to 0 at the end of the
                // group. The condition has matched the level to the element, so the value cannot
                // fall below 0.
                --file_ctx->fingerprint_at;
            } else if (xliff2 && is(lname, "note") && x2_note) {
                if (!x2_note->empty()) {
                    x2_notes.emplace_back(trim_unicode_whitespace(*x2_note));
                }
                x2_note.reset();
            } else if (xliff2 && is(lname, "unit")) {
                x2_inside_unit = false;
                x2_unit_id.reset();
                x2_notes.clear();
                x2_note.reset();
            }
            return;
        }
        if (capture && in_header && lname == capture->element) {
            if (capture->keep_if_empty) {
                // The text is copied into the list, not moved, because the extension entry below
                // takes the original. Two props of one type overwrite each other in the
                // extensions, while the list holds both.
                header_props.emplace_back(std::move(capture->prop_type), capture->text,
                                          std::move(capture->own));
            } else if (capture->is_note) {
                header_notes.emplace_back(capture->text, std::move(capture->own));
            }
            if (!capture->text.empty() || capture->keep_if_empty) {
                header.extensions[capture->key] = std::move(capture->text);
            }
            capture.reset();
            return;
        }
        if (is(lname, "header") && in_header) {
            in_header = false;
            store_header_lists();
        }
    }

    // <file>, <group> and second-generation <unit> start tags outside units, and
    // the notes in them, kept for the fragments of the units inside.
    std::optional<InterchangeError> open_context(const Event& ev, std::string_view lname) {
        if (header_capture) return std::nullopt;  // inside a kept header element
        if (!xliff2 && !contexts.empty() && contexts.back().is_file) {
            ContextElement& f = contexts.back();
            if (!x12_header_depth && is(lname, "header") && depth == f.level + 1) {
                if (event_is_empty) return std::nullopt;
                std::string_view t;
                if (auto e = decode_event(ev.raw, "start tag", t)) return e;
                f.header_name.assign(ev.name);
                f.header_open.assign("<").append(t).append(">");
                x12_header_depth = depth;
                return std::nullopt;
            }
            if (x12_header_depth && depth == *x12_header_depth + 1 && !is(lname, "note")) {
                // The prop-groups read into fields are no elements of their own: the PO
                // header's stays out, the source fingerprint's goes with the fragments
                // but makes no unit complex.
                bool field = false;
                if (is(lname, "prop-group")) {
                    auto name = attr_view(ev.raw, "name");
                    if (!name) return std::move(name).error();
                    if (*name && (**name == "movra-gettext-header" || **name == "movra-tmx")) {
                        return std::nullopt;
                    }
                    field = *name && **name == "movra";
                }
                // Only the position of the start tag is noted here. The element is read back from
                // the file as one byte range at its end tag, so its content needs no tracking in
                // between.
                header_capture.emplace(KeptHeaderElement{pull.offset_before(), depth, field});
                return std::nullopt;
            }
        }
        const bool group = is(lname, "group");
        const bool file = is(lname, "file");
        // A note is kept only inside an open context and not inside another note, because its text
        // has a single buffer.
        const bool note = is(lname, "note") && !contexts.empty() && !context_note;
        if (context_group || (is(lname, "context-group") && !event_is_empty && !contexts.empty() &&
                              contexts.back().is_plural && depth == contexts.back().level + 1)) {
            return open_group_context(ev, lname);
        }
        if (!group && !file && !note && !(xliff2 && is(lname, "unit"))) return std::nullopt;
        if (event_is_empty && !note) return std::nullopt;
        std::string_view t;
        if (auto e = decode_event(ev.raw, "start tag", t)) return e;
        std::string open;
        open.reserve(t.size() + 3);
        open.push_back('<');
        open.append(t);
        open.append(event_is_empty ? "/>" : ">");
        if (note) {
            context_note.emplace();
            context_note->name.assign(ev.name);
            context_note->open = std::move(open);
            context_note->empty_element = event_is_empty;
            return std::nullopt;
        }
        ContextElement c;
        c.name.assign(ev.name);
        c.open = std::move(open);
        c.level = depth;
        c.is_file = file;
        c.is_group = group;
        if (group) {
            auto restype = attr_view(ev.raw, "restype");
            if (!restype) return std::move(restype).error();
            // Plural groups of gettext catalogues are rebuilt from the plural data.
            c.is_plural = *restype && **restype == "x-gettext-plurals";
            // An ordinary group makes the units inside it complex, since the flat record has no
            // field for it. A plural group does so only later, once it turns out to hold a note or
            // a context with text.
            c.keep = !c.is_plural;
        }
        contexts.push_back(std::move(c));
        return std::nullopt;
    }

    // A plural group's <context-group> and the <context> elements directly in it.
    std::optional<InterchangeError> open_group_context(const Event& ev, std::string_view lname) {
        const bool starting = !context_group;
        // Once the group is open, only a non-empty <context> directly below it is taken. Deeper
        // elements, other names and empty contexts are passed over without ending the capture.
        if (!starting && (context_group->in_context || depth != context_group->level + 1 ||
                          !is(lname, "context") || event_is_empty)) {
            return std::nullopt;
        }
        std::string_view t;
        if (auto e = decode_event(ev.raw, "start tag", t)) return e;
        std::string open;
        open.reserve(t.size() + 2);
        open.push_back('<');
        open.append(t);
        open.push_back('>');
        if (starting) {
            context_group.emplace();
            context_group->xml = std::move(open);
            context_group->group.assign(ev.name);
            context_group->level = depth;
            return std::nullopt;
        }
        context_group->open = std::move(open);
        context_group->name.assign(ev.name);
        context_group->text.clear();
        context_group->in_context = true;
        return std::nullopt;
    }

    void end_group_context(std::string_view lname) {
        ContextGroupCapture& g = *context_group;
        if (g.in_context && depth == g.level + 1 && is(lname, "context")) {
            g.in_context = false;
            // A context without text is left out together with its start tag. If none of them had
            // text, the whole group is discarded at its end and the units stay simple.
            if (g.text.empty()) return;
            g.xml.append(g.open);
            append_xml_text(g.xml, g.text);
            g.xml.append("</");
            g.xml.append(g.name);
            g.xml.push_back('>');
            g.any = true;
            return;
        }
        if (depth != g.level || !is(lname, "context-group")) return;
        if (g.any) {
            // The entry at the back is still the plural group in which the capture began. The
            // rebuilt markup goes among its notes and so ends up between the group's start tag and
            // the unit in the fragment.
            ContextElement& c = contexts.back();
            c.notes.append(g.xml);
            c.notes.append("</");
            c.notes.append(g.group);
            c.notes.push_back('>');
            c.keep = true;
        }
        context_group.reset();
    }

    // The end of a kept header element, or of the header.
    std::optional<InterchangeError> end_header_capture(std::string_view lname) {
        if (header_capture && depth == header_capture->depth) {
            // Copied before the reset, because the values are still needed for the read while the
            // state has to be clear even if that read fails.
            const KeptHeaderElement capture = *header_capture;
            header_capture.reset();
            std::string body;
            // At this point the parser stands just behind the element's end tag, so the range
            // covers the element from its first byte to its last, as it is written in the source.
            if (auto e = read_range(capture.start, pull.offset_after(), "header element", body)) {
                return e;
            }
            ContextElement& f = contexts.back();
            f.header_elements.append(body);
            // Its units carry the header in their fragments.
            if (!capture.field) f.keep = true;
        } else if (x12_header_depth && depth == *x12_header_depth && is(lname, "header")) {
            x12_header_depth.reset();
        }
        return std::nullopt;
    }

    void end_context(std::string_view lname) {
        if (context_group) {
            end_group_context(lname);
            return;
        }
        if (context_note && is(lname, "note")) {
            NoteCapture& n = *context_note;
            ContextElement& c = contexts.back();
            c.notes.append(n.open);
            if (!n.empty_element) {
                // Note text arrives decoded, in one of two buffers depending on which of them
                // text_sink preferred, so it is escaped again before it goes between the tags.
                append_xml_text(c.notes, x2_note ? std::string_view(*x2_note) : n.text);
                c.notes.append("</");
                c.notes.append(n.name);
                c.notes.push_back('>');
            }
            // A note of a plural group too: its units' fragments carry it.
            if (c.is_file || c.is_group) c.keep = true;
            context_note.reset();
            return;
        }
        // The level test lets only the element that pushed the entry remove it. An empty <group/>
        // pushed nothing, and its depth is greater than that of the entry at the back, so it
        // removes nothing.
        if (!contexts.empty() && contexts.back().level == depth &&
            (is(lname, "file") || is(lname, "group") || is(lname, "unit"))) {
            contexts.pop_back();
        }
    }

    std::optional<InterchangeError> start_xliff2_unit(std::string_view raw) {
        x2_inside_unit = true;
        auto id = attr_view(raw, "id");
        if (!id) return std::move(id).error();
        if (*id) {
            x2_unit_id = std::string(**id);
        } else {
            x2_unit_id.reset();
        }
        x2_notes.clear();
        x2_note.reset();
        return std::nullopt;
    }

    // ---- units -------------------------------------------------------------

    void reset_unit() {
        // Fields are cleared one by one instead of being replaced by a new builder, so that
        // storage not moved into a record is used again. It also gives defined contents to the
        // strings finish_unit moved from. A new field must be reset here too, or it leaks into the
        // next unit.
        unit.id.clear();
        unit.source.clear();
        unit.target.clear();
        unit.variants.clear();
        unit.status.assign(kUnknownStatus);
        unit.prop.clear();
        unit.status_prop = false;
        unit.tuv_lang.reset();
        unit.extensions.clear();
        unit.complex = unit.has_source = unit.has_target = false;
        unit.sink = unit.tuv_sink = Sink::None;
        unit.source_taken = unit.target_taken = false;
        unit.needs_translation = false;
        unit.variant_languages.clear();
        unit.alt_depth = 0;
    }

    std::optional<InterchangeError> start_tmx_unit(std::string_view raw) {
        reset_unit();
        unit_open = true;
        auto tuid = attr_view(raw, "tuid");
        if (!tuid) return std::move(tuid).error();
        std::string written(tuid->value_or(std::string_view()));
        // Two values are kept apart: `base` becomes the unique record id, perhaps with a suffix,
        // while `written` goes into the extensions unchanged. Two units with tuid "a" thus have
        // different ids but the same "unit_id", and a unit without a tuid has an empty one.
        std::string base = written;
        if (base.empty()) {
            base = "auto_" + std::to_string(auto_id);
            ++auto_id;
        }
        if (auto e = register_id(base, unit.id)) return e;
        unit.extensions.emplace_back("unit_id", std::move(written));
        // The source document's fingerprint that the header names goes with every unit.
        if (const auto fp = header.extensions.find("property.x_movra_source_fingerprint");
            fp != header.extensions.end() && !fp->second.empty()) {
            unit.extensions.emplace_back("source_fingerprint", fp->second);
        }
        // Cleared before the attribute is read, so the previous unit's language cannot carry over
        // to a unit that names none.
        tu_source.reset();
        auto srclang = attr_view(raw, "srclang");
        if (!srclang) return std::move(srclang).error();
        if (*srclang && !(*srclang)->empty() && **srclang != "*all*" && header.source_locale) {
            tu_source = normalized_language(**srclang);
        }
        if (mode == ReadMode::Full && unlisted_attribute(raw, kTmxUnitAttributes)) {
            unit.complex = true;
        }
        return std::nullopt;
    }

    std::optional<InterchangeError> start_xliff_unit(std::string_view raw) {
        reset_unit();
        unit_open = true;
        auto idv = attr_view(raw, "id");
        if (!idv) return std::move(idv).error();
        std::optional<std::string> id;
        // Copied now because reading the "space" attribute further down may overwrite the buffer
        // this view points to.
        if (*idv) id.emplace(**idv);
        // Must come before the extensions are built, as it decides whether the file has a source
        // language of its own to be listed among them.
        settle_file_source();
        const std::string f = file_ctx ? std::to_string(file_ctx->index) : std::string("0");
        const bool has_s = id && !id->empty();
        const bool has_u = x2_unit_id && !x2_unit_id->empty();
        std::string base;
        // In XLIFF 1.2 the id is used alone. In the second generation, unit "u1" with segment "s1"
        // gives "u1:s1"; if only one of the two has an id, that id is used, and without either the
        // file's index stands in. register_id then separates equal results.
        if (!xliff2) {
            base = has_s ? *id : f;
        } else if (has_u && has_s) {
            base = *x2_unit_id + ":" + *id;
        } else if (has_u) {
            base = *x2_unit_id;
        } else if (has_s) {
            base = *id;
        } else {
            base = f;
        }
        if (auto e = register_id(base, unit.id)) return e;
        auto space = attr_view(raw, "space");
        if (!space) return std::move(space).error();
        std::optional<std::string> space_value;
        if (*space) space_value.emplace(**space);
        const bool with_data_type = file_ctx && !file_ctx->data_type.empty();
        // The capacity the pushes below would grow to, as the memory estimate counts it.
        const bool with_source = file_ctx && file_ctx->source_language;
        const bool with_fingerprint = file_ctx && !file_ctx->fingerprint.empty();
        const std::size_t count = 3 + (xliff2 ? 1 + (has_s ? 1 : 0) + x2_notes.size() : 0) +
                                  (with_data_type ? 1 : 0) + (space_value ? 1 : 0) +
                                  (with_source ? 1 : 0) + (with_fingerprint ? 1 : 0);
        StringPairs& ext = unit.extensions;
        // Five pairs, for example, reserve room for eight, the power of two that growth by
        // doubling reaches. The count has to follow the pushes below: a new extension that is not
        // counted could force the vector to grow and change the memory estimate.
        ext.reserve(std::bit_ceil(count));
        ext.emplace_back("resource", file_ctx ? file_ctx->resource : std::string());
        ext.emplace_back("resource_index", f);
        if (!xliff2) {
            ext.emplace_back("unit_id", id.value_or(""));
        } else {
            ext.emplace_back("unit_id", has_u ? *x2_unit_id : std::string());
            if (has_s) ext.emplace_back("segment_id", *id);
            ext.emplace_back("xliff_version", header.format_version);
            for (std::size_t i = 0; i < x2_notes.size(); ++i) {
                ext.emplace_back("__movra_native_xliff_unit_note." + std::to_string(i), x2_notes[i]);
            }
        }
        if (with_data_type) ext.emplace_back("data_type", file_ctx->data_type);
        if (with_source) ext.emplace_back("resource_source_locale", *file_ctx->source_language);
        if (with_fingerprint) ext.emplace_back("source_fingerprint", file_ctx->fingerprint);
        if (space_value) set_pair(ext, "space", std::move(*space_value));
        if (xliff2 && mode != ReadMode::Text) {
            auto state = attr_view(raw, "state");
            if (!state) return std::move(state).error();
            if (*state) {
                // The state is matched without regard to ASCII case. A segment with no state keeps
                // the initial status, and so, through the last branch, does one with an unknown
                // word.
                std::string& s = state_scratch;
                s.assign(**state);
                lower_ascii_in_place(s);
                if (is(s, "final")) {
                    unit.status.assign("approved");
                } else if (is(s, "initial")) {
                    unit.status.assign("new");
                } else if (is(s, "reviewed")) {
                    unit.status.assign("reviewed");
                } else if (is(s, "translated")) {
                    unit.status.assign("translated");
                } else {
                    unit.status.assign(kUnknownStatus);
                }
            }
        }
        if (mode == ReadMode::Full) {
            const bool unlisted =
                xliff2 ? unlisted_attribute(raw, kXliff2UnitAttributes)
                       : unlisted_attribute(raw, kXliffUnitAttributes);
            if (unlisted || (xliff2 && !x2_notes.empty())) unit.complex = true;
            // An outer group, note or header element that the fields cannot express affects every
            // unit inside it. One marked entry anywhere on the stack is enough, not only the
            // innermost.
            for (const ContextElement& c : contexts) {
                if (c.keep) unit.complex = true;
            }
        }
        // A unit's notes go with its first segment only.
        if (xliff2) x2_notes.clear();
        return std::nullopt;
    }

    std::optional<InterchangeError> tmx_child_start(std::string_view raw, std::string_view lname) {
        const bool full = mode == ReadMode::Full;
        if (is(lname, "tuv")) {
            auto lang = attr_view(raw, "lang");
            if (!lang) return std::move(lang).error();
            // An empty language is no language.
            const std::string* norm =
                *lang && !(*lang)->empty() ? &normalized_language(**lang) : nullptr;
            // When neither the caller nor the header named a source, the first <tuv> with a
            // language becomes the document's source. Otherwise, without a requested target, a
            // language that differs from the source in force is added to the targets.
            if (!header.source_locale) {
                set_document_source(header, norm ? std::string_view(*norm) : std::string_view());
            } else if (!req_target && norm && !same_language(*norm, source_in_force())) {
                add_document_target(header, known_targets, *norm);
            }
            if (full && unlisted_attribute(raw, kTmxVariantAttributes)) unit.complex = true;
            if (norm) {
                unit.tuv_lang = *norm;
            } else {
                unit.tuv_lang.reset();
                unit.complex = true;
            }
            const std::string_view l = norm ? std::string_view(*norm) : std::string_view();
            bool repeated = false;
            // With source "en" and no requested target, "en" goes to the source and "fr" becomes a
            // variant; a second "fr" marks the unit complex and still becomes a variant of its
            // own. With "fr" requested, the second one has its text dropped from the record and is
            // found only in the fragment.
            if (same_language(l, source_in_force())) {
                unit.tuv_sink = Sink::Source;
                repeated = std::exchange(unit.source_taken, true);
            } else if (req_target) {
                unit.tuv_sink = same_language(l, *req_target) ? Sink::Target : Sink::None;
                if (unit.tuv_sink == Sink::Target) {
                    repeated = std::exchange(unit.target_taken, true);
                }
            } else if (norm) {
                unit.tuv_sink = Sink::Target;
                repeated = !unit.variant_languages.insert(l);
            } else {
                // Neither source nor variant: kept in the fragment only.
                unit.tuv_sink = Sink::None;
            }
            if (repeated) {
                // Two texts of one language: the host reads both from the fragment.
                // A second source or requested target is not joined to the first;
                // variants stay apart anyway.
                unit.complex = true;
                if (unit.tuv_sink != Sink::Target || req_target) unit.tuv_sink = Sink::None;
            }
        } else if (is(lname, "seg")) {
            // The <seg> takes over the direction chosen by its <tuv>. The flags are set here and
            // not at the <tuv>, so an empty segment counts as present while a <tuv> without any
            // <seg> does not.
            unit.sink = unit.tuv_sink;
            if (unit.sink == Sink::Source) unit.has_source = true;
            if (unit.sink == Sink::Target) unit.has_target = true;
            // A <seg> outside a <tuv> has no language to go with.
            if (!unit.tuv_lang && unit.tuv_sink == Sink::None) unit.complex = true;
        } else if (is(lname, "prop")) {
            if (full) unit.complex = true;
            auto type = attr_view(raw, "type");
            if (!type) return std::move(type).error();
            std::string t(type->value_or(std::string_view()));
            // Property types are compared in lower case, so "X-PO-Flags" is recognised like
            // "x-po-flags".
            lower_ascii_in_place(t);
            unit.status_prop = is_status_property(t);
            unit.prop.clear();
            // The host reads PO data from the unit's XML, whatever the mode.
            if (!full && is_po_property(t)) unit.complex = true;
        } else if (is(lname, "note")) {
            if (full) unit.complex = true;
        } else if (unit.sink != Sink::None || full) {
            // An element inside a segment makes the unit complex in every mode, because plain text
            // cannot show the markup. Its text still flows into the segment, as the sink is left
            // alone. Elsewhere, unknown elements matter only in full mode.
            unit.complex = true;
        }
        return std::nullopt;
    }

    void tmx_child_end(std::string_view lname) {
        if (is(lname, "seg")) {
            unit.sink = Sink::None;
        } else if (is(lname, "prop")) {
            if (mode != ReadMode::Text && unit.status_prop) {
                // Each status property overwrites the status, so the last one in the unit counts.
                // In text mode the status is left at its initial value.
                unit.status.assign(map_tmx_status(trim_unicode_whitespace(unit.prop)));
            }
            unit.status_prop = false;
            unit.prop.clear();
        } else if (is(lname, "tuv")) {
            unit.sink = Sink::None;
            if (!req_target && unit.tuv_sink == Sink::Target) {
                // A target sink without a requested target is chosen only when the <tuv> has a
                // language, so tuv_lang is set here. The text is cleared after the move because a
                // moved-from string has no promised content, and the next variant must start
                // empty.
                unit.variants.emplace_back(*unit.tuv_lang, std::move(unit.target));
                unit.target.clear();
            }
            unit.tuv_sink = Sink::None;
            unit.tuv_lang.reset();
        }
    }

    std::optional<InterchangeError> xliff_child_start(std::string_view raw,
                                                      std::string_view lname) {
        const bool full = mode == ReadMode::Full;
        // Counts nested <alt-trans> elements, going up here and down in xliff_child_end. While the
        // count is above 0, a <source> or <target> belongs to an alternative and must not be taken
        // for the unit's own.
        if (unit.alt_depth > 0) {
            // Alternatives are kept only in the captured fragment.
            if (is(lname, "alt-trans")) ++unit.alt_depth;
            if (full) unit.complex = true;
            return std::nullopt;
        }
        if (is(lname, "source")) {
            if (std::exchange(unit.source_taken, true)) {
                // A second source is not joined to the first; the fragment has both.
                unit.complex = true;
                unit.sink = Sink::None;
                return std::nullopt;
            }
            unit.sink = Sink::Source;
            unit.has_source = true;
            if (!xliff2 && full && unlisted_attribute(raw, {})) unit.complex = true;
        } else if (is(lname, "target")) {
            if (std::exchange(unit.target_taken, true)) {
                unit.complex = true;
                unit.sink = Sink::None;
                return std::nullopt;
            }
            unit.sink = Sink::Target;
            unit.has_target = true;
            if (!xliff2 && full && unlisted_attribute(raw, kXliffTargetAttributes)) {
                unit.complex = true;
            }
            if (!xliff2 && mode != ReadMode::Text) {
                auto state = attr_view(raw, "state");
                if (!state) return std::move(state).error();
                // Without a state attribute the status keeps its initial value. In XLIFF 2 the
                // state stands on the segment instead and was read when the unit was opened.
                if (*state) {
                    unit.status.assign(map_xliff_state(**state));
                    unit.needs_translation = is_needs_translation(**state);
                    // A state the status would not write back is read from the fragment;
                    // needs-translation is decided at the unit's end (a draft with text).
                    if (full && **state != "needs-translation" &&
                        written_xliff_state(unit.status) != **state) {
                        unit.complex = true;
                    }
                }
            }
        } else if (is(lname, "note")) {
            if (full) unit.complex = true;
        } else {
            if (unit.sink != Sink::None || full) unit.complex = true;
            // Counting starts only for an <alt-trans> outside the source and target. Inside them
            // the element is treated as inline markup, so its text stays part of the text around
            // it.
            if (is(lname, "alt-trans") && unit.sink == Sink::None) unit.alt_depth = 1;
        }
        return std::nullopt;
    }

    void xliff_child_end(std::string_view lname) {
        if (unit.alt_depth > 0) {
            if (is(lname, "alt-trans")) --unit.alt_depth;
            return;
        }
        if (is(lname, "source") || is(lname, "target")) unit.sink = Sink::None;
    }

    std::optional<InterchangeError> finish_unit(InterchangeUnitRecord& rec) {
        unit_open = false;
        rec.unit_id = std::move(unit.id);
        rec.source = std::move(unit.source);
        // Decided only here because the state is read at the target's start tag, before its text
        // is known. With text the unit becomes a draft; without text the mapped status stays.
        if (unit.needs_translation && unit.has_target) {
            if (!unit.target.empty()) {
                unit.status.assign("draft");
            } else if (mode == ReadMode::Full) {
                unit.complex = true;  // new, which is not written back as needs-translation
            }
        }
        rec.status = std::move(unit.status);
        rec.extensions = std::move(unit.extensions);
        rec.complex = unit.complex;
        if (format == InterchangeFormat::Tmx) {
            // A TMX record has a target only when the caller asked for one and a <seg> in that
            // language was found, and otherwise a list of variants. An XLIFF target is stored as
            // the single variant of the file's target language, or in the target field if that
            // language is unknown.
            if (req_target) {
                if (unit.has_target) rec.target = std::move(unit.target);
            } else {
                rec.variants = std::move(unit.variants);
            }
        } else if (unit.has_target) {
            if (file_ctx && file_ctx->target_language) {
                rec.variants.emplace_back(*file_ctx->target_language, std::move(unit.target));
            } else {
                rec.target = std::move(unit.target);
            }
        }
        // Long texts arrive in parts and grow their buffers by doubling: give
        // the slack back before the record is counted against the batch budget.
        trim_slack(rec.source);
        if (rec.target) trim_slack(*rec.target);
        for (auto& [locale, text] : rec.variants) trim_slack(text);
        std::optional<InterchangeError> captured;
        // The fragment is read last, once the complex flag is final, and before the unit's notes
        // are cleared below, because the first segment's fragment must still contain them.
        if (rec.complex) captured = capture_fragment(rec);
        // The notes of a second-generation unit go with its first segment only.
        if (xliff2 && !contexts.empty() && is(xml::local_name(contexts.back().name), "unit")) {
            contexts.back().notes.clear();
        }
        return captured;
    }

    static void trim_slack(std::string& text) {
        // Compares unused capacity, not the length, with the allowance. A short text or a large
        // but well-filled one is left alone, which avoids a copy for nearly every unit.
        if (text.capacity() - text.size() > kTextSlack) text.shrink_to_fit();
    }
    static constexpr std::size_t kTextSlack = 65536;

    // The end of input came before the open unit closed: which unit, and where it began.
    std::string unit_left_open() const {
        std::string text = "XML document ended inside a translation unit (";
        if (!unit.id.empty()) text += "id '" + unit.id + "', ";
        return text + "from byte " + std::to_string(unit_start) + ")";
    }

    std::optional<InterchangeError> capture_fragment(InterchangeUnitRecord& rec) {
        std::string body;
        // Runs while the unit's end tag is the current event, so the position behind it closes the
        // range. Calling this after another event had been read would pull foreign markup into the
        // fragment.
        if (auto e = read_range(unit_start, pull.offset_after(), "translation unit", body)) {
            return e;
        }
        const std::string& open = fragment_start_tag();
        // Groups go around the unit; a file or second-generation unit only with notes
        // or header elements.
        const auto carried = [](const ContextElement& c) {
            return !c.notes.empty() || !c.header_elements.empty() ||
                   (!c.is_file && !is(xml::local_name(c.name), "unit"));
        };
        std::size_t around = 0;
        for (const ContextElement& c : contexts) {
            if (!carried(c)) continue;
            // The 3 bytes are the "</" and '>' of the closing tag. The 17 added to the total below
            // are the length of "</movra-fragment>".
            around += c.open.size() + c.notes.size() + c.name.size() + 3;
            if (!c.header_elements.empty()) {
                around += c.header_open.size() + c.header_elements.size() + c.header_name.size() + 3;
            }
        }
        std::string xml;
        xml.reserve(open.size() + around + body.size() + 17);
        xml.append(open);
        for (const ContextElement& c : contexts) {
            if (!carried(c)) continue;
            xml.append(c.open);
            if (!c.header_elements.empty()) {
                xml.append(c.header_open);
                xml.append(c.header_elements);
                xml.append("</");
                xml.append(c.header_name);
                xml.push_back('>');
            }
            xml.append(c.notes);
        }
        xml.append(body);
        // Walks the stack from the innermost element outwards, so the tags close in the reverse
        // order of their opening.
        for (auto it = contexts.rbegin(); it != contexts.rend(); ++it) {
            if (!carried(*it)) continue;
            xml.append("</");
            xml.append(it->name);
            xml.push_back('>');
        }
        xml.append("</movra-fragment>");
        rec.xml = std::move(xml);
        return std::nullopt;
    }

    // The bytes [start, end) of the source as UTF-8 text; `what` names them in errors.
    std::optional<InterchangeError> read_range(std::uint64_t start, std::uint64_t end,
                                               std::string_view what, std::string& body) {
        if (end < start) return InterchangeError::msg("invalid " + std::string(what) + " byte range");
        const std::uint64_t len = end - start;
        // The length is checked before the buffer is allocated, so a huge unit fails with a
        // message and not by exhausting memory. The limit counts bytes as stored in the source,
        // before conversion to UTF-8.
        if (len > kComplexUnitByteLimit) {
            return InterchangeError::msg("complex " + std::string(what) + " exceeds the " +
                                         std::to_string(kComplexUnitByteLimit) + "-byte limit");
        }
        std::string bytes(static_cast<std::size_t>(len), '\0');
        std::size_t got = 0;
        while (got < len) {
            // A read may return fewer bytes than asked for, so the loop continues behind what it
            // has. An interrupted call is repeated, and a read of 0 bytes means that the file has
            // become shorter than the parser saw it, which is an error.
            const ssize_t r = ::pread(range_fd, bytes.data() + got, len - got,
                                      static_cast<off_t>(start + got));
            if (r < 0) {
                if (errno == EINTR) continue;
                return InterchangeError::io_error(IoError::last_os_error());
            }
            if (r == 0) return InterchangeError::io_error(IoError::unexpected_eof());
            got += static_cast<std::size_t>(r);
        }
        body.clear();
        // The range comes straight from the file in its own encoding, unlike event text, which the
        // parser has converted from UTF-16 already. UTF-8 bytes are moved without a further check
        // here.
        if (pull.is_utf16()) {
            if (!xml::utf16_to_utf8(bytes, pull.utf16_big_endian(), body)) {
                return InterchangeError::xml("cannot decode complex unit: invalid UTF-16 data");
            }
        } else if (!pull.file_is_utf8()) {
            std::string err;
            if (!pull.decoder().decode_append(bytes, body, err)) {
                return InterchangeError::xml("cannot decode complex unit: " + err);
            }
        } else {
            body = std::move(bytes);
        }
        return std::nullopt;
    }

    // ---- event step --------------------------------------------------------

    // Starts of start and empty-element tags.
    std::optional<InterchangeError> on_start(const Event& ev) {
        if (root_closed) {
            return InterchangeError::msg("XML document contains an element after the root element");
        }
        if (strict) {
            if (auto e = check_start_tag(ev.raw, pull.decoder())) return e;
        }
        decl_allowed = false;
        const std::string_view lname = xml::local_name(ev.name);
        // A unit's own declarations travel in its bytes; the fragment wrapper
        // carries those of its ancestors.
        if (!unit_open) {
            if (auto e = check_distinct_attributes(ev.raw)) return e;
            // A unit's start tag, in contrast to all other tags outside units, does not enter the
            // namespace stack, as its declarations are in the bytes read back for the fragment. It
            // is still checked for malformed attributes and bad namespace names.
            if (!(root_seen && xml::same_text(lname, unit_element()))) {
                if (auto e = collect_namespaces(ev.raw)) return e;
            } else if (const char* e = tag_attributes(ev.raw).error) {
                return InterchangeError::xml(e);
            } else if (auto e2 = check_namespace_uris(ev.raw)) {
                return e2;
            }
        } else if (ev.raw.find("xmlns") != std::string_view::npos) {
            if (auto e = check_namespace_uris(ev.raw)) return e;
        }
        if (!root_seen) return check_root(ev.raw, lname);
        if (!unit_open && format == InterchangeFormat::Xliff && mode == ReadMode::Full) {
            // Runs in full mode before the header handling, so contexts, notes and captures are
            // set up by the time the same tag is read for its field values.
            if (auto e = open_context(ev, lname)) return e;
        }
        if (!unit_open && xliff2 && is(lname, "unit")) return start_xliff2_unit(ev.raw);
        if (unit_open) {
            return format == InterchangeFormat::Tmx ? tmx_child_start(ev.raw, lname)
                                                    : xliff_child_start(ev.raw, lname);
        }
        if (xml::same_text(lname, unit_element())) {
            // The offset of the tag's first byte, from which capture_fragment reads and which the
            // message about a unit left open reports.
            unit_start = pull.offset_before();
            return format == InterchangeFormat::Tmx ? start_tmx_unit(ev.raw)
                                                    : start_xliff_unit(ev.raw);
        }
        return start_header_element(ev.raw, lname);
    }

    // Ends of end and empty-element tags; `rec` receives a finished unit.
    std::optional<InterchangeError> on_end(std::string_view lname,
                                           std::optional<InterchangeUnitRecord>& rec) {
        if (unit_open && xml::same_text(lname, unit_element())) {
            rec.emplace();
            if (auto e = finish_unit(*rec)) {
                // Discards the half-filled record, so that the caller sees either an error or a
                // finished unit and never both.
                rec.reset();
                return e;
            }
            return std::nullopt;
        }
        if (unit_open) {
            if (format == InterchangeFormat::Tmx) {
                tmx_child_end(lname);
            } else {
                xliff_child_end(lname);
            }
        } else {
            if (format == InterchangeFormat::Xliff && mode == ReadMode::Full) {
                if (auto e = end_header_capture(lname)) return e;
            }
            end_header_element(lname);
        }
        return std::nullopt;
    }

    std::optional<InterchangeError> on_text(std::string_view raw, bool cdata) {
        const bool in_root = root_seen && !root_closed;
        if (cdata && !in_root) {
            return InterchangeError::msg("XML document contains CDATA outside the root element");
        }
        if (in_root && pull.file_is_utf8() && plain_utf8_text(raw)) {
            // The common case: nothing to decode, check or normalise.
            if (std::string* sink = text_sink()) {
                // The size is tested before the append, so an oversized text is refused without
                // being copied first. Text with no sink is dropped and not limited here.
                if (auto e = within_text_limit(*sink, raw.size())) return e;
                sink->append(raw);
            }
            return std::nullopt;
        }
        // White space may stand outside the root element, while other text there is an error.
        // Before the root it still counts as content, so an XML declaration after it is refused.
        if (!cdata && ascii_whitespace_only(raw)) {
            if (!in_root) {
                if (!root_seen) decl_allowed = false;
                return std::nullopt;
            }
            if (std::string* sink = text_sink()) {
                if (auto e = within_text_limit(*sink, appended_size(raw))) return e;
                append_text(*sink, raw);
            }
            return std::nullopt;
        }
        std::string_view t;
        // The 9 bytes are the length of the CDATA opener, which the event's bytes leave out but
        // its offset includes. Without them, errors would point 9 bytes too early.
        if (auto e = decode_event(raw, cdata ? "CDATA" : "text", t, cdata ? 9 : 0)) return e;
        if (auto e = checked_at(t, cdata ? "XML CDATA" : "XML text", cdata ? 9 : 0)) return e;
        if (!in_root) {
            if (!root_seen) decl_allowed = false;
            return InterchangeError::msg("XML document contains text outside the root element");
        }
        if (std::string* sink = text_sink()) {
            if (auto e = within_text_limit(*sink, appended_size(t))) return e;
            append_text(*sink, t);
        }
        return std::nullopt;
    }

    // A text is refused as it grows past the limit, before it is held whole;
    // `adding` bytes are checked before they are appended.
    std::optional<InterchangeError> within_text_limit(const std::string& text,
                                                      std::size_t adding = 0) const {
        if (text.size() + adding <= kTextByteLimit) return std::nullopt;
        return InterchangeError::msg("XML text at byte " + std::to_string(pull.offset_before()) +
                                     " exceeds the " + std::to_string(kTextByteLimit) +
                                     "-byte limit");
    }

    std::optional<InterchangeError> on_reference(std::string_view raw) {
        if (!(root_seen && !root_closed)) {
            return InterchangeError::msg(
                "XML document contains an entity reference outside the root element");
        }
        std::string_view name = raw;
        std::string decoded;
        if (!pull.file_is_utf8() && !pull.is_utf16()) {
            std::string err;
            if (!pull.decoder().decode_append(raw, decoded, err)) {
                return InterchangeError::msg("invalid XML character reference: " + err);
            }
            name = decoded;
        }
        std::string* sink = text_sink();
        // Numeric references are worked out digit by digit: "#x41" gives 4 and then 4 * 16 + 1 =
        // 65, the letter A. A '#' or "#x" with no digit behind it is refused, and only a
        // lower-case x selects base 16.
        if (!name.empty() && name[0] == '#') {
            std::uint32_t cp = 0;
            bool ok = name.size() >= 2;
            std::size_t i = 1;
            unsigned base = 10;
            if (ok && name[1] == 'x') {
                base = 16;
                i = 2;
                ok = name.size() >= 3;
            }
            for (; ok && i < name.size(); ++i) {
                const char c = name[i];
                unsigned d = 0;
                if (c >= '0' && c <= '9') {
                    d = static_cast<unsigned>(c - '0');
                } else if (base == 16 && c >= 'a' && c <= 'f') {
                    d = static_cast<unsigned>(c - 'a' + 10);
                } else if (base == 16 && c >= 'A' && c <= 'F') {
                    d = static_cast<unsigned>(c - 'A' + 10);
                } else {
                    ok = false;
                    break;
                }
                cp = cp * base + d;
                // Testing after each digit also rules out overflow. The value before a step is at
                // most 0x10FFFF, and sixteen times that plus a digit still fits in 32 bits.
                if (cp > 0x10FFFF) ok = false;
            }
            if (!ok) return InterchangeError::msg("invalid XML character reference: " + std::string(name));
            // Checked even when there is no sink, so a forbidden character is an error also in
            // places whose text is not kept.
            if (auto e = check_xml_char_reference(cp)) return e;
            if (sink) {
                append_utf8(*sink, cp);
                // The limit is tested after the append here, which is harmless because one
                // reference adds at most 4 bytes.
                return within_text_limit(*sink);
            }
            return std::nullopt;
        }
        char c = 0;
        if (name == "lt") {
            c = '<';
        } else if (name == "gt") {
            c = '>';
        } else if (name == "amp") {
            c = '&';
        } else if (name == "apos") {
            c = '\'';
        } else if (name == "quot") {
            c = '"';
        } else {
            // Only the five predefined names are resolved. An entity that a doctype declares is
            // refused too, since its replacement text is not looked up.
            return InterchangeError::msg("unresolved XML entity reference: &" + std::string(name) + ";");
        }
        if (sink) {
            sink->push_back(c);
            return within_text_limit(*sink);
        }
        return std::nullopt;
    }

    // One XML event; `rec` receives a finished unit.
    std::optional<InterchangeError> step(std::optional<InterchangeUnitRecord>& rec) {
        Event ev;
        xml::Failure failure;
        // Makes the attribute cache forget the previous tag, whose bytes the reader may overwrite
        // in place with the next event.
        tag_attrs.data = nullptr;
        if (!pull.next(ev, failure)) return from_failure(std::move(failure));
        switch (ev.kind) {
            case EventKind::Start: {
                event_is_empty = false;
                if (auto e = on_start(ev)) return e;
                ++depth;
                return std::nullopt;
            }
            case EventKind::Empty: {
                // Has to be noted before on_start, which sets root_seen. An empty root closes the
                // document at once and skips on_end.
                const bool was_root = !root_seen;
                event_is_empty = true;
                if (auto e = on_start(ev)) return e;
                // An empty element ends its scope here with the depth unchanged, because step
                // raises the depth only for a start tag that stays open.
                end_namespace_scope(depth);
                if (was_root) {
                    root_closed = true;
                    return std::nullopt;
                }
                return on_end(xml::local_name(ev.name), rec);
            }
            case EventKind::End: {
                if (depth == 0 || root_closed) {
                    return InterchangeError::msg("XML document contains an unexpected closing element");
                }
                // Lowered first, so that scope removal and on_end see the depth the element had at
                // its start. If the result is 0, the root itself has ended.
                if (--depth == 0) root_closed = true;
                end_namespace_scope(depth);
                return on_end(xml::local_name(ev.name), rec);
            }
            case EventKind::Text:
                return on_text(ev.raw, false);
            case EventKind::CData:
                return on_text(ev.raw, true);
            case EventKind::Comment: {
                // Checked on every road, as libxml2 checks them: comments and
                // processing instructions are rare.
                std::string_view t;
                if (auto e = decode_event(ev.raw, "comment", t)) return e;
                // The last argument is the length of the markup before the text: 4 for a comment
                // opener, 2 for "<?", 5 for "<?xml" and 9 for the doctype keyword. It turns a
                // position in the text into a byte offset in the file.
                if (auto e = checked_at(t, "XML comment", 4)) return e;
                if (!root_seen) decl_allowed = false;
                return std::nullopt;
            }
            case EventKind::PI: {
                std::string_view t;
                if (auto e = decode_event(ev.raw, "processing instruction", t)) return e;
                if (auto e = checked_at(t, "XML processing instruction", 2)) return e;
                if (!root_seen) decl_allowed = false;
                return std::nullopt;
            }
            case EventKind::Decl: {
                if (root_seen || decl_seen || !decl_allowed) {
                    return InterchangeError::msg(
                        "XML declaration must be the first token and appear only once");
                }
                std::string_view t;
                if (auto e = decode_event(ev.raw, "declaration", t, 5)) return e;
                if (auto e = checked_at(t, "XML declaration", 5)) return e;
                decl_seen = true;
                decl_allowed = false;
                return std::nullopt;
            }
            case EventKind::DocType:
                if (root_seen || doctype_seen) {
                    return InterchangeError::msg(
                        "XML doctype must appear before the root element and only once");
                }
                if (strict) {
                    std::string_view t;
                    if (auto e = decode_event(ev.raw, "doctype", t)) return e;
                    if (auto e = checked_at(t, "XML doctype", 9)) return e;
                }
                doctype_seen = true;
                decl_allowed = false;
                return std::nullopt;
            case EventKind::EntityRef:
                return on_reference(ev.raw);
            case EventKind::Eof:
                // Tested before the root, as an open unit implies an open root and its message is
                // the more useful one. An end without any root is accepted here and reported by
                // open_stream.
                if (unit_open) return InterchangeError::msg(unit_left_open());
                if (root_seen && !root_closed) {
                    return InterchangeError::msg("XML document ended before the root element was closed");
                }
                end_reached = true;
                return std::nullopt;
        }
        return std::nullopt;
    }
};

// ---------------------------------------------------------------------------

std::uint64_t estimate_record_memory(const InterchangeUnitRecord& r) noexcept {
    // Counts capacities and not lengths, because the reserved memory is what a batch really holds.
    // This is why finish_unit trims long texts first. Each addition saturates, so the total can
    // only grow.
    std::uint64_t total = 200;
    total = sat_add(total, r.unit_id.capacity());
    total = sat_add(total, r.source.capacity());
    if (r.target) total = sat_add(total, r.target->capacity());
    total = sat_add(total, r.status.capacity());
    if (r.xml) total = sat_add(total, r.xml->capacity());
    for (const auto& [locale, text] : r.variants) {
        total = sat_add(total, locale.capacity());
        total = sat_add(total, text.capacity());
    }
    for (const auto& [k, v] : r.extensions) {
        total = sat_add(total, k.capacity());
        total = sat_add(total, v.capacity());
    }
    total = sat_add(total, 48 * static_cast<std::uint64_t>(r.variants.capacity()));
    total = sat_add(total, 48 * static_cast<std::uint64_t>(r.extensions.capacity()));
    return total;
}

void set_document_source(InterchangeHeader& header, std::string_view text) {
    // The first usable value wins and later calls do nothing, so callers may offer every candidate
    // in order of preference. TMX uses "*all*" to say that any language may be the source, so it
    // names no single one.
    if (text.empty() || text == "*all*" || header.source_locale) return;
    header.source_locale = normalize_language_tag(text);
    header.source_language = primary_language_subtag(text);
}

void add_document_target(InterchangeHeader& header, std::unordered_set<std::string>& known,
                         std::string_view text) {
    if (text.empty()) return;
    // Normalising is idempotent: a text equal to a known locale is that locale.
    if (known.find(std::string(text)) != known.end()) return;
    std::string tag = normalize_language_tag(text);
    // The set catches spellings that differ only before normalising, so each locale is listed once
    // and in the order of appearance.
    if (!known.insert(tag).second) return;
    header.target_languages.push_back(primary_language_subtag(tag));
    header.target_locales.push_back(std::move(tag));
    // The single-target fields hold only while there is exactly one target. After "fr" they name
    // it; when "de" follows they are cleared, and as the list only grows they stay empty from then
    // on.
    if (header.target_locales.size() == 1) {
        header.target_locale = header.target_locales.front();
        header.target_language = header.target_languages.front();
    } else {
        header.target_locale.reset();
        header.target_language.reset();
    }
}

// Deleting needs the complete class, which is defined above. Its destructor closes both file
// handles, so dropping a stream without closing it leaks no descriptor.
void InterchangeStreamDeleter::operator()(InterchangeStreamState* s) const noexcept { delete s; }

namespace {

Result<InterchangeStream, InterchangeError> open_stream(
    std::string_view path, InterchangeFormat format, std::optional<std::string> source_language,
    std::optional<std::string> target_language, ReadMode mode, bool strict) {
    // A NUL byte would cut the path short when it is passed on as a C string, and a different file
    // could be opened.
    if (path.find('\0') != std::string_view::npos) {
        return InterchangeError::io_error(
            IoError::described(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
    }
    const std::string p(path);
    InterchangeStream s(new InterchangeStreamState());
    s->path = p;
    s->format = format;
    s->mode = mode;
    s->strict = strict;
    if (source_language) s->req_source = normalize_language_tag(*source_language);
    if (target_language) s->req_target = normalize_language_tag(*target_language);
    s->collect_header = !(format == InterchangeFormat::Tmx && s->req_source && s->req_target);

    int fd = -1;
    do {
        fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InterchangeError::io_error(IoError::last_os_error());
    do {
        s->range_fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    } while (s->range_fd < 0 && errno == EINTR);
    if (s->range_fd < 0) {
        // The error is saved before the close, which may change errno. The first descriptor has
        // not been handed to the parser yet, so it must be closed by hand on this path.
        const IoError e = IoError::last_os_error();
        ::close(fd);
        return InterchangeError::io_error(e);
    }
    s->open = true;
    xml::Failure failure;
    if (!s->pull.open(fd, failure)) return from_failure(std::move(failure));
    s->pull.check_namespaces();

    if (s->collect_header) {
        s->header.extensions["input_format"] =
            format == InterchangeFormat::Tmx ? "tmx" : "xliff";
    }
    // Entered before any event is read, so the caller's languages are in place first and a source
    // language in the document can no longer replace them.
    if (s->req_source) set_document_source(s->header, *s->req_source);
    if (s->req_target) add_document_target(s->header, s->known_targets, *s->req_target);

    // Stops as soon as a unit has opened, by which time everything before it has been read. An
    // empty unit element opens and finishes within one step, so the loop must also watch for a
    // finished record and keep it for the first batch.
    while (!s->unit_open && !s->end_reached && !s->pending) {
        std::optional<InterchangeUnitRecord> rec;
        if (auto e = s->step(rec)) return std::move(*e);
        if (rec) s->pending = std::move(rec);
    }
    if (s->end_reached && !s->root_seen) {
        return InterchangeError::msg("XML document does not contain the expected root element");
    }
    s->shrink_buffers();
    return s;
}

}  // namespace

Result<InterchangeStream, InterchangeError> open_interchange_file(
    std::string_view path, InterchangeFormat format, std::optional<std::string> source_language,
    std::optional<std::string> target_language, ReadMode mode, bool strict) {
    auto opened = open_stream(path, format, std::move(source_language),
                              std::move(target_language), mode, strict);
    if (!opened) {
        InterchangeError e = std::move(opened).error();
        e.path = std::string(path);
        return e;
    }
    return opened;
}

namespace {

// Vectors with more room than this are not kept for reuse, so one large request does not hold
// memory for the rest of the stream.
constexpr std::size_t kKeptBatchRecords = 1024;

InterchangeBatch read_batch_records(InterchangeStreamState& s, std::size_t count) {
    InterchangeBatch batch;
    if (!s.open) {
        batch.done = true;
        return batch;
    }
    batch.records = std::move(s.spare_records);
    batch.records.clear();
    // The request is capped for the reservation only. A caller may ask for more records than that,
    // and the vector then grows as needed.
    batch.records.reserve(std::min(count, kMaxBatchRecords));
    std::uint64_t total = 0;
    while (batch.records.size() < count) {
        std::optional<InterchangeUnitRecord> rec;
        if (s.pending) {
            rec = std::move(s.pending);
            s.pending.reset();
        } else {
            while (!rec && !s.end_reached) {
                if (auto e = s.step(rec)) {
                    // Records read before the error stay in the batch, so a caller can still use
                    // them and receives the error alongside.
                    batch.error = std::move(e);
                    break;
                }
            }
            if (batch.error || !rec) break;
        }
        const std::uint64_t est = estimate_record_memory(*rec);
        // A record that would exceed the budget is put back for the next batch. The first record
        // is accepted whatever its size; otherwise a unit larger than the whole budget could never
        // be handed out.
        if (!batch.records.empty() && sat_add(total, est) > kBatchMemoryBudget) {
            s.pending = std::move(rec);
            break;
        }
        batch.records.push_back(std::move(*rec));
        total = sat_add(total, est);
        if (total > kBatchMemoryBudget - 1) break;
    }
    s.shrink_buffers();
    // True only after the end of input has been seen. If the count is reached exactly at the last
    // unit, this batch says false and the next one is empty and done, so callers must allow for an
    // empty final batch.
    batch.done = s.end_reached && !s.pending;
    return batch;
}

}  // namespace

InterchangeBatch read_interchange_batch(InterchangeStreamState& s, std::size_t count) {
    InterchangeBatch batch = read_batch_records(s, count);
    if (batch.error) batch.error->path = s.path;
    return batch;
}

void recycle_interchange_batch(InterchangeStreamState& s, InterchangeBatch&& batch) {
    // A batch of many records is not kept: a stream holds one batch at most.
    if (batch.records.capacity() > kKeptBatchRecords) return;
    // Destroys the records but keeps the vector's storage, which the next batch takes over. The
    // state holds no records in between.
    batch.records.clear();
    s.spare_records = std::move(batch.records);
}

InterchangeHeader close_interchange_stream(InterchangeStreamState& s) {
    // After this the stream counts as not open, so a later batch request returns an empty batch
    // that is done. The header is moved to the caller, and stream_header shows an empty one from
    // then on.
    s.close_handles();
    s.pending.reset();
    std::vector<InterchangeUnitRecord>().swap(s.spare_records);
    s.unit_open = false;
    s.unit = InterchangeStreamState::Builder();
    s.namespaces.clear();
    s.innermost_namespace.clear();
    s.fragment_open.clear();
    s.fragment_open_stale = true;
    s.registry = UnitIdRegistry(kRegistryEntryBudget, kRegistryByteBudget, kReaderRegistryResident);
    std::unordered_set<std::string>().swap(s.known_targets);
    s.scratch.clear();
    s.scratch.shrink_to_fit();
    InterchangeHeader h = std::move(s.header);
    s.header = InterchangeHeader{};
    return h;
}

// The reference shows the live header, which may still change while units are read, for example
// when a TMX variant brings in a new target language.
const InterchangeHeader& stream_header(const InterchangeStreamState& s) noexcept { return s.header; }

std::uint64_t stream_bytes_read(const InterchangeStreamState& s) noexcept {
    return s.pull.offset_after();
}

bool stream_sources_disagree(const InterchangeStreamState& s) noexcept { return s.source_conflict; }

bool stream_finished(const InterchangeStreamState& s) noexcept {
    return s.end_reached && !s.pending;
}

std::optional<std::string> stream_first_unit_extension(const InterchangeStreamState& s,
                                                       std::string_view key) {
    const StringPairs* ext = nullptr;
    // Works right after opening, when the first unit has usually only begun: its extensions are
    // filled at the start tag, before its texts are read. A finished record that is waiting comes
    // first. If neither exists, or the key is missing, there is no value.
    if (s.pending) {
        ext = &s.pending->extensions;
    } else if (s.unit_open) {
        ext = &s.unit.extensions;
    }
    if (ext == nullptr) return std::nullopt;
    for (const auto& [k, v] : *ext) {
        if (k == key) return v;
    }
    return std::nullopt;
}

}  // namespace movra
