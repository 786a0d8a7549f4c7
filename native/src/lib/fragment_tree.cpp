/*
 * Parses an XML fragment into a flat array of nodes in document order, with text and tails kept
 * apart, and writes such a tree back out as canonical XML, as lxml-style markup or as flattened
 * text. The parser answers false for input that it leaves to the host's parser, so a false result
 * does not by itself mean malformed XML. While it runs, nodes are linked by index and namespace
 * bindings sit on a stack; the child lists are filled in only at the end of input. FragmentLease
 * lends one tree per thread so that its buffers are reused. The Python-style strip and JSON
 * helpers work on plain UTF-8 text and need no tree.
 */
#include "lib/fragment_tree.hpp"

#include <algorithm>
#include <cstdio>

#include "common/utf8.hpp"
#include "lib/xml_pull.hpp"

namespace movra {
namespace {

// Counts elements open at once: the 201st nested start tag makes parse give up, while an empty
// element inside 200 open ones still passes.
constexpr std::size_t kMaxFragmentDepth = 200;
constexpr std::size_t kReservedNodes = 1024;

bool is_xml_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// CR LF and a lone CR become LF.
void append_line_ends(std::string& sink, std::string_view t) {
    // "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is skipped, so the pair yields one line end
    // and not two.
    for (std::size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == '\r') {
            sink.push_back('\n');
            if (i + 1 < t.size() && t[i + 1] == '\n') ++i;
        } else {
            sink.push_back(c);
        }
    }
}

constexpr std::string_view kXmlNamespaceUri = "http://www.w3.org/XML/1998/namespace";

const std::string* bound_uri(const std::vector<std::pair<std::string, std::string>>& scopes,
                             std::string_view prefix) noexcept {
    // Searched from the back because inner elements push their bindings last, so the innermost one
    // wins. A default namespace undone by an empty xmlns is found as an empty string, not as null.
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        if (it->first == prefix) return &it->second;
    }
    return nullptr;
}

// An element name with a prefix other than xml takes that prefix's namespace;
// an unbound prefix is left to the host's parse, which reports it.
bool qualify_element(FragmentNode& n,
                     const std::vector<std::pair<std::string, std::string>>& scopes) {
    const auto colon = n.name.find(':');
    if (colon == std::string::npos) {
        // An unprefixed name takes the default namespace if one is bound. The node is not marked
        // foreign for it, so `ns` has to be looked at as well to tell whether an element is in a
        // namespace.
        const std::string* uri = bound_uri(scopes, std::string_view());
        if (uri != nullptr) n.ns = *uri;
        return true;
    }
    const std::string_view prefix = std::string_view(n.name).substr(0, colon);
    if (prefix == "xml" || colon + 1 == n.name.size()) return false;
    const std::string* uri = bound_uri(scopes, prefix);
    if (uri == nullptr) return false;
    n.ns = *uri;
    n.foreign = true;
    return true;
}

// An attribute name as a tree parser keys it: unprefixed and xml: names as
// written, other prefixes as {namespace}local.
bool qualify_attribute(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& scopes,
                       std::string& out, bool& foreign) {
    const auto colon = name.find(':');
    // The default namespace does not apply to attributes, so an unprefixed name stays bare even
    // where its element is in one.
    if (colon == std::string::npos || name.compare(0, colon, "xml") == 0) {
        out = name;
        return true;
    }
    if (colon == 0 || colon + 1 == name.size()) return false;
    const std::string* uri = bound_uri(scopes, std::string_view(name).substr(0, colon));
    // A second prefix bound to the xml namespace is declined, since its key would not match the
    // xml: names kept as written above.
    if (uri == nullptr || *uri == kXmlNamespaceUri) return false;
    // With p bound to urn:x, "p:id" becomes "{urn:x}id". The prefix is lost from the key, which is
    // why parse also keeps the written names of foreign nodes.
    out = "{" + *uri + "}" + name.substr(colon + 1);
    foreign = true;
    return true;
}

