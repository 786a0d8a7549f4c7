// Error messages, the syntax catalogue and the placeholder options.
#include <array>
#include <initializer_list>

#include "common/debug_quote.hpp"
#include "placeholder/catalogue.hpp"
#include "placeholder/placeholder.hpp"
#include "placeholder/text.hpp"

namespace movra::placeholder {

namespace {

using text::decimal;

// A syntax code is a row's index here, so moving or inserting a row renumbers the ones after it.
// Names and aliases are compared with lower-case, hyphenated input, and flags with the word after
// "-format" is cut off, so they must be written that way. The family number indexes kFamilyNames
// and decides which syntaxes can share a slot.
const SyntaxInfo kCatalogue[kSyntaxCount] = {
    {"c-printf", {"c", "printf", "c-format"}, {"c"}, 0, true, Recognizer::Percent},
    {"objective-c-printf", {"objc", "objc-format", "objective-c"}, {"objc"}, 0, false, Recognizer::Percent},
    {"cxx-printf", {}, {}, 0, false, Recognizer::Percent},
    {"cxx-std-format", {"c++-brace", "c++-format", "cxx-format", "std-format"}, {"c++"}, 1, false, Recognizer::BraceField},
    {"python-percent", {"python-format"}, {"python"}, 0, false, Recognizer::Percent},
    {"python-brace", {"python-brace-format"}, {"python-brace"}, 1, true, Recognizer::BraceField},
    {"java-message-format", {"java-format"}, {"java"}, 2, false, Recognizer::MessageFormat},
    {"java-formatter", {"java-printf-format"}, {"java-printf"}, 0, false, Recognizer::Percent},
    {"icu-message-format-1", {"icu", "icu-message-format"}, {}, 2, false, Recognizer::MessageFormat},
    {"unicode-message-format-2", {"mf2", "message-format-2"}, {}, 3, false, Recognizer::MessageFormat2},
    {"dotnet-composite", {"dotnet", "csharp-format"}, {"csharp"}, 1, false, Recognizer::BraceField},
    {"javascript-printf", {"javascript-format"}, {"javascript"}, 0, false, Recognizer::Percent},
    {"ecmascript-template", {"javascript-template"}, {}, 10, true, Recognizer::DollarBrace},
    {"rust-format", {}, {"rust"}, 1, false, Recognizer::BraceField},
    {"go-format", {}, {"go"}, 0, false, Recognizer::Percent},
    {"ruby-format", {}, {"ruby"}, 0, false, Recognizer::Percent},
    {"php-printf", {"php-format"}, {"php"}, 0, false, Recognizer::Percent},
    {"shell-printf", {"sh-printf-format"}, {"sh-printf"}, 0, false, Recognizer::Percent},
    {"awk-printf", {"awk-format"}, {"awk"}, 0, false, Recognizer::Percent},
    {"lua-printf", {"lua-format"}, {"lua"}, 0, false, Recognizer::Percent},
    {"object-pascal", {"object-pascal-format"}, {"object-pascal"}, 5, false, Recognizer::ObjectPascal},
    {"modula2-printf", {"modula2-format", "modula-2-format"}, {"modula2", "modula-2"}, 0, false, Recognizer::Percent},
    {"d-format", {}, {"d"}, 0, false, Recognizer::Percent},
    {"ocaml-printf", {"ocaml-format"}, {"ocaml"}, 0, false, Recognizer::Percent},
    {"qt-arg", {"qt-format"}, {"qt"}, 4, true, Recognizer::Numbered},
    {"qt-plural", {"qt-plural-format"}, {"qt-plural"}, 4, false, Recognizer::Numbered},
    {"kde", {"kde-format"}, {"kde"}, 4, false, Recognizer::Numbered},
    {"kde-kuit", {"kuit", "kde-kuit-format"}, {"kde-kuit", "kuit"}, 4, false, Recognizer::Numbered},
    {"boost", {"boost-format"}, {"boost"}, 6, false, Recognizer::Boost},
    {"tcl-printf", {"tcl-format"}, {"tcl"}, 0, false, Recognizer::Percent},
    {"perl-printf", {"perl-format"}, {"perl"}, 0, false, Recognizer::Percent},
    {"perl-brace", {"perl-brace-format"}, {"perl-brace"}, 1, false, Recognizer::BraceField},
    {"scheme", {"scheme-format"}, {"scheme"}, 7, false, Recognizer::Tilde},
    {"lisp", {"lisp-format"}, {"lisp"}, 7, false, Recognizer::Tilde},
    {"elisp", {"elisp-format"}, {"elisp"}, 0, false, Recognizer::Percent},
    {"librep", {"librep-format"}, {"librep"}, 7, false, Recognizer::Tilde},
    {"smalltalk", {"smalltalk-format"}, {"smalltalk"}, 4, false, Recognizer::Numbered},
    {"fluent", {}, {}, 8, true, Recognizer::Fluent},
    {"mustache", {}, {}, 9, true, Recognizer::Mustache},
    {"handlebars", {}, {}, 9, false, Recognizer::Mustache},
    {"shell-parameter", {"shell", "sh-format"}, {"sh"}, 11, false, Recognizer::Shell},
    {"swift-interpolation", {"swift"}, {}, 12, false, Recognizer::Swift},
    {"gcc-internal", {"gcc-internal-format"}, {"gcc-internal"}, 13, false, Recognizer::Gcc},
    {"gfc-internal", {"gfc-internal-format"}, {"gfc-internal"}, 13, false, Recognizer::Gcc},
    {"ycp", {"ycp-format"}, {"ycp"}, 4, false, Recognizer::Numbered},
};

// Indexed by the family number of a catalogue row. These names are written into canonical texts
// and signatures, so renaming one changes the signature of the same input.
constexpr std::array<std::string_view, kFamilyCount> kFamilyNames = {
    "printf", "brace", "message", "message2", "qt", "object-pascal", "boost",
    "tilde", "fluent", "mustache", "ecmascript", "shell", "swift", "compiler",
};
// The order must follow the numbers of Role, which role_name uses as the index; signatures contain
// these words too.
constexpr std::array<std::string_view, 5> kRoleNames = {"value", "width", "precision", "selector",
                                                        "markup"};
// Follows the numbers of ValueType. A further type also needs a larger kTypeCount in
// canonical.cpp, where five roles leave room for at most 12 types in 64 bits.
constexpr std::array<std::string_view, 10> kValueTypeNames = {
    "any", "string", "integer", "number", "float", "character", "date", "time", "pointer", "count",
};

// trim_range narrows b and e in place; the result is a copy, which callers then change to lower
// case.
std::string trim_unicode(std::string_view s) {
    std::size_t b = 0, e = s.size();
    text::trim_range(s, b, e);
    return std::string(s.substr(b, e - b));
}

// Keeps the order of first insertion and drops repeats. A linear scan will do, as the list holds
// at most one entry for each catalogue row.
void append_unique(std::vector<std::uint8_t>& v, std::uint8_t code) {
    for (auto c : v)
        if (c == code) return;
    v.push_back(code);
}

}  // namespace

// The code must be below kSyntaxCount, as those returned by the two name parsers are.
const SyntaxInfo& syntax_info(std::uint8_t syntax) noexcept { return kCatalogue[syntax]; }

std::string_view syntax_name(std::uint8_t syntax) noexcept { return kCatalogue[syntax].name; }
std::uint8_t syntax_family(std::uint8_t syntax) noexcept { return kCatalogue[syntax].family; }
std::string_view family_name(std::uint8_t family) noexcept { return kFamilyNames[family]; }
// The enumerator's number is the index. The returned view points at a string literal and stays
// valid for the whole run.
std::string_view role_name(Role role) noexcept { return kRoleNames[static_cast<int>(role)]; }
std::string_view value_type_name(ValueType type) noexcept {
    return kValueTypeNames[static_cast<int>(type)];
}

// Turns an error into one sentence. What first, second, text and other mean depends on the kind,
// so code that throws must fill them in the order read here.
std::string placeholder_error_message(const PlaceholderError& e) {
    const std::string a = decimal(e.first), b = decimal(e.second);
    switch (e.kind) {
        case ErrorKind::InputTooLarge: return "placeholder input is " + a + " bytes; limit is " + b;
        // The second number is the limit and the first the size reached; the sentence gives them
        // in the opposite order.
        case ErrorKind::ReformOutputTooLarge:
            return "reformed placeholder output exceeds the " + b + "-byte limit at " + a + " bytes";
        // Here the first number is the limit itself, not the count that was reached.
        case ErrorKind::TooManyOccurrences: return "placeholder occurrence limit " + a + " exceeded";
        case ErrorKind::PlaceholderTooLong:
            // For this kind and the next, the first number is a byte offset. check_reformed relies
            // on that to find the placeholder to blame.
            return "placeholder at byte " + a + " exceeds the " + b + "-byte limit";
        case ErrorKind::NestingTooDeep:
            return "placeholder at byte " + a + " exceeds the nesting limit " + b;
        case ErrorKind::NoTokenNamespace:
            return "could not allocate a collision-free placeholder token namespace";
        case ErrorKind::DuplicateTagMapKey: return "duplicate tag-map key " + e.text;
        case ErrorKind::DuplicateCodePartRef: return "duplicate code-part reference " + e.text;
        case ErrorKind::MissingTagMapEntry:
            return "code-part reference " + e.text + " has no tag-map entry";
        case ErrorKind::UnreferencedTagMapEntry:
            return "tag-map entry " + e.text + " has no code-part reference";
        case ErrorKind::PartsTextMismatch:
            return "text parts do not reproduce the associated plain text";
        case ErrorKind::InvalidProjectionMetadata:
            return "tag-map entry " + e.text +
                   " already contains Movra placeholder projection metadata";
        case ErrorKind::InvalidToken: return "invalid projected placeholder token " + e.text;
        case ErrorKind::SequenceMismatch:
            return "projected placeholder sequence expected " + a + ", got " + b;
        case ErrorKind::MissingOriginalText:
            return "runtime placeholder " + e.text + " has no exact original text";
        case ErrorKind::UnknownTargetToken:
            return "translated target contains unknown projected placeholder token " + e.text;
        case ErrorKind::RepeatedTargetToken:
            return "translated target repeats projected placeholder token " + e.text;
        case ErrorKind::MissingTargetToken:
            return "translated target is missing projected placeholder token " + e.text;
        case ErrorKind::InlineTokenOrder:
            return "translated target places projected inline token " + e.text +
                   " in an invalid order";
        case ErrorKind::UnknownSyntax: return "unknown placeholder syntax " + e.text;
        // The candidate's signature goes in text and the query's in other, matching the order in
        // which reform_target passes them.
        case ErrorKind::IncompatibleSignature:
            return "candidate placeholder signature " + e.text +
                   " is incompatible with query signature " + e.other;
        case ErrorKind::UnmappedTargetPlaceholder:
            // The syntax name comes from e.syntax, which fail_on sets from the occurrence; this
            // applies to the next two kinds as well.
            return "target placeholder " + e.text + " (" + std::string(syntax_name(e.syntax)) +
                   ") does not map to the candidate source";
        case ErrorKind::IncompatibleTargetPlaceholder:
            return "target placeholder " + e.text + " (" + std::string(syntax_name(e.syntax)) +
                   ") has an incompatible role or value type";
        case ErrorKind::UnreformableTargetPlaceholder:
            return "target placeholder " + e.text + " (" + std::string(syntax_name(e.syntax)) +
                   ") cannot take the query key " + e.other;
    }
    // Reached just for a kind that has no case above. With no default label, compilers can warn
    // when an enumerator is left out of the switch.
    return "placeholder error";
}

// Trims the name, lowers ASCII letters and turns '_' into '-' before looking it up, so "
// Python_Brace " finds "python-brace" and returns 5. An unknown name throws, quoting the input as
// it was given rather than its normalised form.
std::uint8_t parse_syntax_name(std::string_view name) {
    std::string n = trim_unicode(name);
    for (char& c : n) {
        c = text::ascii_lower(c);
        if (c == '_') c = '-';
    }
    // Rows are tried in order, each by its name and then its aliases, so the first match wins if
    // two rows share a spelling.
    for (std::uint8_t code = 0; code < kSyntaxCount; ++code) {
        const SyntaxInfo& s = kCatalogue[code];
        if (n == s.name) return code;
        // Empty aliases are passed over, so a blank name matches nothing and ends in the error.
        for (auto alias : s.aliases)
            if (!alias.empty() && n == alias) return code;
    }
    throw PlaceholderError::texts(ErrorKind::UnknownSyntax, debug_quoted(name));
}

// Expects a lower-case word and accepts it with or without "-format": "c-format" and "c" both give
// 0. Unlike parse_syntax_name it answers nullopt for an unknown word, because flag lists also hold
// words that name no syntax.
std::optional<std::uint8_t> parse_gettext_flag_stem(std::string_view word) {
    // The suffix has seven characters, so "-format" alone leaves an empty word, which no flag
    // matches.
    if (word.size() > 6 && word.ends_with("-format")) word.remove_suffix(7);
    for (std::uint8_t code = 0; code < kSyntaxCount; ++code)
        for (auto flag : kCatalogue[code].flags)
            if (!flag.empty() && word == flag) return code;
    return std::nullopt;
}

// Returns nullopt on success and a message on failure, in which case out may be partly filled and
// should not be used. Explicit syntaxes are read first, then the flags, which can remove them
// again; auto-detection is settled after both.
std::optional<std::string> build_placeholder_options(const OptionArguments& args, Options& out) {
    // Starts from the defaults, so nothing from an earlier use of out remains and an absent limit
    // keeps its default.
    out = Options{};
    if (args.syntaxes) {
        for (const std::string& name : *args.syntaxes) {
            try {
                append_unique(out.enabled_syntaxes, parse_syntax_name(name));
            } catch (const PlaceholderError& e) {
                // The first unknown name ends the call; the exception becomes the returned text
                // and does not reach the caller.
                return placeholder_error_message(e);
            }
        }
    }
    if (args.gettext_flags) {
        for (const std::string& flags : *args.gettext_flags) {
            std::size_t i = 0;
            // The bound includes the size so that an empty last word is handled like the others;
            // the last word sets i to size + 1, which ends the loop. In "c-format, no-wrap" the
            // words are "c-format", an empty one between comma and space, and "no-wrap".
            while (i <= flags.size()) {
                std::size_t j = flags.find_first_of("\t\n\r ,", i);
                if (j == std::string::npos) j = flags.size();
                // Splitting looks at ASCII separators alone, so this trim removes other white
                // space left at the ends of a word.
                std::string word = trim_unicode(std::string_view(flags).substr(i, j - i));
                i = j + 1;
                if (word.empty()) continue;
                for (char& c : word) c = text::ascii_lower(c);
                std::string_view w = word;
                if (w.size() >= 3 && w.starts_with("no-")) {
                    // "no-c-format" leaves "c-format", code 0, which is excluded and also removed
                    // from what is enabled so far, even if the syntaxes argument had asked for it.
                    if (auto code = parse_gettext_flag_stem(w.substr(3))) {
                        append_unique(out.excluded_syntaxes, *code);
                        std::erase(out.enabled_syntaxes, *code);
                    }
                    // Skips the positive lookup for "no-" words even when the rest names no
                    // syntax, as in "no-wrap".
                    continue;
                }
                // At most one of the two prefixes is removed: "possible-c-format" and
                // "pass-c-format" both count as "c-format".
                if (w.size() >= 9 && w.starts_with("possible-")) {
                    w.remove_prefix(9);
                } else if (w.size() >= 5 && w.starts_with("pass-")) {
                    w.remove_prefix(5);
                }
                // A word that names no syntax, such as "fuzzy", is ignored here, whereas an
                // unknown name in the syntaxes argument is an error.
                if (auto code = parse_gettext_flag_stem(w)) append_unique(out.enabled_syntaxes, *code);
            }
        }
    }
    // One enabled syntax is enough to turn detection off. This must come after the flag loop,
    // since a "no-" flag can empty the list again; excluded syntaxes alone do not turn it off.
    out.auto_detect = args.auto_detect && out.enabled_syntaxes.empty();
    // Holds references, so writing field through the table stores straight into out, and the table
    // must not outlive args or out.
    struct Limit {
        const char* name;
        const std::optional<std::uint64_t>& value;
        std::uint64_t& field;
    };
    Limit limits[] = {
        {"max_input_bytes", args.max_input_bytes, out.max_input_bytes},
        {"max_occurrences", args.max_occurrences, out.max_occurrences},
        {"max_placeholder_bytes", args.max_placeholder_bytes, out.max_placeholder_bytes},
        {"max_nesting", args.max_nesting, out.max_nesting},
    };
    for (Limit& l : limits) {
        // An absent limit leaves the default in place, while an explicit zero is refused with, for
        // example, "max_nesting must be greater than zero". Limits earlier in the table have been
        // stored by then.
        if (!l.value) continue;
        if (*l.value == 0) return std::string(l.name) + " must be greater than zero";
        l.field = *l.value;
    }
    return std::nullopt;
}

}  // namespace movra::placeholder
