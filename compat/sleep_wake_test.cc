#include "compat/sleep_wake.h"

#include <atomic>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"

namespace tavro::compat {
namespace {

using namespace std::chrono_literals;

using base::testing::Eventually;

TEST(SleepWakeMonitor, InjectedWakeCallsBack) {
  std::atomic<int> calls{0};
  SleepWakeMonitor m([&] { ++calls; });
  m.InjectWake();
  m.InjectWake();
  EXPECT_TRUE(Eventually([&] { return calls.load() == 2; }));
  EXPECT_EQ(m.Wakes(), 2u);
}

TEST(SleepWakeMonitor, DetectsBootClockJump) {
  auto clock = std::make_shared<FakeSuspendClock>();
  std::atomic<int> calls{0};
  SleepWakeMonitor m([&] { ++calls; }, clock, {1ms, 2s});
  clock->Advance(10s);  // running: no wake
  clock->Suspend(1s);   // below threshold
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);
  clock->Suspend(30s);
  EXPECT_TRUE(Eventually([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 1);  // one suspend, one wake
}

// A clock that moves on while the boot clock is read, as a thread held up
// between the two readings sees it.
class MovingClock : public FakeSuspendClock {
 public:
  int64_t BootNs() override {
    int64_t boot = FakeSuspendClock::BootNs();
    if (moves > 0) {
      --moves;
      Advance(10s);
    }
    return boot;
  }
  std::atomic<int> moves{0};
};

TEST(SleepWakeMonitor, ClockMovedBetweenReadingsIsNoWake) {
  auto clock = std::make_shared<MovingClock>();
  std::atomic<int> calls{0};
  SleepWakeMonitor m([&] { ++calls; }, clock, {1ms, 2s});
  clock->moves = 3;
  EXPECT_TRUE(Eventually([&] { return clock->moves.load() == 0; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls.load(), 0);
}

TEST(SleepWakeMonitor, DestructorJoinsPromptly) {
  // A long poll interval must not delay the stop.
  auto start = std::chrono::steady_clock::now();
  {
    SleepWakeMonitor m([] {}, std::make_shared<FakeSuspendClock>(), {1h, 2s});
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1h);
}

}  // namespace
}  // namespace tavro::compat
