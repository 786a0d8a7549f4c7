/*
 * Turns the lines of a PO catalogue into decoded entries. read pulls a line through next_line and
 * passes it to take_line, which adds it to the entry held in the reader's members; hand_out then
 * decodes the literals gathered there into a PoLineEntry, and fresh clears the members for the
 * following one. An entry is known to be complete only when a later line or the end of input shows
 * it. Input outside the accepted rules makes a step return Decline, after which read takes no more
 * lines.
 */
#include "po/po_lines.hpp"

#include <cstring>

#include "common/utf8.hpp"
#include "po/po_text.hpp"

namespace movra::po {

namespace {

// These tell which keyword the entry read last: a line that starts with a quote is added to that
// field, and goes_on uses it to see what may still follow.
constexpr int kNoField = 0;
constexpr int kCtxt = 1;
constexpr int kId = 2;
constexpr int kIdPlural = 3;
constexpr int kStr = 4;
constexpr int kStrPlural = 5;

// Eighteen decimal digits reach at most 10^18 - 1, which fits in 64 bits, so the index sum in
// take_line cannot overflow.
constexpr std::uint64_t kMaxPluralDigits = 18;
constexpr unsigned char kBom[] = {0xEF, 0xBB, 0xBF};

// White space as str.strip and str.isspace see it: Unicode White_Space and U+001C..U+001F.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    // The caller must keep i inside s. The result is the byte length of the white space at i, or 0
    // when there is none, so callers can step over multi-byte spaces.
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x1C && b <= 0x1F) return 1;
    return white_space_at(s, i);
}

std::size_t space_before(std::string_view s, std::size_t end) noexcept {
    const auto b = static_cast<unsigned char>(s[end - 1]);
    if (b >= 0x1C && b <= 0x1F) return 1;
    return white_space_before(s, end);
}

std::string_view lstrip(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t n = space_at(s, i);
        if (n == 0) break;
        i += n;
    }
    return s.substr(i);
}

std::string_view strip(std::string_view s) noexcept {
    s = lstrip(s);
    std::size_t end = s.size();
    while (end > 0) {
        const std::size_t n = space_before(s, end);
        if (n == 0) break;
        end -= n;
    }
    return s.substr(0, end);
}

bool valid_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const Utf8Sequence q = read_utf8_sequence(p, e);
        if (q.size == 0) return false;
        p += q.size;
    }
    return true;
}

bool is_ascii(std::string_view s) noexcept {
    for (const char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// The bodies of several literals on one line, separated by white space only; false
// when `value` is not such a sequence.
bool split_literals(std::string_view value, std::vector<std::string_view>& bodies) {
    // The list may already hold bodies of earlier literals, so a failure cuts it back to this size
    // and leaves those intact.
    const std::size_t kept = bodies.size();
    std::size_t position = 0;
    const std::size_t length = value.size();
    while (position < length) {
        if (value[position] != '"') {
            bodies.resize(kept);
            return false;
        }
        std::size_t end = position + 1;
        std::size_t quote;
        for (;;) {
            quote = value.find('"', end);
            if (quote == std::string_view::npos) {
                bodies.resize(kept);
                return false;
            }
            // A quote closes the literal only after an even number of backslashes: in "a\"b" the
            // middle quote has one before it and is text, while in "a\\" the last has two and
            // closes. The count stops at the opening quote at the latest, so it cannot run past
            // the start of value.
            std::size_t backslashes = 0;
            while (value[quote - 1 - backslashes] == '\\') ++backslashes;
            if (backslashes % 2 == 0) break;
            end = quote + 1;
        }
        bodies.push_back(value.substr(position + 1, quote - position - 1));
        position = quote + 1;
        while (position < length) {
            const std::size_t n = space_at(value, position);
            if (n == 0) break;
            position += n;
        }
    }
    return true;
}

// The size test keeps a lone quote from serving as both ends. For "a" "b" the inner text holds a
// quote and split_literals yields a and b; for "a"b" the split fails at b, its additions are
// rolled back, and a"b is taken as one body with its bare quote.
bool literal_bodies(std::string_view value, std::vector<std::string_view>& bodies) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    const std::string_view body = value.substr(1, value.size() - 2);
    if (body.find('"') != std::string_view::npos && split_literals(value, bodies)) return true;
    bodies.push_back(body);
    return true;
}

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char simple_escape(char c) noexcept {
    switch (c) {
        case 'a': return '\a';
        case 'b': return '\b';
        case 'f': return '\f';
        case 'n': return '\n';
        case 'r': return '\r';
        case 't': return '\t';
        case 'v': return '\v';
        default: return c;
    }
}

// A run of escaped bytes: UTF-8 when it all decodes, else each byte as its code point.
void flush_bytes(std::string& run, std::string& out) {
    if (run.empty()) return;
    // The octal escapes \303\251 form the bytes C3 A9 and are added as é, while \351 alone is not
    // UTF-8 and is added as code point U+00E9. The choice covers the whole run: one bad byte turns
    // every byte in it into its own code point.
    if (valid_utf8(run)) {
        out += run;
    } else {
        for (const char c : run) append_utf8(out, static_cast<unsigned char>(c));
    }
    run.clear();
}

}  // namespace

