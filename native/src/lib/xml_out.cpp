/*
 * Builds XML output in layers over a file descriptor. Helpers for whole elements call XmlWriter,
 * which escapes text and hands the bytes to OutputBuffer, and that gathers them until the buffer
 * fills or is flushed. A failed step returns its IoError at once and the layers above pass it up,
 * so an element may be left half written. XmlWriter's end() does not check which element is open,
 * so callers must pair start() and end() themselves.
 */
#include "lib/xml_out.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace movra {

Result<int, IoError> open_output_file(const std::string& path) {
    // The system call would stop at the NUL and create another file.
    if (path.find('\0') != std::string::npos) {
        return IoError::described(IoKind::InvalidInput, "file name contained an unexpected NUL byte");
    }
    int fd;
    do {
        // O_TRUNC empties an existing file at once, before any new byte is written. The umask
        // narrows mode 0666, and O_CLOEXEC keeps the descriptor out of programs this process
        // executes.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return IoError::last_os_error();
    return fd;
}

// Takes ownership of the descriptor: the destructor closes it, so the caller must not.
OutputBuffer::OutputBuffer(int fd) : fd_(fd), data_(new char[kOutputBufferSize]) {}

// A destructor cannot report the result of this last flush, so a caller that needs to know it must
// call flush() beforehand.
OutputBuffer::~OutputBuffer() {
    (void)flush();
    if (fd_ >= 0) ::close(fd_);
}

// Bypasses the buffer, so the buffer must be empty beforehand or the bytes would land out of
// order. A short write is normal and the loop goes on with the rest.
std::optional<IoError> OutputBuffer::write_all(const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return IoError::last_os_error();
        }
        // Zero bytes accepted counts as an error, since retrying without progress could loop
        // forever.
        if (w == 0) return IoError::write_zero();
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return std::nullopt;
}

// Can be called again after a failure without repeating output. With 10 bytes held, if 4 are
// written and the next call fails, the other 6 move to the front, used_ becomes 6 and the error is
// returned.
std::optional<IoError> OutputBuffer::flush() {
    std::size_t done = 0;
    std::optional<IoError> err;
    while (done < used_) {
        ssize_t w = ::write(fd_, data_.get() + done, used_ - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            err = IoError::last_os_error();
            break;
        }
        if (w == 0) {
            err = IoError::write_zero();
            break;
        }
        done += static_cast<std::size_t>(w);
    }
    // What reached the file leaves the buffer, also when a later write failed.
    if (done > 0 && done < used_) std::memmove(data_.get(), data_.get() + done, used_ - done);
    used_ -= done;
    return err;
}

std::optional<IoError> OutputBuffer::write(std::string_view bytes) {
    // Subtracting cannot wrap, as used_ stays within the buffer size, whereas adding the two sizes
    // might. An exact fit is buffered without a flush.
    if (bytes.size() <= kOutputBufferSize - used_) {
        std::memcpy(data_.get() + used_, bytes.data(), bytes.size());
        used_ += bytes.size();
        return std::nullopt;
    }
    // Older bytes must go out first to keep the order. If that fails, the new bytes are not taken.
    if (auto e = flush()) return e;
    // A piece as large as the whole buffer gains nothing from a copy. Any smaller one now fits,
    // because the flush left the buffer empty.
    if (bytes.size() >= kOutputBufferSize) return write_all(bytes.data(), bytes.size());
    std::memcpy(data_.get(), bytes.data(), bytes.size());
    used_ = bytes.size();
    return std::nullopt;
}

namespace {

// An empty result means the character is written as it is. XML parsers turn a bare CR into LF, and
// tabs and newlines in attribute values into spaces, so these need character references to
// survive.
constexpr std::string_view escape_of(char c, bool attribute) noexcept {
    switch (c) {
        case '<': return "&lt;";
        case '>': return "&gt;";
        case '&': return "&amp;";
        case '\'': return "&apos;";
        case '"': return "&quot;";
        case '\r': return "&#13;";
        case '\t': return attribute ? "&#9;" : std::string_view();
        case '\n': return attribute ? "&#10;" : std::string_view();
        default: return {};
    }
}

}  // namespace

