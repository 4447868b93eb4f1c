#include "Kernel/IOKitQXAv/Cache2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "Kernel/kpi/clock.h"

namespace com_Quovane_iokit_av_cache {

// Reaches the lock and the pins of entries, to line threads up on one entry.
class MountCacheTestPeer {
 public:
  static void LockShared(MountCache& c) { c.lock_.LockShared(); }
  static void UnlockShared(MountCache& c) { c.lock_.UnlockShared(); }
  // Readers holding the linked entries of `file_id` beyond the chain's own
  // reference; the caller holds the lock.
  static int PinsLocked(MountCache& c, uint64_t file_id) {
    int pins = 0;
    for (auto* e = *c.BucketOf(file_id); e; e = e->next) {
      if (e->file_id == file_id) pins += e->refs.load() - 1;
    }
    return pins;
  }
};

}  // namespace com_Quovane_iokit_av_cache

namespace {

using com_Quovane_iokit_av_cache::MountCacheTestPeer;

using com_Quovane_iokit_av_cache::MountCache;
using namespace com_Quovane_iokit_av_const;

VnodeWatcherDataInternal Rec(uint64_t file_id, uint32_t action = 2, uint64_t flags = 0, int scan_ms = 0) {
  VnodeWatcherDataInternal r = {};
  r.data.action = action;
  r.data.flags = flags;
  r.file_id = file_id;
  r.fs_id = 3;
  struct timeval now;
  kpi::microuptime(&now);
  int64_t us = static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_usec - static_cast<int64_t>(scan_ms) * 1000;
  r.start_time.tv_sec = us / 1000000;
  r.start_time.tv_usec = us % 1000000;
  return r;
}

TEST(VerdictCacheUnit, FindAddStaleAndModified) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  EXPECT_EQ(c.Find(Rec(1)), 0u);
  EXPECT_TRUE(c.Add(Rec(1), false));
  EXPECT_EQ(c.Find(Rec(1)), kVerdictClean);
  EXPECT_EQ(c.Find(Rec(1, 4, kFlagWrite)), kVerdictClean);  // answered once, now stale
  EXPECT_EQ(c.Find(Rec(1)), 0u);                            // stale: dropped
  EXPECT_EQ(c.Count(), 0);
  EXPECT_TRUE(c.Add(Rec(2), true));
  EXPECT_EQ(c.Find(Rec(2)), kVerdictInfected);
  EXPECT_EQ(c.Find(Rec(2, 0, kFlagFileOp | kFlagModified)), 0u);  // a modification drops it at once
  EXPECT_EQ(c.Find(Rec(2)), 0u);
}

TEST(VerdictCacheUnit, ExtendedAttributesAreCachedSeparately) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  EXPECT_TRUE(c.Add(Rec(5, 0x200), true));
  EXPECT_EQ(c.Find(Rec(5, 0x2)), 0u);
  EXPECT_EQ(c.Find(Rec(5, 0x200)), kVerdictInfected);
  EXPECT_TRUE(c.Add(Rec(5, 0x2), false));
  EXPECT_EQ(c.Find(Rec(5, 0x2)), kVerdictClean);
  // A file-operation request is never of the attribute kind.
  EXPECT_EQ(c.Find(Rec(5, 0x200, kFlagFileOp)), kVerdictClean);
}

TEST(VerdictCacheUnit, InfectedIsNeverClearedByALaterClean) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  EXPECT_TRUE(c.Add(Rec(9), false));
  EXPECT_TRUE(c.Add(Rec(9), true));
  EXPECT_TRUE(c.Add(Rec(9), false));
  EXPECT_EQ(c.Find(Rec(9)), kVerdictInfected);
  c.Invalidate(Rec(9));
  EXPECT_EQ(c.Find(Rec(9)), 0u);
}

TEST(VerdictCacheUnit, FullCacheKeepsTheDearestVerdicts) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  // Every entry's scan took 5 ms; spread over all buckets, so that filling
  // the cache does not walk one chain of 32768.
  for (uint64_t i = 1; i <= MountCache::kMaxEntries; ++i) ASSERT_TRUE(c.Add(Rec(i, 2, 0, 5), false));
  EXPECT_EQ(c.Count(), MountCache::kMaxEntries);
  EXPECT_FALSE(c.Add(Rec(999999ull * 256 + 1, 2, 0, 1), false));   // cheaper than every entry of its bucket
  EXPECT_TRUE(c.Add(Rec(999999ull * 256 + 1, 2, 0, 50), true));    // dearer: replaces the cheapest
  EXPECT_EQ(c.Find(Rec(999999ull * 256 + 1)), kVerdictInfected);
  EXPECT_EQ(c.Count(), MountCache::kMaxEntries);
  EXPECT_FALSE(c.Add(Rec(256 + 1 + 256, 2, 0, 500), false));      // same key as an entry: nothing
}

