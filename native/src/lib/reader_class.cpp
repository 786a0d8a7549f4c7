// movra._movra_native.Reader: batches of 8-field unit tuples from a TMX or XLIFF
// file, read with the interpreter lock released.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/debug_quote.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/host_build.hpp"
#include "lib/interchange_options.hpp"
#include "lib/interchange_reader.hpp"
#include "lib/py.hpp"
#include "lib/unit_decode.hpp"
#include "lib/unit_projector.hpp"
#include "placeholder/placeholder.hpp"

namespace movra::entry {
namespace {

// Backs a Python object that owns one open translation file and hands out its contents batch by
// batch, either as raw records or as finished (key, data) pairs with events for the caller. A read
// takes the exclusive borrow, fills native records with the interpreter lock released, then builds
// Python objects with it held. ReaderState carries what lasts between calls: the stream, a
// held-back error, the exhausted mark and the running placeholder count. The stream is closed as
// soon as it ends or fails, and the properties then answer from a saved header. Reads must not
// overlap: a second one is refused with RuntimeError.
constexpr std::uint64_t kDefaultBatchSize = 256;

// One unit of a `read_units` batch as it is built.
struct BuiltUnit {
    // Empty when no native decoder took the record; the item is then emitted as a raw record tuple
    // with an event of kind 2.
    std::optional<UnitRecord> unit;
    std::string key;
    std::vector<std::pair<long, std::string>> events;  // kinds 0, 1, 3, 4
    std::optional<DecodedUnit::PluralForm> plural;      // kind 5, before them
    bool project = false;  // projected right before it is built
};

// Batches of more units than this give their storage back.
constexpr std::size_t kKeptBatchUnits = 1024;

// A null stream has three meanings, told apart by the other fields: with pending_error set the
// next read raises it, with exhausted set reads return empty results, and with neither they raise
// RuntimeError because the reader is closed.
struct ReaderState {
    InterchangeStream stream;
    // The storage of the last batch's units, for the next one.
    std::vector<BuiltUnit> built;
    // Header answers once the stream is gone; while it is open, header() asks the stream itself,
    // which may learn more as reading goes on.
    InterchangeHeader retained;
    // An error that arrived together with good records. The records are returned first and the
    // next read raises this, once.
    std::optional<InterchangeError> pending_error;
    bool exhausted = false;
    InterchangeFormat format = InterchangeFormat::Tmx;
    ReadMode mode = ReadMode::Full;

    // Where reading stood when the stream was closed.
    std::uint64_t bytes_read = 0;
    // Placeholders and inline codes projected over the stream so far.
    std::uint64_t placeholders_counted = 0;

    // Closes the stream but keeps what the properties still need. The byte count is taken before
    // the close and the header from the close itself, both before reset() drops the stream. A
    // second call does nothing, so the read paths and close() can call it without checking.
    void release() {
        if (stream) {
            bytes_read = stream_bytes_read(*stream);
            retained = close_interchange_stream(*stream);
            stream.reset();
        }
    }
    const InterchangeHeader& header() const noexcept {
        return stream ? stream_header(*stream) : retained;
    }
};

using ReaderClass = py::Class<ReaderState>;

// PyList_SET_ITEM steals the reference, hence release(). If new_text throws halfway, the list is
// freed with its remaining slots still NULL, which Python lists allow.
py::Ref text_list(const std::vector<std::string>& items) {
    py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i) {
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), py::new_text(items[i]).release());
    }
    return list;
}

py::Ref string_map_dict(const StringMap& map) {
    py::Ref dict = py::check(PyDict_New());
    for (const auto& [k, v] : map) {
        py::Ref key = py::new_text(k);
        py::Ref value = py::new_text(v);
        // PyDict_SetItem takes its own references, unlike the list and tuple SET_ITEM macros, so
        // key and value stay owned here and are dropped at the end of each round.
        py::check(PyDict_SetItem(dict.get(), key.get(), value.get()));
    }
    return dict;
}

