/*
 * Reads a gettext PO file from a file descriptor and hands it out one entry at a time. PoInput
 * supplies bounded lines from a fixed buffer, and read_po_entry sorts each line into comments,
 * references, flags or a text field, decoding string literals as it goes. Lines must already be
 * UTF-8, so the catalogue's charset matters only for bytes written as octal or hexadecimal
 * escapes. An entry's end is often known only from the first line of the next one, so PoParser
 * carries that line from one call to the next. Errors from the entry reader name the path and
 * line, except for failed reads, which pass on the I/O error.
 */
#include "po/po_parser.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "po/po_text.hpp"

namespace movra::po {

// ---- input ---------------------------------------------------------------

PoInput::PoInput(int fd) : fd_(fd), data_(new char[kReadBufferSize]) {}

PoInput::~PoInput() { close(); }

// Leaves the source with descriptor -1 and zero positions, so its destructor closes nothing and
// the descriptor keeps a single owner.
PoInput::PoInput(PoInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::move(other.data_)),
      pos_(std::exchange(other.pos_, 0)),
      end_(std::exchange(other.end_, 0)),
      consumed_(std::exchange(other.consumed_, 0)),
      joined_(std::move(other.joined_)) {}

PoInput& PoInput::operator=(PoInput&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far must be closed before it is overwritten, or it would leak.
        // The self-assignment test above keeps this from closing the descriptor about to be taken
        // over.
        close();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::move(other.data_);
        pos_ = std::exchange(other.pos_, 0);
        end_ = std::exchange(other.end_, 0);
        consumed_ = std::exchange(other.consumed_, 0);
        joined_ = std::move(other.joined_);
    }
    return *this;
}

// Can be called repeatedly: the descriptor becomes -1 after the first call, so the destructor does
// not close a number the system may have given to another file since.
void PoInput::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    data_.reset();
    // Swapping with an empty string gives the memory back, where clear() would usually keep the
    // capacity grown for a long line.
    std::string().swap(joined_);
    pos_ = end_ = 0;
}

// Replaces the whole buffer, so unread bytes are lost and earlier views into it no longer hold
// their text. Callers that need the remaining bytes use them up first. A result of 0 means end of
// input.
Result<std::size_t, IoError> PoInput::fill() {
    pos_ = end_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, data_.get(), kReadBufferSize);
        if (n >= 0) {
            end_ = static_cast<std::size_t>(n);
            return end_;
        }
        // A read interrupted by a signal is tried again; other failures go to the caller.
        if (errno != EINTR) return IoError::last_os_error();
    }
}

// Tells whether the input has a line feed, for choosing the line terminator. It must run before
// the first next_line, since it refills the buffer. When the answer comes from the first buffer,
// those bytes stay in place and next_line serves them. Empty input and input that cannot seek also
// give true.
Result<bool, IoError> PoInput::holds_line_feed() {
    auto filled = fill();
    if (!filled) return std::move(filled).error();
    if (*filled == 0 || std::memchr(data_.get(), '\n', end_)) return true;
    // A pipe cannot be read twice: its lines end with line feeds.
    if (::lseek(fd_, 0, SEEK_CUR) < 0) return true;
    // Not in the first buffer: scan the rest, then start again from the top.
    std::unique_ptr<char[]> scratch(new char[kReadBufferSize]);
    bool found = false;
    for (;;) {
        const ssize_t n = ::read(fd_, scratch.get(), kReadBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::last_os_error();
        }
        if (n == 0) break;
        if (std::memchr(scratch.get(), '\n', static_cast<std::size_t>(n))) {
            found = true;
            break;
        }
    }
    // The scan has moved the file offset, so reading starts again at offset 0. The buffer is
    // marked empty as well, or its first block would be served twice.
    if (::lseek(fd_, 0, SEEK_SET) < 0) return IoError::last_os_error();
    pos_ = end_ = 0;
    return found;
}