TEST(VerdictCacheUnit, EmptiedRefusesUntilReopened) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  c.Add(Rec(1), false);
  c.RemoveAll();
  EXPECT_EQ(c.Find(Rec(1)), 0u);
  EXPECT_FALSE(c.Add(Rec(1), false));
  c.Reopen();
  EXPECT_TRUE(c.Add(Rec(1), false));
  EXPECT_EQ(c.Find(Rec(1)), kVerdictClean);
}

// Holds the cache's lock shared while a herd of threads pins one entry, so
// that every thread has pinned it before any of them can take the lock
// exclusive: the interleaving that matters, every time.
void Herd(MountCache& c, int n, int rounds, const std::function<void(int round)>& prepare,
          const std::function<uint64_t(int round)>& contested, const std::function<void(int round, int i)>& work,
          const std::function<void(int round)>& check) {
  std::mutex mu;
  std::condition_variable cv;
  int released = -1;  // under mu
  bool stop = false;  // under mu
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < rounds; ++r) {
        {
          std::unique_lock<std::mutex> l(mu);
          cv.wait(l, [&] { return stop || released >= r; });
          if (stop) return;
        }
        work(r, i);
        done.fetch_add(1);
      }
    });
  }
  auto release = [&](int r, bool end) {
    {
      std::lock_guard<std::mutex> l(mu);
      released = r;
      stop = end;
    }
    cv.notify_all();
  };
  for (int r = 0; r < rounds; ++r) {
    prepare(r);
    if (::testing::Test::HasFatalFailure()) break;
    done.store(0);
    MountCacheTestPeer::LockShared(c);
    release(r, false);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int pins = 0;
    while ((pins = MountCacheTestPeer::PinsLocked(c, contested(r))) < n &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    MountCacheTestPeer::UnlockShared(c);
    EXPECT_EQ(pins, n) << "round " << r;
    while (done.load() < n) std::this_thread::yield();
    check(r);
    if (::testing::Test::HasFatalFailure()) break;
  }
  release(rounds, true);
  for (auto& t : threads) t.join();
}

// Readers that meet one stale entry all pin it; only the first may drop the
// chain's reference, the others find it gone.
TEST(VerdictCacheConcurrency, ReadersOnOneStaleEntry) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  constexpr int kThreads = 8;
  auto file = [](int r) { return static_cast<uint64_t>(r + 1); };
  std::atomic<int> answered{0};
  Herd(
      c, kThreads, 16,
      [&](int r) {
        ASSERT_TRUE(c.Add(Rec(file(r)), r % 2 == 1));
        ASSERT_NE(c.Find(Rec(file(r), 4, kFlagWrite)), 0u);  // now stale
      },
      file, [&](int r, int) { answered.fetch_add(c.Find(Rec(file(r))) != 0 ? 1 : 0); },
      [&](int r) {
        EXPECT_EQ(answered.exchange(0), 0) << "round " << r;
        EXPECT_EQ(c.Find(Rec(file(r))), 0u);
        ASSERT_EQ(c.Count(), 0) << "round " << r;
      });
}

// A full cache: adders that all chose the one cheap entry of a bucket as
// their victim race a modification that drops it. An entry removed or taken
// over meanwhile is never linked again, and the count stays true.
TEST(VerdictCacheConcurrency, AddersOnOneVictimAndARemoval) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  // Every bucket but 0 holds the filler; bucket 0 holds only the victim.
  uint64_t id = 1;
  for (int32_t n = 0; n < MountCache::kMaxEntries - 1; ++id) {
    if ((id & 255) == 0) continue;
    ASSERT_TRUE(c.Add(Rec(id, 2, 0, 5), false));
    ++n;
  }
  constexpr int kThreads = 8;  // the last one removes, the others add
  auto victim = [](int r) { return static_cast<uint64_t>(r + 1) << 16; };
  auto newcomer = [](int r, int i) {
    return (static_cast<uint64_t>(r + 1) << 16) + (static_cast<uint64_t>(i + 1) << 8);
  };
  Herd(
      c, kThreads, 24,
      [&](int r) {
        ASSERT_TRUE(c.Add(Rec(victim(r), 2, 0, 1), false));
        ASSERT_EQ(c.Count(), MountCache::kMaxEntries);
      },
      victim,
      [&](int r, int i) {
        if (i == kThreads - 1) {
          c.Find(Rec(victim(r), 0, kFlagFileOp | kFlagModified));
        } else {
          c.Add(Rec(newcomer(r, i), 2, 0, 50), true);
        }
      },
      [&](int r) {
        // At most one newcomer took the victim's place, and the count agrees.
        int present = c.Find(Rec(victim(r))) != 0 ? 1 : 0;
        for (int i = 0; i < kThreads - 1; ++i) present += c.Find(Rec(newcomer(r, i))) != 0 ? 1 : 0;
        EXPECT_LE(present, 1) << "round " << r;
        EXPECT_EQ(c.Count(), MountCache::kMaxEntries - 1 + present) << "round " << r;
        c.Invalidate(Rec(victim(r)));
        for (int i = 0; i < kThreads - 1; ++i) c.Invalidate(Rec(newcomer(r, i)));
        ASSERT_EQ(c.Count(), MountCache::kMaxEntries - 1) << "round " << r;
      });
}

}  // namespace
