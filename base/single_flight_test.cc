/*
 * Checks result sharing with real threads, and the release of keys with plain sequential calls.
 * The threaded test depends on its order: the first call must be inside its function before the
 * others start, and all of them must be counted as waiting before it is released.
 */
#include "base/single_flight.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tavro::base {
namespace {

TEST(SingleFlightTest, ConcurrentCallersForOneKeyShareOneCall) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::latch entered(1);
  std::atomic<bool> release{false};
  constexpr int kWaiters = 4;

  // Sized before any thread starts, so each thread writes its own slot without a lock; the slots
  // are read after the joins.
  std::vector<SingleFlight<int>::Outcome> outcomes(kWaiters + 1);
  std::thread first([&] {
    outcomes[0] = flight.Do("a", [&] {
      entered.count_down();
      while (!release.load()) std::this_thread::yield();
      return ++runs;
    });
  });
  // Without this wait another thread could become the runner and produce 101 instead of 1.
  entered.wait();
  std::vector<std::thread> others;
  for (int i = 1; i <= kWaiters; ++i) {
    others.emplace_back([&, i] { outcomes[i] = flight.Do("a", [&] { return 100 + ++runs; }); });
  }
  while (flight.Waiting("a") < kWaiters) std::this_thread::yield();
  release = true;
  first.join();
  for (auto& t : others) t.join();

  EXPECT_EQ(runs.load(), 1);
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.value, 1);
    EXPECT_TRUE(o.shared);
  }
}

TEST(SingleFlightTest, SeparateKeysAndLaterCallsRunAgainUnshared) {
  SingleFlight<int> flight;
  int runs = 0;
  auto a = flight.Do("a", [&] { return ++runs; });
  auto b = flight.Do("b", [&] { return ++runs; });
  // The finished call left no entry, so "a" runs again and gives 3, not a remembered 1.
  auto a2 = flight.Do("a", [&] { return ++runs; });
  EXPECT_EQ(a.value, 1);
  EXPECT_EQ(b.value, 2);
  EXPECT_EQ(a2.value, 3);
  EXPECT_FALSE(a.shared || b.shared || a2.shared);
}

TEST(SingleFlightTest, ThrowingCallReleasesTheKey) {
  SingleFlight<int> flight;
  EXPECT_THROW(flight.Do("a", []() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_EQ(flight.Do("a", [] { return 7; }).value, 7);
}

}  // namespace
}  // namespace tavro::base
