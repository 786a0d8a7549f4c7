// The HTML rewrite's serializer as a parser target: the same events, frames
// and writes as the host's streaming serializer, with the output gathered in
// UTF-8 and handed to the destination in large pieces.
//
// The host makes one through html_serializer and hands it to an HTML parser
// as its target; html_serializer answers None for what it leaves to the
// host's serializer (a target locale that is not a plain str). Every text is
// kept as UTF-8 here, so slicing and searching it by bytes is slicing and
// searching it by characters.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/utf8.hpp"
#include "lib/entry_points.hpp"
#include "lib/fragment_tree.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

// The unit kinds of the index rows.
constexpr std::int64_t kMeta = 0;
// For kinds 0 and 1 the translation becomes an attribute of the element, content or alt, and what
// stands inside the element is handled as if there were no row.
constexpr std::int64_t kImage = 1;
// The translation stands for the whole inside of the element: source text and nested elements are
// both dropped.
constexpr std::int64_t kBlockText = 2;
// The source text directly in the element is dropped, but nested elements are still written, after
// the part of the translation that comes before them.
constexpr std::int64_t kBlockDirect = 3;
// Nested inline elements count as codes and are hidden, since the translation brings their markup.
// Other nested elements are written as for the direct kind.
constexpr std::int64_t kBlockInline = 4;
// A stretch of text and inline elements inside an element that also holds other content. open_run
// accepts this kind alone.
constexpr std::int64_t kRun = 5;
// Marks a frame without a translation. It must stay distinct from a row's kind, so read_mapping
// turns a row's own -1 into kOtherKind.
constexpr std::int64_t kNoKind = -1;
// A kind past what an int64 holds matches none of the above.
constexpr std::int64_t kOtherKind = INT64_MIN;

// write tests this after appending, so a piece is not cut in two and a handed-on text may be
// longer than 262144 bytes.
constexpr std::size_t kFlushBytes = 1 << 18;

using Names = std::unordered_set<std::string>;

// One index row: an element's start number or a run's place, and what goes there.
struct Mapping {
    // A whole number names an element start, a fraction a run made by run_place. Both share one
    // scale so that a row can be compared with the current place.
    double ordinal = 0;
    bool is_float = false;
    std::int64_t kind = 0;
    std::string tag;
    // Without a target the row is still consumed at its place, but nothing is replaced there.
    std::optional<std::string> target;
    // Ready markup, possibly with code marks, used as it stands in place of the escaped target.
    // Attribute translations do not use it.
    std::optional<std::string> rendered;
};

// One open element of the output; `owner` is the index of the frame of the
// block or run whose translation writes this element's code.
struct Frame {
    // Kept in lower case, as on_end compares it with the lowered name of the end tag.
    std::string tag;
    // Neither the start nor the end tag of this element is written.
    bool suppressed = false;
    // Says how content directly inside this element is treated. A hidden code carries kBlockInline
    // too, so that inline elements nested in it are again taken as codes.
    std::int64_t translated_kind = kNoKind;
    // Empty optional: no run is open. Non-empty text: the run's translation has not been started.
    // Empty text: the run is open, but its translation has moved to rest or had no text.
    std::optional<std::string> run;
    // White space that ended the source text of the run so far. It is written after the
    // translation, so the gap before the next element survives.
    std::string trail;
    // The translation not yet written. It waits for the end of the element or for a nested element
    // that must be placed within it.
    std::string rest;
    // Codes met so far, which is also the number of the next one. Start and end count separately:
    // with b closed and then img, b takes 0 and 1 and img takes 2.
    std::int64_t codes = 0;
    // An index and not a pointer, because frames may move when the vector grows. It refers to an
    // ancestor, so it stays valid while this frame is open and just after it is popped.
    std::ptrdiff_t owner = -1;
};

// Working by bytes is enough: the four characters are ASCII, and no byte of a longer UTF-8
// sequence has an ASCII value.
void escape_into(std::string& out, std::string_view text, bool quotes) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                if (quotes) {
                    out += "&quot;";
                    break;
                }
                out.push_back(c);
                break;
            default:
                out.push_back(c);
        }
    }
}

// Quotes are escaped although the result is used as element content; source text written by
// on_data keeps its quotes.
std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    escape_into(out, text, true);
    return out;
}

// The code point at `i` of well-formed UTF-8, and its length.
std::pair<std::uint32_t, std::size_t> code_point(std::string_view s, std::size_t i) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
    if (*p < 0x80) return {*p, 1};
    const auto* e = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
    const Utf8Sequence seq = read_utf8_sequence(p, e);
    // A sequence that cannot be read counts as one byte, so a scan still moves forward.
    if (seq.size == 0) return {*p, 1};
    return {seq.cp, seq.size};
}

// A code mark: NUL, one or more decimal digits (any script, as the host's
// pattern reads them), NUL.
struct Mark {
    std::size_t start;
    std::size_t end;
    // Its number, or nullopt past what an int64 holds.
    std::optional<std::int64_t> number;
};

