// The placeholder engine: detection of runtime placeholders in 45 syntaxes,
// projection of texts and units into inline codes, stripping, resolving and
// literalizing projections, canonical form and reform.
//
// Pure native code: no host objects. All offsets are UTF-8 byte offsets.
// Operations report failures by throwing PlaceholderError (the host bindings
// catch it and raise ValueError with its message); the unit-level entry points
// for other native callers also come in a non-throwing form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unit_record.hpp"

namespace movra::placeholder {

// ---- errors --------------------------------------------------------------

enum class ErrorKind : std::uint8_t {
    InputTooLarge,
    ReformOutputTooLarge,
    TooManyOccurrences,
    PlaceholderTooLong,
    NestingTooDeep,
    NoTokenNamespace,
    DuplicateTagMapKey,
    DuplicateCodePartRef,
    MissingTagMapEntry,
    UnreferencedTagMapEntry,
    PartsTextMismatch,
    InvalidProjectionMetadata,
    InvalidToken,
    SequenceMismatch,
    MissingOriginalText,
    UnknownTargetToken,
    RepeatedTargetToken,
    MissingTargetToken,
    InlineTokenOrder,
    UnknownSyntax,
    IncompatibleSignature,
    UnmappedTargetPlaceholder,
    IncompatibleTargetPlaceholder,
    UnreformableTargetPlaceholder,
};

struct PlaceholderError {
    ErrorKind kind;
    std::uint64_t first = 0;   // counts, in message order
    std::uint64_t second = 0;
    std::string text;          // texts, in message order
    std::string other;
    std::uint8_t syntax = 0;

    static PlaceholderError plain(ErrorKind k) { return PlaceholderError{k, 0, 0, {}, {}, 0}; }
    static PlaceholderError counts(ErrorKind k, std::uint64_t a, std::uint64_t b = 0) {
        return PlaceholderError{k, a, b, {}, {}, 0};
    }
    static PlaceholderError texts(ErrorKind k, std::string a, std::string b = {}) {
        return PlaceholderError{k, 0, 0, std::move(a), std::move(b), 0};
    }
};

std::string placeholder_error_message(const PlaceholderError& e);

// ---- vocabulary ----------------------------------------------------------

inline constexpr std::uint8_t kSyntaxCount = 45;
inline constexpr std::uint8_t kFamilyCount = 14;

enum class Role : std::uint8_t { Value, Width, Precision, Selector, Markup };
enum class ValueType : std::uint8_t {
    Any, String, Integer, Number, Float, Character, Date, Time, Pointer, Count,
};

std::string_view syntax_name(std::uint8_t syntax) noexcept;
std::uint8_t syntax_family(std::uint8_t syntax) noexcept;
std::string_view family_name(std::uint8_t family) noexcept;
std::string_view role_name(Role role) noexcept;
std::string_view value_type_name(ValueType type) noexcept;

// ---- options -------------------------------------------------------------

struct Options {
    std::vector<std::uint8_t> enabled_syntaxes;
    std::vector<std::uint8_t> excluded_syntaxes;
    std::uint64_t max_input_bytes = 67108864;
    std::uint64_t max_occurrences = 4096;
    std::uint64_t max_placeholder_bytes = 65536;
    std::uint64_t max_nesting = 64;
    bool auto_detect = true;
    // Projection switches; detection ignores them.
    bool runtime_placeholders = true;
    bool inline_placeholders = true;
    bool project_targets = true;
};

struct OptionArguments {
    std::optional<std::vector<std::string>> syntaxes;
    std::optional<std::vector<std::string>> gettext_flags;
    bool auto_detect = true;
    std::optional<std::uint64_t> max_input_bytes;
    std::optional<std::uint64_t> max_occurrences;
    std::optional<std::uint64_t> max_placeholder_bytes;
    std::optional<std::uint64_t> max_nesting;
};

// The options, or the message of the ValueError to raise.
std::optional<std::string> build_placeholder_options(const OptionArguments& args, Options& out);

// Syntax code of a name as `syntaxes` accepts it; throws UnknownSyntax.
std::uint8_t parse_syntax_name(std::string_view name);
// Syntax selected by a gettext flag word (prefix already removed), if any.
std::optional<std::uint8_t> parse_gettext_flag_stem(std::string_view word);

// ---- detection -----------------------------------------------------------

// Every placeholder of every syntax starts at one of these bytes: a text that
// holds none of them holds no placeholder, whatever the options.
inline constexpr std::string_view kPlaceholderStartBytes = "{%$\\~";

struct Occurrence {
    std::uint8_t syntax = 0;
    Role role = Role::Value;
    ValueType value_type = ValueType::Any;
    std::string key;
    std::uint64_t start_byte = 0;
    std::uint64_t end_byte = 0;
    bool has_key_span = false;
    std::uint64_t key_start_byte = 0;
    std::uint64_t key_end_byte = 0;
    std::string original_text;
};

std::vector<Occurrence> detect_occurrences(std::string_view text, const Options& options);

// ---- projection ----------------------------------------------------------

struct SideProjection {
    std::string text;
    TagMapRecord tag_map;
    std::vector<PartRecord> parts;
    std::string token_prefix;
};

struct BaseForm {
    std::string text;
    TagMapRecord tag_map;
    std::vector<PartRecord> parts;
};

std::string choose_token_prefix(std::string_view text);
bool is_projection_metadata_key(std::string_view key) noexcept;
bool has_projection_metadata(const TagMapRecord& tag_map) noexcept;

struct ProjectionMetadata {
    bool projected = false;
    bool inline_kind = false;
    std::string token;
    std::uint64_t sequence = 0;
};
ProjectionMetadata read_projection_metadata(std::string_view key, const StringPairs& attributes);

struct TokenParts {
    std::string prefix;
    std::uint64_t number = 0;
};
TokenParts read_projection_token(std::string_view token);

void push_text(std::vector<PartRecord>& parts, std::string_view text);
BaseForm strip_projection(std::string_view text, const std::vector<PartRecord>& parts,
                          const TagMapRecord& tag_map);
SideProjection project_side(std::string_view text, const std::vector<PartRecord>& parts,
                            const TagMapRecord& tag_map, const Options& options);
SideProjection project_text(std::string_view text, const Options& options);

// Units: the record is changed in place; on error it is left partly changed,
// so callers work on a copy they can drop.
void project_unit(UnitRecord& unit, const Options& options);
void resolve_unit(UnitRecord& unit);
void literalize_unit(UnitRecord& unit);

// Non-throwing forms for other native callers (the interchange exporters).
std::optional<PlaceholderError> resolve_unit_placeholders(UnitRecord& unit);
std::optional<PlaceholderError> literalize_unit_placeholders(UnitRecord& unit);

// ---- canonical form and reform --------------------------------------------

struct CanonicalForm {
    std::string text;
    std::string signature;
};
CanonicalForm canonicalize_text(std::string_view text, const Options& options);

struct ReformedTarget {
    std::string text;
    bool changed = false;
    std::string signature;
};
ReformedTarget reform_target(std::string_view candidate_source, std::string_view candidate_target,
                             std::string_view query_source, const Options& options);

}  // namespace movra::placeholder
