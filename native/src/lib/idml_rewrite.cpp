// Rewrite of one IDML story with the translations of its paragraphs.
//
// The story is read whole into a small tree by the rules of the story walk
// (idml_story.hpp), each paragraph that yields a unit is numbered as the reader
// numbers it, its plan is put into its runs as the host's writer puts it
// (exporters/_idml_runs.py), and the tree is written out as the host's
// streamed rewrite serialises it: lxml's declaration, the root's start tag
// with its namespace declarations sorted, each child of the root with the
// root's declarations repeated on it, empty elements as "<a/>", an element
// whose text was set empty as "<a></a>", comments and instructions as read,
// those before and after the root with nothing between them.
//
// Beyond the stories the walk declines, the rewrite declines (answers None, and
// the host rewrites the story itself, with its own errors) a story with a
// prefixed element below the root, a namespace declaration below the root or a
// default one, a prefixed attribute on the root, a root that is a paragraph, a
// Content or Br element holding an element, an empty CDATA section; a plan it
// cannot read exactly as the host reads it; a plan left without its paragraph;
// and a text the host's XML library would refuse. The work runs without the
// interpreter lock.
#include <algorithm>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/idml_story.hpp"
#include "lib/py.hpp"
#include "lib/xml_pull.hpp"
#include "lib/xml_text.hpp"

namespace movra::entry {
namespace {

using namespace idml;

// ---- plans ------------------------------------------------------------------

// Views of the plan's packed pieces.
struct Piece {
    bool styled = false;
    std::string_view style;
    std::string_view text;
    std::int64_t number = -1;  // the source range's number, -1 when not known
};

// Its texts are views of the row's str and bytes objects, which the caller holds, or
// of its own UTF-8 of a str that is not ASCII.
struct Plan {
    std::int64_t index = 0;
    std::string_view text;
    bool tagged = false;
    std::string_view ranges;  // the range texts as the spool packs them (tagged plans)
    std::string_view pieces;  // the pieces as the spool packs them (tagged plans)
    std::vector<Piece> parsed;
    std::string text_utf8;
};

// The spool's packing (exporters/idml.py, _pack_pieces): each text its UTF-8 after
// its byte length, 4 bytes little-endian; a piece a byte of flags (1 styled, 2
// numbered), then its style, its text and its number (8 bytes little-endian).
// What the host would read otherwise (lone surrogates passed through, a negative
// number) is left to it.
class Packed {
public:
    explicit Packed(std::string_view s) noexcept : s_(s) {}

    bool at_end() const noexcept { return i_ == s_.size(); }

    bool byte(unsigned char& out) noexcept {
        if (i_ >= s_.size()) return false;
        out = static_cast<unsigned char>(s_[i_++]);
        return true;
    }

    bool text(std::string_view& out) noexcept {
        std::uint64_t size = 0;
        if (!number(size, 4) || s_.size() - i_ < size) return false;
        out = s_.substr(i_, static_cast<std::size_t>(size));
        i_ += static_cast<std::size_t>(size);
        return xml::valid_utf8(out);
    }

    bool number(std::uint64_t& out, std::size_t bytes) noexcept {
        if (s_.size() - i_ < bytes) return false;
        out = 0;
        for (std::size_t k = 0; k < bytes; ++k) {
            out |= static_cast<std::uint64_t>(static_cast<unsigned char>(s_[i_ + k])) << (8 * k);
        }
        i_ += bytes;
        return true;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

bool read_pieces(std::string_view data, std::vector<Piece>& out) {
    Packed p(data);
    while (!p.at_end()) {
        Piece& piece = out.emplace_back();
        unsigned char flags = 0;
        if (!p.byte(flags) || (flags & ~3U) != 0) return false;
        piece.styled = (flags & 1U) != 0;
        if (piece.styled && !p.text(piece.style)) return false;
        if (!p.text(piece.text)) return false;
        if ((flags & 2U) != 0) {
            std::uint64_t number = 0;
            if (!p.number(number, 8) || number >= (std::uint64_t{1} << 63)) return false;
            piece.number = static_cast<std::int64_t>(number);
        }
    }
    return true;
}

// Style and text pairs.
bool valid_ranges(std::string_view data) {
    Packed p(data);
    std::string_view style, text;
    while (!p.at_end()) {
        if (!p.text(style) || !p.text(text)) return false;
    }
    return true;
}

// ---- the tree -----------------------------------------------------------------

enum class Kind : std::uint8_t { Element, Comment, Instruction };
enum class Local : std::uint8_t { Other, Paragraph, Run, Structure, Content, Break };

constexpr std::int32_t kNone = -1;

struct Node {
    Kind kind = Kind::Element;
    Local local = Local::Other;
    bool has_text = false;  // text set, perhaps empty (an element then has content)
    bool has_tail = false;
    bool has_content = false;  // an instruction's content, perhaps empty
    std::int32_t parent = kNone;
    std::int32_t first = kNone;
    std::int32_t last = kNone;
    std::int32_t prev = kNone;
    std::int32_t next = kNone;
    std::string_view name;        // element's name or instruction's target
    std::string_view attributes;  // written out, each after a space (the story's or the tree's)
    std::string_view style;       // AppliedCharacterStyle, "" without it
    std::string_view format;      // a run's other attributes, each "name=value" and a line feed
    std::string text;        // text before the first child; a comment's or instruction's content
    std::string tail;
};

Local local_of(std::string_view local) noexcept {
    switch (local.size()) {
        case 19:
            if (local == "ParagraphStyleRange") return Local::Paragraph;
            if (local == "CharacterStyleRange") return Local::Run;
            break;
        case 10:
            if (local == "XMLElement") return Local::Structure;
            break;
        case 7:
            if (local == "Content") return Local::Content;
            break;
        case 2:
            if (local == "Br") return Local::Break;
            break;
    }
    return Local::Other;
}

// The bytes either kind of text may escape.
constexpr auto kMayEscape = [] {
    std::array<bool, 256> table{};
    for (const unsigned char c : {'&', '<', '>', '\r', '"', '\n', '\t'}) table[c] = true;
    return table;
}();

// The characters each kind of text escapes, with their escapes.
constexpr std::string_view escaped_in_text(char c) noexcept {
    switch (c) {
        case '&': return "&amp;";
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '\r': return "&#13;";
        default: return {};
    }
}

constexpr std::string_view escaped_in_attribute(char c) noexcept {
    switch (c) {
        case '"': return "&quot;";
        case '\n': return "&#10;";
        case '\t': return "&#9;";
        default: return escaped_in_text(c);
    }
}

// `text` with its escapes, the plain runs between them appended whole.
template <std::string_view (*Escaped)(char) noexcept>
void escape_into(std::string& out, std::string_view text) {
    std::size_t from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!kMayEscape[static_cast<unsigned char>(text[i])]) continue;
        const std::string_view escape = Escaped(text[i]);
        if (escape.empty()) continue;
        out.append(text.data() + from, i - from);
        out.append(escape);
        from = i + 1;
    }
    out.append(text.data() + from, text.size() - from);
}

void escape_text(std::string& out, std::string_view text) {
    escape_into<escaped_in_text>(out, text);
}

void escape_attribute(std::string& out, std::string_view text) {
    escape_into<escaped_in_attribute>(out, text);
}

void write_attribute(std::string& out, std::string_view name, std::string_view value) {
    out.push_back(' ');
    out.append(name);
    out.append("=\"");
    escape_attribute(out, value);
    out.push_back('"');
}

class Tree {
public:
    std::vector<Node> nodes;
    std::int32_t root = kNone;
    // The root's declarations as written on its children (as read) and on it (sorted).
    std::string child_declarations;
    std::string root_declarations;
    // Comments and instructions before and after the root.
    std::vector<std::int32_t> before;
    std::vector<std::int32_t> after;

