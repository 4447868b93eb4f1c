/*
 * Tests the event with real threads: a kept signal, waking one waiter or all of them, and a wait
 * under a lock the caller holds. Time-outs bound the waits in the first two tests.
 */
#include "User/Antivirus/OnAccess/DriverSDK/QXEvent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

namespace qx::hastrel {
namespace {

constexpr timespec kShort = {0, 50 * 1000 * 1000};

// The count rises under the mutex, which the wait releases only as it blocks, so seeing n means
// that n threads are really waiting.
void WaitForWaiters(QXEvent& event, uint32_t n) {
  while (event.waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A signal with nobody waiting is kept for exactly one wait.
TEST(QXEvent, SignalWithoutWaiterServesOneLaterWait) {
  QXEvent event;
  ASSERT_EQ(event.init_error(), 0);
  EXPECT_EQ(event.Signal(true), 0);
  EXPECT_EQ(event.signalled(), 1u);
  EXPECT_EQ(event.WaitWithTimeout(true, kShort), 0);
  EXPECT_EQ(event.signalled(), 0u);
  EXPECT_EQ(event.WaitWithTimeout(true, kShort), ETIMEDOUT);
}

TEST(QXEvent, SignalWakesOneSignalAllWakesEveryWaiter) {
  struct Case {
    bool all;
    int woken_by_one_signal;
  } cases[] = {{false, 1}, {true, 3}};
  for (const auto& c : cases) {
    QXEvent event;
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.emplace_back([&] {
        timespec long_wait = {5, 0};
        if (event.WaitWithTimeout(true, long_wait) == 0) ++woken;
      });
    }
    WaitForWaiters(event, 3);
    EXPECT_EQ(event.SignalBase(c.all, true), 0);
    while (woken.load() < c.woken_by_one_signal) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Gives a waiter woken by mistake time to be counted before the exact comparison.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(woken.load(), c.woken_by_one_signal) << c.all;
    // A signal given to waiters is used up.
    EXPECT_EQ(event.signalled(), 0u);
    // Frees the two waiters left in the single-signal case, so the joins need not sit out five
    // seconds.
    event.SignalAll(true);
    for (auto& t : waiters) t.join();
  }
}

// The caller may hold the mutex across its own predicate and the wait.
TEST(QXEvent, WaitWithHeldLockAndPredicate) {
  QXEvent event;
  bool ready = false;
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    event.Lock();
    ready = true;
    event.Signal(false);
    event.UnLock();
  });
  // Holding the mutex from the test of `ready` to the wait keeps the setter from signalling in
  // between.
  ASSERT_EQ(event.Lock(), 0);
  while (!ready) ASSERT_EQ(event.Wait(false), 0);
  EXPECT_EQ(event.UnLock(), 0);
  setter.join();
}

}  // namespace
}  // namespace qx::hastrel
