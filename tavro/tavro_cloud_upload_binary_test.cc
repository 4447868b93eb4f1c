// The real tavro program as a managed agent uploading to the real tgateway
// on loopback (plaintext: the TLS road is the cloud client's own test):
// scan reports after their hold, in order across a failed send, and a
// stalled gateway that must not hold the local service or its activity
// streams.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/subprocess.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/testing/agent_process.h"

namespace tavro::cloud_upload_binary_test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using services::testing::Deadline;

constexpr const char* kSite = "6b0e3c4d-2a1f-4e8b-9c7d-5f4a3b2c1d0e";

template <typename Pred>
bool Soon(Pred pred, int tenths = 900) {
  for (int i = 0; i < tenths && !pred(); ++i) std::this_thread::sleep_for(100ms);
  return pred();
}

// A managed agent whose event synchronisation runs every second against a
// tgateway process of its own.
class UploadAgent {
 public:
  // The fixture hands the agent no TAVRO_ variable, hence the name.
  void Make(const std::string& report_hold = "", const std::string& defs_remote = "") {
    port_ = testing::AgentProcess::FreeLoopbackPort();
    if (!report_hold.empty()) setenv("TCLOUD_REPORT_HOLD_SECONDS", report_hold.c_str(), 1);
    testing::AgentProcessOptions o;
    o.defs_remote = defs_remote;
    o.args = {"-gateway", "127.0.0.1:" + std::to_string(port_), "-site", kSite};
    auto a = testing::AgentProcess::Make(o);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    agent = std::move(*a);
    std::ofstream(agent->Home() + "/tcloud.toml")
        << "[gateway]\nssl = false\ngateway_url = \"127.0.0.1:" << port_ << "\"\nconnect_timeout = 2000000000\n"
        << "[runtime]\npolicy_uuid = \"policy-1\"\nheartbeat_freq = 1000000000\nevent_sync_freq = 1000000000\n";
  }
  ~UploadAgent() {
    if (agent && agent->Pid() > 0) agent->Stop();
    StopGateway();
    unsetenv("TCLOUD_REPORT_HOLD_SECONDS");
  }
  void StartGateway() {
    gw_pid_ = base::testing::Spawn({std::string(TAVRO_BIN_DIR) + "/tgateway", "--listen",
                                    "127.0.0.1:" + std::to_string(port_), "--script", Home() + "/script.json",
                                    "--log", Home() + "/requests.jsonl"});
  }
  void StopGateway() {
    if (gw_pid_ <= 0) return;
    kill(gw_pid_, SIGTERM);
    base::testing::Wait(gw_pid_);
    gw_pid_ = -1;
  }
  void Script(json extra) const {
    json j = {{"register", {{"identity", {{"tenantUuid", "tenant-1"}, {"siteUuid", kSite}, {"agentUuid", "agent-1"}}}}}};
    j.update(extra);
    std::ofstream(Home() + "/script.json.tmp") << j.dump();
    std::filesystem::rename(Home() + "/script.json.tmp", Home() + "/script.json");
  }
  std::vector<json> Requests(const std::string& call) const {
    std::vector<json> out;
    std::ifstream in(Home() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded() && j["call"] == call) out.push_back(j);
    }
    return out;
  }
  size_t Count(const std::string& call) const { return Requests(call).size(); }
  const std::string& Home() const { return agent->Home(); }

  // Runs a Custom scan of `folder` to its end; its id.
  std::string RunCustomScan(const std::string& folder) {
    auto stub = agent->Stub();
    ::services::ScanCreateRequest req;
    req.set_type(::services::Custom);
    req.add_location(folder);
    ::services::Scan scan;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(Deadline());
      grpc::Status st = stub->ScanCreate(&ctx, req, &scan);
      EXPECT_TRUE(st.ok()) << st.error_message();
    }
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(120));
    auto reader = stub->ScanStart(&ctx, scan);
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) {
    }
    grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return scan.id();
  }

  std::unique_ptr<testing::AgentProcess> agent;

 private:
  int port_ = 0;
  pid_t gw_pid_ = -1;
};

