// movra._movra_native.convert_interchange: a TMX or XLIFF file converted into
// the other (or copied), or a PO file into either, without building host
// objects. The file work runs with the interpreter lock released; None means
// not handled.
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "common/debug_quote.hpp"
#include "lib/entry_points.hpp"
#include "lib/export_record.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/interchange_options.hpp"
#include "lib/interchange_writer.hpp"
#include "lib/unit_projector.hpp"
#include "lib/unit_source.hpp"
#include "lib/xml_text.hpp"
#include "po/po_convert.hpp"
#include "po/po_host.hpp"

namespace movra::entry {
namespace {

// The host's streamed read asks for batches of this size: the units' decoding
// context moves on between batches as it does there.
constexpr std::size_t kConvertBatch = 256;

struct ReadProjection {
    bool runtime = true;
    bool inline_codes = true;
    std::optional<std::vector<std::string>> syntaxes;
};

struct Request {
    std::string source_path;
    std::string target_path;
    InterchangeFormat input;
    InterchangeFormat output;
    std::optional<std::string> source_language;
    std::optional<std::string> target_language;
    ReadMode mode;
    bool copy_if_same;
    bool keep_timestamp;
    // The projection the host's read of the source does (none: it projects nothing).
    std::optional<ReadProjection> read_projection;

    bool input_is_tmx() const noexcept { return input == InterchangeFormat::Tmx; }
};

// An XLIFF unit that the one <file original="movra"> of the writer holds as
// read: the host writers give every file read its own element.
bool in_default_file(const StringPairs& extensions) {
    const std::string* resource = find_extension(extensions, "resource");
    const std::string* index = find_extension(extensions, "resource_index");
    return (!resource || resource->empty()) && (!index || *index == "0");
}

// A count, not handled (no count, no error), or an error.
struct Outcome {
    std::optional<std::int64_t> count;
    std::optional<InterchangeError> error;
    bool same_file = false;
    // A unit the host's read would refuse: its key and the engine's text.
    std::optional<std::pair<std::string, std::string>> refused;
};

// The host's read projects each unit's placeholders (runtime ones and inline
// codes, by the engine's defaults) and refuses one past the engine's limits; a
// conversion refuses the same units, so that it never writes a file its own
// reader refuses. A side holds at most one placeholder per byte of its text and
// one per code: only units that may pass the occurrence limit are projected.
class ReadLimits {
public:
    explicit ReadLimits(const ReadProjection& p) : projector_(arguments(p), p.runtime, p.inline_codes) {}

    // False when the engine refuses the options (the host's read raises then).
    bool usable() const noexcept { return projector_.usable(); }

    std::optional<std::string> check(const UnitRecord& unit) {
        if (!may_exceed(unit)) return std::nullopt;
        UnitRecord copy = unit;
        return projector_.project(copy);
    }

    // A record as read, before any decoding: its XML holds every code of it.
    static bool may_exceed(const InterchangeUnitRecord& r) {
        if (r.xml && r.xml->size() > kLimit) return true;
        bool large = r.source.size() > kLimit || (r.target && r.target->size() > kLimit);
        for (const auto& [locale, text] : r.variants) large = large || text.size() > kLimit;
        return large;
    }

    // A plain record (one without codes).
    std::optional<std::string> check(const InterchangeUnitRecord& r) {
        if (!may_exceed(r)) return std::nullopt;
        UnitRecord unit;
        unit.source = r.source;
        unit.target = r.target;
        for (const auto& [locale, text] : r.variants) {
            TargetRecord t;
            t.text = text;
            unit.targets.emplace_back(locale, std::move(t));
        }
        unit.extensions = r.extensions;
        return projector_.project(unit);
    }

private:
    static constexpr std::size_t kLimit = placeholder::Options{}.max_occurrences;

    static placeholder::OptionArguments arguments(const ReadProjection& p) {
        placeholder::OptionArguments args;
        args.syntaxes = p.syntaxes;
        return args;
    }

    static bool may_exceed(const UnitRecord& unit) {
        const TagsRecord* tags = unit.tags ? &*unit.tags : nullptr;
        if (unit.source.size() + (tags ? tags->source_parts.size() : 0) > kLimit) return true;
        if (unit.target && unit.target->size() + (tags ? tags->target_parts.size() : 0) > kLimit) {
            return true;
        }
        for (const auto& [locale, t] : unit.targets) {
            const std::size_t parts = t.tags ? t.tags->parts.size() : 0;
            if ((t.text ? t.text->size() : 0) + parts > kLimit) return true;
        }
        return false;
    }

