/*
 * Checks the mount-table and UUID parsers on literal text, the injectable kernel release, and the
 * default volume source on the running machine. The parser cases need no real mounts, since the
 * device lookup is passed in as a function. The release case changes shared state through
 * SetOsRelease and puts 20.6.0 back before it goes on. The last case depends on the real root
 * mount.
 */
#include "src/Varrowin/platform/system.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(MountInfoTest, ParsesLinesAndSkipsBadOnes) {
  std::string text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 0:5 / /mnt/with\\040blank rw - tmpfs none rw\n"
      "garbage line\n"
      "24 22 0:6 / /gone rw - tmpfs none rw\n"
      "25 22 0:7 / relative rw - tmpfs none rw\n"
      "26 22 0:8 / /nodash rw tmpfs none rw\n";
  // The path length serves as the device number, so "/" yields 1 in f_fsid0. Nullopt for "/gone"
  // drops a line that is otherwise well formed.
  auto mounts = tavro::es::ParseMountInfo(text, [](const std::string& p) -> std::optional<uint32_t> {
    if (p == "/gone") return std::nullopt;
    return static_cast<uint32_t>(p.size());
  });
  ASSERT_EQ(mounts.size(), 2u);
  EXPECT_STREQ(mounts[0].f_mntonname, "/");
  EXPECT_STREQ(mounts[0].f_fstypename, "ext4");
  EXPECT_STREQ(mounts[0].f_mntfromname, "/dev/sda1");
  EXPECT_EQ(mounts[0].f_fsid0, 1u);
  EXPECT_STREQ(mounts[1].f_mntonname, "/mnt/with blank");
}

TEST(MountInfoTest, UuidNames) {
  auto u = tavro::es::ParseUuidName("0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->byte[0], 0x0a);
  EXPECT_EQ(u->byte[15], 0xf9);
  auto short_id = tavro::es::ParseUuidName("ABCD-1234");
  ASSERT_TRUE(short_id);
  EXPECT_EQ(short_id->byte[0], 0xAB);
  EXPECT_EQ(short_id->byte[3], 0x34);
  EXPECT_EQ(short_id->byte[4], 0);
  EXPECT_FALSE(tavro::es::ParseUuidName("zz"));
  EXPECT_FALSE(tavro::es::ParseUuidName(""));
  // 33 digits are one more than 16 bytes can hold, so the name is refused, not cut.
  EXPECT_FALSE(tavro::es::ParseUuidName(std::string(33, 'a')));
}

TEST(OsReleaseTest, InjectableSource) {
  char buf[256];
  size_t len = sizeof(buf);
  ASSERT_EQ(sysctlbyname("kern.osrelease", buf, &len, nullptr, 0), 0);
  EXPECT_STREQ(buf, "20.6.0");
  tavro::es::SetOsRelease(std::nullopt);
  len = sizeof(buf);
  EXPECT_EQ(sysctlbyname("kern.osrelease", buf, &len, nullptr, 0), -1);
  tavro::es::SetOsRelease(std::string("20.6.0"));
  // "20.6.0" needs 7 bytes with its terminator, so a 2-byte buffer makes the call fail. len is
  // both capacity and result, hence set again before each call.
  len = 2;
  EXPECT_EQ(sysctlbyname("kern.osrelease", buf, &len, nullptr, 0), -1);
  len = sizeof(buf);
  EXPECT_EQ(sysctlbyname("kern.other", buf, &len, nullptr, 0), -1);
}

TEST(VolumeSourceTest, LinuxDefaultListsTheRoot) {
  std::vector<statfs_t> mounts;
  ASSERT_GT(getmntinfo_list(&mounts), 0);
  bool root = false;
  for (auto& m : mounts) root = root || strcmp(m.f_mntonname, "/") == 0;
  EXPECT_TRUE(root);
  statfs_t s{};
  EXPECT_EQ(statfs_path("/", &s), 0);
  EXPECT_EQ(statfs_path("/no/such/path/at/all", &s), -1);
}

}  // namespace