std::optional<IoError> XmlWriter::declaration() {
    return out_.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

std::optional<IoError> XmlWriter::start(std::string_view name,
                                        std::initializer_list<XmlAttribute> attributes) {
    return open_tag(name, attributes, ">");
}

std::optional<IoError> XmlWriter::empty(std::string_view name,
                                        std::initializer_list<XmlAttribute> attributes) {
    return open_tag(name, attributes, "/>");
}

std::optional<IoError> XmlWriter::end(std::string_view name) {
    if (auto e = out_.write("</")) return e;
    if (auto e = out_.write(name)) return e;
    return out_.write(">");
}

std::optional<IoError> XmlWriter::text(std::string_view text) { return escaped(text, false); }

// Copies unescaped stretches in one write; run marks where the current one starts. For "a<b&c" it
// writes "a", "&lt;", "b", "&amp;" and finally "c". Scanning bytes is sound for UTF-8, whose
// multibyte sequences contain no ASCII values.
std::optional<IoError> XmlWriter::escaped(std::string_view text, bool attribute) {
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::string_view esc = escape_of(text[i], attribute);
        if (esc.empty()) continue;
        // Two escaped characters in a row leave nothing between them to write.
        if (i > run) {
            if (auto e = out_.write(text.substr(run, i - run))) return e;
        }
        if (auto e = out_.write(esc)) return e;
        run = i + 1;
    }
    // An escape sets run to at least 1, so 0 means none was found and the text goes out whole.
    // When the last character was escaped, run equals the size and nothing is left.
    if (run == 0) return out_.write(text);
    if (run < text.size()) return out_.write(text.substr(run));
    return std::nullopt;
}

namespace {

std::optional<IoError> element(XmlWriter& xml, std::string_view name,
                               std::initializer_list<XmlAttribute> attributes,
                               std::string_view text) {
    if (auto e = xml.start(name, attributes)) return e;
    // Empty text still gives a start and an end tag, not the self-closing form.
    if (!text.empty()) {
        if (auto e = xml.text(text)) return e;
    }
    return xml.end(name);
}

}  // namespace

std::optional<IoError> write_text_element(XmlWriter& xml, std::string_view name,
                                          std::string_view text) {
    return element(xml, name, {}, text);
}

std::optional<IoError> write_prop(XmlWriter& xml, std::string_view type, std::string_view text) {
    return element(xml, "prop", {{"type", type}}, text);
}

std::optional<IoError> write_prop_group_item(XmlWriter& xml, std::string_view type,
                                             std::string_view text) {
    return element(xml, "prop", {{"prop-type", type}}, text);
}

std::optional<IoError> write_note_from(XmlWriter& xml, std::string_view from,
                                       std::string_view text) {
    return element(xml, "note", {{"from", from}}, text);
}

std::optional<IoError> write_context(XmlWriter& xml, std::string_view type,
                                     std::string_view text) {
    return element(xml, "context", {{"context-type", type}}, text);
}

std::optional<IoError> write_tuv(XmlWriter& xml, std::string_view locale, std::string_view text) {
    if (auto e = xml.start("tuv", {{"xml:lang", locale}})) return e;
    if (auto e = element(xml, "seg", {}, text)) return e;
    return xml.end("tuv");
}

std::optional<IoError> write_segment_element(XmlWriter& xml, std::string_view name,
                                             std::string_view text,
                                             std::optional<std::string_view> state) {
    // Without a state the attribute is left out altogether, not written empty.
    if (state) return element(xml, name, {{"state", *state}}, text);
    return element(xml, name, {}, text);
}

}  // namespace movra
