/*
 * Turns parsed PO entries and headers into TMX and XLIFF elements on an XmlWriter. The check
 * functions look for characters XML 1.0 forbids and return a labelled error; the writers do not
 * call them, so a caller has to run them beforehand. A header writer leaves its body element open,
 * and the unit writers then add one tu or trans-unit per plural form. Both unit writers take their
 * form list from po_form_indexes and their texts from po_form_texts, so the two formats agree on
 * which forms exist and which are translated. A failed write ends the writer at once, leaving the
 * elements it had started open.
 */
#include "po/po_interchange.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "lib/xml_text.hpp"
#include "po/po_text.hpp"

namespace movra::po {

// ---- small routines --------------------------------------------------------

namespace {

// Copies unescaped stretches whole: run is the start of the stretch not yet copied, and it is
// flushed when a byte needing an escape turns up. For a"b the first flush copies a, the quote is
// written as \", and the last append copies b. Bytes from 0x80 up pass through unchanged, so UTF-8
// text stays UTF-8.
void append_json_string(std::string& out, std::string_view text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(run, i - run));
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.substr(run));
    out += '"';
}

// Gives -1 for a character that is not a hex digit; decode_unit_id_marker relies on that being
// negative.
int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

constexpr std::string_view kMarkerPrefix = "movra-unit-id-v1:";

}  // namespace

// Removes repeated names: a name keeps the place of its first appearance and takes the value of
// its last. For example a=1, b=2, a=3 gives a=3, b=2. Each field is searched for among those
// already kept, which is quadratic but keeps the order without an index.
StringPairs fields_in_order(StringPairs fields) {
    StringPairs out;
    out.reserve(fields.size());
    for (auto& field : fields) {
        auto same = std::find_if(out.begin(), out.end(),
                                 [&](const auto& kept) { return kept.first == field.first; });
        if (same == out.end()) {
            out.push_back(std::move(field));
        } else {
            same->second = std::move(field.second);
        }
    }
    return out;
}

// Goes through fields_in_order first, so that no name occurs twice in the JSON object. No fields
// at all gives {}.
std::string encode_po_metadata_json(const StringPairs& fields) {
    std::string out = "{";
    bool first = true;
    for (const auto& [name, value] : fields_in_order(fields)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, name);
        out += ':';
        append_json_string(out, value);
    }
    out += '}';
    return out;
}

// Reads the hex digits after the prefix as the bytes of an id, so 6162 gives "ab". Anything
// malformed returns nullopt instead of an error, and entry_notes then treats the text as an
// ordinary comment.
std::optional<std::string> decode_unit_id_marker(std::string_view text) {
    // The <= also turns away a bare prefix, so a decoded id is never empty.
    if (text.size() <= kMarkerPrefix.size() || !text.starts_with(kMarkerPrefix)) {
        return std::nullopt;
    }
    const std::string_view digits = text.substr(kMarkerPrefix.size());
    if (digits.size() % 2 != 0) return std::nullopt;
    std::string id;
    id.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int hi = hex_digit(digits[i]);
        const int lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        id += static_cast<char>(hi * 16 + lo);
    }
    // The hex can spell any bytes, but the id is later written into XML, so it has to be valid
    // UTF-8 and made of characters XML accepts.
    if (utf8_error_detail(id) || !is_xml_text(id)) return std::nullopt;
    return id;
}

// Pairs are path and line; an empty line leaves out the colon. So ("a.c", "12") and ("b.c", "")
// give "a.c:12, b.c", the form po_location_items takes apart.
std::string format_po_references(const std::vector<std::pair<std::string, std::string>>& refs) {
    std::string out;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        // ", " between references: a comma that ends a path stays the path's.
        if (i) out += ", ";
        out += refs[i].first;
        if (!refs[i].second.empty()) {
            out += ':';
            out += refs[i].second;
        }
    }
    return out;
}

