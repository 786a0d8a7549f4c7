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
#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/names.hpp"
#include "common/unit_record.hpp"
#include "lib/entry_points.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/host_build.hpp"
#include "lib/py.hpp"
#include "lib/unit_projector.hpp"
#include "lib/xml_pull.hpp"

namespace movra::entry {
namespace {

constexpr std::size_t kMaxDepth = 64;
constexpr std::size_t kMaxAttributes = 64;
constexpr std::size_t kMaxNameBytes = 64;
// The metadata pairs (kind, sequence, token) the placeholder projection adds
// to a code's attributes.
constexpr std::size_t kProjectedPairs = 3;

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

// The placeholder projection of a read's units, with its options.
struct Projection {
    bool runtime = true;
    bool inline_codes = true;
    std::optional<std::vector<std::string>> syntaxes;
    std::optional<UnitProjector> projector;
};

// One unit found in a subtree, at the place the host's walk gives it.
struct Found {
    std::int64_t ordinal;
    std::string tag;  // of the key "html:<tag>"
    UnitRecord unit;
    int kind = 0;  // the writer's, when the walk indexes for it
    std::vector<const XmlNode*> images;  // its image codes, in code order
    // When the walk indexes: whether the unit has codes, and its page codes.
    bool coded = false;
    std::string codes = {};
};

// What the blocks of one reader share: the model's classes and the memo of
// their members and texts, the projection last asked for, the buffer of the
// units found in a subtree. A walker in use in another thread declines.
struct Walker {
    DataModelHandles h = load_data_model_classes();
    std::atomic<bool> busy{false};
    std::optional<Projection> projection;
    // Buffers of found units, emptied, for the next subtrees: a buffer is a
    // large block, whose allocation costs more than most of a subtree's walk.
    std::vector<std::vector<Found>> spares;

    static constexpr std::size_t kSpareBuffers = 16;
    static constexpr std::size_t kSpareFound = 64;

    std::vector<Found> take_spare() {
        if (spares.empty()) {
            std::vector<Found> found;
            found.reserve(16);
            return found;
        }
        std::vector<Found> found = std::move(spares.back());
        spares.pop_back();
        return found;
    }

    void keep_spare(std::vector<Found>&& found) {
        if (found.capacity() == 0 || found.capacity() > kSpareFound ||
            spares.size() >= kSpareBuffers) {
            return;
        }
        found.clear();
        spares.push_back(std::move(found));
    }

    // The projector of these options, made once while they stay the same; none
    // when the engine refuses them.
    UnitProjector* projector(bool runtime, bool inline_codes,
                             std::optional<std::vector<std::string>>&& syntaxes) {
        if (!projection || projection->runtime != runtime ||
            projection->inline_codes != inline_codes || projection->syntaxes != syntaxes) {
            projection.emplace();
            projection->runtime = runtime;
            projection->inline_codes = inline_codes;
            projection->syntaxes = syntaxes;
            placeholder::OptionArguments args;
            args.syntaxes = std::move(syntaxes);
            // The read's budget is counted by the host, on the units as they leave.
            projection->projector.emplace(std::move(args), runtime, inline_codes, UINT64_MAX);
        }
        UnitProjector& projector = *projection->projector;
        return projector.usable() ? &projector : nullptr;
    }
};

// The walker's busy flag, held until the scope ends; false when another call holds it.
class WalkerClaim {
public:
    explicit WalkerClaim(Walker& walker) : flag_(walker.busy), held_(!flag_.exchange(true)) {}
    ~WalkerClaim() {
        if (held_) flag_.store(false);
    }
    WalkerClaim(const WalkerClaim&) = delete;
    WalkerClaim& operator=(const WalkerClaim&) = delete;
    explicit operator bool() const { return held_; }

private:
    std::atomic<bool>& flag_;
    bool held_;
};

enum class Code : std::uint8_t { None, Paired, Standalone };

struct InlineTag {
    std::string_view name;
    std::string_view opening;  // the opening or standalone code's type
    std::string_view closing;  // empty for a standalone code
    std::uint8_t opening_type = parse_tag_type(opening);
    std::uint8_t closing_type = closing.empty() ? 0 : parse_tag_type(closing);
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

// The host reader's unit elements: blocks, and containers (which also hold
// runs of text beside their block children).
constexpr std::string_view kBlockTags[] = {
    "p",  "h1", "h2", "h3", "h4",      "h5",         "h6",         "li",    "td",
    "th", "dt", "dd", "caption", "figcaption", "blockquote", "label", "option", "title"};
constexpr std::string_view kContainerTags[] = {
    "div",  "section", "article", "aside",  "header",  "footer",  "nav",   "main",
    "address", "center", "figure", "details", "summary", "legend", "hgroup"};

// What the reader makes of an element's lower-case name.
struct NameKind {
    std::string_view name;
    const InlineTag* code = nullptr;  // an inline code's types
    bool block = false;
    bool container = false;
};

constexpr std::size_t kPackedBytes = 16;

// Whether every name of the tables above packs into two words.
constexpr bool names_pack() {
    for (const InlineTag& tag : kInline) {
        if (tag.name.size() > kPackedBytes) return false;
    }
    for (std::string_view name : kBlockTags) {
        if (name.size() > kPackedBytes) return false;
    }
    for (std::string_view name : kContainerTags) {
        if (name.size() > kPackedBytes) return false;
    }
    return true;
}
static_assert(names_pack());

// The names of the tables above by their first letter, each once. A name is
// compared as its bytes packed in two words, none of the names being longer.
class NameKinds {
public:
    NameKinds() {
        for (const InlineTag& tag : kInline) entry(tag.name).kind.code = &tag;
        for (std::string_view name : kBlockTags) entry(name).kind.block = true;
        for (std::string_view name : kContainerTags) entry(name).kind.container = true;
    }

    const NameKind& of(std::string_view lower) const noexcept {
        static constexpr NameKind kNone{};
        if (lower.empty() || lower.size() > kPackedBytes || lower[0] < 'a' || lower[0] > 'z') {
            return kNone;
        }
        const Packed key = pack(lower);
        for (const Named& named : by_letter_[static_cast<std::size_t>(lower[0] - 'a')]) {
            if (named.key == key) return named.kind;
        }
        return kNone;
    }

private:
    using Packed = std::array<std::uint64_t, 2>;
    struct Named {
        Packed key;
        NameKind kind;
    };
    std::vector<Named> by_letter_[26];

