#include "common/registry.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace movra {

// ---- SipHash-1-3 ---------------------------------------------------------

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
    std::uint64_t v0, v1, v2, v3;

    SipState(std::uint64_t k0, std::uint64_t k1) noexcept
        : v0(k0 ^ 0x736f6d6570736575ULL),
          v1(k1 ^ 0x646f72616e646f6dULL),
          v2(k0 ^ 0x6c7967656e657261ULL),
          v3(k1 ^ 0x7465646279746573ULL) {}

    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
    void compress(std::uint64_t m) noexcept {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    std::uint64_t finish(std::uint64_t last) noexcept {
        compress(last);
        v2 ^= 0xff;
        round();
        round();
        round();
        return v0 ^ v1 ^ v2 ^ v3;
    }
};

// SipHash-1-3 of `n` bytes at `p`, followed by one 0xFF byte when `ff`.
std::uint64_t sip13(std::uint64_t k0, std::uint64_t k1, const unsigned char* p, std::size_t n,
                    bool ff) noexcept {
    SipState s(k0, k1);
    const std::size_t total = n + (ff ? 1 : 0);
    const unsigned char* words_end = p + (n & ~std::size_t{7});
    for (; p != words_end; p += 8) {
        std::uint64_t m;
        std::memcpy(&m, p, 8);  // little-endian target
        s.compress(m);
    }
    const std::size_t rest = n & 7;
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < rest; ++i) tail |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    if (ff) {
        if (rest == 7) {
            s.compress(tail | (std::uint64_t{0xFF} << 56));
            tail = 0;
        } else {
            tail |= std::uint64_t{0xFF} << (8 * rest);
        }
    }
    return s.finish((static_cast<std::uint64_t>(total) << 56) | tail);
}

// The hash of an id: its bytes followed by one 0xFF byte.
std::uint64_t id_hash(std::uint64_t k0, std::uint64_t k1, std::string_view id) noexcept {
    return sip13(k0, k1, reinterpret_cast<const unsigned char*>(id.data()), id.size(), true);
}

// Hash keys: a per-thread random seed, stepped for every key drawn.
void draw_keys(std::uint64_t& k0, std::uint64_t& k1) {
    struct Seed {
        std::uint64_t k0 = 0, k1 = 0;
        bool init = false;
    };
    thread_local Seed seed;
    if (!seed.init) {
        std::random_device rd;
        seed.k0 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        seed.k1 = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
        seed.init = true;
    }
    k0 = seed.k0++;
    k1 = seed.k1;
}

IoError invalid_data(const char* text) { return IoError::described(IoKind::InvalidData, text); }
IoError size_overflow() { return invalid_data("unit ID registry size overflow"); }
IoError no_vacant_slot() { return invalid_data("unit ID registry table has no vacant slot"); }
IoError not_registered() {
    return IoError::described(IoKind::NotFound, "unit ID is not registered");
}
IoError counter_overflow() { return invalid_data("unit ID suffix counter overflow"); }
IoError registry_failed() {
    return IoError::described(IoKind::Other, "unit ID registry is unavailable after an I/O failure");
}
IoError disk_poisoned() {
    return IoError::described(IoKind::Other,
                              "unit ID registry disk table is unavailable after an I/O failure");
}

constexpr std::uint64_t kSlotSize = 16;
// An id's record in the key file: its counter and length, then its bytes.
constexpr std::uint64_t kRecordHeader = 16;
constexpr std::uint64_t kMaxSlots = std::uint64_t{1} << 59;
constexpr std::uint64_t kMinCapacity = 1024;
constexpr std::size_t kKeyBuffer = 65536;
constexpr std::size_t kCompareChunk = 8192;
constexpr unsigned kReadBackShift = 12;
constexpr std::size_t kReadBackEntries = std::size_t{1} << kReadBackShift;
constexpr std::size_t kReadBackBytes = 112;
constexpr std::uint64_t kRegions = 16;
constexpr std::uint64_t kGrowChunk = std::uint64_t{1} << 20;  // old-table bytes moved between drops
constexpr std::uint64_t kCounterMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

std::uint64_t load_limit(std::uint64_t capacity) noexcept {
    // floor(capacity * 7 / 10), saturating
    if (capacity > std::numeric_limits<std::uint64_t>::max() / 7) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return capacity * 7 / 10;
}

