/*
 * Drives a real worker thread through delivery, leaving and closing. Values go in through Submit
 * and come out of channels the tests own. A channel must outlive its registration, because the
 * broadcaster keeps only a raw pointer to it.
 */
#include "base/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

namespace tavro::base {
namespace {

TEST(BroadcasterTest, EveryListenerGetsEveryValueInOrder) {
  Broadcaster<int> b;
  // l1 can hold all 50 values and is read afterwards; l2 has no buffer, so each delivery waits for
  // the reader thread.
  Channel<int> l1(100), l2;
  b.Register(&l1);
  b.Register(&l2);
  std::vector<int> got2;
  std::jthread reader([&] {
    for (int i = 0; i < 50; ++i) got2.push_back(*l2.Receive());
  });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.Submit(i));
  reader.join();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(l1.Receive(), i);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(got2[i], i);
  b.Unregister(&l1);
  b.Unregister(&l2);
  EXPECT_EQ(b.Listeners(), 0u);
}

TEST(BroadcasterTest, UnregisterOfAStalledListenerDoesNotDeadlock) {
  Broadcaster<int> b;
  Channel<int> stalled;  // nobody reads it
  Channel<int> live(10);
  b.Register(&stalled);
  b.Register(&live);
  ASSERT_TRUE(b.Submit(1));
  b.Unregister(&stalled);
  EXPECT_EQ(live.Receive(), 1) << "the round goes on to the next listener";
  ASSERT_TRUE(b.Submit(2));
  EXPECT_EQ(live.Receive(), 2);
  b.Unregister(&live);
}

TEST(BroadcasterTest, ListenersJoinAndLeaveDuringDelivery) {
  Broadcaster<int> b;
  Channel<int> steady(1);
  b.Register(&steady);
  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    while (!stop) {
      Channel<int> transient(1);
      b.Register(&transient);
      transient.TryReceive();
      // Returns once the worker has dropped the pointer, so the channel can be destroyed at the
      // end of this pass.
      b.Unregister(&transient);
    }
  });
  std::jthread submitter([&] {
    for (int i = 0; i < 300; ++i) b.Submit(i);
  });
  for (int i = 0; i < 300; ++i) EXPECT_EQ(steady.Receive(), i);
  stop = true;
  churn.join();
  b.Unregister(&steady);
}

TEST(BroadcasterTest, CloseAbandonsDeliveryAndRefusesSubmit) {
  Channel<int> stalled;
  {
    Broadcaster<int> b;
    b.Register(&stalled);
    ASSERT_TRUE(b.Submit(1));
    // Cancels a Send pending on the unread channel; without that, joining the worker would never
    // end.
    b.Close();
    EXPECT_FALSE(b.Submit(2));
  }
  EXPECT_FALSE(stalled.Closed());
}

}  // namespace
}  // namespace tavro::base
