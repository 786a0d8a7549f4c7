// Inline codes of an XLIFF 1.2 source or target, as the host writer writes
// them: a code read from XLIFF 1.2 as its own element with its attributes and
// content (g and mrk around their text again), a TMX bpt, ept, ph, it or ut as
// its XLIFF namesake and a hi as a g, any other code an empty bx, ex or x.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "lib/fragment_tree.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/xliff_unit_writer.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

// Attribute key under which a TMX code's whole content is kept as XML. It is not copied as an
// attribute of a written element; `append_segment_content` writes its value as the element's
// content, and in `tmx_code_forms` its presence alone means the code does not come back unchanged.
constexpr std::string_view kContentKey = "movra.tmx.content";

constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// Keys with this prefix, `kTokenKey` among them, are bookkeeping and are skipped when stored
// attributes are copied to an element.
constexpr std::string_view kPlaceholderPrefix = "movra.placeholder.";
constexpr std::string_view kTokenKey = "movra.placeholder.token";
// Must open `attribute_data`, line feed included, before `namespace_bindings` reads anything from
// it.
constexpr std::string_view kNamespaceBlock = "movra:xml-namespaces\n";

enum class Kind : unsigned char { Open, Close, Standalone };

// The kind comes from the suffix of the tag type name alone: "b.open" is Open, "b.close" is Close,
// and a name with neither suffix counts as Standalone.
Kind code_kind(const TieRecord& code) noexcept {
    const std::string_view name = tag_type_name(code.type);
    if (name.ends_with(".open")) return Kind::Open;
    if (name.ends_with(".close")) return Kind::Close;
    return Kind::Standalone;
}