// An anonymous temporary file: created in the temporary directory, unlinked.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() { close(); }
    TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    TempFile& operator=(TempFile&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }

    static Result<TempFile, IoError> create(const std::string& directory) {
        const char* dir = std::getenv("TMPDIR");
        const std::string folder = !directory.empty() ? directory : (dir && *dir) ? dir : "/tmp";
        std::string path = folder;
        if (path.back() != '/') path += '/';
        path += ".movra-ids-XXXXXX";
        std::vector<char> buf(path.begin(), path.end());
        buf.push_back('\0');
        int fd = ::mkstemp(buf.data());
        // Named: an unusable temporary directory is the caller's to mend.
        if (fd < 0) return IoError::from_errno_at(errno, folder);
        ::unlink(buf.data());
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        TempFile f;
        f.fd_ = fd;
        return f;
    }

    int fd() const noexcept { return fd_; }
    void close() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    Result<Unit, IoError> set_len(std::uint64_t n) {
        while (::ftruncate(fd_, static_cast<off_t>(n)) < 0) {
            if (errno != EINTR) return IoError::last_os_error();
        }
        return Ok;
    }
    // Allocates the blocks of the first n bytes, so that stores through a
    // mapping never meet a full file system (which would raise SIGBUS).
    Result<Unit, IoError> reserve(std::uint64_t n) {
        int err;
        while ((err = ::posix_fallocate(fd_, 0, static_cast<off_t>(n))) == EINTR) {
        }
        if (err != 0) return IoError::from_errno(err);
        return Ok;
    }
    Result<Unit, IoError> read_exact_at(void* dst, std::size_t n, std::uint64_t off) {
        auto* p = static_cast<char*>(dst);
        while (n) {
            ssize_t r = ::pread(fd_, p, n, static_cast<off_t>(off));
            if (r < 0) {
                if (errno == EINTR) continue;
                return IoError::last_os_error();
            }
            if (r == 0) return IoError::unexpected_eof();
            p += r;
            n -= static_cast<std::size_t>(r);
            off += static_cast<std::uint64_t>(r);
        }
        return Ok;
    }
    Result<Unit, IoError> write_all_at(const void* src, std::size_t n, std::uint64_t off) {
        const auto* p = static_cast<const char*>(src);
        while (n) {
            ssize_t r = ::pwrite(fd_, p, n, static_cast<off_t>(off));
            if (r < 0) {
                if (errno == EINTR) continue;
                return IoError::last_os_error();
            }
            if (r == 0) return IoError::write_zero();
            p += r;
            n -= static_cast<std::size_t>(r);
            off += static_cast<std::uint64_t>(r);
        }
        return Ok;
    }

private:
    int fd_ = -1;
};

struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t offset1 = 0;  // the id's record offset in the key file + 1; 0 = vacant
    bool vacant() const noexcept { return offset1 == 0; }
};
struct RecordHeader {
    std::uint64_t counter = 0;
    std::uint64_t length = 0;
};
static_assert(sizeof(RecordHeader) == kRecordHeader);
static_assert(sizeof(Slot) == kSlotSize);
static_assert(sizeof(std::size_t) == 8, "the slot file is mapped whole");

std::uint64_t page_bytes() noexcept {
    static const std::uint64_t n = [] {
        long p = ::sysconf(_SC_PAGESIZE);
        return p >= static_cast<long>(kSlotSize) ? static_cast<std::uint64_t>(p) : 4096;
    }();
    return n;
}

// Disk tables of the registries that draw on the shared resident budget, now
// open in this process, and the slot-file pages they hold mapped in together.
// Each may keep an equal part of kRegistryResidentBudget; one that comes to hold
// more (its part shrank as others opened) gives the rest back at its next touch,
// and meanwhile the others hold back so that the sum stays within the budget.
constinit std::atomic<std::uint64_t> g_shared_registries{0};
constinit std::atomic<std::uint64_t> g_shared_resident_pages{0};

// One disk table's place among those sharing the resident budget.
class ShareMembership {
public:
    ShareMembership() = default;
    explicit ShareMembership(bool join) noexcept : joined_(join) {
        if (joined_) g_shared_registries.fetch_add(1, std::memory_order_relaxed);
    }
    ~ShareMembership() { leave(); }
    ShareMembership(ShareMembership&& o) noexcept : joined_(std::exchange(o.joined_, false)) {}
    ShareMembership& operator=(ShareMembership&& o) noexcept {
        if (this != &o) {
            leave();
            joined_ = std::exchange(o.joined_, false);
        }
        return *this;
    }

private:
    void leave() noexcept {
        if (std::exchange(joined_, false)) g_shared_registries.fetch_sub(1, std::memory_order_relaxed);
    }
    bool joined_ = false;
};

std::uint64_t shared_budget_pages() noexcept { return kRegistryResidentBudget / page_bytes(); }

// The least a shared slot file may keep resident, however many are open.
constexpr std::uint64_t kMinSharedPages = 16;

