#include "base/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>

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
