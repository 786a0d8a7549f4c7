/*
 * Decides whether a namespace name is a URI in two stages. A cheap scan of the bytes accepts names
 * of a plainly valid shape without touching the interpreter. A name it turns down is not thereby
 * invalid: it goes to a Python function under the interpreter lock, and that function's answer is
 * final. A failure on that path ends as an empty optional and a message, with no Python exception
 * left pending.
 */
#include "lib/namespace_name.hpp"

#include <algorithm>

#include "lib/py.hpp"

namespace movra {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The interpreter lock held for this scope, whether or not the caller held it.
class Locked {
public:
    Locked() noexcept : state_(PyGILState_Ensure()) {}
    ~Locked() { PyGILState_Release(state_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    PyGILState_STATE state_;
};

// The pending exception's text, cleared.
std::string pending_text() {
    py::Ref exc = py::Ref::steal(PyErr_GetRaisedException());
    // When there is no exception, or its str() fails, the fallback text is used; the clear below
    // drops an error raised by these calls.
    py::Ref str = py::Ref::steal(exc ? PyObject_Str(exc.get()) : nullptr);
    const char* text = str ? PyUnicode_AsUTF8(str.get()) : nullptr;
    std::string out = text != nullptr ? text : "unknown error";
    PyErr_Clear();
    return out;
}

}  // namespace

bool plain_uri(std::string_view u) noexcept {
    constexpr std::string_view kMarks = "-._~/?#!$&'()*+,;=:%";
    if (u.empty() || std::count(u.begin(), u.end(), '#') > 1) return false;
    for (std::size_t i = 0; i < u.size(); ++i) {
        const char c = u[i];
        if (!is_alpha(c) && !is_digit(c) && kMarks.find(c) == std::string_view::npos) return false;
        // A "%" needs two more characters: in "a%4" it stands at 1 and 1 + 2 reaches the size 3,
        // so the name is turned down before reading past the end.
        if (c == '%' && (i + 2 >= u.size() || !is_hex(u[i + 1]) || !is_hex(u[i + 2]))) return false;
    }
    std::size_t scheme = 0;
    if (is_alpha(u[0])) {
        scheme = 1;
        while (scheme < u.size() && (is_alpha(u[scheme]) || is_digit(u[scheme]) || u[scheme] == '+' ||
                                     u[scheme] == '.' || u[scheme] == '-')) {
            ++scheme;
        }
    }
    // No scheme was read: "a/b:c" stops at "/" and is turned down for its later colon, while "a/b"
    // passes.
    if (scheme == 0 || scheme >= u.size() || u[scheme] != ':') {
        return u.find(':') == std::string_view::npos && !u.starts_with("//");
    }
    std::string_view rest = u.substr(scheme + 1);
    if (!rest.starts_with("//")) return true;
    rest.remove_prefix(2);
    // Without a path, query or fragment the search gives npos, which min turns into the whole
    // length.
    const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
    std::string_view authority = rest.substr(0, end);
    const std::size_t colon = authority.find(':');
    std::string_view host = authority.substr(0, colon);
    if (host.empty()) return false;
    for (char c : host) {
        if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.') return false;
    }
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        if (port.empty() || !std::all_of(port.begin(), port.end(), is_digit)) return false;
    }
    return rest.substr(end).find(':') == std::string_view::npos;
}

std::optional<bool> namespace_name_is_uri(std::string_view uri, std::string& why) {
    if (plain_uri(uri)) return true;
    // Declared before the references, so that they are dropped while the lock is still held.
    Locked lock;
    py::Ref module = py::Ref::steal(PyImport_ImportModule("movra.parsers.tmx.xml_utils"));
    py::Ref text = py::Ref::steal(
        module ? PyUnicode_DecodeUTF8(uri.data(), static_cast<Py_ssize_t>(uri.size()), "surrogatepass")
               : nullptr);
    py::Ref judged = py::Ref::steal(
        text ? PyObject_CallMethod(module.get(), "namespace_name_is_uri", "O", text.get()) : nullptr);
    // A failed step leaves its null to pass through the later ones, so the first exception is
    // still pending here.
    const int truth = judged ? PyObject_IsTrue(judged.get()) : -1;
    if (truth < 0) {
        why = pending_text();
        return std::nullopt;
    }
    return truth == 1;
}

}  // namespace movra
