/*
 * Reads an XML document from a file descriptor or a text in memory and hands it out one event at a
 * time. next() looks at the first unread byte and passes control to a scanner for text, references
 * or markup; a scanner that lacks bytes calls fill(), which may move or replace the buffer, so
 * scanners keep positions relative to start_ instead of pointers. Event strings are views into
 * that buffer and hold until the following call on the reader. UTF-16 input is converted to UTF-8
 * as it is read, while other encodings stay as raw bytes that a Decoder converts later. The stacks
 * of open element names and declared prefixes carry over between events, as do an unfinished CDATA
 * section and the ']' count of split text.
 */
#include "xml_pull.hpp"

#include <iconv.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/utf8.hpp"
#include "lib/xml_text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace movra::xml {

namespace {

// Bit flags, because a byte can belong to more than one class: a letter carries kNameStart and
// kName, while '-' carries kName alone and so may continue a name but not begin one.
enum : std::uint8_t { kSpace = 1, kNameStart = 2, kName = 4 };

// Built at compile time and indexed by the unsigned byte value. Bytes from 0x80 up count as name
// bytes here, since one byte of a multi-byte character cannot be judged alone; non_ascii_name_ok
// looks at the whole code point afterwards.
constexpr auto kClass = [] {
    std::array<std::uint8_t, 256> t{};
    for (unsigned char c : {' ', '\t', '\n', '\r'}) t[c] |= kSpace;
    for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] |= kNameStart | kName;
    for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] |= kNameStart | kName;
    for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] |= kName;
    for (unsigned char c : {'_', ':'}) t[c] |= kNameStart | kName;
    for (unsigned char c : {'-', '.'}) t[c] |= kName;
    for (int c = 0x80; c <= 0xFF; ++c) t[static_cast<std::size_t>(c)] |= kNameStart | kName;
    return t;
}();

// Bytes that stop the scan of a start tag outside quoted values: the markup
// bytes, and the C0 controls (XML allows none in a tag but TAB, LF and CR).
constexpr auto kTagStop = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'"', '\'', '>', '<'}) t[c] = true;
    for (unsigned c = 0; c < 0x20; ++c) t[c] = c != '\t' && c != '\n' && c != '\r';
    return t;
}();

// The cast matters where char is signed: a byte such as 0xC3 would be negative there, compare as
// less than 0x20 and be taken for a control.
inline bool is_control(char c) noexcept {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 && b != '\t' && b != '\n' && b != '\r';
}

// First byte of [p, e) that stops a start tag outside quoted values, or e. The
// vector loop also stops at TAB, LF and CR, which the caller steps over. `high`
// is set when a byte of 0x80 or more may lie before the stop.
inline const char* find_tag_stop(const char* p, const char* e, bool& high) noexcept {
#if defined(__SSE2__)
    const __m128i dq = _mm_set1_epi8('"');
    const __m128i sq = _mm_set1_epi8('\'');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i c0 = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // SSE2 has no unsigned byte comparison, so "at most 0x1F" is tested as min(v, 0x1F) == v.
        // For 0x0A the minimum is 0x0A and matches; for 'A' (0x41) it is 0x1F and does not, and
        // the same holds for bytes from 0x80 up.
        const __m128i hit = _mm_or_si128(
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, dq), _mm_cmpeq_epi8(v, sq)),
                         _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, lt))),
            _mm_cmpeq_epi8(_mm_min_epu8(v, c0), v));
        // The mask gathers the top bits of the whole block, including bytes that lie after the
        // stop. `high` can therefore be set too often but not too seldom, which costs an extra
        // check and loses none.
        high |= _mm_movemask_epi8(v) != 0;
        const int mask = _mm_movemask_epi8(hit);
        // Bit k of the mask stands for byte k of the block, so the number of trailing zero bits is
        // the distance to the first hit. The mask is not zero here, which __builtin_ctz requires.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Handles the last bytes, fewer than 16, and the whole range in a build without SSE2. Reading
    // a full vector there would run past `e`.
    while (p < e && !kTagStop[static_cast<unsigned char>(*p)]) {
        high |= static_cast<unsigned char>(*p) >= 0x80;
        ++p;
    }
    return p;
}

// First quote `q` or C0 control of [p, e) inside a quoted value, or e; as
// find_tag_stop, the vector loop stops at TAB, LF and CR too.
inline const char* find_value_stop(const char* p, const char* e, char q, bool& high) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8(q);
    const __m128i c0 = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i hit =
            _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(_mm_min_epu8(v, c0), v));
        high |= _mm_movemask_epi8(v) != 0;
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && *p != q && !is_control(*p)) {
        high |= static_cast<unsigned char>(*p) >= 0x80;
        ++p;
    }
    return p;
}

// Index of the first byte of a UTF-8 tag that does not begin an XML 1.0
// character (malformed UTF-8, U+FFFE or U+FFFF; controls are caught while
// scanning), npos if none; `cp` gets the refused code point, or 0.
std::size_t tag_char_error(std::string_view s, std::uint32_t& cp) noexcept {
    const auto* const b = reinterpret_cast<const unsigned char*>(s.data());
    const auto* const e = b + s.size();
    for (const auto* p = b; p < e;) {
        if (*p < 0x80) {
            ++p;
            continue;
        }
        // A size of 0 means that no well-formed sequence starts at p. It has to be tested before p
        // is advanced, or the loop would stay on the same byte.
        const Utf8Sequence seq = read_utf8_sequence(p, e);
        cp = seq.cp;
        if (seq.size == 0 || seq.cp == 0xFFFE || seq.cp == 0xFFFF) {
            return static_cast<std::size_t>(p - b);
        }
        p += seq.size;
    }
    return std::string_view::npos;
}

// First '<' or '&' of [p, e), or e.
inline const char* find_text_stop(const char* p, const char* e) noexcept {
#if defined(__SSE2__)
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i amp = _mm_set1_epi8('&');
    // No control or high-bit test is made here, unlike in the tag scanners: the caller needs
    // nothing but the end of the text run.
    while (e - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, amp)));
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < e && *p != '<' && *p != '&') ++p;
    return p;
}

inline bool is_space(char c) noexcept { return kClass[static_cast<unsigned char>(c)] & kSpace; }
inline bool is_name(char c) noexcept { return kClass[static_cast<unsigned char>(c)] & kName; }
inline bool is_name_start(char c) noexcept {
    return kClass[static_cast<unsigned char>(c)] & kNameStart;
}

