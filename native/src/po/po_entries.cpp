/*
 * Rebuilds PO entries from translation units, where one entry may be spread over several units,
 * such as the forms of a plural. po_record_from_unit reduces a unit to what the mapping needs, and
 * NativePoUnits stores the results in blocks. units_to_po_entries then derives a key for each
 * unit, lets the first unit with that key create the entry through new_entry, and merges later
 * ones into it. Unit ids that the entry's msgid would not reproduce are kept in an encoded
 * comment. The units are consumed along the way, their memory being released block by block.
 */
#include "po/po_entries.hpp"

#include <limits>
#include <memory>
#include <unordered_map>

#include "common/names.hpp"
#include "common/registry.hpp"
#include "po/po_text.hpp"
#include "po/po_writer.hpp"

namespace movra::po {

// Accepts decimal digits with an optional leading plus: "+7" gives 7 and "4294967295" is the
// largest value taken. An empty text, a lone "+", "-1" and "4294967296" give nothing.
std::optional<std::uint32_t> parse_gettext_index(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so value is at most ten times the 32-bit maximum plus nine and
        // cannot overflow its 64 bits.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Reads the number in a trailing bracket: for "msg[2]" the bracket opens at 3, and 6 - 3 - 2
// leaves the one character "2". "[2]" is refused because nothing stands before the bracket,
// "msg[]" because the number is empty.
std::optional<std::uint32_t> gettext_index_suffix(std::string_view id) noexcept {
    const std::size_t open = id.rfind('[');
    // An empty id has no bracket, so the first test returns before back() is called on it.
    if (open == std::string_view::npos || open == 0 || id.back() != ']') return std::nullopt;
    if (open + 1 >= id.size()) return std::nullopt;
    return parse_gettext_index(id.substr(open + 1, id.size() - open - 2));
}

// Writes each byte of the id as two hex digits, so "Ab" ends in "4162". Line breaks and other
// bytes that a comment line could not carry are therefore harmless.
std::string encode_unit_id_marker(std::string_view unit_id) {
    static const char kHex[] = "0123456789abcdef";
    std::string out = "movra-unit-id-v1:";
    out.reserve(out.size() + unit_id.size() * 2);
    for (char c : unit_id) {
        // A plain char may be negative for bytes from 0x80 up, which would give an index outside
        // the digit table.
        const auto b = static_cast<unsigned char>(c);
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
    }
    return out;
}

std::vector<std::string> po_flag_items(std::string_view text) {
    std::vector<std::string> flags;
    std::size_t from = 0;
    for (;;) {
        const std::size_t comma = text.find(',', from);
        const std::string_view piece =
            trim(text.substr(from, comma == std::string_view::npos ? std::string_view::npos
                                                                   : comma - from));
        // "fuzzy" is left out because units_to_po_entries adds it again from the status of the
        // units. "fuzzy, c-format,,no-wrap" gives "c-format" and "no-wrap".
        if (!piece.empty() && piece != "fuzzy") flags.emplace_back(piece);
        if (comma == std::string_view::npos) return flags;
        from = comma + 1;
    }
}

std::vector<std::pair<std::string, std::string>> po_reference_items(std::string_view text) {
    // Pieces are separated by white space; a comma ending a piece that another piece
    // follows, or standing alone, is a separator too ("a.c:1, b,, c.c" holds "b,").
    std::string spaced(text);
    for (std::size_t i = 0; i < spaced.size(); ++i) {
        if (spaced[i] != ',' || (i + 1 < spaced.size() && !white_space_at(spaced, i + 1))) {
            continue;
        }
        // White space of two or three bytes starts earlier than the byte just before the comma, so
        // those starting points are tried as well, and count only when the width reaches exactly
        // up to the comma.
        const bool alone = i == 0 || white_space_at(spaced, i - 1) ||
                           (i >= 2 && white_space_at(spaced, i - 2) == 2) ||
                           (i >= 3 && white_space_at(spaced, i - 3) == 3);
        std::size_t next = i + 1;
        while (next < spaced.size()) {
            const std::size_t width = white_space_at(spaced, next);
            if (width == 0) break;
            next += width;
        }
        // A comma that ends the whole text after a piece stays part of it: "a.c:1," is kept as it
        // is, while in "a.c:1, b" the comma becomes a space. Replacing one byte by one keeps the
        // positions valid.
        if (alone || next < spaced.size()) spaced[i] = ' ';
    }
    std::vector<std::pair<std::string, std::string>> refs;
    parse_po_references(spaced, refs);
    return refs;
}

namespace {

// The extensions the mapping reads, found in one pass over a unit's pairs.
struct UnitKeys {
    const std::string* entry_index = nullptr;
    const std::string* gettext_index = nullptr;
    const std::string* msgid = nullptr;
    const std::string* msgctxt = nullptr;
    const std::string* msgid_plural = nullptr;
    const std::string* flags = nullptr;
    const std::string* references = nullptr;
    const std::string* previous = nullptr;
    const std::string* unit_id = nullptr;

    // The slots point into the unit's own pairs, so they hold only while that list is neither
    // changed nor moved.
    explicit UnitKeys(const StringPairs& pairs) noexcept {
        for (const auto& [k, v] : pairs) {
            const std::string** slot = nullptr;
            if (k == "po_entry_index") slot = &entry_index;
            else if (k == "gettext_index") slot = &gettext_index;
            else if (k == "po_msgid") slot = &msgid;
            else if (k == "po_msgctxt") slot = &msgctxt;
            else if (k == "po_msgid_plural") slot = &msgid_plural;
            else if (k == "flags") slot = &flags;
            else if (k == "references") slot = &references;
            else if (k == "po_previous") slot = &previous;
            else if (k == "movra_unit_id") slot = &unit_id;
            // The first pair with a given key wins; later repeats are ignored.
            if (slot && !*slot) *slot = &v;
        }
    }
};

const std::string* find_value(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool is_translator_comment(const NativePoComment& c) noexcept { return c.translator; }

// Sets beside the comment lists of an entry that later units merge into.
struct EntrySets {
    DistinctTexts translator;
    DistinctTexts extracted;
};

// The index in the plural record is preferred to the extension of the same name. If no text is
// found or it does not parse, the suffix of the id is tried, so "msg[1]" gives 1. Without any of
// these there is no index, and the caller takes form 0.
std::optional<std::uint32_t> unit_index(const NativePoUnit& u) noexcept {
    const NativePoRecord& r = u.second;
    const std::string* text = nullptr;
    if (r.plural && r.plural->gettext_index) text = &*r.plural->gettext_index;
    if (!text) text = find_value(r.extensions, "gettext_index");
    std::optional<std::uint32_t> index;
    if (text) index = parse_gettext_index(*text);
    if (!index) index = gettext_index_suffix(u.first);
    return index;
}

// The unit's translation, moved out of it.
std::string translation(UnitRecord& r, const std::optional<std::string>& target_locale) {
    if (r.target) return std::move(*r.target);
    if (target_locale) {
        for (auto& [locale, t] : r.targets) {
            if (locale == *target_locale) return t.text ? std::move(*t.text) : std::string();
        }
        // A target of another locale is not this catalogue's translation.
        return std::string();
    }
    // With no locale to go by, a single target is unambiguous and is used. Several targets give no
    // basis for a choice, so the translation stays empty.
    if (r.targets.size() == 1 && r.targets.front().second.text) {
        return std::move(*r.targets.front().second.text);
    }
    return std::string();
}

// Marks an entry to be left out.
constexpr std::uint64_t kDroppedEntry = ~std::uint64_t{0};

// Units per block of NativePoUnits (about a megabyte).
constexpr std::size_t kUnitBlock = 4096;

// The entry the unit starts; its source and comment texts are moved out.
Result<PoParsedEntry, InterchangeError> new_entry(NativePoUnit& u, const UnitKeys& keys,
                                                  NativePoMode mode) {
    const std::string& id = u.first;
    NativePoRecord& r = u.second;
    PoParsedEntry e;
    // gettext joins context and msgid with this byte, so an id of "menu", 0x04, "Open" gives
    // msgctxt "menu" and msgid "Open". The po_msgid and po_msgctxt extensions still take
    // precedence over both halves.
    const std::size_t sep = id.find('\x04');
    const bool has_sep = sep != std::string::npos;
    if (keys.msgid) {
        e.msgid = *keys.msgid;
    } else if (has_sep) {
        e.msgid = id.substr(sep + 1);
    } else if (mode != NativePoMode::TargetAsSource) {
        e.msgid = std::move(r.source);
    } else {
        // In this mode the unit's source holds a translation, so the id is what remains to serve
        // as msgid.
        e.msgid = id;
    }
    if (keys.msgctxt) {
        e.msgctxt = *keys.msgctxt;
    } else if (has_sep) {
        e.msgctxt = id.substr(0, sep);
    } else {
        for (const NativePoComment& c : r.comments) {
            if (c.context_key) {
                e.msgctxt = *c.context_key;
                break;
            }
        }
    }
    if (keys.msgid_plural) {
        e.msgid_plural = *keys.msgid_plural;
    } else if (r.plural) {
        e.msgid_plural = r.plural->variant;
    }
    if (keys.flags) {
        e.flags = po_flag_items(*keys.flags);
        for (const std::string& f : e.flags) {
            // One flag that fails the check ends the whole conversion, not just this entry.
            if (auto err = check_po_flag(f)) return std::move(*err);
        }
    }
    if (keys.references) e.references = po_reference_items(*keys.references);
    if (keys.previous) {
        for (std::string_view line : split_po_lines(*keys.previous)) e.previous.emplace_back(line);
    }
    for (NativePoComment& c : r.comments) {
        (is_translator_comment(c) ? e.translator_comments : e.extracted_comments)
            .push_back(std::move(c.context));
    }
    // A unit with po_msgid but no movra_unit_id gets no id marker. For the others the id must be
    // recoverable: id "Open" with source "Open" needs nothing, whereas id "menu.open" with source
    // "Open" and no context gets msgctxt "menu.open" and a marker comment.
    if (!(keys.msgid && !keys.unit_id)) {
        std::string_view base = id;
        // The forms "files[0]" and "files[1]" share one entry, so the marker holds the common
        // part, "files".
        if (r.plural && gettext_index_suffix(id)) base = base.substr(0, base.rfind('['));
        const std::string_view marked = keys.unit_id ? std::string_view(*keys.unit_id) : base;
        const bool natural = !e.msgid.empty() && all_xml_chars(e.msgid) && e.msgid == marked;
        // A unit not read from a catalogue, without a context of its own and with a
        // msgid, has the id as msgctxt too: units of one text stay apart, and the id
        // survives any re-wrapping of the file.
        if (!keys.msgid && !e.msgctxt && !natural && !e.msgid.empty()) {
            e.msgctxt = std::string(marked);
        }
        const bool reproduced = !e.msgctxt && natural;
        if (!reproduced) e.extracted_comments.push_back(encode_unit_id_marker(marked));
    }
    return e;
}

}  // namespace

void NativePoUnits::push_back(NativePoUnit&& unit) {
    // A block is filled only up to its reserved capacity, so adding units does not reallocate it,
    // and units_to_po_entries can later free one block at a time.
    if (blocks_.empty() || blocks_.back().size() == kUnitBlock) {
        blocks_.emplace_back().reserve(kUnitBlock);
    }
    blocks_.back().push_back(std::move(unit));
    ++size_;
}

NativePoRecord po_record_from_unit(UnitRecord&& u,
                                   const std::optional<std::string>& target_locale) {
    NativePoRecord r;
    r.source = std::move(u.source);
    r.translation = translation(u, target_locale);
    if (u.plural) {
        NativePoPlural p{std::move(u.plural->variant), std::nullopt};
        if (const std::string* index = find_value(u.plural->extensions, "gettext_index")) {
            p.gettext_index = *index;
        }
        r.plural = std::move(p);
    }
    r.status = u.status;
    r.comments.reserve(u.comments.size());
    for (CommentRecord& c : u.comments) {
        const std::string* kind = find_value(c.extensions, "po_comment_kind");
        // A comment counts as the translator's only when its kind says so; one without a kind
        // becomes an extracted comment.
        r.comments.push_back(NativePoComment{std::move(c.context), std::move(c.context_key),
                                             kind && *kind == "translator"});
    }
    r.extensions = std::move(u.extensions);
    return r;
}

// Entries come out in the order in which their first units appear. Units "files[0]" and "files[1]"
// both get the key "files" and end as one entry with two plural forms, even when other units stand
// between them.
Result<std::vector<PoParsedEntry>, InterchangeError> units_to_po_entries(
    NativePoUnits&& units, NativePoMode mode, std::optional<std::uint32_t> nplurals,
    bool po_output) {
    std::vector<std::pair<std::size_t, std::string>> bare;  // entry, unit key
    std::vector<PoParsedEntry> entries;
    entries.reserve(units.size());
    UnitIdRegistry registry(kRegistryEntryBudget, kRegistryByteBudget);
    std::unordered_map<std::size_t, EntrySets> sets;  // only entries that units merge into
    std::string key;
    std::string last_key;  // the key of the last unit placed, and its entry
    std::size_t last_at = 0;
    for (std::vector<NativePoUnit>& block : units.blocks()) {
        for (NativePoUnit& u : block) {
            NativePoRecord& r = u.second;
            const UnitKeys keys(r.extensions);
            const std::optional<std::uint32_t> index = unit_index(u);
            if (keys.entry_index) {
                key = "po-entry-";
                key += *keys.entry_index;
            } else if (gettext_index_suffix(u.first)) {
                key.assign(u.first, 0, u.first.rfind('['));
            } else {
                key = u.first;
            }
            const std::uint32_t form = index.value_or(0);
            if (mode == NativePoMode::TargetAsSource && keys.msgid && r.translation.empty()) {
                // Read in this mode, the unit's source is its translation, unless it is the
                // msgid (or msgid_plural) it fell back to; a translated status tells an
                // equal translation apart.
                const bool later_form = r.plural && form > 0;
                const std::string* base = later_form
                                              ? (keys.msgid_plural ? keys.msgid_plural
                                                                   : &r.plural->variant)
                                              : keys.msgid;
                // With msgid "file" and msgid_plural "files", a form 1 whose source is "files"
                // stays untranslated, while "Dateien" becomes its translation.
                if (r.source != *base || r.status == kStatusTranslated) {
                    r.translation = r.source;
                }
            }
            // With two plural forms declared, an empty form 2 is dropped before it can create an
            // entry. One with a translation is kept, so no text is lost.
            if (r.plural && nplurals && form >= *nplurals && r.translation.empty()) continue;

            bool created = false;
            std::size_t at;
            // Saves a registry lookup. The test for an empty list is needed because last_key
            // starts out empty and an empty key would match it.
            if (!entries.empty() && key == last_key) {
                at = last_at;  // the forms of a plural entry come one after another
            } else {
                // The entry's position is registered with the key, so a key met again gives back
                // where its entry stands.
                auto registered = registry.register_unit_id(key, entries.size());
                if (!registered) return InterchangeError::io_error(std::move(registered).error());
                created = registered->is_new;
                at = created ? entries.size() : static_cast<std::size_t>(registered->counter);
                // The swap keeps both buffers in use; what is left in key is overwritten for the
                // next unit.
                last_key.swap(key);
                last_at = at;
            }
            std::string t = std::move(r.translation);
            if (created) {
                auto made = new_entry(u, keys, mode);
                if (!made) return std::move(made).error();
                entries.push_back(std::move(*made));
                // Only noted here, because a later unit may still bring a translation. The
                // decision is made once all units are merged.
                if (po_output && bare_po_entry(entries.back())) bare.emplace_back(at, u.first);
            }
            PoParsedEntry& e = entries[at];

            if (!r.plural && e.msgid_plural.empty()) {
                e.msgstr = std::move(t);
            } else {
                // An entry begun by a unit without plural data takes its msgid_plural from the
                // first later unit that has some.
                if (e.msgid_plural.empty() && r.plural) e.msgid_plural = r.plural->variant;
                e.msgstr_plural[form] = std::move(t);
            }

            // The comments of the unit that created the entry were moved into it by new_entry, so
            // only the units that follow add theirs here.
            if (!created && !r.comments.empty()) {
                EntrySets& s = sets[at];
                for (const NativePoComment& c : r.comments) {
                    if (is_translator_comment(c)) {
                        s.translator.push(e.translator_comments, c.context);
                    } else {
                        s.extracted.push(e.extracted_comments, c.context);
                    }
                }
            }
            // One draft form is enough to mark the whole entry. The flag is put first, so looking
            // at the front is enough to avoid adding it twice.
            if (r.status == kStatusDraft && (e.flags.empty() || e.flags.front() != "fuzzy")) {
                e.flags.insert(e.flags.begin(), "fuzzy");
            }
            // r and keys refer into u, so nothing after this line may use them.
            u = NativePoUnit();  // what is left of the unit freed as the entries grow
        }
        // Swapping with an empty vector gives the storage back, which clear() would not do.
        std::vector<NativePoUnit>().swap(block);
    }
    units = NativePoUnits();
    if (!bare.empty()) {
        for (const auto& [at, unit_key] : bare) {
            // A bare entry that gained a translation cannot be dropped without losing text, so it
            // is an error that names the unit. An untranslated one is left out.
            if (po_entry_translated(entries[at])) {
                return InterchangeError::msg(std::string(kBareEntryMessage) + unit_key);
            }
            // Entries are marked first and erased together afterwards, because erasing one at once
            // would shift the positions stored in bare.
            entries[at].msgid_line = kDroppedEntry;
        }
        std::erase_if(entries, [](const PoParsedEntry& e) { return e.msgid_line == kDroppedEntry; });
    }
    for (PoParsedEntry& e : entries) settle_plural_source(e, nplurals);
    return entries;
}

}  // namespace movra::po
