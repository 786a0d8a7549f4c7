// The line rules of the streaming PO reader (movra.parsers.po.stream) in C++: the
// entries of a UTF-8 catalogue with their strings decoded, read through the parser's
// 64 KiB buffer. Runs without the interpreter lock and touches no host object.
//
//   PoLineReader reader(fd, keep_obsolete);       // owns the descriptor until destroyed
//   std::vector<PoLineEntry> out;
//   PoLineStatus s = reader.read(256, out);       // More: out holds entries
//
// What those rules refuse, and what this reader is not sure to read as they do (a
// file without line feeds, a line or an entry near a limit, invalid UTF-8, a lone
// surrogate escape, digits outside ASCII where the rules take any), declines: the
// entries handed out before stay good, the rest is left to the host's reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "po/po_parser.hpp"

namespace movra::po {

inline constexpr std::uint64_t kMaxLineEntryLines = 65536;
inline constexpr std::size_t kMaxRepeatedFields = 65536;

struct PoLineEntry {
    bool obsolete = false;
    std::optional<std::string> msgctxt;
    std::string msgid;
    std::string msgid_plural;
    std::string msgstr;
    std::vector<std::pair<std::uint64_t, std::string>> msgstr_plural;  // first-seen order
    std::vector<std::string> flags;
    std::vector<std::string> comment_lines;   // "#."
    std::vector<std::string> tcomment_lines;  // "#"
    std::vector<std::pair<std::string, std::string>> occurrences;
    std::vector<std::string> previous;
    // An obsolete entry's lines as read, joined by line feeds (when they are kept).
    std::string obsolete_text;
    // The number of the line read when the entry was handed out.
    std::uint64_t handed_at = 0;
};

enum class PoLineStatus : std::uint8_t { More, End, Declined };

class PoLineReader {
public:
    PoLineReader(int fd, bool keep_obsolete);

    // Appends up to `max` entries to `out`. More while entries come (the last of them
    // may be followed by End or Declined on the next call); End at the end of the
    // input; Declined from where the reader is not sure, for good.
    PoLineStatus read(std::size_t max, std::vector<PoLineEntry>& out);

private:
    struct Field {
        std::vector<std::string> literals;  // trimmed, one per line, as read
    };
    enum class Step : std::uint8_t { Line, End, Decline };

    Step next_line();
    Step take_line(std::string_view text, std::uint64_t count, std::vector<PoLineEntry>& out);
    bool hand_out(std::vector<PoLineEntry>& out);
    void fresh();

    PoInput input_;
    bool keep_;
    bool first_line_ = true;
    bool done_ = false;
    PoLineStatus final_ = PoLineStatus::End;
    std::uint64_t number_ = 0;
    std::string_view line_;
    std::uint64_t count_ = 0;

    // The entry under construction.
    bool obsolete_ = false;
    bool has_ctxt_ = false;
    Field ctxt_, id_, id_plural_, str_;
    std::vector<std::pair<std::uint64_t, Field>> plural_;
    std::vector<std::string> flags_, comments_, tcomments_, previous_;
    std::vector<std::pair<std::string, std::string>> occurrences_;
    std::string raw_;  // the lines as read, when kept
    int field_ = 0;
    std::size_t plural_slot_ = 0;
    bool has_fields_ = false;
    bool translated_ = false;
    std::uint64_t entry_bytes_ = 0;
    std::uint64_t entry_lines_ = 0;
    bool ended_ = false;
};

// The text of a field's literals (each trimmed, quotes included) as the streaming
// rules decode it, appended to `out`; false where they refuse it or this is not sure.
bool decode_po_line_literals(const std::vector<std::string>& literals, std::string& out);

}  // namespace movra::po