// Gathers the bodies of all literals first, so a malformed literal fails before any text is added.
// A later failure can leave decoded text in out, so a caller must drop it when the result is
// false.
bool decode_po_line_literals(const std::vector<std::string>& literals, std::string& out) {
    std::vector<std::string_view> bodies;
    for (const std::string& value : literals) {
        if (!literal_bodies(value, bodies)) return false;
    }
    // Numeric escapes in a row are one run of bytes, across literals too; a code point
    // past U+00FF ends the run before it.
    std::string run;
    for (const std::string_view body : bodies) {
        std::size_t i = 0;
        const std::size_t n = body.size();
        while (i < n) {
            if (body[i] != '\\') {
                const void* next = std::memchr(body.data() + i, '\\', n - i);
                const std::size_t stop =
                    next ? static_cast<std::size_t>(static_cast<const char*>(next) - body.data())
                         : n;
                flush_bytes(run, out);
                out.append(body.data() + i, stop - i);
                i = stop;
                continue;
            }
            if (i + 1 == n) return false;  // ends with an escape prefix
            const char e = body[i + 1];
            std::uint32_t value;
            if (e >= '0' && e <= '7') {
                value = 0;
                std::size_t k = i + 1;
                // Octal takes at most three digits: in \1234 the digits 123 give 83 and the 4
                // stays as text. \777 gives 511, which is past a byte and is handled as a code
                // point below.
                while (k < n && k < i + 4 && body[k] >= '0' && body[k] <= '7') {
                    value = value * 8 + static_cast<std::uint32_t>(body[k] - '0');
                    ++k;
                }
                i = k;
            } else if (e == 'x') {
                std::size_t k = i + 2;
                // A hex escape takes every hex digit that follows, and leading zeros do not count
                // towards its size: \x0000041 gives 0x41. Only seven significant digits are
                // summed, so wide cannot overflow, while significant goes on counting and the test
                // below refuses more than six.
                std::size_t significant = 0;
                std::uint64_t wide = 0;
                while (k < n && hex_digit(body[k]) >= 0) {
                    const int d = hex_digit(body[k]);
                    if (significant > 0 || d != 0) {
                        ++significant;
                        if (significant <= 7) wide = wide * 16 + static_cast<std::uint64_t>(d);
                    }
                    ++k;
                }
                if (k == i + 2) return false;                       // no digits
                if (significant > 6 || wide > 0x10FFFF) return false;  // above U+10FFFF
                value = static_cast<std::uint32_t>(wide);
                i = k;
            } else {
                flush_bytes(run, out);
                if (static_cast<unsigned char>(e) < 0x80) {
                    out.push_back(simple_escape(e));
                    i += 2;
                } else {
                    i += 1;  // the character itself, copied as text
                }
                continue;
            }
            if (value < 256) {
                // An ASCII value can go straight out only when no run is open; otherwise it must
                // join the run, or it would overtake bytes still waiting there.
                if (value < 128 && run.empty()) {
                    out.push_back(static_cast<char>(value));
                } else {
                    run.push_back(static_cast<char>(value));
                }
                continue;
            }
            flush_bytes(run, out);
            if (value >= 0xD800 && value <= 0xDFFF) return false;  // a lone surrogate
            append_utf8(out, value);
        }
    }
    flush_bytes(run, out);
    return true;
}

PoLineReader::PoLineReader(int fd, bool keep_obsolete) : input_(fd), keep_(keep_obsolete) {}

