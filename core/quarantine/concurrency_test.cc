// One service used from several threads at once, as local calls, the prune
// task and remediation use it: adds, reads and removals while walks and
// prunes run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/quarantine/service.h"

namespace tavro::quarantine {
namespace {

TEST(QuarantineConcurrencyTest, AddsRemovesWalksAndPrunes) {
  base::testing::TempDir tmp("quarconc");
  const std::string& dir = tmp.path();
  Config config;
  config.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
  config.folder = dir + "/qdb";
  auto svc = Service::New(config, log::Logger());
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  Service& s = **svc;

  constexpr int kThreads = 4, kFiles = 10;
  std::atomic<int> added{0}, removed{0};
  std::atomic<bool> stop{false};
  std::thread walker([&] {
    while (!stop.load()) {
      EXPECT_FALSE(s.Walk([](const Entry& e) { return e.Id.size() == 32 ? base::Error() : base::Error::New("bad id"); }));
      std::vector<PrunedItem> items;
      // Nothing is a day old: a prune that deletes nothing.
      EXPECT_FALSE(s.Prune(std::chrono::hours(24), &items));
      EXPECT_TRUE(items.empty());
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kFiles; ++i) {
        std::string path = dir + "/f" + std::to_string(t) + "_" + std::to_string(i);
        std::ofstream(path) << "content " << t << i;
        auto id = s.Quarantine(path, "T");
        if (!id.ok()) continue;
        added.fetch_add(1);
        if (s.Get(*id).ok() && i % 2 == 0 && !s.Remove(*id)) removed.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop.store(true);
  walker.join();

  int left = 0;
  EXPECT_FALSE(s.Walk([&](const Entry&) { ++left; return base::Error(); }));
  EXPECT_EQ(added.load(), kThreads * kFiles);
  EXPECT_EQ(left, added.load() - removed.load());
  std::vector<PrunedItem> items;
  EXPECT_FALSE(s.Prune(std::chrono::seconds(-10), &items));
  EXPECT_EQ(static_cast<int>(items.size()), left);
  svc->reset();
}

}  // namespace
}  // namespace tavro::quarantine
