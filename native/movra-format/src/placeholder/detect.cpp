// Placeholder recognizers and detection.
//
// Every scan is amortised linear in the text: closers are found with forward
// cursors shared by all start positions, the word before a "%" is tracked
// incrementally, names are read forward and stop at the first character that
// cannot belong to them, and bracket matching comes from a table computed once
// per window of the text (BalancedScanner).
#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "placeholder/catalogue.hpp"
#include "placeholder/placeholder.hpp"
#include "placeholder/text.hpp"

namespace movra::placeholder {

namespace {

using namespace text;
constexpr std::size_t npos = std::string_view::npos;

// A set of bytes (never NUL), tested without a library call.
class ByteSet {
public:
    constexpr explicit ByteSet(const char* s) {
        // The cast to unsigned char keeps bytes from 0x80 up from turning into negative indexes on
        // platforms where char is signed; the lookup below casts for the same reason.
        for (; *s; ++s) m_[static_cast<unsigned char>(*s)] = true;
    }
    constexpr bool operator()(char c) const { return m_[static_cast<unsigned char>(c)]; }

private:
    std::array<bool, 256> m_{};
};

constexpr ByteSet kUrlLead("\"'(<");
// Flags, width, precision and length modifiers share one set because percent() skips them in any
// order on its way to the conversion letter. Digits, "t", "<" and the space are handled there
// separately, since their meaning depends on the syntax or the mode.
constexpr ByteSet kPercentFlags("#'+-0I$*.Lhjlz");
constexpr ByteSet kGccLength("lwzt");
constexpr ByteSet kGccConversions("'<>@ACDEFHILOPQRSTVXZcdefioprsuvx{}");
// A subset of kGccConversions. gcc() tests that set first, so a new markup byte must be added to
// both or it is rejected before its role is looked up.
constexpr ByteSet kGccMarkup("'<>Rr{}");
constexpr ByteSet kGfcConversions("CLcdisu");
constexpr ByteSet kTildeParams("#'+,-:@");
constexpr ByteSet kFluentSpace("\t\n\f\r ");
constexpr ByteSet kFieldSeps("!:,");
constexpr ByteSet kArgumentSeps(",");

// Both helpers take the byte offset where the placeholder or its opening bracket starts, not the
// offset where the limit was crossed.
[[noreturn]] void too_long(std::size_t at, std::uint64_t limit) {
    throw PlaceholderError::counts(ErrorKind::PlaceholderTooLong, at, limit);
}
[[noreturn]] void too_deep(std::size_t at, std::uint64_t limit) {
    throw PlaceholderError::counts(ErrorKind::NestingTooDeep, at, limit);
}

// What a recognizer returns: half-open byte ranges into the scanned text. The key range counts
// only when has_key is set; without a key, or with an empty one, Scanner::run makes up a numbered
// key.
struct Candidate {
    std::size_t end = 0;
    std::size_t key_start = 0, key_end = 0;
    bool has_key = false;  // key span present
    Role role = Role::Value;
    ValueType type = ValueType::Any;
};
using Maybe = std::optional<Candidate>;

Candidate keyed(std::size_t end, std::size_t ks, std::size_t ke, Role r, ValueType t) {
    return Candidate{end, ks, ke, true, r, t};
}
Candidate unkeyed(std::size_t end, Role r, ValueType t) { return Candidate{end, 0, 0, false, r, t}; }

// Maps a conversion letter to a value type for the percent and gcc recognizers. It does not decide
// validity: a letter without an entry, such as "b" or "v", gives Any, and callers have already
// checked the letter against the set of their syntax.
ValueType conversion_type(char c) {
    switch (c) {
        case '@': case 'S': case 'j': case 'q': case 's': return ValueType::String;
        case 'A': case 'E': case 'F': case 'G': case 'a': case 'e': case 'f': case 'g':
            return ValueType::Float;
        case 'C': case 'c': return ValueType::Character;
        case 'T': case 't': return ValueType::Date;
        case 'X': case 'd': case 'i': case 'o': case 'u': case 'x': return ValueType::Integer;
        case 'n': case 'p': return ValueType::Pointer;
        default: return ValueType::Any;
    }
}

bool starts_with_at(std::string_view s, std::size_t i, std::string_view p) {
    // The size test comes first because substr throws when the position lies beyond the end. A
    // position equal to the size is fine and gives an empty rest, so callers may probe past their
    // last byte without a check of their own.
    return s.size() >= i && s.substr(i).starts_with(p);
}

// Classifies the type word of an argument by prefix and without regard to ASCII case, so "Plural,
// one {...}" gives Number. A plain "select" matches no prefix and gives Any.
ValueType classify_type_text(std::string_view s, std::size_t b, std::size_t e) {
    b = skip_white_space(s, b, e);
    std::string head;
    // 13 is the length of "selectordinal", the longest prefix tested, so a long body is not
    // copied. Raise it when a longer prefix is added.
    for (std::size_t i = b; i < e && head.size() < 13; ++i) head += ascii_lower(s[i]);
    std::string_view h = head;
    if (h.starts_with("number") || h.starts_with("plural") || h.starts_with("selectordinal"))
        return ValueType::Number;
    if (h.starts_with("date")) return ValueType::Date;
    if (h.starts_with("time")) return ValueType::Time;
    return ValueType::Any;
}

// ---- forward search for a fixed closer --------------------------------------
class NextFinder {
public:
    NextFinder(std::string_view text, std::string_view pattern) : t_(text), p_(pattern) {}
    std::size_t find(std::size_t from) {
        // The last search proved that no match starts between from_ and found_, so any start in
        // that range has the same answer, and after npos every later start has npos. In "{{a
        // {{b}}" find(2) searches and gives 7, and find(6) then returns 7 from the cache. Starts
        // that move forward therefore read the text about once in total.
        if (valid_ && from >= from_ && (found_ == npos || found_ >= from)) return found_;
        found_ = t_.find(p_, from);
        from_ = from;
        valid_ = true;
        return found_;
    }

private:
    std::string_view t_, p_;
    std::size_t from_ = 0, found_ = npos;
    bool valid_ = false;
};

// ---- bracket matching --------------------------------------------------------
// The scan from an opening bracket O walks the bytes with a depth, an escape
// flag and a quote state. The walk's future depends only on (position, state),
// so for each window of 2W bytes (W = limit + 2) a right-to-left table gives,
// for each position and state (normal, in "", in ''), the first unmatched
// closing bracket and the deepest nesting before it. Scans are walked byte by
// byte while the bytes walked stay within a budget linear in the text; after
// that the tables answer, and only a scan that ends in an error (at most one
// per detection) is walked again.
class BalancedScanner {
public:
    BalancedScanner(std::string_view text, char open, char close, const Options& o)
        : t_(text), open_(open), close_(close), max_bytes_(o.max_placeholder_bytes),
          max_nest_(o.max_nesting) {
        // Adds 2 to the limit but saturates, as an "unlimited" setting near the top of the 64-bit
        // range would wrap to a tiny window.
        std::uint64_t w = max_bytes_ >= std::numeric_limits<std::uint64_t>::max() - 2
                              ? std::numeric_limits<std::uint64_t>::max()
                              : max_bytes_ + 2;
        // A window longer than the text gains nothing, so it is capped at the text size plus one.
        // The result is at least 1, which the division by w_ in scan_uncached needs.
        w_ = w > t_.size() + 1 ? t_.size() + 1 : static_cast<std::size_t>(w);
        // Table cells hold 32-bit indexes relative to the window, with kInf reserved for "none".
        // Windows too large for that do without tables, and scans fall back to the plain walk.
        table_ok_ = 2 * static_cast<std::uint64_t>(w_) + 2 < kInf;
        budget_ = 2 * t_.size() + 4096;
        // These are the bytes that can change the depth, the escape or the quote state; walk()
        // steps over the rest with one lookup.
        for (char c : {'\\', '"', '\'', open_, close_}) special_[static_cast<unsigned char>(c)] = true;
    }

