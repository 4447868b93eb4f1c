// Entries deleted on another thread while an enumeration runs.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/qxquar/quar_lib_for_test.h"

namespace tavro::qxquar {
namespace {

using testing::QuarLib;
using testing::TempDir;
using testing::WriteFile;

TEST(QxQuarConcurrencyTest, EnumerationToleratesConcurrentDeletion) {
  TempDir tmp;
  QuarLib q;
  ASSERT_NO_FATAL_FAILURE(q.Load());
  QUAR_HANDLE store = q.Open(tmp.Sub("q"));
  constexpr int kEntries = 40;
  std::vector<std::string> ids;
  for (int i = 0; i < kEntries; ++i) {
    std::string path = tmp.Sub("f" + std::to_string(i));
    WriteFile(path, "content " + std::to_string(i));
    QuarData* d = nullptr;
    ASSERT_EQ(q.AddFile(store, path.c_str(), "t", 3, 0, nullptr, &d), QUAR_OK);
    ids.push_back(d->quarId);
    q.ReleaseData(store, d);
  }

  std::atomic<bool> failed{false};
  std::thread deleter([&] {
    for (const auto& id : ids) {
      if (q.RestoreFile(store, id.c_str(), "", QUAR_RESTORE_DELETE, nullptr) != QUAR_OK) failed = true;
    }
  });
  std::thread walker([&] {
    for (int round = 0; round < 20; ++round) {
      QUAR_ENUM_HANDLE en = nullptr;
      if (q.EnumCreate(store, &en) != QUAR_OK) {
        failed = true;
        return;
      }
      QuarData* d = nullptr;
      QUAR_STATUS s;
      while ((s = q.EnumNext(en, &d)) == QUAR_OK) {
        if (std::string(d->threatName) != "t") failed = true;
        q.ReleaseData(store, d);
      }
      if (s != QUAR_NO_MORE_ENTRIES) failed = true;
      q.EnumDelete(store, en);
    }
  });
  deleter.join();
  walker.join();
  EXPECT_FALSE(failed);

  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q.EnumCreate(store, &en), QUAR_OK);
  QuarData* d = nullptr;
  EXPECT_EQ(q.EnumNext(en, &d), QUAR_NO_MORE_ENTRIES);
  q.EnumDelete(store, en);
  EXPECT_EQ(q.Delete(store), QUAR_OK);
}

TEST(QxQuarConcurrencyTest, ConcurrentAddsOnOneHandle) {
  TempDir tmp;
  QuarLib q;
  ASSERT_NO_FATAL_FAILURE(q.Load());
  QUAR_HANDLE store = q.Open(tmp.Sub("q"));
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string path = tmp.Sub("f" + std::to_string(t) + "_" + std::to_string(i));
        WriteFile(path, path);
        QuarData* d = nullptr;
        if (q.AddFile(store, path.c_str(), "t", 3, 0, nullptr, &d) != QUAR_OK) {
          ++failures;
          continue;
        }
        std::string back = tmp.Sub("r" + std::string(d->quarId));
        if (q.RestoreFile(store, d->quarId, back.c_str(), QUAR_RESTORE_COPY, nullptr) != QUAR_OK ||
            testing::ReadFile(back) != path) {
          ++failures;
        }
        q.ReleaseData(store, d);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  QUAR_ENUM_HANDLE en = nullptr;
  ASSERT_EQ(q.EnumCreate(store, &en), QUAR_OK);
  int n = 0;
  QuarData* d = nullptr;
  while (q.EnumNext(en, &d) == QUAR_OK) {
    ++n;
    q.ReleaseData(store, d);
  }
  q.EnumDelete(store, en);
  EXPECT_EQ(n, kThreads * kEach);
  EXPECT_EQ(q.Delete(store), QUAR_OK);
}

}  // namespace
}  // namespace tavro::qxquar