std::optional<Mark> mark_at(std::string_view s, std::size_t i) {
    // The index must lie inside the text. NUL, "12", NUL gives number 12 and an end just past the
    // second NUL.
    if (s[i] != '\0') return std::nullopt;
    std::size_t j = i + 1;
    std::optional<std::int64_t> number = 0;
    bool any = false;
    while (j < s.size()) {
        const auto [cp, n] = code_point(s, j);
        if (!Py_UNICODE_ISDECIMAL(static_cast<Py_UCS4>(cp))) break;
        const int digit = Py_UNICODE_TODECIMAL(static_cast<Py_UCS4>(cp));
        if (number) {
            // Tests before multiplying, so the sum cannot overflow. Once the number is dropped the
            // digits are still scanned, and the whole is recognised as a mark without a number.
            if (*number > (INT64_MAX - digit) / 10) {
                number.reset();
            } else {
                number = *number * 10 + digit;
            }
        }
        any = true;
        j += n;
    }
    // A NUL with no digits after it, or with digits that no NUL closes, is plain text.
    if (!any || j >= s.size() || s[j] != '\0') return std::nullopt;
    return Mark{i, j + 1, number};
}

// The first mark at or after `from`, scanning as a regular expression search does.
std::optional<Mark> next_mark(std::string_view s, std::size_t from) {
    // After a failed try the search goes on one byte later, not after the digits, so the NUL that
    // ended the failed try can open a mark itself.
    for (std::size_t i = s.find('\0', from); i != std::string_view::npos; i = s.find('\0', i + 1)) {
        if (auto mark = mark_at(s, i)) return mark;
    }
    return std::nullopt;
}

// The rows are read in step with the parser's events: next is the one row looked ahead, and
// ordinal and event give the current place to compare it with. Frames mirror the open elements,
// and their translations pass through rest into out. Rows must come in page order, since a row
// left behind its place raises the changed error.
struct SerialState {
    py::Ref destination;
    py::Ref rows;
    py::Ref cancellation;  // empty: none
    py::Ref check_cancelled;
    py::Ref meta_output;
    std::optional<std::string> locale;
    std::string changed_message;
    std::string unbalanced_message;
    std::string row_message;
    Names inline_tags;
    Names unit_tags;
    Names standalone_tags;
    Names void_tags;
    Names raw_text_tags;

    // Number of element starts so far, hidden elements included, so the first element is 1.
    std::int64_t ordinal = 0;
    // Number of element ends since the latest start. With ordinal it names the gap between two
    // tags where a run may begin.
    std::int64_t event = 0;
    std::vector<Frame> frames;
    bool doctype_written = false;
    // Becomes true when this class writes its own charset meta. It is passed to meta_output, which
    // settles what a page's meta element may still say.
    bool encoding_declared = false;
    // Set by event() when an event throws; on_close then keeps quiet about the elements left open.
    bool failed = false;
    std::optional<Mapping> next;
    // Output not handed over yet. Its last part reaches the destination only through
    // verify_complete.
    std::string out;
    // The parser's shared empty mapping, once seen: nothing to read from it.
    py::Ref no_attributes;

    // ---- output

    void write(std::string_view value) {
        out.append(value);
        if (out.size() >= kFlushBytes) flush();
    }