// Whether the code points of a name outside ASCII are name characters of XML 1.0 (fifth
// edition), as libxml2 checks them: every byte from 0x80 up passes the byte table, so a
// name holding one is checked here. A sequence that is not UTF-8 is left to the text check.
// Callers scanning the name's bytes anyway call it only when one has the high bit set.
bool non_ascii_name_ok(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
    if (i == s.size()) return true;
    // A name that begins with ASCII has had its first character judged by the byte table, so the
    // stricter rule for a first character applies only when the first byte is already outside
    // ASCII.
    bool at_start = i == 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            at_start = false;
            continue;
        }
        // The lead byte gives the length of the sequence, and the mask below keeps its payload
        // bits: 0x1F for two bytes, 0x0F for three, 0x07 for four. For C3 A9 this gives 3, then (3
        // << 6) | 0x29 = 0xE9, which lies in the first letter ranges below.
        const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return true;
        char32_t c = b & (0x3F >> (len - 1));
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += len;
        const bool start = (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
                           (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
                           (c >= 0x37F && c <= 0x1FFF) || c == 0x200C || c == 0x200D ||
                           (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
                           (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
                           (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
        // These characters may continue a name but not begin it. U+0301 after a letter is
        // accepted, while the same mark as the first character of the name is refused.
        const bool other = c == 0xB7 || (c >= 0x300 && c <= 0x36F) || c == 0x203F || c == 0x2040;
        if (!(start || (!at_start && other))) return false;
        at_start = false;
    }
    return true;
}

// An empty string is no name. The bytes are ORed together during the table check, so a result
// below 0x80 proves the name is pure ASCII and the slower code point check can be left out.
bool valid_name(std::string_view s) noexcept {
    if (s.empty() || !is_name_start(s[0])) return false;
    unsigned char high = 0;
    for (char c : s) {
        if (!is_name(c)) return false;
        high |= static_cast<unsigned char>(c);
    }
    return high < 0x80 || non_ascii_name_ok(s);
}

std::string lower_ascii(std::string_view s) {
    std::string r(s);
    for (char& c : r) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return r;
}

// Parses the number of a character reference ("#65", "#x41"); 0 on failure.
std::uint32_t char_reference_value(std::string_view name) noexcept {
    // A lone "#" is too short. The 'x' must be lower case as XML asks: "#X41" stays in base 10 and
    // fails at the 'X'. "#x" with no digit fails at the length test further down.
    if (name.size() < 2 || name[0] != '#') return 0;
    std::size_t i = 1;
    unsigned base = 10;
    if (name[1] == 'x') {
        base = 16;
        i = 2;
    }
    if (i >= name.size()) return 0;
    std::uint32_t v = 0;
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
            return 0;
        }
        // "#x41" gives 4, then 4 * 16 + 1 = 65. Testing the limit after each digit also keeps the
        // 32-bit value from overflowing, since the largest value that can enter a step, 0x10FFFF,
        // grows to no more than 0x10FFFFF.
        v = v * base + d;
        if (v > 0x10FFFF) return 0;
    }
    // "#0" also comes out as 0, the failure value, which suits the callers because XML has no
    // character 0.
    return v;
}

// Index in tag `s` of the '&' of its first character reference that does not name an
// XML 1.0 character, npos if none; `cp` gets the code point, or 0 when the reference
// is malformed. A tag's '&' can only stand in an attribute value.
std::size_t tag_reference_error(std::string_view s, std::size_t from, std::uint32_t& cp) noexcept {
    for (std::size_t i = s.find("&#", from); i != std::string_view::npos; i = s.find("&#", i + 2)) {
        // For "&#65;" at index 0 the semicolon is at 4, and the three bytes from index 1 give
        // "#65". If the ';' belongs to something further on, the piece holds other bytes, fails to
        // parse and is reported as malformed.
        const std::size_t semi = s.find(';', i + 2);
        cp = semi == std::string_view::npos ? 0 : char_reference_value(s.substr(i + 1, semi - i - 1));
        if (!is_xml_char(cp)) return i;
    }
    return std::string_view::npos;
}

}  // namespace

// Makes the check available outside this unit; the implementation stays in the unnamed namespace,
// where the scanners use it directly.
bool non_ascii_name_chars_ok(std::string_view s) noexcept { return non_ascii_name_ok(s); }

// ---------------------------------------------------------------------------
// Decoding

std::size_t utf8_error_at(std::string_view s) noexcept {
    const auto* const begin = reinterpret_cast<const unsigned char*>(s.data());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    while (p < e) {
        // ASCII fast path, eight bytes at a time.
        while (e - p >= 8) {
            // memcpy loads the word without asking for alignment. One set top bit among the eight
            // bytes ends the fast path, and the code below then steps byte by byte until eight
            // bytes of ASCII lie ahead again.
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            if (w & 0x8080808080808080ULL) break;
            p += 8;
        }
        if (p >= e) break;
        const unsigned c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        const Utf8Sequence seq = read_utf8_sequence(p, e);
        if (seq.size == 0) return static_cast<std::size_t>(p - begin);
        p += seq.size;
    }
    return std::string_view::npos;
}

bool valid_utf8(std::string_view s) noexcept { return utf8_error_at(s) == std::string_view::npos; }

// Appends to `out` and expects no byte-order mark handling here: a mark would be converted like
// another character. An odd byte count or an unpaired surrogate gives false, and in the second
// case the characters converted so far remain in `out`.
bool utf16_to_utf8(std::string_view in, bool big_endian, std::string& out) {
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    const std::size_t n = in.size();
    if (n % 2 != 0) return false;
    // One 2-byte unit becomes at most three UTF-8 bytes, and a 4-byte surrogate pair becomes four,
    // so one and a half times the input is enough for the whole result.
    out.reserve(out.size() + n + n / 2);
    auto unit = [&](std::size_t i) -> std::uint32_t {
        return big_endian ? (std::uint32_t{p[i]} << 8) | p[i + 1]
                          : (std::uint32_t{p[i + 1]} << 8) | p[i];
    };
    for (std::size_t i = 0; i < n; i += 2) {
        std::uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 4 > n) return false;
            const std::uint32_t lo = unit(i + 2);
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step of
            // 2 below skips the low half, which would otherwise be refused as a lone surrogate on
            // the next round.
            u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
        }
        append_utf8(out, u);
    }
    return true;
}

namespace {

// The tokenizer scans the file's own bytes for markup, so only encodings in
// which every ASCII byte stands for itself, whatever precedes it, can be read:
// each byte 0x01-0x7F must decode alone, from the initial state, to the same
// byte. 0x5C and 0x7E are exempt (yen sign and overline in Shift_JIS); they
// play no part in markup. This refuses ISO-2022 (ESC, SO, SI), UTF-7 ('+'),
// UTF-32 and EBCDIC.
bool ascii_compatible(iconv_t cd) {
    for (unsigned b = 0x01; b < 0x80; ++b) {
        if (b == 0x5C || b == 0x7E) continue;
        // Calling iconv with null input returns the converter to its initial state, so that one
        // tested byte cannot influence the next.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char in = static_cast<char>(b);
        char out[16];
        char* src = &in;
        std::size_t left = 1;
        char* dst = out;
        std::size_t room = sizeof out;
        if (iconv(cd, &src, &left, &dst, &room) == static_cast<std::size_t>(-1)) return false;
        // Null input with an output buffer makes the converter write out what it still holds back.
        // Without this, a byte whose result is delayed would look as if it had produced nothing. A
        // '+' in UTF-7 opens a shift and yields no character of its own, so the length test that
        // follows refuses it.
        if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<std::size_t>(-1)) return false;
        if (dst - out != 1 || out[0] != in) return false;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return true;
}

}  // namespace

Decoder::~Decoder() {
    // A null cd_ means that no converter is open. iconv_open reports failure with -1 and not with
    // null, and select() does not store that value.
    if (cd_ != nullptr) iconv_close(static_cast<iconv_t>(cd_));
}

// The name is matched without regard to ASCII case. A converter from an earlier call is closed
// first, so the object owns at most one. False means the encoding is unknown to iconv or
// unsuitable for a byte-wise markup scan.
bool Decoder::select(std::string_view encoding) {
    const std::string name = lower_ascii(encoding);
    if (cd_ != nullptr) {
        iconv_close(static_cast<iconv_t>(cd_));
        cd_ = nullptr;
    }
    if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" ||
        name.starts_with("utf-16") || name == "utf16" || name == "ucs-2" || name == "iso-10646-ucs-2") {
        // A UTF-16 name on a file that is read as 8-bit bytes means the bytes are UTF-8.
        kind_ = Kind::Utf8;
        return true;
    }
    // Latin-1 gets its own branch because each of its bytes is its code point, so decoding needs
    // no converter and the end of the text is also the end of a character.
    if (name == "iso-8859-1" || name == "iso8859-1" || name == "iso_8859-1" || name == "latin1" ||
        name == "latin-1" || name == "l1") {
        kind_ = Kind::Latin1;
        return true;
    }
    // The arguments are target first, then source. A descriptor that fails the ASCII test has to
    // be closed here, because it has not been handed to cd_ yet and the destructor would not see
    // it.
    const iconv_t cd = iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    if (!ascii_compatible(cd)) {
        iconv_close(cd);
        return false;
    }
    cd_ = cd;
    kind_ = Kind::Iconv;
    return true;
}

