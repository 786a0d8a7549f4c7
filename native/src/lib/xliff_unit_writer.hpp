// The parts of the XLIFF 1.2 writer of whole units (xliff_unit_writer.cpp,
// xliff_codes.cpp): a unit is rendered into a string first, so that a unit the
// writer declines leaves nothing written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unit_record.hpp"
#include "lib/errors.hpp"

namespace movra {

// An XML text being built as the host's XML writer writes it: text escapes
// & < > and CR; attribute values also " TAB LF. `ok` turns false at the first
// string that XML 1.0 cannot hold or name that is not plain.
class XmlText {
public:
    std::string out;
    bool ok = true;

    void raw(std::string_view bytes) { out += bytes; }
    void text(std::string_view text);
    void attribute(std::string_view name, std::string_view value);
    // A newline and two spaces per level, as the host writer indents.
    void indent(std::size_t level);
    void fail() noexcept { ok = false; }
};

// An XML name without prefix, in ASCII (names beyond ASCII are declined).
bool is_plain_ncname(std::string_view name) noexcept;

// The content of a source or target: its text, or its text runs and inline
// codes when the parts spell the text. False (and `out.ok` false) when the
// codes cannot be written as the host writer writes them.
void append_segment_content(XmlText& out, std::string_view text,
                            const std::vector<PartRecord>& parts, const TagMapRecord& tag_map);

// The prop text naming the TMX element each code of a side was read from: for
// each code in order, [element, tag type, id, attributes as read (its content
// too)] and its pair id when it has one, or [] for a code not read from TMX;
// none where XLIFF gives every code of the side back as read, or its codes are
// not written (the parts do not spell the text).
std::optional<std::string> tmx_code_forms(std::string_view text,
                                          const std::vector<PartRecord>& parts,
                                          const TagMapRecord& tag_map);

// What the XLIFF writer keeps between units of one output (open <file>, its
// target language, the groups open around the last unit).
//
// Two layouts: whole units are laid out and indented as the host writer writes
// them; plain records (and a document the record writer opens) on one line.
struct XliffFileState {
    std::string source_locale;                 // the document's, "und" when none
    std::optional<std::string> target_locale;  // the document's
    std::string data_type = "plaintext";       // of a file opened before any unit
    std::string fingerprint;  // of the source document, as a TMX header names it
    // A TMX document's header data, for the header's "movra-tmx" prop-group.
    std::vector<std::pair<std::string, std::string>> tmx_header;
    bool started = false;                      // the document start is written
    bool host_layout = false;  // of the document start; asked for before any unit
    bool file_open = false;
    bool any_file = false;  // a <file> was written (the end adds an empty one otherwise)
    std::optional<std::string> file_target_locale;  // of the open file
    std::string run_resource;
    std::optional<std::string> run_index;
    struct OpenGroup {
        std::string key;  // its stored value as sorted JSON text
        // The prefixes it declares for attributes of other namespaces ("ns0", ...).
        std::vector<std::pair<std::string, std::string>> namespaces;
    };
    std::vector<OpenGroup> open_groups;  // outermost first
};

class InterchangeWriter;
struct InterchangeHeader;
class StringMap;

// Whether a document's extensions are those of a TMX file (read from one, or
// from XLIFF written from one): its TMX data is written in "movra-tmx" prop-groups.
bool is_tmx_document(const StringMap& extensions);

// Ends the open <file>, if any: the next unit starts a file of its own.
std::optional<InterchangeError> close_xliff_file(InterchangeWriter& writer);
// An empty <file> of the header's languages, as the host writer writes a
// document without units.
std::optional<InterchangeError> write_empty_xliff_file(InterchangeWriter& writer,
                                                       const InterchangeHeader& header);

}  // namespace movra
