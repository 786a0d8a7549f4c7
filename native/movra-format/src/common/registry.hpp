// UnitIdRegistry: a set of byte-string ids, each with a 64-bit counter, used to
// notice repeated unit ids / keys and to draw numeric suffixes for them.
//
//   UnitIdRegistry reg;                        // free until it spills
//   auto r = reg.register_unit_id(id, 2);      // Result<Registration, IoError>
//   if (!r) ... r.error() ...
//   if (!r->is_new) {
//       auto n = reg.next_unit_id_suffix(id);  // 2, then 3, 4, ...
//   }
//
// Entries live in a seeded in-memory hash table up to 16384 ids and 2 MiB of id
// text; the insertion that would pass either budget moves everything into an
// open-addressing table kept in two anonymous temporary files (slot file and
// key file), which answer from then on. The slot file is mapped shared and holds
// each id's hash and the place of its record in the key file: the id's counter
// and length, then its bytes. The key file is written through a buffer and read
// back only to confirm a match (and to draw a suffix, which writes the counter). Pages
// of the mappings resident in this process are held to a budget: past it they
// are dropped (madvise), the data staying in the file. The registries made with
// the default constructor share one budget, kRegistryResidentBudget, in equal
// parts among those open at a time (a writer per target locale then holds its
// part, not the whole); a registry given its own budgets keeps its resident
// budget to itself. Errors are IoErrors; report them with
// io_error_to_exception (lib/errors.hpp) or in the caller's own wording.
// One owner, one thread at a time; no host objects; no locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/io_error.hpp"
#include "common/result.hpp"

namespace movra {

inline constexpr std::uint64_t kRegistryEntryBudget = 16384;
inline constexpr std::uint64_t kRegistryByteBudget = 2097152;
// Slot-file bytes the default-made registries of this process keep mapped in
// at a time, together (at least 16 pages each, plus one grow chunk of an old
// table while it doubles). A registry given its own budgets keeps this many to
// itself.
inline constexpr std::uint64_t kRegistryResidentBudget = std::uint64_t{64} << 20;

struct Registration {
    bool is_new = false;        // true: stored with the given counter
    std::uint64_t counter = 0;  // when !is_new: the id's current counter
};

// Keyed hash of the in-memory table (SipHash-1-3; keys drawn per registry).
// Not noexcept on purpose: the table then keeps each id's hash beside it, so
// that a lookup walking a bucket and a rehash do not hash the ids there again.
struct RegistryHash {
    using is_transparent = void;
    std::uint64_t k0 = 0, k1 = 0;
    std::size_t operator()(std::string_view s) const;
};
struct RegistryEq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

class UnitIdRegistry {
public:
    UnitIdRegistry() noexcept;
    // Budgets of its own, for tests of the disk tier; its resident budget is not shared.
    UnitIdRegistry(std::uint64_t entry_budget, std::uint64_t byte_budget,
                   std::uint64_t resident_budget = kRegistryResidentBudget) noexcept;
    ~UnitIdRegistry();
    UnitIdRegistry(UnitIdRegistry&&) noexcept;
    UnitIdRegistry& operator=(UnitIdRegistry&&) noexcept;
    UnitIdRegistry(const UnitIdRegistry&) = delete;
    UnitIdRegistry& operator=(const UnitIdRegistry&) = delete;

    // The directory the disk tier's files are made in (unlinked at once), from the
    // next spill on; empty: $TMPDIR, else /tmp.
    void set_file_directory(std::string directory) { file_directory_ = std::move(directory); }

    Result<Registration, IoError> register_unit_id(std::string_view id, std::uint64_t counter);
    Result<std::uint64_t, IoError> next_unit_id_suffix(std::string_view id);
    // register_unit_id, then for an id already there next_unit_id_suffix, in one
    // lookup while in memory: when !is_new, `counter` is the suffix drawn.
    Result<Registration, IoError> register_or_next_suffix(std::string_view id,
                                                          std::uint64_t counter);
    Result<bool, IoError> is_unit_id_registered(std::string_view id);

    // Introspection, for tests and diagnostics.
    bool spilled() const noexcept { return disk_ != nullptr; }
    std::uint64_t disk_capacity() const noexcept;  // 0 in memory mode
    std::uint64_t size() const noexcept;

    struct Disk;  // the disk table (registry.cpp)

private:
    using SeededHash = RegistryHash;
    using Table = std::unordered_map<std::string, std::uint64_t, RegistryHash, RegistryEq>;

    Result<Unit, IoError> spill();
    // An id not in the memory table: stored there within the budgets, else past a spill.
    Result<Registration, IoError> add_new(std::string_view id, std::uint64_t counter);

    Table memory_;
    std::uint64_t memory_bytes_ = 0;
    std::uint64_t entry_budget_ = kRegistryEntryBudget;
    std::uint64_t byte_budget_ = kRegistryByteBudget;
    std::uint64_t resident_budget_ = kRegistryResidentBudget;
    std::unique_ptr<Disk> disk_;
    bool shared_budget_ = true;  // resident pages drawn from the process-wide budget
    bool failed_ = false;
    bool seeded_ = false;
    std::string file_directory_;
};

// SipHash-1-3 of `data` with the 128-bit key (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::string_view data) noexcept;

}  // namespace movra
