// Complex XLIFF units read from their captured XML into native unit records.
#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/names.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/unit_decode.hpp"

namespace movra {
namespace {

constexpr std::string_view kUnitNotePrefix = "__movra_native_xliff_unit_note.";

bool ascii_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::uint8_t status_code(std::string_view word) noexcept {
    const std::uint8_t code = parse_status_name(word);
    return code == kNoName ? static_cast<std::uint8_t>(kStatusUnknown) : code;
}

}  // namespace

std::optional<UnitRecord> plain_xliff_unit(InterchangeUnitRecord& record) {
    if (record.unit_id.ends_with("]")) return std::nullopt;
    // Unit notes arrive as numbered extensions; they become the unit's comments in order.
    std::vector<std::pair<std::uint64_t, std::size_t>> notes;
    for (std::size_t i = 0; i < record.extensions.size(); ++i) {
        const std::string& key = record.extensions[i].first;
        if (!key.starts_with(kUnitNotePrefix)) continue;
        const std::string_view suffix = std::string_view(key).substr(kUnitNotePrefix.size());
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
        if (!ascii_digits(suffix) || ec != std::errc() || p != suffix.data() + suffix.size()) {
            return std::nullopt;
        }
        notes.emplace_back(n, i);
    }
    UnitRecord unit;
    unit.status = status_code(record.status);
    unit.source = std::move(record.source);
    unit.target = std::move(record.target);
    for (auto& [locale, text] : record.variants) {
        TargetRecord target;
        target.text = std::move(text);
        target.status = unit.status;
        bool merged = false;
        for (auto& [k, v] : unit.targets) {
            if (k == locale) {
                v = std::move(target);
                merged = true;
                break;
            }
        }
        if (!merged) unit.targets.emplace_back(std::move(locale), std::move(target));
    }
    std::sort(notes.begin(), notes.end());
    for (const auto& [n, i] : notes) {
        unit.comments.push_back(CommentRecord{std::move(record.extensions[i].second), {}, {}, {}, {}});
    }
    if (notes.empty()) {
        unit.extensions = std::move(record.extensions);
    } else {
        for (auto& pair : record.extensions) {
            if (!pair.first.starts_with(kUnitNotePrefix)) unit.extensions.push_back(std::move(pair));
        }
    }
    return unit;
}

std::optional<DecodedUnit> decode_xliff_unit(const InterchangeUnitRecord&, const UnitDecodeContext&) {
    return std::nullopt;
}

}  // namespace movra
