/*
 * Runs SysLayer against fake process and application tables, then once against the real machine.
 * The fakes are shared pointers, so a test can change what the layer sees after building it. The
 * walk tests also exercise the stream's thread: normal end, failed listing, cancellation and early
 * destruction.
 */
#include "core/platform/sys_layer.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "core/platform/test_util.h"

namespace tavro::platform {
namespace {

std::shared_ptr<compat::FakeProcessTable> Table() {
  auto t = std::make_shared<compat::FakeProcessTable>();
  // Pid 50 appears twice so that Lookup's choice of the first record shows, while a walk must
  // return both. Only 50 has a path, which leaves 77 as a process with a name but no path.
  t->processes = {{1, 0, "launchd"}, {50, 1, "tavro"}, {77, 50, "helper"}, {50, 1, "duplicate"}};
  t->paths = {{50, "/Library/Tavro/tavro"}};
  return t;
}

std::vector<Process> Drain(ProcessStream& s) {
  std::vector<Process> out;
  while (auto p = s.Next()) out.push_back(*p);
  return out;
}

TEST(SysLayer, WalkInKernelOrder) {
  auto table = Table();
  SysLayer sys({{}, table});
  base::Context ctx;
  auto s = sys.Walk(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(Drain(**s), table->processes);
}

TEST(SysLayer, WalkFailureIsLoggedAndEmpty) {
  auto table = Table();
  table->list_error = base::Error::New("sysctl failed");
  testing::LogCapture log;
  SysLayer sys({log.logger, table});
  base::Context ctx;
  auto s = sys.Walk(ctx);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(Drain(**s).empty());
  // Reading the log after Drain is what makes this reliable: the producer logs before its queue
  // closes, and Drain returns only after that.
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["lvl"], "error");
  EXPECT_EQ(lines[0]["msg"], "walk failed");
  EXPECT_EQ(lines[0]["error"], "sysctl failed");
}

TEST(SysLayer, CancelledWalkStopsAndCloses) {
  SysLayer sys({{}, Table()});
  base::Context ctx = base::Context::WithCancel(base::Context());
  auto s = sys.Walk(ctx);
  ASSERT_TRUE(s.ok());
  // Four records do not fill a batch, so they arrive together when the producer's sink is
  // destroyed. After this call three are still held on the consumer's side, and cancelling must
  // keep them from being handed out.
  ASSERT_TRUE((*s)->Next().has_value());
  ctx.Cancel();
  int more = 0;
  while ((*s)->Next()) ++more;
  EXPECT_LE(more, 1);
  EXPECT_TRUE((*s)->Drained());
}

TEST(SysLayer, DroppedWalkDoesNotHang) {
  SysLayer sys({{}, Table()});
  base::Context ctx;
  // Nothing is read. The stream, declared last, is destroyed first, and its destructor must cancel
  // and join the producer; a failure here would show as a hang, not as a failed check.
  auto s = sys.Walk(ctx);
  ASSERT_TRUE(s.ok());
}

TEST(SysLayer, Lookup) {
  auto table = Table();
  SysLayer sys({{}, table});
  struct Case {
    int pid;
    std::optional<Process> want;
  };
  const Case cases[] = {
      {50, Process{50, 1, "tavro"}},  // the first record with the pid
      {77, Process{77, 50, "helper"}},
      {12345, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = sys.Lookup(c.pid);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.pid;
  }
  // The layer shares this table, so the next listing fails. Lookup must return that error, unlike
  // the empty result for an unknown pid.
  table->list_error = base::Error::New("sysctl failed");
  auto got = sys.Lookup(50);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "sysctl failed");
}

TEST(SysLayer, PathAndName) {
  SysLayer sys({{}, Table()});
  EXPECT_EQ(sys.PidPath(50), (std::pair<std::string, bool>{"/Library/Tavro/tavro", true}));
  EXPECT_EQ(sys.PidPath(77), (std::pair<std::string, bool>{"", false}));  // exited or unreadable
  EXPECT_EQ(sys.ProcName(77), (std::pair<std::string, bool>{"helper", true}));
  EXPECT_EQ(sys.ProcName(9999), (std::pair<std::string, bool>{"", false}));
}

TEST(SysLayer, PidAppInfo) {
  auto apps = std::make_shared<compat::FakeRunningApplications>();
  apps->apps[10] = {"Safari", "com.apple.Safari"};
  apps->apps[11] = {"Caf\xC3\xA9", "com.example.cafe"};
  apps->apps[12] = {std::nullopt, "com.example.noname"};
  apps->apps[13] = {"Name", std::nullopt};
  SysLayer sys({{}, Table(), apps});
  struct Case {
    int pid;
    AppInfo want;
  };
  const Case cases[] = {
      {10, {"Safari", "com.apple.Safari", true}},
      {11, {"", "com.example.cafe", true}},  // non-ASCII name
      {12, {"", "com.example.noname", true}},
      {13, {"Name", "", true}},
      {1, {"", "", true}},  // a daemon without an application
  };
  for (const auto& c : cases) EXPECT_EQ(sys.PidAppInfo(c.pid), c.want) << c.pid;
}

TEST(SysLayer, RealMachine) {
  // An empty config selects the built-in process table and the registry without applications, so
  // the expectations rest on this test's own process.
  SysLayer sys({});
  auto me = sys.Lookup(::getpid());
  ASSERT_TRUE(me.ok());
  ASSERT_TRUE(me->has_value());
  EXPECT_EQ((*me)->ppid, ::getppid());
  auto [path, found] = sys.PidPath(::getpid());
  EXPECT_TRUE(found);
  EXPECT_FALSE(path.empty());
  EXPECT_TRUE(sys.ProcName(::getpid()).second);
  EXPECT_EQ(sys.PidAppInfo(::getpid()), (AppInfo{"", "", true}));  // no application registry here
  // A pid close to the largest int, chosen so that no running process has it.
  auto none = sys.Lookup(0x7FFFFFF0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(sys.PidPath(0x7FFFFFF0).second);
}

}  // namespace
}  // namespace tavro::platform
