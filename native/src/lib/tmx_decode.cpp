// Complex TMX units: inline codes, props, notes, usage attributes, tuv data and
// PO data, read from the unit's captured XML into a native unit record.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>
#include <tuple>

#include "common/names.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/stored_json.hpp"
#include "lib/tmx_data.hpp"
#include "lib/unit_decode.hpp"
#include "lib/xml_text.hpp"

namespace movra {
namespace {

using Kind = FragmentNode::Kind;

// Stands in for the "xml:" prefix when add_code copies a code's attributes, so "xml:space" is
// stored as this string followed by "space", the expanded form of the name.
constexpr std::string_view kXmlNamespace = "{http://www.w3.org/XML/1998/namespace}";

// A letter and a decimal number: "c3", "p0".
std::string numbered(char letter, std::uint64_t n) {
    // A 64-bit number has at most 20 digits, so with the letter it needs 21 bytes and to_chars
    // cannot run out of room. That is why the error code is dropped.
    char buf[24];
    buf[0] = letter;
    auto [end, ec] = std::to_chars(buf + 1, buf + sizeof buf, n);
    (void)ec;
    return std::string(buf, static_cast<std::size_t>(end - buf));
}

bool is_ascii(std::string_view s) noexcept {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

// Changes A to Z only, and bytes of multi-byte UTF-8 characters pass through as they are. The code
// that matches prop types and status values tests is_ascii first, because this is no full Unicode
// lowercasing.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Keeps keys unique by linear search. An existing key keeps its place and takes the new value, a
// new one goes to the end, so the list stays in order of first appearance.
void set_pair(StringPairs& pairs, std::string_view key, std::string value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    pairs.emplace_back(std::string(key), std::move(value));
}

// The pointer leads into the vector and dies when the vector grows. Callers that add pairs
// afterwards must copy the value first, as plural_form does, and may then only compare the old
// pointer with null.
const std::string* find_pair(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return &v;
    }
    return nullptr;
}

// `element.get(a) or element.get(b)`: the first non-empty value, else absent.
const std::string* either(const FragmentNode& n, std::string_view a, std::string_view b) {
    // The second attribute is returned as it stands, so the result can point at an empty string.
    // Callers that need a real value test it with truthy, as the tuv language lookup does.
    const std::string* v = n.get(a);
    if (v != nullptr && !v->empty()) return v;
    return n.get(b);
}

bool truthy(const std::string* v) noexcept { return v != nullptr && !v->empty(); }

std::optional<std::string> opt(const std::string* v) {
    if (v == nullptr) return std::nullopt;
    return *v;
}

std::string base_language(std::string_view locale) {
    // The min turns "no separator found" into the full length: "pt-BR" and "pt_BR" both give "pt",
    // and "de" stays "de".
    return ascii_lower(locale.substr(0, std::min(locale.find_first_of("-_"), locale.size())));
}

bool same_language(std::string_view a, std::string_view b) noexcept {
    return language_tags_equal(a, b);
}

// The status code of a status word, as the host's classifier maps it; 0 when unrecognised.
std::uint8_t status_word(std::string_view v) noexcept {
    // Codes are returned one higher than their real value, which leaves 0 free for "no match" even
    // if a status has the code 0. status_from_values takes the one off again. Words are compared
    // exactly, so callers pass them stripped and in lower case.
    if (v == "approved" || v == "signed-off" || v == "final") return kStatusApproved + 1;
    if (v == "reviewed" || v == "review") return kStatusReviewed + 1;
    if (v == "translated" || v == "complete") return kStatusTranslated + 1;
    if (v == "new") return kStatusNew + 1;
    if (v == "draft" || v == "notapproved" || v == "not-approved" || v == "unapproved") {
        return kStatusDraft + 1;
    }
    if (v == "rejected") return kStatusRejected + 1;
    return 0;
}

std::uint8_t status_from_values(const std::vector<std::string>& values) noexcept {
    // Walks backwards, so the last recognised word decides and unrecognised ones are passed over:
    // approved, draft, pending gives draft.
    for (auto it = values.rbegin(); it != values.rend(); ++it) {
        const std::uint8_t code = status_word(*it);
        if (code != 0) return static_cast<std::uint8_t>(code - 1);
    }
    return kStatusUnknown;
}

bool is_status_prop(std::string_view t) noexcept {
    // Expects a lower-case type. Nine is the length of "x-" plus "-status", so the two tests
    // cannot match on overlapping characters; "x-review-status" passes through this last branch.
    return t == "status" || t == "x-status" ||
           (t.size() >= 9 && t.starts_with("x-") && t.ends_with("-status"));
}

// "Client Ref-2" becomes "client_ref_2". Types that differ only in case, spaces or hyphens end up
// with the same key, and with set_pair the last value stays under it; the tmx_props list in
// parse_all still holds each one separately.
std::string normalize_key(std::string_view t) {
    std::string out = ascii_lower(t);
    for (char& c : out) {
        if (c == ' ' || c == '-') c = '_';
    }
    return out;
}

// Looked up when compiling.
struct CodeTypes {
    static constexpr std::uint8_t open = parse_tag_type("custom.open");
    static constexpr std::uint8_t close = parse_tag_type("custom.close");
    static constexpr std::uint8_t standalone = parse_tag_type("custom.standalone");
};

// One segment as text, a tag map and parts (the host's TMX tag parser).
struct Segment {
    // Holds the text outside the inline codes. The content of a bpt, ept, it, ph or ut is kept on
    // its code record and does not appear here.
    std::string text;
    bool coded = false;  // parsed as content with child nodes: the map and parts exist
    // Keyed by c0, c1 and so on in document order. The code parts carry the same keys, which is
    // how apply_code_forms finds the record belonging to a part.
    TagMapRecord map;
    std::vector<PartRecord> parts;
};

// One reader serves the tuvs of a unit in turn. Pair numbers live in the reader and are cleared
// for each coded segment, while text, map and parts go straight into the caller's Segment, which
// must start out empty.
class SegmentReader {
public:
    SegmentReader(const FragmentTree& tree) : tree_(tree) {}