// Takes the name between "&" and ";" and appends its character. "#x41" runs in base 16 as 4 * 16 +
// 1 = 65 and gives "A"; "#65" gives the same in base 10. Names other than the five predefined ones
// fail, as no DTD is read here.
bool reference_text(std::string_view name, std::string& out) {
    if (!name.empty() && name[0] == '#') {
        std::uint32_t cp = 0;
        std::size_t i = 1;
        unsigned base = 10;
        if (name.size() >= 2 && name[1] == 'x') {
            base = 16;
            i = 2;
        }
        // "#" and "#x" without digits are refused; otherwise the loop would not run and the code
        // point would stay 0.
        if (i >= name.size()) return false;
        for (; i < name.size(); ++i) {
            const char c = name[i];
            unsigned d;
            if (c >= '0' && c <= '9') {
                d = static_cast<unsigned>(c - '0');
            } else if (base == 16 && c >= 'a' && c <= 'f') {
                d = static_cast<unsigned>(c - 'a' + 10);
            } else if (base == 16 && c >= 'A' && c <= 'F') {
                d = static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
            cp = cp * base + d;
            // Tested after each digit and not once at the end: a value kept at or below 0x10FFFF
            // cannot overflow 32 bits when it is next multiplied by 16, however many digits
            // follow.
            if (cp > 0x10FFFF) return false;
        }
        append_utf8(out, cp);
        return true;
    }
    if (name == "lt") {
        out.push_back('<');
    } else if (name == "gt") {
        out.push_back('>');
    } else if (name == "amp") {
        out.push_back('&');
    } else if (name == "apos") {
        out.push_back('\'');
    } else if (name == "quot") {
        out.push_back('"');
    } else {
        return false;
    }
    return true;
}

}  // namespace