    // Zero bytes past the name: no two names of up to 16 bytes pack alike.
    static Packed pack(std::string_view name) noexcept {
        char bytes[kPackedBytes] = {};
        std::memcpy(bytes, name.data(), name.size());
        Packed key;
        std::memcpy(key.data(), bytes, sizeof bytes);
        return key;
    }

    Named& entry(std::string_view name) {
        auto& kinds = by_letter_[static_cast<std::size_t>(name[0] - 'a')];
        const Packed key = pack(name);
        for (Named& named : kinds) {
            if (named.key == key) return named;
        }
        return kinds.emplace_back(Named{key, NameKind{name}});
    }
};

const NameKind& kind_of(std::string_view lower) noexcept {
    static const NameKinds kinds;
    return kinds.of(lower);
}

const InlineTag* inline_tag(std::string_view lower) noexcept { return kind_of(lower).code; }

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

// An attribute's name and value, both UTF-8; false for one the walk leaves to
// the host (in a namespace, unnamed, or valued by anything but one text node).
bool attribute_texts(const XmlAttr* a, std::string_view& name, std::string_view& text) {
    if (a->type != kAttributeNode || a->ns != nullptr || a->name == nullptr) return false;
    name = a->name;
    if (name.empty() || !xml::valid_utf8(name)) return false;
    // An attribute written without a value has no node: its value is empty.
    const XmlNode* value = a->children;
    if (value != nullptr &&
        (value->next != nullptr || value->type != kTextNode || value->content == nullptr)) {
        return false;
    }
    text = value == nullptr ? "" : value->content;
    return xml::valid_utf8(text);
}

// With `checked`, the text is known to be UTF-8 already.
bool text_of(const XmlNode* node, std::string& out, bool checked = false) {
    if (node->content == nullptr) return false;
    const std::string_view text(node->content);
    if (!checked && !xml::valid_utf8(text)) return false;
    out.append(text);
    return true;
}

// `text` cut down to `kept`, a view into it.
void keep_only(std::string& text, std::string_view kept) {
    const auto from = static_cast<std::size_t>(kept.data() - text.data());
    text.erase(from + kept.size());
    text.erase(0, from);
}

// Elements the host's walk has taken out of the tree by the time a unit
// around them is read: their text and tail are gone, the tail kept in place.
// A set by address, open addressing over a power-of-two table kept at most
// half full: a few allocations per subtree, not one per element.
class Released {
public:
    bool contains(const XmlNode* node) const noexcept {
        if (count_ == 0) return false;
        for (std::size_t i = slot(node);; i = (i + 1) & mask_) {
            if (slots_[i] == node) return true;
            if (slots_[i] == nullptr) return false;
        }
    }

    void insert(const XmlNode* node) {
        if (2 * (count_ + 1) > slots_.size()) grow();
        for (std::size_t i = slot(node);; i = (i + 1) & mask_) {
            if (slots_[i] == node) return;
            if (slots_[i] == nullptr) {
                slots_[i] = node;
                ++count_;
                return;
            }
        }
    }

private:
    std::vector<const XmlNode*> slots_;
    std::size_t mask_ = 0;
    std::size_t count_ = 0;

    std::size_t slot(const XmlNode* node) const noexcept {
        // Fibonacci hashing of the address; nodes are at least 8-byte aligned.
        const auto bits = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(node) >> 3);
        return static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> 32) & mask_;
    }

    void grow() {
        std::vector<const XmlNode*> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
        old.swap(slots_);
        mask_ = slots_.size() - 1;
        count_ = 0;
        for (const XmlNode* node : old) {
            if (node != nullptr) insert(node);
        }
    }
};

bool is_released(const Released* released, const XmlNode* node) {
    return released != nullptr && released->contains(node);
}

class Block {
public:
    std::vector<PartRecord> parts;
    TagMapRecord ties;
    // The img elements among the codes, in code order, not counting any
    // under a standalone code.
    std::vector<const XmlNode*> images;

    explicit Block(const Released* released = nullptr, bool checked = false)
        : released_(released), checked_(checked) {}

    // Room for `codes` codes and the runs between them.
    void reserve(std::size_t codes) {
        ties.reserve(codes);
        parts.reserve(2 * codes + 1);
    }

    // The parts of `first` and the nodes after it up to `stop` (a node's
    // children, or some of them); false when the walk declines.
    bool build(const XmlNode* first, const XmlNode* stop, std::size_t depth,
               bool in_standalone = false) {
        if (depth > kMaxDepth) return false;
        std::string pending;
        bool keep = true;  // the text run is the parent's text or an inline code's tail
        for (const XmlNode* n = first; n != stop; n = n->next) {
            if (n == nullptr) return false;
            if (n->type == kTextNode) {
                if (keep && !text_of(n, pending, checked_)) return false;
                continue;
            }
            if (n->type != kElementNode) return false;
            if (is_released(released_, n)) continue;
            flush(pending);
            if (!lower_name(n, name_)) return false;
            const InlineTag* tag = inline_tag(name_);
            keep = tag != nullptr;
            if (!keep) continue;  // neither its content nor its tail
            std::string name = name_;
            // Filled in place before the walk goes on under it, which may grow `ties`.
            auto& [ref, open] = ties.emplace_back(next_ref(), TieRecord{});
            if (!attributes_of(n, open.attributes)) return false;
            open.id = ref;
            open.type = tag->opening_type;
            open.position = open.order = order_++;
            open.original_name = name;
            std::string pair_id;
            if (!tag->closing.empty()) {
                pair_id = "pair";
                pair_id += std::to_string(pairs_++);
                open.pair_id = pair_id;
            }
            parts.push_back(PartRecord::code_ref(ref));
            if (!in_standalone && std::string_view(name) == "img") images.push_back(n);
            if (!build(n->children, nullptr, depth + 1,
                       in_standalone || tag->closing.empty())) {
                return false;
            }
            if (!tag->closing.empty()) {
                auto& [close_ref, close] = ties.emplace_back(next_ref(), TieRecord{});
                close.id = close_ref;
                close.type = tag->closing_type;
                close.position = close.order = order_++;
                close.pair_id = std::move(pair_id);
                close.original_name = std::move(name);
                parts.push_back(PartRecord::code_ref(close_ref));
            }
        }
        flush(pending);
        return true;
    }