// Splits the text written by format_po_references back into path and line pairs. An empty item,
// whether from empty text, a doubled separator or one at the end, makes the whole result nullopt;
// the XLIFF writer then stores the references as one string instead.
std::optional<std::vector<std::pair<std::string, std::string>>> po_location_items(
    std::string_view text) {
    std::vector<std::pair<std::string, std::string>> items;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(", ", from);
        const std::string_view item =
            text.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
        if (item.empty()) return std::nullopt;
        // The last colon is the one that counts, so a path may contain others: "C:/a.c:7" gives
        // "C:/a.c" and "7". Without text before the colon, or with anything but digits after it,
        // the item is kept whole as a path with an empty line.
        const std::size_t colon = item.rfind(':');
        const bool numbered =
            colon != std::string_view::npos && colon > 0 && colon + 1 < item.size() &&
            std::all_of(item.begin() + static_cast<std::ptrdiff_t>(colon) + 1, item.end(),
                        [](char c) { return c >= '0' && c <= '9'; });
        if (numbered) {
            items.emplace_back(std::string(item.substr(0, colon)), std::string(item.substr(colon + 1)));
        } else {
            items.emplace_back(std::string(item), std::string());
        }
        if (comma == std::string_view::npos) return items;
        from = comma + 2;
    }
}

// For unit "po-3" and n = 1 this is "po-reference-po-3-1". The unit id is part of the name because
// the numbering starts again for each unit.
std::string po_location_group_name(std::string_view unit_id, std::size_t n) {
    std::string name = "po-reference-";
    name += unit_id;
    name += '-';
    name += std::to_string(n);
    return name;
}

// Writes one context-group per reference, numbered from 1. A reference without a line gets no
// linenumber context.
std::optional<IoError> write_po_location_groups(
    XmlWriter& xml, std::string_view unit_id,
    const std::vector<std::pair<std::string, std::string>>& items) {
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string name = po_location_group_name(unit_id, i + 1);
        if (auto e = xml.start("context-group", {{"name", name}, {"purpose", "location"}})) return e;
        if (auto e = write_context(xml, "sourcefile", items[i].first)) return e;
        if (!items[i].second.empty()) {
            if (auto e = write_context(xml, "linenumber", items[i].second)) return e;
        }
        if (auto e = xml.end("context-group")) return e;
    }
    return std::nullopt;
}

// Lists the forms to write for an entry. Form 0 is in every result, even when the entry has no
// translation for it, because it carries the msgid as its source and the unit writers attach the
// notes to it. A plural entry with translations for 1 and 2 only gives 0, 1, 2, hence the extra
// place reserved.
std::vector<std::uint32_t> po_form_indexes(const PoParsedEntry& entry) {
    std::vector<std::uint32_t> forms;
    if (entry.msgid_plural.empty()) {
        forms.push_back(0);
        return forms;
    }
    forms.reserve(entry.msgstr_plural.size() + 1);
    if (!entry.msgstr_plural.contains(0)) forms.push_back(0);
    for (const auto& [m, text] : entry.msgstr_plural) forms.push_back(m);
    return forms;
}

// Picks the texts of one form as views into the entry, so the entry must outlive the result. Form
// 0 has msgid as its source and the others msgid_plural. An empty or absent translation counts as
// untranslated: no target is set and the source stays the msgid text. In TargetAsSource mode a
// translation replaces the source and target stays unset.
PoFormTexts po_form_texts(const PoParsedEntry& entry, std::uint32_t form, NativePoMode mode) {
    const bool plural = !entry.msgid_plural.empty();
    std::string_view source = form == 0 ? std::string_view(entry.msgid)
                                        : std::string_view(entry.msgid_plural);
    std::string_view translation;
    if (plural) {
        auto found = entry.msgstr_plural.find(form);
        if (found != entry.msgstr_plural.end()) translation = found->second;
    } else {
        translation = entry.msgstr;
    }
    PoFormTexts texts{source, std::nullopt};
    if (translation.empty()) return texts;
    if (mode == NativePoMode::Gettext) texts.target = translation;
    if (mode == NativePoMode::TargetAsSource) texts.source = translation;
    return texts;
}

// ---- XML 1.0 checks ------------------------------------------------------------

