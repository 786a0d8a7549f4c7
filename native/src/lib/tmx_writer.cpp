// TMX 1.4 kind of the InterchangeWriter.
#include <algorithm>
#include <vector>

#include "lib/export_record.hpp"
#include "lib/interchange_writer.hpp"

namespace movra {

namespace {

constexpr std::string_view kPropertyPrefix = "property.";

std::optional<InterchangeError> io(std::optional<IoError> e) {
    if (!e) return std::nullopt;
    return InterchangeError::io_error(std::move(*e));
}

std::string_view extension_or(const InterchangeHeader& h, const char* key,
                              std::string_view fallback) {
    auto it = h.extensions.find(key);
    return it == h.extensions.end() ? fallback : std::string_view(it->second);
}

InterchangeError no_source_locale() {
    return InterchangeError::msg("TMX export requires a source locale");
}

}  // namespace

std::optional<InterchangeError> write_tmx_start(XmlWriter& xml, const InterchangeHeader& h) {
    if (auto e = io(xml.declaration())) return e;
    if (auto e = io(xml.start("tmx", {{"version", "1.4"}}))) return e;
    if (!h.source_locale) return no_source_locale();
    const std::string& src = *h.source_locale;

    std::vector<XmlAttribute> attrs = {
        {"creationtool", extension_or(h, "tool_name", "movra")},
        {"creationtoolversion", extension_or(h, "tool_version", "0.1")},
        {"segtype", extension_or(h, "segmentation", "sentence")},
        {"o-tmf", extension_or(h, "translation_memory_format", "movra")},
        {"adminlang", extension_or(h, "admin_locale", src)},
        {"srclang", src},
        {"datatype", extension_or(h, "data_type", "text")},
    };
    if (!h.export_timestamp.empty()) attrs.emplace_back("creationdate", h.export_timestamp);
    if (auto e = io(xml.start_range("header", attrs))) return e;

    std::vector<std::pair<std::string_view, std::string_view>> props;
    for (const auto& [key, value] : h.extensions) {
        if (key.starts_with(kPropertyPrefix)) {
            props.emplace_back(std::string_view(key).substr(kPropertyPrefix.size()), value);
        }
    }
    std::sort(props.begin(), props.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : props) {
        if (auto e = io(write_prop(xml, name, value))) return e;
    }
    if (auto e = io(xml.end("header"))) return e;
    return io(xml.start("body"));
}

std::optional<InterchangeError> write_tmx_unit(XmlWriter& xml, const InterchangeUnitRecord& r,
                                               bool keep_empty_targets,
                                               const InterchangeHeader& h) {
    const std::string* tuid = find_extension(r.extensions, "unit_id");
    if (tuid && !tuid->empty()) {
        if (auto e = io(xml.start("tu", {{"tuid", *tuid}}))) return e;
    } else {
        if (auto e = io(xml.start("tu"))) return e;
    }
    if (r.status != "unknown") {
        if (auto e = io(write_prop(xml, "x-status", r.status))) return e;
    }
    if (!h.source_locale) return no_source_locale();
    if (auto e = io(write_tuv(xml, *h.source_locale, r.source))) return e;
    if (r.target) {
        if (!h.target_locale) {
            return InterchangeError::msg("TMX export requires a locale for the selected target");
        }
        if (auto e = io(write_tuv(xml, *h.target_locale, *r.target))) return e;
    }
    for (const auto& [locale, text] : r.variants) {
        if (keep_empty_targets || !text.empty()) {
            if (auto e = io(write_tuv(xml, locale, text))) return e;
        }
    }
    return io(xml.end("tu"));
}

Result<UnitWrite, InterchangeError> write_tmx_data(InterchangeWriter& writer,
                                                   std::string unit_id, UnitRecord&& unit,
                                                   const InterchangeHeader& header,
                                                   const UnitWriteOptions& options) {
    auto record = record_from_unit(std::move(unit_id), std::move(unit), header, false);
    if (!record || !record_is_xml_safe(*record) ||
        !interchange_unit_fits(*record, false, options.keep_empty_targets, header)) {
        return UnitWrite::Declined;
    }
    if (auto e = write_interchange_unit(writer, *record, options.keep_empty_targets, header)) {
        return std::move(*e);
    }
    return UnitWrite::Written;
}

}  // namespace movra
