/*
 * Turns a byte source into block entries, one line at a time. next_block_entry pulls a line
 * through read_line, which drops comments and blank lines and checks length, UTF-8 and
 * indentation, then hands the trimmed content to parse_entry and the small value parsers. Those
 * share a cursor, pos, counted in bytes from the start of the content. Failures are stored in
 * error_ through fail_span and travel up as false or LineStatus::error. The require and check
 * helpers run afterwards on a finished entry and report against its span.
 */
#include "parser/parser.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/utf8.hpp"

namespace movra::format {

// The source owns its descriptor and closes it here; a negative value means there is nothing to
// close.
FdSource::~FdSource() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// Returns the byte count, 0 at end of file, or -1 with err set. A read interrupted by a signal is
// retried, so EINTR never reaches the parser. On success err is left untouched.
long FdSource::read(char* buf, std::size_t size, int& err) {
    for (;;) {
        const ssize_t n = ::read(fd_, buf, size);
        if (n >= 0) {
            return static_cast<long>(n);
        }
        if (errno != EINTR) {
            err = errno;
            return -1;
        }
    }
}

// Hands out at most chunk_ bytes per call, so a small chunk makes lines span several refills. Once
// pos_ reaches the end of the data the result is 0, which read_line takes as end of input.
long MemorySource::read(char* buf, std::size_t size, int&) {
    const std::size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return static_cast<long>(n);
}

std::unique_ptr<ByteSource> open_file_source(const std::string& path, FormatError& err) {
    // c_str() ends at the first NUL for open(), so a path with an embedded NUL would otherwise
    // name a different, shorter path.
    if (path.find('\0') != std::string::npos) {
        err = FormatError::io_error(
            IoError::described(movra::IoKind::InvalidInput, "file name contained an unexpected NUL byte"),
            path);
        return nullptr;
    }
    int fd;
    // open() can also be interrupted by a signal; only EINTR repeats the call, and any other
    // failure is reported with the path.
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        err = FormatError::io_error(IoError::last_os_error(), path);
        return nullptr;
    }
    return std::make_unique<FdSource>(fd);
}

// Returns true when the key is new. Up to eight keys sit in small_ and are compared one by one;
// the ninth distinct key moves them all to large_. From then on large_ is not empty, which is what
// routes later calls past the small_ branch.
bool KeySet::insert(std::string_view key) {
    if (large_.empty()) {
        for (const auto& k : small_) {
            if (k == key) {
                return false;
            }
        }
        if (small_.size() < 8) {
            small_.emplace_back(key);
            return true;
        }
        // The new key was already compared with all of small_, so moving the old keys first cannot
        // hide a duplicate. The key itself is added by the emplace below.
        for (auto& k : small_) {
            large_.insert(std::move(k));
        }
        small_.clear();
    }
    return large_.emplace(key).second;
}

// Returns the length of the longest prefix made of whole, valid UTF-8 characters; a result equal
// to the input size means all of it is valid. A sequence cut off at the end is not counted, so the
// two bytes 61 C3 give 1.
std::size_t utf8_valid_prefix(std::string_view data) {
    const auto* s = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size();
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            // memcpy loads the word without any alignment requirement on the input. A set top bit
            // in one of the eight bytes means non-ASCII, and the code below then steps through
            // that stretch byte by byte.
            std::uint64_t w;
            std::memcpy(&w, s + i, 8);
            if (w & 0x8080808080808080ULL) {
                break;
            }
            i += 8;
        }
        if (i >= n) {
            break;
        }
        const unsigned c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        // Only the second byte has a range that depends on the lead byte. E0 needs at least A0 and
        // F0 at least 90 to rule out overlong forms, ED stops at 9F to exclude surrogates, and F4
        // stops at 8F to stay within U+10FFFF. For example, E0 80 80 is refused at its second
        // byte.
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Lands here for stray continuation bytes, for C0 and C1, which could only start
            // overlong forms, and for F5 and above.
            return i;
        }
        if (i + len > n) {
            return i;
        }
        const unsigned c1 = s[i + 1];
        if (c1 < lo || c1 > hi) {
            return i;
        }
        for (std::size_t k = 2; k < len; ++k) {
            if ((s[i + k] & 0xC0U) != 0x80U) {
                return i;
            }
        }
        i += len;
    }
    return i;
}

