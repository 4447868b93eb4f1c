/*
 * Exercises the pool with real threads and checks queue order, refusal of a bad index, discarding
 * at destruction and the stack size rule. Tasks report through atomics or a locked vector, and the
 * tests wait on a started flag where a worker has to be occupied before more is queued.
 */
#include "src/Varrowin/Varrowin/Poolthread.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

TEST(PoolthreadTest, IndexesAndFrontOfOwnQueue) {
  Poolthread pool(3, true);
  EXPECT_EQ(pool.Count(), 3u);
  std::atomic<bool> ran{false};
  EXPECT_FALSE(pool._Add_Impl(3, false, [&] { ran = true; }));
  EXPECT_TRUE(pool._Add_Impl(2, false, [] {}));

  // Hold worker 1, queue two tasks behind it, then one in front.
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::mutex mu;
  std::vector<int> order;
  pool._Add_Impl(1, false, [&] {
    started = true;
    while (!release) std::this_thread::sleep_for(milliseconds(1));
  });
  while (!started) std::this_thread::sleep_for(milliseconds(1));
  pool._Add_Impl(1, false, [&] { std::lock_guard<std::mutex> l(mu); order.push_back(1); });
  pool._Add_Impl(1, false, [&] { std::lock_guard<std::mutex> l(mu); order.push_back(2); });
  pool._Add_Impl(1, true, [&] { std::lock_guard<std::mutex> l(mu); order.push_back(0); });
  release = true;
  // The tasks refer to locals declared after the pool, which die before it does, so they must be
  // finished here.
  pool.Drain();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(ran);
}

TEST(PoolthreadTest, DestructionDiscardsQueuedTasks) {
  std::atomic<int> ran{0};
  std::atomic<bool> started{false};
  {
    Poolthread pool(1, false);
    pool._Add_Impl(-1, false, [&] {
      started = true;
      // Keeps the only worker occupied while ten more tasks are queued and the destructor sets the
      // stop flag.
      std::this_thread::sleep_for(milliseconds(50));
      ran++;
    });
    while (!started) std::this_thread::sleep_for(milliseconds(1));
    for (int i = 0; i < 10; ++i) pool._Add_Impl(-1, false, [&] { ran++; });
  }
  EXPECT_EQ(ran.load(), 1);  // the running task finished, the queued ones never ran
}

TEST(PoolthreadTest, SharedQueueServesEveryTask) {
  std::atomic<int> ran{0};
  Poolthread pool(4, true);
  for (int i = 0; i < 1000; ++i) pool._Add_Impl(-1, false, [&] { ran++; });
  pool.Drain();
  EXPECT_EQ(ran.load(), 1000);
}

TEST(QxThreadTest, SizedStackFollowsTheSoftLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
  struct Case {
    rlim_t soft;
    size_t at_least;
  };
  // With a soft limit of 4096 the 8192 floor applies; with 64 MiB the limit itself is the lower
  // bound.
  const Case cases[] = {{RLIM_INFINITY, 8192}, {64 * 1024 * 1024, 64 * 1024 * 1024}, {4096, 8192}};
  for (const auto& c : cases) {
    rlimit rl = saved;
    rl.rlim_cur = c.soft;
    // A soft limit above the hard one would be refused by setrlimit, so such a case is skipped.
    if (rl.rlim_max != RLIM_INFINITY && c.soft > rl.rlim_max) continue;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &rl), 0);
    size_t size = 0;
    EXPECT_NO_THROW(size = qx::thread::SizedStack()) << c.soft;
    EXPECT_GE(size, c.at_least);
    // An unlimited limit gives a usable pool, not an error.
    EXPECT_NO_THROW({ Poolthread pool(2, true); });
  }
  ASSERT_EQ(setrlimit(RLIMIT_STACK, &saved), 0);
}

}  // namespace
