// Whole units in XLIFF 1.2, as the host writer writes them: trans-unit
// attributes, source and target with their inline codes, the target state, the
// PO entry data as contexts, notes, alternatives; the file structure (the
// groups and file header notes a unit was read with, and with grouping one
// <file> per run of units of one resource). Units are laid out and indented as
// the host writer lays them out.
#include <algorithm>
#include <array>

#include "lib/export_record.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/stored_json.hpp"
#include "lib/unit_decode.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"
#include "po/po_interchange.hpp"

namespace movra {

namespace {

// Besides naming the namespace, this decides which stored elements count as the document's own:
// append_stored_elements compares each element's namespace with it, and attributes spelled in
// braces with this URI are skipped on groups but make a trans-unit decline.
constexpr std::string_view kXliffNamespace = "urn:oasis:names:tc:xliff:document:1.2";
// Serves as the original of a file without a resource, and as the run name of a unit without one,
// so such a unit falls in the same run as a unit whose resource is literally "movra" if their
// indexes agree.
constexpr std::string_view kDefaultResource = "movra";

// The PO entry data of a unit and the context types it is written in.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kPoContexts = {{
    {"po_msgid", "x-po-msgid"},
    {"po_msgctxt", "x-po-msgctxt"},
    {"po_msgid_plural", "x-po-msgid-plural"},
    {"gettext_index", "x-po-plural-index"},
    {"po_entry_index", "x-po-entry-index"},
    {"flags", "x-po-flags"},
    {"references", "x-po-references"},
    {"po_previous", "x-po-previous"},
}};

// Attributes an XLIFF 1.2 group may carry.
constexpr std::array<std::string_view, 28> kGroupAttributes = {
    "id",        "datatype",   "xml:space", "ts",          "restype",   "resname",
    "extradata", "extype",     "help-id",   "menu",        "menu-option", "menu-name",
    "coord",     "font",       "css-style", "style",       "exstyle",   "translate",
    "reformat",  "maxbytes",   "minbytes",  "size-unit",   "maxheight", "minheight",
    "maxwidth",  "minwidth",   "charclass", "merged-trans",
};

// append_note writes these in this order, whatever order the comment's extensions hold them in.
constexpr std::array<std::string_view, 3> kNoteAttributes = {"from", "priority", "annotates"};

// Null when the key is absent; a present but empty value comes back as a pointer to an empty
// string, and several callers treat the two differently. The pointer refers into the given pairs,
// so it lives only as long as they do.
const std::string* ext(const StringPairs& pairs, std::string_view key) noexcept {
    return find_extension(pairs, key);
}

// An unprefixed group attribute outside the list is left out without declining the unit.
bool is_group_attribute(std::string_view name) noexcept {
    for (std::string_view a : kGroupAttributes) {
        if (a == name) return true;
    }
    return false;
}

// The status a state reads back as (approved="yes" approves it).
std::uint8_t read_state(std::string_view state, bool approved) noexcept {
    // Approval wins before the word is looked at, so any state text, even "new", reads as approved
    // when the flag is set. The state check in write_xliff_data relies on this.
    if (approved) return kStatusApproved;
    // Matching ignores ASCII case: "Signed-Off" becomes "signed-off" and reads as approved. A word
    // not listed below ends as unknown.
    std::string lower;
    lower.reserve(state.size());
    for (const char c : state) {
        // Beyond ASCII no lower-cased letter spells a state word.
        lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
    }
    if (lower == "final" || lower == "signed-off") return kStatusApproved;
    if (lower == "translated") return kStatusTranslated;
    if (lower == "needs-review-translation" || lower == "needs-review-adaptation" ||
        lower == "needs-review-l10n") {
        return kStatusReviewed;
    }
    if (lower == "new" || lower == "needs-translation" || lower == "needs-adaptation" ||
        lower == "needs-l10n") {
        return kStatusNew;
    }
    return kStatusUnknown;
}

std::optional<std::string_view> written_state(std::uint8_t status) noexcept {
    // Statuses from kStatusUnknown upward have no state word. Testing here also keeps the index
    // into kStatusNames within the known statuses.
    if (status >= kStatusUnknown) return std::nullopt;
    return xliff_state_of(kStatusNames[status]);
}

// A note stored as its text and attributes (file header and group notes).
bool append_stored_note(XmlText& out, const StoredJson& note) {
    // A false return may come after part of the note is already in the buffer, so the caller must
    // throw the whole buffer away and not carry on with it.
    if (!note.is_object()) return false;
    const StoredJson* text = note.get("text");
    if (!text || !text->is_string()) return false;
    const StoredJson* attributes = note.get("attributes");
    if (attributes && !attributes->is_object()) return false;
    out.raw("<note");
    // Remembers whether the note brought its own annotates, since appliesTo is turned into that
    // same attribute below and an element must not carry it twice.
    bool annotates = false;
    const std::string* applies_to = nullptr;
    if (attributes) {
        for (const auto& [name, value] : attributes->members) {
            if (!value.is_string()) return false;
            if (name == "xml:lang" || name == "from" || name == "priority" ||
                name == "annotates") {
                out.attribute(name, value.text);
                annotates = annotates || name == "annotates";
            }
            if (name == "appliesTo") applies_to = &value.text;
        }
    }
    // An XLIFF 2 note's target side is its annotates.
    if (applies_to && !annotates) out.attribute("annotates", *applies_to);
    out.raw(">");
    out.text(text->text);
    out.raw("</note>");
    return true;
}

// One stored group. The value points into the parsed JSON list, which must outlive it; the key is
// what two groups are compared by, so groups that differ only in the order of their members count
// as the same.
struct Group {
    const StoredJson* value;
    std::string key;  // sorted JSON text
};

// The groups stored under `text`, outermost first; none when malformed.
std::optional<std::vector<Group>> stored_groups(const StoredJson& list) {
    std::vector<Group> groups;
    if (!list.is_array()) return std::nullopt;
    for (const StoredJson& g : list.items) {
        std::string key;
        append_sorted_json(key, g);
        groups.push_back({&g, std::move(key)});
    }
    return groups;
}

// The prefix for attributes of namespace `uri` on a group: the one in scope,
// else a new "nsN" (the first N in scope free), declared on the group, as the
// host's XML writer binds a namespace it is given no prefix for.
std::string group_prefix(const std::vector<XliffFileState::OpenGroup>& open,
                         std::vector<std::pair<std::string, std::string>>& declared,
                         std::string_view uri) {
    // Looks up by URI, not by prefix, so an attribute reuses whatever prefix is already bound to
    // its namespace.
    auto find_uri = [&](const std::vector<std::pair<std::string, std::string>>& list)
        -> const std::string* {
        for (const auto& [p, u] : list) {
            if (u == uri) return &p;
        }
        return nullptr;
    };
    if (const std::string* p = find_uri(declared)) return *p;
    // Goes from the innermost open group outwards, after the declarations of the element being
    // written.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        if (const std::string* p = find_uri(it->namespaces)) return *p;
    }
    // Tries ns0, ns1 and so on against both the new declarations and those of every open group.
    // With ns0 bound to one namespace on an outer group, a second namespace met inside it gets
    // ns1, so no outer binding is hidden.
    for (std::size_t n = 0;; ++n) {
        std::string prefix = "ns" + std::to_string(n);
        bool used = false;
        for (const auto& [p, u] : declared) used = used || p == prefix;
        for (const auto& g : open) {
            for (const auto& [p, u] : g.namespaces) used = used || p == prefix;
        }
        if (!used) {
            declared.emplace_back(prefix, std::string(uri));
            return prefix;
        }
    }
}