// Host strings for the few texts that repeat in every record of a batch
// (extension keys, status words, locales): made once per batch.
class RepeatedTexts {
public:
    // Returns a new reference, found by a linear scan that stays short because at most 32 texts
    // are kept. A 33rd distinct text still gets a correct string, but it is made afresh on each
    // request.
    py::Ref get(std::string_view text) {
        for (auto& [k, v] : entries_) {
            if (k == text) return v.dup();
        }
        py::Ref made = py::new_text(text);
        if (entries_.size() < kLimit) entries_.emplace_back(std::string(text), made.dup());
        return made;
    }

private:
    static constexpr std::size_t kLimit = 32;
    std::vector<std::pair<std::string, py::Ref>> entries_;
};

py::Ref record_text(std::string_view utf8);

// Host strings for extensions: each key made once per batch, and a short value
// equal to the one the key had in the record before shares its string.
class ExtensionTexts {
public:
    std::pair<py::Ref, py::Ref> get(std::string_view key, std::string_view value) {
        for (Entry& e : entries_) {
            if (e.key != key) continue;
            // The value_ref test comes first because value is also empty while nothing is kept:
            // without it, an empty extension value would match and a null reference would be
            // returned.
            if (e.value_ref && e.value == value) return {e.key_ref.dup(), e.value_ref.dup()};
            py::Ref made = record_text(value);
            // Values over 64 bytes are neither copied nor kept, and they leave the earlier short
            // value in place. For one key with the values "x", a 100-byte text and "x" again, the
            // third call still shares the string made by the first.
            if (value.size() <= kShortValue) {
                e.value.assign(value);
                e.value_ref = made.dup();
            }
            return {e.key_ref.dup(), std::move(made)};
        }
        py::Ref key_ref = py::new_text(key);
        py::Ref made = record_text(value);
        if (entries_.size() < kLimit) {
            // Once 32 keys are kept, further keys are converted on each request. The entry takes
            // duplicates, so key_ref and made can still be moved into the result below.
            Entry e{std::string(key), key_ref.dup(), std::string(), py::Ref()};
            if (value.size() <= kShortValue) {
                e.value.assign(value);
                e.value_ref = made.dup();
            }
            entries_.push_back(std::move(e));
        }
        return {std::move(key_ref), std::move(made)};
    }

private:
    struct Entry {
        std::string key;
        py::Ref key_ref;
        std::string value;
        py::Ref value_ref;  // empty while no short value is kept
    };
    static constexpr std::size_t kLimit = 32;
    static constexpr std::size_t kShortValue = 64;
    std::vector<Entry> entries_;
};

py::Ref record_text(std::string_view utf8) { return py::new_text(utf8); }

// Builds the tuple in the order complex, unit id, source, target or None, variants as (locale,
// text) pairs, status, extensions, and XML bytes or None. Although r is an rvalue reference,
// nothing is moved out of it: the texts are copied into Python objects and the record keeps its
// buffers for the recycling of the batch.
py::Ref record_tuple(InterchangeUnitRecord&& r, RepeatedTexts& repeated,
                     ExtensionTexts& extensions) {
    py::Ref t = py::check(PyTuple_New(8));
    // Hands ownership of v to the tuple. Each slot is set once, since PyTuple_SET_ITEM does not
    // drop a value that was there before.
    auto set = [&](Py_ssize_t i, py::Ref v) { PyTuple_SET_ITEM(t.get(), i, v.release()); };
    set(0, py::Ref::borrow(r.complex ? Py_True : Py_False));
    set(1, record_text(r.unit_id));
    set(2, record_text(r.source));
    set(3, r.target ? record_text(*r.target) : py::none());
    py::Ref variants = py::check(PyList_New(static_cast<Py_ssize_t>(r.variants.size())));
    for (std::size_t i = 0; i < r.variants.size(); ++i) {
        py::Ref locale = repeated.get(r.variants[i].first);
        py::Ref text = record_text(r.variants[i].second);
        py::Ref pair = py::check(PyTuple_Pack(2, locale.get(), text.get()));
        // Two strings cannot form a cycle: keep the pair out of the collector's way.
        PyObject_GC_UnTrack(pair.get());
        PyList_SET_ITEM(variants.get(), static_cast<Py_ssize_t>(i), pair.release());
    }
    set(4, std::move(variants));
    set(5, repeated.get(r.status));
    py::Ref ext = py::check(PyDict_New());
    for (const auto& [k, v] : r.extensions) {
        auto [key, value] = extensions.get(k, v);
        py::check(PyDict_SetItem(ext.get(), key.get(), value.get()));
    }
    set(6, std::move(ext));
    // The XML goes out as bytes, so unlike the text fields it is not converted to a str here.
    if (r.xml) {
        set(7, py::check(PyBytes_FromStringAndSize(r.xml->data(),
                                                   static_cast<Py_ssize_t>(r.xml->size()))));
    } else {
        set(7, py::none());
    }
    return t;
}