    // A seg without child nodes gives plain text and no parts. A child node of any kind, not just
    // an element, makes the segment coded. False means that markup or a namespace could not be
    // rendered, and the caller then gives up the whole unit.
    bool read(std::uint32_t seg, Segment& out) {
        const FragmentNode& n = tree_.node(seg);
        if (n.children.empty()) {
            out.text = n.text;
            return true;
        }
        out.coded = true;
        // Pair numbers start again at p0 in each coded segment, in order of first sight: source
        // ids 7 and 3 become p0 and p1.
        pair_ids_.clear();
        // Both counters go by reference through the recursion, so codes nested in a container
        // continue the numbering and positions of the segment around them.
        std::int64_t length = 0, order = 0;
        return append(seg, out, length, order);
    }

private:
    // Emits the node's text, then each child followed by its tail. "Hi <hi>you</hi> all" gives the
    // text "Hi ", an open code c0 at position 3, "you", a close code c1 at position 6, and " all",
    // for a length of 10.
    bool append(std::uint32_t at, Segment& out, std::int64_t& length, std::int64_t& order) {
        const FragmentNode& n = tree_.node(at);
        if (n.has_text && !n.text.empty()) add_text(out, n.text, length);
        for (std::uint32_t c : n.children) {
            const FragmentNode& child = tree_.node(c);
            if (child.kind == Kind::Element) {
                // Tried here on a scratch string so that failure can still be reported. add_code
                // makes the same call again for the record and does not look at the result.
                if (child.foreign && !namespace_record(child, scratch_)) return false;
                // Codes are known by their local name, in any namespace.
                const std::string_view name = child.local();
                if (name == "hi" || name == "sub" || is_other_container(child, name)) {
                    const std::string pair = container_pair_id(child);
                    // Worked out once, before the order counter moves, so both ends share one id.
                    // A container without x or i at order 2 has the id c2 on its open and close
                    // codes, although their map keys differ.
                    const std::string own = own_id(child, order);
                    add_code(out, child, own, types_.open, length, order, pair, std::nullopt);
                    if (!append(c, out, length, order)) return false;
                    add_code(out, child, own, types_.close, length, order, pair, std::nullopt);
                } else {
                    // Whatever no branch below claims stays standalone: ph, ut, an "it" whose pos
                    // is neither begin nor end, and an empty element of an unknown name.
                    std::uint8_t type = types_.standalone;
                    if (name == "it") {
                        const std::string* pos = child.get("pos");
                        const std::string p = pos ? ascii_lower(*pos) : std::string();
                        if (p == "begin") {
                            type = types_.open;
                        } else if (p == "end") {
                            type = types_.close;
                        }
                    } else if (name == "bpt") {
                        type = types_.open;
                    } else if (name == "ept") {
                        type = types_.close;
                    }
                    // A code holding elements (sub) keeps its whole content as XML.
                    std::optional<std::string> markup;
                    // Looks for the first element child and renders the content once. Child nodes
                    // of other kinds do not trigger this. The code's content is not walked by
                    // append, so its text adds nothing to the segment's text or length.
                    for (std::uint32_t g : child.children) {
                        if (tree_.node(g).kind != Kind::Element) continue;
                        markup.emplace();
                        if (!content_markup(tree_, c, *markup)) return false;
                        break;
                    }
                    std::optional<std::string> pair;
                    // A bpt and an ept with the same i get the same pair number this way. Unlike a
                    // container, a code with neither i nor id gets no pair, since nothing here
                    // shows what it would belong to.
                    if (const std::string* src = either(child, "i", "id")) pair = normalize(*src);
                    std::optional<std::string> original;
                    // Covers only the text before the first child node; a code with nested
                    // elements has its full content in the markup instead.
                    if (child.has_text && !child.text.empty()) original = child.text;
                    add_code(out, child, own_id(child, order), type, length, order,
                             std::move(pair), std::move(original), std::move(markup));
                }
            }
            // The tail belongs to the enclosing segment, so it is added for children that are not
            // elements too. Otherwise the text after an XML comment would be lost.
            if (child.has_tail && !child.tail.empty()) add_text(out, child.tail, length);
        }
        return true;
    }

    // An element that is no TMX code (another vocabulary's, say) but holds text or
    // nodes: a pair of codes around its content, which stays the segment's.
    static bool is_other_container(const FragmentNode& n, std::string_view name) {
        if (name == "bpt" || name == "ept" || name == "it" || name == "ph" || name == "ut") {
            return false;
        }
        // Only an element with something inside is worth a pair of codes. An empty one is left to
        // the standalone branch of append, which needs no closing code.
        return !n.children.empty() || (n.has_text && !n.text.empty());
    }

    // The length counts code points, not bytes, so a two-byte "é" moves the next code's position
    // by one.
    static void add_text(Segment& out, const std::string& text, std::int64_t& length) {
        out.text += text;
        out.parts.push_back(PartRecord::text_run(text));
        length += code_point_count(text);
    }

    static std::string own_id(const FragmentNode& n, std::int64_t order) {
        const std::string* v = n.get("x");
        // An empty x counts as missing and falls through to i, and an empty i falls through to the
        // number. The result need not be unique, which is why the tag map is keyed by the order
        // number and not by this id.
        if (truthy(v)) return *v;
        v = n.get("i");
        if (truthy(v)) return *v;
        return numbered('c', static_cast<std::uint64_t>(order));
    }

    void add_code(Segment& out, const FragmentNode& n, std::string id, std::uint8_t type,
                  std::int64_t length, std::int64_t& order, std::optional<std::string> pair,
                  std::optional<std::string> original,
                  std::optional<std::string> markup = std::nullopt) {
        TieRecord tie;
        tie.id = std::move(id);
        tie.type = type;
        for (const auto& [k, v] : n.attributes) {
            if (k.starts_with("xml:")) {
                tie.attributes.emplace_back(std::string(kXmlNamespace) + k.substr(4), v);
            } else {
                tie.attributes.emplace_back(k, v);
            }
        }
        // Passed along as an attribute under a "movra." name. apply_code_forms keeps attributes
        // with that prefix when it replaces the others, so the content survives the renaming.
        if (markup) tie.attributes.emplace_back("movra.tmx.content", std::move(*markup));
        // The number of code points of segment text before this code. Adjacent codes share a
        // position and are told apart by their order.
        tie.position = length;
        tie.order = order;
        tie.pair_id = std::move(pair);
        tie.original_name = n.name;
        if (n.foreign) namespace_record(n, tie.attribute_data);
        tie.original_text = std::move(original);
        // Built from the running order, so part and map entry agree and two codes with the same x
        // attribute still get separate entries.
        std::string ref = numbered('c', static_cast<std::uint64_t>(order));
        out.parts.push_back(PartRecord::code_ref(ref));
        out.map.emplace_back(std::move(ref), std::move(tie));
        ++order;
    }