// Resets the entry under construction only; the line number, the ended_ mark and the read state
// belong to the reader and stay. It has to follow a successful hand_out, which moves some members
// out but leaves the literals and marks set.
void PoLineReader::fresh() {
    obsolete_ = false;
    has_ctxt_ = false;
    ctxt_.literals.clear();
    id_.literals.clear();
    id_plural_.literals.clear();
    str_.literals.clear();
    plural_.clear();
    flags_.clear();
    comments_.clear();
    tcomments_.clear();
    previous_.clear();
    occurrences_.clear();
    raw_.clear();
    field_ = kNoField;
    plural_slot_ = 0;
    has_fields_ = false;
    translated_ = false;
    entry_bytes_ = 0;
    entry_lines_ = 0;
}

PoLineReader::Step PoLineReader::next_line() {
    // One byte more than the limit is asked for, so a line that is too long shows up as a size
    // above kMaxLineBytes and is declined.
    auto got = input_.next_line(kMaxLineBytes + 1);
    if (!got) return Step::Decline;
    std::string_view raw = *got;
    // A blank line still carries its line feed here, so an empty view means the end of the input.
    if (raw.empty()) return Step::End;
    if (raw.size() > kMaxLineBytes) return Step::Decline;
    count_ = raw.size();
    const bool fed = raw.back() == '\n';
    if (first_line_) {
        first_line_ = false;
        // Without a line feed, a carriage return may end the lines.
        if (!fed && raw.find('\r') != std::string_view::npos) return Step::Decline;
    }
    std::string_view content = raw;
    if (fed) {
        content.remove_suffix(1);
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    }
    // number_ is 0 only while the first line is read, so the same three bytes further down stay
    // part of the content.
    if (number_ == 0 && content.size() >= 3 && std::memcmp(content.data(), kBom, 3) == 0) {
        content.remove_prefix(3);
    }
    if (!is_ascii(content) && !valid_utf8(content)) return Step::Decline;
    // line_ is a view of what input_ returned, not a copy, so read passes it to take_line before
    // it asks for another line.
    line_ = content;
    ++number_;
    return Step::Line;
}

// Builds the entry locally and appends it last, so a field that does not decode leaves out
// unchanged.
bool PoLineReader::hand_out(std::vector<PoLineEntry>& out) {
    PoLineEntry entry;
    entry.obsolete = obsolete_;
    if (has_ctxt_) {
        entry.msgctxt.emplace();
        if (!decode_po_line_literals(ctxt_.literals, *entry.msgctxt)) return false;
    }
    if (!decode_po_line_literals(id_.literals, entry.msgid)) return false;
    if (!decode_po_line_literals(id_plural_.literals, entry.msgid_plural)) return false;
    if (!decode_po_line_literals(str_.literals, entry.msgstr)) return false;
    entry.msgstr_plural.reserve(plural_.size());
    for (const auto& [index, field] : plural_) {
        std::string text;
        if (!decode_po_line_literals(field.literals, text)) return false;
        entry.msgstr_plural.emplace_back(index, std::move(text));
    }
    entry.flags = std::move(flags_);
    entry.comment_lines = std::move(comments_);
    entry.tcomment_lines = std::move(tcomments_);
    entry.occurrences = std::move(occurrences_);
    entry.previous = std::move(previous_);
    if (obsolete_ && keep_) entry.obsolete_text = std::move(raw_);
    entry.handed_at = number_;
    out.push_back(std::move(entry));
    return true;
}

namespace {

// Whether `text`, read after a blank line, goes on with the entry read so far: a string
// continuing its last field, or the keyword its fields still lack (gettext reads blank
// lines as white space). Obsolete lines go on only with an obsolete entry.
bool goes_on(std::string_view text, int field, bool obsolete) {
    const bool marked = starts_with(text, "#~");
    if (marked != obsolete) return false;
    if (marked) text = lstrip(text.substr(2));
    if (!text.empty() && text[0] == '"') return field != kNoField;
    switch (field) {
        // The trailing space is part of the keyword and keeps "msgid " from matching msgid_plural.
        // After a context only msgid fits; after msgstr no keyword does, so a msgid there begins a
        // new entry.
        case kCtxt: return starts_with(text, "msgid ");
        case kId:
            return starts_with(text, "msgid_plural ") || starts_with(text, "msgstr ") ||
                   starts_with(text, "msgstr[");
        case kIdPlural:
        case kStrPlural: return starts_with(text, "msgstr[");
        default: return false;
    }
}

}  // namespace