std::optional<InterchangeError> check_xml_text(std::string_view text, std::string_view label) {
    // Decodes each character from its lead byte, without testing that the encoding is valid, so
    // the text should already be UTF-8. For the bytes C3 A9, the lead gives 3 and the next byte
    // 0x29, making (3 << 6) | 0x29 = 0xE9.
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // Shortcut for ASCII from 0x20 up, which XML 1.0 permits throughout; only control
        // characters and multibyte sequences need decoding.
        if (b >= 0x20 && b < 0x80) {
            ++i;
            continue;
        }
        std::uint32_t cp;
        std::size_t len;
        if (b < 0x80) {
            cp = b, len = 1;
        } else if (b < 0xE0) {
            cp = b & 0x1F, len = 2;
        } else if (b < 0xF0) {
            cp = b & 0x0F, len = 3;
        } else {
            cp = b & 0x07, len = 4;
        }
        // The second bound keeps a sequence cut off at the end of the text from being read past
        // it.
        for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
            cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        if (!is_xml_char(cp)) {
            std::string m(label);
            m += " contains ";
            m += code_point_label(cp);
            m += ", which is not permitted in XML 1.0";
            return InterchangeError::msg(std::move(m));
        }
        i += len;
    }
    return std::nullopt;
}

namespace {

// Returns the first error in a fixed order: the message texts, then the plural forms, the comment
// lists and the references. The label names the field, with the form number for a plural, as in
// "PO msgstr[2]".
std::optional<InterchangeError> check_entry_fields_xml(const PoParsedEntry& e) {
    if (auto err = check_xml_text(e.msgid, "PO msgid")) return err;
    if (auto err = check_xml_text(e.msgid_plural, "PO msgid_plural")) return err;
    if (auto err = check_xml_text(e.msgstr, "PO msgstr")) return err;
    if (e.msgctxt) {
        if (auto err = check_xml_text(*e.msgctxt, "PO msgctxt")) return err;
    }
    for (const auto& [m, text] : e.msgstr_plural) {
        if (auto err = check_xml_text(text, "PO msgstr[" + std::to_string(m) + "]")) return err;
    }
    const std::pair<const std::vector<std::string>*, const char*> lists[] = {
        {&e.flags, "PO flag"},
        {&e.extracted_comments, "PO extracted comment"},
        {&e.translator_comments, "PO translator comment"},
        {&e.previous, "PO previous-entry comment"},
    };
    for (const auto& [list, label] : lists) {
        for (const std::string& text : *list) {
            if (auto err = check_xml_text(text, label)) return err;
        }
    }
    for (const auto& [path, line] : e.references) {
        if (auto err = check_xml_text(path, "PO reference path")) return err;
        if (auto err = check_xml_text(line, "PO reference line")) return err;
    }
    return std::nullopt;
}

// The entry an error is in, by its msgid (at most 80 characters of it, characters
// below U+0020 as U+XXXX).
std::string entry_named(const PoParsedEntry& e) {
    std::string out = " in the PO entry with msgid \"";
    std::size_t shown = 0;
    std::size_t i = 0;
    // i counts bytes while shown counts characters; the inner loop moves i over continuation bytes
    // without raising shown, so the limit of 80 applies to characters.
    for (; i < e.msgid.size() && shown < 80; ++i, ++shown) {
        const auto c = static_cast<unsigned char>(e.msgid[i]);
        // U+007F is spelled out as well, since it is also invisible in a message.
        if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            out += "U+00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        } else {
            out += static_cast<char>(c);
            // Bytes of the form 10xxxxxx belong to the character just started. Copying them with
            // their lead byte means the cut never falls inside a character.
            while (i + 1 < e.msgid.size() && (static_cast<unsigned char>(e.msgid[i + 1]) & 0xC0) == 0x80) {
                out += e.msgid[++i];
            }
        }
    }
    // The dots appear only if some of the msgid was left out.
    out += i < e.msgid.size() ? "...\"" : "\"";
    return out;
}

}  // namespace

// Adds the entry's msgid to the message, since the field label alone does not tell which entry of
// the catalogue is at fault.
std::optional<InterchangeError> check_po_entry_xml(const PoParsedEntry& e) {
    auto err = check_entry_fields_xml(e);
    if (err) err->message += entry_named(e);
    return err;
}

