/*
 * Runs real generations of the service stack against a scripted signal queue and checks the order
 * in which they start, stop and fail. The fixture supplies the environment: configuration, log
 * output and the failure hook stay in memory, and a wrapper around RunGeneration writes "start"
 * and "end" into a shared trace that the other fakes also append to. Tests compare that trace once
 * Run has returned. The hand-offs and the clean-up stack are also exercised alone, without a
 * Lifecycle.
 */
#include "tavro/lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/test_util.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"

namespace tavro::main {
namespace {

class FakeSignals : public SignalSource {
 public:
  void Raise(int sig) { queue_.Send(sig); }
  std::optional<int> Next() override { return queue_.Receive(); }

 private:
  // Room for 16 signals lets a test raise its whole script, at most three here, before Run begins
  // to read.
  base::Channel<int> queue_{16};
};

// Records what generations do, in order.
struct Trace {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(std::move(e));
  }
  // Returns a copy made under the lock, so a test can poll the trace while a generation is still
  // appending.
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

// The defaults of an agent homed in `home`, logging to standard output.
std::shared_ptr<agent::Config> TestConfig(const std::string& home) {
  agent::FakeConfigHost host;
  host.env["TAVRO_AGENT_HOME"] = home;
  auto c = agent::BuildDefaults(host, home + "/tavro").config;
  c->core.log.services = {{"default", "Stdout", 1, "", 0, 0, 0}};
  c->core.app_update.update_cmd = std::string(TAVRO_BIN_DIR) + "/tupdate";
  // The engine libraries the container opens, as built.
  c->core.quarantine.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
  c->core.update.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
  // The local service on a socket of the home, owner only.
  c->agent.addr_type = "unix";
  c->agent.address = home + "/agent.sock";
  c->agent.ssl = false;
  return c;
}

class LifecycleTest : public testing::Test {
 protected:
  LifecycleTest() {
    // What main makes before the first generation.
    EXPECT_TRUE(services::testing::EnsurePackage());
    // An Error is true when it holds a failure, so EXPECT_FALSE here means the key was set up.
    EXPECT_FALSE(services::InitDeviceCrypt("lifecycle test host"));
    env_.opts = &opts_;
    // Every load hands out the same record, so what a generation sets on it can be checked through
    // config_ afterwards.
    env_.load_config = [this]() -> base::Result<std::shared_ptr<agent::Config>> {
      trace_.Add("load");
      return config_;
    };
    // Unlike the program's own hook, this one returns, so RunGeneration carries on past the call
    // and has to leave by itself.
    env_.fail = [this](const std::string& msg) { trace_.Add("fail: " + msg); };
    env_.log_env.stdout_writer = log_out_;
    env_.out = [this](std::string_view s) {
      std::lock_guard<std::mutex> lock(out_mu_);
      out_ += s;
    };
  }
  Lifecycle::Generation Gen() {
    return [this](Handoffs& h, base::WaitGroup& g) {
      trace_.Add("start");
      RunGeneration(env_, h, g);
      trace_.Add("end");
    };
  }

  Options opts_;
  GenerationEnv env_;
  agent::testing_util::TempDir home_;
  // Must stay declared after home_, whose path its initializer reads; members are built in
  // declaration order.
  std::shared_ptr<agent::Config> config_ = TestConfig(home_.path());
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  Trace trace_;
  std::mutex out_mu_;
  std::string out_;
  FakeSignals signals_;
};

// The interrupt is queued before Run begins, yet the trace shows a complete generation:
// RequestStop waits until the generation takes the request, so an early stop does not cut the
// build short.
TEST_F(LifecycleTest, InterruptStopsTheGenerationAndReturnsZero) {
  opts_.level.value = 0;
  opts_.interactive = true;
  opts_.code = "500";
  Lifecycle lc(signals_, Gen());
  signals_.Raise(SIGINT);
  EXPECT_EQ(lc.Run(), 0);
  EXPECT_EQ(trace_.Get(), (std::vector<std::string>{"start", "load", "end"}));
  // The setters ran on the loaded record.
  for (const auto& s : config_->core.log.services) EXPECT_EQ(s.level, 0);
  EXPECT_TRUE(config_->core.log.interactive);
  EXPECT_EQ(config_->product_code, "500");
  std::string logged = log_out_->Text();
  // Interactive: console lines on standard output.
  EXPECT_NE(logged.find("tavro starting"), std::string::npos) << logged;
  EXPECT_NE(logged.find("product identity"), std::string::npos) << logged;
  EXPECT_NE(logged.find("prod_code"), std::string::npos) << logged;
  EXPECT_NE(logged.find("500"), std::string::npos) << logged;
}

// One initial generation plus one for each SIGUSR1 gives three; the interrupt ends the third. Each
// "end" precedes the next "start", so two generations do not overlap.
TEST_F(LifecycleTest, Usr1RebuildsAfterTheOrderlyStop) {
  Lifecycle lc(signals_, Gen());
  signals_.Raise(SIGUSR1);
  signals_.Raise(SIGUSR1);
  signals_.Raise(SIGINT);
  EXPECT_EQ(lc.Run(), 0);
  EXPECT_EQ(lc.started(), 3);
  EXPECT_EQ(trace_.Get(), (std::vector<std::string>{"start", "load", "end", "start", "load", "end", "start",
                                                    "load", "end"}));
}

TEST_F(LifecycleTest, OtherSignalsAreIgnored) {
  Lifecycle lc(signals_, Gen());
  signals_.Raise(SIGHUP);
  signals_.Raise(SIGUSR2);  // no cloud client: nothing happens
  signals_.Raise(SIGINT);
  EXPECT_EQ(lc.Run(), 0);
  EXPECT_EQ(lc.started(), 1);
}

TEST_F(LifecycleTest, ConfigurationFailureRunsNoCleanUp) {
  env_.load_config = []() -> base::Result<std::shared_ptr<agent::Config>> {
    return base::Error::New("toml: line 1: bad");
  };
  Handoffs h;
  base::WaitGroup g;
  // Counts the generation as running, so a count still at 1 afterwards shows that the clean-up
  // which marks it finished was dropped.
  g.Add(1);
  RunGeneration(env_, h, g);
  EXPECT_EQ(trace_.Get(), std::vector<std::string>{"fail: configuration load failed: toml: line 1: bad"});
  EXPECT_EQ(g.Count(), 1);  // not even the generation mark runs
}

// A cloud client whose loop never takes the request (not ready yet).
class StuckCloud : public CloudClient {
 public:
  explicit StuckCloud(Trace* t) : trace_(t) {}
  // Blocks until the stop context is cancelled, so only a waiting stop request can release the
  // wait loop.
  void Heartbeat(const base::Context& stop) override {
    trace_->Add("heartbeat");
    stop.Wait();
    trace_->Add("heartbeat given up");
  }
  base::Error Close() override {
    trace_->Add("cloud close");
    return {};
  }

