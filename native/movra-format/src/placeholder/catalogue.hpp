// The syntax catalogue: names, accepted names, gettext flag words, positional
// families, auto-detection and the recognizer family of each syntax.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace movra::placeholder {

enum class Recognizer : std::uint8_t {
    Percent, BraceField, MessageFormat, MessageFormat2, Fluent, Mustache, DollarBrace, Shell,
    Swift, ObjectPascal, Gcc, Boost, Numbered, Tilde,
};

// Syntax codes the scanner names directly.
namespace syn {
inline constexpr std::uint8_t c_printf = 0, objc = 1, cxx_printf = 2, cxx_std_format = 3,
    python_percent = 4, python_brace = 5, java_message_format = 6, java_formatter = 7,
    icu = 8, mf2 = 9, dotnet = 10, javascript_printf = 11, ecmascript = 12, rust = 13,
    go = 14, ruby = 15, php = 16, shell_printf = 17, awk = 18, lua = 19, object_pascal = 20,
    modula2 = 21, d_format = 22, ocaml = 23, qt_arg = 24, qt_plural = 25, kde = 26,
    kde_kuit = 27, boost = 28, tcl = 29, perl = 30, perl_brace = 31, scheme = 32, lisp = 33,
    elisp = 34, librep = 35, smalltalk = 36, fluent = 37, mustache = 38, handlebars = 39,
    shell_parameter = 40, swift = 41, gcc = 42, gfc = 43, ycp = 44;
}

struct SyntaxInfo {
    std::string_view name;
    std::array<std::string_view, 4> aliases;
    std::array<std::string_view, 2> flags;
    std::uint8_t family;
    bool auto_detected;
    Recognizer recognizer;
};

const SyntaxInfo& syntax_info(std::uint8_t syntax) noexcept;

}  // namespace movra::placeholder