    void flush() {
        if (out.empty()) return;
        py::Ref text = py::new_text(out);
        // Emptied before the call, so a write that fails does not leave the same text to be sent
        // again.
        out.clear();
        py::Ref name = py::check(PyUnicode_FromString("write"));
        PyObject* args[] = {destination.get(), text.get()};
        py::check(PyObject_VectorcallMethod(name.get(), args,
                                            2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    }

    void write_translation(std::string_view value) {
        // Most of the work is needed only for code marks. Those serve to place nested elements and
        // must not reach the page, while a NUL that belongs to no mark is kept.
        if (value.find('\0') == std::string_view::npos) {
            write(value);
            return;
        }
        std::string kept;
        std::size_t at = 0;
        while (auto mark = next_mark(value, at)) {
            kept.append(value.substr(at, mark->start - at));
            at = mark->end;
        }
        kept.append(value.substr(at));
        write(kept);
    }

    // ---- rows

    [[noreturn]] void raise_row() { py::raise(PyExc_RuntimeError, row_message); }
    [[noreturn]] void raise_changed() { py::raise(PyExc_RuntimeError, changed_message); }
    [[noreturn]] void raise_unbalanced() { py::raise(PyExc_RuntimeError, unbalanced_message); }

    // A failure is only noted in ok, never cleared, so the caller can read both fields and test
    // once.
    static std::optional<std::string> optional_text(PyObject* value, bool& ok) {
        if (value == Py_None) return std::nullopt;
        if (!PyUnicode_Check(value)) {
            ok = false;
            return std::nullopt;
        }
        return std::string(py::text_view(value));
    }

    void read_mapping() {
        // Replaces next with the following row, or empties it at the end of the rows. PyIter_Next
        // gives null for both the end and an error, hence the test of the exception.
        py::Ref row = py::Ref::steal(PyIter_Next(rows.get()));
        if (!row) {
            if (PyErr_Occurred() != nullptr) py::rethrow();
            next.reset();
            return;
        }
        const Py_ssize_t size = PyObject_Length(row.get());
        if (size < 0) py::rethrow();
        if (size != 5) raise_row();
        py::Ref items = py::check(PySequence_Tuple(row.get()));
        // The length was asked of the row, but the tuple comes from iterating it, and the two may
        // disagree for a class of its own.
        if (PyTuple_GET_SIZE(items.get()) != 5) {
            py::raise(PyExc_ValueError, "not enough values to unpack");
        }
        PyObject* ordinal_value = PyTuple_GET_ITEM(items.get(), 0);
        PyObject* kind_value = PyTuple_GET_ITEM(items.get(), 1);
        PyObject* tag_value = PyTuple_GET_ITEM(items.get(), 2);
        // The types are compared exactly, so a bool, which is a subclass of int, is refused as an
        // ordinal or a kind.
        const bool is_float = Py_IS_TYPE(ordinal_value, &PyFloat_Type);
        if ((!is_float && !Py_IS_TYPE(ordinal_value, &PyLong_Type)) ||
            !Py_IS_TYPE(kind_value, &PyLong_Type) || !PyUnicode_Check(tag_value)) {
            raise_row();
        }
        bool ok = true;
        Mapping m;
        // Both texts are read before ok is tested, so one test covers the two.
        m.target = optional_text(PyTuple_GET_ITEM(items.get(), 3), ok);
        m.rendered = optional_text(PyTuple_GET_ITEM(items.get(), 4), ok);
        if (!ok) raise_row();
        m.is_float = is_float;
        if (is_float) {
            m.ordinal = PyFloat_AS_DOUBLE(ordinal_value);
        } else {
            int overflow = 0;
            const long long v = PyLong_AsLongLongAndOverflow(ordinal_value, &overflow);
            if (overflow != 0) {
                m.ordinal = overflow > 0 ? HUGE_VAL : -HUGE_VAL;
            } else if (v == -1 && PyErr_Occurred() != nullptr) {
                py::rethrow();
            } else if (v > (std::int64_t{1} << 53) || v < -(std::int64_t{1} << 53)) {
                // Beyond any element count: it only ever compares as larger or smaller.
                m.ordinal = v > 0 ? HUGE_VAL : -HUGE_VAL;
            } else {
                m.ordinal = static_cast<double>(v);
            }
        }
        int overflow = 0;
        const long long kind = PyLong_AsLongLongAndOverflow(kind_value, &overflow);
        if (kind == -1 && overflow == 0 && PyErr_Occurred() != nullptr) py::rethrow();
        // Without this a row of kind -1 would look like an element without a translation.
        m.kind = overflow != 0 || kind == kNoKind ? kOtherKind : kind;
        m.tag = std::string(py::text_view(tag_value));
        next = std::move(m);
    }

    std::optional<Mapping> mapping_for(std::int64_t at, const std::string& tag) {
        // With the next row at 5, elements 3 and 4 get nothing and element 5 takes it if the tag
        // agrees. A row still at 5 when element 6 starts was passed by, which means the page
        // differs from the one indexed.
        if (!next) return std::nullopt;
        const double place = static_cast<double>(at);
        if (place < next->ordinal) return std::nullopt;
        if (next->ordinal < place || next->tag != tag) raise_changed();
        // Moving from an optional leaves it engaged with an emptied row, so read_mapping must
        // follow at once to replace or reset it.
        std::optional<Mapping> found = std::move(next);
        read_mapping();
        return found;
    }

    static double run_place(std::int64_t at, std::int64_t ends) {
        // After the start of element 4 the place is 4 + 1/4096, and after one end 4 + 2/4096.
        // Dividing by a power of two keeps these fractions exact, so open_run may compare with !=.
        return static_cast<double>(at) + static_cast<double>(ends + 1) / 4096.0;
    }

    // ---- runs and translations

    void open_run(double place) {
        // Needs an open frame. A row for another place is left alone: it is either still to come
        // or will be reported by mapping_for or verify_complete.
        if (!next || next->ordinal != place) return;
        Frame& frame = frames.back();
        // The place alone is not enough: the innermost open element must have the tag the run was
        // indexed under.
        if (next->kind != kRun || next->tag != frame.tag) raise_changed();
        Mapping pending = std::move(*next);
        read_mapping();
        Frame& top = frames.back();
        // The row has been consumed even if this fails. A run inside hidden or already translated
        // content is dropped, as the outer translation covers it.
        if (pending.target && !top.suppressed && top.translated_kind == kNoKind) {
            top.run = pending.rendered ? std::move(*pending.rendered) : escaped(*pending.target);
            top.trail.clear();
            // Marks are numbered from 0 within a run, so the count starts anew for a further run
            // in the same element.
            top.codes = 0;
        }
    }

    // Order matters here: a translation that no text or code has started, then what is left of a
    // started one, then the source's closing white space. It takes the frame by reference because
    // on_end passes one already popped.
    void close_run(Frame& frame) {
        if (frame.run && !frame.run->empty()) write_translation(*frame.run);
        write_rest(frame, std::nullopt);
        if (!frame.trail.empty()) write(frame.trail);
        // Reset even when the text is empty, as an empty text still means an open run and would
        // keep hiding what follows.
        frame.run.reset();
        frame.trail.clear();
    }

    void run_text(Frame& frame, std::string_view text) {
        // The translation has not been started, so white space here comes before it and is copied
        // from the source. The first other text starts the translation by moving it to rest.
        if (frame.run && !frame.run->empty()) {
            const std::string_view rest = py_lstrip(text);
            if (rest.empty()) {
                write(text);
                return;
            }
            write(text.substr(0, text.size() - rest.size()));
            frame.rest = std::move(*frame.run);
            // An empty text keeps the run open while showing that its translation has been
            // started.
            frame.run = std::string();
            text = rest;
        }
        const std::string_view stripped = py_rstrip(text);
        // For "  Hello " followed by a line feed, two spaces are written at once, Hello is
        // dropped, and trail becomes a space and then a space with the line feed. New words
        // replace the trail, since the earlier white space was inside the run.
        if (!stripped.empty()) {
            frame.trail = std::string(text.substr(stripped.size()));
        } else {
            frame.trail.append(text);
        }
    }

    // Writes what remains of the translation, or with a code number only the part before that
    // code, keeping the remainder in owner.rest for a later call.
    void write_rest(Frame& owner, std::optional<std::int64_t> before) {
        if (owner.rest.empty()) return;
        std::string rest = std::move(owner.rest);
        // A moved-from string has no promised content, so it is cleared before anything relies on
        // it being empty.
        owner.rest.clear();
        std::size_t at = std::string::npos;
        if (before && rest.find('\0') != std::string::npos) {
            std::string needle(1, '\0');
            needle += std::to_string(*before);
            needle.push_back('\0');
            // With text a, mark 0, b, mark 1, c and before = 1, this writes "ab" and keeps mark 1
            // and c.
            at = rest.find(needle);
            if (at == std::string::npos) {
                std::size_t from = 0;
                while (auto mark = next_mark(rest, from)) {
                    // The wanted code may be missing from the translation. The first later mark
                    // then serves as the cut, and a mark too large for an int64 counts as later.
                    // If none is found, everything is written.
                    if (!mark->number || *mark->number > *before) {
                        at = mark->start;
                        break;
                    }
                    from = mark->end;
                }
            }
        }
        if (at != std::string::npos) {
            owner.rest = rest.substr(at);
            rest.resize(at);
        }
        write_translation(rest);
    }

    void other_element(std::size_t parent) {
        // Brings the translation up to the point where a nested element that is no code is about
        // to be written. A hidden parent has no translation of its own, so its owner's is used.
        const std::ptrdiff_t owner =
            frames[parent].suppressed ? frames[parent].owner : static_cast<std::ptrdiff_t>(parent);
        if (owner >= 0) {
            Frame& frame = frames[static_cast<std::size_t>(owner)];
            // The count is the number of the next code in the source, so the element lands between
            // the codes that surrounded it there.
            write_rest(frame, frame.codes);
        }
    }

    // True where the source content is replaced by a translation or dropped. Comments and
    // instructions are left out there; outside any element they are written.
    bool hidden() const {
        if (frames.empty()) return false;
        const Frame& frame = frames.back();
        return frame.suppressed || frame.translated_kind != kNoKind || frame.run.has_value();
    }

    // A unit tag ends the run even when it is also inline, because it has a translation of its own
    // and cannot be a code in the run.
    bool breaks_run(const std::string& tag) const {
        return !inline_tags.contains(tag) || unit_tags.contains(tag);
    }

    // May move every frame, so a reference to one taken earlier must not be used after this call.
    void push(std::string tag, bool suppressed, std::int64_t kind, std::ptrdiff_t owner = -1) {
        Frame frame;
        frame.tag = std::move(tag);
        frame.suppressed = suppressed;
        frame.translated_kind = kind;
        frame.owner = owner;
        frames.push_back(std::move(frame));
    }

    // Asked at the beginning of each event, before any state changes; an exception from it ends
    // the parse.
    void check() {
        if (!cancellation) return;
        PyObject* arg = cancellation.get();
        py::check(PyObject_Vectorcall(check_cancelled.get(), &arg, 1, nullptr));
    }

    // ---- events

    using Pairs = std::vector<std::pair<std::string, std::string>>;

    static void set_attribute(Pairs& pairs, std::string_view name, std::string value) {
        // An attribute already there keeps its place and takes the new value; otherwise it is
        // added at the end. Names are compared exactly.
        for (auto& pair : pairs) {
            if (pair.first == name) {
                pair.second = std::move(value);
                return;
            }
        }
        pairs.emplace_back(std::string(name), std::move(value));
    }

    // The meta element's attributes as the host settles its encoding; false
    // when none is left to write.
    bool meta_attributes(Pairs& pairs) {
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            py::Ref name = py::new_text(pairs[i].first);
            py::Ref value = py::new_text(pairs[i].second);
            py::Ref pair = py::check(PyList_New(2));
            // PyList_SET_ITEM takes over the reference, so each object is released to it.
            PyList_SET_ITEM(pair.get(), 0, name.release());
            PyList_SET_ITEM(pair.get(), 1, value.release());
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        PyObject* args[] = {list.get(), encoding_declared ? Py_True : Py_False};
        py::Ref result = py::check(PyObject_Vectorcall(meta_output.get(), args, 2, nullptr));
        // None means the element is to be left out, and the caller then pushes it as hidden so
        // that its end tag is left out too.
        if (result.get() == Py_None) return false;
        if (!PyList_CheckExact(result.get())) py::raise(PyExc_TypeError, "meta attributes");
        pairs.clear();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(result.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(result.get(), i);
            if (!PyList_CheckExact(pair) || PyList_GET_SIZE(pair) != 2) {
                py::raise(PyExc_TypeError, "meta attributes");
            }
            pairs.emplace_back(std::string(py::text_view(PyList_GET_ITEM(pair, 0))),
                               std::string(py::text_view(PyList_GET_ITEM(pair, 1))));
        }
        return true;
    }

    // Decides first whether the element is hidden, as a code or as dropped content, and writes it
    // only if it is not. Each path pushes exactly one frame, which on_end relies on to pop one for
    // each end tag.
    void start_element(std::string tag, PyObject* attributes, std::optional<Mapping> replacement) {
        if (!frames.empty()) {
            const std::size_t parent = frames.size() - 1;
            Frame& p = frames[parent];
            if (p.run) {
                if (breaks_run(tag)) {
                    // The run is written out completely first, so it stands before this element,
                    // which then goes on as ordinary content.
                    close_run(p);
                } else {
                    // An inline element can be what starts the run, with no text before it. The
                    // translation then moves to rest here as it does in run_text.
                    if (!p.run->empty()) {
                        p.rest = std::move(*p.run);
                        p.run = std::string();
                    }
                    // White space before a code lies inside the run and the translation already
                    // covers it.
                    p.trail.clear();
                    p.codes += 1;
                    push(std::move(tag), true, kBlockInline, static_cast<std::ptrdiff_t>(parent));
                    return;
                }
            }
            const std::int64_t kind = frames[parent].translated_kind;
            // Reached by codes directly in a block and by codes nested in another code of a block
            // or run. All of them count towards the same owner, so the numbers follow document
            // order.
            if (kind == kBlockInline && inline_tags.contains(tag)) {
                const std::ptrdiff_t owner = frames[parent].suppressed
                                                 ? frames[parent].owner
                                                 : static_cast<std::ptrdiff_t>(parent);
                if (owner >= 0) frames[static_cast<std::size_t>(owner)].codes += 1;
                push(std::move(tag), true, kBlockInline, owner);
                return;
            }
            // Hidden without a kind, so this same test holds for the elements inside it and the
            // whole subtree is dropped.
            if (kind == kBlockText || (frames[parent].suppressed && kind == kNoKind)) {
                push(std::move(tag), true, kNoKind);
                return;
            }
            // A nested element that is no code is written in its own right, with its own content
            // and row. The translation before it must go out first.
            if (kind != kNoKind || frames[parent].owner >= 0) other_element(parent);
        }
        // Covers pages without a doctype: it is written before the first element if on_doctype has
        // not done so.
        if (!doctype_written) {
            write("<!DOCTYPE html>");
            doctype_written = true;
        }
        Pairs output;
        attribute_pairs(attributes, output);
        if (tag == "html" && locale && !locale->empty()) set_attribute(output, "lang", *locale);
        if (tag == "meta" && !meta_attributes(output)) {
            push(std::move(tag), true, kNoKind);
            return;
        }
        const bool translated = replacement && replacement->target.has_value();
        if (translated) {
            // These set the plain target; escaping happens when the attributes are written, so
            // ready markup would be escaped twice.
            if (replacement->kind == kMeta) {
                set_attribute(output, "content", *replacement->target);
            } else if (replacement->kind == kImage) {
                set_attribute(output, "alt", *replacement->target);
            }
        }
        // No head has been written by now, so one is made just before body to carry the encoding.
        if (tag == "body" && !encoding_declared) {
            write("<head><meta charset=\"utf-8\"></head>");
            encoding_declared = true;
        }
        std::string start = "<";
        start += tag;
        for (const auto& [name, value] : output) {
            start.push_back(' ');
            start += name;
            start += "=\"";
            escape_into(start, value, true);
            start.push_back('"');
        }
        start.push_back('>');
        write(start);
        // Written straight after the head tag, ahead of the page's own meta elements, which then
        // see encoding_declared as true.
        if (tag == "head" && !encoding_declared) {
            write("<meta charset=\"utf-8\">");
            encoding_declared = true;
        }
        if (translated && (replacement->kind == kBlockText || replacement->kind == kBlockDirect ||
                           replacement->kind == kBlockInline)) {
            const std::int64_t kind = replacement->kind;
            std::string rest = replacement->rendered ? std::move(*replacement->rendered)
                                                     : escaped(*replacement->target);
            push(std::move(tag), false, kind);
            // Not written yet: on_end writes it before the end tag, unless a nested element calls
            // for a part of it sooner.
            frames.back().rest = std::move(rest);
        } else {
            push(std::move(tag), false, kNoKind);
        }
    }

    void on_start(PyObject* tag_value, PyObject* attributes) {
        check();
        // The count advances before the lookup, and for hidden elements too, so that their rows
        // are consumed in step.
        ordinal += 1;
        event = 0;
        std::string tag = lower_text(tag_value);
        std::optional<Mapping> replacement = mapping_for(ordinal, tag);
        start_element(std::move(tag), attributes, std::move(replacement));
        // The new element is now the innermost frame, so this opens a run that begins right after
        // its start tag.
        if (next && next->is_float) open_run(run_place(ordinal, 0));
    }

    void on_end(PyObject* tag_value) {
        check();
        const std::string tag = lower_text(tag_value);
        if (frames.empty()) raise_unbalanced();
        // Taken off the stack but kept here, since its run and rest must still be written before
        // the end tag.
        Frame frame = std::move(frames.back());
        frames.pop_back();
        if (frame.tag != tag) raise_unbalanced();
        if (frame.run) {
            close_run(frame);
        } else if (!frame.rest.empty()) {
            write_rest(frame, std::nullopt);
        }
        // The end of a hidden code is a code as well, as in b and its closing tag. Standalone
        // elements such as those in standalone_tags have just the one.
        if (frame.owner >= 0 && !standalone_tags.contains(tag)) {
            frames[static_cast<std::size_t>(frame.owner)].codes += 1;
        }
        if (!frame.suppressed && !void_tags.contains(tag)) {
            std::string end = "</";
            end += tag;
            end.push_back('>');
            write(end);
        }
        // In a p that is element 3 holding a b that is element 4, the text after the b closes is
        // at 4 + 2/4096, and the run found there belongs to p.
        event += 1;
        if (!frames.empty() && next && next->is_float) open_run(run_place(ordinal, event));
    }

    void on_data(PyObject* value) {
        check();
        std::string text;
        // A value that is neither str nor bytes is passed over here, while a comment of such a
        // type raises.
        if (!parser_text(value, text)) return;
        if (text.empty()) return;
        if (!frames.empty()) {
            Frame& frame = frames.back();
            // Tested before the other cases because the frame of an open run is neither hidden nor
            // of a translated kind. Text inside one of the run's codes meets the next test and is
            // dropped.
            if (frame.run) {
                run_text(frame, text);
                return;
            }
            if (frame.suppressed || frame.translated_kind != kNoKind) return;
            // The content of these elements is not parsed for character references, so escaping
            // would change it.
            if (raw_text_tags.contains(frame.tag)) {
                write(text);
                return;
            }
        }
        std::string piece;
        piece.reserve(text.size());
        escape_into(piece, text, false);
        write(piece);
    }

    void on_comment(PyObject* value) {
        check();
        std::string text;
        if (!parser_text(value, text)) py::raise(PyExc_TypeError, "comment text");
        if (hidden()) return;
        std::string piece = "<!--";
        for (std::size_t i = 0; i < text.size();) {
            // The comment a--b becomes a- -b.
            if (text.compare(i, 2, "--") == 0) {
                piece += "- -";
                i += 2;
            } else {
                piece.push_back(text[i++]);
            }
        }
        // A closing hyphen would run into the end of the comment, so a space parts them. The test
        // for empty text is needed because piece then ends in the hyphen of its own opening.
        if (!text.empty() && piece.back() == '-') piece.push_back(' ');
        piece += "-->";
        write(piece);
    }

    void on_doctype() {
        check();
        // The name and identifiers the page gave are not used; a doctype already written is not
        // repeated.
        if (!doctype_written) {
            write("<!DOCTYPE html>");
            doctype_written = true;
        }
    }

    static void broken_up(std::string& piece, std::string_view text) {
        for (std::size_t i = 0; i < text.size();) {
            // This pair would end the instruction early. The space on_pi puts between name and
            // body also keeps a ? and a > from meeting there.
            if (text.compare(i, 2, "?>") == 0) {
                piece += "? >";
                i += 2;
            } else {
                piece.push_back(text[i++]);
            }
        }
    }

    void on_pi(PyObject* target, PyObject* data) {
        check();
        if (hidden()) return;
        std::string name;
        if (!parser_text(target, name)) py::raise(PyExc_TypeError, "instruction target");
        std::string body;
        // Omitted, None or empty data gives an empty body. A truth test that raises returns -1 and
        // is handled in the branch below.
        if (data != nullptr && PyObject_IsTrue(data) == 1) {
            if (!parser_text(data, body)) py::raise(PyExc_TypeError, "instruction data");
        } else if (data != nullptr && PyErr_Occurred() != nullptr) {
            py::rethrow();
        }
        std::string piece = "<?";
        broken_up(piece, name);
        piece.push_back(' ');
        broken_up(piece, body);
        piece += "?>";
        write(piece);
    }

    void on_close() {
        // After a failed event open frames are expected, and a second error would hide the first.
        // Nothing is flushed here.
        if (!frames.empty() && !failed) raise_unbalanced();
    }

    void verify_complete() {
        // A row still waiting means the page ended before its place. This is tested before the
        // last flush, though earlier pieces may already have gone out.
        if (next) raise_changed();
        flush();
    }

    // ---- parser values

    // The text of a str, or of UTF-8 bytes; false for anything else.
    static bool parser_text(PyObject* value, std::string& out) {
        if (PyUnicode_Check(value)) {
            out = std::string(py::text_view(value));
            return true;
        }
        if (PyBytes_Check(value)) {
            // Bytes that are not valid UTF-8 raise here; they do not give false.
            py::Ref text = py::check(
                PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value), PyBytes_GET_SIZE(value), "strict"));
            out = std::string(py::text_view(text.get()));
            return true;
        }
        return false;
    }

