/*
 * Formats PO headers and entries as text and converts between a document's extensions and its PO
 * header. The formatting functions append to a string through helpers that escape text and split
 * lines to the length the reader accepts; PoTextWriter reuses one buffer for them and passes it to
 * its output. build_po_header parses the JSON fields, adds the standard ones, splits the stored
 * comments into lines and checks the result, while merge_po_header_unit stores a header unit in
 * those extensions. The rest keeps lists free of duplicates and completes an entry's plural forms.
 */
#include "po/po_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "common/debug_quote.hpp"
#include "lib/xml_text.hpp"
#include "po/po_interchange.hpp"
#include "po/po_text.hpp"
#include "po/po_units.hpp"

namespace movra::po {

// ---- text ----------------------------------------------------------------

namespace {

// The letter after the backslash that escapes each byte; 0 for a byte written as it is.
constexpr std::array<char, 256> kEscapes = [] {
    // Value-initialised, so bytes not set below map to 0 and are written as they are. That
    // includes the bytes of multi-byte UTF-8 characters.
    std::array<char, 256> table{};
    table['\a'] = 'a';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\v'] = 'v';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    return table;
}();

}  // namespace

// Appends stretches without escapes in one go: `run` marks the start of the bytes not yet written.
// For a"b, the a is appended at the quote, then the backslash and quote, and the b after the loop.
void escape_po_text(std::string& out, std::string_view text) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The cast matters where char is signed: a byte of 0x80 or more would otherwise become a
        // negative index.
        const char e = kEscapes[static_cast<unsigned char>(text[i])];
        if (!e) continue;
        out.append(text.substr(run, i - run));
        out += '\\';
        out += e;
        run = i + 1;
    }
    out.append(text.substr(run));
}

