// The on-disk key index of the JSON i18n reader.
//
// Two temporary files: the records, appended (a header, the key, the value),
// and an open-addressing hash table of record offsets. Both are read and
// written through a page cache of bounded size, so the index holds no more
// memory than its budget, however many keys it takes. An entry is keyed by a
// namespace (the keys a scope has taken, the repeat numbers of a scope, the
// texts of a locale) and a str kept as the code units of its own kind: any
// str, NUL, lone surrogates and any length among them, is stored and compared
// exactly. A cleared scope gets fresh namespaces; its old entries stay, unseen.
// The files are unlinked as soon as they are open: they go with the index on
// every path. File work runs without the interpreter lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

// The name is given when json_key_index makes the capsule and again when handle_of opens it, so
// both must go through this one constant.
constexpr const char* kCapsule = "movra.json_key_index";

// Thrown by the paged files and by `insert`, which run without the interpreter lock and so cannot
// raise a Python error themselves; Using::unlocked turns the errno kept here into an OSError.
struct IoFailure {
    int error;
};

// A file read and written a page at a time through a direct-mapped cache.
class PagedFile {
public:
    static constexpr std::size_t kPageShift = 12;
    static constexpr std::size_t kPage = std::size_t{1} << kPageShift;

    // Takes over the descriptor and rounds the budget down to a power of two of pages, at least
    // one, so that `page & mask_` picks a frame. A budget of 24576 bytes is six pages and gives
    // four frames. The page buffers themselves are allocated on first use in `frame`.
    PagedFile(int fd, std::size_t budget) : fd_(fd) {
        std::size_t frames = 1;
        while (frames * 2 * kPage <= budget) frames *= 2;
        frames_.resize(frames);
        mask_ = frames - 1;
    }
    // Dirty frames are dropped, not stored: the file has no name by now and nobody can read it
    // again.
    ~PagedFile() { ::close(fd_); }
    PagedFile(const PagedFile&) = delete;
    PagedFile& operator=(const PagedFile&) = delete;

    // Copies page by page, so a range may cross page borders: 10 bytes at offset 4090 take 6 from
    // the end of page 0 and 4 from the start of page 1. Bytes never written read as zeros.
    void read(std::uint64_t at, void* out, std::size_t n) {
        auto* dst = static_cast<char*>(out);
        while (n > 0) {
            std::size_t off = static_cast<std::size_t>(at & (kPage - 1));
            std::size_t take = std::min(n, kPage - off);
            std::memcpy(dst, frame(at >> kPageShift).data.get() + off, take);
            dst += take;
            at += take;
            n -= take;
        }
    }

    // Changes only the cached pages; they reach the file when their frame is needed for another
    // page. The page is loaded first even for a short write, since its other bytes must survive.
    // With `n` 0 nothing is touched, so `in` may then be null, as `take` passes it.
    void write(std::uint64_t at, const void* in, std::size_t n) {
        const auto* src = static_cast<const char*>(in);
        while (n > 0) {
            std::size_t off = static_cast<std::size_t>(at & (kPage - 1));
            std::size_t take = std::min(n, kPage - off);
            Frame& f = frame(at >> kPageShift);
            std::memcpy(f.data.get() + off, src, take);
            f.dirty = true;
            src += take;
            at += take;
            n -= take;
        }
    }

    // Compares in place in the cache, without a buffer for the whole key, and stops at the first
    // page that differs. Zero bytes are equal.
    bool equal(std::uint64_t at, const char* data, std::size_t n) {
        while (n > 0) {
            std::size_t off = static_cast<std::size_t>(at & (kPage - 1));
            std::size_t take = std::min(n, kPage - off);
            if (std::memcmp(frame(at >> kPageShift).data.get() + off, data, take) != 0) return false;
            data += take;
            at += take;
            n -= take;
        }
        return true;
    }

    std::uint64_t read_u64(std::uint64_t at) {
        std::uint64_t v;
        read(at, &v, sizeof v);
        return v;
    }
    void write_u64(std::uint64_t at, std::uint64_t v) { write(at, &v, sizeof v); }

private:
    // Marks a frame that holds no page. No real page has this number, since a page number is an
    // offset shifted right by 12.
    static constexpr std::uint64_t kNoPage = ~std::uint64_t{0};
    struct Frame {
        std::uint64_t page = kNoPage;
        bool dirty = false;
        std::unique_ptr<char[]> data;
    };