    // A text the tree holds for its nodes.
    std::string_view hold(std::string&& text) { return held_.emplace_back(std::move(text)); }

    // The name, held by the tree (events' views last until the next event).
    std::string_view own(std::string_view name) {
        // A story repeats a few names: the last ones are looked at first.
        for (const std::string_view recent : recent_) {
            if (recent == name) return recent;
        }
        const auto found = names_.find(name);
        std::string_view held;
        if (found != names_.end()) {
            held = found->second;
        } else {
            held = held_.emplace_back(name);
            names_.emplace(held, held);
        }
        recent_[next_recent_] = held;
        next_recent_ = (next_recent_ + 1) % recent_.size();
        return held;
    }

    std::int32_t make(Kind kind, Local local, std::string_view name) {
        Node& node = nodes.emplace_back();
        node.kind = kind;
        node.local = local;
        node.name = name;
        return static_cast<std::int32_t>(nodes.size() - 1);
    }

    void append(std::int32_t parent, std::int32_t child) {
        Node& p = nodes[parent];
        Node& c = nodes[child];
        c.parent = parent;
        c.prev = p.last;
        c.next = kNone;
        if (p.last != kNone) {
            nodes[p.last].next = child;
        } else {
            p.first = child;
        }
        p.last = child;
    }

    void insert_after(std::int32_t anchor, std::int32_t child) {
        const std::int32_t after = nodes[anchor].next;
        const std::int32_t parent = nodes[anchor].parent;
        Node& c = nodes[child];
        c.parent = parent;
        c.prev = anchor;
        c.next = after;
        nodes[anchor].next = child;
        if (after != kNone) {
            nodes[after].prev = child;
        } else {
            nodes[parent].last = child;
        }
    }

    void insert_before(std::int32_t anchor, std::int32_t child) {
        const std::int32_t before = nodes[anchor].prev;
        if (before != kNone) return insert_after(before, child);
        const std::int32_t parent = nodes[anchor].parent;
        Node& c = nodes[child];
        c.parent = parent;
        c.prev = kNone;
        c.next = anchor;
        nodes[anchor].prev = child;
        nodes[parent].first = child;
    }

    void unlink(std::int32_t child) {
        Node& c = nodes[child];
        if (c.prev != kNone) {
            nodes[c.prev].next = c.next;
        } else {
            nodes[c.parent].first = c.next;
        }
        if (c.next != kNone) {
            nodes[c.next].prev = c.prev;
        } else {
            nodes[c.parent].last = c.prev;
        }
        c.parent = c.prev = c.next = kNone;
    }

    std::string_view text(std::int32_t n) const noexcept {
        const Node& node = nodes[n];
        return node.has_text ? std::string_view(node.text) : std::string_view();
    }

    std::string serialise(std::size_t expected) const {
        std::string out;
        out.reserve(expected);
        out.append("<?xml version='1.0' encoding='UTF-8'?>\n");
        for (std::int32_t n : before) write_node(out, n, false);
        const Node& r = nodes[root];
        out.push_back('<');
        out.append(r.name);
        out.append(root_declarations);
        out.append(r.attributes);
        out.push_back('>');
        if (r.has_text) escape_text(out, r.text);
        for (std::int32_t c = r.first; c != kNone; c = nodes[c].next) {
            write_node(out, c, true);
            if (nodes[c].has_tail) escape_text(out, nodes[c].tail);
        }
        out.append("</");
        out.append(r.name);
        out.push_back('>');
        for (std::int32_t n : after) write_node(out, n, false);
        return out;
    }

private:
    std::deque<std::string> held_;
    std::unordered_map<std::string_view, std::string_view> names_;
    std::array<std::string_view, 4> recent_{};
    std::size_t next_recent_ = 0;

    void write_node(std::string& out, std::int32_t n, bool top) const {
        const Node& node = nodes[n];
        if (node.kind == Kind::Comment) {
            out.append("<!--");
            out.append(node.text);
            out.append("-->");
            return;
        }
        if (node.kind == Kind::Instruction) {
            out.append("<?");
            out.append(node.name);
            if (node.has_content) {
                out.push_back(' ');
                out.append(node.text);
            }
            out.append("?>");
            return;
        }
        out.push_back('<');
        out.append(node.name);
        if (top) out.append(child_declarations);
        out.append(node.attributes);
        if (node.first == kNone && !node.has_text) {
            out.append("/>");
            return;
        }
        out.push_back('>');
        if (node.has_text) escape_text(out, node.text);
        for (std::int32_t c = node.first; c != kNone; c = nodes[c].next) {
            write_node(out, c, false);
            if (nodes[c].has_tail) escape_text(out, nodes[c].tail);
        }
        out.append("</");
        out.append(node.name);
        out.push_back('>');
    }
};

// Reads a story into `tree` by the walk's rules and the rewrite's own; false
// when the story is one the rewrite leaves to the host.
class Builder {
public:
    explicit Builder(Tree& tree) noexcept : tree_(tree) {}

    bool run(std::string_view story) {
        story_ = story;
        return walk_story(pull_, story, *this);
    }

    bool finished() const noexcept { return closed_ && open_.empty(); }
    bool comment(std::string_view raw) { return leaf(Kind::Comment, {}, raw); }
    bool instruction(std::string_view raw) { return leaf_instruction(raw); }
    bool text(std::string_view raw) {
        if (open_.empty()) return blank(raw);
        return inner_text(raw);
    }
    bool cdata(std::string_view raw) { return !open_.empty() && !raw.empty() && inner_text(raw); }
    bool reference(std::string_view raw) {
        if (open_.empty()) return false;
        scratch_.clear();
        if (!reference_text(raw, scratch_)) return false;
        text_bytes_ += scratch_.size();
        if (text_bytes_ > kMaxTextBytes) return false;
        destination().append(scratch_);
        return true;
    }

private:
    template <class Handler>
    friend bool idml::walk_story(xml::PullReader&, std::string_view, Handler&);

