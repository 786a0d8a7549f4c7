#include "po/po_parser.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/debug_quote.hpp"
#include "common/utf8.hpp"
#include "po/po_text.hpp"

namespace movra::po {

// ---- input ---------------------------------------------------------------

PoInput::PoInput(int fd) : fd_(fd), data_(new char[kReadBufferSize]) {}

PoInput::~PoInput() { close(); }

PoInput::PoInput(PoInput&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      data_(std::move(other.data_)),
      pos_(std::exchange(other.pos_, 0)),
      end_(std::exchange(other.end_, 0)),
      joined_(std::move(other.joined_)) {}

PoInput& PoInput::operator=(PoInput&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::move(other.data_);
        pos_ = std::exchange(other.pos_, 0);
        end_ = std::exchange(other.end_, 0);
        joined_ = std::move(other.joined_);
    }
    return *this;
}

void PoInput::close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    data_.reset();
    std::string().swap(joined_);
    pos_ = end_ = 0;
}

Result<std::size_t, IoError> PoInput::fill() {
    pos_ = end_ = 0;
    for (;;) {
        const ssize_t n = ::read(fd_, data_.get(), kReadBufferSize);
        if (n >= 0) {
            end_ = static_cast<std::size_t>(n);
            return end_;
        }
        if (errno != EINTR) return IoError::last_os_error();
    }
}

Result<std::string_view, IoError> PoInput::next_line(std::uint64_t bound) {
    bool joining = false;
    joined_.clear();
    for (;;) {
        if (pos_ == end_) {
            auto filled = fill();
            if (!filled) return std::move(filled).error();
            if (*filled == 0) return joining ? std::string_view(joined_) : std::string_view();
        }
        const std::uint64_t want = bound - joined_.size();
        const std::size_t scan =
            static_cast<std::size_t>(std::min<std::uint64_t>(end_ - pos_, want));
        const char* start = data_.get() + pos_;
        const void* lf = std::memchr(start, '\n', scan);
        const std::size_t take =
            lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1 : scan;
        const bool done = lf != nullptr || take == want;
        pos_ += take;
        if (done && !joining) return std::string_view(start, take);
        joined_.append(start, take);
        joining = true;
        if (done) return std::string_view(joined_);
    }
}

// ---- literals ------------------------------------------------------------

