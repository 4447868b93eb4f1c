/*
 * Drives the wake service with injected wakes instead of real sleep, and checks who is called, how
 * the shared registration is counted and what is logged. The registration belongs to the process,
 * so a test that left its service started would upset the checks for an absent registration in the
 * others. Expected calls are polled for; where no further call may come, the test waits a fixed 50
 * ms first.
 */
#include "core/platform/wake_notification.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"
#include "core/platform/test_util.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;

using base::testing::Eventually;

TEST(WakeNotificationService, RegisterBeforeStartIsCalledAtFirstWake) {
  WakeNotificationService svc({});
  std::atomic<int> calls{0};
  auto src = svc.Register([&] { ++calls; });
  ASSERT_TRUE(src.ok());
  EXPECT_FALSE(InjectWakeForTesting());  // not started: no registration
  svc.Start();
  ASSERT_TRUE(InjectWakeForTesting());
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  svc.Close();
  EXPECT_FALSE(WakeRegistrationActiveForTesting());
}

TEST(WakeNotificationService, ClosedSourceIsNotCalled) {
  WakeNotificationService svc({});
  svc.Start();
  std::atomic<int> a{0}, b{0};
  auto sa = svc.Register([&] { ++a; });
  auto sb = svc.Register([&] { ++b; });
  ASSERT_TRUE(sa.ok() && sb.ok());
  (*sa)->Close();
  (*sa)->Close();  // twice is harmless
  ASSERT_TRUE(InjectWakeForTesting());
  EXPECT_TRUE(Eventually([&] { return b.load() == 1; }));
  // Checked without a wait: the first source has the lower id, so it would have been called before
  // the second one, whose count is already 1.
  EXPECT_EQ(a.load(), 0);
  sb->reset();  // destruction removes it too
  ASSERT_TRUE(InjectWakeForTesting());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.load(), 1);
  svc.Close();
}

TEST(WakeNotificationService, InvalidCallback) {
  WakeNotificationService svc({});
  // nullptr converts to an empty std::function, which Register refuses before it takes an id.
  auto src = svc.Register(nullptr);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().Text(), "invalid callback");
}

TEST(WakeNotificationService, IdsIncreaseByOneFromProcessStartTime) {
  auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  WakeNotificationService svc({});
  auto a = svc.Register([] {});
  auto b = svc.Register([] {});
  ASSERT_TRUE(a.ok() && b.ok());
  // Holds only while nothing else registers between the two calls, since the counter is shared by
  // the whole process.
  EXPECT_EQ((*b)->id(), (*a)->id() + 1);
  // The counter started at (roughly) the process's start, before this test.
  EXPECT_LT((*a)->id(), before + 1'000'000'000'000);
  // An id counted from zero would fail here: the bound is 1.6e9 seconds after the epoch, in
  // nanoseconds. The upper bound above allows 1000 seconds, because the counter is seeded at its
  // first use, which may come after `before` was taken.
  EXPECT_GT((*a)->id(), 1'600'000'000'000'000'000);
}

TEST(WakeNotificationService, OneRegistrationForTwoInstances) {
  testing::LogCapture log;
  // Both services log to one sink, so the list below shows their messages interleaved in call
  // order.
  WakeNotificationService one(log.logger), two(log.logger);
  one.Close();  // never started: nothing
  one.Start();
  one.Start();  // counts once
  two.Start();
  EXPECT_TRUE(WakeRegistrationActiveForTesting());
  one.Close();
  EXPECT_TRUE(WakeRegistrationActiveForTesting());
  two.Close();
  EXPECT_FALSE(WakeRegistrationActiveForTesting());
  // Can be started again.
  one.Start();
  EXPECT_TRUE(WakeRegistrationActiveForTesting());
  one.Close();
  EXPECT_FALSE(WakeRegistrationActiveForTesting());

  std::vector<std::string> msgs;
  for (const auto& l : log.Lines()) msgs.push_back(l["lvl"].get<std::string>() + " " + l["msg"].get<std::string>());
  // Four starts take effect out of five calls to Start... no: three do, and only the two that find
  // the count at 0 add the "info" line. Likewise three closes log "stopping", and the two that
  // reach 0 log "unregistering".
  EXPECT_EQ(msgs, (std::vector<std::string>{
                      "debug starting wake notification service",
                      "info registering for sleep notifications",
                      "debug starting wake notification service",
                      "debug stopping wake notification service",
                      "debug stopping wake notification service",
                      "debug unregistering from sleep notifications",
                      "debug starting wake notification service",
                      "info registering for sleep notifications",
                      "debug stopping wake notification service",
                      "debug unregistering from sleep notifications",
                  }));
}

TEST(WakeNotificationService, StartThenCloseAtOnceLeavesNoThread) {
  // Repeated to give a Close that arrives while the thread has barely begun many chances to go
  // wrong.
  for (int i = 0; i < 50; ++i) {
    WakeNotificationService svc({});
    svc.Start();
    svc.Close();
    ASSERT_FALSE(WakeRegistrationActiveForTesting());
  }
}

TEST(WakeNotificationService, CallbacksMayRegisterAndCloseDuringAWake) {
  WakeNotificationService svc({});
  svc.Start();
  std::atomic<int> calls{0};
  std::unique_ptr<WakeNotificationSource> self;
  std::mutex mu;
  // Registering and closing both lock table_mu, so this callback would hang if wakes were
  // delivered with that lock held.
  auto src = svc.Register([&] {
    ++calls;
    std::lock_guard<std::mutex> lock(mu);
    // Removes the callback that is now running; the copy held by GoWakeNotification keeps its
    // captures alive until it returns.
    if (self) self->Close();
    auto extra = svc.Register([] {});
  });
  ASSERT_TRUE(src.ok());
  {
    // The callback reads `self` on the notification thread, so the handover needs the same mutex.
    std::lock_guard<std::mutex> lock(mu);
    self = std::move(*src);
  }
  ASSERT_TRUE(InjectWakeForTesting());
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE(InjectWakeForTesting());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 1);
  svc.Close();
}

TEST(WakeNotificationService, DestructorCloses) {
  {
    WakeNotificationService svc({});
    svc.Start();
  }
  EXPECT_FALSE(WakeRegistrationActiveForTesting());
}

}  // namespace
}  // namespace tavro::platform