    // Whether a code part is a standalone code's: of the codes only those
    // of a pair have a pair id.
    bool is_standalone(const PartRecord& part) const {
        // Code "t<n>" is the n-th tie.
        std::size_t n = 0;
        const char* end = part.text.data() + part.text.size();
        std::from_chars(part.text.data() + 1, end, n);
        return n < ties.size() && !ties[n].second.pair_id;
    }

private:
    const Released* released_;
    bool checked_;  // every text node known to be UTF-8
    std::int64_t order_ = 0;
    std::int64_t pairs_ = 0;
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
        }
        // Room for the pairs the placeholder projection adds to each code too.
        out.reserve(count + kProjectedPairs);
        for (const XmlAttr* a = node->properties; a != nullptr; a = a->next) {
            std::string_view name;
            std::string_view text;
            if (!attribute_texts(a, name, text)) return false;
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
            keep_only(parts[i].text, py_lstrip(parts[i].text));
            if (parts[i].text.empty()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        if (block.is_standalone(parts[i])) break;
    }
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (parts[i].is_text()) {
            keep_only(parts[i].text, py_rstrip(parts[i].text));
            if (parts[i].text.empty()) parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
        if (block.is_standalone(parts[i])) break;
    }
}

enum class Outcome : std::uint8_t { Declined, NoUnit, Unit };

// marshal's type byte and 32-bit count, as version 2 writes them.
void marshal_count(std::string& out, char type, std::size_t n) {
    if (n > 0x7FFFFFFF) py::raise(PyExc_ValueError, "unmarshallable object");
    const auto v = static_cast<std::uint32_t>(n);
    out.push_back(type);
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>((v >> 16) & 0xFF));
    out.push_back(static_cast<char>((v >> 24) & 0xFF));
}

void marshal_text(std::string& out, std::string_view utf8) {
    marshal_count(out, 'u', utf8.size());
    out.append(utf8);
}

// The suffix of a code type's name: "open", "close" or "standalone".
std::string_view code_kind(std::uint8_t type) {
    const std::string_view name = tag_type_name(type);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

// What the rewrite's index keeps of a unit of parts: the bytes
// marshal.dumps(codes, 2) gives for the [(name, "open" | "close" | "standalone",
// {attributes}), ...] of the codes Block builds, in code order (version 2 writes
// no references, so equal codes give equal bytes however they were made), and
// its image codes. The walk is Block::build's, declining where it declines; no
// part is kept, only whether any text but white space is.
class PageCodes {
public:
    std::string codes;
    std::vector<const XmlNode*> images;
    bool has_text = false;

    explicit PageCodes(const Released* released) : released_(released) {
        marshal_count(codes, '[', 0);  // its count once the codes are known
    }

    bool build(const XmlNode* first, const XmlNode* stop, std::size_t depth,
               bool in_standalone = false) {
        if (depth > kMaxDepth) return false;
        bool keep = true;  // the text is the parent's text or an inline code's tail
        for (const XmlNode* n = first; n != stop; n = n->next) {
            if (n == nullptr) return false;
            if (n->type == kTextNode) {
                if (!keep) continue;
                if (n->content == nullptr) return false;
                if (!has_text && !py_strip(std::string_view(n->content)).empty()) has_text = true;
                continue;
            }
            if (n->type != kElementNode) return false;
            if (is_released(released_, n)) continue;
            if (!lower_name(n, name_)) return false;
            const InlineTag* tag = inline_tag(name_);
            keep = tag != nullptr;
            if (!keep) continue;
            const std::string name = name_;
            open(name, tag->opening_type);
            if (!attributes(n)) return false;
            if (!in_standalone && std::string_view(name) == "img") images.push_back(n);
            if (!build(n->children, nullptr, depth + 1, in_standalone || tag->closing.empty())) {
                return false;
            }
            if (!tag->closing.empty()) {
                open(name, tag->closing_type);
                close_attributes();
            }
        }
        return true;
    }

    // The count of codes written at the front.
    void finish() {
        std::string count;
        marshal_count(count, '[', count_);
        codes.replace(0, count.size(), count);
    }

private:
    const Released* released_;
    std::size_t count_ = 0;
    std::string name_;

    void open(std::string_view name, std::uint8_t type) {
        ++count_;
        marshal_count(codes, '(', 3);
        marshal_text(codes, name);
        marshal_text(codes, code_kind(type));
        codes.push_back('{');
    }

    void close_attributes() { codes.push_back('0'); }

    // As Block's attributes_of, into the dict of the open code.
    bool attributes(const XmlNode* node) {
        std::size_t count = 0;
        seen_.clear();
        for (const XmlAttr* a = node->properties; a != nullptr; a = a->next) {
            if (++count > kMaxAttributes) return false;
            std::string_view name;
            std::string_view text;
            if (!attribute_texts(a, name, text)) return false;
            for (const std::string_view other : seen_) {
                if (other == name) return false;
            }
            seen_.push_back(name);
            marshal_text(codes, name);
            marshal_text(codes, text);
        }
        close_attributes();
        return true;
    }

    std::vector<std::string_view> seen_;
};

// The unit of the nodes from `first` up to `stop` of an element named `tag`:
// with an inline code among them, of parts; else their text, trimmed. With
// `checked`, every text node among them is known to be UTF-8.
Outcome content_unit(const XmlNode* first, const XmlNode* stop, const Released* released,
                     UnitRecord& unit, std::vector<const XmlNode*>* images = nullptr,
                     bool checked = false) {
    // As the host's first look: any inline child makes a unit of parts. The
    // codes of the inline children are counted to size the block.
    bool coded = false;
    std::size_t codes = 0;
    std::string name;
    for (const XmlNode* n = first; n != stop; n = n->next) {
        if (n == nullptr) return Outcome::Declined;
        if (n->type == kTextNode || is_released(released, n)) continue;
        if (n->type != kElementNode || !lower_name(n, name)) return Outcome::Declined;
        if (const InlineTag* tag = inline_tag(name)) {
            coded = true;
            codes += tag->closing.empty() ? 1 : 2;
        }
    }
    if (!coded) {
        std::string text;
        for (const XmlNode* n = first; n != stop; n = n->next) {
            if (n->type == kTextNode) {
                if (!text_of(n, text, checked)) return Outcome::Declined;
            }
        }
        keep_only(text, py_strip(text));
        unit.source = std::move(text);
        return unit.source.empty() ? Outcome::NoUnit : Outcome::Unit;
    }
    Block block(released, checked);
    block.reserve(codes);
    if (!block.build(first, stop, 0)) return Outcome::Declined;
    trim(block);
    std::size_t size = 0;
    for (const PartRecord& part : block.parts) {
        if (part.is_text()) size += part.text.size();
    }
    std::string text;
    text.reserve(size);
    for (const PartRecord& part : block.parts) {
        if (part.is_text()) text += part.text;
    }
    if (py_strip(text).empty()) return Outcome::NoUnit;
    unit.source = std::move(text);
    if (images != nullptr) *images = std::move(block.images);
    TagsRecord tags;
    tags.source_tag_map = std::move(block.ties);
    tags.source_parts = std::move(block.parts);
    unit.tags = std::move(tags);
    return Outcome::Unit;
}

// content_unit() as the rewrite's index needs it: the outcome, and for a unit
// of parts its page codes and image codes (`coded`); every text node is known
// to be UTF-8.
Outcome indexed_unit(const XmlNode* first, const XmlNode* stop, const Released* released,
                     std::string& codes, bool& coded, std::vector<const XmlNode*>& images) {
    coded = false;
    std::string name;
    for (const XmlNode* n = first; n != stop; n = n->next) {
        if (n == nullptr) return Outcome::Declined;
        if (n->type == kTextNode || is_released(released, n)) continue;
        if (n->type != kElementNode || !lower_name(n, name)) return Outcome::Declined;
        if (inline_tag(name) != nullptr) coded = true;
    }
    if (!coded) {
        bool has_text = false;
        for (const XmlNode* n = first; n != stop; n = n->next) {
            if (n->type != kTextNode) continue;
            if (n->content == nullptr) return Outcome::Declined;
            if (!has_text && !py_strip(std::string_view(n->content)).empty()) has_text = true;
        }
        return has_text ? Outcome::Unit : Outcome::NoUnit;
    }
    PageCodes page(released);
    if (!page.build(first, stop, 0)) return Outcome::Declined;
    if (!page.has_text) return Outcome::NoUnit;
    page.finish();
    codes = std::move(page.codes);
    images = std::move(page.images);
    return Outcome::Unit;
}

Outcome block_unit(const XmlNode* node, std::string& tag, UnitRecord& unit,
                   const Released* released = nullptr) {
    if (node == nullptr || node->type != kElementNode || !lower_name(node, tag)) {
        return Outcome::Declined;
    }
    return content_unit(node->children, nullptr, released, unit);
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


bool is_container_tag(std::string_view name) noexcept { return kind_of(name).container; }
bool is_unit_tag(std::string_view name) noexcept {
    const NameKind& kind = kind_of(name);
    return kind.block || kind.container;
}
// Whether a child of a run holder ends the run before it.
bool breaks_run(const NameKind& kind) noexcept {
    return kind.code == nullptr || kind.block || kind.container;
}

// Whether lxml takes the text as an element's text or tail: no control
// character but tab, line feed and carriage return, and neither U+FFFE nor
// U+FFFF.
bool settable_text(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
            static_cast<unsigned char>(text[i + 2]) >= 0xBE) {
            return false;
        }
    }
    return true;
}