    UnitProjector projector_;
};

// A translation under no locale: no XLIFF file holds it, and the host road
// refuses the unit, naming it.
template <class Pairs>
bool empty_locale(const Pairs& targets) {
    for (const auto& [locale, target] : targets)
        if (locale.empty()) return true;
    return false;
}

Outcome failed(InterchangeError e) {
    return Outcome{std::nullopt, std::move(e), false, std::nullopt};
}
Outcome failed(IoError e) { return failed(InterchangeError::io_error(std::move(e))); }

// A read error: the host's road hands out the units read before it, then raises
// it. A unit it would parse itself may stop it earlier with an error of its own,
// so such a batch is left to it.
Outcome failed_read(InterchangeBatch& batch, UnitSource& units, const InterchangeHeader& live) {
    if (!units.begin_batch(live)) return Outcome{};
    for (InterchangeUnitRecord& r : batch.records) {
        SourcedUnit unit;
        if (units.take(r, unit) == UnitSource::Take::NotHandled) return Outcome{};
    }
    return failed(std::move(*batch.error));
}

struct StreamGuard {
    InterchangeStream stream;
    ~StreamGuard() {
        if (stream) close_interchange_stream(*stream);
    }
};

// Whether both paths name one existing file (writing the target would then
// truncate the source).
bool same_file(const std::string& a, const std::string& b) noexcept {
    struct stat sa, sb;
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<IoError> copy_file(const std::string& from, const std::string& to) {
    int in;
    do {
        in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    } while (in < 0 && errno == EINTR);
    if (in < 0) return IoError::last_os_error();
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    auto fd = open_output_file(to);
    if (!fd) return std::move(fd).error();
    OutputBuffer out(*fd);
    std::unique_ptr<char[]> chunk(new char[kOutputBufferSize]);
    for (;;) {
        ssize_t n = ::read(in, chunk.get(), kOutputBufferSize);
        if (n < 0) {
            if (errno == EINTR) continue;
            return IoError::last_os_error();
        }
        if (n == 0) break;
        if (auto e = out.write(std::string_view(chunk.get(), static_cast<std::size_t>(n)))) {
            return e;
        }
    }
    return out.flush();
}

bool same_language(const std::string& a, const std::string& b) {
    return normalize_language_tag(a) == normalize_language_tag(b);
}

// The whole-file copy: counts the source's units (strict read) and copies it
// when the requested languages are those of the file. No count: not taken.
Outcome try_copy(const Request& q) {
    StreamGuard guard;
    {
        auto opened = open_interchange_file(q.source_path, q.input, std::nullopt, std::nullopt,
                                            ReadMode::Full, true);
        if (!opened) return failed(std::move(opened).error());
        guard.stream = std::move(*opened);
    }
    std::int64_t count = 0;
    for (;;) {
        InterchangeBatch batch = read_interchange_batch(*guard.stream, kConvertBatch);
        if (batch.error) return failed(std::move(*batch.error));
        if (batch.records.empty()) break;
        count += static_cast<std::int64_t>(batch.records.size());
        // A unit the host's read may refuse is judged by the conversion proper.
        if (q.read_projection) {
            for (const InterchangeUnitRecord& r : batch.records) {
                if (ReadLimits::may_exceed(r)) return Outcome{};
            }
        }
        if (batch.done) break;
    }
    const InterchangeHeader& h = stream_header(*guard.stream);
    bool take = !q.source_language && !q.target_language;
    if (q.source_language && q.target_language) {
        take = h.source_locale && same_language(*h.source_locale, *q.source_language) &&
               h.target_locales.size() == 1 &&
               same_language(h.target_locales.front(), *q.target_language);
    }
    if (!take) return Outcome{};
    if (auto e = copy_file(q.source_path, q.target_path)) return failed(std::move(*e));
    return Outcome{count, std::nullopt, false, std::nullopt};
}

Outcome convert_files(const Request& q) {
    if (same_file(q.source_path, q.target_path)) {
        return Outcome{std::nullopt, std::nullopt, true, std::nullopt};
    }
    if (q.mode == ReadMode::Full && q.input == q.output && q.copy_if_same) {
        Outcome copied = try_copy(q);
        if (copied.count || copied.error) return copied;
    }

    StreamGuard guard;
    {
        auto opened = open_interchange_file(q.source_path, q.input, q.source_language,
                                            q.target_language, q.mode, false);
        if (!opened) return failed(std::move(opened).error());
        guard.stream = std::move(*opened);
    }
    InterchangeStreamState& stream = *guard.stream;
    UnitSource units(q.input, q.mode, q.source_language, q.target_language, stream_header(stream));
    const bool differ = q.input != q.output;
    const bool to_xliff = q.output == InterchangeFormat::Xliff;
    auto unhandled = [&] {
        const InterchangeHeader& h = stream_header(stream);
        return !h.source_locale || h.target_locales.size() >= 2 || (!h.target_locale && differ) ||
               stream_sources_disagree(stream);
    };
    // A TMX header without a target locale (the usual case): the units name it, so the
    // first batch is read before deciding.
    InterchangeBatch first;
    bool first_read = false;
    if (!stream_header(stream).target_locale && differ && q.input_is_tmx()) {
        first = read_interchange_batch(stream, kConvertBatch);
        if (first.error) return failed_read(first, units, stream_header(stream));
        first_read = true;
    }
    InterchangeHeader header = stream_header(stream);
    // A one-call conversion's host road streams a TMX document, which holds no
    // time stamp; a streamed document's own export keeps the header's.
    if (q.input_is_tmx() && !q.keep_timestamp) header.export_timestamp.clear();
    // Language overrides come from the caller: never write them into a file unchecked.
    if (unhandled() || !header_is_xml_safe(header) || !header_fits(header, to_xliff)) {
        return Outcome{};
    }

    std::string data_type;
    if (to_xliff) {
        data_type = "plaintext";
        if (q.input == InterchangeFormat::Xliff) {
            if (auto dt = stream_first_unit_extension(stream, "data_type")) data_type = *dt;
        }
    }
    // An XLIFF file's source fingerprint, which its first unit carries, becomes a prop of
    // the TMX header.
    if (!to_xliff && q.input == InterchangeFormat::Xliff &&
        !header.extensions.contains("tmx_header_props")) {
        if (auto fp = stream_first_unit_extension(stream, "source_fingerprint")) {
            std::string props = "[[\"x-movra-source-fingerprint\",";
            append_json_string(props, *fp);
            props += "]]";
            header.extensions["tmx_header_props"] = std::move(props);
            header.extensions["property.x_movra_source_fingerprint"] = std::move(*fp);
        }
    }

    auto fd = open_output_file(q.target_path);
    if (!fd) return failed(std::move(fd).error());
    auto writer = open_interchange_writer(std::make_unique<OutputBuffer>(*fd), to_xliff, header,
                                          data_type);
    if (!writer) return failed(std::move(writer).error());
    const bool keep_empty = q.input == InterchangeFormat::Xliff;
    // Built units hold what the host's read holds (an empty TMX segment is no
    // translation there already): written as the host writers write them.
    const UnitWriteOptions options;
    // The XLIFF writer holds one <file>: only units read from such a file fit it.
    const bool one_file = to_xliff && !q.input_is_tmx();
    std::int64_t count = 0;
    SourcedUnit built;
    std::optional<ReadLimits> limits;
    if (q.read_projection) {
        limits.emplace(*q.read_projection);
        if (!limits->usable()) return Outcome{};
    }
    auto refuse = [](std::string key, std::string cause) {
        Outcome o;
        o.refused.emplace(std::move(key), std::move(cause));
        return o;
    };
    for (;;) {
        InterchangeBatch batch;
        if (first_read) {
            batch = std::move(first);
            first_read = false;
        } else {
            batch = read_interchange_batch(stream, kConvertBatch);
            if (batch.error) return failed_read(batch, units, stream_header(stream));
        }
        if (batch.records.empty()) break;
        if (unhandled() || !units.begin_batch(stream_header(stream))) return Outcome{};
        for (InterchangeUnitRecord& r : batch.records) {
            // The translation of an XLIFF file without a target language has none:
            // the host road refuses it, naming the unit.
            if (q.input == InterchangeFormat::Xliff && r.target && r.variants.empty()) {
                return Outcome{};
            }
            switch (units.take(r, built)) {
                case UnitSource::Take::NotHandled:
                    return Outcome{};
                case UnitSource::Take::Plain:
                    if ((to_xliff && empty_locale(r.variants)) ||
                        !interchange_unit_fits(r, to_xliff, keep_empty, header) ||
                        !extensions_fit(r.extensions, to_xliff) ||
                        (one_file && !in_default_file(r.extensions))) {
                        return Outcome{};
                    }
                    if (auto failed = limits ? limits->check(r) : std::nullopt) {
                        return refuse(r.unit_id, std::move(*failed));
                    }
                    if (auto e = write_interchange_unit(*writer, r, keep_empty, header)) {
                        return failed(std::move(*e));
                    }
                    break;
                case UnitSource::Take::Built: {
                    if ((to_xliff && empty_locale(built.unit.targets)) ||
                        (one_file && !in_default_file(built.unit.extensions))) {
                        return Outcome{};
                    }
                    if (auto failed = limits ? limits->check(built.unit) : std::nullopt) {
                        return refuse(std::move(built.key), std::move(*failed));
                    }
                    auto written = write_unit_data(*writer, std::move(built.key),
                                                   std::move(built.unit), header, options);
                    if (!written) return failed(std::move(written).error());
                    if (*written == UnitWrite::Declined) return Outcome{};
                    break;
                }
            }
            ++count;
        }
        units.end_batch(stream_header(stream));
        if (batch.done) break;
    }
    if (auto e = finish_interchange_writer(std::move(*writer))) return failed(std::move(*e));
    return Outcome{count, std::nullopt, false, std::nullopt};
}

}  // namespace

PyObject* convert_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("convert_interchange", 4, "source_path", "target_path", "input_format",
                       "output_format", "source_language", "target_language", "mode",
                       "copy_if_same", "keep_timestamp", "read_runtime", "read_inline",
                       "read_syntaxes");
        auto a = sig.match(args, nargs, kwnames);
        std::string source_path = a.text(0);
        std::string target_path = a.text(1);
        const std::string input_format = a.text(2);
        const std::string output_format = a.text(3);
        std::optional<std::string> source_language = a.opt_text(4);
        std::optional<std::string> target_language = a.opt_text(5);
        const std::string mode = a.text_or(6, "full");
        const bool copy_if_same = a.bool_or(7, false);
        const bool keep_timestamp = a.bool_or(8, true);
        std::optional<ReadProjection> read_projection;
        if (a.bool_or(9, false) || a.bool_or(10, false)) {
            read_projection.emplace(
                ReadProjection{a.bool_or(9, false), a.bool_or(10, false), a.opt_text_list(11)});
        }

