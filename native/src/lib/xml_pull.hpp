// Streaming XML pull tokenizer over a file.
//
// The tokenizer reports one event per call with the exact byte offsets of the
// event in the file. It never loads a DTD, never expands entities and never
// fetches anything: entity references come back as events of their own.
//
// Input handling:
//   - UTF-8 (with or without BOM; the BOM is consumed) and every other
//     ASCII-compatible encoding named by the XML declaration are tokenized over
//     the file's own bytes. Event bytes stay in the file's encoding; `Decoder`
//     turns them into UTF-8 (iconv for encodings other than UTF-8 and Latin-1).
//     Declared encodings in which ASCII bytes can stand for something else
//     (ISO-2022, UTF-7, UTF-32, EBCDIC) are refused as unsupported.
//   - A byte-order mark wins over the declaration: a file that starts with the
//     UTF-8 or a UTF-16 mark is read in that encoding whatever the declaration
//     names (as the autodetection of XML 1.0 Appendix F has it, and as libxml2
//     reads such files).
//   - UTF-16 (recognised by its BOM or by the first bytes of "<?") is
//     transcoded to UTF-8 while reading; offsets are still those of the file.
//   - UTF-32 (recognised by its BOM or by "<" in four bytes) is refused as an
//     unsupported encoding.
//
// The read buffer is 64 KiB and grows only to hold one event whole; each fill
// reads at most 64 KiB, so after a large event `shrink_if_above()` can give the
// memory back. Character data (text and CDATA sections) longer than 64 KiB
// comes as several events, each cut after a whole character and never between
// CR and LF; any other event longer than kMaxEventBytes fails. Event views stay
// valid until the next call to `next()`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace movra::xml {

enum class EventKind : std::uint8_t {
    Start,      // <name ...>          raw = name and attributes
    Empty,      // <name .../>         raw = name and attributes
    End,        // </name>             raw = name
    Text,       // character data up to the next '<' or '&'
    CData,      // <![CDATA[...]]>     raw = content
    Comment,    // <!--...-->          raw = content
    Decl,       // <?xml ...?>         raw = content after "xml"
    PI,         // <?target ...?>      raw = target and content
    DocType,    // <!DOCTYPE ...>      raw = content after "DOCTYPE"
    EntityRef,  // &name;              raw = name (with a leading '#' for character references)
    Eof,
};

struct Event {
    EventKind kind = EventKind::Eof;
    std::string_view raw;
    std::string_view name;  // element name for Start, Empty and End
};

// Failure of the tokenizer or of a decode step. `os_errno` is set for read
// failures of the file; otherwise `message` describes an XML syntax error.
struct Failure {
    int os_errno = 0;
    std::string message;
    bool limit = false;  // an event over kMaxEventBytes, not a syntax error
    bool is_io() const noexcept { return os_errno != 0; }
};

// Longest markup event (tag, comment, processing instruction, doctype) read.
inline constexpr std::size_t kMaxEventBytes = 67108864;

// Turns bytes in the document's encoding into UTF-8.
class Decoder {
public:
    enum class Kind : std::uint8_t { Utf8, Latin1, Iconv };

    Decoder() = default;
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Selects the decoder for an encoding name; false when it is not supported.
    bool select(std::string_view encoding);
    Kind kind() const noexcept { return kind_; }
    bool is_utf8() const noexcept { return kind_ == Kind::Utf8; }

    // Appends the UTF-8 form of `in` to `out`. On failure `out` may hold a
    // partial result and `error` a short description.
    bool decode_append(std::string_view in, std::string& out, std::string& error) const;

    // Length of the longest prefix of `in`, which starts at a character, that
    // ends after a whole character (all of `in` when its bytes do not decode).
    std::size_t whole_characters(std::string_view in) const;

private:
    Kind kind_ = Kind::Utf8;
    void* cd_ = nullptr;  // iconv_t
};

// True when `s` is well-formed UTF-8.
bool valid_utf8(std::string_view s) noexcept;
// Index of the first byte that does not start a well-formed UTF-8 sequence; npos if none.
std::size_t utf8_error_at(std::string_view s) noexcept;

// Decodes a whole UTF-16 byte string (as found in a file of that encoding) to UTF-8.
bool utf16_to_utf8(std::string_view in, bool big_endian, std::string& out);

// One attribute of a start tag, as raw bytes in the document's encoding.
struct RawAttribute {
    std::string_view name;
    std::string_view value;  // between the quotes, entity references as written
};

// Walks the attributes of the raw bytes of a start tag (`Event::raw`).
class AttributeWalker {
public:
    explicit AttributeWalker(std::string_view tag) noexcept;
    // Next attribute: 1 found, 0 end of tag, -1 malformed (see `error()`).
    int next(RawAttribute& out) noexcept;
    const char* error() const noexcept { return error_; }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
    const char* error_ = nullptr;
};

// Decodes, normalises (tab, CR, LF and CR LF to one space) and unescapes an
// attribute value into UTF-8. Only the five predefined entities and character
// references are known; anything else fails with a description in `error`.
bool attribute_value_text(std::string_view raw, const Decoder& decoder, std::string& out,
                          std::string& error);

