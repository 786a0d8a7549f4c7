// Streaming reader of TMX 1.4, XLIFF 1.2 and second-generation XLIFF files.
//
//   auto s = open_interchange_file(path, InterchangeFormat::Tmx, std::nullopt, std::nullopt,
//                                  ReadMode::Full, false);       // header complete
//   if (!s) ... s.error() ...
//   for (;;) {
//       InterchangeBatch b = read_interchange_batch(**s, 256);
//       ... b.records ..., then b.error (ends the stream), b.done ...
//   }
//   InterchangeHeader h = close_interchange_stream(**s);
//
// The file is read once, sequentially, through the XML pull tokenizer; only
// complex units are re-read by byte range (through a second handle) to capture
// their XML. Nothing here touches host objects: open and batches run with the
// interpreter lock released.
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

#include "common/registry.hpp"
#include "common/result.hpp"
#include "common/unit_record.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/xml_pull.hpp"

namespace movra {

enum class InterchangeFormat : std::uint8_t { Tmx, Xliff };
enum class ReadMode : std::uint8_t { Full = 0, Text = 1, TextStatus = 2 };

inline constexpr std::size_t kMaxBatchRecords = 16384;
inline constexpr std::uint64_t kBatchMemoryBudget = 16777216;
inline constexpr std::uint64_t kComplexUnitByteLimit = 67108864;
// Longest text (of a segment, note or property) held, in bytes of UTF-8.
inline constexpr std::size_t kTextByteLimit = 67108864;
inline constexpr std::size_t kEventBufferShrinkAbove = 1048576;

// One complete unit as the stream reader delivers it.
struct InterchangeUnitRecord {
    std::string unit_id;
    std::string source;
    std::vector<std::pair<std::string, std::string>> variants;  // (locale, text)
    std::string status = "unknown";
    std::optional<std::string> target;
    std::optional<std::string> xml;  // the wrapped fragment, present when complex
    StringPairs extensions;          // keys unique
    bool complex = false;
};

// Estimated memory of a record, as the batch budget counts it.
std::uint64_t estimate_record_memory(const InterchangeUnitRecord& record) noexcept;

class InterchangeStreamState;
struct InterchangeStreamDeleter {
    void operator()(InterchangeStreamState* state) const noexcept;
};
using InterchangeStream = std::unique_ptr<InterchangeStreamState, InterchangeStreamDeleter>;

struct InterchangeBatch {
    std::vector<InterchangeUnitRecord> records;
    std::optional<InterchangeError> error;  // ends the stream; records read before it stay
    bool done = false;                       // end of input, nothing held back
};

Result<InterchangeStream, InterchangeError> open_interchange_file(
    std::string_view path, InterchangeFormat format, std::optional<std::string> source_language,
    std::optional<std::string> target_language, ReadMode mode, bool strict);

InterchangeBatch read_interchange_batch(InterchangeStreamState& state, std::size_t count);
// Gives a batch read from `state` back once its records are used, so that the
// next batch fills the same storage.
void recycle_interchange_batch(InterchangeStreamState& state, InterchangeBatch&& batch);

// Closes both handles and drops everything but the header, which is moved out.
// A second call returns an empty header.
InterchangeHeader close_interchange_stream(InterchangeStreamState& state);

// The stream's live header.
const InterchangeHeader& stream_header(const InterchangeStreamState& state) noexcept;
// Bytes of the file read up to the end of the last XML event taken in.
std::uint64_t stream_bytes_read(const InterchangeStreamState& state) noexcept;
// XLIFF: a <file> read so far declared a source language other than the
// document's (none is noticed when a source language was requested).
bool stream_sources_disagree(const InterchangeStreamState& state) noexcept;
// End of input reached while reading, and no record held back.
bool stream_finished(const InterchangeStreamState& state) noexcept;
// The extensions of the first record held back by the open (or of the unit under
// assembly when the open stopped at a unit's start), if any.
std::optional<std::string> stream_first_unit_extension(const InterchangeStreamState& state,
                                                       std::string_view key);

// Language bookkeeping of the header. `known` holds the header's target
// locales, kept beside the ordered list for lookups.
void set_document_source(InterchangeHeader& header, std::string_view text);
void add_document_target(InterchangeHeader& header, std::unordered_set<std::string>& known,
                         std::string_view text);

}  // namespace movra