    // Each page has just one frame it can be in, so a miss evicts whatever is there, storing it
    // first if dirty. The reference is good only until the next call, which may put another page
    // in the same frame; callers copy or compare at once and ask again for the next page.
    Frame& frame(std::uint64_t page) {
        Frame& f = frames_[page & mask_];
        if (f.page == page) return f;
        if (!f.data) {
            f.data.reset(new char[kPage]);
        } else if (f.dirty) {
            store(f);
        }
        load(f, page);
        return f;
    }

    // Writes a whole page, going on after short writes and signals. The dirty mark goes only once
    // all of it is written, so a failed store does not pass for a finished one.
    void store(Frame& f) {
        std::size_t done = 0;
        auto at = static_cast<off_t>(f.page << kPageShift);
        while (done < kPage) {
            ssize_t n = ::pwrite(fd_, f.data.get() + done, kPage - done, at + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw IoFailure{errno};
            }
            done += static_cast<std::size_t>(n);
        }
        f.dirty = false;
    }

    void load(Frame& f, std::uint64_t page) {
        // The buffer is about to be overwritten, so the frame gives up its old page first. If the
        // read fails, the frame then counts as empty and does not pass half-read bytes off as the
        // page it held before.
        f.page = kNoPage;
        std::size_t done = 0;
        auto at = static_cast<off_t>(page << kPageShift);
        while (done < kPage) {
            ssize_t n = ::pread(fd_, f.data.get() + done, kPage - done, at + static_cast<off_t>(done));
            if (n < 0) {
                if (errno == EINTR) continue;
                throw IoFailure{errno};
            }
            if (n == 0) break;  // past the end: never written, zeros
            done += static_cast<std::size_t>(n);
        }
        // Fills what the file did not have. The hash table depends on this: a slot never written
        // reads as reference 0, which means free, so neither the first table nor a doubled one has
        // to be cleared.
        std::memset(f.data.get() + done, 0, kPage - done);
        f.page = page;
    }

    int fd_;
    std::vector<Frame> frames_;
    std::uint64_t mask_ = 0;
};

// A str as the code units of its kind; equal strs have equal kinds and units.
struct Raw {
    int kind;
    const char* data;
    std::size_t size;  // in bytes
};

// The size is in bytes: three characters of kind 2 give 6. The kind is 1, 2 or 4, so a text's kind
// is never 0, which leaves 0 free for values that are no text. Needs the interpreter lock, as it
// may raise.
Raw raw_of(PyObject* text) {
    if (!PyUnicode_Check(text)) py::raise_not_instance(text, "str");
    int kind = PyUnicode_KIND(text);
    return Raw{kind, static_cast<const char*>(PyUnicode_DATA(text)),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * static_cast<std::size_t>(kind)};
}

// Copies a scope or locale into a map key with the kind as its first byte. Without that byte, two
// characters of kind 1 and one character of kind 2 with the same two bytes would name the same
// namespace.
std::string raw_name(PyObject* text) {
    Raw r = raw_of(text);
    std::string name(1, static_cast<char>(r.kind));
    name.append(r.data, r.size);
    return name;
}

__extension__ typedef unsigned __int128 Wide;

// Multiplies to 128 bits and folds the high half onto the low one, so that the high bits of the
// product, which depend on all the input bits, are not lost.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// Record layout: key bytes, value bytes, key kind, value kind, then the key and
// the value, padded to 8 bytes.
struct RecordHead {
    std::uint64_t key_size;
    std::uint64_t value_size;
    std::uint8_t key_kind;
    std::uint8_t value_kind;
    std::uint8_t pad[6];
};
static_assert(sizeof(RecordHead) == 24);

constexpr std::uint64_t kNotFound = ~std::uint64_t{0};
constexpr unsigned kNsShift = 48;
// Records start at multiples of 8, so their offsets are kept divided by 8, plus 1 so that no entry
// has the reference 0 of a free slot: the record at 0 has the number 1, the one at 32 has 5. The
// mask takes that number out from under the namespace in the top 16 bits.
constexpr std::uint64_t kRefMask = (std::uint64_t{1} << kNsShift) - 1;
constexpr std::uint32_t kMaxNamespaces = 0xFFFF;
constexpr std::uint64_t kSlotBytes = 16;  // hash, namespace << 48 | record offset / 8 + 1

