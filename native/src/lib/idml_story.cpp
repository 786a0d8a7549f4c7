// Walk of one IDML story into the units of its paragraphs.
//
// A paragraph is a ParagraphStyleRange (in any namespace); its runs are its
// CharacterStyleRange children and those inside XMLElement children at any
// depth; a run's text is that of its own Content elements (the text before a
// Content's first child node) and a line feed per Br, in document order. What
// lies in a paragraph nested anywhere below belongs to that paragraph alone,
// which ends, and is numbered, first.
//
// A paragraph whose runs hold more than white space is a unit "<story>:p<n>",
// n counting the units of the story: one run gives its text, trimmed; several
// give their texts joined and trimmed, each styled run (a character style other
// than none) between a pair of codes.
//
// The walk settles plain UTF-8 stories only: no document type, no entity but
// the predefined ones and character references, ASCII names of at most one
// prefix (declared), no prefixed attribute but xmlns and xml ones, no
// duplicate attribute, few attributes and declarations, nesting, names and
// texts well within the XML parser's limits. Anything else, malformed input among it, answers None; the host then
// reads the story with its XML parser, which gives the same runs and the
// errors. The walk runs without the interpreter lock.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/names.hpp"
#include "common/unit_record.hpp"
#include "common/utf8.hpp"
#include "lib/entry_points.hpp"
#include "lib/host_build.hpp"
#include "lib/idml_story.hpp"
#include "lib/py.hpp"
#include "lib/unit_projector.hpp"
#include "lib/xml_pull.hpp"
#include "lib/xml_text.hpp"