    std::string container_pair_id(const FragmentNode& n) {
        if (const std::string* src = either(n, "i", "id")) return normalize(*src);
        const std::size_t count = pair_ids_.size();
        std::string pair = numbered('p', count);
        // The generated entry exists to take up a slot. The list's size is the next free pair
        // number, so with one pair known this yields p1, and the following new id gets p2.
        pair_ids_.emplace_back(std::string("__generated_").append(std::to_string(count)), pair);
        return pair;
    }

    // The first sight of an id assigns the next number and later sights return the same one, which
    // ties the two ends of a pair together.
    std::string normalize(const std::string& src) {
        for (const auto& [k, v] : pair_ids_) {
            if (k == src) return v;
        }
        std::string pair = numbered('p', pair_ids_.size());
        pair_ids_.emplace_back(src, pair);
        return pair;
    }

    const FragmentTree& tree_;
    std::string scratch_;
    CodeTypes types_;
    std::vector<std::pair<std::string, std::string>> pair_ids_;
};

// {name: value} of the attributes, as the host's dump_json writes them.
std::string attributes_json(const StringPairs& attributes) {
    std::string out;
    append_json_object(out, attributes);
    return out;
}

// The attributes of a node but `skipped`, as the host keeps them.
StringPairs own_attributes(const FragmentNode& n, std::string_view skipped = {}) {
    StringPairs out;
    for (const auto& [k, v] : n.attributes) {
        if (k != skipped) out.emplace_back(k, v);
    }
    return out;
}

// A prop as kept: its type and text, and its own attributes when it has any.
struct KeptProp {
    std::string type;
    std::string text;
    StringPairs attributes;
};

// A note's comment extensions: its own attributes, when it has any.
StringPairs note_extensions(const FragmentNode& note) {
    StringPairs own = own_attributes(note);
    if (own.empty()) return {};
    return {{"tmx_attributes", attributes_json(own)}};
}

// What one tuv carries besides its language and segment.
struct TuvData {
    StringPairs attributes;
    std::vector<KeptProp> props;
    // Each note's text and its comment extensions.
    std::vector<std::pair<std::string, StringPairs>> notes;

    std::optional<std::string> stored() const {
        // Notes do not count here, because they become comments of the unit or target. A tuv that
        // has only a language and notes therefore stores nothing.
        if (attributes.empty() && props.empty()) return std::nullopt;
        std::string out = "{\"attributes\":";
        out += attributes_json(attributes);
        out += ",\"props\":";
        out += props_json(props);
        out.push_back('}');
        return out;
    }

    // Writes one array per prop: ["type","text"], with a third element for further attributes only
    // when there are some. parse_all uses the same layout for the unit's own props.
    static std::string props_json(const std::vector<KeptProp>& props) {
        std::string out = "[";
        bool first = true;
        for (const KeptProp& p : props) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('[');
            append_json_string(out, p.type);
            out.push_back(',');
            append_json_string(out, p.text);
            if (!p.attributes.empty()) {
                out.push_back(',');
                out += attributes_json(p.attributes);
            }
            out.push_back(']');
        }
        out.push_back(']');
        return out;
    }
};

// A code's form: the XLIFF element it was written from and that element's attributes.
using CodeForm = std::optional<std::pair<std::string, StringPairs>>;

// How a tuv's "x-xliff-codes" prop reads: a list of null or [name, {attribute:
// value}] with an XLIFF-only name, another value (a prop of its own), or a text
// the host parse judges (JSON the stored-JSON reader does not take).
enum class FormsRead : unsigned char { Forms, NotForms, Unknown };

FormsRead code_forms(std::string_view text, std::vector<CodeForm>& forms) {
    // The stored-JSON reader has no null: each one in the list is read as "",
    // which a list of forms does not hold.
    std::string replaced;
    replaced.reserve(text.size());
    int depth = 0;
    bool in_string = false, escaped = false, not_forms = false;
    // Tracks strings and escapes so that brackets or the word null inside a string change nothing.
    // The list [null,["g",{"id":"1"}]] becomes ["",["g",{"id":"1"}]].
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            // A real string directly in the list would look the same as a replaced null after
            // parsing, so it has to be noticed here, before the text is rewritten.
            not_forms = not_forms || depth == 1;
            in_string = true;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if (depth == 1 && text.substr(i, 4) == "null") {
            replaced += "\"\"";
            // Together with the loop's own increment this skips the four letters of null, and the
            // continue keeps the "n" from being copied. A null deeper in the list is left as
            // written for the reader to judge.
            i += 3;
            continue;
        }
        replaced.push_back(c);
    }
    const std::optional<StoredJson> parsed = parse_stored_json(replaced);
    // Tested before not_forms, so text the reader cannot parse is left to the host even when the
    // scan has already seen a plain string in it.
    if (!parsed) return FormsRead::Unknown;
    if (not_forms || !parsed->is_array()) return FormsRead::NotForms;
    for (const StoredJson& item : parsed->items) {
        // Only a replaced null can get here, since lists with real strings have already been
        // turned away. The empty form keeps the count right and tells apply_code_forms to leave
        // that code alone.
        if (item.is_string()) {
            forms.emplace_back();
            continue;
        }
        if (!item.is_array() || item.items.size() != 2 || !item.items[0].is_string() ||
            !item.items[1].is_object()) {
            return FormsRead::NotForms;
        }
        const std::string& name = item.items[0].text;
        if (name != "g" && name != "x" && name != "bx" && name != "ex") return FormsRead::NotForms;
        StringPairs attributes;
        for (const auto& [k, v] : item.items[1].members) {
            if (!v.is_string()) return FormsRead::NotForms;
            attributes.emplace_back(k, v.text);
        }
        forms.emplace_back(std::in_place, name, std::move(attributes));
    }
    return FormsRead::Forms;
}

