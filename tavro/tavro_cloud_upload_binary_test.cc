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
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/history/stored_ap_history.h"
#include "tavro/services/history/stored_scan_history.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/services/schema/package.h"
#include "tavro/storage/fs_storage.h"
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

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An id as the agent makes them from a counter (nanoseconds since 1970).
std::string IdOf(int64_t counter) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(INT64_MAX - counter));
  return buf;
}

// Records in the agent's store before it starts, as an earlier run left
// them: detections by id, and reports of scheduled scans by id.
void StoreRecords(const std::string& home, const std::vector<std::string>& detections,
                  const std::vector<std::string>& reports) {
  (void)::tavro::services::InitPackage();  // a second call in the process answers an error
  log::Logger logger(std::make_shared<log::MemoryWriter>(), {});
  auto store = storage::NewFsStorage(home + "/cdb", logger);
  ASSERT_TRUE(store.ok()) << store.error().Text();
  auto ap = ::tavro::services::NewApHistory(store->get(), logger);
  ASSERT_TRUE(ap.ok());
  for (const std::string& id : detections) {
    ::services::ApEvent e;
    e.set_id(id);
    e.set_at(NowNanos() / 1000000000);
    e.set_object("/home/ann/Downloads/eicar-" + id + ".com");
    e.set_threat("EICAR-Test-File");
    e.set_by("/usr/bin/curl");
    ASSERT_FALSE((*ap)->Save(e));
  }
  auto scans = ::tavro::services::NewScanHistory(store->get(), logger);
  ASSERT_TRUE(scans.ok());
  for (const std::string& id : reports) {
    ::tavro::services::ScanRecord r;
    r.id = id;
    r.start = base::Time::FromUnix(NowNanos() / 1000000000 - 3600);
    r.duration = 30s;
    r.meta["scheduled-scan"] = "true";
    ASSERT_FALSE((*scans)->Save(r));
  }
  (*store)->Close();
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
  // And the agent stops without waiting for the gateway. The monitor stops
  // first: the event in flight is cancelled and those queued are dropped,
  // none of them logged as a failed send.
  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(m.agent->Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 30s);
  EXPECT_EQ(m.agent->CountLog("failed to send defs update event"), 0) << m.agent->Log();
}

// A report larger than the gateway can receive (1,100 threats under paths of
// about 3,900 bytes) goes with its threat list cut to fit, and the reports
// after it are not held back.
TEST(CloudUploadBinaryTest, AReportTooLargeForTheGatewayIsSentCutAndLaterReportsFollow) {
  UploadAgent m;
  m.Make("1");
  ASSERT_TRUE(m.agent);
  m.Script(json::object());
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.Count("Heartbeat") >= 1; })) << m.agent->Log();

  std::string folder = m.Home() + "/many";
  while (folder.size() < 3800) folder += "/" + std::string(std::min<size_t>(200, 3800 - folder.size()), 'd');
  std::filesystem::create_directories(folder);
  constexpr int kThreats = 1100;
  for (int i = 0; i < kThreats; ++i) {
    std::ofstream(folder + "/eicar-" + std::to_string(i) + ".com") << qxscan::qxtest::Eicar();
  }
  const std::string big = m.RunCustomScan(m.Home() + "/many");
  const std::string clean = m.Home() + "/clean";
  std::filesystem::create_directories(clean);
  std::ofstream(clean + "/clean.txt") << "hello";
  const std::string small = m.RunCustomScan(clean);
  ASSERT_TRUE(Soon([&] {
    auto rs = m.Requests("SendScanResult");
    return !rs.empty() && rs.back()["request"]["scanUuid"] == small;
  })) << m.agent->Log();
  std::vector<json> rs = m.Requests("SendScanResult");
  ASSERT_EQ(rs.size(), 2u);
  const json& report = rs[0]["request"];
  EXPECT_EQ(report["scanUuid"], big);
  const int sent = static_cast<int>(report["threats"].size());
  EXPECT_GT(sent, 100);
  EXPECT_EQ(sent + report.value("threatsLeftOut", 0), kThreats);
  EXPECT_EQ(report["threatStats"]["2"], kThreats) << report["threatStats"].dump();
  EXPECT_TRUE(m.agent->WaitForLog("scan report threats cut to fit the message")) << m.agent->Log();
}

