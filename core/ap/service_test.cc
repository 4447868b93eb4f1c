/*
 * Runs the whole Service over the library double or over a temporary directory and follows it from
 * construction through start, stop and close. Driver tests steer the double through ctl_ and need
 * root once a source has to be created; the directory tests do without. Log lines caught in cap_
 * show which component wrote them. The last test keeps requests flowing on several threads while
 * the service restarts and closes.
 */
#include "core/ap/service.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"
#include "core/ap/registry.h"
#include "core/ap/testing/double_control.h"
#include "core/ap/testing/log_capture.h"
#include "core/ap/testing/root.h"

namespace tavro::ap {
namespace {

using testing::DoubleControl;
using testing::LogCapture;

using testing::S;

// Ten threads lie inside the accepted range, so a test that wants a thread error has to overwrite
// the count.
Config DriverConfig(std::vector<std::string> protect = {}, std::vector<std::string> except = {}) {
  Config c;
  c.sdk.lib = testing::DoublePath();
  c.sdk.threads = 10;
  c.protect.protected_paths = std::move(protect);
  c.protect.excepted_paths = std::move(except);
  return c;
}

class ApServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ctl_.ok()); }
  // Returns null after recording the failure, so callers check the pointer with ASSERT_NE before
  // using it.
  std::unique_ptr<Service> NewDriverService(const Config& c) {
    auto svc = Service::New(c, cap_.Logger());
    EXPECT_TRUE(svc.ok()) << svc.error().Text();
    return svc.ok() ? std::move(svc.value()) : nullptr;
  }
  DoubleControl ctl_;
  LogCapture cap_;
};

TEST_F(ApServiceTest, ConstructionErrors) {
  Config c = DriverConfig();
  c.sdk.threads = 21;
  auto svc = Service::New(c, cap_.Logger());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "invalid number of threads");

  // The configuration is built afresh: with 21 threads still in place the range error would come
  // first and hide the load error.
  c = DriverConfig();
  c.sdk.lib = "/nonexistent/libHastrel.dylib";
  svc = Service::New(c, cap_.Logger());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "failed to load ap library");
  auto failed = cap_.Find("failed to load ap lib");
  ASSERT_EQ(failed.size(), 1u);
  // The component shows that the failure was logged through the logger derived in Service::New and
  // not through the plain one passed in.
  EXPECT_EQ(failed[0].Get("comp"), "apsdk");
}

TEST_F(ApServiceTest, InitFailureUnloadsLibrary) {
  TAVRO_REQUIRE_ROOT();
  ctl_.set_driver(false, false);
  // The count is compared with its earlier value and not with zero, so the test does not depend on
  // what else is registered.
  const size_t before = ShimInstanceCount();
  auto svc = Service::New(DriverConfig(), cap_.Logger());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "init failed (ffffffffc1000000)");
  EXPECT_EQ(ShimInstanceCount(), before);
}

// Protected and excepted paths over the real library: the real-library test.

TEST_F(ApServiceTest, NotifyLifecycleAndExclusions) {
  TAVRO_REQUIRE_ROOT();
  auto svc = NewDriverService(DriverConfig());
  ASSERT_NE(svc, nullptr);
  auto cb = [](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 0; };

  auto r = svc->ExcludePid(9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrSourceNotStarted());
  EXPECT_EQ(r.error().Text(), "source not started");
  EXPECT_EQ(svc->RemoveExcludedPid(9).error(), ErrSourceNotStarted());
  EXPECT_TRUE(svc->StopNotify().ok());  // not running: nothing to do
  EXPECT_TRUE(svc->IsHealthy());        // not running counts as healthy

  ASSERT_TRUE(svc->StartNotify(cb).ok());
  EXPECT_EQ(svc->StartNotify(cb).Text(), "source already started");
  r = svc->ExcludePid(9);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());
  EXPECT_TRUE(ctl_.excluded(9));
  r = svc->RemoveExcludedPid(9);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(ctl_.excluded(9));
  EXPECT_TRUE(svc->FlushCache().ok());
  // The double counts an option under its hexadecimal number. The exclusions above use other
  // options, so this one flush is the sole call counted here.
  EXPECT_EQ(ctl_.calls("FlSetOpt:2010101"), 1);
  // An injected failure stays in force until it is cleared with status 0 or by a reset.
  ctl_.fail("FlSetOpt:2010101", S(0xC0000001));
  EXPECT_EQ(svc->FlushCache().Text(), "failed (ffffffffc0000001)");
  EXPECT_TRUE(svc->IsHealthy());

  ASSERT_TRUE(svc->StopNotify().ok());
  EXPECT_FALSE(svc->IsRunning());
  ASSERT_TRUE(svc->StartNotify(cb).ok());  // any number of times
  // The source is left running on purpose of no further check; the destructor of svc stops it
  // through Close while the double is still loaded.
  EXPECT_TRUE(svc->IsRunning());
}

