// Parser of the native text format: lines, entries, values and blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "parser/error.hpp"
#include "common/unit_record.hpp"

namespace movra::format {

using movra::CommentRecord;
using movra::ContextRecord;
using movra::MetaRecord;
using movra::OriginRecord;
using movra::PartRecord;
using movra::PluralRecord;
using movra::StringPairs;
using movra::TagMapRecord;
using movra::TagsRecord;
using movra::TargetRecord;
using movra::TargetTagsRecord;
using movra::TieRecord;
using movra::UnitRecord;

// The values of the document block.
struct DocumentHeader {
    std::string source_locale;
    std::optional<std::string> target_locale;
    std::vector<std::string> target_locales;
    std::string format_version = "0.1";
    std::string export_origin;
    std::string export_timestamp;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    std::vector<std::string> target_languages;
    StringPairs extensions;
};

struct ParseOptions {
    std::uint64_t max_line_bytes = 1048576;
    unsigned max_depth = 16;
};

inline constexpr std::size_t kReadBufferBytes = 65536;

// Where the line reader's bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Bytes read (0 at end of input), or -1 with err set to an errno.
    virtual long read(char* buf, std::size_t size, int& err) = 0;
};

// Reads an open file descriptor, which it closes when destroyed.
class FdSource final : public ByteSource {
public:
    explicit FdSource(int fd) : fd_(fd) {}
    ~FdSource() override;
    FdSource(const FdSource&) = delete;
    FdSource& operator=(const FdSource&) = delete;
    long read(char* buf, std::size_t size, int& err) override;

private:
    int fd_;
};

// Reads a byte string held in memory, in pieces of at most chunk bytes.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string data, std::size_t chunk = kReadBufferBytes)
        : data_(std::move(data)), chunk_(chunk) {}
    long read(char* buf, std::size_t size, int& err) override;

private:
    std::string data_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
};

// Opens path read-only. Returns nullptr and fills err (an open error) on failure.
std::unique_ptr<ByteSource> open_file_source(const std::string& path, FormatError& err);

struct SourceLine {
    std::string_view text;
    std::uint64_t number = 0;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint32_t indent = 0;
    std::uint32_t depth = 0;
    std::string_view content;
};

enum class ValueKind : std::uint8_t { quoted_string, decimal_integer, enum_identifier, string_array };

struct PropertyValue {
    ValueKind kind = ValueKind::quoted_string;
    std::string text;  // quoted string or identifier
    std::int64_t integer = 0;
    std::vector<std::string> items;
};

enum class EntryKind : std::uint8_t { property, named_property, block, named_block };

struct BlockEntry {
    EntryKind kind = EntryKind::property;
    std::string key;
    std::string name;
    PropertyValue value;
    SourceSpan span;
    std::uint32_t depth = 0;
};

// Set of names that must not repeat inside one block or map.
class KeySet {
public:
    // True when the key was new.
    bool insert(std::string_view key);

private:
    std::vector<std::string> small_;
    std::unordered_set<std::string> large_;
};

class Parser {
public:
    Parser(std::unique_ptr<ByteSource> source, ParseOptions options = {});

    // The last error; valid after a call answered false.
    FormatError& error() { return error_; }

    // Magic line and document block.
    bool read_header(DocumentHeader& header);

    enum class Next { unit, end, error };
    // Next top-level unit block, without duplicate-id checks.
    Next read_unit_entry(BlockEntry& entry);
    bool parse_unit_block(UnitRecord& unit);

    // Line layer.
    enum class LineStatus { line, end, error };
    LineStatus read_line(SourceLine& line);
    std::uint64_t lines_consumed() const { return lines_consumed_; }
    std::uint64_t bytes_consumed() const { return offset_; }

    // Errors at positions of the input.
    bool fail_at(const SourceLine& line, std::size_t pos, FormatErrorKind kind, std::string message);
    bool fail_span(const SourceSpan& span, FormatErrorKind kind, std::string message);

private:
    struct BlockStep {
        bool closing = false;
        SourceSpan brace;
        BlockEntry entry;
    };

    bool next_block_entry(std::uint32_t depth, std::string_view block, BlockStep& step);
    bool expect_depth(const SourceLine& line, std::uint32_t depth);
    bool parse_entry(const SourceLine& line, BlockEntry& entry);

    // Lexers over the content of one line.
    bool parse_identifier(const SourceLine& line, std::size_t& pos, std::string& out);
    bool parse_quoted_string(const SourceLine& line, std::size_t& pos, std::string& out);
    bool parse_value(const SourceLine& line, std::size_t& pos, PropertyValue& value);
    bool parse_integer(const SourceLine& line, std::size_t& pos, std::int64_t& out);
    bool parse_array(const SourceLine& line, std::size_t& pos, std::vector<std::string>& out);
    bool parse_hex4(const SourceLine& line, std::size_t& pos, std::size_t esc, unsigned& out);
    bool expect_line_end(const SourceLine& line, std::size_t pos);

    // Generic checks.
    bool expect_kind(const BlockEntry& entry, EntryKind kind);
    bool require_string(BlockEntry& entry, std::string_view field, std::string& out);
    bool require_integer(const BlockEntry& entry, std::string_view field, std::int64_t& out);
    bool require_identifier(const BlockEntry& entry, std::string_view field);
    bool check_duplicate(std::uint32_t& seen, std::uint32_t bit, const BlockEntry& entry);
    bool duplicate_error(std::string_view noun, std::string_view name, const SourceSpan& span);
    bool unknown_entry_error(const BlockEntry& entry, std::string_view block);
    bool missing_field(std::string_view block, std::string_view field, const SourceSpan& span);

    // Shared field readers.
    bool read_string_field(BlockEntry& entry, std::uint32_t& seen, std::uint32_t bit,
                           std::optional<std::string>& slot);
    bool read_integer_field(BlockEntry& entry, std::uint32_t& seen, std::uint32_t bit,
                            std::optional<std::int64_t>& slot);
    bool parse_map_entry(BlockEntry& entry, StringPairs& map, KeySet& keys);
    bool parse_status_value(const BlockEntry& entry, std::uint8_t& status);

    // Nested blocks.
    bool parse_meta_block(std::uint32_t depth, MetaRecord& meta);
    bool parse_plural_block(std::uint32_t depth, PluralRecord& plural);
    bool parse_comment_block(std::uint32_t depth, CommentRecord& comment);
    bool parse_origin_block(std::uint32_t depth, OriginRecord& origin);
    bool parse_context_block(std::uint32_t depth, ContextRecord& context);
    bool parse_tag_block(std::uint32_t depth, TieRecord& tag);
    bool parse_parts_block(std::uint32_t depth, std::vector<PartRecord>& parts);
    bool parse_target_block(std::uint32_t depth, TargetRecord& target);
    bool parse_unit_tags_block(std::uint32_t depth, TagsRecord& tags);
    bool parse_target_tags_block(std::uint32_t depth, TargetTagsRecord& tags);
    bool parse_document_fields(DocumentHeader& header);

    std::unique_ptr<ByteSource> source_;
    ParseOptions options_;
    std::unique_ptr<char[]> buffer_;
    std::size_t buf_pos_ = 0;
    std::size_t buf_len_ = 0;
    bool source_done_ = false;
    std::string line_;
    std::uint64_t lines_consumed_ = 0;
    std::uint64_t offset_ = 0;
    FormatError error_;
};

// Length of the longest valid UTF-8 prefix of data.
std::size_t utf8_valid_prefix(std::string_view data);

}  // namespace movra::format