namespace {

// Code points in valid UTF-8: the bytes that are not continuation bytes (10xxxxxx),
// counted eight at a time.
std::uint64_t count_chars(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::uint64_t continuation = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // The shift brings bit 6 of each byte up to bit 7. Bits that cross into a neighbouring
        // byte land in its bit 0 and are masked off, so byte order does not affect the count. For
        // 61 C3 A9 only A9 counts as a continuation, giving 3 - 1 = 2 characters.
        std::uint64_t w;
        std::memcpy(&w, s + i, 8);
        // Bit 7 of each byte set, bit 6 clear.
        continuation += static_cast<std::uint64_t>(
            std::popcount(w & ~(w << 1) & 0x8080808080808080ULL));
    }
    for (; i < size; ++i) {
        if ((s[i] & 0xC0U) == 0x80U) {
            ++continuation;
        }
    }
    return size - continuation;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void skip_spaces(std::string_view content, std::size_t& pos) {
    while (pos < content.size() && content[pos] == ' ') {
        ++pos;
    }
}

// Length of a character judged from its lead byte alone. It relies on the text having passed the
// UTF-8 check and on c not being a continuation byte, which would be reported as 2.
std::size_t char_length(unsigned char c) {
    if (c < 0x80) return 1;
    if (c < 0xE0) return 2;
    if (c < 0xF0) return 3;
    return 4;
}

// Returns -1 for a non-hex character, so callers must test the sign before using the value as a
// digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Parser::Parser(std::unique_ptr<ByteSource> source, ParseOptions options)
    : source_(std::move(source)), options_(options), buffer_(new char[kReadBufferBytes]) {}

// Records the error and returns false, so a caller can fail with a single return statement. A
// later failure replaces the stored one.
bool Parser::fail_span(const SourceSpan& span, FormatErrorKind kind, std::string message) {
    error_ = FormatError::parse(kind, std::move(message), span);
    return false;
}

// Reports a single point, with pos counted in bytes from the start of line.content. The offset
// stays in bytes while the column counts code points from 1: after a two-space indent and one
// two-byte character, pos 2 gives column 4 but line offset 4 from zero.
bool Parser::fail_at(const SourceLine& line, std::size_t pos, FormatErrorKind kind, std::string message) {
    SourcePosition at;
    at.line = line.number;
    at.offset = line.start + line.indent + pos;
    at.column = 1 + count_chars(line.text.substr(0, line.indent + pos));
    return fail_span(SourceSpan{at, at}, kind, std::move(message));
}

namespace {

SourceSpan content_span(const SourceLine& line) {
    SourceSpan span;
    span.start.line = span.end.line = line.number;
    span.start.column = line.indent + 1U;
    span.start.offset = line.start + line.indent;
    // The end is exclusive. Columns advance by code points and offsets by bytes, so a content of
    // one two-byte character spans one column and two bytes.
    span.end.column = span.start.column + count_chars(line.content);
    span.end.offset = span.start.offset + line.content.size();
    return span;
}

SourcePosition point(std::uint64_t line, std::uint64_t column, std::uint64_t offset) {
    SourcePosition p;
    p.line = line;
    p.column = column;
    p.offset = offset;
    return p;
}

}  // namespace

// Returns the next line that has content, looping past comments and blank lines. The views in out
// point into buffer_ or line_ and die with the next call, so whatever must outlive it has to be
// copied first.
Parser::LineStatus Parser::read_line(SourceLine& out) {
    const std::uint64_t max = options_.max_line_bytes;
    for (;;) {
        line_.clear();
        const std::uint64_t number = lines_consumed_ + 1;
        // offset_ and lines_consumed_ move only once a whole line has been gathered, so errors
        // raised while reading still refer to the start and number of the current line.
        const std::uint64_t start = offset_;
        bool saw_lf = false;
        // A line that lies whole in the read buffer is read in place; one that
        // spans refills is gathered in line_. Either lasts until the next call.
        std::string_view whole;
        bool in_place = false;
        for (;;) {
            if (buf_pos_ == buf_len_) {
                // source_done_ remembers the end of input, so the source is not read again after
                // it has returned 0.
                if (source_done_) {
                    break;
                }
                int err = 0;
                const long n = source_->read(buffer_.get(), kReadBufferBytes, err);
                if (n < 0) {
                    const SourcePosition at = point(number, 1, start + line_.size());
                    fail_span(SourceSpan{at, at}, FormatErrorKind::Read, IoError::from_errno(err).description());
                    return LineStatus::error;
                }
                if (n == 0) {
                    source_done_ = true;
                    break;
                }
                buf_pos_ = 0;
                buf_len_ = static_cast<std::size_t>(n);
            }
            const char* p = buffer_.get() + buf_pos_;
            const std::size_t avail = buf_len_ - buf_pos_;
            const void* lf = std::memchr(p, '\n', avail);
            const std::size_t take =
                lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - p) : avail;
            // The limit covers the bytes before the line feed, including a carriage return. It is
            // tested before appending, so line_ never grows past max and the subtraction below
            // cannot wrap.
            if (line_.size() + take > max) {
                // Fills line_ to exactly max bytes so the error can point at the limit. If the cut
                // falls inside a character, the valid prefix moves the position back to where that
                // character starts.
                line_.append(p, static_cast<std::size_t>(max - line_.size()));
                const std::size_t prefix = utf8_valid_prefix(line_);
                const SourcePosition at = point(
                    number, 1 + count_chars(std::string_view(line_).substr(0, prefix)), start + prefix);
                fail_span(SourceSpan{at, at}, FormatErrorKind::LineTooLong,
                          "line exceeds " + std::to_string(max) + " bytes");
                return LineStatus::error;
            }
            buf_pos_ += take;
            // Reading in place is possible only when no earlier piece is waiting in line_;
            // otherwise this last piece must be joined to it.
            if (lf != nullptr && line_.empty()) {
                whole = std::string_view(p, take);
                in_place = true;
            } else {
                line_.append(p, take);
            }
            if (lf != nullptr) {
                ++buf_pos_;
                saw_lf = true;
                break;
            }
        }
        if (!in_place) {
            whole = line_;
        }
        const std::uint64_t consumed = whole.size() + (saw_lf ? 1U : 0U);
        // An empty line still consumes its line feed, so zero bytes can only mean the end of
        // input. A last line without a line feed is returned normally.
        if (consumed == 0) {
            return LineStatus::end;
        }
        offset_ += consumed;
        lines_consumed_ = number;
        // Drops one carriage return so CRLF input parses like LF input. offset_ has already
        // advanced by the full length, which keeps later byte offsets true to the source.
        if (!whole.empty() && whole.back() == '\r') {
            whole.remove_suffix(1);
        }
        std::string_view text = whole;
        SourceLine line;
        line.text = text;
        line.number = number;
        line.start = start;
        line.end = start + text.size();
        // Runs before the comment test, so comment lines must be valid UTF-8 too. It also lets the
        // later column counts and character lengths assume well-formed text.
        const std::size_t valid = utf8_valid_prefix(text);
        if (valid != text.size()) {
            const SourcePosition at =
                point(number, 1 + count_chars(text.substr(0, valid)), start + valid);
            fail_span(SourceSpan{at, at}, FormatErrorKind::InvalidUtf8, "input is not valid UTF-8");
            return LineStatus::error;
        }
        // Tabs are skipped here as well as spaces, so a comment may be indented in any way. The
        // strict indentation rules apply only to the lines that get past this test.
        std::size_t first = 0;
        while (first < text.size() && (text[first] == ' ' || text[first] == '\t')) {
            ++first;
        }
        if (first < text.size() && text[first] == '#') {
            continue;
        }
        std::size_t n = 0;
        while (n < text.size() && text[n] == ' ') {
            ++n;
        }
        const SourcePosition at = point(number, n + 1, start + n);
        if (n < text.size() && text[n] == '\t') {
            fail_span(SourceSpan{at, at}, FormatErrorKind::Indentation,
                      "tab characters are not permitted in indentation");
            return LineStatus::error;
        }
        // Each level is two spaces, so four spaces mean depth 2 and three are an error. This and
        // the depth limit come before the blank-line test, so a line of spaces alone is held to
        // them too.
        if (n % 2 != 0) {
            fail_span(SourceSpan{at, at}, FormatErrorKind::Indentation,
                      "indentation must use multiples of two spaces");
            return LineStatus::error;
        }
        if (n / 2 > options_.max_depth) {
            fail_span(SourceSpan{at, at}, FormatErrorKind::NestingDepth,
                      "nesting depth " + std::to_string(n / 2) + " exceeds configured limit " +
                          std::to_string(options_.max_depth));
            return LineStatus::error;
        }
        std::size_t last = text.size();
        // Only spaces are trimmed, and never past the indentation. If nothing remains, the line
        // was blank and the loop moves on.
        while (last > n && text[last - 1] == ' ') {
            --last;
        }
        if (last == n) {
            continue;
        }
        line.indent = static_cast<std::uint32_t>(n);
        line.depth = static_cast<std::uint32_t>(n / 2);
        line.content = text.substr(n, last - n);
        out = line;
        return LineStatus::line;
    }
}

