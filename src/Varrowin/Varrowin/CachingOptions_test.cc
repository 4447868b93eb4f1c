/*
 * Exercises both kinds of verdict and exception cache, reading the resulting mutes back from the
 * simulator rather than from the caches. The fixture gives each exception test a client of its own
 * and remembers its position in the simulator's per-client lists.
 */
#include "src/Varrowin/Varrowin/CachingOptions.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "src/Varrowin/platform/es_simulator.h"

namespace {

using tavro::es::EsSimulator;

// The pid is word 5 of an audit token, the one audit_token_to_pid reads.
audit_token_t Token(int pid) {
  audit_token_t t{};
  t.val[5] = static_cast<uint32_t>(pid);
  return t;
}

class ExceptionCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(es_new_client(&client_, [](es_client_t*, const es_message_t*) {}), ES_NEW_CLIENT_RESULT_SUCCESS);
    // The client just created is the last in the simulator's list.
    index_ = EsSimulator::Get().ClientCount() - 1;
  }
  void TearDown() override { es_delete_client(client_); }
  std::vector<pid_t> Muted() { return EsSimulator::Get().MutedPids().at(index_); }
  std::set<std::string> Paths() { return EsSimulator::Get().MutedPaths().at(index_); }
  es_client_t* client_ = nullptr;
  size_t index_ = 0;
};

TEST(VerdictCacheKindsTest, CustomAndApple) {
  CustomVerdictCache custom;
  FileUnique k{1, 1, 1};
  EXPECT_FALSE(custom.OnUpdate(k, false));
  EXPECT_FALSE(custom.OnUpdate(k, true));
  uint32_t bits = 0;
  EXPECT_TRUE(custom.Get(k, &bits));
  // The later approval has replaced the denial, hence 1 and not 2.
  EXPECT_EQ(bits, 1u);
  custom.Invalidate(k);
  EXPECT_FALSE(custom.Get(k, &bits));
  AppleVerdictCache apple;
  EXPECT_TRUE(apple.OnUpdate(k, true));
  // The Apple kind accepted the verdict but stores nothing, so the lookup still misses.
  EXPECT_FALSE(apple.Get(k, &bits));
}

TEST_F(ExceptionCacheTest, AppleToggleSavesAndRestoresMutes) {
  AppleExceptionCache c;
  EXPECT_FALSE(c.Toggle(nullptr, true));
  EXPECT_TRUE(c.Toggle(client_, true));
  EXPECT_FALSE(c.Toggle(client_, true));  // already on: nothing muted again
  c.Add(client_, Token(0));
  c.Add(client_, Token(getpid()));
  c.Add(client_, Token(500));
  c.OnUpdate(client_, {"/bin/a", "/bin/b"});
  EXPECT_EQ(Paths(), (std::set<std::string>{"/bin/a", "/bin/b"}));
  EXPECT_TRUE(c.Toggle(client_, false));
  auto muted = Muted();
  std::sort(muted.begin(), muted.end());
  // Switching off lifts the mute of 500 but leaves pid 0 and the test's own process muted.
  EXPECT_EQ(muted, (std::vector<pid_t>{0, getpid()}));
  EXPECT_TRUE(Paths().empty());
  EXPECT_TRUE(c.Toggle(client_, true));
  // The saved list holds all three pids. Two of them were still muted, and muting them again adds
  // no second entry.
  EXPECT_EQ(Muted().size(), 3u);
  EXPECT_EQ(Paths(), (std::set<std::string>{"/bin/a", "/bin/b"}));
}

TEST_F(ExceptionCacheTest, ApplePathUpdatesAndInvalidate) {
  AppleExceptionCache c;
  c.Toggle(client_, true);
  c.OnUpdate(client_, {"/bin/a"});
  c.OnUpdate(client_, {"/bin/a", "/bin/b"});
  // The second set contains the first, so /bin/b is added without unmuting /bin/a.
  EXPECT_EQ(Paths(), (std::set<std::string>{"/bin/a", "/bin/b"}));
  c.OnUpdate(client_, {"/bin/c"});  // lacks a muted path: everything is unmuted first
  EXPECT_EQ(Paths(), (std::set<std::string>{"/bin/c"}));
  c.ClearAllPaths(client_);
  EXPECT_TRUE(Paths().empty());
  c.Add(client_, Token(700));
  // Taken after 700 was muted, because a snapshot would not show a later mute.
  auto state = c.GetExceptionCacheState(client_);
  ASSERT_TRUE(state);
  EXPECT_TRUE(c.IsCached(state.get(), 700));
  EXPECT_FALSE(c.IsCached(state.get(), 701));
  c.Invalidate(client_, state.get(), 700);
  EXPECT_TRUE(Muted().empty());
}

TEST_F(ExceptionCacheTest, CustomMutesOnlyItselfAndPidZero) {
  CustomExceptionCache c;
  c.Add(client_, Token(500));
  // An ordinary pid is ignored by the custom kind, which leaves the list empty.
  EXPECT_TRUE(Muted().empty());
  c.Add(client_, Token(getpid()));
  EXPECT_EQ(Muted(), (std::vector<pid_t>{getpid()}));
  EXPECT_TRUE(c.Toggle(client_, false));
  EXPECT_FALSE(c.GetExceptionCacheState(client_));
}

}  // namespace
