/*
 * Checks the network answer for disk images, and how long it is kept, against a temporary sysfs
 * tree, a fake mount table and a sped-up kernel clock. The fixture backs loop1 with a file on a
 * network mount and loop2 with a local one; the tests then change the backing file, the mounts and
 * the time.
 */
#include "Kernel/IOKitQXAv/CacheValidations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/disk_image.h"

namespace {

using com_Quovane_iokit_av_helper::ClockValidations;

class DiskImages : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qxav-images-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    Backing("loop1", "/net/share/a.dmg");
    Backing("loop2", "/Users/me/b.dmg");
    kpi::SetSysfsRoot(root_);
    mounts_.Add("/", "/dev/sda1", true);
    mounts_.Add("/net/share", "server:/share", false);
    mounts_.Add("/Users", "/dev/sda2", true);
    kpi::SetMountTable(&mounts_);
    ASSERT_TRUE(v_.Init());
  }
  void TearDown() override {
    // These settings outlive the fixture, and the table pointer refers to its member mounts_, so
    // they are reset here.
    kpi::SetMountTable(nullptr);
    kpi::SetSysfsRoot("/sys");
    kpi::SetClockRate(1);
    std::system(("rm -rf " + root_).c_str());
  }
  void Backing(const std::string& dev, const std::string& file) {
    std::string d = root_ + "/block/" + dev + "/loop";
    ASSERT_EQ(std::system(("mkdir -p " + d + " && echo " + file + " > " + d + "/backing_file").c_str()), 0);
  }
  static kpi::mount Mount(const char* on, const char* from) {
    kpi::mount m;
    // The image's own mount is local, so a network answer can only come from where its backing
    // file lies.
    m.flags = kpi::MNT_LOCAL;
    std::strcpy(m.stat.f_mntonname, on);
    std::strcpy(m.stat.f_mntfromname, from);
    return m;
  }

  std::string root_;
  kpi::FakeMountTable mounts_;
  ClockValidations v_;
};

TEST_F(DiskImages, ImageOnANetworkMountIsNetwork) {
  struct Case {
    const char* from;
    bool network;
  } cases[] = {{"/dev/loop1", true}, {"/dev/loop2", false}, {"/dev/loop9", false}, {"server:/x", false},
               {"/dev/../loop1", false}};
  for (const auto& c : cases) EXPECT_EQ(ClockValidations::IsNetworkMount(c.from), c.network) << c.from;
}

TEST_F(DiskImages, AnswersAreKeptPerFileSystemAndSwept) {
  kpi::mount img = Mount("/Volumes/a", "/dev/loop1");
  // Counters 1 to 3 are not multiples of 2048, so no sweep disturbs these lookups.
  EXPECT_TRUE(v_.IsNetworkMount(&img, 1, 41));
  EXPECT_EQ(v_.EntryCount(), 1);
  // Cached: a changed backing file is not looked at again before 128 seconds.
  Backing("loop1", "/Users/me/a.dmg");
  EXPECT_TRUE(v_.IsNetworkMount(&img, 2, 41));
  kpi::SetClockRate(2000);  // 130 kernel seconds pass in 65 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  // 70 ms at rate 2000 is 140 seconds, past the 128 of a network entry, so the new local backing
  // file is read.
  EXPECT_FALSE(v_.IsNetworkMount(&img, 3, 41));
  // Detached: the next sweep that finds the entry due drops it.
  mounts_.Clear();
  mounts_.Add("/", "/dev/sda1", true);
  std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past 256 seconds
  kpi::mount other = Mount("/Volumes/b", "/dev/loop2");
  v_.IsNetworkMount(&other, 2048, 42);
  // The call added entry 42 and then swept: 41 was due and its path matched only "/", while 42 was
  // too young to be checked.
  EXPECT_EQ(v_.EntryCount(), 1);  // only the fresh entry of the other image
  // No statistics: unknown, not network.
  kpi::mount bare = Mount("/x", "/dev/loop1");
  bare.has_statfs = false;
  EXPECT_FALSE(v_.IsNetworkMount(&bare, 5, 43));
}

}  // namespace