// Appends the decoded text to `out`. Each call starts in the converter's initial state, so `in`
// must begin and end at character boundaries; whole_characters() finds such an end. Though the
// method is const, it changes the state of the shared iconv descriptor, so one Decoder must not be
// used by two threads at once.
bool Decoder::decode_append(std::string_view in, std::string& out, std::string& error) const {
    switch (kind_) {
        case Kind::Utf8:
            // The whole input is checked before the append, so `out` is unchanged when this branch
            // fails.
            if (!valid_utf8(in)) {
                error = "invalid UTF-8 byte sequence";
                return false;
            }
            out.append(in);
            return true;
        case Kind::Latin1:
            out.reserve(out.size() + in.size() * 2);
            for (const char ch : in) {
                const auto c = static_cast<unsigned char>(ch);
                if (c < 0x80) {
                    out.push_back(ch);
                } else {
                    // Code points 0x80 to 0xFF take two bytes in UTF-8: 0xE9 becomes 0xC0 | 3 =
                    // 0xC3 and 0x80 | 0x29 = 0xA9. This is also why twice the input size is
                    // reserved.
                    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                }
            }
            return true;
        case Kind::Iconv: {
            const auto cd = static_cast<iconv_t>(cd_);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            char* src = const_cast<char*>(in.data());
            std::size_t left = in.size();
            char chunk[4096];
            while (left > 0) {
                char* dst = chunk;
                std::size_t room = sizeof chunk;
                const std::size_t r = iconv(cd, &src, &left, &dst, &room);
                out.append(chunk, static_cast<std::size_t>(dst - chunk));
                // E2BIG says that `chunk` is full, not that the input is bad: the output so far
                // has been appended, src and left have advanced, and the loop goes on. Other
                // errors, including a character cut off at the end, are final, and the text
                // converted before them stays in `out`.
                if (r == static_cast<std::size_t>(-1) && errno != E2BIG) {
                    error = "invalid byte sequence for the declared encoding";
                    return false;
                }
            }
            // Writes out a character the converter may still hold back after the last input byte;
            // without it the end of the text could be lost.
            char* dst = chunk;
            std::size_t room = sizeof chunk;
            iconv(cd, nullptr, nullptr, &dst, &room);
            out.append(chunk, static_cast<std::size_t>(dst - chunk));
            return true;
        }
    }
    return false;
}

// Returns how many bytes of `in` can be decoded without cutting a character in two. Malformed
// input is not reported here: the length then includes it, so that decode_append meets it and
// gives the error. The result can be 0 when `in` holds just the beginning of one character.
std::size_t Decoder::whole_characters(std::string_view in) const {
    const std::size_t n = in.size();
    switch (kind_) {
        case Kind::Latin1:
            return n;
        case Kind::Utf8: {
            auto continuation = [&](std::size_t i) {
                return (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80;
            };
            // Steps back over at most three continuation bytes to the last lead byte. For an end
            // of E2 82, back is 1 and the lead asks for 3 bytes, so 1 + 1 < 3 and both bytes are
            // left off. With E2 82 AC, back is 2, 3 >= 3 holds and the full length is returned.
            std::size_t back = 0;
            while (back < 3 && back < n && continuation(n - 1 - back)) ++back;
            // Covers empty input and input made of continuation bytes alone; there is no lead byte
            // to look at, and the index below would fall before the start.
            if (back == n) return n;
            const unsigned lead = static_cast<unsigned char>(in[n - 1 - back]);
            const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            return back + 1 >= need ? n : n - 1 - back;
        }
        case Kind::Iconv: {
            // Only iconv knows where the characters of a multi-byte encoding end.
            const auto cd = static_cast<iconv_t>(cd_);
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            // The conversion is run for its position alone and the output is thrown away. EINVAL
            // means the input ended inside a character, whose bytes are the `left` ones not
            // consumed. Another error means bad bytes, and the full length passes them on to the
            // decode step.
            char* src = const_cast<char*>(in.data());
            std::size_t left = n;
            char chunk[4096];
            while (left > 0) {
                char* dst = chunk;
                std::size_t room = sizeof chunk;
                if (iconv(cd, &src, &left, &dst, &room) != static_cast<std::size_t>(-1)) continue;
                if (errno == E2BIG) continue;
                return errno == EINVAL ? n - left : n;
            }
            return n;
        }
    }
    return n;
}

// ---------------------------------------------------------------------------
// Attributes

AttributeWalker::AttributeWalker(std::string_view tag) noexcept : s_(tag) {
    while (pos_ < s_.size() && is_name(s_[pos_])) ++pos_;
}

// Returns 1 with an attribute, 0 at the end of the tag and -1 on an error, which then stays set
// for later calls. pos_ starts after the element name and moves on past each closing quote. Name
// and value are views into the tag, the value still undecoded and with its references in place.
int AttributeWalker::next(RawAttribute& out) noexcept {
    if (error_ != nullptr) return -1;
    const char* const d = s_.data();
    const std::size_t n = s_.size();
    std::size_t pos = pos_;
    const std::size_t before_space = pos;
    while (pos < n && is_space(d[pos])) ++pos;
    if (pos >= n) {
        pos_ = pos;
        return 0;
    }
    // Reached when something follows directly after the element name or a closing quote, as in
    // a="1"b="2". Trailing whitespace before the end of the tag has already returned 0 above.
    if (pos == before_space) {
        error_ = "attributes must be separated by whitespace";
        return -1;
    }
    const std::size_t name_start = pos;
    unsigned char high = 0;
    while (pos < n && is_name(d[pos])) high |= static_cast<unsigned char>(d[pos++]);
    // Every byte of the run is a name byte; only its first needs to start a name.
    const std::string_view name(d + name_start, pos - name_start);
    if (pos == name_start || !is_name_start(d[name_start]) ||
        (high >= 0x80 && !non_ascii_name_ok(name))) {
        error_ = "invalid attribute name";
        return -1;
    }
    while (pos < n && is_space(d[pos])) ++pos;
    if (pos >= n || d[pos] != '=') {
        error_ = "attribute without a value";
        return -1;
    }
    ++pos;
    while (pos < n && is_space(d[pos])) ++pos;
    if (pos >= n || (d[pos] != '"' && d[pos] != '\'')) {
        error_ = "attribute value must be quoted";
        return -1;
    }
    // The value ends at the same kind of quote that opened it, so the other kind may appear
    // inside, as in a='say "x"'.
    const char q = d[pos++];
    std::size_t close = pos;
    bool has_lt = false;
    while (close < n && d[close] != q) {
        // The scan goes on to the closing quote and reports the '<' afterwards, so a value that is
        // not closed gets the error about its missing quote first.
        has_lt |= d[close] == '<';
        ++close;
    }
    if (close >= n) {
        error_ = "unterminated attribute value";
        return -1;
    }
    if (has_lt) {
        error_ = "'<' is not allowed in an attribute value";
        return -1;
    }
    out.name = name;
    out.value = std::string_view(d + pos, close - pos);
    pos_ = close + 1;
    return 1;
}

// Turns the raw value from AttributeWalker into its UTF-8 text: decoding first, then whitespace
// and references in a single pass. `out` is cleared at the start, so `raw` must not be a view into
// it, and after a failure `out` may hold part of the value.
bool attribute_value_text(std::string_view raw, const Decoder& decoder, std::string& out,
                          std::string& error) {
    out.clear();
    std::string decoded;
    std::string_view text = raw;
    if (!decoder.is_utf8()) {
        if (!decoder.decode_append(raw, decoded, error)) {
            error = "cannot decode attribute value: " + error;
            return false;
        }
        text = decoded;
    } else if (!valid_utf8(raw)) {
        error = "attribute value is not valid UTF-8";
        return false;
    }
    // The result is no longer than `text`, because a reference takes more bytes than the character
    // it stands for: "&lt;" has four and gives one.
    out.reserve(text.size());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        // Literal whitespace becomes a space, as XML's attribute value normalization asks. A tab
        // written as "&#9;" goes through the reference branch and stays a tab, which is what lets
        // a writer preserve it.
        if (c == '\t' || c == '\n') {
            out.push_back(' ');
        } else if (c == '\r') {
            out.push_back(' ');
            // A CR LF pair counts as one line end and gives one space, so "a", CR, LF, "b" becomes
            // "a b". A lone CR gives one space as well.
            if (i + 1 < n && text[i + 1] == '\n') ++i;
        } else if (c == '&') {
            const std::size_t semi = text.find(';', i + 1);
            if (semi == std::string_view::npos) {
                error = "unterminated entity reference in attribute value";
                return false;
            }
            const std::string_view name = text.substr(i + 1, semi - i - 1);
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
            } else if (!name.empty() && name[0] == '#') {
                const std::uint32_t cp = char_reference_value(name);
                // 0 stands both for a malformed number and for a reference to character 0.
                // Surrogates are refused because they have no valid UTF-8 form.
                if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF)) {
                    error = "invalid character reference &" + std::string(name) + "; in attribute value";
                    return false;
                }
                append_utf8(out, cp);
            } else {
                error = "unknown entity reference &" + std::string(name) + "; in attribute value";
                return false;
            }
            // Jumps to the ';', and the loop's own increment then steps past it. The replacement
            // text is not scanned again, so "&amp;lt;" gives the four characters "&lt;" and not
            // '<'.
            i = semi;
        } else {
            out.push_back(c);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Pull reader

PullReader::PullReader() = default;

// The reader owns the descriptor given to open(), also when open() fails, so the caller must not
// close it again.
PullReader::~PullReader() { close(); }

// Can be called more than once, since fd_ is set to -1 and a released buffer stays null. Views in
// events handed out earlier point into the freed buffer and must not be used afterwards.
void PullReader::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    buf_.reset();
    cap_ = start_ = end_ = 0;
    raw_.clear();
    raw_.shrink_to_fit();
    names_.clear();
    names_.shrink_to_fit();
    name_lens_.clear();
    name_lens_.shrink_to_fit();
}

