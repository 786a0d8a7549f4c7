/*
 * Turns errno values into IoError records and readable text, coping with both forms of strerror_r.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace movra {

IoError IoError::last_os_error() { return from_errno(errno); }

std::string os_error_text(int err) {
    char buf[256];
    buf[0] = '\0';
    // GNU strerror_r may return a static string instead of filling buf.
    auto pick = [&](auto r) -> const char* {
        // The GNU form returns the text itself; the POSIX form returns an int, zero on success,
        // and fills buf. The return type selects the branch at compile time.
        if constexpr (std::is_same_v<decltype(r), char*>) {
            return r;
        } else {
            return r == 0 ? buf : "Unknown error";
        }
    };
    const char* text = pick(::strerror_r(err, buf, sizeof buf));
    return text ? std::string(text) : std::string("Unknown error");
}

std::string IoError::description() const {
    if (kind != IoKind::Os) return text;
    std::string described = os_error_text(code) + " (os error " + std::to_string(code) + ")";
    if (!text.empty()) described += ": " + text;
    return described;
}

}  // namespace movra
