/*
 * Builds an error kind's code digit by digit: ValueKind is 16, so 17 gives 0, 1 and 7.
 */
#include "common/format_error.hpp"

namespace movra {

std::string native_format_error_code(FormatErrorKind kind) {
    int n = static_cast<int>(kind) + 1;
    std::string code = "MVR";
    code += static_cast<char>('0' + n / 100 % 10);
    code += static_cast<char>('0' + n / 10 % 10);
    code += static_cast<char>('0' + n % 10);
    return code;
}

}  // namespace movra
