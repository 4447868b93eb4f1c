// A flood of detections from many protection workers at once: the manager
// records every one, never starts more threads than its pool, and a
// listener that stops draining neither blocks the verdicts nor Close.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "tavro/agent/ap_manager.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::agent {
namespace {

// Counts the threads of this process: Linux keeps one entry under /proc/self/task for each live
// thread, and the test on the first character drops "." and "..". The result is 0 when the folder
// cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// core_ holds raw pointers to settings_, history_ and log_, so it is declared after them and
// destroyed before them. The managers are locals of the test bodies and are gone before TearDown
// closes the store.
class ApFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    log::Environment env;
    // The log goes to memory so that a test can count its lines. The "ap" service must be
    // configured, because the manager cannot be built without that logger.
    env.stderr_writer = logs_;
    auto svc = log::NewService(false,
                               {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0},
                                log::ServiceConfig{"ap", "Stderr", 0, "", 0, 0, 0}},
                               env);
    ASSERT_TRUE(svc.ok());
    log_ = std::make_unique<log::Service>(std::move(*svc));
    auto st = storage::NewStorage(*log_, storage::Config{"fs", home_.Mkdir("store")});
    ASSERT_TRUE(st.ok());
    store_ = std::move(*st);
    auto settings = services::SettingsStore::Open(store_.get(), log::Logger());
    ASSERT_TRUE(settings.ok());
    settings_ = std::move(*settings);
    ::services::ApOptions o;
    // Prompt takes no action on the file, so the flood can name paths that do not exist and still
    // expect an infected verdict for each.
    o.set_primaryaction(::services::Prompt);
    o.set_secondaryaction(::services::Skip);
    o.set_notifyon(true);
    ASSERT_TRUE(settings_->SetApOptions(services::AclLocalSecurityContext(), o).ok());
    core_.settings = settings_.get();
    core_.ap_history = &history_;
    core_.log = log_.get();
  }
  void TearDown() override {
    if (store_) store_->Close();
  }
  // Gives null after a recorded failure, so callers assert on the pointer before they use it.
  std::unique_ptr<ApManager> Manager(size_t workers, size_t queue) {
    ApManagerOptions o;
    o.sys = std::make_shared<platform::SysLayer>(
        platform::SysConfig{log::Logger(), std::make_shared<compat::FakeProcessTable>(), nullptr});
    o.post_workers = workers;
    o.post_queue = queue;
    auto m = ApManager::New(&core_, o);
    EXPECT_TRUE(m.ok());
    return m.ok() ? std::move(*m) : nullptr;
  }
  // kThreads protection workers, each judging kEach distinct files; the
  // most threads the process had meanwhile.
  int Flood(ApManager& m) {
    std::atomic<bool> done{false};
    std::atomic<int> most{ThreadCount()};
    std::thread sampler([&] {
      while (!done) {
        int n = ThreadCount();
        int cur = most.load();
        // A failed exchange reloads cur, so the loop ends once n is stored or another value at
        // least as high is there.
        while (n > cur && !most.compare_exchange_weak(cur, n)) {
        }
        std::this_thread::yield();
      }
    });
    std::vector<std::thread> workers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < kThreads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          ::services::ApEvent ev;
          ev.set_id(services::NextApEventId());
          // The thread and file numbers make 8 * 100 = 800 distinct paths. A repeated path would
          // be suppressed as already prompted and leave no record of its own.
          ev.set_object("/flood/" + std::to_string(t) + "/" + std::to_string(i));
          ev.set_threat("EICAR");
          if (m.Verdict(ev) != kVerdictInfected) wrong++;
        }
      });
    }
    for (auto& w : workers) w.join();
    // Set after the workers are joined, so the sampling spans the whole flood. The sampler is
    // joined before most is read.
    done = true;
    sampler.join();
    EXPECT_EQ(wrong.load(), 0);
    return most.load();
  }

  static constexpr int kThreads = 8;
  static constexpr int kEach = 100;
  base::testing::TempDir home_{"apflood"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<log::Service> log_;
  std::unique_ptr<storage::Storage> store_;
  std::unique_ptr<services::SettingsStore> settings_;
  services::FakeApHistory history_;
  services::testing::FakeCoreServices core_;
};

TEST_F(ApFloodTest, StalledListenerDropsBroadcastsButNoRecord) {
  base::Channel<services::ActivityEventPtr> stalled;  // never drained
  core_.Activity()->Register(&stalled);
  auto m = Manager(2, 4);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->PostWorkers(), 2u);
  // Taken once the manager exists, so its pool is already in the count and the allowance below is
  // 8 workers plus 1 sampler.
  const int before = ThreadCount();
  const int most = Flood(*m);
  // The flood's own threads and the sampler, nothing of the manager's.
  EXPECT_LE(most, before + kThreads + 1);
  EXPECT_GT(m->DroppedBroadcasts(), 0);
  size_t dropped_logs = 0;
  for (const auto& l : logs_->Lines()) dropped_logs += l.find("detection queue full, broadcast dropped") != std::string::npos;
  // Each dropped broadcast has to leave one log line, so the counter and the log must agree.
  EXPECT_EQ(dropped_logs, static_cast<size_t>(m->DroppedBroadcasts()));
  // Close gives up the broadcasts that wait; the records are all there.
  m->Close();
  EXPECT_EQ(history_.size(), static_cast<size_t>(kThreads * kEach));
  core_.Activity()->Unregister(&stalled);
}

TEST_F(ApFloodTest, DrainingListenerGetsEveryBroadcast) {
  base::Channel<services::ActivityEventPtr> listener(64);
  core_.Activity()->Register(&listener);
  std::atomic<int> got{0};
  std::thread reader([&] {
    while (listener.Receive()) got++;
  });
  // The queue has room for all 800 detections, so nothing is dropped even if the post workers lag
  // behind the flood.
  auto m = Manager(2, kThreads * kEach);
  ASSERT_NE(m, nullptr);
  Flood(*m);
  EXPECT_TRUE([&] {
    // Waits up to 2000 * 5 ms, about 10 seconds, for the reader to catch up. This comes before
    // Close, which may give up broadcasts still waiting.
    for (int i = 0; i < 2000 && got.load() < kThreads * kEach; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return got.load() == kThreads * kEach;
  }());
  EXPECT_EQ(m->DroppedBroadcasts(), 0);
  m->Close();
  EXPECT_EQ(history_.size(), static_cast<size_t>(kThreads * kEach));
  core_.Activity()->Unregister(&listener);
  // Closing the channel ends the reader's loop so that it can be joined. Unregistering comes
  // first, so no broadcast is sent to a closed channel.
  listener.Close();
  reader.join();
}

}  // namespace
}  // namespace tavro::agent