// Cuts at the last colon, so "x:bpt" and "bpt" both give "bpt". A code with no original name gives
// an empty view, which matches no element name tested here. The view points into the code.
std::string_view local_name(const TieRecord& code) noexcept {
    if (!code.original_name) return {};
    const std::string_view name = *code.original_name;
    const auto colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Null means the attribute is absent, while a present but empty one gives a pointer to an empty
// string; callers rely on the difference. The pointer is into the code's own attributes.
const std::string* stored(const TieRecord& code, std::string_view key) noexcept {
    for (const auto& [k, v] : code.attributes) {
        if (k == key) return &v;
    }
    return nullptr;
}

// The XLIFF 1.2 inline elements and the attributes each may carry.
struct ElementRule {
    std::string_view name;
    // Rows with fewer than nine names leave empty views in the remaining slots, which is why `has`
    // must refuse an empty attribute name.
    std::array<std::string_view, 9> allowed;
    bool has(std::string_view attribute) const noexcept {
        return std::find(allowed.begin(), allowed.end(), attribute) != allowed.end() &&
               !attribute.empty();
    }
};

// Consulted to see whether a name is an XLIFF element and whether it takes an `id` or a `ctype`.
// Attributes copied from an XLIFF code are not filtered against the row. `mrk` has no `id`, and
// `ept` and `ex` have no `ctype`.
constexpr std::array<ElementRule, 9> kRules = {{
    {"bpt", {"rid", "ctype", "crc", "id", "ts", "xid", "equiv-text"}},
    {"ept", {"rid", "crc", "id", "ts", "xid", "equiv-text"}},
    {"ph", {"ctype", "crc", "assoc", "id", "ts", "xid", "equiv-text"}},
    {"it", {"pos", "rid", "ctype", "crc", "id", "ts", "xid", "equiv-text"}},
    {"bx", {"rid", "ctype", "clone", "id", "ts", "xid", "equiv-text"}},
    {"ex", {"rid", "id", "ts", "xid", "equiv-text"}},
    {"x", {"ctype", "clone", "id", "ts", "xid", "equiv-text"}},
    {"g", {"ctype", "clone", "id", "ts", "xid", "equiv-text"}},
    {"mrk", {"mtype", "mid", "comment", "ts"}},
}};

const ElementRule* rule_of(std::string_view name) noexcept {
    for (const ElementRule& r : kRules) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// These need a start and an end tag around the segment's text, so they are written only through
// `Segment::wrapping`; `element_name` refuses them.
bool is_wrapping(std::string_view name) noexcept { return name == "g" || name == "mrk"; }
// The elements that may hold the code's native text. The others are written self-closing even when
// the code has such text.
bool with_content(std::string_view name) noexcept {
    return name == "bpt" || name == "ept" || name == "ph" || name == "it";
}

// The XLIFF element written for a TMX one.
std::string_view from_tmx(std::string_view local) noexcept {
    // An empty result means the name is not a TMX inline element. `ut` becomes a `ph`, and `hi`
    // becomes a `g`, the only wrapping result.
    if (local == "bpt" || local == "ept" || local == "ph" || local == "it") return local;
    if (local == "ut") return "ph";
    if (local == "hi") return "g";
    return {};
}

std::string_view generated(Kind kind) noexcept {
    switch (kind) {
        case Kind::Open: return "bx";
        case Kind::Close: return "ex";
        case Kind::Standalone: return "x";
    }
    return "x";
}

// Tests that the attribute is present, not its value, so an empty `id` still counts. The answer
// decides whether attributes are copied as read or translated from TMX.
bool is_xliff_code(const TieRecord& code) noexcept {
    // Every XLIFF 1.2 inline element but mrk has an id; TMX's have none.
    return stored(code, "id") || (local_name(code) == "mrk" && stored(code, "mtype"));
}

// Whether the text is an XML name token; none for text beyond ASCII.
std::optional<bool> nmtoken(std::string_view value) noexcept {
    if (value.empty()) return false;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Three outcomes: "a1" is a token, "a b" is not, and "é" cannot be told, which callers
        // turn into a failure. The scan stops at the first deciding character, so a space before a
        // non-ASCII letter gives false.
        if (c >= 0x80) return std::nullopt;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// Python's str.isspace over ASCII; none when the text goes beyond ASCII.
std::optional<bool> has_space(std::string_view value) noexcept {
    // The scan goes on after a space is found, because a later non-ASCII character must still make
    // the answer unknown.
    bool space = false;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x80) return std::nullopt;
        // 0x1C to 0x1F count as space in Python though C's `isspace` leaves them out in the
        // default locale.
        if ((c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20)) space = true;
    }
    return space;
}

// Order of preference: a non-empty `ctype`, a non-empty `type`, then the part of the tag type name
// before its first dot, so "b.open" gives "bold". The fallback uses TMX's spelling "ulined", which
// `ctype_of` converts. The view may point into the code.
std::optional<std::string_view> tag_type(const TieRecord& code) noexcept {
    const std::string* ctype = stored(code, "ctype");
    if (ctype && !ctype->empty()) return *ctype;
    const std::string* type = stored(code, "type");
    if (type && !type->empty()) return *type;
    const std::string_view name = tag_type_name(code.type);
    const std::string_view tag = name.substr(0, name.find('.'));
    if (tag == "b") return "bold";
    if (tag == "i") return "italic";
    if (tag == "u") return "ulined";
    if (tag == "a") return "link";
    return std::nullopt;
}

// A TMX type as a ctype the element allows: none when none fits; `ok` false
// when it cannot be told.
std::optional<std::string> ctype_of(const TieRecord& code, std::string_view name, bool& ok) {
    const auto value = tag_type(code);
    if (!value || value->empty()) return std::nullopt;
    const auto space = has_space(*value);
    if (!space) {
        ok = false;
        return std::nullopt;
    }
    // A value with white space is dropped without failing the segment; only an undecidable one
    // clears `ok`.
    if (*space) return std::nullopt;
    const std::string_view v = *value == "ulined" ? std::string_view("underlined") : *value;
    const bool placeholder = name == "ph" || name == "x";
    const bool delimiter = v == "bold" || v == "italic" || v == "underlined" || v == "link";
    // What is known depends on the element: line and page breaks and images for `ph` and `x`, text
    // styles and links for the rest.
    const bool known = placeholder ? (v == "image" || v == "pb" || v == "lb") : delimiter;
    if (known || v.starts_with("x-")) return std::string(v);
    // A style on a placeholder is dropped rather than prefixed: "bold" on a `ph` gives no ctype,
    // while "image" on a `bpt` gives "x-image" below.
    if (placeholder && delimiter) return std::nullopt;
    return "x-" + std::string(v);
}

// An opening or closing code yields its text only when its local name is one of those listed; a
// standalone code yields it whatever its name. Empty text gives none, so the element is written
// self-closing.
std::optional<std::string_view> code_content(const TieRecord& code) noexcept {
    if (!code.original_text || code.original_text->empty()) return std::nullopt;
    if (code_kind(code) != Kind::Standalone) {
        const std::string_view l = local_name(code);
        if (l != "bpt" && l != "bx" && l != "sc" && l != "ept" && l != "ex" && l != "ec" &&
            l != "it") {
            return std::nullopt;
        }
    }
    return std::string_view(*code.original_text);
}

using Attributes = std::vector<std::pair<std::string, std::string>>;

// Keeps keys unique and in order of first insertion, which is the order they are written in. An
// existing key keeps its place; without `replace` it keeps its value too.
void set(Attributes& a, std::string_view key, std::string_view value, bool replace) {
    for (auto& [k, v] : a) {
        if (k == key) {
            if (replace) v = value;
            return;
        }
    }
    a.emplace_back(std::string(key), std::string(value));
}

void erase_key(Attributes& a, std::string_view key) {
    a.erase(std::remove_if(a.begin(), a.end(), [&](const auto& p) { return p.first == key; }),
            a.end());
}

// `name` is a view of a literal or of the code's original name, so an element must not outlive the
// code it was built from.
struct Element {
    std::string_view name;
    Attributes attributes;
    Attributes namespaces;  // prefix, URI
};

// Prefix to namespace of the declarations in force where the code was read.
Attributes namespace_bindings(const TieRecord& code) {
    Attributes out;
    std::string_view data = code.attribute_data;
    // Data without the block header gives no bindings, and `element_parts` then drops every
    // prefixed attribute except those with the `xml` prefix.
    if (!data.starts_with(kNamespaceBlock)) return out;
    data.remove_prefix(kNamespaceBlock.size());
    while (!data.empty()) {
        // str.splitlines: LF, CR LF and CR end lines here (the others do not
        // occur in prefixes or in URIs the reader keeps).
        std::size_t end = data.find_first_of("\r\n");
        std::string_view line = data.substr(0, end);
        if (end == std::string_view::npos) {
            data = {};
        } else {
            // CR LF is consumed as one line end, a lone CR or LF as one character.
            const std::size_t skip = data[end] == '\r' && end + 1 < data.size() &&
                                             data[end + 1] == '\n'
                                         ? 2
                                         : 1;
            data.remove_prefix(end + skip);
        }
        // Splits at the first equals sign, so a URI may contain more of them: "a=urn:x=y" binds
        // "a" to "urn:x=y".
        const auto eq = line.find('=');
        const std::string_view prefix = line.substr(0, eq);
        const std::string_view uri = eq == std::string_view::npos ? std::string_view()
                                                                  : line.substr(eq + 1);
        // A line with no prefix or no URI is skipped; for a repeated prefix the last line wins.
        if (!prefix.empty() && !uri.empty()) set(out, prefix, uri, true);
    }
    return out;
}

// The element, attributes and namespace declarations written for `code`.
Element element_parts(const TieRecord& code, std::string_view name,
                      const std::optional<std::string>& rid, bool paired, bool& ok) {
    // `name` must be in `kRules`, since the lookup result is used unchecked. `element_name` and
    // `wrapper_name` return only such names or, for the latter, an empty one that the caller
    // filters out.
    const ElementRule& rule = *rule_of(name);
    Element e{name, {}, {}};
    const bool xliff = is_xliff_code(code);
    // Set first so that it leads the attributes and survives the copy below, which does not
    // replace plain keys: with a stored id "7" and `code.id` "9", the element gets "9".
    if (rule.has("id")) e.attributes.emplace_back("id", code.id);
    // A code written under its own XLIFF name keeps its attributes as read. An XLIFF code written
    // as a generated `bx`, `ex` or `x` goes on to the translation further down instead.
    if (xliff && local_name(code) == name) {
        const Attributes bindings = namespace_bindings(code);
        for (const auto& [key, value] : code.attributes) {
            if (std::string_view(key).starts_with(kPlaceholderPrefix) || key == kContentKey) {
                continue;
            }
            const auto colon = key.find(':');
            if (colon == std::string::npos) {
                // A name that cannot be checked as plain ASCII makes the whole segment fail in the
                // end, though writing carries on.
                if (!is_plain_ncname(key)) ok = false;
                set(e.attributes, key, value, false);
                continue;
            }
            const std::string_view prefix = std::string_view(key).substr(0, colon);
            const std::string_view local = std::string_view(key).substr(colon + 1);
            std::string_view uri;
            if (prefix == "xml") {
                uri = kXmlNamespace;
            } else {
                for (const auto& [p, u] : bindings) {
                    if (p == prefix) uri = u;
                }
            }
            // A prefix without a known namespace cannot be declared, so its attribute is left out;
            // this does not fail the segment.
            if (uri.empty()) continue;
            if (!is_plain_ncname(local) || (prefix != "xml" && !is_plain_ncname(prefix)) ||
                prefix == "xmlns") {
                ok = false;
                continue;
            }
            // `xml` is bound by XML itself and needs no declaration. Any other prefix used is
            // declared on the element itself.
            if (prefix != "xml") {
                // One prefix per namespace: the host writer would choose between them.
                for (const auto& [p, u] : e.namespaces) {
                    if (u == uri && p != prefix) ok = false;
                }
                if (uri == kXmlNamespace) ok = false;
                set(e.namespaces, prefix, uri, true);
            }
            set(e.attributes, key, value, true);
        }
        if (rule.has("id")) set(e.attributes, "id", code.id, true);
        // A rid stored with the code is kept when the pair is complete; the computed one only
        // fills a gap.
        if (name == "bx" || name == "ex") {
            // An end whose pair is not in the segment joins nothing.
            if (!rid) erase_key(e.attributes, "rid");
            else set(e.attributes, "rid", *rid, false);
        }
        return e;
    }
    if ((name == "bpt" || name == "ept") && !xliff && paired) {
        // Only the ends of a pair with both ends in the segment carry a rid.
        const std::string* pair = stored(code, "i");
        if (pair && !pair->empty()) {
            // The TMX `i` becomes the rid: "1" gives rid "1", "a b" gives no rid, and a non-ASCII
            // value fails the segment.
            const auto token = nmtoken(*pair);
            if (!token) ok = false;
            else if (*token) set(e.attributes, "rid", *pair, true);
        }
    }
    if (name == "it") {
        const std::string* pos = stored(code, "pos");
        // Default when `pos` is missing or unrecognised: only a closing code gives "close", so a
        // standalone one gives "open". TMX's "begin" and "end" are mapped to XLIFF's "open" and
        // "close".
        std::string_view position = code_kind(code) == Kind::Close ? "close" : "open";
        if (pos && (*pos == "open" || *pos == "close")) position = *pos;
        else if (pos && *pos == "begin") position = "open";
        else if (pos && *pos == "end") position = "close";
        set(e.attributes, "pos", position, true);
    }
    // Both ends receive the same value from the caller, the id of the pair's opening code, which
    // is what joins them.
    if ((name == "bx" || name == "ex") && rid) set(e.attributes, "rid", *rid, true);
    if (name == "ph") {
        const std::string* assoc = stored(code, "assoc");
        if (assoc && *assoc == "p") set(e.attributes, "assoc", "preceding", true);
        if (assoc && *assoc == "f") set(e.attributes, "assoc", "following", true);
        if (assoc && *assoc == "b") set(e.attributes, "assoc", "both", true);
    }
    if (rule.has("ctype")) {
        if (auto ctype = ctype_of(code, name, ok)) set(e.attributes, "ctype", *ctype, true);
    }
    return e;
}

// Gives the name of a code that does not wrap text. A `g`, `mrk` or `hi` gets here when it is
// standalone or when the segment's wrapping pairs do not nest, and becomes `bx`, `ex` or `x` by
// its kind.
std::string_view element_name(const TieRecord& code) noexcept {
    const std::string_view local = local_name(code);
    if (is_xliff_code(code)) {
        if (rule_of(local) && !is_wrapping(local)) return local;
    } else {
        const std::string_view tmx = from_tmx(local);
        if (!tmx.empty() && !is_wrapping(tmx)) return tmx;
    }
    return generated(code_kind(code));
}

std::string_view wrapper_name(const TieRecord& code) noexcept {
    const std::string_view local = local_name(code);
    if (is_xliff_code(code)) {
        if (local == "g") return "g";
        if (local == "mrk") {
            // `mtype` is tested for content here, whereas `is_xliff_code` accepts an empty one;
            // such a `mrk` is written as a generated empty element.
            const std::string* mtype = stored(code, "mtype");
            if (mtype && !mtype->empty()) return "mrk";
        }
        return {};
    }
    return from_tmx(local) == "g" ? std::string_view("g") : std::string_view();
}

// Leaves the tag unfinished: the caller must add ">" or "/>" depending on whether content follows.
void open_tag(XmlText& out, const Element& e) {
    out.raw("<");
    out.raw(e.name);
    for (const auto& [prefix, uri] : e.namespaces) out.attribute("xmlns:" + prefix, uri);
    for (const auto& [key, value] : e.attributes) out.attribute(key, value);
}

using RefMap = std::unordered_map<std::string_view, std::string_view>;

// Looks codes up by the ref a part holds and answers questions that need the whole segment. It
// borrows the parts and the tag map, so both must outlive it and the views in the maps it returns.
class Segment {
public:
    Segment(const std::vector<PartRecord>& parts, const TagMapRecord& tag_map) : parts_(parts) {
        codes_.reserve(tag_map.size());
        for (const auto& [ref, tie] : tag_map) codes_.emplace(ref, &tie);
    }

    // Null for a ref the tag map does not hold; the loops over parts skip such a part.
    const TieRecord* code(std::string_view ref) const {
        auto it = codes_.find(ref);
        return it == codes_.end() ? nullptr : it->second;
    }

    // The parts spell the text with the placeholder tokens of their codes.
    bool spells(std::string_view text) const {
        // `at` is how much of the text is matched so far. For "ab{1}" with the parts "ab" and a
        // code whose token is "{1}", it goes 0, 2, 5 and ends at the text's size. A code without a
        // token, or an unknown ref, adds nothing.
        std::size_t at = 0;
        for (const PartRecord& p : parts_) {
            std::string_view piece;
            if (p.is_text()) {
                piece = p.text;
            } else if (const TieRecord* c = code(p.text)) {
                if (const std::string* token = stored(*c, kTokenKey)) piece = *token;
            }
            // When less text is left than the piece needs, `substr` returns a shorter view and the
            // comparison fails. `at` therefore stays within the text.
            if (text.substr(at, piece.size()) != piece) return false;
            at += piece.size();
        }
        return at == text.size();
    }

    // Ref of each opening or closing code whose pair has both ends here, to the
    // pair's opening ref.
    RefMap paired() const {
        // Both lists are filled before matching, so a closing code that precedes its opening still
        // pairs. With opening "r1" and closing "r2" of one pair, the result maps both to "r1".
        std::vector<std::pair<std::string_view, std::string_view>> opened;  // pair id, ref
        std::vector<std::pair<std::string_view, std::string_view>> closed;
        for (const PartRecord& p : parts_) {
            if (p.is_text()) continue;
            const TieRecord* c = code(p.text);
            if (!c || !c->pair_id) continue;
            const Kind kind = code_kind(*c);
            if (kind == Kind::Open) {
                bool seen = false;
                // Only the first opening of a pair id is kept; a later one with the same id gets
                // no entry.
                for (const auto& [id, _] : opened) seen = seen || id == *c->pair_id;
                if (!seen) opened.emplace_back(*c->pair_id, p.text);
            } else if (kind == Kind::Close) {
                closed.emplace_back(*c->pair_id, p.text);
            }
        }
        RefMap out;
        for (const auto& [id, opening] : opened) {
            bool any = false;
            for (const auto& [cid, ref] : closed) {
                if (cid != id) continue;
                any = true;
                out[ref] = opening;
            }
            // An opening with no closing stays out of the map, so it gets no rid.
            if (any) out[opening] = opening;
        }
        return out;
    }

    // Ref of each code written as a wrapping element, to its element name;
    // empty unless every such pair nests properly.
    RefMap wrapping() const {
        RefMap out;
        struct Open {
            // Points at the optional itself, so two codes that both lack a pair id compare equal
            // and may match.
            const std::optional<std::string>* pair;
            std::string_view ref, name;
        };
        std::vector<Open> stack;
        for (const PartRecord& p : parts_) {
            if (p.is_text()) continue;
            const TieRecord* c = code(p.text);
            if (!c) continue;
            const std::string_view name = wrapper_name(*c);
            if (name.empty()) continue;
            const Kind kind = code_kind(*c);
            if (kind == Kind::Open) {
                stack.push_back({&c->pair_id, p.text, name});
            } else if (kind == Kind::Close) {
                // A closing code must match the innermost open one in pair and name. One mismatch,
                // such as A opened, B opened, A closed, discards the whole result, and every
                // wrapping code is then written as an empty element, since a partial set could
                // give crossed tags.
                if (stack.empty() || *stack.back().pair != c->pair_id ||
                    stack.back().name != name) {
                    return {};
                }
                out[stack.back().ref] = name;
                out[p.text] = name;
                stack.pop_back();
            }
        }
        if (!stack.empty()) return {};
        return out;
    }

private:
    const std::vector<PartRecord>& parts_;
    std::unordered_map<std::string_view, const TieRecord*> codes_;
};

// A TMX sub's type as the ctype of an XLIFF sub; none when none fits, `ok`
// false when it cannot be told.
std::optional<std::string> sub_ctype(const std::string* type, bool& ok) {
    // Follows the non-placeholder rules of `ctype_of`: "ulined" becomes "underlined", a type with
    // white space gives none, and "image" becomes "x-image".
    if (!type || type->empty()) return std::nullopt;
    const auto space = has_space(*type);
    if (!space) {
        ok = false;
        return std::nullopt;
    }
    if (*space) return std::nullopt;
    const std::string_view v = *type == "ulined" ? std::string_view("underlined") : *type;
    if (v == "bold" || v == "italic" || v == "underlined" || v == "link" || v.starts_with("x-")) {
        return std::string(v);
    }
    return "x-" + std::string(v);
}

// The text of a node and of every element inside it, as the host's itertext
// gives it: a comment or processing instruction adds only its tail.
void all_text(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    // The starting node's own tail is not included, as it lies outside the node; the loop adds the
    // tails of the children.
    const FragmentNode& n = tree.node(at);
    if (n.kind != FragmentNode::Kind::Element) return;
    if (n.has_text) out += n.text;
    for (std::uint32_t c : n.children) {
        all_text(tree, c, out);
        const FragmentNode& child = tree.node(c);
        if (child.has_tail) out += child.tail;
    }
}

// A TMX code's whole content (its text and sub elements, as XML) inside the
// element just opened, as the host writer writes it; false when it cannot be.
bool append_tmx_content(XmlText& out, std::string_view content) {
    // The content may be bare text or several siblings, so it needs a single root before it can be
    // parsed.
    std::string wrapped = "<content>";
    wrapped += content;
    wrapped += "</content>";
    FragmentTree tree;
    // Nothing has been written at this point, but the caller has already opened the element; it
    // still closes it and then marks the segment failed.
    if (!tree.parse(wrapped)) return false;
    const FragmentNode& root = tree.node(0);
    bool subs_only = true;
    for (std::uint32_t c : root.children) {
        const FragmentNode& child = tree.node(c);
        // A comment or processing instruction also clears the flag, as it is not an element. The
        // content "a<b>c</b>d" is then written as the text "acd".
        subs_only = subs_only && child.kind == FragmentNode::Kind::Element && child.local() == "sub";
    }
    if (!subs_only) {
        // Only sub elements stand in a TMX code: anything else is written as its text.
        std::string text;
        all_text(tree, 0, text);
        out.text(text);
        return true;
    }
    if (root.has_text) out.text(root.text);
    // An undecidable `type` clears this, but the remaining subs are still written so that the tags
    // stay balanced.
    bool ok = true;
    for (std::uint32_t c : root.children) {
        const FragmentNode& sub = tree.node(c);
        out.raw("<sub");
        if (const auto ctype = sub_ctype(sub.get("type"), ok)) out.attribute("ctype", *ctype);
        if (const std::string* datatype = sub.get("datatype"); datatype && !datatype->empty()) {
            out.attribute("datatype", *datatype);
        }
        out.raw(">");
        std::string text;
        // Anything nested in the sub, further subs included, is flattened to its text; the sub's
        // tail is written after its end tag.
        all_text(tree, c, text);
        out.text(text);
        out.raw("</sub>");
        if (sub.has_tail) out.text(sub.tail);
    }
    return ok;
}

}  // namespace

