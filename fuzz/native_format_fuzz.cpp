// Fuzz target for the native text format parser and canonical writer.
//
// Every input is parsed (header, then units) from memory in a chunk size taken
// from its first byte, so that line and buffer boundaries move around. An
// input that parses is written canonically, read back and compared record by
// record; writing the read-back records again must give the same bytes.
//
// With clang: build with -fsanitize=fuzzer and LLVMFuzzerTestOneInput is the
// libFuzzer entry. Without it, main() runs a small mutation loop over a seed
// corpus for a given number of seconds (see fuzz/README.md).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <unistd.h>
#include <vector>

#include <sanitizer/common_interface_defs.h>

#include "parser/parser.hpp"
#include "writer/canonical.hpp"

namespace fmt = movra::format;

namespace {

// Units keep their order in the input, each with its id, so comparing two of these vectors also
// catches units that changed places.
struct Document {
    fmt::DocumentHeader header;
    std::vector<std::pair<std::string, movra::UnitRecord>> units;
};

// The input of the mutation loop that runs now, and the name it is saved under when a
// check or a sanitizer stops the process.
const std::string* current_input = nullptr;
std::string current_name = "fuzz-failure.movra";

// Called by fail and as the sanitizer's death callback. Clearing current_input at the end makes a
// second call do nothing, so the input is written once even when the abort in fail triggers the
// callback too.
void save_current() {
    if (current_input == nullptr) return;
    std::ofstream(current_name, std::ios::binary) << *current_input;
    std::fprintf(stderr, "fuzz input saved as %s\n", current_name.c_str());
    current_input = nullptr;
}

// Outside the mutation loop's run_one call current_input is null and save_current would write
// nothing, so the data passed in is written here instead.
[[noreturn]] void fail(const char* what, const std::string& data) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    if (current_input == nullptr) std::ofstream(current_name, std::ios::binary) << data;
    save_current();
    std::abort();
}

void check_error(const movra::FormatError& e, const std::string& data) {
    if (e.is_io) fail("I/O error from a memory source", data);
    if (e.span.start.line < 1 || e.span.start.column < 1) fail("error position below 1", data);
    // An offset equal to data.size() is allowed, since an error may point just past the last byte.
    if (e.span.start.offset > data.size()) fail("error offset past the end", data);
    if (e.message.empty()) fail("empty error message", data);
}

// Parses data; answers false (after checking the error) when it is rejected.
bool parse(const std::string& data, std::size_t chunk, Document& doc) {
    // After a false return doc may already hold the header and some units, so the caller must
    // discard it.
    fmt::Parser p(std::make_unique<fmt::MemorySource>(data, chunk));
    if (!p.read_header(doc.header)) {
        check_error(p.error(), data);
        return false;
    }
    std::set<std::string> ids;
    for (;;) {
        fmt::BlockEntry entry;
        switch (p.read_unit_entry(entry)) {
            case fmt::Parser::Next::end: return true;
            case fmt::Parser::Next::error: check_error(p.error(), data); return false;
            case fmt::Parser::Next::unit: break;
        }
        // A repeated id is rejected here, after the parser accepted the entry, so there is no
        // parser error to check. The insert copies the name and must come before the move into
        // doc.units.
        if (!ids.insert(entry.name).second) return false;
        movra::UnitRecord unit;
        if (!p.parse_unit_block(unit)) {
            check_error(p.error(), data);
            return false;
        }
        doc.units.emplace_back(std::move(entry.name), std::move(unit));
    }
}