    Tree& tree_;
    xml::PullReader pull_;
    std::string_view story_;
    std::vector<std::int32_t> open_;
    bool closed_ = false;
    // Text goes to the text of `target_` or, after it has ended, to its tail.
    std::int32_t target_ = kNone;
    bool tail_ = false;
    std::size_t text_bytes_ = 0;
    std::string scratch_;
    std::vector<std::string_view> names_;
    std::vector<std::pair<std::string, std::string>> root_namespaces_;

    std::string& destination() {
        Node& node = tree_.nodes[target_];
        if (tail_) {
            node.has_tail = true;
            return node.tail;
        }
        node.has_text = true;
        return node.text;
    }

    void text_goes_to(std::int32_t node, bool tail) {
        target_ = node;
        tail_ = tail;
        text_bytes_ = 0;
    }

    bool inner_text(std::string_view raw) {
        text_bytes_ += raw.size();
        if (text_bytes_ > kMaxTextBytes) return false;
        return append_text(destination(), raw);
    }

    bool leaf(Kind kind, std::string_view name, std::string_view content) {
        const std::int32_t node = tree_.make(kind, Local::Other, tree_.own(name));
        if (!append_text(tree_.nodes[node].text, content)) return false;
        if (open_.empty()) {
            (closed_ ? tree_.after : tree_.before).push_back(node);
            return true;
        }
        tree_.append(open_.back(), node);
        text_goes_to(node, true);
        return true;
    }

    bool leaf_instruction(std::string_view raw) {
        const std::string_view target = element_name_of(raw);
        std::string_view rest = raw.substr(target.size());
        const bool has_content = !rest.empty();
        if (has_content) {
            if (rest[0] != ' ' && rest[0] != '\t' && rest[0] != '\n' && rest[0] != '\r') {
                return false;
            }
            while (!rest.empty() &&
                   (rest[0] == ' ' || rest[0] == '\t' || rest[0] == '\n' || rest[0] == '\r')) {
                rest.remove_prefix(1);
            }
        }
        if (!leaf(Kind::Instruction, target, rest)) return false;
        tree_.nodes[tree_.nodes.size() - 1].has_content = has_content;
        return true;
    }

    bool start(const xml::Event& ev) {
        if (closed_) return false;
        const std::string_view name = ev.name;
        if (!plain_name(name) || open_.size() >= kMaxDepth) return false;
        const bool is_root = open_.empty();
        const auto colon = name.find(':');
        if (!is_root && colon != std::string_view::npos) return false;
        const Local local =
            local_of(colon == std::string_view::npos ? name : name.substr(colon + 1));
        if (is_root && local == Local::Paragraph) return false;
        if (!is_root) {
            const Local parent = tree_.nodes[open_.back()].local;
            if (parent == Local::Content || parent == Local::Break) return false;
        }
        const std::int32_t node = tree_.make(Kind::Element, local, tree_.own(name));
        // The tag in the story itself (the event's bytes are the reader's
        // buffer's), so that views of it outlast the event.
        std::string_view tag = ev.raw;
        const std::uint64_t at = pull_.offset_before() + 1;
        const bool in_story = at <= story_.size() && story_.size() - at >= tag.size() &&
                              story_.compare(at, tag.size(), tag) == 0;
        if (in_story) tag = story_.substr(at, tag.size());
        // While every attribute so far is written as it will be written out
        // (` name="value"`, the value read as written and needing no escape),
        // the attributes are the story's own bytes up to `as_written`.
        const char* const from = tag.data() + name.size();
        const char* as_written = is_root || !in_story ? nullptr : from;
        std::string attributes;
        std::string_view style;
        std::string format;
        bool plain = true;
        const bool read = checked_attributes(
            tag, pull_.decoder(), names_, scratch_,
            [&](const xml::RawAttribute& attr, std::string_view value) {
                const std::string_view key = attr.name;
                if (key == "xmlns" || key.starts_with("xmlns:")) {
                    if (!is_root || key == "xmlns") {
                        plain = false;
                        return;
                    }
                    root_namespaces_.emplace_back(key, value);
                    return;
                }
                if (is_root && key.find(':') != std::string_view::npos) {
                    plain = false;
                    return;
                }
                // A run's own formatting, which the reader compares.
                if (local == Local::Run && key != kStyleAttribute) {
                    format.append(key).append(1, '=').append(value).append(1, '\n');
                }
                const bool written = in_story && value.data() == attr.value.data();
                if (as_written != nullptr) {
                    const char* const at = key.data();
                    if (written && at == as_written + 1 && *as_written == ' ' &&
                        at[key.size()] == '=' && at[key.size() + 1] == '"' &&
                        value.data() == at + key.size() + 2 &&
                        value.find('>') == std::string_view::npos) {
                        as_written = value.data() + value.size() + 1;
                        if (key == kStyleAttribute) style = value;
                        return;
                    }
                    attributes.assign(from, as_written);
                    as_written = nullptr;
                }
                write_attribute(attributes, key, value);
                if (key == kStyleAttribute) {
                    style = written ? value : tree_.hold(std::string(value));
                }
            });
        if (!read || !plain) return false;
        Node& n = tree_.nodes[node];
        if (as_written != nullptr) {
            n.attributes = std::string_view(from, static_cast<std::size_t>(as_written - from));
        } else if (!attributes.empty()) {
            n.attributes = tree_.hold(std::move(attributes));
        }
        n.style = style;
        if (!format.empty()) n.format = tree_.hold(std::move(format));
        if (is_root) {
            tree_.root = node;
            if (!root_declarations()) return false;
        } else {
            tree_.append(open_.back(), node);
        }
        open_.push_back(node);
        text_goes_to(node, false);
        return true;
    }

    // The root's declarations: as read for its children, sorted by prefix on it.
    bool root_declarations() {
        for (std::size_t i = 0; i < root_namespaces_.size(); ++i) {
            for (std::size_t k = 0; k < i; ++k) {
                if (root_namespaces_[k].second == root_namespaces_[i].second) return false;
            }
            write_attribute(tree_.child_declarations, root_namespaces_[i].first,
                            root_namespaces_[i].second);
        }
        std::sort(root_namespaces_.begin(), root_namespaces_.end());
        for (const auto& [key, uri] : root_namespaces_) {
            write_attribute(tree_.root_declarations, key, uri);
        }
        return true;
    }

