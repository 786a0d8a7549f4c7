// movra._movra_native.po_line_reader and po_line_entries: the entries of the streaming
// PO reader (po/po_lines.hpp) handed to the host in batches, as its entry records.
#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/py.hpp"
#include "po/po_lines.hpp"

namespace movra::entry {
namespace {

constexpr const char* kCapsule = "movra.po_line_reader";
constexpr std::uint64_t kDefaultBatch = 256;
constexpr std::uint64_t kMaxBatch = 65536;

struct LineReader {
    explicit LineReader(int fd, bool keep) : reader(fd, keep) {}
    po::PoLineReader reader;
    std::atomic<bool> busy{false};
};

class Reading : public py::InUse {
public:
    explicit Reading(LineReader* r) : InUse(&r->busy, "PO line reader is in use by another thread") {}
};

py::Ref text_list(std::vector<std::string>& items) {
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_text(items[i]).release());
    }
    return list;
}

py::Ref joined(const std::vector<std::string>& items) {
    if (items.empty()) return py::new_text("");
    if (items.size() == 1) return py::new_text(items[0]);
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) text += '\n';
        text += items[i];
    }
    return py::new_text(text);
}

// The host's entry record, positional in field order.
py::Ref entry_record(PyObject* record_class, po::PoLineEntry& e) {
    py::Ref obsolete = py::new_int(e.obsolete ? 1 : 0);
    py::Ref msgctxt = e.msgctxt ? py::new_text(*e.msgctxt) : py::none();
    py::Ref msgid = py::new_text(e.msgid);
    py::Ref msgid_plural = py::new_text(e.msgid_plural);
    py::Ref msgstr = py::new_text(e.msgstr);
    py::Ref plural = py::check(PyDict_New());
    for (const auto& [index, text] : e.msgstr_plural) {
        py::Ref key = py::check(PyLong_FromUnsignedLongLong(index));
        py::Ref value = py::new_text(text);
        py::check(PyDict_SetItem(plural.get(), key.get(), value.get()));
    }
    py::Ref flags = text_list(e.flags);
    py::Ref comment = joined(e.comment_lines);
    py::Ref tcomment = joined(e.tcomment_lines);
    py::Ref comment_lines = text_list(e.comment_lines);
    py::Ref tcomment_lines = text_list(e.tcomment_lines);
    py::Ref occurrences = py::check(PyList_New(static_cast<Py_ssize_t>(e.occurrences.size())));
    for (std::size_t i = 0; i < e.occurrences.size(); ++i) {
        py::Ref path = py::new_text(e.occurrences[i].first);
        py::Ref line = py::new_text(e.occurrences[i].second);
        PyList_SET_ITEM(occurrences.get(), static_cast<Py_ssize_t>(i),
                        py::check(PyTuple_Pack(2, path.get(), line.get())).release());
    }
    py::Ref previous = text_list(e.previous);
    PyObject* args[] = {obsolete.get(),      msgctxt.get(),        msgid.get(),
                        msgid_plural.get(),  msgstr.get(),         plural.get(),
                        flags.get(),         comment.get(),        tcomment.get(),
                        comment_lines.get(), tcomment_lines.get(), occurrences.get(),
                        previous.get()};
    return py::call(record_class, args, sizeof(args) / sizeof(args[0]));
}

}  // namespace

PyObject* po_line_reader(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig = py::params("po_line_reader", 1, "path", "keep_obsolete");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* path = a.get(0);
        if (!PyBytes_Check(path)) py::raise(PyExc_TypeError, "path must be bytes");
        const bool keep = a.bool_or(1, false);
        const std::string name(PyBytes_AS_STRING(path), static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
        // A name the host opens differently, or a file that does not open, is the host's.
        if (name.find('\0') != std::string::npos) return py::none();
        int fd;
        {
            py::Unlocked nogil;
            do {
                fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
        }
        if (fd < 0) return py::none();
        return py::new_capsule(std::make_unique<LineReader>(fd, keep), kCapsule);
    });
}

PyObject* po_line_entries(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&]() -> py::Ref {
        static constexpr auto sig =
            py::params("po_line_entries", 2, "reader", "record_class", "batch_size");
        auto a = sig.match(args, nargs, kwnames);
        LineReader* r = py::capsule_object<LineReader>(a.get(0), kCapsule);
        PyObject* record_class = a.get(1);
        const std::uint64_t size = a.u64_or(2, kDefaultBatch);
        if (size == 0 || size > kMaxBatch) {
            py::raise(PyExc_ValueError, "batch_size must be between 1 and " + std::to_string(kMaxBatch));
        }
        Reading reading(r);
        std::vector<po::PoLineEntry> batch;
        po::PoLineStatus status;
        {
            py::Unlocked nogil;
            status = r->reader.read(static_cast<std::size_t>(size), batch);
        }
        if (status == po::PoLineStatus::Declined) return py::none();
        py::Ref entries = py::check(PyList_New(static_cast<Py_ssize_t>(batch.size())));
        py::Ref kept = py::check(PyList_New(0));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            po::PoLineEntry& e = batch[i];
            if (e.obsolete) {
                py::Ref text = py::new_text(e.obsolete_text);
                py::Ref line = py::check(PyLong_FromUnsignedLongLong(e.handed_at));
                py::Ref pair = py::check(PyTuple_Pack(2, text.get(), line.get()));
                py::check(PyList_Append(kept.get(), pair.get()));
            }
            PyList_SET_ITEM(entries.get(), static_cast<Py_ssize_t>(i),
                            entry_record(record_class, e).release());
        }
        return py::check(PyTuple_Pack(2, entries.get(), kept.get()));
    });
}

}  // namespace movra::entry
