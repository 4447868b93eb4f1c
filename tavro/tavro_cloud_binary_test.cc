// The real tavro program as a managed agent against the real tgateway over
// TLS with a CA made for the test run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/subprocess.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/testing/agent_process.h"

namespace tavro::cloud_binary_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using qxscan::qxtest::Eicar;
using services::testing::Deadline;

// The agent runs under the sanitizers on a busy machine: generous waits.
template <typename Pred>
bool Soon(Pred pred, int seconds = 30) {
  for (int i = 0; i < seconds * 20 && !pred(); ++i) std::this_thread::sleep_for(50ms);
  return pred();
}

constexpr const char* kSite = "3f1c2a9e-7d4b-4c1e-9a8f-0b6d5e4c3a21";

// tgateway as a process of its own, TLS with the test CA's server
// certificate unless `tls` is false; its script and request log in `dir`.
class Gateway {
 public:
  Gateway(std::string dir, const services::testing::TestPki& pki, int port, bool tls = true)
      : dir_(std::move(dir)), pki_(pki), port_(port), tls_(tls) {}
  ~Gateway() { Stop(); }

  void Start() {
    std::vector<std::string> args = {std::string(TAVRO_BIN_DIR) + "/tgateway", "--listen",
                                     "127.0.0.1:" + std::to_string(port_), "--script", dir_ + "/script.json", "--log",
                                     dir_ + "/requests.jsonl"};
    if (tls_) args.insert(args.end(), {"--cert", pki_.Path("server.pem"), "--key", pki_.Path("server.key")});
    pid_ = base::testing::Spawn(args);
    // Serving once the port accepts.
    (void)Soon([&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      return ok;
    });
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    base::testing::Wait(pid_);
    pid_ = -1;
  }
  // Replaced in one step: the gateway reads it again at every call.
  void Script(const json& j) const {
    std::ofstream(dir_ + "/script.json.tmp") << j.dump();
    std::filesystem::rename(dir_ + "/script.json.tmp", dir_ + "/script.json");
  }
  std::vector<json> Requests(const std::string& call = "") const {
    std::vector<json> out;
    std::ifstream in(dir_ + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && (call.empty() || j["call"] == call)) out.push_back(j);
    }
    return out;
  }
  size_t Count(const std::string& call) const { return Requests(call).size(); }
  int port() const { return port_; }

 private:
  std::string dir_;
  const services::testing::TestPki& pki_;
  int port_;
  bool tls_;
  pid_t pid_ = -1;
};

json Identity(const std::string& agent, const std::string& site) {
  return {{"tenantUuid", "tenant-1"}, {"siteUuid", site}, {"agentUuid", agent}};
}

json StringWork(const char* type, const std::string& value) {
  return {{"workType", type}, {"workId", std::string("w-") + type},
          {"params", {{"type", "google.protobuf.StringValue"}, {"value", value}}}};
}

struct ManagedAgent {
  // Set before Make: the gateway's transport, how often detections and
  // reports are uploaded, and where definitions come from (empty: the
  // sample source, which holds no test signature).
  bool tls = true;
  std::string event_sync_ns = "3600000000000";
  std::string defs_remote;

  void Make(const std::string& heartbeat_freq_ns, int timeout_s = 2) {
    auto p = services::testing::TestPki::Make();
    ASSERT_TRUE(p.ok());
    pki = std::move(*p);
    int port = testing::AgentProcess::FreeLoopbackPort();
    testing::AgentProcessOptions o;
    o.defs_remote = defs_remote;
    o.args = {"-gateway", "127.0.0.1:" + std::to_string(port), "-site", kSite};
    if (tls) o.args.push_back("-ssl_gateway");
    auto a = testing::AgentProcess::Make(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    agent = std::move(*a);
    std::ofstream toml(agent->Home() + "/tcloud.toml");
    toml << "[gateway]\nssl = " << (tls ? "true" : "false") << "\ngateway_url = \"127.0.0.1:" << port << "\"\n";
    if (tls) toml << "ca_file = \"" << pki->Path("ca.pem") << "\"\n";
    toml << "connect_timeout = " << timeout_s << "000000000\n"
         << "[runtime]\npolicy_uuid = \"policy-1\"\nheartbeat_freq = " << heartbeat_freq_ns
         << "\nevent_sync_freq = " << event_sync_ns << "\n";
    gateway = std::make_unique<Gateway>(agent->Home(), *pki, port, tls);
  }
  // Runs one step of the cloud client now and waits until the agent logged
  // `seen` (the step's work ran); the gateway then answers with nothing
  // again, so that no later step repeats the work.
  bool Order(const std::vector<json>& work, const std::string& seen) {
    gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}, {"heartbeat", {{"work", work}}}});
    const int before = agent->CountLog(seen);
    kill(agent->Pid(), SIGUSR2);
    const bool ran = agent->WaitForLog(seen, before + 1);
    gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
    return ran;
  }
  // The gateway's agent events of one kind ("scanStatus", ...), in order.
  std::vector<json> AgentEvents(const std::string& kind) const {
    std::vector<json> out;
    for (const json& r : gateway->Requests("SendAgentEvent")) {
      if (r["request"].contains(kind)) out.push_back(r["request"][kind]);
    }
    return out;
  }
  std::string Stored() const {
    base::Result<std::string> r = base::ReadFile(agent->Home() + "/cdb/svccfg/tcloud.json");
    return r.ok() ? *r : "";
  }
  std::unique_ptr<services::testing::TestPki> pki;
  std::unique_ptr<testing::AgentProcess> agent;
  std::unique_ptr<Gateway> gateway;
};