// A detection the gateway refuses for what it is (invalid argument) is
// logged with its id, size and status and passed over; those after it
// still go.
TEST(CloudUploadBinaryTest, ADetectionTheGatewayRefusesIsPassedOver) {
  UploadAgent m;
  m.Make();
  ASSERT_TRUE(m.agent);
  const int64_t now = NowNanos();
  const std::vector<std::string> ids = {IdOf(now - 3000000000), IdOf(now - 2000000000), IdOf(now - 1000000000)};
  StoreRecords(m.Home(), ids, {});
  m.Script({{"sendApEvent", {{"statusFor", {{ids[1], 3}}}, {"message", "threat name not allowed"}}}});
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.Count("SendApEvent") >= 3; })) << m.agent->Log();
  std::vector<json> sent = m.Requests("SendApEvent");
  ASSERT_EQ(sent.size(), 3u);  // each once: the refused one is not tried again
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(sent[i]["request"]["threatId"], ids[i]);
  EXPECT_TRUE(m.agent->WaitForLog("upload passed over: the gateway will not take it")) << m.agent->Log();
  const std::string log = m.agent->Log();
  const size_t at = log.find("upload passed over: the gateway will not take it");
  const size_t begin = log.rfind('\n', at) + 1;
  const std::string line = log.substr(begin, log.find('\n', at) - begin);
  EXPECT_NE(line.find(ids[1]), std::string::npos) << line;
  EXPECT_NE(line.find("\"size\":"), std::string::npos) << line;
  EXPECT_NE(line.find("\"status\":3"), std::string::npos) << line;
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(m.Count("SendApEvent"), 3u);
}

// Agent up before the gateway can register it: the event synchronisation
// sends nothing until the agent has its identity, then everything, each
// under that identity.
TEST(CloudUploadBinaryTest, NothingIsUploadedBeforeTheAgentIsRegistered) {
  UploadAgent m;
  m.Make();
  ASSERT_TRUE(m.agent);
  const int64_t now = NowNanos();
  const std::vector<std::string> ids = {IdOf(now - 3000000000), IdOf(now - 2000000000), IdOf(now - 1000000000)};
  StoreRecords(m.Home(), ids, {IdOf(now - 500000000)});
  m.Script({{"register", {{"status", 14}}}});
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] {
    return m.Count("SendApEvent") > 0 || m.agent->CountLog("ap event sync waits for registration") >= 2;
  })) << m.agent->Log();
  m.Script(json::object());  // the gateway registers the agent from now on
  ASSERT_TRUE(Soon([&] { return m.Count("SendApEvent") >= 3 && m.Count("SendScanResult") >= 1; })) << m.agent->Log();
  std::vector<json> sent = m.Requests("SendApEvent");
  for (const json& r : sent) EXPECT_EQ(r["request"]["agentIdentity"].value("agentUuid", ""), "agent-1") << r.dump();
  for (const json& r : m.Requests("SendScanResult")) {
    EXPECT_EQ(r["request"]["agentIdentity"].value("agentUuid", ""), "agent-1") << r.dump();
  }
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(sent[i]["request"]["threatId"], ids[i]);
}

// Reports stored while the clock was a day ahead: a report made after the
// clock went back still sorts before them and is uploaded.
TEST(CloudUploadBinaryTest, AReportMadeAfterTheClockSteppedBackIsUploaded) {
  UploadAgent m;
  m.Make("1");
  ASSERT_TRUE(m.agent);
  const int64_t ahead = NowNanos() + int64_t{86400} * 1000000000;
  StoreRecords(m.Home(), {}, {IdOf(ahead), IdOf(ahead + 1000000000)});
  m.Script(json::object());
  m.StartGateway();
  ASSERT_FALSE(m.agent->Start());
  ASSERT_TRUE(Soon([&] { return m.Count("SendScanResult") >= 2; })) << m.agent->Log();
  const std::string folder = m.Home() + "/scanme";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/clean.txt") << "hello";
  const std::string later = m.RunCustomScan(folder);
  EXPECT_LT(later, IdOf(ahead + 1000000000));
  ASSERT_TRUE(Soon([&] {
    auto rs = m.Requests("SendScanResult");
    return !rs.empty() && rs.back()["request"]["scanUuid"] == later;
  })) << m.agent->Log();
}

}  // namespace
}  // namespace tavro::cloud_upload_binary_test
