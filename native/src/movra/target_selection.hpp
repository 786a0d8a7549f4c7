// Reduces a unit read from a native file to its translation for one locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/unit_record.hpp"

namespace movra {

// Updates dest in place: a key it holds takes the source's value at its first
// position, other keys are appended in order.
void merge_extension_pairs(StringPairs& dest, StringPairs&& source);

// Replaces the target side of the unit's tags with `tags` (or empties it).
void replace_target_tags(UnitRecord& unit, std::optional<TargetTagsRecord>&& tags);

// Applies the target for `locale` to the unit and empties its targets.
// Answers false when the unit is to be left out of the batch.
bool select_target(UnitRecord& unit, std::string_view locale,
                   const std::optional<std::string>& legacy_locale, bool include_missing);

}  // namespace movra
