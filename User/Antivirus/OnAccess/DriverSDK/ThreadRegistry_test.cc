/*
 * Checks the walk order and removal rules of the registry, then the process-wide state that uses
 * it. The SharedState tests work on the one object that Shared() returns, so a test that changes
 * its settings has to put them back.
 */
#include "User/Antivirus/OnAccess/DriverSDK/ThreadRegistry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

namespace qx::hastrel {
namespace {

// Records the contexts in visiting order, so that one vector comparison checks both content and
// order.
std::vector<QXAsl*> Walk(ThreadRegistry& registry) {
  std::vector<QXAsl*> seen;
  registry.ForEach([&](QXAsl* c) { seen.push_back(c); });
  return seen;
}

TEST(ThreadRegistry, KindOrderThenAddingOrderAndRemoval) {
  QXAsl reader, w1, w2, w3, stranger;
  ThreadRegistry registry;
  EXPECT_TRUE(Walk(registry).empty());
  registry.AddThread(ThreadRegistry::kWorker, &w1);
  registry.AddThread(ThreadRegistry::kWorker, &w2);
  registry.AddThread(ThreadRegistry::kReader, &reader);
  registry.AddThread(ThreadRegistry::kWorker, &w3);
  // The reader was added third but comes first, because the map is sorted by kind and 1 is below
  // 2.
  EXPECT_EQ(Walk(registry), (std::vector<QXAsl*>{&reader, &w1, &w2, &w3}));

  struct Case {
    uint32_t kind;
    QXAsl* context;
    std::vector<QXAsl*> after;
  } cases[] = {
      {ThreadRegistry::kWorker, &stranger, {&reader, &w1, &w2, &w3}},  // never added
      {7, &w1, {&reader, &w1, &w2, &w3}},                              // absent kind
      {ThreadRegistry::kReader, &w1, {&reader, &w1, &w2, &w3}},        // wrong kind
      {ThreadRegistry::kWorker, &w2, {&reader, &w1, &w3}},
      {ThreadRegistry::kReader, &reader, {&w1, &w3}},  // an emptied kind is skipped
      {ThreadRegistry::kWorker, &w2, {&w1, &w3}},
  };
  // The rows act on the same registry one after another, so each expected list builds on the rows
  // before it: w2 goes in the fourth row, and the last row finds it already absent. Reordering the
  // rows changes the results.
  for (const auto& c : cases) {
    registry.RemoveThread(c.kind, c.context);
    EXPECT_EQ(Walk(registry), c.after);
  }
}

// Only the first equal entry goes.
TEST(ThreadRegistry, DuplicateRemovedOnce) {
  QXAsl a;
  ThreadRegistry registry;
  registry.AddThread(ThreadRegistry::kWorker, &a);
  registry.AddThread(ThreadRegistry::kWorker, &a);
  registry.RemoveThread(ThreadRegistry::kWorker, &a);
  EXPECT_EQ(registry.size(), 1u);
}

TEST(SharedState, ConcurrentFirstUseGivesOneState) {
  std::vector<SharedState*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of a vector that no longer grows, so no lock is
  // needed.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &Shared(); });
  for (auto& t : threads) t.join();
  for (SharedState* s : seen) EXPECT_EQ(s, seen[0]);
  // The shared context starts open and silent; the trace has no descriptor.
  EXPECT_TRUE(seen[0]->log.is_open());
  EXPECT_EQ(seen[0]->log.flags(), QXAsl::kSilent);
  // Nothing is pending, so the call leaves the active descriptor at its initial -1.
  EXPECT_EQ(GetTraceForWrite(true), -1);
}

// A thread's context starts with the shared context's settings and is
// reachable through the registry until the thread lets it go.
TEST(SharedState, AttachedContextCopiesSharedSettings) {
  SharedState& s = Shared();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Replaces the silent flag before the thread starts, since AttachThreadLog copies the flags and
  // descriptor at the moment it runs.
  s.log.SetFlags(QXAsl::kDescriptorMode);
  s.log.SetLogFd(fds[1]);
  QXAsl mine;
  std::thread t([&] {
    AttachThreadLog(ThreadRegistry::kWorker, &mine, "Hastrel_Scanner");
    EXPECT_EQ(ThreadLogContext(), &mine);
    Log(kError, "from the worker");
    DetachThreadLog(ThreadRegistry::kWorker, &mine);
    EXPECT_EQ(ThreadLogContext(), nullptr);
  });
  t.join();
  // The detach on the thread took the context out again; after the join nothing else changes the
  // registry.
  EXPECT_EQ(s.registry.size(), 0u);
  EXPECT_FALSE(mine.is_open());
  // The descriptor is withdrawn from the shared context before it is closed, so that later log
  // lines cannot go to a reused number.
  s.log.SetLogFd(-1);
  s.log.SetFlags(QXAsl::kSilent);
  // With no write end left open, the read below returns 0 when nothing was logged, and the test
  // fails instead of hanging.
  close(fds[1]);
  // Zero-filled and read one byte short, so the text is always terminated.
  char buf[128] = {};
  ASSERT_GT(read(fds[0], buf, sizeof(buf) - 1), 0);
  close(fds[0]);
  EXPECT_STREQ(buf, "<Error> from the worker\n");
}

}  // namespace
}  // namespace qx::hastrel