bool Parser::expect_depth(const SourceLine& line, std::uint32_t depth) {
    if (line.depth != depth) {
        return fail_span(content_span(line), FormatErrorKind::Indentation,
                         "expected " + std::to_string(2U * depth) + " spaces of indentation, found " +
                             std::to_string(line.indent));
    }
    return true;
}

bool Parser::parse_identifier(const SourceLine& line, std::size_t& pos, std::string& out) {
    const std::string_view c = line.content;
    // An identifier starts with an ASCII letter or underscore; digits, dots and hyphens are
    // accepted only after that. On success pos stops at the first character that does not belong.
    if (pos >= c.size() || !(is_alpha(c[pos]) || c[pos] == '_')) {
        return fail_at(line, pos, FormatErrorKind::Shape, "expected identifier");
    }
    const std::size_t start = pos;
    ++pos;
    while (pos < c.size() && (is_alpha(c[pos]) || is_digit(c[pos]) || c[pos] == '_' ||
                              c[pos] == '.' || c[pos] == '-')) {
        ++pos;
    }
    out.assign(c.substr(start, pos - start));
    return true;
}

// Expects pos just past the `u` and moves it by four only on success. esc is the position of the
// backslash, so errors point at the whole escape rather than at one digit.
bool Parser::parse_hex4(const SourceLine& line, std::size_t& pos, std::size_t esc, unsigned& out) {
    const std::string_view c = line.content;
    if (c.size() - pos < 4) {
        return fail_at(line, esc, FormatErrorKind::QuotedString,
                       "Unicode escape requires four hexadecimal digits");
    }
    unsigned v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int h = hex_value(c[pos + k]);
        if (h < 0) {
            return fail_at(line, esc, FormatErrorKind::QuotedString,
                           "Unicode escape contains a non-hexadecimal digit");
        }
        v = (v << 4) | static_cast<unsigned>(h);
    }
    pos += 4;
    out = v;
    return true;
}

