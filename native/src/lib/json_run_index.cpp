// The on-disk key index of the JSON i18n reader, read and written in sequence.
//
// Rows are appended to partition files chosen by a hash of the key's root (the key
// without its trailing "#n" repeats): every key whose unique key can meet another's
// falls in the same partition. Resolving reads one partition at a time, replays its
// rows in their order (target texts, the state left by the in-memory index, source
// keys) with the in-memory rules, and appends each source key's unique key and
// texts to a result file; the results are then read back in source order by a
// merge of the partitions' runs. A partition whose replay would take more memory than
// the bound given to resolve is split again by another hash of the roots; a single root
// past it is replayed a row at a time, its repeats kept as runs of numbers, and its texts
// met with its source rows in files split by a hash of the unique key. A str is kept as
// the code units of its own kind, so any str (NUL, lone surrogates, any length) is
// stored and compared exactly. The files are unlinked as soon as they are open. File
// work runs without the interpreter lock.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "lib/entry_points.hpp"
#include "lib/py.hpp"

namespace movra::entry {
namespace {

constexpr const char* kCapsule = "movra.json_run_index";
constexpr std::size_t kPartitions = 64;
// A partition past the bound is split in this many parts by its roots, at most this
// deep; a row costs this much besides its bytes when replayed in memory.
constexpr std::size_t kSplit = 16;
constexpr std::uint64_t kMaxDepth = 6;
constexpr std::uint64_t kRowCharge = 96;
constexpr std::uint64_t kDefaultBound = std::uint64_t{1} << 25;
constexpr std::uint64_t kLeastBound = std::uint64_t{1} << 12;
// A leaf replayed a row at a time meets its texts and source rows in at most this many
// files, of about the bound each but no smaller than the floor.
constexpr std::uint64_t kJoinFiles = 64;
constexpr std::uint64_t kJoinFloor = std::uint64_t{1} << 16;
// What the merge of the results' runs reads ahead, over all runs, and at least per run.
constexpr std::size_t kMergeMemory = std::size_t{1} << 22;
constexpr std::size_t kLeastChunk = 512;
constexpr std::size_t kBuffer = std::size_t{1} << 14;
// The results one call takes whose storage is kept for the next, and the largest
// text storage a kept result holds on to.
constexpr std::size_t kKeptResults = 1024;
constexpr std::size_t kKeptTextBytes = 4096;

struct IoFailure {
    int error;
};

void write_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t done = ::write(fd, data, n);
        if (done < 0) {
            if (errno == EINTR) continue;
            throw IoFailure{errno};
        }
        data += done;
        n -= static_cast<std::size_t>(done);
    }
}

std::size_t read_at(int fd, char* out, std::size_t n, std::uint64_t at) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out + done, n - done, static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw IoFailure{errno};
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

// An append-only file with a write buffer.
class Spool {
public:
    explicit Spool(int fd) : fd_(fd) {}
    ~Spool() { ::close(fd_); }
    Spool(const Spool&) = delete;
    Spool& operator=(const Spool&) = delete;

    void put(const void* data, std::size_t n) {
        if (buffer_.size() + n > kBuffer) flush();
        if (n >= kBuffer) {
            write_all(fd_, static_cast<const char*>(data), n);
            size_ += n;
            return;
        }
        buffer_.append(static_cast<const char*>(data), n);
        size_ += n;
    }
    template <class T>
    void put_value(T v) {
        put(&v, sizeof v);
    }
    void flush() {
        write_all(fd_, buffer_.data(), buffer_.size());
        buffer_.clear();
    }
    std::uint64_t size() const { return size_; }
    int fd() const { return fd_; }
    std::uint64_t rows = 0;

private:
    int fd_;
    std::string buffer_;
    std::uint64_t size_ = 0;
};

// A str as the code units of its kind, the kind first: equal strs, equal names.
struct Raw {
    int kind;
    const char* data;
    std::size_t size;  // in bytes
};

Raw raw_of(PyObject* text) {
    int kind = PyUnicode_KIND(text);
    return Raw{kind, static_cast<const char*>(PyUnicode_DATA(text)),
               static_cast<std::size_t>(PyUnicode_GET_LENGTH(text)) * static_cast<std::size_t>(kind)};
}

std::uint32_t unit_at(int kind, const char* data, std::size_t i) {
    if (kind == 1) return static_cast<unsigned char>(data[i]);
    if (kind == 2) {
        std::uint16_t u;
        std::memcpy(&u, data + i * 2, 2);
        return u;
    }
    std::uint32_t u;
    std::memcpy(&u, data + i * 4, 4);
    return u;
}

// The length in code units of the key without its trailing "#digits" parts.
std::size_t root_length(int kind, const char* data, std::size_t units) {
    std::size_t end = units;
    for (;;) {
        std::size_t i = end;
        while (i > 0 && unit_at(kind, data, i - 1) >= '0' && unit_at(kind, data, i - 1) <= '9') --i;
        if (i == end || i == 0 || unit_at(kind, data, i - 1) != '#') return end;
        end = i - 1;
    }
}

__extension__ typedef unsigned __int128 Wide;

std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
    Wide r = static_cast<Wide>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

std::uint64_t hash_bytes(std::uint64_t seed, int kind, const char* p, std::size_t n) {
    std::uint64_t h = mix(seed ^ static_cast<std::uint64_t>(kind), n ^ 0xe7037ed1a0b428dbULL);
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = mix(w ^ 0xa0761d6478bd642fULL, h ^ 0x8ebc6af09c88c6e3ULL);
        p += 8;
        n -= 8;
    }
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = mix(w ^ 0x589965cc75374cc3ULL, h ^ n);
    return mix(h, seed | 1);
}

// Row tags of the partition files.
enum : std::uint8_t { kTarget = 1, kSuffix = 2, kClaimed = 3, kSource = 4, kStored = 5, kClear = 6, kJoined = 7 };
constexpr std::int32_t kSourceScope = -1;

// A name as stored: the kind, then the code units.
void put_name(Spool& out, const Raw& r) {
    out.put_value(static_cast<std::uint8_t>(r.kind));
    out.put_value(static_cast<std::uint64_t>(r.size));
    out.put(r.data, r.size);
}

// A str's name as stored.
std::string stored_name(const Raw& r) {
    std::string name(1 + 8, '\0');
    name[0] = static_cast<char>(r.kind);
    auto size = static_cast<std::uint64_t>(r.size);
    std::memcpy(name.data() + 1, &size, 8);
    name.append(r.data, r.size);
    return name;
}