// The slot is good only until the next insert, which may fill it or double the table. The record
// offset stays good, since records never move.
struct Found {
    std::uint64_t record;  // kNotFound when absent
    std::uint64_t slot;    // where it is, or the free slot it would take
};

class KeyIndex {
public:
    // A quarter of the budget goes to the records and the rest to the slots, each then rounded
    // down by PagedFile. The seeds are drawn anew for each index, so hashes mean nothing outside
    // the index that made them.
    KeyIndex(int records_fd, int slots_fd, std::size_t budget)
        : records_(records_fd, budget / 4), slots_(slots_fd, budget - budget / 4) {
        std::random_device device;
        seed_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        seed2_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
        capacity_ = std::uint64_t{1} << bits_;
    }

    // Handed to the InUse base of Using and looked at by json_key_index_close, so that the index
    // is not freed while another thread works on it without the interpreter lock.
    std::atomic<bool> busy{false};
    // Set once and never reset: after a failed write the records and the table may disagree, so
    // Using refuses the index from then on and only closing it is left.
    bool failed = false;

    // Takes 8 bytes at a time, then the 0 to 7 left over, padded with zeros: a key of 13 bytes is
    // one full word and 5 more bytes. Kind and size go in at the start, so the padding does not
    // make keys of different lengths alike. The namespace is not part of the hash, which lets
    // json_key_index_targets hash a key once for all locales.
    std::uint64_t hash(const Raw& key) const {
        std::uint64_t h = mix(seed_ ^ static_cast<std::uint64_t>(key.kind), key.size ^ 0xe7037ed1a0b428dbULL);
        const char* p = key.data;
        std::size_t n = key.size;
        while (n >= 8) {
            std::uint64_t w;
            std::memcpy(&w, p, 8);
            h = mix(w ^ 0xa0761d6478bd642fULL, h ^ seed2_);
            p += 8;
            n -= 8;
        }
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = mix(w ^ 0x8ebc6af09c88c6e3ULL, h ^ seed2_ ^ n);
        return mix(h ^ 0x589965cc75374cc3ULL, seed_ | 1);
    }

    // Linear probing from the home slot up to the first free one. The same key in several
    // namespaces has the same home, so they sit in one run and are told apart by the reference.
    // The search ends because `insert` doubles the table at 70 percent full and so leaves free
    // slots, and it may stop at a free one because entries are never removed.
    Found find(std::uint32_t ns, const Raw& key, std::uint64_t h) {
        std::uint64_t mask = capacity_ - 1;
        std::uint64_t i = home(h, bits_);
        for (;;) {
            std::uint64_t at = base_ + i * kSlotBytes;
            std::uint64_t ref = slots_.read_u64(at + 8);
            if (ref == 0) return Found{kNotFound, i};
            // The cheap tests come first: the record, in another file, is read only when both
            // namespace and hash agree. The key comparison still decides, as different keys can
            // share a hash.
            if ((ref >> kNsShift) == ns && slots_.read_u64(at) == h) {
                std::uint64_t record = ((ref & kRefMask) - 1) * 8;
                if (key_equals(record, key)) return Found{record, i};
            }
            i = (i + 1) & mask;
        }
    }

    // Adds an entry that `find` did not find at `slot`; the value is `value_size` bytes.
    std::uint64_t insert(std::uint32_t ns, const Raw& key, std::uint64_t h, std::uint64_t slot,
                         const char* value, std::size_t value_size, int value_kind) {
        std::uint64_t record = end_;
        RecordHead head{key.size, value_size, static_cast<std::uint8_t>(key.kind),
                        static_cast<std::uint8_t>(value_kind), {}};
        std::uint64_t next = record + sizeof head + key.size + value_size;
        next = (next + 7) & ~std::uint64_t{7};
        // Checked before anything is written: a larger number would run into the namespace bits of
        // the reference.
        if ((record / 8 + 1) > kRefMask) throw IoFailure{EFBIG};
        records_.write(record, &head, sizeof head);
        records_.write(record + sizeof head, key.data, key.size);
        records_.write(record + sizeof head + key.size, value, value_size);
        end_ = next;
        // The slot comes after the record is complete, so the table never points at a record that
        // is not there yet.
        put_slot(base_, slot, h, (static_cast<std::uint64_t>(ns) << kNsShift) | (record / 8 + 1));
        // The first table has 4096 slots, so the 2868th entry doubles it (28680 > 28672). From
        // here on slot numbers from an earlier `find` are void, while `record` stays right.
        if (++count_ * 10 > capacity_ * 7) grow();
        return record;
    }