    static std::string lower_text(PyObject* value) {
        std::string text;
        if (!parser_text(value, text)) {
            // As the host's lower(): the same error for a value without one.
            py::Ref lower = py::getattr(value, "lower");
            py::raise(PyExc_TypeError, "tag must be str or bytes");
        }
        bool ascii = true;
        // ASCII names are lowered in place without a call to the host. At the first other byte the
        // text, lowered so far, goes to the host's lower, as other scripts need its case rules.
        for (char& c : text) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii = false;
                break;
            }
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (ascii) return text;
        py::Ref str = py::new_text(text);
        py::Ref name = py::check(PyUnicode_FromString("lower"));
        PyObject* args[] = {str.get()};
        py::Ref lowered = py::check(
            PyObject_VectorcallMethod(name.get(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        return std::string(py::text_view(lowered.get()));
    }

    void attribute_pairs(PyObject* attributes, Pairs& out) {
        py::Ref items;
        if (PyDict_CheckExact(attributes)) {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            while (PyDict_Next(attributes, &pos, &key, &value)) add_pair(key, value, out);
            return;
        }
        // Recognised by identity, which holds because no_attributes keeps a reference: the object
        // cannot be freed and its address taken by another mapping.
        if (attributes == no_attributes.get()) return;
        items = py::check(PyMapping_Items(attributes));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
                py::raise(PyExc_TypeError, "attribute items must be pairs");
            }
            add_pair(PyTuple_GET_ITEM(pair, 0), PyTuple_GET_ITEM(pair, 1), out);
        }
        // Being empty once is not enough to remember a mapping, since another class could gain
        // items later.
        if (PyList_GET_SIZE(items.get()) == 0 && is_parser_empty_mapping(attributes)) {
            no_attributes = py::Ref::borrow(attributes);
        }
    }

