/*
 * Writes the canonical text form line by line to a file descriptor through a fixed buffer. Most
 * line writers first compute the exact length of the line and have it checked against the maximum,
 * then send the pieces through put, which flushes when the buffer is full. Failures come back as
 * false with the reason in error_, and the && chains stop at the first one. The caller has to
 * flush at the end, because the destructor closes the descriptor without writing what is still
 * buffered.
 */
#include "writer/canonical.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "parser/error.hpp"
#include "parser/parser.hpp"

namespace movra::format {

namespace {

// Largest 64-bit value, which stands for a length too big to count.
constexpr std::uint64_t kSaturated = ~std::uint64_t{0};

// Stops at the maximum instead of wrapping, so a huge length cannot turn into a small one and pass
// check().
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > kSaturated - b ? kSaturated : a + b;
}

// Escape of one byte of the quoted form, or nullptr when none is needed.
const char* escape_of(unsigned char c, char (&buf)[8]) noexcept {
    // The short escapes are string literals and leave buf alone.
    switch (c) {
        case '"': return "\\\"";
        case '\\': return "\\\\";
        case '\b': return "\\b";
        case '\f': return "\\f";
        case '\n': return "\\n";
        case '\r': return "\\r";
        case '\t': return "\\t";
        default: break;
    }
    if (c < 0x20) {
        static const char hex[] = "0123456789abcdef";
        buf[0] = '\\';
        buf[1] = 'u';
        buf[2] = '0';
        buf[3] = '0';
        buf[4] = hex[c >> 4];
        buf[5] = hex[c & 0xF];
        buf[6] = '\0';
        return buf;
    }
    return nullptr;
}

// Number of characters in the decimal form, minus sign included: -45 starts at 2 and one division
// makes it 3.
unsigned digits_of(std::int64_t value) noexcept {
    // Negating in unsigned arithmetic also works for the smallest int64, whose positive value does
    // not fit the signed type.
    std::uint64_t m = value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    unsigned n = value < 0 ? 2 : 1;
    while (m >= 10) {
        m /= 10;
        ++n;
    }
    return n;
}

}  // namespace

// Length that put_quoted will write, starting at 2 for the quotes. The cases must match escape_of,
// or check() would judge a different length from the one written. For a"b the sum is 2 + 1 + 2 + 1
// = 6.
std::uint64_t quoted_length(std::string_view text) noexcept {
    std::uint64_t n = 2;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        std::uint64_t k = 1;
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') {
            k = 2;
        } else if (c < 0x20) {
            k = 6;
        }
        n = add(n, k);
    }
    return n;
}

// The sink takes over fd and closes it.
CanonicalSink::CanonicalSink(int fd) : fd_(fd), buffer_(new char[kWriteBufferBytes]) {}

CanonicalSink::~CanonicalSink() { close_file(); }

void CanonicalSink::close_file() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the descriptor as closed, so a later call, such as the destructor's after
        // abandon(), does nothing.
        fd_ = -1;
    }
}

// Tries once to write what is buffered, ignores the result and closes the descriptor.
void CanonicalSink::abandon() noexcept {
    if (fd_ >= 0 && used_ > 0) {
        (void)write_all(buffer_.get(), used_, "failed to write the buffered data");
    }
    used_ = 0;
    close_file();
}