// On false the nodes built so far stay in place without child lists, so callers must not read the
// tree. The next parse or release clears them.
bool FragmentTree::parse(std::string_view xml) {
    nodes_.clear();
    // Every node begins with "<": room for them all up front, so that adding
    // one never moves the others (up to a bound; past it the vector grows).
    nodes_.reserve(std::min<std::size_t>(
        static_cast<std::size_t>(std::count(xml.begin(), xml.end(), '<')), kReservedNodes));
    xml::PullReader pull;
    xml::Failure failure;
    if (!pull.open_memory(xml, failure)) return false;
    // The working stacks and strings are members, so their storage carries over from one parse to
    // the next. They are cleared below because a parse that gave up midway leaves entries behind.
    std::vector<std::uint32_t>& open = open_;
    std::vector<std::pair<std::string, std::string>>& scopes = scopes_;
    std::vector<std::size_t>& scope_marks = scope_marks_;
    std::vector<std::pair<std::string, std::string>>& raw = raw_;
    std::string& value = value_;
    std::string& error = error_;
    open.clear();
    scopes.clear();
    scope_marks.clear();
    // Where character data goes now: the open element's text or its last child's tail.
    constexpr auto kNoChild = static_cast<std::uint32_t>(-1);
    // In "<a>x<b/>y</a>" the "x" goes to the text of a and the "y" to the tail of b. The returned
    // pointers lead into nodes_ and hold only until the next node is added.
    auto sink = [&]() -> std::pair<std::string*, bool*> {
        FragmentNode& parent = nodes_[open.back()];
        if (parent.last_child == kNoChild) return {&parent.text, &parent.has_text};
        FragmentNode& last = nodes_[parent.last_child];
        return {&last.tail, &last.has_tail};
    };
    // A new node, built in place (a reference to it holds until the next one).
    auto add_child = [&]() -> std::uint32_t {
        const auto index = static_cast<std::uint32_t>(nodes_.size());
        FragmentNode& n = nodes_.emplace_back();
        // The root is its own parent, which link_children uses to recognize it.
        n.parent = open.empty() ? index : open.back();
        if (!open.empty()) {
            // Looked up after emplace_back, which may have moved the nodes when the vector had to
            // grow.
            FragmentNode& parent = nodes_[open.back()];
            parent.last_child = index;
            ++parent.child_count;
        }
        return index;
    };
    // The children lists, laid out once the tree is complete: nodes come in
    // document order, so each node's children are met in theirs.
    auto link_children = [&] {
        std::vector<std::uint32_t>& all = child_index_;
        // One shared array holds the child lists back to back. For a root 0 with children 1 and 3,
        // and 2 under 1, the counts 2, 1, 0, 0 give the starts 0, 2, 3, 3, and the second loop
        // fills the array as 1, 3, 2. The last slot stays unused because the root is no child. The
        // spans point into this array, so it must not be resized while the tree is in use.
        all.assign(nodes_.size(), 0);
        std::uint32_t at = 0;
        for (FragmentNode& n : nodes_) {
            n.children = std::span<const std::uint32_t>(all.data() + at, n.child_count);
            n.last_child = at;  // where the next child goes
            at += n.child_count;
        }
        for (std::uint32_t i = 0; i < nodes_.size(); ++i) {
            FragmentNode& parent = nodes_[nodes_[i].parent];
            // Skips the root, which would otherwise be listed as a child of itself.
            if (nodes_[i].parent == i) continue;
            all[parent.last_child++] = i;
        }
        // last_child served as the write position above and goes back to its empty mark.
        for (FragmentNode& n : nodes_) n.last_child = kNoChild;
    };
    for (;;) {
        xml::Event ev;
        if (!pull.next(ev, failure)) return false;
        switch (ev.kind) {
            case xml::EventKind::Start:
            case xml::EventKind::Empty: {
                // A second top-level element ends the parse, since a fragment has exactly one
                // root.
                if (open.empty() && !nodes_.empty()) return false;
                const std::uint32_t index = add_child();
                FragmentNode& n = nodes_[index];
                n.name.assign(ev.name);
                xml::AttributeWalker walker(ev.raw);
                xml::RawAttribute a;
                raw.clear();
                // Taken before this element's own declarations are pushed, so that cutting the
                // stack back to it removes just those.
                const std::size_t scope_mark = scopes.size();
                for (;;) {
                    const int r = walker.next(a);
                    if (r < 0) return false;
                    if (r == 0) break;
                    if (!xml::attribute_value_text(a.value, pull.decoder(), value, error)) {
                        return false;
                    }
                    if (a.name == "xmlns") {
                        scopes.emplace_back(std::string(), value);
                    } else if (a.name.starts_with("xmlns:")) {
                        // An empty binding is not XML 1.0; the host's parse reports it.
                        if (value.empty()) return false;
                        scopes.emplace_back(std::string(a.name.substr(6)), value);
                    } else {
                        // Ordinary attributes wait until the whole tag is read, because a
                        // declaration may follow a name that uses it, as in <p:a p:x="1"
                        // xmlns:p="urn:x">. Resolving names on the spot would miss that binding.
                        raw.emplace_back(std::string(a.name), value);
                    }
                }
                if (!qualify_element(n, scopes)) return false;
                for (auto& [name, v] : raw) {
                    std::string qualified;
                    if (!qualify_attribute(name, scopes, qualified, n.foreign)) return false;
                    // Compared after qualification, so p:x and q:x count as duplicates when both
                    // prefixes are bound to the same namespace.
                    if (n.get(qualified) != nullptr) return false;
                    n.attributes.emplace_back(std::move(qualified), std::move(v));
                }
                if (n.foreign) {
                    // Only the values were moved out of `raw`, so the names are still whole. They
                    // go in the order of `attributes`, and canonical relies on both lists sharing
                    // one index.
                    for (auto& [name, v] : raw) n.written_names.push_back(std::move(name));
                    // The prefixed bindings in force, the innermost of each prefix.
                    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
                        // The default binding is left out, so in_scope lists prefixes only. Going
                        // from the back meets the innermost binding of a prefix first, and an
                        // outer one with the same prefix is then shadowed.
                        if (it->first.empty()) continue;
                        bool shadowed = false;
                        for (const auto& [p, u] : n.in_scope) shadowed = shadowed || p == it->first;
                        if (!shadowed) n.in_scope.push_back(*it);
                    }
                }
                if (ev.kind == xml::EventKind::Start) {
                    open.push_back(index);
                    scope_marks.push_back(scope_mark);
                } else {
                    // An empty element gets no End event, so its declarations are dropped at once.
                    // The two stacks `open` and `scope_marks` grow and shrink together and only
                    // for Start and End.
                    scopes.resize(scope_mark);
                }
                // Deep nesting is left to the host's parse, which has its own depth limit.
                if (open.size() > kMaxFragmentDepth) return false;
                break;
            }
            case xml::EventKind::End:
                if (open.empty()) return false;
                open.pop_back();
                scopes.resize(scope_marks.back());
                scope_marks.pop_back();
                break;
            case xml::EventKind::Text:
            case xml::EventKind::CData: {
                if (open.empty()) {
                    // Outside the root only white space may stand as text. CDATA is refused there
                    // whatever it contains.
                    if (ev.kind == xml::EventKind::CData) return false;
                    for (char c : ev.raw) {
                        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
                    }
                    break;
                }
                if (ev.raw.empty()) {
                    if (ev.kind == xml::EventKind::CData) return false;
                    break;
                }
                // "]]>" in character data is not well-formed: the host's parse reports it.
                if (ev.kind == xml::EventKind::Text &&
                    ev.raw.find("]]>") != std::string_view::npos) {
                    return false;
                }
                auto [text, has] = sink();
                append_line_ends(*text, ev.raw);
                *has = true;
                break;
            }
            case xml::EventKind::EntityRef: {
                if (open.empty()) return false;
                auto [text, has] = sink();
                // A character given by reference skips the line-end conversion, so "&#13;" stays a
                // CR in the tree while a literal CR becomes LF.
                if (!reference_text(ev.raw, *text)) return false;
                *has = true;
                break;
            }
            case xml::EventKind::Comment:
            case xml::EventKind::PI: {
                // Comments and processing instructions outside the root are dropped. Inside it
                // they become nodes, so text after one lands in its tail and keeps its place in
                // the content.
                if (open.empty()) break;
                FragmentNode& n = nodes_[add_child()];
                if (ev.kind == xml::EventKind::Comment) {
                    n.kind = FragmentNode::Kind::Comment;
                    append_line_ends(n.content, ev.raw);
                } else {
                    n.kind = FragmentNode::Kind::PI;
                    std::string_view raw = ev.raw;
                    // Splits at the first run of white space: the instruction "t  a b" gets the
                    // name "t" and the content "a b".
                    std::size_t end = 0;
                    while (end < raw.size() && !is_xml_space(raw[end])) ++end;
                    n.name.assign(raw.substr(0, end));
                    while (end < raw.size() && is_xml_space(raw[end])) ++end;
                    append_line_ends(n.content, raw.substr(end));
                }
                break;
            }
            case xml::EventKind::Decl:
            case xml::EventKind::DocType:
                return false;
            case xml::EventKind::Eof:
                // Input that ends inside an element or holds no element is refused. The child
                // lists are linked only on this successful path.
                if (!open.empty() || nodes_.empty()) return false;
                link_children();
                return true;
        }
    }
}

