// A small element tree over the captured XML of one complex unit.
//
//   FragmentTree tree;
//   if (!tree.parse(xml)) ... not handled (tree.refused() tells why) ...
//   const Node& root = tree.node(0);   // the <movra-fragment> wrapper
//
// The tree mirrors what a tree parser gives: an element's text is the
// character data before its first child node, each child node (element,
// comment or processing instruction) has a tail, and an absent text differs
// from an empty one. Character data is UTF-8 with XML line ends and entities
// resolved; attribute values are normalised as XML attribute values are.
//
// The decoders that use the tree only take what they can read exactly as the
// host's own parse reads it: unbound prefixes, empty CDATA sections, "]]>" in
// character data, repeated attributes and elements nested deeper than 200
// levels make `parse` refuse the fragment, and the unit then goes the host's
// way. A prefixed element name keeps its prefix in `name` and takes its
// namespace in `ns`; a prefixed attribute (other than xml:) is keyed
// {namespace}local, as a tree parser keys it. Either marks the node `foreign`.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace movra {

struct FragmentNode {
    enum class Kind : std::uint8_t { Element, Comment, PI };
    Kind kind = Kind::Element;
    std::string name;  // as written (for elements)
    std::string ns;    // the element's namespace (the default one in force when unprefixed)
    bool foreign = false;  // a prefixed name, or an attribute in another namespace
    std::string_view local() const noexcept {
        const auto colon = name.find(':');
        return colon == std::string::npos ? std::string_view(name)
                                          : std::string_view(name).substr(colon + 1);
    }
    // Attributes in document order (see above for their names); namespace declarations left out.
    std::vector<std::pair<std::string, std::string>> attributes;
    // For a foreign node: the attribute names as written, in the same order, and
    // the prefixed namespace bindings in force (the innermost of each prefix).
    std::vector<std::string> written_names;
    std::vector<std::pair<std::string, std::string>> in_scope;
    // A comment's text; a processing instruction's data (its target is `name`).
    std::string content;
    std::string text;
    bool has_text = false;
    std::string tail;
    bool has_tail = false;
    // Child nodes in document order (a view into the tree).
    std::span<const std::uint32_t> children;
    std::uint32_t parent = 0;
    // While parsing: the number of children and the last one (npos: none).
    std::uint32_t child_count = 0;
    std::uint32_t last_child = static_cast<std::uint32_t>(-1);

    // The value of an attribute written exactly `attr`, or nullptr.
    const std::string* get(std::string_view attr) const noexcept {
        for (const auto& [k, v] : attributes) {
            if (k == attr) return &v;
        }
        return nullptr;
    }
};

class FragmentTree;

// The content of element `at` (its text, child elements and their tails) as
// XML text, escaped as the host's XML library writes it; false where that
// cannot be told here (elements in a namespace).
bool content_markup(const FragmentTree& tree, std::uint32_t at, std::string& out);
// The content of an XLIFF code holding sub elements as a TMX code holds it: its text
// and each sub (type from ctype, datatype) with its text; another element adds its text.
void sub_markup(const FragmentTree& tree, std::uint32_t at, std::string& out);

class FragmentTree {
public:
    FragmentTree() = default;
    // Nodes view the tree's own child lists: a tree is moved, never copied.
    FragmentTree(const FragmentTree&) = delete;
    FragmentTree& operator=(const FragmentTree&) = delete;
    FragmentTree(FragmentTree&&) noexcept = default;
    FragmentTree& operator=(FragmentTree&&) noexcept = default;

    // False when the fragment is refused (see above) or malformed.
    bool parse(std::string_view xml);
    const FragmentNode& node(std::uint32_t i) const noexcept { return nodes_[i]; }
    std::size_t size() const noexcept { return nodes_.size(); }

    // The first child element of `of` whose local name is `local`, or -1.
    std::int64_t find_child(std::uint32_t of, std::string_view local) const noexcept;
    // The text before the first child element, comments and processing
    // instructions passed over (their tails count); false when there is none.
    bool leading_text(std::uint32_t of, std::string& out) const;
    // The element `at` in exclusive canonical form with comments, as a tree
    // serializer writes a subtree: only the namespaces its names use.
    void append_canonical(std::uint32_t at, std::string& out) const;

    // Drops the nodes, keeping a moderate amount of storage for the next parse.
    void release() noexcept;

private:
    void canonical(std::uint32_t at, std::vector<std::pair<std::string, std::string>>& rendered,
                   std::string& out) const;
    std::vector<FragmentNode> nodes_;
    std::vector<std::uint32_t> child_index_;  // every node's children, one node after another
    // Parse state, kept for its storage.
    std::vector<std::uint32_t> open_;
    std::vector<std::pair<std::string, std::string>> scopes_;  // prefix bindings in force
    std::vector<std::size_t> scope_marks_;  // where each open element's own bindings begin
    std::vector<std::pair<std::string, std::string>> raw_;
    std::string value_;
    std::string error_;
};

// The calling thread's fragment tree, lent for one unit: its storage serves
// unit after unit, its nodes are dropped when the lease ends. A lease taken
// while another is out gets a tree of its own.
class FragmentLease {
public:
    FragmentLease();
    ~FragmentLease();
    FragmentLease(const FragmentLease&) = delete;
    FragmentLease& operator=(const FragmentLease&) = delete;
    FragmentTree& tree() noexcept { return *tree_; }

private:
    FragmentTree* tree_;
    std::unique_ptr<FragmentTree> own_;
};

// The namespace record of an inline code of another vocabulary, as a tree
// parser's reading gives it: the one prefix its name and attributes use, with
// its namespace ("" when none). False when it would take more than one prefix,
// or a namespace bound to several prefixes (their order is the parser's own).
bool namespace_record(const FragmentNode& n, std::string& out);

// Python's str.strip(): the characters str.isspace() holds for, from both ends.
std::string_view py_strip(std::string_view s) noexcept;
// str.lstrip() and str.rstrip() of the same characters.
std::string_view py_lstrip(std::string_view s) noexcept;
std::string_view py_rstrip(std::string_view s) noexcept;
// Number of code points of well-formed UTF-8.
std::int64_t code_point_count(std::string_view s) noexcept;
// JSON text of a string as Python's json.dumps(ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view s);
// {"name": "value", ...} of the pairs, in their order, as json.dumps writes it compactly.
void append_json_object(std::string& out, const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace movra