namespace {

InterchangeError positioned(std::string_view path, std::uint64_t line, std::string_view text) {
    std::string m;
    m.reserve(path.size() + text.size() + 24);
    m.append(path);
    m += ':';
    m += std::to_string(line);
    m += ": ";
    m.append(text);
    return InterchangeError::msg(std::move(m));
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_octal(char c) noexcept { return c >= '0' && c <= '7'; }

bool starts_with(std::string_view s, std::string_view prefix) noexcept {
    return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

}  // namespace

std::optional<InterchangeError> decode_po_string_literal(std::string_view token,
                                                         std::string_view path,
                                                         std::uint64_t line, std::string& out) {
    if (token.size() < 2 || token.front() != '"' || token.back() != '"') {
        return positioned(path, line, "invalid PO string literal: " + debug_quoted(token));
    }
    const std::string_view body = token.substr(1, token.size() - 2);
    std::size_t i = 0;
    while (i < body.size()) {
        const char* p = body.data() + i;
        const void* slash = std::memchr(p, '\\', body.size() - i);
        if (!slash) {
            out.append(p, body.size() - i);
            break;
        }
        const std::size_t run = static_cast<std::size_t>(static_cast<const char*>(slash) - p);
        out.append(p, run);
        i += run + 1;
        if (i == body.size()) {
            return positioned(path, line, "PO string ends with an escape prefix");
        }
        const char c = body[i];
        switch (c) {
            case '"': out += '"'; ++i; continue;
            case '\\': out += '\\'; ++i; continue;
            case 'a': out += '\a'; ++i; continue;
            case 'b': out += '\b'; ++i; continue;
            case 'f': out += '\f'; ++i; continue;
            case 'n': out += '\n'; ++i; continue;
            case 'r': out += '\r'; ++i; continue;
            case 't': out += '\t'; ++i; continue;
            case 'v': out += '\v'; ++i; continue;
            default: break;
        }
        std::uint64_t value = 0;
        if (c == 'x') {
            ++i;
            const std::size_t first = i;
            bool too_large = false;
            for (int d; i < body.size() && (d = hex_value(body[i])) >= 0; ++i) {
                value = value * 16 + static_cast<unsigned>(d);
                if (value > std::numeric_limits<std::uint32_t>::max()) {
                    too_large = true;
                    value = 0;
                }
            }
            if (i == first) return positioned(path, line, "PO hexadecimal escape has no digits");
            if (too_large) {
                return positioned(path, line,
                                  "invalid PO escape: number too large to fit in target type");
            }
        } else if (is_octal(c)) {
            const std::size_t last = std::min(body.size(), i + 3);
            for (; i < last && is_octal(body[i]); ++i) value = value * 8 + (body[i] - '0');
        } else {
            continue;  // the backslash is dropped, the character kept
        }
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return positioned(path, line,
                              "PO escape does not encode a Unicode scalar value: " +
                                  code_point_label(static_cast<std::uint32_t>(value)));
        }
        append_utf8(out, static_cast<std::uint32_t>(value));
    }
    return std::nullopt;
}

// ---- lines ---------------------------------------------------------------

std::optional<std::string_view> match_po_keyword(std::string_view line,
                                                 std::string_view keyword) noexcept {
    if (!starts_with(line, keyword) || line.size() == keyword.size()) return std::nullopt;
    if (white_space_at(line, keyword.size()) == 0) return std::nullopt;
    return trim_start(line.substr(keyword.size()));
}

void parse_po_references(std::string_view text,
                         std::vector<std::pair<std::string, std::string>>& out) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (const std::size_t w = white_space_at(text, i)) {
            i += w;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && white_space_at(text, i) == 0) ++i;
        const std::string_view run = text.substr(start, i - start);
        const std::size_t colon = run.rfind(':');
        bool numbered = colon != std::string_view::npos;
        if (numbered) {
            for (std::size_t k = colon + 1; k < run.size(); ++k) {
                if (run[k] < '0' || run[k] > '9') {
                    numbered = false;
                    break;
                }
            }
        }
        if (numbered) {
            out.emplace_back(std::string(run.substr(0, colon)), std::string(run.substr(colon + 1)));
        } else {
            out.emplace_back(std::string(run), std::string());
        }
    }
}

namespace {

enum class Field : std::uint8_t { None, Msgctxt, Msgid, MsgidPlural, Msgstr, MsgstrPlural };

// The index of "msgstr[N]": one optional plus sign, ASCII digits, 32 bits.
std::optional<std::uint32_t> plural_index(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    const std::uint64_t s = a + b;
    return s < a ? std::numeric_limits<std::uint64_t>::max() : s;
}

void append_flags(std::string_view text, std::vector<std::string>& flags) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece =
            trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                      : comma - start));
        if (!piece.empty()) flags.emplace_back(piece);
        if (comma == std::string_view::npos) return;
        start = comma + 1;
    }
}

}  // namespace

