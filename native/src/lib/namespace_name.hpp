// Whether a namespace name is a URI, as the Python side's XML parser judges it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace movra {

// A namespace name of a shape the XML parser surely takes as a URI (it refuses some
// others): ASCII of the URI characters, "%" before two hex digits, at most one "#", and
// either "scheme://host[:port]" then a path without ":", or "scheme:" and the rest, or a
// relative reference without ":" not starting "//".
bool plain_uri(std::string_view u) noexcept;

// Whether the XML parser takes `uri` (UTF-8) as a namespace name: a plain one is, any
// other is judged by movra.parsers.tmx.xml_utils.namespace_name_is_uri, under the
// interpreter lock, taken here when the caller runs without it. nullopt, with the reason
// in `why`, when the judge could not be asked.
std::optional<bool> namespace_name_is_uri(std::string_view uri, std::string& why);

}  // namespace movra
