/*
 * Checks the reference counts through writes, maps, closes, forks, execs and exits, using one file
 * key and made-up pids.
 */
#include "src/Varrowin/Varrowin/EndpointSecurityFileInfo.h"

#include <gtest/gtest.h>

namespace {

const FileUnique kF{1, 2, 3};

TEST(FileInfoTest, WriteCloseLeavesFileUntracked) {
  EndpointSecurityFileInfo f;
  f.OnWrite(10, kF);
  EXPECT_TRUE(f.IsWriteMapped(kF));
  // Starts at the opposite of the expected result, so an OnClose that never set it would fail the
  // test.
  bool still = true;
  f.OnClose(10, kF, &still);
  EXPECT_FALSE(still);
  EXPECT_FALSE(f.IsWriteMapped(kF));
}

TEST(FileInfoTest, MappingsKeepTheFileTracked) {
  EndpointSecurityFileInfo f;
  f.OnMmap(10, kF);
  f.OnMmap(10, kF);
  EXPECT_EQ(f.Counts(kF), std::make_pair(0, 2));
  f.OnWrite(10, kF);  // already known to the process: no count changes
  EXPECT_EQ(f.Counts(kF), std::make_pair(0, 2));
  bool still = false;
  f.OnClose(10, kF, &still);
  EXPECT_TRUE(still);
  f.OnExit(10);
  EXPECT_TRUE(f.IsWriteMapped(kF));  // two maps, one released
}

TEST(FileInfoTest, ForkDuplicatesAndExecReleases) {
  EndpointSecurityFileInfo f;
  f.OnWrite(10, kF);
  f.OnFork(11, 10);
  // One write reference from the parent and one from its child.
  EXPECT_EQ(f.Counts(kF), std::make_pair(2, 0));
  f.OnExec(11);
  EXPECT_EQ(f.Counts(kF), std::make_pair(1, 0));
  f.OnFork(13, 12);  // a parent without files gives nothing
  f.OnExit(10);
  EXPECT_FALSE(f.IsWriteMapped(kF));
  bool untouched = true;
  // Pid 99 was never seen, so OnClose returns early and the flag keeps its initial value.
  f.OnClose(99, kF, &untouched);
  EXPECT_TRUE(untouched);
}

}  // namespace
