// The unit of one HTML block element, read from lxml's element and the
// libxml2 nodes under it, as the host's HTML reader builds it.
//
// Without an inline child (an element named as one of the inline codes), the
// unit is the block's text and its children's tails, joined and trimmed.
// Otherwise its parts are the block's text, then per child: an inline code
// (its opening code, what it holds, its closing code; a standalone code and
// whatever the parser put under it) followed by its tail; another element and
// its tail are left out. The first text part before any standalone code loses
// its leading white space, the last one after any its trailing white space.
// No text but white space gives no unit.
//
// The walk settles blocks of elements and text only, with ASCII names, no
// namespace, attributes of at most one text node each and no duplicate, nesting
// within kMaxDepth. Anything else (comments, instructions, entity references,
// another element class among it) answers None, and the host walks the block.
//
// lxml's element object and libxml2's node and attribute structs are public
// ABI; they are read here without linking to either. html_walk_setup checks
// them against an element the host parsed before any block is walked.
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "common/unit_record.hpp"
#include "lib/entry_points.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "lib/xml_pull.hpp"

namespace movra::entry {
namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxAttributes = 64;
constexpr std::size_t kMaxNameBytes = 64;

// libxml2's xmlElementType values the walk meets.
constexpr int kElementNode = 1;
constexpr int kAttributeNode = 2;
constexpr int kTextNode = 3;

struct XmlAttr;

// libxml2's xmlNode, up to the fields read here.
struct XmlNode {
    void* private_;
    int type;
    const char* name;
    XmlNode* children;
    XmlNode* last;
    XmlNode* parent;
    XmlNode* next;
    XmlNode* prev;
    void* doc;
    void* ns;
    const char* content;
    XmlAttr* properties;
    void* ns_def;
};

// libxml2's xmlAttr, up to the fields read here.
struct XmlAttr {
    void* private_;
    int type;
    const char* name;
    XmlNode* children;
    XmlNode* last;
    XmlNode* parent;
    XmlAttr* next;
    XmlAttr* prev;
    void* doc;
    void* ns;
};

// lxml's _Element.
struct LxmlElement {
    PyObject_HEAD
    PyObject* doc;
    XmlNode* c_node;
    PyObject* tag;
};

// lxml.etree._Element once the layout is checked; the walk declines before.
PyObject* element_type = nullptr;

constexpr const char* kCapsule = "movra.html_block_walker";

// What the blocks of one reader share: the model's classes and the memo of
// their members and texts. A walker in use in another thread declines.
struct Walker {
    DataModelHandles h = load_data_model_classes();
    std::atomic<bool> busy{false};
};

enum class Code : std::uint8_t { None, Paired, Standalone };

struct InlineTag {
    std::string_view name;
    std::string_view opening;  // the opening or standalone code's type
    std::string_view closing;  // empty for a standalone code
};

// The host reader's inline elements with their code types.
constexpr InlineTag kInline[] = {
    {"a", "a.open", "a.close"},
    {"abbr", "abbr.open", "abbr.close"},
    {"acronym", "custom.open", "custom.close"},
    {"b", "b.open", "b.close"},
    {"bdi", "bdi.open", "bdi.close"},
    {"bdo", "bdo.open", "bdo.close"},
    {"big", "custom.open", "custom.close"},
    {"br", "br.standalone", ""},
    {"button", "custom.open", "custom.close"},
    {"cite", "cite.open", "cite.close"},
    {"code", "code.open", "code.close"},
    {"data", "custom.open", "custom.close"},
    {"del", "custom.open", "custom.close"},
    {"dfn", "dfn.open", "dfn.close"},
    {"em", "em.open", "em.close"},
    {"embed", "custom.standalone", ""},
    {"font", "custom.open", "custom.close"},
    {"i", "i.open", "i.close"},
    {"img", "img.standalone", ""},
    {"input", "custom.standalone", ""},
    {"ins", "custom.open", "custom.close"},
    {"kbd", "kbd.open", "kbd.close"},
    {"label", "custom.open", "custom.close"},
    {"mark", "mark.open", "mark.close"},
    {"meter", "custom.open", "custom.close"},
    {"nobr", "custom.open", "custom.close"},
    {"output", "custom.open", "custom.close"},
    {"progress", "custom.open", "custom.close"},
    {"q", "q.open", "q.close"},
    {"rp", "custom.open", "custom.close"},
    {"rt", "custom.open", "custom.close"},
    {"ruby", "custom.open", "custom.close"},
    {"s", "s.open", "s.close"},
    {"samp", "samp.open", "samp.close"},
    {"small", "small.open", "small.close"},
    {"span", "span.open", "span.close"},
    {"strike", "custom.open", "custom.close"},
    {"strong", "strong.open", "strong.close"},
    {"sub", "sub.open", "sub.close"},
    {"sup", "sup.open", "sup.close"},
    {"time", "custom.open", "custom.close"},
    {"tt", "custom.open", "custom.close"},
    {"u", "u.open", "u.close"},
    {"var", "var.open", "var.close"},
    {"wbr", "wbr.standalone", ""},
};

const InlineTag* inline_tag(std::string_view lower) noexcept {
    for (const InlineTag& tag : kInline) {
        if (tag.name == lower) return &tag;
    }
    return nullptr;
}

// The element's name in ASCII lower case; false for a name the walk leaves
// to the host (empty, long, not ASCII, or in a namespace).
bool lower_name(const XmlNode* node, std::string& out) {
    if (node->ns != nullptr || node->name == nullptr) return false;
    const std::size_t size = std::strlen(node->name);
    if (size == 0 || size > kMaxNameBytes) return false;
    out.clear();
    for (std::size_t i = 0; i < size; ++i) {
        char c = node->name[i];
        if (static_cast<unsigned char>(c) >= 0x80) return false;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.push_back(c);
    }
    return true;
}

bool text_of(const XmlNode* node, std::string& out) {
    if (node->content == nullptr) return false;
    const std::string_view text(node->content);
    if (!xml::valid_utf8(text)) return false;
    out.append(text);
    return true;
}

class Block {
public:
    std::vector<PartRecord> parts;
    TagMapRecord ties;

