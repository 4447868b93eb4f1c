/*
 * Runs the lifecycle work with a recording script in place of the machine's programs and checks
 * what was run, logged, announced and sent to the gateway. LifecycleFixture ties together the
 * script, a fake update plugin that names the commands, a work table and a client, which
 * UseGateway must create before Run. The restart tests that depend on timing swap in a table
 * driven by the fixture's clock, so that hours pass without waiting.
 */
#include "tavro/cloud/work/lifecycle_work.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "base/file.h"
#include "base/testing/eventually.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "tavro/cloud/tgateway/gateway_sim.h"
#include "tavro/services/fake_app_update_plugin.h"

namespace tavro::cloud {
namespace {

using namespace std::chrono_literals;

// A program of the test's own that records how it was run, in place of the
// machine's uninstall, shutdown and restart programs.
struct Recorder {
  explicit Recorder(const platform::testing::TempDir& dir) : path(dir.path() + "/recorder.sh"), out(dir.path() + "/runs") {
    // Each run appends one line with the script's path, its arguments and its session id, which is
    // field 6 of /proc/<pid>/stat. Splitting at spaces works because the script's name, field 2,
    // has none.
    std::ofstream(path) << "#!/bin/sh\necho \"$0 $* sid=$(cut -d' ' -f6 /proc/$$/stat)\" >> " << out << "\nexit 0\n";
    chmod(path.c_str(), 0755);
  }
  // The file appears with the first run, so an empty result means that nothing ran.
  std::string Runs() const {
    base::Result<std::string> r = base::ReadFile(out);
    return r.ok() ? *r : "";
  }
  std::string path, out;
};

gw::AgentWork Item(gw::AgentWorkType type) {
  gw::AgentWork w;
  w.set_worktype(type);
  w.set_workid("w-1");
  return w;
}

struct LifecycleFixture : testing::StateFixture {
  LifecycleFixture() : recorder(dir) {
    Commands("", "");
    LifecycleOptions o;
    o.restart_program = recorder.path;
    RegisterLifecycleWork(table, o);
    state = Make(DefaultConfig());
  }
  void UseGateway(int port) {
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client = std::make_unique<GatewayClient>(std::shared_ptr<gw::AgentService::StubInterface>(gw::AgentService::NewStub(channel)),
                                             [] { return std::chrono::nanoseconds(15s); });
  }
  // An error may come from the factory or from Execute; a test that cares tells them apart by the
  // error or the log.
  base::Error Run(const gw::AgentWork& item) {
    auto work = table.NewWorkItem(&item, WorkLogger(log.logger, item));
    if (!work.ok()) return work.error();
    return (*work)->Execute(*client, *state, core);
  }
  // May be called again after registration, because the work reads the plugin's configuration when
  // it executes. `core` holds a bare pointer, so it is set again whenever the plugin is replaced.
  void Commands(const std::string& uninstall, const std::string& shutdown) {
    services::AppUpdateConfig c;
    c.uninst_cmd = uninstall;
    c.shutdown_cmd = shutdown;
    c.restart_cmd = recorder.path;
    app_update = std::make_unique<services::FakeAppUpdatePlugin>(c);
    core.app_update = app_update.get();
  }
  // The quotes make this match a whole string value: "agent shutdown failed" is not found in
  // "agent shutdown failed to start".
  bool Logged(const std::string& msg) const { return log.sink->Text().find("\"" + msg + "\"") != std::string::npos; }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const std::string& l : log.sink->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }

