/*
 * Checks the cache mostly on a fake clock, so that expiry depends on Advance and not on real
 * waiting. The purge worker is still a real thread, so the tests poll with Eventually where they
 * need its progress. One test uses the system clock to time Close, and the last runs inserts,
 * removals and purges against each other.
 */
#include "tavro/services/cache/fs_ttl_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"

namespace tavro::services {
namespace {

using namespace std::chrono_literals;
using base::testing::Eventually;

TEST(FsTtlCacheTest, InsertTellsWhetherTheKeyIsNew) {
  base::FakeClock clock;
  FsTtlCache c(10s, clock);
  EXPECT_TRUE(c.Insert("/a"));
  EXPECT_FALSE(c.Insert("/a"));
  EXPECT_TRUE(c.Insert("/b"));
  c.Remove("/a");
  c.Remove("/never");
  EXPECT_TRUE(c.Insert("/a"));
  EXPECT_EQ(c.Size(), 2u);
}

TEST(FsTtlCacheTest, TtlBelowOneSecondIsOneSecond) {
  base::FakeClock clock;
  for (std::chrono::nanoseconds ttl : {0ns, 1ns, 999'000'000ns}) EXPECT_EQ(FsTtlCache(ttl, clock).ttl(), 1s);
  EXPECT_EQ(FsTtlCache(1500ms, clock).ttl(), 1500ms);
}

// Members leave only when the purge worker runs after their expiry; a
// repeated insert pushes the expiry out.
TEST(FsTtlCacheTest, PurgeRemovesExpiredMembers) {
  base::FakeClock clock;
  FsTtlCache c(3s, clock);
  // Waits for the worker to be asleep on the fake clock, so the first Advance has a sleeper to
  // wake.
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  ASSERT_TRUE(c.Insert("/old"));
  clock.Advance(2s);
  ASSERT_TRUE(c.Insert("/young"));
  EXPECT_FALSE(c.Insert("/old")) << "expires 3 s from now again";
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  clock.Advance(2s);  // /young expires at 5 s, /old at 5 s; now 4 s
  ASSERT_TRUE(Eventually([&] { return clock.Sleepers() == 1; }));
  EXPECT_EQ(c.Size(), 2u);
  clock.Advance(1500ms);  // 5.5 s: both expired
  // The purge runs on the worker's thread, so the size may drop only some time after Advance
  // returns.
  EXPECT_TRUE(Eventually([&] { return c.Size() == 0; }));
  EXPECT_TRUE(c.Insert("/old"));
}

TEST(FsTtlCacheTest, ExpiredMembersCountUntilPurged) {
  base::FakeClock clock;
  FsTtlCache c(1s, clock);
  ASSERT_TRUE(c.Insert("/p"));
  c.Close();  // no more purges
  clock.Advance(10s);
  // The entry expired at 1 s and the clock reads 10 s, yet with the worker joined nothing has
  // erased it, so the insert still finds it.
  EXPECT_FALSE(c.Insert("/p"));
}

TEST(FsTtlCacheTest, CloseJoinsOnceAndEarly) {
  FsTtlCache c(1h);  // the system clock: Close must not wait out a sleep
  const auto start = std::chrono::steady_clock::now();
  c.Close();
  c.Close();
  // The bound lies below the one-second purge interval, so a Close that waited for the sleep to
  // run out would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

TEST(FsTtlCacheTest, ConcurrentInsertsRemovesAndPurges) {
  base::FakeClock clock;
  FsTtlCache c(1s, clock);
  std::atomic<int> fresh{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The offset t makes the four threads work on the same 50 keys, each at a different place:
        // for i = 48, thread 0 takes /k48 and thread 3 takes /k1.
        const std::string key = "/k" + std::to_string((i + t) % 50);
        if (c.Insert(key)) fresh.fetch_add(1);
        if (i % 7 == 0) c.Remove(key);
      }
    });
  }
  std::thread ticker([&] {
    for (int i = 0; i < 50; ++i) {
      clock.Advance(600ms);
      std::this_thread::yield();
    }
  });
  for (auto& t : threads) t.join();
  ticker.join();
  // Each of the 50 keys is new at its first insert, which gives at least 50. Removals and purges
  // can only add to that, by an amount that depends on timing.
  EXPECT_GE(fresh.load(), 50);
  c.Close();
}

}  // namespace
}  // namespace tavro::services