void FragmentTree::release() noexcept {
    constexpr std::size_t kKeptNodes = 256;
    constexpr std::size_t kKeptText = 4096;
    nodes_.clear();
    child_index_.clear();
    open_.clear();
    scopes_.clear();
    scope_marks_.clear();
    raw_.clear();
    // Small buffers are kept for the next parse and large ones are given back, so one big fragment
    // does not hold its memory for the life of the thread. The capacity of the node array decides
    // for the child index too, which is sized after it.
    if (nodes_.capacity() > kKeptNodes) {
        std::vector<FragmentNode>().swap(nodes_);
        std::vector<std::uint32_t>().swap(child_index_);
    }
    if (open_.capacity() > kKeptNodes) std::vector<std::uint32_t>().swap(open_);
    if (scopes_.capacity() > kKeptNodes) std::vector<std::pair<std::string, std::string>>().swap(scopes_);
    if (scope_marks_.capacity() > kKeptNodes) std::vector<std::size_t>().swap(scope_marks_);
    if (raw_.capacity() > kKeptNodes) std::vector<std::pair<std::string, std::string>>().swap(raw_);
    if (value_.capacity() > kKeptText) std::string().swap(value_);
    if (error_.capacity() > kKeptText) std::string().swap(error_);
}

namespace {

// One tree per thread needs no lock. The flag below tells whether a lease currently holds it.
thread_local FragmentTree t_lent_tree;
thread_local bool t_tree_lent = false;

}  // namespace

FragmentLease::FragmentLease() {
    // A lease taken while another is alive on the same thread gets a tree of its own, so parsing
    // under the inner one does not overwrite the nodes the outer one is still reading.
    if (!t_tree_lent) {
        t_tree_lent = true;
        tree_ = &t_lent_tree;
    } else {
        own_ = std::make_unique<FragmentTree>();
        tree_ = own_.get();
    }
}

