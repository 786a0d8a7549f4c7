// What the native PO reader asks of the host, with the interpreter lock held:
// how to read a catalogue declared in a charset other than UTF-8 (a UTF-8 copy
// and the charset's reading of escaped bytes), and the plural categories of the
// header's Plural-Forms, computed as the main library's reader computes them.
// Both come from movra.parsers.native_po.
//
//   HostPoSource source = host_po_source(path);     // source.source for open_po_file
//   ... open_po_file(path, ..., source.source) without the lock ...
//   source.release();                                // the copy is removed
//   set_host_form_categories(*stream);
#pragma once

#include <string>

#include "lib/py.hpp"
#include "po/po_stream.hpp"

namespace movra::po {

struct HostPoSource {
    PoSource source;
    py::Ref handle;  // the host's copy, when one was made
    // Removes the copy (the open file stays readable).
    void release();
    HostPoSource() = default;
    HostPoSource(HostPoSource&&) = default;
    HostPoSource& operator=(HostPoSource&&) = default;
    ~HostPoSource();
};

HostPoSource host_po_source(const std::string& path);

// The categories of the stream's form indexes, from its header and locale.
void set_host_form_categories(NativePoStream& stream);

}  // namespace movra::po