namespace movra::entry {
namespace idml {

// Per byte: 1 starts a name part, 2 continues one.
constexpr auto kNameBytes = [] {
    std::array<std::uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool inner = start || (c >= '0' && c <= '9') || c == '-' || c == '.';
        table[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>((start ? 1 : 0) | (inner ? 2 : 0));
    }
    return table;
}();

static bool name_char(char c) noexcept {
    return (kNameBytes[static_cast<unsigned char>(c)] & 2) != 0;
}

// An ASCII name of one part or of a prefix and a local part.
bool plain_name(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n == 0 || n > kMaxNameBytes) return false;
    const char* const p = name.data();
    auto kind = [p](std::size_t i) { return kNameBytes[static_cast<unsigned char>(p[i])]; };
    if ((kind(0) & 1) == 0) return false;
    bool colon = false;
    for (std::size_t i = 1; i < n; ++i) {
        if ((kind(i) & 2) != 0) continue;
        // One colon, the start of the local part after it.
        if (p[i] != ':' || colon || i + 1 == n || (kind(i + 1) & 1) == 0) return false;
        colon = true;
        ++i;
    }
    return true;
}

std::string_view element_name_of(std::string_view raw) noexcept {
    std::size_t i = 0;
    while (i < raw.size() && raw[i] != ' ' && raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r' &&
           raw[i] != '/' && raw[i] != '>') {
        ++i;
    }
    return raw.substr(0, i);
}

// The text of a predefined entity or character reference (`name` without '&'
// and ';'); false for anything else.
bool reference_text(std::string_view name, std::string& out) {
    if (name == "lt") return out.push_back('<'), true;
    if (name == "gt") return out.push_back('>'), true;
    if (name == "amp") return out.push_back('&'), true;
    if (name == "apos") return out.push_back('\''), true;
    if (name == "quot") return out.push_back('"'), true;
    if (name.size() < 2 || name[0] != '#') return false;
    std::uint32_t cp = 0;
    std::size_t i = 1;
    const bool hex = name[1] == 'x';
    if (hex) ++i;
    if (i >= name.size() || name.size() - i > 8) return false;
    for (; i < name.size(); ++i) {
        const char c = name[i];
        std::uint32_t d;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (hex && c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (hex && c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        cp = cp * (hex ? 16 : 10) + d;
    }
    if (!is_xml_char(cp)) return false;
    append_utf8(out, cp);
    return true;
}

// Text as the parser hands it: valid XML characters, each line end a line feed.
bool append_text(std::string& out, std::string_view raw) {
    if (!xml::valid_utf8(raw) || !is_xml_text(raw)) return false;
    std::size_t from = 0;
    for (std::size_t cr = raw.find('\r'); cr != std::string_view::npos; cr = raw.find('\r', from)) {
        out.append(raw.substr(from, cr - from));
        out.push_back('\n');
        from = cr + 1;
        if (from < raw.size() && raw[from] == '\n') ++from;
    }
    out.append(raw.substr(from));
    return true;
}

bool blank(std::string_view raw) noexcept {
    for (char c : raw) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

static bool hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A namespace name of the plainest URI form: a scheme, then either a host, an
// optional port and a path of unreserved characters, '/' and escapes, or such a
// path that may also hold ':'.
bool plain_uri(std::string_view v) noexcept {
    std::size_t i = 0;
    if (v.empty() || !((v[0] >= 'A' && v[0] <= 'Z') || (v[0] >= 'a' && v[0] <= 'z'))) return false;
    while (i < v.size() && (name_char(v[i]) || v[i] == '+') && v[i] != '_') ++i;
    if (i >= v.size() || v[i] != ':') return false;
    ++i;
    const bool authority = v.substr(i).starts_with("//");
    if (authority) {
        i += 2;
        while (i < v.size() && v[i] != '/' && v[i] != ':') {
            const char c = v[i];
            if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-')) {
                return false;
            }
            ++i;
        }
        if (i < v.size() && v[i] == ':') {
            if (++i >= v.size() || v[i] == '/') return false;
            while (i < v.size() && v[i] != '/') {
                if (v[i] < '0' || v[i] > '9') return false;
                ++i;
            }
        }
    }
    for (; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '%') {
            if (i + 2 >= v.size() || !hex_digit(v[i + 1]) || !hex_digit(v[i + 2])) return false;
            i += 2;
        } else if (!(name_char(c) || c == '~' || c == '/' || (c == ':' && !authority))) {
            return false;
        }
    }
    return true;
}

static bool ascii_lower_is(std::string_view s, std::string_view lower) noexcept {
    if (s.size() != lower.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// The declaration's content after "xml": version 1.0, then optionally UTF-8
// and a standalone flag, in that order.
bool plain_declaration(std::string_view raw) {
    std::string tag = "x";
    tag.append(raw);
    xml::AttributeWalker walker(tag);
    xml::RawAttribute attr;
    int step = 0;
    for (;;) {
        const int r = walker.next(attr);
        if (r < 0) return false;
        if (r == 0) return step > 0;
        if (step == 0 && attr.name == "version" && attr.value == "1.0") {
            step = 1;
        } else if (step == 1 && attr.name == "encoding" && ascii_lower_is(attr.value, "utf-8")) {
            step = 2;
        } else if (step >= 1 && step <= 2 && attr.name == "standalone" &&
                   (attr.value == "yes" || attr.value == "no")) {
            step = 3;
        } else {
            return false;
        }
    }
}

bool plain_comment(std::string_view raw) {
    return raw.find("--") == std::string_view::npos && (raw.empty() || raw.back() != '-') &&
           xml::valid_utf8(raw) && is_xml_text(raw);
}

bool plain_instruction(std::string_view raw) {
    const std::string_view target = element_name_of(raw);
    if (!plain_name(target) || target.find(':') != std::string_view::npos) return false;
    if (target.size() == 3 && ascii_lower_is(target, "xml")) return false;
    return xml::valid_utf8(raw) && is_xml_text(raw);
}

bool host_space(std::uint32_t cp) noexcept {
    return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
           cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
           cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// The code point of valid UTF-8 starting at `i`, and its length.
std::uint32_t code_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return len = 1, c;
    if (c < 0xE0) return len = 2, ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
    if (c < 0xF0) {
        len = 3;
        return ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
               (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
    }
    len = 4;
    return ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
}

std::string_view left_stripped(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len;
        if (!host_space(code_at(s, i, len))) break;
        i += len;
    }
    return s.substr(i);
}

std::string_view right_stripped(std::string_view s) noexcept {
    std::size_t end = s.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        std::size_t len;
        if (!host_space(code_at(s, start, len))) break;
        end = start;
    }
    return s.substr(0, end);
}

bool open_story(xml::PullReader& pull, std::string_view story) {
    std::size_t declarations = 0;
    for (std::size_t at = story.find("xmlns"); at != std::string_view::npos;
         at = story.find("xmlns", at + 5)) {
        if (++declarations > kMaxNamespaceDeclarations) return false;
    }
    xml::Failure failure;
    if (!pull.open_memory(story, failure)) return false;
    if (pull.is_utf16() || !pull.file_is_utf8()) return false;
    pull.check_namespaces();
    return true;
}

}  // namespace idml

namespace {

using namespace idml;

enum class Mode : std::uint8_t { Elsewhere, Runs, Run, Content, Properties };

// A paragraph's runs are reserved for this many at its first one.
constexpr std::size_t kRunsReserved = 4;
constexpr std::uint8_t kCustomOpen = parse_tag_type("custom.open");
constexpr std::uint8_t kCustomClose = parse_tag_type("custom.close");

// A plain run (no character style, or none named) keeps no style. `format` is its
// own formatting: its other attributes, each "name=value" and a line feed.
struct Run {
    bool plain = true;
    std::string style;
    std::string text;
    std::string format;
    std::size_t format_mark = 0;  // where the text read since the last mark begins
    std::size_t properties_from = 0;  // in `format`, past its Properties element's name
};

struct Paragraph {
    std::vector<Run> runs;
};

struct Frame {
    Mode mode;
    std::uint32_t paragraph;  // open paragraph slot (Runs, Run, Content)
    std::uint32_t run;        // run within it (Run, Content)
    bool owner = false;       // the paragraph's own element
    bool has_child = false;   // a Content's text ends at its first child node
    bool owner_properties = false;  // a run's own Properties element
    std::size_t text_bytes = 0;
};

class Walk {
public:
    std::vector<Paragraph> done;

    // False when the story is not one this walk settles.
    bool run(std::string_view story) { return walk_story(pull_, story, *this); }

    bool finished() const noexcept { return root_closed_ && frames_.empty(); }
    bool comment(std::string_view) {
        child_node();
        return true;
    }
    bool instruction(std::string_view) {
        child_node();
        return true;
    }
    bool text(std::string_view raw) {
        if (frames_.empty()) return blank(raw);
        return inner_text(raw);
    }
    bool cdata(std::string_view raw) { return !frames_.empty() && inner_text(raw); }
    bool reference(std::string_view raw) {
        if (frames_.empty()) return false;
        scratch_.clear();
        return reference_text(raw, scratch_) && add_text(scratch_);
    }

private:
    template <class Handler>
    friend bool idml::walk_story(xml::PullReader&, std::string_view, Handler&);

    xml::PullReader pull_;
    std::vector<Frame> frames_;
    // Paragraphs still open, outermost first.
    std::vector<Paragraph> open_;
    bool root_closed_ = false;
    std::string scratch_;
    std::vector<std::string_view> names_;

    void child_node() {
        if (!frames_.empty()) frames_.back().has_child = true;
    }

    // A run's Properties: each element as "<" and its name, " name=value" for each of
    // its attributes, its texts but white space alone, and ">" at its end; the mark
    // drops the white space alone read since the last one.
    static void mark(Run& run) {
        if (right_stripped(std::string_view(run.format).substr(run.format_mark)).empty()) {
            run.format.resize(run.format_mark);
        }
    }

    bool checked_attributes(std::string_view raw, Run* style, std::string* properties = nullptr) {
        return idml::checked_attributes(
            raw, pull_.decoder(), names_, scratch_,
            [style, properties](const xml::RawAttribute& attr, std::string_view value) {
                if (properties != nullptr) {
                    properties->append(1, ' ').append(attr.name).append(1, '=').append(value);
                    return;
                }
                if (style == nullptr) return;
                if (attr.name == kStyleAttribute) {
                    style->plain = value.empty() || value == kNoCharacterStyle;
                    if (style->plain) {
                        style->style.clear();
                    } else {
                        style->style.assign(value);
                    }
                } else if (attr.name != "xmlns" && !attr.name.starts_with("xmlns:")) {
                    style->format.append(attr.name).append(1, '=').append(value).append(1, '\n');
                }
            });
    }

    // A run without a character style whose own formatting differs from that of the
    // paragraph's first such run with text (not white space alone) reads as styled,
    // "[No character style]".
    // So does such a run of white space alone (no Br) between two runs with text.
    static void settle_styles(Paragraph& paragraph) {
        const std::size_t count = paragraph.runs.size();
        std::size_t last_text = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (!right_stripped(paragraph.runs[i].text).empty()) last_text = i;
        }
        const std::string* base = nullptr;
        for (std::size_t i = 0; i < count; ++i) {
            Run& run = paragraph.runs[i];
            if (!run.plain) continue;
            if (right_stripped(run.text).empty()) {
                if (!run.text.empty() && run.text.find('\n') == std::string::npos &&
                    base != nullptr && last_text != count && i < last_text &&
                    run.format != *base) {
                    run.plain = false;
                    run.style.assign(kNoCharacterStyle);
                }
                continue;
            }
            if (base == nullptr) {
                base = &run.format;
            } else if (run.format != *base) {
                run.plain = false;
                run.style.assign(kNoCharacterStyle);
            }
        }
    }

    bool start(const xml::Event& ev) {
        if (root_closed_) return false;
        const std::string_view name = ev.name;
        if (!plain_name(name) || frames_.size() >= kMaxDepth) return false;
        const auto colon = name.find(':');
        const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
        const Mode parent = frames_.empty() ? Mode::Elsewhere : frames_.back().mode;
        child_node();
        Frame frame{Mode::Elsewhere, 0, 0};
        Run run;
        bool is_run = false;
        if (xml::same_text(local, "ParagraphStyleRange")) {
            frame.mode = Mode::Runs;
            frame.owner = true;
            frame.paragraph = static_cast<std::uint32_t>(open_.size());
            open_.emplace_back();
        } else if (parent == Mode::Runs || parent == Mode::Run || parent == Mode::Properties) {
            const Frame& up = frames_.back();
            frame.paragraph = up.paragraph;
            frame.run = up.run;
            if (parent == Mode::Properties ||
                (parent == Mode::Run && xml::same_text(local, "Properties"))) {
                frame.mode = Mode::Properties;
                frame.owner_properties = parent == Mode::Run;
                Run& owner = open_[frame.paragraph].runs[frame.run];
                mark(owner);
                owner.format.append(1, '<').append(name);
                if (frame.owner_properties) owner.properties_from = owner.format.size();
            } else if (parent == Mode::Runs) {
                if (xml::same_text(local, "CharacterStyleRange")) {
                    frame.mode = Mode::Run;
                    is_run = true;
                } else if (xml::same_text(local, "XMLElement")) {
                    frame.mode = Mode::Runs;
                }
            } else if (xml::same_text(local, "Content")) {
                frame.mode = Mode::Content;
            } else {
                frame.mode = Mode::Run;
                if (xml::same_text(local, "Br")) open_[frame.paragraph].runs[frame.run].text.push_back('\n');
            }
        }
        // A tag of its name alone has no attributes to check.
        std::string* properties = frame.mode == Mode::Properties
                                      ? &open_[frame.paragraph].runs[frame.run].format
                                      : nullptr;
        if (ev.raw.size() != name.size() &&
            !checked_attributes(ev.raw, is_run ? &run : nullptr, properties)) {
            return false;
        }
        if (properties != nullptr) {
            open_[frame.paragraph].runs[frame.run].format_mark = properties->size();
        }
        if (is_run) {
            auto& runs = open_[frame.paragraph].runs;
            if (runs.empty()) runs.reserve(kRunsReserved);
            runs.push_back(std::move(run));
            frame.run = static_cast<std::uint32_t>(runs.size() - 1);
        }
        frames_.push_back(frame);
        return true;
    }

    bool end() {
        if (frames_.empty()) return false;
        const Frame frame = frames_.back();
        frames_.pop_back();
        if (frame.mode == Mode::Properties) {
            Run& owner = open_[frame.paragraph].runs[frame.run];
            mark(owner);
            if (frame.owner_properties && owner.format.size() == owner.properties_from) {
                // Empty, as if absent: its "<" and name dropped again.
                std::size_t start = owner.properties_from;
                while (start > 0 && owner.format[start - 1] != '<') --start;
                owner.format.resize(start - 1);
            } else {
                owner.format.append(1, '>');
            }
            owner.format_mark = owner.format.size();
        }
        if (frame.owner) {
            if (!open_.back().runs.empty()) {
                settle_styles(open_.back());
                done.push_back(std::move(open_.back()));
            }
            open_.pop_back();
        }
        if (frames_.empty()) root_closed_ = true;
        return true;
    }

    bool inner_text(std::string_view raw) {
        Frame& frame = frames_.back();
        if (frame.mode == Mode::Properties) {
            if (!xml::valid_utf8(raw) || !is_xml_text(raw)) return false;
            open_[frame.paragraph].runs[frame.run].format.append(raw);
            return true;
        }
        if (frame.mode != Mode::Content || frame.has_child) {
            return xml::valid_utf8(raw) && is_xml_text(raw);
        }
        frame.text_bytes += raw.size();
        if (frame.text_bytes > kMaxTextBytes) return false;
        return append_text(open_[frame.paragraph].runs[frame.run].text, raw);
    }

    bool add_text(std::string_view decoded) {
        Frame& frame = frames_.back();
        if (frame.mode == Mode::Properties) {
            open_[frame.paragraph].runs[frame.run].format.append(decoded);
            return true;
        }
        if (frame.mode != Mode::Content || frame.has_child) return true;
        frame.text_bytes += decoded.size();
        if (frame.text_bytes > kMaxTextBytes) return false;
        open_[frame.paragraph].runs[frame.run].text.append(decoded);
        return true;
    }
};

// The text parts trimmed of the white space the unit's text is trimmed of; the
// parts emptied so are dropped.
void trim_parts(std::vector<PartRecord>& parts) {
    bool emptied = false;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!parts[i].is_text()) continue;
        std::string& text = parts[i].text;
        const std::size_t kept = left_stripped(text).size();
        if (kept != text.size()) text.erase(0, text.size() - kept);
        if (!text.empty()) break;
        emptied = true;
    }
    for (std::size_t i = parts.size(); i-- > 0;) {
        if (!parts[i].is_text()) continue;
        std::string& text = parts[i].text;
        text.resize(right_stripped(text).size());
        if (!text.empty()) break;
        emptied = true;
    }
    if (!emptied) return;
    std::erase_if(parts, [](const PartRecord& part) { return part.is_text() && part.text.empty(); });
}

