// The PO parser: entries of a gettext catalogue, one at a time, from a file read
// through a 64 KiB buffer one bounded physical line at a time. Runs without the
// interpreter lock and touches no host object.
//
//   PoParser parser(path, fd);                       // owns the descriptor
//   for (;;) {
//       auto r = read_po_entry(parser);              // Result<optional<entry>, error>
//       if (!r) ... r.error() ...                    // "path:12: unsupported PO syntax: \"x\""
//       if (!*r) break;                              // end of input
//       use(**r);
//   }
//
// Failures are message errors "<path>:<line>: <text>" (the continuation error
// alone has no position) or I/O errors of the read; after one the parser is not
// used again.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "lib/errors.hpp"

namespace movra::po {

inline constexpr std::uint64_t kMaxLineBytes = 1048576;
inline constexpr std::uint64_t kMaxEntryBytes = 16777216;
inline constexpr std::size_t kReadBufferSize = 65536;

struct PoParsedEntry {
    std::string msgid;
    std::string msgid_plural;  // empty: not a plural entry
    std::string msgstr;
    std::vector<std::string> flags;
    std::vector<std::string> extracted_comments;
    std::vector<std::string> translator_comments;
    std::vector<std::pair<std::string, std::string>> references;  // (path, line), line may be empty
    std::vector<std::string> previous;
    std::optional<std::string> msgctxt;
    std::map<std::uint32_t, std::string> msgstr_plural;
    std::uint64_t msgid_line = 0;  // 0: no msgid line (never handed out)
    bool obsolete = false;
    // An obsolete entry's lines as read, joined by line feeds (when the parser keeps them).
    std::string obsolete_text;
};

// How a run of numeric escapes below 256 (bytes) reads: decoded as UTF-8, through
// the byte table of a single-byte charset, or each escape as its code point. A
// run that does not decode reads as code points too.
struct PoByteChars {
    enum class Kind : std::uint8_t { Utf8, Table, CodePoints };
    static constexpr std::uint32_t kNone = 0xFFFFFFFF;  // a byte without a character
    Kind kind = Kind::Utf8;
    std::array<std::uint32_t, 256> table{};
};

// A file descriptor behind a read buffer.
class PoInput {
public:
    PoInput() = default;
    explicit PoInput(int fd);
    ~PoInput();
    PoInput(PoInput&& other) noexcept;
    PoInput& operator=(PoInput&& other) noexcept;
    PoInput(const PoInput&) = delete;
    PoInput& operator=(const PoInput&) = delete;

    // The bytes up to and including the next `end` byte, at most `bound` of
    // them; empty at the end of the input. The view lives until the next call.
    Result<std::string_view, IoError> next_line(std::uint64_t bound, char end = '\n');
    // Whether the input holds a line feed; read before the first line, the
    // input is then positioned at its start again.
    Result<bool, IoError> holds_line_feed();
    void close() noexcept;
    // The bytes handed out as lines so far.
    std::uint64_t bytes_consumed() const noexcept { return consumed_; }

private:
    Result<std::size_t, IoError> fill();

    int fd_ = -1;
    std::unique_ptr<char[]> data_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    std::uint64_t consumed_ = 0;
    std::string joined_;  // a line that crossed the end of the buffer
};

struct PoParser {
    std::string path;  // as the caller gave it; used in messages only
    PoInput input;
    std::uint64_t line_count = 0;
    std::uint64_t max_line_bytes = kMaxLineBytes;
    std::uint64_t max_entry_bytes = kMaxEntryBytes;
    bool at_end = false;
    char line_end = '\n';  // a carriage return in a file without any line feed
    bool keep_obsolete_text = false;
    PoByteChars byte_chars;
    // A line that began the next entry while the last one was read.
    std::string carried;
    std::uint64_t carried_raw = 0;
    bool has_carried = false;
    std::string block;  // the lines of the entry being read, for obsolete_text
};

// The next entry, nothing at the end of the input, or the failure.
Result<std::optional<PoParsedEntry>, InterchangeError> read_po_entry(PoParser& parser);

// The rest of `line` after `keyword` and at least one white-space character,
// leading white space removed; nothing when the line does not start so.
std::optional<std::string_view> match_po_keyword(std::string_view line,
                                                 std::string_view keyword) noexcept;

// (path, line) pairs of the payload of a "#:" line.
void parse_po_references(std::string_view text,
                         std::vector<std::pair<std::string, std::string>>& out);

// Appends the decoded text of one quoted literal (or of several separated by
// white space, "a" "b") to `out`; `line` is used in the messages. With `carry`, a
// run of escaped bytes at the end stays there, undecoded, for the next literal of
// the field; the caller then decodes it with `flush_po_bytes`.
std::optional<InterchangeError> decode_po_string_literal(
    std::string_view token, std::string_view path, std::uint64_t line, std::string& out,
    const PoByteChars& chars = PoByteChars(), std::string* carry = nullptr);

// Appends the run of escaped bytes to `out` as the charset reads it, and empties it.
void flush_po_bytes(std::string& run, const PoByteChars& chars, std::string& out);

}  // namespace movra::po