std::uint64_t shared_share_pages(std::uint64_t files) noexcept {
    return std::max<std::uint64_t>(shared_budget_pages() / std::max<std::uint64_t>(files, 1),
                                   kMinSharedPages);
}

// The slot file and its shared mapping: slot i is base()[i], and stores
// through the mapping land in the file.
//
// A mapping larger than its budget keeps a bitmap of the pages touched since
// they were last dropped, counted per region (a sixteenth of the mapping); a
// touch that would pass the budget first drops the fullest region's pages
// from this process (MADV_DONTNEED: the data stays in the file, the next touch
// is a minor fault). Pages are first touched by a write, so that each fault
// maps that one page writable rather than a read fault's run of neighbours.
//
// A shared slot file's budget is its registry's part of the process-wide
// budget: it is always tracked, it gives pages back at its next touch when more
// registries have joined since, and it takes no new page while the shared sum
// is full.
class SlotFile {
public:
    SlotFile() = default;
    ~SlotFile() { release(); }
    SlotFile(SlotFile&& o) noexcept { take(o); }
    SlotFile& operator=(SlotFile&& o) noexcept {
        if (this != &o) {
            release();
            take(o);
        }
        return *this;
    }

    // A file of capacity x 16 zero bytes (every slot vacant), mapped. A shared
    // file keeps its part of the shared budget resident, another one up to
    // resident_budget bytes.
    static Result<SlotFile, IoError> create(std::uint64_t capacity, std::uint64_t resident_budget,
                                            bool shared, const std::string& directory) {
        if (capacity >= kMaxSlots) return size_overflow();
        if (capacity > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / kSlotSize) {
            return IoError::described(IoKind::InvalidInput, "unit ID registry slot file is too large");
        }
        auto f = TempFile::create(directory);
        if (!f) return std::move(f).error();
        const std::uint64_t bytes = capacity * kSlotSize;
        if (auto r = f->set_len(bytes); !r) return std::move(r).error();
        if (auto r = f->reserve(bytes); !r) return std::move(r).error();
        void* p = ::mmap(nullptr, static_cast<std::size_t>(bytes), PROT_READ | PROT_WRITE,
                         MAP_SHARED, f->fd(), 0);
        if (p == MAP_FAILED) return IoError::last_os_error();
        SlotFile s;
        s.file_ = std::move(*f);
        s.base_ = static_cast<Slot*>(p);
        s.capacity_ = capacity;
        const std::uint64_t page = page_bytes();
        s.page_slots_ = page / kSlotSize;
        while ((std::uint64_t{1} << s.page_shift_) < s.page_slots_) ++s.page_shift_;
        const std::uint64_t pages = (bytes + page - 1) / page;
        if (shared) {
            s.shared_ = true;
            s.seen_files_ = g_shared_registries.load(std::memory_order_relaxed);
            s.budget_pages_ = shared_share_pages(s.seen_files_);
        } else {
            s.budget_pages_ = std::max<std::uint64_t>(resident_budget / page, 1);
        }
        // A shared file is faulted in whole only when that leaves the sum within the budget.
        const bool fits = pages <= s.budget_pages_ &&
                          (!shared || g_shared_resident_pages.load(std::memory_order_relaxed) + pages <=
                                          shared_budget_pages());
        if (shared || !fits) {
            s.touched_.assign(static_cast<std::size_t>((pages + 63) / 64), 0);
            // Regions of whole bitmap words.
            const std::uint64_t words = s.touched_.size();
            s.region_words_ = (words + kRegions - 1) / kRegions;
            s.region_counts_.assign(static_cast<std::size_t>((words + s.region_words_ - 1) / s.region_words_), 0);
        }
        if (!fits) {
            // No read-ahead: the page cache keeps single pages, so a fault
            // maps one page and the touch count is the resident count.
            ::madvise(p, static_cast<std::size_t>(bytes), MADV_RANDOM);
            return s;
        }
#ifdef MADV_POPULATE_WRITE
        // Fault every page in writable at once: the probes touch them all
        // soon anyway, one by one. Kernels without it answer EINVAL.
        while (::madvise(p, static_cast<std::size_t>(bytes), MADV_POPULATE_WRITE) < 0) {
            if (errno == EINVAL) break;
            if (errno != EINTR) return IoError::last_os_error();
        }
#endif
        if (shared) s.count_all_touched(pages);
        s.whole_ = true;
        return s;
    }

    Slot* base() const noexcept { return base_; }
    std::uint64_t capacity() const noexcept { return capacity_; }
    // True when the whole mapping was faulted in at creation, within its budget.
    bool whole() const noexcept { return whole_; }
    std::uint64_t page_slots() const noexcept { return page_slots_; }
    // A probe run enters a new page at the slots i with (i & page_mask()) == 0.
    std::uint64_t page_mask() const noexcept { return page_slots_ - 1; }