bool append_group_start(XmlText& out, const StoredJson& group, std::size_t level,
                        std::vector<XliffFileState::OpenGroup>& open, std::string key) {
    // Writes the start tag and notes of one group and pushes it on the open stack. On false the
    // buffer, and possibly the stack, are half changed, so both must be copies the caller can
    // drop, as in write_xliff_data.
    if (!group.is_object()) return false;
    const StoredJson* attributes = group.get("attributes");
    if (attributes && !attributes->is_object()) return false;
    const StoredJson* notes = group.get("notes");
    if (notes && !notes->is_array()) return false;
    out.indent(level);
    out.raw("<group");
    // Attributes are gathered first and written after the loop, because group_prefix may add
    // namespace declarations on the way and these go ahead of the attributes that use them.
    std::vector<std::pair<std::string, std::string>> declared;
    std::vector<std::pair<std::string, const std::string*>> written;
    if (attributes) {
        for (const auto& [name, value] : attributes->members) {
            if (!value.is_string()) return false;
            if (name.starts_with("{")) {
                // Names of other namespaces are stored as the URI in braces, then the local name.
                // For "{urn:a}b" the closing brace is at 6, so the URI is the 5 characters from 1,
                // "urn:a", and the local name is "b".
                const auto close = name.find('}');
                if (close == std::string::npos) return false;
                const std::string_view uri = std::string_view(name).substr(1, close - 1);
                const std::string_view local = std::string_view(name).substr(close + 1);
                // An attribute spelled with the XLIFF namespace is dropped here, while the checks
                // below refuse the whole group.
                if (uri == kXliffNamespace) continue;
                if (uri.empty() || !is_plain_ncname(local) ||
                    uri == "http://www.w3.org/XML/1998/namespace") {
                    return false;
                }
                written.emplace_back(group_prefix(open, declared, uri) + ":" + std::string(local),
                                     &value.text);
            } else if (is_group_attribute(name)) {
                written.emplace_back(name, &value.text);
            }
        }
    }
    for (const auto& [prefix, uri] : declared) out.attribute("xmlns:" + prefix, uri);
    for (const auto& [name, value] : written) out.attribute(name, *value);
    out.raw(">");
    // Pushed only after the attributes are done, with the declarations made for it, so that groups
    // and units nested inside can reuse its prefixes.
    open.push_back({std::move(key), std::move(declared)});
    if (notes) {
        for (const StoredJson& note : notes->items) {
            out.indent(level + 1);
            if (!append_stored_note(out, note)) return false;
        }
    }
    return true;
}

// The level must be the one the start tag was written at. Callers pop the group first and then use
// 3 plus the remaining depth.
void append_group_end(XmlText& out, std::size_t level) {
    out.indent(level);
    out.raw("</group>");
}

// The declaration and the <xliff> start tag, in the layout chosen by the first write.
void append_document_start(XmlText& out, XliffFileState& state, bool host) {
    // Later calls do nothing, whatever layout they ask for: a document begun in one layout keeps
    // it, and the other functions read host_layout to follow it.
    if (state.started) return;
    state.started = true;
    state.host_layout = host;
    out.raw(host ? "<?xml version='1.0' encoding='UTF-8'?>\n"
                 : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    out.raw("<xliff xmlns=\"urn:oasis:names:tc:xliff:document:1.2\" version=\"1.2\">");
}

void append_file_end(XmlText& out, XliffFileState& state) {
    // Groups still open are closed innermost first. The body sits at level 2, so the outermost
    // group is at 3: with two open, the first pop leaves one and closes at 4, the second leaves
    // none and closes at 3.
    while (!state.open_groups.empty()) {
        state.open_groups.pop_back();
        append_group_end(out, 3 + state.open_groups.size());
    }
    if (state.host_layout) out.indent(2);
    out.raw("</body>");
    if (state.host_layout) out.indent(1);
    out.raw("</file>");
    // Clearing the flag makes the next unit open a file of its own. The fields describing the old
    // file stay as they were until then.
    state.file_open = false;
}

using Props = std::vector<std::pair<std::string, std::string>>;

// A "prop-group" of `props`, at `level` (none: on one line); nothing without props.
void append_prop_group(XmlText& out, std::string_view name, const Props& props,
                       std::optional<std::size_t> level) {
    // An empty list writes no element at all, so callers can pass their data unchecked. Props keep
    // the order of the list, and a type may occur with an empty value.
    if (props.empty()) return;
    if (level) out.indent(*level);
    out.raw("<prop-group");
    out.attribute("name", name);
    out.raw(">");
    for (const auto& [type, value] : props) {
        if (level) out.indent(*level + 1);
        out.raw("<prop");
        out.attribute("prop-type", type);
        out.raw(">");
        out.text(value);
        out.raw("</prop>");
    }
    if (level) out.indent(*level);
    out.raw("</prop-group>");
}

// Names the prop-group for TMX data both in file headers and in units.
constexpr std::string_view kTmxPropGroup = "movra-tmx";
// Extensions whose key starts so are written under their full key, prefix included.
constexpr std::string_view kPropertyPrefix = "property.";

}  // namespace

bool is_tmx_document(const StringMap& extensions) {
    // Either sign is enough: an input format of "tmx", or a stored TMX header, which counts even
    // when the input format names something else or is missing.
    const auto input = extensions.find("input_format");
    return (input != extensions.end() && input->second == "tmx") ||
           extensions.find("tmx_header") != extensions.end();
}