// Stricter than XML: ASCII only and no colon. "a-1" passes; "1a", "-a" and an empty name do not,
// nor does a name with an accented letter.
bool is_plain_ncname(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool other = (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!(letter || (i > 0 && other))) return false;
    }
    return true;
}

// True for an unprefixed name that is not one of the interchange formats' inline elements, such as
// "strong". `append_segment_content` fails a segment holding such a code.
bool is_markup_element(const TieRecord& code) noexcept {
    if (!code.original_name || code.original_name->empty()) return false;
    const std::string_view name = *code.original_name;
    if (name.find(':') != std::string_view::npos) return false;
    static constexpr std::array<std::string_view, 16> interchange = {
        "bpt", "ept", "ph", "it", "ut", "hi", "g", "x", "bx", "ex", "mrk", "sc", "ec", "pc",
        "sm", "cp"};
    if (name == "em" || name == "sub") {
        // Shared with HTML: there a pair; XLIFF 2's end marker refers to its start.
        return code_kind(code) != Kind::Standalone && !stored(code, "startRef");
    }
    return std::find(interchange.begin(), interchange.end(), name) == interchange.end();
}

void append_segment_content(XmlText& out, std::string_view text,
                            const std::vector<PartRecord>& parts, const TagMapRecord& tag_map) {
    Segment segment(parts, tag_map);
    // When the parts are missing or do not reproduce the text exactly, the text is authoritative
    // and is written plain, without inline elements.
    if (parts.empty() || !segment.spells(text)) {
        out.text(text);
        return;
    }
    const RefMap paired = segment.paired();
    const RefMap wrapping = segment.wrapping();
    std::vector<std::string_view> open;  // wrapping elements written open
    // Collects every reason to give up. The failure is reported once at the end, after all open
    // tags have been closed.
    bool ok = true;
    for (const PartRecord& p : parts) {
        if (p.is_text()) {
            out.text(p.text);
            continue;
        }
        const TieRecord* c = segment.code(p.text);
        if (!c) continue;
        if (is_markup_element(*c)) ok = false;
        auto wrapper = wrapping.find(p.text);
        if (wrapper != wrapping.end() && code_kind(*c) == Kind::Open) {
            // Neither a rid nor the paired flag is passed, because the start and end tags
            // themselves join the pair.
            Element e = element_parts(*c, wrapper->second, std::nullopt, false, ok);
            open_tag(out, e);
            out.raw(">");
            open.push_back(wrapper->second);
        } else if (wrapper != wrapping.end()) {
            // Closing with nothing open would give malformed XML, so this fails at once instead of
            // through `ok`.
            if (open.empty()) {
                out.fail();
                return;
            }
            out.raw("</");
            out.raw(open.back());
            out.raw(">");
            open.pop_back();
        } else {
            auto opening = paired.find(p.text);
            std::optional<std::string> rid;
            if (opening != paired.end()) {
                const TieRecord* first = segment.code(opening->second);
                // The opening code's id serves both ends: with opening id "3" and closing id "4",
                // a `bx` and its `ex` both get rid "3". An id that is ASCII but no name token
                // leaves the rid out without failing.
                const auto token = nmtoken(first->id);
                if (!token) ok = false;
                else if (*token) rid = first->id;
            }
            const std::string_view name = element_name(*c);
            Element e = element_parts(*c, name, rid, opening != paired.end(), ok);
            open_tag(out, e);
            // A TMX code holding sub elements: its whole content, the subs too.
            const std::string* whole =
                with_content(name) ? stored(*c, kContentKey) : nullptr;
            const auto content = with_content(name) ? code_content(*c) : std::nullopt;
            // The stored whole content takes precedence over the native text, which is used only
            // when there is none.
            if (whole) {
                out.raw(">");
                if (!append_tmx_content(out, *whole)) ok = false;
                out.raw("</");
                out.raw(name);
                out.raw(">");
            } else if (content) {
                out.raw(">");
                out.text(*content);
                out.raw("</");
                out.raw(name);
                out.raw(">");
            } else {
                out.raw("/>");
            }
        }
    }
    while (!open.empty()) {
        out.raw("</");
        out.raw(open.back());
        out.raw(">");
        open.pop_back();
    }
    if (!ok) out.fail();
}