// Expects pos on the opening quote and leaves it just past the closing one. out is built up as
// parsing goes, so after a failure it may hold part of the text.
bool Parser::parse_quoted_string(const SourceLine& line, std::size_t& pos, std::string& out) {
    const std::string_view c = line.content;
    const std::size_t open = pos;
    ++pos;
    out.clear();
    for (;;) {
        std::size_t run = pos;
        while (run < c.size()) {
            // The unsigned type matters: bytes of non-ASCII characters would be negative in a
            // signed char and would pass for control characters below 0x20.
            const auto ch = static_cast<unsigned char>(c[run]);
            if (ch == '"' || ch == '\\' || ch < 0x20) {
                break;
            }
            ++run;
        }
        out.append(c.substr(pos, run - pos));
        pos = run;
        if (pos >= c.size()) {
            return fail_at(line, open, FormatErrorKind::QuotedString, "unterminated quoted string");
        }
        const auto ch = static_cast<unsigned char>(c[pos]);
        if (ch == '"') {
            ++pos;
            return true;
        }
        if (ch < 0x20) {
            return fail_at(line, pos, FormatErrorKind::QuotedString,
                           "unescaped control character in string");
        }
        const std::size_t esc = pos;
        ++pos;
        if (pos >= c.size()) {
            return fail_at(line, esc, FormatErrorKind::QuotedString, "unterminated string escape");
        }
        const char e = c[pos];
        switch (e) {
            case '"': out.push_back('"'); ++pos; break;
            case '\\': out.push_back('\\'); ++pos; break;
            case '/': out.push_back('/'); ++pos; break;
            case 'b': out.push_back('\b'); ++pos; break;
            case 'f': out.push_back('\f'); ++pos; break;
            case 'n': out.push_back('\n'); ++pos; break;
            case 'r': out.push_back('\r'); ++pos; break;
            case 't': out.push_back('\t'); ++pos; break;
            case 'u': {
                ++pos;
                unsigned v = 0;
                if (!parse_hex4(line, pos, esc, v)) {
                    return false;
                }
                // A low surrogate is valid only as the second half of a pair, and that half is
                // consumed below together with its high one, so meeting it here means it stands
                // alone.
                if (v >= 0xDC00 && v <= 0xDFFF) {
                    return fail_at(line, esc, FormatErrorKind::QuotedString,
                                   "lone low surrogate is invalid");
                }
                if (v >= 0xD800 && v <= 0xDBFF) {
                    // The low half must follow at once as a complete \u escape.
                    unsigned lo = 0;
                    // The size test comes first and guards the indexing: six bytes are needed for
                    // the backslash, the `u` and four digits.
                    bool complete = c.size() - pos >= 6 && c[pos] == '\\' && c[pos + 1] == 'u';
                    for (std::size_t k = 2; complete && k < 6; ++k) {
                        const int h = hex_value(c[pos + k]);
                        complete = h >= 0;
                        lo = (lo << 4) | static_cast<unsigned>(h < 0 ? 0 : h);
                    }
                    if (!complete) {
                        return fail_at(line, esc, FormatErrorKind::QuotedString,
                                       "high surrogate must be followed by a low surrogate");
                    }
                    pos += 6;
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        return fail_at(line, esc, FormatErrorKind::QuotedString, "invalid low surrogate");
                    }
                    v = 0x10000U + ((v - 0xD800U) << 10) + (lo - 0xDC00U);
                }
                append_utf8(out, v);
                break;
            }
            default: {
                // Takes the whole character after the backslash, so the message does not cut a
                // multi-byte one in half.
                const std::size_t len =
                    std::min(char_length(static_cast<unsigned char>(e)), c.size() - pos);
                return fail_at(line, esc, FormatErrorKind::QuotedString,
                               "invalid JSON escape `\\" + std::string(c.substr(pos, len)) + "`");
            }
        }
    }
}

