// Canonical lines of the native text format, written through a buffered sink.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/format_error.hpp"
#include "common/unit_record.hpp"

namespace movra::format {

inline constexpr std::uint64_t kMaxCanonicalLine = 1048576;
inline constexpr std::size_t kWriteBufferBytes = 65536;

// Byte length of the quoted form of text (saturating).
std::uint64_t quoted_length(std::string_view text) noexcept;

// The open output file behind a 65536-byte buffer. Every line writer checks
// the line's length first, so a rejected line leaves nothing in the sink.
class CanonicalSink {
public:
    explicit CanonicalSink(int fd);
    ~CanonicalSink();
    CanonicalSink(const CanonicalSink&) = delete;
    CanonicalSink& operator=(const CanonicalSink&) = delete;

    bool write_magic_line();
    bool write_empty_line();
    bool open_block(unsigned level, std::string_view keyword);
    bool open_block(unsigned level, std::string_view keyword, std::string_view name);
    bool close_block(unsigned level);
    bool write_string_field(unsigned level, std::string_view key, std::string_view text);
    bool write_raw_field(unsigned level, std::string_view key, std::string_view word);
    bool write_integer_field(unsigned level, std::string_view key, std::int64_t value);
    bool write_string_array_field(std::string_view key, const std::vector<std::string>& items);
    bool write_map_entries(unsigned level, std::string_view keyword, const StringPairs& pairs);

    // Writes out the buffer.
    bool flush();
    // Closes the file; nothing is written out.
    void close_file() noexcept;
    // Writes out what it can, ignoring errors, and closes the file.
    void abandon() noexcept;

    // The error of the last call that answered false.
    WriterError& error() { return error_; }

private:
    bool check(std::uint64_t length);
    bool indent(unsigned level);
    bool put(const char* data, std::size_t size);
    bool put(std::string_view s) { return put(s.data(), s.size()); }
    bool put_quoted(std::string_view text);
    bool write_all(const char* data, std::size_t size, const char* zero_text);

    int fd_;
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    WriterError error_;
};

// "duplicate key % in %" and "canonical line is % bytes; maximum is % bytes".
WriterError duplicate_key_error(std::string_view key, std::string path);
WriterError line_too_long_error(std::uint64_t length);

// The first repeated key of pairs, as a duplicate-key error with path.
bool check_unique_keys(const StringPairs& pairs, std::string_view path, WriterError& error);

// Repeated keys anywhere inside one unit, checked before it is written.
bool check_unit_keys(const UnitRecord& unit, std::string_view unit_id, WriterError& error);

// One top-level unit block, preceded by an empty line.
bool write_unit_block(CanonicalSink& sink, std::string_view unit_id, const UnitRecord& unit);

}  // namespace movra::format