// Converts the arguments to native strings and checks the format and mode names before the file is
// touched, so a bad argument fails without opening anything.
PyObject* reader_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return py::entry([&] {
        static constexpr auto sig = py::params("Reader", 2, "path", "format_name",
                                               "source_language", "target_language", "mode");
        auto a = sig.match(args, kwargs);
        const std::string path = a.text(0);
        const std::string format_name = a.text(1);
        std::optional<std::string> source = a.opt_text(2);
        std::optional<std::string> target = a.opt_text(3);
        const std::string mode_name = a.text_or(4, "full");
        const InterchangeFormat format = parse_format_name(format_name);
        const ReadMode mode = parse_read_mode(mode_name);

        // Declared outside the unlocked scope so that the outcome survives it. A failure is turned
        // into an exception after the lock is held again, because that step works with Python
        // objects.
        std::optional<Result<InterchangeStream, InterchangeError>> opened;
        {
            py::Unlocked nogil;
            opened.emplace(open_interchange_file(path, format, std::move(source), std::move(target),
                                                 mode, false));
        }
        if (!*opened) throw interchange_error_to_exception(std::move(*opened).error());
        ReaderState st;
        st.format = format;
        st.mode = mode;
        st.stream = std::move(**opened);
        st.retained = stream_header(*st.stream);
        // A stream already finished after opening is closed at once. The object is still created:
        // its header properties work, `closed` is true and reads return empty results instead of
        // raising.
        if (stream_finished(*st.stream)) {
            st.release();
            st.exhausted = true;
        }
        return ReaderClass::create(type, std::move(st));
    });
}

PyObject* reader_read_batch(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("read_batch", 0, "batch_size");
        auto a = sig.match(args, nargs, kwnames);
        // Taken before batch_size is converted, because an object with __index__ can run Python
        // code that calls back into this reader. The borrow also covers the unlocked read below,
        // when other threads can run.
        py::ExclusiveBorrow borrow(ReaderClass::flag(self));
        const std::uint64_t size = a.u64_or(0, kDefaultBatchSize);
        // Zero is refused here, while a negative number has already failed in the conversion with
        // OverflowError.
        if (size == 0 || size > kMaxBatchRecords) {
            py::raise(PyExc_ValueError,
                      "batch_size must be between 1 and " + std::to_string(kMaxBatchRecords));
        }
        ReaderState& st = ReaderClass::state(self);
        // Checked before the exhausted and closed states. Suppose a batch comes back with 40
        // records and an error: that call returns the 40, the next raises the error, and the one
        // after raises RuntimeError, since the stream is gone and exhausted was never set.
        if (st.pending_error) {
            InterchangeError e = std::move(*st.pending_error);
            st.pending_error.reset();
            throw interchange_error_to_exception(std::move(e));
        }
        if (st.exhausted) return py::check(PyList_New(0));
        if (!st.stream) py::raise(PyExc_RuntimeError, "native interchange reader is closed");

        InterchangeBatch batch;
        {
            py::Unlocked nogil;
            batch = read_interchange_batch(*st.stream, static_cast<std::size_t>(size));
        }
        // The stream is closed before the error is raised or stored, so a failed file does not
        // stay open until the object dies.
        if (batch.error) {
            st.release();
            if (batch.records.empty()) throw interchange_error_to_exception(std::move(*batch.error));
            st.pending_error = std::move(batch.error);
        } else if (batch.done) {
            st.release();
            st.exhausted = true;
        }
        py::GcPause pause;
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(batch.records.size())));
        RepeatedTexts repeated;
        ExtensionTexts extensions;
        for (std::size_t i = 0; i < batch.records.size(); ++i) {
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                            record_tuple(std::move(batch.records[i]), repeated, extensions).release());
        }
        // Runs after the tuples are built, since they are made from the batch's records. After the
        // end or an error there is no stream to hand the batch to.
        if (st.stream) recycle_interchange_batch(*st.stream, std::move(batch));
        return list;
    });
}

