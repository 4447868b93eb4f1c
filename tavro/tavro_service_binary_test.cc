// The local service of the real tavro program, reached over TLS by a C++
// gRPC client (fixture: tavro/testing/agent_process.h).
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/testing/agent_process.h"
#include "tavro/testing/start_agent.h"

namespace tavro::service_binary_test {
namespace {

using testing::AgentProcess;
using MonitorClient = testing::ActivityMonitor;
using testing::ClientCert;
using testing::StartAgent;
using services::testing::Deadline;
using services::testing::RawUnary;

grpc::Status GetFeatures(::services::TavroAgent::Stub& stub, ::services::Features* f) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(10));
  return stub.GetFeatures(&ctx, ::services::Empty(), f);
}

::services::FeatureStatus Feature(const ::services::Features& f, ::services::FeatureType t) {
  for (const auto& s : f.status()) {
    if (s.feature() == t) return s;
  }
  ADD_FAILURE() << "no status for feature " << t;
  return {};
}

TEST(TavroServiceTest, OnlyClientsOfTheAgentsCaPassTheHandshake) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ::services::Features f;
  EXPECT_TRUE(GetFeatures(*agent->Stub(), &f).ok());
  for (ClientCert refused : {ClientCert::kNone, ClientCert::kForeignCa}) {
    SCOPED_TRACE(static_cast<int>(refused));
    const grpc::Status st = GetFeatures(*agent->Stub(refused), &f);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE) << st.error_message();
  }
  // The refused handshakes harmed nobody else.
  EXPECT_TRUE(GetFeatures(*agent->Stub(), &f).ok());
  EXPECT_TRUE(std::filesystem::exists(agent->Home() + "/tls/com.tavro.macos.agent.key"));
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

TEST(TavroServiceTest, StartUpRoadAndStatusOperations) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  auto stub = agent->Stub();
  // Every feature is reported; the initial definitions came from the
  // sample source.
  ::services::Features f;
  ASSERT_TRUE(GetFeatures(*stub, &f).ok());
  EXPECT_EQ(f.status_size(), 4) << f.ShortDebugString();
  EXPECT_TRUE(Feature(f, ::services::DefUpdate).ready());
  grpc::ClientContext ctx;
  ::services::ThreatDefStatus defs;
  ASSERT_TRUE(stub->GetThreatDefStatus(&ctx, ::services::Empty(), &defs).ok());
  EXPECT_NE(defs.version(), "0") << agent->Log();
  EXPECT_NE(defs.version(), "");
  EXPECT_GT(defs.timestamp(), 0);
  EXPECT_FALSE(defs.updating());
  // The start-up road, in order.
  const std::string log = agent->Log();
  size_t at = 0;
  for (const char* step : {"supervisor starting", "bootstrap done", "starting scheduler",
                           "init threat def done, scheduling tasks", "scheduling definitions update",
                           "scheduled scan tracker starting"}) {
    const size_t p = log.find(std::string("\"msg\":\"") + step + "\"", at);
    ASSERT_NE(p, std::string::npos) << step << "\n" << log;
    at = p;
  }
  // The unmanaged agent's caller "*" holds every permission; this client's
  // name has no entry of its own.
  grpc::ClientContext pctx;
  ::services::PermissionsResponse perms;
  ASSERT_TRUE(stub->GetPermissions(&pctx, ::services::Empty(), &perms).ok());
  const auto* d = google::protobuf::GetEnumDescriptor<::services::Permission>();
  std::set<int> got(perms.permissions().begin(), perms.permissions().end());
  EXPECT_EQ(got.size(), static_cast<size_t>(d->value_count()));
  // An operation still to be filled in answers so, and the agent goes on.
  grpc::ClientContext uctx;
  ::services::Empty e;
  const grpc::Status st = stub->UpdateDefinitions(&uctx, ::services::Empty(), &e);
  if (!st.ok()) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  }
  ASSERT_TRUE(GetFeatures(*stub, &f).ok());
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

