/*
 * Streams a PO file into TMX or XLIFF, one entry at a time. The source is opened and, if it may
 * hold obsolete entries, parsed a second time to collect them, because they travel in the header
 * that is written before the first unit. Header texts are checked before the target file is
 * opened; each entry is checked just before it is written. Reading, checking and writing errors
 * all come back as InterchangeError and end the conversion at once.
 */
#include "po/po_convert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <span>
#include <string_view>

#include "lib/xml_out.hpp"
#include "po/po_interchange.hpp"

namespace movra::po {

namespace {

std::optional<InterchangeError> check_header(const PoHeader& header,
                                             const InterchangeHeader& doc) {
    if (auto e = check_po_header_xml(header)) return e;
    if (doc.source_locale) {
        if (auto e = check_xml_text(*doc.source_locale, "PO source locale")) return e;
    }
    if (doc.target_locale) {
        if (auto e = check_xml_text(*doc.target_locale, "PO target locale")) return e;
    }
    return std::nullopt;
}

InterchangeError io(IoError e) { return InterchangeError::io_error(std::move(e)); }

// Whether "#~" appears anywhere in the file: only then is it read a second time.
Result<bool, InterchangeError> may_hold_obsolete(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InterchangeError::io_error_at(IoError::last_os_error(), path);
    char buffer[65536];
    // The last byte of the previous read, so that a "#~" split over two reads is found: one chunk
    // ends in '#' and the next begins with '~'.
    char last = '\0';
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto error = IoError::last_os_error();
            ::close(fd);
            return InterchangeError::io_error_at(std::move(error), path);
        }
        if (n == 0) break;
        const std::string_view chunk(buffer, static_cast<std::size_t>(n));
        // front() is valid because a read of zero bytes has already left the loop. A match inside
        // a message text counts too; it costs a second parse but adds nothing to the result, as
        // the parser decides which entries are obsolete.
        if ((last == '#' && chunk.front() == '~') || chunk.find("#~") != std::string_view::npos) {
            ::close(fd);
            return true;
        }
        last = chunk.back();
    }
    ::close(fd);
    return false;
}

// The obsolete entries of the file as read, an empty line between two: the
// header written before the first entry carries them.
Result<std::string, InterchangeError> read_obsolete_entries(const std::string& path,
                                                            NativePoMode mode,
                                                            const PoSource& source) {
    std::string kept;
    auto possible = may_hold_obsolete(source.read_path.empty() ? path : source.read_path);
    if (!possible) return std::move(possible).error();
    if (!*possible) return kept;
    // A copy of the caller's settings with obsolete text kept, so the stream used for the
    // conversion itself is not affected. No languages are passed, since only the obsolete text of
    // this pass is used.
    PoSource again = source;
    again.keep_obsolete = true;
    auto opened = open_po_file(path, std::nullopt, std::nullopt, mode, again);
    if (!opened) return std::move(opened).error();
    NativePoStream& stream = **opened;
    for (;;) {
        auto next = read_po_entry(stream.parser);
        if (!next) return std::move(next).error();
        if (!*next) break;
        const PoParsedEntry& entry = **next;
        if (!entry.obsolete || entry.obsolete_text.empty()) continue;
        // The two bytes of the separator are counted for the first entry too, though none is
        // written before it. The test comes before the append, so kept never grows past the limit.
        if (kept.size() + 2 + entry.obsolete_text.size() > kMaxObsoleteBytes) {
            return InterchangeError::msg(path + ":" + std::to_string(stream.parser.line_count) +
                                         ": PO obsolete entries exceed the " +
                                         std::to_string(kMaxObsoleteBytes) + "-byte limit");
        }
        if (!kept.empty()) kept.append("\n\n");
        kept += entry.obsolete_text;
    }
    close_po_stream(stream);
    return kept;
}

}  // namespace

