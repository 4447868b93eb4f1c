#include "core/ap/sdk_notification_source.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/ap/registry.h"
#include "core/ap/sdk.h"
#include "core/ap/testing/double_control.h"
#include "core/ap/testing/log_capture.h"
#include "core/ap/testing/root.h"
#include "core/ap/testing/seen_request.h"

namespace tavro::ap {
namespace {

using testing::DoubleControl;

using testing::S;

using testing::SeenRequest;

class SdkSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRO_REQUIRE_ROOT();
    ASSERT_TRUE(ctl_.ok());
    auto sdk = Sdk::New(testing::DoublePath(), 4, cap_.Logger());
    ASSERT_TRUE(sdk.ok()) << sdk.error().Text();
    sdk_ = std::move(sdk.value());
    auto src = sdk_->NewSource();
    ASSERT_TRUE(src.ok()) << src.error().Text();
    src_ = src.value();
    cap_.Clear();
  }
  void TearDown() override {
    // A test may have closed the source already; a second close is refused.
    if (src_) (void)src_->Close();
  }

  // A callback that records each request and answers `code`.
  OnAccessCallback Recorder(int64_t code = 0) {
    return [this, code](int64_t pid, std::string_view path, int64_t flags, uint64_t size, int64_t seq) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(SeenRequest{pid, std::string(path), flags, size, seq});
      return code;
    };
  }

  DoubleControl ctl_;
  testing::LogCapture cap_;
  std::unique_ptr<Sdk> sdk_;
  std::shared_ptr<SdkNotificationSource> src_;
  std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// Field values at their limits, which the kernel never sends: a negative
// pid, a sequence with its top bit set, an unknown size. The ordinary road
// runs over the real library in the real-library test.
TEST_F(SdkSourceTest, RequestFieldsAtTheirLimits) {
  ASSERT_TRUE(src_->Start(Recorder()).ok());
  EXPECT_TRUE(src_->IsActive());
  EXPECT_EQ(ctl_.threads(), 4u);
  EXPECT_EQ(ctl_.Request(-5, "/Users/a/f", 0xfffffffeu, ~uint64_t{0}, 0x2000008u), QX_SCAN_RESULT_CLEAN);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].pid, -5);
  EXPECT_EQ(seen_[0].path, "/Users/a/f");
  EXPECT_EQ(seen_[0].flags, 0x2000008);
  EXPECT_EQ(seen_[0].size, ~uint64_t{0});
  EXPECT_EQ(seen_[0].seq, int64_t{0xfffffffe});  // zero-extended
  auto started = cap_.Find("starting notification source");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Get("comp"), "ap");
  EXPECT_EQ(started[0].Get("id"), std::to_string(src_->id()));
}

TEST_F(SdkSourceTest, VerdictCodesBecomeVerdictBits) {
  std::atomic<int64_t> code{0};
  ASSERT_TRUE(src_->Start([&](int64_t, std::string_view, int64_t, uint64_t, int64_t) { return code.load(); }).ok());
  const struct {
    int64_t code;
    int64_t bits;
  } cases[] = {
      {2, 0x40}, {6, 0x80}, {11, 0x80}, {10, 0x400}, {13, 0x200}, {0, 0x20}, {1, 0x20}, {99, 0x20},
      {(int64_t{1} << 32) + 2, 0x40},  // only the low 32 bits count
      {-1, 0x20},
  };
  for (const auto& c : cases) {
    code = c.code;
    EXPECT_EQ(ctl_.Request(1, "/f"), c.bits) << c.code;
  }
  code = 2;
  EXPECT_EQ(ctl_.Request(1, "/f", 1, 0, FL_REQ_NO_VERDICT), -1);  // no verdict sent
}

TEST_F(SdkSourceTest, ContextRoutedByLowBits) {
  ASSERT_TRUE(src_->Start(Recorder(10)).ok());
  const uintptr_t ctx = (uintptr_t{0xdead} << 32) | static_cast<uint32_t>(src_->id());
  EXPECT_EQ(goApScanCallback(0, 3, const_cast<char*>("/x"), nullptr, 7, 0, 0, 0, 0, reinterpret_cast<void*>(ctx)),
            10u);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].seq, 7);
}