// Returns the next line with its terminator, or the first `bound` bytes of a longer one, which
// caps the memory a line can take. An empty view means end of input, as even a blank line holds
// its terminator; this needs a bound above 0. The view points into the buffer or into joined_ and
// lasts only until the next call.
Result<std::string_view, IoError> PoInput::next_line(std::uint64_t bound, char end) {
    bool joining = false;
    joined_.clear();
    for (;;) {
        if (pos_ == end_) {
            auto filled = fill();
            if (!filled) return std::move(filled).error();
            // A last line without a terminator comes back as it stands; the empty view follows on
            // the next call.
            if (*filled == 0) return joining ? std::string_view(joined_) : std::string_view();
        }
        // Cannot wrap below zero: the loop returns as soon as the bytes taken reach the bound, so
        // joined_ is shorter than the bound here.
        const std::uint64_t want = bound - joined_.size();
        const std::size_t scan =
            static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, want));
        const char* start = data_.get() + pos_;
        const void* lf = std::memchr(start, end, scan);
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : scan;
        const bool done = lf != nullptr || take == want;
        pos_ += take;
        consumed_ += take;
        // A line lying wholly inside the buffer is returned without a copy. Only one that crosses
        // a refill is gathered in joined_, because fill() overwrites its first part.
        if (done && !joining) return std::string_view(start, take);
        joined_.append(start, take);
        joining = true;
        if (done) return std::string_view(joined_);
    }
}

// ---- literals ------------------------------------------------------------

