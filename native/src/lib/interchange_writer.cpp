/*
 * Drives the writing of one document, handing each step to the TMX or XLIFF functions by the kind
 * fixed at opening. Opening writes the document start, units then go through
 * write_interchange_unit or write_unit_data, and finishing writes the end and flushes. The output
 * buffer, the used ids and the XLIFF file state live in the InterchangeWriter and carry over from
 * unit to unit.
 */
#include "lib/interchange_writer.hpp"

#include "lib/tmx_data.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra {

// The XLIFF state is made for TMX too, so xliff_state() has an object to refer to whatever the
// kind.
InterchangeWriter::InterchangeWriter(Kind kind, std::unique_ptr<OutputBuffer> out)
    : kind_(kind),
      out_(std::move(out)),
      used_ids_(kRegistryEntryBudget, kRegistryByteBudget, kWriterRegistryResident),
      xliff_(std::make_shared<XliffFileState>()) {}

void InterchangeWriter::reset_used_ids() {
    // Keep these budgets equal to the constructor's, or later files would run under other limits.
    used_ids_ = UnitIdRegistry(kRegistryEntryBudget, kRegistryByteBudget, kWriterRegistryResident);
}

namespace {

std::optional<InterchangeError> io(std::optional<IoError> e) {
    if (!e) return std::nullopt;
    return InterchangeError::io_error(std::move(*e));
}

// Records `id` as used; true when it was not used before.
Result<bool, IoError> claim(UnitIdRegistry& used, std::string_view id) {
    auto r = used.register_unit_id(id, 2);
    if (!r) return std::move(r).error();
    return r->is_new;
}

}  // namespace

const std::string* find_extension(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Tries the own id, then the key, then numbered forms of the key, claiming each as it tests it.
// When the own id is taken up, the key stays unclaimed and a later unit can still have it.
Result<std::string, IoError> claim_xliff_unit_id(UnitIdRegistry& used, const std::string& key,
                                                 const std::string* own) {
    if (own && !own->empty()) {
        auto c = claim(used, *own);
        if (!c) return std::move(c).error();
        if (*c) return *own;
    }
    auto c = claim(used, key);  // an empty key is marked used here, never written
    if (!c) return std::move(c).error();
    if (*c && !key.empty()) return key;
    // A numbered id may already be in use as another unit's plain id, so it is claimed like the
    // rest. After units keyed "a" and "a#2", a second "a" finds "a#2" taken and becomes "a#3".
    for (;;) {
        auto n = used.next_unit_id_suffix(key);
        if (!n) return std::move(n).error();
        std::string candidate = key + "#" + std::to_string(*n);
        auto fresh = claim(used, candidate);
        if (!fresh) return std::move(fresh).error();
        if (*fresh) return candidate;
    }
}

Result<InterchangeWriter, InterchangeError> open_interchange_writer(
    std::unique_ptr<OutputBuffer> out, bool xliff, const InterchangeHeader& header,
    std::string_view data_type) {
    InterchangeWriter w(xliff ? InterchangeWriter::Kind::Xliff : InterchangeWriter::Kind::Tmx,
                        std::move(out));
    XmlWriter xml = w.xml();
    auto e = xliff ? write_xliff_start(xml, header, data_type, w.xliff_state())
                   : write_tmx_start(xml, header);
    if (e) return std::move(*e);
    return w;
}

std::optional<InterchangeError> write_interchange_unit(InterchangeWriter& writer,
                                                       const InterchangeUnitRecord& record,
                                                       bool keep_empty_targets,
                                                       const InterchangeHeader& header) {
    XmlWriter xml = writer.xml();
    if (writer.kind() == InterchangeWriter::Kind::Xliff) {
        if (auto e = open_xliff_file(xml, writer.xliff_state())) return e;
        return write_xliff_unit(xml, writer.used_ids(), record, keep_empty_targets, header);
    }
    return write_tmx_unit(xml, record, keep_empty_targets, header);
}

Result<UnitWrite, InterchangeError> write_unit_data(InterchangeWriter& writer,
                                                    std::string unit_id, UnitRecord&& unit,
                                                    const InterchangeHeader& header,
                                                    const UnitWriteOptions& options) {
    if (writer.kind() == InterchangeWriter::Kind::Xliff) {
        return write_xliff_data(writer, std::move(unit_id), std::move(unit), header, options);
    }
    return write_tmx_data(writer, std::move(unit_id), std::move(unit), header, options);
}

bool interchange_unit_fits(const InterchangeUnitRecord& r, bool xliff, bool keep_empty_targets,
                           const InterchangeHeader& h) {
    if (xliff) {
        if (r.target || !h.target_locale) return true;
        bool matched = false;
        for (const auto& [locale, text] : r.variants) {
            if (!language_tags_equal(locale, *h.target_locale)) continue;
            if (matched) return false;
            matched = true;
        }
        return true;
    }
    LanguageTagSet written;
    if (h.source_locale) written.insert(*h.source_locale);
    if (r.target && h.target_locale && !written.insert(*h.target_locale)) return false;
    // With source en and target fr, an own target puts fr in the set, so a variant in fr makes the
    // unit unfit. Empty variants that will not be written are passed over, as they cannot clash.
    for (const auto& [locale, text] : r.variants) {
        if ((keep_empty_targets || !text.empty()) && !written.insert(locale)) return false;
    }
    return true;
}

std::optional<InterchangeError> finish_interchange_writer(InterchangeWriter writer) {
    XmlWriter xml = writer.xml();
    if (writer.kind() == InterchangeWriter::Kind::Xliff) {
        if (auto e = finish_xliff(xml, writer.xliff_state())) return e;
        return io(writer.buffer().flush());
    }
    // The end text follows the layout set at this moment, so the layout must not change once units
    // are written.
    if (auto e = io(xml.raw(tmx_end_text(writer.host_layout())))) return e;
    // Flushed here because the writer's destruction could not return an error.
    return io(writer.buffer().flush());
}

}  // namespace movra