// Equality of two short texts (names, language tags) without a library call.
inline bool same_text(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Local part of a qualified name: the text after the first ':'.
// Whether the characters from U+0080 up of the UTF-8 name `s` are XML 1.0 name
// characters (name-start characters where they begin it), as libxml2 checks them.
bool non_ascii_name_chars_ok(std::string_view s) noexcept;

inline std::string_view local_name(std::string_view name) noexcept {
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Whether the attribute written as `name` is the TMX/XLIFF attribute `wanted`.
// Their attributes are unqualified: a prefixed name is another vocabulary's
// (its:version is not version), except xml:lang and xml:space, which stand
// for "lang" and "space".
inline bool is_attribute(std::string_view name, std::string_view wanted) noexcept {
    if (same_text(name, wanted)) return true;
    return name.size() == wanted.size() + 4 && name.starts_with("xml:") &&
           same_text(name.substr(4), wanted) && (wanted == "lang" || wanted == "space");
}

class PullReader {
public:
    static constexpr std::size_t kReadBuffer = 65536;

    PullReader();
    ~PullReader();
    PullReader(const PullReader&) = delete;
    PullReader& operator=(const PullReader&) = delete;

    // Takes ownership of `fd`, detects the encoding and reads the declaration's
    // encoding name. False with `failure` set when the start cannot be read or
    // the declared encoding is not supported.
    bool open(int fd, Failure& failure);
    // Reads an XML text in memory instead; `text` must outlive the reader.
    bool open_memory(std::string_view text, Failure& failure);

    // Reads the next event. False with `failure` set on a syntax or read error;
    // after a failure the reader must not be used again.
    bool next(Event& event, Failure& failure);

    // From now on, refuses a start tag whose element or attribute names use a
    // namespace prefix no open element (nor the tag itself) declares.
    void check_namespaces() noexcept { check_ns_ = true; }

    // File offsets of the last event returned by `next()`.
    std::uint64_t offset_before() const noexcept { return before_; }
    std::uint64_t offset_after() const noexcept { return after_; }

    const Decoder& decoder() const noexcept { return decoder_; }
    // True when the file is UTF-16 (events are UTF-8 already; fragments read
    // back from the file need transcoding).
    bool is_utf16() const noexcept { return utf16_ != 0; }
    bool utf16_big_endian() const noexcept { return utf16_ == 2; }
    // True when bytes read back from the file are already UTF-8.
    bool file_is_utf8() const noexcept { return utf16_ == 0 && decoder_.is_utf8(); }

    // Above `limit`, replaces the buffer by one of max(64 KiB, unread bytes).
    void shrink_if_above(std::size_t limit);
    std::size_t buffer_capacity() const noexcept { return cap_; }

    void close() noexcept;

private:
    bool fill(Failure& failure);  // false on read error; sets eof_ at the end of input
    bool read_raw(char* dst, std::size_t cap, std::size_t& got, Failure& failure);
    std::uint64_t file_offset(std::size_t pos) noexcept;
    bool scan_markup(Event& event, Failure& failure);
    bool scan_text(Event& event, Failure& failure);
    bool check_no_cdata_end(std::string_view text, Failure& failure);
    bool scan_reference(Event& event, Failure& failure);
    // Ensures at least `n` bytes from start_ are buffered (false at end of input).
    bool want(std::size_t n, Failure& failure, bool& ok);
    bool find_seq(std::size_t from, std::string_view seq, std::size_t& at, Failure& failure,
                  bool& found);
    bool fail_syntax(Failure& failure, std::string message);
    // A character XML does not allow in a tag, `at` bytes into it (`cp` 0: malformed UTF-8);
    // with `reference`, a character reference of an attribute value to one (`cp` 0: a
    // malformed reference).
    bool fail_tag_char(std::uint32_t cp, std::size_t at, Failure& failure, bool reference = false);
    // Character data of a long run: the length to hand out now.
    std::size_t chunk_length(std::string_view run) const;
    bool scan_cdata(std::size_t content, Event& event, Failure& failure);
    // The namespace check of a start tag; on success its declarations stay in
    // scope until its end tag (for an empty-element tag, they are dropped).
    bool check_prefixes(std::string_view raw, std::string_view name, bool empty,
                        Failure& failure);
    bool prefix_declared(std::string_view prefix) const noexcept;

    int fd_ = -1;
    std::string_view memory_;  // the input when there is no file
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0;
    std::size_t start_ = 0;  // first unconsumed byte
    std::size_t end_ = 0;    // end of valid bytes
    bool eof_ = false;
    bool in_cdata_ = false;  // the rest of a CDATA section handed out in parts
    // The ']' (at most two) ending the text handed out last, when more text follows it.
    std::uint8_t text_brackets_ = 0;

    // Offset bookkeeping: buffer position ck_pos_ is file offset ck_off_.
    std::size_t ck_pos_ = 0;
    std::uint64_t ck_off_ = 0;
    std::uint64_t before_ = 0;
    std::uint64_t after_ = 0;

    // UTF-16 input: 0 none, 1 little endian, 2 big endian.
    int utf16_ = 0;
    std::string raw_;  // undecoded UTF-16 bytes carried between reads
    bool raw_eof_ = false;

    Decoder decoder_;

    // Open element names, for end-tag matching.
    std::string names_;
    std::vector<std::uint32_t> name_lens_;

    // Namespace prefixes declared by the open elements, and for each open
    // element the count declared before it.
    bool check_ns_ = false;
    std::vector<std::string> ns_declared_;
    std::vector<std::uint32_t> ns_marks_;
};

}  // namespace movra::xml