    // Call before reading or writing slot i.
    void touch(std::uint64_t i) noexcept {
        if (touched_.empty()) return;
        const std::uint64_t limit = limit_pages();
        while (touched_pages_ > limit) drop_fullest();  // the share has shrunk
        const std::uint64_t page = i >> page_shift_;
        std::uint64_t& word = touched_[static_cast<std::size_t>(page >> 6)];
        const std::uint64_t bit = std::uint64_t{1} << (page & 63);
        if (word & bit) return;
        while (touched_pages_ >= limit) drop_fullest();
        if (shared_) {
            const std::uint64_t total = shared_budget_pages();
            while (touched_pages_ != 0 &&
                   g_shared_resident_pages.load(std::memory_order_relaxed) >= total) {
                drop_fullest();
            }
            g_shared_resident_pages.fetch_add(1, std::memory_order_relaxed);
        }
        word |= bit;
        ++touched_pages_;
        ++region_counts_[static_cast<std::size_t>((page >> 6) / region_words_)];
        __atomic_fetch_or(&base_[i].hash, std::uint64_t{0}, __ATOMIC_RELAXED);
    }

    // Pages this file may keep resident now: its budget, or its part of the shared one.
    std::uint64_t budget_pages() noexcept {
        limit_pages();
        return budget_pages_;
    }
    // Drops every page of the mapping from this process; the data stays in the file.
    void forget() noexcept {
        drop(0, capacity_);
        std::fill(touched_.begin(), touched_.end(), 0);
        std::fill(region_counts_.begin(), region_counts_.end(), 0);
        uncount(std::exchange(touched_pages_, 0));
    }
    // Lowers the budget by `pages` for a while (the old table's pages count
    // against it during growth); set_reserve(0) restores it.
    void set_reserve(std::uint64_t pages) noexcept { reserve_pages_ = pages; }

    // Drops the pages of slots [from, to) from this process; from and to are
    // multiples of page_slots() (or to == capacity).
    void drop(std::uint64_t from, std::uint64_t to) noexcept {
        if (to <= from) return;
        ::madvise(base_ + from, static_cast<std::size_t>((to - from) * kSlotSize), MADV_DONTNEED);
    }

private:
    std::uint64_t limit_pages() noexcept {
        if (shared_) {
            const std::uint64_t files = g_shared_registries.load(std::memory_order_relaxed);
            if (files != seen_files_) {
                seen_files_ = files;
                budget_pages_ = shared_share_pages(files);
            }
        }
        return budget_pages_ > reserve_pages_ ? budget_pages_ - reserve_pages_ : 1;
    }

    // Records every page as touched (they were all faulted in at creation).
    void count_all_touched(std::uint64_t pages) noexcept {
        for (std::uint64_t page = 0; page < pages; ++page) {
            touched_[static_cast<std::size_t>(page >> 6)] |= std::uint64_t{1} << (page & 63);
            ++region_counts_[static_cast<std::size_t>((page >> 6) / region_words_)];
        }
        touched_pages_ = pages;
        g_shared_resident_pages.fetch_add(pages, std::memory_order_relaxed);
    }

    // Takes pages this file no longer holds out of the shared sum.
    void uncount(std::uint64_t pages) noexcept {
        if (shared_ && pages != 0) g_shared_resident_pages.fetch_sub(pages, std::memory_order_relaxed);
    }

    void drop_fullest() noexcept {
        std::size_t r = static_cast<std::size_t>(
            std::max_element(region_counts_.begin(), region_counts_.end()) - region_counts_.begin());
        const std::uint64_t first_word = r * region_words_;
        const std::uint64_t end_word = std::min<std::uint64_t>(first_word + region_words_, touched_.size());
        const std::uint64_t from = first_word * 64 * page_slots_;
        drop(from, std::min(end_word * 64 * page_slots_, capacity_));
        std::fill(touched_.begin() + static_cast<std::ptrdiff_t>(first_word),
                  touched_.begin() + static_cast<std::ptrdiff_t>(end_word), 0);
        touched_pages_ -= region_counts_[r];
        uncount(std::exchange(region_counts_[r], 0));
    }

    void take(SlotFile& o) noexcept {
        file_ = std::move(o.file_);
        base_ = std::exchange(o.base_, nullptr);
        capacity_ = std::exchange(o.capacity_, 0);
        page_slots_ = o.page_slots_;
        page_shift_ = o.page_shift_;
        touched_ = std::move(o.touched_);
        o.touched_.clear();
        region_counts_ = std::move(o.region_counts_);
        o.region_counts_.clear();
        region_words_ = o.region_words_;
        touched_pages_ = std::exchange(o.touched_pages_, 0);
        budget_pages_ = o.budget_pages_;
        reserve_pages_ = std::exchange(o.reserve_pages_, 0);
        shared_ = std::exchange(o.shared_, false);
        seen_files_ = o.seen_files_;
        whole_ = std::exchange(o.whole_, false);
    }

