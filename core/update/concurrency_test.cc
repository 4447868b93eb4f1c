// Several syncs at once, each routed to its own callback by its updater id,
// and retry requests arriving from several threads at once.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "core/update/bridge.h"
#include "core/update/service.h"
#include "core/update/sync_command.h"

namespace tavro::update {
namespace {

namespace fs = std::filesystem;

// Ignores the events except progress, which it counts. The counter is atomic because
// TwoRetriesInAllAcrossThreads drives one visitor from eight threads.
class NullVisitor : public SyncVisitor {
 public:
  bool OnCompact() override { return false; }
  void OnEnd(const base::Error&) override {}
  void OnProgress(int p) override { progress.fetch_add(1); }
  void OnStart() override {}
  base::Error OnUpdates(const DefState&, const std::string&, const std::string&) override {
    return base::Error();
  }
  std::atomic<int> progress{0};
};

TEST(UpdateConcurrencyTest, ConcurrentSyncsGetTheirOwnCallbacks) {
  base::testing::TempDir tmp("updconc");
  const std::string& dir = tmp.path();
  Config config;
  config.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
  const std::string share = std::string(TAVRO_BIN_DIR) + "/../share";
  config.remote = "file://" + share + "/defsrc";
  config.trusted_key = DefaultTrustedKey();
  auto svc = Service::New(config, log::Logger());
  ASSERT_TRUE(svc.ok()) << svc.error().Text();

  std::atomic<bool> stop{false};
  // Calls for ids nobody holds, all the while.
  std::thread stray([&] {
    int32_t v = 1;
    while (!stop.load()) goUpdateCallback(50, &v, reinterpret_cast<void*>(intptr_t{0x7ffffff0}));
  });

  constexpr int kSyncs = 4;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each sync appends to its own element
  // without a lock. The main thread reads the lists only after the joins.
  std::vector<std::vector<std::string>> seen(kSyncs);
  std::vector<int> installed(kSyncs);  // not vector<bool>: its elements share words
  for (int i = 0; i < kSyncs; ++i) {
    // The index is captured by copy because the loop variable moves on while the thread runs. The
    // rest is captured by reference and must outlive the joins below.
    threads.emplace_back([&, i] {
      const std::string target = dir + "/t" + std::to_string(i);
      auto r = (*svc)->Sync(target, "", [&, i](int32_t code, const std::string& text) {
        seen[i].push_back(std::to_string(code) + ":" + text);
        return 0;
      });
      // 1 needs both a result without error and a true value in it.
      installed[i] = r.ok() && *r ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  // Stopped only after the syncs have joined, so the stray calls overlap all of them. Put no
  // ASSERT between starting the threads and these joins: returning early would destroy a joinable
  // std::thread, which terminates the process.
  stop.store(true);
  stray.join();

  for (int i = 0; i < kSyncs; ++i) {
    EXPECT_EQ(installed[i], 1) << i;
    // The same calls for every sync, whatever the sample holds.
    ASSERT_GE(seen[i].size(), 5u) << i;
    // A call routed to the wrong sync would lengthen one list and shorten another, so equality
    // with the first list exposes it.
    EXPECT_EQ(seen[i], seen[0]) << i;
    // rfind with position 0 is a prefix test: the first call must have code 60 and the last code
    // 90.
    EXPECT_EQ(seen[i].front().rfind("60:", 0), 0u) << i;
    EXPECT_EQ(seen[i].back().rfind("90:", 0), 0u) << i;
    EXPECT_TRUE(fs::exists(dir + "/t" + std::to_string(i) + "/Plugins/update.txt")) << i;
  }
}

// Eight threads make 50 retry requests each, 400 in all, half with code 80 and half with 81. Both
// codes draw on one shared allowance, so 1 is answered twice and the other 398 requests count as
// aborts.
TEST(UpdateConcurrencyTest, TwoRetriesInAllAcrossThreads) {
  NullVisitor visitor;
  SyncCommand::Progress progress(&visitor, log::Logger());
  std::atomic<int> ones{0}, aborts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        int32_t a = progress(t % 2 == 0 ? 80 : 81, "");
        (a == 1 ? ones : aborts).fetch_add(1);
        // These calls keep other events running between the retry requests on the same Progress
        // object; their answers are not checked.
        progress(70, std::to_string(i));
        progress(60, "50");
        progress(50, "1");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ones.load(), 2);
  EXPECT_EQ(aborts.load(), 8 * 50 - 2);
  EXPECT_GT(visitor.progress.load(), 0);
}

}  // namespace
}  // namespace tavro::update