  Recorder recorder;
  std::unique_ptr<services::FakeAppUpdatePlugin> app_update;
  WorkTable table;
  std::unique_ptr<AgentState> state;
  std::unique_ptr<GatewayClient> client;
};

TEST(LifecycleWorkTest, UninstallSendsTheFinalStatusThenRunsItsCommandInANewSession) {
  LifecycleFixture f;
  tgateway::Options o;
  o.log = f.dir.path() + "/requests";
  auto gw_sim = tgateway::GatewaySim::Start(o);
  ASSERT_TRUE(gw_sim.ok());
  f.UseGateway((*gw_sim)->port());
  f.Commands(f.recorder.path, "");
  base::Error err = f.Run(Item(gw::UNINSTALL_AGENT));
  EXPECT_EQ(err.Text(), "uninstall failed");  // the command came back without ending the agent
  std::string runs = f.recorder.Runs();
  ASSERT_NE(runs, "");
  // The script must report a session other than the test's own.
  EXPECT_EQ(runs.find(std::string("sid=") + std::to_string(getsid(0))), std::string::npos) << runs;
  std::string requests = *base::ReadFile(o.log);
  EXPECT_NE(requests.find("\"status\":\"UNINSTALLED\""), std::string::npos) << requests;
  EXPECT_TRUE(f.Logged("starting agent uninstall"));
  EXPECT_FALSE(f.Logged("failed to send uninstall heartbeat"));
}

TEST(LifecycleWorkTest, UnreachableGatewayStillRunsTheCommand) {
  LifecycleFixture f;
  int port;
  {
    // The simulator is destroyed at the end of this block, which leaves a port that was just in
    // use and now has no listener.
    auto gone = tgateway::GatewaySim::Start({});
    port = (*gone)->port();
  }
  f.UseGateway(port);
  f.Commands("", f.recorder.path);
  EXPECT_EQ(f.Run(Item(gw::SHUTDOWN_AGENT)).Text(), "agent shutdown failed");
  EXPECT_TRUE(f.Logged("failed to send shutdown heartbeat"));
  EXPECT_TRUE(f.Logged("agent shutdown failed"));
  EXPECT_NE(f.recorder.Runs(), "");
}

TEST(LifecycleWorkTest, MissingOrRelativeCommandsFailToStart) {
  // The first two are stopped by the absolute path check; the third passes it and fails when the
  // runner tries to start it.
  for (std::string cmd : {"", "shutdown", "/nonexistent/shutdown"}) {
    SCOPED_TRACE(cmd);
    LifecycleFixture f;
    f.UseGateway(1);  // nothing listens on port 1
    f.Commands("", cmd);
    EXPECT_TRUE(f.Run(Item(gw::SHUTDOWN_AGENT)));
    EXPECT_TRUE(f.Logged("agent shutdown failed to start"));
    EXPECT_FALSE(f.Logged("agent shutdown failed"));
  }
}

TEST(LifecycleWorkTest, RestartAnnouncesAndRunsTheRestartProgramOnItsOwnThread) {
  LifecycleFixture f;
  f.UseGateway(1);
  base::Channel<services::ActivityEventPtr> events(4);
  f.core.Activity()->Register(&events);
  gw::AgentWork w = Item(gw::RESTART_DEVICE);
  gw::DelayNotification n;
  n.set_delay(-20);  // with the grace period still not positive: no wait
  n.set_notification("Restarting for an update");
  // An arbitrary type URL, to show that decoding does not depend on it.
  w.mutable_params()->set_type_url("x/any");
  w.mutable_params()->set_value(n.SerializeAsString());
  EXPECT_FALSE(f.Run(w));
  std::optional<services::ActivityEventPtr> e = events.Receive();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)->action(), ::services::ActivityEvent_Action_Restart);
  EXPECT_EQ((*e)->outcome(), ::services::ActivityEvent_Outcome_Allowed);
  EXPECT_EQ((*e)->data().at("msg"), "Restarting for an update");
  // Execute returns before the command has run on its thread, so the test has to poll for the
  // result.
  EXPECT_TRUE(base::testing::Eventually([&] { return f.Logged("restart command executed"); }));
  EXPECT_NE(f.recorder.Runs().find(f.recorder.path + " -r now"), std::string::npos);
  EXPECT_TRUE(f.Logged("restart command scheduled"));

  // Without params: nothing is announced or scheduled.
  EXPECT_TRUE(f.Run(Item(gw::RESTART_DEVICE)).Is(ErrInvalidParamCount()));
  EXPECT_TRUE(f.Logged("invalid number of params"));
  EXPECT_FALSE(events.TryReceive().has_value());
  f.core.Activity()->Unregister(&events);
}