    RecordHead head(std::uint64_t record) {
        RecordHead head;
        records_.read(record, &head, sizeof head);
        return head;
    }
    // The value follows the key directly, without padding: for a key of 2 bytes it starts 26 bytes
    // into the record. It may thus be unaligned, which is why it is only copied as bytes.
    std::uint64_t value_at(std::uint64_t record, const RecordHead& head) const {
        return record + sizeof head + head.key_size;
    }
    void read(std::uint64_t at, void* out, std::size_t n) { records_.read(at, out, n); }
    void write_u64(std::uint64_t at, std::uint64_t v) { records_.write_u64(at, v); }
    std::uint64_t read_u64(std::uint64_t at) { return records_.read_u64(at); }

    // Numbers run from 1 to 65535 and must fit the 16 bits above the record number. They are never
    // given back, so clearing a scope and using it again takes new ones. Raises, so it must be
    // called with the interpreter lock held.
    std::uint32_t new_namespace() {
        if (next_ns_ > kMaxNamespaces) py::raise(PyExc_OverflowError, "JSON key index has too many scopes");
        return next_ns_++;
    }

    // Namespaces by the raw name of their scope or locale.
    std::unordered_map<std::string, std::uint32_t> taken_ns, suffix_ns, locale_ns;
    // The locales with texts, in the order they were first stored.
    std::vector<std::pair<py::Ref, std::uint32_t>> locales;

private:
    bool key_equals(std::uint64_t record, const Raw& key) {
        RecordHead h = head(record);
        if (h.key_kind != key.kind || h.key_size != key.size) return false;
        return records_.equal(record + sizeof h, key.data, key.size);
    }

    // The reference is what marks a slot as used. `base` is passed in because `grow` fills the new
    // table while base_ still names the old one.
    void put_slot(std::uint64_t base, std::uint64_t slot, std::uint64_t h, std::uint64_t ref) {
        std::uint64_t at = base + slot * kSlotBytes;
        slots_.write_u64(at, h);
        slots_.write_u64(at + 8, ref);
    }

    // A hash's first slot: its top bits, so that doubling the table keeps the entries in
    // order and rewrites it front to back.
    static std::uint64_t home(std::uint64_t h, unsigned bits) { return h >> (64 - bits); }

    // Doubles the table into fresh space after the old one.
    void grow() {
        // The first doubling puts 8192 slots at byte 65536, just after the first 4096 slots of 16
        // bytes. An entry with home i in the old table has home 2i or 2i + 1 in the new one, so
        // both are walked in nearly one direction and a small cache does.
        std::uint64_t old_base = base_;
        std::uint64_t old_capacity = capacity_;
        std::uint64_t capacity = old_capacity * 2;
        std::uint64_t base = old_base + old_capacity * kSlotBytes;
        std::uint64_t mask = capacity - 1;
        for (std::uint64_t i = 0; i < old_capacity; ++i) {
            std::uint64_t at = old_base + i * kSlotBytes;
            std::uint64_t ref = slots_.read_u64(at + 8);
            if (ref == 0) continue;
            // The stored hash is enough to place the entry again, so the records are not read. All
            // entries are known to differ, so only a free slot is looked for.
            std::uint64_t h = slots_.read_u64(at);
            std::uint64_t j = home(h, bits_ + 1);
            while (slots_.read_u64(base + j * kSlotBytes + 8) != 0) j = (j + 1) & mask;
            put_slot(base, j, h, ref);
        }
        // Switched only when every entry is in the new table; until then the fields describe the
        // old one, which was only read. The space of the old table is not used again.
        base_ = base;
        capacity_ = capacity;
        ++bits_;
    }

    PagedFile records_;
    PagedFile slots_;
    std::uint64_t seed_ = 0;
    std::uint64_t seed2_ = 0;
    std::uint64_t base_ = 0;
    unsigned bits_ = 12;
    std::uint64_t capacity_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t end_ = 0;
    std::uint32_t next_ns_ = 1;
};

