// Real-time protection end to end through the running tavro program: the
// simulated kernel with its driver, the real libHastrel opened by the agent
// from its install folder, the agent's scan engine and its judge of
// detections, reached over TLS by a gRPC client (fixture:
// tavro/testing/agent_process.h). An access is injected as the kernel would
// see it with qxav-inject, which blocks like the accessing thread until the
// agent's verdict comes back through the driver.
//
// The agent runs with its default configuration; only its definitions come
// from a source holding the scanner's test signatures (the sample source of
// the build has none), so that the test file is recognised.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/subprocess.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/testing/agent_process.h"

namespace tavro::hastrel_binary_test {
namespace {

using base::testing::RunTool;
using testing::AgentProcess;
using MonitorClient = testing::ActivityMonitor;
using qxscan::qxtest::Eicar;
using services::testing::Deadline;

constexpr const char* kBundle = "com.Quovane.iokit.av";

std::string Bin(const std::string& name) { return std::string(TAVRO_BIN_DIR) + "/" + name; }

// Polls `pred` for up to a minute: the bound only keeps a broken agent from
// hanging the test, a loaded machine never reaches it.
bool Eventually(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return true;
}

// The value under `key`, empty when there is none.
std::string Get(const google::protobuf::Map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

class TavroHastrelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the simulated kernel runs as root only";
    char tmpl[] = "/tmp/tavro-hastrel-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Inherited by the agent, and through it by the load tools its library
    // runs: it restarts the driver when it opens it.
    setenv("QXKSIM_SOCKET", (dir_ + "/k.sock").c_str(), 1);
    setenv("QXKSIM_LOG", (dir_ + "/k.log").c_str(), 1);
    setenv("QX_KEXT_TOOLS_DIR", TAVRO_BIN_DIR, 1);
    // The kernel waits its real time for a verdict.
    unsetenv("QXKSIM_CLOCK_RATE");
    ASSERT_EQ(mkdir((dir_ + "/files").c_str(), 0755), 0);
    // Real opens and writes of the files directly in "watched" reach the
    // driver as a writer's would; "files" is reached by injection only.
    ASSERT_EQ(mkdir((dir_ + "/watched").c_str(), 0755), 0);
    std::ofstream(dir_ + "/qxksimd.conf") << "watch " << dir_ << "/watched\n";
    setenv("QXKSIM_CONFIG", (dir_ + "/qxksimd.conf").c_str(), 1);
    ASSERT_EQ(RunTool({Bin("kextload"), "-b", kBundle}), 0);
    loaded_ = true;
  }

  void TearDown() override {
    // The agent lets go of the driver before the simulator stops.
    if (agent_ != nullptr) {
      if (agent_->Pid() > 0) agent_->Stop();
      agent_.reset();
    }
    if (loaded_) RunTool({Bin("kextunload"), "-b", kBundle});
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    unsetenv("QXKSIM_SOCKET");
    unsetenv("QXKSIM_LOG");
    unsetenv("QXKSIM_CONFIG");
    unsetenv("QX_KEXT_TOOLS_DIR");
  }

  // Starts the agent on a fresh home, its definitions from the source of
  // the scanner's test signatures.
  void StartAgent() {
    testing::AgentProcessOptions o;
    o.defs_remote = "file://" + std::filesystem::path(TAVRO_BIN_DIR).parent_path().string() + "/share/defsrc-scanner";
    auto made = AgentProcess::Make(o);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    agent_ = std::move(*made);
    base::Error err = agent_->Start();
    ASSERT_FALSE(err) << err.Text();
  }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/files/" + name;
    std::ofstream(path) << content;
    return path;
  }

  // One read of `path` by process `pid`: 1 denied, 0 allowed.
  int Inject(const std::string& path, pid_t pid) {
    return RunTool({Bin("qxav-inject"), "--path", path, "--pid", std::to_string(pid)});
  }

  void ToggleAp(bool active) {
    ::services::FeatureState req;
    req.set_feature(::services::ActiveProtection);
    req.set_active(active);
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    ::services::Empty e;
    const grpc::Status st = agent_->Stub()->ToggleFeature(&ctx, req, &e);
    ASSERT_TRUE(st.ok()) << st.error_message();
  }