TEST_F(ApServiceTest, FailedStartCanBeRetried) {
  TAVRO_REQUIRE_ROOT();
  auto svc = NewDriverService(DriverConfig());
  ASSERT_NE(svc, nullptr);
  auto cb = [](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 0; };
  // The double returns this failure before it marks itself connected, so the service has to report
  // that it is not running and refuse exclusions.
  ctl_.fail("FlStartScanner2", S(0xC100000F));
  EXPECT_EQ(svc->StartNotify(cb).Text(), "start failed (ffffffffc100000f)");
  EXPECT_FALSE(svc->IsRunning());
  EXPECT_EQ(svc->ExcludePid(1).error(), ErrSourceNotStarted());
  // Status 0 removes the injected failure, and the same service object can then start.
  ctl_.fail("FlStartScanner2", 0);
  EXPECT_TRUE(svc->StartNotify(cb).ok());
}

TEST_F(ApServiceTest, CloseStopsNotificationsFirst) {
  TAVRO_REQUIRE_ROOT();
  auto svc = NewDriverService(DriverConfig());
  ASSERT_NE(svc, nullptr);
  std::atomic<int> calls{0};
  ASSERT_TRUE(svc->StartNotify([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t {
                    calls++;
                    return 0;
                  }).ok());
  // The source passes its instance id to the library in place of a context pointer, so casting the
  // pointer back gives the id to look up after the close.
  const auto id = static_cast<int32_t>(reinterpret_cast<intptr_t>(ctl_.context()));
  // Construction may already have stopped the driver, so the check below is made against this
  // count.
  const int stop_drivers = ctl_.calls("FlStopDriver");
  svc->Close();
  EXPECT_EQ(ctl_.calls("FlStopScanner"), 1);
  EXPECT_FALSE(ctl_.connected());
  EXPECT_EQ(ctl_.calls("FlStopDriver"), stop_drivers + 1);
  EXPECT_EQ(ShimLookupInstance(id), nullptr);
  // Plays a request that arrives after the close with the old id. It gets code 13 and does not
  // reach the callback, as the zero in calls confirms.
  EXPECT_EQ(goApScanCallback(0, 1, const_cast<char*>("/x"), nullptr, 1, 0, 0, 0, 0,
                             reinterpret_cast<void*>(static_cast<intptr_t>(id))),
            13u);
  EXPECT_EQ(calls.load(), 0);
  svc->Close();  // again: nothing held
  EXPECT_FALSE(svc->IsRunning());
}

TEST_F(ApServiceTest, LoggerComponents) {
  TAVRO_REQUIRE_ROOT();
  // The two nested paths make the policy log "already included" once, which gives the test a line
  // from the policy's own logger.
  auto svc = NewDriverService(DriverConfig({"/a/b", "/a"}));
  ASSERT_NE(svc, nullptr);
  auto sdk_lines = cap_.Find("loading ap library");
  ASSERT_EQ(sdk_lines.size(), 1u);
  EXPECT_NE(sdk_lines[0].raw.find(R"("comp":"apsdk")"), std::string::npos);
  auto fs_lines = cap_.Find("already included");
  ASSERT_EQ(fs_lines.size(), 1u);
  // The key "comp" occurs twice in the line, so the raw text is searched to check both values and
  // their order.
  EXPECT_NE(fs_lines[0].raw.find(R"("comp":"apsdk","comp":"fs")"), std::string::npos) << fs_lines[0].raw;
  ASSERT_TRUE(svc->StartNotify([](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 0; })
                  .ok());
  auto src_lines = cap_.Find("starting notification source");
  ASSERT_EQ(src_lines.size(), 1u);
  // The search text ends before the id's value, which depends on how many instances were made
  // earlier.
  EXPECT_NE(src_lines[0].raw.find(R"("comp":"apsdk","comp":"ap","id":)"), std::string::npos)
      << src_lines[0].raw;
}

class TestSourceServiceTest : public ApServiceTest {
 protected:
  void SetUp() override {
    ApServiceTest::SetUp();
    // Cleared so that a test can tell from the variable whether an Sdk was made.
    unsetenv("QXEPSEC_DYLIB_PATH");
    testing::ResetEpSecAnnouncement();
  }
  Config TestConfig() {
    Config c;
    // A loadable library is configured as well, so the tests show that test_source takes
    // precedence over it.
    c.sdk.lib = testing::DoublePath();
    c.test_source = dir_;
    // Spelled with a capital, while the test creates "guarded": the entry is denied only if the
    // policy ignores case.
    c.protect.protected_paths = {dir_ + "/Guarded"};
    return c;
  }
  // Must be declared before dir_, because members are initialised in declaration order and dir_
  // reads the path from it.
  base::testing::TempDir tmp_{"apsvc"};
  std::string dir_ = tmp_.path();
};

TEST_F(TestSourceServiceTest, UsesDirectoryInsteadOfDriver) {
  auto svc = Service::New(TestConfig(), cap_.Logger());
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  auto lines = cap_.Find("using ap test source");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Level(), "warn");
  EXPECT_EQ(lines[0].Get("path"), dir_);
  // Making an Sdk would have announced the path here, so an unset variable shows that this step
  // was skipped altogether.
  EXPECT_EQ(getenv("QXEPSEC_DYLIB_PATH"), nullptr);
  EXPECT_EQ(ctl_.calls("FlQueryDriver"), 0);
  EXPECT_TRUE((*svc)->FlushCache().ok());
  EXPECT_EQ((*svc)->ExcludePid(1).error(), ErrSourceNotStarted());
  EXPECT_TRUE((*svc)->IsHealthy());

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  // The callback may run on another thread than the test, so mu guards seen and cv wakes the wait
  // below.
  ASSERT_TRUE((*svc)->StartNotify([&](int64_t, std::string_view path, int64_t, uint64_t, int64_t) -> int64_t {
                        std::lock_guard<std::mutex> lock(mu);
                        seen.emplace_back(path);
                        cv.notify_all();
                        return 0;
                      }).ok());
  EXPECT_EQ((*svc)->StartNotify([](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 0; })
                .Text(),
            "source already started");
  auto r = (*svc)->ExcludePid(1);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value());

  // The protected entry is answered 2 by the policy and never reaches the
  // callback; the next one does.
  std::ofstream(dir_ + "/guarded").flush();
  // Created after the protected entry, so that its arrival ends the wait when the earlier one has
  // been held back.
  std::ofstream(dir_ + "/open").flush();
  {
    std::unique_lock<std::mutex> lock(mu);
    // The predicate covers both a spurious wakeup and a callback that ran before the wait began.
    // The ten seconds bound the test if no request comes.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen, std::vector<std::string>{dir_ + "/open"});
  }
  // svc was declared before mu, cv and seen and would outlive them, so notifications are stopped
  // while the captured variables still exist.
  EXPECT_TRUE((*svc)->StopNotify().ok());
  EXPECT_FALSE((*svc)->IsRunning());
  (*svc)->Close();
}