    void release() noexcept {
        if (base_) ::munmap(base_, static_cast<std::size_t>(capacity_ * kSlotSize));
        base_ = nullptr;
        capacity_ = 0;
        touched_.clear();
        region_counts_.clear();
        uncount(std::exchange(touched_pages_, 0));
        shared_ = false;
        file_.close();
    }

    TempFile file_;
    Slot* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    std::uint64_t page_slots_ = 128;  // a power of two
    unsigned page_shift_ = 0;
    std::vector<std::uint64_t> touched_;  // empty: a private mapping that fits its budget
    std::vector<std::uint64_t> region_counts_;  // touched pages per region
    std::uint64_t region_words_ = 1;            // bitmap words per region
    std::uint64_t touched_pages_ = 0;
    std::uint64_t budget_pages_ = 0;
    std::uint64_t reserve_pages_ = 0;
    bool whole_ = false;              // faulted in whole at creation
    bool shared_ = false;             // draws on the shared budget (its pages count in the sum)
    std::uint64_t seen_files_ = 0;    // sharing registries open when budget_pages_ was set
};

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept {
    return sip13(k0, k1, reinterpret_cast<const unsigned char*>(data.data()), data.size(), false);
}

std::size_t RegistryHash::operator()(std::string_view s) const {
    return static_cast<std::size_t>(id_hash(k0, k1, s));
}

// ---- disk table ----------------------------------------------------------

struct UnitIdRegistry::Disk {
    ShareMembership membership;  // joined before the slot file is made, left after it goes
    SlotFile slots;
    TempFile keys;
    std::unique_ptr<char[]> buffer;  // pending key-file records, at end_offset - buffered
    std::size_t buffered = 0;
    std::uint64_t capacity = 0;
    std::uint64_t count = 0;
    std::uint64_t end_offset = 0;
    bool poisoned = false;
    std::uint64_t k0 = 0, k1 = 0;
    std::uint64_t resident_budget = kRegistryResidentBudget;
    bool shared_budget = true;
    std::string directory;  // where the files are made
    // Records of short ids read back from the key file lately, by offset. A record
    // never moves there and its counter is written through the entry, so an entry
    // that holds an offset's record answers a later comparison with it without a read.
    struct ReadBack {
        std::uint64_t offset = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t size = 0;
        char bytes[kRecordHeader + kReadBackBytes];
    };
    std::unique_ptr<ReadBack[]> read_back;  // made at the first read-back

    struct Found {
        bool found = false;
        std::uint64_t index = 0;  // the slot found, or the vacant slot where the id goes
        Slot slot;
        std::uint64_t counter = 0;  // the id's counter, when found
    };

    static Result<Unit, IoError> write_slot(SlotFile& f, std::uint64_t index, const Slot& s) {
        if (index >= kMaxSlots) return size_overflow();
        f.touch(index);
        f.base()[index] = s;
        return Ok;
    }

    Result<Unit, IoError> flush_keys() {
        if (buffered == 0) return Ok;
        std::uint64_t at = end_offset - buffered;
        auto r = keys.write_all_at(buffer.get(), buffered, at);
        if (!r) return std::move(r).error();
        buffered = 0;
        return Ok;
    }