// The writer's kinds of unit place.
enum Kind : int { kKindImage = 1, kKindBlockText = 2, kKindBlockDirect = 3, kKindBlockInline = 4,
                  kKindRun = 5 };

// The found units in the host's order, by ordinal; most come in it already.
void sort_by_ordinal(std::vector<Found>& found) {
    const auto before = [](const Found& x, const Found& y) { return x.ordinal < y.ordinal; };
    if (!std::is_sorted(found.begin(), found.end(), before)) {
        std::stable_sort(found.begin(), found.end(), before);
    }
}

// Where the writer's indexer places a unit: an element's start number, or a
// run of text after `ends` end events past that start.
struct Position {
    std::int64_t start = 0;
    std::int64_t ends = 0;
    bool run = false;
};

// The host reader's walk of the events inside a unit element whose subtree
// is complete, replayed over the nodes: the units it finds, each at its
// ordinal, and the ordinal after the last event. The host's walk takes each
// ended element out of the tree unless it is an inline code of an open unit;
// here such an element is only marked, and the units read past it.
//
// Where the host's walk lets every waiting unit leave (after a child of a
// container read in runs ends, with every open unit element such a container),
// the units found so far are flushed as one batch; the rest wait with the
// element's own unit.
class SubtreeWalk {
public:
    // The buffers of found units come from the walker's spares, and go back
    // to them with give_back().
    SubtreeWalk(PyObject* events, std::int64_t ordinal, bool outer_settled, Walker& walker)
        : pending(walker.take_spare()), walker_(walker), events_(events), ordinal_(ordinal),
          outer_settled_(outer_settled) {}

    // The buffers to the walker, once their units are taken.
    void give_back() {
        for (auto& batch : flushed) walker_.keep_spare(std::move(batch));
        walker_.keep_spare(std::move(pending));
    }

    // Also records what the writer's indexer needs: the element starts and
    // ends it counts from `start` (the root's start number), each unit's place
    // and kind, and every place where the waiting units leave, even with none.
    void index_from(std::int64_t start) {
        index_ = true;
        starts_ = start;
    }

    std::vector<std::vector<Found>> flushed;
    std::vector<Found> pending;  // found since the last flush
    std::optional<Found> own;