namespace {

// The header data of a document read from TMX (none for any other).
Props tmx_document_props(const StringMap& extensions) {
    Props props;
    if (!is_tmx_document(extensions)) return props;
    // The listed keys come first in this fixed order, each only if present, then the prefixed ones
    // in the map's order.
    for (std::string_view key : {"admin_locale", "data_type", "segmentation",
                                 "translation_memory_format", "tool_name", "tool_version",
                                 "tmx_header", "tmx_header_props", "tmx_header_notes"}) {
        if (const auto it = extensions.find(key); it != extensions.end()) {
            props.emplace_back(std::string(key), it->second);
        }
    }
    for (const auto& [key, value] : extensions) {
        if (key.starts_with(kPropertyPrefix)) props.emplace_back(key, value);
    }
    return props;
}

// A unit's TMX data: its extensions, the written target's tuv, its meta, the
// origins of the notes written (`notes`, in order) and its adjacent contexts.
Props tmx_unit_props(const UnitRecord& u, const StringPairs& tuv_holder,
                     const std::vector<const CommentRecord*>& notes, bool tmx_document) {
    Props props;
    // The notes passed in must be in the order append_note later writes them, and tuv_holder must
    // belong to the translation actually written: the chosen target's extensions, or the unit's
    // own for the older single target.
    const std::string* id = ext(u.extensions, "unit_id");
    if (tmx_document && id && id->empty()) {
        // Read without a tuid: the trans-unit's id is none of its own.
        props.emplace_back("unit_id", std::string());
    }
    // Writes a key that is present even if its value is empty; only an absent key is skipped.
    auto add = [&](const StringPairs& from, std::string_view key) {
        if (const std::string* v = ext(from, key)) props.emplace_back(std::string(key), *v);
    };
    add(u.extensions, "tmx_tu");
    add(u.extensions, "tmx_source_tuv");
    add(tuv_holder, "tmx_tuv");
    add(u.extensions, "tmx_props");
    add(u.extensions, "domain");
    add(u.extensions, "tmx_domain_type");
    for (const auto& [key, value] : u.extensions) {
        if (key.starts_with(kPropertyPrefix)) props.emplace_back(key, value);
    }
    const MetaRecord& m = u.meta;
    // The count may be held as a number or as text under a key of its own. The number wins, both
    // go out under the same prop type, and the loop over the meta extensions skips that key so the
    // count isn't written twice.
    const std::string* wide = ext(m.extensions, kUsageCountWideKey);
    if (m.usage_count) {
        props.emplace_back("meta.usage_count", std::to_string(*m.usage_count));
    } else if (wide) {
        props.emplace_back("meta.usage_count", *wide);
    }
    auto text = [&](std::string_view name, const std::optional<std::string>& v) {
        if (v) props.emplace_back("meta." + std::string(name), *v);
    };
    text("last_used", m.last_used);
    text("first_used", m.first_used);
    text("created", m.created);
    text("updated", m.updated);
    if (m.max_length) props.emplace_back("meta.max_length", std::to_string(*m.max_length));
    if (m.min_length) props.emplace_back("meta.min_length", std::to_string(*m.min_length));
    for (const auto& [key, value] : m.extensions) {
        if (key != kUsageCountWideKey) props.emplace_back("meta.extensions." + key, value);
    }
    // The index ties these props to the notes by position, the unit's comments first and then the
    // target's. With two comments on the unit and one on its target, the target's data is written
    // under "comment.2.".
    for (std::size_t i = 0; i < notes.size(); ++i) {
        const CommentRecord& c = *notes[i];
        const std::string prefix = "comment." + std::to_string(i) + ".";
        if (c.timestamp) props.emplace_back(prefix + "timestamp", *c.timestamp);
        if (c.origin) {
            if (c.origin->creator_id) props.emplace_back(prefix + "creator_id", *c.origin->creator_id);
            if (c.origin->project) props.emplace_back(prefix + "project", *c.origin->project);
            if (c.origin->system) props.emplace_back(prefix + "system", *c.origin->system);
        }
        if (c.context_key) props.emplace_back(prefix + "context_key", *c.context_key);
        if (const std::string* v = ext(c.extensions, "tmx_attributes")) {
            props.emplace_back(prefix + "tmx_attributes", *v);
        }
    }
    // Neighbours are told apart by prefix alone, such as "previous.source" and "next.source"; a
    // missing neighbour or field leaves out its props.
    for (const auto& [side, context] :
         {std::pair<std::string_view, const std::optional<ContextRecord>*>{"previous", &u.previous_context},
          {"next", &u.next_context}}) {
        if (!*context) continue;
        const ContextRecord& c = **context;
        const std::string prefix = std::string(side) + ".";
        if (c.unit_id) props.emplace_back(prefix + "unit_id", *c.unit_id);
        if (c.source) props.emplace_back(prefix + "source", *c.source);
        if (c.target) props.emplace_back(prefix + "target", *c.target);
    }
    return props;
}

// The one-line start of the record writer's file.
void append_plain_file_start(XmlText& out, const XliffFileState& state) {
    // Used when the document was not begun in the host layout, so nothing here is indented. The
    // file's language attributes come straight from the state that write_xliff_start filled.
    out.raw("<file");
    out.attribute("original", kDefaultResource);
    out.attribute("datatype", state.data_type);
    out.attribute("source-language", state.source_locale.empty() ? "und" : state.source_locale);
    if (state.target_locale) out.attribute("target-language", *state.target_locale);
    if (state.fingerprint.empty() && state.tmx_header.empty()) {
        out.raw("><header/><body>");
        return;
    }
    out.raw("><header>");
    if (!state.fingerprint.empty()) {
        out.raw("<prop-group name=\"movra\"><prop prop-type=\"source-fingerprint\">");
        out.text(state.fingerprint);
        out.raw("</prop></prop-group>");
    }
    append_prop_group(out, kTmxPropGroup, state.tmx_header, std::nullopt);
    out.raw("</header><body>");
}

// Which of the stored elements a call writes.
enum class Kept : unsigned char { All, XliffOnly, OwnNamespace, OtherNamespaces };

// Declared ahead because append_file_start needs it, while its definition relies on append_element
// further down.
bool append_stored_elements(XmlText& out, std::string_view stored, std::size_t level,
                            Kept which);

// A named empty list lets the loop over header notes choose between two lists by reference,
// without copying the parsed notes.
const std::vector<StoredJson> kNoItems;

// Writes everything up to the start of the body. Null pointers mean that the piece is absent.
// False comes only from stored notes or elements that cannot be written, and then the buffer holds
// a partial file start which must be dropped.
bool append_file_start(XmlText& out, std::string_view original, std::string_view data_type,
                       std::string_view source_locale,
                       const std::optional<std::string>& target_locale,
                       const std::string* header_notes, const std::string* fingerprint,
                       const std::string* header_elements, const Props* tmx_header) {
    out.indent(1);
    out.raw("<file");
    out.attribute("original", original.empty() ? kDefaultResource : original);
    out.attribute("datatype", data_type);
    out.attribute("source-language", source_locale.empty() ? "und" : source_locale);
    if (target_locale) out.attribute("target-language", *target_locale);
    out.raw(">");
    out.indent(2);
    std::optional<StoredJson> notes;
    if (header_notes) {
        // Parsed before the header tag is chosen, since a stored but empty list counts as no notes
        // and may leave the header empty.
        notes = parse_stored_json(*header_notes);
        if (!notes || !notes->is_array()) return false;
    }
    const bool any_note = notes && !notes->items.empty();
    const bool with_fingerprint = fingerprint && !fingerprint->empty();
    const bool elements = header_elements && !header_elements->empty();
    const bool tmx = tmx_header && !tmx_header->empty();
    if (any_note || with_fingerprint || elements || tmx) {
        out.raw("<header>");
        // The header's own elements, the fingerprint, its notes, then the elements
        // of other namespaces.
        if (elements && !append_stored_elements(out, *header_elements, 3, Kept::OwnNamespace)) {
            return false;
        }
        if (with_fingerprint) {
            // The source document's fingerprint, which its readers give back to every unit.
            out.indent(3);
            out.raw("<prop-group name=\"movra\"><prop prop-type=\"source-fingerprint\">");
            out.text(*fingerprint);
            out.raw("</prop></prop-group>");
        }
        if (tmx) append_prop_group(out, kTmxPropGroup, *tmx_header, 3);
        for (const StoredJson& note : any_note ? notes->items : kNoItems) {
            out.indent(3);
            if (!append_stored_note(out, note)) return false;
        }
        // The same stored text is walked a second time for what the first pass skipped. The two
        // choices are exact opposites, so each element is written once.
        if (elements && !append_stored_elements(out, *header_elements, 3, Kept::OtherNamespaces)) {
            return false;
        }
        out.indent(2);
        out.raw("</header>");
    } else {
        out.raw("<header/>");
    }
    out.indent(2);
    out.raw("<body>");
    return true;
}

// The target language of a file read from XLIFF, as its first unit shows it.
std::optional<std::string> file_target_locale(const UnitRecord& first,
                                              const std::optional<std::string>& target) {
    // Only a first unit with exactly one translation can override the document's target. If the
    // document names "de" and that unit holds just "fr", the file is written as "fr"; when the two
    // tags are equal as language tags, the document's spelling stays.
    if (!target || first.targets.size() != 1) return target;
    const std::string& locale = first.targets.front().first;
    if (language_tags_equal(locale, *target)) return target;
    return locale;
}

// What goes into the target element, as pointers into the unit or shared empty defaults, so the
// unit must outlive it. Null text means no target element is written. Null target means the text
// is the unit's older single one, whose extensions are those of the unit itself.
struct Chosen {
    const std::string* text = nullptr;
    std::uint8_t status = kStatusUnknown;
    const std::vector<PartRecord>* parts = nullptr;
    const TagMapRecord* tag_map = nullptr;
    const TargetRecord* target = nullptr;
};

// The translation written for `locale`: the one for the locale wins over the
// older single target; a unit's only translation stands in only when no
// target locale is named.
Chosen chosen_translation(const UnitRecord& u, const std::optional<std::string>& locale) {
    // Shared empty values keep parts and tag_map non-null in every result, which the writing of
    // the target relies on when it dereferences them.
    static const std::vector<PartRecord> kNoParts;
    static const TagMapRecord kNoCodes;
    Chosen c;
    // Starts from the older single target, which remains the answer if no translation is chosen
    // below.
    c.text = u.target ? &*u.target : nullptr;
    c.status = u.status;
    c.parts = u.tags ? &u.tags->target_parts : &kNoParts;
    c.tag_map = u.tags ? &u.tags->target_tag_map : &kNoCodes;
    if (u.targets.empty()) return c;
    const TargetRecord* chosen = nullptr;
    if (locale) {
        // An exact match is searched through the whole list before tags are compared loosely, so
        // an exact key wins even if an equivalent tag stands earlier.
        for (const auto& [l, t] : u.targets) {
            if (l == *locale) {
                chosen = &t;
                break;
            }
        }
        if (!chosen) {
            for (const auto& [l, t] : u.targets) {
                if (language_tags_equal(l, *locale)) {
                    chosen = &t;
                    break;
                }
            }
        }
    } else if (!u.target && u.targets.size() == 1) {
        chosen = &u.targets.front().second;
    }
    // With the locale "de", only a "fr" translation and an older target "Hallo", nothing is chosen
    // and "Hallo" is written.
    if (!chosen) return c;
    // An unknown status on the translation keeps the unit's status. The text has no such fallback:
    // a chosen translation without text gives no target, even if the unit has an older one.
    if (chosen->status != kStatusUnknown) c.status = chosen->status;
    c.text = chosen->text ? &*chosen->text : nullptr;
    c.parts = chosen->tags ? &chosen->tags->parts : &kNoParts;
    c.tag_map = chosen->tags ? &chosen->tags->tag_map : &kNoCodes;
    c.target = chosen;
    return c;
}

void append_note(XmlText& out, const CommentRecord& comment, std::size_t level,
                 std::optional<std::string_view> annotates) {
    // Attributes stored with the comment win over those worked out here: the "po-translator"
    // origin and the annotates argument fill in only what is missing, so no attribute appears
    // twice.
    out.indent(level);
    out.raw("<note");
    bool has_from = false, has_annotates = false;
    for (std::string_view name : kNoteAttributes) {
        if (const std::string* v = ext(comment.extensions, name)) {
            out.attribute(name, *v);
            has_from = has_from || name == "from";
            has_annotates = has_annotates || name == "annotates";
        }
    }
    const std::string* kind = ext(comment.extensions, "po_comment_kind");
    if (!has_from && kind && *kind == "translator") out.attribute("from", "po-translator");
    if (annotates && !has_annotates) out.attribute("annotates", *annotates);
    // The note as read, its white space included, while the comment is unchanged.
    const std::string* written = ext(comment.extensions, "xliff_note_text");
    // The stored text is used only while its stripped form still equals the comment. Stored "
    // Check this " with the comment "Check this" is written with its spaces; once the comment is
    // edited, the two differ and the edited text is written.
    const std::string& text =
        written && py_strip(*written) == comment.context ? *written : comment.context;
    if (text.empty()) {
        out.raw("/>");
        return;
    }
    out.raw(">");
    out.text(text);
    out.raw("</note>");
}

using Bindings = std::vector<std::pair<std::string, std::string>>;

// Searches from the end, so the innermost declaration of a prefix hides outer ones. Null means the
// prefix was never declared.
const std::string* bound_uri(const Bindings& b, std::string_view prefix) noexcept {
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
        if (it->first == prefix) return &it->second;
    }
    return nullptr;
}