namespace {

InterchangeError positioned(std::string_view path, std::uint64_t line, std::string_view text) {
    std::string m;
    m.reserve(path.size() + text.size() + 24);
    m.append(path);
    m += ':';
    m += std::to_string(line);
    m += ": ";
    m.append(text);
    return InterchangeError::msg(std::move(m));
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

namespace {

// Appends the run of escaped bytes to `out` as the charset reads it, and empties it.
void flush_bytes(std::string& run, const PoByteChars& chars, std::string& out) {
    if (run.empty()) return;
    bool decoded = false;
    switch (chars.kind) {
        case PoByteChars::Kind::Utf8:
            // The run is taken as UTF-8 only if all of it is valid: \303\251 gives the bytes C3
            // A9, which are "é".
            if (!utf8_error_detail(run)) {
                out += run;
                decoded = true;
            }
            break;
        case PoByteChars::Kind::Table: {
            // Checked before anything is appended, so a run with one unmapped byte does not leave
            // half its characters in `out` ahead of the fallback below.
            bool all = true;
            for (char b : run) {
                if (chars.table[static_cast<unsigned char>(b)] == PoByteChars::kNone) {
                    all = false;
                    break;
                }
            }
            if (all) {
                for (char b : run) append_utf8(out, chars.table[static_cast<unsigned char>(b)]);
                decoded = true;
            }
            break;
        }
        case PoByteChars::Kind::CodePoints: break;
    }
    if (!decoded) {
        // Fallback, and the rule for CodePoints: each byte becomes the code point of the same
        // number, so \xE9 gives U+00E9, stored as C3 A9. The cast keeps bytes from 0x80 up from
        // turning negative where char is signed.
        for (char b : run) append_utf8(out, static_cast<unsigned char>(b));
    }
    run.clear();
}

// Decodes the body of one literal; escaped bytes are left in `run` for the caller
// to flush, so that a run may go on into the next literal.
std::optional<InterchangeError> decode_body(std::string_view body, std::string_view path,
                                            std::uint64_t line, std::string& out,
                                            std::string& run, const PoByteChars& chars) {
    std::size_t i = 0;
    while (i < body.size()) {
        const char* p = body.data() + i;
        const void* slash = std::memchr(p, '\\', body.size() - i);
        if (!slash) {
            flush_bytes(run, chars, out);
            out.append(p, body.size() - i);
            break;
        }
        const std::size_t plain = static_cast<std::size_t>(static_cast<const char*>(slash) - p);
        if (plain) {
            // Plain text ends a run of escaped bytes. Flushing first keeps the output in source
            // order; the same holds for the other flushes in this loop.
            flush_bytes(run, chars, out);
            out.append(p, plain);
        }
        i += plain + 1;
        if (i == body.size()) {
            return positioned(path, line, "PO string ends with an escape prefix");
        }
        const char c = body[i];
        char simple = 0;
        switch (c) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case 'a': simple = '\a'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'v': simple = '\v'; break;
            default: break;
        }
        if (simple) {
            flush_bytes(run, chars, out);
            out += simple;
            ++i;
            continue;
        }
        std::uint64_t value = 0;
        if (c == 'x') {
            ++i;
            const std::size_t first = i;
            bool too_large = false;
            // Takes as many hexadecimal digits as follow, not just two: \x41b is 0x41B and gives
            // one character, while \x41 followed by "g" is the byte 0x41.
            for (int d; i < body.size() && (d = hex_value(body[i])) >= 0; ++i) {
                value = value * 16 + static_cast<unsigned>(d);
                if (value > std::numeric_limits<std::uint32_t>::max()) {
                    too_large = true;
                    // Going back to 0 keeps the sum from overflowing 64 bits while the remaining
                    // digits are consumed; the flag remembers the failure.
                    value = 0;
                }
            }
            if (i == first) return positioned(path, line, "PO hexadecimal escape has no digits");
            if (too_large) {
                return positioned(path, line,
                                  "invalid PO escape: number too large to fit in target type");
            }
        } else if (is_octal(c)) {
            // At most three octal digits count, so \1234 is the byte 0123 (83, "S") followed by a
            // plain "4". The largest value, \777, is 511 and is therefore read as a code point
            // below.
            const std::size_t last = std::min(body.size(), i + 3);
            for (; i < last && is_octal(body[i]); ++i) value = value * 8 + (body[i] - '0');
        } else {
            flush_bytes(run, chars, out);
            // The index stays on the character, which is not a backslash, so the next round copies
            // it as plain text: \q gives "q".
            continue;  // the backslash is dropped, the character kept
        }
        if (value < 256) {
            run += static_cast<char>(value);  // a byte in the catalogue's charset
            continue;
        }
        // Values from 256 up cannot be charset bytes and are read as Unicode code points.
        // Surrogates and numbers above 0x10FFFF have no UTF-8 form and are refused.
        flush_bytes(run, chars, out);
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return positioned(path, line,
                              "PO escape does not encode a Unicode scalar value: " +
                                  code_point_label(static_cast<std::uint32_t>(value)));
        }
        append_utf8(out, static_cast<std::uint32_t>(value));
    }
    return std::nullopt;
}

// Whether the quote at `at` is escaped (an odd number of backslashes before it,
// counted back to `from`).
bool escaped_at(std::string_view s, std::size_t from, std::size_t at) noexcept {
    std::size_t n = 0;
    while (at > from && s[at - 1] == '\\') {
        --at;
        ++n;
    }
    return n % 2 == 1;
}

// The bodies of `token` read as two or more quoted literals separated by white
// space; false when it is one literal (or nothing of the kind).
bool split_literals(std::string_view token, std::vector<std::string_view>& bodies) {
    // Quick test: no unescaped quote inside means one literal.
    bool inner = false;
    // Looks only between the first and last quote. In "a\"b" the inner quote has one backslash
    // before it and is skipped; in "a" "b" the quote after the first a is unescaped, so the full
    // split below is needed.
    for (std::size_t at = 1; at + 1 < token.size();) {
        const void* q = std::memchr(token.data() + at, '"', token.size() - 1 - at);
        if (!q) break;
        const std::size_t p = static_cast<std::size_t>(static_cast<const char*>(q) - token.data());
        if (!escaped_at(token, 1, p)) {
            inner = true;
            break;
        }
        at = p + 1;
    }
    if (!inner) return false;
    std::size_t pos = 0;
    while (pos < token.size()) {
        if (token[pos] != '"') return false;
        // A backslash and the character after it are stepped over together, so an escaped quote
        // does not close the literal. This can carry j past the end, which the test below treats
        // as unclosed.
        std::size_t j = pos + 1;
        while (j < token.size() && token[j] != '"') j += token[j] == '\\' ? 2 : 1;
        if (j >= token.size()) return false;
        bodies.push_back(token.substr(pos + 1, j - pos - 1));
        pos = j + 1;
        if (pos == token.size()) break;
        const std::size_t gap = pos;
        while (pos < token.size()) {
            const std::size_t w = white_space_at(token, pos);
            if (w == 0) break;
            pos += w;
        }
        // Two literals must have white space between them. On this and the other false returns
        // `bodies` may hold pieces already found, so the caller must ignore it then.
        if (pos == gap) return false;
    }
    return bodies.size() >= 2;
}

}  // namespace