TEST(TavroServiceTest, GeneralOptionsWithZeroValuesSurviveARestart) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ::services::GeneralOptions set;
  {
    grpc::ClientContext ctx;
    ASSERT_TRUE(agent->Stub()->GetGeneralOptions(&ctx, ::services::Empty(), &set).ok());
  }
  // Zero is a value of its own, not "unset": the icon's zero (None)
  // replaces a default that is not zero; the periods must stay positive.
  ASSERT_NE(set.icon(), ::services::GeneralOptions::None);
  set.set_icon(::services::GeneralOptions::None);
  set.set_updates(::services::GeneralOptions::Install);
  set.set_quarantinettl(7);
  set.set_scanreportttl(9);
  set.set_definitionupdate(set.definitionupdate() + 60);
  {
    grpc::ClientContext ctx;
    ::services::Empty e;
    const grpc::Status st = agent->Stub()->SetGeneralOptions(&ctx, set, &e);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }
  // The supervisor took the new period.
  EXPECT_TRUE(agent->WaitForLog("def update rescheduled")) << agent->Log();
  ASSERT_TRUE(WIFEXITED(agent->Stop()));
  ASSERT_FALSE(agent->Start());
  ::services::GeneralOptions got;
  grpc::ClientContext ctx;
  ASSERT_TRUE(agent->Stub()->GetGeneralOptions(&ctx, ::services::Empty(), &got).ok());
  EXPECT_EQ(got.quarantinettl(), 7);
  EXPECT_EQ(got.scanreportttl(), 9);
  EXPECT_EQ(got.icon(), ::services::GeneralOptions::None);
  EXPECT_EQ(got.updates(), ::services::GeneralOptions::Install);
  EXPECT_EQ(got.definitionupdate(), set.definitionupdate());
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

TEST(TavroServiceTest, ToggleRealTimeProtection) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  auto stub = agent->Stub();
  for (bool active : {true, false}) {
    SCOPED_TRACE(active);
    ::services::FeatureState req;
    req.set_feature(::services::ActiveProtection);
    req.set_active(active);
    grpc::ClientContext ctx;
    ::services::Empty e;
    // A start that fails is kept in the feature's status, not returned.
    const grpc::Status st = stub->ToggleFeature(&ctx, req, &e);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ::services::Features f;
    ASSERT_TRUE(GetFeatures(*stub, &f).ok());
    const ::services::FeatureStatus ap = Feature(f, ::services::ActiveProtection);
    EXPECT_EQ(ap.active(), active);
    if (active && !ap.ready()) {
      EXPECT_TRUE(ap.error()) << ap.ShortDebugString();
    }
    if (!active) {
      EXPECT_FALSE(ap.ready());
    }
  }
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// Serves the sample definitions source over HTTP, holding every request
// until Release(): the agent's initial definitions update, and with it its
// activity, waits for the test.
class GatedSource {
 public:
  GatedSource() {
    const std::string share = std::filesystem::path(TAVRO_BIN_DIR).parent_path().string() + "/share";
    server_.set_mount_point("/defsrc", share + "/defsrc");
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return released_; });
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~GatedSource() {
    Release();
    server_.stop();
    thread_.join();
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/defsrc"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::thread thread_;
};

bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1200 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return pred();
}

TEST(TavroServiceTest, MonitorActivityReceivesEventsAndAStalledClientHoldsUpNobody) {
  GatedSource source;
  testing::AgentProcessOptions o;
  o.defs_remote = source.Url();
  auto made = AgentProcess::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  AgentProcess& agent = **made;
  ASSERT_FALSE(agent.Start(/*wait_ready=*/false));

  MonitorClient stalled(agent, /*read=*/false);
  MonitorClient reader(agent, /*read=*/true);
  ASSERT_TRUE(agent.WaitForLog("monitor client registered", 2)) << agent.Log();
  // Now the initial definitions update runs and the agent becomes ready.
  source.Release();
  ASSERT_TRUE(agent.WaitForLog("scheduled scan tracker starting")) << agent.Log();

  auto has = [&](::services::ActivityEvent_ObserverKind kind, ::services::ActivityEvent_Action action) {
    for (const auto& e : reader.Events()) {
      if (e.observer().kind() == kind && e.action() == action) return true;
    }
    return false;
  };
  // The end of the definitions update, then the tracker's schedule change.
  EXPECT_TRUE(Eventually([&] { return has(::services::ActivityEvent::DefUpdateOp, ::services::ActivityEvent::Completed); }))
      << agent.Log();
  EXPECT_TRUE(Eventually([&] { return has(::services::ActivityEvent::SchScanOp, ::services::ActivityEvent::Changed); }))
      << agent.Log();

  // The client that does not read holds up neither the agent nor others.
  auto stub = agent.Stub();
  ::services::Features f;
  EXPECT_TRUE(GetFeatures(*stub, &f).ok());
  grpc::ClientContext dctx;
  ::services::ThreatDefStatus defs;
  ASSERT_TRUE(stub->GetThreatDefStatus(&dctx, ::services::Empty(), &defs).ok());
  EXPECT_NE(defs.version(), "0");
  EXPECT_TRUE(WIFEXITED(agent.Stop()));
}