// Parses an optional minus sign and decimal digits into a signed 64-bit value. Leading zeros are
// accepted, and a lone `-` fails for lack of digits.
bool Parser::parse_integer(const SourceLine& line, std::size_t& pos, std::int64_t& out) {
    const std::string_view c = line.content;
    const std::size_t start = pos;
    bool negative = false;
    if (pos < c.size() && c[pos] == '-') {
        negative = true;
        ++pos;
    }
    const std::size_t digits = pos;
    std::uint64_t magnitude = 0;
    bool overflow = false;
    // The magnitude is gathered unsigned because the negative side reaches one further than the
    // positive.
    const std::uint64_t limit = negative ? 9223372036854775808ULL : 9223372036854775807ULL;
    while (pos < c.size() && is_digit(c[pos])) {
        const auto d = static_cast<std::uint64_t>(c[pos] - '0');
        if (!overflow) {
            // Tests before multiplying, so magnitude itself never wraps. For a positive number at
            // 922337203685477580, a next digit of 7 still fits, while 8 lowers the bound to
            // 922337203685477579 and counts as overflow. The remaining digits are still consumed.
            if (magnitude > (limit - d) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + d;
            }
        }
        ++pos;
    }
    if (pos == digits) {
        return fail_at(line, start, FormatErrorKind::Integer, "integer requires decimal digits");
    }
    if (overflow) {
        return fail_at(line, start, FormatErrorKind::Integer,
                       "integer is outside the signed 64-bit range");
    }
    if (negative) {
        // The magnitude of INT64_MIN does not fit in a positive int64_t, so it cannot be reached
        // by negating a converted value and is returned directly.
        out = magnitude == 9223372036854775808ULL ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
    } else {
        out = static_cast<std::int64_t>(magnitude);
    }
    return true;
}

