/*
 * Checks the path and process look-ups against the running test process, whose pid, parent and
 * user ids the system calls give independently. Where possible a case reaches the same fact by two
 * routes, such as the folder plus the file name against the resolved path. Several cases expect
 * the binary to be called qx_common_test, so renaming it means changing them too.
 */
#include "User/_common/Projects/CommonBase/self_process.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace qx::common {
namespace {

TEST(SelfProcess, OwnPath) {
  char buf[PATH_MAX];
  size_t size = sizeof(buf);
  ASSERT_EQ(GetPathToSelf(buf, &size), 0);
  std::string path = buf;
  EXPECT_EQ(size, path.size() + 1);
  EXPECT_NE(path.find("qx_common_test"), std::string::npos);
  EXPECT_EQ(GetPathToSelf(buf, nullptr), EINVAL);

  char tiny[4];
  // size is both input and output, so it has to be set again before each call; otherwise the call
  // would believe the size left by the previous one.
  size = sizeof(tiny);
  EXPECT_EQ(GetPathToSelf(tiny, &size), ENAMETOOLONG);
  // One for the terminating zero and one more that a failed copy adds: a path of 20 characters
  // reports 22.
  EXPECT_EQ(size, path.size() + 2);
  size = sizeof(tiny);
  EXPECT_EQ(GetPathToSelfAndResolve(tiny, &size), -1);

  size = sizeof(buf);
  ASSERT_EQ(GetPathToSelfAndResolve(buf, &size), 0);
  char real[PATH_MAX];
  ASSERT_NE(realpath(path.c_str(), real), nullptr);
  EXPECT_STREQ(buf, real);
  std::string folder;
  ASSERT_EQ(GetPathToCurrentFolder(&folder), 0);
  EXPECT_EQ(folder + path.substr(path.rfind('/')), std::string(real));
}

TEST(SelfProcess, ProcessTable) {
  // Tests beside this one start and end processes: compare snapshots taken
  // while the table held still (the same count before and after).
  std::vector<pid_t> all, mine, after;
  // If the table never holds still in 20 rounds, the checks below run on the last snapshots taken.
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(GetPIDs(&all), 0);
    ASSERT_EQ(GetPIDsFor(getuid(), &mine), 0);
    ASSERT_EQ(GetPIDs(&after), 0);
    if (after.size() == all.size()) break;
  }
  EXPECT_NE(std::find(all.begin(), all.end(), getpid()), all.end());
  EXPECT_NE(std::find(mine.begin(), mine.end(), getpid()), mine.end());
  EXPECT_LE(mine.size(), all.size());
  std::vector<pid_t> nobody;
  // An id that no process is expected to run under: an empty match is a success, not an error.
  ASSERT_EQ(GetPIDsFor(4000000000u, &nobody), 0);
  EXPECT_TRUE(nobody.empty());
}

TEST(SelfProcess, Ancestors) {
  // The odd start value shows that the count is written even for pid 0.
  uint32_t count = 99;
  EXPECT_EQ(GetAncestorsNo(0, 0, &count), 0);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(GetAncestorsNo(0, getpid(), &count), 0);
  EXPECT_GE(count, 2u);  // this process and at least the first one
  uint32_t parent_count = 0;
  ASSERT_EQ(GetAncestorsNo(0, getppid(), &parent_count), 0);
  // The parent's chain is this process's chain without its first member.
  EXPECT_EQ(parent_count + 1, count);
  ASSERT_EQ(GetAncestorsNo(kAncestorsSameName, getpid(), &count), 0);
  EXPECT_GE(count, 1u);
  // parent_count + 1 is the full chain, so this needs at least one ancestor whose short name
  // differs from the test's.
  EXPECT_LT(count, parent_count + 1);
  EXPECT_EQ(GetAncestorsNo(0, 2147483647, &count), ESRCH);
}

// Name, user ids and executable of a process, each from its /proc entry;
// a pid that no process has is refused by every look-up.
TEST(SelfProcess, ProcessRecords) {
  char name[17];
  ASSERT_EQ(ProcessNameFromPID(getpid(), name), 0);
  // The name has 14 characters and therefore fits the short name uncut.
  EXPECT_STREQ(name, "qx_common_test");
  uid_t effective = 77, real = 77;
  ASSERT_EQ(GetUids(getpid(), &effective, &real), 0);
  EXPECT_EQ(effective, geteuid());
  EXPECT_EQ(real, getuid());

  char self[PATH_MAX], exe[PATH_MAX];
  size_t size = sizeof(self);
  ASSERT_EQ(GetPathToSelf(self, &size), 0);
  int argc = 0;
  ASSERT_EQ(GetCmdLineBase(getpid(), exe, sizeof(exe), &argc), 0);
  // Both calls read the exe link without resolving it, one through "self" and one through the pid,
  // so the texts must be equal.
  EXPECT_STREQ(exe, self);
  EXPECT_GE(argc, 1);
  char tiny[4];
  EXPECT_EQ(GetCmdLine(getpid(), tiny, sizeof(tiny)), ENAMETOOLONG);

  const pid_t none = 0x7FFFFFF0;
  EXPECT_EQ(ProcessNameFromPID(none, name), EINVAL);
  EXPECT_EQ(GetUids(none, &effective, &real), EINVAL);
  EXPECT_EQ(GetCmdLine(none, exe, sizeof(exe)), EINVAL);

  pid_t found = 0;
  ASSERT_EQ(PidFromProcessName("qx_common_test", &found), 0);
  // Another run of the same binary may hold a lower pid, so the result is checked by its name and
  // not against getpid().
  ASSERT_EQ(ProcessNameFromPID(found, name), 0);
  EXPECT_STREQ(name, "qx_common_test");
  EXPECT_EQ(PidFromProcessName("no such process", &found), ESRCH);
}

TEST(SelfProcess, PathToSelfWithComponent) {
  std::string folder;
  ASSERT_EQ(GetPathToCurrentFolder(&folder), 0);
  std::string path;
  ASSERT_EQ(GetPathToSelfDyn(&path), 0);
  EXPECT_EQ(path, folder + "/qx_common_test");
  ASSERT_EQ(GetPathToSelfDyn_AddComponent("Hastrel.plist", &path), 0);
  EXPECT_EQ(path, folder + "/Hastrel.plist");
  ASSERT_EQ(GetPathToSelfDyn_Base("Resources", &path, false), 0);
  EXPECT_EQ(path, folder + "/Resources/");
}

TEST(SelfProcess, WaitForThread) {
  // Static for two reasons: the lambda must capture nothing to convert to a thread function, and
  // the detached thread below may still read the flag after the test has returned.
  static std::atomic<bool> release{false};
  auto body = [](void*) -> void* {
    while (!release.load()) usleep(1000);
    return nullptr;
  };
  pthread_t t;
  release.store(true);
  ASSERT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
  // A time of 0 takes the blocking join, the next call the polling one; release is already true,
  // so both threads end by themselves.
  EXPECT_EQ(WaitForThread(t, 0, false), 0);
  ASSERT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
  EXPECT_EQ(WaitForThread(t, 500, false), 0);
  // A thread still running after the wait is left to itself.
  release.store(false);
  ASSERT_EQ(pthread_create(&t, nullptr, body, nullptr), 0);
  EXPECT_EQ(WaitForThread(t, 100, false), -1);
  // Lets the detached thread leave its loop; it can no longer be joined.
  release.store(true);
}

}  // namespace
}  // namespace qx::common