    // Index of the matching closer, npos when the text ends first; throws on limits.
    std::size_t scan(std::size_t o) {
        // Several recognizers scan from the same bracket.
        if (o == memo_o_) return memo_m_;
        std::size_t m = scan_uncached(o);
        memo_o_ = o;
        memo_m_ = m;
        return m;
    }

private:
    static constexpr std::uint32_t kInf = std::numeric_limits<std::uint32_t>::max();
    // Tells "budget ran out" apart from npos, which means that the text ended without a closer.
    static constexpr std::size_t kGaveUp = npos - 1;

    std::size_t scan_uncached(std::size_t o) {
        // Ordinary texts: walk directly while the total walked stays within a
        // budget linear in the text; past it, every scan uses the tables.
        if (budget_ > 0) {
            // A walk that gives up leaves the budget unspent, so it is set to zero here. From then
            // on this scanner does not try the bounded walk again, which keeps the total of walked
            // bytes linear.
            std::size_t m = walk(o, budget_);
            if (m != kGaveUp) return m;
            budget_ = 0;
        }
        // The value npos tells walk() to run without a budget; it is then neither used as a bound
        // nor reduced.
        std::size_t unbounded = npos;
        if (!table_ok_) return walk(o, unbounded);
        // A table covers 2W bytes but answers only for brackets in its first half. That way at
        // least W bytes, the limit plus 2, or the rest of the text lie ahead of the bracket.
        // Starts move forward, so each block is built about once and the cost stays linear.
        if (block_ == npos || o < lo_ || o - lo_ >= w_) build(o / w_);
        // Looks up the byte after the bracket in normal state: the first closer unmatched from
        // there is the one that matches `o`. The bracket itself adds one level, hence the 1 in
        // `h`.
        std::size_t rel = o + 1 - lo_;
        std::uint32_t m = cells_[rel].d[0];
        std::uint64_t h = 1 + static_cast<std::uint64_t>(cells_[rel].h[0]);
        if (h <= max_nest_) {
            if (m != kInf) {
                std::size_t abs = lo_ + m;
                if (abs - o <= max_bytes_) return abs;
            } else if (hi_ == t_.size() && t_.size() - 1 - o <= max_bytes_) {
                return npos;
            }
        }
        return walk(o, unbounded);
    }

    // The scan itself, byte by byte. Takes at most `steps` bytes from the
    // budget (kGaveUp when they run out first; unbounded when npos).
    std::size_t walk(std::size_t o, std::size_t& steps) {
        // The walk starts on the opening bracket itself, which brings the depth to 1, so the depth
        // cannot drop below zero at a closer. In `{a "}" b}` the brace at index 4 is inside quotes
        // and the result is 8.
        const std::size_t n = t_.size();
        // Bytes at index i with i - o > max_bytes_ are over the limit.
        const std::size_t over = max_bytes_ >= n - o ? n : o + static_cast<std::size_t>(max_bytes_) + 1;
        const bool bounded = steps != npos;
        // Comparing the steps with the bytes left, instead of adding first, avoids overflow. The
        // walk ends at whichever comes first: the size limit, the budget or the end of the text.
        const std::size_t stop = bounded && steps < n - o ? o + steps : n;
        const std::size_t end = std::min(over, stop);
        const char* const t = t_.data();
        std::uint64_t depth = 0;
        std::size_t i = o;
        while (i < end) {
            const char c = t[i];
            if (!special_[static_cast<unsigned char>(c)]) {
                ++i;
                continue;
            }
            if (c == '\\') {
                // The escaped byte is passed over unexamined; at `end` it is
                // left to the checks below.
                i += i + 1 < end ? 2 : 1;
                continue;
            }
            if (c == '"' || c == '\'') {
                // inside a quote only the same quote (or an escape) matters
                ++i;
                while (i < end && t[i] != c) i += t[i] == '\\' && i + 1 < end ? 2 : 1;
                if (i < end) ++i;
                continue;
            }
            if (c == open_) {
                if (++depth > max_nest_) too_deep(o, max_nest_);
            } else if (--depth == 0) {
                if (bounded) steps -= i + 1 - o;
                return i;
            }
            ++i;
        }
        // The order of these checks matters. Reaching the end of the text is a plain "no closer"
        // even when it coincides with the limit, and passing the size limit is an error even when
        // the budget ends at the same byte.
        if (i >= n) {
            if (bounded) steps -= n - o;
            return npos;
        }
        if (i >= over) too_long(o, max_bytes_);
        return kGaveUp;
    }

