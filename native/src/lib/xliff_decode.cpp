// Complex XLIFF units read from their captured XML into native unit records.
#include <array>
#include <algorithm>
#include <charconv>
#include <string_view>

#include "common/names.hpp"
#include "common/utf8.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/stored_json.hpp"
#include "lib/unit_decode.hpp"

namespace movra {
namespace {

// Turns one XLIFF unit into a native unit record, by two routes. plain_xliff_unit moves over the
// fields of an interchange record, while decode_xliff_unit parses the record's captured XML, reads
// source and target through SegmentReader, gathers context and structure through UnitReader, and
// branches on whether the version starts with 1. stored_segment runs the same SegmentReader on a
// single stored element. The 1.x branch depends on its order: contexts are read before flags and
// plural keys are looked up, and targets, tags and comments are filled before the carried TMX
// props amend them. Where a step refuses its input, the result is an empty optional rather than a
// partly filled unit.
constexpr std::string_view kUnitNotePrefix = "__movra_native_xliff_unit_note.";

// An empty string is refused, and so are signs and spaces; callers pair this test with from_chars
// to take plain decimal numbers only. Leading zeros pass, so "007" is accepted and parses as 7.
bool ascii_digits(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A word the name table does not know becomes kStatusUnknown, so kNoName never reaches a unit's
// status field.
std::uint8_t status_code(std::string_view word) noexcept {
    const std::uint8_t code = parse_status_name(word);
    return code == kNoName ? static_cast<std::uint8_t>(kStatusUnknown) : code;
}

using Kind = FragmentNode::Kind;

constexpr std::string_view kXliffNamespacePrefix = "urn:oasis:names:tc:xliff:document:";

// Callers refuse text with bytes of 0x80 and up before they call ascii_lower, which changes only A
// to Z and would leave the case of other letters as it is. An empty string passes.
bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Builds the short ids of codes and pairs, such as "c0" or "p12". The buffer holds the letter plus
// the 20 digits of the largest 64-bit value, so to_chars cannot run out of room and its error is
// dropped.
std::string numbered(char letter, std::uint64_t n) {
    char buf[24];
    buf[0] = letter;
    auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, n);
    (void)ec;
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

// Replaces the value in place when the key exists, so the entry keeps its position, and appends
// otherwise. Appending can move the entries, so a pointer from find_pair must not be read after
// the same list has grown.
void set_pair(StringPairs& pairs, std::string_view key, std::string value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::string(key), std::move(value));
}

// Tells a missing key (nullptr) from one with an empty value (pointer to an empty string). Callers
// that treat both alike go through truthy.
const std::string* find_pair(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool truthy(const std::string* v) noexcept { return v != nullptr && !v->empty(); }

bool is_element(const FragmentNode& n) noexcept { return n.kind == Kind::Element; }

// Looked up when compiling.
struct CodeTypes {
    static constexpr std::uint8_t open = parse_tag_type("custom.open");
    static constexpr std::uint8_t close = parse_tag_type("custom.close");
    static constexpr std::uint8_t standalone = parse_tag_type("custom.standalone");
    static constexpr std::uint8_t b_open = parse_tag_type("b.open");
    static constexpr std::uint8_t b_close = parse_tag_type("b.close");
    static constexpr std::uint8_t i_open = parse_tag_type("i.open");
    static constexpr std::uint8_t i_close = parse_tag_type("i.close");
    static constexpr std::uint8_t em_open = parse_tag_type("em.open");
    static constexpr std::uint8_t em_close = parse_tag_type("em.close");
    static constexpr std::uint8_t strong_open = parse_tag_type("strong.open");
    static constexpr std::uint8_t strong_close = parse_tag_type("strong.close");
};

// One side of a unit. text is the characters without the codes, map holds a record for each code
// under the keys c0, c1 and so on, and parts gives the order of text runs and code references. An
// element without child nodes fills text alone, so empty parts does not mean empty text.
struct Segment {
    std::string text;
    TagMapRecord map;
    std::vector<PartRecord> parts;
};

// Unlike ascii_digits this accepts an empty string, so code_point has to test for one itself.
bool hex_digits(std::string_view s) noexcept {
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

// The inline markup of XLIFF 1.2 and 2.x (the host's XLIFF tag parser).
class SegmentReader {
public:
    explicit SegmentReader(const FragmentTree& tree) : tree_(tree) {}

    // A negative index stands for an absent element: out stays empty and the call succeeds, since
    // false is kept for content the reader refuses. Pair numbers and code order start again at 0
    // for each segment, so a source and a target with the same codes in the same order get the
    // same c and p ids.
    bool read(std::int64_t at, Segment& out) {
        if (at < 0) return true;
        const auto element = static_cast<std::uint32_t>(at);
        const FragmentNode& n = tree_.node(element);
        if (n.children.empty()) {
            out.text = n.text;
            return true;
        }
        pair_ids_.clear();
        // length counts the code points of text so far and order the codes so far. Both go by
        // reference through the recursion, so codes inside nested containers continue the outer
        // numbering.
        std::int64_t length = 0, order = 0;
        return append(element, out, length, order, false);
    }

private:
    // Walks an element in document order and recurses into containers; with own_code the element
    // is wrapped in an opening and a closing code. Take "Hi ", then a g element with id 1 holding
    // "Bob", then "!". The parts are "Hi ", c0, "Bob", c1 and "!", the text is "Hi Bob!", c0 has
    // position 3, c1 has position 6, and both have id 1 and pair p0.
    bool append(std::uint32_t at, Segment& out, std::int64_t& length, std::int64_t& order,
                bool own_code) {
        const FragmentNode& n = tree_.node(at);
        std::string own;
        std::string pair;
        if (own_code) {
            // Taken before the opening code raises order and used again for the closing one, so a
            // container without an id has the same fallback id at both ends. At order 0 both ends
            // get the id c0, although the closing code's map key is c1 or higher.
            own = own_id(n, order);
            const std::string* p = pair_id(n);
            if (p != nullptr) {
                pair = *p;
            } else {
                // Nothing names this container, so it gets a pair id of its own for its two ends.
                // The entry pushed below makes pair_ids_ longer, which keeps the next pair number
                // different.
                pair = numbered('p', pair_ids_.size());
                std::string key("\x00container-", 11);
                key += std::to_string(pair_ids_.size());
                pair_ids_.emplace_back(std::move(key), pair);
            }
            std::uint8_t type;
            if (!semantic_type(n, true, type)) return false;
            add_code(out, n, own, type, length, order, pair);
        }
        if (n.has_text && !n.text.empty()) add_text(out, n.text, length, false);
        for (std::uint32_t c : n.children) {
            const FragmentNode& child = tree_.node(c);
            // The namespace record of a foreign element is tried out here, before its code is
            // added, because add_code makes the same call without looking at the result.
            if (is_element(child) && child.foreign && !namespace_record(child, scratch_)) {
                return false;
            }
            if (is_element(child)) {
                std::string character;
                // This test has to come first: a cp with a usable hex value is text, not a code. A
                // cp whose value is refused falls through to the code cases below.
                if (code_point(child, character)) {
                    add_text(out, character, length, true);
                } else if (is_container(child)) {
                    if (!append(c, out, length, order, true)) return false;
                } else {
                    const std::string_view name = child.local();
                    // The names listed below open or close a span. Whatever else is not a
                    // container stands alone, and its ctype is not looked at for the type, unlike
                    // that of a container.
                    std::uint8_t type = types_.standalone;
                    if (name == "bpt" || name == "bx" || name == "sc") {
                        type = types_.open;
                    } else if (name == "ept" || name == "ex" || name == "ec") {
                        type = types_.close;
                    }
                    // Standalone codes get a pair id too when they have an id or a ctype. The pair
                    // stays empty only for a code with none of the attributes pair_id looks at.
                    const std::string* p = pair_id(child);
                    add_code(out, child, own_id(child, order), type, length, order,
                             p ? std::optional<std::string>(*p) : std::nullopt);
                    // The first element child is only a trigger: sub_markup is given the code
                    // element c itself and is called once, hence the break. The attribute goes on
                    // the last map entry, which is the code just added, so nothing may be added to
                    // the map in between.
                    for (std::uint32_t g : child.children) {
                        if (!is_element(tree_.node(g))) continue;
                        // A code holding sub elements: its whole content, as a TMX code
                        // holds it.
                        std::string markup;
                        sub_markup(tree_, c, markup);
                        out.map.back().second.attributes.emplace_back("movra.tmx.content",
                                                                      std::move(markup));
                        break;
                    }
                }
            }
            // The tail is the text after the child's end and belongs to the element being walked,
            // so it follows the child's own codes. It is read for nodes that are not elements as
            // well; otherwise the text after an XML comment would be lost.
            if (child.has_tail && !child.tail.empty()) add_text(out, child.tail, length, false);
        }
        if (own_code) {
            std::uint8_t type;
            if (!semantic_type(n, false, type)) return false;
            add_code(out, n, own, type, length, order, pair);
        }
        return true;
    }

    // With join the text extends the last run instead of starting one. The text "a", a cp with hex
    // 1F and the tail "b" give two runs: "a" with U+001F, then "b". Directly after a code there is
    // no run to extend, so a new one begins. length grows by code points, not bytes, which is the
    // unit of the code positions.
    static void add_text(Segment& out, const std::string& text, std::int64_t& length, bool join) {
        out.text += text;
        if (join && !out.parts.empty() && out.parts.back().is_text()) {
            out.parts.back().text += text;
        } else {
            out.parts.push_back(PartRecord::text_run(text));
        }
        length += code_point_count(text);
    }

    // An element without a namespace counts as XLIFF, so unqualified fragments read the same way.
    // The prefix leaves out the version at the end of the namespace name.
    static bool xliff_namespace(const FragmentNode& n) noexcept {
        return n.ns.empty() || std::string_view(n.ns).starts_with(kXliffNamespacePrefix);
    }

    // The character an XLIFF 2 <cp> stands for.
    static bool code_point(const FragmentNode& n, std::string& out) {
        if (n.local() != "cp" || !xliff_namespace(n)) return false;
        const std::string* hex = n.get("hex");
        // A non-empty string of at most six hex digits cannot make stoul below throw or overflow.
        // Text with a leading 0x is refused, as x is no hex digit.
        if (!truthy(hex) || hex->size() > 6 || !hex_digits(*hex)) return false;
        const std::uint32_t value = static_cast<std::uint32_t>(std::stoul(*hex, nullptr, 16));
        // Surrogates and values above the Unicode range have no valid UTF-8 form: D800 is refused,
        // while 10FFFF is still accepted.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        append_utf8(out, value);
        return true;
    }

    // Decides between reading an element's content as segment text, wrapped in two codes, and
    // making the element a single code. The four names on the first test are containers in any
    // namespace, even when empty. The atomic names stay single codes even with content, but only
    // in an XLIFF namespace. An element of another name or namespace is a container when it has
    // text or child nodes.
    static bool is_container(const FragmentNode& n) {
        const std::string_view name = n.local();
        if (name == "g" || name == "mrk" || name == "pc" || name == "sub") return true;
        const bool has_content = (n.has_text && !n.text.empty()) || !n.children.empty();
        if (!xliff_namespace(n)) return has_content;
        static constexpr std::string_view atomic[] = {"bpt", "bx", "cp", "ec", "em", "ept", "ex",
                                                      "it",  "ph", "sc", "sm", "ut", "x"};
        for (std::string_view a : atomic) {
            if (name == a) return false;
        }
        return has_content;
    }

    static std::string own_id(const FragmentNode& n, std::int64_t order) {
        const std::string* v = n.get("id");
        if (truthy(v)) return *v;
        return numbered('c', static_cast<std::uint64_t>(order));
    }

    // Maps the naming value to p0, p1 and so on by first appearance, so a later code with the same
    // value gets the same pair. A bpt with rid 7 enters the key 7 as p0, and the ept with rid 7
    // finds it again. Returns nullptr when nothing names the code.
    const std::string* pair_id(const FragmentNode& n) {
        const std::string* source = nullptr;
        // An XLIFF 2 end names its start by startRef.
        for (const char* name : {"rid", "startRef", "id", "xid"}) {
            const std::string* v = n.get(name);
            if (truthy(v)) {
                source = v;
                break;
            }
        }
        // The last resort: codes without a naming attribute pair up when their ctype is the same.
        if (source == nullptr) source = n.get("ctype");
        if (source == nullptr) return nullptr;
        for (const auto& [k, v] : pair_ids_) {
            if (k == *source) return &v;
        }
        pair_ids_.emplace_back(*source, numbered('p', pair_ids_.size()));
        return &pair_ids_.back().second;
    }

    // Takes ctype, or type when ctype is missing or empty, and ignores ASCII case: "X-Bold" gives
    // b.open or b.close. A missing or unlisted value gives the custom types. On a value that is
    // not ASCII it returns false with type unset, and append then gives up the whole segment.
    bool semantic_type(const FragmentNode& n, bool open, std::uint8_t& type) const {
        const std::string* v = n.get("ctype");
        if (!truthy(v)) v = n.get("type");
        const std::string value = v ? *v : std::string();
        if (!is_ascii(value)) return false;
        const std::string t = ascii_lower(value);
        if (t == "b" || t == "bold" || t == "fmt:bold" || t == "x-bold") {
            type = open ? types_.b_open : types_.b_close;
        } else if (t == "i" || t == "italic" || t == "fmt:italic" || t == "x-italic") {
            type = open ? types_.i_open : types_.i_close;
        } else if (t == "em" || t == "emphasis" || t == "fmt:emphasis") {
            type = open ? types_.em_open : types_.em_close;
        } else if (t == "strong" || t == "fmt:strong") {
            type = open ? types_.strong_open : types_.strong_close;
        } else {
            type = open ? types_.open : types_.close;
        }
        return true;
    }

    // Adds a code to both structures: the record to the map and a reference to the parts, joined
    // by the key. The key comes from order and not from the id, so it stays unique within a
    // segment when two codes share an id, as the two ends of a container do.
    void add_code(Segment& out, const FragmentNode& n, std::string id, std::uint8_t type,
                  std::int64_t length, std::int64_t& order, std::optional<std::string> pair) {
        TieRecord tie;
        tie.id = std::move(id);
        tie.type = type;
        if (n.foreign) {
            // Attributes of other namespaces by their written names, with the record
            // of the namespace they use.
            for (std::size_t i = 0; i < n.attributes.size(); ++i) {
                // written_names must run parallel to attributes, since one index serves both.
                tie.attributes.emplace_back(n.written_names[i], n.attributes[i].second);
            }
            namespace_record(n, tie.attribute_data);
        } else {
            tie.attributes = n.attributes;
        }
        tie.position = length;
        tie.order = order;
        tie.pair_id = std::move(pair);
        tie.original_name = n.name;
        if (n.has_text && !n.text.empty()) tie.original_text = n.text;
        // Built before order goes up at the end of the method, and handed to the part as a copy
        // before it is moved into the map, so both hold the same key.
        std::string ref = numbered('c', static_cast<std::uint64_t>(order));
        out.parts.push_back(PartRecord::code_ref(ref));
        out.map.emplace_back(std::move(ref), std::move(tie));
        ++order;
    }

    const FragmentTree& tree_;
    CodeTypes types_;
    // Takes the output of the namespace check in append, where only success matters; add_code
    // writes the record that is kept.
    std::string scratch_;
    // std::deque would keep pointers; pair ids are copied out before the next insert.
    std::vector<std::pair<std::string, std::string>> pair_ids_;
};

// Expects lower-case input. Several states fold into one status, for example "signed-off" and
// "final". decode_xliff_unit keeps the original word as xliff_state when written_state would not
// give it back.
std::uint8_t v1_state(std::string_view state) noexcept {
    if (state == "final" || state == "signed-off") return kStatusApproved;
    if (state == "translated") return kStatusTranslated;
    if (state == "needs-review-translation" || state == "needs-review-adaptation" ||
        state == "needs-review-l10n") {
        return kStatusReviewed;
    }
    if (state == "new" || state == "needs-translation" || state == "needs-adaptation" ||
        state == "needs-l10n") {
        return kStatusNew;
    }
    return kStatusUnknown;
}

// The state a status is written back as; none for "unknown".
std::optional<std::string_view> written_state(std::uint8_t status) noexcept {
    // This is no inverse of v1_state: kStatusDraft is written as "needs-translation", which
    // v1_state reads as kStatusNew. decode_xliff_unit compares the result with the state it read
    // to find words that would change on writing.
    switch (status) {
        case kStatusApproved:
            return "final";
        case kStatusReviewed:
            return "needs-review-l10n";
        case kStatusTranslated:
            return "translated";
        case kStatusNew:
            return "new";
        case kStatusDraft:
        case kStatusRejected:
            return "needs-translation";
        default:
            return std::nullopt;
    }
}

// A null result makes contexts skip the type. "x-po-autocomment" is not among these keys;
// group_comments turns it into comments instead.
const char* po_context_key(std::string_view t) noexcept {
    if (t == "x-po-msgid") return "po_msgid";
    if (t == "x-po-msgctxt") return "po_msgctxt";
    if (t == "x-po-msgid-plural") return "po_msgid_plural";
    if (t == "x-po-plural-index") return "gettext_index";
    if (t == "x-po-entry-index") return "po_entry_index";
    if (t == "x-po-flags") return "flags";
    if (t == "x-po-references") return "references";
    if (t == "x-po-previous") return "po_previous";
    return nullptr;
}

// The TMX data a writer carried in a unit's "movra-tmx" prop-group: extensions
// by key, "meta.FIELD", "meta.extensions.KEY", "comment.N.FIELD" for the N-th
// note, "previous.FIELD" and "next.FIELD". False on a malformed prop.
bool read_meta_number(std::string_view text, std::optional<std::int64_t>& out) {
    // The minus sign is dropped for the digit test only; from_chars sees the whole text. "-5"
    // gives -5, while "+5", "--5" and an empty text are refused, as is a number beyond 64 bits.
    // out is written only on success.
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    if (!ascii_digits(digits)) return false;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    out = n;
    return true;
}

// Files one carried prop by its type. An unknown field under meta, comment, previous or next
// returns false, which ends the whole decode, while an unknown type outside these prefixes is
// ignored and returns true.
bool read_tmx_prop(std::string_view type, std::string value, UnitRecord& data,
                   StringPairs& holder) {
    StringPairs& ext = data.extensions;
    // Has to be tested before the plain "meta." prefix, which would treat these keys as field
    // names and refuse them. The 16 here and the 5 and 8 below are the lengths of the prefixes and
    // must change along with them.
    if (type.starts_with("meta.extensions.")) {
        set_pair(data.meta.extensions, type.substr(16), std::move(value));
        return true;
    }
    if (type.starts_with("meta.")) {
        const std::string_view name = type.substr(5);
        MetaRecord& m = data.meta;
        if (name == "usage_count") return read_meta_number(value, m.usage_count);
        if (name == "max_length") return read_meta_number(value, m.max_length);
        if (name == "min_length") return read_meta_number(value, m.min_length);
        if (name == "last_used") {
            m.last_used = std::move(value);
        } else if (name == "first_used") {
            m.first_used = std::move(value);
        } else if (name == "created") {
            m.created = std::move(value);
        } else if (name == "updated") {
            m.updated = std::move(value);
        } else {
            return false;
        }
        return true;
    }
    if (type.starts_with("comment.")) {
        const std::string_view rest = type.substr(8);
        const auto dot = rest.find('.');
        if (dot == std::string_view::npos) return false;
        // The index counts from 0 into data.comments: "comment.1.project" sets the project of the
        // second comment. The comments therefore have to be complete, and in their final order,
        // before this runs.
        const std::string_view index = rest.substr(0, dot), name = rest.substr(dot + 1);
        std::size_t n = 0;
        auto [p, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
        const bool number = ascii_digits(index) && ec == std::errc() && p == index.data() + index.size();
        // The notes were edited since: the origin has no note to go with.
        if (!number || n >= data.comments.size()) return true;
        CommentRecord& comment = data.comments[n];
        // Creates the origin on first use, so a comment gets one only when a prop fills one of its
        // fields.
        auto origin = [&]() -> OriginRecord& {
            if (!comment.origin) comment.origin.emplace();
            return *comment.origin;
        };
        if (name == "timestamp") {
            comment.timestamp = std::move(value);
        } else if (name == "context_key") {
            comment.context_key = std::move(value);
        } else if (name == "creator_id") {
            origin().creator_id = std::move(value);
        } else if (name == "project") {
            origin().project = std::move(value);
        } else if (name == "system") {
            origin().system = std::move(value);
        } else if (name == "tmx_attributes") {
            set_pair(comment.extensions, name, std::move(value));
        } else {
            return false;
        }
        return true;
    }
    for (const std::string_view side : {std::string_view("previous"), std::string_view("next")}) {
        // The test for the dot keeps a longer word that merely begins with "next" or "previous"
        // from matching; such a type goes on to the cases below.
        if (!type.starts_with(side) || type.substr(side.size(), 1) != ".") continue;
        std::optional<ContextRecord>& context =
            side == "previous" ? data.previous_context : data.next_context;
        if (!context) context.emplace();
        const std::string_view name = type.substr(side.size() + 1);
        if (name == "unit_id") {
            context->unit_id = std::move(value);
        } else if (name == "source") {
            context->source = std::move(value);
        } else if (name == "target") {
            context->target = std::move(value);
        } else {
            return false;
        }
        return true;
    }
    // Only this key goes to holder, which is the target's list when the unit has a target record;
    // the others belong to the unit. set_pair lets a carried value replace one already read from
    // the XML, unit_id included.
    if (type == "tmx_tuv") {
        set_pair(holder, type, std::move(value));
    } else if (type == "unit_id" || type == "tmx_tu" || type == "tmx_source_tuv" ||
               type == "tmx_props" || type == "domain" || type == "tmx_domain_type" ||
               type.starts_with("property.")) {
        set_pair(ext, type, std::move(value));
    }
    return true;
}

// The props naming the TMX elements of a unit's source and target codes.
struct TmxCodeProps {
    std::optional<std::string> source;
    std::optional<std::string> target;
};

// Reads the props of the unit's "movra-tmx" groups into data and returns false on a malformed one.
// It must run after targets and comments are filled, since props address both. The two code props
// are only collected in codes; restore_tmx_codes applies them later.
bool read_tmx_props(const FragmentTree& tree, std::uint32_t unit, UnitRecord& data,
                    bool target_holds, TmxCodeProps& codes) {
    for (std::uint32_t c : tree.node(unit).children) {
        const FragmentNode& group = tree.node(c);
        if (group.kind != Kind::Element || group.local() != "prop-group") continue;
        const std::string* name = group.get("name");
        if (!name || *name != "movra-tmx") continue;
        for (std::uint32_t k : group.children) {
            const FragmentNode& prop = tree.node(k);
            if (prop.kind != Kind::Element || prop.local() != "prop") continue;
            const std::string* type = prop.get("prop-type");
            if (type && (*type == "tmx_source_codes" || *type == "tmx_target_codes")) {
                std::optional<std::string>& held =
                    *type == "tmx_source_codes" ? codes.source : codes.target;
                // A second one is the host parse's to read.
                if (held) return false;
                held = prop.has_text ? prop.text : std::string();
                continue;
            }
            // target_holds promises that data.targets has at least one entry, and the first is the
            // one used.
            StringPairs& holder =
                target_holds ? data.targets[0].second.extensions : data.extensions;
            // A prop without a prop-type goes in as an empty type, which matches no case and is
            // ignored.
            if (!read_tmx_prop(type ? std::string_view(*type) : std::string_view(),
                               prop.has_text ? prop.text : std::string(), data, holder)) {
                return false;
            }
        }
    }
    return true;
}

// A TMX element and whether an XLIFF element is one its code may be written as.
bool tmx_form_fits(std::string_view tmx, std::string_view xliff) noexcept {
    // The pairs allowed here guard against codes that changed since the forms were written: a
    // "bpt" form against a g element does not fit, and restore_tmx_codes then leaves the whole
    // side as read.
    if (tmx == "hi") return xliff == "g" || xliff == "bx" || xliff == "ex";
    if (tmx == "ut") return xliff == "ph";
    return (tmx == "bpt" || tmx == "ept" || tmx == "it" || tmx == "ph") && xliff == tmx;
}

// "xlf:g" gives "g". A missing name gives an empty view, which fits no TMX element. The view
// points into the string of the argument, so that must stay alive while it is used.
std::string_view local_part(const std::optional<std::string>& name) noexcept {
    if (!name) return {};
    const std::string_view n = *name;
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

constexpr std::string_view kTmxContentKey = "movra.tmx.content";

// The codes of a side back as the TMX elements the prop text `text` names
// (see the XLIFF writer's tmx_code_forms); as read when the forms do not fit
// the side's codes. False when the host parse is to judge the prop: a text the
// stored-JSON reader does not take, or a kept content (the host compares its
// text with the content read).
bool restore_tmx_codes(std::string_view text, const std::vector<PartRecord>& parts,
                       std::vector<TagMapRecord*> maps) {
    const std::optional<StoredJson> forms = parse_stored_json(text);
    if (!forms) return false;
    // A side without codes has nothing to restore, which counts as success.
    if (maps.empty() || !maps[0] || maps[0]->empty()) return true;
    TagMapRecord& first = *maps[0];
    auto find = [](TagMapRecord& map, std::string_view ref) -> TieRecord* {
        for (auto& [key, tie] : map) {
            if (key == ref) return &tie;
        }
        return nullptr;
    };
    // Lists the code keys in the order of the parts. The forms are matched to the codes by
    // position in this list, not by id.
    std::vector<std::string_view> refs;
    for (const PartRecord& p : parts) {
        if (!p.is_text() && find(first, p.text)) refs.push_back(p.text);
    }
    // With another number of forms than codes, matching by position would mean nothing, so the
    // side stays as read.
    if (!forms->is_array() || forms->items.size() != refs.size()) return true;
    // All forms are checked and built into this list before a map is touched. A form that does not
    // fit at the third code thus leaves the first two as read as well.
    std::vector<std::optional<TieRecord>> restored(refs.size());
    for (std::size_t i = 0; i < refs.size(); ++i) {
        const StoredJson& form = forms->items[i];
        if (!form.is_array()) return true;
        // An empty array means the code has no TMX form, and its slot in restored stays empty.
        if (form.items.empty()) continue;
        const TieRecord& code = *find(first, refs[i]);
        const auto& f = form.items;
        // A form is an element name, a tag type name, an id, an attribute object and, if there are
        // five items, a pair id. An example is "bpt", "b.open", "1", an object with i set to "1",
        // and "p0".
        if ((f.size() != 4 && f.size() != 5) || !f[0].is_string() || !f[1].is_string() ||
            !f[2].is_string() || !f[3].is_object() || (f.size() == 5 && !f[4].is_string())) {
            return true;
        }
        if (!tmx_form_fits(f[0].text, local_part(code.original_name))) return true;
        const std::uint8_t type = parse_tag_type(f[1].text);
        if (type >= kTagTypeCount) return true;
        // Starting from a copy keeps the code's position, order and original text, which the form
        // does not hold; the name, type, id, pair and attributes are replaced below.
        TieRecord built = code;
        built.attributes.clear();
        for (const auto& [k, v] : f[3].members) {
            if (!v.is_string()) return true;
            if (k == kTmxContentKey) return false;
            built.attributes.emplace_back(k, v.text);
        }
        // Clearing the attributes also dropped the content SegmentReader stored for codes with sub
        // elements. It is put back here, followed by the code's other attributes whose names start
        // with "movra.".
        for (const auto& [k, v] : code.attributes) {
            if (k == kTmxContentKey) built.attributes.emplace_back(k, v);
        }
        for (const auto& [k, v] : code.attributes) {
            if (std::string_view(k).starts_with("movra.") && k != kTmxContentKey) {
                built.attributes.emplace_back(k, v);
            }
        }
        built.id = f[2].text;
        built.type = type;
        built.pair_id = f.size() == 5 ? std::optional<std::string>(f[4].text) : std::nullopt;
        built.original_name = f[0].text;
        restored[i] = std::move(built);
    }
    // The unit's map and the target record's own map use the same keys, so one list of refs
    // updates both. A code without a form keeps its record, but its pair p0 becomes xp0.
    for (TagMapRecord* map : maps) {
        if (!map) continue;
        for (std::size_t i = 0; i < refs.size(); ++i) {
            TieRecord* code = find(*map, refs[i]);
            if (!code) continue;
            if (restored[i]) {
                *code = *restored[i];
            } else if (code->pair_id) {
                // Apart from the restored codes' own pair ids.
                code->pair_id = "x" + *code->pair_id;
            }
        }
    }
    return true;
}

// Filled by decode_xliff_unit from the record's extensions, not from the file element in the XML.
// An empty data_type or fingerprint means none was given, and no extension is written for it.
struct FileContext {
    std::uint64_t index = 0;
    std::string original;
    // Without a locale no target record is made, and the target text goes to the unit's plain
    // target field.
    std::optional<std::string> target_locale;
    std::string data_type;
    std::string fingerprint;  // of the source document, from the file header
};

// Gathers what surrounds the text into extension lists. It keeps only a reference to the tree,
// which has to outlive the reader.
class UnitReader {
public:
    UnitReader(const FragmentTree& tree) : tree_(tree) {}

    // Expects an empty ext, because the first entries are appended without a search for
    // duplicates. unit_id is passed in since its place differs: the element's own id in 1.x, the
    // id of the enclosing unit in 2.x.
    void context_extensions(std::uint32_t element, const FileContext& file,
                            const std::string& unit_id, StringPairs& ext) const {
        ext.emplace_back("resource", file.original);
        ext.emplace_back("resource_index", std::to_string(file.index));
        ext.emplace_back("unit_id", unit_id);
        if (!file.data_type.empty()) ext.emplace_back("data_type", file.data_type);
        if (!file.fingerprint.empty()) ext.emplace_back("source_fingerprint", file.fingerprint);
        const FragmentNode& n = tree_.node(element);
        if (const std::string* space = n.get("xml:space"); truthy(space)) {
            set_pair(ext, "space", *space);
        }
        if (const std::string* restype = n.get("restype"); truthy(restype)) {
            set_pair(ext, "xliff_restype", *restype);
        }
        // The order decides which references win: an "x-po-references" context is taken as it
        // stands, and the location groups are used only when there is none.
        contexts(element, ext);
        if (!find_pair(ext, "references")) locations(element, ext);
    }

    // The unit's location groups as one "references" text: each group's "sourcefile",
    // with ":" and its "linenumber" when it has one, joined by ", ".
    void locations(std::uint32_t element, StringPairs& ext) const {
        std::string references;
        bool any = false;
        for (std::uint32_t g : tree_.node(element).children) {
            const FragmentNode& group = tree_.node(g);
            if (!is_element(group) || group.local() != "context-group") continue;
            const std::string* purpose = group.get("purpose");
            if (!purpose || *purpose != "location") continue;
            const FragmentNode* file = nullptr;
            const FragmentNode* line = nullptr;
            for (std::uint32_t c : group.children) {
                const FragmentNode& context = tree_.node(c);
                if (!is_element(context) || context.local() != "context") continue;
                const std::string* type = context.get("context-type");
                if (!type) continue;
                // The first context of each type in a group counts; later ones are ignored.
                if (!file && *type == "sourcefile") file = &context;
                if (!line && *type == "linenumber") line = &context;
            }
            // A group without a file name adds nothing, even when it has a line number.
            if (!file || !file->has_text || file->text.empty()) continue;
            if (any) references += ", ";
            any = true;
            references += file->text;
            if (line && line->has_text && !line->text.empty()) {
                references += ':';
                references += line->text;
            }
        }
        if (any) set_pair(ext, "references", std::move(references));
    }

    // Every <context> below `element`, in document order.
    void contexts(std::uint32_t element, StringPairs& ext) const {
        // Descends through every child element, not only context groups. A repeated type replaces
        // the earlier value, so the last one in the document wins, except for po_previous, whose
        // texts are joined with line breaks.
        for (std::uint32_t c : tree_.node(element).children) {
            const FragmentNode& child = tree_.node(c);
            if (!is_element(child)) continue;
            if (child.local() == "context") {
                const std::string* type = child.get("context-type");
                const char* key = po_context_key(type ? std::string_view(*type) : std::string_view());
                // An empty msgctxt is a context of its own; other empty contexts say nothing.
                const bool empty = !child.has_text || child.text.empty();
                if (key != nullptr && (!empty || std::string_view(key) == "po_msgctxt")) {
                    const std::string* before = find_pair(ext, key);
                    if (std::string_view(key) == "po_previous" && before != nullptr) {
                        set_pair(ext, key, *before + "\n" + child.text);
                    } else {
                        set_pair(ext, key, child.text);
                    }
                }
            }
            contexts(c, ext);
        }
    }

    // The notes of a file or group as stored: text and attributes.
    std::string note_records(std::uint32_t element) const {
        // Takes notes directly under the element and those one level down in a header or notes
        // element. With no note at all it returns an empty string and not an empty array, so
        // callers can tell whether there is something to store.
        std::string out = "[";
        bool first = true;
        auto add = [&](const FragmentNode& note) {
            if (!first) out.push_back(',');
            first = false;
            out += "{\"text\":";
            append_json_string(out, note.has_text ? std::string_view(note.text) : std::string_view());
            out += ",\"attributes\":";
            attributes_json(out, note);
            out.push_back('}');
        };
        for (std::uint32_t c : tree_.node(element).children) {
            const FragmentNode& child = tree_.node(c);
            if (!is_element(child)) continue;
            const std::string_view name = child.local();
            if (name == "note") {
                add(child);
            } else if (name == "header" || name == "notes") {
                for (std::uint32_t g : child.children) {
                    const FragmentNode& note = tree_.node(g);
                    if (is_element(note) && note.local() == "note") add(note);
                }
            }
        }
        out.push_back(']');
        return first ? std::string() : out;
    }

    static void attributes_json(std::string& out, const FragmentNode& n) {
        append_json_object(out, n.attributes);
    }

    // The elements of a file's 1.2 header other than notes and the prop-groups
    // read into fields (the PO header, the source fingerprint), as canonical XML.
    std::string header_elements(std::uint32_t file) const {
        std::string out;
        const std::int64_t header = tree_.find_child(file, "header");
        if (header < 0) return out;
        for (std::uint32_t c : tree_.node(static_cast<std::uint32_t>(header)).children) {
            const FragmentNode& n = tree_.node(c);
            if (!is_element(n) || n.local() == "note") continue;
            if (n.local() == "prop-group") {
                const std::string* group = n.get("name");
                if (group && (*group == "movra-gettext-header" || *group == "movra" ||
                              *group == "movra-tmx")) {
                    continue;
                }
            }
            // The elements are written one after another with no common root, so the result need
            // not be a well-formed document by itself.
            tree_.append_canonical(c, out);
        }
        return out;
    }

    void file_structure(std::uint32_t element, StringPairs& ext) const {
        std::vector<std::string> groups;
        // Climbs from the unit's parent up to node 0, the root. Plural groups are left out of the
        // group list; plural_form and group_comments read them instead.
        for (std::uint32_t at = element; at != 0;) {
            at = tree_.node(at).parent;
            const FragmentNode& n = tree_.node(at);
            const std::string_view name = n.local();
            if (name == "group") {
                const std::string* restype = n.get("restype");
                if (restype && *restype == "x-gettext-plurals") continue;
                std::string g = "{\"attributes\":";
                attributes_json(g, n);
                g += ",\"notes\":";
                const std::string notes = note_records(at);
                g += notes.empty() ? "[]" : notes;
                g.push_back('}');
                groups.push_back(std::move(g));
            } else if (name == "file") {
                std::string notes = note_records(at);
                if (!notes.empty()) set_pair(ext, "xliff_header_notes", std::move(notes));
                std::string elements = header_elements(at);
                if (!elements.empty()) set_pair(ext, "xliff_header_elements", std::move(elements));
            }
            if (at == 0) break;
        }
        if (!groups.empty()) {
            // Groups were collected from the innermost outwards, so they are written in reverse to
            // put the outermost first. A size above 1 means an entry already follows the opening
            // bracket.
            std::string out = "[";
            for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
                if (out.size() > 1) out.push_back(',');
                out += *it;
            }
            out.push_back(']');
            set_pair(ext, "xliff_groups", std::move(out));
        }
    }

private:
    const FragmentTree& tree_;
};

// A source's or target's attributes other than its state and those of its own
// namespace, as a JSON object by name; "" when there is none.
std::string segment_attributes(const FragmentNode& n) {
    std::vector<std::pair<std::string, std::string>> kept;
    for (const auto& [k, v] : n.attributes) {
        // The state is left out because the status and the xliff_state extension stand for it.
        if (k == "state") continue;
        // A namespaced attribute is keyed as its URI in braces followed by the name. With "urn:a"
        // as the URI the closing brace is at index 6, so 5 characters from index 1 give the URI
        // back for the comparison.
        if (k.starts_with("{") && std::string_view(k).substr(1, k.find('}') - 1) == n.ns) continue;
        kept.emplace_back(k, v);
    }
    if (kept.empty()) return {};
    std::string out;
    append_json_object(out, kept);
    return out;
}

bool has_fuzzy_flag(const StringPairs& extensions) {
    const std::string* flags = find_pair(extensions, "flags");
    if (flags == nullptr) return false;
    std::string_view rest = *flags;
    // Compares whole entries of the comma-separated list after trimming: "c-format, fuzzy" is
    // split into "c-format" and " fuzzy", and the second matches. A flag that only contains the
    // word does not.
    for (;;) {
        const auto comma = rest.find(',');
        if (py_strip(rest.substr(0, comma)) == "fuzzy") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// The unit element of a fragment: a child of the root, or inside its file and groups.
std::int64_t fragment_unit(const FragmentTree& tree, std::string_view unit_name) {
    // Looks for the unit among the children first, then steps into the first file, group or unit
    // element. It does not go back to try a sibling, so it relies on the fragment holding a single
    // path down to its unit.
    std::uint32_t at = 0;
    for (;;) {
        const std::int64_t unit = tree.find_child(at, unit_name);
        if (unit >= 0) return unit;
        std::int64_t next = -1;
        for (std::uint32_t c : tree.node(at).children) {
            const FragmentNode& child = tree.node(c);
            const std::string_view name = child.local();
            if (is_element(child) && (name == "file" || name == "group" || name == "unit")) {
                next = c;
                break;
            }
        }
        if (next < 0) return -1;
        at = static_cast<std::uint32_t>(next);
    }
}

std::optional<std::uint32_t> ancestor(const FragmentTree& tree, std::uint32_t element,
                                      std::string_view name) {
    // Begins with the parent, so the element itself is not considered. The nearest match is
    // returned, and node 0 is the last one tried.
    for (std::uint32_t at = element; at != 0;) {
        at = tree.node(at).parent;
        if (tree.node(at).local() == name) return at;
    }
    return std::nullopt;
}

}  // namespace

// The standard trans-unit attributes no field holds, kept as they stand.
bool is_kept_unit_attribute(std::string_view name) noexcept {
    // A trans-unit attribute without a namespace goes into xliff_unit_attributes only if it is
    // listed here. The array size must follow the list: a larger number would leave empty entries,
    // and an empty name would then match.
    static constexpr std::array<std::string_view, 23> kept = {
        "reformat",  "datatype",  "extradata", "help-id",   "menu",     "menu-option",
        "menu-name", "coord",     "font",      "css-style", "style",    "exstyle",
        "extype",    "maxbytes",  "minbytes",  "size-unit", "maxheight", "minheight",
        "maxwidth",  "minwidth",  "charclass", "phase-name", "ts"};
    return std::find(kept.begin(), kept.end(), name) != kept.end();
}

// Every refusal comes before the first move, so on an empty result the record is untouched and can
// still be decoded another way. On success its texts have been moved out.
std::optional<UnitRecord> plain_xliff_unit(InterchangeUnitRecord& record) {
    // An id ending in "]" may be a gettext plural form such as "msg[1]", and the plural data for
    // those is worked out in decode_xliff_unit.
    if (record.unit_id.ends_with("]")) return std::nullopt;
    // Unit notes arrive as numbered extensions; they become the unit's comments in order.
    std::vector<std::pair<std::uint64_t, std::size_t>> notes;
    for (std::size_t i = 0; i < record.extensions.size(); ++i) {
        const std::string& key = record.extensions[i].first;
        if (!key.starts_with(kUnitNotePrefix)) continue;
        const std::string_view suffix = std::string_view(key).substr(kUnitNotePrefix.size());
        std::uint64_t n = 0;
        auto [p, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
        if (!ascii_digits(suffix) || ec != std::errc() || p != suffix.data() + suffix.size()) {
            return std::nullopt;
        }
        notes.emplace_back(n, i);
    }
    UnitRecord unit;
    unit.status = status_code(record.status);
    unit.source = std::move(record.source);
    unit.target = std::move(record.target);
    for (auto& [locale, text] : record.variants) {
        TargetRecord target;
        target.text = std::move(text);
        // The record has one status for the unit, and each variant takes it over.
        target.status = unit.status;
        bool merged = false;
        // When a locale occurs twice, the later text replaces the earlier one at the earlier one's
        // place, so a locale appears only once in targets.
        for (auto& [k, v] : unit.targets) {
            if (k == locale) {
                v = std::move(target);
                merged = true;
                break;
            }
        }
        if (!merged) unit.targets.emplace_back(std::move(locale), std::move(target));
    }
    // Sorting by number puts note 2 before note 10, which sorting the keys as text would not.
    // Equal numbers stay in record order, because the index is the second sort key.
    std::sort(notes.begin(), notes.end());
    for (const auto& [n, i] : notes) {
        unit.comments.push_back(CommentRecord{std::move(record.extensions[i].second), {}, {}, {}, {}});
    }
    // Without notes the whole list moves at once. Otherwise the note entries, whose texts were
    // moved out just above, are left behind by their key prefix.
    if (notes.empty()) {
        unit.extensions = std::move(record.extensions);
    } else {
        for (auto& pair : record.extensions) {
            if (!pair.first.starts_with(kUnitNotePrefix)) unit.extensions.push_back(std::move(pair));
        }
    }
    return unit;
}

namespace {

// All text of an element and its descendant elements; other nodes give their tails only.
void character_data(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    // The tail of the starting element is not included, as it belongs to the parent; the loop adds
    // the tails of the children.
    const FragmentNode& n = tree.node(at);
    out += n.text;
    for (std::uint32_t c : n.children) {
        if (is_element(tree.node(c))) character_data(tree, c, out);
        out += tree.node(c).tail;
    }
}

// A 1.2 unit's gettext plural form: a unit of a plural group, or one whose id ends
// in "[index]". Its Plural and keys as far as the unit gives them.
void plural_form(const FragmentTree& tree, std::uint32_t unit, StringPairs& ext,
                 std::optional<PluralRecord>& plural,
                 std::optional<DecodedUnit::PluralForm>& out) {
    // Splits the id at its last bracket: "msg[1]" gives the head "msg" and the index "1", and the
    // head becomes the root. Inside a plural group the group's id is the root instead, and a unit
    // without an index counts as form 0.
    const FragmentNode& elem = tree.node(unit);
    const FragmentNode& parent = tree.node(elem.parent);
    const std::string* restype = parent.get("restype");
    const bool member = elem.parent != unit && parent.local() == "group" && restype &&
                        *restype == "x-gettext-plurals";
    const std::string* raw_id = elem.get("id");
    const std::string unit_id = raw_id ? *raw_id : std::string();
    const auto bracket = unit_id.rfind('[');
    const std::string head = bracket == std::string::npos ? unit_id : unit_id.substr(0, bracket);
    const std::string tail = bracket == std::string::npos ? std::string() : unit_id.substr(bracket + 1);
    // The test for the closing bracket comes first, so tail is not empty when its size is reduced
    // by 1. "msg[]" does not count, since ascii_digits refuses an empty string.
    const bool numbered = bracket != std::string::npos && tail.ends_with("]") &&
                          ascii_digits(std::string_view(tail).substr(0, tail.size() - 1));
    // Leaves plural and out unset, which tells the caller that this is an ordinary unit.
    if (!(member || numbered)) return;
    DecodedUnit::PluralForm form;
    form.index = numbered ? tail.substr(0, tail.size() - 1) : std::string("0");
    if (member) {
        const std::string* group_id = parent.get("id");
        form.root = group_id ? *group_id : unit_id;
    } else {
        form.root = head;
    }
    std::string source_text;
    if (const std::int64_t source = tree.find_child(unit, "source"); source >= 0) {
        character_data(tree, static_cast<std::uint32_t>(source), source_text);
    }
    const std::string* given_plural = find_pair(ext, "po_msgid_plural");
    // Form 0 has no plural text of its own unless a context gave one; for a later form the source
    // text is taken as the plural. The text is copied here because ext grows and source_text is
    // moved below.
    std::string variant = given_plural ? *given_plural
                          : form.index == "0" ? std::string()
                                              : source_text;
    plural = PluralRecord{variant, std::nullopt, kNoPluralCategory, {{"gettext_index", form.index}}};
    if (find_pair(ext, "po_msgid") == nullptr) {
        // The group's msgid when the group has begun; the host decides.
        form.msgid_open = true;
        ext.emplace_back("po_msgid", std::move(source_text));
    }
    if (!variant.empty() && given_plural == nullptr) ext.emplace_back("po_msgid_plural", variant);
    // Keys the contexts already gave are kept; the index and root taken from the ids only fill
    // gaps.
    if (find_pair(ext, "gettext_index") == nullptr) ext.emplace_back("gettext_index", form.index);
    if (find_pair(ext, "po_entry_index") == nullptr) ext.emplace_back("po_entry_index", form.root);
    out = std::move(form);
}

// The first form ("...[0]") of a plural group takes the group's notes and PO
// automatic comments as extracted comments, after its own.
void group_comments(const FragmentTree& tree, std::uint32_t unit,
                    std::vector<CommentRecord>& comments) {
    const FragmentNode& elem = tree.node(unit);
    if (elem.parent == unit) return;
    const FragmentNode& parent = tree.node(elem.parent);
    const std::string* restype = parent.get("restype");
    const std::string* id = elem.get("id");
    // Restricting this to the id ending in "[0]" adds the group's notes once and not again for
    // each plural form.
    if (parent.local() != "group" || !restype || *restype != "x-gettext-plurals" || !id ||
        !id->ends_with("[0]")) {
        return;
    }
    auto extracted = [&](const std::string& text) {
        CommentRecord comment;
        comment.context = std::string(py_strip(text));
        comment.extensions.emplace_back("po_comment_kind", "extracted");
        comments.push_back(std::move(comment));
    };
    for (std::uint32_t c : parent.children) {
        const FragmentNode& child = tree.node(c);
        if (!is_element(child)) continue;
        if (child.local() == "context-group") {
            for (std::uint32_t k : child.children) {
                const FragmentNode& context = tree.node(k);
                if (!is_element(context) || context.local() != "context") continue;
                const std::string* type = context.get("context-type");
                if (!context.text.empty() && type && *type == "x-po-autocomment") {
                    extracted(context.text);
                }
            }
        } else if (child.local() == "note" && !child.text.empty()) {
            extracted(child.text);
        }
    }
}

}  // namespace

std::optional<StoredSegment> stored_segment(std::string_view stored) {
    // The wrapper gives the parser one root whatever is stored, so stray text or several elements
    // parse and are then refused by the checks below. An empty string leaves the root without
    // children and is refused too.
    std::string wrapped = "<movra-fragment>";
    wrapped += stored;
    wrapped += "</movra-fragment>";
    FragmentLease lease;
    FragmentTree& tree = lease.tree();
    if (!tree.parse(wrapped)) return std::nullopt;
    const FragmentNode& root = tree.node(0);
    // Accepts exactly one child with no text before it; the test further down also requires it to
    // be an element with no text after it.
    if ((root.has_text && !root.text.empty()) || root.children.size() != 1) return std::nullopt;
    const std::uint32_t at = root.children[0];
    const FragmentNode& element = tree.node(at);
    if (!is_element(element) || (element.has_tail && !element.tail.empty())) return std::nullopt;
    SegmentReader segments(tree);
    Segment segment;
    if (!segments.read(at, segment)) return std::nullopt;
    return StoredSegment{std::move(segment.text), std::move(segment.map), std::move(segment.parts)};
}

// Works on a const record, so an empty result leaves it as it was. It is returned when there is no
// XML, the XML does not parse, the unit is not found, or a part of the content is refused.
std::optional<DecodedUnit> decode_xliff_unit(const InterchangeUnitRecord& record,
                                             const UnitDecodeContext& ctx) {
    if (!record.xml) return std::nullopt;
    FragmentLease lease;
    FragmentTree& tree = lease.tree();
    if (!tree.parse(*record.xml)) return std::nullopt;
    const bool v1 = ctx.version.starts_with("1");
    const std::string_view unit_name = v1 ? "trans-unit" : "segment";
    // Node 0 is the root, so a fragment whose root is itself the unit gives 0, which is refused in
    // the same way as the -1 for a unit not found.
    const std::int64_t found = tree.node(0).local() == unit_name ? 0 : fragment_unit(tree, unit_name);
    if (found <= 0) return std::nullopt;
    const auto unit = static_cast<std::uint32_t>(found);
    const FragmentNode& elem = tree.node(unit);

    // The record's own notes and extensions, as the host takes them.
    StringPairs record_ext;
    // The numbered notes are split from the other extensions, and a bad number refuses the record
    // in either version. Their texts are used only for a 2.x segment without an enclosing unit;
    // elsewhere the note elements are read instead.
    std::vector<std::pair<std::uint64_t, std::string>> notes;
    constexpr std::string_view prefix = "__movra_native_xliff_unit_note.";
    for (const auto& [k, v] : record.extensions) {
        if (k.starts_with(prefix)) {
            const std::string_view suffix = std::string_view(k).substr(prefix.size());
            std::uint64_t n = 0;
            auto [p, ec] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), n);
            if (!ascii_digits(suffix) || ec != std::errc() || p != suffix.data() + suffix.size()) {
                return std::nullopt;
            }
            notes.emplace_back(n, v);
        } else {
            record_ext.emplace_back(k, v);
        }
    }
    std::sort(notes.begin(), notes.end());
    FileContext file;
    if (const std::string* index = find_pair(record_ext, "resource_index")) {
        if (!ascii_digits(*index)) return std::nullopt;
        auto [p, ec] = std::from_chars(index->data(), index->data() + index->size(), file.index);
        if (ec != std::errc() || p != index->data() + index->size()) return std::nullopt;
    }
    if (const std::string* original = find_pair(record_ext, "resource")) file.original = *original;
    // The first variant names the locale of the one target element; without variants the
    // document's target locale is used, if there is one.
    file.target_locale = record.variants.empty() ? ctx.document_target
                                                 : std::optional<std::string>(record.variants[0].first);
    if (const std::string* data_type = find_pair(record_ext, "data_type")) file.data_type = *data_type;
    if (const std::string* fp = find_pair(record_ext, "source_fingerprint")) file.fingerprint = *fp;

    DecodedUnit out;
    out.key = record.unit_id;
    UnitRecord& data = out.data;
    SegmentReader segments(tree);
    UnitReader units(tree);
    const std::int64_t target_at = tree.find_child(unit, "target");
    Segment source, target;
    // A missing source or target gives index -1, which read takes as an empty segment. A false
    // result here therefore means content the reader refused.
    if (!segments.read(tree.find_child(unit, "source"), source)) return std::nullopt;
    if (!segments.read(target_at, target)) return std::nullopt;
    // A null pointer means there is no target element, which is not the same as an empty one: with
    // an empty one the status comes from its state and a target record can still be made.
    const FragmentNode* target_el = target_at >= 0 ? &tree.node(static_cast<std::uint32_t>(target_at)) : nullptr;
    StringPairs& ext = data.extensions;

    if (v1) {
        const std::string* state = target_el ? target_el->get("state") : nullptr;
        // approved="yes" goes before the target's state and even before a missing target.
        if (const std::string* approved = elem.get("approved"); approved && *approved == "yes") {
            data.status = kStatusApproved;
        } else if (target_el == nullptr) {
            data.status = kStatusNew;
        } else {
            const std::string value = state ? *state : std::string();
            if (!is_ascii(value)) return std::nullopt;
            const std::string lowered = ascii_lower(value);
            // "needs-translation" with text in the target is a draft. Without text v1_state reads
            // the same word as kStatusNew.
            data.status = lowered == "needs-translation" && !target.text.empty()
                              ? static_cast<std::uint8_t>(kStatusDraft)
                              : v1_state(lowered);
        }
        const std::string* raw_id = elem.get("id");
        if (target_el && file.target_locale) {
            TargetRecord t;
            t.text = target.text;
            t.status = data.status;
            if (!target.map.empty() || !target.parts.empty()) {
                t.tags = TargetTagsRecord{target.map, target.parts};
            }
            data.targets.emplace_back(*file.target_locale, std::move(t));
        }
        // The maps can be moved because the target record above took its own copy. Moving
        // target.map any earlier would leave that record without its codes.
        if (!source.map.empty() || !target.map.empty()) {
            data.tags = TagsRecord{std::move(source.map), std::move(target.map), source.parts,
                                   target.parts};
        }
        units.context_extensions(unit, file, raw_id ? *raw_id : std::string(), ext);
        for (const char* name : {"translate", "resname"}) {
            if (const std::string* v = elem.get(name)) set_pair(ext, name, *v);
        }
        // Attributes of other namespaces, by expanded name, and the standard ones
        // no field holds.
        std::string foreign;
        for (const auto& [k, v] : elem.attributes) {
            if (!k.starts_with("{")) {
                if (!is_kept_unit_attribute(k)) continue;
            } else {
                // Attributes in the unit's own namespace and those of the xml prefix are left out
                // here; context_extensions reads xml:space.
                const std::string_view uri = std::string_view(k).substr(1, k.find('}') - 1);
                if (uri == elem.ns || uri == "http://www.w3.org/XML/1998/namespace") continue;
            }
            // The string serves as its own first-entry flag: while it is empty the opening brace
            // is written, afterwards a comma. The closing brace then follows only when something
            // was kept.
            foreign.push_back(foreign.empty() ? '{' : ',');
            append_json_string(foreign, k);
            foreign.push_back(':');
            append_json_string(foreign, v);
        }
        if (!foreign.empty()) {
            foreign.push_back('}');
            set_pair(ext, "xliff_unit_attributes", std::move(foreign));
        }
        // State and attributes of the target go with the target record when there is one. The
        // reference stays valid because neither data.targets nor its first element is replaced
        // after this.
        StringPairs& holder = data.targets.empty() ? ext : data.targets[0].second.extensions;
        // Keeps the state when writing the status would not reproduce it exactly. "signed-off"
        // reads as approved and would be written as "final", so it is kept; "final" is not. The
        // comparison respects case, so "Final" is kept as well.
        if (state && written_state(data.status) != *state) set_pair(holder, "xliff_state", *state);
        if (const std::int64_t at = tree.find_child(unit, "source"); at >= 0) {
            std::string kept = segment_attributes(tree.node(static_cast<std::uint32_t>(at)));
            if (!kept.empty()) set_pair(ext, "xliff_source_attributes", std::move(kept));
        }
        if (target_el) {
            std::string kept = segment_attributes(*target_el);
            if (!kept.empty()) set_pair(holder, "xliff_target_attributes", std::move(kept));
        }
        // Alternatives, the segmented source and elements of other namespaces have no field in the
        // unit, so each kind is carried as canonical XML under its own key, and only when present.
        std::string alternatives;
        for (std::uint32_t c : elem.children) {
            const FragmentNode& alt = tree.node(c);
            if (is_element(alt) && alt.local() == "alt-trans") tree.append_canonical(c, alternatives);
        }
        if (!alternatives.empty()) set_pair(ext, "xliff_alt_trans", std::move(alternatives));
        if (const std::int64_t segmented = tree.find_child(unit, "seg-source"); segmented >= 0) {
            std::string kept;
            tree.append_canonical(static_cast<std::uint32_t>(segmented), kept);
            set_pair(ext, "xliff_seg_source", std::move(kept));
        }
        std::string others;
        for (std::uint32_t c : elem.children) {
            const FragmentNode& other = tree.node(c);
            if (is_element(other) && other.ns != elem.ns) tree.append_canonical(c, others);
        }
        if (!others.empty()) set_pair(ext, "xliff_unit_elements", std::move(others));
        units.file_structure(unit, ext);
        // The flags come from the contexts, so this has to follow context_extensions. A fuzzy flag
        // overrides the status worked out above, approved included, and the targets are changed
        // too because they took their copy earlier.
        if (has_fuzzy_flag(ext)) {
            data.status = kStatusDraft;
            for (auto& [locale, t] : data.targets) t.status = kStatusDraft;
        }
        // Runs after the contexts are read, since it looks for the po keys they may have set. When
        // the caller has not enabled plural forms, such a unit is refused.
        plural_form(tree, unit, ext, data.plural, out.plural_form);
        if (out.plural_form && !ctx.plural_forms) return std::nullopt;
        data.source = std::move(source.text);
        // The plain target is used only when no target record already holds the text.
        if (target_el && data.targets.empty()) data.target = std::move(target.text);
        for (std::uint32_t c : elem.children) {
            const FragmentNode& note = tree.node(c);
            if (!is_element(note) || note.local() != "note") continue;
            CommentRecord comment;
            comment.context = std::string(py_strip(note.has_text ? std::string_view(note.text) : std::string_view()));
            const std::string* from = note.get("from");
            // The "from" value "po-translator" is expressed by the comment kind alone; any other
            // value is stored under its own key and counts as extracted.
            const bool translator = from && *from == "po-translator";
            comment.extensions.emplace_back("po_comment_kind", translator ? "translator" : "extracted");
            if (from && !translator) comment.extensions.emplace_back("from", *from);
            if (const std::string* priority = note.get("priority")) {
                comment.extensions.emplace_back("priority", *priority);
            }
            const std::string* annotates = note.get("annotates");
            if (annotates == nullptr) annotates = note.get("appliesTo");
            if (annotates) comment.extensions.emplace_back("annotates", *annotates);
            // The comment is the trimmed text; the note's own white space is kept with it.
            if (note.has_text && py_strip(note.text).size() != note.text.size()) {
                comment.extensions.emplace_back("xliff_note_text", note.text);
            }
            data.comments.push_back(std::move(comment));
        }
        // Comes after the unit's own notes and before read_tmx_props, so the comment indexes in
        // the props refer to this combined order.
        group_comments(tree, unit, data.comments);
        TmxCodeProps codes;
        if (!read_tmx_props(tree, unit, data, !data.targets.empty(), codes)) return std::nullopt;
        if (codes.source && data.tags &&
            !restore_tmx_codes(*codes.source, data.tags->source_parts,
                               {&data.tags->source_tag_map})) {
            return std::nullopt;
        }
        if (codes.target && data.tags) {
            // The target's codes are held twice, in the unit's tags and in the first target
            // record. Both maps are passed so that they stay alike after the codes are restored.
            std::vector<TagMapRecord*> maps{&data.tags->target_tag_map};
            if (!data.targets.empty() && data.targets[0].second.tags) {
                maps.push_back(&data.targets[0].second.tags->tag_map);
            }
            if (!restore_tmx_codes(*codes.target, data.tags->target_parts, maps)) {
                return std::nullopt;
            }
        }
        // Of the record's own extensions, this is the only one the 1.x branch copies by key;
        // others reach the unit through FileContext.
        if (const std::string* own = find_pair(record_ext, "resource_source_locale")) {
            set_pair(ext, "resource_source_locale", *own);
        }
        return out;
    }

    // Second-generation XLIFF: one segment.
    const std::string* state = elem.get("state");
    {
        // A missing or empty state counts as "initial", which gives kStatusNew; a word not listed
        // below leaves the status unknown.
        const std::string value = truthy(state) ? *state : std::string("initial");
        if (!is_ascii(value)) return std::nullopt;
        const std::string t = ascii_lower(value);
        std::uint8_t status = kStatusUnknown;
        if (t == "final") {
            status = kStatusApproved;
        } else if (t == "reviewed") {
            status = kStatusReviewed;
        } else if (t == "translated") {
            status = kStatusTranslated;
        } else if (t == "initial") {
            status = kStatusNew;
        }
        data.status = status;
    }
    // In 2.x the unit's id is on the enclosing unit element, and the segment's own id is kept
    // apart as segment_id. Without such an element unit_id stays empty.
    const std::optional<std::uint32_t> owner = ancestor(tree, unit, "unit");
    std::string unit_id;
    if (owner) {
        if (const std::string* id = tree.node(*owner).get("id")) unit_id = *id;
    }
    const std::string* segment_id = elem.get("id");
    // Copies here and moves below: the target record made next still needs target.map, the reverse
    // of the order in the 1.x branch.
    if (!source.map.empty() || !target.map.empty()) {
        data.tags = TagsRecord{source.map, target.map, source.parts, target.parts};
    }
    if (target_el && file.target_locale) {
        TargetRecord t;
        t.text = target.text;
        t.status = data.status;
        if (!target.map.empty() || !target.parts.empty()) {
            t.tags = TargetTagsRecord{std::move(target.map), target.parts};
        }
        data.targets.emplace_back(*file.target_locale, std::move(t));
    }
    units.context_extensions(unit, file, unit_id, ext);
    if (truthy(segment_id)) set_pair(ext, "segment_id", *segment_id);
    set_pair(ext, "xliff_version", ctx.version);
    units.file_structure(unit, ext);
    data.source = std::move(source.text);
    if (target_el && data.targets.empty()) data.target = std::move(target.text);
    if (owner) {
        for (std::uint32_t c : tree.node(*owner).children) {
            const FragmentNode& note = tree.node(c);
            if (!is_element(note) || note.local() != "note") continue;
            CommentRecord comment;
            comment.context = std::string(py_strip(note.has_text ? std::string_view(note.text) : std::string_view()));
            if (const std::string* v = note.get("priority")) comment.extensions.emplace_back("priority", *v);
            if (const std::string* v = note.get("appliesTo")) comment.extensions.emplace_back("annotates", *v);
            if (const std::string* v = note.get("category")) comment.extensions.emplace_back("category", *v);
            data.comments.push_back(std::move(comment));
        }
    } else {
        for (std::uint32_t c : elem.children) {
            // Notes directly in a segment: the 1.2 reading of notes.
            const FragmentNode& note = tree.node(c);
            if (is_element(note) && note.local() == "note") return std::nullopt;
        }
        // These are the numbered notes from the record's extensions, already sorted by their
        // number.
        for (auto& [n, text] : notes) data.comments.push_back(CommentRecord{text, {}, {}, {}, {}});
    }
    // Done last, so the record's own extensions replace values of the same key read from the XML.
    for (auto& [k, v] : record_ext) set_pair(ext, k, v);
    return out;
}

}  // namespace movra