// One line of the entry loop; Line when it is taken.
PoLineReader::Step PoLineReader::take_line(std::string_view text, std::uint64_t count,
                                           std::vector<PoLineEntry>& out) {
    char first = text.empty() ? '\0' : text[0];
    const bool marker = first == '#' || first == 'm' || first == '"';
    if (!marker && strip(text).empty()) {
        // A blank line does not hand the entry out yet; it sets ended_ and leaves the choice to
        // the next line that has content. Comments without a field are dropped here, so a comment
        // block set apart by a blank line does not reach the following entry.
        if (has_fields_) {
            ended_ = true;
            return Step::Line;
        }
        if (entry_lines_) fresh();
        return Step::Line;
    }
    if (ended_) {
        ended_ = false;
        if (!goes_on(text, field_, obsolete_)) {
            if (!hand_out(out)) return Step::Decline;
            fresh();
        }
    }
    const std::string_view line = text;
    bool marked = false;
    // Backs the text view when it is rewritten below, so it has to live until the end of the
    // method.
    std::string prefixed;
    if (first == '#' && text.size() >= 2 && text[1] == '~') {
        text = lstrip(text.substr(2));
        if (text.empty()) {
            obsolete_ = true;
            entry_bytes_ += count;
            entry_lines_ += 1;
            if (keep_) {
                if (!raw_.empty()) raw_ += '\n';
                raw_.append(line);
            }
            return Step::Line;
        }
        marked = true;
        first = text[0];
        // Behind the #~ mark a comment comes without its own #: "#~| msgid" becomes "#| msgid" and
        // then takes the same branch as a live comment.
        if (first == '|' || first == ',' || first == ':' || first == '.') {
            prefixed.reserve(text.size() + 1);
            prefixed += '#';
            prefixed.append(text);
            text = prefixed;
            first = '#';
        }
    }
    // Quoted continuations and msgstr[1] after msgstr[0] do not match here and stay in the current
    // entry.
    if (translated_ &&
        (first == '#' ||
         (first == 'm' && (starts_with(text, "msgid ") || starts_with(text, "msgctxt "))))) {
        // No blank line after the translation: this line starts the next entry.
        if (!hand_out(out)) return Step::Decline;
        fresh();
    }
    // Set after the handover above, so the mark falls on the entry this line belongs to and not on
    // the one just finished.
    if (marked) obsolete_ = true;
    // Lines are kept for live entries as well, as a mark can come on a later line; hand_out passes
    // the text on only for obsolete ones.
    if (keep_) {
        if (!raw_.empty()) raw_ += '\n';
        raw_.append(line);
    }
    entry_bytes_ += count;
    entry_lines_ += 1;
    if (entry_bytes_ > kMaxEntryBytes || entry_lines_ > kMaxLineEntryLines) return Step::Decline;
    if (first == 'm') {
        auto set = [&](Field& f, std::size_t skip, int kind) {
            // A repeated keyword replaces the earlier text of its field instead of adding to it.
            f.literals.clear();
            f.literals.emplace_back(strip(text.substr(skip)));
            field_ = kind;
        };
        if (starts_with(text, "msgid ")) {
            set(id_, 6, kId);
        } else if (starts_with(text, "msgstr ")) {
            set(str_, 7, kStr);
            translated_ = true;
        } else if (starts_with(text, "msgctxt ")) {
            set(ctxt_, 8, kCtxt);
            has_ctxt_ = true;
        } else if (starts_with(text, "msgid_plural ")) {
            set(id_plural_, 13, kIdPlural);
        } else if (starts_with(text, "msgstr[")) {
            // ASCII digits only: the rules take any decimal digits.
            std::size_t k = 7;
            std::uint64_t index = 0;
            while (k < text.size() && text[k] >= '0' && text[k] <= '9') {
                if (k - 7 >= kMaxPluralDigits) return Step::Decline;
                index = index * 10 + static_cast<std::uint64_t>(text[k] - '0');
                ++k;
            }
            if (k == 7 || k >= text.size() || text[k] != ']') return Step::Decline;
            ++k;
            if (k >= text.size() || space_at(text, k) == 0) return Step::Decline;
            // A known index reuses its slot and its text is replaced; a new one is appended, so
            // msgstr[1] before msgstr[0] keeps that order.
            std::size_t slot = plural_.size();
            for (std::size_t s = 0; s < plural_.size(); ++s) {
                if (plural_[s].first == index) {
                    slot = s;
                    break;
                }
            }
            if (slot == plural_.size()) plural_.emplace_back(index, Field());
            plural_slot_ = slot;
            set(plural_[slot].second, k, kStrPlural);
            translated_ = true;
        } else {
            return Step::Decline;
        }
        has_fields_ = true;
    } else if (first == '"') {
        const std::string_view value = strip(text);
        switch (field_) {
            case kStr: str_.literals.emplace_back(value); break;
            case kId: id_.literals.emplace_back(value); break;
            case kStrPlural: plural_[plural_slot_].second.literals.emplace_back(value); break;
            case kIdPlural: id_plural_.literals.emplace_back(value); break;
            case kCtxt: ctxt_.literals.emplace_back(value); break;
            default: return Step::Decline;  // a continuation before a field
        }
    } else if (first == '#') {
        const char kind = text.size() >= 2 ? text[1] : '\0';
        if (kind == '.') {
            if (comments_.size() >= kMaxRepeatedFields) return Step::Decline;
            comments_.emplace_back(strip(text.substr(2)));
        } else if (kind == ':') {
            std::string_view rest = text.substr(2);
            std::size_t i = 0;
            while (i < rest.size()) {
                const std::size_t n = space_at(rest, i);
                if (n) {
                    i += n;
                    continue;
                }
                std::size_t j = i;
                while (j < rest.size() && space_at(rest, j) == 0) ++j;
                const std::string_view run = rest.substr(i, j - i);
                i = j;
                if (occurrences_.size() >= kMaxRepeatedFields) return Step::Decline;
                // The last colon is the one that counts: src/a.c:12 gives src/a.c and 12. A run
                // such as a.c: or a:b has no number after it and is stored whole with an empty
                // second part.
                const std::size_t colon = run.rfind(':');
                if (colon != std::string_view::npos && colon + 1 < run.size()) {
                    const std::string_view number = run.substr(colon + 1);
                    if (!is_ascii(number)) return Step::Decline;  // digits of any script
                    bool digits = true;
                    for (const char c : number) digits = digits && c >= '0' && c <= '9';
                    if (digits) {
                        occurrences_.emplace_back(std::string(run.substr(0, colon)),
                                                  std::string(number));
                        continue;
                    }
                }
                occurrences_.emplace_back(std::string(run), std::string());
            }
        } else if (kind == ',') {
            std::string_view rest = text.substr(2);
            std::size_t i = 0;
            while (i < rest.size()) {
                // With no comma left the piece runs to the end, and i then passes rest.size() and
                // ends the loop. Empty pieces are skipped: "#, fuzzy,, c-format" gives two flags.
                std::size_t comma = rest.find(',', i);
                if (comma == std::string_view::npos) comma = rest.size();
                const std::string_view flag = strip(rest.substr(i, comma - i));
                i = comma + 1;
                if (flag.empty()) continue;
                if (flags_.size() >= kMaxRepeatedFields) return Step::Decline;
                flags_.emplace_back(flag);
            }
        } else if (kind == '|') {
            if (previous_.size() >= kMaxRepeatedFields) return Step::Decline;
            previous_.emplace_back(strip(text.substr(2)));
        } else {
            if (tcomments_.size() >= kMaxRepeatedFields) return Step::Decline;
            tcomments_.emplace_back(strip(text.substr(1)));
        }
    } else {
        return Step::Decline;
    }
    return Step::Line;
}

PoLineStatus PoLineReader::read(std::size_t max, std::vector<PoLineEntry>& out) {
    // One line hands out at most one entry, because fresh clears translated_ before the second
    // handover test in take_line; the size check on each round therefore holds out to max new
    // entries.
    const std::size_t start = out.size();
    while (!done_ && out.size() - start < max) {
        const Step got = next_line();
        if (got == Step::Decline) {
            done_ = true;
            final_ = PoLineStatus::Declined;
            break;
        }
        if (got == Step::End) {
            done_ = true;
            final_ = PoLineStatus::End;
            // The last entry has no following line to close it, so it goes out here; trailing
            // comments without a field are dropped.
            if (has_fields_ && !hand_out(out)) final_ = PoLineStatus::Declined;
            break;
        }
        if (take_line(line_, count_, out) == Step::Decline) {
            done_ = true;
            final_ = PoLineStatus::Declined;
            break;
        }
    }
    // Entries found before the end or a refusal are reported as More. Since done_ stays set, the
    // next call reads nothing and returns final_.
    return out.size() > start ? PoLineStatus::More : final_;
}

}  // namespace movra::po
