/*
 * Exercises the sleep queue, the scaled clock, the checksum and kernel threads with real threads
 * and short real waits. The clock rate and the thread registry are process-wide, so a test that
 * changes them has to restore or drain them before it ends.
 */
#include "Kernel/kpi/locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/crc32.h"
#include "Kernel/kpi/kthread.h"

namespace kpi {
namespace {

TEST(Sleep, WakeupReachesEverySleeperOnTheChannel) {
  IOLock* lock = IOLockAlloc();
  uint32_t word = 0;
  std::atomic<int> woken{0};
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([&] {
      IOLockLock(lock);
      if (word == 0) {
        // The limit makes a lost wakeup show up as a count below 4 instead of a hang.
        struct timespec ts = {30, 0};
        // PDROP leaves the mutex released on return, so this branch must not unlock it.
        if (msleep(&word, lock, PUSER | PDROP, "test", &ts) == 0) ++woken;
      } else {
        // A thread that starts after word is set never sleeps but still counts, so the total does
        // not depend on timing.
        IOLockUnlock(lock);
        ++woken;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  IOLockLock(lock);
  word = 1;
  wakeup(&word);
  IOLockUnlock(lock);
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken.load(), 4);
  IOLockFree(lock);
}

TEST(Sleep, TimeOutFollowsTheKernelClockRate) {
  SetClockRate(100);
  int chan = 0;
  struct timespec ts = {5, 0};  // 50 ms at rate 100
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(msleep(&chan, nullptr, PUSER, "t", &ts), KERN_EWOULDBLOCK);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(45));
  EXPECT_LT(took, std::chrono::seconds(2));
  struct timeval a, b;
  microuptime(&a);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  microuptime(&b);
  // 20 ms at rate 100 is 2 kernel seconds; the bound of 1 leaves slack.
  EXPECT_GE(b.tv_sec - a.tv_sec, 1);  // 2 kernel seconds passed
  SetClockRate(1);
}

TEST(Sleep, MutexIsRetakenUnlessDropped) {
  IOLock* lock = IOLockAlloc();
  int chan = 0;
  struct timespec ts = {0, 1000000};
  IOLockLock(lock);
  msleep(&chan, lock, PUSER, "t", &ts);
  IOLockUnlock(lock);  // held again after the sleep
  IOLockLock(lock);
  msleep(&chan, lock, PUSER | PDROP, "t", &ts);
  // This would block forever if msleep had re-taken the mutex.
  IOLockLock(lock);  // dropped: free to take
  IOLockUnlock(lock);
  IOLockFree(lock);
}

TEST(Kernel, Crc32AndThreads) {
  EXPECT_EQ(crc32(0, "123456789", 9), 0xCBF43926u);
  EXPECT_EQ(crc32(0, "", 0), 0u);
  std::atomic<int> ran{0};
  thread_t t = nullptr;
  ASSERT_EQ(kernel_thread_start([](void* p, int) { ++*static_cast<std::atomic<int>*>(p); }, &ran, &t), KERN_SUCCESS);
  thread_deallocate(t);
  FailNextKernelThreadStart();
  EXPECT_NE(kernel_thread_start([](void*, int) {}, nullptr, &t), KERN_SUCCESS);
  // The thread writes to ran on this stack, so it must be joined before the value is read and the
  // test returns.
  JoinKernelThreads();
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace kpi