class Reader {
public:
    Reader(const char* at, const char* end) : at_(at), end_(end) {}
    bool done() const { return at_ >= end_; }
    template <class T>
    T value() {
        T v;
        std::memcpy(&v, at_, sizeof v);
        at_ += sizeof v;
        return v;
    }
    // The kind byte and the code units, as one view.
    std::string_view name() {
        const char* start = at_;
        at_ += 1;
        auto size = value<std::uint64_t>();
        std::string_view out(start, 1 + 8 + size);
        at_ += size;
        return out;
    }

private:
    const char* at_;
    const char* end_;
};

// A stored name's parts: kind, code units.
int name_kind(std::string_view n) { return static_cast<unsigned char>(n[0]); }
std::string_view name_units(std::string_view n) { return n.substr(9); }

std::string repeat_name(std::string_view key, std::uint64_t number) {
    int kind = name_kind(key);
    std::string_view units = name_units(key);
    char digits[24];
    int len = 0;
    do {
        digits[len++] = static_cast<char>('0' + number % 10);
        number /= 10;
    } while (number != 0);
    std::string out(1 + 8, '\0');
    out[0] = static_cast<char>(kind);
    out.append(units);
    auto unit = [&](char c) {
        if (kind == 1) {
            out.push_back(c);
        } else if (kind == 2) {
            auto u = static_cast<std::uint16_t>(static_cast<unsigned char>(c));
            out.append(reinterpret_cast<const char*>(&u), 2);
        } else {
            auto u = static_cast<std::uint32_t>(static_cast<unsigned char>(c));
            out.append(reinterpret_cast<const char*>(&u), 4);
        }
    };
    unit('#');
    while (len > 0) unit(digits[--len]);
    auto size = static_cast<std::uint64_t>(out.size() - 9);
    std::memcpy(out.data() + 1, &size, 8);
    return out;
}

// A unique key's texts: (locale, text) in the order stored, the first held in place
// (most keys have one).
class TextList {
public:
    using Entry = std::pair<std::uint32_t, std::string_view>;
    class Iterator {
    public:
        Iterator(const TextList* list, std::size_t at) : list_(list), at_(at) {}
        const Entry& operator*() const { return at_ == 0 ? list_->first_ : list_->more_[at_ - 1]; }
        Iterator& operator++() {
            ++at_;
            return *this;
        }
        bool operator!=(const Iterator& other) const { return at_ != other.at_; }

    private:
        const TextList* list_;
        std::size_t at_;
    };
    Iterator begin() const { return {this, 0}; }
    Iterator end() const { return {this, count_}; }
    std::size_t size() const { return count_; }

    // A locale's text, replacing the one it held.
    void put(std::uint32_t locale, std::string_view text) {
        if (count_ > 0 && first_.first == locale) {
            first_.second = text;
            return;
        }
        for (Entry& entry : more_) {
            if (entry.first == locale) {
                entry.second = text;
                return;
            }
        }
        if (count_ == 0)
            first_ = Entry{locale, text};
        else
            more_.emplace_back(locale, text);
        ++count_;
    }

private:
    Entry first_{};
    std::vector<Entry> more_;
    std::size_t count_ = 0;
};

// The in-memory rules over one partition's rows.
struct Replay {
    // The nodes of the tables, given back all at once when the replay ends.
    std::pmr::monotonic_buffer_resource nodes;
    struct Scope {
        explicit Scope(std::pmr::memory_resource* nodes) : taken(nodes), suffixes(nodes) {}
        std::pmr::unordered_set<std::string_view> taken;
        std::pmr::unordered_map<std::string_view, std::uint64_t> suffixes;
    };
    std::pmr::unordered_map<std::int32_t, Scope> scopes{&nodes};
    // Texts by unique key: (locale, text) in the order stored.
    std::pmr::unordered_map<std::string_view, TextList> texts{&nodes};
    std::deque<std::string> made;  // the repeats made here

    Scope& in_scope(std::int32_t id) { return scopes.try_emplace(id, &nodes).first->second; }

    std::string_view keep(std::string_view name) {
        made.emplace_back(name);
        return made.back();
    }

    std::uint64_t next_suffix(Scope& scope, std::string_view key) {
        auto found = scope.suffixes.find(key);
        if (found == scope.suffixes.end()) {
            scope.suffixes.emplace(key, 3);
            return 2;
        }
        return found->second++;
    }

    // A locale's text under a unique key, replacing the one it held.
    void put(std::string_view key, std::uint32_t locale, std::string_view text) { texts[key].put(locale, text); }

    std::string_view claim(std::int32_t id, std::string_view key) {
        Scope& scope = in_scope(id);
        if (scope.taken.insert(key).second) return key;
        for (;;) {
            std::string candidate = repeat_name(key, next_suffix(scope, key));
            if (!scope.taken.count(candidate)) {
                std::string_view kept = keep(candidate);
                scope.taken.insert(kept);
                return kept;
            }
        }
    }
};

struct Result {
    std::uint64_t position;
    std::uint64_t key_hash;
    std::string_view renamed;  // empty when the key is its own unique key
    const TextList* texts;
};

// The rules of `Replay` for claims, in memory that grows with the distinct keys only:
// a repeat made from a base is kept as its number, in runs of numbers, not as a name.
struct Claims {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Names = std::unordered_set<std::string, Hash, std::equal_to<>>;
    template <class T>
    using NameMap = std::unordered_map<std::string, T, Hash, std::equal_to<>>;
    struct Scope {
        Names taken;
        NameMap<std::uint64_t> suffixes;
        NameMap<std::map<std::uint64_t, std::uint64_t>> made;  // base: first -> last repeat number
    };
    std::unordered_map<std::int32_t, Scope> scopes;

    // A stored name as its base and repeat number, when it reads as one `repeat_name` makes.
    static bool split_repeat(std::string_view name, std::string& base, std::uint64_t& number) {
        int kind = name_kind(name);
        std::string_view units = name_units(name);
        std::size_t n = units.size() / static_cast<std::size_t>(kind);
        std::size_t i = n;
        auto digit = [&](std::size_t at) {
            std::uint32_t u = unit_at(kind, units.data(), at);
            return u >= '0' && u <= '9';
        };
        while (i > 0 && digit(i - 1)) --i;
        if (i == n || i == 0 || unit_at(kind, units.data(), i - 1) != '#') return false;
        if (n - i > 1 && unit_at(kind, units.data(), i) == '0') return false;
        std::uint64_t value = 0;
        for (std::size_t at = i; at < n; ++at) {
            if (__builtin_mul_overflow(value, std::uint64_t{10}, &value) ||
                __builtin_add_overflow(value, std::uint64_t{unit_at(kind, units.data(), at) - '0'}, &value))
                return false;
        }
        auto size = static_cast<std::uint64_t>((i - 1) * static_cast<std::size_t>(kind));
        base.assign(1 + 8, '\0');
        base[0] = static_cast<char>(kind);
        std::memcpy(base.data() + 1, &size, 8);
        base.append(units.data(), static_cast<std::size_t>(size));
        number = value;
        return true;
    }

