/*
 * Exercises how cancellation travels from parent to child but not back, how callbacks are run,
 * removed or registered late, and how waiters and scoped hooks behave when another thread cancels.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace tavro::base {
namespace {

TEST(ContextTest, ParentCancelsChildrenAndCallbacksRunOnce) {
  Context parent;
  Context child = Context::WithCancel(parent);
  int calls = 0;
  child.OnCancel([&] { ++calls; });
  // Adds 100 if it ever runs, so a final count of exactly 1 proves both the removal and that the
  // second parent.Cancel() runs nothing again.
  uint64_t removed = child.OnCancel([&] { calls += 100; });
  child.RemoveOnCancel(removed);
  EXPECT_FALSE(child.Cancelled());
  parent.Cancel();
  parent.Cancel();
  EXPECT_TRUE(child.Cancelled());
  EXPECT_TRUE(child.Err().Is(ErrCancelled()));
  EXPECT_EQ(calls, 1);
  int late = 0;
  child.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled context runs at once";
}

TEST(ContextTest, ChildCancelDoesNotReachParent) {
  Context parent;
  {
    Context child = Context::WithCancel(parent);
    child.Cancel();
  }
  EXPECT_FALSE(parent.Cancelled());
  EXPECT_FALSE(parent.WaitFor(std::chrono::milliseconds(1)));
}

TEST(ContextTest, WaitWakesOnCancel) {
  Context ctx;
  std::jthread t([&] { ctx.Wait(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ctx.Cancel();
}

TEST(ContextTest, HookRemovedWhileCancelRunsIsSafe) {
  // Thread timing decides whether the hook is removed before, during or after its callback, hence
  // the many rounds.
  for (int i = 0; i < 200; ++i) {
    Context ctx;
    auto flag = std::make_unique<std::atomic<int>>(0);
    std::jthread canceller([&] { ctx.Cancel(); });
    {
      CancelHook hook(&ctx, [p = flag.get()] { p->fetch_add(1); });
    }
    canceller.join();
    flag.reset();
  }
}

}  // namespace
}  // namespace tavro::base
