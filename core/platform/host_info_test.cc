/*
 * Tests the description code from the parsers up to both Describe forms. Literal reports and
 * made-up interface lists drive the pure functions; a fake runner, lambda listers and temporary
 * directories stand in for the system in the Describe tests. A few checks do touch the real
 * machine, namely the interface listing, the spawned script and the host name, and they assert
 * only what holds on any host.
 */
#include "core/platform/host_info.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/testing/temp_dir.h"

namespace tavro::platform {
namespace {

// The second colon in the computer name checks that the rest is cut off. The headings and other
// labels must leave no trace in the result.
constexpr const char* kProfilerReport = R"(Software:

    System Software Overview:

      System Version: macOS 10.14.6 (18G103)
      Kernel Version: Darwin 18.7.0
      Computer Name: Front: Desk
      User Name: Ann (ann)

Hardware:

    Hardware Overview:

      Model Name: MacBook Pro
      Model Identifier: MacBookPro15,1
      Hardware UUID: 4C4C4544-0000-1000-8000-000000000001
)";

// Each case parses into a fresh description and compares all fields, so a label that wrongly sets
// another field fails too.
TEST(HostInfoTest, ProfilerReportLines) {
  struct Case {
    const char* report;
    HostDescription want;
  } cases[] = {
      {kProfilerReport, {"Front", "", "MacBookPro15,1", "macOS", "10.14.6", {}}},
      {"System Version: OS X 10.11.6 (15G31)\n", {"", "", "", "OS X", "10.11.6", {}}},
      {"System Version: OS\n", {"", "", "", "OS", "", {}}},
      {"System Version: Darwin\n", {"", "", "", "Darwin", "", {}}},
      {"Computer Name: a\nComputer Name: b\nno colon here\n", {"b", "", "", "", "", {}}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    HostDescription got;
    ParseProfilerReport(c.report, &got);
    EXPECT_EQ(got, c.want);
  }
}

// The forest line shares only part of the prefix and must be passed over. Only the first "="
// separates, so the second stays in the value while the outer blanks go.
TEST(HostInfoTest, DomainReport) {
  EXPECT_EQ(ParseDomainReport("Active Directory Forest = corp.example\n"
                              "  Active Directory Domain          = corp.example = x \n"),
            "corp.example = x");
  EXPECT_EQ(ParseDomainReport("This computer is not bound to Active Directory.\n"), "");
  EXPECT_EQ(ParseDomainReport("Active Directory Domain\nActive Directory Domain = b\n"), "b");
}

// Each entry except en0 misses one condition: lo has a zero address, en1 is down, en2 has no IPv4
// and utun0 has no hardware address. In en0, the byte 0x0D checks the leading zero and the two
// addresses check that the last one wins.
TEST(HostInfoTest, InterfacesNeedUpHardwareAndIpv4) {
  std::vector<NetInterface> ifs = {
      {"lo", true, {0, 0, 0, 0, 0, 0}, {"127.0.0.1"}},
      {"en0", true, {0xAA, 0xBB, 0xCC, 0x0D, 0xEE, 0xFF}, {"10.0.0.2", "10.0.0.3"}},
      {"en1", false, {1, 2, 3, 4, 5, 6}, {"10.0.1.2"}},
      {"en2", true, {1, 2, 3, 4, 5, 7}, {}},
      {"utun0", true, {}, {"10.8.0.1"}},
  };
  std::map<std::string, std::string> want = {{"aa:bb:cc:0d:ee:ff", "10.0.0.3"}};
  EXPECT_EQ(MacAndIpv4(ifs), want);
  // The machine's own listing works and gives no loopback entry.
  base::Result<std::vector<NetInterface>> real = ListInterfaces();
  ASSERT_TRUE(real.ok()) << real.error().Text();
  for (const auto& [mac, ip] : MacAndIpv4(*real)) EXPECT_NE(ip, "127.0.0.1");
}

TEST(HostInfoTest, MacFormRunsBothToolsByPath) {
  auto runner = std::make_shared<FakeCommandRunner>();
  // The answer holds both a profiler report and a domain line, so one text can serve both parsers.
  runner->Answer(std::string(kProfilerReport) + "Active Directory Domain = corp\n");
  MacHostInfo mac(runner, [] { return std::vector<NetInterface>{{"en0", true, {1, 2, 3, 4, 5, 6}, {"10.1.1.1"}}}; });
  base::Result<HostDescription> d = mac.Describe();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->domain, "corp");
  EXPECT_EQ(d->os_name, "macOS");
  EXPECT_EQ(d->mac_and_ip.at("01:02:03:04:05:06"), "10.1.1.1");
  auto calls = runner->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].program, "/usr/sbin/system_profiler");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"SPSoftwareDataType", "SPHardwareDataType"}));
  EXPECT_EQ(calls[1].program, "/usr/sbin/dsconfigad");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-show"}));

  // A failing tool fails the whole description.
  runner->Answer("", base::Error::New("exit status 1"));
  EXPECT_FALSE(mac.Describe().ok());
  // A lister's error must also reach the caller, rather than leave an empty address map.
  MacHostInfo no_ifs(std::make_shared<FakeCommandRunner>(), []() -> base::Result<std::vector<NetInterface>> {
    return base::Error::New("no interfaces");
  });
  EXPECT_FALSE(no_ifs.Describe().ok());
}

TEST(HostInfoTest, MacFormEndsAToolThatHangs) {
  base::testing::TempDir dir;
  const std::string hung = dir.Path("system_profiler");
  // exec replaces the shell with sleep, so killing the started process ends the sleep itself and
  // leaves no child behind.
  dir.Write("system_profiler", "#!/bin/sh\nexec sleep 3600\n");
  ASSERT_EQ(chmod(hung.c_str(), 0755), 0);
  // The limit of 200 ms is far below the hour the script sleeps. The first tool's failure ends
  // Describe, so the second is not run.
  MacHostInfo mac(MacHostInfo::ToolRunner(std::chrono::milliseconds(200)),
                  [] { return std::vector<NetInterface>{}; }, hung, "/bin/true");
  base::Result<HostDescription> d = mac.Describe();
  ASSERT_FALSE(d.ok());
  EXPECT_TRUE(d.error().Is(ErrCommandTimedOut())) << d.error().Text();
  // The test above uses its own short limit; this one checks that the default is a positive time.
  EXPECT_GT(MacHostInfo::kToolTimeout.count(), 0);
}

TEST(HostInfoTest, LinuxFormReadsOsReleaseAndDmi) {
  base::testing::TempDir root;
  // "ID=debian" must not be taken for VERSION_ID, and the quotes must be gone from both values.
  root.Write("etc/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n# NAME=x\nID=debian\n");
  root.Write("sys/class/dmi/id/product_name", "Virtual Machine\n");
  LinuxHostInfo linux_form(root.path(), [] { return std::vector<NetInterface>{}; }, [] { return "box"; });
  base::Result<HostDescription> d = linux_form.Describe();
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, (HostDescription{"box", "", "Virtual Machine", "Debian GNU/Linux", "12", {}}));

  base::testing::TempDir empty;
  // With no host name function given, gethostname is used, so the name can only be checked for not
  // being empty.
  LinuxHostInfo bare(empty.path(), [] { return std::vector<NetInterface>{}; });
  d = bare.Describe();
  ASSERT_TRUE(d.ok());  // no os-release or DMI table: empty fields, no failure
  EXPECT_NE(d->name, "");
  EXPECT_EQ(d->os_name, "");
}

}  // namespace
}  // namespace tavro::platform