// A stored element written as the host's serializer writes it once parsed:
// the namespace declarations its names need (those of the exclusive
// canonical form it is stored in), attributes in order, an element without
// content as an empty-element tag.
void append_element(XmlText& out, const FragmentTree& tree, std::uint32_t at,
                    Bindings& rendered) {
    // Recursive; the declarations in force are passed down in rendered, which works as a stack
    // shared by the whole walk.
    const FragmentNode& n = tree.node(at);
    if (n.kind == FragmentNode::Kind::Comment) {
        // Comment and processing instruction content goes out unescaped, since XML does not read
        // character references there.
        out.raw("<!--");
        out.raw(n.content);
        out.raw("-->");
        return;
    }
    if (n.kind == FragmentNode::Kind::PI) {
        out.raw("<?");
        out.raw(n.name);
        if (!n.content.empty()) {
            out.raw(" ");
            out.raw(n.content);
        }
        out.raw("?>");
        return;
    }
    // The stack is cut back to this size at both exits of an element, so that its declarations
    // reach its children but not its following siblings.
    const std::size_t mark = rendered.size();
    Bindings needed;
    // Notes a declaration only if the prefix isn't already bound to that URI. An unbound prefix
    // counts as the empty URI: a child in no namespace under a parent whose default is "urn:a"
    // therefore gets an empty xmlns, without which it would fall into the parent's namespace.
    auto need = [&](std::string_view prefix, const std::string& uri) {
        const std::string* have = bound_uri(rendered, prefix);
        if ((have ? *have : std::string()) == uri) return;
        for (const auto& [p, u] : needed) {
            if (p == prefix) return;
        }
        needed.emplace_back(std::string(prefix), uri);
    };
    // A name without a colon uses the default namespace, noted under the empty prefix.
    const auto colon = n.name.find(':');
    need(colon == std::string::npos ? std::string_view() : std::string_view(n.name).substr(0, colon),
         n.ns);
    std::vector<std::pair<std::string_view, std::string_view>> attributes;
    for (std::size_t i = 0; i < n.attributes.size(); ++i) {
        const auto& [key, value] = n.attributes[i];
        // For foreign nodes the key holds the namespace in braces, so the name to write comes from
        // the parallel written_names list, by the same index.
        const std::string_view written = n.foreign ? std::string_view(n.written_names[i]) : key;
        const auto c = written.find(':');
        // The xml prefix is bound by the XML standard itself and needs no declaration. Attributes
        // without a prefix are in no namespace, so the default declaration doesn't matter to them.
        if (c != std::string_view::npos && written.substr(0, c) != "xml") {
            const auto close = key.find('}');
            need(written.substr(0, c), key.substr(1, close - 1));
        }
        attributes.emplace_back(written, value);
    }
    // The canonical form declares them in this order.
    std::sort(needed.begin(), needed.end());
    out.raw("<");
    out.raw(n.name);
    for (auto& [prefix, uri] : needed) {
        // Each declaration is also pushed on the stack, so children that use the same prefix and
        // URI don't repeat it.
        out.attribute(prefix.empty() ? std::string("xmlns") : "xmlns:" + prefix, uri);
        rendered.emplace_back(prefix, uri);
    }
    for (const auto& [name, value] : attributes) out.attribute(name, value);
    if (!n.has_text && n.children.empty()) {
        out.raw("/>");
        rendered.resize(mark);
        return;
    }
    out.raw(">");
    if (n.has_text) out.text(n.text);
    for (std::uint32_t c : n.children) {
        append_element(out, tree, c, rendered);
        // Text that follows a child is kept on the child as its tail, and belongs after the
        // child's end tag, still inside this element.
        const FragmentNode& child = tree.node(c);
        if (child.has_tail) out.text(child.tail);
    }
    out.raw("</");
    out.raw(n.name);
    out.raw(">");
    rendered.resize(mark);
}