// Appends the decoded text to `out`, without clearing it first. With `carry`, escaped bytes at the
// end of the token stay there and the caller must flush them later with the same `chars` and
// `out`; without it they are flushed before returning. On an error `out` may already hold part of
// the text.
std::optional<InterchangeError> decode_po_string_literal(std::string_view token,
                                                         std::string_view path,
                                                         std::uint64_t line, std::string& out,
                                                         const PoByteChars& chars,
                                                         std::string* carry) {
    // The size test refuses a lone quote, which would otherwise pass as both the opening and the
    // closing one.
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        return positioned(path, line, "invalid PO string literal: " + debug_quoted(token));
    }
    std::string own;
    std::string& run = carry ? *carry : own;
    std::vector<std::string_view> bodies;
    if (split_literals(token, bodies)) {
        for (std::string_view body : bodies) {
            if (auto e = decode_body(body, path, line, out, run, chars)) return e;
        }
    } else if (auto e = decode_body(token.substr(1, token.size() - 2), path, line, out, run,
                                    chars)) {
        return e;
    }
    if (!carry) flush_bytes(run, chars, out);
    return std::nullopt;
}

void flush_po_bytes(std::string& run, const PoByteChars& chars, std::string& out) {
    flush_bytes(run, chars, out);
}

// ---- lines ---------------------------------------------------------------

std::optional<std::string_view> match_po_keyword(std::string_view line,
                                                 std::string_view keyword) noexcept {
    // The line must go on after the keyword, and with white space. That keeps "msgid" from
    // matching a msgid_plural line and makes the index in the next test valid.
    if (!starts_with(line, keyword) || line.size() == keyword.size()) return std::nullopt;
    if (white_space_at(line, keyword.size()) == 0) return std::nullopt;
    return trim_start(line.substr(keyword.size()));
}

// Splits at white space and then at the last colon if only digits follow it: "src/a.c:12" gives
// ("src/a.c", "12"). "a.c" gives ("a.c", ""), and "a:b" stays whole as ("a:b", ""). The number is
// kept as text, so its size has no limit here.
void parse_po_references(std::string_view text,
                         std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t w = white_space_at(text, i)) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && white_space_at(text, i) == 0) ++i;
        const std::string_view run = text.substr(start, i - start);
        const std::size_t colon = run.rfind(':');
        bool numbered = colon != std::string_view::npos;
        if (numbered) {
            for (std::size_t k = colon + 1; k < run.size(); ++k) {
                if (run[k] < '0' || run[k] > '9') {
                    numbered = false;
                    break;
                }
            }
        }
        if (numbered) {
            out.emplace_back(std::string(run.substr(0, colon)), std::string(run.substr(colon + 1)));
        } else {
            out.emplace_back(std::string(run), std::string());
        }
    }
}

namespace {

enum class Field : std::uint8_t { None, Msgctxt, Msgid, MsgidPlural, Msgstr, MsgstrPlural };

// The index of "msgstr[N]": one optional plus sign, ASCII digits, 32 bits.
std::optional<std::uint32_t> plural_index(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so the 64-bit sum cannot overflow however long the text is.
        // 4294967295 is accepted and 4294967296 is not; leading zeros are allowed.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

// Empty pieces are dropped, so " fuzzy,, c-format" adds "fuzzy" and "c-format". Flags are
// appended, letting several flag lines build one list; duplicates stay.
void append_flags(std::string_view text, std::vector<std::string>& flags) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                      : comma - start));
        if (!piece.empty()) flags.emplace_back(piece);
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