TEST(CloudBinaryTest, RegistersHeartbeatsRunsWorkAndSurvivesABadGateway) {
  ManagedAgent m;
  m.Make("1000000000");  // 1 s
  ASSERT_TRUE(m.agent);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}, {"magicNumber", "m-1"}}}});
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());

  // Registered once ready, then heartbeats on the configured interval.
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") >= 3; }));
  std::vector<json> regs = m.gateway->Requests("Register");
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0]["request"]["agentIdentity"]["siteUuid"], kSite);
  EXPECT_EQ(regs[0]["request"]["policyUuid"], "policy-1");
  EXPECT_NE(regs[0]["request"].value("deviceHWId", ""), "");
  std::vector<json> hbs = m.gateway->Requests("Heartbeat");
  EXPECT_EQ(hbs[0]["request"]["agentIdentity"]["agentUuid"], "agent-1");
  EXPECT_NE(hbs[0]["request"].value("agentVersion", ""), "");

  // Identity work from a heartbeat: the next heartbeats carry the new ids.
  m.gateway->Script({{"heartbeat", {{"work", {StringWork("SET_AGENT_UUID", "agent-2"), StringWork("SET_SITE_UUID", "site-2")}}}}});
  ASSERT_TRUE(Soon([&] {
    std::vector<json> h = m.gateway->Requests("Heartbeat");
    return h.back()["request"]["agentIdentity"]["agentUuid"] == "agent-2";
  }));
  m.gateway->Script(json::object());
  EXPECT_EQ(m.gateway->Requests("Heartbeat").back()["request"]["agentIdentity"]["siteUuid"], "site-2");

  // Unauthenticated heartbeat: the agent registers again in the same step.
  m.gateway->Script({{"heartbeat", {{"status", 16}}},
                     {"register", {{"identity", Identity("agent-3", "site-2")}}}});
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Register") >= 2; }));
  EXPECT_TRUE(m.agent->WaitForLog("re-registering"));
  m.gateway->Script({{"register", {{"identity", Identity("agent-3", "site-2")}}}});

  // A gateway that stalls: each call ends at its deadline and the loop
  // goes on; a gateway that is down: the same, and it resumes afterwards.
  m.gateway->Script({{"heartbeat", {{"delayMs", 30000}}}, {"register", {{"identity", Identity("agent-3", "site-2")}}}});
  ASSERT_TRUE(m.agent->WaitForLog("DeadlineExceeded", 2));
  m.gateway->Stop();
  ASSERT_TRUE(m.agent->WaitForLog("Unavailable"));
  m.gateway->Script({{"register", {{"identity", Identity("agent-3", "site-2")}}}});
  size_t before = m.gateway->Count("Heartbeat");
  m.gateway->Start();
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") >= before + 2; }));

  // What is stored after a restart equals what was registered.
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
  json stored = json::parse(m.Stored());
  EXPECT_EQ(stored["Config"]["Agent"], Identity("agent-3", "site-2"));
  EXPECT_EQ(stored["Config"]["Runtime"]["PolicyUuid"], "policy-1");
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] {
    std::vector<json> h = m.gateway->Requests("Heartbeat");
    return h.size() > before + 2 && h.back()["request"]["agentIdentity"] == Identity("agent-3", "site-2");
  }));
  EXPECT_EQ(json::parse(m.Stored())["Config"]["Agent"], Identity("agent-3", "site-2"));
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
}

TEST(CloudBinaryTest, Sigusr2RunsOneStepAtOnce) {
  ManagedAgent m;
  m.Make("3600000000000");  // an hour: only the first step and the signal's
  ASSERT_TRUE(m.agent);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") == 1; }));
  kill(m.agent->Pid(), SIGUSR2);
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") == 2; }));
  EXPECT_EQ(m.gateway->Count("Register"), 1u);
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
  EXPECT_NE(m.agent->Log().find("closing cloud agent"), std::string::npos);
}


