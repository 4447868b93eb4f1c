/*
 * Checks the registry's return codes, its handling of duplicates and early stop, and that
 * unregistering blocks while a call is running. The blocking test uses two threads, one inside the
 * callback and one removing it, steered by two atomic flags.
 */
#include "include/mac_utils/callback_helper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using Fn = int (*)(int, void*);
// The result reveals which context was kept: 5 gives 6 with the first one and would give 7 with
// the second.
int A(int x, void* ctx) { return x + *static_cast<int*>(ctx); }
int B(int x, void*) { return x * 10; }
std::atomic<bool> g_in_slow{false};
std::atomic<bool> g_release{false};
// Signals that the call has begun, then holds it open until the test sets g_release.
int Slow(int, void*) {
  g_in_slow = true;
  while (!g_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return 0;
}

TEST(CallbackHelperTest, RegisterRules) {
  CallbackHelper<Fn> h;
  int one = 1, two = 2;
  EXPECT_EQ(h.RegisterCallback(&A, &one, nullptr), -1);
  EXPECT_EQ(h.RegisterCallback(&A, &one, ""), -1);
  EXPECT_EQ(h.RegisterCallback(nullptr, &one, "n"), -2);
  EXPECT_EQ(h.RegisterCallback(&A, &one, "n"), 0);
  EXPECT_EQ(h.RegisterCallback(&A, &two, "n"), 0);  // the first context stays
  EXPECT_EQ(h.RegisterCallback(&B, nullptr, "n"), 0);
  std::vector<int> results;
  h.CallAll([&](Fn fn, void* ctx) {
    results.push_back(fn(5, ctx));
    return true;
  });
  ASSERT_EQ(results.size(), 2u);
  // Calls go in address order, which the test cannot predict for A and B, so 6 may be at either
  // position.
  EXPECT_NE(std::find(results.begin(), results.end(), 6), results.end());
  EXPECT_EQ(h.UnregisterCallback(nullptr), -1);
  EXPECT_EQ(h.UnregisterCallback(&A), 0);
  EXPECT_EQ(h.UnregisterCallback(&A), -1);
  results.clear();
  h.CallAll([&](Fn fn, void* ctx) {
    results.push_back(fn(5, ctx));
    return false;  // stop after the first
  });
  EXPECT_EQ(results, (std::vector<int>{50}));
}

TEST(CallbackHelperTest, UnregisterWaitsForRunningCall) {
  CallbackHelper<Fn> h;
  h.RegisterCallback(&Slow, nullptr, "slow");
  std::thread caller([&] {
    h.CallAll([](Fn fn, void* ctx) {
      fn(0, ctx);
      return true;
    });
  });
  while (!g_in_slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<bool> done{false};
  std::thread remover([&] {
    h.UnregisterCallback(&Slow);
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The running call still holds a use count, so the remover keeps polling until Slow returns.
  EXPECT_FALSE(done.load());
  g_release = true;
  remover.join();
  caller.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(h.Size(), 0u);
}

}  // namespace
