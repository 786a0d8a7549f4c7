// TMX or XLIFF units streamed into gettext PO entries. One batch of records,
// one unit's markup and one pending entry are held at a time; the header is
// written when the first regular unit arrives (or at the end).
#include <array>

#include "common/registry.hpp"
#include "lib/xml_out.hpp"
#include "lib/xml_text.hpp"
#include "po/po_convert.hpp"
#include "po/po_entries.hpp"
#include "po/po_markup.hpp"
#include "po/po_text.hpp"
#include "po/po_units.hpp"
#include "po/po_writer.hpp"

namespace movra::po {

namespace {

// The upper limit of records asked for at once, which bounds the memory held for a batch.
constexpr std::size_t kConvertBatch = 256;
// Shared by both places that parse metadata JSON, the document's and a header unit's, so their
// errors read alike.
constexpr std::string_view kJsonPrefix = "invalid PO metadata JSON: ";

InterchangeError io(IoError e) { return InterchangeError::io_error(std::move(e)); }

// Closes the stream on every way out of the conversion, including the many early error returns. If
// opening failed, `stream` is still empty and nothing is closed.
struct StreamGuard {
    InterchangeStream stream;
    ~StreamGuard() {
        if (stream) close_interchange_stream(*stream);
    }
};

// A unit's own target wins, then the variant in the wanted language, then a sole variant. An empty
// optional means no translation, which is not an error. Variants "de" and "fr" with no wanted
// language are an error, since picking one would be a guess; with "fr" wanted, the French text is
// returned.
Result<std::optional<std::string>, InterchangeError> select_po_translation(
    const InterchangeUnitRecord& r, const std::optional<std::string>& target_language) {
    if (r.target) return std::optional<std::string>(*r.target);
    if (target_language) {
        // Both sides are normalized, so tags that differ just in form still match. The first match
        // is taken.
        const std::string wanted = normalize_language_tag(*target_language);
        for (const auto& [locale, text] : r.variants) {
            if (normalize_language_tag(locale) == wanted) return std::optional<std::string>(text);
        }
        return std::optional<std::string>();
    }
    if (r.variants.empty()) return std::optional<std::string>();
    if (r.variants.size() == 1) return std::optional<std::string>(r.variants.front().second);
    return InterchangeError::msg("translation unit " + r.unit_id +
                                 " has multiple targets; select a target locale for PO export");
}

// Adds to what the list holds and does not look for repeats, unlike the merging of header units.
void append_lines(std::vector<std::string>& list, std::string_view value) {
    for (std::string& piece : split_keeping_last(value)) list.push_back(std::move(piece));
}

// The document part of the header: stored fields, then the comment and flag lists.
std::optional<InterchangeError> document_header(NativePoHeader& h, const StringMap& metadata,
                                                const XliffHeaderProperties& props) {
    // Points into one of the two maps, without a copy. The places are tried in order and the first
    // one found is used alone, even if a later one holds other fields.
    const std::string* json = nullptr;
    if (auto it = metadata.find("property.x_po_metadata_json"); it != metadata.end()) {
        json = &it->second;
    } else if (auto p = props.find("po_metadata_json"); p != props.end()) {
        json = &p->second;
    } else if (auto q = props.find("x_po_metadata_json"); q != props.end()) {
        json = &q->second;
    }
    if (json) {
        auto fields = parse_po_metadata_json(*json, kJsonPrefix);
        if (!fields) return std::move(fields).error();
        h.fields = std::move(*fields);
    }
    const std::array<std::pair<std::string_view, std::vector<std::string>*>, 4> lists = {{
        {"po_header_translator_comments", &h.translator_comments},
        {"po_header_extracted_comments", &h.extracted_comments},
        {"po_header_flags", &h.flags},
        {"po_header_previous", &h.previous},
    }};
    // From the metadata, the spelling with "x_" is a fallback for the plain one, so one of the two
    // is read.
    for (const auto& [name, list] : lists) {
        auto it = metadata.find("property." + std::string(name));
        if (it == metadata.end()) it = metadata.find("property.x_" + std::string(name));
        if (it != metadata.end()) append_lines(*list, it->second);
    }
    // The header properties add to the lists after the metadata, and here both spellings are read
    // if both are present.
    for (const auto& [name, list] : lists) {
        for (const std::string& key : {std::string(name), "x_" + std::string(name)}) {
            if (auto p = props.find(key); p != props.end()) append_lines(*list, p->second);
        }
    }
    // A single text, not a list: the metadata's value is used in preference to the property and
    // the two are not joined.
    if (auto it = metadata.find("property.x_po_obsolete_entries"); it != metadata.end()) {
        h.obsolete_entries = it->second;
    } else if (auto p = props.find("x_po_obsolete_entries"); p != props.end()) {
        h.obsolete_entries = p->second;
    }
    return std::nullopt;
}

// A header unit folded into the header.
std::optional<InterchangeError> merge_header_unit(NativePoHeader& h,
                                                  const InterchangeUnitRecord& r,
                                                  const PoUnitMarkup& m,
                                                  const std::optional<std::string>& language) {
    auto selected = select_po_translation(r, language);
    if (!selected) return std::move(selected).error();
    // Without a selected translation the source is read as the header text. A translation that is
    // present but empty is kept, and then gives no fields.
    const std::string text = *selected ? std::move(**selected) : r.source;
    for (std::string_view line : split_po_lines(text)) {
        // Split at the first colon, so a value may hold more of them: "X-Note: a:b" gives the name
        // "X-Note" and the value "a:b". A line without a colon is skipped.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        set_text_pair(h.fields, trim(line.substr(0, colon)),
                      std::string(trim(line.substr(colon + 1))));
    }
    // Applied after the text lines, so the JSON has the last word on a field that both of them
    // name.
    if (m.metadata_json) {
        auto fields = parse_po_metadata_json(*m.metadata_json, kJsonPrefix);
        if (!fields) return std::move(fields).error();
        for (auto& [name, value] : *fields) set_text_pair(h.fields, name, std::move(value));
    }
    for (const std::string& t : m.translator_comments) push_distinct_text(h.translator_comments, t);
    for (const std::string& t : m.extracted_comments) push_distinct_text(h.extracted_comments, t);
    for (const std::string& t : m.flags) push_distinct_text(h.flags, t);
    for (const std::string& t : m.previous) push_distinct_text(h.previous, t);
    // The merge may have brought in new fields and comments, so the header is checked again before
    // anything is written from it.
    return check_po_header_fields(h);
}

// The entry still open for further units, with the sets beside its lists.
struct Pending {
    // Units with an equal key that follow one another join this entry; a different key closes it.
    std::string key;
    std::string unit_id;  // of the unit that began the entry
    PoParsedEntry entry;
    DistinctTexts flags, translator, extracted, previous;
    DistinctReferences references;
};

enum class Kind : std::uint8_t { Singular, Plural };

}  // namespace