    // The one mapping lxml hands every element without attributes: its class takes
    // no item, so it stays empty.
    static bool is_parser_empty_mapping(PyObject* attributes) {
        PyTypeObject* type = Py_TYPE(attributes);
        // The name is compared first, so other classes need no attribute lookup. A failing lookup
        // of the module just means the mapping is not remembered.
        if (std::string_view(type->tp_name) != "_ImmutableMapping") return false;
        py::Ref module = py::Ref::steal(
            PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
        if (!module) {
            PyErr_Clear();
            return false;
        }
        return PyUnicode_Check(module.get()) &&
               PyUnicode_CompareWithASCIIString(module.get(), "lxml.etree") == 0;
    }

    static void add_pair(PyObject* key, PyObject* value, Pairs& out) {
        std::string name;
        std::string text;
        if (!parser_text(key, name)) py::raise(PyExc_TypeError, "attribute name");
        // None leaves the text empty, so an attribute without a value is written with empty
        // quotes.
        if (value != Py_None && !parser_text(value, text)) {
            py::raise(PyExc_TypeError, "attribute value");
        }
        out.emplace_back(std::move(name), std::move(text));
    }
};

using Cls = py::Class<SerialState>;

// Runs one event; an error marks the serializer failed, so that close does not hide it.
template <class F>
PyObject* event(PyObject* self, F&& body) {
    return py::entry([&] {
        // Held for the whole event, during which the state is changed and the host is called for
        // rows, cancellation and output.
        py::ExclusiveBorrow borrow(Cls::flag(self));
        SerialState& st = Cls::state(self);
        try {
            body(st);
        } catch (...) {
            st.failed = true;
            throw;
        }
        return py::none();
    });
}

PyObject* start(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("start", 2, "tag", "attributes");
    return event(self, [&](SerialState& st) {
        // Matched inside the event, so wrong arguments also mark the serializer failed.
        auto a = sig.match(args, n, kw);
        st.on_start(a.get(0), a.get(1));
    });
}

PyObject* end(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("end", 1, "tag");
    return event(self, [&](SerialState& st) {
        auto a = sig.match(args, n, kw);
        st.on_end(a.get(0));
    });
}

PyObject* data(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("data", 1, "data");
    return event(self, [&](SerialState& st) {
        auto a = sig.match(args, n, kw);
        st.on_data(a.get(0));
    });
}

PyObject* comment(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("comment", 1, "comment");
    return event(self, [&](SerialState& st) {
        auto a = sig.match(args, n, kw);
        st.on_comment(a.get(0));
    });
}

PyObject* doctype(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("doctype", 3, "name", "public_id", "system_id");
    return event(self, [&](SerialState& st) {
        // Matched only to check the arguments; their values have no effect on the output.
        sig.match(args, n, kw);
        st.on_doctype();
    });
}

PyObject* pi(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("pi", 1, "target", "data");
    return event(self, [&](SerialState& st) {
        auto a = sig.match(args, n, kw);
        // The data may be omitted, in which case on_pi gets null for it.
        st.on_pi(a.get(0), a.get(1));
    });
}

PyObject* close(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("close", 0);
    return py::entry([&] {
        // Does not go through event(): an error raised here is the final answer and need not set
        // failed.
        sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        Cls::state(self).on_close();
        return py::none();
    });
}

PyObject* verify_complete(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw) {
    static constexpr auto sig = py::params("verify_complete", 0);
    return py::entry([&] {
        sig.match(args, n, kw);
        py::ExclusiveBorrow borrow(Cls::flag(self));
        Cls::state(self).verify_complete();
        return py::none();
    });
}

// No signatures: the parser reads them to choose how it calls the target.
PyMethodDef methods[] = {
    py::method("start", start, nullptr),
    py::method("end", end, nullptr),
    py::method("data", data, nullptr),
    py::method("comment", comment, nullptr),
    py::method("doctype", doctype, nullptr),
    py::method("pi", pi, nullptr),
    py::method("close", close, nullptr),
    py::method("verify_complete", verify_complete, nullptr),
    py::method_end(),
};

const py::ClassDecl decl = py::class_decl<SerialState>(
    "movra._movra_native.HtmlSerializer", nullptr, nullptr, methods, nullptr);

py::TypeCache cache;

Names names_of(PyObject* values) {
    Names out;
    py::Ref iterator = py::check(PyObject_GetIter(values));
    while (py::Ref item = py::Ref::steal(PyIter_Next(iterator.get()))) {
        out.insert(py::to_text(item.get()));
    }
    // The loop ends on null both at the end and on an error, so the error has to be asked for.
    if (PyErr_Occurred() != nullptr) py::rethrow();
    return out;
}

}  // namespace

