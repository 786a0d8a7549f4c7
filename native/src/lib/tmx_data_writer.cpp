// write_tmx_data and the TMX document start and end (see lib/tmx_data.hpp).
#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "lib/fragment_tree.hpp"
#include "lib/tmx_data.hpp"
#include "lib/tmx_json.hpp"
#include "lib/xml_text.hpp"

namespace movra {

namespace {

constexpr std::string_view kPropertyPrefix = "property.";
constexpr std::string_view kTokenKey = "movra.placeholder.token";
constexpr std::string_view kContentKey = "movra.tmx.content";
constexpr std::string_view kUndetermined = "und";
// One line break per nesting level, with two more spaces each: level 3, a tuv, gives a newline and
// six spaces. Out::indent indexes this without a range check, so levels must stay within 0 to 4.
constexpr std::array<std::string_view, 5> kIndents = {"\n", "\n  ", "\n    ", "\n      ",
                                                      "\n        "};

// Text written into one string, escaped for the layout; `ok` turns false at the
// first text that is not XML, and the whole piece is then dropped.
class Out {
public:
    // Keeps a reference and appends to what the string already holds; the string must outlive this
    // object.
    Out(std::string& s, bool host) : s_(s), host_(host) {}

    bool ok() const noexcept { return ok_; }
    bool host() const noexcept { return host_; }

    // Neither escaped nor checked as XML text, so it is for markup and names; values go through
    // text() or attribute().
    void raw(std::string_view bytes) { s_.append(bytes); }
    void indent(std::size_t level) {
        if (host_) s_.append(kIndents[level]);
    }
    void text(std::string_view t) { escaped(t, false); }
    void attribute(std::string_view name, std::string_view value) {
        s_.push_back(' ');
        s_.append(name);
        s_.append("=\"");
        escaped(value, true);
        s_.push_back('"');
    }
    // <name attributes>text</name>, the text always present.
    void text_element(std::string_view name, std::string_view attr_name,
                      std::string_view attr_value, std::string_view t) {
        s_.push_back('<');
        s_.append(name);
        if (!attr_name.empty()) attribute(attr_name, attr_value);
        s_.push_back('>');
        text(t);
        s_.append("</");
        s_.append(name);
        s_.push_back('>');
    }

private:
    // An empty answer means that the character is written as it stands. The tab and line feed are
    // escaped in attributes because an XML parser would otherwise turn them into spaces there.
    std::string_view escape_of(char c, bool attr) const noexcept {
        switch (c) {
            case '<': return "&lt;";
            case '>': return "&gt;";
            case '&': return "&amp;";
            case '\r': return "&#13;";
            // Quotes are where the layouts differ: the host layout escapes a double quote in
            // attributes only and leaves an apostrophe alone, while the compact layout escapes
            // both everywhere.
            case '"': return attr || !host_ ? std::string_view("&quot;") : std::string_view();
            case '\'': return host_ ? std::string_view() : std::string_view("&apos;");
            case '\t': return attr ? std::string_view("&#9;") : std::string_view();
            case '\n': return attr ? std::string_view("&#10;") : std::string_view();
            default: return {};
        }
    }

    void escaped(std::string_view t, bool attr) {
        // The bad text is left out and writing goes on, so the string may look complete; ok() is
        // what tells the caller to drop it.
        if (!is_xml_text(t)) {
            ok_ = false;
            return;
        }
        // `run` is where the part not yet copied begins. For a&b the match at index 1 copies "a",
        // adds the escape and sets run to 2, and the final append copies "b".
        std::size_t run = 0;
        for (std::size_t i = 0; i < t.size(); ++i) {
            std::string_view esc = escape_of(t[i], attr);
            if (esc.empty()) continue;
            s_.append(t.substr(run, i - run));
            s_.append(esc);
            run = i + 1;
        }
        s_.append(t.substr(run));
    }