// Returns the number of entries written, or an empty count when a key comes back after its entry
// was closed. The caller has to tell that empty count from zero entries.
Result<std::optional<std::uint64_t>, InterchangeError> convert_interchange_to_po(
    const std::string& source_path, const std::string& target_path, bool is_xliff,
    std::optional<std::string> source_language, std::optional<std::string> target_language,
    ReadMode mode) {
    using Count = std::optional<std::uint64_t>;
    // The language will become a header field, so it is tried in a throwaway header before either
    // file is opened.
    if (target_language) {
        NativePoHeader language;
        language.fields.emplace_back("Language", *target_language);
        if (auto e = check_po_header_fields(language)) return std::move(*e);
    }
    // Declared outside the block that opens the stream, because the reference taken from it below
    // is used until the function ends.
    StreamGuard guard;
    {
        // source_language is given away here, while target_language is copied because the loop and
        // the header still need it.
        auto opened = open_interchange_file(
            source_path, is_xliff ? InterchangeFormat::Xliff : InterchangeFormat::Tmx,
            std::move(source_language), target_language, mode, false);
        if (!opened) return std::move(opened).error();
        guard.stream = std::move(*opened);
    }
    InterchangeStreamState& stream = *guard.stream;
    XliffHeaderProperties props;
    if (is_xliff) {
        // A separate pass over the source file, made before the units are read, since the header
        // has to be complete first.
        auto scanned = scan_xliff_header_properties(source_path);
        if (!scanned) return std::move(scanned).error();
        props = std::move(*scanned);
    }
    NativePoHeader header;
    if (auto e = document_header(header, stream_header(stream).extensions, props)) {
        return std::move(*e);
    }
    if (auto e = check_po_header_fields(header)) return std::move(*e);
    // Computed again after each header unit, as such a unit may bring its own plural forms.
    std::optional<std::uint32_t> nplurals = header_nplurals(header.fields);

    auto fd = open_output_file(target_path);
    if (!fd) return io(std::move(fd).error());
    OutputBuffer out(*fd);
    PoTextWriter po(out);
    bool header_written = false;
    std::uint64_t written = 0;
    std::optional<Pending> pending;
    // Keys of the entries begun: a unit of one of them after another entry cannot join it.
    UnitIdRegistry done(kRegistryEntryBudget, kRegistryByteBudget);

    // The standard fields are filled in at the last moment, after the header units that came first
    // have been merged.
    auto write_header = [&]() -> std::optional<InterchangeError> {
        set_standard_header_fields(header.fields, target_language);
        header_written = true;
        if (auto e = po.header(header)) return io(std::move(*e));
        return std::nullopt;
    };
    // Needs a pending entry. Whenever it succeeds, `pending` is empty again, whether the entry was
    // written or left out, and `written` counts the written ones alone.
    auto write_pending = [&]() -> std::optional<InterchangeError> {
        if (bare_po_entry(pending->entry)) {
            // A second msgid "" would read as a header: kept out, or refused with a translation.
            if (po_entry_translated(pending->entry)) {
                return InterchangeError::msg(std::string(kBareEntryMessage) + pending->unit_id);
            }
            pending.reset();
            return std::nullopt;
        }
        // Waits until the entry is closed, because a later unit may still supply the plural
        // source.
        settle_plural_source(pending->entry, nplurals);
        if (auto e = po.entry(pending->entry)) return io(std::move(*e));
        ++written;
        pending.reset();
        return std::nullopt;
    };

    std::string key;
    for (;;) {
        InterchangeBatch batch = read_interchange_batch(stream, kConvertBatch);
        // An error ends the conversion before any record of the same batch is looked at.
        if (batch.error) return std::move(*batch.error);
        if (batch.records.empty()) break;
        for (const InterchangeUnitRecord& r : batch.records) {
            PoUnitMarkup m;
            // A record without markup keeps a default PoUnitMarkup, so its texts, key and plural
            // index come from the record itself.
            if (r.xml) {
                auto read = read_po_unit_markup(*r.xml);
                if (!read) return std::move(read).error();
                m = std::move(*read);
            }
            // Runs before the record is sorted into header or entry, so flags are checked for
            // both.
            for (const std::string& flag : m.flags) {
                if (auto e = check_po_flag(flag)) return std::move(*e);
            }
            // A header unit makes no entry and does not close the pending one.
            if (m.is_header) {
                if (auto e = merge_header_unit(header, r, m, target_language)) {
                    return std::move(*e);
                }
                nplurals = header_nplurals(header.fields);
                continue;
            }
            if (!header_written) {
                if (auto e = write_header()) return std::move(*e);
            }
            auto selected = select_po_translation(r, target_language);
            if (!selected) return std::move(selected).error();
            std::string translation = *selected ? std::move(**selected) : std::string();

            Kind kind = Kind::Singular;
            std::uint32_t index = 0;
            std::string_view id = r.unit_id;
            // A non-empty "unit_id" extension replaces the record's id when looking for an index
            // suffix. The view points into the record, which the batch keeps alive for the whole
            // pass.
            for (const auto& [k, v] : r.extensions) {
                if (k == "unit_id" && !v.empty()) id = v;
            }
            if (m.plural_index) {
                // Forms of one entry share the entry index and so the key: entry index "7" with
                // plural index 1 gives the key "po-entry-7" and form 1.
                key = m.entry_index ? "po-entry-" + *m.entry_index : r.unit_id;
                index = *m.plural_index;
                // Without markup the id tells the form: "files[0]" and "files[1]" both have the
                // key "files", with indexes 0 and 1.
                kind = Kind::Plural;
            } else if (auto suffix = gettext_index_suffix(id)) {
                key.assign(id.substr(0, id.rfind('[')));
                index = *suffix;
                kind = Kind::Plural;
            } else {
                key = r.unit_id;
                // A plural source without an index is taken as form 0 of a plural entry.
                if (m.msgid_plural) kind = Kind::Plural;
            }
            const bool plural = kind == Kind::Plural;

            // Drops an empty form beyond the catalogue's plural count: with nplurals 2, an
            // untranslated index 2 gives no msgstr[2], while a translated one is kept. This comes
            // before the pending entry is closed or begun, so the dropped form does neither; it
            // can still lend its plural source to an entry that lacks one.
            if (plural && nplurals && index >= *nplurals && translation.empty()) {
                if (pending && pending->key == key && pending->entry.msgid_plural.empty()) {
                    pending->entry.msgid_plural = m.msgid_plural ? *m.msgid_plural : r.source;
                }
                continue;
            }
            if (pending && pending->key != key) {
                if (auto e = write_pending()) return std::move(*e);
            }
            const bool created = !pending;
            if (created) {
                // Each key is registered once, when its entry begins. In the order "a[0]", "b",
                // "a[1]", the third unit finds "a" already closed and written, so the whole
                // conversion stops with an empty count.
                auto seen = done.register_unit_id(key, 0);
                if (!seen) return io(std::move(seen).error());
                if (!seen->is_new) return Count();
                pending.emplace();
                pending->key = key;
                pending->unit_id = r.unit_id;
                PoParsedEntry& e = pending->entry;
                // An entry may begin with a form other than 0. Its source then serves as msgid for
                // the time being, and as msgid_plural, until form 0 arrives and sets the msgid.
                e.msgid = m.msgid ? *m.msgid : r.source;
                if (m.msgid_plural) {
                    e.msgid_plural = *m.msgid_plural;
                } else if (plural && index != 0) {
                    e.msgid_plural = r.source;
                }
                e.msgctxt = m.msgctxt;
                e.flags = m.flags;
                e.extracted_comments = m.extracted_comments;
                e.translator_comments = m.translator_comments;
                e.references = m.references;
                e.previous = m.previous;
                // The id goes into an extracted comment, encoded so that it stays on one line
                // whatever characters it holds.
                if (m.unit_id) e.extracted_comments.push_back(encode_unit_id_marker(*m.unit_id));
                e.msgid_line = 1;
            }
            Pending& p = *pending;
            PoParsedEntry& e = p.entry;
            // Traced with "files[0]" from "file" and "files[1]" from "files": the first sets msgid
            // and msgstr[0], the second finds msgid_plural empty, fills it with "files" and sets
            // msgstr[1]. Source texts in the markup take precedence over the record's.
            if (!plural) {
                e.msgstr = std::move(translation);
            } else if (index == 0) {
                e.msgid = m.msgid ? *m.msgid : r.source;
                e.msgstr_plural[0] = std::move(translation);
            } else {
                if (e.msgid_plural.empty()) e.msgid_plural = m.msgid_plural ? *m.msgid_plural : r.source;
                e.msgstr_plural[index] = std::move(translation);
            }
            // Runs for the first unit and for those that join it, so one draft or rejected form
            // makes the whole entry fuzzy.
            if (r.status == "draft" || r.status == "rejected") p.flags.push(e.flags, "fuzzy");
            // The unit that began the entry had its lists copied whole, so merging is for later
            // units. The sets keep a comment or reference shared by all forms from being repeated.
            if (!created) {
                for (const std::string& t : m.flags) p.flags.push(e.flags, t);
                for (const std::string& t : m.translator_comments) {
                    p.translator.push(e.translator_comments, t);
                }
                for (const std::string& t : m.extracted_comments) {
                    p.extracted.push(e.extracted_comments, t);
                }
                if (m.unit_id) p.extracted.push(e.extracted_comments, encode_unit_id_marker(*m.unit_id));
                for (const std::string& t : m.previous) p.previous.push(e.previous, t);
                for (const auto& ref : m.references) p.references.push(e.references, ref);
            }
        }
        if (batch.done) break;
    }
    // No regular unit came, so the header has not been written yet; the result is then a file with
    // a header and no entries.
    if (!header_written) {
        if (auto e = write_header()) return std::move(*e);
    }
    // The last entry has no following key to close it, so it is written here.
    if (pending) {
        if (auto e = write_pending()) return std::move(*e);
    }
    // Obsolete entries as the header carried them, after the last entry.
    if (!header.obsolete_entries.empty()) {
        // The line feed before the text sets it apart from what was written last.
        if (auto e = out.write("\n")) return io(std::move(*e));
        if (auto e = out.write(header.obsolete_entries)) return io(std::move(*e));
        if (auto e = out.write("\n")) return io(std::move(*e));
    }
    // The count is returned once the buffer has been written out, so a late write error is not
    // hidden behind a result.
    if (auto e = out.flush()) return io(std::move(*e));
    return Count(written);
}

}  // namespace movra::po
