/*
 * Tests the skip paths, the sorted pid array, the process exclusions and the process name
 * comparison against a fake process table. The fixture installs that table before each test, so a
 * process "exits" when a test removes its row. Its exclusions share the lock owned by its
 * Settings, which is why Settings is initialised first.
 */
#include "Kernel/IOKitQXAv/Settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitHelpers.h"
#include "Kernel/kpi/proc.h"

namespace {

using namespace com_Quovane_settings;

class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kpi::SetProcessTable(&procs_);
    procs_.Add({10, 1, 0, "rootd"});
    procs_.Add({11, 1, 0, "rootd2"});
    procs_.Add({12, 1, 0, "rootd3"});
    // The only row with a nonzero uid, used to show which exclusion kinds demand the superuser.
    procs_.Add({20, 1, 501, "userd"});
    procs_.Add({5, 1, 0, "a"});
    procs_.Add({6, 1, 0, "b"});
    procs_.Add({7, 1, 0, "c"});
    ASSERT_TRUE(settings_.Init());
    ASSERT_TRUE(excl_.Init(&settings_.Lock()));
  }
  // The table is a member of the fixture, so the global pointer to it must be dropped before it is
  // destroyed.
  void TearDown() override { kpi::SetProcessTable(nullptr); }

  kpi::FakeProcessTable procs_;
  Settings settings_;
  PidExclusionsImpl excl_;
};

TEST_F(SettingsTest, SkipPathsArePrefixesAndFillFiveSlots) {
  std::string def = Settings::kDefaultSkipPath;
  ASSERT_TRUE(settings_.AddSkipFileInternal(def.size() + 1, def.c_str()));
  struct Case {
    const char* path;
    bool skip;
  } cases[] = {{"/private/var/log/windowserver.log", true},
               {"/private/var/log/windowserver.log.1", true},
               {"/private/var/log/windowserver.lo", false},
               {"/private/var/log/other.log", false},
               {"", false}};
  for (const auto& c : cases) EXPECT_EQ(settings_.SkipPath(c.path, 0, true), c.skip) << c.path;
  // The default path holds the first slot, so four more fill the table and the next add must fail.
  for (int i = 1; i < Settings::kSlots; ++i) {
    std::string p = "/skip" + std::to_string(i);
    EXPECT_TRUE(settings_.AddSkipFileInternal(p.size() + 1, p.c_str()));
  }
  EXPECT_FALSE(settings_.AddSkipFileInternal(3, "/x"));
  EXPECT_TRUE(settings_.SkipPath("/skip4/file", 0, true));
  // A length past the slot is capped, never read past.
  std::string longp(3000, 'l');
  Settings s2;
  ASSERT_TRUE(s2.Init());
  EXPECT_TRUE(s2.AddSkipFileInternal(longp.size() + 1, longp.c_str()));
  // The length 3001 is cut to 1024, so 1023 bytes are stored and compared, and whatever follows
  // them in the path does not matter.
  EXPECT_TRUE(s2.SkipPath((std::string(1023, 'l') + "tail").c_str(), 0, true));
}

TEST_F(SettingsTest, PidArrayStaysOrdered) {
  PidArray a;
  // Starting at capacity 1 makes the second and third adds grow the array, to 2 and then 4.
  ASSERT_TRUE(a.Init(1));
  EXPECT_EQ(a.add(5), 0);
  EXPECT_EQ(a.add(7), 0);
  EXPECT_EQ(a.add(6), 0);
  // A duplicate reports success but must not raise the count.
  EXPECT_EQ(a.add(6), 0);
  ASSERT_EQ(a.count(), 3u);
  EXPECT_EQ(a.at(0), 5);
  EXPECT_EQ(a.at(1), 6);
  EXPECT_EQ(a.at(2), 7);
  for (int pid : {5, 6, 7}) EXPECT_GE(a.find(pid), 0);
  EXPECT_EQ(a.find(8), -1);
  a.remove(8);
  EXPECT_EQ(a.count(), 3u);
  a.remove(6);
  EXPECT_EQ(a.find(6), -1);
  EXPECT_EQ(a.find(7), 1);
  a.add(99);  // no such process
  EXPECT_EQ(a.shouldClean(), 99);
  a.clean();
  EXPECT_EQ(a.count(), 2u);
  EXPECT_EQ(a.shouldClean(), -1);
  // add does not check that a process exists, so all 100 pids go in beside the remaining 5 and 7.
  for (int i = 1000; i < 1100; ++i) a.add(i);
  EXPECT_EQ(a.count(), 102u);
}