    // False when the walk declines the subtree.
    bool run(const XmlNode* root, std::int64_t ordinal, std::int64_t place, bool has_place) {
        std::string tag;
        if (!lower_name(root, tag) || !is_unit_tag(tag)) return false;
        open_.push_back({root, ordinal, tag, &kind_of(tag)});
        note(ordinal, false);
        if (has_place) {
            places_[root] = place;
            run_from_[root] = root->children;
            note(place, true);
        }
        if (!children(root, 1)) return false;
        if (mixed_.erase(root) != 0) {
            if (!take_run(root, tag, nullptr)) return false;
        } else {
            Found found{ordinal, tag, {}, 0, {}};
            switch (unit_of(root->children, nullptr, found)) {
                case Outcome::Declined:
                    return false;
                case Outcome::Unit:
                    found.kind = block_kind(root, found);
                    own = std::move(found);
                    break;
                case Outcome::NoUnit:
                    break;
            }
        }
        ends_before_root_end_ = ends_;
        // The last event is the root's own end.
        return matches(root, false) && next_event_ == PyList_GET_SIZE(events_);
    }

    std::int64_t ordinal() const noexcept { return ordinal_; }
    // The indexer's count of element starts after the subtree, and of the end
    // events since the last start, before the root's own end.
    std::int64_t starts() const noexcept { return starts_; }
    std::int64_t ends_before_root_end() const noexcept { return ends_before_root_end_; }

    // The indexer's place of a found unit.
    Position position(const Found& found) const { return positions_.at(found.ordinal); }
    // The indexer's place of each of its image codes that has a unit of its
    // own, in code order; empty when none has. Each image is taken once.
    std::vector<std::optional<Position>> code_images(const Found& found) {
        std::vector<std::optional<Position>> out;
        bool any = false;
        for (const XmlNode* image : found.images) {
            auto at = image_units_.find(image);
            if (at == image_units_.end()) {
                out.emplace_back();
                continue;
            }
            out.emplace_back(at->second);
            image_units_.erase(at);
            any = true;
        }
        if (!any) out.clear();
        return out;
    }

private:
    struct Open {
        const XmlNode* node;
        std::int64_t ordinal;
        std::string tag;
        const NameKind* kind;
    };

    Walker& walker_;
    PyObject* events_;  // the list of (event, element) pairs the parse gave
    PyObject* named_[2] = {nullptr, nullptr};  // the "end" and "start" strs met
    Py_ssize_t next_event_ = 0;
    std::int64_t ordinal_;
    bool outer_settled_;  // every open unit element outside is read in runs
    std::vector<Open> open_;
    std::unordered_map<const XmlNode*, std::int64_t> places_;
    std::unordered_map<const XmlNode*, const XmlNode*> run_from_;
    std::unordered_set<const XmlNode*> mixed_;
    Released released_;
    bool index_ = false;
    std::int64_t starts_ = 0;
    std::int64_t ends_ = 0;
    std::int64_t ends_before_root_end_ = 0;
    std::unordered_map<std::int64_t, Position> positions_;  // by the reader's ordinal
    std::unordered_map<const XmlNode*, Position> image_units_;

    // The unit of the nodes from `first` up to `stop`: the reader's, or what the
    // index keeps of it.
    Outcome unit_of(const XmlNode* first, const XmlNode* stop, Found& found) {
        if (index_) {
            return indexed_unit(first, stop, &released_, found.codes, found.coded, found.images);
        }
        return content_unit(first, stop, &released_, found.unit, nullptr, true);
    }

    // Notes the indexer's place for the reader's ordinal `ordinal`, given now.
    void note(std::int64_t ordinal, bool run) {
        if (index_) positions_[ordinal] = Position{starts_, ends_, run};
    }

    // The writer's kind of a block's unit: with codes, or text beside other
    // elements, or text alone.
    static int block_kind(const XmlNode* node, const Found& found) {
        if (found.coded || found.unit.tags) return kKindBlockInline;
        for (const XmlNode* n = node->children; n != nullptr; n = n->next) {
            if (n->type == kElementNode) return kKindBlockDirect;
        }
        return kKindBlockText;
    }

    // Whether the next event is the start (or end) of `node`.
    bool matches(const XmlNode* node, bool start) {
        if (next_event_ >= PyList_GET_SIZE(events_)) return false;
        PyObject* pair = PyList_GET_ITEM(events_, next_event_++);
        if (!PyTuple_CheckExact(pair) || PyTuple_GET_SIZE(pair) != 2) return false;
        PyObject* event = PyTuple_GET_ITEM(pair, 0);
        PyObject* element = PyTuple_GET_ITEM(pair, 1);
        // The parse gives the same str for each event name; once it compares
        // equal, the str is known by its address (the list holds it).
        PyObject*& known = named_[start ? 1 : 0];
        if (event != known) {
            if (!PyUnicode_Check(event) ||
                PyUnicode_CompareWithASCIIString(event, start ? "start" : "end") != 0) {
                return false;
            }
            known = event;
        }
        if (Py_TYPE(element) != reinterpret_cast<PyTypeObject*>(element_type) ||
            reinterpret_cast<LxmlElement*>(element)->c_node != node) {
            return false;
        }
        if (start) {
            ++starts_;
            ends_ = 0;
        } else {
            ++ends_;
        }
        return true;
    }

    bool children(const XmlNode* node, std::size_t depth) {
        for (const XmlNode* n = node->children; n != nullptr; n = n->next) {
            if (n->type == kTextNode) {
                // Text the host's walk would fail to read, or to set again where it
                // joins a tail to the text before it, is left to it.
                if (n->content == nullptr || !xml::valid_utf8(n->content) ||
                    !settable_text(n->content)) {
                    return false;
                }
                continue;
            }
            if (n->type != kElementNode || !element(n, depth)) return false;
        }
        return true;
    }

    bool add(Found&& found, Outcome outcome) {
        if (outcome == Outcome::Declined) return false;
        if (outcome == Outcome::Unit) pending.push_back(std::move(found));
        return true;
    }

    // The unit of the holder's run of text from where it starts up to `stop`.
    bool take_run(const XmlNode* holder, const std::string& tag, const XmlNode* stop) {
        Found found{places_[holder], tag, {}, kKindRun, {}};
        const Outcome outcome = unit_of(run_from_[holder], stop, found);
        return add(std::move(found), outcome);
    }