TieRecord tie(std::string id, std::uint8_t type, std::int64_t number, std::string pair) {
    TieRecord t;
    t.id = std::move(id);
    t.type = type;
    t.position = number;
    t.order = number;
    t.pair_id = std::move(pair);
    t.original_name = "CharacterStyleRange";
    return t;
}

// `text` trimmed in place of what the host's str.strip() takes off.
void strip_in_place(std::string& text) {
    text.resize(right_stripped(text).size());
    const std::size_t kept = left_stripped(text).size();
    if (kept != text.size()) text.erase(0, text.size() - kept);
}

// The unit of a paragraph, made of its run texts; false when they hold no text
// but white space.
bool paragraph_unit(Paragraph&& paragraph, UnitRecord& unit) {
    auto& runs = paragraph.runs;
    if (runs.size() == 1) {
        unit.source = std::move(runs[0].text);
        strip_in_place(unit.source);
        return !unit.source.empty();
    }
    TagsRecord tags;
    std::string joined;
    std::size_t bytes = 0;
    for (const Run& run : runs) bytes += run.text.size();
    joined.reserve(bytes);
    tags.source_parts.reserve(3 * runs.size());
    tags.source_tag_map.reserve(2 * runs.size());
    for (Run& run : runs) {
        if (run.text.empty()) continue;
        joined += run.text;
        if (run.plain) {
            tags.source_parts.push_back(PartRecord::text_run(std::move(run.text)));
            continue;
        }
        const std::int64_t pair = static_cast<std::int64_t>(tags.source_tag_map.size() / 2);
        std::string opening = "t" + std::to_string(2 * pair);
        std::string closing = "t" + std::to_string(2 * pair + 1);
        const std::string pair_id = "pair" + std::to_string(pair);
        TieRecord open = tie(opening, kCustomOpen, 2 * pair, pair_id);
        open.attributes.emplace_back("style", std::move(run.style));
        tags.source_tag_map.emplace_back(opening, std::move(open));
        tags.source_tag_map.emplace_back(closing, tie(closing, kCustomClose, 2 * pair + 1, pair_id));
        tags.source_parts.push_back(PartRecord::code_ref(std::move(opening)));
        tags.source_parts.push_back(PartRecord::text_run(std::move(run.text)));
        tags.source_parts.push_back(PartRecord::code_ref(std::move(closing)));
    }
    strip_in_place(joined);
    if (joined.empty()) return false;
    unit.source = std::move(joined);
    if (!tags.source_tag_map.empty()) {
        trim_parts(tags.source_parts);
        unit.tags = std::move(tags);
    }
    return true;
}