json Work(const char* type, const char* params_type = nullptr, json value = nullptr) {
  json w = {{"workType", type}, {"workId", std::string("w-") + type}};
  if (params_type != nullptr) w["params"] = {{"type", params_type}, {"value", value}};
  return w;
}

std::vector<::services::ScheduledScan> ScheduledScans(::services::TavroAgent::Stub& stub) {
  grpc::ClientContext ctx;
  auto reader = stub.ListScheduledScans(&ctx, ::services::Empty());
  std::vector<::services::ScheduledScan> out;
  ::services::ScheduledScan s;
  while (reader->Read(&s)) out.push_back(s);
  (void)reader->Finish();
  return out;
}

std::vector<int> Permissions(::services::TavroAgent::Stub& stub) {
  grpc::ClientContext ctx;
  ::services::PermissionsResponse perms;
  if (!stub.GetPermissions(&ctx, ::services::Empty(), &perms).ok()) return {-1};
  std::vector<int> out(perms.permissions().begin(), perms.permissions().end());
  std::sort(out.begin(), out.end());
  return out;
}

// A gateway locks the machine down (a policy without permissions), then
// answers 16 so that the agent forgets its UUID: after a restart the
// machine, which has held a policy, gets no first-run permissions back.
TEST(CloudBinaryTest, ALockedDownPolicySurvivesAnUnauthenticatedGatewayAndARestart) {
  ManagedAgent m;
  m.Make("3600000000000");  // an hour: steps come from SIGUSR2 only
  ASSERT_TRUE(m.agent);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") == 1; }));
  auto stub = m.agent->Stub();
  EXPECT_FALSE(Permissions(*stub).empty());  // the first run's grant

  json locked = {{"policyUuid", "pol-locked"}, {"name", "Locked"}};
  ASSERT_TRUE(m.Order({Work("UPDATE_POLICY", "com.tavro.tcloud.gateway.agent.grpc.Policy", locked)}, "policy applied"))
      << m.agent->Log();
  EXPECT_EQ(Permissions(*stub), std::vector<int>{});

  m.gateway->Script({{"heartbeat", {{"status", 16}}}, {"register", {{"status", 16}}}});
  const int refused = m.agent->CountLog("failed to register");
  kill(m.agent->Pid(), SIGUSR2);
  ASSERT_TRUE(m.agent->WaitForLog("failed to register", refused + 1)) << m.agent->Log();
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
  json stored = json::parse(m.Stored());
  EXPECT_FALSE(stored["Config"]["Agent"].contains("agentUuid")) << stored.dump();
  EXPECT_EQ(stored["Config"]["Runtime"]["PolicyUuid"], "pol-locked");

  const int starts = m.agent->CountLog("starting cloud agent");
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(m.agent->WaitForLog("starting cloud agent", starts + 1)) << m.agent->Log();
  stub = m.agent->Stub();
  EXPECT_EQ(Permissions(*stub), std::vector<int>{}) << m.agent->Log();
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
}