namespace {

// Room for the content of one physical line: what the reader accepts.
constexpr std::size_t kLineRoom = static_cast<std::size_t>(kMaxLineBytes);

// UTF-8 bytes after the first of a character have the form 10xxxxxx, so the top two bits decide.
bool continuation_byte(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The end of a piece of `text` from `from`, at most `room` bytes, cut between characters.
std::size_t cut_at(std::string_view text, std::size_t from, std::size_t room) noexcept {
    // If the cut would fall inside a character, it moves back to that character's first byte. In
    // "abcé" (5 bytes) with room for 4, byte 4 is the second half of é, so the piece ends at 3. It
    // never shrinks below one byte, so callers keep advancing even through malformed text.
    std::size_t end = std::min(text.size(), from + room);
    if (end == text.size()) return end;
    while (end > from + 1 && continuation_byte(text[end])) --end;
    return end;
}

// Escaped text as continuation lines of at most kLineRoom bytes, never cut inside an escape.
void continuation_lines(std::string& out, std::string_view escaped) {
    // Empty text writes no line at all. Each piece leaves two bytes of room for its quotes.
    std::size_t i = 0;
    while (i < escaped.size()) {
        std::size_t end = cut_at(escaped, i, kLineRoom - 2);
        if (end < escaped.size()) {
            // A backslash opening an escape stays with its character.
            std::size_t k = end;
            while (k > i && escaped[k - 1] == '\\') --k;
            if ((end - k) % 2 == 1) --end;
        }
        out += '"';
        out.append(escaped.substr(i, end - i));
        out.append("\"\n");
        i = end;
    }
}

// `keyword "text"` on one line, or `keyword ""` and continuation lines when that
// line would be longer than a reader takes.
void quoted_line(std::string& out, std::string_view keyword, std::string_view text) {
    // Writes the one-line form first and measures it afterwards, as the escaped length is not
    // known before. Only an overlong line pays for the copy and the rewrite.
    const std::size_t start = out.size();
    out.append(keyword);
    out.append(" \"");
    escape_po_text(out, text);
    out.append("\"\n");
    // The closing line feed is not counted.
    const std::size_t length = out.size() - start - 1;
    if (length <= kLineRoom) return;
    // Cuts the escaped text out of the line just written. For msgid "ab" the length is 10 and the
    // keyword takes 5; the space and two quotes take 3, which leaves the 2 bytes from offset 7.
    const std::string escaped = out.substr(start + keyword.size() + 2, length - keyword.size() - 3);
    out.resize(start);
    out.append(keyword);
    out.append(" \"\"\n");
    continuation_lines(out, escaped);
}

// One comment line, or several when it would be longer than a reader takes.
void comment_line(std::string& out, std::string_view marker, std::string_view piece) {
    const std::size_t room = kLineRoom - marker.size() - 1;
    std::size_t i = 0;
    // A do-while, so that an empty piece still writes a line with its marker and blank comment
    // lines survive.
    do {
        const std::size_t end = cut_at(piece, i, room);
        out.append(marker);
        out += ' ';
        out.append(piece.substr(i, end - i));
        out += '\n';
        i = end;
    } while (i < piece.size());
}

void comment_lines(std::string& out, std::string_view marker,
                   const std::vector<std::string>& items) {
    // CR LF, a lone CR and LF all end a comment line: a reader that splits at a lone CR
    // must not find the rest of a comment on a line of its own.
    for (const std::string& item : items) {
        // Each item may hold several lines, and each of them gets its own marker. An item ending
        // in a line break gives a last empty comment line.
        std::size_t from = 0;
        for (;;) {
            const std::size_t brk = item.find_first_of("\r\n", from);
            comment_line(out, marker,
                         std::string_view(item).substr(
                             from, brk == std::string::npos ? std::string::npos : brk - from));
            if (brk == std::string::npos) break;
            from = brk + 1;
            // CR LF counts as one break: in "a\r\nb" the break is at 1 and the next piece starts
            // at 3. Without this step an empty comment line would appear between the two.
            if (item[brk] == '\r' && from < item.size() && item[from] == '\n') ++from;
        }
    }
}

// Items on one marker line joined by `separator`; more lines when one would be too long.
// `append` adds an item's text to a string.
template <class Items, class Append>
void item_lines(std::string& out, std::string_view marker, const Items& items,
                std::string_view separator, Append append) {
    // Without items not even the marker is written.
    if (items.empty()) return;
    const std::size_t start = out.size();
    out.append(marker);
    out += ' ';
    bool first = true;
    for (const auto& item : items) {
        if (!first) out.append(separator);
        append(out, item);
        first = false;
    }
    if (out.size() - start <= kLineRoom) {
        out += '\n';
        return;
    }
    // Too long for one line: the attempt is undone and the items are packed again, as many to a
    // line as fit. The separator is dropped where a new line starts, since each line has its own
    // marker.
    out.resize(start);
    std::string line, piece;
    const std::size_t room = kLineRoom - marker.size() - 1;
    first = true;
    for (const auto& item : items) {
        piece.clear();
        append(piece, item);
        // The first item of a line is taken whatever its size. One that is longer than the room is
        // then cut by comment_line.
        if (!first && line.size() + separator.size() + piece.size() > room) {
            comment_line(out, marker, line);
            line.clear();
            first = true;
        }
        if (!first) line.append(separator);
        line.append(piece);
        first = false;
    }
    comment_line(out, marker, line);
}

void flag_line(std::string& out, const std::vector<std::string>& flags) {
    item_lines(out, "#,", flags, ", ", [](std::string& to, const std::string& f) { to.append(f); });
}

}  // namespace

// The header is the entry with an empty msgid. Its fields form the msgstr, each on a continuation
// line of its own, so the field Language with value de is written as "Language: de\n" including
// the quotes and the two characters \n.
void format_po_header(std::string& out, const NativePoHeader& h) {
    comment_lines(out, "#", h.translator_comments);
    comment_lines(out, "#.", h.extracted_comments);
    flag_line(out, h.flags);
    comment_lines(out, "#|", h.previous);
    out.append("msgid \"\"\nmsgstr \"\"\n");
    std::string escaped;
    for (const auto& [name, value] : h.fields) {
        escaped.clear();
        escape_po_text(escaped, name);
        escaped.append(": ");
        escape_po_text(escaped, value);
        // Appended after escaping, as a backslash and an n. Passed through escape_po_text, the
        // backslash would be doubled and the field would not end here.
        escaped.append("\\n");
        continuation_lines(out, escaped);
    }
    // The blank line separates this entry from the next.
    out += '\n';
}

void format_po_entry(std::string& out, const PoParsedEntry& e) {
    comment_lines(out, "#", e.translator_comments);
    comment_lines(out, "#.", e.extracted_comments);
    item_lines(out, "#:", e.references, " ",
               [](std::string& to, const std::pair<std::string, std::string>& r) {
                   to.append(r.first);
                   if (!r.second.empty()) {
                       to += ':';
                       to.append(r.second);
                   }
               });
    flag_line(out, e.flags);
    comment_lines(out, "#|", e.previous);
    // Tests for presence, not for text: an empty context is written as msgctxt "" and stays
    // distinct from having none.
    if (e.msgctxt) quoted_line(out, "msgctxt", *e.msgctxt);
    quoted_line(out, "msgid", e.msgid);
    // msgid_plural alone chooses the plural form. Entries with plural translations but no plural
    // msgid have to go through settle_plural_source first, or their forms would not be written.
    if (!e.msgid_plural.empty()) {
        quoted_line(out, "msgid_plural", e.msgid_plural);
        std::string keyword;
        for (const auto& [index, text] : e.msgstr_plural) {
            keyword = "msgstr[";
            keyword += std::to_string(index);
            keyword += ']';
            quoted_line(out, keyword, text);
        }
    } else {
        quoted_line(out, "msgstr", e.msgstr);
    }
    out += '\n';
}

std::optional<IoError> PoTextWriter::header(const NativePoHeader& header) {
    line_.clear();
    format_po_header(line_, header);
    return out_.write(line_);
}

std::optional<IoError> PoTextWriter::entry(const PoParsedEntry& entry) {
    line_.clear();
    format_po_entry(line_, entry);
    auto e = out_.write(line_);
    // One huge entry should not keep its memory for the rest of the document, so a buffer above 1
    // MiB is released. Swapping with an empty string does this, whereas clear() would keep the
    // capacity.
    if (line_.capacity() > (std::size_t{1} << 20)) std::string().swap(line_);
    return e;
}

// ---- JSON object of strings ---------------------------------------------------

namespace {

// Reads one flat JSON object whose values are all strings; numbers, nested objects and the like
// are faults. Methods returning an optional string give nothing on success and a description on
// failure. The position i_ never passes the end of the text, and the text itself has to outlive
// the reader.
class JsonObjectReader {
public:
    explicit JsonObjectReader(std::string_view text) noexcept : s_(text) {}

