#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/wait_group.h"

namespace tavro::base {
namespace {

TEST(ThreadPoolTest, RunsEveryTaskAndJoinsOnClose) {
  std::atomic<int> n{0};
  {
    ThreadPool pool(4, 8);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Submit([&] { n++; }));
    pool.Close();
    EXPECT_FALSE(pool.Submit([] {}));
  }
  EXPECT_EQ(n.load(), 100);
}

// TrySubmit never waits: with the one worker held and the queue full, it
// refuses at once, and takes work again once there is room.
TEST(ThreadPoolTest, TrySubmitRefusesWhenFull) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ThreadPool pool(1, 2);
  WaitGroup started;
  started.Add();
  ASSERT_TRUE(pool.Submit([&] {
    started.Done();
    while (!release.load()) std::this_thread::yield();
  }));
  started.Wait();
  ASSERT_TRUE(pool.TrySubmit([&] { ran++; }));
  ASSERT_TRUE(pool.TrySubmit([&] { ran++; }));
  EXPECT_FALSE(pool.TrySubmit([&] { ran++; }));
  release = true;
  pool.Close();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(pool.TrySubmit([] {}));
}

TEST(WaitGroupTest, WaitsForAll) {
  WaitGroup wg;
  std::atomic<int> n{0};
  ThreadPool pool(3);
  for (int i = 0; i < 10; ++i) {
    wg.Add();
    pool.Submit([&] {
      n++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(n.load(), 10);
}

}  // namespace
}  // namespace tavro::base