// The tuv's code forms as its first "x-xliff-codes" prop gives them (none when
// it has none or the prop holds no forms); false when the prop cannot be told.
bool tuv_code_forms(const FragmentTree& tree, const FragmentNode& tuv,
                    std::optional<std::vector<CodeForm>>& out) {
    std::string text;
    for (std::uint32_t c : tuv.children) {
        const FragmentNode& prop = tree.node(c);
        if (prop.kind != Kind::Element || prop.local() != "prop") continue;
        const std::string* type = prop.get("type");
        if (!type || *type != kCodeFormsProp) continue;
        if (!tree.leading_text(c, text)) text.clear();
        // Filled step by step and possibly left half done, so it is handed to the caller only when
        // the whole list was read as forms.
        std::vector<CodeForm> forms;
        const FormsRead read = code_forms(text, forms);
        if (read == FormsRead::Forms) out = std::move(forms);
        // The first prop of this type settles the matter and later ones are not looked at. A prop
        // that holds no forms still returns true and leaves out unset, so read_tuv_data then keeps
        // it as an ordinary prop.
        return read != FormsRead::Unknown;
    }
    return true;
}

// The segment's codes named and attributed as the XLIFF elements they were
// written from; as they are when the forms do not count its codes.
void apply_code_forms(Segment& segment, const std::vector<CodeForm>& forms) {
    if (!segment.coded) return;
    // Forms are matched by position, not by id, so the code keys are gathered in the order in
    // which the parts show them. Parts "a", c0, "b", c1 need exactly two forms.
    std::vector<const std::string*> refs;
    for (const PartRecord& part : segment.parts) {
        if (!part.is_text()) refs.push_back(&part.text);
    }
    if (refs.size() != forms.size()) return;
    for (std::size_t i = 0; i < refs.size(); ++i) {
        if (!forms[i]) continue;
        for (auto& [key, code] : segment.map) {
            if (key != *refs[i]) continue;
            const auto& [name, attributes] = *forms[i];
            // Starts from the form's attributes. Of the code's present ones only those named
            // "movra." are carried over, and they win over a form attribute of the same name.
            // Type, position and pair id are not touched.
            StringPairs renamed = attributes;
            for (const auto& [k, v] : code.attributes) {
                if (!k.starts_with("movra.")) continue;
                auto it = std::find_if(renamed.begin(), renamed.end(),
                                       [&](const auto& pair) { return pair.first == k; });
                if (it != renamed.end()) {
                    it->second = v;
                } else {
                    renamed.emplace_back(k, v);
                }
            }
            for (const auto& [k, v] : attributes) {
                if (k == "id") code.id = v;
            }
            // Must follow the loop above, which still reads the old attributes of the code.
            code.attributes = std::move(renamed);
            code.original_name = name;
            break;
        }
    }
}

bool read_tuv_data(const FragmentTree& tree, const FragmentNode& tuv, TuvData& out,
                   bool skip_code_forms) {
    for (const auto& [k, v] : tuv.attributes) {
        // The language is left out because it already decides the tuv's role or the key its target
        // is stored under.
        if (k != "xml:lang" && k != "lang") out.attributes.emplace_back(k, v);
    }
    std::string text;
    for (std::uint32_t c : tuv.children) {
        const FragmentNode& child = tree.node(c);
        if (child.kind != Kind::Element) continue;
        const std::string_view name = child.local();
        if (name == "prop") {
            const std::string* type = child.get("type");
            // Read back into the segment's codes.
            if (skip_code_forms && type && *type == kCodeFormsProp) continue;
            if (!tree.leading_text(c, text)) text.clear();
            out.props.push_back({type ? *type : std::string(), text, own_attributes(child, "type")});
        } else if (name == "note") {
            // Emptiness is tested before stripping, so a note of spaces alone is kept with empty
            // text while a note without text is dropped.
            if (tree.leading_text(c, text) && !text.empty()) {
                out.notes.emplace_back(std::string(py_strip(text)), note_extensions(child));
            }
        }
    }
    return true;
}

// The tu attributes no field holds, {"attributes": {...}}; none when there are none.
std::optional<std::string> tu_data(const FragmentNode& tu) {
    StringPairs kept;
    for (const auto& [k, v] : tu.attributes) {
        // These three are dropped even when empty: tuid becomes unit_id, and parse_all copies both
        // dates whenever the attribute is present.
        if (k == "tuid" || k == "lastusagedate" || k == "changedate") continue;
        // parse_all ignores these four when they are empty, so an empty one has no field and must
        // be kept here. A usagecount of "" is stored as {"attributes":{"usagecount":""}}, while
        // "5" is not.
        if (!v.empty() &&
            (k == "creationdate" || k == "creationid" || k == "changeid" || k == "usagecount")) {
            continue;
        }
        kept.emplace_back(k, v);
    }
    if (kept.empty()) return std::nullopt;
    return "{\"attributes\":" + attributes_json(kept) + "}";
}

// The extension key of an XLIFF unit attribute kept in a prop, or none.
std::optional<std::string_view> xliff_unit_key(std::string_view t) noexcept {
    for (const auto& [type, key] : kXliffUnitProps) {
        if (type == t) return key;
    }
    return std::nullopt;
}

struct ParsedProps {
    MetaRecord meta;
    std::vector<CommentRecord> comments;
    std::optional<ContextRecord> previous, next;
    std::uint8_t status = kStatusUnknown;
    StringPairs extensions;
};

// Reads three neighbouring slots: id, source and target, from 0 for the previous unit and from 3
// for the next. One non-empty slot is enough to make a context, and the other two are then passed
// on as they are, unset or empty.
std::optional<ContextRecord> adjacent(const std::array<std::optional<std::string>, 6>& slots,
                                      std::size_t start) {
    const auto& u = slots[start];
    const auto& s = slots[start + 1];
    const auto& t = slots[start + 2];
    if (!((u && !u->empty()) || (s && !s->empty()) || (t && !t->empty()))) return std::nullopt;
    return ContextRecord{u, s, t, {}};
}

