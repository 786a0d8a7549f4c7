// The native PO writer: header entries and entries written as gettext PO text,
// one line per field, no wrapping, the escapes \a \b \t \n \v \f \r \" \\ and
// nothing else (other control characters are written raw). Also the assembly
// of the header from a document's round-trip extensions and header units.
//
//   NativePoHeader h;
//   if (auto r = build_po_header(extensions, target_locale); !r) ... else h = *r;
//   PoTextWriter po(out);                     // out: an OutputBuffer
//   po.header(h);
//   po.entry(entry);                          // std::optional<IoError>
//
// No host objects; safe without the interpreter lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/result.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/xml_out.hpp"
#include "po/po_parser.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

// fields (names unique, writing order) and the four comment and flag lists.
using NativePoHeader = PoHeader;

// The escaped form of `text` for use between the quotes of a PO string.
void escape_po_text(std::string& out, std::string_view text);

// Writes PO text into a buffered output.
class PoTextWriter {
public:
    explicit PoTextWriter(OutputBuffer& out) noexcept : out_(out) {}

    std::optional<IoError> header(const NativePoHeader& header);
    std::optional<IoError> entry(const PoParsedEntry& entry);

private:
    OutputBuffer& out_;
    std::string line_;  // the text of one entry, reused
};

// The header text alone, and one entry's text (appended to `out`).
void format_po_header(std::string& out, const NativePoHeader& header);
void format_po_entry(std::string& out, const PoParsedEntry& entry);

// The members of a JSON object of strings in their order; of a repeated name
// the last value, at its first place. Failure: `prefix` and the reader's description.
Result<StringPairs, InterchangeError> parse_po_metadata_json(std::string_view text,
                                                             std::string_view prefix);

// Content-Type, Content-Transfer-Encoding for a header without fields, then
// Language when a locale is given.
void set_standard_header_fields(StringPairs& fields,
                                const std::optional<std::string>& target_locale);

// The pieces of a text split at every line feed, a final empty piece kept.
std::vector<std::string> split_keeping_last(std::string_view text);
// Lines split at line feeds, one carriage return dropped at the end of each,
// no empty line after a final line feed.
std::vector<std::string_view> split_po_lines(std::string_view text);

// The header of an export: stored fields, fixed fields, comment and flag lists.
Result<NativePoHeader, InterchangeError> build_po_header(
    const StringMap& extensions, const std::optional<std::string>& target_locale);

bool is_po_header_unit(const StringPairs& unit_extensions) noexcept;
// Folds one header unit (its translation, fields and comments) into `extensions`.
void merge_po_header_unit(StringMap& extensions, const UnitRecord& unit);

// A flag or header field holding a line feed or carriage return would add PO
// lines of its own: refused before it is written.
std::optional<InterchangeError> check_po_flag(std::string_view flag);
std::optional<InterchangeError> check_po_header_fields(const NativePoHeader& header);

// A list kept as a set: append a text unless an equal one is there. Short
// lists are searched; longer ones keep a hash set beside them. Order is the
// order of first appearance.
class DistinctTexts {
public:
    void push(std::vector<std::string>& list, std::string_view text);
    void clear() noexcept { seen_.reset(); }

private:
    static constexpr std::size_t kFew = 8;
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unique_ptr<std::unordered_set<std::string, Hash, std::equal_to<>>> seen_;
};

// The same for reference pairs (equal path and equal line).
class DistinctReferences {
public:
    void push(std::vector<std::pair<std::string, std::string>>& list,
              const std::pair<std::string, std::string>& reference);
    void clear() noexcept { seen_.reset(); }

private:
    static constexpr std::size_t kFew = 8;
    std::unique_ptr<std::unordered_set<std::string>> seen_;  // path length, ":", path, line
};

// An entry with an empty msgid and no msgctxt reads back as a header: such an
// entry is left out, and refused (kBareEntryMessage and the unit key) when it
// holds a translation.
inline constexpr std::string_view kBareEntryMessage =
    "PO cannot hold a unit with an empty source and no context: ";
bool bare_po_entry(const PoParsedEntry& entry) noexcept;
bool po_entry_translated(const PoParsedEntry& entry) noexcept;

// An entry with plural forms but no msgid_plural takes its msgid as one, so
// that its forms are written; forms missing below the highest one or below the
// header's count get empty texts, up to kMaxPaddedForms forms.
inline constexpr std::uint32_t kMaxPaddedForms = 64;
void settle_plural_source(PoParsedEntry& entry, std::optional<std::uint32_t> nplurals);

}  // namespace movra::po
