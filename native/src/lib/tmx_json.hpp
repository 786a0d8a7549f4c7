// The JSON forms of the kept TMX metadata, read as the host reads them with
// json.loads: a list of [type, text] props, a list of note texts, and a tuv's
// {"attributes": {name: value}, "props": [[type, text], ...]}.
//
// Each reader answers none where the value is malformed and also where it
// might read otherwise than the host reads it (duplicate object keys, values
// other than strings, lists and objects, lone surrogates, deep nesting): the
// caller leaves such a unit to the host writer, which reads it itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/unit_record.hpp"

namespace movra::tmx_json {

std::optional<StringPairs> read_pairs(std::string_view text);
std::optional<std::vector<std::string>> read_texts(std::string_view text);

struct TuvData {
    StringPairs attributes;
    StringPairs props;
};
std::optional<TuvData> read_tuv(std::string_view text);

// A flat {name: value} object (a note's own attributes).
std::optional<StringPairs> read_attributes(std::string_view text);

// The kept header data {"attributes": {...}, "ude": [...]}: its attributes;
// none where it also holds ude elements (the host writer writes those).
std::optional<StringPairs> read_header(std::string_view text);

}  // namespace movra::tmx_json
