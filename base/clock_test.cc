/*
 * Checks sleeping on a hand-advanced clock and on the system clock: a sleep returns true once its
 * time has passed and false when its context is cancelled.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::base {
namespace {

TEST(FakeClockTest, SleepEndsOnlyWhenAdvanced) {
  FakeClock clock;
  Time start = clock.Now();
  std::atomic<bool> woke{false};
  std::jthread sleeper([&] {
    EXPECT_TRUE(clock.Sleep(std::chrono::seconds(60)));
    woke = true;
  });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  // One second short of the 60, so the sleeper must still be blocked; the short real pause gives a
  // wrongly woken thread time to set the flag.
  clock.Advance(std::chrono::seconds(59));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(woke.load());
  clock.Advance(std::chrono::seconds(1));
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clock.Now().Sub(start), std::chrono::seconds(60));
}

TEST(FakeClockTest, SleepStopsOnCancel) {
  FakeClock clock;
  Context ctx;
  std::jthread sleeper([&] { EXPECT_FALSE(clock.Sleep(std::chrono::hours(1), &ctx)); });
  while (clock.Sleepers() == 0) std::this_thread::yield();
  ctx.Cancel();
}

TEST(SystemClockTest, SleepIsCancellable) {
  Context ctx;
  // Cancelled beforehand, so the hour on the real clock is never waited out.
  ctx.Cancel();
  EXPECT_FALSE(Clock::System().Sleep(std::chrono::hours(1), &ctx));
  EXPECT_GT(Clock::System().Now().Unix(), 1'600'000'000);
}

}  // namespace
}  // namespace tavro::base