// The batch as the host readers build it: (key, Data) pairs, and for a unit
// the native decoders do not take, its 8-field record, for the host's own
// parse. With `project`, each built unit has its placeholders projected as
// the host's projection step would. Returns (items, events, any_complex);
// events are (index, kind, value) in item order: 0 a target locale the host
// registers before the item, 1 a unit without tuid (the host counts it), 2 the
// item is a record to parse (and project), 3 the item still needs the host's
// projection, 4 projecting the item failed: `value` is (unit key, the engine's text),
// 5 the item is a gettext plural form the host links to its group, `value`
// (group key, form index, whether po_msgid takes the group's); the host
// projects such an item itself (a kind 3 follows).
PyObject* reader_read_units(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params(
            "read_units", 0, "batch_size", "source_locale", "source_base", "target_locale",
            "target_base", "requested_source", "requested_target", "domain", "known_targets",
            "version", "project", "runtime_placeholders", "inline_placeholders", "syntaxes",
            "max_placeholders");
        auto a = sig.match(args, nargs, kwnames);
        // Held before the many argument conversions for the same reason as in read_batch, and kept
        // until the result is built, because st is also written between the unlocked projections.
        py::ExclusiveBorrow borrow(ReaderClass::flag(self));
        const std::uint64_t size = a.u64_or(0, kDefaultBatchSize);
        if (size == 0 || size > kMaxBatchRecords) {
            py::raise(PyExc_ValueError,
                      "batch_size must be between 1 and " + std::to_string(kMaxBatchRecords));
        }
        ReaderState& st = ReaderClass::state(self);
        UnitDecodeContext ctx;
        ctx.mode = st.mode;
        ctx.source_locale = a.opt_text(1);
        ctx.source_base = a.text_or(2, "");
        ctx.target_locale = a.opt_text(3);
        ctx.target_base = a.text_or(4, "");
        ctx.requested_source = a.bool_or(5, false);
        ctx.requested_target = a.bool_or(6, false);
        ctx.domain = a.text_or(7, "");
        std::vector<std::string> known = a.opt_text_list(8).value_or(std::vector<std::string>());
        // Copied from the argument as the caller gave it, an empty optional when target_locale is
        // absent or None.
        ctx.document_target = ctx.target_locale;
        ctx.version = a.text_or(9, "");
        ctx.plural_forms = true;  // linked on the host through event 5
        const bool project = a.bool_or(10, false);
        placeholder::OptionArguments option_args;
        // Converted even when project is false, so a wrong type is reported either way. The other
        // projection options, 11, 12 and 14, are converted only when project is true.
        option_args.syntaxes = a.opt_text_list(13);
        std::optional<UnitProjector> projector;
        if (project) {
            // A projector lives for one call, so it is seeded with the stream's running count to
            // make max_placeholders span all batches. If earlier calls reached a count of 900,
            // this one starts at 900 and not at 0.
            projector.emplace(std::move(option_args), a.bool_or(11, true), a.bool_or(12, true),
                              a.u64_or(14, UnitProjector::kDocumentLimit),
                              st.placeholders_counted);
        }
        // Options the engine refuses: every unit goes to the host, which raises where it would.
        const bool options_ok = projector && projector->usable();

        // An exhausted reader answers with the same three-part shape as a full batch, so the
        // caller can unpack it without a special case.
        auto empty_result = [] {
            py::Ref items = py::check(PyList_New(0));
            py::Ref events = py::check(PyList_New(0));
            return py::check(PyTuple_Pack(3, items.get(), events.get(), Py_False));
        };
        if (st.pending_error) {
            InterchangeError e = std::move(*st.pending_error);
            st.pending_error.reset();
            throw interchange_error_to_exception(std::move(e));
        }
        if (st.exhausted) return empty_result();
        if (!st.stream) py::raise(PyExc_RuntimeError, "native interchange reader is closed");

        const bool tmx = st.format == InterchangeFormat::Tmx;
        // For XLIFF an absent version argument falls back to the file's own. An empty string
        // passed explicitly counts as given and is kept.
        if (!tmx && !a.present(9)) ctx.version = stream_header(*st.stream).format_version;
        InterchangeBatch batch;
        // Takes over the storage of the last batch. If something below throws, st.built is simply
        // left empty and the next call allocates again. The clear() makes the later resize()
        // create fresh units, with no events or flags left from the previous batch.
        std::vector<BuiltUnit> built = std::move(st.built);
        built.clear();
        bool any_complex = false;
        {
            py::Unlocked nogil;
            batch = read_interchange_batch(*st.stream, static_cast<std::size_t>(size));
            // The host selects source tuvs by the document source once the stream has one.
            if (tmx && (!ctx.source_locale || ctx.source_locale->empty())) {
                const auto& h = stream_header(*st.stream);
                if (h.source_locale) ctx.source_locale = h.source_locale;
            }
            built.resize(batch.records.size());
            // Grows during this batch so that a new locale is announced once. With known ["fr"]
            // and units registering "fr", "de" and "de", one event 0 with "de" results, on the
            // first unit that has it. The list ends with this call, so the next one relies on
            // known_targets again.
            std::vector<std::string> seen = known;
            for (std::size_t i = 0; i < batch.records.size(); ++i) {
                InterchangeUnitRecord& r = batch.records[i];
                BuiltUnit& b = built[i];
                if (r.complex) {
                    any_complex = true;
                    std::optional<DecodedUnit> d =
                        tmx ? decode_tmx_unit(r, ctx) : decode_xliff_unit(r, ctx);
                    // The unit stays empty and the record goes to the caller for parsing. The loop
                    // moves on, so one undecodable record does not stop the batch.
                    if (!d) continue;
                    for (std::string& locale : d->registered) {
                        bool present = false;
                        for (const std::string& k : seen) present = present || k == locale;
                        if (!present) {
                            // Stored as a copy first, because the next line moves the locale into
                            // the event.
                            seen.push_back(locale);
                            b.events.emplace_back(0, std::move(locale));
                        }
                    }
                    if (d->generated_id) b.events.emplace_back(1, std::string());
                    b.key = std::move(d->key);
                    b.unit = std::move(d->data);
                    b.plural = std::move(d->plural_form);
                } else if (tmx) {
                    // The key is copied before the record is moved into the call on the next line.
                    b.key = r.unit_id;
                    b.unit = plain_tmx_unit(std::move(r), ctx);
                } else if (auto plain = plain_xliff_unit(r)) {
                    b.key = r.unit_id;
                    b.unit = std::move(plain);
                }
                if (!project || !b.unit) continue;
                // A plural form is projected after the host has linked it to its group.
                if (!options_ok || b.plural) {
                    b.events.emplace_back(3, std::string());
                    continue;
                }
                // Set only when options_ok holds, which implies that projector has a value; the
                // build loop dereferences it on that basis.
                b.project = true;
            }
        }
        // Same order as in read_batch: close, then raise if there is nothing to return, else hold
        // the error back for the next call. Units already built from good records are still
        // delivered.
        if (batch.error) {
            st.release();
            if (batch.records.empty()) throw interchange_error_to_exception(std::move(*batch.error));
            st.pending_error = std::move(batch.error);
        } else if (batch.done) {
            st.release();
            st.exhausted = true;
        }
        py::GcPause pause;
        DataModelHandles h = load_data_model_classes();
        const std::size_t n = batch.records.size();
        py::Ref list = py::check(PyList_New(static_cast<Py_ssize_t>(n)));
        py::Ref events = py::check(PyList_New(0));
        RepeatedTexts repeated;
        ExtensionTexts extensions;
        // Appends one (index, kind, value) tuple. PyTuple_Pack and PyList_Append take their own
        // references, so the local ones can be dropped. The calls below run in item order, which
        // keeps the event list in that order too.
        auto event = [&](std::size_t index, long kind, py::Ref value) {
            py::Ref i = py::check(PyLong_FromSize_t(index));
            py::Ref k = py::check(PyLong_FromLong(kind));
            py::Ref e = py::check(PyTuple_Pack(3, i.get(), k.get(), value.get()));
            py::check(PyList_Append(events.get(), e.get()));
        };
        for (std::size_t i = 0; i < n; ++i) {
            BuiltUnit& b = built[i];
            if (b.project) {
                // one unit's projected records at a time
                b.project = false;
                std::optional<std::string> refused;
                {
                    // Projection works on native data alone, so other threads may run meanwhile;
                    // the exclusive borrow still keeps them off this reader.
                    py::Unlocked nogil;
                    refused = projector->project(*b.unit);
                }
                // Stored after each unit, not at the end, so the count survives if building a
                // later item throws.
                st.placeholders_counted = projector->counted();
                if (refused) b.events.emplace_back(4, std::move(*refused));
            }
            bool failed = false;
            for (auto& [kind, value] : b.events) {
                // The decode loop queued a kind 3 for this plural unit, but it has to follow the
                // kind 5. It is skipped here and sent after the link below, giving for example 0,
                // 1, 5, 3 for one item.
                if (kind == 3 && b.plural) continue;
                if (kind == 4) {
                    // The unit's key beside the engine's text: the host names both.
                    py::Ref k = py::new_text(b.key);
                    py::Ref text = py::new_text(value);
                    event(i, kind, py::check(PyTuple_Pack(2, k.get(), text.get())));
                } else {
                    event(i, kind, kind == 0 ? py::new_text(value) : py::none());
                }
                failed = failed || kind == 4;
            }
            if (b.plural) {
                py::Ref root = py::new_text(b.plural->root);
                py::Ref index = py::new_text(b.plural->index);
                py::Ref value = py::check(PyTuple_Pack(3, root.get(), index.get(),
                                                       b.plural->msgid_open ? Py_True : Py_False));
                event(i, 5, std::move(value));
                if (project) event(i, 3, py::none());
            }
            py::Ref item;
            // A unit whose projection failed leaves None in its slot, so the indexes in the events
            // still match the list. The other units of the batch are built as usual.
            if (failed) {
                item = py::none();
            } else if (b.unit) {
                py::Ref k = record_text(b.key);
                py::Ref data = build_data_object(h, std::move(*b.unit));
                item = py::check(PyTuple_Pack(2, k.get(), data.get()));
            } else {
                // No unit was built, so the caller gets the raw record tuple in place of a (key,
                // data) pair, and the event tells the two apart.
                event(i, 2, py::none());
                item = record_tuple(std::move(batch.records[i]), repeated, extensions);
            }
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
        }
        // The test is on capacity, not on this batch's size. 256 units in storage for 256 are kept
        // for the next call; after a batch of 2000 the storage is at least that large and is freed
        // when this call returns.
        if (built.capacity() <= kKeptBatchUnits) {
            built.clear();
            st.built = std::move(built);
        }
        if (st.stream) recycle_interchange_batch(*st.stream, std::move(batch));
        return py::check(
            PyTuple_Pack(3, list.get(), events.get(), any_complex ? Py_True : Py_False));
    });
}