TEST_F(SettingsTest, ExclusionKindsAndSlots) {
  EXPECT_TRUE(excl_.AddPID_Locked(10, "rootd", kExclByName, 0));
  EXPECT_TRUE(excl_.AddPID_Locked(11, nullptr, kExclNotifyOnlyByName, 0));
  EXPECT_FALSE(excl_.AddPID_Locked(12, nullptr, kExclByName, 0));  // both slots held by live processes
  EXPECT_FALSE(excl_.AddPID_Locked(20, nullptr, kExclByName, 0));  // not superuser
  EXPECT_FALSE(excl_.AddPID_Locked(404, nullptr, kExclList, 0));   // no such process
  EXPECT_TRUE(excl_.AddPID_Locked(20, nullptr, kExclList, 0));     // the list needs no superuser
  // A clock of 1 skips the search for exited processes, so the answers hold no prune bit and can
  // be compared whole.
  EXPECT_EQ(excl_.SkipPID_Unlocked(10, 1), kSkipExcluded);
  EXPECT_EQ(excl_.SkipPID_Unlocked(11, 1), kSkipNotifyOnly);
  EXPECT_EQ(excl_.SkipPID_Unlocked(20, 1), kSkipExcluded);
  EXPECT_EQ(excl_.SkipPID_Unlocked(12, 1), 0u);
  // Once a slot's process is gone, a new one takes it (after pruning).
  procs_.Remove(11);
  // 256 has a zero low byte and triggers the search, while 257 does not. This unlocked lookup only
  // reports the exited process; the add below finds slot 2 reusable by itself.
  EXPECT_EQ(excl_.SkipPID_Unlocked(12, 256) & kSkipPrune, kSkipPrune);
  EXPECT_EQ(excl_.SkipPID_Unlocked(12, 257) & kSkipPrune, 0u);
  EXPECT_TRUE(excl_.AddPID_Locked(12, nullptr, kExclByName, 0));
  EXPECT_EQ(excl_.SlotPid(2), 12);
  EXPECT_TRUE(excl_.RemovePID_Locked(12, kExclByName));
  EXPECT_FALSE(excl_.RemovePID_Locked(12, kExclByName));
  EXPECT_TRUE(excl_.RemovePID_Locked(77, kExclList));
  excl_.Clean(true, kExclList);
  EXPECT_EQ(excl_.SkipPID_Unlocked(20, 1), 0u);
  excl_.Clean(true, 0);
  EXPECT_EQ(excl_.SkipPID_Unlocked(10, 1), 0u);
}

TEST_F(SettingsTest, SelfExclusionTakesTheCallersPid) {
  // Makes pid 10 the current process, which is where the self exclusion takes its pid from.
  kpi::CurrentProcessScope me({10, 1, 0, "rootd"});
  EXPECT_TRUE(excl_.AddPID_Locked(10, nullptr, kExclSelf, 0));
  EXPECT_EQ(excl_.SlotPid(0), 10);
  EXPECT_EQ(excl_.SkipPID_Locked(10, 1), kSkipExcluded);
  // A dead client's slot stays until the close clears it.
  procs_.Remove(10);
  // Clock 0 also sets the prune bit, hence the mask. The pruning that follows touches slots 1 and
  // 2 and the list, not slot 0.
  EXPECT_EQ(excl_.SkipPID_Locked(10, 0) & kSkipExcluded, kSkipExcluded);
  excl_.Clean(true, kExclSelf);
  EXPECT_EQ(excl_.SlotPid(0), 0);
}

// The 16-character case expects a process name of that length to match a longer name that begins
// with it.
TEST(CompareProcNames, LastComponentIgnoringCase) {
  using com_Quovane_iokit_av_helper::CompareProcNames;
  struct Case {
    const char* proc;
    const char* name;
    bool match;
  } cases[] = {{"notifyd", "/usr/sbin/notifyd", true},
               {"notifyd", "syslogd", false},
               {"notifyd", "NotifyD", true},
               {"notifyd", "notify", false},
               {"0123456789abcdef", "0123456789abcdefXYZ", true},
               {"", "anything", false},
               {"notifyd", "/usr/sbin/", false}};
  for (const auto& c : cases) EXPECT_EQ(CompareProcNames(c.proc, 0, c.name), c.match) << c.proc << " " << c.name;
}

}  // namespace