// Covers the keys and values that go into the metadata JSON, the four comment lists and the
// obsolete entries. The four lists share one label, so the message does not tell them apart.
std::optional<InterchangeError> check_po_header_xml(const PoHeader& header) {
    for (const auto& [key, value] : header.fields) {
        if (auto e = check_xml_text(key, "PO metadata key")) return e;
        if (auto e = check_xml_text(value, "PO metadata value")) return e;
    }
    for (const auto* list : {&header.translator_comments, &header.extracted_comments,
                             &header.flags, &header.previous}) {
        for (const std::string& line : *list) {
            if (auto e = check_xml_text(line, "PO header comment")) return e;
        }
    }
    return check_xml_text(header.obsolete_entries, "PO obsolete entries");
}

// True as soon as one form has a target. In TargetAsSource mode it is always false, because
// po_form_texts sets targets in Gettext mode only.
bool po_entry_has_target(const PoParsedEntry& entry, NativePoMode mode) {
    for (std::uint32_t form : po_form_indexes(entry)) {
        if (po_form_texts(entry, form, mode).target) return true;
    }
    return false;
}

// Copies the values as they are and fills in no defaults: a missing source locale stays missing
// here, and source_language supplies "und" when the writers need a tag.
InterchangeHeader po_interchange_header(const PoDocumentMetadata& m) {
    InterchangeHeader h;
    h.source_locale = m.source_locale;
    h.target_locale = m.target_locale;
    h.target_locales = m.target_locales;
    h.format_version = m.format_version;
    h.export_origin = m.export_origin;
    h.export_timestamp = m.export_timestamp;
    h.source_language = m.source_language;
    h.target_language = m.target_language;
    h.target_languages = m.target_languages;
    for (const auto& [k, v] : m.extensions) h.extensions[k] = v;
    return h;
}

// ---- writers -----------------------------------------------------------------

namespace {

// "und" is the standard tag for an undetermined language. The view may point into doc, so doc must
// outlive it.
std::string_view source_language(const InterchangeHeader& doc) noexcept {
    return doc.source_locale ? std::string_view(*doc.source_locale) : std::string_view("und");
}

// The writers stop at the first failed write.
#define MOVRA_TRY(expr)                              \
    do {                                             \
        if (auto e_ = (expr)) return std::move(*e_); \
    } while (0)

// The item function decides the element: write_prop for TMX, write_prop_group_item for XLIFF. Each
// list becomes one item with its lines joined by newlines, and an empty list writes nothing.
std::optional<IoError> write_header_items(
    XmlWriter& xml, const PoHeader& header,
    std::optional<IoError> (*item)(XmlWriter&, std::string_view, std::string_view)) {
    const std::pair<std::string_view, const std::vector<std::string>*> lists[] = {
        {"x-po-header-translator-comments", &header.translator_comments},
        {"x-po-header-extracted-comments", &header.extracted_comments},
        {"x-po-header-flags", &header.flags},
        {"x-po-header-previous", &header.previous},
    };
    for (const auto& [type, items] : lists) {
        if (!items->empty()) MOVRA_TRY(item(xml, type, join(*items, "\n")));
    }
    if (!header.obsolete_entries.empty()) {
        MOVRA_TRY(item(xml, "x-po-obsolete-entries", header.obsolete_entries));
    }
    return std::nullopt;
}

// The pointers refer to strings inside the entry, so the entry must outlive the notes and its
// comment list must not change meanwhile.
struct EntryNotes {
    std::optional<std::string> unit_id;
    std::vector<const std::string*> extracted;  // the comments that are not markers
};

// Separates unit id markers from comments meant for people. The first valid marker supplies the
// id; later ones are dropped and do not show up as comments either. A marker that fails to decode
// stays an ordinary comment.
EntryNotes entry_notes(const PoParsedEntry& e) {
    EntryNotes notes;
    notes.extracted.reserve(e.extracted_comments.size());
    for (const std::string& c : e.extracted_comments) {
        if (auto id = decode_unit_id_marker(c)) {
            if (!notes.unit_id) notes.unit_id = std::move(id);
            continue;
        }
        notes.extracted.push_back(&c);
    }
    return notes;
}

// Entry 3 gives "po-3", or "po-3[1]" for form 1 of a plural. The form number keeps ids distinct
// within a plural entry.
std::string form_id(std::uint64_t entry_index, bool plural, std::uint32_t form) {
    std::string id = "po-" + std::to_string(entry_index);
    if (plural) {
        id += '[';
        id += std::to_string(form);
        id += ']';
    }
    return id;
}

}  // namespace