        if (input_format == "po") {
            if (output_format == "po") return py::none();
            const bool to_xliff = parse_format_name(output_format) == InterchangeFormat::Xliff;
            auto po_mode = po::parse_po_mode(mode);
            if (!po_mode) throw interchange_error_to_exception(std::move(po_mode).error());
            po::HostPoSource source = po::host_po_source(source_path);
            std::optional<Result<std::uint64_t, InterchangeError>> converted;
            {
                py::Unlocked nogil;
                // Opening the target truncates it: never over its own source.
                if (!same_file(source_path, target_path)) {
                    converted.emplace(po::convert_po_to_interchange(
                        source_path, target_path, to_xliff, std::move(source_language),
                        std::move(target_language), *po_mode, source.source));
                }
            }
            source.release();
            if (!converted) {
                py::raise(PyExc_ValueError, "source_path and target_path refer to the same file");
            }
            if (!*converted) throw interchange_error_to_exception(std::move(*converted).error());
            return py::new_int(static_cast<std::int64_t>(**converted));
        }
        if (output_format == "po") {
            const bool is_xliff = parse_format_name(input_format) == InterchangeFormat::Xliff;
            const ReadMode read_mode = parse_read_mode(mode);
            std::optional<Result<std::optional<std::uint64_t>, InterchangeError>> converted;
            {
                py::Unlocked nogil;
                // Opening the target truncates it: never over its own source.
                if (!same_file(source_path, target_path)) {
                    converted.emplace(po::convert_interchange_to_po(
                        source_path, target_path, is_xliff, std::move(source_language),
                        std::move(target_language), read_mode));
                }
            }
            if (!converted) {
                py::raise(PyExc_ValueError, "source_path and target_path refer to the same file");
            }
            if (!*converted) throw interchange_error_to_exception(std::move(*converted).error());
            if (!**converted) return py::none();
            return py::new_int(static_cast<std::int64_t>(***converted));
        }
        Request q{std::move(source_path),
                  std::move(target_path),
                  parse_format_name(input_format),
                  parse_format_name(output_format),
                  std::move(source_language),
                  std::move(target_language),
                  parse_read_mode(mode),
                  copy_if_same,
                  keep_timestamp,
                  std::move(read_projection)};

        Outcome outcome;
        {
            py::Unlocked nogil;
            outcome = convert_files(q);
        }
        if (outcome.same_file) {
            py::raise(PyExc_ValueError, "source_path and target_path refer to the same file");
        }
        if (outcome.error) throw interchange_error_to_exception(std::move(*outcome.error));
        if (outcome.refused) {
            raise_unit_read_error(outcome.refused->first, outcome.refused->second, q.source_path);
        }
        if (!outcome.count) return py::none();
        return py::new_int(*outcome.count);
    });
}

}  // namespace movra::entry
