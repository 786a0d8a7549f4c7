/*
 * Opens a PO or POT input and sets up the stream state that later reads of units work on.
 * open_po_file opens the descriptor, hands it to the parser, reads the first entry and either
 * takes it as the header or parks it in pending_entry. It then settles the import mode and lets
 * fill_metadata turn the header fields and the caller's locales into document metadata. These
 * steps share one NativePoStream and depend on their order, since the metadata needs both the
 * header and a resolved mode. close_po_stream releases the parser and mapping state and hands the
 * metadata out.
 */
#include "po/po_stream.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/debug_quote.hpp"
#include "lib/xml_text.hpp"
#include "po/po_interchange.hpp"
#include "po/po_text.hpp"
#include "po/po_units.hpp"

namespace movra::po {

Result<NativePoMode, InterchangeError> parse_po_mode(std::string_view text) {
    if (text == "auto") return NativePoMode::Auto;
    if (text == "gettext" || text == "msgid_as_source") return NativePoMode::Gettext;
    if (text == "source") return NativePoMode::Source;
    if (text == "target_as_source" || text == "msgid_as_id") return NativePoMode::TargetAsSource;
    return InterchangeError::msg(
        "PO mode must be 'auto', 'gettext', 'source', or 'target_as_source', got " +
        debug_quoted(text));
}

// Absent text gives default_mode, but text that is present and empty goes to parse_po_mode and is
// an error there.
Result<NativePoMode, InterchangeError> po_mode_from_extension(
    const std::optional<std::string>& text, NativePoMode default_mode) {
    if (!text) return default_mode;
    return parse_po_mode(*text);
}

std::string_view po_mode_name(NativePoMode mode) noexcept {
    switch (mode) {
        case NativePoMode::Auto: return "auto";
        case NativePoMode::Gettext: return "gettext";
        case NativePoMode::Source: return "source";
        case NativePoMode::TargetAsSource: return "target_as_source";
    }
    // Reached only by a value outside the four enumerators.
    return "gettext";
}

bool has_pot_extension(std::string_view path) noexcept {
    // Trailing separators and "." components do not count.
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        // Drops just the dot, so the separator before it falls to the inner loop on the next turn:
        // "a/b.pot/." becomes "a/b.pot/" and then "a/b.pot".
        if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
            path.remove_suffix(1);
            continue;
        }
        break;
    }
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return false;
    const std::size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension, so ".pot" gives false while
    // "x.pot" gives true.
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view ext = name.substr(dot + 1);
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(ext[0]) == 'p' && lower(ext[1]) == 'o' && lower(ext[2]) == 't';
}