    static bool has(const Scope& scope, std::string_view name) {
        if (scope.taken.find(name) != scope.taken.end()) return true;
        if (scope.made.empty()) return false;
        std::string base;
        std::uint64_t number;
        if (!split_repeat(name, base, number)) return false;
        auto runs = scope.made.find(base);
        if (runs == scope.made.end()) return false;
        auto after = runs->second.upper_bound(number);
        if (after == runs->second.begin()) return false;
        return number <= std::prev(after)->second;
    }

    static void mark(std::map<std::uint64_t, std::uint64_t>& runs, std::uint64_t n) {
        auto after = runs.upper_bound(n);
        if (after != runs.begin()) {
            auto before = std::prev(after);
            if (n <= before->second) return;
            if (before->second + 1 == n) {
                before->second = n;
                if (after != runs.end() && n != UINT64_MAX && after->first == n + 1) {
                    before->second = after->second;
                    runs.erase(after);
                }
                return;
            }
        }
        if (after != runs.end() && n != UINT64_MAX && after->first == n + 1) {
            std::uint64_t last = after->second;
            runs.erase(after);
            runs.emplace(n, last);
            return;
        }
        runs.emplace(n, n);
    }

    void take(std::int32_t id, std::string_view key) {
        Scope& scope = scopes[id];
        if (!has(scope, key)) scope.taken.emplace(key);
    }

    void suffix(std::int32_t id, std::string_view base, std::uint64_t number) {
        auto& suffixes = scopes[id].suffixes;
        auto found = suffixes.find(base);
        if (found == suffixes.end())
            suffixes.emplace(std::string(base), number);
        else
            found->second = number;
    }

    bool taken(std::int32_t id, std::string_view key) const {
        auto found = scopes.find(id);
        return found != scopes.end() && has(found->second, key);
    }

    // The unique key of `key` in the scope, as `Replay::claim` gives it; `renamed` when
    // it is a repeat.
    std::string claim(std::int32_t id, std::string_view key, bool& renamed) {
        Scope& scope = scopes[id];
        renamed = false;
        if (!has(scope, key)) {
            scope.taken.emplace(key);
            return std::string(key);
        }
        for (;;) {
            std::uint64_t number;
            auto found = scope.suffixes.find(key);
            if (found == scope.suffixes.end()) {
                scope.suffixes.emplace(std::string(key), 3);
                number = 2;
            } else {
                number = found->second++;
            }
            std::string candidate = repeat_name(key, number);
            if (!has(scope, candidate)) {
                auto runs = scope.made.find(key);
                if (runs == scope.made.end()) runs = scope.made.emplace(std::string(key), std::map<std::uint64_t, std::uint64_t>{}).first;
                mark(runs->second, number);
                renamed = true;
                return candidate;
            }
        }
    }
};

int open_temp(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw IoFailure{errno};
    if (::unlink(path.c_str()) != 0) {
        int error = errno;
        ::close(fd);
        throw IoFailure{error};
    }
    return fd;
}

// Bytes of a file: a partition's rows.
struct Range {
    int fd = -1;
    std::uint64_t offset = 0, size = 0;
    std::uint64_t rows = 0;  // rows other than "clear"
};

// The bytes of a range, read whole into a buffer not cleared first.
std::unique_ptr<char[]> read_range(const Range& range) {
    auto n = static_cast<std::size_t>(range.size);
    auto data = std::make_unique_for_overwrite<char[]>(n);
    if (read_at(range.fd, data.get(), n, range.offset) != n) throw IoFailure{EIO};
    return data;
}

// One row of a partition file, its views valid until the next row is read.
struct Row {
    std::uint8_t tag = 0;
    std::uint32_t word = 0;    // the locale or the scope
    std::uint64_t number = 0;  // the position or the repeat number
    std::string_view key, text, bytes;  // a joined row's key is its unique key
};

// The rows of a range read in order, a buffer at a time.
class RowStream {
public:
    explicit RowStream(const Range& r) : fd_(r.fd), at_(r.offset), end_(r.offset + r.size) {}

    bool next(Row& row) {
        if (used_ >= buffer_.size() && at_ >= end_) return false;
        need(1);
        row.tag = static_cast<std::uint8_t>(buffer_[used_]);
        std::size_t key_at = 5, key_end = 0, text_at = 0, text_end = 0, length = 0;
        switch (row.tag) {
            case kTarget:
            case kStored:
                key_end = name_end(key_at);
                text_at = key_end;
                text_end = name_end(text_at);
                length = text_end;
                break;
            case kSuffix:
                key_end = name_end(key_at);
                length = key_end + 8;
                break;
            case kClaimed:
                key_end = name_end(key_at);
                length = key_end;
                break;
            case kSource:
                key_at = 9;
                key_end = name_end(key_at);
                length = key_end;
                break;
            case kJoined:
                key_at = 18;
                key_end = name_end(key_at);
                length = key_end;
                break;
            case kClear:
                key_at = 0;
                length = 5;
                break;
            default:
                throw IoFailure{EIO};
        }
        need(length);
        const char* p = buffer_.data() + used_;
        if (row.tag == kSource || row.tag == kJoined) {
            std::memcpy(&row.number, p + 1, 8);
        } else {
            std::memcpy(&row.word, p + 1, 4);
            if (row.tag == kSuffix) std::memcpy(&row.number, p + key_end, 8);
        }
        row.key = key_end ? std::string_view(p + key_at, key_end - key_at) : std::string_view{};
        row.text = text_end ? std::string_view(p + text_at, text_end - text_at) : std::string_view{};
        row.bytes = std::string_view(p, length);
        used_ += length;
        return true;
    }

private:
    // Bytes [used_, used_ + n) in the buffer.
    void need(std::size_t n) {
        if (buffer_.size() - used_ >= n) return;
        buffer_.erase(0, used_);
        used_ = 0;
        std::size_t want = std::max(n - buffer_.size(), kBuffer);
        want = static_cast<std::size_t>(std::min<std::uint64_t>(want, end_ - at_));
        std::size_t old = buffer_.size();
        buffer_.resize(old + want);
        if (read_at(fd_, buffer_.data() + old, want, at_) != want) throw IoFailure{EIO};
        at_ += want;
        if (buffer_.size() < n) throw IoFailure{EIO};
    }
    // The end of the stored name at `at` from the row's start.
    std::size_t name_end(std::size_t at) {
        need(at + 9);
        std::uint64_t size;
        std::memcpy(&size, buffer_.data() + used_ + at + 1, 8);
        if (size > end_ - at_ + buffer_.size()) throw IoFailure{EIO};
        return at + 9 + static_cast<std::size_t>(size);
    }