// Expects pos on the opening bracket. `[]` gives an empty list, but after a comma another string
// is required, so `["a",]` fails at the bracket.
bool Parser::parse_array(const SourceLine& line, std::size_t& pos, std::vector<std::string>& out) {
    const std::string_view c = line.content;
    ++pos;
    skip_spaces(c, pos);
    out.clear();
    if (pos < c.size() && c[pos] == ']') {
        ++pos;
        return true;
    }
    for (;;) {
        if (pos >= c.size() || c[pos] != '"') {
            return fail_at(line, pos, FormatErrorKind::ValueKind,
                           "string arrays may contain only quoted strings");
        }
        std::string item;
        if (!parse_quoted_string(line, pos, item)) {
            return false;
        }
        out.push_back(std::move(item));
        skip_spaces(c, pos);
        if (pos < c.size() && c[pos] == ',') {
            ++pos;
            skip_spaces(c, pos);
            continue;
        }
        if (pos < c.size() && c[pos] == ']') {
            ++pos;
            return true;
        }
        return fail_at(line, pos, FormatErrorKind::Shape, "expected `,` or `]` in string array");
    }
}

// The first character decides the kind. Only the member for that kind is written, and text serves
// both quoted strings and identifiers, so readers must check kind first. A bare word such as
// `true` becomes an enum identifier.
bool Parser::parse_value(const SourceLine& line, std::size_t& pos, PropertyValue& value) {
    const std::string_view c = line.content;
    if (pos >= c.size()) {
        return fail_at(line, pos, FormatErrorKind::ValueKind, "missing property value");
    }
    const char ch = c[pos];
    if (ch == '"') {
        value.kind = ValueKind::quoted_string;
        return parse_quoted_string(line, pos, value.text);
    }
    if (ch == '-' || is_digit(ch)) {
        value.kind = ValueKind::decimal_integer;
        return parse_integer(line, pos, value.integer);
    }
    if (ch == '[') {
        value.kind = ValueKind::string_array;
        return parse_array(line, pos, value.items);
    }
    value.kind = ValueKind::enum_identifier;
    return parse_identifier(line, pos, value.text);
}

// pos is a copy, so the caller's cursor does not move. Comments are recognised only at the start
// of a line, so `a = 1 # x` fails here at the `#`.
bool Parser::expect_line_end(const SourceLine& line, std::size_t pos) {
    skip_spaces(line.content, pos);
    if (pos < line.content.size()) {
        return fail_at(line, pos, FormatErrorKind::Shape, "unexpected trailing content");
    }
    return true;
}

// Accepts four shapes: `key = value`, `key "name" = value`, `key {` and `key "name" {`. A block
// header only opens the block; its contents must start on the next line, so `key {}` is refused.
// For blocks entry.value is not written and may hold data from an earlier entry.
bool Parser::parse_entry(const SourceLine& line, BlockEntry& entry) {
    const std::string_view c = line.content;
    std::size_t pos = 0;
    entry.span = content_span(line);
    entry.depth = line.depth;
    // Cleared because the entry may be reused, and an unnamed one must not keep the name of the
    // one before it.
    entry.name.clear();
    if (!parse_identifier(line, pos, entry.key)) {
        return false;
    }
    skip_spaces(c, pos);
    if (pos >= c.size() || (c[pos] != '=' && c[pos] != '{' && c[pos] != '"')) {
        return fail_at(line, pos, FormatErrorKind::Shape, "expected `{`, `=`, or a quoted key");
    }
    bool named = false;
    if (c[pos] == '"') {
        if (!parse_quoted_string(line, pos, entry.name)) {
            return false;
        }
        named = true;
        skip_spaces(c, pos);
        if (pos >= c.size() || (c[pos] != '=' && c[pos] != '{')) {
            return fail_at(line, pos, FormatErrorKind::Shape, "expected `{` or `=`");
        }
    }
    if (c[pos] == '=') {
        ++pos;
        skip_spaces(c, pos);
        if (!parse_value(line, pos, entry.value) || !expect_line_end(line, pos)) {
            return false;
        }
        entry.kind = named ? EntryKind::named_property : EntryKind::property;
        return true;
    }
    ++pos;
    if (!expect_line_end(line, pos)) {
        return false;
    }
    entry.kind = named ? EntryKind::named_block : EntryKind::block;
    return true;
}

