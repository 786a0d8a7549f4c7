// A document without a target locale whose units hold translations, written
// as the host XLIFF writer writes it: one copy of the document per locale (the
// document's target locales, then those of the units, in order), each with
// every unit narrowed to that locale's translation, in a <file> of its own (or,
// grouped, one per run of units of one resource; a run with translations goes
// with their locales only, one without any with the first locale).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/unit_record.hpp"
#include "lib/header.hpp"
#include "lib/py.hpp"

namespace movra {

struct PerLocaleExport {
    enum class Answer : std::uint8_t { Written, Declined, NotSplit };
    Answer answer = Answer::NotSplit;
    std::int64_t units = 0;
};

// The unit record of a host `Data`, or none when the host value cannot be read
// as one (a TypeError, ValueError, OverflowError or AttributeError, cleared):
// the exports decline it, and the host writer, which reads only what it writes,
// decides.
std::optional<UnitRecord> extract_unit_or_decline(PyObject* data);

// The unit as the copy for `locale` holds it: its translation for the locale
// (exactly that key) laid over it (text, status unless unknown, notes after the
// unit's own and marked as notes on the target, extensions, target codes), or,
// without one, its older target only with `keep_legacy` (the document names
// `locale` as its one target locale). A conversion that writes the file of a
// document without a target locale for its one locale narrows units so.
UnitRecord unit_for_locale(UnitRecord&& unit, const std::string& locale, bool keep_legacy);

// Lock held. NotSplit when no locale comes up (the document is written as one
// file); Declined when the host writer's output cannot be matched (any file
// left at `target_path` is the caller's to discard).
PerLocaleExport export_xliff_per_locale(PyObject* data, const InterchangeHeader& header,
                                        const std::string& target_path,
                                        const std::string& data_type, bool grouped);

}  // namespace movra