// Lets the index be closed before the capsule goes: `index` is then null, and Using turns that
// into a ValueError.
struct Handle {
    std::unique_ptr<KeyIndex> index;
};

// The index of a capsule, marked busy for a scope; a second thread is refused.
class Using : public py::InUse {
public:
    explicit Using(Handle* h)
        : InUse(h->index ? &h->index->busy : nullptr, "JSON key index is in use by another thread"),
          index_(h->index.get()) {
        if (!index_) py::raise(PyExc_ValueError, "JSON key index is closed");
        if (index_->failed) py::raise(PyExc_RuntimeError, "JSON key index failed in an earlier write");
    }
    KeyIndex& operator*() const { return *index_; }
    KeyIndex* operator->() const { return index_; }

    // Runs `work` without the interpreter lock; a file failure is raised as OSError.
    template <class Work>
    void unlocked(Work&& work) {
        // The number is carried out of the inner block because the lock must be back before a
        // Python error can be set. An exception other than IoFailure, such as a failed allocation,
        // passes through but marks the index failed too, since an insert or a doubling may be half
        // done.
        int error = 0;
        {
            py::Unlocked nogil;
            try {
                work();
            } catch (const IoFailure& failure) {
                error = failure.error;
            } catch (...) {
                index_->failed = true;  // left part way
                throw;
            }
        }
        if (error != 0) {
            index_->failed = true;
            // Set again here, as taking the lock back may have changed errno.
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::Pending{};
        }
    }

private:
    KeyIndex* index_;
};

Handle* handle_of(PyObject* capsule) { return py::capsule_object<Handle>(capsule, kCapsule); }

// O_EXCL refuses a name that already exists, so the index never opens, and then unlinks, a file it
// did not make. The descriptor belongs to the caller.
int open_unlinked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::Pending{};
    }
    if (::unlink(path.c_str()) != 0) {
        // Kept aside because close may change errno before the error is raised.
        int error = errno;
        ::close(fd);
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::Pending{};
    }
    return fd;
}

// The items of a sequence of str, held by a list of our own while the lock is released.
struct Texts {
    py::Ref list;
    std::vector<Raw> raw;
};

Texts texts_of(PyObject* sequence, const char* name) {
    Texts t;
    // Always a new list, even when a list came in: it holds a reference to each str, so the Raw
    // pointers stay good if another thread changes the caller's sequence while the lock is
    // released.
    t.list = py::check(PySequence_List(sequence));
    Py_ssize_t n = PyList_GET_SIZE(t.list.get());
    t.raw.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyList_GET_ITEM(t.list.get(), i);
        // Tested here, ahead of raw_of, so that the error names the argument at fault.
        if (!PyUnicode_Check(item)) {
            PyErr_Format(PyExc_TypeError, "%s must hold str, got %.200s", name, Py_TYPE(item)->tp_name);
            throw py::Pending{};
        }
        t.raw.push_back(raw_of(item));
    }
    return t;
}

// Finds the namespace of a name or makes one on first use. Called before `unlocked`, since running
// out of numbers raises a Python error. The maps passed here share one counter, so a claimed scope
// takes two numbers: one for its keys, one for its repeats.
std::uint32_t namespace_for(KeyIndex& index, std::unordered_map<std::string, std::uint32_t>& table,
                            const std::string& name) {
    auto it = table.find(name);
    if (it != table.end()) return it->second;
    std::uint32_t ns = index.new_namespace();
    table.emplace(name, ns);
    return ns;
}

// "key#n" in the kind of the key: ASCII added to a str keeps its kind.
void append_repeat(std::string& out, const Raw& key, std::uint64_t n) {
    out.assign(key.data, key.size);
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    auto unit = [&](char c) {
        if (key.kind == 1) {
            out.push_back(c);
        } else if (key.kind == 2) {
            auto u = static_cast<std::uint16_t>(c);
            out.append(reinterpret_cast<const char*>(&u), 2);
        } else {
            auto u = static_cast<std::uint32_t>(c);
            out.append(reinterpret_cast<const char*>(&u), 4);
        }
    };
    unit('#');
    while (len > 0) unit(digits[--len]);
}