    // The parts of `first` and the nodes after it (a node's children, or
    // none); false when the walk declines.
    bool build(const XmlNode* first, std::size_t depth) {
        if (depth > kMaxDepth) return false;
        std::string pending;
        bool keep = true;  // the text run is the parent's text or an inline code's tail
        for (const XmlNode* n = first; n != nullptr; n = n->next) {
            if (n->type == kTextNode) {
                if (keep && !text_of(n, pending)) return false;
                continue;
            }
            if (n->type != kElementNode) return false;
            flush(pending);
            if (!lower_name(n, name_)) return false;
            const InlineTag* tag = inline_tag(name_);
            keep = tag != nullptr;
            if (!keep) continue;  // neither its content nor its tail
            std::string name = name_;
            TieRecord open;
            if (!attributes_of(n, open.attributes)) return false;
            const std::string ref = next_ref();
            open.id = ref;
            open.type = parse_tag_type(tag->opening);
            open.position = open.order = order_++;
            standalone_.push_back(tag->closing.empty());
            open.original_name = name;
            std::string pair_id;
            if (!tag->closing.empty()) {
                pair_id = "pair";
                pair_id += std::to_string(pairs_++);
                open.pair_id = pair_id;
            }
            ties.emplace_back(ref, std::move(open));
            parts.push_back(PartRecord::code_ref(ref));
            if (!build(n->children, depth + 1)) return false;
            if (!tag->closing.empty()) {
                TieRecord close;
                close.id = next_ref();
                close.type = parse_tag_type(tag->closing);
                close.position = close.order = order_++;
                standalone_.push_back(false);
                close.pair_id = std::move(pair_id);
                close.original_name = std::move(name);
                parts.push_back(PartRecord::code_ref(close.id));
                ties.emplace_back(close.id, std::move(close));
            }
        }
        flush(pending);
        return true;
    }

