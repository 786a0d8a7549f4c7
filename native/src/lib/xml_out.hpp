// Output layer of the TMX and XLIFF writers: a 64 KiB buffered file, an XML
// event writer without indentation, the escapes and the small element writers
// shared by both kinds.
//
// Escapes: < > & ' " always become &lt; &gt; &amp; &apos; &quot;. A carriage
// return becomes &#13; (a parser would read a raw one as a line feed), and in
// attribute values TAB, LF and CR become &#9; &#10; &#13; (a parser would read
// them as spaces). Everything else is copied as it is.
//
//   auto fd = open_output_file(path);                 // Result<int, IoError>
//   OutputBuffer out(*fd);                            // owns and closes the fd
//   XmlWriter xml(out);
//   if (auto e = xml.declaration()) ...               // std::optional<IoError>
//   xml.start("tuv", {{"xml:lang", "en"}});
//   write_tuv(xml, "en", "Hello");                    // <tuv xml:lang="en"><seg>Hello</seg></tuv>
//
// Nothing here checks characters against XML 1.0: callers do that first.
// No host objects; safe without the interpreter lock.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace movra {

inline constexpr std::size_t kOutputBufferSize = 65536;

// Creates or truncates `path` for writing (mode 0666 before the umask).
Result<int, IoError> open_output_file(const std::string& path);

class OutputBuffer {
public:
    explicit OutputBuffer(int fd);
    ~OutputBuffer();  // flushes (errors ignored) and closes the file
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;

    std::optional<IoError> write(std::string_view bytes);
    std::optional<IoError> flush();

private:
    std::optional<IoError> write_all(const char* p, std::size_t n);

    int fd_;
    std::unique_ptr<char[]> data_;
    std::size_t used_ = 0;
};

using XmlAttribute = std::pair<std::string_view, std::string_view>;


class XmlWriter {
public:
    explicit XmlWriter(OutputBuffer& out) noexcept : out_(out) {}

    std::optional<IoError> declaration();
    std::optional<IoError> start(std::string_view name,
                                 std::initializer_list<XmlAttribute> attributes = {});
    // Attributes from a range of XmlAttribute.
    template <class Range>
    std::optional<IoError> start_range(std::string_view name, const Range& attributes) {
        return open_tag(name, attributes, ">");
    }
    std::optional<IoError> end(std::string_view name);
    std::optional<IoError> empty(std::string_view name,
                                 std::initializer_list<XmlAttribute> attributes = {});
    std::optional<IoError> text(std::string_view text);
    std::optional<IoError> raw(std::string_view bytes) { return out_.write(bytes); }

    OutputBuffer& buffer() noexcept { return out_; }

private:
    template <class Range>
    std::optional<IoError> open_tag(std::string_view name, const Range& attributes,
                                    std::string_view close) {
        if (auto e = out_.write("<")) return e;
        if (auto e = out_.write(name)) return e;
        for (const auto& [key, value] : attributes) {
            if (auto e = out_.write(" ")) return e;
            if (auto e = out_.write(key)) return e;
            if (auto e = out_.write("=\"")) return e;
            if (auto e = escaped(value, true)) return e;
            if (auto e = out_.write("\"")) return e;
        }
        return out_.write(close);
    }

    std::optional<IoError> escaped(std::string_view text, bool attribute);

    OutputBuffer& out_;
};

// Element writers: start tag, the text only when not empty, end tag.
std::optional<IoError> write_text_element(XmlWriter& xml, std::string_view name,
                                          std::string_view text);
std::optional<IoError> write_prop(XmlWriter& xml, std::string_view type, std::string_view text);
std::optional<IoError> write_prop_group_item(XmlWriter& xml, std::string_view type,
                                             std::string_view text);
std::optional<IoError> write_note_from(XmlWriter& xml, std::string_view from,
                                       std::string_view text);
std::optional<IoError> write_context(XmlWriter& xml, std::string_view type,
                                     std::string_view text);
std::optional<IoError> write_tuv(XmlWriter& xml, std::string_view locale, std::string_view text);
std::optional<IoError> write_segment_element(XmlWriter& xml, std::string_view name,
                                             std::string_view text,
                                             std::optional<std::string_view> state);

}  // namespace movra