PyObject* html_serializer(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("html_serializer", 8, "destination", "rows", "cancellation",
                       "check_cancelled", "target_locale", "meta_output", "tags", "messages");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* locale = a.get(4);
        PyObject* tags = a.get(6);
        PyObject* messages = a.get(7);
        // Cases answered with None come before the rows are touched, so the host's serializer can
        // still start from the first row.
        if (locale != Py_None && !PyUnicode_CheckExact(locale)) return py::none();
        if (!PyTuple_CheckExact(tags) || PyTuple_GET_SIZE(tags) != 5 ||
            !PyTuple_CheckExact(messages) || PyTuple_GET_SIZE(messages) != 3) {
            return py::none();
        }
        SerialState st;
        if (locale != Py_None) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(locale, &size);
            // A locale with lone surrogates has no UTF-8 form and is left to the host like one of
            // another class.
            if (utf8 == nullptr) {
                PyErr_Clear();
                return py::none();
            }
            st.locale = std::string(utf8, static_cast<std::size_t>(size));
        }
        st.destination = py::Ref::borrow(a.get(0));
        if (a.get(2) != Py_None) st.cancellation = py::Ref::borrow(a.get(2));
        st.check_cancelled = py::Ref::borrow(a.get(3));
        st.meta_output = py::Ref::borrow(a.get(5));
        // The tuple's order is fixed by position here: inline, unit, standalone, void, raw text.
        // The messages follow likewise: changed, unbalanced, row.
        st.inline_tags = names_of(PyTuple_GET_ITEM(tags, 0));
        st.unit_tags = names_of(PyTuple_GET_ITEM(tags, 1));
        st.standalone_tags = names_of(PyTuple_GET_ITEM(tags, 2));
        st.void_tags = names_of(PyTuple_GET_ITEM(tags, 3));
        st.raw_text_tags = names_of(PyTuple_GET_ITEM(tags, 4));
        st.changed_message = py::to_text(PyTuple_GET_ITEM(messages, 0));
        st.unbalanced_message = py::to_text(PyTuple_GET_ITEM(messages, 1));
        st.row_message = py::to_text(PyTuple_GET_ITEM(messages, 2));
        st.rows = py::check(PyObject_GetIter(a.get(1)));
        // Fills the look-ahead that mapping_for and open_run expect. It comes after the messages
        // are set, because a malformed first row raises with row_message already here.
        st.read_mapping();
        return Cls::create(cache.get(decl), std::move(st));
    });
}

}  // namespace movra::entry
