/*
 * Checks the queue first from one thread, where order, refusal after close and draining can be
 * followed call by call, then with threads blocked in Push and Pop. The short sleeps only make it
 * likely that those threads have reached their wait. The checks hold either way, so a slow start
 * cannot fail a test.
 */
#include "base/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tavro::base {
namespace {

using namespace std::chrono_literals;

TEST(BoundedQueueTest, OrderCapacityAndClose) {
  BoundedQueue<int> q(2);
  EXPECT_EQ(q.Capacity(), 2u);
  EXPECT_TRUE(q.Push(1));
  EXPECT_TRUE(q.Push(2));
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.TryPop(), 1);
  // Fits without blocking only because TryPop freed a slot; otherwise this lone thread would wait
  // forever.
  EXPECT_TRUE(q.Push(3));
  q.Close();
  EXPECT_FALSE(q.Push(4));  // refused once closed
  EXPECT_TRUE(q.Closed());
  EXPECT_FALSE(q.Drained());
  EXPECT_EQ(q.Pop(), 2);  // queued values survive the close
  EXPECT_EQ(q.Pop(), 3);
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.TryPop(), std::nullopt);
  EXPECT_TRUE(q.Drained());
  BoundedQueue<int> zero(0);
  EXPECT_EQ(zero.Capacity(), 1u);
}

TEST(BoundedQueueTest, FullQueueHoldsPusherUntilAPop) {
  BoundedQueue<int> q(1);
  ASSERT_TRUE(q.Push(1));
  std::atomic<bool> pushed{false};
  std::thread t([&] {
    EXPECT_TRUE(q.Push(2));
    pushed = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(pushed.load());
  EXPECT_EQ(q.Pop(), 1);
  t.join();
  EXPECT_TRUE(pushed.load());
  EXPECT_EQ(q.Pop(), 2);
}

TEST(BoundedQueueTest, CloseWakesBlockedPushersAndPoppers) {
  BoundedQueue<int> full(1);
  ASSERT_TRUE(full.Push(1));
  BoundedQueue<int> empty(1);
  std::thread pusher([&] { EXPECT_FALSE(full.Push(2)); });
  std::vector<std::thread> poppers;
  for (int i = 0; i < 3; ++i) poppers.emplace_back([&] { EXPECT_EQ(empty.Pop(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  pusher.join();
  for (auto& t : poppers) t.join();
}

TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  BoundedQueue<int> q(4);
  constexpr int kProducers = 4, kConsumers = 4, kEach = 5000;
  std::atomic<long> sum{0};
  std::atomic<int> taken{0};
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = q.Pop()) {
        sum += *v;
        ++taken;
      }
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 1; i <= kEach; ++i) EXPECT_TRUE(q.Push(i));
    });
  }
  // Producers must finish before Close, since a later Push would be refused. Consumers then drain
  // the rest and leave their loop on nullopt.
  for (auto& t : producers) t.join();
  q.Close();
  for (auto& t : consumers) t.join();
  EXPECT_EQ(taken.load(), kProducers * kEach);
  // One producer adds 5000 * 5001 / 2 = 12,502,500, so four add 50,010,000. The sum also catches a
  // value delivered twice in place of another.
  EXPECT_EQ(sum.load(), static_cast<long>(kProducers) * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace tavro::base
