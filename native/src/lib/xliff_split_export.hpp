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

#include "lib/header.hpp"
#include "lib/py.hpp"

namespace movra {

struct PerLocaleExport {
    enum class Answer : std::uint8_t { Written, Declined, NotSplit };
    Answer answer = Answer::NotSplit;
    std::int64_t units = 0;
};

// Lock held. NotSplit when no locale comes up (the document is written as one
// file); Declined when the host writer's output cannot be matched (any file
// left at `target_path` is the caller's to discard).
PerLocaleExport export_xliff_per_locale(PyObject* data, const InterchangeHeader& header,
                                        const std::string& target_path,
                                        const std::string& data_type, bool grouped);

}  // namespace movra