// Elements stored as XML text, each written again as the host writer writes
// it; false when the text is not a run of elements alone, or (with
// `Kept::XliffOnly`) holds one of another namespace.
bool append_stored_elements(XmlText& out, std::string_view stored, std::size_t level,
                            Kept which) {
    // An XML document has one root, so the run of elements is wrapped in one to be parsed. Only
    // the root's children are written, never the wrapper.
    std::string wrapped = "<movra-fragment>";
    wrapped += stored;
    wrapped += "</movra-fragment>";
    FragmentTree tree;
    if (!tree.parse(wrapped)) return false;
    const FragmentNode& root = tree.node(0);
    // Text before the first element, like a tail after any of them, fails the call, since only
    // elements are written and the text would be lost.
    if (root.has_text && !root.text.empty()) return false;
    for (std::uint32_t c : root.children) {
        const FragmentNode& n = tree.node(c);
        if (n.kind != FragmentNode::Kind::Element || (n.has_tail && !n.tail.empty())) return false;
        const bool own = n.ns == kXliffNamespace;
        // The modes differ in how they treat an element that doesn't fit: this one fails the call,
        // while the two namespace modes below pass over it and go on.
        if (which == Kept::XliffOnly && (!own || n.foreign)) return false;
        if ((which == Kept::OwnNamespace && !own) || (which == Kept::OtherNamespaces && own)) {
            continue;
        }
        out.indent(level);
        // Starts empty for each element, so each declares the namespaces it needs itself,
        // including the XLIFF one already in force on the document's root.
        Bindings rendered;
        append_element(out, tree, c, rendered);
    }
    return true;
}

// Whether stored alternatives may name segments of a segmentation not written.
bool unsegmented_alternatives(const std::string* segmentation, bool segmented,
                              std::string_view alternatives) {
    // A plain search of the text for a mid attribute, without parsing. It may also hit the same
    // characters in content, which only leads to declining a unit that could have been written.
    return segmentation && !segmentation->empty() && !segmented &&
           alternatives.find(" mid=") != std::string_view::npos;
}

// Whether a part is a target mrk that names a segment of the source.
bool is_segment_mark(const PartRecord& part, const TagMapRecord& tag_map) {
    // A part that isn't text holds the key of its tag in the map. The first entry with that key
    // decides: its name, with any prefix removed, must be "mrk", and it must have a mid, since mrk
    // elements without one mark other things than segments.
    if (part.is_text()) return false;
    for (const auto& [key, tie] : tag_map) {
        if (key != part.text) continue;
        if (!tie.original_name) return false;
        const std::string_view name = *tie.original_name;
        const auto colon = name.rfind(':');
        if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != "mrk") return false;
        return ext(tie.attributes, "mid") != nullptr;
    }
    return false;
}

// These four are the characters XML itself treats as white space; no others are skipped.
bool is_xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whether the segmented parts spell the source once the white space between their
// segments (a pretty-printed seg-source) is let go.
bool segments_source(const StoredSegment& segmented, std::string_view source) {
    // Walks the source alongside the parts. For "One. Two." with segments "One." and "Two." and a
    // line break between them, the first moves to 4, the gap skips the source's space to 5, and
    // the second ends at 9, the source's length.
    std::size_t at = 0;
    bool inside = false;
    for (const PartRecord& part : segmented.parts) {
        if (is_segment_mark(part, segmented.map)) {
            // Segment marks come as parts that open and close, so each one flips the side. Other
            // inline codes are passed over, as only text is compared.
            inside = !inside;
            continue;
        }
        if (!part.is_text()) continue;
        const std::string_view value = part.text;
        // Only white space outside segments is loose, in either amount or kind. Inside a segment
        // it must match the source exactly.
        if (!inside && std::all_of(value.begin(), value.end(), is_xml_space)) {
            while (at < source.size() && is_xml_space(source[at])) ++at;
        } else if (source.substr(at).starts_with(value)) {
            at += value.size();
        } else {
            return false;
        }
    }
    // Source text left over after the last part means that the segmentation no longer covers the
    // source.
    return at == source.size();
}

void append_po_contexts(XmlText& out, const StringPairs& extensions, std::size_t level,
                        std::string_view unit_id) {
    // References go in location groups peers read, or whole in the entry group.
    const std::string* references = ext(extensions, "references");
    // Without a list of locations, for absent or empty references or when the helper gives none,
    // references are left to the loop below like the other keys.
    const auto locations = references && !references->empty()
                               ? po::po_location_items(*references)
                               : std::nullopt;
    bool any = false;
    for (const auto& [key, type] : kPoContexts) {
        const std::string* v = ext(extensions, key);
        // An empty context reads back as none, but for msgctxt, where empty is not absent.
        if (!v || (v->empty() && key != std::string_view("po_msgctxt"))) continue;
        // Compares pointers, which is enough to recognise the references entry because both
        // lookups use the same extensions. It is skipped here since the location groups after the
        // loop carry it.
        if (locations && v == references) continue;
        // The group is opened at the first value that is really written, so a unit without PO data
        // gets no empty context-group.
        if (!any) {
            out.indent(level);
            out.raw("<context-group purpose=\"information\">");
            any = true;
        }
        out.indent(level + 1);
        out.raw("<context");
        out.attribute("context-type", type);
        out.raw(">");
        out.text(*v);
        out.raw("</context>");
    }
    if (any) {
        out.indent(level);
        out.raw("</context-group>");
    }
    if (!locations) return;
    // Group names count from 1 within the unit. The line number context is left out when a
    // location has none.
    for (std::size_t i = 0; i < locations->size(); ++i) {
        const auto& [path, line] = (*locations)[i];
        out.indent(level);
        out.raw("<context-group");
        out.attribute("name", po::po_location_group_name(unit_id, i + 1));
        out.raw(" purpose=\"location\">");
        out.indent(level + 1);
        out.raw("<context context-type=\"sourcefile\">");
        out.text(path);
        out.raw("</context>");
        if (!line.empty()) {
            out.indent(level + 1);
            out.raw("<context context-type=\"linenumber\">");
            out.text(line);
            out.raw("</context>");
        }
        out.indent(level);
        out.raw("</context-group>");
    }
}