namespace {

// Whether a line begins an entry once the current one has a msgstr: a comment
// (behind "#~" also "|", ",", ":" and "."), a msgctxt or a msgid line.
bool begins_entry(std::string_view text, bool obsolete_line) noexcept {
    // Needs non-empty text, which the caller checks. A msgid_plural line does not count as a
    // beginning, because the keyword match requires white space right after "msgid".
    const char c = text.front();
    if (c == '#') return true;
    if (obsolete_line && (c == '|' || c == ',' || c == ':' || c == '.')) return true;
    return c == 'm' &&
           (match_po_keyword(text, "msgid").has_value() ||
            match_po_keyword(text, "msgctxt").has_value());
}

// Whether `line`, read after a blank line, goes on with the entry read so far: a
// string continuing its last field, or the keyword its fields still lack (gettext reads
// blank lines as white space). Obsolete lines go on only with an obsolete entry.
bool goes_on(std::string_view line, Field field, bool obsolete) noexcept {
    std::string_view text = line;
    const bool marked = starts_with(text, "#~");
    // Compared before the marker is removed: a live line does not continue an obsolete entry, nor
    // the other way round.
    if (marked != obsolete) return false;
    if (marked) text = trim_start(text.substr(2));
    const std::string_view lead = trim_start(text);
    if (!lead.empty() && lead.front() == '"') return field != Field::None;
    switch (field) {
        case Field::Msgctxt: return match_po_keyword(text, "msgid").has_value();
        case Field::Msgid:
            return match_po_keyword(text, "msgid_plural").has_value() ||
                   match_po_keyword(text, "msgstr").has_value() || starts_with(text, "msgstr[");
        case Field::MsgidPlural:
        case Field::MsgstrPlural: return starts_with(text, "msgstr[");
        default: return false;
    }
}

}  // namespace

