/*
 * Covers the stat parser with literal lines, then the table with a made-up proc tree, then the
 * machine's own /proc. The made-up tree allows exact answers, including for malformed and vanished
 * processes. On the real one, the checks are limited to what must hold for the running test
 * process.
 */
#include "compat/processes.h"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "compat/test_util.h"

namespace tavro::compat {
namespace {

TEST(ParseProcStat, Cases) {
  struct Case {
    const char* text;
    std::optional<ProcessInfo> want;
  };
  // The 21-letter name is cut to 16. "5 (short)" has no fields after the name, and "5 (neg) S -4"
  // parses but fails the parent's range check.
  const Case cases[] = {
      {"1 (init) S 0 1 1 0 -1", ProcessInfo{1, 0, "init"}},
      {"42 (a) b) c) R 7 42", ProcessInfo{42, 7, "a) b) c"}},
      {"9 (with space) S 3 9\n", ProcessInfo{9, 3, "with space"}},
      {"9 (abcdefghijklmnopqrstu) S 3", ProcessInfo{9, 3, "abcdefghijklmnop"}},
      {"x (bad) S 1", std::nullopt},
      {"5 (noclose S 1", std::nullopt},
      {"5 (short)", std::nullopt},
      {"5 (neg) S -4", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseProcStat(c.text), c.want) << c.text;
  }
}

TEST(ProcFsTable, ReadsFixtureTree) {
  testing::TempDir dir;
  dir.Write("1/stat", "1 (launchd) S 0 1 1");
  dir.Write("1/comm", "launchd\n");
  dir.Write("20/stat", "20 (tavro) S 1 20 20");
  dir.Write("20/comm", "tavro\n");
  // A second record of process 20 under a name that is not a pid; it would appear as a duplicate
  // if List accepted such folders.
  dir.Write("self/stat", "20 (tavro) S 1");
  // Passes the folder-name filter but fails in ParseProcStat, so 30 must be missing from the list.
  dir.Write("30/stat", "garbage");
  dir.Write("cpuinfo", "x");
  std::filesystem::create_directories(dir.path() + "/40");  // exited: no stat
  std::filesystem::create_symlink("/usr/bin/tavro", dir.path() + "/20/exe");
  // The target differs from that of 20/exe, so the test can tell which link SelfExecutablePath
  // followed.
  std::filesystem::create_symlink("/opt/bin/tavro", dir.path() + "/self/exe");

  ProcFsTable table(dir.path());
  auto list = table.List();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  std::vector<ProcessInfo> got = *list;
  // Directory order is not fixed, so the entries are sorted before the exact comparison.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.pid < b.pid; });
  EXPECT_EQ(got, (std::vector<ProcessInfo>{{1, 0, "launchd"}, {20, 1, "tavro"}}));

  EXPECT_EQ(table.ExecutablePath(20), "/usr/bin/tavro");
  EXPECT_EQ(table.ExecutablePath(1), std::nullopt);
  EXPECT_EQ(table.ExecutablePath(-1), std::nullopt);
  EXPECT_EQ(table.SelfExecutablePath(), "/opt/bin/tavro");
  // Rooted at the folder of process 1, which has no "self" below it, so the link cannot be read.
  EXPECT_EQ(ProcFsTable(dir.path() + "/1").SelfExecutablePath(), std::nullopt);
  EXPECT_EQ(table.Name(20), "tavro");
  EXPECT_EQ(table.Name(40), std::nullopt);
}

TEST(ProcFsTable, MissingRootIsAnError) {
  ProcFsTable table("/nonexistent/proc");
  auto list = table.List();
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(), "open /nonexistent/proc: no such file or directory");
}

TEST(ProcFsTable, RealProcHasThisProcess) {
  ProcFsTable table;
  auto list = table.List();
  ASSERT_TRUE(list.ok());
  bool found = false;
  // Requires both ids in the same entry, which also checks the parent field against real kernel
  // text.
  for (const auto& p : *list) found |= p.pid == ::getpid() && p.ppid == ::getppid();
  EXPECT_TRUE(found);
  auto path = table.ExecutablePath(::getpid());
  ASSERT_TRUE(path.has_value());
  // Reads the link independently of the table, so the expected path does not depend on the code
  // under test.
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(table.SelfExecutablePath(), path);
  EXPECT_TRUE(table.Name(::getpid()).has_value());
}

}  // namespace
}  // namespace tavro::compat