    int fd_;
    std::uint64_t at_, end_;
    std::string buffer_;
    std::size_t used_ = 0;
};

class RunIndex {
public:
    RunIndex(std::vector<int> fds, int results_fd, std::string directory)
        : results_(results_fd), directory_(std::move(directory)) {
        for (int fd : fds) parts_.push_back(std::make_unique<Spool>(fd));
        std::random_device device;
        seed_ = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }

    std::atomic<bool> busy{false};
    bool failed = false;
    bool resolved = false;
    std::uint64_t sources = 0;  // source rows added
    std::uint64_t handed = 0;   // results handed out

    std::size_t part_index(const Raw& key) const {
        return static_cast<std::size_t>(root_hash(0, key.kind, key.data, key.size) % kPartitions);
    }
    Spool& part_of(const Raw& key) { return *parts_[part_index(key)]; }

    std::uint64_t key_hash(const Raw& key) const { return hash_bytes(seed_ ^ 1, key.kind, key.data, key.size); }
    std::uint64_t key_hash(std::string_view name) const {
        std::string_view units = name_units(name);
        return hash_bytes(seed_ ^ 1, name_kind(name), units.data(), units.size());
    }

    void clear(std::int32_t scope) {
        for (auto& part : parts_) {
            part->put_value(kClear);
            part->put_value(scope);
        }
    }

    // Every partition replayed; each source row's result appended, the runs' bounds kept.
    // A partition whose replay would take more than `bound` is split.
    void resolve(std::uint64_t bound) {
        bound_ = std::max(bound, kLeastBound);
        for (auto& part : parts_) part->flush();
        for (std::size_t p = 0; p < kPartitions; ++p) {
            Spool& part = *parts_[p];
            nodes_.push_back(build(Range{part.fd(), 0, part.size(), part.rows}, 0, nullptr));
        }
        run_starts_.push_back(results_.size());
        results_.flush();
        // The merge reads its runs in chunks that together stay within a bound.
        chunk_ = std::clamp<std::size_t>(kMergeMemory / run_starts_.size(), kLeastChunk, kBuffer);
        for (std::size_t p = 0; p + 1 < run_starts_.size(); ++p) {
            auto cursor = std::make_unique<Cursor>();
            cursor->at = run_starts_[p];
            cursor->end = run_starts_[p + 1];
            cursors_.push_back(std::move(cursor));
            if (fill_head(*cursors_.back())) heap_.push({cursors_.back()->head.position, p});
        }
        resolved = true;
    }

    // A partition, or a part of one: replayed whole in memory when it is within the bound,
    // else split by its keys' roots, else (one root, or split too often) replayed a row
    // at a time.
    struct Node {
        Range range;
        bool streamed = false;
        std::vector<std::unique_ptr<Node>> children;  // split: by `root_hash` at the next depth
    };

    // The leaf that holds the rows of a key.
    const Node& leaf_of(const Raw& key) const {
        const Node* node = nodes_[part_index(key)].get();
        for (std::uint64_t depth = 1; !node->children.empty(); ++depth)
            node = node->children[root_hash(depth, key.kind, key.data, key.size) % kSplit].get();
        return *node;
    }

    // Replays a leaf into `state`, its rows read into `data`, calling `each` per source row.
    template <class Each>
    void replay(const Range& range, Replay& state, std::unique_ptr<char[]>& data, Each&& each) {
        data = read_range(range);
        state.texts.reserve(static_cast<std::size_t>(range.rows));
        state.in_scope(kSourceScope).taken.reserve(static_cast<std::size_t>(range.rows));
        Reader in(data.get(), data.get() + range.size);
        while (!in.done()) {
            auto tag = in.value<std::uint8_t>();
            if (tag == kTarget || tag == kStored) {
                auto locale = in.value<std::uint32_t>();
                std::string_view key = in.name();
                std::string_view text = in.name();
                if (tag == kTarget) key = state.claim(static_cast<std::int32_t>(locale), key);
                state.put(key, locale, text);
            } else if (tag == kClear) {
                state.scopes.erase(in.value<std::int32_t>());
            } else if (tag == kSuffix) {
                auto scope = in.value<std::int32_t>();
                std::string_view base = in.name();
                auto number = in.value<std::uint64_t>();
                state.in_scope(scope).suffixes[base] = number;
            } else if (tag == kClaimed) {
                auto scope = in.value<std::int32_t>();
                std::string_view key = in.name();
                state.in_scope(scope).taken.insert(key);
            } else {
                auto position = in.value<std::uint64_t>();
                std::string_view key = in.name();
                std::string_view unique = state.claim(kSourceScope, key);
                auto found = state.texts.find(unique);
                Result r{position, key_hash(key), unique.data() == key.data() ? std::string_view{} : unique,
                         found == state.texts.end() ? nullptr : &found->second};
                each(r);
            }
        }
    }

    // The claims of a leaf replayed a row at a time, calling `put(unique, row)` per text
    // and `source(unique, renamed, row)` per source row.
    template <class Put, class Source>
    Claims claims_of(const Range& range, Put&& put, Source&& source) {
        Claims claims;
        RowStream in(range);
        Row row;
        bool renamed = false;
        while (in.next(row)) {
            auto scope = static_cast<std::int32_t>(row.word);
            switch (row.tag) {
                case kTarget:
                    put(claims.claim(scope, row.key, renamed), row);
                    break;
                case kStored:
                    put(row.key, row);
                    break;
                case kClear:
                    claims.scopes.erase(scope);
                    break;
                case kSuffix:
                    claims.suffix(scope, row.key, row.number);
                    break;
                case kClaimed:
                    claims.take(scope, row.key);
                    break;
                default: {
                    std::string unique = claims.claim(kSourceScope, row.key, renamed);
                    source(unique, renamed, row);
                }
            }
        }
        return claims;
    }