namespace {

// TMX inline elements, as a TMX reader names its codes.
bool is_tmx_name(std::string_view name) noexcept {
    // Compares the full original name, so unlike `local_name` a prefixed "x:bpt" does not count.
    return name == "bpt" || name == "ept" || name == "it" || name == "ph" || name == "ut" ||
           name == "hi";
}

const std::string* own_value(const std::vector<std::pair<std::string, std::string>>& own,
                             std::string_view key) noexcept {
    for (const auto& [k, v] : own) {
        if (k == key) return &v;
    }
    return nullptr;
}

bool is_type_character(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
}

// Whether XLIFF gives a TMX code back as it was: its XLIFF element is its
// namesake, its x and i are the XLIFF id, its type a ctype read back the same.
bool comes_back(std::string_view name, std::string_view id,
                const std::vector<std::pair<std::string, std::string>>& own) {
    std::array<std::string_view, 3> allowed{};
    // Types the element's ctype carries without an "x-" prefix, in TMX spelling. Unused slots are
    // empty views, hence the check for an empty type before the search below.
    std::array<std::string_view, 4> types{};
    if (name == "bpt" || name == "it") {
        allowed = {name == "bpt" ? "i" : "pos", "x", "type"};
        types = {"bold", "italic", "ulined", "link"};
    } else if (name == "ept") {
        allowed = {"i"};
    } else if (name == "ph") {
        allowed = {"x", "type", "assoc"};
        types = {"image", "pb", "lb"};
    } else {
        return false;
    }
    // One attribute outside the list is enough to refuse. This includes the `kContentKey` entry,
    // which the caller leaves in for that purpose.
    for (const auto& [k, v] : own) {
        if (std::find(allowed.begin(), allowed.end(), std::string_view(k)) == allowed.end()) {
            return false;
        }
    }
    const std::string* i = own_value(own, "i");
    if (name == "ept") return i && *i == id;
    const std::string* x = own_value(own, "x");
    // `x` must equal the code's id, and for a `bpt` so must `i`: with id "1", x "1" and i "2" is
    // refused.
    if (!x || *x != id || (name == "bpt" && !(i && *i == id))) return false;
    if (name == "it") {
        const std::string* pos = own_value(own, "pos");
        if (!pos || (*pos != "begin" && *pos != "end")) return false;
    }
    if (name == "ph") {
        const std::string* assoc = own_value(own, "assoc");
        if (assoc && *assoc != "p" && *assoc != "f" && *assoc != "b") return false;
    }
    const std::string* type = own_value(own, "type");
    if (!type) return true;
    const std::string_view t = *type;
    if (!t.empty() && std::find(types.begin(), types.end(), t) != types.end()) return true;
    // Other types need the "x-" prefix with something after it: "x-foo" passes, while "x-" and
    // "foo" do not.
    return t.starts_with("x-") && t.size() > 2 && std::all_of(t.begin(), t.end(), is_type_character);
}

}  // namespace

