// TMX 1.4 kind of the InterchangeWriter.
#include <algorithm>
#include <vector>

#include "lib/export_record.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/tmx_data.hpp"

namespace movra {

namespace {

// Lifts a low-level write error into the writer's error type and keeps none as none, so each write
// step can return early with the same test.
std::optional<InterchangeError> io(std::optional<IoError> e) {
    if (!e) return std::nullopt;
    return InterchangeError::io_error(std::move(*e));
}

InterchangeError no_source_locale() {
    return InterchangeError::msg("TMX export requires a source locale");
}

}  // namespace

// The start text is built in full before the single raw write, so a missing locale or a refused
// header returns an error with nothing written by this call.
std::optional<InterchangeError> write_tmx_start(XmlWriter& xml, const InterchangeHeader& h) {
    if (!h.source_locale) return no_source_locale();
    auto start = tmx_start_text(h, false);
    if (!start) return InterchangeError::msg("TMX header cannot be written natively");
    return io(xml.raw(*start));
}

// Writes props before any tuv, the order the TMX content model demands inside a tu; a new prop
// must go above the source tuv. An error part way returns at once, leaving the tu open and the
// earlier output in place.
std::optional<InterchangeError> write_tmx_unit(XmlWriter& xml, const InterchangeUnitRecord& r,
                                               bool keep_empty_targets,
                                               const InterchangeHeader& h) {
    const std::string* tuid = find_extension(r.extensions, "unit_id");
    if (tuid && !tuid->empty()) {
        // The unit's stored id is preferred, and the record's own id replaces it only when
        // renumbered_id says so. Both operands outlive the reference, so no copy is needed.
        const std::string& written = renumbered_id(r.unit_id, *tuid, h) ? r.unit_id : *tuid;
        if (auto e = io(xml.start("tu", {{"tuid", written}}))) return e;
    } else {
        // A missing and an empty stored id are treated alike: the tu gets no tuid attribute.
        if (auto e = io(xml.start("tu"))) return e;
    }
    if (r.status != "unknown") {
        if (auto e = io(write_prop(xml, "x-status", r.status))) return e;
    }
    // XLIFF unit attributes, kept in props as the host writer keeps them.
    for (const auto& [type, key] : kXliffUnitProps) {
        if (const std::string* v = find_extension(r.extensions, key)) {
            if (auto e = io(write_prop(xml, type, *v))) return e;
        }
    }
    if (!h.source_locale) return no_source_locale();
    if (auto e = io(write_tuv(xml, *h.source_locale, r.source))) return e;
    if (r.target) {
        if (!h.target_locale) {
            return InterchangeError::msg("TMX export requires a locale for the selected target");
        }
        if (auto e = io(write_tuv(xml, *h.target_locale, *r.target))) return e;
    }
    // Empty variants are dropped unless keep_empty_targets is set, whereas the selected target
    // above is written even when its text is empty.
    for (const auto& [locale, text] : r.variants) {
        if (keep_empty_targets || !text.empty()) {
            if (auto e = io(write_tuv(xml, locale, text))) return e;
        }
    }
    return io(xml.end("tu"));
}

}  // namespace movra