    bool end() {
        if (open_.empty()) return false;
        const std::int32_t node = open_.back();
        open_.pop_back();
        if (open_.empty()) {
            closed_ = true;
            target_ = kNone;
            return true;
        }
        text_goes_to(node, true);
        return true;
    }
};

// ---- paragraphs and runs, as the reader sees them -------------------------------

struct RunView {
    std::int32_t element;
    std::vector<std::int32_t> nodes;  // its own Content and Br elements, in order
};

struct ParagraphView {
    std::int32_t element;
    std::vector<RunView> runs;
};

enum class BreakKind : std::uint8_t { None, Lead, Trail, Inner };

// A new range's attributes where the paragraph has no plain run to copy, as written.
constexpr std::string_view kBareRunAttributes =
    " AppliedCharacterStyle=\"CharacterStyle/$ID/[No character style]\"";

// Splits at line feeds, as str.split("\n").
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t from = 0;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos;
         at = text.find('\n', from)) {
        lines.push_back(text.substr(from, at - from));
        from = at + 1;
    }
    lines.push_back(text.substr(from));
    return lines;
}

bool has_line_feed(std::string_view text) noexcept {
    return text.find('\n') != std::string_view::npos;
}

class Writer {
public:
    explicit Writer(Tree& tree) noexcept : t_(tree) {}

    // False once a text the host's XML library refuses was to be written.
    bool ok = true;

    // The paragraphs of a subtree in the order they end.
    void paragraphs(std::int32_t element, std::vector<ParagraphView>& done) const {
        if (t_.nodes[element].local == Local::Paragraph) {
            walk_paragraph(element, done);
        } else {
            walk_elsewhere(element, done);
        }
    }

    std::string run_text(const RunView& run) const {
        std::string text;
        for (std::int32_t n : run.nodes) {
            if (t_.nodes[n].local == Local::Break) {
                text.push_back('\n');
            } else {
                text.append(t_.text(n));
            }
        }
        return text;
    }

    // Whether the runs' text, joined, is more than white space: whether one of
    // their Content texts is (a Br reads as a line feed, white space).
    bool yields_unit(const ParagraphView& paragraph) const {
        for (const RunView& run : paragraph.runs) {
            for (std::int32_t n : run.nodes) {
                if (!is_break(n) && has_text(n)) return true;
            }
        }
        return false;
    }

    void apply(const ParagraphView& paragraph, const Plan& plan) {
        if (paragraph.runs.empty()) return;
        if (!plan.tagged) {
            distribute(paragraph.runs, plan.text);
        } else {
            replace_with_pieces(paragraph.runs, plan.parsed, paragraph.element);
        }
    }

private:
    Tree& t_;
    // Per run of the paragraph being filled (replace_with_pieces).
    std::vector<char> with_text_, with_content_, plain_, pieces_of_, breaks_;
    std::vector<std::size_t> numbered_;
    std::vector<std::string_view> styles_;

    void walk_paragraph(std::int32_t node, std::vector<ParagraphView>& done) const {
        ParagraphView paragraph{node, {}};
        walk_runs(node, paragraph, done);
        done.push_back(std::move(paragraph));
    }

