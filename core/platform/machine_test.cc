/*
 * Checks the Machine queries against fake sources, temporary files and lambdas in place of the
 * host's own. A test starts from Fakes(), swaps the sources it is about and builds a Machine from
 * the result; the free functions are reached by installing such a machine with ScopedMachine. The
 * serial number is kept for the whole process, so its tests also depend on what ran earlier in the
 * same process.
 */
#include "core/platform/machine.h"

#include <pwd.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/platform/test_util.h"

namespace tavro::platform {
namespace {

// A host with nothing to find: no environment, no console file, no probe folder. The default power
// source reads as external power, which the ScopedMachine test relies on, and kernel 18 is the
// lowest version that probes the disk.
Machine::Sources Fakes() {
  Machine::Sources s;
  s.power = std::make_shared<compat::FakePowerSource>();
  s.host = std::make_shared<compat::FakeHostIdentity>("4C4C4544-0042-3510-8048-B4C04F564433");
  s.kernel = std::make_shared<compat::FakeKernelInfo>("18.7.0");
  s.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  s.console = "/nonexistent/console";
  s.full_disk_access_probe = "/nonexistent/TCC";
  return s;
}

TEST(Machine, IsBatteryOn) {
  struct Case {
    const char* what;
    double estimate;
    bool want;
  };
  // Zero seconds left must still count as battery, so the estimate cannot be used as a plain
  // yes/no number.
  const Case cases[] = {
      {"external power", compat::kTimeRemainingUnlimited, false},
      {"still estimating", compat::kTimeRemainingUnknown, true},
      {"seconds left", 5400.0, true},
      {"zero seconds left", 0.0, true},
  };
  for (const auto& c : cases) {
    auto s = Fakes();
    s.power = std::make_shared<compat::FakePowerSource>(c.estimate);
    EXPECT_EQ(Machine(s).IsBatteryOn(), c.want) << c.what;
  }
}

TEST(Machine, UnknownBatteryIsNeverBattery) {
  testing::TempDir dir;
  dir.Write("BAT0/type", "Battery\n");
  dir.Write("BAT0/status", "Unknown\n");
  auto s = Fakes();
  s.power = std::make_shared<compat::SysfsPowerSource>(dir.path());
  EXPECT_FALSE(Machine(s).IsBatteryOn());
  s.power = std::make_shared<compat::SysfsPowerSource>(dir.path() + "/none");
  EXPECT_FALSE(Machine(s).IsBatteryOn());
  // Machine has to accept a null power source and answer as it does for an unknown state.
  s.power = nullptr;
  EXPECT_FALSE(Machine(s).IsBatteryOn());
}

TEST(ParseKernMajorVersion, Table) {
  struct Case {
    const char* release;
    int want;
  };
  // Only the text before the first dot is parsed, so "6.1.0-13-amd64" gives 6 and ".5", with
  // nothing before its dot, gives 0. "99999999999.1" does not fit 32 bits and gives 0 rather than
  // a wrapped number.
  const Case cases[] = {
      {"18.7.0", 18}, {"20", 20}, {"6.1.0-13-amd64", 6}, {"abc", 0}, {"x18.7", 0},
      {"", 0},        {".5", 0},  {"99999999999.1", 0},  {"17.0.0", 17},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseKernMajorVersion(c.release), c.want) << c.release;
}

TEST(Machine, KernMajorVersion) {
  auto s = Fakes();
  EXPECT_EQ(Machine(s).KernMajorVersion(), 18);
  s.kernel = std::make_shared<compat::FakeKernelInfo>(std::nullopt);
  EXPECT_EQ(Machine(s).KernMajorVersion(), 0);
  s.kernel = std::make_shared<compat::FakeKernelInfo>("Darwin");
  EXPECT_EQ(Machine(s).KernMajorVersion(), 0);
}

TEST(Machine, CheckFullDiskAccess) {
  testing::TempDir dir;
  std::string tcc = dir.Mkdir("Library/Application Support/com.apple.TCC");
  struct Case {
    const char* what;
    const char* release;
    std::string probe;
    bool want_error;
  };
  // The first and last cases use a probe path that does not exist and still expect no error, which
  // shows that the version decides before the disk is touched. "weird" parses as 0, which is below
  // 18.
  const Case cases[] = {
      {"kernel 17 never probes", "17.7.0", "/nonexistent/TCC", false},
      {"kernel 18 without access", "18.0.0", "/nonexistent/TCC", true},
      {"kernel 20 with access", "20.1.0", tcc, false},
      {"unknown kernel counts as old", "weird", "/nonexistent/TCC", false},
  };
  for (const auto& c : cases) {
    auto s = Fakes();
    s.kernel = std::make_shared<compat::FakeKernelInfo>(c.release);
    s.full_disk_access_probe = c.probe;
    base::Error err = Machine(s).CheckFullDiskAccess();
    EXPECT_EQ(static_cast<bool>(err), c.want_error) << c.what;
    if (err) {
      EXPECT_TRUE(err.Is(ErrFullDiskAccess()));
      EXPECT_EQ(err.Text(), "full disk access permission required");
    }
  }
}

TEST(Machine, LocaleAndUser) {
  testing::TempDir dir;
  auto s = Fakes();
  EXPECT_EQ(Machine(s).CurrentLocale(), "");
  EXPECT_EQ(Machine(s).CurrentUser(), "");
  // Only LANG is set here; the encoding after the dot must be dropped, so "en_GB.UTF-8" becomes
  // "en_GB".
  s.env = [](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "LANG") return "en_GB.UTF-8";
    return std::nullopt;
  };
  // The test creates this file itself, so its owner is the user running the test, the name
  // expected below.
  s.console = dir.Write("console", "");
  EXPECT_EQ(Machine(s).CurrentLocale(), "en_GB");
  EXPECT_EQ(Machine(s).CurrentUser(), std::string(::getpwuid(::getuid())->pw_name));
}

TEST(Machine, HostIdentity) {
  auto s = Fakes();
  EXPECT_EQ(Machine(s).HostIdentity(), "4C4C4544-0042-3510-8048-B4C04F564433");
  s.host = std::make_shared<compat::FakeHostIdentity>(std::nullopt);
  EXPECT_EQ(Machine(s).HostIdentity(), "");
}

TEST(ScopedMachine, ReplacesAndRestores) {
  // Holding the pointer lets the last check compare identity: the same machine object must come
  // back, not an equal one.
  auto before = CurrentMachine();
  {
    auto s = Fakes();
    s.kernel = std::make_shared<compat::FakeKernelInfo>("21.0.0");
    ScopedMachine scoped(s);
    EXPECT_EQ(GetKernMajorVersion(), 21);
    EXPECT_TRUE(CheckFullDiskAccess().Is(ErrFullDiskAccess()));
    EXPECT_FALSE(IsBatteryOn());
    EXPECT_EQ(CurrentLocale(), "");
    EXPECT_EQ(CurrentUser(), "");
  }
  EXPECT_EQ(CurrentMachine(), before);
}

TEST(MachineSerialNumber, KeptForTheProcess) {
  std::string first;
  {
    // This must be the first call of MachineSerialNumber() in the process, otherwise the value
    // kept would come from another machine.
    ScopedMachine scoped(Fakes());
    first = MachineSerialNumber();
  }
  EXPECT_EQ(first, "4C4C4544-0042-3510-8048-B4C04F564433");
  auto s = Fakes();
  s.host = std::make_shared<compat::FakeHostIdentity>("00000000-0000-0000-0000-000000000001");
  // A different identity is now installed, yet the first one must still be returned.
  ScopedMachine scoped(s);
  EXPECT_EQ(MachineSerialNumber(), first);
}

TEST(MachineSerialNumberDeathTest, NoHostIdentityEndsTheProcess) {
  // The threadsafe style runs the test program again for the child, which therefore starts with no
  // serial number kept. A plain fork would inherit one from an earlier test and the call would
  // return instead of exiting.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto s = Fakes();
        s.host = std::make_shared<compat::FakeHostIdentity>(std::nullopt);
        ScopedMachine scoped(s);
        MachineSerialNumber();
      },
      ::testing::ExitedWithCode(1), "failed to get machine serial number");
}

}  // namespace
}  // namespace tavro::platform