// The next repeat number of `key` in a scope's suffix namespace, from 2 on.
std::uint64_t next_suffix(KeyIndex& index, std::uint32_t ns, const Raw& key) {
    std::uint64_t h = index.hash(key);
    Found f = index.find(ns, key, h);
    if (f.record == kNotFound) {
        // The record keeps the number to give next: the first call returns 2 and leaves 3, the
        // second returns 3 and leaves 4. The value kind 0 says that it is no text.
        std::uint64_t three = 3;
        index.insert(ns, key, h, f.slot, reinterpret_cast<const char*>(&three), sizeof three, 0);
        return 2;
    }
    RecordHead head = index.head(f.record);
    std::uint64_t at = index.value_at(f.record, head);
    std::uint64_t found = index.read_u64(at);
    // Overwritten in place, which works because the value is 8 bytes from the start. The number is
    // used up even if the caller then finds "key#n" taken, so its loop moves on to a new candidate
    // each time.
    index.write_u64(at, found + 1);
    return found;
}

// Takes `key` in a namespace; false when it was taken already.
bool take(KeyIndex& index, std::uint32_t ns, const Raw& key) {
    std::uint64_t h = index.hash(key);
    Found f = index.find(ns, key, h);
    if (f.record != kNotFound) return false;
    index.insert(ns, key, h, f.slot, nullptr, 0, 0);
    return true;
}

// The first text of a key in a locale stays; false tells json_key_index_store to look for a repeat
// name. An empty text is stored as well, with kind 1 and size 0.
bool store_text(KeyIndex& index, std::uint32_t ns, const Raw& key, const Raw& text) {
    std::uint64_t h = index.hash(key);
    Found f = index.find(ns, key, h);
    if (f.record != kNotFound) return false;
    index.insert(ns, key, h, f.slot, text.data, text.size, text.kind);
    return true;
}

// Python wants the length in code units, hence the division. The new str has its own copy, so the
// buffer may go afterwards.
py::Ref new_str(int kind, const char* data, std::size_t size) {
    return py::check(PyUnicode_FromKindAndData(kind, data, static_cast<Py_ssize_t>(size / static_cast<std::size_t>(kind))));
}

}  // namespace

PyObject* json_key_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index", 2, "directory", "budget");
        auto a = sig.match(args, nargs, kwnames);
        // Encoded as the file system encodes it, so that any directory Python names opens.
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(a.get(0), &encoded)) throw py::Pending{};
        py::Ref held = py::Ref::steal(encoded);
        std::string directory(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        // Left out, the budget is 0 and raised to the least, 32768 bytes: 8192 for the records
        // (two pages) and 24576 for the slots (four pages after rounding).
        std::uint64_t budget = a.u64_or(1, 0);
        if (budget < 2 * 4 * PagedFile::kPage) budget = 2 * 4 * PagedFile::kPage;
        int records = open_unlinked(directory + "/records");
        int slots = -1;
        try {
            // No PagedFile owns the first descriptor yet, so it has to be closed by hand when the
            // second file cannot be opened.
            slots = open_unlinked(directory + "/slots");
        } catch (...) {
            ::close(records);
            throw;
        }
        auto handle = std::make_unique<Handle>();
        handle->index = std::make_unique<KeyIndex>(records, slots, static_cast<std::size_t>(budget));
        return py::new_capsule(std::move(handle), kCapsule);
    });
}

// Returns the keys in order, each made unique within the scope. In a fresh scope "a", "a", "a#2"
// give "a", "a#2", "a#2#2": the second key takes "a#2", so the third is itself a repeat. In the
// order "a#2", "a", "a" the last one finds "a#2" taken and becomes "a#3".
PyObject* json_key_index_claim(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index_claim", 3, "index", "scope", "keys");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        std::string scope = raw_name(a.get(1));
        Texts keys = texts_of(a.get(2), "keys");
        std::uint32_t taken_ns = namespace_for(*index, index->taken_ns, scope);
        std::uint32_t suffix_ns = namespace_for(*index, index->suffix_ns, scope);
        // Per key: its own, or the offset of its repeat in `repeats`.
        std::vector<std::pair<std::size_t, std::size_t>> placed(keys.raw.size(), {kNotFound, 0});
        std::string repeats;
        index.unlocked([&] {
            std::string candidate;
            for (std::size_t i = 0; i < keys.raw.size(); ++i) {
                const Raw& key = keys.raw[i];
                if (take(*index, taken_ns, key)) continue;
                for (;;) {
                    append_repeat(candidate, key, next_suffix(*index, suffix_ns, key));
                    Raw raw{key.kind, candidate.data(), candidate.size()};
                    if (take(*index, taken_ns, raw)) break;
                }
                // An offset, not a pointer, because `repeats` may move as it grows. No str can be
                // made here without the interpreter lock; they follow below.
                placed[i] = {repeats.size(), candidate.size()};
                repeats += candidate;
            }
        });
        Py_ssize_t n = static_cast<Py_ssize_t>(keys.raw.size());
        py::Ref out = py::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            auto [at, size] = placed[static_cast<std::size_t>(i)];
            // A key that was free comes back as the very object passed in; only a repeat costs a
            // new str.
            py::Ref item = at == kNotFound
                               ? py::Ref::borrow(PyList_GET_ITEM(keys.list.get(), i))
                               : new_str(keys.raw[static_cast<std::size_t>(i)].kind, repeats.data() + at, size);
            PyList_SET_ITEM(out.get(), i, item.release());
        }
        return out;
    });
}