gw::AgentWork RestartItem(int32_t delay) {
  gw::AgentWork w = Item(gw::RESTART_DEVICE);
  gw::DelayNotification n;
  n.set_delay(delay);
  w.mutable_params()->set_value(n.SerializeAsString());
  return w;
}

// A gateway may send restart orders in any number: they hold one thread,
// the last order is the one that runs, and closing the client ends it.
TEST(LifecycleWorkTest, RestartOrdersHoldOnePendingRestartThatCloseEnds) {
  LifecycleFixture f;
  f.UseGateway(1);
  // The constructor registered the work with the system clock. A new table brings its own
  // PendingRestart, this time on the fixture's clock.
  f.table = WorkTable();
  LifecycleOptions o;
  o.restart_program = f.recorder.path;
  o.clock = &f.clock;
  RegisterLifecycleWork(f.table, o);

  // Every order cancels and joins the thread of the one before it, so the loop ends with one
  // waiting thread.
  for (int i = 0; i < 500; ++i) ASSERT_FALSE(f.Run(RestartItem(3600)));
  ASSERT_FALSE(f.Run(RestartItem(0)));  // the last word: 15 s from now
  // The thread must be asleep before the clock moves; if it went to sleep after the advance, its
  // 15 seconds would start from the later time.
  EXPECT_TRUE(base::testing::Eventually([&] { return f.clock.Sleepers() == 1; }));
  f.clock.Advance(15s);
  EXPECT_TRUE(base::testing::Eventually([&] { return f.Logged("restart command executed"); }));
  f.clock.Advance(3600s);  // nothing of the replaced orders is left to run
  EXPECT_EQ(f.Count("executing restart command"), 1);

  ASSERT_FALSE(f.Run(RestartItem(60)));
  EXPECT_TRUE(base::testing::Eventually([&] { return f.clock.Sleepers() == 1; }));
  f.table.Close();
  // Close joins the thread, so the count can be checked at once, without polling.
  EXPECT_EQ(f.clock.Sleepers(), 0);
  f.clock.Advance(3600s);
  EXPECT_EQ(f.Count("executing restart command"), 1);
  std::string runs = f.recorder.Runs();
  // The script writes one line per run, so a single newline means a single restart.
  EXPECT_EQ(std::count(runs.begin(), runs.end(), '\n'), 1) << runs;
  // Closed: a later order schedules nothing and says so.
  EXPECT_TRUE(f.Run(RestartItem(0)));
  EXPECT_TRUE(f.Logged("restart command not scheduled"));
}

TEST(LifecycleWorkTest, ARestartThreadThatCannotStartIsAnError) {
  LifecycleFixture f;
  f.UseGateway(1);
  f.table = WorkTable();
  LifecycleOptions o;
  o.restart_program = f.recorder.path;
  // Stands in for a machine that is out of threads; the function is dropped without being run.
  o.start_thread = [](std::function<void()>) -> base::Result<std::thread> {
    return base::Error::New("start restart thread: resource temporarily unavailable");
  };
  RegisterLifecycleWork(f.table, o);
  base::Error err = f.Run(RestartItem(0));
  EXPECT_EQ(err.Text(), "start restart thread: resource temporarily unavailable");
  EXPECT_TRUE(f.Logged("restart command not scheduled"));
  EXPECT_FALSE(f.Logged("restart command scheduled"));
}

TEST(LifecycleWorkTest, RestartWaitsTheDelayPlusFifteenSeconds) {
  EXPECT_EQ(RestartWait(0), 15s);
  EXPECT_EQ(RestartWait(300), 315s);
  EXPECT_EQ(RestartWait(-20), 0s);
  // The edge case: -15 + 15 is exactly 0, which is no wait.
  EXPECT_EQ(RestartWait(-15), 0s);
}

}  // namespace
}  // namespace tavro::cloud