FragmentLease::~FragmentLease() {
    // Only the lease that took the shared tree empties it and frees the flag. Both are
    // thread-local, so a lease has to end on the thread where it began, and node references must
    // not outlive it.
    if (own_) return;
    t_lent_tree.release();
    t_tree_lent = false;
}

// Names the single prefix binding that a node uses for itself and its attributes. True with an
// empty `out` means that no prefix is used; false means that one binding cannot describe the node.
// With p bound to urn:x the result is "movra:xml-namespaces", a line feed and "p=urn:x".
bool namespace_record(const FragmentNode& n, std::string& out) {
    out.clear();
    const std::pair<std::string, std::string>* used = nullptr;
    auto use = [&](std::string_view uri) {
        const std::pair<std::string, std::string>* found = nullptr;
        for (const auto& binding : n.in_scope) {
            if (binding.second != uri) continue;
            // Attribute keys hold the namespace and not the prefix, so two prefixes bound to the
            // same one leave open which was written.
            if (found != nullptr) return false;
            found = &binding;
        }
        if (found == nullptr) return false;
        // Comparing addresses is enough here: both point into in_scope, where each prefix occurs
        // once.
        if (used != nullptr && used != found) return false;
        used = found;
        return true;
    };
    if (n.name.find(':') != std::string::npos && !use(n.ns)) return false;
    for (const auto& [key, value] : n.attributes) {
        if (key.empty() || key[0] != '{') continue;
        // For "{urn:x}id" the closing brace is at 6, so 5 characters from position 1 give "urn:x".
        if (!use(std::string_view(key).substr(1, key.find('}') - 1))) return false;
    }
    if (used != nullptr) {
        out = "movra:xml-namespaces\n";
        out += used->first;
        out.push_back('=');
        out += used->second;
    }
    return true;
}

// Looks at direct children only and returns the first element whose local name matches, in
// whatever namespace. The signed 64-bit result leaves room for -1 beside the full range of 32-bit
// indexes.
std::int64_t FragmentTree::find_child(std::uint32_t of, std::string_view local) const noexcept {
    for (std::uint32_t c : nodes_[of].children) {
        const FragmentNode& n = nodes_[c];
        if (n.kind == FragmentNode::Kind::Element && n.local() == local) return c;
    }
    return -1;
}

// Collects the text before the first child element and reads across comments and processing
// instructions: "<s>a<!--c-->b<g/>d</s>" gives "ab". The return value separates text that is
// present from none at all, which the string alone may not show.
bool FragmentTree::leading_text(std::uint32_t of, std::string& out) const {
    const FragmentNode& n = nodes_[of];
    bool any = n.has_text;
    out = n.text;
    for (std::uint32_t c : n.children) {
        const FragmentNode& child = nodes_[c];
        if (child.kind == FragmentNode::Kind::Element) break;
        if (child.has_tail) {
            out += child.tail;
            any = true;
        }
    }
    return any;
}

namespace {

// Follows the escaping of canonical XML: ">" is escaped only in text, while quotes, tabs and line
// feeds are escaped only in attribute values. CR is escaped in both, as a parser would otherwise
// read it back as LF.
void append_escaped(std::string& out, std::string_view s, bool attribute) {
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                if (attribute) {
                    out.push_back(c);
                } else {
                    out += "&gt;";
                }
                break;
            case '"':
                if (attribute) {
                    out += "&quot;";
                } else {
                    out.push_back(c);
                }
                break;
            case '\t':
                if (attribute) {
                    out += "&#x9;";
                } else {
                    out.push_back(c);
                }
                break;
            case '\n':
                if (attribute) {
                    out += "&#xA;";
                } else {
                    out.push_back(c);
                }
                break;
            case '\r':
                out += "&#xD;";
                break;
            default:
                out.push_back(c);
        }
    }
}

using Bindings = std::vector<std::pair<std::string, std::string>>;

const std::string* rendered_uri(const Bindings& b, std::string_view prefix) noexcept {
    for (auto it = b.rbegin(); it != b.rend(); ++it) {
        if (it->first == prefix) return &it->second;
    }
    return nullptr;
}

}  // namespace

void FragmentTree::append_canonical(std::uint32_t at, std::string& out) const {
    // Starting with no bindings makes the top element declare the namespaces it uses, even those
    // it inherited from ancestors outside the output.
    Bindings rendered;
    canonical(at, rendered, out);
}