// Reads at most `cap` bytes from whichever source is in use; success with `got` == 0 means the end
// of the input. Fewer bytes than asked for are normal, and callers loop when they need more.
bool PullReader::read_raw(char* dst, std::size_t cap, std::size_t& got, Failure& failure) {
    if (fd_ < 0) {
        got = std::min(cap, memory_.size());
        std::memcpy(dst, memory_.data(), got);
        memory_.remove_prefix(got);
        return true;
    }
    for (;;) {
        const ssize_t r = ::read(fd_, dst, cap);
        if (r >= 0) {
            got = static_cast<std::size_t>(r);
            return true;
        }
        // A read interrupted by a signal is no error and is tried again. For other errors os_errno
        // is set and the message left empty, which tells a system failure from a syntax failure,
        // where it is the other way round.
        if (errno == EINTR) continue;
        failure.os_errno = errno;
        failure.message.clear();
        return false;
    }
}

// Keeps a view and copies the bytes piece by piece as they are needed, so the caller's text must
// stay alive and unchanged while events are read. The descriptor -1 is what makes read_raw take
// its bytes from memory.
bool PullReader::open_memory(std::string_view text, Failure& failure) {
    memory_ = text;
    return open(-1, failure);
}

bool PullReader::open(int fd, Failure& failure) {
    fd_ = fd;
    // A text in memory gets a buffer of its own size (and room for the end
    // of input to be seen), not a file's read buffer.
    cap_ = fd < 0 ? std::clamp<std::size_t>(memory_.size() + 64, 64, kReadBuffer) : kReadBuffer;
    buf_.reset(new char[cap_]);
    // Read the first bytes to tell the encoding.
    while (end_ < 4) {
        std::size_t got = 0;
        if (!read_raw(buf_.get() + end_, cap_ - end_, got, failure)) return false;
        // A document shorter than four bytes is not refused here; the tests below check end_
        // before they look at a byte.
        if (got == 0) break;
        end_ += got;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.get());
    // UTF-32 first: its little-endian mark begins like the UTF-16 one.
    if (end_ >= 4 && b[0] == 0 && b[1] == 0 &&
        ((b[2] == 0xFE && b[3] == 0xFF) || (b[2] == 0 && b[3] == '<'))) {
        failure.message = "unsupported encoding \"UTF-32BE\"";
        return false;
    }
    if (end_ >= 4 && b[2] == 0 && b[3] == 0 &&
        ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == '<' && b[1] == 0))) {
        failure.message = "unsupported encoding \"UTF-32LE\"";
        return false;
    }
    std::size_t skip = 0;
    bool utf8_mark = false;
    if (end_ >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
        utf16_ = 1;
        skip = 2;
    } else if (end_ >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
        utf16_ = 2;
        // Without a mark, UTF-16 is recognised by its opening "<?": 3C 00 3F 00 is little-endian
        // and 00 3C 00 3F big-endian.
        skip = 2;
    } else if (end_ >= 4 && b[0] == '<' && b[1] == 0 && b[2] == '?' && b[3] == 0) {
        utf16_ = 1;
    } else if (end_ >= 4 && b[0] == 0 && b[1] == '<' && b[2] == 0 && b[3] == '?') {
        utf16_ = 2;
    } else if (end_ >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
        // The mark's three bytes are skipped, and the checkpoint moves with them so that reported
        // offsets still count from the first byte of the file.
        start_ = ck_pos_ = 3;
        ck_off_ = 3;
        utf8_mark = true;
    }
    if (utf16_ != 0) {
        // The bytes already read are UTF-16, so they move to raw_ and the buffer starts again
        // empty; fill() then converts them. The checkpoint pairs buffer position 0 with the file
        // offset just after the mark.
        raw_.assign(buf_.get() + skip, end_ - skip);
        end_ = 0;
        ck_off_ = skip;
        if (!fill(failure)) return false;
        return true;  // events arrive as UTF-8; the declared name is not used
    }
    // Declared encoding, when the document starts with a declaration. After a
    // byte-order mark the file is UTF-8 whatever the declaration says.
    const std::string_view head(buf_.get() + start_, end_ - start_);
    if (!utf8_mark && head.size() >= 6 && head.starts_with("<?xml") && is_space(head[5])) {
        std::size_t at = 0;
        bool found = false;
        // find_seq may call fill() and replace the buffer, so `head` must not be used after this;
        // the walker's view is built anew from buf_ and start_. If "?>" is not found, no encoding
        // is selected here and next() reports the error when it scans the declaration.
        if (!find_seq(5, "?>", at, failure, found)) return false;
        if (found) {
            // The view starts at the whitespace after "<?xml", so the walker finds no element name
            // to skip and goes straight to the first attribute.
            AttributeWalker walker(std::string_view(buf_.get() + start_ + 5, at - 5));
            RawAttribute attr;
            while (walker.next(attr) == 1) {
                if (attr.name == "encoding") {
                    if (!decoder_.select(attr.value)) {
                        failure.message =
                            "unsupported encoding \"" + std::string(attr.value) + "\"";
                        return false;
                    }
                    break;
                }
            }
        }
    }
    return true;
}

