/*
 * Runs the mount table parser over literal texts, so the results do not depend on how the test
 * machine mounts /proc. The cases cover named and numeric hidepid values, several proc mounts, and
 * input with no usable line.
 */
#include "tavro/agent/proc_exposure.h"

#include <gtest/gtest.h>

namespace tavro::agent {
namespace {

TEST(ProcExposure, HidepidOptions) {
  const struct {
    const char* mounts;
    bool shown;
  } cases[] = {
      {"proc /proc proc rw,nosuid,nodev,noexec,relatime 0 0\n", true},
      {"proc /proc proc rw,relatime,hidepid=invisible 0 0\n", false},
      {"proc /proc proc rw,relatime,hidepid=2 0 0\n", false},
      {"proc /proc proc rw,relatime,hidepid=noaccess,gid=10 0 0\n", false},
      {"proc /proc proc rw,relatime,hidepid=ptraceable 0 0\n", false},
      {"proc /proc proc rw,relatime,hidepid=off 0 0\n", true},
      {"proc /proc proc rw,hidepid=0 0 0\n", true},
      // Another proc mount elsewhere says nothing about /proc.
      {"proc /mnt/proc proc rw 0 0\nproc /proc proc rw,hidepid=2 0 0\n", false},
      // The last mount at /proc is the one in force.
      {"proc /proc proc rw,hidepid=2 0 0\nproc /proc proc rw 0 0\n", true},
      {"sysfs /sys sysfs rw 0 0\n", false},
      {"", false},
      {"garbage", false},
  };
  // The mount text is printed on a mismatch, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(ProcShowsOtherUsersCommandLines(c.mounts), c.shown) << c.mounts;
}

}  // namespace
}  // namespace tavro::agent