// Stores one text per key in the locale, whose namespace is shared by all scopes. A key that
// already has a text there goes under the next free "key#n". Those numbers come from the scope's
// own counter, the one json_key_index_claim uses, so each call moves the other's numbers on.
PyObject* json_key_index_store(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("json_key_index_store", 5, "index", "scope", "locale", "keys", "texts");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        std::string scope = raw_name(a.get(1));
        PyObject* locale = a.get(2);
        std::string locale_name = raw_name(locale);
        Texts keys = texts_of(a.get(3), "keys");
        Texts texts = texts_of(a.get(4), "texts");
        if (keys.raw.size() != texts.raw.size()) py::raise(PyExc_ValueError, "keys and texts differ in length");
        std::uint32_t suffix_ns = namespace_for(*index, index->suffix_ns, scope);
        auto known = index->locale_ns.find(locale_name);
        std::uint32_t text_ns;
        if (known != index->locale_ns.end()) {
            text_ns = known->second;
        } else {
            // Made first, as it may raise: neither the list nor the map has changed then.
            text_ns = index->new_namespace();
            index->locales.emplace_back(py::Ref::borrow(locale), text_ns);
            index->locale_ns.emplace(locale_name, text_ns);
        }
        index.unlocked([&] {
            std::string candidate;
            for (std::size_t i = 0; i < keys.raw.size(); ++i) {
                const Raw& key = keys.raw[i];
                if (store_text(*index, text_ns, key, texts.raw[i])) continue;
                for (;;) {
                    append_repeat(candidate, key, next_suffix(*index, suffix_ns, key));
                    Raw raw{key.kind, candidate.data(), candidate.size()};
                    if (store_text(*index, text_ns, raw, texts.raw[i])) break;
                }
            }
        });
        return py::none();
    });
}

// Sets the number each key gives out next: after "a" is set to 5, its next repeat is tried as
// "a#5" and 6 is kept. A key given twice keeps the later number.
PyObject* json_key_index_suffixes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig =
            py::params("json_key_index_suffixes", 4, "index", "scope", "keys", "numbers");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        std::string scope = raw_name(a.get(1));
        Texts keys = texts_of(a.get(2), "keys");
        py::Ref numbers_list = py::check(PySequence_List(a.get(3)));
        if (static_cast<std::size_t>(PyList_GET_SIZE(numbers_list.get())) != keys.raw.size())
            py::raise(PyExc_ValueError, "keys and numbers differ in length");
        std::vector<std::uint64_t> numbers;
        for (std::size_t i = 0; i < keys.raw.size(); ++i)
            numbers.push_back(py::to_u64(PyList_GET_ITEM(numbers_list.get(), static_cast<Py_ssize_t>(i))));
        std::uint32_t suffix_ns = namespace_for(*index, index->suffix_ns, scope);
        index.unlocked([&] {
            for (std::size_t i = 0; i < keys.raw.size(); ++i) {
                const Raw& key = keys.raw[i];
                std::uint64_t h = index->hash(key);
                Found f = index->find(suffix_ns, key, h);
                if (f.record == kNotFound) {
                    // The same 8-byte layout that next_suffix writes, so either of them can
                    // overwrite the other's record in place.
                    index->insert(suffix_ns, key, h, f.slot, reinterpret_cast<const char*>(&numbers[i]),
                                  sizeof numbers[i], 0);
                } else {
                    index->write_u64(index->value_at(f.record, index->head(f.record)), numbers[i]);
                }
            }
        });
        return py::none();
    });
}

