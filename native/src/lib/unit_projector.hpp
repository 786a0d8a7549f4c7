// Placeholder projection of native unit records with the options of one call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/unit_record.hpp"
#include "placeholder/placeholder.hpp"

namespace movra {

// The placeholder projection the host's streamed read asks of the reader, done
// to each unit as it is built, by the reader and by the whole-file load: the
// options of the call, or those of the unit's gettext "flags" extension.
//
// Besides the engine's limit a side, the placeholders and inline codes it
// projects are counted over all the units it projects (a document, or a
// stream when the count is carried on): past `max_placeholders` a unit fails.
class UnitProjector {
public:
    static constexpr std::uint64_t kDocumentLimit = 800000;

    UnitProjector(placeholder::OptionArguments args, bool runtime, bool inline_codes,
                  std::uint64_t max_placeholders = kDocumentLimit, std::uint64_t counted = 0)
        : args_(std::move(args)), limit_(max_placeholders), counted_(counted) {
        ok_ = !placeholder::build_placeholder_options(args_, base_);
        finish(base_, runtime, inline_codes);
        runtime_ = runtime;
        inline_ = inline_codes;
    }

    // False when the engine refuses the options: the host's projection step
    // then raises where it would.
    bool usable() const noexcept { return ok_; }

    // The ValueError text of a failed projection, else none.
    std::optional<std::string> project(UnitRecord& unit) {
        const placeholder::Options* options = &base_;
        for (const auto& [k, v] : unit.extensions) {
            if (k != "flags" || v.empty()) continue;
            if (v != flags_seen_) {
                placeholder::OptionArguments with_flags = args_;
                with_flags.gettext_flags = std::vector<std::string>{v};
                flagged_ = placeholder::Options();
                placeholder::build_placeholder_options(with_flags, flagged_);
                finish(flagged_, runtime_, inline_);
                flags_seen_ = v;
            }
            options = &flagged_;
            break;
        }
        if (counted_ > limit_) return over_limit();
        const std::uint64_t before = codes(unit);
        try {
            placeholder::project_unit(unit, *options);
        } catch (placeholder::PlaceholderError& e) {
            return placeholder::placeholder_error_message(e);
        }
        const std::uint64_t after = codes(unit);
        counted_ += after > before ? after - before : 0;
        if (counted_ > limit_) return over_limit();
        return std::nullopt;
    }

    // For a caller that hands a failed unit to the host's projection step: true
    // when the unit is projected; false when it fails, the count left as it stood
    // before it (the unit's texts may be half projected: the host takes it as read).
    bool project_or_decline(UnitRecord& unit) {
        const std::uint64_t before = counted_;
        if (!project(unit)) return true;
        counted_ = before;
        return false;
    }

    // The placeholders and inline codes projected so far.
    std::uint64_t counted() const noexcept { return counted_; }

private:
    std::string over_limit() const {
        return "document placeholder limit " + std::to_string(limit_) + " exceeded";
    }

    static std::uint64_t codes(const UnitRecord& unit) noexcept {
        std::uint64_t n = 0;
        if (unit.tags) n += unit.tags->source_tag_map.size() + unit.tags->target_tag_map.size();
        for (const auto& [locale, t] : unit.targets) {
            if (t.tags) n += t.tags->tag_map.size();
        }
        return n;
    }

    static void finish(placeholder::Options& o, bool runtime, bool inline_codes) {
        o.runtime_placeholders = runtime;
        o.inline_placeholders = inline_codes;
        o.project_targets = true;
    }

    placeholder::OptionArguments args_;
    placeholder::Options base_;
    placeholder::Options flagged_;
    std::string flags_seen_;
    bool ok_ = false;
    bool runtime_ = true;
    bool inline_ = true;
    std::uint64_t limit_;
    std::uint64_t counted_;
};

}  // namespace movra