TEST(CloudUploadBinaryTest, CustomScanReportsArriveAfterTheHoldAndInOrderAfterAFailedSend) {
  UploadAgent m;
  m.Make("3");
  ASSERT_TRUE(m.agent);
  // Every scan-report upload fails until the script changes.
  m.Script({{"sendScanResult", {{"status", 14}, {"message", "down for maintenance"}}}});
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.Count("Register") >= 1; })) << m.agent->Log();

  const std::string folder = m.Home() + "/scanme";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/clean.txt") << "hello";
  const std::string first = m.RunCustomScan(folder);
  const std::string second = m.RunCustomScan(folder);
  ASSERT_NE(first, second);

  // Once held long enough the older report is tried, and each pass stops at
  // its failure: the newer one is never tried before it.
  ASSERT_TRUE(Soon([&] { return m.Count("SendScanResult") >= 2; })) << m.agent->Log();
  for (const json& r : m.Requests("SendScanResult")) EXPECT_EQ(r["request"]["scanUuid"], first);
  EXPECT_TRUE(m.agent->WaitForLog("scan record sync stopped at a failed send")) << m.agent->Log();

  m.Script(json::object());
  ASSERT_TRUE(Soon([&] {
    auto rs = m.Requests("SendScanResult");
    return !rs.empty() && rs.back()["request"]["scanUuid"] == second;
  })) << m.agent->Log();
  std::vector<json> rs = m.Requests("SendScanResult");
  ASSERT_GE(rs.size(), 3u);
  EXPECT_EQ(rs[rs.size() - 2]["request"]["scanUuid"], first);
  const json& report = rs.back()["request"];
  EXPECT_EQ(report["scanType"], "CUSTOM");
  EXPECT_EQ(report["agentIdentity"]["agentUuid"], "agent-1");
  EXPECT_EQ(report["policyUuid"], "policy-1");
  EXPECT_NE(report.value("agentVersion", ""), "");
  EXPECT_TRUE(report["endTime"].contains("timestamp"));
  // Both accepted: later passes send nothing more.
  const size_t sent = rs.size();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(m.Count("SendScanResult"), sent);
}

TEST(CloudUploadBinaryTest, AStalledGatewayLeavesTheLocalServiceAndStreamsAnswering) {
  UploadAgent m;
  m.Make();
  ASSERT_TRUE(m.agent);
  m.Script(json::object());
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.Count("Heartbeat") >= 1; })) << m.agent->Log();

  // From now on the gateway takes a minute over every upload.
  m.Script({{"sendAgentEvent", {{"delayMs", 60000}}}, {"sendScanResult", {{"delayMs", 60000}}},
            {"sendApEvent", {{"delayMs", 60000}}}});
  testing::ActivityMonitor local(*m.agent);
  ASSERT_TRUE(m.agent->WaitForLog("monitor client registered")) << m.agent->Log();
  auto stub = m.agent->Stub();
  // Each definitions update gives two events the cloud monitor forwards.
  for (int i = 0; i < 3; ++i) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    ::services::Empty e;
    ASSERT_TRUE(stub->UpdateDefinitions(&ctx, ::services::Empty(), &e).ok());
    ASSERT_TRUE(Soon([&] {
      int done = 0;
      for (const auto& ev : local.Events()) {
        done += ev.observer().kind() == ::services::ActivityEvent::DefUpdateOp &&
                ev.action() == ::services::ActivityEvent::Completed;
      }
      return done >= i + 1;
    })) << m.agent->Log();
  }
  EXPECT_GE(m.Count("SendAgentEvent"), 1u);
  // The local service answers at once meanwhile.
  const auto start = std::chrono::steady_clock::now();
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(5));
  ::services::Features f;
  ASSERT_TRUE(stub->GetFeatures(&ctx, ::services::Empty(), &f).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // And the agent stops without waiting for the gateway.
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(m.agent->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s);
}

}  // namespace
}  // namespace tavro::cloud_upload_binary_test