    struct Decoded {
        std::uint64_t position = 0;
        std::uint64_t key_hash = 0;
        std::string renamed;  // a stored name, or empty
        std::vector<std::pair<std::uint32_t, std::string>> texts;
    };

    // The next result in source order, or false past the last; what `out` held is
    // the storage its run's next result is read into.
    bool next(Decoded& out) {
        if (heap_.empty()) return false;
        auto [position, p] = heap_.top();
        heap_.pop();
        Cursor& c = *cursors_[p];
        std::swap(out, c.head);
        if (fill_head(c)) heap_.push({c.head.position, p});
        return true;
    }

    // The results of the last call that took some, kept for their storage.
    std::vector<Decoded> taken;

private:
    struct Cursor {
        std::uint64_t at = 0, end = 0;
        std::string buffer;
        std::size_t used = 0;
        Decoded head;
    };

    // The hash of a key's root at a depth of splitting.
    std::uint64_t root_hash(std::uint64_t depth, int kind, const char* data, std::size_t size) const {
        std::size_t root = root_length(kind, data, size / static_cast<std::size_t>(kind));
        return hash_bytes(seed_ + depth * 0x9e3779b97f4a7c15ULL, kind, data, root * static_cast<std::size_t>(kind));
    }
    std::uint64_t root_hash(std::uint64_t depth, std::string_view name) const {
        std::string_view units = name_units(name);
        return root_hash(depth, name_kind(name), units.data(), units.size());
    }

    // What replaying a range in memory would take, about.
    static std::uint64_t cost(const Range& r) { return r.size + kRowCharge * r.rows; }

    std::unique_ptr<Spool> temp_spool() {
        return std::make_unique<Spool>(open_temp(directory_ + "/split" + std::to_string(temps_++)));
    }

    // The leaf rows of a temporary file kept in the leaves' file.
    void keep(Range& range) {
        if (!leaves_) leaves_ = temp_spool();
        std::uint64_t offset = leaves_->size();
        std::string chunk;
        for (std::uint64_t done = 0; done < range.size;) {
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBuffer * 16, range.size - done));
            chunk.resize(n);
            if (read_at(range.fd, chunk.data(), n, range.offset + done) != n) throw IoFailure{EIO};
            leaves_->put(chunk.data(), n);
            done += n;
        }
        leaves_->flush();
        range.fd = leaves_->fd();
        range.offset = offset;
    }

    // The node of a range at a depth, its source rows' results appended; `file` is the
    // range's temporary file, if any, closed once its rows are kept elsewhere.
    std::unique_ptr<Node> build(const Range& range, std::uint64_t depth, std::unique_ptr<Spool> file) {
        auto node = std::make_unique<Node>();
        node->range = range;
        if (range.rows == 0 || cost(range) <= bound_) {
            if (range.rows != 0) {
                run_starts_.push_back(results_.size());
                Replay state;
                std::unique_ptr<char[]> data;
                replay(range, state, data, [&](const Result& r) { put_result(r); });
            }
            if (file) keep(node->range);
            return node;
        }
        if (depth < kMaxDepth && split(*node, depth)) return node;
        node->streamed = true;
        join_streamed(range);
        if (file) keep(node->range);
        return node;
    }

    // Splits a node's rows by their roots; false (nothing split) when they share one root.
    bool split(Node& node, std::uint64_t depth) {
        std::vector<std::unique_ptr<Spool>> children;
        for (std::size_t i = 0; i < kSplit; ++i) children.push_back(temp_spool());
        RowStream in(node.range);
        Row row;
        std::string first;
        bool one_root = true, seen = false;
        while (in.next(row)) {
            if (row.tag == kClear) {
                for (auto& child : children) child->put(row.bytes.data(), row.bytes.size());
                continue;
            }
            int kind = name_kind(row.key);
            std::string_view units = name_units(row.key);
            std::size_t root =
                root_length(kind, units.data(), units.size() / static_cast<std::size_t>(kind)) * static_cast<std::size_t>(kind);
            std::string_view head = row.key.substr(0, 9 + root);
            if (!seen) {
                first.assign(head.data(), 1);
                first.append(head.data() + 9, root);
                seen = true;
            } else if (one_root &&
                       (first[0] != head[0] || std::string_view(first).substr(1) != head.substr(9))) {
                one_root = false;
            }
            Spool& child = *children[root_hash(depth + 1, row.key) % kSplit];
            child.put(row.bytes.data(), row.bytes.size());
            ++child.rows;
        }
        if (one_root) return false;
        for (auto& child : children) {
            child->flush();
            Range part{child->fd(), 0, child->size(), child->rows};
            node.children.push_back(build(part, depth + 1, std::move(child)));
        }
        return true;
    }

    // A leaf too large for memory: its claims replayed a row at a time, the texts and
    // source rows then met by unique key in files split by a hash of that key.
    void join_streamed(const Range& range) {
        std::size_t count = static_cast<std::size_t>(
            std::clamp<std::uint64_t>(cost(range) / std::max(bound_, kJoinFloor) + 1, 1, kJoinFiles));
        std::vector<std::unique_ptr<Spool>> joins;
        for (std::size_t i = 0; i < count; ++i) joins.push_back(temp_spool());
        auto join_of = [&](std::string_view unique) -> Spool& {
            return *joins[hash_bytes(seed_ ^ 2, 0, unique.data(), unique.size()) % count];
        };
        claims_of(
            range,
            [&](std::string_view unique, const Row& row) {
                Spool& out = join_of(unique);
                ++out.rows;
                out.put_value(kTarget);
                out.put_value(row.word);
                out.put(unique.data(), unique.size());
                out.put(row.text.data(), row.text.size());
            },
            [&](const std::string& unique, bool renamed, const Row& row) {
                Spool& out = join_of(unique);
                ++out.rows;
                out.put_value(kJoined);
                out.put_value(row.number);
                out.put_value(key_hash(row.key));
                out.put_value(static_cast<std::uint8_t>(renamed));
                out.put(unique.data(), unique.size());
            });
        for (auto& join : joins) {
            join->flush();
            join_rows(Range{join->fd(), 0, join->size(), join->rows}, 1);
            join.reset();
        }
    }

    // Texts and source rows by unique key: in memory within the bound, else split again.
    void join_rows(const Range& range, std::uint64_t depth) {
        if (range.rows == 0) return;
        if (cost(range) > std::max(bound_, kJoinFloor) && depth < kMaxDepth) {
            std::vector<std::unique_ptr<Spool>> parts;
            for (std::size_t i = 0; i < kSplit; ++i) parts.push_back(temp_spool());
            RowStream in(range);
            Row row;
            while (in.next(row)) {
                Spool& out = *parts[hash_bytes(seed_ ^ (2 + depth), 0, row.key.data(), row.key.size()) % kSplit];
                ++out.rows;
                out.put(row.bytes.data(), row.bytes.size());
            }
            for (auto& part : parts) {
                part->flush();
                join_rows(Range{part->fd(), 0, part->size(), part->rows}, depth + 1);
                part.reset();
            }
            return;
        }
        run_starts_.push_back(results_.size());
        Replay state;
        std::unique_ptr<char[]> data = read_range(range);
        Reader in(data.get(), data.get() + range.size);
        while (!in.done()) {
            auto tag = in.value<std::uint8_t>();
            if (tag == kTarget) {
                auto locale = in.value<std::uint32_t>();
                std::string_view unique = in.name();
                state.put(unique, locale, in.name());
                continue;
            }
            auto position = in.value<std::uint64_t>();
            auto hash = in.value<std::uint64_t>();
            bool renamed = in.value<std::uint8_t>() != 0;
            std::string_view unique = in.name();
            auto found = state.texts.find(unique);
            put_result(Result{position, hash, renamed ? unique : std::string_view{},
                              found == state.texts.end() ? nullptr : &found->second});
        }
    }

    void put_result(const Result& r) {
        results_.put_value(r.position);
        results_.put_value(r.key_hash);
        auto put = [&](std::string_view name) {
            std::uint64_t size = name.size();
            results_.put_value(size);
            results_.put(name.data(), name.size());
        };
        put(r.renamed);
        std::uint32_t count = r.texts ? static_cast<std::uint32_t>(r.texts->size()) : 0;
        results_.put_value(count);
        if (r.texts) {
            for (auto& [locale, text] : *r.texts) {
                results_.put_value(locale);
                put(text);
            }
        }
    }

    // Bytes [0, n) of the cursor's unread run, read in as needed.
    const char* take(Cursor& c, std::size_t n) {
        if (c.buffer.size() - c.used < n) {
            c.buffer.erase(0, c.used);
            c.used = 0;
            std::size_t want = std::max(n - c.buffer.size(), chunk_);
            want = static_cast<std::size_t>(std::min<std::uint64_t>(want, c.end - c.at));
            std::size_t old = c.buffer.size();
            c.buffer.resize(old + want);
            if (read_at(results_.fd(), c.buffer.data() + old, want, c.at) != want) throw IoFailure{EIO};
            c.at += want;
            if (c.buffer.size() < n) throw IoFailure{EIO};
        }
        const char* out = c.buffer.data() + c.used;
        c.used += n;
        return out;
    }

    template <class T>
    T take_value(Cursor& c) {
        T v;
        std::memcpy(&v, take(c, sizeof v), sizeof v);
        return v;
    }

    void take_name(Cursor& c, std::string& out) {
        auto size = take_value<std::uint64_t>(c);
        const char* at = take(c, static_cast<std::size_t>(size));
        out.assign(at, static_cast<std::size_t>(size));
    }

    // The cursor's next result read into its head, in the storage the head holds.
    bool fill_head(Cursor& c) {
        if (c.at >= c.end && c.used >= c.buffer.size()) return false;
        Decoded& d = c.head;
        d.position = take_value<std::uint64_t>(c);
        d.key_hash = take_value<std::uint64_t>(c);
        take_name(c, d.renamed);
        auto count = take_value<std::uint32_t>(c);
        d.texts.resize(count);
        for (auto& [locale, text] : d.texts) {
            locale = take_value<std::uint32_t>(c);
            take_name(c, text);
        }
        return true;
    }

    std::vector<std::unique_ptr<Spool>> parts_;
    Spool results_;
    std::string directory_;
    std::uint64_t bound_ = kDefaultBound;
    std::uint64_t seed_ = 0;
    std::vector<std::unique_ptr<Node>> nodes_;  // by partition
    std::unique_ptr<Spool> leaves_;             // the leaves split out of partitions
    std::uint64_t temps_ = 0;
    std::size_t chunk_ = kBuffer;
    std::vector<std::uint64_t> run_starts_;
    std::vector<std::unique_ptr<Cursor>> cursors_;
    using Head = std::pair<std::uint64_t, std::size_t>;
    std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap_;
};

