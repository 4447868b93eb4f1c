// Attacks on the real tavro program by a hostile local user or client, each
// followed by a look that shows no harm (fixture: tavro/testing/agent_process.h).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/testing/agent_process.h"
#include "tavro/testing/start_agent.h"

namespace tavro::attack_binary_test {
namespace {

namespace fs = std::filesystem;
using qxscan::qxtest::Eicar;
using services::testing::Deadline;
using testing::AgentProcess;
using testing::StartAgent;

grpc::Status GetFeatures(::services::TavroAgent::Stub& stub, int seconds = 5) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(seconds));
  ::services::Features f;
  return stub.GetFeatures(&ctx, ::services::Empty(), &f);
}

base::UniqueFd PlainConnect(int port) {
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fd;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return base::UniqueFd();
  return fd;
}

int ThreadsOf(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    ++n;
  }
  return n;
}

std::unique_ptr<grpc::ClientContext> Ctx(int seconds = 30) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(Deadline(seconds));
  return c;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(120)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

void WriteFile(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << body;
  f.close();
  ASSERT_TRUE(f.good()) << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True while process `pid` holds `path` open.
bool HoldsOpen(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fs::read_symlink(e.path(), ec) == path) return true;
  }
  return false;
}

// The test signature the engine takes two seconds over before it reports.
std::string SlowThreat() { return std::string("TAVRO-") + "TEST-PAUSE-SIGNATURE"; }

