/*
 * Field-by-field comparison of two meta records, and a front-to-back scan for a unit's data type.
 */
#include "common/unit_record.hpp"

namespace movra {

bool meta_equal(const MetaRecord& a, const MetaRecord& b) noexcept {
    return a.usage_count == b.usage_count && a.last_used == b.last_used &&
           a.first_used == b.first_used && a.created == b.created && a.updated == b.updated &&
           a.max_length == b.max_length && a.min_length == b.min_length &&
           a.extensions == b.extensions;
}

std::string_view unit_data_type(const UnitRecord& unit) noexcept {
    for (const auto& [key, value] : unit.extensions) {
        // The view points into the unit's own string, so it must not outlive that pair.
        if (key == "data_type") return value;
    }
    return "plaintext";
}

}  // namespace movra