    // Fills the table from right to left, since each cell is derived from cells further right. For
    // "{a{b}c}" the cell at 2 finds its own closer at 4, continues with the cell at 5 and so gets
    // closer 6 with nesting 1. The cell at 1 copies that, and scan(0) reads closer 6 and depth 2.
    void build(std::size_t block) {
        block_ = block;
        lo_ = block * w_;
        hi_ = std::min(t_.size(), lo_ + 2 * w_);
        const std::size_t end = hi_ - lo_;
        // Every cell below `end` is written before it is read; only the
        // sentinel needs a value.
        if (cells_.size() < end + 1) cells_.resize(end + 1);
        // Stands for the end of the window: no closer and no nesting in any state. It also answers
        // for a bracket that is the last byte of the text, whose lookup lands exactly here.
        cells_[end] = Cell{{kInf, kInf, kInf}, {0, 0, 0}};
        Cell* const c0 = cells_.data();
        for (std::size_t r = end; r-- > 0;) {
            const char c = t_[lo_ + r];
            // An escape passes over the next byte in all three states. The minimum keeps a
            // backslash at the window's last byte on the sentinel.
            const std::size_t skip = std::min(r + 2, end);
            Cell& x = c0[r];
            const Cell& next = c0[r + 1];
            // normal state
            if (c == '\\') {
                x.d[0] = c0[skip].d[0], x.h[0] = c0[skip].h[0];
            } else if (c == '"') {
                // A quote in normal state takes its answer from the quoted state of the next byte;
                // the matching quote below leads back to state 0.
                x.d[0] = next.d[1], x.h[0] = next.h[1];
            } else if (c == '\'') {
                x.d[0] = next.d[2], x.h[0] = next.h[2];
            } else if (c == open_) {
                // `k` is the closer of this nested bracket. The search for the outer closer goes
                // on after it, and the depth is the larger of the nested part plus one and
                // whatever follows. Without a `k` the nested part reaches the end of the window
                // and there is nothing after it.
                const std::uint32_t k = next.d[0];
                const std::uint32_t inner = next.h[0] == kInf ? kInf : next.h[0] + 1;
                if (k == kInf) {
                    x.d[0] = kInf, x.h[0] = inner;
                } else {
                    x.d[0] = c0[k + 1].d[0];
                    x.h[0] = std::max(inner, c0[k + 1].h[0]);
                }
            } else if (c == close_) {
                // A closer seen from its own position is the unmatched one, with no nesting before
                // it.
                x.d[0] = static_cast<std::uint32_t>(r), x.h[0] = 0;
            } else {
                x.d[0] = next.d[0], x.h[0] = next.h[0];
            }
            // quoted states
            for (int s = 1; s < 3; ++s) {
                const char q = s == 1 ? '"' : '\'';
                if (c == '\\') {
                    x.d[s] = c0[skip].d[s], x.h[s] = c0[skip].h[s];
                } else if (c == q) {
                    x.d[s] = next.d[0], x.h[s] = next.h[0];
                } else {
                    x.d[s] = next.d[s], x.h[s] = next.h[s];
                }
            }
        }
    }

    std::string_view t_;
    char open_, close_;
    std::uint64_t max_bytes_, max_nest_;
    std::size_t w_ = 1;
    bool table_ok_ = true;
    std::size_t block_ = npos, lo_ = 0, hi_ = 0;
    // Per position and state (normal, in "", in ''): the first unmatched
    // closer (relative index) and the deepest nesting before it.
    struct Cell {
        std::uint32_t d[3];
        std::uint32_t h[3];
    };
    std::vector<Cell> cells_;
    std::size_t memo_o_ = npos, memo_m_ = npos;
    std::array<bool, 256> special_{};
    std::size_t budget_;
};

// ---- URL words before "%" ---------------------------------------------------
// Tracks, for the word (run of non-white-space characters) that ends at the
// scan position, where it starts, where its leading quotes and brackets end,
// and the last "?", "#" and "://" in it.
class UrlWords {
public:
    explicit UrlWords(std::string_view t) : t_(t) {}
    bool looks_like_url(std::size_t p) {
        advance(p);
        // The last-seen positions are not cleared at a new word; comparing them with word_
        // discards those that belong to an earlier one.
        if (last_css_ != npos && last_css_ >= word_) return true;
        if (strip_ < word_) strip_ = word_;
        while (strip_ < p && kUrlLead(t_[strip_])) ++strip_;
        if (strip_ >= p) return false;
        return t_[strip_] == '/' || (last_qh_ != npos && last_qh_ >= word_);
    }

private:
    void advance(std::size_t p) {
        while (cur_ < p) {
            // Decoding whole characters is needed here because white space outside ASCII also ends
            // a word.
            Decoded d = decode(t_, cur_);
            if (is_white_space(d.cp)) {
                word_ = cur_ + d.len;
            } else if (d.cp == '?' || d.cp == '#') {
                last_qh_ = cur_;
            } else if (d.cp == ':' && starts_with_at(t_, cur_, "://")) {
                last_css_ = cur_;
            }
            cur_ += d.len;
        }
    }
    std::string_view t_;
    std::size_t cur_ = 0, word_ = 0, strip_ = 0;
    std::size_t last_qh_ = npos, last_css_ = npos;
};

// ---- the scanner ------------------------------------------------------------
// Syntax codes of one recognizer family, in list order (no allocation).
class Codes {
public:
    void push_back(std::uint8_t s) noexcept { v_[n_++] = s; }
    bool empty() const noexcept { return n_ == 0; }
    const std::uint8_t* begin() const noexcept { return v_.data(); }
    const std::uint8_t* end() const noexcept { return v_.data() + n_; }

private:
    std::array<std::uint8_t, kSyntaxCount> v_{};
    std::uint8_t n_ = 0;
};

// The options turned into what the scanner asks at each position. Families whose recognizer is
// shared keep a list of codes, while those with a single fixed code need just a flag.
struct Plan {
    bool auto_on = false;
    Codes mustache, msgfmt, brace, percent, gcc, numbered, tilde;
    bool mf2 = false, fluent = false, pascal = false, boost = false, ecma = false, shell = false,
         swift = false;
    // Bytes at which some active recognizer (or an escape that matters) can start.
    std::array<bool, 256> starts{};