// A heartbeat that orders a policy: options, permissions (as a local caller
// without an entry of its own sees them), scheduled scans and the
// heartbeat interval change; exclusions replace the cloud's lists; a
// gateway-ordered quick scan is scheduled under its own name; software
// updates need https packages and run the update tool over TLS.
TEST(CloudBinaryTest, PolicyExclusionsScanAndUpdateWork) {
  ManagedAgent m;
  m.Make("3600000000000");  // an hour: steps come from SIGUSR2 only
  ASSERT_TRUE(m.agent);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
  const std::string argv_log = m.agent->Home() + "/tupdate-argv.log";
  setenv("TUPDATE_ARGV_LOG", argv_log.c_str(), 1);
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.gateway->Count("Heartbeat") == 1; }));
  auto stub = m.agent->Stub();

  json policy = {
      {"policyUuid", "policy-2"},
      {"name", "Servers"},
      {"perms", {"ScanRun", "QuarantineManage", "ExclusionActions"}},
      {"generalOptions",
       {{"heartbeatInterval", 2000000000}, {"autoDeleteQuarantine", true}, {"quarantineTtl", 45},
        {"autoDeleteScanHistory", true}, {"scanReportTtl", 20}, {"definitionUpdateInterval", 6},
        {"outdatedDefinitionInterval", 3}}},
      {"scanSetting",
       {{"options", {{"primaryAction", "QUARANTINE"}, {"secondaryAction", "DELETE"}}},
        {"schedules",
         {{{"scanType", "FULL"}, {"name", "Nightly"}, {"schedule", {{"day", {"Monday"}}, {"hour", 2}, {"minute", 30}}},
           {"opts", {{"scanArchives", true}}}, {"enabled", true}},
          {{"scanType", "QUICK"}, {"name", "No time"}, {"opts", json::object()}}}}}},
  };
  json exclusions = {{"items", {{{"type", "FILEPATH"}, {"data", "/opt/cloud-excluded"}},
                                {{"type", "FILENAME"}, {"data", "cloud.bin"}},
                                {{"type", "FILEPATH"}, {"data", "relative"}}}}};
  json pkg = json::array({{{"PackageVersion", "11.0.31.1"}, {"URL", "http://repo.invalid/pkgs"},
                           {"MarelPackageType", {{"PackageType", "tavro-agent"}}}}});
  m.gateway->Script({{"heartbeat",
                      {{"work",
                        {Work("UPDATE_POLICY", "com.tavro.tcloud.gateway.agent.grpc.Policy", policy),
                         Work("UPDATE_EXCLUSIONS", "com.tavro.tcloud.gateway.agent.grpc.Exclusions", exclusions),
                         Work("QUICK_SCAN"), Work("PAUSE_SCAN"), Work("CANCEL_SCAN"),
                         Work("UPDATE_SOFTWARE", "google.protobuf.StringValue", pkg.dump())}}}}});
  kill(m.agent->Pid(), SIGUSR2);
  ASSERT_TRUE(m.agent->WaitForLog("policy applied"));
  ASSERT_TRUE(m.agent->WaitForLog("software update refused"));
  m.gateway->Script(json::object());

  EXPECT_EQ(Permissions(*stub), (std::vector<int>{::services::ScanRun, ::services::QuarantineManage,
                                                  ::services::ExclusionActions}));
  {
    grpc::ClientContext ctx;
    ::services::GeneralOptions g;
    ASSERT_TRUE(stub->GetGeneralOptions(&ctx, ::services::Empty(), &g).ok());
    EXPECT_EQ(g.quarantinettl(), 45);
    EXPECT_EQ(g.scanreportttl(), 20);
    EXPECT_EQ(g.definitionupdate(), 6);
  }
  bool nightly = false, quick = false;
  for (const auto& s : ScheduledScans(*stub)) {
    nightly |= s.id().name() == "Nightly" && s.id().type() == ::services::Full && s.schedule().hour() == 2;
    quick |= s.id().name() == "Quick Scan (D)";
    EXPECT_NE(s.id().name(), "No time");
  }
  EXPECT_TRUE(nightly);
  EXPECT_TRUE(m.agent->WaitForLog("skipping scheduled scan without schedule or options"));
  EXPECT_TRUE(m.agent->WaitForLog("starting quick scan"));
  (void)quick;  // the one-off scan may have run and gone already
  EXPECT_TRUE(m.agent->WaitForLog("path exclusions updated"));
  EXPECT_TRUE(m.agent->WaitForLog("invalid path from cloud"));
  EXPECT_TRUE(m.agent->WaitForLog("package url is not https"));
  // The stored runtime: the new policy and its heartbeat, saturated at a day.
  json stored = json::parse(m.Stored());
  EXPECT_EQ(stored["Config"]["Runtime"]["PolicyUuid"], "policy-2");
  EXPECT_EQ(stored["Config"]["Runtime"]["Heartbeat"], 86400000000000LL);
  EXPECT_TRUE(m.agent->WaitForLog("policy value exceeds max, clamped"));

  // Over TLS with an https repository the update tool runs with the
  // definition's repository and package; a definitions update starts.
  pkg[0]["URL"] = "https://repo.invalid/pkgs";
  m.gateway->Script({{"heartbeat",
                      {{"work",
                        {Work("UPDATE_SOFTWARE", "google.protobuf.StringValue", pkg.dump()),
                         Work("UPDATE_DEFINITIONS")}}}}});
  kill(m.agent->Pid(), SIGUSR2);
  ASSERT_TRUE(m.agent->WaitForLog("starting update definitions"));
  m.gateway->Script(json::object());
  std::ifstream argv_in(argv_log);
  std::string line, last;
  while (std::getline(argv_in, line)) last = line;
  ASSERT_FALSE(last.empty());
  std::vector<std::string> argv = json::parse(last).get<std::vector<std::string>>();
  std::vector<std::string> head(argv.begin(), argv.begin() + std::min<size_t>(argv.size(), 8));
  EXPECT_EQ(head, (std::vector<std::string>{"pkg", "update", "--rt", "direct", "--ru", "https://repo.invalid/pkgs",
                                            "--pkg", "tavro-agent=11.0.31.1"}));
  EXPECT_TRUE(Soon([&] { return m.agent->Log().find("\"taskId\":\"UpdateDefsNow\"") != std::string::npos; }));
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
  unsetenv("TUPDATE_ARGV_LOG");
}


