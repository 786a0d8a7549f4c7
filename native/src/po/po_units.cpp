/*
 * Turns parsed PO entries into unit records, a batch at a time, and offers small helpers for lists
 * and string pairs. read_po_unit_batch takes entries from the stream's parser, sets obsolete text
 * aside, skips contextless entries with an empty msgid and hands the rest to entry_records, which
 * works out ids, extensions, comments and status. The stream carries the state from one call to
 * the next: the id registry, the entry index, a pending entry, queued units and the gathered
 * obsolete text. Batches of one stream therefore have to be read one after another.
 */
#include "po/po_units.hpp"

#include <algorithm>
#include <limits>

#include "common/names.hpp"
#include "po/po_interchange.hpp"
#include "po/po_text.hpp"

namespace movra::po {

namespace {

// Reads a decimal count with one optional leading '+'. Empty text, a lone '+', any other character
// (a '-' or an inner space, say) and values above 4294967295 give nothing.
std::optional<std::uint32_t> unsigned_32(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after every digit, so value is at most 4294967295 before the next multiplication
        // and the 64-bit arithmetic cannot wrap, however long the text is.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

bool has_fuzzy_flag(const PoParsedEntry& e) noexcept {
    return std::find(e.flags.begin(), e.flags.end(), "fuzzy") != e.flags.end();
}

// The po_comment_kind pair is what merge_po_header_unit looks at to tell translator comments from
// extracted ones.
CommentRecord comment(std::string text, std::optional<std::string> context_key,
                      std::string_view kind) {
    CommentRecord c;
    c.context = std::move(text);
    c.context_key = std::move(context_key);
    c.extensions.emplace_back("po_comment_kind", std::string(kind));
    return c;
}

// Builds the records of one entry; nothing is added to `out` on failure.
std::optional<InterchangeError> entry_records(NativePoStream& s, PoParsedEntry&& e,
                                              std::uint64_t entry_index,
                                              std::vector<PoUnit>& out) {
    std::optional<std::string> marker_id;
    // Markers are remembered by position because the comments are moved out only further down.
    // Every marker is dropped from the unit's comments, but only the first one gives the id.
    std::vector<bool> is_marker(e.extracted_comments.size(), false);
    for (std::size_t i = 0; i < e.extracted_comments.size(); ++i) {
        if (auto id = decode_unit_id_marker(e.extracted_comments[i])) {
            is_marker[i] = true;
            if (!marker_id) marker_id = std::move(id);
        }
    }

    // A document's catalogue gives a unit's id in msgctxt, whatever became of its marker.
    if (!marker_id && s.unit_ids_in_msgctxt && e.msgctxt) marker_id = *e.msgctxt;
    std::string preferred;
    // Without a marker or catalogue id, the msgid serves as id only if the entry has no context
    // and the text passes all_xml_chars. Otherwise the index is used, so the entry with index 7
    // prefers "po-7".
    if (marker_id) {
        preferred = *marker_id;
    } else if (!e.msgctxt && all_xml_chars(e.msgid)) {
        preferred = e.msgid;
    } else {
        preferred = "po-" + std::to_string(entry_index);
    }
    auto unique = make_unit_id_unique(s.registry, std::move(preferred));
    if (!unique) return InterchangeError::io_error(std::move(unique).error());
    std::string unit_id = std::move(*unique);

    StringPairs extensions;
    extensions.reserve(8);
    // Copied, since the code below may move the msgid away. In TargetAsSource mode the unit's
    // source can be the translation, and this pair then still holds the msgid.
    extensions.emplace_back("po_msgid", e.msgid);
    extensions.emplace_back("po_entry_index", std::to_string(entry_index));
    if (e.msgctxt) extensions.emplace_back("po_msgctxt", *e.msgctxt);
    if (!e.msgid_plural.empty()) extensions.emplace_back("po_msgid_plural", e.msgid_plural);
    {
        std::string flags;
        bool any = false;
        for (const std::string& f : e.flags) {
            // The draft status already stands for fuzzy. The flags fuzzy, c-format, no-wrap give
            // "c-format, no-wrap", and an entry that is only fuzzy gets no flags pair.
            if (f == "fuzzy") continue;
            if (any) flags += ", ";
            flags += f;
            any = true;
        }
        if (any) extensions.emplace_back("flags", std::move(flags));
    }
    if (!e.references.empty()) {
        std::string refs;
        for (std::size_t i = 0; i < e.references.size(); ++i) {
            if (i) refs += ", ";
            refs += e.references[i].first;
            if (!e.references[i].second.empty()) {
                refs += ':';
                refs += e.references[i].second;
            }
        }
        extensions.emplace_back("references", std::move(refs));
    }
    if (!e.previous.empty()) extensions.emplace_back("po_previous", join(e.previous, "\n"));
    if (marker_id) extensions.emplace_back("movra_unit_id", std::move(*marker_id));
    if (!s.source_fingerprint.empty()) extensions.emplace_back("source_fingerprint", s.source_fingerprint);

    std::vector<CommentRecord> comments;
    comments.reserve(e.translator_comments.size() + e.extracted_comments.size());
    for (std::string& text : e.translator_comments) {
        comments.push_back(comment(std::move(text), std::nullopt, "translator"));
    }
    for (std::size_t i = 0; i < e.extracted_comments.size(); ++i) {
        if (is_marker[i]) continue;
        comments.push_back(comment(std::move(e.extracted_comments[i]), e.msgctxt, "extracted"));
    }

    const bool fuzzy = has_fuzzy_flag(e);
    // A translation read as the source still makes its unit (or a plural entry's first
    // form) translated; the later forms of a plural entry have no target in that mode.
    auto status_of = [&](const std::string& translation, bool later_form) -> std::uint8_t {
        // Tested first, so fuzzy wins in every mode, even over an empty translation.
        if (fuzzy) return kStatusDraft;
        if (s.mode == NativePoMode::Source) return kStatusNew;
        if (later_form && s.mode == NativePoMode::TargetAsSource) return kStatusNew;
        return translation.empty() ? kStatusNew : kStatusTranslated;
    };

    if (e.msgid_plural.empty()) {
        UnitRecord u;
        // Has to come before the switch, which may move msgstr away.
        u.status = status_of(e.msgstr, false);
        switch (s.mode) {
            case NativePoMode::TargetAsSource:
                u.source = e.msgstr.empty() ? std::move(e.msgid) : std::move(e.msgstr);
                break;
            case NativePoMode::Gettext:
                u.source = std::move(e.msgid);
                if (!e.msgstr.empty()) u.target = std::move(e.msgstr);
                break;
            default: u.source = std::move(e.msgid); break;
        }
        u.comments = std::move(comments);
        u.extensions = std::move(extensions);
        out.emplace_back(std::move(unit_id), std::move(u));
        return std::nullopt;
    }

    std::vector<std::uint32_t> forms;
    forms.reserve(e.msgstr_plural.size() + 1);
    // Form 0 is made even when the entry lacks it, because it carries the entry's own id and the
    // comments. The map is ordered, so form 0 comes first either way: forms 1 and 2 alone give 0,
    // 1, 2.
    if (!e.msgstr_plural.contains(0)) forms.push_back(0);
    for (const auto& [m, text] : e.msgstr_plural) forms.push_back(m);

    const std::string empty;
    // Units are gathered here first, so that a registry error at a later form leaves `out`
    // untouched. Ids registered up to that point are not taken back.
    std::vector<PoUnit> made;
    made.reserve(std::max<std::size_t>(forms.size(), 4));
    for (std::uint32_t m : forms) {
        auto found = e.msgstr_plural.find(m);
        const std::string& t = found == e.msgstr_plural.end() ? empty : found->second;
        const std::string number = std::to_string(m);
        UnitRecord u;
        if (s.mode == NativePoMode::TargetAsSource && !t.empty()) {
            u.source = t;
        } else {
            u.source = m == 0 ? e.msgid : e.msgid_plural;
        }
        if (s.mode == NativePoMode::Gettext && !t.empty()) u.target = t;
        u.status = status_of(t, m != 0);
        // Copied, not moved: each form needs the shared pairs and then adds its own index.
        u.extensions = extensions;
        u.extensions.emplace_back("gettext_index", number);
        if (m == 0) u.comments = std::move(comments);
        PluralRecord p;
        p.variant = e.msgid_plural;
        // A form beyond the stream's category list, such as form 3 when three categories are
        // known, gets kNoPluralCategory instead of an access past the end.
        p.category = m < s.form_categories.size() ? s.form_categories[m] : kNoPluralCategory;
        p.extensions.emplace_back("gettext_index", number);
        u.plural = std::move(p);
        std::string id;
        if (m == 0) {
            id = unit_id;
        } else {
            // Later forms build on the id already made unique, for example "po-7[1]". If that text
            // is taken too, it gains a "#n" suffix of its own.
            auto form_id = make_unit_id_unique(s.registry, unit_id + "[" + number + "]");
            if (!form_id) return InterchangeError::io_error(std::move(form_id).error());
            id = std::move(*form_id);
        }
        made.emplace_back(std::move(id), std::move(u));
    }
    for (PoUnit& unit : made) out.push_back(std::move(unit));
    return std::nullopt;
}

}  // namespace

// Candidates are registered under their own text as well. If a document already uses "a#5" as an
// id, the attempt to take it for a second "a" is not new, and the loop asks the registry for the
// next number.
Result<std::string, IoError> make_unit_id_unique(UnitIdRegistry& registry,
                                                 std::string preferred) {
    auto first = registry.register_or_next_suffix(preferred, 2);
    if (!first) return std::move(first).error();
    if (first->is_new) return preferred;
    std::uint64_t n = first->counter;
    for (;;) {
        std::string candidate = preferred + "#" + std::to_string(n);
        auto r = registry.register_unit_id(candidate, 2);
        if (!r) return std::move(r).error();
        if (r->is_new) return candidate;
        auto next = registry.next_unit_id_suffix(preferred);
        if (!next) return std::move(next).error();
        n = *next;
    }
}

PoUnitBatch read_po_unit_batch(NativePoStream& s, std::size_t max_count) {
    PoUnitBatch batch;
    batch.records.reserve(std::min<std::size_t>(max_count, 256));
    std::vector<PoUnit> made;
    while (batch.records.size() < max_count) {
        // Units queued by an earlier call go out before another entry is parsed, which keeps
        // document order. With max_count 2, a plural entry of three forms gives two records now
        // and the third from the queue in the next call.
        if (!s.queued_records.empty()) {
            batch.records.push_back(std::move(s.queued_records.front()));
            s.queued_records.pop_front();
            continue;
        }
        PoParsedEntry entry;
        // An entry already read from the parser but not yet converted comes before the next parse;
        // the reset makes sure it is used once.
        if (s.pending_entry) {
            entry = std::move(*s.pending_entry);
            s.pending_entry.reset();
        } else {
            auto next = read_po_entry(s.parser);
            if (!next) {
                batch.error = std::move(next).error();
                break;
            }
            if (!*next) break;
            entry = std::move(**next);
        }
        if (entry.obsolete) {
            if (entry.obsolete_text.empty()) continue;
            // The new size, with the two line feeds of the separator, is worked out before
            // anything is appended, so the gathered text never passes the limit.
            const std::size_t grown = s.obsolete_entries.size() +
                                      (s.obsolete_entries.empty() ? 0 : 2) +
                                      entry.obsolete_text.size();
            if (grown > kMaxObsoleteBytes) {
                batch.error = InterchangeError::msg(
                    s.parser.path + ":" + std::to_string(s.parser.line_count) +
                    ": PO obsolete entries exceed the " + std::to_string(kMaxObsoleteBytes) +
                    "-byte limit");
                break;
            }
            if (!s.obsolete_entries.empty()) s.obsolete_entries.append("\n\n");
            s.obsolete_entries += entry.obsolete_text;
            continue;
        }
        // An empty msgid is a unit only with a context (the header came first).
        if (entry.msgid.empty() && !entry.msgctxt) continue;
        // Only entries that get this far use up an index. Obsolete entries and contextless ones
        // with an empty msgid do not shift the "po-N" ids.
        const std::uint64_t index = s.entry_index++;
        made.clear();
        if (auto e = entry_records(s, std::move(entry), index, made)) {
            batch.error = std::move(*e);
            break;
        }
        for (PoUnit& unit : made) {
            if (batch.records.size() < max_count) {
                batch.records.push_back(std::move(unit));
            } else {
                s.queued_records.push_back(std::move(unit));
            }
        }
    }
    batch.exhausted = po_stream_exhausted(s);
    // The obsolete text reaches the metadata only once the stream has ended and this call met no
    // error. Clearing it keeps a further call on the ended stream from adding it again.
    if (batch.exhausted && !batch.error && !s.obsolete_entries.empty()) {
        s.metadata.extensions.emplace_back("po_obsolete_entries", std::move(s.obsolete_entries));
        s.obsolete_entries.clear();
    }
    return batch;
}

// Goes through the field's pieces between semicolons: "nplurals=2; plural=(n != 1);" gives 2 from
// its first piece. Spaces around the equals sign are accepted.
std::optional<std::uint32_t> header_nplurals(const StringPairs& fields) {
    const std::string* value = nullptr;
    for (const auto& [k, v] : fields) {
        if (k == "Plural-Forms") {
            value = &v;
            break;
        }
    }
    if (!value || value->empty()) return std::nullopt;
    std::string_view rest = *value;
    for (;;) {
        const std::size_t semicolon = rest.find(';');
        const std::string_view piece = trim(rest.substr(0, semicolon));
        if (piece.starts_with("nplurals")) {
            const std::string_view after = trim_start(piece.substr(8));
            if (!after.empty() && after.front() == '=') {
                // An unreadable number does not end the search; a later nplurals piece can still
                // supply one.
                if (auto n = unsigned_32(trim(after.substr(1)))) return n;
            }
        }
        if (semicolon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(semicolon + 1);
    }
}

void push_distinct_text(std::vector<std::string>& list, std::string_view text) {
    if (std::find(list.begin(), list.end(), text) == list.end()) list.emplace_back(text);
}

// The whole list is searched for `first` before `second` is tried, so `first` wins even when
// `second` stands earlier. The pointer aims into `map` and is valid only while that list is left
// unchanged.
const std::string* lookup_text_either(const StringPairs& map, std::string_view first,
                                      std::string_view second) noexcept {
    for (const auto& [k, v] : map) {
        if (k == first) return &v;
    }
    for (const auto& [k, v] : map) {
        if (k == second) return &v;
    }
    return nullptr;
}

// Replacing a value keeps the pair's place, which matters for header fields, as they are written
// in list order. Only the first pair with the key is changed.
void set_text_pair(StringPairs& pairs, std::string_view key, std::string value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::string(key), std::move(value));
}

}  // namespace movra::po