    // With auto-detection on, the enabled list is ignored and the catalogue's auto_detected marks
    // decide, in code order. Otherwise the enabled list decides, in the caller's order. Exclusions
    // apply in both modes.
    explicit Plan(const Options& o) {
        auto_on = o.auto_detect;
        auto excluded = [&](std::uint8_t s) {
            return std::find(o.excluded_syntaxes.begin(), o.excluded_syntaxes.end(), s) !=
                   o.excluded_syntaxes.end();
        };
        auto add = [&](std::uint8_t s) {
            switch (syntax_info(s).recognizer) {
                case Recognizer::Percent: percent.push_back(s); break;
                case Recognizer::BraceField: brace.push_back(s); break;
                case Recognizer::MessageFormat: msgfmt.push_back(s); break;
                case Recognizer::MessageFormat2: mf2 = true; break;
                case Recognizer::Fluent: fluent = true; break;
                case Recognizer::Mustache: mustache.push_back(s); break;
                case Recognizer::DollarBrace: ecma = true; break;
                case Recognizer::Shell: shell = true; break;
                case Recognizer::Swift: swift = true; break;
                case Recognizer::ObjectPascal: pascal = true; break;
                case Recognizer::Gcc: gcc.push_back(s); break;
                case Recognizer::Boost: boost = true; break;
                case Recognizer::Numbered: numbered.push_back(s); break;
                case Recognizer::Tilde: tilde.push_back(s); break;
            }
        };
        if (auto_on) {
            for (std::uint8_t s = 0; s < kSyntaxCount; ++s)
                if (syntax_info(s).auto_detected && !excluded(s)) add(s);
        } else {
            for (auto s : o.enabled_syntaxes)
                if (!excluded(s)) add(s);
        }
        // An escape pair ("{{", "%%", "~~") consists of two bytes of the same
        // start character, so skipping a start character that no active
        // recognizer uses changes nothing.
        start<'{'>(!mustache.empty() || mf2 || fluent || !msgfmt.empty() || !brace.empty());
        start<'%'>(!percent.empty() || pascal || !gcc.empty() || boost || !numbered.empty());
        start<'$'>(ecma || shell);
        start<'\\'>(swift);
        start<'~'>(!tilde.empty());
    }

    template <char C>
    void start(bool on) {
        // detect_occurrences returns early for a text without any of kPlaceholderStartBytes. A
        // recognizer that began at another byte would be silently skipped there, so this fails the
        // build instead.
        static_assert(kPlaceholderStartBytes.find(C) != std::string_view::npos,
                      "a recognizer starts at a byte outside kPlaceholderStartBytes");
        starts[static_cast<unsigned char>(C)] = on;
    }
};

// Walks the text once from left to right, with at() choosing the recognizer and run() turning its
// candidate into an occurrence. The matching helpers are members so that their cursors, tables and
// memo carry over between positions. It keeps a view of the text and a reference to the options,
// and both must outlive it.
class Scanner {
public:
    Scanner(std::string_view t, const Options& o)
        : t_(t), o_(o), plan_(o), braces_(t, '{', '}', o), parens_(t, '(', ')', o),
          close2_(t, "}}"), close3_(t, "}}}"), urls_(t) {}

    // Occurrences come out in text order and do not overlap, as scanning resumes at the end of
    // each match. Placeholders nested in a match, such as those in a plural branch, are therefore
    // not listed on their own.
    std::vector<Occurrence> run() {
        std::vector<Occurrence> out;
        std::array<std::uint64_t, kFamilyCount> counters{};
        std::size_t p = 0;
        const std::size_t n = t_.size();
        const auto& starts = plan_.starts;
        while (p < n) {
            // Plain runs: no start character is a UTF-8 continuation byte, so
            // stepping bytewise lands on the same characters.
            while (p < n && !starts[static_cast<unsigned char>(t_[p])]) ++p;
            if (p >= n) break;
            std::uint8_t syntax = 0;
            std::size_t skip = 0;
            Maybe c = at(p, syntax, skip);
            if (!c) {
                // Without a match the scan moves on by one character, so the second brace of a
                // failed "{{" gets its own try. An escape pair moves it by two, so its second half
                // cannot start a placeholder.
                p += skip ? skip : char_len(t_, p);
                continue;
            }
            // Bracketed forms have met this limit already; the check is needed for forms read
            // without a bracket scan, such as a "%" with a very long width.
            if (c->end - p > o_.max_placeholder_bytes) too_long(p, o_.max_placeholder_bytes);
            Occurrence occ;
            occ.syntax = syntax;
            occ.role = c->role;
            occ.value_type = c->type;
            occ.start_byte = p;
            occ.end_byte = c->end;
            occ.has_key_span = c->has_key;
            occ.key_start_byte = c->key_start;
            occ.key_end_byte = c->key_end;
            if (c->has_key && c->key_end > c->key_start)
                occ.key = std::string(t_.substr(c->key_start, c->key_end - c->key_start));
            // Keyless placeholders are numbered per syntax family, and explicit keys do not
            // advance the counter. In "%d %1$s %s" the first gets at_key(0), the second the key
            // "1" and the third at_key(1).
            if (occ.key.empty()) {
                occ.key = text::at_key(counters[syntax_family(syntax)]++);
            }
            occ.original_text = std::string(t_.substr(p, c->end - p));
            out.push_back(std::move(occ));
            // Checked after the append, so exactly max_occurrences placeholders are accepted and
            // the next one throws.
            if (out.size() > o_.max_occurrences)
                throw PlaceholderError::counts(ErrorKind::TooManyOccurrences, o_.max_occurrences);
            p = c->end;
        }
        return out;
    }

private:
    // Gives NUL beyond the end, so comparing the result with a printable character is a bounds
    // check as well. Where a NUL in the text has to be told from the end, has() is used.
    char byte(std::size_t i) const { return i < t_.size() ? t_[i] : '\0'; }
    bool has(std::size_t i) const { return i < t_.size(); }

