/*
 * Asks Python functions for what the PO reader cannot work out itself. Before a catalogue is
 * opened, host_po_source turns the returned object into a read path and a byte table, and keeps
 * that object in the handle so that it can be closed later. Once the stream has its header,
 * set_host_form_categories sends the plural rule and a locale to Python and stores one small code
 * per form.
 */
#include "po/po_host.hpp"

#include "common/unit_record.hpp"

namespace movra::po {

namespace {

constexpr const char* kModule = "movra.parsers.native_po";

py::Ref host_function(const char* name) {
    py::Ref module_name = py::new_text(kModule);
    py::Ref module = py::check(PyImport_Import(module_name.get()));
    return py::getattr(module.get(), name);
}

// None and a name outside the six both give kNoPluralCategory, so an unknown category is not an
// error.
std::uint8_t category_code(PyObject* value) {
    if (value == Py_None) return kNoPluralCategory;
    const std::string_view name = py::text_view(value);
    if (name == "zero") return 1;
    if (name == "one") return 2;
    if (name == "two") return 3;
    if (name == "few") return 4;
    if (name == "many") return 5;
    if (name == "other") return 6;
    return kNoPluralCategory;
}

}  // namespace

void HostPoSource::release() {
    if (!handle) return;
    py::Ref close = py::getattr(handle.get(), "close");
    // Cleared before the call, so a close that throws is not tried again by the destructor.
    handle.reset();
    py::call(close.get(), nullptr, 0);
}

HostPoSource::~HostPoSource() {
    if (!handle) return;
    // On the way out of an error: the copy goes, the error in flight stays.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        release();
    } catch (const py::Pending&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(pending);
}

HostPoSource host_po_source(const std::string& path) {
    HostPoSource out;
    py::Ref prepare = host_function("native_po_source");
    py::Ref text = py::new_text(path);
    py::Ref made = py::call_with(prepare.get(), text);
    if (made.get() == Py_None) return out;
    out.handle = std::move(made);
    py::Ref read_path = py::getattr(out.handle.get(), "path");
    out.source.read_path = py::to_text(read_path.get());
    py::Ref chars = py::getattr(out.handle.get(), "byte_chars");
    if (chars.get() == Py_None) return out;
    // A string of 256 characters is a table indexed by byte value. Another length only selects
    // CodePoints, and the characters are not read.
    const Py_ssize_t n = py::check(PyUnicode_GetLength(chars.get()));
    if (n != 256) {
        out.source.byte_chars.kind = PoByteChars::Kind::CodePoints;
        return out;
    }
    out.source.byte_chars.kind = PoByteChars::Kind::Table;
    for (Py_ssize_t i = 0; i < 256; ++i) {
        const Py_UCS4 c = PyUnicode_ReadChar(chars.get(), i);
        // U+FFFE in the string marks a byte that has no character.
        out.source.byte_chars.table[static_cast<std::size_t>(i)] =
            c == 0xFFFE ? PoByteChars::kNone : static_cast<std::uint32_t>(c);
    }
    return out;
}

void set_host_form_categories(NativePoStream& s) {
    s.form_categories.clear();  // no rule or no locale: no categories
    const std::string* rule = nullptr;
    for (const auto& [k, v] : s.header.fields) {
        if (k == "Plural-Forms") {
            rule = &v;
            break;
        }
    }
    // The rule is paired with the locale of the text the forms hold: the target in Gettext mode,
    // otherwise the source.
    const std::optional<std::string>& locale =
        s.mode == NativePoMode::Gettext ? s.metadata.target_locale : s.metadata.source_locale;
    if (!rule || rule->empty() || !locale || locale->empty()) return;
    py::Ref compute = host_function("po_form_categories");
    py::Ref rule_text = py::new_text(*rule);
    py::Ref locale_text = py::new_text(*locale);
    py::Ref table = py::call_with(compute.get(), rule_text, locale_text);
    if (table.get() == Py_None) return;
    py::Ref items = py::check(PySequence_Fast(table.get(), "plural categories must be a sequence"));
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    s.form_categories.reserve(static_cast<std::size_t>(n));
    // GET_ITEM lends its reference, so items must stay alive through the loop. Position i becomes
    // form index i.
    for (Py_ssize_t i = 0; i < n; ++i) {
        s.form_categories.push_back(category_code(PySequence_Fast_GET_ITEM(items.get(), i)));
    }
}

}  // namespace movra::po