struct Handle {
    std::unique_ptr<RunIndex> index;
};

class Using : public py::InUse {
public:
    explicit Using(Handle* h)
        : InUse(h->index ? &h->index->busy : nullptr, "JSON run index is in use by another thread"),
          index_(h->index.get()) {
        if (!index_) py::raise(PyExc_ValueError, "JSON run index is closed");
        if (index_->failed) py::raise(PyExc_RuntimeError, "JSON run index failed in an earlier call");
    }
    RunIndex& operator*() const { return *index_; }
    RunIndex* operator->() const { return index_; }

    template <class Work>
    void unlocked(Work&& work) {
        int error = 0;
        {
            py::Unlocked nogil;
            try {
                work();
            } catch (const IoFailure& failure) {
                error = failure.error;
            } catch (...) {
                index_->failed = true;
                throw;
            }
        }
        if (error != 0) {
            index_->failed = true;
            errno = error;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::Pending{};
        }
    }

private:
    RunIndex* index_;
};

Handle* handle_of(PyObject* capsule) { return py::capsule_object<Handle>(capsule, kCapsule); }

int open_unlinked(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::Pending{};
    }
    if (::unlink(path.c_str()) != 0) {
        int error = errno;
        ::close(fd);
        errno = error;
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, path.c_str());
        throw py::Pending{};
    }
    return fd;
}

// The strs of a list, held by a tuple of their own: the list may change while the
// lock is released, the tuple and its strs do not.
struct Texts {
    py::Ref items;
    std::vector<Raw> raw;
};

Texts texts_of(PyObject* sequence, const char* name) {
    Texts t;
    if (!PyList_CheckExact(sequence)) py::raise_not_instance(sequence, "list");
    t.items = py::check(PyList_AsTuple(sequence));
    Py_ssize_t n = PyTuple_GET_SIZE(t.items.get());
    t.raw.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(t.items.get(), i);
        if (!PyUnicode_CheckExact(item)) {
            PyErr_Format(PyExc_TypeError, "%s must hold str, got %.200s", name, Py_TYPE(item)->tp_name);
            throw py::Pending{};
        }
        t.raw.push_back(raw_of(item));
    }
    return t;
}