// Returns with tmx and body still open: the caller adds the units and closes both. The metadata
// fields go in as a single JSON property, ahead of the comment lists.
std::optional<IoError> write_po_tmx_header(XmlWriter& xml, const PoHeader& header,
                                           const InterchangeHeader& doc) {
    const std::string_view lang = source_language(doc);
    MOVRA_TRY(xml.start("tmx", {{"version", "1.4"}}));
    MOVRA_TRY(xml.start("header", {{"creationtool", "movra"},
                                   {"creationtoolversion", "0.5.3"},
                                   {"segtype", "sentence"},
                                   {"o-tmf", "movra-gettext"},
                                   {"adminlang", lang},
                                   {"srclang", lang},
                                   {"datatype", "text"}}));
    if (!header.fields.empty()) {
        MOVRA_TRY(write_prop(xml, "x-po-metadata-json", encode_po_metadata_json(header.fields)));
    }
    MOVRA_TRY(write_header_items(xml, header, write_prop));
    MOVRA_TRY(xml.end("header"));
    return xml.start("body");
}

// Writes the comment lists and obsolete entries but not the metadata fields, and expects an open
// prop-group around it.
std::optional<IoError> write_po_header_props(XmlWriter& xml, const PoHeader& header) {
    return write_header_items(xml, header, write_prop_group_item);
}

// Returns with xliff, file and body open for the caller to fill and close.
std::optional<IoError> write_po_xliff_header(XmlWriter& xml, std::string_view original,
                                             const PoHeader& header,
                                             const InterchangeHeader& doc) {
    MOVRA_TRY(xml.start("xliff", {{"xmlns", "urn:oasis:names:tc:xliff:document:1.2"},
                                  {"version", "1.2"}}));
    // Language tags as XLIFF spells them (ar-DZ for ar_DZ); the header keeps its own.
    const std::string lang = normalize_language_tag(source_language(doc));
    // Without a target locale the target-language attribute is left out rather than written empty.
    if (doc.target_locale) {
        MOVRA_TRY(xml.start("file", {{"original", original},
                                     {"datatype", "po"},
                                     {"source-language", lang},
                                     {"target-language", normalize_language_tag(*doc.target_locale)}}));
    } else {
        MOVRA_TRY(xml.start("file", {{"original", original},
                                     {"datatype", "po"},
                                     {"source-language", lang}}));
    }
    MOVRA_TRY(xml.start("header"));
    // Tests everything the group can hold, so that an empty prop-group is never written. A new
    // header field written below has to be added here too, or it is lost when it is the only one
    // set.
    const bool any = !header.fields.empty() || !header.translator_comments.empty() ||
                     !header.extracted_comments.empty() || !header.flags.empty() ||
                     !header.previous.empty() || !header.obsolete_entries.empty();
    if (any) {
        MOVRA_TRY(xml.start("prop-group", {{"name", "movra-gettext-header"}}));
        if (!header.fields.empty()) {
            MOVRA_TRY(write_prop_group_item(xml, "x-po-metadata-json",
                                            encode_po_metadata_json(header.fields)));
        }
        MOVRA_TRY(write_po_header_props(xml, header));
        MOVRA_TRY(xml.end("prop-group"));
    }
    MOVRA_TRY(xml.end("header"));
    return xml.start("body");
}

