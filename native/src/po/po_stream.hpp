// An open PO or POT input: the parser, the header entry and the document
// metadata it gives, the import mode, and the state of the unit mapping
// (po/po_units.hpp). Runs without the interpreter lock.
//
//   auto mode = parse_po_mode("auto");                       // Result<NativePoMode, error>
//   auto s = open_po_file(path, source, target, *mode);      // positioned after the header
//   ... read_po_unit_batch(**s, 256) or read_po_entry((*s)->parser) ...
//   PoDocumentMetadata m = close_po_stream(**s);              // file and parser state freed
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/registry.hpp"
#include "common/result.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "po/po_parser.hpp"

namespace movra::po {

enum class NativePoMode : std::uint8_t { Auto = 0, Gettext = 1, Source = 2, TargetAsSource = 3 };

// "auto", "gettext" (also "msgid_as_source"), "source", "target_as_source"
// (also "msgid_as_id"); anything else is the mode message error.
Result<NativePoMode, InterchangeError> parse_po_mode(std::string_view text);
Result<NativePoMode, InterchangeError> po_mode_from_extension(
    const std::optional<std::string>& text, NativePoMode default_mode);
// "gettext", "source" or "target_as_source" (a resolved mode).
std::string_view po_mode_name(NativePoMode mode) noexcept;

struct PoDocumentMetadata {
    std::string format_version = "0.1";
    std::vector<std::string> target_locales;
    std::vector<std::string> target_languages;
    std::string export_origin;
    std::string export_timestamp;
    std::optional<std::string> source_locale;  // absent instead of empty
    std::optional<std::string> target_locale;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    StringPairs extensions;  // in the order they were made
};

// The header entry: its fields in file order (repeats kept) and its comments.
struct PoHeader {
    StringPairs fields;
    std::vector<std::string> translator_comments;
    std::vector<std::string> extracted_comments;
    std::vector<std::string> flags;
    std::vector<std::string> previous;
    // The obsolete entries as read, an empty line between two; the exchange
    // formats carry them in their header.
    std::string obsolete_entries;
};

using PoUnit = std::pair<std::string, UnitRecord>;  // unit id, record

// Slot-file bytes of the unit-id registry kept resident: a reader's memory stays
// the same from about 100,000 ids on, at the price of page faults past that.
inline constexpr std::uint64_t kPoRegistryResident = std::uint64_t{8} << 20;

// The slot-file bytes a registry may keep resident over a pass whose units all stay
// in memory, for a catalogue of `file_bytes`: twice its size (a small part of what
// its units take), so that no page is dropped and faulted in again on the way.
inline std::uint64_t whole_document_registry_resident(std::uint64_t file_bytes) noexcept {
    const std::uint64_t twice = file_bytes > (~std::uint64_t{0} >> 1) ? ~std::uint64_t{0}
                                                                      : 2 * file_bytes;
    return twice > kPoRegistryResident ? twice : kPoRegistryResident;
}

struct NativePoStream {
    PoParser parser;
    PoDocumentMetadata metadata;
    PoHeader header;
    std::optional<PoParsedEntry> pending_entry;  // the first entry after the header
    UnitIdRegistry registry{kRegistryEntryBudget, kRegistryByteBudget, kPoRegistryResident};
    std::deque<PoUnit> queued_records;
    std::uint64_t entry_index = 0;
    NativePoMode mode = NativePoMode::Gettext;  // resolved: never Auto
    // Categories of the form indexes, which the host computes from the header's
    // Plural-Forms and the locale (po/po_host.hpp); an index past them has none.
    std::vector<std::uint8_t> form_categories;
    // The obsolete entries read so far, one empty line between them; published
    // as the extension "po_obsolete_entries" once the stream is exhausted.
    std::string obsolete_entries;
    std::uint64_t file_bytes = 0;  // the size of the file read, when it is a regular file
    // The header's X-Movra-Source-Fingerprint, which every unit carries.
    std::string source_fingerprint;
    // The header's "X-Movra-Unit-Ids: msgctxt": an entry's msgctxt is its unit id.
    bool unit_ids_in_msgctxt = false;
};

using PoStream = std::unique_ptr<NativePoStream>;

// Where and how a PO input is read: a UTF-8 copy the host made of a catalogue in
// another charset (messages still name the catalogue's own path), the charset's
// reading of escaped bytes, whether obsolete entries are kept, and whether every
// unit read is kept in memory (a whole-document read).
struct PoSource {
    std::string read_path;  // empty: the path itself
    PoByteChars byte_chars;
    bool keep_obsolete = false;
    // The units are all kept: so is the id registry, in memory (keep_whole_document).
    bool whole_document = false;
};

// The limit of the kept obsolete entries, in bytes.
inline constexpr std::size_t kMaxObsoleteBytes = 16777216;

Result<PoStream, InterchangeError> open_po_file(std::string_view path,
                                                std::optional<std::string> source_locale,
                                                std::optional<std::string> target_locale,
                                                NativePoMode mode,
                                                const PoSource& source = PoSource());

// For a read that keeps every unit: the id registry stays in memory, as the units
// and their ids do, and never spills to its files. False, and the registry left as
// it is, once the stream has registered an id.
bool keep_whole_document(NativePoStream& stream) noexcept;

// True when nothing more can come out of the stream.
bool po_stream_exhausted(const NativePoStream& stream) noexcept;

// Closes the file and frees the parser and mapping state; the metadata stays.
PoDocumentMetadata close_po_stream(NativePoStream& stream) noexcept;

// Whether the final component of `path` has the extension "pot" (any ASCII case).
bool has_pot_extension(std::string_view path) noexcept;

// The header fields of a header entry's msgstr.
StringPairs parse_header_fields(std::string_view msgstr);

}  // namespace movra::po
