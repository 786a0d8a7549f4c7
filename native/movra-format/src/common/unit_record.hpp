// UnitRecord: the native form of one host `Data`, field for field, with every
// nested host object as a plain record. It owns all its text (UTF-8) and holds
// no host object, so it can be worked on without the interpreter lock.
//
// Made by lib/host_read.hpp (extract_unit_data), the native-format parser and
// the PO reader; turned back into host objects by lib/host_build.hpp.
//
// Conventions: optional fields are std::optional (absent differs from empty);
// status, plural category and tie type are the codes of common/names.hpp
// (plural category kNoPluralCategory = absent); maps are ordered vectors of
// pairs in host iteration / file order. The unit id is carried beside the
// record, not in it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/names.hpp"

namespace movra {

using StringPairs = std::vector<std::pair<std::string, std::string>>;

// The meta extension that carries a usage count past 64 bits as its decimal
// text while the unit is native (usage_count is then absent).
inline constexpr std::string_view kUsageCountWideKey = "movra.usage_count";

struct MetaRecord {
    std::optional<std::int64_t> usage_count;
    std::optional<std::string> last_used;
    std::optional<std::string> first_used;
    std::optional<std::string> created;
    std::optional<std::string> updated;
    std::optional<std::int64_t> max_length;
    std::optional<std::int64_t> min_length;
    StringPairs extensions;
    friend bool operator==(const MetaRecord&, const MetaRecord&) = default;
};

// True when all eight fields are equal; extension pairs compare in order.
bool meta_equal(const MetaRecord& a, const MetaRecord& b) noexcept;

struct OriginRecord {
    std::optional<std::string> system;
    std::optional<std::string> project;
    std::optional<std::string> creator_id;
    StringPairs extensions;
    friend bool operator==(const OriginRecord&, const OriginRecord&) = default;
};

struct CommentRecord {
    std::string context;
    std::optional<std::string> timestamp;
    std::optional<OriginRecord> origin;
    std::optional<std::string> context_key;
    StringPairs extensions;
    friend bool operator==(const CommentRecord&, const CommentRecord&) = default;
};

struct ContextRecord {
    std::optional<std::string> unit_id;
    std::optional<std::string> source;
    std::optional<std::string> target;
    StringPairs extensions;
    friend bool operator==(const ContextRecord&, const ContextRecord&) = default;
};

struct TieRecord {
    std::string id;
    std::uint8_t type = 0;  // tag-type code 0..60
    StringPairs attributes;
    std::string attribute_data;
    std::int64_t position = 0;
    std::int64_t order = 0;
    std::optional<std::string> pair_id;
    std::optional<std::string> original_name;
    std::optional<std::string> original_text;
    friend bool operator==(const TieRecord&, const TieRecord&) = default;
};

using TagMapRecord = std::vector<std::pair<std::string, TieRecord>>;

// A text run (TextPart.value) or a code reference (CodePart.ref).
struct PartRecord {
    enum class Kind : std::uint8_t { Text, Code };
    Kind kind = Kind::Text;
    std::string text;

    static PartRecord text_run(std::string t) { return PartRecord{Kind::Text, std::move(t)}; }
    static PartRecord code_ref(std::string r) { return PartRecord{Kind::Code, std::move(r)}; }
    bool is_text() const noexcept { return kind == Kind::Text; }
    friend bool operator==(const PartRecord&, const PartRecord&) = default;
};

struct TagsRecord {
    TagMapRecord source_tag_map;
    TagMapRecord target_tag_map;
    std::vector<PartRecord> source_parts;
    std::vector<PartRecord> target_parts;
    friend bool operator==(const TagsRecord&, const TagsRecord&) = default;
};

struct TargetTagsRecord {
    TagMapRecord tag_map;
    std::vector<PartRecord> parts;
    friend bool operator==(const TargetTagsRecord&, const TargetTagsRecord&) = default;
};

struct PluralRecord {
    std::string variant;
    std::optional<std::int64_t> count;
    std::uint8_t category = kNoPluralCategory;  // 0..6, or absent
    StringPairs extensions;
    bool has_category() const noexcept { return category != kNoPluralCategory; }
    friend bool operator==(const PluralRecord&, const PluralRecord&) = default;
};

struct TargetRecord {
    std::optional<std::string> text;
    std::uint8_t status = kStatusUnknown;
    std::optional<TargetTagsRecord> tags;
    std::optional<PluralRecord> plural;
    MetaRecord meta;
    std::vector<CommentRecord> comments;
    StringPairs extensions;
    friend bool operator==(const TargetRecord&, const TargetRecord&) = default;
};

struct UnitRecord {
    std::string source;
    std::optional<std::string> target;
    std::vector<std::pair<std::string, TargetRecord>> targets;
    std::optional<PluralRecord> plural;
    std::optional<TagsRecord> tags;
    MetaRecord meta;
    std::uint8_t status = kStatusUnknown;
    std::vector<CommentRecord> comments;
    std::optional<ContextRecord> previous_context;
    std::optional<ContextRecord> next_context;
    StringPairs extensions;
    friend bool operator==(const UnitRecord&, const UnitRecord&) = default;
};

// The value of the first "data_type" extension pair, else "plaintext".
std::string_view unit_data_type(const UnitRecord& unit) noexcept;

}  // namespace movra