    // Candidate at p; `skip` > 0 moves past an escape when there is none.
    Maybe at(std::size_t p, std::uint8_t& syntax, std::size_t& skip) {
        const char c = t_[p];
        switch (c) {
            case '{': {
                if (byte(p + 1) == '{') {
                    if (plan_.mustache.empty()) {
                        skip = 2;
                        return std::nullopt;
                    }
                    // A brace after "$" belongs to the dollar forms. It is refused here even if
                    // those are inactive or rejected it, so "${x}" is not reported as a brace
                    // field "x".
                    if (p > 0 && t_[p - 1] == '$') return std::nullopt;
                    // mustache() does not depend on the code, so the first code in the list names
                    // the match. The same goes for message_format() and tilde().
                    for (auto s : plan_.mustache)
                        if (Maybe m = mustache(p)) return (syntax = s, m);
                    return std::nullopt;
                }
                if (p > 0 && t_[p - 1] == '$') return std::nullopt;
                if (plan_.mf2)
                    if (Maybe m = mf2(p)) return (syntax = syn::mf2, m);
                if (plan_.fluent)
                    if (Maybe m = fluent(p)) return (syntax = syn::fluent, m);
                for (auto s : plan_.msgfmt)
                    if (Maybe m = message_format(p)) return (syntax = s, m);
                for (auto s : plan_.brace)
                    if (Maybe m = brace_field(p, s)) return (syntax = s, m);
                return std::nullopt;
            }
            case '%': {
                if (byte(p + 1) == '%') {
                    skip = 2;
                    return std::nullopt;
                }
                if (plan_.auto_on && has(p + 2) && is_hex(t_[p + 1]) && is_hex(t_[p + 2]) &&
                    urls_.looks_like_url(p))
                    return std::nullopt;
                for (auto s : plan_.percent)
                    if (Maybe m = percent(p, s)) return (syntax = s, m);
                if (plan_.pascal)
                    if (Maybe m = object_pascal(p)) return (syntax = syn::object_pascal, m);
                for (auto s : plan_.gcc)
                    if (Maybe m = gcc(p, s)) return (syntax = s, m);
                if (plan_.boost)
                    if (Maybe m = boost(p)) return (syntax = syn::boost, m);
                for (auto s : plan_.numbered)
                    if (Maybe m = numbered(p, s)) return (syntax = s, m);
                return std::nullopt;
            }
            case '$': {
                // The strict form comes first, so a plain "${x}" is ecmascript when both are
                // active. If other text follows the name, the strict try fails and the shell try
                // below still reports the leading name. The second bracket scan is answered from
                // the memo.
                if (plan_.ecma && byte(p + 1) == '{')
                    if (Maybe m = dollar_brace(p, true)) return (syntax = syn::ecmascript, m);
                if (plan_.shell) {
                    if (byte(p + 1) == '{') {
                        if (Maybe m = dollar_brace(p, false))
                            return (syntax = syn::shell_parameter, m);
                    } else if (has(p + 1) && (is_ascii_alpha(t_[p + 1]) || t_[p + 1] == '_')) {
                        std::size_t e = p + 1;
                        while (e < t_.size() && (is_ascii_alpha(t_[e]) || is_digit(t_[e]) || t_[e] == '_'))
                            ++e;
                        syntax = syn::shell_parameter;
                        return keyed(e, p + 1, e, Role::Value, ValueType::Any);
                    }
                }
                return std::nullopt;
            }
            case '\\': {
                if (plan_.swift && byte(p + 1) == '(')
                    if (Maybe m = swift(p)) return (syntax = syn::swift, m);
                return std::nullopt;
            }
            case '~': {
                if (plan_.tilde.empty()) return std::nullopt;
                if (byte(p + 1) == '~') {
                    skip = 2;
                    return std::nullopt;
                }
                for (auto s : plan_.tilde)
                    if (Maybe m = tilde(p)) return (syntax = s, m);
                return std::nullopt;
            }
            default:
                return std::nullopt;
        }
    }

    // ---- percent directives ----
    Maybe percent(std::size_t p, std::uint8_t s) {
        if (!has(p + 1)) return std::nullopt;
        const char c = t_[p + 1];
        std::size_t body;
        bool has_key = false;
        std::size_t ks = 0, ke = 0;
        // Succeeds only for a non-empty name directly followed by its closer; `end` is left
        // untouched on failure. Stopping at the first foreign character avoids searching the rest
        // of the text for a closer.
        auto name_to = [&](std::size_t from, char closer, std::size_t& end) {
            std::size_t i = from;
            while (i < t_.size()) {
                Decoded d = decode(t_, i);
                if (!is_name_char(d.cp)) break;
                i += d.len;
            }
            if (i > from && i < t_.size() && t_[i] == closer) {
                end = i;
                return true;
            }
            return false;
        };
        if (s == syn::ruby && c == '{') {
            std::size_t e;
            // The brace form is complete without a conversion letter, unlike "%<name>d" below,
            // which goes on to the flag loop.
            if (name_to(p + 2, '}', e)) return keyed(e + 1, p + 2, e, Role::Value, ValueType::Any);
            return std::nullopt;
        }
        if (s == syn::python_percent && c == '(') {
            if (!name_to(p + 2, ')', ke)) return std::nullopt;
            has_key = true, ks = p + 2, body = ke + 1;
        } else if (s == syn::ruby && c == '<') {
            if (!name_to(p + 2, '>', ke)) return std::nullopt;
            has_key = true, ks = p + 2, body = ke + 1;
        } else if (s == syn::go && c == '[') {
            std::size_t i = p + 2;
            while (i < t_.size() && is_digit(t_[i])) ++i;
            if (i >= t_.size() || t_[i] != ']') return std::nullopt;
            has_key = true, ks = p + 2, ke = i, body = i + 1;
        } else {
            // Digits are an argument number only when "$" follows. Otherwise, as in "%5d", they
            // are a width, and reading starts over right after the "%".
            std::size_t i = p + 1;
            while (i < t_.size() && is_digit(t_[i])) ++i;
            if (i > p + 1 && i < t_.size() && t_[i] == '$') {
                has_key = true, ks = p + 1, ke = i, body = i + 1;
            } else {
                body = p + 1;
            }
        }
        // In C-like syntaxes "t" is a length modifier, so "%td" converts with "d". For the
        // syntaxes listed it ends the loop and is judged as the conversion itself, as in Java's
        // "%tY".
        const bool t_is_flag = !(s == syn::java_formatter || s == syn::go || s == syn::lua ||
                                 s == syn::d_format || s == syn::ocaml);
        std::size_t i = body;
        for (; i < t_.size(); ++i) {
            char b = t_[i];
            if (kPercentFlags(b)) continue;
            if (is_digit(b)) continue;
            if (b == 't' && t_is_flag) continue;
            if (b == '<' && s == syn::java_formatter) continue;
            // A space is a valid flag, but under auto-detection it would turn "100% sure" into the
            // directive "% s", so there it ends the loop and is rejected as a conversion.
            if (b == ' ' && !plan_.auto_on) continue;
            break;
        }
        if (i >= t_.size()) return std::nullopt;
        const char conv = t_[i];
        if (conv == '<' && (s == syn::c_printf || s == syn::cxx_printf)) {
            std::size_t end = integer_macro_end(i, s);
            if (end == npos) return std::nullopt;
            return Candidate{end, ks, ke, has_key, Role::Value, ValueType::Integer};
        }
        if (!conversion_allowed(s, conv)) return std::nullopt;
        std::size_t end = i + 1;
        // Date conversions such as "%tY" have a second letter that names the field. It belongs to
        // the placeholder and would otherwise be left behind as text.
        if ((conv == 't' || conv == 'T') && has(end) && is_ascii_alpha(t_[end])) ++end;
        ValueType vt = conversion_type(conv);
        // Python's %r and %a convert with repr() and ascii().
        if (s == syn::python_percent && (conv == 'r' || conv == 'a')) vt = ValueType::String;
        return Candidate{end, ks, ke, has_key, Role::Value, vt};
    }