py::Ref str_of_name(std::string_view stored) {
    // A result name: the kind, the size, the code units.
    int kind = name_kind(stored);
    std::string_view units = name_units(stored);
    return py::check(PyUnicode_FromKindAndData(kind, units.data(),
                                               static_cast<Py_ssize_t>(units.size() / static_cast<std::size_t>(kind))));
}

std::int32_t scope_of(PyObject* value) {
    long scope = PyLong_AsLong(value);
    if (scope == -1 && PyErr_Occurred()) throw py::Pending{};
    if (scope < kSourceScope || scope > INT32_MAX) py::raise(PyExc_ValueError, "scope out of range");
    return static_cast<std::int32_t>(scope);
}

// The locale strs by number, for the texts handed out.
py::Ref text_dict(PyObject* locales, const std::vector<std::pair<std::uint32_t, std::string_view>>& texts) {
    py::Ref out = py::check(PyDict_New());
    for (auto& [locale, text] : texts) {
        if (static_cast<Py_ssize_t>(locale) >= PyTuple_GET_SIZE(locales))
            py::raise(PyExc_ValueError, "locale number out of range");
        py::Ref value = str_of_name(text);
        py::check(PyDict_SetItem(out.get(), PyTuple_GET_ITEM(locales, static_cast<Py_ssize_t>(locale)), value.get()));
    }
    return out;
}

}  // namespace

PyObject* json_run_index(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index", 1, "directory");
        auto a = sig.match(args, nargs, kwnames);
        PyObject* encoded = nullptr;
        if (!PyUnicode_FSConverter(a.get(0), &encoded)) throw py::Pending{};
        py::Ref held = py::Ref::steal(encoded);
        std::string directory(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
        std::vector<int> fds;
        int results = -1;
        try {
            for (std::size_t i = 0; i < kPartitions; ++i)
                fds.push_back(open_unlinked(directory + "/part" + std::to_string(i)));
            results = open_unlinked(directory + "/results");
        } catch (...) {
            for (int fd : fds) ::close(fd);
            throw;
        }
        auto handle = std::make_unique<Handle>();
        handle->index = std::make_unique<RunIndex>(std::move(fds), results, directory);
        return py::new_capsule(std::move(handle), kCapsule);
    });
}

PyObject* json_run_index_add(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index_add", 4, "index", "kind", "keys", "values");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        if (index->resolved) py::raise(PyExc_ValueError, "JSON run index is resolved");
        // kind: a locale number (its texts, under the unique keys of their keys), or
        // ("stored", locale) (texts under their keys as given), ("suffix", scope) (repeat
        // numbers), ("claimed", scope) (keys taken), ("clear", scope) (the scope's keys
        // forgotten), "source" (source keys in order); scope -1 is the source's.
        PyObject* kind = a.get(1);
        Texts keys = texts_of(a.get(2), "keys");
        std::uint8_t tag;
        std::int32_t scope = kSourceScope;
        std::uint32_t locale = 0;
        auto locale_of = [](PyObject* value) {
            std::int32_t number = scope_of(value);
            if (number < 0) py::raise(PyExc_ValueError, "locale number out of range");
            return static_cast<std::uint32_t>(number);
        };
        if (PyTuple_CheckExact(kind) && PyTuple_GET_SIZE(kind) == 2 && PyUnicode_Check(PyTuple_GET_ITEM(kind, 0))) {
            PyObject* name = PyTuple_GET_ITEM(kind, 0);
            PyObject* number = PyTuple_GET_ITEM(kind, 1);
            if (PyUnicode_CompareWithASCIIString(name, "stored") == 0) {
                tag = kStored;
                locale = locale_of(number);
            } else if (PyUnicode_CompareWithASCIIString(name, "suffix") == 0) {
                tag = kSuffix;
                scope = scope_of(number);
            } else if (PyUnicode_CompareWithASCIIString(name, "claimed") == 0) {
                tag = kClaimed;
                scope = scope_of(number);
            } else if (PyUnicode_CompareWithASCIIString(name, "clear") == 0) {
                tag = kClear;
                scope = scope_of(number);
            } else {
                py::raise(PyExc_ValueError, "unknown row kind");
            }
        } else if (PyLong_CheckExact(kind)) {
            tag = kTarget;
            locale = locale_of(kind);
        } else if (PyUnicode_Check(kind) && PyUnicode_CompareWithASCIIString(kind, "source") == 0) {
            tag = kSource;
        } else {
            py::raise(PyExc_ValueError, "unknown row kind");
        }
        Texts texts;
        std::vector<std::uint64_t> numbers;
        if (tag == kTarget || tag == kStored) {
            texts = texts_of(a.get(3), "values");
            if (texts.raw.size() != keys.raw.size()) py::raise(PyExc_ValueError, "keys and values differ in length");
        } else if (tag == kSuffix) {
            PyObject* values = a.get(3);
            if (!PyList_CheckExact(values) || PyList_GET_SIZE(values) != static_cast<Py_ssize_t>(keys.raw.size()))
                py::raise(PyExc_ValueError, "keys and values differ in length");
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i)
                numbers.push_back(py::to_u64(PyList_GET_ITEM(values, i)));
        }
        index.unlocked([&] {
            if (tag == kClear) index->clear(scope);
            for (std::size_t i = 0; i < keys.raw.size() && tag != kClear; ++i) {
                const Raw& key = keys.raw[i];
                Spool& part = index->part_of(key);
                ++part.rows;
                part.put_value(tag);
                if (tag == kTarget || tag == kStored) {
                    part.put_value(locale);
                    put_name(part, key);
                    put_name(part, texts.raw[i]);
                } else if (tag == kSuffix) {
                    part.put_value(scope);
                    put_name(part, key);
                    part.put_value(numbers[i]);
                } else if (tag == kClaimed) {
                    part.put_value(scope);
                    put_name(part, key);
                } else {
                    part.put_value(index->sources++);
                    put_name(part, key);
                }
            }
        });
        return py::none();
    });
}

PyObject* json_run_index_resolve(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index_resolve", 1, "index", "bound");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        if (index->resolved) py::raise(PyExc_ValueError, "JSON run index is resolved");
        std::uint64_t bound = a.u64_or(1, kDefaultBound);
        index.unlocked([&] { index->resolve(bound); });
        return py::none();
    });
}

