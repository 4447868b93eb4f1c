#include "tavro/services/cache/inverse_bloom_filter.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tavro::services {
namespace {

uint64_t Word(const FilterKey& key, int i) {
  uint64_t w;
  std::memcpy(&w, key.data() + 8 * i, 8);
  return w;
}

constexpr size_t kLargePage = size_t{2} << 20;

// Arena entries beyond one per slot, for the entries that adds racing on one
// empty slot take and leave unused.
constexpr uint64_t kArenaSlack = 4096;

uint64_t ClampCapacity(uint64_t capacity) {
  return std::clamp<uint64_t>(capacity, 1, InverseBloomFilter::kMaxCapacity);
}

template <typename T>
std::atomic_ref<T> A(T& v) {
  return std::atomic_ref<T>(v);
}

}  // namespace

InverseBloomFilter::Reservation::Reservation(size_t bytes) : bytes_(bytes) {
  // MAP_NORESERVE: two million slots must not count against the commit
  // limit while they are empty.
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = p;
#ifdef MADV_HUGEPAGE
  // Every lookup and add lands on a random page of the table: in pages of
  // 4 KiB a fresh filter takes a fault for nearly each of its first few
  // thousand keys and a TLB miss for most lookups. Large pages take both
  // away; the table is wholly resident after ten thousand keys either way.
  // Advice only: where the system declines it nothing changes.
  if (bytes >= kLargePage) (void)::madvise(p, bytes, MADV_HUGEPAGE);
#endif
}

InverseBloomFilter::Reservation::~Reservation() {
  if (data_ != nullptr) ::munmap(data_, bytes_);
}

InverseBloomFilter::InverseBloomFilter(uint64_t capacity)
    : capacity_(ClampCapacity(capacity)),
      table_mem_(capacity_ * sizeof(uint32_t)),
      arena_mem_((capacity_ + kArenaSlack) * sizeof(Slot)),
      table_(static_cast<uint32_t*>(table_mem_.data())),
      arena_(static_cast<Slot*>(arena_mem_.data())) {}

InverseBloomFilter::~InverseBloomFilter() = default;

uint64_t InverseBloomFilter::SlotOf(const FilterKey& key) const {
  // The high half of a 64x64 product spreads a uniform word over
  // [0, capacity) without a division.
  return static_cast<uint64_t>((static_cast<unsigned __int128>(Word(key, 1)) * capacity_) >> 64);
}

bool InverseBloomFilter::ReadSlot(const Slot& slot, uint64_t out[4]) const {
  Slot& s = const_cast<Slot&>(slot);
  const uint64_t before = A(s.seq).load(std::memory_order_acquire);
  if (before == 0 || (before & 1) != 0) return false;
  for (int i = 0; i < 4; ++i) out[i] = A(s.words[i]).load(std::memory_order_relaxed);
  // Orders the word loads before the second look at the sequence: a writer
  // that started meanwhile has moved it on.
  std::atomic_thread_fence(std::memory_order_acquire);
  return A(s.seq).load(std::memory_order_relaxed) == before;
}

uint64_t InverseBloomFilter::BaseSlot(uint64_t i) const {
  uint64_t w;
  std::memcpy(&w, base_ + 32 * i + 8, 8);
  return static_cast<uint64_t>((static_cast<unsigned __int128>(w) * capacity_) >> 64);
}

uint64_t InverseBloomFilter::BaseFind(uint64_t slot) const {
  uint64_t lo = 0, hi = base_n_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (BaseSlot(mid) < slot) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < base_n_ && BaseSlot(lo) == slot ? lo : base_n_;
}

bool InverseBloomFilter::AdoptBase(std::shared_ptr<const void> owner, std::string_view keys) {
  if (next_.load() != 0 || base_ != nullptr || keys.size() % 32 != 0) return false;
  const char* data = keys.data();
  const uint64_t n = keys.size() / 32;
  base_ = data;
  base_n_ = n;
  for (uint64_t i = 1; i < n; ++i) {
    if (BaseSlot(i - 1) >= BaseSlot(i)) {
      base_ = nullptr;
      base_n_ = 0;
      return false;
    }
  }
  base_owner_ = std::move(owner);
  return true;
}

bool InverseBloomFilter::Test(const FilterKey& key) const {
  if (used_.load(std::memory_order_relaxed) == 0 && base_n_ == 0) return false;
  const uint64_t slot = SlotOf(key);
  const uint32_t ref = A(table_[slot]).load(std::memory_order_acquire);
  if (ref == 0) {
    // Nothing added to the slot since the load: the saved key holds it.
    const uint64_t i = base_n_ == 0 ? 0 : BaseFind(slot);
    return i < base_n_ && std::memcmp(base_ + 32 * i, key.data(), 32) == 0;
  }
  uint64_t words[4];
  if (!ReadSlot(arena_[ref - 1], words)) return false;
  for (int i = 0; i < 4; ++i) {
    if (words[i] != Word(key, i)) return false;
  }
  return true;
}

bool InverseBloomFilter::Add(const FilterKey& key) {
  uint32_t& entry = table_[SlotOf(key)];
  uint32_t ref = A(entry).load(std::memory_order_acquire);
  if (ref == 0) {
    // A slot of the arena for this table entry. Two adds racing on one empty
    // entry both take one; the loser's stays unused (never written, so never
    // listed), and the arena holds one per table entry plus such losses.
    const uint64_t index = next_.fetch_add(1, std::memory_order_relaxed);
    if (index >= capacity_ + kArenaSlack) return false;
    uint32_t expected = 0;
    const uint32_t mine = static_cast<uint32_t>(index + 1);
    if (A(entry).compare_exchange_strong(expected, mine, std::memory_order_acq_rel, std::memory_order_acquire)) {
      ref = mine;
      used_.fetch_add(1, std::memory_order_relaxed);
      if (base_n_ != 0 && BaseFind(SlotOf(key)) < base_n_) hidden_.fetch_add(1, std::memory_order_relaxed);
    } else {
      ref = expected;
    }
  }
  Slot& slot = arena_[ref - 1];
  uint64_t seq = A(slot.seq).load(std::memory_order_relaxed);
  if ((seq & 1) != 0) return false;
  if (!A(slot.seq).compare_exchange_strong(seq, seq + 1, std::memory_order_relaxed)) return false;
  // Pairs with the reader's fence: a reader that sees any of the new words
  // also sees the odd sequence.
  std::atomic_thread_fence(std::memory_order_release);
  for (int i = 0; i < 4; ++i) A(slot.words[i]).store(Word(key, i), std::memory_order_relaxed);
  A(slot.seq).store(seq + 2, std::memory_order_release);
  return true;
}

void InverseBloomFilter::ForEach(const std::function<void(const FilterKey&)>& fn) const {
  if (used_.load(std::memory_order_relaxed) == 0 && base_n_ == 0) return;
  uint64_t b = 0;  // the first saved key whose slot is not behind i
  for (uint64_t i = 0; i < capacity_; ++i) {
    const uint32_t ref = A(table_[i]).load(std::memory_order_acquire);
    const bool based = b < base_n_ && BaseSlot(b) == i;
    if (ref == 0) {
      if (based) {
        FilterKey key;
        std::memcpy(key.data(), base_ + 32 * b, key.size());
        fn(key);
      }
    }
    if (based) ++b;
    if (ref == 0) continue;
    uint64_t words[4];
    if (!ReadSlot(arena_[ref - 1], words)) continue;
    FilterKey key;
    std::memcpy(key.data(), words, sizeof words);
    fn(key);
  }
}

}  // namespace tavro::services