    // Whether a code part is a standalone code's.
    bool is_standalone(const PartRecord& part) const {
        // Code "t<n>" is the n-th tie.
        std::size_t n = 0;
        const char* end = part.text.data() + part.text.size();
        std::from_chars(part.text.data() + 1, end, n);
        return n < standalone_.size() && standalone_[n];
    }

private:
    std::int64_t order_ = 0;
    std::int64_t pairs_ = 0;
    std::vector<bool> standalone_;  // by code number
    std::string name_;

    std::string next_ref() const {
        std::string ref = "t";
        ref += std::to_string(order_);
        return ref;
    }

    void flush(std::string& pending) {
        if (!pending.empty()) parts.push_back(PartRecord::text_run(std::move(pending)));
        pending.clear();
    }

    static bool attributes_of(const XmlNode* node, StringPairs& out) {
        std::size_t count = 0;
        for (const XmlAttr* a = node->properties; a != nullptr; a = a->next) {
            if (++count > kMaxAttributes) return false;
            if (a->type != kAttributeNode || a->ns != nullptr || a->name == nullptr) return false;
            const std::string_view name(a->name);
            if (name.empty() || !xml::valid_utf8(name)) return false;
            // An attribute written without a value has no node: its value is empty.
            const XmlNode* value = a->children;
            if (value != nullptr && (value->next != nullptr || value->type != kTextNode ||
                                     value->content == nullptr)) {
                return false;
            }
            const std::string_view text = value == nullptr ? "" : value->content;
            if (!xml::valid_utf8(text)) return false;
            for (const auto& seen : out) {
                if (seen.first == name) return false;
            }
            out.emplace_back(std::string(name), std::string(text));
        }
        return true;
    }
};

// The parts trimmed as the host trims them: the first text part, unless a
// standalone code comes before it, loses its leading white space, and the
// last its trailing; a part emptied so is dropped.
void trim(Block& block) {
    auto& parts = block.parts;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (parts[i].is_text()) {
            parts[i].text = std::string(py_lstrip(parts[i].text));
            if (parts[i].text.empty()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        if (block.is_standalone(parts[i])) break;
    }
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (parts[i].is_text()) {
            parts[i].text = std::string(py_rstrip(parts[i].text));
            if (parts[i].text.empty()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        if (block.is_standalone(parts[i])) break;
    }
}

enum class Outcome : std::uint8_t { Declined, NoUnit, Unit };

Outcome block_unit(const XmlNode* node, std::string& tag, UnitRecord& unit) {
    if (node == nullptr || node->type != kElementNode || !lower_name(node, tag)) {
        return Outcome::Declined;
    }
    // As the host's first look: any inline child makes a unit of parts.
    bool coded = false;
    std::string name;
    for (const XmlNode* n = node->children; n != nullptr; n = n->next) {
        if (n->type == kTextNode) continue;
        if (n->type != kElementNode || !lower_name(n, name)) return Outcome::Declined;
        if (inline_tag(name) != nullptr) {
            coded = true;
            break;
        }
    }
    if (!coded) {
        std::string text;
        for (const XmlNode* n = node->children; n != nullptr; n = n->next) {
            if (n->type == kTextNode) {
                if (!text_of(n, text)) return Outcome::Declined;
            }
        }
        unit.source = std::string(py_strip(text));
        return unit.source.empty() ? Outcome::NoUnit : Outcome::Unit;
    }
    Block block;
    if (!block.build(node->children, 0)) return Outcome::Declined;
    trim(block);
    std::string text;
    for (const PartRecord& part : block.parts) {
        if (part.is_text()) text += part.text;
    }
    if (py_strip(text).empty()) return Outcome::NoUnit;
    unit.source = std::move(text);
    TagsRecord tags;
    tags.source_tag_map = std::move(block.ties);
    tags.source_parts = std::move(block.parts);
    unit.tags = std::move(tags);
    return Outcome::Unit;
}

// The element's node, if `object` is an element of the checked class.
const XmlNode* node_of(PyObject* object) noexcept {
    if (element_type == nullptr || Py_TYPE(object) != reinterpret_cast<PyTypeObject*>(element_type)) {
        return nullptr;
    }
    return reinterpret_cast<LxmlElement*>(object)->c_node;
}

bool is_text(const XmlNode* n, const XmlNode* parent, std::string_view content) {
    return n != nullptr && n->type == kTextNode && n->parent == parent && n->content != nullptr &&
           content == n->content;
}

bool is_element(const XmlNode* n, const XmlNode* parent, std::string_view name) {
    return n != nullptr && n->type == kElementNode && n->parent == parent && n->name != nullptr &&
           name == n->name && n->ns == nullptr;
}

// Whether `probe` is the `p` of <p title="x">a<b>c</b>d</p>, read as the walk
// reads nodes, and is lxml's proxy of its node.
bool probe_layout(PyObject* probe) {
    const auto* p = reinterpret_cast<LxmlElement*>(probe)->c_node;
    if (p == nullptr || p->private_ != probe || !is_element(p, p->parent, "p")) return false;
    const XmlAttr* a = p->properties;
    if (a == nullptr || a->type != kAttributeNode || a->parent != p || a->next != nullptr ||
        a->name == nullptr || std::string_view(a->name) != "title" || a->ns != nullptr ||
        !is_text(a->children, reinterpret_cast<const XmlNode*>(a), "x") ||
        a->children->next != nullptr) {
        return false;
    }
    const XmlNode* text = p->children;
    if (!is_text(text, p, "a") || text->prev != nullptr) return false;
    const XmlNode* b = text->next;
    if (!is_element(b, p, "b") || b->prev != text || !is_text(b->children, b, "c")) return false;
    const XmlNode* tail = b->next;
    return is_text(tail, p, "d") && tail->prev == b && tail->next == nullptr && p->last == tail &&
           b->doc == p->doc && p->doc != nullptr;
}

}  // namespace

PyObject* html_walk_setup(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("html_walk_setup", 2, "element_class", "probe");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* cls = a.get(0);
        PyObject* probe = a.get(1);
        if (!PyType_Check(cls)) py::raise(PyExc_TypeError, "element_class must be a type");
        const auto* type = reinterpret_cast<PyTypeObject*>(cls);
        if (Py_TYPE(probe) != type || type->tp_basicsize < static_cast<Py_ssize_t>(sizeof(LxmlElement)) ||
            !probe_layout(probe)) {
            return py::Ref::borrow(Py_False);
        }
        if (element_type == nullptr) element_type = py::Ref::borrow(cls).release();
        return py::Ref::borrow(element_type == cls ? Py_True : Py_False);
    });
}