    // A macro of <inttypes.h> as gettext writes it, "<PRId64>" and the like,
    // starting at the "<" at i: the end after its ">", or npos.
    std::size_t integer_macro_end(std::size_t i, std::uint8_t s) const {
        if (!starts_with_at(t_, i + 1, "PRI")) return npos;
        // For "<PRId64>" with the "<" at 0, the conversion is at 4, the width at 5 and 6 and the
        // ">" at 7, so the result is 8. A truncated macro fails by itself, since byte() gives NUL
        // past the end.
        std::size_t j = i + 4;
        const char conv = byte(j);
        if (!(conv == 'd' || conv == 'i' || conv == 'o' || conv == 'u' || conv == 'x' ||
              conv == 'X') ||
            !conversion_allowed(s, conv))
            return npos;
        ++j;
        // "MAX" and "PTR" stand in place of a width, while "LEAST" and "FAST" must be followed by
        // one of 8, 16, 32 or 64.
        if (starts_with_at(t_, j, "MAX")) {
            j += 3;
        } else if (starts_with_at(t_, j, "PTR")) {
            j += 3;
        } else {
            if (starts_with_at(t_, j, "LEAST")) j += 5;
            else if (starts_with_at(t_, j, "FAST")) j += 4;
            if (byte(j) == '8') {
                j += 1;
            } else if (starts_with_at(t_, j, "16") || starts_with_at(t_, j, "32") ||
                       starts_with_at(t_, j, "64")) {
                j += 2;
            } else {
                return npos;
            }
        }
        return byte(j) == '>' ? j + 1 : npos;
    }

    bool conversion_allowed(std::uint8_t s, char c) const {
        static constexpr ByteSet kAuto("ACEFGSXacdefgiopsux"), kC("ACEFGSTXabcdefgimnopqstuvx"),
            kObjc("@ACEFGSXacdefginopsux"), kJs("Xbcdfjosx"), kGo("EFGOTUXbcdefgopqstvx"),
            kShell("AEFGXacdefgiosux"), kLua("EGXcdefgioqsux"), kModula("cdsux"),
            kOther("ACEFGSTXabcdefgiopqstuvx");
        // One cautious set for all percent syntaxes under auto-detection. It lacks letters that kC
        // accepts, namely T, b, m, n, q, t and v, so some directives are found only when their
        // syntax is enabled explicitly.
        if (plan_.auto_on) return kAuto(c);
        switch (s) {
            case syn::c_printf: case syn::cxx_printf: return kC(c);
            case syn::objc: return kObjc(c);
            case syn::javascript_printf: return kJs(c);
            case syn::go: return kGo(c);
            case syn::shell_printf: return kShell(c);
            case syn::lua: return kLua(c);
            case syn::modula2: return kModula(c);
            case syn::d_format: case syn::ocaml: return c == '@' || is_ascii_alpha(c);
            case syn::python_percent: return kOther(c) || c == 'r';
            default: return kOther(c);
        }
    }

    Maybe object_pascal(std::size_t p) {
        std::size_t i = p + 1;
        bool has_key = false;
        std::size_t ks = 0, ke = 0;
        while (i < t_.size() && is_digit(t_[i])) ++i;
        if (i > p + 1 && i < t_.size() && t_[i] == ':') {
            has_key = true, ks = p + 1, ke = i, ++i;
        } else {
            // Digits without a ":" are a width and not an index, so they are read again below.
            // "%1:-8.2f" has the key "1", while "%8d" has none.
            i = p + 1;
        }
        if (byte(i) == '-') ++i;
        while (i < t_.size() && (is_digit(t_[i]) || t_[i] == '*' || t_[i] == '.')) ++i;
        if (i >= t_.size()) return std::nullopt;
        const char c = t_[i];
        ValueType vt;
        switch (c) {
            case 'E': case 'F': case 'G': case 'e': case 'f': case 'g': vt = ValueType::Float; break;
            case 'X': case 'd': case 'u': case 'x': vt = ValueType::Integer; break;
            case 's': vt = ValueType::String; break;
            case 'n': case 'p': vt = ValueType::Pointer; break;
            case 'm': vt = ValueType::Any; break;
            default: return std::nullopt;
        }
        return Candidate{i + 1, ks, ke, has_key, Role::Value, vt};
    }

    // Reads the gcc form or, for the other code of this family, the shorter gfc form. Neither has
    // explicit argument numbers, so these placeholders are numbered by run().
    Maybe gcc(std::size_t p, std::uint8_t s) {
        std::size_t i = p + 1;
        char conv;
        if (s == syn::gcc) {
            // "ll" must be tried before the single letters: taking one "l" would leave the other
            // to be read as the conversion, and it is not in kGccConversions.
            if (starts_with_at(t_, i, "ll")) i += 2;
            else if (has(i) && kGccLength(t_[i])) ++i;
            if (byte(i) == 'q') ++i;
            if (byte(i) == '+') ++i;
            if (byte(i) == '#') ++i;
            // Advances past ".*" only, so that the "s" is still there to be read as the
            // conversion.
            if (starts_with_at(t_, i, ".*s")) i += 2;
            if (!has(i)) return std::nullopt;
            conv = t_[i];
            if (!kGccConversions(conv))
                return std::nullopt;
            bool markup = kGccMarkup(conv);
            return unkeyed(i + 1, markup ? Role::Markup : Role::Value, conversion_type(conv));
        }
        if (byte(i) == 'l') ++i;
        if (!has(i)) return std::nullopt;
        conv = t_[i];
        if (!kGfcConversions(conv)) return std::nullopt;
        return unkeyed(i + 1, Role::Value, conversion_type(conv));
    }