// Brings in more input and returns true when it has added bytes or set eof_; the scanners' loops
// rely on this to come to an end. The unread part moves to the front or into a larger buffer, so
// pointers and views taken before the call are no longer good, while offsets from start_ still
// are.
bool PullReader::fill(Failure& failure) {
    // More is read only for an event that is not complete yet.
    if (end_ - start_ >= kMaxEventBytes) {
        failure.os_errno = 0;
        failure.limit = true;
        failure.message = "XML event at byte " + std::to_string(before_) + " exceeds the " +
                          std::to_string(kMaxEventBytes) + "-byte limit";
        return false;
    }
    if (start_ > 0) {
        std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
        end_ -= start_;
        // The checkpoint moves by the same distance as the bytes, so it goes on marking the same
        // place in the file.
        ck_pos_ -= start_;
        start_ = 0;
    }
    // Grows by doubling, so a large event is not copied anew for each small read. For UTF-16 a few
    // spare bytes are required as well, because the loop below writes a character only when four
    // bytes are free; without them it could make no progress.
    if (end_ + (utf16_ ? 8 : 0) >= cap_) {
        const std::size_t ncap = cap_ * 2;
        std::unique_ptr<char[]> nb(new char[ncap]);
        std::memcpy(nb.get(), buf_.get(), end_);
        buf_ = std::move(nb);
        cap_ = ncap;
    }
    if (utf16_ == 0) {
        std::size_t got = 0;
        // At most one read buffer per call, so a buffer grown for one large
        // event is not refilled whole and can be shrunk afterwards.
        const std::size_t room = std::min(cap_ - end_, kReadBuffer);
        if (!read_raw(buf_.get() + end_, room, got, failure)) return false;
        if (got == 0) {
            eof_ = true;
        } else {
            end_ += got;
        }
        return true;
    }
    // UTF-16: transcode carried raw bytes into the buffer.
    const bool be = utf16_ == 2;
    for (;;) {
        if (raw_.size() < kReadBuffer / 2 && !raw_eof_) {
            const std::size_t old = raw_.size();
            raw_.resize(old + kReadBuffer);
            std::size_t got = 0;
            // The string is enlarged before the read and cut back to the bytes that arrived
            // afterwards; the unconverted bytes from the last call stay in front of them.
            if (!read_raw(raw_.data() + old, kReadBuffer, got, failure)) return false;
            raw_.resize(old + got);
            if (got == 0) raw_eof_ = true;
        }
        const auto* p = reinterpret_cast<const unsigned char*>(raw_.data());
        const std::size_t n = raw_.size();
        auto unit = [&](std::size_t i) -> std::uint32_t {
            return be ? (std::uint32_t{p[i]} << 8) | p[i + 1] : (std::uint32_t{p[i + 1]} << 8) | p[i];
        };
        char* out = buf_.get() + end_;
        // Limits the output of one call to one read buffer even when the event buffer has grown
        // much larger, as the 8-bit branch does with its read.
        char* const oe = buf_.get() + std::min(cap_, end_ + kReadBuffer);
        std::size_t i = 0;
        while (i + 2 <= n && oe - out >= 4) {
            std::uint32_t u = unit(i);
            std::size_t used = 2;
            if (u >= 0xD800 && u <= 0xDBFF) {
                // The second half of the pair has not been read yet. Both bytes stay in raw_ and
                // are joined with what the next read brings, so a pair split between two reads is
                // not taken for an error.
                if (i + 4 > n) break;
                const std::uint32_t lo = unit(i + 2);
                if (lo < 0xDC00 || lo > 0xDFFF) {
                    failure.message = "invalid UTF-16 data (unpaired surrogate)";
                    return false;
                }
                u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
                used = 4;
            } else if (u >= 0xDC00 && u <= 0xDFFF) {
                failure.message = "invalid UTF-16 data (unpaired surrogate)";
                return false;
            }
            if (u < 0x80) {
                *out++ = static_cast<char>(u);
            } else if (u < 0x800) {
                *out++ = static_cast<char>(0xC0 | (u >> 6));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else if (u < 0x10000) {
                *out++ = static_cast<char>(0xE0 | (u >> 12));
                *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            } else {
                *out++ = static_cast<char>(0xF0 | (u >> 18));
                *out++ = static_cast<char>(0x80 | ((u >> 12) & 0x3F));
                *out++ = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
                *out++ = static_cast<char>(0x80 | (u & 0x3F));
            }
            i += used;
        }
        raw_.erase(0, i);
        end_ = static_cast<std::size_t>(out - buf_.get());
        // Progress of a single character is enough to return. With no progress, raw_ holds less
        // than a full unit or pair, and the code below either reads more or, at the end of the
        // input, reports the cut-off rest.
        if (i > 0) return true;
        if (raw_eof_) {
            if (!raw_.empty()) {
                failure.message = "invalid UTF-16 data (truncated at the end of the file)";
                return false;
            }
            eof_ = true;
            return true;
        }
        // An incomplete unit or pair: read more raw bytes.
        const std::size_t old = raw_.size();
        raw_.resize(old + kReadBuffer);
        std::size_t got = 0;
        if (!read_raw(raw_.data() + old, kReadBuffer, got, failure)) return false;
        raw_.resize(old + got);
        if (got == 0) raw_eof_ = true;
    }
}

// Maps a buffer position to its byte offset in the file. Without UTF-16 the two differ by a
// constant. With UTF-16, a UTF-8 lead byte from 0xF0 up stood for four bytes in the file and
// others for two: characters of 1, 3 and 4 UTF-8 bytes add 2 + 2 + 4 = 8. The checkpoint then
// moves to `pos`, so bytes are not counted twice, and `pos` must not lie before it.
std::uint64_t PullReader::file_offset(std::size_t pos) noexcept {
    if (utf16_ == 0) return ck_off_ + (pos - ck_pos_);
    const auto* b = reinterpret_cast<const unsigned char*>(buf_.get());
    std::uint64_t off = ck_off_;
    for (std::size_t i = ck_pos_; i < pos; ++i) {
        const unsigned c = b[i];
        if ((c & 0xC0) != 0x80) off += c >= 0xF0 ? 4 : 2;
    }
    ck_pos_ = pos;
    ck_off_ = off;
    return off;
}

// Gives memory back after one large event. It replaces the buffer, so it must be called when the
// last event's views are no longer needed. Unread bytes are kept, and nothing happens if they
// would not fit a smaller buffer.
void PullReader::shrink_if_above(std::size_t limit) {
    if (cap_ <= limit) return;
    const std::size_t unread = end_ - start_;
    const std::size_t ncap = std::max(kReadBuffer, unread);
    if (ncap >= cap_) return;
    std::unique_ptr<char[]> nb(new char[ncap]);
    std::memcpy(nb.get(), buf_.get() + start_, unread);
    end_ = unread;
    ck_pos_ -= start_;
    start_ = 0;
    buf_ = std::move(nb);
    cap_ = ncap;
}

// Returns false so that scanners can report and leave in one statement. The offset is that of
// before_, normally the start of the current event and not the exact byte at fault.
bool PullReader::fail_syntax(Failure& failure, std::string message) {
    failure.os_errno = 0;
    failure.message = std::move(message);
    failure.message += " at byte ";
    failure.message += std::to_string(before_);
    return false;
}

// `at` counts from the '<' of the tag, so before_ + at is the place of the bad byte itself. A cp
// of 0 means there is no code point to show. Otherwise it is printed with at least four hex
// digits: 0x0B becomes U+000B.
bool PullReader::fail_tag_char(std::uint32_t cp, std::size_t at, Failure& failure, bool reference) {
    failure.os_errno = 0;
    if (cp == 0) {
        failure.message = reference ? "invalid character reference in an XML attribute value"
                                    : "XML tag: invalid UTF-8 byte sequence";
    } else {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%04X", static_cast<unsigned>(cp));
        failure.message =
            reference ? "XML attribute value refers to character U+" : "XML tag contains character U+";
        failure.message.append(hex).append(", which is not permitted in XML 1.0");
    }
    // In a UTF-16 file the bytes were converted: only the tag's start is known.
    failure.message += " at byte ";
    failure.message += std::to_string(before_ + (utf16_ != 0 ? 0 : at));
    return false;
}

// Searches the declarations of the open elements and of the tag being checked. The prefix "xml" is
// bound by the namespace standard and needs no declaration.
bool PullReader::prefix_declared(std::string_view prefix) const noexcept {
    if (prefix == "xml") return true;
    for (const std::string& declared : ns_declared_) {
        if (declared == prefix) return true;
    }
    return false;
}

// Whether every colon of a tag follows "xml" at the start of a name and comes before
// an ASCII name (xml:lang, xml:space): the tag then uses no prefix but the one always
// declared.
static bool only_xml_prefixes(std::string_view raw) noexcept {
    for (std::size_t c = raw.find(':'); c != std::string_view::npos; c = raw.find(':', c + 1)) {
        // In `tuv xml:lang="en"` the colon is at 7, "xml" starts at 4 and the byte at 3 is a
        // space, so the colon passes. A colon inside a value, as in most namespace declarations,
        // usually fails this test; that costs nothing but the full check.
        if (c < 3 || raw.substr(c - 3, 3) != "xml" || (c > 3 && !is_space(raw[c - 4]))) {
            return false;
        }
        // a local name that may not start so is left to the full check
        const unsigned char next = c + 1 < raw.size() ? static_cast<unsigned char>(raw[c + 1]) : 0;
        if (next >= 0x80 || next == ':' || !is_name_start(static_cast<char>(next))) return false;
    }
    return true;
}

bool PullReader::check_prefixes(std::string_view raw, std::string_view name, bool empty,
                                Failure& failure) {
    // The length of the list before this tag adds its own declarations. Cutting the list back to
    // it removes exactly those, even when an inner element declares a prefix again that an outer
    // one holds.
    const auto mark = static_cast<std::uint32_t>(ns_declared_.size());
    // Without a colon the tag neither declares nor uses a prefix.
    if (!only_xml_prefixes(raw)) {
        // The tag's own declarations hold for its name and attributes too.
        AttributeWalker declarations(raw);
        RawAttribute a;
        while (declarations.next(a) == 1) {
            // The prefix is copied, since it must outlive the tag's bytes in the buffer. This pass
            // runs before the checks because a declaration may stand after the attribute that uses
            // it.
            if (a.name.starts_with("xmlns:")) ns_declared_.emplace_back(a.name.substr(6));
        }
        auto refuse = [&](std::string_view prefix, std::string what) {
            std::string message = "undeclared namespace prefix";
            // Names in another 8-bit encoding are still raw bytes here, so they go into the
            // message only when they are valid UTF-8.
            if (valid_utf8(prefix)) message.append(" '").append(prefix).append("'");
            if (valid_utf8(what)) message.append(" on ").append(what);
            return fail_syntax(failure, std::move(message));
        };
        // A qualified name has one colon at most, with a name on each side: the part
        // after it starts as a name does.
        auto qname = [](std::string_view n) {
            const std::size_t c = n.find(':');
            if (c == std::string_view::npos) return true;
            if (c == 0 || c + 1 >= n.size() || n.find(':', c + 1) != std::string_view::npos) {
                return false;
            }
            const std::string_view local = n.substr(c + 1);
            return is_name_start(local[0]) &&
                   (static_cast<unsigned char>(local[0]) < 0x80 || non_ascii_name_ok(local));
        };
        auto bad_qname = [&](std::string_view n) {
            return fail_syntax(failure, valid_utf8(n) ? "invalid qualified name '" + std::string(n) + "'"
                                                      : std::string("invalid qualified name"));
        };
        if (!qname(name)) return bad_qname(name);
        const std::size_t colon = name.find(':');
        if (colon != std::string_view::npos) {
            const std::string_view prefix = name.substr(0, colon);
            // "xmlns" serves to declare prefixes and cannot itself be the prefix of an element.
            if (prefix == "xmlns" || !prefix_declared(prefix)) {
                return refuse(prefix, "element " + std::string(name));
            }
        }
        AttributeWalker attributes(raw);
        while (attributes.next(a) == 1) {
            if (!qname(a.name)) return bad_qname(a.name);
            const std::size_t at = a.name.find(':');
            if (at == std::string_view::npos || a.name.starts_with("xmlns:")) continue;
            const std::string_view prefix = a.name.substr(0, at);
            if (!prefix_declared(prefix)) {
                return refuse(prefix, "attribute " + std::string(a.name) + " of element " +
                                          std::string(name));
            }
        }
    }
    // An empty element has no closing tag, so its declarations end here. For a start tag the mark
    // is pushed, also when nothing was declared, so that each closing tag finds its own mark. With
    // one prefix outside and one declared on the tag, the mark is 1 and the list goes from 2 back
    // to 1 at the close.
    if (empty) {
        ns_declared_.resize(mark);
    } else {
        ns_marks_.push_back(mark);
    }
    return true;
}

// Makes `n` bytes available from start_. The return value is false for a read failure alone;
// reaching the end of the input first returns true with `ok` false, so the caller can choose its
// own message.
bool PullReader::want(std::size_t n, Failure& failure, bool& ok) {
    while (end_ - start_ < n) {
        if (eof_) {
            ok = false;
            return true;
        }
        if (!fill(failure)) return false;
    }
    ok = true;
    return true;
}

// Searches from `from` bytes after start_ and gives `at` relative to start_ too, which stays right
// when fill() moves the buffer. As in want(), false means a failed read, and a missing sequence is
// told through `found`.
bool PullReader::find_seq(std::size_t from, std::string_view seq, std::size_t& at,
                          Failure& failure, bool& found) {
    for (;;) {
        const std::string_view hay(buf_.get() + start_, end_ - start_);
        const std::size_t hit = from <= hay.size() ? hay.find(seq, from) : std::string_view::npos;
        if (hit != std::string_view::npos) {
            at = hit;
            found = true;
            return true;
        }
        if (eof_) {
            found = false;
            return true;
        }
        // Continues near the old end instead of searching everything again, but steps back by one
        // byte less than the sequence, because its beginning may already be there. For "-->" with
        // 10 bytes buffered the search goes on at 8.
        if (hay.size() >= seq.size()) from = std::max(from, hay.size() - seq.size() + 1);
        if (!fill(failure)) return false;
    }
}

// before_ and after_ bracket the event in the file, and before_ must be set first because the
// error messages use it. The end of the input gives an Eof event, and further calls give it again.
bool PullReader::next(Event& event, Failure& failure) {
    before_ = file_offset(start_);
    // A long CDATA section is being handed out in parts. This test must come before the look at
    // the first byte, because '<' and '&' are plain characters inside the section.
    if (in_cdata_) {
        event.name = {};
        if (!scan_cdata(0, event, failure)) return false;
        after_ = file_offset(start_);
        return true;
    }
    if (start_ == end_ && !eof_) {
        if (!fill(failure)) return false;
    }
    if (start_ == end_) {
        event.kind = EventKind::Eof;
        event.raw = {};
        event.name = {};
        after_ = before_;
        return true;
    }
    const char c = buf_[start_];
    bool ok;
    if (c == '<') {
        // Markup or a reference separates the text around it, so ']' characters before it cannot
        // form a "]]>" with what follows.
        text_brackets_ = 0;
        ok = scan_markup(event, failure);
    } else if (c == '&') {
        text_brackets_ = 0;
        ok = scan_reference(event, failure);
    } else {
        ok = scan_text(event, failure);
    }
    if (!ok) return false;
    after_ = file_offset(start_);
    return true;
}

bool PullReader::scan_text(Event& event, Failure& failure) {
    std::size_t scan = 0;
    for (;;) {
        const char* base = buf_.get() + start_;
        const std::size_t avail = end_ - start_;
        const char* hit = find_text_stop(base + scan, base + avail);
        const char* stop = hit < base + avail ? hit : nullptr;
        // At the end of the input the remaining bytes are the last text run. It is not empty,
        // since next() comes here with at least one unread byte that is neither '<' nor '&'.
        if (stop == nullptr && eof_) stop = base + avail;
        // A long run goes out in parts, so that text nobody keeps is never held whole.
        if (stop == nullptr && avail >= kReadBuffer) {
            stop = base + chunk_length(std::string_view(base, avail));
        }
        if (stop != nullptr) {
            const auto len = static_cast<std::size_t>(stop - base);
            if (!check_no_cdata_end(std::string_view(base, len), failure)) return false;
            event.kind = EventKind::Text;
            event.raw = std::string_view(base, len);
            event.name = {};
            start_ += len;
            return true;
        }
        // The bytes looked at hold no stop, so the search goes on after them. The value is an
        // offset from start_ and survives the move in fill(), while `base` is taken anew in each
        // round.
        scan = avail;
        if (!fill(failure)) return false;
    }
}

// Character data may not hold "]]>"; a long run goes out in parts, so the ']' ending one
// part count toward the next.
bool PullReader::check_no_cdata_end(std::string_view text, Failure& failure) {
    const std::size_t carried = text_brackets_;
    std::size_t from = 0;
    while (const void* hit = std::memchr(text.data() + from, '>', text.size() - from)) {
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        std::size_t brackets = 0;
        while (brackets < 2 && brackets < at && text[at - 1 - brackets] == ']') ++brackets;
        // Every byte of this part before the '>' is a ']', so the run may have begun in the
        // previous part. If that ended in "]]" and this one starts with '>', at and brackets are 0
        // and the sum is 2, which is refused. Counting stops at 2 because more makes no
        // difference.
        if (brackets == at) brackets = std::min<std::size_t>(2, brackets + carried);
        if (brackets == 2) {
            before_ = file_offset(start_ + at) - 2;
            return fail_syntax(failure, "XML text: the sequence ']]>' is not allowed in content");
        }
        from = at + 1;
    }
    std::size_t trailing = 0;
    while (trailing < 2 && trailing < text.size() && text[text.size() - 1 - trailing] == ']') {
        ++trailing;
    }
    // The same joining for the next part: a part that is a single ']' after one carried ']' leaves
    // 2. If another character stands before the brackets, the earlier count no longer matters.
    if (trailing == text.size()) trailing = std::min<std::size_t>(2, trailing + carried);
    text_brackets_ = static_cast<std::uint8_t>(trailing);
    return true;
}

std::size_t PullReader::chunk_length(std::string_view run) const {
    std::size_t n = decoder_.whole_characters(run);
    if (n == 0) n = run.size();  // no whole character: the decode step reports it
    // A CR at the cut stays behind for the next part, since a LF may follow it and the pair must
    // be seen together as one line end. With n == 1 it is let through, so that the part is not
    // empty and the reader moves on.
    if (n > 1 && run[n - 1] == '\r') --n;
    return n;
}

// The content of a CDATA section from `content` bytes after start_: the whole
// rest when its end is buffered, else a part of a long one (the section goes
// on at the next call).
bool PullReader::scan_cdata(std::size_t content, Event& event, Failure& failure) {
    std::size_t from = content;
    for (;;) {
        const std::string_view hay(buf_.get() + start_, end_ - start_);
        const std::size_t at = hay.find("]]>", from);
        if (at != std::string_view::npos) {
            event.kind = EventKind::CData;
            event.raw = hay.substr(content, at - content);
            // start_ moves past the section at once, but the bytes stay where they are until the
            // next fill(), so the view in event.raw remains good after the return.
            start_ += at + 3;
            in_cdata_ = false;
            return true;
        }
        // Two bytes stay behind: they may begin the "]]>" of the next read.
        if (hay.size() >= content + kReadBuffer + 2) {
            // The two held-back bytes are left out before the length is chosen, and chunk_length
            // may shorten the part further to end on a whole character.
            const std::size_t n = chunk_length(hay.substr(content, hay.size() - content - 2));
            event.kind = EventKind::CData;
            event.raw = hay.substr(content, n);
            start_ += content + n;
            in_cdata_ = true;
            return true;
        }
        if (eof_) return fail_syntax(failure, "unexpected end of input inside CDATA");
        if (hay.size() >= from + 2) from = hay.size() - 2;
        if (!fill(failure)) return false;
    }
}

// Hands out the name between '&' and ';' without resolving it, so "&#65;" gives raw "#65" and
// reading the number is left to the consumer. The length limit and the stop at whitespace, '<' or
// '&' keep a stray '&' from pulling in large amounts of text.
bool PullReader::scan_reference(Event& event, Failure& failure) {
    constexpr std::size_t kMaxReference = 1024;
    std::size_t i = 1;
    for (;;) {
        while (start_ + i < end_) {
            const char c = buf_[start_ + i];
            if (c == ';') {
                const std::string_view name(buf_.get() + start_ + 1, i - 1);
                if (name.empty()) return fail_syntax(failure, "empty entity reference");
                if (name[0] != '#' && !valid_name(name)) {
                    return fail_syntax(failure, "invalid entity reference name");
                }
                event.kind = EventKind::EntityRef;
                event.raw = name;
                event.name = {};
                start_ += i + 1;
                return true;
            }
            if (c == '<' || c == '&' || is_space(c) || i > kMaxReference) {
                return fail_syntax(failure, "unterminated entity reference");
            }
            ++i;
        }
        if (eof_) return fail_syntax(failure, "unterminated entity reference");
        if (!fill(failure)) return false;
    }
}

bool PullReader::scan_markup(Event& event, Failure& failure) {
    bool ok = false;
    if (!want(2, failure, ok)) return false;
    if (!ok) return fail_syntax(failure, "unexpected end of input after '<'");
    const char c1 = buf_[start_ + 1];
    event.name = {};

    if (c1 == '/') {
        std::size_t at = 0;
        bool found = false;
        // Looks in the buffered bytes first, which nearly always hold a whole closing tag; the
        // general search, with its reads, is for a tag cut by the end of the buffer. The
        // subtraction cannot go below zero, as want() has secured two bytes.
        const auto* gt =
            static_cast<const char*>(std::memchr(buf_.get() + start_ + 2, '>', end_ - start_ - 2));
        if (gt != nullptr) {
            at = static_cast<std::size_t>(gt - (buf_.get() + start_));
            found = true;
        } else if (!find_seq(2, ">", at, failure, found)) {
            return false;
        }
        if (!found) return fail_syntax(failure, "unexpected end of input inside a closing tag");
        std::string_view name(buf_.get() + start_ + 2, at - 2);
        while (!name.empty() && is_space(name.back())) name.remove_suffix(1);
        // The name of the element it closes was checked at its start.
        const std::string_view open =
            name_lens_.empty() ? std::string_view()
                               : std::string_view(names_.data() + names_.size() - name_lens_.back(),
                                                  name_lens_.back());
        // A name equal to that of the open element needs no check of its own, which makes the
        // usual case one comparison. Only trailing whitespace was removed, so `</ a>` does not
        // match and then fails as a name.
        const bool closes_open = !name_lens_.empty() && same_text(open, name);
        if (!closes_open && !valid_name(name)) return fail_syntax(failure, "invalid closing tag name");
        if (!name_lens_.empty()) {
            if (!closes_open) {
                return fail_syntax(failure, "mismatched closing tag </" + std::string(name) +
                                                ">, expected </" + std::string(open) + ">");
            }
            // names_ holds the open names end to end and name_lens_ their lengths: after <a><bcd>
            // they are "abcd" and 1, 3. `open` is a view into names_, so the error message above
            // has to be built before this cut.
            names_.resize(names_.size() - open.size());
            name_lens_.pop_back();
            // Marks are pushed only while namespace checking is on, so the list can be empty
            // although elements are open.
            if (!ns_marks_.empty()) {
                ns_declared_.resize(ns_marks_.back());
                ns_marks_.pop_back();
            }
        }
        event.kind = EventKind::End;
        event.raw = name;
        event.name = name;
        start_ += at + 1;
        return true;
    }

    if (c1 == '?') {
        std::size_t at = 0;
        bool found = false;
        // The search starts after "<?", so the '?' of "<?>" cannot serve as part of the ending as
        // well.
        if (!find_seq(2, "?>", at, failure, found)) return false;
        if (!found) {
            return fail_syntax(failure, "unexpected end of input inside a processing instruction");
        }
        const std::string_view content(buf_.get() + start_ + 2, at - 2);
        std::size_t t = 0;
        while (t < content.size() && !is_space(content[t])) ++t;
        const std::string_view target = content.substr(0, t);
        if (!valid_name(target)) return fail_syntax(failure, "invalid processing instruction target");
        if (target == "xml") {
            event.kind = EventKind::Decl;
            // The declaration's raw text starts with the whitespace after "xml", the form in which
            // AttributeWalker can read it directly.
            event.raw = content.substr(3);
        } else {
            event.kind = EventKind::PI;
            event.raw = content;
        }
        start_ += at + 2;
        return true;
    }

    if (c1 == '!') {
        if (!want(4, failure, ok)) return false;
        if (ok && std::string_view(buf_.get() + start_, 4) == "<!--") {
            std::size_t at = 0;
            bool found = false;
            // Starting at 4 keeps the hyphens of the opening "<!--" from being used for the
            // ending, as they would be in "<!-->".
            if (!find_seq(4, "-->", at, failure, found)) return false;
            if (!found) return fail_syntax(failure, "unexpected end of input inside a comment");
            const std::string_view body(buf_.get() + start_ + 4, at - 4);
            // XML allows no "--" inside a comment, nor a "-" before its closing "-->".
            if (body.find("--") != std::string_view::npos || body.ends_with('-')) {
                return fail_syntax(failure, "double hyphen within comment");
            }
            event.kind = EventKind::Comment;
            event.raw = body;
            start_ += at + 3;
            return true;
        }
        // Both remaining forms have a nine-byte opening, so one request serves for the two tests.
        // At the end of a short input `ok` is false, both tests fail and the common error below is
        // given.
        if (!want(9, failure, ok)) return false;
        if (ok && std::string_view(buf_.get() + start_, 9) == "<![CDATA[") {
            return scan_cdata(9, event, failure);
        }
        if (ok && std::string_view(buf_.get() + start_, 9) == "<!DOCTYPE") {
            // A '>' ends the doctype outside quotes and brackets alone. In `<!DOCTYPE a [<!ENTITY
            // b "c>">]>` the first '>' is inside quotes, the second at depth 1, and the third,
            // after the ']', ends it. The state lives outside the loop, so it survives a refill in
            // the middle.
            std::size_t i = 9;
            char q = 0;
            int depth = 0;
            for (;;) {
                while (start_ + i < end_) {
                    const char ch = buf_[start_ + i];
                    if (q != 0) {
                        if (ch == q) q = 0;
                    } else if (ch == '"' || ch == '\'') {
                        q = ch;
                    } else if (ch == '[') {
                        ++depth;
                    } else if (ch == ']') {
                        if (depth > 0) --depth;
                    } else if (ch == '>' && depth == 0) {
                        event.kind = EventKind::DocType;
                        event.raw = std::string_view(buf_.get() + start_ + 9, i - 9);
                        start_ += i + 1;
                        return true;
                    }
                    ++i;
                }
                if (eof_) return fail_syntax(failure, "unexpected end of input inside a doctype");
                if (!fill(failure)) return false;
            }
        }
        return fail_syntax(failure, "invalid markup after '<!'");
    }

    // Start or empty-element tag.
    std::size_t i = 1;
    // The open quote, or 0 outside a value. Together with i and `high` it is kept across refills,
    // so a long tag is scanned once and not from its start after each read.
    char q = 0;
    bool high = false;
    for (;;) {
        const char* b = buf_.get() + start_;
        const std::size_t avail = end_ - start_;
        while (i < avail) {
            if (q == 0) {
                i = static_cast<std::size_t>(find_tag_stop(b + i, b + avail, high) - b);
                if (i >= avail) break;
            }
            const char ch = b[i];
            if (q != 0) {
                // Inside a value '>' and '<' do not stop the scan, so a value holding '>' does not
                // end the tag. A stop at TAB, LF or CR is neither the quote nor a refused control
                // and is stepped over.
                i = static_cast<std::size_t>(find_value_stop(b + i, b + avail, q, high) - b);
                if (i >= avail) break;
                if (b[i] == q) q = 0;
                if (is_control(b[i])) return fail_tag_char(static_cast<unsigned char>(b[i]), i, failure);
                ++i;
                continue;
            }
            if (ch == '"' || ch == '\'') {
                q = ch;
            } else if (ch == '>') {
                // For `<a/>` the '>' is at 3 and the '/' before it is cut off, leaving raw as the
                // one byte "a". For `<a>` the '>' is at 2 and raw is again "a". In `<>` raw is
                // empty and the name check refuses it.
                const bool empty = b[i - 1] == '/' && i > 1;
                const std::string_view raw(b + 1, (empty ? i - 1 : i) - 1);
                std::size_t n = 0;
                while (n < raw.size() && is_name(raw[n])) ++n;
                const std::string_view name = raw.substr(0, n);
                // `high`: a byte of the tag may be outside ASCII.
                if (n == 0 || !is_name_start(name[0]) || (high && !non_ascii_name_ok(name))) {
                    return fail_syntax(failure, "invalid element name");
                }
                if (n < raw.size() && !is_space(raw[n])) {
                    return fail_syntax(failure, "invalid character in element name");
                }
                // Done only where the buffer holds UTF-8, which includes converted UTF-16. In
                // other encodings the tag's bytes are not UTF-8, and this test would refuse valid
                // documents.
                if (high && (utf16_ != 0 || decoder_.is_utf8())) {
                    std::uint32_t cp = 0;
                    const std::size_t bad = tag_char_error(raw, cp);
                    // raw begins one byte after the '<', so 1 is added to count from the start of
                    // the event as fail_tag_char expects.
                    if (bad != std::string_view::npos) return fail_tag_char(cp, bad + 1, failure);
                    // Names outside ASCII: those of the attributes are checked here.
                    AttributeWalker walker(raw);
                    RawAttribute a;
                    int r;
                    // The attributes are thrown away; the walk is made for its errors, which
                    // include names outside ASCII that XML does not allow.
                    while ((r = walker.next(a)) == 1) {
                    }
                    if (r < 0) return fail_syntax(failure, walker.error());
                }
                if (const void* amp = std::memchr(raw.data(), '&', raw.size())) {
                    std::uint32_t cp = 0;
                    const std::size_t from = static_cast<const char*>(amp) - raw.data();
                    const std::size_t bad = tag_reference_error(raw, from, cp);
                    if (bad != std::string_view::npos) return fail_tag_char(cp, bad + 1, failure, true);
                }
                if (check_ns_ && !check_prefixes(raw, name, empty, failure)) return false;
                if (!empty) {
                    // The name is copied because the buffer will have moved on by the time the
                    // closing tag is compared with it. This comes after the checks, so a refused
                    // tag leaves nothing on the stack.
                    names_.append(name);
                    name_lens_.push_back(static_cast<std::uint32_t>(name.size()));
                }
                event.kind = empty ? EventKind::Empty : EventKind::Start;
                event.raw = raw;
                event.name = name;
                start_ += i + 1;
                return true;
            } else if (ch == '<') {
                return fail_syntax(failure, "unexpected '<' inside a tag");
            } else if (is_control(ch)) {
                return fail_tag_char(static_cast<unsigned char>(ch), i, failure);
            }
            ++i;
        }
        if (eof_) return fail_syntax(failure, "unexpected end of input inside a tag");
        if (!fill(failure)) return false;
    }
}

}  // namespace movra::xml
