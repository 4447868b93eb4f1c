/*
 * Covers the type table with literal numbers, the statfs version against the running system, and
 * the prefix rule of the fake.
 */
#include "compat/volumes.h"

#include <gtest/gtest.h>

namespace tavro::compat {
namespace {

TEST(IsLocalFsMagic, Table) {
  struct Case {
    const char* name;
    uint64_t magic;
    bool local;
  };
  const Case cases[] = {
      {"ext4", 0xEF53, true},       {"tmpfs", 0x01021994, true}, {"xfs", 0x58465342, true},
      {"btrfs", 0x9123683E, true},  {"overlay", 0x794C7630, true}, {"nfs", 0x6969, false},
      {"smb", 0x517B, false},       {"cifs", 0xFF534D42, false}, {"smb2", 0xFE534D42, false},
      {"fuse", 0x65735546, false},  {"9p", 0x01021997, false},   {"ceph", 0x00C36400, false},
      {"afs", 0x5346414F, false},   {"kafs", 0x6B414653, false}, {"coda", 0x73757245, false},
      {"ncp", 0x564C, false},       {"lustre", 0x0BD00BD0, false},
  };
  // The name is printed on failure because each row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(IsLocalFsMagic(c.magic), c.local) << c.name;
}

TEST(StatfsVolumeInfo, AsksTheFileSystem) {
  StatfsVolumeInfo v;
  // A failed statfs must stay distinct from "not local", hence nullopt and not false.
  EXPECT_EQ(v.IsLocal("/nonexistent/path/x"), std::nullopt);
  // /proc is local on every Linux machine.
  EXPECT_EQ(v.IsLocal("/proc"), true);
}

TEST(FakeVolumeInfo, LongestPrefixWins) {
  FakeVolumeInfo v;
  v.local_by_prefix = {{"/Volumes/", true}, {"/Volumes/share", false}};
  // Both prefixes match here; the one of 14 characters beats the one of 9, whatever the map order.
  EXPECT_EQ(v.IsLocal("/Volumes/share/a"), false);
  EXPECT_EQ(v.IsLocal("/Volumes/disk/a"), true);
  EXPECT_EQ(v.IsLocal("/other"), std::nullopt);
  // The lookup without a match is counted too.
  EXPECT_EQ(v.calls, 3);
}

}  // namespace
}  // namespace tavro::compat
