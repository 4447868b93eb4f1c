// The real tavro program as a managed agent against the real tgateway over
// TLS with a CA made for the test run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/subprocess.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/testing/agent_process.h"

namespace tavro {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The agent runs under the sanitizers on a busy machine: generous waits.
template <typename Pred>
bool Soon(Pred pred) {
  for (int i = 0; i < 600 && !pred(); ++i) std::this_thread::sleep_for(50ms);
  return pred();
}

constexpr const char* kSite = "3f1c2a9e-7d4b-4c1e-9a8f-0b6d5e4c3a21";

// tgateway as a process of its own, TLS with the test CA's server
// certificate; its script and request log in `dir`.
class Gateway {
 public:
  Gateway(std::string dir, const services::testing::TestPki& pki, int port)
      : dir_(std::move(dir)), pki_(pki), port_(port) {}
  ~Gateway() { Stop(); }

  void Start() {
    pid_ = base::testing::Spawn({std::string(TAVRO_BIN_DIR) + "/tgateway", "--listen",
                                 "127.0.0.1:" + std::to_string(port_), "--script", dir_ + "/script.json", "--log",
                                 dir_ + "/requests.jsonl", "--cert", pki_.Path("server.pem"), "--key",
                                 pki_.Path("server.key")});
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
  void Script(const json& j) const { std::ofstream(dir_ + "/script.json") << j.dump(); }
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
  void Make(const std::string& heartbeat_freq_ns, int timeout_s = 2) {
    auto p = services::testing::TestPki::Make();
    ASSERT_TRUE(p.ok());
    pki = std::move(*p);
    int port = testing::AgentProcess::FreeLoopbackPort();
    testing::AgentProcessOptions o;
    o.args = {"-gateway", "127.0.0.1:" + std::to_string(port), "-site", kSite, "-ssl_gateway"};
    auto a = testing::AgentProcess::Make(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    agent = std::move(*a);
    std::ofstream(agent->Home() + "/tcloud.toml")
        << "[gateway]\nssl = true\ngateway_url = \"127.0.0.1:" << port << "\"\nca_file = \"" << pki->Path("ca.pem")
        << "\"\nconnect_timeout = " << timeout_s << "000000000\n"
        << "[runtime]\npolicy_uuid = \"policy-1\"\nheartbeat_freq = " << heartbeat_freq_ns
        << "\nevent_sync_freq = 3600000000000\n";
    gateway = std::make_unique<Gateway>(agent->Home(), *pki, port);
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
  EXPECT_EQ(m.agent->Stop(), 0);
  json stored = json::parse(m.Stored());
  EXPECT_EQ(stored["Config"]["Agent"], Identity("agent-3", "site-2"));
  EXPECT_EQ(stored["Config"]["Runtime"]["PolicyUuid"], "policy-1");
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] {
    std::vector<json> h = m.gateway->Requests("Heartbeat");
    return h.size() > before + 2 && h.back()["request"]["agentIdentity"] == Identity("agent-3", "site-2");
  }));
  EXPECT_EQ(json::parse(m.Stored())["Config"]["Agent"], Identity("agent-3", "site-2"));
  EXPECT_EQ(m.agent->Stop(), 0);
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
  EXPECT_EQ(m.agent->Stop(), 0);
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
  EXPECT_EQ(m.agent->Stop(), 0);
  unsetenv("TUPDATE_ARGV_LOG");
}

}  // namespace
}  // namespace tavro