// Returns one dict per key, from locale to text, with the locales in the order of `locales`. A key
// without any text gets an empty dict. Looking up makes no namespaces and adds no entries.
PyObject* json_key_index_targets(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index_targets", 2, "index", "keys");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        Texts keys = texts_of(a.get(1), "keys");
        std::size_t locales = index->locales.size();
        struct Text {
            std::size_t at;
            std::size_t size;
            int kind;  // 0: none
        };
        // One row per key, one column per locale: with 3 locales, key 1 and locale 2 are at 1 * 3
        // + 2 = 5. The kind tells a missing text (0) from an empty one (1, with size 0).
        std::vector<Text> found(keys.raw.size() * locales, Text{0, 0, 0});
        std::string arena;
        std::vector<std::uint32_t> namespaces;
        for (auto& [_, ns] : index->locales) namespaces.push_back(ns);
        index.unlocked([&] {
            for (std::size_t i = 0; i < keys.raw.size(); ++i) {
                const Raw& key = keys.raw[i];
                std::uint64_t h = index->hash(key);
                for (std::size_t l = 0; l < locales; ++l) {
                    Found f = index->find(namespaces[l], key, h);
                    if (f.record == kNotFound) continue;
                    RecordHead head = index->head(f.record);
                    // The texts lie one after the other in `arena` and are found by offset, as
                    // resizing may move the whole buffer.
                    std::size_t at = arena.size();
                    arena.resize(at + head.value_size);
                    index->read(index->value_at(f.record, head), arena.data() + at, head.value_size);
                    found[i * locales + l] = Text{at, static_cast<std::size_t>(head.value_size), head.value_kind};
                }
            }
        });
        Py_ssize_t n = static_cast<Py_ssize_t>(keys.raw.size());
        py::Ref out = py::check(PyList_New(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            py::Ref texts = py::check(PyDict_New());
            for (std::size_t l = 0; l < locales; ++l) {
                const Text& t = found[static_cast<std::size_t>(i) * locales + l];
                if (t.kind == 0) continue;
                py::Ref text = new_str(t.kind, arena.data() + t.at, t.size);
                py::check(PyDict_SetItem(texts.get(), index->locales[l].first.get(), text.get()));
            }
            PyList_SET_ITEM(out.get(), i, texts.release());
        }
        return out;
    });
}

PyObject* json_key_index_taken(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index_taken", 3, "index", "scope", "key");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        std::string scope = raw_name(a.get(1));
        Raw key = raw_of(a.get(2));  // held by the caller
        auto it = index->taken_ns.find(scope);
        // A scope that never claimed a key is answered without making a namespace, so asking uses
        // up no number.
        if (it == index->taken_ns.end()) return py::Ref::borrow(Py_False);
        std::uint32_t ns = it->second;
        bool taken = false;
        index.unlocked([&] {
            // Even a lookup may write: loading a page can push a dirty one out to the file. So it
            // goes through `unlocked` and can fail like the rest.
            taken = index->find(ns, key, index->hash(key)).record != kNotFound;
        });
        return py::Ref::borrow(taken ? Py_True : Py_False);
    });
}

PyObject* json_key_index_clear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index_clear", 2, "index", "scope");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        std::string scope = raw_name(a.get(1));
        // Only the names are forgotten, so the cost does not depend on the number of keys. The
        // next claim gets new namespaces, in which every key is free and repeats start at 2 again.
        // The texts of the locales stay. An unknown scope is no error.
        index->taken_ns.erase(scope);
        index->suffix_ns.erase(scope);
        return py::none();
    });
}

PyObject* json_key_index_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_key_index_close", 1, "index");
        auto a = sig.match(args, nargs, kwnames);
        // Goes without Using, which would refuse a failed or closed index and would still hold the
        // busy flag of the index being freed. Closing twice does nothing the second time.
        Handle* h = handle_of(a.get(0));
        if (h->index && h->index->busy.load())
            py::raise(PyExc_RuntimeError, "JSON key index is in use by another thread");
        // Frees the cache and the locale references and closes both descriptors, which gives the
        // disk space of the unlinked files back.
        h->index.reset();
        return py::none();
    });
}

}  // namespace movra::entry