    void walk_runs(std::int32_t node, ParagraphView& paragraph,
                   std::vector<ParagraphView>& done) const {
        for (std::int32_t c = t_.nodes[node].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind != Kind::Element) continue;
            if (child.local == Local::Run) {
                paragraph.runs.push_back(RunView{c, {}});
                const std::size_t at = paragraph.runs.size() - 1;
                RunView run{c, {}};
                walk_run(c, run, done);
                paragraph.runs[at] = std::move(run);
            } else if (child.local == Local::Paragraph) {
                walk_paragraph(c, done);
            } else if (child.local == Local::Structure) {
                walk_runs(c, paragraph, done);
            } else {
                walk_elsewhere(c, done);
            }
        }
    }

    void walk_run(std::int32_t node, RunView& run, std::vector<ParagraphView>& done) const {
        for (std::int32_t c = t_.nodes[node].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind != Kind::Element) continue;
            if (child.local == Local::Content) {
                run.nodes.push_back(c);
                walk_elsewhere(c, done);
            } else if (child.local == Local::Paragraph) {
                walk_paragraph(c, done);
            } else {
                if (child.local == Local::Break) run.nodes.push_back(c);
                walk_run(c, run, done);
            }
        }
    }

    void walk_elsewhere(std::int32_t node, std::vector<ParagraphView>& done) const {
        for (std::int32_t c = t_.nodes[node].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind != Kind::Element) continue;
            if (child.local == Local::Paragraph) {
                walk_paragraph(c, done);
            } else {
                walk_elsewhere(c, done);
            }
        }
    }

    // The element's Content and Br descendants in order, nested paragraphs' left out.
    void own_nodes(std::int32_t element, std::vector<std::int32_t>& out) const {
        for (std::int32_t c = t_.nodes[element].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind != Kind::Element || child.local == Local::Paragraph) continue;
            if (child.local == Local::Content || child.local == Local::Break) out.push_back(c);
            own_nodes(c, out);
        }
    }

    bool is_break(std::int32_t n) const noexcept { return t_.nodes[n].local == Local::Break; }

    bool has_text(std::int32_t n) const { return !stripped(t_.text(n)).empty(); }

    void set_text(std::int32_t n, std::string_view text) {
        if (!is_xml_text(text)) {
            ok = false;
            return;
        }
        Node& node = t_.nodes[n];
        node.text.assign(text);
        node.has_text = true;
    }

    // Removes `n`, its tail kept in place.
    void remove(std::int32_t n) {
        Node& node = t_.nodes[n];
        if (!node.tail.empty() && node.has_tail) {
            std::string tail = std::move(node.tail);
            node.tail.clear();
            node.has_tail = false;
            if (node.prev != kNone) {
                Node& previous = t_.nodes[node.prev];
                previous.tail += tail;
                previous.has_tail = true;
            } else {
                Node& parent = t_.nodes[node.parent];
                parent.text += tail;
                parent.has_text = true;
            }
        }
        t_.unlink(n);
    }

    std::int32_t element(Local local) {
        return t_.make(Kind::Element, local, local == Local::Break ? "Br" : "Content");
    }

    // `receiver` gets `text`; each line feed in it becomes a Br and a Content after it.
    void write_lines(std::int32_t receiver, std::string_view text) {
        const std::vector<std::string_view> lines = lines_of(text);
        set_text(receiver, lines[0]);
        std::int32_t anchor = receiver;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::int32_t line_break = element(Local::Break);
            t_.insert_after(anchor, line_break);
            const std::int32_t content = element(Local::Content);
            set_text(content, lines[i]);
            t_.insert_after(line_break, content);
            anchor = content;
        }
    }

    // Per node: None for a Content, Inner for a Br between texts, Lead/Trail for
    // one before/after all text; over all the groups together.
    std::vector<BreakKind> break_kinds(const std::vector<std::int32_t>& nodes) const {
        std::vector<BreakKind> kinds(nodes.size(), BreakKind::None);
        std::int64_t first = -1;
        std::int64_t last = -1;
        bool any_break = false;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (is_break(nodes[i])) {
                any_break = true;
            } else if (has_text(nodes[i])) {
                if (first < 0) first = static_cast<std::int64_t>(i);
                last = static_cast<std::int64_t>(i);
            }
        }
        if (!any_break) return kinds;
        if (first < 0) first = static_cast<std::int64_t>(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (!is_break(nodes[i])) continue;
            const auto at = static_cast<std::int64_t>(i);
            kinds[i] = at < first ? BreakKind::Lead : at > last ? BreakKind::Trail : BreakKind::Inner;
        }
        return kinds;
    }

    // Writes `text` into `nodes`, line feeds onto inner Br. True when no Br was
    // moved or made; `after` then holds the nodes as they stand.
    bool write_text(std::int32_t owner, const std::vector<std::int32_t>& nodes,
                    const BreakKind* kinds, std::string_view text,
                    std::vector<std::int32_t>* after) {
        bool moves = has_line_feed(text);
        for (std::size_t i = 0; i < nodes.size() && !moves; ++i) {
            moves = kinds[i] == BreakKind::Inner || kinds[i] == BreakKind::Lead;
        }
        if (!moves) {
            write_line(owner, nodes, kinds, text, after);
            return true;
        }
        std::vector<std::int32_t> breaks;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (kinds[i] == BreakKind::Inner) breaks.push_back(nodes[i]);
        }
        std::vector<std::string_view> segments = lines_of(text);
        const std::size_t kept = std::min(segments.size() - 1, breaks.size());
        if (segments.size() > kept + 1) {
            // The rest joined again: the text after the kept-th line feed.
            const std::size_t offset =
                static_cast<std::size_t>(segments[kept].data() - text.data());
            segments.resize(kept + 1);
            segments[kept] = text.substr(offset);
        }
        for (std::size_t i = kept; i < breaks.size(); ++i) remove(breaks[i]);
        std::vector<std::vector<std::int32_t>> regions(1);
        std::vector<std::int32_t> openers{kNone};
        std::vector<std::int32_t> leads{kNone};
        std::size_t inner = 0;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            switch (kinds[i]) {
                case BreakKind::Inner:
                    if (inner++ >= kept) continue;
                    regions.emplace_back();
                    openers.push_back(nodes[i]);
                    leads.push_back(kNone);
                    break;
                case BreakKind::Lead:
                    leads.back() = nodes[i];
                    regions.back().clear();
                    break;
                case BreakKind::None:
                    regions.back().push_back(nodes[i]);
                    break;
                case BreakKind::Trail:
                    break;
            }
        }
        for (std::size_t r = 0; r < regions.size(); ++r) {
            const std::vector<std::int32_t>& region = regions[r];
            std::int32_t receiver = kNone;
            for (std::int32_t n : region) {
                if (has_text(n)) {
                    receiver = n;
                    break;
                }
            }
            if (receiver == kNone && !region.empty()) receiver = region[0];
            for (std::int32_t n : region) {
                if (n != receiver) set_text(n, "");
            }
            const std::string_view segment = segments[r];
            if (receiver == kNone) {
                if (segment.empty()) continue;
                receiver = element(Local::Content);
                if (leads[r] != kNone) {
                    t_.insert_after(leads[r], receiver);
                } else if (openers[r] != kNone) {
                    t_.insert_after(openers[r], receiver);
                } else if (kept > 0) {
                    t_.insert_before(breaks[0], receiver);
                } else {
                    t_.append(owner, receiver);
                }
            }
            write_lines(receiver, segment);
        }
        return false;
    }

    // A text without line feeds into nodes without a leading or inner Br: its
    // first Content with text (else its first Content) the receiver.
    void write_line(std::int32_t owner, const std::vector<std::int32_t>& nodes,
                    const BreakKind* kinds, std::string_view text,
                    std::vector<std::int32_t>* after) {
        std::int32_t receiver = kNone;
        std::int32_t first = kNone;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (kinds[i] != BreakKind::None) continue;
            if (first == kNone) first = nodes[i];
            if (has_text(nodes[i])) {
                receiver = nodes[i];
                break;
            }
        }
        if (receiver == kNone) receiver = first;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            if (kinds[i] == BreakKind::None && nodes[i] != receiver) set_text(nodes[i], "");
        }
        if (after != nullptr) after->insert(after->end(), nodes.begin(), nodes.end());
        if (receiver == kNone) {
            if (text.empty()) return;
            receiver = element(Local::Content);
            t_.append(owner, receiver);
            set_text(receiver, text);
            if (after != nullptr) after->push_back(receiver);
            return;
        }
        set_text(receiver, text);
    }

    // What the reader reads in the paragraph now, trimmed.
    std::string reads_as(std::int32_t paragraph) const {
        std::vector<ParagraphView> done;
        paragraphs(paragraph, done);
        std::string text;
        for (const RunView& run : done.back().runs) text += run_text(run);
        return std::string(stripped(text));
    }

    std::string nodes_text(const std::vector<std::int32_t>& nodes) const {
        std::string text;
        for (std::int32_t n : nodes) {
            if (is_break(n)) {
                text.push_back('\n');
            } else {
                text.append(t_.text(n));
            }
        }
        return std::string(stripped(text));
    }

    // Each run's text written with a Br per line feed, its Br between texts removed.
    void rebuild(const std::vector<RunView>& runs, const std::vector<std::string>& texts) {
        std::int64_t first = static_cast<std::int64_t>(runs.size());
        std::int64_t last = -1;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (stripped(texts[i]).empty()) continue;
            if (last < 0) first = static_cast<std::int64_t>(i);
            last = static_cast<std::int64_t>(i);
        }
        for (std::size_t r = 0; r < runs.size(); ++r) {
            const auto i = static_cast<std::int64_t>(r);
            std::vector<std::int32_t> nodes;
            own_nodes(runs[r].element, nodes);
            std::vector<std::int32_t> contents;
            for (std::int32_t n : nodes) {
                if (!is_break(n)) contents.push_back(n);
            }
            std::size_t seen = 0;
            for (std::int32_t n : nodes) {
                if (!is_break(n)) {
                    ++seen;
                    continue;
                }
                const bool outer = i < first || i > last || (i == first && seen == 0) ||
                                   (i == last && !contents.empty() && seen == contents.size());
                if (!outer) remove(n);
            }
            for (std::int32_t n : contents) set_text(n, "");
            if (texts[r].empty()) continue;
            std::int32_t receiver;
            if (!contents.empty()) {
                receiver = contents[0];
            } else {
                receiver = element(Local::Content);
                t_.append(runs[r].element, receiver);
            }
            write_lines(receiver, texts[r]);
        }
    }

    // Each run gets its text, line feeds onto its Br; checked against what the reader sees.
    // A run `kept` marks is left as it stands (its text is the one it holds).
    void write_runs(std::int32_t paragraph, const std::vector<RunView>& runs,
                    const std::vector<std::string>& texts, const std::vector<char>& kept) {
        std::vector<std::int32_t> all;
        for (const RunView& run : runs) all.insert(all.end(), run.nodes.begin(), run.nodes.end());
        const std::vector<BreakKind> kinds = break_kinds(all);
        bool unmoved = true;
        std::vector<std::int32_t> written;
        std::size_t at = 0;
        for (std::size_t r = 0; r < runs.size(); ++r) {
            if (kept[r]) {
                if (unmoved) written.insert(written.end(), runs[r].nodes.begin(), runs[r].nodes.end());
            } else if (!write_text(runs[r].element, runs[r].nodes, kinds.data() + at, texts[r],
                                   unmoved ? &written : nullptr)) {
                unmoved = false;
            }
            at += runs[r].nodes.size();
        }
        bool breaks = false;
        for (const std::string& text : texts) breaks = breaks || has_line_feed(text);
        for (BreakKind kind : kinds) breaks = breaks || kind != BreakKind::None;
        if (!breaks) return;
        std::string joined;
        for (const std::string& text : texts) joined += text;
        const std::string readback = unmoved ? nodes_text(written) : reads_as(paragraph);
        if (readback != stripped(joined)) rebuild(runs, texts);
    }

    // The whole text over the paragraph's runs as one sequence of Content and Br.
    void distribute(const std::vector<RunView>& runs, std::string_view text) {
        std::vector<std::int32_t> all;
        const RunView* owner = nullptr;
        for (const RunView& run : runs) {
            all.insert(all.end(), run.nodes.begin(), run.nodes.end());
            if (owner != nullptr) continue;
            for (std::int32_t n : run.nodes) {
                if (!is_break(n)) {
                    owner = &run;
                    break;
                }
            }
        }
        if (owner == nullptr) return;
        // A paragraph that reads as the text already keeps each range's own.
        std::string held;
        for (const RunView& run : runs) held += run_text(run);
        if (text == stripped(held)) return;
        const std::vector<BreakKind> kinds = break_kinds(all);
        write_text(owner->element, all, kinds.data(), text, nullptr);
    }

    // Each piece goes to the next run of its kind, in the translation's order.
    void replace_with_pieces(const std::vector<RunView>& runs, const std::vector<Piece>& pieces,
                             std::int32_t paragraph) {
        const std::size_t count = runs.size();
        // The writer's own vectors, their room kept from one paragraph to the next.
        std::vector<char>& with_text = with_text_;
        std::vector<char>& with_content = with_content_;
        std::vector<char>& plain = plain_;
        std::vector<char>& pieces_of = pieces_of_;
        std::vector<char>& breaks = breaks_;
        for (std::vector<char>* flags : {&with_text, &with_content, &plain, &pieces_of, &breaks}) {
            flags->assign(count, 0);
        }
        std::vector<std::size_t>& numbered = numbered_;
        numbered.clear();
        // The style each run reads with, as the reader gives it: "" for a plain run; a
        // run without a character style whose formatting differs from the first such
        // run's with text (not white space alone) reads as "[No character style]".
        // So does such a run of white space alone (no Br) between two runs with text.
        std::vector<std::string_view>& styles = styles_;
        styles.assign(count, {});
        std::size_t last_text = count;
        for (std::size_t i = 0; i < count; ++i) {
            bool holds = false;
            bool content = false;
            bool any_piece = false;
            for (std::int32_t n : runs[i].nodes) {
                if (is_break(n)) {
                    any_piece = true;
                    breaks[i] = 1;
                    continue;
                }
                content = true;
                const std::string_view held = t_.text(n);
                if (held.empty()) continue;
                any_piece = true;
                if (!stripped(held).empty()) holds = true;
                if (held.find('\n') != std::string_view::npos) breaks[i] = 1;
            }
            with_text[i] = holds;
            with_content[i] = content;
            pieces_of[i] = any_piece;
            if (holds) last_text = i;
        }
        std::vector<std::string> formats(count);
        const std::string* base = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            const Node& node = t_.nodes[runs[i].element];
            std::string_view style = node.style;
            if (style.empty() || style == kNoCharacterStyle) {
                style = {};
                const bool spaced = pieces_of[i] && !breaks[i] && base != nullptr &&
                                    last_text != count && i < last_text;
                if (with_text[i] || spaced) formats[i] = format_of(runs[i].element);
                if (with_text[i]) {
                    if (base == nullptr) {
                        base = &formats[i];
                    } else if (formats[i] != *base) {
                        style = kNoCharacterStyle;
                    }
                } else if (spaced && formats[i] != *base) {
                    style = kNoCharacterStyle;
                }
            }
            styles[i] = style;
            plain[i] = style.empty();
            if (pieces_of[i] && !plain[i]) numbered.push_back(i);
        }
        auto matching = [&](const Piece& piece, std::size_t start) -> std::int64_t {
            for (const std::vector<char>* pool : {&with_text, &with_content}) {
                for (std::size_t i = start; i < count; ++i) {
                    if (!(*pool)[i]) continue;
                    const std::string_view style = styles[i];
                    if ((piece.styled && style == piece.style) || (!piece.styled && plain[i])) {
                        return static_cast<std::int64_t>(i);
                    }
                }
            }
            return -1;
        };
        std::int64_t first = -1;
        for (std::size_t i = 0; i < count && first < 0; ++i) {
            if (with_text[i]) first = static_cast<std::int64_t>(i);
        }
        for (std::size_t i = 0; i < count && first < 0; ++i) {
            if (with_content[i]) first = static_cast<std::int64_t>(i);
        }
        std::vector<std::string> texts(count);
        // New ranges of the paragraph's plain formatting, by the run they stand
        // before (side 0) or after (side 1), in the order they were made.
        struct Added {
            std::size_t anchor;
            int side;
            std::string text;
        };
        std::vector<Added> added;
        std::int64_t last = -1;
        std::int64_t last_added = -1;  // in `added`
        // Where the search for the next piece's run begins.
        std::size_t resume = 0;
        for (const Piece& piece : pieces) {
            std::int64_t chosen = -1;
            if (piece.styled && piece.number >= 0 &&
                static_cast<std::uint64_t>(piece.number) < numbered.size()) {
                chosen = static_cast<std::int64_t>(numbered[static_cast<std::size_t>(piece.number)]);
            } else if (piece.styled) {
                chosen = matching(piece, resume);
                if (chosen < 0 && last_added >= 0) {
                    added[static_cast<std::size_t>(last_added)].text += piece.text;
                    continue;
                }
                if (chosen < 0) chosen = last >= 0 ? last : first;
            } else {
                chosen = matching(piece, resume);
                const std::size_t low = last_added < 0 && last >= 0 ? resume + 1 : resume;
                std::int64_t passed = -1;
                for (std::int64_t i = static_cast<std::int64_t>(low); chosen >= 0 && i < chosen; ++i) {
                    if (with_text[static_cast<std::size_t>(i)]) {
                        passed = i;
                        break;
                    }
                }
                if (chosen < 0 || passed >= 0) {
                    // No plain run with text before the next run with text of another
                    // style: a plain one holding anything there, else the fallbacks.
                    const std::size_t bound = passed >= 0 ? static_cast<std::size_t>(passed) : count;
                    chosen = -1;
                    for (std::size_t i = low; i < bound && chosen < 0; ++i) {
                        if (plain[i] && (with_content[i] || pieces_of[i])) {
                            chosen = static_cast<std::int64_t>(i);
                        }
                    }
                }
                if (chosen < 0) {
                    std::int64_t key = last_added;
                    if (key < 0 && last >= 0) {
                        if (plain[static_cast<std::size_t>(last)]) {
                            chosen = last;
                        } else {
                            added.push_back({static_cast<std::size_t>(last), 1, {}});
                            key = static_cast<std::int64_t>(added.size() - 1);
                        }
                    } else if (key < 0) {
                        const std::int64_t anchor = passed >= 0 ? passed : first;
                        if (anchor < 0) continue;
                        if (plain[static_cast<std::size_t>(anchor)]) {
                            chosen = anchor;
                        } else {
                            added.push_back({static_cast<std::size_t>(anchor), 0, {}});
                            key = static_cast<std::int64_t>(added.size() - 1);
                        }
                    }
                    if (key >= 0) {
                        Added& into = added[static_cast<std::size_t>(key)];
                        into.text += piece.text;
                        last_added = key;
                        resume = into.anchor + static_cast<std::size_t>(into.side);
                        continue;
                    }
                }
            }
            if (chosen < 0) continue;
            texts[static_cast<std::size_t>(chosen)] += piece.text;
            last = chosen;
            resume = static_cast<std::size_t>(chosen);
            last_added = -1;
        }
        std::vector<char> kept = kept_stretches(runs, styles, texts, added.empty());
        if (added.empty()) {
            write_runs(paragraph, runs, texts, kept);
            return;
        }
        // The new ranges in place, in the tree and beside the runs.
        std::int32_t tmpl = kNone;
        for (std::size_t i = 0; i < count && tmpl == kNone; ++i) {
            if (plain[i] && with_text[i]) tmpl = runs[i].element;
        }
        std::vector<RunView> all_runs;
        std::vector<std::string> all_texts;
        std::vector<char> all_kept;
        for (std::size_t i = 0; i < count; ++i) {
            for (int side = 0; side < 2; ++side) {
                if (side == 1) {
                    all_runs.push_back(runs[i]);
                    all_texts.push_back(std::move(texts[i]));
                    all_kept.push_back(kept[i]);
                }
                for (Added& one : added) {
                    if (one.anchor != i || one.side != side) continue;
                    const std::int32_t made = plain_range(runs[i].element, tmpl);
                    if (side == 0) {
                        t_.insert_before(runs[i].element, made);
                    } else {
                        t_.insert_after(runs[i].element, made);
                    }
                    all_runs.push_back(RunView{made, {}});
                    all_texts.push_back(std::move(one.text));
                    all_kept.push_back(0);
                }
            }
        }
        write_runs(paragraph, all_runs, all_texts, all_kept);
    }

    // A new, empty range with the formatting of the run `tmpl` (its attributes and
    // Properties), or with no character style when there is none.
    std::int32_t plain_range(std::int32_t anchor, std::int32_t tmpl) {
        if (tmpl == kNone) {
            const std::int32_t made = t_.make(Kind::Element, Local::Run, t_.nodes[anchor].name);
            Node& node = t_.nodes[made];
            node.attributes = kBareRunAttributes;
            node.style = kNoCharacterStyle;
            return made;
        }
        const std::int32_t made = t_.make(Kind::Element, Local::Run, t_.nodes[tmpl].name);
        {
            Node& node = t_.nodes[made];
            const Node& from = t_.nodes[tmpl];
            node.attributes = from.attributes;
            node.style = from.style;
            node.format = from.format;
        }
        for (std::int32_t c = t_.nodes[tmpl].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind != Kind::Element || child.name != "Properties") continue;
            t_.append(made, copy_of(c));
        }
        return made;
    }

    // A copy of `n` with what it holds and its tail, not yet in the tree.
    std::int32_t copy_of(std::int32_t n) {
        const std::int32_t made = t_.make(t_.nodes[n].kind, t_.nodes[n].local, t_.nodes[n].name);
        {
            Node& node = t_.nodes[made];
            const Node& from = t_.nodes[n];
            node.has_text = from.has_text;
            node.has_tail = from.has_tail;
            node.has_content = from.has_content;
            node.attributes = from.attributes;
            node.style = from.style;
            node.format = from.format;
            node.text = from.text;
            node.tail = from.tail;
        }
        for (std::int32_t c = t_.nodes[n].first; c != kNone; c = t_.nodes[c].next) {
            const std::int32_t child = copy_of(c);
            t_.append(made, child);
        }
        return made;
    }


    // A run's own formatting as the reader compares it: its other attributes, then
    // each element of its Properties, the white space alone between them left out.
    std::string format_of(std::int32_t run) const {
        std::string format(t_.nodes[run].format);
        for (std::int32_t c = t_.nodes[run].first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind == Kind::Element && child.name == "Properties" &&
                !empty_properties(c)) {
                properties_format(c, format);
            }
        }
        return format;
    }

    // A Properties element without attributes, elements or text but white space.
    bool empty_properties(std::int32_t n) const {
        const Node& node = t_.nodes[n];
        if (!node.attributes.empty() || (node.has_text && !stripped(node.text).empty())) {
            return false;
        }
        for (std::int32_t c = node.first; c != kNone; c = t_.nodes[c].next) {
            if (t_.nodes[c].kind == Kind::Element) return false;
        }
        return true;
    }

    void properties_format(std::int32_t n, std::string& out) const {
        const Node& node = t_.nodes[n];
        out.append(1, '<').append(node.name).append(node.attributes);
        if (node.has_text && !stripped(node.text).empty()) out.append(node.text);
        for (std::int32_t c = node.first; c != kNone; c = t_.nodes[c].next) {
            const Node& child = t_.nodes[c];
            if (child.kind == Kind::Element) properties_format(c, out);
            if (child.has_tail && !stripped(child.tail).empty()) out.append(child.tail);
        }
        out.append(1, '>');
    }

    // Per run, whether it stays as it stands: neighbouring runs that read with one
    // style and are to get the text they hold together keep each its own, the text
    // compared trimmed (when `trimmed`) where the stretch begins or ends the
    // paragraph's text and nothing is to be written before or after it.
    std::vector<char> kept_stretches(const std::vector<RunView>& runs,
                                     const std::vector<std::string_view>& styles,
                                     std::vector<std::string>& texts, bool trimmed) const {
        const std::size_t count = runs.size();
        std::vector<std::string> held(count);
        std::size_t first = count;
        std::size_t last = count;
        for (std::size_t i = 0; i < count; ++i) {
            held[i] = run_text(runs[i]);
            if (stripped(held[i]).empty()) continue;
            if (first == count) first = i;
            last = i;
        }
        std::vector<char> kept(count);
        std::string old;
        std::string fresh;
        for (std::size_t start = 0; start < count;) {
            std::size_t end = start + 1;
            while (end < count && styles[end] == styles[start]) ++end;
            old.clear();
            fresh.clear();
            for (std::size_t i = start; i < end; ++i) {
                old += held[i];
                fresh += texts[i];
            }
            bool before = false;
            for (std::size_t i = 0; i < start && !before; ++i) before = !texts[i].empty();
            bool after = false;
            for (std::size_t i = end; i < count && !after; ++i) after = !texts[i].empty();
            std::string_view compared = old;
            if (trimmed && !before && (first == count || start <= first)) {
                compared = left_stripped(compared);
            }
            if (trimmed && !after && (first == count || end - 1 >= last)) {
                compared = right_stripped(compared);
            }
            if (fresh == compared) {
                for (std::size_t i = start; i < end; ++i) {
                    kept[i] = 1;
                    texts[i] = std::move(held[i]);
                }
            }
            start = end;
        }
        return kept;
    }
};