// Returns a JSON array with one entry per known code in segment order, or none when there are no
// parts, when they do not spell the text, or when every TMX code comes back as it was.
std::optional<std::string> tmx_code_forms(std::string_view text,
                                          const std::vector<PartRecord>& parts,
                                          const TagMapRecord& tag_map) {
    if (parts.empty()) return std::nullopt;
    const Segment segment(parts, tag_map);
    if (!segment.spells(text)) return std::nullopt;
    // TMX inline elements have no id attribute; every XLIFF one has.
    auto from_tmx = [](const TieRecord& c) {
        // Separates a TMX `bpt`, `ept`, `ph` or `it` from its XLIFF namesake, since the names are
        // the same. This lambda hides the function `from_tmx` within this body.
        return c.original_name && is_tmx_name(*c.original_name) && !stored(c, "id");
    };
    auto own_attributes = [](const TieRecord& c) {
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& [k, v] : c.attributes) {
            if (!std::string_view(k).starts_with("movra.") || k == kContentKey) own.emplace_back(k, v);
        }
        return own;
    };
    // Every code read from TMX is named once one does not come back as it was: its
    // pair and the labels of the segment's pairs come back whole.
    bool returning = true;
    for (const PartRecord& p : parts) {
        const TieRecord* c = p.is_text() ? nullptr : segment.code(p.text);
        if (c && from_tmx(*c) && !comes_back(*c->original_name, c->id, own_attributes(*c))) {
            returning = false;
            break;
        }
    }
    if (returning) return std::nullopt;
    std::string json = "[";
    bool first = true;
    for (const PartRecord& p : parts) {
        const TieRecord* c = p.is_text() ? nullptr : segment.code(p.text);
        if (!c) continue;
        if (!first) json.push_back(',');
        first = false;
        // An empty entry holds the place of a code not read from TMX, so the entries stay aligned
        // with the segment's codes.
        if (!from_tmx(*c)) {
            json.append("[]");
            continue;
        }
        json.push_back('[');
        // The entry's order is fixed: original name, tag type name, id, attributes object, then
        // the pair id only if there is one. An entry thus has four or five items.
        append_json_string(json, *c->original_name);
        json.push_back(',');
        append_json_string(json, tag_type_name(c->type));
        json.push_back(',');
        append_json_string(json, c->id);
        json.push_back(',');
        append_json_object(json, own_attributes(*c));
        if (c->pair_id) {
            json.push_back(',');
            append_json_string(json, *c->pair_id);
        }
        json.push_back(']');
    }
    json.push_back(']');
    return json;
}

}  // namespace movra