std::string write(const Document& doc, const std::string& data) {
    FILE* f = std::tmpfile();
    if (f == nullptr) fail("tmpfile", data);
    // The duplicate shares its open file and offset with f, so what the sink writes through fd can
    // be read through f. The rewind below is needed for the same reason: the writes leave that
    // offset at the end.
    const int fd = ::dup(fileno(f));
    {
        fmt::CanonicalSink s(fd);
        const auto& h = doc.header;
        // The chain stops at the first write that fails, and ok carries the result to the check
        // after the units. Absent or empty optional fields are left out, as is a format_version of
        // "0.1"; reading back must supply that same value, or the header comparison in run_one
        // fails.
        bool ok = s.write_magic_line() && s.open_block(0, "document") &&
                  s.write_string_field(1, "source_locale", h.source_locale) &&
                  (!h.target_locale || s.write_string_field(1, "target_locale", *h.target_locale)) &&
                  (h.target_locales.empty() ||
                   s.write_string_array_field("target_locales", h.target_locales)) &&
                  (h.format_version == "0.1" ||
                   s.write_string_field(1, "format_version", h.format_version)) &&
                  (h.export_origin.empty() ||
                   s.write_string_field(1, "export_origin", h.export_origin)) &&
                  (h.export_timestamp.empty() ||
                   s.write_string_field(1, "export_timestamp", h.export_timestamp)) &&
                  (!h.source_language ||
                   s.write_string_field(1, "source_language", *h.source_language)) &&
                  (!h.target_language ||
                   s.write_string_field(1, "target_language", *h.target_language)) &&
                  (h.target_languages.empty() ||
                   s.write_string_array_field("target_languages", h.target_languages)) &&
                  s.write_map_entries(1, "extension", h.extensions) && s.close_block(0);
        for (const auto& [id, unit] : doc.units) {
            movra::WriterError e;
            if (!ok) break;
            if (!fmt::check_unit_keys(unit, id, e)) fail("parsed unit has repeated keys", data);
            ok = fmt::write_unit_block(s, id, unit);
        }
        // The flush has to succeed before the file is read back, so that bytes still held by the
        // sink reach it and a late write error is noticed.
        if (!ok || !s.flush()) fail("canonical write failed", data);
    }
    std::string out;
    std::rewind(f);
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

void run_one(const std::uint8_t* bytes, std::size_t size) {
    const std::string data(reinterpret_cast<const char*>(bytes), size);
    // The chunk is 65536 bytes when the first byte is a multiple of 7, else 1 to 13. An input
    // starting with '@' (64) gives 64 % 7 = 1 and 64 % 13 = 12, so chunks of 13. An empty input
    // has no first byte to look at and uses 1.
    const std::size_t chunk = size == 0 ? 1 : 1 + (bytes[0] % 7 == 0 ? 65535 : bytes[0] % 13);
    Document doc;
    if (!parse(data, chunk, doc)) return;
    const std::string canonical = write(doc, data);
    Document again;
    // The fixed, large chunk means that a result which depended on the first pass's chunk size
    // shows up as a difference.
    if (!parse(canonical, 65536, again)) fail("canonical output does not read back", data);
    const auto& a = doc.header;
    const auto& b = again.header;
    if (a.source_locale != b.source_locale || a.target_locale != b.target_locale ||
        a.target_locales != b.target_locales || a.format_version != b.format_version ||
        a.export_origin != b.export_origin || a.export_timestamp != b.export_timestamp ||
        a.source_language != b.source_language || a.target_language != b.target_language ||
        a.target_languages != b.target_languages || a.extensions != b.extensions) {
        fail("header changed in the round trip", data);
    }
    if (doc.units != again.units) fail("units changed in the round trip", data);
    if (write(again, data) != canonical) fail("canonical form is not stable", data);
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Pieces that mutate splices in: punctuation, keywords, whole lines and edge values such as
// 9223372036854775808, one more than a signed 64-bit integer can hold.
const char* const kTokens[] = {
    "\n", "  ", " ", "{", "}", "\"", "\\", "\\u", "\\ud83d\\ude00", "=", "[", "]", ",", "#",
    "\r\n", "\t", "-", "9223372036854775808", "unit \"x\" {\n", "  source = \"s\"\n", "}\n",
    "target", "tags", "source_tag", "meta", "plural", "comment", "origin", "extension",
    "attribute", "status = draft", "type = b.open", "\xc3\xa9", "\xff", "parts", "code",
};

// Applies one to four random edits to its own copy, leaving the corpus entry unchanged. All
// choices come from rng, so a seed repeats them.
std::string mutate(std::string s, std::mt19937_64& rng) {
    const int rounds = 1 + static_cast<int>(rng() % 4);
    for (int r = 0; r < rounds; ++r) {
        // pos may equal the size, which lets the inserts append; edits that change or remove bytes
        // test pos < s.size() first.
        const std::size_t pos = s.empty() ? 0 : rng() % (s.size() + 1);
        switch (rng() % 6) {
            case 0:
                if (!s.empty() && pos < s.size()) s[pos] = static_cast<char>(s[pos] ^ (1 << (rng() % 8)));
                break;
            case 1: s.insert(pos, 1, static_cast<char>(rng() % 256)); break;
            case 2:
                if (pos < s.size()) s.erase(pos, 1 + rng() % 8);
                break;
            case 3: s.insert(pos, kTokens[rng() % std::size(kTokens)]); break;
            case 4:
                if (!s.empty()) {
                    const std::size_t from = rng() % s.size();
                    const std::size_t len = 1 + rng() % 64;
                    // substr returns a copy, cut short at the end of s, so inserting into s cannot
                    // disturb the text being inserted.
                    s.insert(pos, s.substr(from, len));
                }
                break;
            default:
                if (pos < s.size()) s[pos] = kTokens[rng() % std::size(kTokens)][0];
                break;
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    run_one(data, size);
    return 0;
}

#ifndef MOVRA_LIBFUZZER
// native_format_fuzz CORPUS_DIR [SECONDS [SEED]]: mutation loop over the corpus.
// native_format_fuzz FILE...: runs each file once.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR [SECONDS [SEED]] | FILE...\n", argv[0]);
        return 2;
    }
    const std::filesystem::path first(argv[1]);
    if (!std::filesystem::is_directory(first)) {
        for (int i = 1; i < argc; ++i) {
            const std::string d = read_file(argv[i]);
            run_one(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
            // run_one prints nothing about a rejected input, so the file is parsed again here to
            // show its error or its unit count.
            fmt::Parser p(std::make_unique<fmt::MemorySource>(d));
            fmt::DocumentHeader header;
            std::size_t units = 0;
            bool ok = p.read_header(header);
            fmt::BlockEntry entry;
            while (ok && p.read_unit_entry(entry) == fmt::Parser::Next::unit) {
                movra::UnitRecord unit;
                ok = p.parse_unit_block(unit);
                units += ok ? 1 : 0;
            }
            const auto& e = p.error();
            // An error from read_unit_entry ends the loop with ok still true, so the message is
            // what tells it from a normal end.
            if (!ok || !e.message.empty()) {
                std::printf("%s: %s at line %llu, column %llu: %s\n", argv[i],
                            movra::native_format_error_code(e.kind).c_str(),
                            static_cast<unsigned long long>(e.span.start.line),
                            static_cast<unsigned long long>(e.span.start.column), e.message.c_str());
            } else {
                std::printf("%s: %zu units\n", argv[i], units);
            }
        }
        return 0;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
    const unsigned long long seed = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1;
    // With a count, exactly that many inputs run, however long they take.
    const unsigned long long count = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 0;
    std::mt19937_64 rng(seed);
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(first)) {
        if (e.is_regular_file()) files.push_back(e.path());
    }
    // Directory order is unspecified; sorting lets the same seed pick the same files on every run.
    std::sort(files.begin(), files.end());
    std::vector<std::string> corpus;
    for (const auto& path : files) corpus.push_back(read_file(path));
    if (corpus.empty()) corpus.emplace_back("@movra 1\ndocument {\n  source_locale = \"en\"\n}\n");
    const auto stop = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint64_t runs = 0;
    // A sanitizer report can end the process without going through fail, so this callback saves
    // the running input.
    __sanitizer_set_death_callback(save_current);
    while (count != 0 ? runs < count : std::chrono::steady_clock::now() < stop) {
        // The clock is read once per batch of 256, while a count is checked before each input: a
        // count of 300 runs 256 and then 44.
        for (int k = 0; k < 256 && (count == 0 || runs < count); ++k) {
            std::string input = mutate(corpus[rng() % corpus.size()], rng);
            current_input = &input;
            current_name = "native_format-" + std::to_string(seed) + "-" + std::to_string(runs) + ".movra";
            run_one(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
            // input is moved from or destroyed below, so the pointer must not outlive this run.
            current_input = nullptr;
            ++runs;
            // Keep inputs that still parse as new seeds, so mutations stack up.
            Document doc;
            // The cheap tests come first, so only about one input in 16 is parsed again, and none
            // once the corpus holds 4096.
            if (corpus.size() < 4096 && rng() % 16 == 0 &&
                parse(input, 65536, doc)) {
                corpus.push_back(std::move(input));
            }
        }
    }
    std::printf("%llu inputs, corpus %zu, no failures\n", static_cast<unsigned long long>(runs),
                corpus.size());
    return 0;
}
#endif