// Writes one tu per form and returns how many, so a plural entry 3 with forms 0 and 1 produces
// po-3[0] and po-3[1] and returns 2. The entry's own properties are repeated in each tu, which
// lets each one be read by itself.
Result<std::uint64_t, IoError> write_po_tmx_unit(XmlWriter& xml, const PoParsedEntry& e,
                                                 std::uint64_t entry_index,
                                                 const InterchangeHeader& doc, NativePoMode mode) {
    const bool plural = !e.msgid_plural.empty();
    const EntryNotes notes = entry_notes(e);
    // These strings are the same for every form, so they are built once before the loop.
    const std::string entry_number = std::to_string(entry_index);
    const std::string flags = join(e.flags, ", ");
    const std::string references = format_po_references(e.references);
    const std::string_view lang = source_language(doc);
    const std::vector<std::uint32_t> forms = po_form_indexes(e);
    for (std::uint32_t n : forms) {
        const std::string id = form_id(entry_index, plural, n);
        MOVRA_TRY(xml.start("tu", {{"tuid", id}}));
        if (notes.unit_id) MOVRA_TRY(write_prop(xml, "x-movra-unit-id", *notes.unit_id));
        MOVRA_TRY(write_prop(xml, "x-po-msgid", e.msgid));
        if (e.msgctxt) MOVRA_TRY(write_prop(xml, "x-po-msgctxt", *e.msgctxt));
        if (plural) {
            // The forms are separate tus here, with no element around them; the shared entry index
            // and the form's own number are what tie them together.
            MOVRA_TRY(write_prop(xml, "x-po-msgid-plural", e.msgid_plural));
            MOVRA_TRY(write_prop(xml, "x-po-plural-index", std::to_string(n)));
            MOVRA_TRY(write_prop(xml, "x-po-entry-index", entry_number));
        }
        if (!e.flags.empty()) MOVRA_TRY(write_prop(xml, "x-po-flags", flags));
        if (!e.references.empty()) MOVRA_TRY(write_prop(xml, "x-po-references", references));
        for (const std::string& c : e.translator_comments) {
            MOVRA_TRY(write_prop(xml, "x-po-translator-comment", c));
        }
        for (const std::string* c : notes.extracted) {
            MOVRA_TRY(write_prop(xml, "x-po-extracted-comment", *c));
        }
        for (const std::string& p : e.previous) MOVRA_TRY(write_prop(xml, "x-po-previous", p));
        // Notes before the tuvs, where the DTD wants them.
        if (n == 0) {
            // Each form already has the comments as properties. As notes they appear once per
            // entry, on form 0, which po_form_indexes always supplies.
            for (const std::string& c : e.translator_comments) {
                MOVRA_TRY(write_text_element(xml, "note", c));
            }
            for (const std::string* c : notes.extracted) {
                MOVRA_TRY(write_text_element(xml, "note", *c));
            }
        }
        const PoFormTexts texts = po_form_texts(e, n, mode);
        MOVRA_TRY(write_tuv(xml, lang, texts.source));
        // A target needs a language for its tuv, so without a target locale a translation is not
        // written.
        if (doc.target_locale && texts.target) {
            MOVRA_TRY(write_tuv(xml, *doc.target_locale, *texts.target));
        }
        MOVRA_TRY(xml.end("tu"));
    }
    return static_cast<std::uint64_t>(forms.size());
}