// May be called repeatedly, and after a read has already closed the stream. The saved header and
// byte count stay readable.
PyObject* reader_close(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("close", 0);
        // The result is not needed: the call is there to raise TypeError when any argument is
        // passed.
        sig.match(args, nargs, kwnames);
        py::ExclusiveBorrow borrow(ReaderClass::flag(self));
        ReaderState& st = ReaderClass::state(self);
        st.release();
        // An error not yet reported is dropped. Clearing exhausted makes later reads raise
        // RuntimeError even if the file had been read to its end, where they returned empty
        // results before the close.
        st.pending_error.reset();
        st.exhausted = false;
        return py::none();
    });
}

// Runs f under a shared borrow, so properties can be read side by side but are refused with
// RuntimeError while a read or close is in progress. f must return an owned reference, because the
// borrow ends as it returns.
template <class F>
PyObject* header_property(PyObject* self, F&& f) {
    return py::entry([&] {
        py::SharedBorrow borrow(ReaderClass::flag(self));
        return f(ReaderClass::state(self));
    });
}

// Also true after a read reached the end of the file or failed, not just after close().
PyObject* get_closed(PyObject* self, void*) {
    return header_property(self, [](ReaderState& st) {
        return py::Ref::borrow(st.stream ? Py_False : Py_True);
    });
}
PyObject* get_version(PyObject* self, void*) {
    return header_property(self,
                           [](ReaderState& st) { return py::new_text(st.header().format_version); });
}
PyObject* get_source_locale(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return py::new_opt_text(st.header().source_locale); });
}
PyObject* get_target_locale(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return py::new_opt_text(st.header().target_locale); });
}
PyObject* get_source_language(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return py::new_opt_text(st.header().source_language); });
}
PyObject* get_target_language(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return py::new_opt_text(st.header().target_language); });
}
PyObject* get_target_locales(PyObject* self, void*) {
    return header_property(self,
                           [](ReaderState& st) { return text_list(st.header().target_locales); });
}
PyObject* get_target_languages(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return text_list(st.header().target_languages); });
}
PyObject* get_export_origin(PyObject* self, void*) {
    return header_property(self,
                           [](ReaderState& st) { return py::new_text(st.header().export_origin); });
}
PyObject* get_export_timestamp(PyObject* self, void*) {
    return header_property(
        self, [](ReaderState& st) { return py::new_text(st.header().export_timestamp); });
}
// The live count while the stream is open, then the one saved by release(), so the value does not
// fall back to zero on closing.
PyObject* get_bytes_read(PyObject* self, void*) {
    return header_property(self, [](ReaderState& st) {
        const std::uint64_t read = st.stream ? stream_bytes_read(*st.stream) : st.bytes_read;
        return py::check(PyLong_FromUnsignedLongLong(read));
    });
}
PyObject* get_extensions(PyObject* self, void*) {
    return header_property(self,
                           [](ReaderState& st) { return string_map_dict(st.header().extensions); });
}