void FragmentTree::canonical(std::uint32_t at, std::vector<std::pair<std::string, std::string>>& rendered,
                             std::string& out) const {
    // Writes the node without its tail; the parent's loop adds that, so the tail of the starting
    // node is not part of the output. `rendered` is the stack of bindings declared by the elements
    // now open in the output.
    const FragmentNode& n = nodes_[at];
    if (n.kind == FragmentNode::Kind::Comment) {
        out += "<!--";
        out += n.content;
        out += "-->";
        return;
    }
    if (n.kind == FragmentNode::Kind::PI) {
        out += "<?";
        out += n.name;
        if (!n.content.empty()) {
            out.push_back(' ');
            out += n.content;
        }
        out += "?>";
        return;
    }
    const std::size_t mark = rendered.size();
    Bindings needed;
    auto need = [&](std::string_view prefix, const std::string& uri) {
        const std::string* have = rendered_uri(rendered, prefix);
        const std::string none;
        // A prefix not yet declared counts as bound to the empty namespace. An element in no
        // namespace therefore needs nothing at the top, but gets xmlns="" under a parent that
        // declared a default namespace.
        if ((have ? *have : none) == uri) return;
        for (const auto& [p, u] : needed) {
            if (p == prefix) return;
        }
        needed.emplace_back(std::string(prefix), uri);
    };
    const auto colon = n.name.find(':');
    need(colon == std::string::npos ? std::string_view() : std::string_view(n.name).substr(0, colon),
         n.ns);
    // Attributes as (namespace, local, written name, value).
    struct Attr {
        std::string uri, local;
        std::string_view written, value;
    };
    std::vector<Attr> attrs;
    for (std::size_t i = 0; i < n.attributes.size(); ++i) {
        const auto& [key, value] = n.attributes[i];
        // Only foreign nodes carry written_names; for the others the key is already the name as
        // written.
        const std::string_view written = n.foreign ? std::string_view(n.written_names[i]) : key;
        const auto c = written.find(':');
        if (c == std::string_view::npos) {
            // Unprefixed attributes have an empty namespace, which sorts them before the qualified
            // ones.
            attrs.push_back({std::string(), std::string(written), written, value});
        } else if (written.substr(0, c) == "xml") {
            attrs.push_back({std::string(kXmlNamespaceUri), std::string(written.substr(c + 1)),
                             written, value});
        } else {
            const auto close = key.find('}');
            std::string uri = key.substr(1, close - 1);
            need(written.substr(0, c), uri);
            attrs.push_back({std::move(uri), key.substr(close + 1), written, value});
        }
    }
    // Canonical order: declarations by prefix with the default one first, attributes by namespace
    // and then by local name. The order in the source has no effect on the result.
    std::sort(needed.begin(), needed.end());
    std::sort(attrs.begin(), attrs.end(), [](const Attr& a, const Attr& b) {
        return a.uri != b.uri ? a.uri < b.uri : a.local < b.local;
    });
    out.push_back('<');
    out += n.name;
    for (auto& [prefix, uri] : needed) {
        out += prefix.empty() ? " xmlns" : " xmlns:";
        out += prefix;
        out += "=\"";
        append_escaped(out, uri, true);
        out.push_back('"');
        // Recorded so that descendants do not repeat the declaration.
        rendered.emplace_back(prefix, uri);
    }
    for (const Attr& a : attrs) {
        out.push_back(' ');
        out += a.written;
        out += "=\"";
        append_escaped(out, a.value, true);
        out.push_back('"');
    }
    // Elements are written as a start and an end tag even when empty: "<b/>" comes out as
    // "<b></b>".
    out.push_back('>');
    if (n.has_text) append_escaped(out, n.text, false);
    for (std::uint32_t c : n.children) {
        canonical(c, rendered, out);
        const FragmentNode& child = nodes_[c];
        if (child.has_tail) append_escaped(out, child.tail, false);
    }
    out += "</";
    out += n.name;
    out.push_back('>');
    // Drops this element's declarations, so a sibling that needs the same prefix declares it
    // again.
    rendered.resize(mark);
}