    bool element(const XmlNode* node, std::size_t depth) {
        if (depth > kMaxDepth || !matches(node, true)) return false;
        std::string tag;
        if (!lower_name(node, tag)) return false;
        const std::string_view name = tag;
        if (name == "html" || name == "head" || name == "body") return false;
        const NameKind& kind = kind_of(tag);
        const bool breaks = breaks_run(kind);
        const Open& innermost = open_.back();
        if (breaks && node->parent == innermost.node && places_.contains(innermost.node)) {
            mixed_.insert(innermost.node);
            if (!take_run(innermost.node, innermost.tag, node)) return false;
        }
        const bool is_inline = kind.code != nullptr;
        // A label inside a block is one of its inline codes.
        const bool opens =
            (kind.block || kind.container) && (!is_inline || !innermost.kind->block);
        std::int64_t image = -1;
        if (opens) {
            note(ordinal_, false);
            open_.push_back({node, ordinal_++, tag, &kind});
            if (kind.container) {
                note(ordinal_, true);
                places_[node] = ordinal_++;
                run_from_[node] = node->children;
            }
        } else if (name == "img") {
            note(ordinal_, false);
            image = ordinal_++;
        }
        if (!children(node, depth + 1)) return false;
        if (!matches(node, false)) return false;
        const Open& holder = open_[open_.size() - (opens ? 2 : 1)];
        const bool run_after =
            breaks && node->parent == holder.node && mixed_.contains(holder.node);
        if (opens) {
            if (!end_unit(node, tag)) return false;
        } else if (image >= 0) {
            Found found{image, "img.alt", {}, kKindImage, {}};
            Outcome outcome = Outcome::NoUnit;
            if (!image_unit(node, found.unit, outcome)) return false;
            if (index_ && outcome == Outcome::Unit) image_units_[node] = positions_.at(image);
            add(std::move(found), outcome);
        }
        if (run_after) {
            if (settled(node)) flush();
            note(ordinal_, true);
            places_[holder.node] = ordinal_++;
            run_from_[holder.node] = node->next;
        }
        if (!is_inline || opens) released_.insert(node);
        if (opens) open_.pop_back();
        return true;
    }

    // Whether every open unit element but `node` is read in runs.
    bool settled(const XmlNode* node) const {
        if (!outer_settled_) return false;
        for (const Open& o : open_) {
            if (o.node != node && !mixed_.contains(o.node)) return false;
        }
        return true;
    }

    void flush() {
        if (pending.empty() && !index_) return;
        sort_by_ordinal(pending);
        flushed.push_back(std::move(pending));
        pending = walker_.take_spare();
    }

    // At a unit element's end: its last run, or its own unit.
    bool end_unit(const XmlNode* node, const std::string& tag) {
        if (mixed_.erase(node) != 0) return take_run(node, tag, nullptr);
        Found found{open_.back().ordinal, tag, {}, 0, {}};
        const Outcome outcome = unit_of(node->children, nullptr, found);
        if (outcome == Outcome::Unit) found.kind = block_kind(node, found);
        return add(std::move(found), outcome);
    }

    // An image's alt text, trimmed; false when the walk declines the attribute.
    static bool image_unit(const XmlNode* node, UnitRecord& unit, Outcome& outcome) {
        for (const XmlAttr* a = node->properties; a != nullptr; a = a->next) {
            if (a->type != kAttributeNode || a->ns != nullptr || a->name == nullptr) return false;
            if (std::string_view(a->name) != "alt") continue;
            const XmlNode* value = a->children;
            if (value == nullptr) return true;
            if (value->next != nullptr || value->type != kTextNode || value->content == nullptr) {
                return false;
            }
            const std::string_view text(value->content);
            if (!xml::valid_utf8(text)) return false;
            unit.source = std::string(py_strip(text));
            outcome = unit.source.empty() ? Outcome::NoUnit : Outcome::Unit;
            return true;
        }
        return true;
    }
};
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
        WalkerClaim claim(*walker);
        if (!claim) return py::none();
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

// The (key, data) pair of a found unit; once projected, (key, data, codes): the
// codes it holds, as the read's placeholder budget counts them.
py::Ref unit_item(Walker& walker, Found& found, bool projected = false) {
    found.unit.status = kStatusUnknown;
    std::string key_text = "html:";
    key_text += found.tag;
    py::Ref key = walker.h.memo.key(std::move(key_text));
    std::size_t codes = 0;
    if (found.unit.tags) {
        codes = found.unit.tags->source_tag_map.size() + found.unit.tags->target_tag_map.size();
    }
    py::Ref data = build_data_object(walker.h, std::move(found.unit));
    if (projected) {
        py::Ref count = py::check(PyLong_FromSize_t(codes));
        return py::check(PyTuple_Pack(3, key.get(), data.get(), count.get()));
    }
    return py::check(PyTuple_Pack(2, key.get(), data.get()));
}

// (ordinal, item).
py::Ref placed_unit(Walker& walker, Found& found, bool projected) {
    py::Ref item = unit_item(walker, found, projected);
    py::Ref at = py::check(PyLong_FromLongLong(found.ordinal));
    return py::check(PyTuple_Pack(2, at.get(), item.get()));
}

// (event, element) pairs pulled from `events` up to the end of `element`,
// at most `limit` of them; a failure of the parse ends them with (error, None).
bool pull_subtree(PyObject* events, PyObject* element, Py_ssize_t limit, PyObject* collected) {
    while (PyList_GET_SIZE(collected) < limit) {
        py::Ref pair = py::Ref::steal(PyIter_Next(events));
        if (!pair) {
            if (PyErr_Occurred() != nullptr) {
                py::Ref error = py::Ref::steal(PyErr_GetRaisedException());
                py::Ref failed = py::check(PyTuple_Pack(2, error.get(), Py_None));
                py::check(PyList_Append(collected, failed.get()));
            }
            return false;
        }
        py::check(PyList_Append(collected, pair.get()));
        if (PyTuple_CheckExact(pair.get()) && PyTuple_GET_SIZE(pair.get()) == 2 &&
            PyTuple_GET_ITEM(pair.get(), 1) == element) {
            PyObject* event = PyTuple_GET_ITEM(pair.get(), 0);
            if (PyUnicode_Check(event) && PyUnicode_CompareWithASCIIString(event, "end") == 0) {
                return true;
            }
        }
    }
    return false;
}