// Needs static storage: Python's method descriptors keep pointers into this table for as long as
// the type lives. The null entry marks its end, so new methods go before it.
PyMethodDef reader_methods[] = {
    py::method("read_batch", reader_read_batch, doc::read_batch),
    py::method("read_units", reader_read_units, doc::read_units),
    py::method("close", reader_close, doc::close),
    py::method_end(),
};

// The entries have no setter, so assigning to one of these attributes raises AttributeError. The
// table must outlive the type as well.
PyGetSetDef reader_getset[] = {
    py::property("closed", get_closed),
    py::property("version", get_version),
    py::property("source_locale", get_source_locale),
    py::property("target_locale", get_target_locale),
    py::property("source_language", get_source_language),
    py::property("target_language", get_target_language),
    py::property("target_locales", get_target_locales),
    py::property("target_languages", get_target_languages),
    py::property("export_origin", get_export_origin),
    py::property("export_timestamp", get_export_timestamp),
    py::property("extensions", get_extensions),
    py::property("bytes_read", get_bytes_read),
    py::property_end(),
};

// The instance size and the dealloc function come from the ReaderState template argument, which
// must be the type that reader_new creates and the methods cast to.
constexpr py::ClassDecl kReaderDecl = py::class_decl<ReaderState>(
    "movra._movra_native.Reader", doc::Reader, reader_new, reader_methods, reader_getset);

py::TypeCache reader_type_cache;

}  // namespace

// Returns a borrowed type and throws py::Pending when creation fails, so it must be called inside
// a py::entry body or an equivalent catch. The interpreter lock must be held; the cache has no
// lock of its own.
PyTypeObject* reader_type() { return reader_type_cache.get(kReaderDecl); }

}  // namespace movra::entry