 private:
  // Not owned; the trace must outlive the client.
  Trace* trace_;
};

TEST_F(LifecycleTest, PendingHeartbeatNeverHoldsUpAStop) {
  env_.load_cloud = [] {
    cloud::Config c = cloud::DefaultConfig();
    c.SetSite("site", "", "");
    return base::Result<cloud::Config>(c);
  };
  env_.make_cloud = [this](const cloud::Config&, services::CoreServices&) -> base::Result<std::unique_ptr<CloudClient>> {
    return std::unique_ptr<CloudClient>(new StuckCloud(&trace_));
  };
  Lifecycle lc(signals_, Gen());
  int rc = -1;
  // Run needs its own thread because this one has to watch the trace before raising the interrupt.
  // rc is read only after the join.
  std::thread loop([&] { rc = lc.Run(); });
  signals_.Raise(SIGUSR2);
  signals_.Raise(SIGUSR2);
  signals_.Raise(SIGUSR2);
  // Let the wait loop get stuck in the heartbeat before the stop comes.
  while (trace_.Get().size() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  signals_.Raise(SIGINT);
  loop.join();
  EXPECT_EQ(rc, 0);
  std::vector<std::string> ev = trace_.Get();
  // The shortest valid trace has six entries: start, load, heartbeat, heartbeat given up, cloud
  // close, end.
  ASSERT_GE(ev.size(), 6u) << testing::PrintToString(ev);
  EXPECT_EQ(ev[2], "heartbeat");
  EXPECT_EQ(ev[3], "heartbeat given up");
  // The stop is taken next: later heartbeat requests joined the first or
  // lost to the stop.
  EXPECT_EQ(ev[ev.size() - 2], "cloud close");
  EXPECT_EQ(ev.back(), "end");
  EXPECT_LE(std::count(ev.begin(), ev.end(), "heartbeat"), 2);
}

TEST(HandoffsTest, HeartbeatsCoalesceAndStopComesFirst) {
  Handoffs h;
  h.NewGeneration();
  h.RequestHeartbeat();
  h.RequestHeartbeat();
  Handoffs::Event e = h.Wait();
  EXPECT_EQ(e.kind, Handoffs::Event::kHeartbeat);
  EXPECT_EQ(e.signal, SIGUSR2);

  // Left pending on purpose, so that the next Wait finds both a heartbeat and a stop and has to
  // choose the stop.
  h.RequestHeartbeat();
  base::Context stop = h.StopPending();
  // RequestStop returns only once Wait has taken the request, so calling it on this thread would
  // block forever.
  std::thread sender([&] { h.RequestStop(SIGINT); });
  stop.Wait();  // the stop request cancels a heartbeat step in progress
  e = h.Wait();
  EXPECT_EQ(e.kind, Handoffs::Event::kStop);
  EXPECT_EQ(e.signal, SIGINT);
  sender.join();  // returned because the stop was taken
}

TEST(CleanupsTest, ReverseOrderAndAbandon) {
  std::vector<int> order;
  {
    Cleanups c;
    c.Add([&] { order.push_back(1); });
    c.Add([&] { order.push_back(2); });
  }
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
  {
    Cleanups c;
    // Abandon drops this entry before the destructor runs, so the order keeps its two elements
    // from the first block.
    c.Add([&] { order.push_back(3); });
    c.Abandon();
  }
  EXPECT_EQ(order.size(), 2u);
}

}  // namespace
}  // namespace tavro::main