// Repeats until all bytes are out, since write may take only part of them. An interrupted call is
// retried; a write of zero bytes is an error described by zero_text, because looping on it might
// never end.
bool CanonicalSink::write_all(const char* data, std::size_t size, const char* zero_text) {
    while (size > 0) {
        const ssize_t n = ::write(fd_, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = WriterError::io_error(IoError::last_os_error());
            return false;
        }
        if (n == 0) {
            error_ = WriterError::io_error(IoError::described(IoKind::WriteZero, zero_text));
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool CanonicalSink::flush() {
    if (used_ == 0) return true;
    const std::size_t n = used_;
    // Cleared before writing, so a failed flush does not send the same bytes again later.
    used_ = 0;
    return write_all(buffer_.get(), n, "failed to write the buffered data");
}

bool CanonicalSink::put(const char* data, std::size_t size) {
    // used_ never exceeds the buffer size, so the subtraction cannot wrap, whereas used_ + size
    // could.
    if (size <= kWriteBufferBytes - used_) {
        std::memcpy(buffer_.get() + used_, data, size);
        used_ += size;
        return true;
    }
    if (!flush()) return false;
    // Data that would fill the buffer goes straight to the descriptor; the flush before it keeps
    // the output in order.
    if (size >= kWriteBufferBytes) {
        return write_all(data, size, "failed to write whole buffer");
    }
    std::memcpy(buffer_.get(), data, size);
    used_ = size;
    return true;
}

// Copies stretches without escapes in one piece. run is the start of the part not yet written; at
// an escaped byte the stretch before it and then the escape go out, and run moves past that byte.
bool CanonicalSink::put_quoted(std::string_view text) {
    if (!put("\"", 1)) return false;
    std::size_t run = 0;
    char buf[8];
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char* esc = escape_of(static_cast<unsigned char>(text[i]), buf);
        if (esc == nullptr) continue;
        if (!put(text.data() + run, i - run) || !put(esc, std::strlen(esc))) return false;
        run = i + 1;
    }
    return put(text.data() + run, text.size() - run) && put("\"", 1);
}

// The line writers pass the length without the final newline, and call this before their first
// put, so a rejected line leaves no partial output.
bool CanonicalSink::check(std::uint64_t length) {
    if (length > kMaxCanonicalLine) {
        error_ = line_too_long_error(length);
        return false;
    }
    return true;
}

// Two spaces per level, in pieces of up to 32: level 20 needs 40, written as 32 and 8.
bool CanonicalSink::indent(unsigned level) {
    static const char spaces[] = "                                ";  // 32
    std::size_t n = 2U * level;
    while (n > 0) {
        const std::size_t k = n < 32 ? n : 32;
        if (!put(spaces, k)) return false;
        n -= k;
    }
    return true;
}

bool CanonicalSink::write_magic_line() { return put("@movra 1\n", 9); }

bool CanonicalSink::write_empty_line() { return put("\n", 1); }

bool CanonicalSink::open_block(unsigned level, std::string_view keyword) {
    return check(2ULL * level + keyword.size() + 2) && indent(level) && put(keyword) &&
           put(" {\n", 3);
}

bool CanonicalSink::open_block(unsigned level, std::string_view keyword, std::string_view name) {
    // The 3 covers the space before the name and the " {" after it.
    return check(add(2ULL * level + keyword.size() + 3, quoted_length(name))) && indent(level) &&
           put(keyword) && put(" ", 1) && put_quoted(name) && put(" {\n", 3);
}

bool CanonicalSink::close_block(unsigned level) { return indent(level) && put("}\n", 2); }

bool CanonicalSink::write_string_field(unsigned level, std::string_view key, std::string_view text) {
    return check(add(2ULL * level + key.size() + 3, quoted_length(text))) && indent(level) &&
           put(key) && put(" = ", 3) && put_quoted(text) && put("\n", 1);
}

// The word is written without quotes or escapes, so it must already be valid as it stands.
bool CanonicalSink::write_raw_field(unsigned level, std::string_view key, std::string_view word) {
    return check(2ULL * level + key.size() + 3 + word.size()) && indent(level) && put(key) &&
           put(" = ", 3) && put(word) && put("\n", 1);
}

bool CanonicalSink::write_integer_field(unsigned level, std::string_view key, std::int64_t value) {
    char digits[24];
    const int n = std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
    // digits_of must agree with the length snprintf produced, as the check relies on it.
    return check(2ULL * level + key.size() + 3 + digits_of(value)) && indent(level) && put(key) &&
           put(" = ", 3) && put(digits, static_cast<std::size_t>(n)) && put("\n", 1);
}

bool CanonicalSink::write_string_array_field(std::string_view key,
                                             const std::vector<std::string>& items) {
    // The 7 is the indent of 2, " = [" and "]"; each further item adds 2 for ", ". Key k with
    // items a and b gives 1 + 7 + 3 + 5 = 16.
    std::uint64_t length = key.size() + 7 + (items.empty() ? 0 : quoted_length(items[0]));
    for (std::size_t i = 1; i < items.size(); ++i) {
        length = add(length, add(quoted_length(items[i]), 2));
    }
    if (!check(length) || !indent(1) || !put(key) || !put(" = [", 4)) return false;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if ((i > 0 && !put(", ", 2)) || !put_quoted(items[i])) return false;
    }
    return put("]\n", 2);
}

bool CanonicalSink::write_map_entries(unsigned level, std::string_view keyword,
                                      const StringPairs& pairs) {
    // Each pair is a line of its own with its own check, so pairs before a rejected one have
    // already been put. The 4 covers one space and " = ".
    for (const auto& [key, value] : pairs) {
        const std::uint64_t length =
            add(add(2ULL * level + keyword.size() + 4, quoted_length(key)), quoted_length(value));
        if (!check(length) || !indent(level) || !put(keyword) || !put(" ", 1) || !put_quoted(key) ||
            !put(" = ", 3) || !put_quoted(value) || !put("\n", 1)) {
            return false;
        }
    }
    return true;
}

WriterError duplicate_key_error(std::string_view key, std::string path) {
    std::string msg = "duplicate key ";
    append_quoted(msg, key);
    msg += " in ";
    msg += path;
    return WriterError::msg(std::move(msg));
}

WriterError line_too_long_error(std::uint64_t length) {
    return WriterError::msg("canonical line is " + std::to_string(length) + " bytes; maximum is " +
                            std::to_string(kMaxCanonicalLine) + " bytes");
}

}  // namespace movra::format