    Maybe boost(std::size_t p) {
        std::size_t i = p + 1;
        while (i < t_.size() && is_digit(t_[i])) ++i;
        // At least one digit is needed between the two "%". The closing "%" is part of the match,
        // so in "%1%%2%" the scan resumes at the "%" before the 2 and finds the second
        // placeholder.
        if (i == p + 1 || byte(i) != '%') return std::nullopt;
        return keyed(i + 1, p + 1, i, Role::Value, ValueType::Any);
    }

    Maybe numbered(std::size_t p, std::uint8_t s) {
        if (s == syn::smalltalk || s == syn::ycp) {
            char d = byte(p + 1);
            // These two syntaxes take a single digit from 1 to 9, so "%12" is placeholder 1
            // followed by the text "2". The remaining codes read the whole number.
            if (d >= '1' && d <= '9') return keyed(p + 2, p + 1, p + 2, Role::Value, ValueType::Any);
            return std::nullopt;
        }
        std::size_t i = p + 1;
        // The "L" stays outside the key, so "%L2" and "%2" refer to the same argument "2".
        if (byte(i) == 'L') ++i;
        if (byte(i) == 'n') {
            // The count marker is accepted only when the plural syntax was chosen explicitly;
            // under auto-detection "%n" is left as text.
            if (s == syn::qt_plural && !plan_.auto_on)
                return keyed(i + 1, i, i + 1, Role::Selector, ValueType::Count);
            return std::nullopt;
        }
        std::size_t j = i;
        while (j < t_.size() && is_digit(t_[j])) ++j;
        if (j == i) return std::nullopt;
        return keyed(j, i, j, Role::Value, ValueType::Any);
    }

    Maybe tilde(std::size_t p) {
        // Skips the prefix parameters, so "~2,4f" is read as the directive "f" with type Float.
        std::size_t i = p + 1;
        while (i < t_.size() && (is_digit(t_[i]) || kTildeParams(t_[i]))) ++i;
        if (!has(i)) return std::nullopt;
        const char c = t_[i];
        ValueType vt = ValueType::Any;
        if (is_ascii_alpha(c)) {
            switch (ascii_lower(c)) {
                case 'a': case 's': case 'w': vt = ValueType::String; break;
                case 'b': case 'd': case 'o': case 'r': case 'x': vt = ValueType::Integer; break;
                case 'c': vt = ValueType::Character; break;
                case 'e': case 'f': case 'g': vt = ValueType::Float; break;
                default: break;
            }
        } else if (!(c == '<' || c == '[' || c == '{' || c == '(')) {
            return std::nullopt;
        }
        return unkeyed(i + 1, Role::Value, vt);
    }

    // ---- brace forms ----

    // Reads the name of a field [o+1, m) up to the first top-level separator of
    // `seps`. Returns false when the trimmed name is not a placeholder key
    // (empty names are reported with name_begin == name_end). Reading stops at
    // the first character that cannot belong to a valid name.
    bool field_name(std::size_t o, std::size_t m, const ByteSet& seps, std::size_t& nb,
                    std::size_t& ne, std::size_t& sep) const {
        std::size_t i = skip_white_space(t_, o + 1, m);
        nb = ne = i;
        char quote = 0;
        std::size_t square = 0;
        auto is_sep = [&](char c) { return seps(c); };
        while (i < m) {
            Decoded d = decode(t_, i);
            if (quote) {
                if (d.cp == static_cast<unsigned char>(quote)) quote = 0;
                else if (!is_name_char(d.cp)) return false;
                i += d.len;
                ne = i;
                continue;
            }
            // Separators inside square brackets do not end the name, so an index is kept together
            // with what precedes it.
            if (d.len == 1 && is_sep(t_[i]) && square == 0) {
                sep = i;
                return true;
            }
            // White space may only trail the name: "{ a , b}" has the name "a", while "{a b}" is
            // refused as ordinary text in braces. `ne` was last set after the "a", so the key
            // comes out trimmed.
            if (is_white_space(d.cp)) {
                std::size_t j = skip_white_space(t_, i, m);
                if (j == m || (square == 0 && is_sep(t_[j]))) {
                    sep = j;
                    return true;
                }
                return false;
            }
            if (d.cp == '"' || d.cp == '\'') quote = static_cast<char>(d.cp);
            else if (d.cp == '[') ++square;
            else if (d.cp == ']') square = square ? square - 1 : 0;
            else if (!is_name_char(d.cp)) return false;
            i += d.len;
            ne = i;
        }
        if (quote) return false;
        // With no separator found, `sep` equals the closer, which callers read as "no format
        // part".
        sep = m;
        return true;
    }

    Maybe brace_field(std::size_t o, std::uint8_t s) {
        std::size_t m = braces_.scan(o);
        if (m == npos) return std::nullopt;
        std::size_t nb, ne, sep;
        if (!field_name(o, m, kFieldSeps, nb, ne, sep)) return std::nullopt;
        // Only these syntaxes number empty fields automatically, so "{}" is accepted for them and
        // gets its key from run().
        if (nb == ne && !(s == syn::cxx_std_format || s == syn::python_brace || s == syn::rust))
            return std::nullopt;
        bool num = false, integer = false, str = false;
        // The format part is not parsed; a telling letter anywhere in it sets the type, and Number
        // wins over Integer and Integer over String. In "{x:.2f}" the part starts at index 2, the
        // "f" is found and the type is Number.
        for (std::size_t i = sep; i < m; ++i) {
            char c = ascii_lower(t_[i]);
            if (c == '%' || c == 'f' || c == 'e') num = true;
            else if (c == 'd' || c == 'x' || c == 'o') integer = true;
            else if (c == 's') str = true;
        }
        ValueType vt = num ? ValueType::Number
                           : integer ? ValueType::Integer : str ? ValueType::String : ValueType::Any;
        return Candidate{m + 1, nb, ne, nb != ne, Role::Value, vt};
    }

