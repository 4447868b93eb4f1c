/*
 * Runs real pools with small work functions and checks the number of workers, the delivery of
 * records, and the bound and stop behaviour. Each pool lives in an inner scope, because its
 * destructor joins the workers. Totals read after the scope can therefore no longer change, and
 * the locals that the workers capture by reference outlive them.
 */
#include "User/Antivirus/OnAccess/DriverSDK/ScanPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

namespace qx::hastrel {
namespace {

TEST(ScanPool, ThreadCounts) {
  struct Case {
    uint32_t asked, started;
  } cases[] = {{0, 7}, {1, 1}, {32, 32}, {33, 32}};
  for (const auto& c : cases) {
    std::atomic<int> inits{0}, finals{0};
    {
      ScanPool pool(
          c.asked, [](uint32_t, const VnodeWatcherData_3_&) {}, [&](uint32_t, uint32_t) { ++inits; },
          [&](uint32_t, uint32_t flags) {
            // The pool ends by its destructor, so every finalize hook must see the flags of a
            // requested stop.
            EXPECT_EQ(flags, 0x1000000u);
            ++finals;
          });
      EXPECT_EQ(pool.threads(), c.started);
    }
    EXPECT_EQ(inits.load(), static_cast<int>(c.started));
    EXPECT_EQ(finals.load(), static_cast<int>(c.started));
  }
}

TEST(ScanPool, EveryRecordScannedOnceOnSomeWorker) {
  std::mutex mu;
  std::multiset<uint32_t> seen;
  std::set<uint32_t> workers;
  {
    ScanPool pool(
        4,
        [&](uint32_t worker, const VnodeWatcherData_3_& r) {
          // Four workers may run this function at the same time, and neither set may be changed by
          // two threads at once.
          std::lock_guard lock(mu);
          seen.insert(r.sequence);
          workers.insert(worker);
        },
        nullptr, nullptr);
    for (uint32_t i = 0; i < 1000; ++i) {
      VnodeWatcherData_3_ r{};
      r.sequence = i;
      while (pool.Add(r) == ScanPool::AddResult::kFull) std::this_thread::yield();
    }
    while (pool.queued() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The multiset keeps duplicates, so a record scanned twice would raise the size and one that was
  // lost would lower it.
  EXPECT_EQ(seen.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) EXPECT_EQ(seen.count(i), 1u);
  for (uint32_t w : workers) EXPECT_LT(w, 4u);
}

// A flood that the workers cannot keep up with is refused, not queued
// without limit; stopping drops what is still queued without scanning it.
TEST(ScanPool, BoundedAndDropsOnStop) {
  std::mutex gate;
  // Held by the test thread from here on, so that the worker blocks inside its first record.
  gate.lock();
  std::atomic<int> scanned{0};
  {
    ScanPool pool(
        1,
        [&](uint32_t, const VnodeWatcherData_3_&) {
          // Counted before blocking: this is how the test learns that the record has left the
          // queue.
          ++scanned;
          std::lock_guard wait(gate);
        },
        nullptr, nullptr, /*capacity=*/8);
    VnodeWatcherData_3_ r{};
    ASSERT_EQ(pool.Add(r), ScanPool::AddResult::kAdded);
    while (scanned.load() == 0) std::this_thread::yield();  // the worker holds one
    // The record in hand does not count against the capacity, so eight more fit and the ninth is
    // refused.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pool.Add(r), ScanPool::AddResult::kAdded);
    EXPECT_EQ(pool.Add(r), ScanPool::AddResult::kFull);
    EXPECT_EQ(pool.queued(), 8u);
    // Must come before the end of the scope: the destructor joins the worker, which would
    // otherwise wait for the gate forever.
    gate.unlock();
  }
  // One record in hand plus eight queued makes 9 at most; how many are scanned between the unlock
  // and the stop depends on timing.
  EXPECT_LE(scanned.load(), 9);
}

}  // namespace
}  // namespace qx::hastrel