  ::services::FeatureStatus ApStatus() {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    ::services::Features f;
    const grpc::Status st = agent_->Stub()->GetFeatures(&ctx, ::services::Empty(), &f);
    EXPECT_TRUE(st.ok()) << st.error_message();
    for (const auto& s : f.status()) {
      if (s.feature() == ::services::ActiveProtection) return s;
    }
    ADD_FAILURE() << "no status for real-time protection: " << f.ShortDebugString();
    return {};
  }

  std::vector<::services::ApEvent> History() {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    auto reader = agent_->Stub()->ApHistory(&ctx, ::services::Empty());
    std::vector<::services::ApEvent> out;
    ::services::ApEvent ev;
    while (reader->Read(&ev)) out.push_back(ev);
    const grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  }

  std::string KernelLog() const {
    std::ifstream in(dir_ + "/k.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::string dir_;
  bool loaded_ = false;
  std::unique_ptr<AgentProcess> agent_;
};

TEST_F(TavroHastrelTest, InfectedOpenDeniedRecordedAndStreamedCleanOpenAllowed) {
  StartAgent();
  ASSERT_TRUE(agent_ != nullptr && agent_->Pid() > 0);
  const std::string eicar = Write("eicar.com", Eicar());
  const std::string clean = Write("clean.txt", "hello");

  MonitorClient monitor(*agent_);
  ASSERT_TRUE(agent_->WaitForLog("monitor client registered")) << agent_->Log();
  ToggleAp(true);
  const ::services::FeatureStatus ap = ApStatus();
  ASSERT_TRUE(ap.active() && ap.ready() && !ap.error()) << ap.ShortDebugString() << "\n" << agent_->Log();

  // The driver-backed source serves the agent, not the folder stand-in.
  EXPECT_GE(agent_->CountLog("starting notification source"), 1) << agent_->Log();
  EXPECT_EQ(agent_->CountLog("using ap test source"), 0);

  // The accessing process is this one: a real process, not the agent.
  const pid_t pid = getpid();
  EXPECT_EQ(Inject(eicar, pid), 1) << agent_->Log() << "\nkernel:\n" << KernelLog();
  EXPECT_EQ(Inject(clean, pid), 0) << agent_->Log() << "\nkernel:\n" << KernelLog();

  // The detection is streamed to the monitor...
  auto streamed = [&]() -> std::optional<::services::ActivityEvent> {
    for (const auto& e : monitor.Events()) {
      if (e.observer().kind() == ::services::ActivityEvent::AP && e.target().id() == eicar) return e;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] { return streamed().has_value(); })) << agent_->Log();
  const ::services::ActivityEvent ev = *streamed();
  EXPECT_EQ(ev.action(), ::services::ActivityEvent::Access);
  EXPECT_EQ(ev.outcome(), ::services::ActivityEvent::ThreatDetected);
  EXPECT_EQ(ev.target().kind(), ::services::ActivityEvent::File);
  EXPECT_EQ(ev.source().kind(), ::services::ActivityEvent::Process);
  EXPECT_EQ(Get(ev.data(), "threat"), "EICAR-Test-File") << ev.ShortDebugString();
  EXPECT_EQ(Get(ev.data(), "pid"), std::to_string(pid)) << ev.ShortDebugString();
  EXPECT_FALSE(ev.observer().id().empty());

  // ...and kept in the detection history under the same id; the clean file
  // left no record.
  std::vector<::services::ApEvent> history;
  auto recorded = [&]() -> std::optional<::services::ApEvent> {
    for (const auto& h : history) {
      if (h.object() == eicar) return h;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(Eventually([&] {
    history = History();
    return recorded().has_value();
  })) << agent_->Log();
  const ::services::ApEvent det = *recorded();
  EXPECT_EQ(det.id(), ev.observer().id());
  EXPECT_EQ(det.threat(), "EICAR-Test-File");
  EXPECT_EQ(Get(det.meta(), "pid"), std::to_string(pid)) << det.ShortDebugString();
  EXPECT_FALSE(det.by().empty());
  EXPECT_GT(det.at(), 0);
  for (const auto& h : history) EXPECT_NE(h.object(), clean) << h.ShortDebugString();
  // The default action took the file away from its path.
  EXPECT_EQ(det.action(), ::services::Quarantine) << det.ShortDebugString();
  EXPECT_FALSE(std::filesystem::exists(eicar));

  EXPECT_TRUE(WIFEXITED(agent_->Stop())) << agent_->Log();
}

// Switched off, protection asks nobody: the same access goes through and
// nothing is recorded; switched on again, it is denied once more.
TEST_F(TavroHastrelTest, SwitchedOffLetsTheAccessThroughUnrecorded) {
  StartAgent();
  ASSERT_TRUE(agent_ != nullptr && agent_->Pid() > 0);
  const std::string eicar = Write("eicar.com", Eicar());

  ToggleAp(false);
  const ::services::FeatureStatus off = ApStatus();
  EXPECT_FALSE(off.active());
  EXPECT_FALSE(off.ready());
  EXPECT_EQ(Inject(eicar, getpid()), 0) << agent_->Log() << "\nkernel:\n" << KernelLog();
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(std::filesystem::exists(eicar));

  ToggleAp(true);
  const ::services::FeatureStatus on = ApStatus();
  ASSERT_TRUE(on.active() && on.ready() && !on.error()) << on.ShortDebugString() << "\n" << agent_->Log();
  EXPECT_EQ(Inject(eicar, getpid()), 1) << agent_->Log() << "\nkernel:\n" << KernelLog();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& h : History()) {
      if (h.object() == eicar) return true;
    }
    return false;
  })) << agent_->Log();
  EXPECT_TRUE(WIFEXITED(agent_->Stop())) << agent_->Log();
}