    Maybe message_format(std::size_t o) {
        std::size_t m = braces_.scan(o);
        if (m == npos) return std::nullopt;
        std::size_t nb, ne, sep;
        if (!field_name(o, m, kArgumentSeps, nb, ne, sep) || nb == ne) return std::nullopt;
        if (sep == m) return keyed(m + 1, nb, ne, Role::Value, ValueType::Any);
        std::size_t tb = skip_white_space(t_, sep + 1, m);
        std::string_view type = t_.substr(tb, m - tb);
        // The prefix "select" covers "selectordinal" too. "{n, plural, one {a} other {b}}" becomes
        // one Selector with key "n" and type Number, branches included.
        Role role = (type.starts_with("plural") || type.starts_with("select")) ? Role::Selector
                                                                               : Role::Value;
        return keyed(m + 1, nb, ne, role, classify_type_text(t_, sep + 1, m));
    }

    Maybe mf2(std::size_t o) {
        const char sigil = byte(o + 1);
        if (sigil != '$' && sigil != '#' && sigil != '/') return std::nullopt;
        std::size_t m = braces_.scan(o);
        // The closer must lie beyond the byte after the sigil, or there is no room for a name, as
        // in "{$}".
        if (m == npos || m <= o + 2) return std::nullopt;
        std::size_t run = name_run_end(t_, o + 2, m);
        if (run == o + 2) return std::nullopt;
        return keyed(m + 1, o + 2, run, sigil == '$' ? Role::Value : Role::Markup,
                     classify_type_text(t_, run, m));
    }

    Maybe fluent(std::size_t o) {
        std::size_t m = braces_.scan(o);
        if (m == npos) return std::nullopt;
        std::size_t i = o + 1;
        while (i < m && kFluentSpace(t_[i])) ++i;
        if (i >= m || t_[i] != '$') return std::nullopt;
        std::size_t run = name_run_end(t_, i + 1, m);
        if (run == i + 1) return std::nullopt;
        // The whole rest of the placeable is searched, so an arrow in a nested placeable also
        // makes the outer one a Selector.
        bool selector = t_.substr(run, m - run).find("->") != npos;
        return keyed(m + 1, i + 1, run, selector ? Role::Selector : Role::Value, ValueType::Any);
    }

    Maybe mustache(std::size_t p) {
        const bool triple = byte(p + 2) == '{';
        const std::size_t open = triple ? 3 : 2;
        std::size_t close = triple ? close3_.find(p + 3) : close2_.find(p + 2);
        if (close == npos) return std::nullopt;
        // The closer is as long as the opener, so `open` serves for both. In "{{name}}" the closer
        // is at 6 and the end is 8.
        const std::size_t end = close + open;
        // Checked before the content is read, so an oversized tag is an error even if it would
        // have been rejected, for example as a comment.
        if (end - p > o_.max_placeholder_bytes) too_long(p, o_.max_placeholder_bytes);
        std::size_t i = skip_white_space(t_, p + open, close);
        if (i >= close) return std::nullopt;
        Role role = Role::Value;
        char first = t_[i];
        if (first == '!') return std::nullopt;
        // Section, closing, partial and inverted tags steer the template and print no value of
        // their own, hence Markup. "&" only switches off escaping and stays a Value.
        if (first == '#' || first == '/' || first == '>' || first == '^') {
            role = Role::Markup;
            i = skip_white_space(t_, i + 1, close);
        } else if (first == '&') {
            i = skip_white_space(t_, i + 1, close);
        }
        std::size_t nb = i;
        while (i < close) {
            Decoded d = decode(t_, i);
            if (!is_name_char(d.cp)) break;
            i += d.len;
        }
        std::size_t ne = i;
        // The name must fill the tag apart from white space. A tag with further arguments is
        // refused, and so is one with a sigil but no name.
        if (ne == nb || skip_white_space(t_, ne, close) != close) return std::nullopt;
        return keyed(end, nb, ne, role, ValueType::Any);
    }

    Maybe dollar_brace(std::size_t p, bool strict) {
        const std::size_t b = p + 1;
        std::size_t m = braces_.scan(b);
        if (m == npos) return std::nullopt;
        std::size_t i = skip_white_space(t_, b + 1, m);
        if (i >= m) return std::nullopt;
        std::size_t run = i;
        while (run < m) {
            Decoded d = decode(t_, run);
            if (!(is_identifier(d.cp) || d.cp == '.')) break;
            run += d.len;
        }
        if (run == i) return std::nullopt;
        // Strict mode wants nothing but a dotted name between the braces, so an expression is
        // refused. Otherwise the rest is ignored and the key is the leading name alone.
        if (strict && skip_white_space(t_, run, m) != m) return std::nullopt;
        return keyed(m + 1, i, run, Role::Value, ValueType::Any);
    }

    // The whole expression, trimmed, is the key: "\(user.name)" gives "user.name". Parentheses are
    // matched with nesting, so "\(f(x))" ends at the last one and gives "f(x)".
    Maybe swift(std::size_t p) {
        const std::size_t b = p + 1;
        std::size_t m = parens_.scan(b);
        if (m == npos) return std::nullopt;
        std::size_t kb = b + 1, ke = m;
        trim_range(t_, kb, ke);
        if (kb >= ke) return std::nullopt;
        return keyed(m + 1, kb, ke, Role::Value, ValueType::Any);
    }

    std::string_view t_;
    const Options& o_;
    Plan plan_;
    BalancedScanner braces_, parens_;
    NextFinder close2_, close3_;
    UrlWords urls_;
};

}  // namespace

// Entry point of detection. Besides too large an input, it throws for a placeholder that is too
// long or too deeply nested and for too many of them; in those cases no partial list is returned.
std::vector<Occurrence> detect_occurrences(std::string_view text, const Options& options) {
    if (text.size() > options.max_input_bytes)
        throw PlaceholderError::counts(ErrorKind::InputTooLarge, text.size(), options.max_input_bytes);
    if (text.empty()) return {};
    // A text without any start byte holds no placeholder: no plan to build.
    static constexpr std::array<bool, 256> kStart = [] {
        std::array<bool, 256> t{};
        for (char c : kPlaceholderStartBytes) t[static_cast<unsigned char>(c)] = true;
        return t;
    }();
    if (std::none_of(text.begin(), text.end(),
                     [](char c) { return kStart[static_cast<unsigned char>(c)]; }))
        return {};
    return Scanner(text, options).run();
}

}  // namespace movra::placeholder