// A local user without a certificate holds more plain connections than the
// agent has descriptors, then lets them go: the agent serves new clients
// again within seconds, and a client that was connected all along keeps
// being served.
TEST(TavroAttackTest, DescriptorFloodWithoutCertificateDoesNotStopTheService) {
  constexpr unsigned kLimit = 256;
  testing::AgentProcessOptions o;
  o.open_files_limit = kLimit;
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  auto held = agent->Stub();
  ASSERT_TRUE(GetFeatures(*held).ok());

  std::vector<base::UniqueFd> flood;
  for (unsigned i = 0; i < 2 * kLimit; ++i) {
    base::UniqueFd fd = PlainConnect(agent->Port());
    ASSERT_GE(fd.get(), 0) << "connect " << i;
    flood.push_back(std::move(fd));
  }
  // The attack did what it does: the agent ran out of descriptors.
  ASSERT_TRUE(agent->WaitForLog("Too many open files", 1, std::chrono::seconds(20))) << agent->Log();
  EXPECT_TRUE(GetFeatures(*held).ok());
  flood.clear();

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  grpc::Status st;
  int tries = 0;
  do {
    // A new channel each time: a fresh client, as the next one to come.
    st = GetFeatures(*agent->Stub(), 2);
    ++tries;
  } while (!st.ok() && std::chrono::steady_clock::now() < until);
  EXPECT_TRUE(st.ok()) << st.error_message() << "\n" << agent->Log();
  EXPECT_LE(tries, 10) << "served again only after " << tries << " tries";
  // Served by a new listener, the old one having stopped accepting.
  EXPECT_GE(agent->CountLog("listener stopped accepting; serving on a new one"), 1) << agent->Log();
  EXPECT_TRUE(GetFeatures(*held).ok());
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// While real-time protection scans an infected file, the attacker swaps the
// watched folder for another real folder holding an innocent file of the
// same name. Neither the primary nor the secondary action may touch the
// innocent file, and the record must not claim a remediation.
TEST(TavroAttackTest, FolderSwappedDuringOnAccessScanLeavesTheInnocentFile) {
  testing::AgentProcessOptions o;
  o.defs_remote = "file://" + fs::path(TAVRO_BIN_DIR).parent_path().string() + "/share/defsrc-scanner";
  auto made = AgentProcess::Make(o);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::unique_ptr<AgentProcess> agent = std::move(*made);
  const std::string watch = agent->Home() + "/watch";
  ASSERT_TRUE(fs::create_directory(watch));
  {
    std::ofstream toml(agent->Home() + "/tavro.toml", std::ios::app);
    toml << "\n[services.ap]\ntest_source = \"" << watch << "\"\n";
  }
  ASSERT_FALSE(agent->Start());
  ASSERT_TRUE(agent->WaitForLog("using ap test source")) << agent->Log();
  ::services::ApOptions opts;
  opts.set_primaryaction(::services::Quarantine);
  opts.set_secondaryaction(::services::Delete);
  ::services::Empty e;
  ASSERT_TRUE(agent->Stub()->SetApOptions(Ctx().get(), opts, &e).ok());
  ::services::FeatureState on;
  on.set_feature(::services::ActiveProtection);
  on.set_active(true);
  ASSERT_TRUE(agent->Stub()->ToggleFeature(Ctx().get(), on, &e).ok());

  const std::string path = watch + "/report.bin";
  ASSERT_NO_FATAL_FAILURE(WriteFile(path, SlowThreat()));
  // The engine is reading the file: the agent has held it open for a while.
  ASSERT_TRUE(Eventually([&] {
    if (!HoldsOpen(agent->Pid(), path)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return HoldsOpen(agent->Pid(), path);
  })) << agent->Log();
  fs::rename(watch, watch + ".scanned");
  ASSERT_TRUE(fs::create_directory(watch));
  ASSERT_NO_FATAL_FAILURE(WriteFile(path, "innocent"));

  ::services::ApEvent record;
  ASSERT_TRUE(Eventually([&] {
    auto ctx = Ctx();
    auto stub = agent->Stub();
    auto reader = stub->ApHistory(ctx.get(), ::services::Empty());
    ::services::ApEvent ev;
    bool found = false;
    while (reader->Read(&ev)) {
      if (ev.object() == path) {
        record = ev;
        found = true;
      }
    }
    (void)reader->Finish();
    return found;
  })) << agent->Log();
  EXPECT_EQ(ReadFile(path), "innocent");
  EXPECT_EQ(ReadFile(watch + ".scanned/report.bin"), SlowThreat());
  EXPECT_EQ(record.action(), ::services::Skip) << record.ShortDebugString();
  EXPECT_EQ(record.meta().count("rem_at"), 0u) << record.ShortDebugString();
  EXPECT_EQ(record.meta().count("rem_qid"), 0u) << record.ShortDebugString();
  ASSERT_EQ(record.meta().count("rem_err"), 1u) << record.ShortDebugString();
  EXPECT_EQ(record.meta().at("rem_err"), "file replaced since detection");
  {
    auto ctx = Ctx();
    auto stub = agent->Stub();
    auto reader = stub->ListQuarantine(ctx.get(), ::services::Empty());
    ::services::QuarantineEntry q;
    EXPECT_FALSE(reader->Read(&q)) << q.ShortDebugString();
    (void)reader->Finish();
  }
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// A scan reports two files; the attacker renames one away and writes an
// innocent file at its path. Remediating the report leaves the innocent file
// alone and says why, while the untouched file is remediated as asked.
TEST(TavroAttackTest, FileReplacedAfterTheScanIsNotRemediatedFromTheReport) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  // Beside the home rather than in it: the agent leaves its own folders out
  // of scans.
  const std::string dir = agent->Home() + ".scanned";
  ASSERT_TRUE(fs::create_directory(dir));
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  const std::string swapped = dir + "/swapped.com", kept = dir + "/kept.com";
  ASSERT_NO_FATAL_FAILURE(WriteFile(swapped, Eicar()));
  ASSERT_NO_FATAL_FAILURE(WriteFile(kept, Eicar()));

  auto stub = agent->Stub();
  ::services::ScanCreateRequest req;
  req.set_type(::services::Custom);
  req.add_location(dir);
  ::services::Scan scan;
  ASSERT_TRUE(stub->ScanCreate(Ctx().get(), req, &scan).ok());
  {
    auto ctx = Ctx(120);
    auto reader = stub->ScanStart(ctx.get(), scan);
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) {
    }
    const grpc::Status st = reader->Finish();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << agent->Log();
  }
  std::map<std::string, ::services::ScanEvent> threats;  // by path
  {
    auto ctx = Ctx();
    auto reader = stub->ScanReportThreats(ctx.get(), scan);
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) threats[ev.object()] = ev;
    ASSERT_TRUE(reader->Finish().ok());
  }
  ASSERT_EQ(threats.size(), 2u) << agent->Log();
  // The report keeps which file the engine read.
  EXPECT_EQ(threats[swapped].meta().count("file_id"), 1u) << threats[swapped].ShortDebugString();

  fs::rename(swapped, dir + "/moved-away.com");
  ASSERT_NO_FATAL_FAILURE(WriteFile(swapped, "innocent"));
  for (auto action : {::services::Delete, ::services::Quarantine}) {
    SCOPED_TRACE(action);
    ::services::ScanRemediationRequest rem;
    rem.set_scanid(scan.id());
    auto* a = rem.add_actions();
    a->set_eventid(threats[swapped].id());
    a->set_action(action);
    ::services::ScanRemediationResponse resp;
    const grpc::Status st = stub->ScanReportRemediate(Ctx().get(), rem, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(resp.results_size(), 1);
    EXPECT_FALSE(resp.results(0).value()) << resp.ShortDebugString();
    EXPECT_EQ(resp.results(0).reason(), "file replaced since detection");
    EXPECT_EQ(ReadFile(swapped), "innocent");
  }
  ::services::ScanRemediationRequest rem;
  rem.set_scanid(scan.id());
  auto* a = rem.add_actions();
  a->set_eventid(threats[kept].id());
  a->set_action(::services::Delete);
  ::services::ScanRemediationResponse resp;
  ASSERT_TRUE(stub->ScanReportRemediate(Ctx().get(), rem, &resp).ok());
  ASSERT_EQ(resp.results_size(), 1);
  EXPECT_TRUE(resp.results(0).value()) << resp.ShortDebugString();
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// A client opens far more activity streams than the agent allows on one
// connection and never reads them: the streams past the cap are refused
// with RESOURCE_EXHAUSTED, the agent's threads stay bounded, and other
// calls are still served.
TEST(TavroAttackTest, UnreadActivityStreamsDoNotGrowThreads) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  auto channel = agent->Channel();
  auto stub = ::services::TavroAgent::NewStub(channel);
  ASSERT_TRUE(GetFeatures(*stub).ok());
  const int before = ThreadsOf(agent->Pid());

  struct Stream {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<::services::ActivityEvent>> reader;
  };
  constexpr int kStreams = 600;
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    auto s = std::make_unique<Stream>();
    s->reader = stub->MonitorActivity(&s->ctx, ::services::Empty());
    streams.push_back(std::move(s));
  }
  // One more, read: refused at once.
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(10));
    auto reader = stub->MonitorActivity(&ctx, ::services::Empty());
    ::services::ActivityEvent ev;
    EXPECT_FALSE(reader->Read(&ev));
    const grpc::Status st = reader->Finish();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << st.error_message();
  }
  // The streams opened before it have reached the agent by now (they came
  // first on the same connection); a moment for their threads to start.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const int during = ThreadsOf(agent->Pid());
  EXPECT_LT(during, before + 64) << "before " << before << ", with " << kStreams << " streams " << during;
  std::printf("agent threads: %d before, %d with %d unread streams\n", before, during, kStreams);
  EXPECT_TRUE(GetFeatures(*stub).ok());
  EXPECT_TRUE(GetFeatures(*agent->Stub()).ok());
  EXPECT_TRUE(agent->WaitForLog("too many activity monitors", 1, std::chrono::seconds(5)));

  for (auto& s : streams) s->ctx.TryCancel();
  for (auto& s : streams) (void)s->reader->Finish();
  streams.clear();
  // The slots come free again: a new stream is held open until its
  // deadline instead of being refused. The agent learns of the cancels on
  // its own time, so a refusal right after them is asked again.
  grpc::Status st;
  EXPECT_TRUE(Eventually(
      [&] {
        grpc::ClientContext ctx;
        ctx.set_deadline(Deadline(2));
        auto reader = stub->MonitorActivity(&ctx, ::services::Empty());
        ::services::ActivityEvent ev;
        while (reader->Read(&ev)) {
        }
        st = reader->Finish();
        return st.error_code() != grpc::StatusCode::RESOURCE_EXHAUSTED;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// The proxy credentials reach the update tool on its command line: with a
// password configured, the agent warns at start when /proc lets every user
// read command lines.
TEST(TavroAttackTest, ProxyPasswordOnAReadableProcIsWarnedAbout) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ::services::GeneralOptions o;
  ASSERT_TRUE(agent->Stub()->GetGeneralOptions(Ctx().get(), ::services::Empty(), &o).ok());
  o.mutable_proxy()->set_server("proxy.invalid:3128");
  o.mutable_proxy()->set_user("user");
  o.mutable_proxy()->set_password("secret");
  ::services::Empty e;
  const grpc::Status set = agent->Stub()->SetGeneralOptions(Ctx().get(), o, &e);
  ASSERT_TRUE(set.ok()) << set.error_message();
  EXPECT_EQ(agent->CountLog("proc with hidepid=invisible"), 0);
  ASSERT_TRUE(WIFEXITED(agent->Stop()));
  ASSERT_FALSE(agent->Start());
  std::ifstream mounts("/proc/mounts");
  std::stringstream text;
  text << mounts.rdbuf();
  const bool hidden = text.str().find(" /proc proc ") != std::string::npos &&
                      (text.str().find("hidepid=2") != std::string::npos ||
                       text.str().find("hidepid=invisible") != std::string::npos);
  EXPECT_EQ(agent->CountLog("proc with hidepid=invisible"), hidden ? 0 : 1) << agent->Log();
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

}  // namespace
}  // namespace tavro::attack_binary_test