    // The members, or the description of the first fault.
    std::optional<std::string> read(StringPairs& out) {
        space();
        if (!take('{')) return fault("expected '{'");
        space();
        if (take('}')) return finish();
        // Each turn starts at a member name, so a comma must be followed by another member:
        // {"a":"b",} fails at the closing brace. Repeated names are all kept, in order. On a
        // fault, `out` may already hold earlier members.
        for (;;) {
            space();
            std::string name, value;
            if (peek() != '"') return fault("expected a string as member name");
            if (auto e = string(name)) return e;
            space();
            if (!take(':')) return fault("expected ':' after a member name");
            space();
            if (peek() != '"') return fault("expected a string as member value");
            if (auto e = string(value)) return e;
            out.emplace_back(std::move(name), std::move(value));
            space();
            if (take(',')) continue;
            if (take('}')) return finish();
            return fault("expected ',' or '}' after a member");
        }
    }

private:
    std::optional<std::string> finish() {
        space();
        if (i_ != s_.size()) return fault("unexpected data after the object");
        return std::nullopt;
    }
    std::optional<std::string> fault(std::string_view what) const {
        if (i_ >= s_.size()) return std::string(what) + " at the end of the text";
        return std::string(what) + " at byte " + std::to_string(i_);
    }
    int peek() const noexcept {
        // Going through unsigned char keeps byte 0xFF at 255, apart from the -1 that marks the
        // end.
        return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1;
    }
    bool take(char c) noexcept {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    void space() noexcept {
        while (i_ < s_.size() &&
               (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) {
            ++i_;
        }
    }
    // Reads four hex digits, of either case: 00e9 gives 14 * 16 + 9 = 233. After a bad digit the
    // position has already moved, and string() sets it back for the message.
    bool hex4(std::uint32_t& v) noexcept {
        if (s_.size() - i_ < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            unsigned d;
            if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
            else return false;
            v = v * 16 + d;
        }
        return true;
    }
    // Appends one code point as UTF-8; 0xE9 becomes the bytes C3 A9. Surrogates do not get here,
    // since string() combines or rejects them.
    static void utf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    // Expects the position on the opening quote, which read() has checked, and leaves it after the
    // closing one. Stretches without escapes are copied in one piece from `run`.
    std::optional<std::string> string(std::string& out) {
        ++i_;  // the opening quote
        std::size_t run = i_;
        for (;;) {
            if (i_ >= s_.size()) return fault("unterminated string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                out.append(s_.substr(run, i_ - run));
                ++i_;
                return std::nullopt;
            }
            if (c < 0x20) return fault("control character in a string");
            if (c != '\\') {
                ++i_;
                continue;
            }
            out.append(s_.substr(run, i_ - run));
            // Kept so that a faulty escape is reported at its backslash, not somewhere within it.
            const std::size_t at = i_;
            ++i_;
            if (i_ >= s_.size()) return fault("unterminated string");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    std::uint32_t cp;
                    if (!hex4(cp)) {
                        i_ = at;
                        return fault("invalid \\u escape");
                    }
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        std::uint32_t low;
                        if (!(take('\\') && take('u') && hex4(low) && low >= 0xDC00 &&
                              low <= 0xDFFF)) {
                            i_ = at;
                            return fault("unpaired surrogate escape");
                        }
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                        i_ = at;
                        return fault("unpaired surrogate escape");
                    }
                    utf8(out, cp);
                    break;
                }
                default:
                    i_ = at;
                    return fault("invalid escape");
            }
            run = i_;
        }
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

// The prefix lets the caller say where the text came from. Members read before a fault are
// discarded with the local list.
Result<StringPairs, InterchangeError> parse_po_metadata_json(std::string_view text,
                                                             std::string_view prefix) {
    StringPairs members;
    if (auto fault = JsonObjectReader(text).read(members)) {
        return InterchangeError::msg(std::string(prefix) + *fault);
    }
    return fields_in_order(std::move(members));
}

// ---- header assembly -----------------------------------------------------------

void set_standard_header_fields(StringPairs& fields,
                                const std::optional<std::string>& target_locale) {
    // A header read from a file keeps its fields as they were; a new one gets both.
    const bool fresh = fields.empty();
    // Content-Type is set for headers read from a file too. The call also makes the list
    // non-empty, which is why `fresh` is taken before it.
    set_text_pair(fields, "Content-Type", "text/plain; charset=UTF-8");
    if (fresh) set_text_pair(fields, "Content-Transfer-Encoding", "8bit");
    // Without a target locale, a Language field already present is left alone.
    if (!target_locale) return;
    // A Language naming the locale stays as written (ar_DZ for ar-DZ).
    for (const auto& [name, value] : fields) {
        if (name == "Language" &&
            normalize_language_tag(value) == normalize_language_tag(*target_locale)) {
            return;
        }
    }
    set_text_pair(fields, "Language", *target_locale);
}

// A final line feed gives a last empty piece: "a\n" becomes "a" and "", and empty text becomes one
// empty piece. Joining the pieces with line feeds restores the text exactly.
std::vector<std::string> split_keeping_last(std::string_view text) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t lf = text.find('\n', from);
        if (lf == std::string_view::npos) {
            pieces.emplace_back(text.substr(from));
            return pieces;
        }
        pieces.emplace_back(text.substr(from, lf - from));
        from = lf + 1;
    }
}

// Unlike split_keeping_last, a final line feed adds no piece and empty text gives none; the CR of
// a CR LF is removed. The views point into `text`, which has to outlive them.
std::vector<std::string_view> split_po_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    while (from < text.size()) {
        std::size_t lf = text.find('\n', from);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        from = lf + 1;
    }
    return lines;
}

