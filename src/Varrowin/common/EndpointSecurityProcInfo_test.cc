/*
 * Checks the process table through its public calls: how flags and identifiers pass through fork,
 * exec and exit, and how the size bound purges. Most checks read the metadata the calls fill in,
 * so they cover what an event would carry.
 */
#include "src/Varrowin/common/EndpointSecurityProcInfo.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ProcInfoTest, ForkCopiesFlagsAndExecReplacesThem) {
  EndpointSecurityProcInfo p;
  p.ToggleExcept(true);
  p.SetExceptFlags(10, 0x8, 0xF);
  ProcInfoMetadata md;
  p.OnFork(11, 10, &md);
  EXPECT_EQ(md.except_flags, 0x8u);
  p.OnExec(11, 10, 0x4, &md);
  EXPECT_EQ(md.except_flags, 0x4u);
  p.ToggleExcept(false);
  p.GetInfo(11, &md);
  EXPECT_EQ(md.except_flags, 0u);  // hidden, still stored
  p.ToggleExcept(true);
  p.GetInfo(11, &md);
  EXPECT_EQ(md.except_flags, 0x4u);
  p.OnExit(11, &md);
  ProcInfoMetadata untouched{7, 7, 7};
  p.GetInfo(11, &untouched);
  EXPECT_EQ(untouched.except_flags, 7u);
  EXPECT_EQ(md.exec_id, 0u);  // identifiers stay 0 without interest
}

TEST(ProcInfoTest, ExecIdentifiersWhenAsked) {
  EndpointSecurityProcInfo p;
  p.SetExecIdentifierInterest(true);
  ProcInfoMetadata md;
  // Pid 20 is unknown here, so exec issues one identifier for it and another for pid 1; both must
  // be nonzero.
  p.OnExec(20, 1, 0, &md);
  EXPECT_NE(md.exec_id, 0u);
  EXPECT_NE(md.parent_exec_id, 0u);
  ProcInfoMetadata child;
  p.OnFork(21, 20, &child);
  EXPECT_EQ(child.exec_id, md.exec_id);
  // 30 is new and 20 is already in the table, so only 20 shows that existing identifiers survive.
  int pids[] = {30, 20};
  p.PopulateExecIdentifier(pids, 2);
  ProcInfoMetadata again;
  p.GetInfo(20, &again);
  EXPECT_EQ(again.exec_id, md.exec_id);
}

TEST(ProcInfoTest, BoundPurgesOnlyExitedProcesses) {
  std::set<int> alive;
  for (int i = 0; i < 100; ++i) alive.insert(i);
  EndpointSecurityProcInfo p([&](int pid) { return alive.count(pid) != 0; });
  // The loop includes kBound itself and so makes 65001 entries. The last call still sees 65000
  // before it inserts, so nothing is purged yet.
  for (int pid = 0; pid <= static_cast<int>(EndpointSecurityProcInfo::kBound); ++pid) p.SetExceptFlags(pid, 1, 1);
  EXPECT_EQ(p.Size(), EndpointSecurityProcInfo::kBound + 1);
  p.SetExceptFlags(1'000'000, 1, 1);  // the next bounded call purges
  // The 100 live pids remain, and the new pid is added after the purge, though the probe calls it
  // dead.
  EXPECT_EQ(p.Size(), 101u);
}

}  // namespace
