// Placeholder projection of native unit records with the options of one call.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/unit_record.hpp"
#include "placeholder/placeholder.hpp"

namespace movra {

// The placeholder projection the host's streamed read asks of the reader, done
// to each unit as it is built, by the reader and by the whole-file load: the
// options of the call, or those of the unit's gettext "flags" extension.
class UnitProjector {
public:
    UnitProjector(placeholder::OptionArguments args, bool runtime, bool inline_codes)
        : args_(std::move(args)) {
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
        try {
            placeholder::project_unit(unit, *options);
        } catch (placeholder::PlaceholderError& e) {
            return placeholder::placeholder_error_message(e);
        }
        return std::nullopt;
    }

private:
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
};

}  // namespace movra