// Splits at line feeds and then at the first colon of each line, so a value may hold colons
// itself: "X-Time: 10:30" gives the pair "X-Time" and "10:30". A line without a colon is dropped,
// and repeated names stay as separate pairs in file order.
StringPairs parse_header_fields(std::string_view msgstr) {
    StringPairs fields;
    std::size_t start = 0;
    while (start < msgstr.size()) {
        std::size_t lf = msgstr.find('\n', start);
        std::string_view line;
        if (lf == std::string_view::npos) {
            line = msgstr.substr(start);
            start = msgstr.size();
        } else {
            line = msgstr.substr(start, lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start = lf + 1;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        fields.emplace_back(std::string(trim(line.substr(0, colon))),
                            std::string(trim(line.substr(colon + 1))));
    }
    return fields;
}

namespace {

// The name must match in case too, and the first of repeated fields wins. The pointer leads into
// `fields`, so it holds only while that list is left unchanged.
const std::string* first_field(const StringPairs& fields, std::string_view key) noexcept {
    for (const auto& [k, v] : fields) {
        if (k == key) return &v;
    }
    return nullptr;
}

std::string join_lines(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += '\n';
        out += items[i];
    }
    return out;
}

// Expects s.mode to be resolved and s.header to be filled. A locale from the caller takes
// precedence over the header's Language field, which stands for the target in Gettext mode and for
// the source in TargetAsSource mode; Source mode does not use it.
void fill_metadata(NativePoStream& s, std::optional<std::string> source,
                   std::optional<std::string> target) {
    const std::string* language_field = first_field(s.header.fields, "Language");
    std::optional<std::string> language;
    if (language_field && !language_field->empty()) language = *language_field;

    std::optional<std::string> chosen_target;
    switch (s.mode) {
        case NativePoMode::Gettext:
            chosen_target = target ? std::move(target) : std::move(language);
            break;
        case NativePoMode::TargetAsSource:
            if (!source) source = std::move(language);
            break;
        default: break;
    }

    PoDocumentMetadata& m = s.metadata;
    if (source && !source->empty()) {
        // The subtag is taken before the locale is moved away on the next line; the target block
        // below keeps the same order.
        m.source_language = primary_language_subtag(*source);
        m.source_locale = std::move(source);
    }
    if (chosen_target) {
        std::string subtag = primary_language_subtag(*chosen_target);
        m.target_locales.push_back(*chosen_target);
        m.target_languages.push_back(subtag);
        m.target_language = std::move(subtag);
        m.target_locale = std::move(chosen_target);
    }
    if (const std::string* generator = first_field(s.header.fields, "X-Generator")) {
        m.export_origin = *generator;
    }
    if (const std::string* fp = first_field(s.header.fields, "X-Movra-Source-Fingerprint")) {
        s.source_fingerprint = *fp;
    }
    if (const std::string* ids = first_field(s.header.fields, "X-Movra-Unit-Ids")) {
        // A field with any other value leaves the ids out of msgctxt, just as a missing field
        // does.
        s.unit_ids_in_msgctxt = *ids == "msgctxt";
    }

    m.extensions.emplace_back("input_format", "po");
    m.extensions.emplace_back("po_import_mode", std::string(po_mode_name(s.mode)));
    if (!s.header.fields.empty()) {
        m.extensions.emplace_back("po_metadata_json", encode_po_metadata_json(s.header.fields));
    }
    const std::pair<const char*, const std::vector<std::string>*> lists[] = {
        {"po_header_translator_comments", &s.header.translator_comments},
        {"po_header_extracted_comments", &s.header.extracted_comments},
        {"po_header_flags", &s.header.flags},
        {"po_header_previous", &s.header.previous},
    };
    for (const auto& [key, items] : lists) {
        if (!items->empty()) m.extensions.emplace_back(key, join_lines(*items));
    }
}

}  // namespace

Result<PoStream, InterchangeError> open_po_file(std::string_view path,
                                                std::optional<std::string> source_locale,
                                                std::optional<std::string> target_locale,
                                                NativePoMode mode, const PoSource& source) {
    const std::string_view read_path = source.read_path.empty() ? path : source.read_path;
    // c_str() would end at an embedded NUL, and open would then be given a shorter path than the
    // caller named.
    if (read_path.find('\0') != std::string_view::npos) {
        return InterchangeError::io_error(
            IoError::described(IoKind::InvalidInput, "file name contained an unexpected NUL byte"));
    }
    // Errors name the caller's path, even when the bytes come from a converted copy at read_path.
    const std::string name(path);
    const std::string opened_name(read_path);
    int fd;
    do {
        // A signal can interrupt open before it finishes, which says nothing about the file, so
        // the call is repeated.
        fd = ::open(opened_name.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return InterchangeError::io_error_at(IoError::last_os_error(), name);

    PoStream s(new NativePoStream());
    struct stat st {};
    // The size is only informative: when fstat fails, or the input is a pipe or an empty file,
    // file_bytes stays 0 and reading goes on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        s->file_bytes = static_cast<std::uint64_t>(st.st_size);
    }
    // The registry can still be replaced here because no entry has been read and so no id
    // registered.
    if (source.whole_document) keep_whole_document(*s);
    s->parser.path = name;
    s->parser.input = PoInput(fd);
    s->parser.byte_chars = source.byte_chars;
    s->parser.keep_obsolete_text = source.keep_obsolete;
    {
        // A file without any line feed ends its lines with carriage returns.
        auto lf = s->parser.input.holds_line_feed();
        if (!lf) return InterchangeError::io_error_at(std::move(lf).error(), name);
        // Must be settled before the first entry is read, since the parser splits its lines by it.
        if (!*lf) s->parser.line_end = '\r';
    }

    auto first = read_po_entry(s->parser);
    if (!first) {
        s->parser.input.close();
        return std::move(first).error();
    }
    // An input without entries is no error: the header stays empty and nothing is pending.
    if (*first) {
        PoParsedEntry& entry = **first;
        // An empty msgid marks the header entry. Any other first entry has already been consumed
        // from the parser, so it is kept in pending_entry instead of being lost.
        if (entry.msgid.empty()) {
            s->header.fields = parse_header_fields(entry.msgstr);
            s->header.translator_comments = std::move(entry.translator_comments);
            s->header.extracted_comments = std::move(entry.extracted_comments);
            s->header.flags = std::move(entry.flags);
            s->header.previous = std::move(entry.previous);
        } else {
            s->pending_entry = std::move(entry);
        }
    }

    if (mode == NativePoMode::Auto) {
        // Judged by the caller's path, not read_path, so the name of a converted copy has no
        // influence on the mode.
        mode = has_pot_extension(path) ? NativePoMode::Source : NativePoMode::Gettext;
    }
    s->mode = mode;
    fill_metadata(*s, std::move(source_locale), std::move(target_locale));
    return s;
}

bool keep_whole_document(NativePoStream& s) noexcept {
    // Replacing a registry that already holds ids would forget them, and later duplicates would go
    // unnoticed.
    if (s.registry.size() != 0) return false;
    // Every unit stays in memory with its id: so does the registry, which never spills.
    constexpr std::uint64_t unbounded = ~std::uint64_t{0};
    s.registry = UnitIdRegistry(unbounded, unbounded, kPoRegistryResident);
    return true;
}

// The parser reaching its end is not enough: the parked first entry or units already queued may
// still be waiting to be handed out.
bool po_stream_exhausted(const NativePoStream& s) noexcept {
    return s.parser.at_end && !s.pending_entry && s.queued_records.empty();
}

PoDocumentMetadata close_po_stream(NativePoStream& s) noexcept {
    s.parser.input.close();
    // The metadata is moved out, so a second call does not return it again.
    PoDocumentMetadata m = std::move(s.metadata);
    s.header = PoHeader();
    s.pending_entry.reset();
    // Swapping with a temporary gives back the deque's storage too, which clear() need not do.
    std::deque<PoUnit>().swap(s.queued_records);
    s.registry = UnitIdRegistry();
    return m;
}

}  // namespace movra::po