// Definitions holding the scanner's test signatures (the sample source has
// none): the test file and the engine's two-second stall.
std::string ScannerDefs() {
  return "file://" + std::filesystem::path(TAVRO_BIN_DIR).parent_path().string() + "/share/defsrc-scanner";
}

// Real-time protection switched on and ready to answer the kernel.
bool ApReady(::services::TavroAgent::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  ::services::Features f;
  if (!stub.GetFeatures(&ctx, ::services::Empty(), &f).ok()) return false;
  for (const auto& s : f.status()) {
    if (s.feature() != ::services::ActiveProtection) continue;
    if (!s.active()) {
      grpc::ClientContext tctx;
      tctx.set_deadline(Deadline());
      ::services::FeatureState on;
      on.set_feature(::services::ActiveProtection);
      on.set_active(true);
      ::services::Empty e;
      (void)stub.ToggleFeature(&tctx, on, &e);
    }
    return s.active() && s.ready() && !s.error();
  }
  return false;
}

template <typename Out, typename Call>
std::vector<Out> ReadAll(Call call) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  auto reader = call(&ctx);
  std::vector<Out> out;
  Out v;
  while (reader->Read(&v)) out.push_back(v);
  (void)reader->Finish();
  return out;
}

std::vector<::services::ApEvent> ApHistory(::services::TavroAgent::Stub& stub) {
  return ReadAll<::services::ApEvent>([&](grpc::ClientContext* c) { return stub.ApHistory(c, ::services::Empty()); });
}

std::vector<::services::QuarantineEntry> Quarantine(::services::TavroAgent::Stub& stub) {
  return ReadAll<::services::QuarantineEntry>(
      [&](grpc::ClientContext* c) { return stub.ListQuarantine(c, ::services::Empty()); });
}

// `path` written and closed by this process as the agent's own simulated
// kernel sees it: protection scans it after the fact, it cannot refuse.
int InjectWrite(const testing::AgentProcess& agent, const std::string& path) {
  return base::testing::RunTool({std::string(TAVRO_BIN_DIR) + "/qxav-inject", "--socket", agent.Home() + "/k.sock",
                                 "--fileop", "close", "--modified", "--path", path, "--pid",
                                 std::to_string(getpid())});
}

std::string Attr(const json& trace, const char* key) {
  return trace.contains("attributes") ? trace["attributes"].value(key, "") : "";
}

