// What the tests of the task kinds share: a real settings store on a record
// store in a temporary folder, the test container around it, a logger whose
// lines the test reads, and a listener on the activity broadcaster.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "core/log/logger.h"
#include "core/log/writer.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/schema/tavro.pb.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/services/settings_manager.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks::testing {

inline constexpr char kHostUuid[] = "4C4C4544-0042-3510-8048-B4C04F564433";

class TaskFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!services::PackageInitialised()) (void)services::InitPackage();
    ASSERT_FALSE(services::InitDeviceCrypt(kHostUuid));
  }

  TaskFixture() {
    auto s = storage::NewFsStorage(dir_.path() + "/store", log::Logger());
    EXPECT_TRUE(s.ok());
    if (s.ok()) store_ = std::move(*s);
    auto m = services::NewSettingsManager(store_.get(), log::Logger());
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Text());
    if (m.ok()) settings_ = std::move(*m);
    core_.settings = settings_.get();
    core_.storage = store_.get();
    logger_ = log::Logger(log_out_, log::LoggerOptions{});
    core_.Activity()->Register(&events_);
  }
  ~TaskFixture() override { core_.Activity()->Unregister(&events_); }

  // Every event published so far, in order: a marker goes through the
  // broadcaster behind them and the events are read up to it.
  std::vector<::services::ActivityEvent> Published() {
    ::services::ActivityEvent marker;
    marker.mutable_observer()->set_id("test-marker");
    core_.Activity()->Submit(std::make_shared<const ::services::ActivityEvent>(marker));
    std::vector<::services::ActivityEvent> out;
    while (auto ev = events_.ReceiveFor(std::chrono::seconds(10))) {
      if ((*ev)->observer().id() == "test-marker") break;
      out.push_back(**ev);
    }
    return out;
  }

  // Whether one log line has the message `msg` and every fragment in
  // `parts` ("\"count\":1").
  bool Logged(const std::string& msg, std::initializer_list<std::string> parts = {}) const {
    for (const std::string& line : log_out_->Lines()) {
      if (line.find("\"msg\":\"" + msg + "\"") == std::string::npos) continue;
      bool all = true;
      for (const std::string& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) return true;
    }
    return false;
  }

  // Runs PreExec and, when it says so, Execute; the result of whichever
  // decided. Events PreExec left behind are submitted as the scheduler
  // submits them.
  base::Result<bool> Pre(Task& task) {
    ActivityOutbox outbox;
    base::Result<bool> r = task.PreExec(&core_, logger_, outbox);
    for (auto& ev : outbox.Take()) core_.Activity()->Submit(ev);
    return r;
  }

  base::testing::TempDir dir_;
  std::unique_ptr<storage::FsStorage> store_;
  std::unique_ptr<services::SettingsManager> settings_;
  services::testing::FakeCoreServices core_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Logger logger_;
  base::FakeClock clock_;
  base::Channel<services::ActivityEventPtr> events_{64};
};

}  // namespace tavro::tasks::testing