// The placeholders and inline codes a projected unit holds, as the host's read
// budget counts them.
std::uint64_t held_codes(const UnitRecord& unit) noexcept {
    std::uint64_t n = 0;
    if (unit.tags) n += unit.tags->source_tag_map.size() + unit.tags->target_tag_map.size();
    for (const auto& [locale, t] : unit.targets) {
        if (t.tags) n += t.tags->tag_map.size();
    }
    return n;
}

}  // namespace

PyObject* idml_story_units(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "idml_story_units", 4, "data", "story_name", "story_file", "fingerprint", "project",
            "runtime_placeholders", "inline_placeholders", "syntaxes", "max_placeholders",
            "counted");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* data = a.get(0);
        if (!PyBytes_Check(data)) py::raise(PyExc_TypeError, "data must be bytes");
        const std::string story_name = a.text(1);
        const std::string story_file = a.text(2);
        const std::string fingerprint = a.text(3);
        const bool project = a.bool_or(4, false);
        const std::uint64_t limit = a.u64_or(8, UnitProjector::kDocumentLimit);
        const std::uint64_t counted_in = a.u64_or(9, 0);
        std::optional<UnitProjector> projector;
        if (project) {
            placeholder::OptionArguments option_args;
            option_args.syntaxes = a.opt_text_list(7);
            // The budget is counted here as the host counts it, on the codes each unit holds.
            projector.emplace(std::move(option_args), a.bool_or(5, true), a.bool_or(6, true),
                              UINT64_MAX);
            if (!projector->usable()) projector.reset();
        }
        Walk walk;
        std::vector<UnitRecord> units;
        // The paragraph of each unit, and the units projected in order before the
        // first the projection fails or that passes the budget.
        std::vector<std::uint32_t> origin;
        std::size_t taken = 0;
        std::uint64_t counted = counted_in;
        bool settled;
        {
            const std::string_view story(PyBytes_AS_STRING(data),
                                         static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
            py::Unlocked nogil;
            settled = walk.run(story);
            if (settled) {
                const StringPairs extensions{{"story", story_file},
                                             {"input_format", "idml"},
                                             {"source_fingerprint", fingerprint}};
                units.reserve(walk.done.size());
                origin.reserve(walk.done.size());
                for (std::size_t p = 0; p < walk.done.size(); ++p) {
                    UnitRecord& unit = units.emplace_back();
                    if (!paragraph_unit(std::move(walk.done[p]), unit)) {
                        units.pop_back();
                        continue;
                    }
                    unit.status = kStatusUnknown;
                    unit.extensions = extensions;
                    origin.push_back(static_cast<std::uint32_t>(p));
                }
                std::vector<Paragraph>().swap(walk.done);
                if (projector) {
                    for (; taken < units.size(); ++taken) {
                        UnitRecord& unit = units[taken];
                        if (!projector->project_or_decline(unit)) break;
                        const std::uint64_t after = counted + held_codes(unit);
                        if (after > limit) break;
                        counted = after;
                    }
                    // The unit the projection stopped at goes to the host as read,
                    // made again from a walk of its own (the first gave its texts up).
                    if (taken < units.size()) {
                        Walk again;
                        again.run(story);
                        UnitRecord unit;
                        paragraph_unit(std::move(again.done[origin[taken]]), unit);
                        unit.status = kStatusUnknown;
                        unit.extensions = std::move(units[taken].extensions);
                        units[taken] = std::move(unit);
                    }
                }
            }
        }
        if (!settled) return py::none();
        DataModelHandles h = load_data_model_classes();
        py::GcPause pause;
        py::Ref items = py::check(PyList_New(static_cast<Py_ssize_t>(units.size())));
        const std::string prefix = story_name + ":p";
        for (std::size_t i = 0; i < units.size(); ++i) {
            py::Ref key = py::new_text(prefix + std::to_string(i));
            py::Ref unit = build_data_object(h, std::move(units[i]));
            py::Ref pair = py::check(PyTuple_New(2));
            PyTuple_SET_ITEM(pair.get(), 0, key.release());
            PyTuple_SET_ITEM(pair.get(), 1, unit.release());
            PyList_SET_ITEM(items.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        if (!project) return items;
        py::Ref done = py::check(PyLong_FromSize_t(projector ? taken : 0));
        py::Ref count = py::check(PyLong_FromUnsignedLongLong(projector ? counted : counted_in));
        return py::check(PyTuple_Pack(3, items.get(), done.get(), count.get()));
    });
}

}  // namespace movra::entry