// A detection of real-time protection reaches the gateway once, with its
// quarantine entry's id; the gateway's UN_QUARANTINE and DELETE_QUARANTINE
// of that id restore or delete exactly that entry and are reported back as
// quarantine events. The gateway learns the id from the upload alone.
TEST(CloudBinaryTest, ApDetectionIsUploadedOnceAndTheGatewayRestoresOrDeletesItsQuarantineEntry) {
  if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
  ManagedAgent m;
  m.event_sync_ns = "1000000000";  // detections go up within a second
  m.defs_remote = ScannerDefs();
  m.Make("3600000000000");
  ASSERT_TRUE(m.agent);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(m.agent->WaitForLog("registered")) << m.agent->Log();
  auto stub = m.agent->Stub();
  ASSERT_TRUE(Soon([&] { return ApReady(*stub); }, 120)) << m.agent->Log();

  const std::string files = m.agent->Home() + "/files";
  std::filesystem::create_directories(files);
  // Detects, quarantines, uploads `name`; the detection and its upload.
  auto detect = [&](const std::string& name, size_t uploads) -> std::pair<::services::ApEvent, json> {
    const std::string path = files + "/" + name;
    std::ofstream(path) << Eicar();
    EXPECT_EQ(InjectWrite(*m.agent, path), 0) << m.agent->Log();
    ::services::ApEvent det;
    EXPECT_TRUE(Soon(
        [&] {
          for (const auto& h : ApHistory(*stub)) {
            if (h.object() == path) det = h;
          }
          return !det.id().empty();
        },
        60))
        << m.agent->Log();
    EXPECT_TRUE(Soon([&] { return m.gateway->Count("SendApEvent") >= uploads; }, 60)) << m.agent->Log();
    std::vector<json> sent = m.gateway->Requests("SendApEvent");
    return {det, sent.size() >= uploads ? sent[uploads - 1]["request"] : json::object()};
  };

  const std::string restored = files + "/restore-me.com";
  auto [det, up] = detect("restore-me.com", 1);
  ASSERT_FALSE(det.id().empty());
  EXPECT_EQ(det.action(), ::services::Quarantine) << det.ShortDebugString();
  EXPECT_FALSE(std::filesystem::exists(restored));
  const std::string qid = det.meta().count("rem_qid") ? det.meta().at("rem_qid") : "";
  ASSERT_FALSE(qid.empty()) << det.ShortDebugString();

  // The message: identity, policy, versions, time and the threat with its
  // file trace first and its process trace second.
  EXPECT_EQ(up["threatId"], det.id());
  EXPECT_EQ(up["time"]["timestamp"], std::to_string(det.at() * 1000));  // milliseconds
  EXPECT_EQ(up["agentIdentity"], Identity("agent-1", kSite));
  EXPECT_NE(up["deviceIdentity"].value("name", ""), "");
  EXPECT_EQ(up["policyUuid"], "policy-1");
  const std::string version = up.value("agentVersion", "");
  EXPECT_EQ(std::count(version.begin(), version.end(), '.'), 3) << up.dump();
  // Its own definitions version, or the installed one when it has none.
  if (!det.defversion().empty()) {
    EXPECT_EQ(up["defVersion"], det.defversion());
  }
  EXPECT_NE(up.value("defVersion", ""), "");
  const json& threat = up["threat"];
  EXPECT_EQ(threat["name"], "EICAR-Test-File");
  EXPECT_EQ(threat.value("severity", 0), det.threatseverity());
  EXPECT_EQ(threat.value("category", 0), det.threatcategory());
  EXPECT_EQ(threat["actionTaken"], "QUARANTINE");
  EXPECT_EQ(threat["quarantineUuid"], qid);
  ASSERT_EQ(threat["traces"].size(), 2u) << up.dump();
  const json& file = threat["traces"][0];
  const json& proc = threat["traces"][1];
  EXPECT_EQ(file["traceType"], "FILE");
  EXPECT_EQ(Attr(file, "path"), restored);
  for (const char* key : {"ext", "md5", "sha256", "type"}) {
    auto it = det.meta().find(key);
    EXPECT_EQ(file["attributes"].contains(key), it != det.meta().end()) << key;
    if (it != det.meta().end()) {
      EXPECT_EQ(Attr(file, key), it->second) << key;
    }
  }
  EXPECT_EQ(proc.value("traceType", "PROCESS"), "PROCESS");
  EXPECT_EQ(Attr(proc, "application"), det.by());
  EXPECT_EQ(Attr(proc, "pid"), std::to_string(getpid()));
  std::map<std::string, std::string> meta(det.meta().begin(), det.meta().end());
  EXPECT_EQ(threat["extAttributes"].get<decltype(meta)>(), meta);
  ASSERT_TRUE(Soon([&] {
    for (const auto& q : Quarantine(*stub)) {
      if (q.entryid() == qid) return q.object() == restored;
    }
    return false;
  })) << m.agent->Log();

  // Restore by the id the gateway was sent: the file is back and the entry
  // gone; the gateway hears of it.
  ASSERT_TRUE(m.Order({StringWork("UN_QUARANTINE", qid)}, "quarantine item restored")) << m.agent->Log();
  EXPECT_TRUE(std::filesystem::exists(restored));
  std::ifstream back(restored);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(back), {}), Eicar());
  for (const auto& q : Quarantine(*stub)) EXPECT_NE(q.entryid(), qid);
  auto quarantine_event = [&](const std::string& id) {
    for (const json& e : m.AgentEvents("quarantineStatus")) {
      if (e.value("quarantineUuid", "") == id) return e;
    }
    return json();
  };
  ASSERT_TRUE(Soon([&] { return !quarantine_event(qid).is_null(); })) << m.agent->Log();
  EXPECT_EQ(quarantine_event(qid).value("action", "DELETE"), "RESTORE");
  EXPECT_EQ(quarantine_event(qid).value("outcome", false), true);

  // A second detection is the second upload (the first is not sent again);
  // its entry deleted, with an unknown id refused beside it.
  auto [det2, up2] = detect("delete-me.com", 2);
  ASSERT_FALSE(det2.id().empty());
  EXPECT_EQ(up2["threatId"], det2.id());
  const std::string qid2 = up2["threat"].value("quarantineUuid", "");
  ASSERT_FALSE(qid2.empty()) << up2.dump();
  ASSERT_NE(qid2, qid);
  ASSERT_TRUE(m.Order({StringWork("UN_QUARANTINE", "no-such-entry"), StringWork("DELETE_QUARANTINE", qid2)},
                      "quarantine item deleted"))
      << m.agent->Log();
  EXPECT_TRUE(m.agent->WaitForLog("failed restore quarantine item"));
  for (const auto& q : Quarantine(*stub)) EXPECT_NE(q.entryid(), qid2);
  EXPECT_FALSE(std::filesystem::exists(files + "/delete-me.com"));
  ASSERT_TRUE(Soon([&] { return !quarantine_event(qid2).is_null(); })) << m.agent->Log();
  EXPECT_EQ(quarantine_event(qid2).value("action", "DELETE"), "DELETE");
  EXPECT_EQ(quarantine_event(qid2).value("outcome", false), true);
  std::vector<json> sent = m.gateway->Requests("SendApEvent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["request"]["threatId"], det.id());
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
}

