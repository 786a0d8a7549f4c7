/*
 * Reads the PO details that interchange files carry in their markup: read_po_unit_markup takes one
 * unit's fragment from memory, and scan_xliff_header_properties reads a file up to its first unit.
 * Both drive an xml::PullReader event by event and hold at most one open Capture; collect adds
 * decoded text to it, and its end tag stores the result. In the unit reader, apply sorts captures
 * by normalized name, while notes and location groups are held back until the end of input as
 * fallbacks. The first error ends either reader and is returned in place of the data.
 */
#include "po/po_markup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/utf8.hpp"
#include "lib/xml_pull.hpp"
#include "lib/xml_text.hpp"
#include "po/po_entries.hpp"
#include "po/po_interchange.hpp"
#include "po/po_parser.hpp"
#include "po/po_text.hpp"
#include "po/po_units.hpp"
#include "po/po_writer.hpp"

namespace movra::po {

// Makes the spellings of a name compare equal: " X-PO-Flags " becomes x_po_flags, the form apply
// tests for. Only ASCII letters are lowered; adding 32 maps A (65) to a (97).
std::string normalize_property_name(std::string_view text) {
    std::string out(trim(text));
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        } else if (c == '-' || c == ' ') {
            c = '_';
        }
    }
    return out;
}

namespace {

using xml::Event;
using xml::EventKind;

// The I/O test comes first, as only such a failure has its os_errno turned into an error; a limit
// keeps its message as a plain one, and what is left counts as an XML error.
InterchangeError from_failure(xml::Failure&& f) {
    if (f.is_io()) return InterchangeError::io_error(IoError::from_errno(f.os_errno));
    if (f.limit) return InterchangeError::msg(std::move(f.message));
    return InterchangeError::xml(std::move(f.message));
}

// The wording of the two readers' decoding messages.
struct Wording {
    std::string_view text;   // "cannot decode ... text: "
    std::string_view cdata;  // "cannot decode ... CDATA: "
};
constexpr Wording kHeaderWording{"cannot decode XLIFF header text: ",
                                 "cannot decode XLIFF header CDATA: "};
constexpr Wording kUnitWording{"cannot decode interchange text: ",
                               "cannot decode interchange CDATA: "};

std::optional<InterchangeError> resolve_xml_reference(std::string_view raw,
                                                      const xml::Decoder& decoder,
                                                      std::string& out) {
    std::string name;
    std::string error;
    if (!decoder.decode_append(raw, name, error)) {
        if (!raw.empty() && raw[0] == '#') {
            return InterchangeError::msg("invalid XML character reference: " + error);
        }
        return InterchangeError::msg("cannot decode XML entity: " + error);
    }
    if (!name.empty() && name[0] == '#') {
        std::uint32_t cp = 0;
        std::size_t i = 1;
        unsigned base = 10;
        if (name.size() >= 2 && name[1] == 'x') {
            base = 16;
            i = 2;
        }
        // Refuses &#; and &#x; which have no digits.
        bool ok = i < name.size();
        for (; ok && i < name.size(); ++i) {
            const char c = name[i];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (base == 16 && c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (base == 16 && c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else {
                ok = false;
                break;
            }
            // For #x41 the sum goes 4, then 4 * 16 + 1 = 65, the letter A. The range test after
            // each digit also prevents overflow: the largest sum, 0x10FFFF * 16 + 15, still fits
            // in 32 bits.
            cp = cp * base + d;
            if (cp > 0x10FFFF) ok = false;
        }
        if (!ok) return InterchangeError::msg("invalid XML character reference: &" + name + ";");
        // A number in range can still name a character XML does not permit, such as &#0;, so this
        // is a separate check.
        if (!is_xml_char(cp)) {
            return InterchangeError::msg("invalid XML character reference: " +
                                         code_point_label(cp) +
                                         " is not permitted in XML 1.0");
        }
        append_utf8(out, cp);
        return std::nullopt;
    }
    // Only the five entities predefined by XML are known; one declared in a document type is
    // refused as unresolved.
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else return InterchangeError::msg("unresolved XML entity reference: &" + name + ";");
    return std::nullopt;
}

// Character data of one text, CDATA or reference event, line ends as XML reads them.
std::optional<InterchangeError> piece_text(const Event& ev, const xml::Decoder& decoder,
                                           const Wording& wording, std::string& out) {
    // References return before the line-end step, so a carriage return written as &#13; survives,
    // while a literal one below becomes a line feed.
    if (ev.kind == EventKind::EntityRef) return resolve_xml_reference(ev.raw, decoder, out);
    std::string decoded;
    std::string error;
    if (!decoder.decode_append(ev.raw, decoded, error)) {
        return InterchangeError::msg(
            std::string(ev.kind == EventKind::CData ? wording.cdata : wording.text) + error);
    }
    std::size_t from = 0;
    // A carriage return and a line feed right after it count as one line end: "a\r\nb\rc" becomes
    // "a\nb\nc".
    for (std::size_t cr = decoded.find('\r'); cr != std::string::npos;
         cr = decoded.find('\r', from)) {
        out.append(decoded, from, cr - from);
        out += '\n';
        from = cr + 1;
        if (from < decoded.size() && decoded[from] == '\n') ++from;
    }
    out.append(decoded, from, std::string::npos);
    return std::nullopt;
}

bool is_piece(EventKind k) noexcept {
    return k == EventKind::Text || k == EventKind::CData || k == EventKind::EntityRef;
}

enum class CaptureKind : std::uint8_t { Context, Note, Property };

// Holds one element whose text is being gathered. The readers keep one at a time, so elements
// inside it start no capture of their own and their text joins this one.
struct Capture {
    CaptureKind kind;
    std::optional<std::string> name;  // the naming attribute
    std::string element;              // local name of the element
    std::string text;
};

Result<std::optional<std::string>, InterchangeError> attribute(std::string_view raw,
                                                               std::string_view name,
                                                               const xml::Decoder& decoder) {
    return xml_attribute_value(raw, name, decoder);
}

// Appends the captured text of one piece, checked against XML 1.0.
std::optional<InterchangeError> collect(Capture& c, const Event& ev,
                                        const xml::Decoder& decoder, const Wording& wording) {
    std::string piece;
    if (auto e = piece_text(ev, decoder, wording, piece)) return e;
    if (auto e = check_xml_text(piece, "interchange PO field")) return e;
    c.text += piece;
    return std::nullopt;
}

// Text outside a capture is decoded and dropped, so that bad encoding or an unknown entity there
// still makes the read fail.
std::optional<InterchangeError> skip_piece(const Event& ev, const xml::Decoder& decoder,
                                           const Wording& wording) {
    std::string piece;
    return piece_text(ev, decoder, wording, piece);
}

// Comments of one unit from its notes; properties and contexts, when they carry
// any, stand for the notes (a TMX unit writes its comments as both).
struct NoteComments {
    std::vector<std::string> translator;
    std::vector<std::string> extracted;
};

// Fields with one value keep the last one seen, lists grow with each capture, and an unknown name
// is ignored. Notes go to their own lists and not to m, so the reader can decide at the end
// whether they are needed.
void apply(PoUnitMarkup& m, NoteComments& notes, Capture&& c) {
    const std::string key = normalize_property_name(c.name ? *c.name : std::string());
    if (c.kind == CaptureKind::Note) {
        (key == "po_translator" ? notes.translator : notes.extracted).push_back(std::move(c.text));
        return;
    }
    if (key == "x_po_msgid") {
        m.msgid = std::move(c.text);
    } else if (key == "x_po_msgctxt" || key == "x_context") {
        m.msgctxt = std::move(c.text);
    } else if (key == "x_po_msgid_plural") {
        m.msgid_plural = std::move(c.text);
    } else if (key == "x_po_entry_index") {
        m.entry_index = std::move(c.text);
    } else if (key == "x_po_metadata_json") {
        m.metadata_json = std::move(c.text);
    } else if (key == "x_movra_unit_id") {
        m.unit_id = std::move(c.text);
    } else if (key == "x_po_plural_index") {
        // Cleared first, so a later value that does not parse leaves no index instead of the
        // earlier one.
        m.plural_index.reset();
        std::string_view t = c.text;
        if (!t.empty() && t.front() == '+') t.remove_prefix(1);
        if (!t.empty()) {
            std::uint64_t v = 0;
            bool ok = true;
            for (char ch : t) {
                // +3 gives 3, and 4294967296 is refused. The limit is tested after each digit, so
                // v stays far below what 64 bits hold.
                if (ch < '0' || ch > '9' || (v = v * 10 + static_cast<unsigned>(ch - '0')) >
                                                0xFFFFFFFFull) {
                    ok = false;
                    break;
                }
            }
            if (ok) m.plural_index = static_cast<std::uint32_t>(v);
        }
    } else if (key == "x_po_flags") {
        std::size_t from = 0;
        const std::string_view t = c.text;
        for (;;) {
            // Splits at commas and drops empty pieces: "fuzzy,, c-format" adds two flags. The loop
            // leaves after the piece that has no comma behind it.
            const std::size_t comma = t.find(',', from);
            const std::string_view piece = trim(
                t.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                               : comma - from));
            if (!piece.empty()) m.flags.emplace_back(piece);
            if (comma == std::string_view::npos) break;
            from = comma + 1;
        }
    } else if (key == "x_po_references") {
        for (auto& reference : po_reference_items(c.text)) m.references.push_back(std::move(reference));
    } else if (key == "x_po_previous") {
        for (std::string_view line : split_po_lines(c.text)) m.previous.emplace_back(line);
    } else if (key == "x_po_translator_comment" || key == "x_po_trancomment") {
        m.translator_comments.push_back(std::move(c.text));
    } else if (key == "x_po_extracted_comment" || key == "x_po_autocomment") {
        m.extracted_comments.push_back(std::move(c.text));
    }
}

}  // namespace

Result<PoUnitMarkup, InterchangeError> read_po_unit_markup(std::string_view fragment) {
    PoUnitMarkup m;
    NoteComments notes;
    xml::PullReader pull;
    xml::Failure failure;
    if (!pull.open_memory(fragment, failure)) return from_failure(std::move(failure));
    std::optional<Capture> capture;
    // The unit's location groups (its children of purpose "location"): the
    // references when no x-po-references context gives them.
    // Depths count from 1: 0 is none.
    std::size_t depth = 0, unit_depth = 0, location_depth = 0;
    std::optional<std::string> location_file, location_line;
    std::string locations;
    bool any_location = false;
    Event ev;
    for (;;) {
        if (!pull.next(ev, failure)) return from_failure(std::move(failure));
        if (ev.kind == EventKind::Eof) {
            // Notes are used only when no property or context gave a comment of either kind; using
            // both would list the comments twice where a unit carries them in both forms.
            if (m.translator_comments.empty() && m.extracted_comments.empty()) {
                m.translator_comments = std::move(notes.translator);
                m.extracted_comments = std::move(notes.extracted);
            }
            if (m.references.empty() && any_location) m.references = po_reference_items(locations);
            return m;
        }
        const xml::Decoder& decoder = pull.decoder();
        if (ev.kind == EventKind::Start || ev.kind == EventKind::Empty) {
            const std::string_view lname = xml::local_name(ev.name);
            // Only a Start event raises depth, as an Empty one has no End event to lower it again.
            if (ev.kind == EventKind::Start) ++depth;
            if (lname == "unit" || lname == "segment" || lname == "trans-unit") {
                // A failed result is an attribute that could not be read; a good result without a
                // value means the attribute is absent, which is no error.
                auto restype = attribute(ev.raw, "restype", decoder);
                if (!restype) return std::move(restype).error();
                m.is_header = *restype && **restype == "x-gettext-domain-header";
                // The first of these elements to open fixes the depth; a segment nested in a unit
                // does not move it.
                if (ev.kind == EventKind::Start && unit_depth == 0) unit_depth = depth;
            }
            if (capture) continue;
            // Only a direct child of the unit counts: with the unit at depth 1, the group is at 2
            // and its contexts at 3. The last file and line are cleared so that they cannot leak
            // into this group.
            if (lname == "context-group" && ev.kind == EventKind::Start && unit_depth != 0 &&
                depth == unit_depth + 1) {
                auto purpose = attribute(ev.raw, "purpose", decoder);
                if (!purpose) return std::move(purpose).error();
                if (*purpose && **purpose == "location") {
                    location_depth = depth;
                    location_file.reset();
                    location_line.reset();
                }
                continue;
            }
            std::optional<CaptureKind> kind;
            std::optional<std::string> name;
            if (lname == "note") {
                auto from = attribute(ev.raw, "from", decoder);
                if (!from) return std::move(from).error();
                kind = CaptureKind::Note;
                name = std::move(*from);
            } else if (lname == "prop") {
                auto type = attribute(ev.raw, "type", decoder);
                if (!type) return std::move(type).error();
                // type is asked for first and prop-type only when it is absent; the header reader
                // below prefers prop-type.
                if (!*type) {
                    type = attribute(ev.raw, "prop-type", decoder);
                    if (!type) return std::move(type).error();
                }
                kind = CaptureKind::Property;
                name = std::move(*type);
            } else if (lname == "context") {
                auto type = attribute(ev.raw, "context-type", decoder);
                if (!type) return std::move(type).error();
                kind = CaptureKind::Context;
                name = std::move(*type);
            }
            if (!kind) continue;
            Capture c{*kind, std::move(name), std::string(lname), std::string()};
            // An Empty element has no text or End event to wait for, so it is applied at once with
            // empty text.
            if (ev.kind == EventKind::Empty) {
                apply(m, notes, std::move(c));
            } else {
                capture.emplace(std::move(c));
            }
            continue;
        }
        if (is_piece(ev.kind)) {
            if (capture) {
                if (auto e = collect(*capture, ev, decoder, kUnitWording)) return std::move(*e);
            } else if (auto e = skip_piece(ev, decoder, kUnitWording)) {
                return std::move(*e);
            }
            continue;
        }
        if (ev.kind != EventKind::End) continue;
        if (capture && xml::local_name(ev.name) == capture->element) {
            // depth is lowered only at the bottom of the loop, so here it is still the depth of
            // the closing element. A named context that closes directly inside a location group is
            // kept from apply: the first sourcefile and linenumber are stored and other names are
            // dropped.
            if (location_depth != 0 && depth == location_depth + 1 &&
                capture->kind == CaptureKind::Context && capture->name) {
                if (*capture->name == "sourcefile" && !location_file) {
                    location_file = std::move(capture->text);
                } else if (*capture->name == "linenumber" && !location_line) {
                    location_line = std::move(capture->text);
                }
            } else {
                apply(m, notes, std::move(*capture));
            }
            capture.reset();
        } else if (location_depth != 0 && depth == location_depth) {
            // Two groups, one with a.c and 12 and one with b.c alone, give "a.c:12, b.c". A group
            // without a file name adds nothing, even when it has a line number.
            if (location_file && !location_file->empty()) {
                if (any_location) locations += ", ";
                any_location = true;
                locations += *location_file;
                if (location_line && !location_line->empty()) {
                    locations += ':';
                    locations += *location_line;
                }
            }
            location_depth = 0;
        }
        if (depth) --depth;
    }
}

// Returns at the start tag of the first unit, so errors after it go unseen here. An error before
// it discards the properties already gathered.
Result<XliffHeaderProperties, InterchangeError> scan_xliff_header_properties(
    const std::string& path) {
    XliffHeaderProperties props;
    int fd;
    // open can be interrupted by a signal before it does anything; only that case is tried again.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InterchangeError::io_error(IoError::last_os_error());
    xml::PullReader pull;  // owns the descriptor from here on
    xml::Failure failure;
    if (!pull.open(fd, failure)) return from_failure(std::move(failure));
    std::optional<Capture> capture;
    Event ev;
    for (;;) {
        if (!pull.next(ev, failure)) return from_failure(std::move(failure));
        if (ev.kind == EventKind::Eof) return props;
        const xml::Decoder& decoder = pull.decoder();
        if (ev.kind == EventKind::Start) {
            const std::string_view lname = xml::local_name(ev.name);
            if (lname == "trans-unit" || lname == "segment" || lname == "unit") return props;
            if (lname != "prop" || capture) continue;
            auto prop_type = attribute(ev.raw, "prop-type", decoder);
            if (!prop_type) return std::move(prop_type).error();
            auto type = attribute(ev.raw, "type", decoder);
            if (!type) return std::move(type).error();
            // With neither attribute the name is empty, and the text is stored under an empty key.
            std::optional<std::string> name = *prop_type ? std::move(*prop_type) : std::move(*type);
            capture.emplace(Capture{CaptureKind::Property, std::move(name), std::string(lname),
                                    std::string()});
            continue;
        }
        if (is_piece(ev.kind)) {
            if (capture) {
                if (auto e = collect(*capture, ev, decoder, kHeaderWording)) return std::move(*e);
            } else if (auto e = skip_piece(ev, decoder, kHeaderWording)) {
                return std::move(*e);
            }
            continue;
        }
        if (ev.kind == EventKind::End && capture &&
            xml::local_name(ev.name) == capture->element) {
            // A name that comes twice keeps its last text, and names that differ only in ASCII
            // case or in hyphens, spaces and underscores count as the same.
            props.insert_or_assign(normalize_property_name(capture->name ? *capture->name : ""),
                                   std::move(capture->text));
            capture.reset();
        }
    }
}

}  // namespace movra::po