// Reads one step of an open block whose entries sit at depth. It yields either the closing brace
// or an entry, and step.closing tells which of step.brace and step.entry was filled in. The block
// name serves only the messages.
bool Parser::next_block_entry(std::uint32_t depth, std::string_view block, BlockStep& step) {
    SourceLine line;
    switch (read_line(line)) {
        case LineStatus::error: return false;
        case LineStatus::end: {
            // Input ended while the block was still open, so the error points to the start of the
            // line after the last one read.
            const SourcePosition at = point(lines_consumed_ + 1, 1, offset_);
            return fail_span(SourceSpan{at, at}, FormatErrorKind::UnclosedBlock,
                             "unclosed " + std::string(block) + " block");
        }
        case LineStatus::line: break;
    }
    if (line.content == "}") {
        // The brace lines up with the block's header, one level above its entries: for entries at
        // depth 2 (four spaces) it must have two spaces.
        if (line.depth + 1 != depth) {
            return fail_span(content_span(line), FormatErrorKind::Indentation,
                             "closing brace for " + std::string(block) +
                                 " has the wrong indentation");
        }
        step.closing = true;
        step.brace = content_span(line);
        return true;
    }
    step.closing = false;
    return expect_depth(line, depth) && parse_entry(line, step.entry);
}

namespace {

std::string_view entry_kind_name(EntryKind kind) {
    switch (kind) {
        case EntryKind::property: return "property";
        case EntryKind::named_property: return "named property";
        case EntryKind::block: return "block";
        case EntryKind::named_block: return "named block";
    }
    return "";
}

}  // namespace

// Meant to run before the require helpers, since entry.value is filled in only for the two
// property kinds.
bool Parser::expect_kind(const BlockEntry& entry, EntryKind kind) {
    if (entry.kind != kind) {
        return fail_span(entry.span, FormatErrorKind::Shape,
                         entry.key + " must be a " + std::string(entry_kind_name(kind)));
    }
    return true;
}

// Moves the text out of the entry, so it can be taken only once.
bool Parser::require_string(BlockEntry& entry, std::string_view field, std::string& out) {
    if (entry.value.kind != ValueKind::quoted_string) {
        return fail_span(entry.span, FormatErrorKind::ValueKind,
                         std::string(field) + " requires a quoted string");
    }
    out = std::move(entry.value.text);
    return true;
}

bool Parser::require_integer(const BlockEntry& entry, std::string_view field, std::int64_t& out) {
    if (entry.value.kind != ValueKind::decimal_integer) {
        return fail_span(entry.span, FormatErrorKind::ValueKind,
                         std::string(field) + " requires a decimal integer");
    }
    out = entry.value.integer;
    return true;
}

// Checks the kind only; the identifier stays in entry.value.text for the caller to interpret.
bool Parser::require_identifier(const BlockEntry& entry, std::string_view field) {
    if (entry.value.kind != ValueKind::enum_identifier) {
        return fail_span(entry.span, FormatErrorKind::ValueKind,
                         std::string(field) + " requires a enum identifier");
    }
    return true;
}

// seen holds one bit for each field already met in a block, so it must start at zero for every
// block and each field needs its own bit. With seen 1, bit 2 passes and leaves 3; a second bit 2
// is then refused.
bool Parser::check_duplicate(std::uint32_t& seen, std::uint32_t bit, const BlockEntry& entry) {
    if ((seen & bit) != 0U) {
        return duplicate_error("field", entry.key, entry.span);
    }
    seen |= bit;
    return true;
}

bool Parser::duplicate_error(std::string_view noun, std::string_view name, const SourceSpan& span) {
    std::string msg = "duplicate ";
    msg += noun;
    msg += ' ';
    append_quoted(msg, name);
    return fail_span(span, FormatErrorKind::Duplicate, std::move(msg));
}

bool Parser::unknown_entry_error(const BlockEntry& entry, std::string_view block) {
    std::string msg = "unknown field or block ";
    append_quoted(msg, entry.key);
    msg += " in ";
    msg += block;
    return fail_span(entry.span, FormatErrorKind::UnknownEntry, std::move(msg));
}

// Absence has no place of its own in the input, so the caller chooses the span to report.
bool Parser::missing_field(std::string_view block, std::string_view field, const SourceSpan& span) {
    std::string msg(block);
    msg += " block is missing required field ";
    append_quoted(msg, field);
    return fail_span(span, FormatErrorKind::MissingField, std::move(msg));
}

}  // namespace movra::format