// A burst of infected files written back to back by a plain writer, with a
// clean file after each: every infected file is denied and taken into
// quarantine, every clean one is allowed and stays as written, and the
// driver neither gives up waiting for a verdict nor restarts. Taking the
// files away must not hold up the verdicts of the files still being written.
TEST_F(TavroHastrelTest, BurstOfDetectionsIsTakenWithoutVerdictTimeouts) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitized agent is several times slower; this many still outran it
  // while the verdicts waited for the quarantine.
  constexpr int kBurst = 300;
#else
  constexpr int kBurst = 1000;
#endif
  StartAgent();
  ASSERT_TRUE(agent_ != nullptr && agent_->Pid() > 0);
  ToggleAp(true);
  const ::services::FeatureStatus ap = ApStatus();
  ASSERT_TRUE(ap.active() && ap.ready() && !ap.error()) << ap.ShortDebugString() << "\n" << agent_->Log();

  const std::string watched = dir_ + "/watched";
  std::vector<std::string> infected, clean;
  for (int i = 0; i < kBurst; ++i) {
    infected.push_back(watched + "/e" + std::to_string(i) + ".com");
    clean.push_back(watched + "/c" + std::to_string(i) + ".txt");
  }
  for (int i = 0; i < kBurst; ++i) {
    std::ofstream(infected[i], std::ios::binary) << Eicar();
    std::ofstream(clean[i], std::ios::binary) << "clean " << i << "\n";
  }

  // Every infected file is taken away and recorded as quarantined.
  auto left = [&] {
    int n = 0;
    for (const auto& p : infected) n += std::filesystem::exists(p);
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return left() == 0; }))
      << left() << " infected files left\n" << agent_->Log() << "\nkernel:\n" << KernelLog();
  std::set<std::string> quarantined;
  EXPECT_TRUE(Eventually([&] {
    quarantined.clear();
    for (const auto& h : History()) {
      if (h.action() == ::services::Quarantine) quarantined.insert(h.object());
    }
    return std::all_of(infected.begin(), infected.end(), [&](const auto& p) { return quarantined.count(p) > 0; });
  })) << quarantined.size() << " of " << kBurst << " recorded as quarantined";
  // Every clean file was allowed and is still there, as written.
  for (int i = 0; i < kBurst; ++i) {
    std::ifstream in(clean[i], std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(got, "clean " + std::to_string(i) + "\n") << clean[i];
  }
  // The driver got an answer to every request in time: no verdict timed
  // out and the driver was never restarted for it.
  const std::string kernel = KernelLog();
  EXPECT_EQ(kernel.find("): timeout"), std::string::npos) << kernel;
  EXPECT_EQ(kernel.find("too many timeouts"), std::string::npos) << kernel;
  EXPECT_EQ(agent_->CountLog("request_restart called from driver"), 0) << agent_->Log();
  EXPECT_TRUE(WIFEXITED(agent_->Stop())) << agent_->Log();
}

}  // namespace
}  // namespace tavro::hastrel_binary_test