    // The counter of the record at `offset` when it holds `id`, else nullopt: read
    // from the write buffer when it has not been written out yet, else from the
    // key file (short ids through the read-back entries, longer ones in pieces).
    Result<std::optional<std::uint64_t>, IoError> stored_counter(std::uint64_t offset,
                                                                 std::string_view id) {
        const std::uint64_t buffer_start = end_offset - buffered;
        RecordHeader h;
        if (offset >= buffer_start) {
            const char* record = buffer.get() + (offset - buffer_start);
            std::memcpy(&h, record, kRecordHeader);
            if (h.length != id.size() || std::memcmp(record + kRecordHeader, id.data(), id.size()) != 0) {
                return std::optional<std::uint64_t>();
            }
            return std::optional<std::uint64_t>(h.counter);
        }
        if (id.size() <= kReadBackBytes) {
            if (!read_back) read_back = std::make_unique<ReadBack[]>(kReadBackEntries);
            ReadBack& e = read_back_entry(offset);
            const std::uint64_t wanted = kRecordHeader + id.size();
            if (e.offset != offset || e.size < wanted) {
                // Every record is whole in the file: its header at least can be read.
                const std::uint64_t n = std::min(wanted, buffer_start - offset);
                e.offset = std::numeric_limits<std::uint64_t>::max();  // until the read is whole
                if (auto r = keys.read_exact_at(e.bytes, static_cast<std::size_t>(n), offset); !r) {
                    return std::move(r).error();
                }
                e.offset = offset;
                e.size = n;
            }
            std::memcpy(&h, e.bytes, kRecordHeader);
            if (h.length != id.size() || std::memcmp(e.bytes + kRecordHeader, id.data(), id.size()) != 0) {
                return std::optional<std::uint64_t>();
            }
            return std::optional<std::uint64_t>(h.counter);
        }
        if (auto r = keys.read_exact_at(&h, kRecordHeader, offset); !r) return std::move(r).error();
        if (h.length != id.size()) return std::optional<std::uint64_t>();
        char chunk[kCompareChunk];
        std::uint64_t off = offset + kRecordHeader;
        std::size_t done = 0;
        while (done < id.size()) {
            std::size_t n = std::min(kCompareChunk, id.size() - done);
            if (auto r = keys.read_exact_at(chunk, n, off); !r) return std::move(r).error();
            if (std::memcmp(chunk, id.data() + done, n) != 0) return std::optional<std::uint64_t>();
            done += n;
            off += n;
        }
        return std::optional<std::uint64_t>(h.counter);
    }

    // Sets the counter of the record at `offset`, in the buffer or the file, and in
    // the read-back entry that holds the record.
    Result<Unit, IoError> write_counter(std::uint64_t offset, std::uint64_t counter) {
        const std::uint64_t buffer_start = end_offset - buffered;
        if (offset >= buffer_start) {
            std::memcpy(buffer.get() + (offset - buffer_start), &counter, sizeof counter);
            return Ok;
        }
        ReadBack* e = read_back ? &read_back_entry(offset) : nullptr;
        if (e && e->offset != offset) e = nullptr;
        if (auto r = keys.write_all_at(&counter, sizeof counter, offset); !r) {
            if (e) e->offset = std::numeric_limits<std::uint64_t>::max();
            return std::move(r).error();
        }
        if (e) std::memcpy(e->bytes, &counter, sizeof counter);
        return Ok;
    }

    ReadBack& read_back_entry(std::uint64_t offset) noexcept {
        return read_back[(offset * 0x9E3779B97F4A7C15ULL) >> (64 - kReadBackShift)];
    }

    Result<Found, IoError> find(std::string_view id, std::uint64_t hash) {
        const std::uint64_t mask = capacity - 1;
        const Slot* base = slots.base();
        const std::uint64_t page_mask = slots.page_mask();
        std::uint64_t i = hash & mask;
        slots.touch(i);
        for (std::uint64_t probes = 0; probes < capacity; ++probes, i = (i + 1) & mask) {
            if ((i & page_mask) == 0) slots.touch(i);
            const Slot& s = base[i];
            if (s.vacant()) return Found{false, i, s, 0};
            if (s.hash == hash) {
                Slot copy = s;
                auto counter = stored_counter(copy.offset1 - 1, id);
                if (!counter) return std::move(counter).error();
                if (*counter) return Found{true, i, copy, **counter};
            }
        }
        return no_vacant_slot();
    }

    static Result<std::uint64_t, IoError> vacant_slot(SlotFile& f, std::uint64_t hash) {
        const std::uint64_t cap = f.capacity();
        const std::uint64_t mask = cap - 1;
        const Slot* base = f.base();
        const std::uint64_t page_mask = f.page_mask();
        std::uint64_t i = hash & mask;
        f.touch(i);
        for (std::uint64_t probes = 0; probes < cap; ++probes, i = (i + 1) & mask) {
            if ((i & page_mask) == 0) f.touch(i);
            if (base[i].vacant()) return i;
        }
        return no_vacant_slot();
    }

    // Doubles the table into a new slot file, re-placing occupied slots by
    // their stored hashes; the key file is not touched. On failure the old
    // table stays in place.
    Result<Unit, IoError> grow() {
        if (capacity > std::numeric_limits<std::uint64_t>::max() / 2) return size_overflow();
        std::uint64_t new_cap = capacity * 2;
        // The old table is given back first (so that its pages leave room for
        // the new one) and then read in chunks, each dropped once moved; one
        // chunk of it counts against a tracked new table's budget meanwhile.
        slots.forget();
        auto nf = SlotFile::create(new_cap, resident_budget, shared_budget, directory);
        if (!nf) return std::move(nf).error();
        const std::uint64_t page_slots = slots.page_slots();
        const std::uint64_t room = nf->budget_pages() * page_bytes();
        const std::uint64_t chunk =
            std::max<std::uint64_t>(std::min(kGrowChunk, room / 4) / kSlotSize / page_slots, 1) *
            page_slots;
        if (!nf->whole()) nf->set_reserve(chunk / page_slots);
        const Slot* old = slots.base();
        for (std::uint64_t k = 0; k < capacity; ++k) {
            if (k % chunk == 0 && k != 0) slots.drop(k - chunk, k);
            const Slot& s = old[k];
            if (s.vacant()) continue;
            auto at = vacant_slot(*nf, s.hash);
            if (!at) return std::move(at).error();
            if (auto r = write_slot(*nf, *at, s); !r) return std::move(r).error();
        }
        nf->set_reserve(0);
        slots = std::move(*nf);
        capacity = new_cap;
        return Ok;
    }