// Processes whose program holds the engine's two-second stall signature:
// the system part of a quick scan spends two seconds on each, so the scan
// runs far longer than the test needs it running. Contents differ so that
// no verdict cache shortens it.
class SlowProcesses {
 public:
  SlowProcesses(const std::string& dir, int count) {
    std::filesystem::create_directories(dir);
    std::ifstream in("/bin/sleep", std::ios::binary);
    const std::string program((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int i = 0; i < count; ++i) {
      const std::string path = dir + "/slow" + std::to_string(i);
      std::ofstream(path, std::ios::binary) << program << qxscan::qxtest::TestPattern("PAUSE") << " " << i;
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
      pids_.push_back(base::testing::Spawn({path, "600"}));
    }
  }
  ~SlowProcesses() {
    for (pid_t pid : pids_) {
      if (pid > 0) kill(pid, SIGKILL);
      base::testing::Wait(pid);
    }
  }

 private:
  std::vector<pid_t> pids_;
};

::services::ScheduledScanInfo ScanInfo(::services::TavroAgent::Stub& stub) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  ::services::ScheduledScanInfo info;
  (void)stub.GetScheduledScanInfo(&ctx, ::services::Empty(), &info);
  return info;
}

// Set for the programs the test starts, while it lives.
struct EnvVar {
  EnvVar(const char* name, std::string value) : name(name), value(std::move(value)) {
    setenv(name, this->value.c_str(), 1);
  }
  ~EnvVar() { unsetenv(name); }
  const char* name;
  const std::string value;
};

