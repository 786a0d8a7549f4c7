// The languages the host's TMX reader decodes complex units by, kept as it
// keeps them while it streams a file: copied from the reader's header when the
// stream starts (and again when a source is learnt from the units), and target
// locales registered unit by unit.
//
//   HostLanguages host(stream_header(s), requested_source, requested_target);
//   if (!host.set_context(ctx, stream_header(s))) ... not handled ...
//   host.register_target(locale);              // after the batch that named it
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/interchange_reader.hpp"
#include "lib/unit_decode.hpp"

namespace movra {

// The host's base language of a locale: up to the first "-" or "_", lower case.
// False for a locale the host would fold beyond ASCII.
inline bool base_language(std::string_view locale, std::string& out) {
    out.clear();
    for (char c : locale) {
        if (c == '-' || c == '_') break;
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return true;
}

class HostLanguages {
public:
    HostLanguages(const InterchangeHeader& h, const std::optional<std::string>& source,
                  const std::optional<std::string>& target)
        : native_source_(source.value_or(std::string())),
          native_target_(target.value_or(std::string())) {
        sync(h);
    }

    void sync(const InterchangeHeader& h) {
        if (h.source_locale) source_ = native_source_ = *h.source_locale;
        if (h.target_locale) target_ = native_target_ = *h.target_locale;
        known_ = h.target_locales;
        if (!h.target_locale && known_.size() > 1) target_.reset();
    }

    // False when a base language is not one the native decoders can match.
    bool set_context(UnitDecodeContext& ctx, const InterchangeHeader& h) const {
        ctx.source_locale = source_;
        if (!ctx.source_locale || ctx.source_locale->empty()) ctx.source_locale = h.source_locale;
        ctx.target_locale = target_;
        return base_language(native_source_, ctx.source_base) &&
               base_language(native_target_, ctx.target_base);
    }

    bool source_known() const noexcept { return source_ && !source_->empty(); }

    void register_target(const std::string& locale) {
        for (const std::string& k : known_) {
            if (k == locale) return;
        }
        known_.push_back(locale);
        if (known_.size() == 1) {
            target_ = locale;
        } else {
            target_.reset();
        }
    }

private:
    std::optional<std::string> source_;
    std::optional<std::string> target_;
    std::string native_source_;
    std::string native_target_;
    std::vector<std::string> known_;
};

}  // namespace movra