PyObject* json_run_index_next(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index_next", 3, "index", "keys", "locales");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        if (!index->resolved) py::raise(PyExc_ValueError, "JSON run index is not resolved");
        Texts keys = texts_of(a.get(1), "keys");
        PyObject* locales = a.get(2);
        if (!PyTuple_CheckExact(locales)) py::raise_not_instance(locales, "tuple");
        std::vector<RunIndex::Decoded>& got = index->taken;
        // Kept for the next call up to a batch's worth, once this one is answered.
        struct Trim {
            std::vector<RunIndex::Decoded>& results;
            ~Trim() {
                if (results.size() > kKeptResults) results.resize(kKeptResults);
                // A long text's storage goes back now, not at the end of the read.
                for (auto& r : results) {
                    if (r.renamed.capacity() > kKeptTextBytes) std::string().swap(r.renamed);
                    for (auto& entry : r.texts) {
                        if (entry.second.capacity() > kKeptTextBytes) std::string().swap(entry.second);
                    }
                }
            }
        } trim{got};
        std::size_t filled = 0;
        bool same = true;
        index.unlocked([&] {
            if (got.size() < keys.raw.size()) got.resize(keys.raw.size());
            while (filled < keys.raw.size() && index->next(got[filled])) {
                const RunIndex::Decoded& d = got[filled];
                if (d.position != index->handed || d.key_hash != index->key_hash(keys.raw[filled])) {
                    same = false;
                    return;
                }
                ++index->handed;
                ++filled;
            }
            same = filled == keys.raw.size();
        });
        // The source read now is not the one resolved: left to the caller.
        if (!same) return py::none();
        // (renamed: [(offset, unique key)], texts: {locale: [text or None, per key]})
        const auto n = static_cast<Py_ssize_t>(filled);
        py::Ref renamed = py::check(PyList_New(0));
        std::vector<py::Ref> columns;
        columns.reserve(static_cast<std::size_t>(PyTuple_GET_SIZE(locales)));
        for (Py_ssize_t l = 0; l < PyTuple_GET_SIZE(locales); ++l) {
            py::Ref column = py::check(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(column.get(), i, Py_NewRef(Py_None));
            columns.push_back(std::move(column));
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            const auto& d = got[static_cast<std::size_t>(i)];
            if (!d.renamed.empty()) {
                py::Ref key = str_of_name(d.renamed);
                py::Ref at = py::check(PyLong_FromSsize_t(i));
                py::Ref pair = py::check(PyTuple_Pack(2, at.get(), key.get()));
                py::check(PyList_Append(renamed.get(), pair.get()));
            }
            for (auto& [locale, text] : d.texts) {
                if (static_cast<std::size_t>(locale) >= columns.size())
                    py::raise(PyExc_ValueError, "locale number out of range");
                PyObject* column = columns[locale].get();
                PyObject* value = str_of_name(text).release();
                PyObject* held = PyList_GET_ITEM(column, i);
                PyList_SET_ITEM(column, i, value);
                Py_DECREF(held);
            }
        }
        py::Ref found = py::check(PyDict_New());
        for (std::size_t l = 0; l < columns.size(); ++l)
            py::check(PyDict_SetItem(found.get(), PyTuple_GET_ITEM(locales, static_cast<Py_ssize_t>(l)), columns[l].get()));
        return py::check(PyTuple_Pack(2, renamed.get(), found.get()));
    });
}

PyObject* json_run_index_query(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index_query", 3, "index", "keys", "locales");
        auto a = sig.match(args, nargs, kwnames);
        Using index(handle_of(a.get(0)));
        if (!index->resolved) py::raise(PyExc_ValueError, "JSON run index is not resolved");
        Texts keys = texts_of(a.get(1), "keys");
        PyObject* locales = a.get(2);
        if (!PyTuple_CheckExact(locales)) py::raise_not_instance(locales, "tuple");
        struct Answer {
            bool taken = false;
            std::vector<std::pair<std::uint32_t, std::string>> texts;
        };
        std::vector<Answer> answers(keys.raw.size());
        index.unlocked([&] {
            std::unordered_map<const RunIndex::Node*, std::vector<std::size_t>> asked;
            for (std::size_t i = 0; i < keys.raw.size(); ++i) asked[&index->leaf_of(keys.raw[i])].push_back(i);
            for (auto& [node, which] : asked) {
                if (node->range.rows == 0) continue;
                if (node->streamed) {
                    Claims::NameMap<std::vector<std::pair<std::uint32_t, std::string>>> wanted;
                    for (std::size_t i : which) wanted.emplace(stored_name(keys.raw[i]), 0);
                    Claims claims = index->claims_of(
                        node->range,
                        [&](std::string_view unique, const Row& row) {
                            auto found = wanted.find(unique);
                            if (found == wanted.end()) return;
                            for (auto& entry : found->second) {
                                if (entry.first == row.word) {
                                    entry.second.assign(row.text);
                                    return;
                                }
                            }
                            found->second.emplace_back(row.word, std::string(row.text));
                        },
                        [](const std::string&, bool, const Row&) {});
                    for (std::size_t i : which) {
                        std::string name = stored_name(keys.raw[i]);
                        answers[i].taken = claims.taken(kSourceScope, name);
                        answers[i].texts = wanted.find(name)->second;
                    }
                    continue;
                }
                Replay state;
                std::unique_ptr<char[]> data;
                index->replay(node->range, state, data, [](const Result&) {});
                auto& source = state.in_scope(kSourceScope);
                for (std::size_t i : which) {
                    std::string name = stored_name(keys.raw[i]);
                    answers[i].taken = source.taken.count(name) != 0;
                    auto found = state.texts.find(name);
                    if (found != state.texts.end())
                        for (auto& [locale, text] : found->second) answers[i].texts.emplace_back(locale, std::string(text));
                }
            }
        });
        py::Ref out = py::check(PyList_New(static_cast<Py_ssize_t>(answers.size())));
        std::vector<std::pair<std::uint32_t, std::string_view>> views;
        for (std::size_t i = 0; i < answers.size(); ++i) {
            views.clear();
            for (auto& [locale, text] : answers[i].texts) views.emplace_back(locale, text);
            py::Ref texts = text_dict(locales, views);
            py::Ref pair = py::check(PyTuple_Pack(2, answers[i].taken ? Py_True : Py_False, texts.get()));
            PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), pair.release());
        }
        return out;
    });
}

PyObject* json_run_index_close(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return py::entry([&] {
        static constexpr auto sig = py::params("json_run_index_close", 1, "index");
        auto a = sig.match(args, nargs, kwnames);
        Handle* handle = handle_of(a.get(0));
        if (handle->index && handle->index->busy.load())
            py::raise(PyExc_RuntimeError, "JSON run index is in use by another thread");
        handle->index.reset();
        return py::none();
    });
}

}  // namespace movra::entry