    Result<Unit, IoError> append(std::uint64_t index, std::uint64_t hash, std::string_view id,
                                 std::uint64_t counter) {
        const std::uint64_t len = id.size();
        if (len > std::numeric_limits<std::uint64_t>::max() - kRecordHeader ||
            end_offset > std::numeric_limits<std::uint64_t>::max() - kRecordHeader - len) {
            return size_overflow();
        }
        if (count == std::numeric_limits<std::uint64_t>::max()) return size_overflow();
        const std::uint64_t record = kRecordHeader + len;
        const RecordHeader header{counter, len};
        bool direct = false;
        if (record > kKeyBuffer - buffered) {
            if (auto r = flush_keys(); !r) return std::move(r).error();
            direct = record >= kKeyBuffer;
        }
        if (direct) {
            if (auto r = keys.write_all_at(&header, kRecordHeader, end_offset); !r) {
                return std::move(r).error();
            }
            if (auto r = keys.write_all_at(id.data(), id.size(), end_offset + kRecordHeader); !r) {
                return std::move(r).error();
            }
        } else {
            std::memcpy(buffer.get() + buffered, &header, kRecordHeader);
            if (!id.empty()) std::memcpy(buffer.get() + buffered + kRecordHeader, id.data(), id.size());
            buffered += static_cast<std::size_t>(record);
        }
        Slot s{hash, end_offset + 1};
        if (auto r = write_slot(slots, index, s); !r) return std::move(r).error();
        end_offset += record;
        count += 1;
        return Ok;
    }

    Result<Registration, IoError> insert(std::string_view id, std::uint64_t counter) {
        if (poisoned) return disk_poisoned();
        auto r = insert_unpoisoned(id, counter);
        if (!r) poisoned = true;
        return r;
    }

    Result<Registration, IoError> insert_unpoisoned(std::string_view id, std::uint64_t counter) {
        std::uint64_t hash = id_hash(k0, k1, id);
        auto f = find(id, hash);
        if (!f) return std::move(f).error();
        if (f->found) return Registration{false, f->counter};
        std::uint64_t index = f->index;
        if (load_limit(capacity) < count + 1) {
            if (auto g = grow(); !g) return std::move(g).error();
            auto v = vacant_slot(slots, hash);
            if (!v) return std::move(v).error();
            index = *v;
        }
        if (auto a = append(index, hash, id, counter); !a) return std::move(a).error();
        return Registration{true, counter};
    }
};

// ---- registry ------------------------------------------------------------

UnitIdRegistry::UnitIdRegistry() noexcept = default;

UnitIdRegistry::UnitIdRegistry(std::uint64_t entry_budget, std::uint64_t byte_budget,
                               std::uint64_t resident_budget) noexcept
    : entry_budget_(entry_budget),
      byte_budget_(byte_budget),
      resident_budget_(resident_budget),
      shared_budget_(false) {}

UnitIdRegistry::~UnitIdRegistry() = default;
UnitIdRegistry::UnitIdRegistry(UnitIdRegistry&&) noexcept = default;
UnitIdRegistry& UnitIdRegistry::operator=(UnitIdRegistry&&) noexcept = default;

std::uint64_t UnitIdRegistry::disk_capacity() const noexcept { return disk_ ? disk_->capacity : 0; }

std::uint64_t UnitIdRegistry::size() const noexcept {
    return disk_ ? disk_->count : static_cast<std::uint64_t>(memory_.size());
}