Result<std::optional<PoParsedEntry>, InterchangeError> read_po_entry(PoParser& ps) {
    using Outcome = Result<std::optional<PoParsedEntry>, InterchangeError>;
    if (ps.at_end) return Outcome(std::optional<PoParsedEntry>());
    const std::string_view path = ps.path;

    PoParsedEntry e;
    Field field = Field::None;
    std::uint32_t index = 0;
    bool started = false;
    std::uint64_t start_line = 0;
    std::uint64_t raw = 0;
    auto fail = [&](std::string_view text) { return positioned(path, ps.line_count, text); };

    for (;;) {
        const std::uint64_t slack = ps.line_count == 0 ? 5 : 2;
        const std::uint64_t bound = saturating_add(ps.max_line_bytes, slack);
        auto read = ps.input.next_line(bound);
        if (!read) return InterchangeError::io_error(std::move(read).error());
        const std::string_view bytes = *read;
        if (bytes.empty()) {
            ps.at_end = true;
            if (e.msgid_line != 0) return Outcome(std::optional<PoParsedEntry>(std::move(e)));
            return Outcome(std::optional<PoParsedEntry>());
        }
        const bool first_line = ps.line_count == 0;
        ++ps.line_count;
        std::string_view line = bytes;
        if (line.back() == '\n') line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (first_line && starts_with(line, "\xEF\xBB\xBF")) line.remove_prefix(3);
        if (line.size() > ps.max_line_bytes) {
            return fail("PO physical line exceeds the " + std::to_string(ps.max_line_bytes) +
                        "-byte content limit");
        }
        if (auto detail = utf8_error_detail(line)) {
            return fail("PO input is not valid UTF-8: " + *detail);
        }

        if (is_blank(line)) {
            if (e.msgid_line != 0) return Outcome(std::optional<PoParsedEntry>(std::move(e)));
            e = PoParsedEntry();
            field = Field::None;
            index = 0;
            started = false;
            raw = 0;
            continue;
        }
        if (!started) {
            start_line = ps.line_count;
            started = true;
        }
        raw = saturating_add(raw, bytes.size());
        if (raw > ps.max_entry_bytes) {
            return fail("PO entry starting on line " + std::to_string(start_line) +
                        " exceeds the " + std::to_string(ps.max_entry_bytes) +
                        "-byte cumulative raw-input limit");
        }

        std::string_view text = line;
        bool obsolete_line = false;
        if (starts_with(text, "#~")) {
            e.obsolete = true;
            obsolete_line = true;
            text = trim_start(text.substr(2));
            if (text.empty()) continue;
        }

        if (text.front() == '#') {
            const char marker = text.size() > 1 ? text[1] : '\0';
            switch (marker) {
                case '|': e.previous.emplace_back(trim_start(text.substr(2))); break;
                case '.': e.extracted_comments.emplace_back(trim_start(text.substr(2))); break;
                case ':': parse_po_references(text.substr(2), e.references); break;
                case ',': append_flags(text.substr(2), e.flags); break;
                default: e.translator_comments.emplace_back(trim_start(text.substr(1))); break;
            }
            continue;
        }

        std::string* target = nullptr;
        Field kind = Field::None;
        std::optional<std::string_view> rest;
        if (text.front() == 'm') {
            if ((rest = match_po_keyword(text, "msgctxt"))) {
                target = &e.msgctxt.emplace();
                kind = Field::Msgctxt;
            } else if ((rest = match_po_keyword(text, "msgid_plural"))) {
                target = &e.msgid_plural;
                kind = Field::MsgidPlural;
            } else if ((rest = match_po_keyword(text, "msgid"))) {
                target = &e.msgid;
                kind = Field::Msgid;
                e.msgid_line = ps.line_count;
            } else if (starts_with(text, "msgstr[")) {
                const std::size_t close = text.find(']', 7);
                if (close != std::string_view::npos) {
                    auto n = plural_index(text.substr(7, close - 7));
                    std::string_view after = trim_start(text.substr(close + 1));
                    if (n && !after.empty() && after.front() == '"') {
                        rest = after;
                        target = &e.msgstr_plural[*n];
                        kind = Field::MsgstrPlural;
                        index = *n;
                    }
                }
            }
            if (!target && (rest = match_po_keyword(text, "msgstr"))) {
                target = &e.msgstr;
                kind = Field::Msgstr;
            }
        }
        if (target) {
            target->clear();
            if (auto err = decode_po_string_literal(*rest, path, ps.line_count, *target)) {
                return std::move(*err);
            }
            field = kind;
            continue;
        }

        const std::string_view unindented = trim_start(text);
        if (!unindented.empty() && unindented.front() == '"') {
            switch (field) {
                case Field::None:
                    return InterchangeError::msg("PO continuation appears before a field");
                case Field::Msgctxt: target = e.msgctxt ? &*e.msgctxt : &e.msgctxt.emplace(); break;
                case Field::Msgid: target = &e.msgid; break;
                case Field::MsgidPlural: target = &e.msgid_plural; break;
                case Field::Msgstr: target = &e.msgstr; break;
                case Field::MsgstrPlural: target = &e.msgstr_plural[index]; break;
            }
            if (auto err = decode_po_string_literal(trim_end(unindented), path, ps.line_count,
                                                    *target)) {
                return std::move(*err);
            }
            continue;
        }
        if (obsolete_line) continue;
        return fail("unsupported PO syntax: " + debug_quoted(line));
    }
}

}  // namespace movra::po