// The kept attributes of a source or target: plain and xml: names; one of another
// namespace, which the host writer gives a generated prefix, is declined.
bool kept_segment_attributes(const std::string* text, std::optional<StoredJson>& kept) {
    // Nothing stored is success with kept left unset, so callers need no test of their own.
    if (!text || text->empty()) return true;
    kept = parse_stored_json(*text);
    if (!kept || !kept->is_object()) return false;
    for (const auto& [name, value] : kept->members) {
        // The xml prefix is taken off only for the check: "xml:lang" is tested as "lang" but
        // written in full. The name "state" is refused because the target's state is written
        // separately and would then appear twice.
        std::string_view n = name;
        if (n.starts_with("xml:")) n.remove_prefix(4);
        if (!value.is_string() || name == "state" || !is_plain_ncname(n)) return false;
    }
    return true;
}

// Expects attributes that passed kept_segment_attributes, which made sure that every value is a
// string and every name can be written as it stands.
void append_kept_attributes(XmlText& out, const std::optional<StoredJson>& kept) {
    if (!kept) return;
    for (const auto& [name, value] : kept->members) out.attribute(name, value.text);
}

}  // namespace

void XmlText::text(std::string_view t) {
    // A character XML cannot hold doesn't stop the writing; it clears the flag, and
    // write_xliff_data looks at it once at the end before anything leaves the buffer.
    if (!is_xml_text(t)) ok = false;
    // Marks where the text not yet copied begins. For "a<b" the escape at 1 first copies "a", then
    // adds the entity and moves the mark to 2, and the final append copies "b".
    std::size_t run = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        std::string_view rep;
        switch (t[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            // A bare carriage return would be turned into a line feed by any XML parser, so it is
            // written as a character reference.
            case '\r': rep = "&#13;"; break;
            default: continue;
        }
        out.append(t.substr(run, i - run));
        out += rep;
        run = i + 1;
    }
    out.append(t.substr(run));
}

// Only the value is checked and escaped. The name is written as given, so names from stored data
// must be checked by the caller first.
void XmlText::attribute(std::string_view name, std::string_view value) {
    if (!is_xml_text(value)) ok = false;
    out.push_back(' ');
    out += name;
    out += "=\"";
    std::size_t run = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        std::string_view rep;
        switch (value[i]) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            // Parsers replace literal tabs and line breaks in attribute values with spaces; as
            // character references they survive reading.
            case '\t': rep = "&#9;"; break;
            case '\n': rep = "&#10;"; break;
            case '\r': rep = "&#13;"; break;
            default: continue;
        }
        out.append(value.substr(run, i - run));
        out += rep;
        run = i + 1;
    }
    out.append(value.substr(run));
    out.push_back('"');
}

void XmlText::indent(std::size_t level) {
    // Each indent begins with the line break, so elements never end with one. Level 0 is a line
    // break alone.
    out.push_back('\n');
    out.append(2 * level, ' ');
}

std::optional<InterchangeError> write_xliff_start(XmlWriter&, const InterchangeHeader& h,
                                                  std::string_view data_type,
                                                  XliffFileState& state) {
    // Only a missing locale is an error; an empty one passes and is later written as "und".
    // Nothing is written here: the values are kept in the state until the first file is opened,
    // when the layout is settled.
    if (!h.source_locale) return InterchangeError::msg("XLIFF export requires a source locale");
    state.source_locale = *h.source_locale;
    state.target_locale = h.target_locale;
    state.data_type = std::string(data_type);
    // The document's fingerprint, used for a file whose first unit has none of its own.
    if (const auto fp = h.extensions.find("property.x_movra_source_fingerprint");
        fp != h.extensions.end()) {
        state.fingerprint = fp->second;
    }
    state.tmx_header = tmx_document_props(h.extensions);
    return std::nullopt;
}

std::optional<InterchangeError> open_xliff_file(XmlWriter& xml, XliffFileState& state) {
    // Does nothing while a file is open, so it can be called before each unit.
    if (state.file_open) return std::nullopt;
    XmlText out;
    append_document_start(out, state, state.host_layout);
    if (state.host_layout) {
        // The result needs no test: no header notes or stored elements are passed, and only these
        // can make it return false.
        append_file_start(out, kDefaultResource, state.data_type, state.source_locale,
                          state.target_locale, nullptr, &state.fingerprint, nullptr,
                          &state.tmx_header);
    } else {
        append_plain_file_start(out, state);
    }
    state.file_open = true;
    state.any_file = true;
    // chosen_translation picks by this locale for units that later join the open file.
    state.file_target_locale = state.target_locale;
    if (auto e = xml.raw(out.out)) return InterchangeError::io_error(std::move(*e));
    return std::nullopt;
}

std::optional<InterchangeError> close_xliff_file(InterchangeWriter& writer) {
    XliffFileState& state = writer.xliff_state();
    // With no file open this is a no-op. Otherwise any open groups are ended too, and the next
    // unit starts a new file.
    if (!state.file_open) return std::nullopt;
    XmlText out;
    append_file_end(out, state);
    XmlWriter xml = writer.xml();
    if (auto e = xml.raw(out.out)) return InterchangeError::io_error(std::move(*e));
    return std::nullopt;
}

std::optional<InterchangeError> write_empty_xliff_file(InterchangeWriter& writer,
                                                       const InterchangeHeader& header) {
    XliffFileState& state = writer.xliff_state();
    XmlText out;
    append_document_start(out, state, true);
    // A file still open is ended first, since files cannot nest.
    if (state.file_open) append_file_end(out, state);
    const std::string_view source =
        header.source_locale ? std::string_view(*header.source_locale) : std::string_view();
    append_file_start(out, kDefaultResource, "plaintext", source, header.target_locale, nullptr,
                      nullptr, nullptr, &state.tmx_header);
    state.file_open = true;
    // Lets finish_xliff know that the document already has a file, so it doesn't add another.
    state.any_file = true;
    append_file_end(out, state);
    XmlWriter xml = writer.xml();
    if (auto e = xml.raw(out.out)) return InterchangeError::io_error(std::move(*e));
    return std::nullopt;
}

std::optional<InterchangeError> finish_xliff(XmlWriter& xml, XliffFileState& state) {
    // XLIFF 1.2 requires at least one file in a document, so one that received no units gets an
    // empty one here, which is then closed below.
    if (!state.any_file) {
        if (auto e = open_xliff_file(xml, state)) return e;
    }
    XmlText out;
    if (state.file_open) append_file_end(out, state);
    if (state.host_layout) out.indent(0);
    out.raw("</xliff>\n");
    if (auto e = xml.raw(out.out)) return InterchangeError::io_error(std::move(*e));
    return std::nullopt;
}

