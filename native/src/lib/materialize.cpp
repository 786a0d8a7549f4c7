// movra._movra_native.materialize_interchange: a whole TMX or XLIFF file as one
// BaseStructure, or None when the file cannot be taken without loss.
#include <memory>
#include <optional>
#include <string>

#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/header.hpp"
#include "lib/host_build.hpp"
#include "lib/interchange_options.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

constexpr std::size_t kMaterializeBatch = 256;

// Closes the stream on every way out.
struct StreamGuard {
    InterchangeStream stream;
    ~StreamGuard() {
        if (stream) close_interchange_stream(*stream);
    }
};

bool has_key(const StringPairs& pairs, std::string_view key) noexcept {
    for (const auto& [k, v] : pairs) {
        if (k == key) return true;
    }
    return false;
}

// XLIFF files that name two target locales, or two source languages, cannot
// be one document.
bool one_language_pair(const InterchangeStreamState& stream) noexcept {
    return stream_header(stream).target_locales.size() <= 1 && !stream_sources_disagree(stream);
}

void set_key(StringPairs& pairs, std::string_view key, const std::string& value) {
    for (auto& [k, v] : pairs) {
        if (k == key) {
            v = value;
            return;
        }
    }
    pairs.emplace_back(std::string(key), value);
}

// The dict built from `pairs` maps `key` to `value` (a repeated key takes
// its last value there).
bool holds(const StringPairs& pairs, std::string_view key, std::string_view value) noexcept {
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
        if (it->first == key) return it->second == value;
    }
    return false;
}

// A "unit_id" extension equal to the unit id holds the key's own string.
void share_unit_id(PyObject* unit, PyObject* key) {
    static PyObject* extensions_name = nullptr;
    static PyObject* unit_id_name = nullptr;
    if (!extensions_name) {
        extensions_name = PyUnicode_InternFromString("extensions");
        if (!extensions_name) throw py::Pending{};
    }
    if (!unit_id_name) {
        unit_id_name = PyUnicode_InternFromString("unit_id");
        if (!unit_id_name) throw py::Pending{};
    }
    py::Ref extensions = py::check(PyObject_GetAttr(unit, extensions_name));
    if (PyDict_CheckExact(extensions.get()))
        py::check(PyDict_SetItem(extensions.get(), unit_id_name, key));
}

}  // namespace

PyObject* materialize_interchange(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("materialize_interchange", 2, "path", "format_name", "source_language",
                       "target_language", "domain", "mode");
        auto a = sig.match(args, nargs, kwnames);
        const std::string path = a.text(0);
        const std::string format_name = a.text(1);
        std::optional<std::string> source = a.opt_text(2);
        std::optional<std::string> target = a.opt_text(3);
        const std::optional<std::string> domain = a.opt_text(4);
        const std::string mode_name = a.text_or(5, "full");
        const InterchangeFormat format = parse_format_name(format_name);
        const ReadMode mode = parse_read_mode(mode_name);
        const bool xliff = format == InterchangeFormat::Xliff;

        StreamGuard guard;
        {
            std::optional<Result<InterchangeStream, InterchangeError>> opened;
            {
                py::Unlocked nogil;
                opened.emplace(open_interchange_file(path, format, std::move(source),
                                                     std::move(target), mode, false));
            }
            if (!*opened) throw interchange_error_to_exception(std::move(*opened).error());
            guard.stream = std::move(**opened);
        }
        InterchangeStreamState& stream = *guard.stream;

        DataModelHandles handles = load_data_model_classes();
        py::Ref data = py::check(PyDict_New());
        const bool with_domain = domain && !domain->empty();

        // Nothing built here can be garbage before the structure is returned.
        py::GcPause pause;
        for (;;) {
            InterchangeBatch batch;
            {
                py::Unlocked nogil;
                batch = read_interchange_batch(stream, kMaterializeBatch);
            }
            if (batch.error) throw interchange_error_to_exception(std::move(*batch.error));
            if (batch.records.empty()) break;
            // Two variants of one language never reach here: the reader hands
            // such a unit over as complex.
            for (const InterchangeUnitRecord& r : batch.records) {
                if (r.complex) return py::none();
            }
            if (xliff && !one_language_pair(stream)) return py::none();
            for (InterchangeUnitRecord& r : batch.records) {
                if (!has_key(r.extensions, "unit_id")) r.extensions.emplace_back("unit_id", r.unit_id);
                const bool id_extension = holds(r.extensions, "unit_id", r.unit_id);
                if (with_domain) set_key(r.extensions, "domain", *domain);
                UnitRecord unit;
                unit.source = std::move(r.source);
                const std::uint8_t status = parse_status_name(r.status);
                unit.status = status == kNoName ? std::uint8_t{kStatusUnknown} : status;
                if (!xliff) {
                    unit.target = std::move(r.target);
                    unit.targets.reserve(r.variants.size());
                    for (auto& [locale, text] : r.variants) {
                        TargetRecord t;
                        if (!text.empty()) t.text = std::move(text);
                        unit.targets.emplace_back(std::move(locale), std::move(t));
                    }
                } else if (r.variants.size() > 1) {
                    return py::none();
                } else if (r.variants.size() == 1) {
                    unit.target = std::move(r.variants.front().second);
                } else {
                    unit.target = std::move(r.target);
                }
                unit.extensions = std::move(r.extensions);
                py::Ref key = py::new_text(r.unit_id);
                py::Ref value = build_data_object(handles, std::move(unit));
                if (id_extension) share_unit_id(value.get(), key.get());
                py::check(PyDict_SetItem(data.get(), key.get(), value.get()));
            }
            if (batch.done) break;
        }
        if (xliff && !one_language_pair(stream)) return py::none();

        InterchangeHeader header = close_interchange_stream(stream);
        guard.stream.reset();
        DocumentFields fields = header_document_fields(std::move(header));
        return build_base_structure(handles.base_structure.get(), std::move(fields),
                                    std::move(data));
    });
}

}  // namespace movra::entry