TEST_F(SdkSourceTest, StartWithoutCallback) {
  EXPECT_EQ(src_->Start(nullptr).Text(), "invalid callback");
  EXPECT_FALSE(src_->IsActive());
}

TEST_F(SdkSourceTest, FailedStartLeavesSourceInactive) {
  ctl_.fail("FlStartScanner2", S(0xC100000F));
  EXPECT_EQ(src_->Start(Recorder()).Text(), "start failed (ffffffffc100000f)");
  EXPECT_FALSE(src_->IsActive());
  EXPECT_FALSE(ctl_.connected());

  // The scanner came up but the own-process exclusion failed: stopped again.
  ctl_.reset();
  ctl_.fail("FlSetOpt:2000700", S(0xC0000022));
  EXPECT_EQ(src_->Start(Recorder()).Text(), "start failed (ffffffffc0000022)");
  EXPECT_FALSE(src_->IsActive());
  EXPECT_FALSE(ctl_.connected());
  EXPECT_TRUE(src_->Verify());  // inactive counts as healthy, driver not asked

  ctl_.fail("FlSetOpt:2000700", 0);
  EXPECT_TRUE(src_->Start(Recorder()).ok());
  EXPECT_TRUE(src_->IsActive());
}

TEST_F(SdkSourceTest, StopClearsCallbackEvenOnFailure) {
  ASSERT_TRUE(src_->Start(Recorder()).ok());
  ctl_.fail("FlStopScanner", S(0xC0000001));
  EXPECT_EQ(src_->Stop().Text(), "stop failed (ffffffffc0000001)");
  EXPECT_FALSE(src_->IsActive());
  EXPECT_EQ(cap_.Find("stopping notification source").size(), 1u);
  // Stopping a stopped source succeeds.
  ctl_.reset();
  EXPECT_TRUE(src_->Stop().ok());
}

TEST_F(SdkSourceTest, VerifyBranches) {
  // Never started: healthy without asking the driver.
  const int queries = ctl_.calls("FlQueryDriver");
  EXPECT_TRUE(src_->Verify());
  EXPECT_EQ(ctl_.calls("FlQueryDriver"), queries);

  ASSERT_TRUE(src_->Start(Recorder()).ok());
  EXPECT_TRUE(src_->Verify());
  auto healthy = cap_.Find("ap sdk healthy");
  ASSERT_EQ(healthy.size(), 1u);
  EXPECT_EQ(healthy[0].Level(), "debug");
  EXPECT_NE(healthy[0].raw.find(
                R"("state":{"success":true,"ret":"0","registered":true,"running":true,"hasCbk":true})"),
            std::string::npos)
      << healthy[0].raw;

  // Not registered.
  cap_.Clear();
  ctl_.set_driver(false, false);
  EXPECT_FALSE(src_->Verify());
  auto lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].Msg(), "ap sdk unhealthy");
  EXPECT_EQ(lines[0].Level(), "warn");
  EXPECT_EQ(lines[0].json["state"]["registered"], false);
  EXPECT_EQ(lines[1].Msg(), "ap driver not registered");
  EXPECT_EQ(lines[1].Level(), "debug");

  // A failed query takes the same branch and carries its status.
  cap_.Clear();
  ctl_.set_driver(true, true);
  ctl_.fail("FlQueryDriver", S(0xC0000001));
  EXPECT_FALSE(src_->Verify());
  lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].json["state"]["success"], false);
  EXPECT_EQ(lines[0].json["state"]["ret"], "ffffffffc0000001");
  EXPECT_EQ(lines[1].Msg(), "ap driver not registered");
  ctl_.fail("FlQueryDriver", 0);

  // Registered, not running, still connected: the callbacks are refused, so
  // re-initialisation fails; once per call.
  cap_.Clear();
  ctl_.set_driver(true, false);
  const int starts = ctl_.calls("FlStartDriver");
  EXPECT_FALSE(src_->Verify());
  EXPECT_EQ(ctl_.calls("FlStartDriver"), starts + 1);
  lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].Msg(), "ap driver not running, starting");
  EXPECT_EQ(lines[2].Msg(), "failed to start ap driver");
  EXPECT_EQ(lines[2].Level(), "error");
  EXPECT_EQ(lines[2].Get("error"), "reinit failed (ffffffffc00000ef)");

  // The connection went with the driver: re-initialisation succeeds.
  cap_.Clear();
  ctl_.set_driver(true, false);
  ctl_.set_connected(false);
  EXPECT_FALSE(src_->Verify());
  EXPECT_EQ(ctl_.calls("FlStartDriver"), starts + 2);
  lines = cap_.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].Msg(), "started ap driver");
  EXPECT_EQ(lines[2].Level(), "info");
}