namespace {

// Length of the str.isspace() character at the front of `s`, or 0.
std::size_t space_at(std::string_view s, std::size_t i) noexcept {
    // The index must be inside `s`. The one-byte characters are settled first; the longer UTF-8
    // forms below are tested only when their remaining bytes are present, so a cut-off sequence
    // counts as no space.
    const auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D) || (c0 >= 0x1C && c0 <= 0x1F)) return 1;
    if (c0 == 0xC2 && i + 1 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
    }
    if (c0 == 0xE1 && i + 2 < s.size()) {
        return static_cast<unsigned char>(s[i + 1]) == 0x9A &&
                       static_cast<unsigned char>(s[i + 2]) == 0x80
                   ? 3
                   : 0;
    }
    if (c0 == 0xE2 && i + 2 < s.size()) {
        const auto c1 = static_cast<unsigned char>(s[i + 1]);
        const auto c2 = static_cast<unsigned char>(s[i + 2]);
        // These second and third bytes cover U+2000 to U+200A, U+2028, U+2029 and U+202F; the test
        // after it adds U+205F.
        if (c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
            return 3;
        }
        if (c1 == 0x81 && c2 == 0x9F) return 3;
        return 0;
    }
    if (c0 == 0xE3 && i + 2 < s.size()) {
        return static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                       static_cast<unsigned char>(s[i + 2]) == 0x80
                   ? 3
                   : 0;
    }
    return 0;
}

}  // namespace

std::string_view py_lstrip(std::string_view s) noexcept {
    std::size_t b = 0;
    while (b < s.size()) {
        // Advances by whole characters, so the result does not begin in the middle of a multi-byte
        // space.
        const std::size_t n = space_at(s, b);
        if (n == 0) break;
        b += n;
    }
    return s.substr(b);
}

std::string_view py_rstrip(std::string_view s) noexcept {
    std::size_t e = s.size();
    while (e > 0) {
        // Step back to the start of the last character.
        std::size_t start = e - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        const std::size_t n = space_at(s, start);
        // The space has to end exactly at `e`. With a blank followed by a stray continuation byte,
        // the step back finds the blank, but 1 byte does not cover the 2 up to the end, so
        // stripping stops.
        if (n == 0 || start + n != e) break;
        e = start;
    }
    return s.substr(0, e);
}

std::string_view py_strip(std::string_view s) noexcept { return py_rstrip(py_lstrip(s)); }

std::int64_t code_point_count(std::string_view s) noexcept {
    std::int64_t n = 0;
    // Counts the bytes that are not UTF-8 continuation bytes: "é" is two bytes, C3 and A9, and
    // adds 1.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

void append_json_object(std::string& out, const std::vector<std::pair<std::string, std::string>>& pairs) {
    out.push_back('{');
    bool first = true;
    // Pairs are written in their given order, and repeated keys are not merged.
    for (const auto& [k, v] : pairs) {
        if (!first) out.push_back(',');
        first = false;
        append_json_string(out, k);
        out.push_back(':');
        append_json_string(out, v);
    }
    out.push_back('}');
}

void append_json_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Made unsigned so that bytes of multi-byte characters are 0x80 or more and pass through
        // unchanged; as a negative char they would fall below 0x20 and be escaped.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // The plain run before it goes in whole.
        out.append(s.data() + from, i - from);
        // The next plain run starts after the escaped byte; the append at the end writes whatever
        // follows the last escape.
        from = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
        }
    }
    out.append(s.data() + from, s.size() - from);
    out.push_back('"');
}

namespace {

// As lxml writes character data and attribute values.
void append_lxml_escaped(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        std::string_view escape;
        switch (c) {
            case '&': escape = "&amp;"; break;
            case '<': escape = "&lt;"; break;
            case '>': escape = "&gt;"; break;
            case '\r': escape = "&#13;"; break;
            // Escaped in attribute values only.
            case '"': escape = attribute ? "&quot;" : ""; break;
            case '\n': escape = attribute ? "&#10;" : ""; break;
            case '\t': escape = attribute ? "&#9;" : ""; break;
            default: break;
        }
        // An empty escape means that the character goes out as it is, which covers both the
        // default case and the characters that are escaped in attributes only.
        if (escape.empty()) {
            out.push_back(c);
        } else {
            out += escape;
        }
    }
}