PyObject* html_subtree_units(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "html_subtree_units", 7, "walker", "events", "element", "ordinal", "place",
            "settled", "limit", "project", "runtime_placeholders", "inline_placeholders",
            "syntaxes");
        auto a = sig.match(args, nargs, kwnames);
        Walker* walker = py::capsule_object<Walker>(a.get(0), kCapsule);
        py::Ref collected = py::check(PyList_New(0));
        const XmlNode* root = node_of(a.get(2));
        PyObject* ordinal_arg = a.get(3);
        PyObject* place_arg = a.get(4);
        if (root == nullptr || !PyLong_CheckExact(ordinal_arg) ||
            (place_arg != Py_None && !PyLong_CheckExact(place_arg)) ||
            !PyBool_Check(a.get(5)) || !PyLong_CheckExact(a.get(6))) {
            return collected;
        }
        const std::int64_t ordinal = PyLong_AsLongLong(ordinal_arg);
        const std::int64_t place = place_arg == Py_None ? 0 : PyLong_AsLongLong(place_arg);
        const Py_ssize_t limit = PyLong_AsSsize_t(a.get(6));
        if (PyErr_Occurred() != nullptr) py::rethrow();
        const bool project = a.bool_or(7, false);
        const bool runtime = a.bool_or(8, true);
        const bool inline_codes = a.bool_or(9, true);
        auto syntaxes = a.opt_text_list(10);
        WalkerClaim claim(*walker);
        if (!claim) return collected;
        UnitProjector* projector = nullptr;
        if (project) {
            projector = walker->projector(runtime, inline_codes, std::move(syntaxes));
            if (projector == nullptr) return collected;
        }
        if (!pull_subtree(a.get(1), a.get(2), limit, collected.get())) return collected;
        // The element's own ordinal is the one before its first child's.
        SubtreeWalk walk(collected.get(), ordinal, a.get(5) == Py_True, *walker);
        const std::int64_t own = ordinal - (place_arg == Py_None ? 1 : 2);
        if (!walk.run(root, own, place, place_arg != Py_None)) return collected;
        auto& pending = walk.pending;
        sort_by_ordinal(pending);
        if (projector != nullptr) {
            // Every unit projected, or the events go back to the host's walk and
            // its projection step (which raises where the engine fails).
            bool projected = true;
            const auto project_all = [&](std::vector<Found>& found) {
                for (Found& f : found) {
                    if (!projected) return;
                    projected = projector->project_or_decline(f.unit);
                }
            };
            {
                py::Unlocked nogil;
                for (auto& batch : walk.flushed) project_all(batch);
                project_all(pending);
                if (walk.own && projected) projected = projector->project_or_decline(walk.own->unit);
            }
            if (!projected) return collected;
        }
        const bool marked = projector != nullptr;
        const auto units = [&](std::vector<Found>& found) {
            py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(found.size())));
            for (std::size_t i = 0; i < found.size(); ++i) {
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                                placed_unit(*walker, found[i], marked).release());
            }
            return list;
        };
        py::Ref flushed = py::check(PyList_New(0));
        for (auto& batch : walk.flushed) py::check(PyList_Append(flushed.get(), units(batch).get()));
        py::Ref rest = units(pending);
        walk.give_back();
        py::Ref own_unit = walk.own ? unit_item(*walker, *walk.own, marked) : py::none();
        py::Ref end = py::check(PyLong_FromLongLong(walk.ordinal()));
        return py::check(
            PyTuple_Pack(4, end.get(), flushed.get(), rest.get(), own_unit.get()));
    });
}


// The indexer's value of a place: an element's start number, or the run's
// place between element events, as the writer computes it.
py::Ref position_value(const Position& at) {
    if (!at.run) return py::new_int(at.start);
    const double place =
        static_cast<double>(at.start) + static_cast<double>(at.ends + 1) / 4096.0;
    return py::check(PyFloat_FromDouble(place));
}

py::Ref bytes_of(const std::string& data) {
    return py::check(PyBytes_FromStringAndSize(data.data(), static_cast<Py_ssize_t>(data.size())));
}

// (place, key prefix, kind, tag, marshalled page codes or None, image places or None).
py::Ref index_row(Walker& walker, SubtreeWalk& walk, const Found& found) {
    std::string key_text = "html:";
    key_text += found.tag;
    py::Ref prefix = walker.h.memo.key(std::move(key_text));
    py::Ref tag = walker.h.memo.key(found.kind == kKindImage ? std::string("img") : std::string(found.tag));
    py::Ref codes = found.coded ? bytes_of(found.codes) : py::none();
    py::Ref images = py::none();
    if (found.coded) {
        const auto places = walk.code_images(found);
        if (!places.empty()) {
            images = py::check(PyList_New(static_cast<Py_ssize_t>(places.size())));
            for (std::size_t i = 0; i < places.size(); ++i) {
                py::Ref value = places[i] ? position_value(*places[i]) : py::none();
                PyList_SET_ITEM(images.get(), static_cast<Py_ssize_t>(i), value.release());
            }
        }
    }
    py::Ref place = position_value(walk.position(found));
    py::Ref kind = py::new_int(found.kind);
    return py::check(PyTuple_Pack(6, place.get(), prefix.get(), kind.get(), tag.get(), codes.get(),
                                  images.get()));
}

// The spool's rows of the units of a taken element numbered from `number` on,
// as the indexer files them when no other unit waits: each flushed batch in
// place order, then the element's own unit and the units waiting with it.
// Codes and image places are noted in the order the walk found the units.
class NumberedRows {
public:
    py::Ref mappings = py::check(PyList_New(0));  // (place, unit id, kind, tag)
    py::Ref codes = py::check(PyList_New(0));     // (place, marshalled page codes)
    py::Ref images = py::check(PyList_New(0));    // (place, position, image place or None)

    NumberedRows(Walker& walker, SubtreeWalk& walk, std::int64_t number)
        : walker_(walker), walk_(walk), number_(number) {}