TEST_F(SdkSourceTest, CloseUnregistersAndStopsDriver) {
  ASSERT_TRUE(src_->Start(Recorder()).ok());
  const int32_t id = src_->id();
  ASSERT_EQ(ShimLookupInstance(id), src_);
  EXPECT_TRUE(src_->Close().ok());
  EXPECT_EQ(ShimLookupInstance(id), nullptr);
  EXPECT_EQ(ctl_.calls("FlStopDriver"), 2);  // one restart in NewSource, one here
  // A late request finds no source: allowed, not cached, callback not run.
  EXPECT_EQ(ctl_.Request(1, "/late"), QX_SCAN_RESULT_ALLOW_UNCACHED);
  EXPECT_TRUE(seen_.empty());
  EXPECT_FALSE(src_->IsActive());

  ctl_.set_driver(true, true);
  ctl_.fail("FlStopDriver", S(0xC0000001));
  EXPECT_EQ(src_->Close().Text(), "close failed (ffffffffc0000001)");
}

// Requests arrive on many threads while the source starts and stops: each
// gets a verdict of the running callback, or allow-uncached, or none.
TEST_F(SdkSourceTest, ConcurrentRequestsDuringStartAndStop) {
  std::atomic<bool> done{false};
  std::atomic<int> calls{0};
  auto cb = [&](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t {
    calls++;
    return 2;
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      while (!done.load()) {
        const int64_t bits = ctl_.Request(1, "/f");
        EXPECT_TRUE(bits == -1 || bits == 0x40 || bits == 0x200) << bits;
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(src_->Start(cb).ok());
    std::this_thread::yield();
    ASSERT_TRUE(src_->Stop().ok());
    EXPECT_FALSE(src_->IsActive());
  }
  done = true;
  for (auto& t : workers) t.join();
  const int before = calls.load();
  EXPECT_EQ(ctl_.Request(1, "/f"), -1);  // scanner stopped
  EXPECT_EQ(calls.load(), before);
}

// A request already inside the callback finishes before Close returns, and
// none starts afterwards, so state the callback uses may go right after.
TEST_F(SdkSourceTest, CloseWaitsForCallbacksInFlight) {
  auto alive = std::make_unique<std::atomic<int>>(0);
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> closed{false};
  std::atomic<int> after_close{0};
  auto* state = alive.get();
  ASSERT_TRUE(src_->Start([&, state](int64_t, std::string_view, int64_t, uint64_t, int64_t) -> int64_t {
                    if (closed.load()) after_close++;
                    entered = true;
                    while (!release.load()) std::this_thread::yield();
                    state->fetch_add(1);
                    return 0;
                  }).ok());
  std::thread req([&] { ctl_.Request(1, "/slow"); });
  while (!entered.load()) std::this_thread::yield();
  std::thread closer([&] {
    ctl_.set_connected(false);  // the driver side is gone; only the late call remains
    // The late call may have kept the source busy; only its ending matters.
    (void)src_->Close();
    closed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(closed.load());  // Close waits for the call in flight
  release = true;
  closer.join();
  req.join();
  EXPECT_EQ(state->load(), 1);
  alive.reset();
  EXPECT_EQ(goApScanCallback(0, 1, const_cast<char*>("/x"), nullptr, 1, 0, 0, 0, 0,
                             reinterpret_cast<void*>(static_cast<intptr_t>(src_->id()))),
            13u);
  EXPECT_EQ(after_close.load(), 0);
}

}  // namespace
}  // namespace tavro::ap