// The numbers are positions in the slot array of parse_all and have to agree with the starts 0 and
// 3 given to adjacent.
int adjacent_slot(std::string_view t) noexcept {
    if (t == "x-previous-id") return 0;
    if (t == "x-previous-source" || t == "x-previous-source-text") return 1;
    if (t == "x-previous-target" || t == "x-previous-target-text") return 2;
    if (t == "x-next-id") return 3;
    if (t == "x-next-source" || t == "x-next-source-text") return 4;
    if (t == "x-next-target" || t == "x-next-target-text") return 5;
    return -1;
}

// A usage count as the host reads it: ASCII digits only; false when it cannot
// be held (more than 64 bits, or digits of other scripts).
bool usage_count(const std::string* v, std::optional<std::int64_t>& out) {
    // Three outcomes: "12" returns true with a count, "12x" or "-5" returns true without one, and
    // "99999999999999999999" returns false because it overflows the 64-bit integer.
    out.reset();
    if (v == nullptr || v->empty()) return true;
    bool digits = true;
    for (char c : *v) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x80) return false;
        if (c < '0' || c > '9') digits = false;
    }
    if (!digits) return true;
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return false;
    out = n;
    return true;
}

// Goes over the children once to collect values, then fills in what depends on all of them. False
// means a value cannot be judged here, and decode_tmx_unit then returns nothing for the unit.
bool parse_all(const FragmentTree& tree, std::uint32_t tu, ParsedProps& out) {
    const FragmentNode& n = tree.node(tu);
    const std::string* changedate = n.get("changedate");
    const std::string* creator_attr = n.get("creationid");
    const std::string creator = creator_attr ? *creator_attr : std::string();
    std::string project, system, context_key;
    std::vector<std::string> status_values;
    std::array<std::optional<std::string>, 6> slots;
    std::vector<KeptProp> written;
    bool seen = false;
    std::string text;
    for (std::uint32_t c : n.children) {
        const FragmentNode& child = tree.node(c);
        if (child.kind != Kind::Element) continue;
        const std::string_view name = child.local();
        if (name == "note") {
            if (tree.leading_text(c, text) && !text.empty()) {
                out.comments.push_back(CommentRecord{std::string(py_strip(text)), opt(changedate),
                                                     {}, {}, note_extensions(child)});
                seen = true;
            }
            continue;
        }
        if (name != "prop") continue;
        seen = true;
        const std::string* raw_type = child.get("type");
        // The type is lowercased for matching, and that works for ASCII only, so any other type
        // makes the unit undecodable here instead of risking a different match.
        if (raw_type && !is_ascii(*raw_type)) return false;
        const std::string type = raw_type ? ascii_lower(*raw_type) : std::string();
        std::string value;
        if (!tree.leading_text(c, value)) value.clear();
        bool names_status = false;
        // A status type is not enough, as the value must name a status too. With "x-client-status"
        // and "pending" the prop falls through to the branches below and is kept by the one that
        // fits.
        if (is_status_prop(type)) {
            const std::string_view stripped = py_strip(value);
            if (!is_ascii(stripped)) return false;
            // A value that names no status is a prop of its own.
            names_status = status_word(ascii_lower(stripped)) != 0;
        }
        if (names_status) {
            status_values.push_back(ascii_lower(py_strip(value)));
        } else if (type == "x-project") {
            project = value;
        } else if (type == "x-system") {
            system = value;
        } else if (type == "x-domain" && !find_pair(out.extensions, "domain")) {
            // The first domain wins; a further one fails the condition above and is treated like
            // the remaining props. Project, system and context key work the other way round, with
            // the last value replacing earlier ones. The raw type cannot be null here, because the
            // type is known to be "x-domain".
            set_pair(out.extensions, "domain", value);
            // Written back as read.
            if (*raw_type != "x-domain") set_pair(out.extensions, "tmx_domain_type", *raw_type);
        } else if (type == "x-context" || type == "x-key") {
            context_key = value;
        } else if (type == "note" || type == "x-note" || type == "comment" || type == "x-comment") {
            out.comments.push_back(
                CommentRecord{std::string(py_strip(value)), opt(changedate), {}, {}, {}});
        } else if (const int slot = adjacent_slot(type); slot >= 0) {
            slots[static_cast<std::size_t>(slot)] = value;
        } else if (const auto key = xliff_unit_key(type)) {
            set_pair(out.extensions, *key, value);
        } else {
            set_pair(out.extensions, "property." + normalize_key(type.empty() ? "unknown" : type),
                     value);
            // Kept a second time because the "property." key loses spelling and repeats. A prop
            // "Client-Ref" is found under "property.client_ref" but is listed here with its own
            // type and attributes.
            written.push_back({raw_type ? *raw_type : std::string("unknown"), value,
                               own_attributes(child, "type")});
        }
    }
    if (!written.empty()) set_pair(out.extensions, "tmx_props", TuvData::props_json(written));
    // These count only with a value, while the dates below count by mere presence. A tu whose only
    // metadata is an empty usagecount therefore ends with the default record.
    const bool valued = truthy(n.get("usagecount")) || truthy(n.get("changeid")) ||
                        truthy(n.get("creationid"));
    const bool dated = n.get("lastusagedate") || n.get("creationdate") || n.get("changedate");
    if (!seen && !valued && !dated) {
        out = ParsedProps{};
        return true;
    }
    const std::string* usage = n.get("usagecount");
    if (!usage_count(usage, out.meta.usage_count)) return false;
    out.meta.last_used = opt(n.get("lastusagedate"));
    if (truthy(n.get("creationdate"))) out.meta.created = *n.get("creationdate");
    out.meta.updated = opt(changedate);
    if (truthy(n.get("changeid"))) out.meta.extensions.emplace_back("change_id", *n.get("changeid"));
    // The written text is kept next to the parsed count, so a value such as "12x", which gives no
    // count, is not lost.
    if (truthy(usage)) out.meta.extensions.emplace_back("usage_count_raw", *usage);
    // Every comment gets the unit's origin, context key and change date.
    if (out.comments.empty() &&
        (!project.empty() || !system.empty() || !creator.empty() || !context_key.empty())) {
        // Origin and context key are held by comments. When there is none, an empty one is made to
        // carry them, otherwise the project, system, creator or key would have no place.
        out.comments.push_back(CommentRecord{std::string(), opt(changedate), {}, {}, {}});
    }
    const bool has_origin = !system.empty() || !project.empty() || !creator.empty();
    auto or_none = [](const std::string& s) -> std::optional<std::string> {
        if (s.empty()) return std::nullopt;
        return s;
    };
    // Done after the loop over the children because a project or context prop may come after the
    // notes it applies to.
    for (CommentRecord& comment : out.comments) {
        if (has_origin) {
            comment.origin = OriginRecord{or_none(system), or_none(project), or_none(creator), {}};
        } else {
            comment.origin.reset();
        }
        comment.context_key = or_none(context_key);
        if (!comment.timestamp || comment.timestamp->empty()) comment.timestamp = opt(changedate);
    }
    out.previous = adjacent(slots, 0);
    out.next = adjacent(slots, 3);
    out.status = status_from_values(status_values);
    return true;
}