TEST_F(TestSourceServiceTest, DirectoryErrors) {
  Config c = TestConfig();
  c.test_source = dir_ + "/missing";
  auto svc = Service::New(c, cap_.Logger());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "stat " + dir_ + "/missing: no such file or directory");
  // Opening the stream creates the file, which exists but is not a directory and so gets past the
  // stat step to the second error.
  std::ofstream(dir_ + "/file").flush();
  c.test_source = dir_ + "/file";
  svc = Service::New(c, cap_.Logger());
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ(svc.error().Text(), "not a directory");
}

TEST_F(TestSourceServiceTest, BuiltInConfigurationProtectsNothing) {
  Config c;
  c.test_source = dir_;
  auto svc = Service::New(c, cap_.Logger());
  ASSERT_TRUE(svc.ok());
  // With no protected paths configured the policy stays empty, so even the root and the watched
  // directory are open.
  EXPECT_EQ((*svc)->policy().ProtectedCount(), 0);
  EXPECT_FALSE((*svc)->policy().IsProtected("/"));
  EXPECT_FALSE((*svc)->policy().IsProtected(dir_));
}

// Requests flow on many threads while notification starts and stops and
// paths are added; then the service closes under load.
TEST_F(ApServiceTest, ConcurrentRequestsStartStopAndClose) {
  TAVRO_REQUIRE_ROOT();
  auto svc = NewDriverService(DriverConfig({"/p0"}));
  ASSERT_NE(svc, nullptr);
  auto cb = [](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t { return 10; };
  std::atomic<bool> done{false};
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&, i] {
      // Two workers ask for a path under the protected /p0 and two for one under /p1, so both the
      // policy and the callback are exercised.
      const std::string path = "/p" + std::to_string(i % 2) + "/f";
      while (!done.load()) {
        const int64_t bits = ctl_.Request(1, path.c_str());
        // A request may land before, during or after a start or stop. It gets -1 without a
        // connection and one of the listed verdicts otherwise.
        EXPECT_TRUE(bits == -1 || bits == 0x40 || bits == 0x400 || bits == 0x200) << bits;
      }
    });
  }
  std::thread adder([&] {
    // Only the race with restarting notifications is under test here.
    for (int i = 0; i < 200 && !done.load(); ++i) (void)svc->ProtectPath("/q" + std::to_string(i));
  });
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(svc->StartNotify(cb).ok());
    std::this_thread::yield();
    ASSERT_TRUE(svc->StopNotify().ok());
  }
  // Started once more so that Close finds an active source and has to stop it itself.
  ASSERT_TRUE(svc->StartNotify(cb).ok());
  // The adder calls into the service, so it must finish before Close.
  adder.join();
  svc->Close();
  // Set after Close has returned, so requests keep coming for the whole of the close. The workers
  // touch the double and not svc, which makes this possible.
  done = true;
  for (auto& t : workers) t.join();
}

}  // namespace
}  // namespace tavro::ap
