// Clean-file caches under many threads: these run under ThreadSanitizer too.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "tavro/services/cache/clean_file_cache.h"
#include "tavro/services/cache/inverse_bloom_filter.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::services {
namespace {

FilterKey Uniform(uint64_t w) {
  FilterKey k;
  for (int i = 0; i < 4; ++i) {
    for (int b = 0; b < 8; ++b) k[8 * i + b] = static_cast<uint8_t>(w >> (8 * b));
  }
  return k;
}

FilterKey Mix(const FilterKey& a, const FilterKey& b, unsigned mask) {
  FilterKey k;
  for (int i = 0; i < 4; ++i) {
    const FilterKey& from = (mask >> i & 1) ? b : a;
    std::copy(from.begin() + 8 * i, from.begin() + 8 * i + 8, k.begin() + 8 * i);
  }
  return k;
}

// Two keys fight over the only slot while readers look for every mixture of
// their words. A reader that took a half-written slot for a whole key would
// find a mixture; none may ever be found.
TEST(InverseBloomFilterConcurrencyTest, NoReaderSeesAHalfWrittenSlot) {
  InverseBloomFilter f(1);
  const FilterKey a = Uniform(0x1111111111111111), b = Uniform(0x2222222222222222);
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> seen_a{0}, seen_b{0}, mixtures{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < 200000 && !stop.load(std::memory_order_relaxed); ++i) f.Add((i + w) % 2 ? a : b);
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100000; ++i) {
        if (f.Test(a)) seen_a.fetch_add(1, std::memory_order_relaxed);
        if (f.Test(b)) seen_b.fetch_add(1, std::memory_order_relaxed);
        for (unsigned mask = 1; mask < 15; ++mask) {
          if (f.Test(Mix(a, b, mask))) mixtures.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  stop = true;
  threads[0].join();
  threads[1].join();
  EXPECT_EQ(mixtures.load(), 0u);
  EXPECT_GT(seen_a.load() + seen_b.load(), 0u);
  EXPECT_EQ(f.Count(), 1u);
}

// Many writers on many slots: whatever a test finds was added, and after the
// writers stop every slot holds one of the keys added to it.
TEST(InverseBloomFilterConcurrencyTest, ConcurrentAddsOnlyEverHoldAddedKeys) {
  InverseBloomFilter f(257);
  std::vector<std::thread> threads;
  std::atomic<uint64_t> false_hits{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 rng(t);
      for (int i = 0; i < 20000; ++i) {
        // Added keys have an even first byte; tested ones may not.
        uint64_t w = rng() & ~uint64_t{0xff};
        f.Add(Uniform(w | 2));
        if (f.Test(Uniform(w | 3))) false_hits.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(false_hits.load(), 0u);
  uint64_t listed = 0;
  f.ForEach([&](const FilterKey& k) {
    ++listed;
    EXPECT_EQ(k[0], 2);
  });
  EXPECT_EQ(listed, f.Count());
}

// Lookups, inserts, resets, version changes and saves of one cache from
// many threads at once, as on-access workers, scan workers and definition
// switches use it.
TEST(CleanFileCacheConcurrencyTest, SharedCacheUnderLoad) {
  base::testing::TempDir dir("tavro-fcc-load");
  std::vector<std::string> files;
  for (int i = 0; i < 64; ++i) {
    files.push_back(dir.Path("f" + std::to_string(i)));
    base::testing::WriteFile(files.back(), std::string(100 + i * 300, static_cast<char>('a' + i % 26)));
  }
  base::FakeClock clock(base::Time::FromUnixNanos(base::Clock::System().Now().UnixNanos() + 60'000'000'000));
  CleanFileCache cache(CleanCacheType::kRealTime, 4096, clock);
  auto store = std::move(storage::NewFsStorage(dir.Path("store"), log::Logger())).value();

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> hits{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 8; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        const std::string& p = files[(i * 7 + t) % files.size()];
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        auto found = cache.Get(p, st);
        if (found.hit) {
          hits.fetch_add(1);
        } else if (found.token) {
          EXPECT_EQ(cache.Insert(p, *found.token, FileScanOutcome::kClean), CacheInsertResult::kInserted);
        }
      }
    });
  }
  std::thread switcher([&] {
    for (int i = 0; !stop.load(); ++i) {
      if (i % 3 == 0) cache.Reset();
      if (i % 3 == 1) cache.BindVersions({"defs-" + std::to_string(i / 10), "engine"});
      if (i % 3 == 2) {
        EXPECT_TRUE(cache.WriteTo(*store).ok());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  switcher.join();
  EXPECT_GT(hits.load(), 0u);

  // Quiet again: a file learned now is found.
  struct stat st;
  ASSERT_EQ(::lstat(files[0].c_str(), &st), 0);
  cache.Reset();
  auto found = cache.Get(files[0], st);
  ASSERT_TRUE(found.token);
  ASSERT_EQ(cache.Insert(files[0], *found.token, FileScanOutcome::kClean), CacheInsertResult::kInserted);
  EXPECT_TRUE(cache.Get(files[0], st).hit);
}

// More simultaneous lookups than the pool has places: the extra ones get a
// scratch of their own, and all of them compute the same keys.
TEST(CleanFileCacheConcurrencyTest, LookupsBeyondThePoolSize) {
  base::testing::TempDir dir("tavro-fcc-pool");
  const std::string p = dir.Path("f");
  base::testing::WriteFile(p, std::string(5000, 'z'));
  base::FakeClock clock(base::Time::FromUnixNanos(base::Clock::System().Now().UnixNanos() + 60'000'000'000));
  CleanFileCache cache(CleanCacheType::kRealTime, 1000, clock);
  struct stat st;
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  const auto want = cache.Get(p, st).token;
  ASSERT_TRUE(want && want->content);
  std::vector<std::thread> threads;
  std::atomic<int> same{0};
  for (int t = 0; t < 100; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        auto got = cache.Get(p, st).token;
        if (got && got->info == want->info && got->content == want->content) same.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(same.load(), 2000);
}

}  // namespace
}  // namespace tavro::services