// Builds the unit, with any file and group tags around it, in a local buffer and a copy of the
// file state, and commits both at the end. Declined means that the unit can't be written here as
// the host would; neither the output nor the file state has changed then. An error is returned for
// a failed id claim or write.
Result<UnitWrite, InterchangeError> write_xliff_data(InterchangeWriter& writer,
                                                     std::string unit_id, UnitRecord&& unit,
                                                     const InterchangeHeader& header,
                                                     const UnitWriteOptions& options) {
    XliffFileState& state = writer.xliff_state();
    const UnitRecord& u = unit;
    // Without a target locale the host writer splits a document with
    // translations into one file per locale.
    if (!header.target_locale && !u.targets.empty()) return UnitWrite::Declined;
    // Tested before the id is claimed; the check at the end would come too late for that.
    if (!is_xml_text(unit_id)) return UnitWrite::Declined;
    XmlText out;

    // The <file> the unit goes in.
    const std::string* resource = ext(u.extensions, "resource");
    const std::string* index = ext(u.extensions, "resource_index");
    const std::string run_resource = resource ? *resource : std::string(kDefaultResource);
    const std::optional<std::string> run_index =
        index ? std::optional<std::string>(*index) : std::nullopt;
    // Runs matter only with grouping; otherwise every unit joins the open file. The index
    // separates neighbouring runs of equal name: "a.txt" with index 0 followed by "a.txt" with
    // index 1 starts a new file.
    const bool new_run = options.group_by_resource && state.file_open &&
                         (run_resource != state.run_resource || run_index != state.run_index);
    // All changes below go to this copy, so that a return partway leaves the real state matching
    // what has been written.
    XliffFileState next = state;
    append_document_start(out, next, true);
    if (new_run) append_file_end(out, next);
    // True for the first unit of the document, after a file was closed, and after a change of run
    // just above.
    const bool opened = !next.file_open;
    if (opened) {
        // Header notes, elements, fingerprint and data type come from the unit that opens the
        // file. Later units of the same file don't affect its header.
        const std::string* notes = ext(u.extensions, "xliff_header_notes");
        std::string_view source =
            header.source_locale ? std::string_view(*header.source_locale) : std::string_view();
        std::optional<std::string> target = header.target_locale;
        std::string_view original = kDefaultResource;
        // Without grouping the file carries the document's locales and the default original; with
        // it, they may come from the unit's resource.
        if (options.group_by_resource) {
            const std::string* own = ext(u.extensions, "resource_source_locale");
            if (own && !own->empty()) source = *own;
            const auto input = header.extensions.find("input_format");
            if (input != header.extensions.end() && input->second == "xliff") {
                target = file_target_locale(u, target);
            }
            original = run_resource;
        }
        // Takes the first that isn't empty: the unit's own, its office one, then the document's.
        const std::string* fingerprint = ext(u.extensions, "source_fingerprint");
        if (!fingerprint || fingerprint->empty()) {
            fingerprint = ext(u.extensions, "office.source_fingerprint");
        }
        if (!fingerprint || fingerprint->empty()) fingerprint = &state.fingerprint;
        if (!append_file_start(out, original, unit_data_type(u), source, target, notes,
                               fingerprint, ext(u.extensions, "xliff_header_elements"),
                               &state.tmx_header)) {
            return UnitWrite::Declined;
        }
        next.file_open = true;
        next.any_file = true;
        next.file_target_locale = target;
        next.run_resource = run_resource;
        next.run_index = run_index;
    }

    // The groups open around the unit.
    std::optional<StoredJson> stored;
    // Declared out here because the wanted groups point into it until their start tags are
    // written.
    std::vector<Group> wanted;
    if (const std::string* text = ext(u.extensions, "xliff_groups")) {
        stored = parse_stored_json(*text);
        if (!stored) return UnitWrite::Declined;
        auto groups = stored_groups(*stored);
        if (!groups) return UnitWrite::Declined;
        wanted = std::move(*groups);
    }
    // Only the groups that differ are closed and opened. With A and B open and A and C wanted, one
    // is common: B is closed at level 4 and C opened at 4, while A stays open. A unit without
    // groups closes them all.
    std::size_t common = 0;
    while (common < next.open_groups.size() && common < wanted.size() &&
           next.open_groups[common].key == wanted[common].key) {
        ++common;
    }
    while (next.open_groups.size() > common) {
        next.open_groups.pop_back();
        append_group_end(out, 3 + next.open_groups.size());
    }
    for (std::size_t i = common; i < wanted.size(); ++i) {
        if (!append_group_start(out, *wanted[i].value, 3 + next.open_groups.size(),
                                next.open_groups, std::move(wanted[i].key))) {
            return UnitWrite::Declined;
        }
    }
    // Taken after the groups are settled, so the unit sits one step inside the innermost one.
    const std::size_t level = 3 + next.open_groups.size();

    // The trans-unit.
    Chosen chosen = chosen_translation(u, next.file_target_locale);
    // Applies only to a translation chosen from the per-locale list. An empty older single target
    // has no chosen record and is still written as an empty target.
    if (chosen.target && chosen.text && chosen.text->empty() && !options.keep_empty_targets) {
        chosen.text = nullptr;
    }
    // Ids need to be unique only within one file, so a new file starts with none used. The claimed
    // id, not the one passed in, is written on the unit and used to name its location groups.
    if (opened) writer.reset_used_ids();
    auto id = claim_xliff_unit_id(writer.used_ids(), unit_id, ext(u.extensions, "unit_id"));
    if (!id) return InterchangeError::io_error(std::move(id).error());
    // Attributes of other namespaces, with prefixes as the host writer makes them.
    std::optional<StoredJson> foreign;
    std::vector<std::pair<std::string, std::string>> declared;
    // Holds pointers to values inside the parsed attributes above, which therefore stay alive to
    // the end of the function. They are written late, after the namespace declarations they may
    // need.
    std::vector<std::pair<std::string, const std::string*>> written;
    if (const std::string* text = ext(u.extensions, "xliff_unit_attributes");
        text && !text->empty()) {
        foreign = parse_stored_json(*text);
        if (!foreign || !foreign->is_object()) return UnitWrite::Declined;
        for (const auto& [name, value] : foreign->members) {
            if (value.is_string() && is_kept_unit_attribute(name)) {
                written.emplace_back(name, &value.text);
                continue;
            }
            const auto close = name.find('}');
            if (!value.is_string() || !name.starts_with("{") || close == std::string::npos) {
                return UnitWrite::Declined;
            }
            const std::string_view uri = std::string_view(name).substr(1, close - 1);
            const std::string_view local = std::string_view(name).substr(close + 1);
            // Unlike on a group, an attribute of the XLIFF namespace is not dropped here but
            // declines the unit.
            if (uri.empty() || uri == kXliffNamespace || !is_plain_ncname(local) ||
                uri == "http://www.w3.org/XML/1998/namespace") {
                return UnitWrite::Declined;
            }
            written.emplace_back(
                group_prefix(next.open_groups, declared, uri) + ":" + std::string(local),
                &value.text);
        }
    }
    // The kept segmentation while it still segments the source; without it the
    // target's segment markers name nothing and go.
    const std::string* segmentation = ext(u.extensions, "xliff_seg_source");
    bool segmented = false;
    // Declared outside the block because chosen.parts may be pointed at it and is read again when
    // the target and its code forms are written.
    std::vector<PartRecord> unsegmented;
    if (segmentation && !segmentation->empty()) {
        const std::optional<StoredSegment> stored = stored_segment(*segmentation);
        if (!stored) return UnitWrite::Declined;
        // An exact match is tried first; the looser comparison then allows for white space between
        // segments.
        segmented = stored->text == u.source || segments_source(*stored, u.source);
        if (!segmented && chosen.parts && chosen.tag_map) {
            // Takes out only the segment marks. Text and all other inline codes keep their order,
            // and the unit itself is not changed.
            for (const PartRecord& part : *chosen.parts) {
                if (!is_segment_mark(part, *chosen.tag_map)) unsegmented.push_back(part);
            }
            chosen.parts = &unsegmented;
        }
    }
    out.indent(level);
    out.raw("<trans-unit");
    // The host writer declares them first.
    for (const auto& [prefix, uri] : declared) out.attribute("xmlns:" + prefix, uri);
    out.attribute("id", *id);
    // An empty value counts as none, both here and in the PO case below, which adds its own
    // xml:space only if this one wasn't written, as an attribute may not repeat.
    const std::string* space = ext(u.extensions, "space");
    if (space && !space->empty()) out.attribute("xml:space", *space);
    for (const auto& [name, key] : {std::pair<std::string_view, std::string_view>{"translate", "translate"},
                                    {"resname", "resname"},
                                    {"restype", "xliff_restype"}}) {
        if (const std::string* v = ext(u.extensions, key)) out.attribute(name, *v);
    }
    // A unit of a PO entry: translated and not fuzzy is approved, and its white space
    // is kept for readers that would fold it.
    const bool po_entry = ext(u.extensions, "po_msgid") != nullptr;
    // A translated PO entry without a written target is not approved, since there is nothing to
    // approve.
    if (chosen.status == kStatusApproved ||
        (po_entry && chosen.status == kStatusTranslated && chosen.text)) {
        out.attribute("approved", "yes");
    }
    if (po_entry && !(space && !space->empty()) &&
        (has_significant_space(u.source) || (chosen.text && has_significant_space(*chosen.text)))) {
        out.attribute("xml:space", "preserve");
    }
    for (const auto& [name, value] : written) out.attribute(name, *value);
    out.raw(">");
    std::optional<StoredJson> source_kept;
    if (!kept_segment_attributes(ext(u.extensions, "xliff_source_attributes"), source_kept)) {
        return UnitWrite::Declined;
    }
    out.indent(level + 1);
    out.raw("<source");
    append_kept_attributes(out, source_kept);
    out.raw(">");
    if (u.tags) {
        append_segment_content(out, u.source, u.tags->source_parts, u.tags->source_tag_map);
    } else {
        out.text(u.source);
    }
    out.raw("</source>");
    // The segmented source belongs between source and target in XLIFF 1.2, and only elements of
    // that namespace are accepted here.
    if (segmented && !append_stored_elements(out, *segmentation, level + 1, Kept::XliffOnly)) {
        return UnitWrite::Declined;
    }
    if (chosen.text) {
        out.indent(level + 1);
        out.raw("<target");
        // A kept state while the status is still what it reads as.
        const StringPairs& holder = chosen.target ? chosen.target->extensions : u.extensions;
        const std::string* kept = ext(holder, "xliff_state");
        // With "needs-review-l10n" kept and the status still reviewed, the finer word is written
        // again. Once the status becomes translated, the kept word still reads as reviewed, so the
        // general word for the new status is used. An approved unit keeps any stored word, because
        // approved="yes" alone makes it read as approved.
        if (kept && read_state(*kept, chosen.status == kStatusApproved) == chosen.status) {
            out.attribute("state", *kept);
        } else if (auto state_word = written_state(chosen.status)) {
            out.attribute("state", *state_word);
        }
        std::optional<StoredJson> target_kept;
        if (!kept_segment_attributes(ext(holder, "xliff_target_attributes"), target_kept)) {
            return UnitWrite::Declined;
        }
        append_kept_attributes(out, target_kept);
        out.raw(">");
        // These parts may be the list without segment marks made above, so the target never refers
        // to segments that are not written.
        append_segment_content(out, *chosen.text, *chosen.parts, *chosen.tag_map);
        out.raw("</target>");
    }
    append_po_contexts(out, u.extensions, level + 1, *id);
    {
        // The same comments under the same condition as the notes written further down. Both must
        // change together, or the numbered comment props would point at the wrong notes.
        std::vector<const CommentRecord*> notes;
        for (const CommentRecord& c : u.comments) notes.push_back(&c);
        if (chosen.target && chosen.text) {
            for (const CommentRecord& c : chosen.target->comments) notes.push_back(&c);
        }
        const StringPairs& holder = chosen.target ? chosen.target->extensions : u.extensions;
        const bool tmx_document = is_tmx_document(header.extensions);
        Props tmx_data = tmx_unit_props(u, holder, notes, tmx_document);
        if (tmx_document) {
            // The TMX elements of the codes written, which XLIFF writes in its own forms.
            if (u.tags) {
                // The code forms are taken from the same text and parts as the written elements;
                // no prop is added when there are none.
                if (auto forms = tmx_code_forms(u.source, u.tags->source_parts,
                                                u.tags->source_tag_map)) {
                    tmx_data.emplace_back("tmx_source_codes", std::move(*forms));
                }
            }
            if (chosen.text) {
                if (auto forms = tmx_code_forms(*chosen.text, *chosen.parts, *chosen.tag_map)) {
                    tmx_data.emplace_back("tmx_target_codes", std::move(*forms));
                }
            }
        }
        append_prop_group(out, kTmxPropGroup, tmx_data, level + 1);
    }
    for (const CommentRecord& c : u.comments) append_note(out, c, level + 1, std::nullopt);
    if (chosen.target && chosen.text) {
        for (const CommentRecord& c : chosen.target->comments) {
            // Marks the note as being about the target, unless the comment carries its own
            // annotates.
            append_note(out, c, level + 1, "target");
        }
    }
    if (const std::string* alternatives = ext(u.extensions, "xliff_alt_trans")) {
        // An alternative of a segment no longer written loses its mid in the host writer.
        if (unsegmented_alternatives(segmentation, segmented, *alternatives)) {
            return UnitWrite::Declined;
        }
        if (!alternatives->empty() && !append_stored_elements(out, *alternatives, level + 1, Kept::XliffOnly)) {
            return UnitWrite::Declined;
        }
    }
    if (const std::string* others = ext(u.extensions, "xliff_unit_elements")) {
        // Any namespace is accepted here, unlike for the segmentation and the alternatives.
        if (!others->empty() && !append_stored_elements(out, *others, level + 1, Kept::All)) {
            return UnitWrite::Declined;
        }
    }
    out.indent(level);
    out.raw("</trans-unit>");
    // One test covers all text and attribute values of the unit and of any file or group start
    // written with it.
    if (!out.ok) return UnitWrite::Declined;

    XmlWriter xml = writer.xml();
    if (auto e = xml.raw(out.out)) return InterchangeError::io_error(std::move(*e));
    // Only after the write succeeded does the new state replace the old, so open file and groups
    // agree with the output.
    state = std::move(next);
    return UnitWrite::Written;
}

}  // namespace movra