TEST(TavroServiceTest, BadInputAndManyClientsLeaveTheAgentServing) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  auto ch = agent->Channel();
  // Bytes that are no message, an unknown enum value, an oversized request.
  EXPECT_FALSE(RawUnary(ch, "/services.TavroAgent/SetGeneralOptions", "\xff\xff\xff\x01garbage", 10).ok());
  {
    ::services::FeatureState bad;
    bad.set_feature(static_cast<::services::FeatureType>(77));
    bad.set_active(true);
    grpc::ClientContext ctx;
    ::services::Empty e;
    (void)agent->Stub()->ToggleFeature(&ctx, bad, &e);  // answered either way
  }
  {
    ::services::GeneralOptions huge;
    huge.mutable_proxy()->set_server(std::string(4 << 20, 'p'));
    grpc::ClientContext ctx;
    ::services::Empty e;
    EXPECT_EQ(agent->Stub()->SetGeneralOptions(&ctx, huge, &e).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  }
  // Monitor clients that go away mid-stream, and many callers at once.
  for (int i = 0; i < 4; ++i) MonitorClient gone(*agent, /*read=*/i % 2 == 0);
  std::atomic<int> answered{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 16; ++i) {
    callers.emplace_back([&] {
      auto stub = agent->Stub();
      for (int n = 0; n < 20; ++n) {
        ::services::Features f;
        if (GetFeatures(*stub, &f).ok()) ++answered;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), 16 * 20);
  // The stored options are untouched by what was refused.
  ::services::GeneralOptions got;
  grpc::ClientContext ctx;
  ASSERT_TRUE(agent->Stub()->GetGeneralOptions(&ctx, ::services::Empty(), &got).ok());
  EXPECT_EQ(got.proxy().server(), "");
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}
// Each thread of a process ("tid name"): its voluntary context switches so
// far, that is how many times it went to sleep, read from /proc.
std::map<std::string, long> Sleeps(pid_t pid) {
  std::map<std::string, long> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        out[task.path().filename().string() + " " + name] = std::stol(line.substr(24));
      }
    }
  }
  return out;
}

// An agent with nothing to do sleeps (on a laptop every wake-up costs
// battery): no thread wakes more than about once a second. A thread that
// waits a second at a time counts about ten sleeps in five seconds; one
// that polled every 100 ms counted over fifty, every 20 ms over two
// hundred. Idle is the quietest of a few windows, so the work of the start
// and a busy machine do not count.
TEST(TavroServiceTest, AnIdleAgentSleeps) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  constexpr auto kWindow = std::chrono::seconds(5);
  constexpr long kMostPerThread = 20;
  long quietest = -1;
  std::string busiest;
  for (int i = 0; i < 8 && (quietest < 0 || quietest > kMostPerThread); ++i) {
    const std::map<std::string, long> before = Sleeps(agent->Pid());
    std::this_thread::sleep_for(kWindow);  // the window measured, not a wait for an event
    long most = 0;
    std::string who;
    for (const auto& [thread, n] : Sleeps(agent->Pid())) {
      auto was = before.find(thread);
      if (was != before.end() && n - was->second > most) {
        most = n - was->second;
        who = thread;
      }
    }
    if (quietest < 0 || most < quietest) {
      quietest = most;
      busiest = who;
    }
  }
  EXPECT_LE(quietest, kMostPerThread) << "thread " << busiest << " of the agent slept " << quietest
                                      << " times in " << kWindow.count() << " s";
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

}  // namespace
}  // namespace tavro::service_binary_test