    std::string& s_;
    bool host_;
    bool ok_ = true;
};

const std::string* find_pair(const StringPairs& pairs, std::string_view key) noexcept {
    return find_extension(pairs, key);
}

bool is_ascii(std::string_view s) noexcept {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The extension key of a prop type as the host normalises it; none where its
// lower-casing is not plain ASCII.
std::optional<std::string> prop_key(std::string_view type) {
    if (type.empty()) type = "unknown";
    if (!is_ascii(type)) return std::nullopt;
    std::string key(kPropertyPrefix);
    for (char c : type) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        // Different types can end in one key: "X-Client Name" and "x-client-name" both give
        // "property.x_client_name". prop_pairs has to allow for several stored props behind one
        // extension.
        if (c == ' ' || c == '-') c = '_';
        key.push_back(c);
    }
    return key;
}

// The (type, text) props of the "property." extensions: those stored under
// `pairs_key` first, as read, then the others.
template <class Map>
std::optional<StringPairs> prop_pairs(const Map& extensions, std::string_view pairs_key,
                                      std::string_view skipped, bool keep_empty) {
    // Kept lists and extensions may be long: every lookup is hashed.
    std::vector<std::pair<std::string_view, std::string_view>> current;
    // Views into `extensions`, which must not change while this function runs. For a repeated key
    // emplace keeps the first value.
    std::unordered_map<std::string_view, std::string_view> value_of;
    for (const auto& [key, value] : extensions) {
        if (std::string_view(key).starts_with(kPropertyPrefix)) {
            current.emplace_back(key, value);
            value_of.emplace(key, value);
        }
    }
    StringPairs stored;
    for (const auto& [key, value] : extensions) {
        if (key != pairs_key) continue;
        auto read = tmx_json::read_pairs(value);
        // A stored list that cannot be read gives none, and the callers then decline the unit or
        // the header instead of losing its props.
        if (!read) return std::nullopt;
        stored = std::move(*read);
        break;
    }
    std::vector<std::string> keys;
    keys.reserve(stored.size());
    for (const auto& [type, text] : stored) {
        auto key = prop_key(type);
        if (!key) return std::nullopt;
        keys.push_back(std::move(*key));
    }
    // The last position at which each key is stored. The views point into `keys`, which must not
    // grow from here on.
    std::unordered_map<std::string_view, std::size_t> last;
    for (std::size_t i = 0; i < keys.size(); ++i) last.insert_or_assign(keys[i], i);
    StringPairs out;
    std::unordered_set<std::string_view> listed;
    for (std::size_t i = 0; i < stored.size(); ++i) {
        const auto value = value_of.find(keys[i]);
        // A stored prop whose extension has since been removed is dropped.
        if (value == value_of.end()) continue;
        // An extension holds one value per key, so the last stored prop of a key takes it and
        // earlier ones keep the text they were read with. Stored x-a "1" and x-a "2" with
        // property.x_a now "9" come out as "1" and "9".
        const bool own = last[keys[i]] == i && keys[i] != skipped;
        out.emplace_back(stored[i].first, own ? std::string(value->second) : stored[i].second);
        listed.insert(keys[i]);
    }
    // Extensions without a stored prop follow, with the rest of the key as their type:
    // "property.client" becomes "client". `keep_empty` matters only here; a stored prop is written
    // even when its text is empty.
    for (const auto& [key, value] : current) {
        if (key == skipped || listed.contains(key)) continue;
        if (keep_empty || !value.empty()) {
            out.emplace_back(std::string(key.substr(kPropertyPrefix.size())), std::string(value));
        }
    }
    return out;
}

const std::string* header_extension(const InterchangeHeader& h, std::string_view key) {
    auto it = h.extensions.find(key);
    return it == h.extensions.end() ? nullptr : &it->second;
}

std::string_view header_or(const InterchangeHeader& h, std::string_view key,
                           std::string_view fallback) {
    const std::string* v = header_extension(h, key);
    return v ? std::string_view(*v) : fallback;
}

struct HeaderItems {
    StringPairs props;
    std::vector<std::string> notes;
};

std::optional<HeaderItems> header_items(const InterchangeHeader& h) {
    HeaderItems items;
    std::string_view skipped;
    if (const std::string* stored = header_extension(h, "tmx_header_notes")) {
        auto notes = tmx_json::read_texts(*stored);
        if (!notes) return std::nullopt;
        items.notes = std::move(*notes);
        // The kept notes are written as note elements. Without this the "property.note" extension
        // would come out once more as a prop.
        skipped = "property.note";
    }
    auto props = prop_pairs(h.extensions, "tmx_header_props", skipped, true);
    if (!props) return std::nullopt;
    items.props = std::move(*props);
    return items;
}

// ---------------------------------------------------------------------------
// Inline codes

using TagMap = TagMapRecord;

// A side's codes by their ref, for segments that may hold many.
class CodeIndex {
public:
    // Stores views of the keys and pointers to the codes, so the map must outlive the index and
    // stay unchanged.
    explicit CodeIndex(const TagMap& map) {
        codes_.reserve(map.size());
        for (const auto& [key, code] : map) codes_.emplace(key, &code);
    }
    const TieRecord* find(std::string_view ref) const noexcept {
        auto it = codes_.find(ref);
        return it == codes_.end() ? nullptr : it->second;
    }

private:
    std::unordered_map<std::string_view, const TieRecord*> codes_;
};

const std::string* code_attribute(const TieRecord& c, std::string_view name) noexcept {
    return find_pair(c.attributes, name);
}

enum class Kind : std::uint8_t { Open, Close, Standalone };

// The range check comes before the name lookup; a type out of range has an empty name, which
// kind_of takes for a standalone code.
std::string_view type_name(const TieRecord& c) noexcept {
    return c.type < kTagTypeCount ? tag_type_name(c.type) : std::string_view();
}

// Goes by the end of the type name: "b.open" opens, "b.close" closes, and a name with neither
// ending stands alone.
Kind kind_of(const TieRecord& c) noexcept {
    const std::string_view t = type_name(c);
    if (t.ends_with(".open")) return Kind::Open;
    if (t.ends_with(".close")) return Kind::Close;
    return Kind::Standalone;
}

// The element name without its prefix: "xlf:g" gives "g". A code without an original name gives an
// empty one, which tmx_element does not find, so write_code chooses by kind.
std::string_view local_name(const TieRecord& c) noexcept {
    if (!c.original_name) return {};
    std::string_view n = *c.original_name;
    const auto colon = n.rfind(':');
    return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// An `i` without an `id` marks a code that came from TMX. pair_labels and pair_number then prefer
// that `i` over a made one.
bool read_from_tmx(const TieRecord& c) noexcept {
    return code_attribute(c, "i") && !code_attribute(c, "id");
}

// The text to put inside the code's element, or none. Opening and closing codes have one only
// under the listed element names: an opening "g" gives none even if its original text is set,
// while a standalone code of any name gives its text.
std::optional<std::string_view> code_content(const TieRecord& c) noexcept {
    if (!c.original_text || c.original_text->empty()) return std::nullopt;
    static constexpr std::array<std::string_view, 7> atomic = {"bpt", "bx", "sc", "ept",
                                                               "ex",  "ec", "it"};
    if (kind_of(c) != Kind::Standalone &&
        std::find(atomic.begin(), atomic.end(), local_name(c)) == atomic.end()) {
        return std::nullopt;
    }
    return std::string_view(*c.original_text);
}

// The `type` attribute, from the first source that has one: ctype, then type, then the tag name.
// An empty attribute counts as missing, so the next source is tried.
std::optional<std::string_view> tag_type(const TieRecord& c) noexcept {
    const std::string* ctype = code_attribute(c, "ctype");
    // XLIFF's name of TMX's "ulined".
    if (ctype && *ctype == "underlined") return "ulined";
    if (ctype && !ctype->empty()) return std::string_view(*ctype);
    const std::string* type = code_attribute(c, "type");
    if (type && !type->empty()) return std::string_view(*type);
    const std::string_view t = type_name(c);
    // The part before the first dot, so "b.open" and "b.close" both give "b" and hence "bold".
    const std::string_view tag = t.substr(0, t.find('.'));
    if (tag == "b") return "bold";
    if (tag == "i") return "italic";
    if (tag == "u") return "ulined";
    if (tag == "a") return "link";
    return std::nullopt;
}

// Decides whether the id is written as the `x` attribute. A code with one of the listed names
// needs an `x` or `id` attribute of its own for that; a code with any other name has its id
// written.
bool has_own_id(const TieRecord& c) noexcept {
    static constexpr std::array<std::string_view, 12> names = {
        "bpt", "ept", "hi", "it", "ph", "ut", "sub", "g", "mrk", "x", "bx", "ex"};
    if (std::find(names.begin(), names.end(), local_name(c)) == names.end()) return true;
    return code_attribute(c, "x") || code_attribute(c, "id");
}

// The TMX element for an element name, or empty where the table has none, as for "g". Here "bx"
// and "sc" become "bpt", "ex" and "ec" become "ept", and "x" becomes "ph".
std::string_view tmx_element(std::string_view name) noexcept {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table = {{
        {"bpt", "bpt"}, {"ept", "ept"}, {"hi", "hi"}, {"it", "it"}, {"ph", "ph"}, {"ut", "ut"},
        {"bx", "bpt"}, {"sc", "bpt"}, {"ex", "ept"}, {"ec", "ept"}, {"x", "ph"},
    }};
    for (const auto& [from, to] : table) {
        if (from == name) return to;
    }
    return {};
}

// The `i` of each pair: the one it was read with, else its opening code's id,
// else its number; two pairs never share one.
std::unordered_map<std::string, std::string> pair_labels(const TagMap& map) {
    std::vector<const TieRecord*> sorted;
    sorted.reserve(map.size());
    for (const auto& [key, code] : map) sorted.push_back(&code);
    // Labels depend on which pair comes first, so the codes are put in their own order and not
    // left in the map's. The stable sort keeps codes of equal order as the map gave them.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const TieRecord* a, const TieRecord* b) { return a->order < b->order; });
    std::vector<std::pair<std::string_view, std::vector<const TieRecord*>>> by_pair;
    std::unordered_map<std::string_view, std::size_t> pair_index;
    for (const TieRecord* c : sorted) {
        if (!c->pair_id) continue;
        // `by_pair` keeps the pairs in order of first appearance, and `pair_index` finds a pair's
        // place in it without a search. That place is also the number the pair may get below.
        auto [it, added] = pair_index.try_emplace(*c->pair_id, by_pair.size());
        if (added) {
            by_pair.emplace_back(*c->pair_id, std::vector<const TieRecord*>{c});
        } else {
            by_pair[it->second].second.push_back(c);
        }
    }
    std::unordered_map<std::string, std::string> labels;
    std::unordered_set<std::string> used;
    for (const auto& [pair_id, codes] : by_pair) {
        std::string_view label;
        for (const TieRecord* c : codes) {
            if (read_from_tmx(*c)) {
                label = *code_attribute(*c, "i");
                break;
            }
        }
        if (label.empty()) {
            for (const TieRecord* c : codes) {
                if (kind_of(*c) == Kind::Open) {
                    label = c->id;
                    break;
                }
            }
            if (label.empty()) label = codes.front()->id;
        }
        // When an earlier pair has the label already, this pair gets no entry here and is numbered
        // in the loop below.
        if (!label.empty() && used.emplace(label).second) {
            labels.emplace(std::string(pair_id), std::string(label));
        }
    }
    // A second pass, after every wanted label is known, so that a made number cannot take a label
    // some later pair was read with.
    std::size_t spare = 0;
    for (std::size_t n = 0; n < by_pair.size(); ++n) {
        const std::string pair_id(by_pair[n].first);
        if (labels.contains(pair_id)) continue;
        std::string label = std::to_string(n);
        // The pair's own position is tried first, then numbers above the count of pairs. With two
        // pairs that both want "1", the first keeps it; the second, at position 1, finds "1" taken
        // and gets 2 + 1 = "3". `spare` is not reset, so numbers already tried are not tried
        // again.
        while (used.contains(label)) {
            ++spare;
            label = std::to_string(by_pair.size() + spare);
        }
        used.insert(label);
        labels.emplace(pair_id, std::move(label));
    }
    return labels;
}

// Both codes of a pair get the same label through their pair id. A code outside a pair falls back
// to the `i` it was read with, then to its order.
std::string pair_number(const TieRecord& c,
                        const std::unordered_map<std::string, std::string>& labels) {
    if (c.pair_id) {
        auto it = labels.find(*c.pair_id);
        if (it != labels.end()) return it->second;
    }
    if (read_from_tmx(c)) return *code_attribute(c, "i");
    return std::to_string(c.order);
}

// The value for `pos`: a stored "begin" or "end" stays, "open" becomes "begin" and "close" becomes
// "end". Otherwise the kind decides, and a standalone code counts as "begin".
std::string_view it_position(const std::string* stored, Kind kind) noexcept {
    if (stored && (*stored == "begin" || *stored == "end")) return *stored;
    if ((stored && *stored == "open") || ((!stored || *stored != "close") && kind != Kind::Close)) {
        return "begin";
    }
    return "end";
}

// An element whose start tag is written and whose ">" waits for its first
// content: without any it closes as "/>", as the host's tree does.
struct OpenElement {
    std::string_view name;
    // What write_seg compares when a closing code arrives. Like `name` it is a view, so the code
    // it comes from must outlive the stack.
    std::string_view pair_key;
    bool pending = true;
};

class SegWriter {
public:
    explicit SegWriter(Out& out) : out_(out) {}

    // Starting a child is content for its parent, so the parent's waiting ">" is written first.
    void open(std::string_view name, std::string_view pair_key = {}) {
        content();
        out_.raw("<");
        out_.raw(name);
        stack_.push_back({name, pair_key, true});
    }
    // Valid only between open() and the first content of that element; later the start tag is
    // finished and the attribute would land in the text. The order is not checked.
    void attribute(std::string_view name, std::string_view value) { out_.attribute(name, value); }
    // An empty text counts as content too: a segment with empty text gets a start and an end tag,
    // not the short form.
    void text(std::string_view t) {
        content();
        out_.text(t);
    }
    // XML text written as it stands.
    void markup(std::string_view m) {
        content();
        out_.raw(m);
    }
    bool host() const noexcept { return out_.host(); }
    // Needs an open element, as the stack is read without a check; write_seg tests depth() before
    // it closes a nested one.
    void close() {
        OpenElement e = stack_.back();
        stack_.pop_back();
        if (e.pending) {
            out_.raw("/>");
        } else {
            out_.raw("</");
            out_.raw(e.name);
            out_.raw(">");
        }
    }
    std::size_t depth() const noexcept { return stack_.size(); }
    std::string_view top_key() const noexcept { return stack_.back().pair_key; }

private:
    void content() {
        if (!stack_.empty() && stack_.back().pending) {
            out_.raw(">");
            stack_.back().pending = false;
        }
    }

    Out& out_;
    std::vector<OpenElement> stack_;
};

// Joins the text parts and the tokens of the codes and compares the result with the whole text. A
// reference without a code, or a code without a token, adds nothing.
bool parts_match_text(std::string_view text, const std::vector<PartRecord>& parts,
                      const CodeIndex& codes) {
    std::string spelled;
    for (const PartRecord& p : parts) {
        if (p.is_text()) {
            spelled.append(p.text);
        } else if (const TieRecord* c = codes.find(p.text)) {
            if (const std::string* token = code_attribute(*c, kTokenKey)) spelled.append(*token);
        }
    }
    return spelled == text;
}

// A code's whole content kept as XML (it holds sub elements), when it reads
// back as the host's XML library writes it: it is then written as it stands.
bool normal_markup(std::string_view markup) {
    FragmentLease lease;
    FragmentTree& tree = lease.tree();
    // The content may be bare text or several elements side by side; the wrapper gives it the
    // single root that an XML parse needs.
    std::string wrapped = "<c>";
    wrapped.append(markup);
    wrapped.append("</c>");
    if (!tree.parse(wrapped)) return false;
    std::string again;
    // Compared byte for byte, so markup that means the same but is spelled differently is refused.
    return content_markup(tree, 0, again) && again == markup;
}

bool write_code(SegWriter& seg, const TieRecord& c,
                const std::unordered_map<std::string, std::string>& labels) {
    // A false answer here or below makes the whole unit declined. What was already appended stays
    // in the string, which the caller then does not write.
    if (is_markup_element(c)) return false;
    const std::string_view name = local_name(c);
    const Kind kind = kind_of(c);
    std::string_view element = tmx_element(name);
    // Names without a TMX counterpart go by kind: an opening "g" becomes "bpt", a closing one
    // "ept", and a standalone code "ph". An opening or closing "hi" that arrives here goes the
    // same way, since this function closes each element at once and could not enclose what
    // follows.
    if (element.empty() || (element == "hi" && kind != Kind::Standalone)) {
        element = kind == Kind::Open ? "bpt" : kind == Kind::Close ? "ept" : "ph";
    }
    seg.open(element);
    if (element == "bpt" || element == "ept") {
        seg.attribute("i", pair_number(c, labels));
    } else if (element == "it") {
        seg.attribute("pos", it_position(code_attribute(c, "pos"), kind));
    }
    // In TMX an ept has no `x` attribute; it is tied to its bpt by `i` alone.
    if (element != "ept" && !c.id.empty() && has_own_id(c)) seg.attribute("x", c.id);
    if (element == "ph" && (name == "ph" || name == "x")) {
        const std::string* assoc = code_attribute(c, "assoc");
        if (assoc && !assoc->empty()) {
            // TMX uses one letter where the attribute may hold a word: "preceding" is written as
            // "p". A value not listed is written as it is.
            std::string_view a = *assoc;
            if (a == "preceding") a = "p";
            else if (a == "following") a = "f";
            else if (a == "both") a = "b";
            seg.attribute("assoc", a);
        }
    }
    if (element == "bpt" || element == "it" || element == "ph" || element == "hi") {
        if (auto t = tag_type(c)) seg.attribute("type", *t);
    }
    const std::string* markup = code_attribute(c, kContentKey);
    // The kept content fits only the element it was read from, hence the comparison of names. It
    // is written unescaped, so it must pass normal_markup, and outside the host layout the unit is
    // declined.
    if (markup && element == name) {
        if (!seg.host() || !normal_markup(*markup)) return false;
        seg.markup(*markup);
    } else if (auto content = code_content(c)) {
        seg.text(*content);
    }
    seg.close();
    return true;
}

// <seg> of a side; false where the host would refuse its codes or rebuild its text.
bool write_seg(Out& out, std::string_view text, const std::vector<PartRecord>* parts,
               const TagMap* map) {
    SegWriter seg(out);
    seg.open("seg");
    // Without parts the text has no codes and is written directly. `map` is not looked at on this
    // path and may be null.
    if (!parts || parts->empty()) {
        seg.text(text);
        seg.close();
        return true;
    }
    // A text its parts do not spell may be their rendering in a tag syntax (a read
    // with tags included), which the host exporter writes from the parts again.
    const CodeIndex codes(*map);
    if (!parts_match_text(text, *parts, codes)) return false;
    const auto labels = pair_labels(*map);
    for (const PartRecord& p : *parts) {
        if (p.is_text()) {
            seg.text(p.text);
            continue;
        }
        const TieRecord* c = codes.find(p.text);
        // A reference without a code is skipped, just as parts_match_text counted it as nothing.
        if (!c) continue;
        // XLIFF segment markers go into a prop of the tuv: the host writes them.
        if (local_name(*c) == "mrk") {
            const std::string* mtype = code_attribute(*c, "mtype");
            if (mtype && *mtype == "seg") return false;
        }
        // Only an original name of exactly "hi" becomes an element around the text that follows
        // it. A prefixed one goes to write_code, and so does a standalone "hi".
        const bool nesting = c->original_name && *c->original_name == "hi";
        const Kind kind = kind_of(*c);
        // Opening and closing codes must arrive at the same key: the pair id, or the code's own id
        // where there is none.
        const std::string_view key =
            c->pair_id && !c->pair_id->empty() ? std::string_view(*c->pair_id) : c->id;
        if (nesting && kind == Kind::Open) {
            seg.open("hi", key);
            if (code_attribute(*c, "x") && !c->id.empty()) seg.attribute("x", c->id);
            if (auto t = tag_type(*c)) seg.attribute("type", *t);
        } else if (nesting && kind == Kind::Close) {
            // Depth 1 is the seg itself, so below 2 there is no hi to close. The key check catches
            // crossed pairs: after opening a and then b, closing a finds b on top and the unit is
            // declined.
            if (seg.depth() < 2 || seg.top_key() != key) return false;
            seg.close();
        } else if (!write_code(seg, *c, labels)) {
            return false;
        }
    }
    // A hi that was opened but not closed leaves the depth above 1.
    if (seg.depth() != 1) return false;
    seg.close();
    return true;
}

bool xliff_only(std::string_view name) noexcept {
    return name == "g" || name == "x" || name == "bx" || name == "ex";
}

// The prop text naming the XLIFF elements TMX has none of (g, x, bx, ex) that a
// side's codes were read from: for each code in order, [name, attributes] or
// null; none where the side has no such code or its parts do not spell its text.
std::optional<std::string> code_forms(std::string_view text, const std::vector<PartRecord>* parts,
                                      const TagMap* map) {
    // This guards the dereference of `map` below; a side without codes simply gets no such prop.
    if (!parts || parts->empty() || !map) return std::nullopt;
    const CodeIndex codes(*map);
    std::vector<const TieRecord*> found;
    bool any = false;
    for (const PartRecord& p : *parts) {
        if (p.is_text()) continue;
        const TieRecord* c = codes.find(p.text);
        if (!c) continue;
        // Codes of other elements are collected too, as they hold a place in the list. For codes
        // g, ph and x the text has an entry for g, a null, and an entry for x, so the entries line
        // up with the codes by position.
        found.push_back(c);
        any = any || xliff_only(local_name(*c));
    }
    if (!any || !parts_match_text(text, *parts, codes)) return std::nullopt;
    std::string json = "[";
    for (std::size_t i = 0; i < found.size(); ++i) {
        if (i) json.push_back(',');
        const TieRecord& c = *found[i];
        const std::string_view name = local_name(c);
        if (!xliff_only(name)) {
            json.append("null");
            continue;
        }
        json.push_back('[');
        append_json_string(json, name);
        json.push_back(',');
        std::vector<std::pair<std::string, std::string>> own;
        for (const auto& [k, v] : c.attributes) {
            // Attributes with this prefix, such as the token and the kept content, are the
            // program's own and not the element's.
            if (!std::string_view(k).starts_with("movra.")) own.emplace_back(k, v);
        }
        append_json_object(json, own);
        json.push_back(']');
    }
    json.push_back(']');
    return json;
}

// ---------------------------------------------------------------------------
// Units

struct TuvSide {
    TuvSide(std::string_view l, std::string_view t) : locale(l), text(t) {}
    // Views and pointers into the unit and the header; a side must not outlive either of them.
    std::string_view locale;
    std::string_view text;
    // Set together with `map`: write_seg dereferences the map whenever there are parts.
    const std::vector<PartRecord>* parts = nullptr;
    const TagMap* map = nullptr;
    const std::string* stored = nullptr;  // the kept tuv data, JSON
    std::vector<const CommentRecord*> notes;
};

bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_name_char(char c) noexcept {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
// An ASCII subset of XML names without the colon. Callers strip a leading "xml:" first, so
// "xml:lang" passes while any other prefix is refused, as its namespace would not be declared.
bool is_plain_name(std::string_view n) noexcept {
    return !n.empty() && is_name_start(n.front()) && std::all_of(n.begin(), n.end(), is_name_char);
}

// A note with the attributes it was read with; false when they cannot be read.
bool write_note(Out& out, std::size_t level, const CommentRecord& c) {
    out.indent(level);
    out.raw("<note");
    if (const std::string* stored = find_pair(c.extensions, "tmx_attributes")) {
        auto own = tmx_json::read_attributes(*stored);
        // The start of the note is already in the string at this point, so the caller has to give
        // up the whole unit.
        if (!own) return false;
        for (const auto& [name, value] : *own) {
            std::string_view n = name;
            if (!is_plain_name(n.starts_with("xml:") ? n.substr(4) : n) || n.starts_with("xmlns")) {
                return false;
            }
            out.attribute(n, value);
        }
    }
    out.raw(">");
    out.text(c.context);
    out.raw("</note>");
    return true;
}

bool write_tuv(Out& out, const TuvSide& side) {
    tmx_json::TuvData extras;
    if (side.stored) {
        auto read = tmx_json::read_tuv(*side.stored);
        if (!read) return false;
        extras = std::move(*read);
    }
    out.indent(3);
    out.raw("<tuv");
    out.attribute("xml:lang", side.locale);
    for (const auto& [name, value] : extras.attributes) {
        std::string_view n = name;
        const bool xml = n.starts_with("xml:");
        // A namespace declaration would change how the file reads.
        if (!is_plain_name(xml ? n.substr(4) : n) || n.starts_with("xmlns")) return false;
        // The side's locale was written above, and an attribute given twice would make the file
        // malformed.
        if (n == "xml:lang") continue;
        out.attribute(n, value);
    }
    out.raw(">");
    // TMX wants a tuv's props and notes before its seg, so the seg is written last.
    for (const auto& [type, value] : extras.props) {
        out.indent(4);
        out.text_element("prop", "type", type, value);
    }
    // g, x, bx and ex are written as bpt, ept and ph: a prop says which they were.
    if (auto forms = code_forms(side.text, side.parts, side.map)) {
        out.indent(4);
        out.text_element("prop", "type", kCodeFormsProp, *forms);
    }
    for (const CommentRecord* note : side.notes) {
        if (!write_note(out, 4, *note)) return false;
    }
    out.indent(4);
    if (!write_seg(out, side.text, side.parts, side.map)) return false;
    out.indent(3);
    out.raw("</tuv>");
    return true;
}

// The side a note belongs to, "source" or "target"; empty when the note does not say, and it then
// stays with the whole unit.
std::string_view annotates(const CommentRecord& c) noexcept {
    const std::string* side = find_pair(c.extensions, "annotates");
    return side ? std::string_view(*side) : std::string_view();
}

void write_prop_element(Out& out, std::string_view type, std::string_view value) {
    out.indent(3);
    out.text_element("prop", "type", type, value);
}

void write_prop_if_present(Out& out, std::string_view type, const std::optional<std::string>& v) {
    if (v && !v->empty()) write_prop_element(out, type, *v);
}

bool all_ascii_digits(std::string_view s) noexcept {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The usagecount the host writes: the count, as read where the text read still
// says it; false where that cannot be told here (digits of other scripts).
bool usage_count_text(const MetaRecord& meta, std::optional<std::string>& out) {
    out.reset();
    std::optional<std::string> count;
    if (meta.usage_count) count = std::to_string(*meta.usage_count);
    // A second place for the count, used only when the numeric field is unset.
    if (const std::string* wide = find_pair(meta.extensions, kUsageCountWideKey)) {
        if (!count) count = *wide;
    }
    const std::string* raw = find_pair(meta.extensions, "usage_count_raw");
    if (raw && !raw->empty()) {
        // With no count to contradict it, the text that was read is written unchanged.
        if (!count) {
            out = *raw;
            return true;
        }
        if (all_ascii_digits(*raw)) {
            std::string_view digits = *raw;
            while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
            // Compared without leading zeros, but written with them: "007" stays "007" while the
            // count is 7 and gives way to "8" once the count is 8. The loop above keeps one digit,
            // so "00" matches a count of 0.
            if (digits == *count) {
                out = *raw;
                return true;
            }
        } else if (!is_ascii(*raw)) {
            return false;
        }
    }
    out = std::move(count);
    return true;
}

// Whether a language written in the source file still names `locale`, as the
// host tells it; none where it cannot be told here.
std::optional<bool> writes_as(std::string_view written, std::string_view locale) {
    // An empty language or TMX's "*all*" fits any locale.
    if (written.empty() || written == "*all*") return true;
    if (!is_ascii(written) || !is_ascii(locale)) return std::nullopt;
    // Case and the choice of "_" or "-" do not matter, so "EN_us" still names "en-US". Lengths
    // have to agree: "en" does not name "en-US".
    if (written.size() != locale.size()) return false;
    for (std::size_t i = 0; i < written.size(); ++i) {
        auto key = [](char c) {
            if (c == '_') return '-';
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (key(written[i]) != key(locale[i])) return false;
    }
    return true;
}

// Whether the start tag begun at `start` in `s` has the attribute `name` already.
bool written_attribute(const std::string& s, std::size_t start, std::string_view name) {
    // The leading space keeps "id" from matching the end of "tuid". A value cannot give a false
    // match, because attribute() escapes the double quotes in it.
    std::string needle = " ";
    needle.append(name);
    needle.append("=\"");
    return s.find(needle, start) != std::string::npos;
}

// The unit as the host writes it, appended to `s`; false when declined.
bool build_tu(std::string& s, bool host, const std::string& unit_id, const UnitRecord& u,
              const InterchangeHeader& h, const UnitWriteOptions& options) {
    // Without a target locale the host names a translation's language from a PO
    // header, or refuses it with its own message (a translation written under no
    // language would read back as a second source).
    if (u.target && !h.target_locale) return false;
    Out out(s, host);
    out.indent(2);
    // Taken after the indent and before the tag, so that written_attribute looks at this tu alone
    // even if `s` held other text before.
    const std::size_t tu_start = s.size();
    out.raw("<tu");
    // Three cases: no "unit_id" gives the key as the tuid, an empty one gives no tuid at all, and
    // any other is written itself unless the key is a renumbered form of it.
    if (const std::string* id = find_pair(u.extensions, "unit_id")) {
        if (!id->empty()) out.attribute("tuid", renumbered_id(unit_id, *id, h) ? unit_id : *id);
    } else {
        out.attribute("tuid", unit_id);
    }
    const MetaRecord& meta = u.meta;
    if (meta.created && !meta.created->empty()) out.attribute("creationdate", *meta.created);
    if (meta.updated && !meta.updated->empty()) out.attribute("changedate", *meta.updated);
    // The four values are found independently: each is the first non-empty one among the comments,
    // so project and system may come from different comments.
    const std::optional<std::string>* creator = nullptr;
    const std::optional<std::string>* project = nullptr;
    const std::optional<std::string>* system = nullptr;
    const std::optional<std::string>* context_key = nullptr;
    for (const CommentRecord& c : u.comments) {
        // Looked at before the origin test, since a comment without an origin can still have a
        // context key.
        if (!context_key && c.context_key && !c.context_key->empty()) context_key = &c.context_key;
        if (!c.origin) continue;
        const OriginRecord& o = *c.origin;
        if (!creator && o.creator_id && !o.creator_id->empty()) creator = &o.creator_id;
        if (!project && o.project && !o.project->empty()) project = &o.project;
        if (!system && o.system && !o.system->empty()) system = &o.system;
        if (creator && project && system && context_key) break;
    }
    if (creator) out.attribute("creationid", **creator);
    const std::string* change_id = find_pair(meta.extensions, "change_id");
    if (change_id && !change_id->empty()) out.attribute("changeid", *change_id);
    std::optional<std::string> usage;
    if (!usage_count_text(meta, usage)) return false;
    if (usage) out.attribute("usagecount", *usage);
    if (meta.last_used) out.attribute("lastusagedate", *meta.last_used);
    // The header writes the same fallback as its srclang, so the comparison further down tells
    // whether this unit differs from the document.
    const std::string_view document_source =
        h.source_locale ? std::string_view(*h.source_locale) : kUndetermined;
    std::string_view source_locale = document_source;
    if (const std::string* own = find_pair(u.extensions, "resource_source_locale")) {
        if (!own->empty()) source_locale = *own;
    }
    StringPairs kept;
    if (const std::string* stored = find_pair(u.extensions, "tmx_tu")) {
        auto read = tmx_json::read_tuv(*stored);
        // Only attributes are taken from the kept tu data. The unit's props are written from its
        // extensions below, so data that also has props is declined instead of losing them.
        if (!read || !read->props.empty()) return false;
        kept = std::move(read->attributes);
    }
    const std::string* written_source = find_pair(kept, "srclang");
    std::optional<bool> written_fits;
    if (written_source) {
        written_fits = writes_as(*written_source, source_locale);
        if (!written_fits) return false;
    }
    // The language as it was read wins while it still names the source locale. Otherwise srclang
    // is written only when it differs from the header's, which holds for a tu without one. A kept
    // "EN-us" stays for "en-US"; a kept "fr" on a unit now in the document's "en" is dropped.
    if (written_source && *written_fits) {
        out.attribute("srclang", *written_source);
    } else if (source_locale != document_source) {
        out.attribute("srclang", source_locale);
    }
    for (const auto& [name, value] : kept) {
        std::string_view n = name;
        if (n == "srclang") continue;
        if (!is_plain_name(n.starts_with("xml:") ? n.substr(4) : n) || n.starts_with("xmlns")) {
            return false;
        }
        // Names the unit's own fields write already are not repeated.
        static constexpr std::array<std::string_view, 7> own_names = {
            "tuid", "creationdate", "changedate", "creationid", "changeid", "usagecount",
            "lastusagedate"};
        // A kept value is skipped only when the unit's own field was really written: a kept
        // "changedate" still goes out if the unit has no update date. The test has to come after
        // all of those attributes.
        if (std::find(own_names.begin(), own_names.end(), n) != own_names.end() &&
            written_attribute(s, tu_start, n)) {
            continue;
        }
        out.attribute(n, value);
    }
    out.raw(">");

    if (u.status != kStatusUnknown) {
        // A status beyond the table is written under the name of the unknown status instead of
        // reading past the end.
        const std::size_t i = u.status < kStatusNames.size() ? std::size_t{u.status}
                                                             : std::size_t{kStatusUnknown};
        write_prop_element(out, "x-status", kStatusNames[i]);
    }
    for (const auto& [prefix, context] :
         {std::pair{std::string_view("x-previous-"), &u.previous_context},
          std::pair{std::string_view("x-next-"), &u.next_context}}) {
        if (!*context) continue;
        // The prefix and the suffix make the type, as in "x-previous-id" or "x-next-source-text".
        // An unset or empty field writes nothing.
        write_prop_if_present(out, std::string(prefix) + "id", (*context)->unit_id);
        write_prop_if_present(out, std::string(prefix) + "source-text", (*context)->source);
        write_prop_if_present(out, std::string(prefix) + "target-text", (*context)->target);
    }
    if (project) write_prop_element(out, "x-project", **project);
    if (system) write_prop_element(out, "x-system", **system);
    if (context_key) write_prop_element(out, "x-context", **context_key);
    if (const std::string* domain = find_pair(u.extensions, "domain")) {
        // The type as read ("x-Domain"), else "x-domain".
        const std::string* written = find_pair(u.extensions, "tmx_domain_type");
        constexpr std::string_view kDomain = "x-domain";
        // The stored spelling is used only if it is "x-domain" apart from the case of its letters,
        // so "X-Domain" is kept and any other type falls back to "x-domain".
        const bool as_read =
            written && written->size() == kDomain.size() &&
            std::equal(written->begin(), written->end(), kDomain.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
            });
        write_prop_element(out, as_read ? std::string_view(*written) : "x-domain", *domain);
    }
    // With `keep_empty` false, an extension that is empty and was not in the kept list writes no
    // prop.
    auto props = prop_pairs(u.extensions, "tmx_props", {}, false);
    if (!props) return false;
    for (const auto& [type, value] : *props) write_prop_element(out, type, value);
    for (const auto& [type, key] : kXliffUnitProps) {
        // Written even when empty: the attribute was there.
        if (const std::string* v = find_pair(u.extensions, key)) write_prop_element(out, type, *v);
    }

    // Notes read from a tuv go back into it.
    const bool single = u.target.has_value();
    // A target without text is not written; one with empty text is written only on request. The
    // choice of notes_target and the loop over targets both use this test, so notes are not handed
    // to a tuv that is then left out.
    auto written = [&](const TargetRecord& t) {
        return t.text && (options.keep_empty_targets || !t.text->empty());
    };
    // The unit's notes on its target go into the tuv of the target locale, or with none,
    // of the unit's only target; at the tu when that tuv is not written.
    const TargetRecord* notes_target = nullptr;
    if (!single) {
        for (const auto& [locale, t] : u.targets) {
            // With a target locale the target of that locale is chosen. With none, a target is
            // chosen only when it is the single one, as it would otherwise be unclear which is
            // meant.
            if (h.target_locale ? locale == *h.target_locale : u.targets.size() == 1) {
                notes_target = &t;
                break;
            }
        }
        if (notes_target && !written(*notes_target)) notes_target = nullptr;
    }
    // Decides between the tu and a tuv for each note on the target, so that such a note is written
    // in one place. Notes on the source go to the source tuv in any case.
    const bool target_notes = single || notes_target;
    for (const CommentRecord& c : u.comments) {
        // Notes without text are left out here and in each loop that collects notes for a tuv.
        if (c.context.empty()) continue;
        const std::string_view side = annotates(c);
        if (side == "source" || (target_notes && side == "target")) continue;
        if (!write_note(out, 3, c)) return false;
    }
    // These tags cover the unit's source and its one own target; entries of `targets` have tags of
    // their own.
    const TagsRecord* tags = u.tags ? &*u.tags : nullptr;
    TuvSide source{source_locale, u.source};
    if (tags) {
        source.parts = &tags->source_parts;
        source.map = &tags->source_tag_map;
    }
    source.stored = find_pair(u.extensions, "tmx_source_tuv");
    for (const CommentRecord& c : u.comments) {
        if (!c.context.empty() && annotates(c) == "source") source.notes.push_back(&c);
    }
    if (!write_tuv(out, source)) return false;
    if (single) {
        // The dereference relies on the check at the top, which declines a unit with an own target
        // when the header has no target locale.
        TuvSide own{*h.target_locale, *u.target};
        if (tags) {
            own.parts = &tags->target_parts;
            own.map = &tags->target_tag_map;
        }
        own.stored = find_pair(u.extensions, "tmx_tuv");
        for (const CommentRecord& c : u.comments) {
            if (!c.context.empty() && annotates(c) == "target") own.notes.push_back(&c);
        }
        if (!write_tuv(out, own)) return false;
    }
    for (const auto& [locale, t] : u.targets) {
        if (!written(t)) continue;
        TuvSide side{locale, *t.text};
        if (t.tags) {
            side.parts = &t.tags->parts;
            side.map = &t.tags->tag_map;
        }
        side.stored = find_pair(t.extensions, "tmx_tuv");
        // Identity is compared, not the locale: the unit's notes go to the very entry chosen
        // above, ahead of that target's own notes.
        if (&t == notes_target) {
            for (const CommentRecord& c : u.comments) {
                if (!c.context.empty() && annotates(c) == "target") side.notes.push_back(&c);
            }
        }
        for (const CommentRecord& c : t.comments) {
            if (!c.context.empty()) side.notes.push_back(&c);
        }
        if (!write_tuv(out, side)) return false;
    }
    out.indent(2);
    out.raw("</tu>");
    // Text that is not XML shows up only here, after the whole unit has been built.
    return out.ok();
}

}  // namespace

// Builds the start and throws it away, which keeps this answer in step with the real writer. None
// of the reasons for refusal depends on the layout, so the answer holds for both. Running out of
// memory counts as not fitting, because nothing may be thrown from here.
bool tmx_header_fits(const InterchangeHeader& header) noexcept {
    try {
        return tmx_start_text(header, true).has_value();
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::optional<std::string> tmx_start_text(const InterchangeHeader& h, bool host) {
    auto items = header_items(h);
    if (!items) return std::nullopt;
    std::string s;
    Out out(s, host);
    out.raw(host ? "<?xml version='1.0' encoding='UTF-8'?>\n"
                 : "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    out.raw("<tmx version=\"1.4\">");
    out.indent(1);
    const std::string_view src =
        h.source_locale ? std::string_view(*h.source_locale) : kUndetermined;
    out.raw("<header");
    out.attribute("creationtool", header_or(h, "tool_name", "movra"));
    out.attribute("creationtoolversion", header_or(h, "tool_version", "0.1"));
    out.attribute("segtype", header_or(h, "segmentation", "sentence"));
    out.attribute("o-tmf", header_or(h, "translation_memory_format", "movra"));
    // Without an admin locale the source language is used, which may itself be the fallback.
    out.attribute("adminlang", header_or(h, "admin_locale", src));
    StringPairs kept;
    if (const std::string* stored = header_extension(h, "tmx_header")) {
        auto read = tmx_json::read_header(*stored);
        if (!read) return std::nullopt;
        kept = std::move(*read);
    }
    // The spelling that was read is used only while it still names the source locale; after a
    // change of locale the new one is written.
    std::string_view written_src = src;
    if (const std::string* written = find_pair(kept, "srclang")) {
        auto fits = writes_as(*written, src);
        if (!fits) return std::nullopt;
        if (*fits) written_src = *written;
    }
    out.attribute("srclang", written_src);
    out.attribute("datatype", header_or(h, "data_type", "text"));
    if (!h.export_timestamp.empty()) out.attribute("creationdate", h.export_timestamp);
    for (const auto& [name, value] : kept) {
        std::string_view n = name;
        static constexpr std::array<std::string_view, 8> own_names = {
            "creationtool", "creationtoolversion", "segtype", "o-tmf",
            "adminlang",    "srclang",             "datatype", "creationdate"};
        if (std::find(own_names.begin(), own_names.end(), n) != own_names.end()) {
            // A kept creation date is written when there is no export timestamp. With one, the
            // date is already in the tag, and a second would make the file malformed.
            if (n != "creationdate" || !h.export_timestamp.empty()) continue;
        }
        if (!is_plain_name(n.starts_with("xml:") ? n.substr(4) : n) || n.starts_with("xmlns")) {
            return std::nullopt;
        }
        out.attribute(n, value);
    }
    // Only the host layout uses the short form for an empty header; the compact one writes the end
    // tag in any case.
    if (host && items->props.empty() && items->notes.empty()) {
        out.raw("/>");
    } else {
        out.raw(">");
        for (const auto& [type, value] : items->props) {
            out.indent(2);
            out.text_element("prop", "type", type, value);
        }
        for (const std::string& note : items->notes) {
            out.indent(2);
            out.text_element("note", {}, {}, note);
        }
        out.indent(1);
        out.raw("</header>");
    }
    out.indent(1);
    out.raw("<body>");
    // Checked once at the end, since a bad text in any attribute, prop or note leaves ok() false.
    if (!out.ok()) return std::nullopt;
    return s;
}

// The host form begins with a line break because indent() puts breaks before elements and not
// after them, so the last unit's line is still open.
std::string_view tmx_end_text(bool host) noexcept {
    return host ? "\n  </body>\n</tmx>\n" : "</body></tmx>\n";
}

Result<InterchangeWriter, InterchangeError> open_tmx_host_writer(
    std::unique_ptr<OutputBuffer> out, const InterchangeHeader& header) {
    auto start = tmx_start_text(header, true);
    if (!start) return InterchangeError::msg("TMX header cannot be written natively");
    InterchangeWriter w(InterchangeWriter::Kind::Tmx, std::move(out));
    // write_tmx_data reads this flag for each unit, so the units follow the layout of the start.
    w.set_host_layout(true);
    if (auto e = w.buffer().write(*start)) return InterchangeError::io_error(std::move(*e));
    return w;
}

Result<UnitWrite, InterchangeError> write_tmx_data(InterchangeWriter& writer,
                                                   std::string unit_id, UnitRecord&& unit,
                                                   const InterchangeHeader& header,
                                                   const UnitWriteOptions& options) {
    // The host layout goes on without a source locale and writes "und" in its place.
    if (!header.source_locale && !writer.host_layout()) {
        return InterchangeError::msg("TMX export requires a source locale");
    }
    // One unit's text, kept between units; a very large unit does not keep its room.
    thread_local std::string text;
    // 1 << 20 is 1,048,576 bytes. clear() keeps the capacity, so a larger buffer is swapped for an
    // empty one to give its memory back.
    constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
    text.clear();
    if (text.capacity() > kKeptCapacity) std::string().swap(text);
    // The unit is moved from before it is known whether it can be written, so a caller that gets
    // Declined must not count on still having it. The views taken while building point into this
    // local.
    const UnitRecord u = std::move(unit);
    if (!build_tu(text, writer.host_layout(), unit_id, u, header, options)) {
        // `text` may hold part of the unit now; it is not written, and the next call clears it.
        return UnitWrite::Declined;
    }
    if (auto e = writer.buffer().write(text)) return InterchangeError::io_error(std::move(*e));
    return UnitWrite::Written;
}

bool renumbered_id(std::string_view key, std::string_view unit_id,
                   const InterchangeHeader& header) noexcept {
    // Only documents read from XLIFF qualify. For other input a key such as "a#2" may be an id as
    // it was given.
    const auto input = header.extensions.find("input_format");
    if (input == header.extensions.end() || input->second != "xliff") return false;
    // At least "#" and one digit must follow the id: with the id "a", the key "a#2" passes, while
    // "a#" is too short and "a#2b" fails in the digit loop. This also keeps the index in the next
    // test within the key.
    if (key.size() < unit_id.size() + 2 || !key.starts_with(unit_id)) return false;
    if (key[unit_id.size()] != '#') return false;
    for (std::size_t i = unit_id.size() + 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return false;
    }
    return true;
}

}  // namespace movra