// The story rewritten with `plans` (by ascending paragraph number); false when
// the host is to rewrite it.
bool rewrite(std::string_view story, std::vector<Plan>& plans, std::string& out) {
    for (Plan& plan : plans) {
        if (!plan.tagged) continue;
        if (!valid_ranges(plan.ranges) || !read_pieces(plan.pieces, plan.parsed)) return false;
    }
    Tree tree;
    // A node per 128 bytes of story at first: fewer moves as the tree grows.
    tree.nodes.reserve(story.size() / 128);
    {
        Builder builder(tree);
        if (!builder.run(story)) return false;
    }
    Writer writer(tree);
    std::size_t next_plan = 0;
    std::int64_t number = 0;
    std::vector<ParagraphView> paragraphs;
    std::vector<std::pair<std::size_t, std::size_t>> planned;
    for (std::int32_t c = tree.nodes[tree.root].first; c != kNone; c = tree.nodes[c].next) {
        if (tree.nodes[c].kind != Kind::Element) continue;
        paragraphs.clear();
        planned.clear();
        writer.paragraphs(c, paragraphs);
        for (std::size_t p = 0; p < paragraphs.size(); ++p) {
            if (!writer.yields_unit(paragraphs[p])) continue;
            if (next_plan < plans.size() && plans[next_plan].index == number) {
                planned.emplace_back(p, next_plan++);
            }
            ++number;
        }
        for (const auto& [p, plan] : planned) {
            writer.apply(paragraphs[p], plans[plan]);
            if (!writer.ok) return false;
        }
    }
    // A plan whose paragraph the story lacks is the host's error.
    if (next_plan < plans.size()) return false;
    out = tree.serialise(story.size() + story.size() / 8 + 64);
    return true;
}