// A plaintext gateway: a software update is refused before the update tool
// runs, however sound the package; a definitions update runs and its
// progress reaches the gateway. A gateway-ordered quick scan runs as the
// scheduled scan "Quick Scan (D)", which the gateway pauses, resumes and
// cancels while it runs, and whose progress the gateway follows.
TEST(CloudBinaryTest, PlaintextGatewayUpdatesNoSoftwareButDrivesScansAndHearsProgress) {
  ManagedAgent m;
  m.tls = false;
  m.defs_remote = ScannerDefs();
  m.Make("3600000000000");
  ASSERT_TRUE(m.agent);
  EnvVar argv_log("TUPDATE_ARGV_LOG", m.agent->Home() + "/tupdate-argv.log");
  SlowProcesses slow(m.agent->Home() + "/slow", 40);
  m.gateway->Script({{"register", {{"identity", Identity("agent-1", kSite)}}}});
  m.gateway->Start();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(m.agent->WaitForLog("registered")) << m.agent->Log();
  auto stub = m.agent->Stub();
  // The first update has installed the definitions and ended.
  ASSERT_TRUE(Soon(
      [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(Deadline());
        ::services::ThreatDefStatus d;
        return stub->GetThreatDefStatus(&ctx, ::services::Empty(), &d).ok() && !d.version().empty() && !d.updating();
      },
      120))
      << m.agent->Log();

  json pkg = json::array({{{"PackageVersion", "11.0.31.1"}, {"URL", "https://repo.invalid/pkgs"}, {"MD5", "0f1e2d"},
                           {"MarelPackageType", {{"PackageType", "tavro-agent"}}}}});
  const size_t updates_before = m.AgentEvents("agentUpdateStatus").size();
  ASSERT_TRUE(m.Order({Work("UPDATE_SOFTWARE", "google.protobuf.StringValue", pkg.dump()), Work("UPDATE_DEFINITIONS")},
                      "starting update definitions"))
      << m.agent->Log();
  EXPECT_TRUE(m.agent->WaitForLog("gateway connection is not tls")) << m.agent->Log();
  EXPECT_EQ(m.agent->CountLog("\"md5\":\"0f1e2d\""), 1) << m.agent->Log();
  EXPECT_FALSE(std::filesystem::exists(argv_log.value));
  std::vector<json> updates;
  ASSERT_TRUE(Soon(
      [&] {
        updates = m.AgentEvents("agentUpdateStatus");
        updates.erase(updates.begin(), updates.begin() + static_cast<long>(std::min(updates_before, updates.size())));
        return updates.size() >= 2;
      },
      60))
      << m.agent->Log();
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].value("updateStatus", "IN_PROGRESS"), "IN_PROGRESS");
  EXPECT_EQ(updates[1].value("updateStatus", "IN_PROGRESS"), "COMPLETED");
  for (const json& u : updates) EXPECT_EQ(u["updateType"], "DEFINITIONS");

  // The scan's statuses as the gateway heard them, in order.
  auto statuses = [&] {
    std::vector<std::string> out;
    for (const json& e : m.AgentEvents("scanStatus")) {
      EXPECT_EQ(e.value("scanType", "QUICK"), "QUICK") << e.dump();
      out.push_back(e.value("status", "SCAN_STARTED"));
    }
    return out;
  };
  auto heard = [&](const std::string& status) {
    return Soon([&] {
      std::vector<std::string> s = statuses();
      return std::find(s.begin(), s.end(), status) != s.end();
    });
  };
  ::services::ScheduledScanInfo info;
  auto current = [&](::services::ScheduledScanInfo::State state) {
    return Soon([&] {
      info = ScanInfo(*stub);
      return info.has_current() && info.current().state() == state;
    });
  };

  ASSERT_TRUE(m.Order({Work("QUICK_SCAN")}, "starting quick scan")) << m.agent->Log();
  ASSERT_TRUE(current(::services::ScheduledScanInfo::Running)) << info.ShortDebugString() << m.agent->Log();
  EXPECT_EQ(info.current().id().name(), "Quick Scan (D)");
  EXPECT_EQ(info.current().id().type(), ::services::Quick);
  const std::string scan = info.current().scan().id();
  ASSERT_FALSE(scan.empty());
  EXPECT_TRUE(heard("SCAN_STARTED")) << m.agent->Log();

  ASSERT_TRUE(m.Order({Work("PAUSE_SCAN")}, "pausing scan")) << m.agent->Log();
  ASSERT_TRUE(current(::services::ScheduledScanInfo::Paused)) << info.ShortDebugString() << m.agent->Log();
  EXPECT_EQ(info.current().scan().id(), scan);
  EXPECT_TRUE(heard("SCAN_PAUSED")) << m.agent->Log();

  ASSERT_TRUE(m.Order({Work("RESUME_SCAN")}, "resuming scan")) << m.agent->Log();
  ASSERT_TRUE(current(::services::ScheduledScanInfo::Running)) << info.ShortDebugString() << m.agent->Log();
  EXPECT_EQ(info.current().scan().id(), scan);
  EXPECT_TRUE(heard("SCAN_RESUMED")) << m.agent->Log();
  // Progress of the system stage, with a percentage.
  EXPECT_TRUE(heard("SCANNING_PROCESSES")) << m.agent->Log();

  ASSERT_TRUE(m.Order({Work("CANCEL_SCAN")}, "stopping scan")) << m.agent->Log();
  EXPECT_TRUE(Soon([&] { return !ScanInfo(*stub).has_current(); })) << m.agent->Log();
  EXPECT_TRUE(heard("SCAN_ABORTED")) << m.agent->Log();
  EXPECT_EQ(m.agent->CountLog("no current scheduled scan"), 0);
  const std::vector<std::string> seen = statuses();
  std::vector<std::string> order;
  for (const std::string& s : seen) {
    if (s != "SCANNING_PROCESSES" && s != "SCANNING_FILESYSTEM") order.push_back(s);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SCAN_STARTED", "SCAN_PAUSED", "SCAN_RESUMED", "SCAN_ABORTED"}));
  for (const json& e : m.AgentEvents("scanStatus")) {
    const std::string status = e.value("status", "SCAN_STARTED");
    const int percent = e.value("scanPercent", 0);
    if (status == "SCAN_ABORTED") {
      EXPECT_EQ(percent, 100);
    }
    if (status == "SCANNING_PROCESSES") {
      EXPECT_TRUE(percent >= 1 && percent <= 100) << e.dump();
    }
  }
  // A cancelled scan leaves no report.
  for (const auto& r : ReadAll<::services::ScanReport>(
           [&](grpc::ClientContext* c) { return stub->ScanHistory(c, ::services::Empty()); })) {
    EXPECT_NE(r.scan().id(), scan);
  }
  EXPECT_EQ(m.agent->Stop(), 0) << m.agent->Log();
}

}  // namespace
}  // namespace tavro::cloud_binary_test