// Writes one trans-unit per form, and for a plural wraps them in a group. The result counts the
// trans-units, not the group.
Result<std::uint64_t, IoError> write_po_xliff_unit(XmlWriter& xml, const PoParsedEntry& e,
                                                   std::uint64_t entry_index, NativePoMode mode) {
    const bool plural = !e.msgid_plural.empty();
    const EntryNotes notes = entry_notes(e);
    const std::string entry_number = std::to_string(entry_index);
    const std::string flags = join(e.flags, ", ");
    const std::string references = format_po_references(e.references);
    // References go in location groups peers read, or whole in the entry group.
    const auto locations = e.references.empty() ? std::nullopt : po_location_items(references);
    // A fuzzy flag applies to the whole entry: it withholds approval from the group and from every
    // form, and changes the state of each target.
    const bool fuzzy = std::find(e.flags.begin(), e.flags.end(), "fuzzy") != e.flags.end();
    const std::vector<std::uint32_t> forms = po_form_indexes(e);
    if (plural) {
        const std::string group = "po-" + entry_number;
        // Peers read a plural's state from its group: approved when every form is
        // translated and the entry is not fuzzy, as each form's trans-unit says.
        bool approved = !fuzzy;
        // This tests whether a target is present, not its text. With forms 0 and 1 and a
        // translation for 0 only, the group is not approved although the trans-unit of form 0 can
        // be.
        for (std::uint32_t n : forms) approved = approved && po_form_texts(e, n, mode).target;
        if (approved) {
            MOVRA_TRY(xml.start("group", {{"id", group},
                                          {"restype", "x-gettext-plurals"},
                                          {"approved", "yes"}}));
        } else {
            MOVRA_TRY(xml.start("group", {{"id", group}, {"restype", "x-gettext-plurals"}}));
        }
    }
    for (std::uint32_t n : forms) {
        const std::string id = form_id(entry_index, plural, n);
        const PoFormTexts texts = po_form_texts(e, n, mode);
        std::vector<XmlAttribute> attributes{{"id", id}};
        if (texts.target && !fuzzy) attributes.emplace_back("approved", "yes");
        // Either text having significant space is enough, since the attribute sits on the
        // trans-unit and covers both source and target.
        if (has_significant_space(texts.source) ||
            (texts.target && has_significant_space(*texts.target))) {
            attributes.emplace_back("xml:space", "preserve");
        }
        MOVRA_TRY(xml.start_range("trans-unit", attributes));
        MOVRA_TRY(write_text_element(xml, "source", texts.source));
        // Unlike the TMX writer, this depends only on the translation: a target is written even
        // when the document names no target locale.
        if (texts.target) {
            MOVRA_TRY(write_segment_element(xml, "target", *texts.target,
                                            fuzzy ? "needs-translation" : "translated"));
        }
        // Group names are unique in a file element: the entry group is named after its unit.
        const std::string group_name = "po-entry-" + id;
        MOVRA_TRY(xml.start("context-group", {{"name", group_name}, {"purpose", "information"}}));
        MOVRA_TRY(write_context(xml, "x-po-msgid", e.msgid));
        if (notes.unit_id) MOVRA_TRY(write_context(xml, "x-movra-unit-id", *notes.unit_id));
        if (e.msgctxt) MOVRA_TRY(write_context(xml, "x-po-msgctxt", *e.msgctxt));
        if (plural) {
            MOVRA_TRY(write_context(xml, "x-po-msgid-plural", e.msgid_plural));
            MOVRA_TRY(write_context(xml, "x-po-plural-index", std::to_string(n)));
            MOVRA_TRY(write_context(xml, "x-po-entry-index", entry_number));
        }
        if (!e.flags.empty()) MOVRA_TRY(write_context(xml, "x-po-flags", flags));
        // Used only if po_location_items could not split the references; otherwise they follow as
        // location groups, and writing both would repeat them.
        if (!e.references.empty() && !locations) {
            MOVRA_TRY(write_context(xml, "x-po-references", references));
        }
        for (const std::string& p : e.previous) MOVRA_TRY(write_context(xml, "x-po-previous", p));
        MOVRA_TRY(xml.end("context-group"));
        // Comes after the entry group is closed, so the location groups are its siblings and not
        // nested in it. They are repeated for every form, with names kept apart by the form's id.
        if (locations) MOVRA_TRY(write_po_location_groups(xml, id, *locations));
        // As in TMX, notes go on form 0 only. The origin passed with each one tells translator
        // comments from extracted ones.
        if (n == 0) {
            for (const std::string& c : e.translator_comments) {
                MOVRA_TRY(write_note_from(xml, "po-translator", c));
            }
            for (const std::string* c : notes.extracted) {
                MOVRA_TRY(write_note_from(xml, "developer", *c));
            }
        }
        MOVRA_TRY(xml.end("trans-unit"));
    }
    // Closes the group opened before the loop, under the same condition, so that starts and ends
    // stay paired.
    if (plural) MOVRA_TRY(xml.end("group"));
    return static_cast<std::uint64_t>(forms.size());
}

#undef MOVRA_TRY

}  // namespace movra::po