bool append_element(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    const FragmentNode& n = tree.node(at);
    if (n.kind == FragmentNode::Kind::Comment) {
        out += "<!--";
        out += n.content;
        out += "-->";
        return true;
    }
    if (n.kind == FragmentNode::Kind::PI) {
        out += "<?";
        out += n.name;
        if (!n.content.empty()) {
            out.push_back(' ');
            out += n.content;
        }
        out += "?>";
        return true;
    }
    // This writer produces no namespace declarations, so an element that needs one makes the whole
    // call fail. Text already appended to `out` stays there, and the caller has to discard it.
    if (n.foreign || !n.ns.empty()) return false;
    out.push_back('<');
    out += n.name;
    for (const auto& [k, v] : n.attributes) {
        out.push_back(' ');
        out += k;
        out += "=\"";
        append_lxml_escaped(out, v, true);
        out.push_back('"');
    }
    // An element without children and text is closed in one tag, unlike in the canonical form, so
    // "<b></b>" comes out as "<b/>".
    if (n.children.empty() && n.text.empty()) {
        out += "/>";
        return true;
    }
    out.push_back('>');
    // The two functions call each other once per level, so the depth limit in parse also bounds
    // this recursion.
    if (!content_markup(tree, at, out)) return false;
    out += "</";
    out += n.name;
    out.push_back('>');
    return true;
}

}  // namespace

bool content_markup(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    const FragmentNode& n = tree.node(at);
    // Writes what is inside the node and not its own tags. A node in a namespace is therefore
    // accepted as the starting point, while one below it makes the result false with `out` partly
    // filled.
    append_lxml_escaped(out, n.text, false);
    for (std::uint32_t c : n.children) {
        if (!append_element(tree, c, out)) return false;
        append_lxml_escaped(out, tree.node(c).tail, false);
    }
    return true;
}

namespace {

void element_text(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    const FragmentNode& n = tree.node(at);
    // Comments and processing instructions give no text of their own; their tails are still added
    // by the loop of the parent.
    if (n.kind != FragmentNode::Kind::Element) return;
    out += n.text;
    for (std::uint32_t c : n.children) {
        element_text(tree, c, out);
        out += tree.node(c).tail;
    }
}

}  // namespace

void sub_markup(const FragmentTree& tree, std::uint32_t at, std::string& out) {
    const FragmentNode& n = tree.node(at);
    // Flattens inline markup but keeps sub elements: "a<g>b</g><sub ctype="x-foo">c</sub>" becomes
    // "ab<sub type="foo">c</sub>". Only direct children are kept as sub; one nested deeper is
    // reduced to its text by element_text.
    append_lxml_escaped(out, n.text, false);
    for (std::uint32_t c : n.children) {
        const FragmentNode& child = tree.node(c);
        if (child.kind == FragmentNode::Kind::Element) {
            std::string text;
            element_text(tree, c, text);
            if (child.local() == "sub") {
                out += "<sub";
                const std::string* ctype = child.get("ctype");
                std::string type = ctype ? *ctype : std::string();
                if (type.starts_with("x-")) {
                    const std::string rest = type.substr(2);
                    // "x-foo" is shortened to "foo", but "x-bold" stays, since without its prefix
                    // it would read as the plain value "bold". "x-" alone and "x-x-a" stay
                    // unchanged as well.
                    if (!rest.empty() && rest != "bold" && rest != "italic" &&
                        rest != "underlined" && rest != "ulined" && rest != "link" &&
                        !rest.starts_with("x-")) {
                        type = rest;
                    }
                }
                const std::string* datatype = child.get("datatype");
                for (const auto& [name, value] :
                     {std::pair<std::string_view, std::string_view>("type", type),
                      std::pair<std::string_view, std::string_view>(
                          "datatype", datatype ? std::string_view(*datatype) : "")}) {
                    // An attribute that is missing or empty in the source is left out rather than
                    // written with an empty value.
                    if (value.empty()) continue;
                    out += ' ';
                    out += name;
                    out += "=\"";
                    append_lxml_escaped(out, value, true);
                    out += '"';
                }
                if (text.empty()) {
                    // An empty one as lxml writes it.
                    out += "/>";
                } else {
                    out += '>';
                    append_lxml_escaped(out, text, false);
                    out += "</sub>";
                }
            } else {
                append_lxml_escaped(out, text, false);
            }
        }
        // Runs for each kind of child, so the text after a comment is kept although the comment
        // itself is dropped.
        append_lxml_escaped(out, child.tail, false);
    }
}

}  // namespace movra