// An exact str's UTF-8: an ASCII one viewed in place, any other encoded into
// `holder`, so that no copy is left in the str (a unit's own target among them);
// false for anything else or a lone surrogate.
bool utf8_view(PyObject* value, std::string& holder, std::string_view& out) {
    if (!PyUnicode_CheckExact(value)) return false;
    if (PyUnicode_IS_ASCII(value)) {
        out = std::string_view(static_cast<const char*>(PyUnicode_DATA(value)),
                               static_cast<std::size_t>(PyUnicode_GET_LENGTH(value)));
        return true;
    }
    if (!py::append_utf8_of(holder, value)) return false;
    out = holder;
    return true;
}

// The spool's rows of one story: (paragraph number, target text, range texts,
// plain text, pieces), by ascending number, each perhaps after its locale key and
// story (a row held in memory). The texts are viewed in place.
bool read_plans(PyObject* rows, std::vector<Plan>& plans) {
    if (!PyList_CheckExact(rows)) return false;
    const Py_ssize_t count = PyList_GET_SIZE(rows);
    plans.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* row = PyList_GET_ITEM(rows, i);
        if (!PyTuple_CheckExact(row)) return false;
        const Py_ssize_t size = PyTuple_GET_SIZE(row);
        if (size != 5 && size != 7) return false;
        const Py_ssize_t at = size - 5;
        PyObject* index = PyTuple_GET_ITEM(row, at);
        PyObject* ranges = PyTuple_GET_ITEM(row, at + 2);
        PyObject* pieces = PyTuple_GET_ITEM(row, at + 4);
        if (!PyLong_CheckExact(index)) return false;
        int overflow = 0;
        const long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (overflow != 0 || number < 0 || (number == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        if (!plans.empty() && number <= plans.back().index) return false;
        if ((ranges == Py_None) != (pieces == Py_None)) return false;
        // In place, its views then stay valid: no more than `count` plans are made.
        Plan& plan = plans.emplace_back();
        plan.index = number;
        if (!utf8_view(PyTuple_GET_ITEM(row, at + 1), plan.text_utf8, plan.text)) return false;
        if (ranges != Py_None) {
            if (!PyBytes_CheckExact(ranges) || !PyBytes_CheckExact(pieces)) return false;
            plan.tagged = true;
            plan.ranges = std::string_view(PyBytes_AS_STRING(ranges),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(ranges)));
            plan.pieces = std::string_view(PyBytes_AS_STRING(pieces),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(pieces)));
        }
    }
    return true;
}

}  // namespace

PyObject* idml_story_rewrite(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("idml_story_rewrite", 2, "data", "plans");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* data = a.get(0);
        if (!PyBytes_Check(data)) py::raise(PyExc_TypeError, "data must be bytes");
        std::vector<Plan> plans;
        if (!read_plans(a.get(1), plans)) return py::none();
        std::string out;
        bool settled;
        {
            const std::string_view story(PyBytes_AS_STRING(data),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
            py::Unlocked nogil;
            settled = rewrite(story, plans, out);
        }
        if (!settled) return py::none();
        return py::check(
            PyBytes_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
    });
}

}  // namespace movra::entry