// Reads lines until an entry is complete, and returns an empty optional once the input has no
// more. A block without a msgid is dropped without an error. The line that shows the entry is over
// is stored in `ps` and becomes the first line of the next call, so one PoParser must be used for
// the whole file.
Result<std::optional<PoParsedEntry>, InterchangeError> read_po_entry(PoParser& ps) {
    using Outcome = Result<std::optional<PoParsedEntry>, InterchangeError>;
    if (ps.at_end && !ps.has_carried) return Outcome(std::optional<PoParsedEntry>());
    const std::string_view path = ps.path;

    PoParsedEntry e;
    Field field = Field::None;
    std::uint32_t index = 0;
    bool started = false;
    bool has_msgstr = false;
    std::uint64_t start_line = 0;
    std::uint64_t raw = 0;
    std::string current;  // holds a carried line while it is read
    // Escaped bytes at the end of a field's last literal: a run may go on into the
    // field's next line, as the field's literals are one text.
    std::string run;
    // The field the bytes in `run` belong to, pointing into `e`. It must be flushed or cleared
    // before `e` is moved or reset, which finish and reset both do.
    std::string* run_field = nullptr;
    auto flush_run = [&]() {
        if (run_field) flush_bytes(run, ps.byte_chars, *run_field);
        run.clear();
        run_field = nullptr;
    };
    bool ended = false;  // a blank line came after the entry's fields
    ps.block.clear();
    auto fail = [&](std::string_view text) { return positioned(path, ps.line_count, text); };
    auto finish = [&]() {
        flush_run();
        if (e.obsolete && ps.keep_obsolete_text) {
            if (!ps.block.empty()) ps.block.pop_back();  // the last line feed
            e.obsolete_text = ps.block;
        }
        return Outcome(std::optional<PoParsedEntry>(std::move(e)));
    };
    // Forgets everything gathered for the current block, including its raw byte count, so a
    // dropped block does not count against the next entry's limit. Clearing `started` makes the
    // next line set a new start line for error messages.
    auto reset = [&]() {
        run.clear();
        run_field = nullptr;
        e = PoParsedEntry();
        field = Field::None;
        index = 0;
        started = false;
        has_msgstr = false;
        raw = 0;
        ps.block.clear();
    };

    for (;;) {
        std::string_view line;
        std::uint64_t line_raw;
        if (ps.has_carried) {
            // Swapped out so that `line` views `current`, which lives until the function returns,
            // and ps.carried is free to take another line.
            current.swap(ps.carried);
            ps.has_carried = false;
            line = current;
            line_raw = ps.carried_raw;
        } else {
            if (ps.at_end) {
                if (e.msgid_line != 0) return finish();
                return Outcome(std::optional<PoParsedEntry>());
            }
            // Room beyond the content limit for CR LF, plus three bytes for a byte order mark on
            // the first line. With a limit of 100, a later line is read up to 102 bytes; if it is
            // longer, at least 101 remain after the ending is stripped, and the size test below
            // reports it.
            const std::uint64_t slack = ps.line_count == 0 ? 5 : 2;
            const std::uint64_t bound = saturating_add(ps.max_line_bytes, slack);
            auto read = ps.input.next_line(bound, ps.line_end);
            if (!read) return InterchangeError::io_error(std::move(read).error());
            const std::string_view bytes = *read;
            if (bytes.empty()) {
                ps.at_end = true;
                // The msgid line number doubles as the sign that a msgid was seen, since lines
                // count from 1. An entry cut short after its msgid is still returned.
                if (e.msgid_line != 0) return finish();
                return Outcome(std::optional<PoParsedEntry>());
            }
            const bool first_line = ps.line_count == 0;
            ++ps.line_count;
            line = bytes;
            if (line.back() == ps.line_end) line.remove_suffix(1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (first_line && starts_with(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
            if (line.size() > ps.max_line_bytes) {
                return fail("PO physical line exceeds the " + std::to_string(ps.max_line_bytes) +
                            "-byte content limit");
            }
            if (auto detail = utf8_error_detail(line)) {
                return fail("PO input is not valid UTF-8: " + *detail);
            }
            // Counts the terminator and any byte order mark as well, as the entry limit is on raw
            // input.
            line_raw = bytes.size();
        }

        if (is_blank(line)) {
            // The entry ends here unless the next line goes on with it: gettext joins
            // the two.
            if (field != Field::None) {
                // The field and any pending escaped bytes are kept, since a string after the blank
                // line may continue them.
                ended = true;
                continue;
            }
            // No field has been read yet, so comments standing alone before a blank line are
            // dropped and do not attach to the entry after it.
            reset();
            continue;
        }
        if (ended) {
            ended = false;
            // After a msgid and a blank line, a msgstr line goes on with the entry; a "#" comment
            // or another msgid ends it.
            if (!goes_on(line, field, e.obsolete)) {
                if (e.msgid_line == 0) {
                    reset();  // a block without msgid is dropped; the line begins the next one
                } else {
                    // Stored with its "#~" marker and raw size, so the next call treats it like a
                    // line just read. The line count already includes it and is not raised again.
                    ps.carried.assign(line);
                    ps.carried_raw = line_raw;
                    ps.has_carried = true;
                    return finish();
                }
            }
        }

        std::string_view text = line;
        bool obsolete_line = false;
        if (starts_with(text, "#~")) {
            obsolete_line = true;
            text = trim_start(text.substr(2));
        }
        // With a UTF-8 charset, "\303" and "\251" on successive lines join into "é". A comment
        // line between them flushes the first byte alone, which is not valid UTF-8 and becomes
        // U+00C3.
        if (text.empty() || text.front() != '"') flush_run();  // not a line of the field
        if (has_msgstr && !text.empty() && begins_entry(text, obsolete_line)) {
            if (e.msgid_line != 0) {
                ps.carried.assign(line);
                ps.carried_raw = line_raw;
                ps.has_carried = true;
                return finish();
            }
            reset();  // a block without msgid is dropped; the line begins the next one
        }

        if (!started) {
            start_line = ps.line_count;
            started = true;
        }
        raw = saturating_add(raw, line_raw);
        if (raw > ps.max_entry_bytes) {
            return fail("PO entry starting on line " + std::to_string(start_line) +
                        " exceeds the " + std::to_string(ps.max_entry_bytes) +
                        "-byte cumulative raw-input limit");
        }
        if (ps.keep_obsolete_text) {
            ps.block.append(line);
            ps.block += '\n';
        }
        if (obsolete_line) {
            // One marked line makes the whole entry obsolete; only a reset takes that back.
            e.obsolete = true;
            if (text.empty()) continue;
        }

        if (text.front() == '#') {
            const char marker = text.size() > 1 ? text[1] : '\0';
            switch (marker) {
                case '|': e.previous.emplace_back(trim_start(text.substr(2))); break;
                case '.': e.extracted_comments.emplace_back(trim_start(text.substr(2))); break;
                case ':': parse_po_references(text.substr(2), e.references); break;
                case ',': append_flags(text.substr(2), e.flags); break;
                default: e.translator_comments.emplace_back(trim_start(text.substr(1))); break;
            }
            continue;
        }

        std::string* target = nullptr;
        Field kind = Field::None;
        std::optional<std::string_view> rest;
        if (text.front() == 'm') {
            if ((rest = match_po_keyword(text, "msgctxt"))) {
                target = &e.msgctxt.emplace();
                kind = Field::Msgctxt;
            } else if ((rest = match_po_keyword(text, "msgid_plural"))) {
                target = &e.msgid_plural;
                kind = Field::MsgidPlural;
            } else if ((rest = match_po_keyword(text, "msgid"))) {
                target = &e.msgid;
                kind = Field::Msgid;
                e.msgid_line = ps.line_count;
            } else if (starts_with(text, "msgstr[")) {
                // A missing bracket, a bad index or no quote after it leaves `target` null. The
                // msgstr match below then fails too, as "[" is not white space, so the line ends
                // up among the unsupported ones.
                const std::size_t close = text.find(']', 7);
                if (close != std::string_view::npos) {
                    auto n = plural_index(text.substr(7, close - 7));
                    std::string_view after = trim_start(text.substr(close + 1));
                    if (n && !after.empty() && after.front() == '"') {
                        rest = after;
                        target = &e.msgstr_plural[*n];
                        kind = Field::MsgstrPlural;
                        index = *n;
                    }
                }
            }
            if (!target && (rest = match_po_keyword(text, "msgstr"))) {
                target = &e.msgstr;
                kind = Field::Msgstr;
            }
        }
        if (target) {
            // A repeated keyword replaces the text read before instead of adding to it.
            // Continuation lines skip this step and append.
            target->clear();
            if (auto err = decode_po_string_literal(*rest, path, ps.line_count, *target,
                                                    ps.byte_chars, &run)) {
                return std::move(*err);
            }
            run_field = target;
            field = kind;
            if (kind == Field::Msgstr || kind == Field::MsgstrPlural) has_msgstr = true;
            continue;
        }

        const std::string_view unindented = trim_start(text);
        if (!unindented.empty() && unindented.front() == '"') {
            switch (field) {
                case Field::None:
                    return fail("PO continuation appears before a field");
                case Field::Msgctxt: target = e.msgctxt ? &*e.msgctxt : &e.msgctxt.emplace(); break;
                case Field::Msgid: target = &e.msgid; break;
                case Field::MsgidPlural: target = &e.msgid_plural; break;
                case Field::Msgstr: target = &e.msgstr; break;
                case Field::MsgstrPlural: target = &e.msgstr_plural[index]; break;
            }
            if (target != run_field) flush_run();
            if (auto err = decode_po_string_literal(trim_end(unindented), path, ps.line_count,
                                                    *target, ps.byte_chars, &run)) {
                return std::move(*err);
            }
            run_field = target;
            continue;
        }
        // Unknown text behind "#~" is passed over, where the same text on a live line is an error.
        // A line such as "#~ | msgid" comes here too: it does not reach `previous`, and survives
        // only in the obsolete text when that is kept.
        if (obsolete_line) continue;
        return fail("unsupported PO syntax: " + debug_quoted(line));
    }
}

}  // namespace movra::po
