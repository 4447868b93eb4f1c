#include "Kernel/IOKitQXAv/Cache2.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Kernel/kpi/clock.h"

namespace {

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
  // Bucket 0 gets the entries whose scans took 10 ms; the rest cost 5 ms.
  for (uint64_t i = 1; i <= MountCache::kMaxEntries; ++i) ASSERT_TRUE(c.Add(Rec(i * 256 + 1, 2, 0, 5), false));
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

TEST(VerdictCacheUnit, ConcurrentReadersWritersAndFlushes) {
  MountCache c;
  ASSERT_TRUE(c.Init());
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 3000; ++i) {
        uint64_t id = static_cast<uint64_t>(i % 300) + 1;
        switch ((i + t) % 5) {
          case 0: c.Add(Rec(id), (i & 1) != 0); break;
          case 1: c.Find(Rec(id)); break;
          case 2: c.Find(Rec(id, 4, kFlagWrite)); break;
          case 3: c.Find(Rec(id, 0, kFlagFileOp | kFlagModified)); break;
          default:
            if (i % 500 == 0) {
              c.RemoveAll();
              c.Reopen();
            }
            c.Invalidate(Rec(id));
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(c.Count(), MountCache::kMaxEntries);
}

}  // namespace