    std::int64_t number() const noexcept { return number_; }

    // A batch, its units ordered as the walk orders them; `own` (none: no unit)
    // goes first among them.
    void file(std::vector<Found>& found, const Found* own = nullptr) {
        places_.clear();
        for (const Found& f : found) places_.push_back(note(f));
        order_.resize(found.size());
        for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::stable_sort(order_.begin(), order_.end(), [&](std::size_t x, std::size_t y) {
            return places_[x].second < places_[y].second;
        });
        if (own != nullptr) {
            // Its place, the element's start, comes before any inside it.
            const auto place = note(*own);
            emit(*own, place.first);
        }
        for (const std::size_t i : order_) emit(found[i], places_[i].first);
    }

private:
    Walker& walker_;
    SubtreeWalk& walk_;
    std::int64_t number_;
    std::vector<std::pair<py::Ref, double>> places_;
    std::vector<std::size_t> order_;

    static double value(const Position& at) {
        if (!at.run) return static_cast<double>(at.start);
        return static_cast<double>(at.start) + static_cast<double>(at.ends + 1) / 4096.0;
    }

    // The unit's place; its page codes and the places of its image codes noted.
    std::pair<py::Ref, double> note(const Found& found) {
        const Position at = walk_.position(found);
        py::Ref place = position_value(at);
        if (found.coded) {
            py::Ref payload = bytes_of(found.codes);
            py::Ref row = py::check(PyTuple_Pack(2, place.get(), payload.get()));
            py::check(PyList_Append(codes.get(), row.get()));
            const auto image_places = walk_.code_images(found);
            for (std::size_t i = 0; i < image_places.size(); ++i) {
                py::Ref position = py::check(PyLong_FromSize_t(i));
                py::Ref image = image_places[i] ? position_value(*image_places[i]) : py::none();
                py::Ref image_row =
                    py::check(PyTuple_Pack(3, place.get(), position.get(), image.get()));
                py::check(PyList_Append(images.get(), image_row.get()));
            }
        }
        return {std::move(place), value(at)};
    }

    void emit(const Found& found, const py::Ref& place) {
        std::string id = "html:";
        id += found.tag;
        id.push_back(':');
        id += std::to_string(number_++);
        py::Ref unit_id = py::new_text(id);
        py::Ref kind = py::new_int(found.kind);
        py::Ref tag =
            walker_.h.memo.key(found.kind == kKindImage ? std::string("img") : std::string(found.tag));
        py::Ref row = py::check(PyTuple_Pack(4, place.get(), unit_id.get(), kind.get(), tag.get()));
        py::check(PyList_Append(mappings.get(), row.get()));
    }
};

PyObject* html_subtree_index(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("html_subtree_index", 6, "walker", "events", "element", "start",
                       "settled", "limit", "number");
        auto a = sig.match(args, nargs, kwnames);
        Walker* walker = py::capsule_object<Walker>(a.get(0), kCapsule);
        py::Ref collected = py::check(PyList_New(0));
        const XmlNode* root = node_of(a.get(2));
        PyObject* start_arg = a.get(3);
        PyObject* number_arg = a.get(6) == nullptr ? Py_None : a.get(6);
        if (root == nullptr || !PyLong_CheckExact(start_arg) || !PyBool_Check(a.get(4)) ||
            !PyLong_CheckExact(a.get(5)) ||
            (number_arg != Py_None && !PyLong_CheckExact(number_arg))) {
            return collected;
        }
        const std::int64_t start = PyLong_AsLongLong(start_arg);
        const Py_ssize_t limit = PyLong_AsSsize_t(a.get(5));
        const std::int64_t number = number_arg == Py_None ? 0 : PyLong_AsLongLong(number_arg);
        if (PyErr_Occurred() != nullptr) py::rethrow();
        // Far from any limit of the places' fractions and counts.
        if (start < 0 || start > (std::int64_t{1} << 40)) return collected;
        if (number < 0 || number > (std::int64_t{1} << 60)) return collected;
        WalkerClaim claim(*walker);
        if (!claim) return collected;
        if (!pull_subtree(a.get(1), a.get(2), limit, collected.get())) return collected;
        // Reader ordinals of its own: the root's 0, its run's 1, the rest from 2.
        std::string tag;
        if (!lower_name(root, tag)) return collected;
        const bool container = is_container_tag(tag);
        SubtreeWalk walk(collected.get(), 2, a.get(4) == Py_True, *walker);
        walk.index_from(start);
        if (!walk.run(root, 0, 1, container)) return collected;
        // A run's place counts end events in 1/4096ths past its start.
        if (walk.ends_before_root_end() + 2 >= 4096) return collected;
        py::Ref starts = py::new_int(walk.starts());
        py::Ref ends = py::new_int(walk.ends_before_root_end());
        if (number_arg != Py_None) {
            NumberedRows filed(*walker, walk, number);
            for (auto& batch : walk.flushed) {
                sort_by_ordinal(batch);
                filed.file(batch);
            }
            sort_by_ordinal(walk.pending);
            filed.file(walk.pending, walk.own ? &*walk.own : nullptr);
            walk.give_back();
            py::Ref count = py::new_int(filed.number() - number);
            return py::check(PyTuple_Pack(6, starts.get(), ends.get(), count.get(),
                                          filed.mappings.get(), filed.codes.get(),
                                          filed.images.get()));
        }
        const auto rows = [&](std::vector<Found>& found) {
            sort_by_ordinal(found);
            py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(found.size())));
            for (std::size_t i = 0; i < found.size(); ++i) {
                PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                                index_row(*walker, walk, found[i]).release());
            }
            return list;
        };
        py::Ref flushed = py::check(PyList_New(0));
        for (auto& batch : walk.flushed) py::check(PyList_Append(flushed.get(), rows(batch).get()));
        py::Ref rest = rows(walk.pending);
        walk.give_back();
        py::Ref own = walk.own ? index_row(*walker, walk, *walk.own) : py::none();
        return py::check(PyTuple_Pack(5, starts.get(), ends.get(), flushed.get(), rest.get(),
                                      own.get()));
    });
}

}  // namespace movra::entry
