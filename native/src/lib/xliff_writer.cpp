// XLIFF 1.2 kind of the InterchangeWriter, plain records: one <source> and at
// most one <target> per trans-unit (whole units: xliff_unit_writer.cpp).
#include <string>
#include <vector>

#include "common/debug_quote.hpp"
#include "lib/export_record.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

// Bridges the two error types: the XML writer reports IoError, while a unit can also fail for
// reasons of its content. Empty stays empty, so each write below can be tested and returned in one
// line.
std::optional<InterchangeError> io(std::optional<IoError> e) {
    if (!e) return std::nullopt;
    return InterchangeError::io_error(std::move(*e));
}

}  // namespace

// Loses a distinction: draft and rejected both become needs-translation. An unknown status gives
// nullopt, and the target is then written without a state attribute.
std::optional<std::string_view> xliff_state_of(std::string_view status) noexcept {
    if (status == "new") return "new";
    if (status == "draft") return "needs-translation";
    if (status == "translated") return "translated";
    if (status == "reviewed") return "needs-review-l10n";
    if (status == "approved") return "final";
    if (status == "rejected") return "needs-translation";
    return std::nullopt;
}

std::optional<InterchangeError> write_xliff_unit(XmlWriter& xml, UnitIdRegistry& used_ids,
                                                 const InterchangeUnitRecord& r,
                                                 bool keep_empty_targets,
                                                 const InterchangeHeader& h) {
    // The id is claimed before the start tag, so a failed claim returns before this function has
    // written any of the unit.
    auto id = claim_xliff_unit_id(used_ids, r.unit_id, find_extension(r.extensions, "unit_id"));
    if (!id) return InterchangeError::io_error(std::move(id).error());
    const std::string* space = find_extension(r.extensions, "space");
    std::vector<XmlAttribute> attrs = {{"id", *id}};
    if (space && !space->empty()) attrs.emplace_back("xml:space", *space);
    if (r.status == "approved") attrs.emplace_back("approved", "yes");
    if (auto e = io(xml.start_range("trans-unit", attrs))) return e;
    if (auto e = io(write_segment_element(xml, "source", r.source, std::nullopt))) return e;
    // A target set on the record itself is written even when empty. The variants are searched only
    // without one, and only if the header names a target locale.
    const std::string* target = r.target ? &*r.target : nullptr;
    if (!target && h.target_locale) {
        for (const auto& [locale, text] : r.variants) {
            if (!language_tags_equal(locale, *h.target_locale)) continue;
            // An empty first match sets the pointer too, so a second variant of the same locale is
            // an error whatever the texts hold.
            if (target) {
                return InterchangeError::msg("translation unit " + debug_quoted(r.unit_id) +
                                             " has duplicate targets for " + *h.target_locale);
            }
            target = &text;
        }
        // Must follow the loop: dropping an empty match inside it would let a duplicate pass
        // unnoticed.
        if (target && target->empty() && !keep_empty_targets) target = nullptr;
    }

    if (target) {
        if (auto e = io(write_segment_element(xml, "target", *target, xliff_state_of(r.status)))) {
            return e;
        }
    }
    const std::string* own = find_extension(r.extensions, "unit_id");
    // A null pointer means no such extension and writes nothing; only a stored empty value gets
    // the prop.
    if (own && own->empty() && is_tmx_document(h.extensions)) {
        // Read without a tuid: the trans-unit's id is none of its own.
        constexpr std::string_view kNoTuid =
            "<prop-group name=\"movra-tmx\"><prop prop-type=\"unit_id\"></prop></prop-group>";
        // Goes out raw because text() would escape the angle brackets of this ready markup.
        if (auto e = io(xml.raw(kNoTuid))) return e;
    }
    return io(xml.end("trans-unit"));
}

}  // namespace movra