Result<Unit, IoError> UnitIdRegistry::spill() {
    auto fail = [&](IoError e) -> Result<Unit, IoError> {
        failed_ = true;
        memory_ = Table();
        memory_bytes_ = 0;
        return e;
    };
    std::uint64_t n = memory_.size();
    if (n + 1 >= (std::uint64_t{1} << 61)) return fail(size_overflow());
    std::uint64_t wanted = n + 1 < 4096 ? n + 1 : (n + 1) * 8;
    std::uint64_t capacity = kMinCapacity;
    while (load_limit(capacity) < wanted) {
        if (capacity >= kMaxSlots) break;
        capacity *= 2;
    }
    auto disk = std::make_unique<Disk>();
    disk->resident_budget = resident_budget_;
    disk->shared_budget = shared_budget_;
    disk->membership = ShareMembership(shared_budget_);
    disk->directory = file_directory_;
    auto sf = SlotFile::create(capacity, resident_budget_, shared_budget_, disk->directory);
    if (!sf) return fail(std::move(sf).error());
    disk->slots = std::move(*sf);
    auto kf = TempFile::create(disk->directory);
    if (!kf) return fail(std::move(kf).error());
    disk->keys = std::move(*kf);
    disk->buffer = std::make_unique<char[]>(kKeyBuffer);
    disk->capacity = capacity;
    draw_keys(disk->k0, disk->k1);

    Table taken = std::move(memory_);
    memory_ = Table();
    memory_bytes_ = 0;
    for (const auto& [id, counter] : taken) {
        if (load_limit(disk->capacity) < disk->count + 1) {
            if (auto g = disk->grow(); !g) return fail(std::move(g).error());
        }
        std::uint64_t hash = id_hash(disk->k0, disk->k1, id);
        auto at = disk->vacant_slot(disk->slots, hash);
        if (!at) return fail(std::move(at).error());
        if (auto a = disk->append(*at, hash, id, counter); !a) return fail(std::move(a).error());
    }
    disk_ = std::move(disk);
    return Ok;
}

Result<Registration, IoError> UnitIdRegistry::register_unit_id(std::string_view id,
                                                               std::uint64_t counter) {
    if (failed_) return registry_failed();
    if (disk_) return disk_->insert(id, counter);
    if (!seeded_) {
        SeededHash h;
        draw_keys(h.k0, h.k1);
        memory_ = Table(0, h);
        seeded_ = true;
    }
    if (auto it = memory_.find(id); it != memory_.end()) return Registration{false, it->second};
    return add_new(id, counter);
}

Result<Registration, IoError> UnitIdRegistry::add_new(std::string_view id,
                                                      std::uint64_t counter) {
    std::uint64_t room = byte_budget_ > memory_bytes_ ? byte_budget_ - memory_bytes_ : 0;
    if (memory_.size() < entry_budget_ && room >= id.size()) {
        memory_.emplace(std::string(id), counter);
        memory_bytes_ += id.size();
        return Registration{true, counter};
    }
    if (auto s = spill(); !s) return std::move(s).error();
    return disk_->insert(id, counter);
}

Result<std::uint64_t, IoError> UnitIdRegistry::next_unit_id_suffix(std::string_view id) {
    if (failed_) return registry_failed();
    if (disk_) {
        Disk& d = *disk_;
        if (d.poisoned) return disk_poisoned();
        auto f = d.find(id, id_hash(d.k0, d.k1, id));
        if (!f) {
            d.poisoned = true;
            return std::move(f).error();
        }
        if (!f->found) return not_registered();
        std::uint64_t c = f->counter;
        if (c >= kCounterMax) return counter_overflow();
        if (auto w = d.write_counter(f->slot.offset1 - 1, c + 1); !w) {
            d.poisoned = true;
            return std::move(w).error();
        }
        return c;
    }
    auto it = memory_.find(id);
    if (it == memory_.end()) return not_registered();
    std::uint64_t c = it->second;
    if (c >= kCounterMax) return counter_overflow();
    it->second = c + 1;
    return c;
}

Result<Registration, IoError> UnitIdRegistry::register_or_next_suffix(std::string_view id,
                                                                      std::uint64_t counter) {
    if (failed_ || disk_ || !seeded_) {
        auto r = register_unit_id(id, counter);
        if (!r || r->is_new) return r;
        auto n = next_unit_id_suffix(id);
        if (!n) return std::move(n).error();
        return Registration{false, *n};
    }
    if (auto it = memory_.find(id); it != memory_.end()) {
        std::uint64_t c = it->second;
        if (c >= kCounterMax) return counter_overflow();
        it->second = c + 1;
        return Registration{false, c};
    }
    return add_new(id, counter);
}

Result<bool, IoError> UnitIdRegistry::is_unit_id_registered(std::string_view id) {
    if (failed_) return registry_failed();
    if (disk_) {
        Disk& d = *disk_;
        if (d.poisoned) return disk_poisoned();
        auto f = d.find(id, id_hash(d.k0, d.k1, id));
        if (!f) {
            d.poisoned = true;
            return std::move(f).error();
        }
        return f->found;
    }
    return memory_.find(id) != memory_.end();
}

}  // namespace movra