namespace {

const std::string* lookup_either(const StringMap& map, std::string_view first,
                                 std::string_view second) {
    auto it = map.find(first);
    if (it != map.end()) return &it->second;
    it = map.find(second);
    if (it != map.end()) return &it->second;
    return nullptr;
}

// An absent extension gives no lines, while one that is present but empty gives a single empty
// line.
std::vector<std::string> header_extension_lines(const StringMap& map, std::string_view first,
                                                std::string_view second) {
    const std::string* value = lookup_either(map, first, second);
    if (!value) return {};
    return split_keeping_last(*value);
}

bool has_line_break(std::string_view text) noexcept {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

// Flags are written on one marker line without being split at breaks, as comments are. A break
// inside one would put its remainder on a line without the marker.
std::optional<InterchangeError> check_po_flag(std::string_view flag) {
    if (!has_line_break(flag)) return std::nullopt;
    return InterchangeError::msg("PO flag must not contain a line break: " + debug_quoted(flag));
}

std::optional<InterchangeError> check_po_header_fields(const NativePoHeader& header) {
    // Fields are written into the header's escaped text, one a line: only a line feed
    // would end one there (a carriage return reads back inside its value).
    for (const auto& [name, value] : header.fields) {
        if (name.find('\n') != std::string_view::npos) {
            return InterchangeError::msg("PO header field name must not contain a line break: " +
                                         debug_quoted(name));
        }
        if (value.find('\n') != std::string_view::npos) {
            return InterchangeError::msg(
                "PO header field value must not contain a line break: " + debug_quoted(value));
        }
    }
    for (const std::string& flag : header.flags) {
        if (auto e = check_po_flag(flag)) return e;
    }
    return std::nullopt;
}

// Each extension is looked up by its plain name first and by its "property.x_" name only if that
// is absent. Without the JSON extension the fields start empty, so the header counts as new and
// gets both standard fields.
Result<NativePoHeader, InterchangeError> build_po_header(
    const StringMap& extensions, const std::optional<std::string>& target_locale) {
    NativePoHeader h;
    if (const std::string* json =
            lookup_either(extensions, "po_metadata_json", "property.x_po_metadata_json")) {
        auto fields = parse_po_metadata_json(*json, "invalid po_metadata_json extension: ");
        if (!fields) return std::move(fields).error();
        h.fields = std::move(*fields);
    }
    set_standard_header_fields(h.fields, target_locale);
    h.translator_comments = header_extension_lines(
        extensions, "po_header_translator_comments", "property.x_po_header_translator_comments");
    h.extracted_comments = header_extension_lines(
        extensions, "po_header_extracted_comments", "property.x_po_header_extracted_comments");
    h.flags = header_extension_lines(extensions, "po_header_flags",
                                     "property.x_po_header_flags");
    h.previous = header_extension_lines(extensions, "po_header_previous",
                                        "property.x_po_header_previous");
    // Comes last, so that the fields from the JSON, the Language set from the locale and the flags
    // are all covered.
    if (auto e = check_po_header_fields(h)) return std::move(*e);
    return h;
}

// The first xliff_restype pair decides; a later one is not looked at.
bool is_po_header_unit(const StringPairs& unit_extensions) noexcept {
    for (const auto& [k, v] : unit_extensions) {
        if (k == "xliff_restype") return v == "x-gettext-domain-header";
    }
    return false;
}

void merge_po_header_unit(StringMap& extensions, const UnitRecord& unit) {
    // A target that is present is used even when it is empty.
    const std::string& text = unit.target ? *unit.target : unit.source;
    StringPairs pairs;
    for (std::string_view line : split_po_lines(text)) {
        // Only the first colon splits, so "X-Site: a:b" gives the name X-Site and the value a:b.
        // Lines without a colon are passed over.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        pairs.emplace_back(std::string(trim(line.substr(0, colon))),
                           std::string(trim(line.substr(colon + 1))));
    }
    // The encoder keeps the order of first appearance and the last of equal names.
    if (!pairs.empty()) extensions.insert_or_assign("po_metadata_json",
                                                    encode_po_metadata_json(pairs));
    for (const CommentRecord& c : unit.comments) {
        // A comment without a kind, or with any kind other than translator, counts as extracted.
        bool translator = false;
        for (const auto& [k, v] : c.extensions) {
            if (k == "po_comment_kind") {
                translator = v == "translator";
                break;
            }
        }
        const std::string_view key =
            translator ? "po_header_translator_comments" : "po_header_extracted_comments";
        // Comments are joined with line feeds, which header_extension_lines splits again. They are
        // added to what the map holds, so merging the same unit twice would repeat them.
        auto it = extensions.find(key);
        if (it != extensions.end()) {
            it->second += '\n';
            it->second += c.context;
        } else {
            extensions.insert_or_assign(std::string(key), c.context);
        }
    }
}

// ---- sets ----------------------------------------------------------------------

void DistinctTexts::push(std::vector<std::string>& list, std::string_view text) {
    // A short list is simply searched. Once it grows past kFew, a set of its texts is built and
    // answers from then on. The set is filled from the list once, so later calls have to pass that
    // same list, unchanged in between.
    if (!seen_) {
        if (std::find(list.begin(), list.end(), text) != list.end()) return;
        list.emplace_back(text);
        if (list.size() > kFew) {
            seen_ = std::make_unique<std::unordered_set<std::string, Hash, std::equal_to<>>>(
                list.begin(), list.end());
        }
        return;
    }
    // Looks up the view directly; a string is made only for a text that is new.
    if (seen_->find(text) != seen_->end()) return;
    seen_->emplace(text);
    list.emplace_back(text);
}

namespace {

// The length in front keeps the two parts apart: ("ab", "c") gives "2:abc" and ("a", "bc") gives
// "1:abc", which would be equal if merely joined.
std::string reference_key(const std::pair<std::string, std::string>& r) {
    std::string key = std::to_string(r.first.size());
    key += ':';
    key += r.first;
    key += r.second;
    return key;
}

}  // namespace

void DistinctReferences::push(std::vector<std::pair<std::string, std::string>>& list,
                              const std::pair<std::string, std::string>& reference) {
    if (!seen_) {
        if (std::find(list.begin(), list.end(), reference) != list.end()) return;
        list.push_back(reference);
        if (list.size() > kFew) {
            seen_ = std::make_unique<std::unordered_set<std::string>>();
            for (const auto& r : list) seen_->insert(reference_key(r));
        }
        return;
    }
    // One insert both tests and records the reference: it reports false for a key already there.
    // The same rules on the list apply as for DistinctTexts.
    if (!seen_->insert(reference_key(reference)).second) return;
    list.push_back(reference);
}

// The same condition by which read_po_unit_batch passes over an entry.
bool bare_po_entry(const PoParsedEntry& entry) noexcept {
    return entry.msgid.empty() && !entry.msgctxt;
}

// One non-empty form is enough, even if others are empty. Flags are not considered, so a fuzzy
// entry counts as well.
bool po_entry_translated(const PoParsedEntry& entry) noexcept {
    if (!entry.msgstr.empty()) return true;
    for (const auto& [index, text] : entry.msgstr_plural) {
        if (!text.empty()) return true;
    }
    return false;
}

void settle_plural_source(PoParsedEntry& entry, std::optional<std::uint32_t> nplurals) {
    if (entry.msgstr_plural.empty()) return;
    // format_po_entry writes the numbered forms only when msgid_plural has text, so the singular
    // stands in for a missing one.
    if (entry.msgid_plural.empty()) entry.msgid_plural = entry.msgid;
    // gettext wants every form below the highest one, and as many as the header
    // declares; no language has more than a few, so a count past kMaxPaddedForms
    // (a form index or nplurals of a hostile input) is left as it is.
    const std::uint64_t highest = entry.msgstr_plural.rbegin()->first;
    // Computed in 64 bits, as the highest 32-bit index plus one would wrap to 0.
    std::uint64_t count = highest + 1;
    // The declared number can only raise the count. A smaller one removes no form, and one past
    // kMaxPaddedForms is ignored while the highest index still counts.
    if (nplurals && *nplurals > count && *nplurals <= kMaxPaddedForms) count = *nplurals;
    // The indexes are distinct and below count, so an equal size means that none is missing.
    if (count > kMaxPaddedForms || entry.msgstr_plural.size() == count) return;
    // Existing forms keep their text and only gaps get an empty one. Forms 0 and 2 without a
    // declared number give a count of 3, and form 1 is added.
    for (std::uint32_t n = 0; n < count; ++n) entry.msgstr_plural.try_emplace(n);
}

}  // namespace movra::po
