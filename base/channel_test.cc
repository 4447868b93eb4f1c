/*
 * Covers channels with and without a buffer, then cancellation and Select. A rendezvous Send
 * succeeds only after a receiver has taken the value, so those sends run on threads of their own.
 * The sleeps give a thread time to block before the test acts on it.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::base {
namespace {

TEST(ChannelTest, RendezvousSendWaitsForReceiver) {
  Channel<int> ch;
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load()) << "rendezvous send returned before the value was taken";
  EXPECT_EQ(ch.Receive(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
  // With capacity 0, TrySend compares 0 waiting receivers with 0 queued values and refuses.
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver waits";
}

TEST(ChannelTest, BoundedCloseAndDrain) {
  Channel<int> ch(2);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(ChannelTest, CancellationWakesSenderAndReceiver) {
  Channel<int> ch;
  Context ctx;
  std::jthread receiver([&] { EXPECT_EQ(ch.Receive(&ctx), std::nullopt); });
  Channel<int> other;
  std::jthread sender([&] { EXPECT_FALSE(other.Send(1, &ctx)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ctx.Cancel();
  receiver.join();
  sender.join();
  // A sender that was already waiting has taken its queued value back out before returning false.
  EXPECT_EQ(other.TryReceive(), std::nullopt) << "a cancelled rendezvous send leaves nothing behind";
  Context done;
  done.Cancel();
  EXPECT_FALSE(ch.Send(1, &done));
}

TEST(ChannelTest, SelectOverTwo) {
  Channel<int> a;
  Channel<std::string> b(1);
  std::jthread sender([&] { b.Send("x"); });
  auto got = Select(a, b);
  EXPECT_EQ(got.index, 1);
  EXPECT_EQ(got.b, "x");
  std::jthread rendezvous([&] { EXPECT_TRUE(a.Send(3)); });
  got = Select(a, b);
  EXPECT_EQ(got.index, 0);
  EXPECT_EQ(got.a, 3);
  rendezvous.join();
  a.Close();
  // Being closed and empty counts as ready, so a ends the wait although b is still open.
  got = Select(a, b);
  EXPECT_EQ(got.index, 0);
  EXPECT_FALSE(got.a.has_value()) << "closed and drained";
  Channel<int> c;
  Channel<int> d;
  Context ctx;
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  // Nothing is sent to c or d; the cancel bumps the notifier's generation, Select rechecks the
  // context and leaves index at its initial -1.
  EXPECT_EQ(Select(c, d, &ctx).index, -1);
}

TEST(ChannelTest, ManyProducersNoLoss) {
  Channel<int> ch(4);
  constexpr int kPer = 500;
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kPer; ++i) ch.Send(1);
    });
  }
  int sum = 0;
  // Expects 4 * 500 = 2000 values. A lost one would leave Receive blocked here rather than give a
  // smaller sum.
  for (int i = 0; i < 4 * kPer; ++i) sum += *ch.Receive();
  EXPECT_EQ(sum, 4 * kPer);
}

}  // namespace
}  // namespace tavro::base
