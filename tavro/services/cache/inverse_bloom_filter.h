// A fixed-capacity set of 32-byte keys that may forget but never invents:
// each key has one slot, chosen by its own bits; adding a key replaces
// whatever key held its slot, and a test is true only when the slot holds
// exactly that key. The keys must already be uniformly distributed (digests
// of a keyed hash), since their bits pick the slot.
//
// Tests and adds run from any number of threads without a lock. Each slot
// carries a sequence word that is odd while a writer fills it, so a reader
// never takes a half-written key for a whole one: it sees the old key, the
// new key, or a miss. An add that meets another add on the same slot gives
// way; losing it only costs a later rescan.
//
// Memory: a table of 4-byte slot references and an arena of 40-byte slots,
// both reserved up front and filled on demand, so an empty filter of two
// million slots holds no pages, and a filter of n keys holds about the table
// plus 40 bytes per key. A filter loaded from a saved one can instead read
// the saved keys where they lie (AdoptBase): only the keys added since take
// memory of the filter's own.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tavro::services {

using FilterKey = std::array<uint8_t, 32>;

class InverseBloomFilter {
 public:
  // Capacities above this are cut to it; below 1 become 1.
  static constexpr uint64_t kMaxCapacity = uint64_t{1} << 26;

  explicit InverseBloomFilter(uint64_t capacity);
  ~InverseBloomFilter();
  InverseBloomFilter(const InverseBloomFilter&) = delete;
  InverseBloomFilter& operator=(const InverseBloomFilter&) = delete;

  bool Test(const FilterKey& key) const;
  // False when the add gave way to a concurrent add of the same slot.
  bool Add(const FilterKey& key);

  // Takes the keys of a saved filter of this capacity as they lie in
  // `keys` (32 bytes each, in slot order, kept alive by `owner`) instead of
  // copying them: they are read where they are at each test. Only on a
  // filter nothing was added to; false, changing nothing, when the keys are
  // not one per slot in increasing slot order. An add replaces the saved
  // key of its slot as it would a key of its own.
  bool AdoptBase(std::shared_ptr<const void> owner, std::string_view keys);

  uint64_t Capacity() const { return capacity_; }
  // Slots that hold a key.
  uint64_t Count() const {
    return used_.load(std::memory_order_relaxed) + base_n_ - hidden_.load(std::memory_order_relaxed);
  }
  // The slot a key maps to.
  uint64_t SlotOf(const FilterKey& key) const;

  // Calls `fn` with the key of every filled slot, in slot order. Slots being
  // written at that moment are left out.
  void ForEach(const std::function<void(const FilterKey&)>& fn) const;

 private:
  // Every field is read and written only through std::atomic_ref: the
  // memory comes zeroed from the reservation, and constructing atomics in it
  // would touch every page up front.
  struct Slot {
    // Even: stable (0 = never written); odd: a writer is inside.
    uint64_t seq;
    uint64_t words[4];
  };
  static_assert(sizeof(Slot) == 40);

  // Anonymous memory reserved without backing: pages appear when written.
  class Reservation {
   public:
    explicit Reservation(size_t bytes);
    ~Reservation();
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    void* data() const { return data_; }

   private:
    void* data_ = nullptr;
    size_t bytes_ = 0;
  };

  bool ReadSlot(const Slot& slot, uint64_t out[4]) const;
  uint64_t BaseSlot(uint64_t i) const;
  // The index of the saved key in `slot`, or base_n_ when there is none.
  uint64_t BaseFind(uint64_t slot) const;

  const uint64_t capacity_;
  Reservation table_mem_;
  Reservation arena_mem_;
  // table_[i]: 1 + index of slot i's arena entry, 0 when slot i is empty.
  uint32_t* const table_;
  Slot* const arena_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> used_{0};
  // The adopted saved keys; set before the filter is shared, then constant.
  std::shared_ptr<const void> base_owner_;
  const char* base_ = nullptr;
  uint64_t base_n_ = 0;
  // Saved keys whose slot an add has taken since.
  std::atomic<uint64_t> hidden_{0};
};

}  // namespace tavro::services