PyObject* html_block_walker(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("html_block_walker", 0);
        sig.match(args, nargs, kwnames);
        return py::new_capsule(std::make_unique<Walker>(), kCapsule);
    });
}

PyObject* html_block_unit(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("html_block_unit", 2, "walker", "element");
        auto a = sig.match(args, nargs, kwnames);
        Walker* walker = py::capsule_object<Walker>(a.get(0), kCapsule);
        if (walker->busy.exchange(true)) return py::none();
        struct Release {
            std::atomic<bool>& flag;
            ~Release() { flag.store(false); }
        } release{walker->busy};
        const XmlNode* node = node_of(a.get(1));
        std::string tag;
        UnitRecord unit;
        switch (node == nullptr ? Outcome::Declined : block_unit(node, tag, unit)) {
            case Outcome::Declined:
                return py::none();
            case Outcome::NoUnit:
                return py::Ref::borrow(Py_False);
            case Outcome::Unit:
                break;
        }
        unit.status = kStatusUnknown;
        std::string key_text = "html:";
        key_text += tag;
        py::Ref key = walker->h.memo.key(std::move(key_text));
        py::Ref data = build_data_object(walker->h, std::move(unit));
        py::Ref pair = py::check(PyTuple_New(2));
        PyTuple_SET_ITEM(pair.get(), 0, key.release());
        PyTuple_SET_ITEM(pair.get(), 1, data.release());
        return pair;
    });
}

}  // namespace movra::entry