// PO entry data in unit props: prop type to unit extension key.
const char* po_unit_key(std::string_view t) noexcept {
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

// The PO fields of a unit; false when a prop type is not ASCII.
bool gettext_fields(const FragmentTree& tree, std::uint32_t tu, StringPairs& extensions,
                    std::vector<CommentRecord>& comments) {
    std::string value;
    for (std::uint32_t c : tree.node(tu).children) {
        const FragmentNode& child = tree.node(c);
        if (child.kind != Kind::Element || child.local() != "prop") continue;
        const std::string* raw_type = child.get("type");
        if (raw_type && !is_ascii(*raw_type)) return false;
        const std::string type = raw_type ? ascii_lower(*raw_type) : std::string();
        if (const char* key = po_unit_key(type)) {
            if (!tree.leading_text(c, value)) value.clear();
            // Repeated x-po-previous props add up, one per line: "a" then "b" gives "a", a line
            // break and "b". For the other keys the last prop wins. The joined string is complete
            // before set_pair overwrites the old value.
            const std::string* before = find_pair(extensions, key);
            if (std::string_view(key) == "po_previous" && before != nullptr) {
                set_pair(extensions, key, *before + "\n" + value);
            } else {
                set_pair(extensions, key, value);
            }
            continue;
        }
        const char* kind = type == "x-po-translator-comment"   ? "translator"
                           : type == "x-po-extracted-comment" ? "extracted"
                                                              : nullptr;
        if (kind != nullptr) {
            if (!tree.leading_text(c, value)) value.clear();
            comments.push_back(CommentRecord{value, std::nullopt, std::nullopt, std::nullopt,
                                             {{"po_comment_kind", kind}}});
        }
    }
    // Looked up after the loop, since the context prop may follow the comments that need it.
    const std::string* context = find_pair(extensions, "po_msgctxt");
    for (CommentRecord& comment : comments) {
        // Index 0 exists because the comments added above all start with po_comment_kind. This
        // relies on the caller passing in an empty list, as decode_tmx_unit does.
        if (comment.extensions[0].second == "extracted") comment.context_key = opt(context);
    }
    return true;
}

// A gettext plural form's Plural and keys, as far as the unit itself gives them;
// false when the group key would be a generated id (the host numbers those).
bool plural_form(const std::string& tuid, StringPairs& extensions,
                 std::optional<PluralRecord>& plural,
                 std::optional<DecodedUnit::PluralForm>& out) {
    const std::string* index = find_pair(extensions, "gettext_index");
    const std::string* msgid_plural = find_pair(extensions, "po_msgid_plural");
    // Either prop alone marks a plural form. With neither, the unit is an ordinary one and nothing
    // is changed.
    if (index == nullptr && msgid_plural == nullptr) return true;
    DecodedUnit::PluralForm form;
    // A missing or empty index is read as the first form, "0".
    form.index = index && !index->empty() ? *index : std::string("0");
    const std::string* entry = find_pair(extensions, "po_entry_index");
    if (entry && !entry->empty()) {
        form.root = *entry;
    } else if (tuid.empty()) {
        return false;
    } else {
        // Forms of one entry share the id before the last bracket, so "menu.file[0]" and
        // "menu.file[1]" both get the root "menu.file". An id without a bracket is its own root.
        const auto bracket = tuid.rfind('[');
        form.root = bracket == std::string::npos ? tuid : tuid.substr(0, bracket);
    }
    const std::string variant = msgid_plural ? *msgid_plural : std::string();
    plural = PluralRecord{variant, std::nullopt, kNoPluralCategory, {{"gettext_index", form.index}}};
    // Remembers that the empty po_msgid added next was filled in here and not read from the unit.
    form.msgid_open = find_pair(extensions, "po_msgid") == nullptr;
    if (form.msgid_open) extensions.emplace_back("po_msgid", std::string());
    // The appends may move the vector's storage, so from here on index and entry are only compared
    // with null; their values were copied into the form earlier.
    if (index == nullptr) extensions.emplace_back("gettext_index", form.index);
    if (entry == nullptr) extensions.emplace_back("po_entry_index", form.root);
    out = std::move(form);
    return true;
}

bool has_fuzzy_flag(const StringPairs& extensions) {
    const std::string* flags = find_pair(extensions, "flags");
    if (flags == nullptr) return false;
    std::string_view rest = *flags;
    for (;;) {
        // Compares whole, stripped items, so "c-format, fuzzy" matches and "no-fuzzy" does not.
        // For the last item the comma position is npos, and substr then takes all that remains.
        const auto comma = rest.find(',');
        if (py_strip(rest.substr(0, comma)) == "fuzzy") return true;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::uint8_t status_code(std::string_view word) noexcept {
    const std::uint8_t code = parse_status_name(word);
    return code == kNoName ? static_cast<std::uint8_t>(kStatusUnknown) : code;
}

}  // namespace

// Takes the record apart by moving its strings, so the caller must not rely on its texts
// afterwards. No XML is read here: the unit is built from the record's own fields.
UnitRecord plain_tmx_unit(InterchangeUnitRecord&& record, const UnitDecodeContext& ctx) {
    UnitRecord unit;
    unit.source = std::move(record.source);
    unit.target = std::move(record.target);
    unit.targets.reserve(record.variants.size());
    for (auto& [locale, text] : record.variants) {
        TargetRecord target;
        // An empty variant still gets an entry for its locale, but its text stays unset.
        if (!text.empty()) target.text = std::move(text);
        // A repeated locale keeps its first position and takes the last text.
        bool merged = false;
        for (auto& [k, v] : unit.targets) {
            if (k == locale) {
                v = std::move(target);
                merged = true;
                break;
            }
        }
        if (!merged) unit.targets.emplace_back(std::move(locale), std::move(target));
    }
    unit.status = status_code(record.status);
    unit.extensions = std::move(record.extensions);
    // A unit_id the reader has already put among the extensions takes precedence over the record's
    // own field. The domain below does the opposite and replaces what is there.
    if (find_pair(unit.extensions, "unit_id") == nullptr) {
        unit.extensions.emplace_back("unit_id", record.unit_id);
    }
    if (!ctx.domain.empty()) set_pair(unit.extensions, "domain", ctx.domain);
    return unit;
}

// An empty result means the unit cannot be decoded here, for instance for lack of XML, a failed
// parse, a language tag or needed prop type that is not ASCII, or a plural form the context does
// not allow. The record is only read, so the caller still has it whole.
std::optional<DecodedUnit> decode_tmx_unit(const InterchangeUnitRecord& record,
                                           const UnitDecodeContext& ctx) {
    if (!record.xml) return std::nullopt;
    // The node references used below point into the leased tree, so the lease has to live until
    // the function ends, and the tree must not be parsed again in between.
    FragmentLease lease;
    FragmentTree& tree = lease.tree();
    if (!tree.parse(*record.xml)) return std::nullopt;
    // The captured XML may have the tu as its root or as a child of it.
    std::int64_t found = tree.node(0).local() == "tu" ? 0 : tree.find_child(0, "tu");
    if (found < 0) return std::nullopt;
    const auto tu = static_cast<std::uint32_t>(found);
    const FragmentNode& elem = tree.node(tu);
    const bool full = ctx.mode == ReadMode::Full;
    const bool with_status = ctx.mode == ReadMode::TextStatus;
    const bool requested = ctx.requested_target;

    DecodedUnit out;
    // The key comes from the record, while the unit_id extension set later is the tuid as written.
    // They can differ when the tu has no tuid, which generated_id records.
    out.key = record.unit_id;
    const std::string* tuid_attr = elem.get("tuid");
    const std::string tuid = tuid_attr ? *tuid_attr : std::string();
    out.generated_id = tuid.empty();

    bool metadata_seen = false;
    if (full) {
        for (const char* a :
             {"changedate", "creationid", "creationdate", "lastusagedate", "changeid", "usagecount"}) {
            // Presence is enough here, even with an empty value; parse_all decides what the values
            // are worth.
            if (elem.get(a) != nullptr) metadata_seen = true;
        }
    }
    std::vector<std::string> status_values;

    // The tu's own srclang when it names another language than the document's.
    std::optional<std::string> own_source;
    // An explicitly requested source, an unknown document source or the value "*all*" leaves the
    // document's source in force. With a document source of "en" and a srclang of "de", the "de"
    // tuv becomes this unit's source.
    if (const std::string* written = elem.get("srclang");
        truthy(written) && *written != "*all*" && !ctx.requested_source && ctx.source_locale &&
        !ctx.source_locale->empty()) {
        if (!is_ascii(*written)) return std::nullopt;
        std::string locale = normalize_language_tag(*written);
        if (!locale.empty() && !same_language(locale, *ctx.source_locale)) own_source = locale;
    }
    // A known source locale must match in full: "en-US" is not the source of an "en" document.
    // Only without one are base languages compared, and source_base then has to be in lower case
    // to match what base_language returns.
    auto is_source_locale = [&](const std::string& locale) {
        if (locale.empty()) return false;
        if (ctx.source_locale && !ctx.source_locale->empty()) return locale == *ctx.source_locale;
        return base_language(locale) == ctx.source_base;
    };
    auto is_requested_target = [&](const std::string& locale) {
        if (locale.empty()) return false;
        if (ctx.target_locale && !ctx.target_locale->empty()) return locale == *ctx.target_locale;
        return base_language(locale) == ctx.target_base;
    };

    Segment source, target;
    bool source_seen = false, target_seen = false;
    std::optional<TuvData> source_tuv, target_tuv;
    UnitRecord& data = out.data;
    SegmentReader segments(tree);
    std::string text;
    for (std::uint32_t c : elem.children) {
        const FragmentNode& child = tree.node(c);
        if (child.kind != Kind::Element) continue;
        const std::string_view name = child.local();
        if (name == "tuv") {
            const std::string* raw = either(child, "xml:lang", "lang");
            std::string locale;
            if (truthy(raw)) {
                if (!is_ascii(*raw)) return std::nullopt;
                locale = normalize_language_tag(*raw);
            }
            const bool is_source = own_source ? (!locale.empty() && same_language(locale, *own_source))
                                              : is_source_locale(locale);
            // With a requested target, tuvs in further languages are passed over before their
            // segments are read, so problems in them do not stop the unit.
            if (!is_source && requested && !is_requested_target(locale)) continue;
            const std::int64_t seg = tree.find_child(c, "seg");
            if (seg < 0) continue;
            for (std::uint32_t p : child.children) {
                const FragmentNode& prop = tree.node(p);
                if (prop.kind != Kind::Element || prop.local() != "prop" || !prop.get("type")) {
                    continue;
                }
                const std::string& type = *prop.get("type");
                // Segment markers on a target tuv rule the unit out for this decoder; on the
                // source tuv they do not.
                if (!is_source && type == kSegmentMarkersProp) return std::nullopt;
            }
            std::optional<std::vector<CodeForm>> forms;
            // Read before the segment so that an unreadable prop ends the work early. The forms
            // themselves can be applied only once the codes exist.
            if (!tuv_code_forms(tree, child, forms)) return std::nullopt;
            Segment segment;
            if (!segments.read(static_cast<std::uint32_t>(seg), segment)) return std::nullopt;
            if (forms) apply_code_forms(segment, *forms);
            std::optional<TuvData> tuv_data;
            if (full) {
                tuv_data.emplace();
                read_tuv_data(tree, child, *tuv_data, forms.has_value());
            }
            if (is_source) {
                // The source test comes before the target test, so a tuv that fits both is the
                // source. A later tuv for the same role replaces the earlier one.
                source = std::move(segment);
                source_seen = true;
                source_tuv = std::move(tuv_data);
            } else if (requested) {
                target = std::move(segment);
                target_seen = true;
                target_tuv = std::move(tuv_data);
            } else {
                // A tuv without a language is kept under "", naming no document target.
                if (!locale.empty()) out.registered.push_back(locale);
                TargetRecord t;
                // An empty seg leaves the text unset. A seg that holds only codes has parts and so
                // gets an empty text, which keeps the two apart.
                if (!segment.text.empty() || !segment.parts.empty()) t.text = segment.text;
                if (!segment.map.empty() || !segment.parts.empty()) {
                    t.tags = TargetTagsRecord{std::move(segment.map), std::move(segment.parts)};
                }
                if (tuv_data) {
                    for (auto& [note, own] : tuv_data->notes) {
                        t.comments.push_back(
                            CommentRecord{std::move(note), {}, {}, {}, std::move(own)});
                    }
                    if (auto stored = tuv_data->stored()) t.extensions.emplace_back("tmx_tuv", *stored);
                }
                bool replaced = false;
                // A repeated locale keeps its first position and takes the last tuv, as in
                // plain_tmx_unit.
                for (auto& [k, v] : data.targets) {
                    if (k == locale) {
                        v = std::move(t);
                        replaced = true;
                        break;
                    }
                }
                if (!replaced) data.targets.emplace_back(locale, std::move(t));
            }
        } else if (name == "prop") {
            if (full) {
                // In full mode the props are left to parse_all, which runs after this loop. In
                // text-and-status mode only status props are read, and status_from_values later
                // skips values that name no status.
                metadata_seen = true;
            } else if (with_status) {
                const std::string* raw_type = child.get("type");
                if (raw_type && !is_ascii(*raw_type)) return std::nullopt;
                if (is_status_prop(raw_type ? ascii_lower(*raw_type) : std::string())) {
                    if (!tree.leading_text(c, text)) text.clear();
                    const std::string_view stripped = py_strip(text);
                    if (!is_ascii(stripped)) return std::nullopt;
                    status_values.push_back(ascii_lower(stripped));
                }
            }
        } else if (name == "note" && full) {
            metadata_seen = true;
        }
    }

    ParsedProps parsed;
    bool have_parsed = false;
    if (full && metadata_seen) {
        if (!parse_all(tree, tu, parsed)) return std::nullopt;
        have_parsed = true;
        data.status = parsed.status;
    } else if (with_status) {
        data.status = status_from_values(status_values);
    }

    // Codes on one side are enough to make the record; a side with plain text then has an empty
    // map. The parts are copied and not moved, because whether the target has parts is still asked
    // near the end.
    if ((source_seen && source.coded) || (target_seen && target.coded)) {
        TagsRecord tags;
        tags.source_tag_map = std::move(source.map);
        tags.target_tag_map = std::move(target.map);
        tags.source_parts = source.parts;
        tags.target_parts = target.parts;
        data.tags = std::move(tags);
    }

    StringPairs& extensions = data.extensions;
    if (have_parsed) extensions = parsed.extensions;
    // Set after the extensions are taken over from the props, which would otherwise overwrite it.
    // It is empty when the tu has no tuid.
    set_pair(extensions, "unit_id", tuid);
    std::vector<CommentRecord> po_comments;
    if (!gettext_fields(tree, tu, extensions, po_comments)) return std::nullopt;
    if (!plural_form(tuid, extensions, data.plural, out.plural_form)) return std::nullopt;
    if (out.plural_form && !ctx.plural_forms) return std::nullopt;
    // Comes after the status has been read from the props, so a fuzzy flag overrides even
    // "approved", for the unit and for the targets gathered so far.
    if (has_fuzzy_flag(extensions)) {
        data.status = kStatusDraft;
        for (auto& [locale, t] : data.targets) t.status = kStatusDraft;
    }
    std::vector<CommentRecord>& comments = data.comments;
    if (have_parsed) comments = std::move(parsed.comments);
    if (!po_comments.empty()) {
        std::vector<CommentRecord> kept;
        for (CommentRecord& comment : comments) {
            bool dropped = false;
            for (const CommentRecord& po : po_comments) {
                // A comment gives way when its context equals that of some PO comment. Those that
                // remain keep their order and come before the PO comments.
                if (po.context == comment.context) dropped = true;
            }
            if (!dropped) kept.push_back(std::move(comment));
        }
        for (CommentRecord& po : po_comments) kept.push_back(std::move(po));
        comments = std::move(kept);
    }
    // Handles both sides alike; the target entry is filled only when a target was requested.
    // Otherwise each target has its tuv data in its own extensions. The "annotates" pair tells
    // later readers which side a note belongs to.
    for (auto [side, key, tuv] : {std::tuple{"source", "tmx_source_tuv", &source_tuv},
                                  std::tuple{"target", "tmx_tuv", &target_tuv}}) {
        if (!*tuv) continue;
        for (const auto& [note, own] : (*tuv)->notes) {
            StringPairs kept{{"annotates", side}};
            kept.insert(kept.end(), own.begin(), own.end());
            comments.push_back(CommentRecord{note, {}, {}, {}, std::move(kept)});
        }
        if (auto stored = (*tuv)->stored()) set_pair(extensions, key, *stored);
    }
    if (full) {
        if (auto kept = tu_data(elem)) set_pair(extensions, "tmx_tu", *kept);
    }
    // Set after the props have been read, so the context's domain replaces one from an x-domain
    // prop.
    if (!ctx.domain.empty()) set_pair(extensions, "domain", ctx.domain);
    if (own_source) set_pair(extensions, "resource_source_locale", *own_source);
    // The header's source fingerprint, which the reader gave the record.
    if (const std::string* fp = find_pair(record.extensions, "source_fingerprint")) {
        set_pair(extensions, "source_fingerprint", *fp);
    }

    data.source = std::move(source.text);
    // Follows the same rule as the other targets: an empty seg or a missing tuv leaves the target
    // unset, and one with only codes gives an empty text.
    if (!target.text.empty() || !target.parts.empty()) data.target = std::move(target.text);
    if (have_parsed) {
        data.meta = std::move(parsed.meta);
        data.previous_context = std::move(parsed.previous);
        data.next_context = std::move(parsed.next);
    }
    return out;
}

}  // namespace movra