Result<std::uint64_t, InterchangeError> convert_po_to_interchange(
    const std::string& source_path, const std::string& target_path, bool to_xliff,
    std::optional<std::string> source_language, std::optional<std::string> target_language,
    NativePoMode mode, const PoSource& source) {
    auto opened = open_po_file(source_path, std::move(source_language),
                               std::move(target_language), mode, source);
    if (!opened) return std::move(opened).error();
    NativePoStream& stream = **opened;
    auto obsolete = read_obsolete_entries(source_path, mode, source);
    if (!obsolete) return std::move(obsolete).error();
    stream.header.obsolete_entries = std::move(*obsolete);
    const InterchangeHeader doc = po_interchange_header(stream.metadata);
    // Done before the target is opened, so a header text that XML cannot hold leaves an existing
    // target file untouched.
    if (auto e = check_header(stream.header, doc)) return std::move(*e);
    // The file element's original attribute names the source as it was given, or by its
    // file name alone when that path is absolute.
    const std::string original = std::filesystem::path(source_path).is_absolute()
                                     ? std::filesystem::path(source_path).filename().string()
                                     : source_path;
    if (to_xliff) {
        if (auto e = check_xml_text(original, "XLIFF original path")) return std::move(*e);
    }

    auto fd = open_output_file(target_path);
    if (!fd) return io(std::move(fd).error());
    OutputBuffer out(*fd);
    XmlWriter xml(out);
    if (auto e = xml.declaration()) return io(std::move(*e));
    if (to_xliff) {
        if (auto e = write_po_xliff_header(xml, original, stream.header, doc)) {
            return io(std::move(*e));
        }
    } else if (auto e = write_po_tmx_header(xml, stream.header, doc)) {
        return io(std::move(*e));
    }

    std::uint64_t entry_index = 0;
    std::uint64_t total = 0;
    for (;;) {
        PoParsedEntry entry;
        // The stream may arrive with an entry that was already read from the parser. It has to be
        // used first, or it would be lost and the order would change.
        if (stream.pending_entry) {
            entry = std::move(*stream.pending_entry);
            stream.pending_entry.reset();
        } else {
            auto next = read_po_entry(stream.parser);
            if (!next) return std::move(next).error();
            if (!*next) break;
            entry = std::move(**next);
        }
        // Skips obsolete entries, which the header already carries, and the PO header, which has
        // an empty msgid and no context. An empty msgid with a msgctxt is a real entry and is
        // kept. Skipped entries do not advance entry_index.
        if (entry.obsolete || (entry.msgid.empty() && !entry.msgctxt)) continue;
        if (auto e = check_po_entry_xml(entry)) return std::move(*e);
        // A TMX translation needs a language to be labelled with. A catalogue without one can
        // still be converted as long as none of its entries is translated; the first translated
        // entry stops the conversion.
        if (!to_xliff && !doc.target_locale && po_entry_has_target(entry, stream.mode)) {
            return InterchangeError::msg(std::string(kNoTargetLanguage));
        }
        auto written = to_xliff ? write_po_xliff_unit(xml, entry, entry_index, stream.mode)
                                : write_po_tmx_unit(xml, entry, entry_index, doc, stream.mode);
        if (!written) return io(std::move(written).error());
        // The two counters differ for plurals: an entry written as three units adds 3 to total but
        // 1 to entry_index.
        total += *written;
        ++entry_index;
    }

    static constexpr std::string_view kXliffEnd[] = {"body", "file", "xliff"};
    static constexpr std::string_view kTmxEnd[] = {"body", "tmx"};
    // The arrays have three and two names, so they are viewed as spans to give both branches one
    // type. Elements are closed from the innermost outwards.
    for (std::string_view name : to_xliff ? std::span<const std::string_view>(kXliffEnd)
                                          : std::span<const std::string_view>(kTmxEnd)) {
        if (auto e = xml.end(name)) return io(std::move(*e));
    }
    if (auto e = xml.raw("\n")) return io(std::move(*e));
    // The last buffered bytes are written here, so a failure to write them is still returned as an
    // error instead of a count.
    if (auto e = out.flush()) return io(std::move(*e));
    return total;
}

}  // namespace movra::po
