// On-demand and scheduled scans of the real tavro program, reached over TLS
// by a C++ gRPC client with a client certificate (fixture:
// tavro/testing/agent_process.h). The agent scans with the stand-in engine
// and the sample definitions its first update installs.
#include <gtest/gtest.h>
#include <google/protobuf/util/message_differencer.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/rpc/testing/grpc_client.h"
#include "tavro/testing/agent_process.h"
#include "tavro/testing/start_agent.h"

namespace tavro::scan_binary_test {
namespace {

using base::testing::ReadFile;
using base::testing::TempDir;
using base::testing::WriteFile;
using services::testing::Deadline;
using testing::AgentProcess;
using testing::StartAgent;
using Monitor = testing::ActivityMonitor;

// Polls `pred` for up to two minutes: the bound only keeps a broken agent
// from hanging the test, a loaded machine never comes near it.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 4800 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  return pred();
}

// A folder of the EICAR test file and kClean clean files, one of them in a
// sub-folder.
struct EicarTree {
  static constexpr int kClean = 5;
  TempDir dir{"scanbin"};
  std::string root = dir.path() + "/tree";
  std::string eicar = root + "/eicar.com";
  EicarTree() {
    WriteFile(eicar, qxscan::qxtest::Eicar());
    for (int i = 0; i < kClean - 1; ++i) WriteFile(root + "/clean" + std::to_string(i) + ".txt", "clean file " + std::to_string(i));
    WriteFile(root + "/sub/clean.txt", "clean file in a sub-folder");
  }
};

// A folder of files that each hold the engine's two-second stall test
// signature: a scan of it stays busy for minutes, far longer than any test
// needs it running, and stops when it is canceled.
struct SlowTree {
  static constexpr int kFiles = 600;
  TempDir dir{"scanslow"};
  std::string root = dir.path() + "/slow";
  SlowTree() {
    for (int i = 0; i < kFiles; ++i) {
      // Contents differ so no cache of verdicts can shorten the scan.
      WriteFile(root + "/p" + std::to_string(i) + ".bin", qxscan::qxtest::TestPattern("PAUSE") + " " + std::to_string(i));
    }
  }
};

::services::Scan ScanOf(const std::string& id) {
  ::services::Scan s;
  s.set_id(id);
  return s;
}

// One ScanStart or ScanResume call read on a thread of its own.
class ScanStream {
 public:
  ScanStream(const AgentProcess& agent, const std::string& id, bool resume = false, int deadline_s = 240)
      : stub_(agent.Stub()) {
    ctx_.set_deadline(Deadline(deadline_s));
    reader_ = resume ? stub_->ScanResume(&ctx_, ScanOf(id)) : stub_->ScanStart(&ctx_, ScanOf(id));
    thread_ = std::thread([this] {
      ::services::ScanEvent ev;
      while (reader_->Read(&ev)) {
        std::lock_guard<std::mutex> l(mu_);
        events_.push_back(ev);
        cv_.notify_all();
      }
      grpc::Status st = reader_->Finish();
      std::lock_guard<std::mutex> l(mu_);
      status_ = st;
      done_ = true;
      cv_.notify_all();
    });
  }
  ~ScanStream() {
    ctx_.TryCancel();
    thread_.join();
  }
  void Cancel() { ctx_.TryCancel(); }
  bool WaitForEvents(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(120), [&] { return events_.size() >= n || done_; }) &&
           events_.size() >= n;
  }
  // The final status once the call ended (DEADLINE_EXCEEDED when it never did).
  grpc::Status Wait() {
    std::unique_lock<std::mutex> l(mu_);
    if (!cv_.wait_for(l, std::chrono::seconds(240), [&] { return done_; })) {
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "stream did not end");
    }
    return status_;
  }
  std::vector<::services::ScanEvent> Events() {
    std::lock_guard<std::mutex> l(mu_);
    return events_;
  }

 private:
  std::unique_ptr<::services::TavroAgent::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<::services::ScanEvent>> reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<::services::ScanEvent> events_;
  grpc::Status status_;
  bool done_ = false;
  std::thread thread_;
};

// The unary scan operations and the reports, on one stub.
class Scans {
 public:
  explicit Scans(const AgentProcess& agent) : agent_(agent), stub_(agent.Stub()) {}

  grpc::Status Create(const ::services::ScanCreateRequest& req, std::string* id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    ::services::Scan scan;
    grpc::Status st = stub_->ScanCreate(&ctx, req, &scan);
    if (id != nullptr) *id = scan.id();
    return st;
  }
  std::string CreateCustom(const std::string& location) {
    ::services::ScanCreateRequest req;
    req.set_type(::services::Custom);
    req.add_location(location);
    std::string id;
    const grpc::Status st = Create(req, &id);
    EXPECT_TRUE(st.ok()) << st.error_message();
    EXPECT_FALSE(id.empty());
    return id;
  }
  // The error text of each operation ("" when it succeeded).
  std::string Pause(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    ::services::Empty e;
    return stub_->ScanPause(&ctx, ScanOf(id), &e).error_message();
  }
  std::string Stop(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(60));
    ::services::Empty e;
    const grpc::Status st = stub_->ScanStop(&ctx, ScanOf(id), &e);
    return st.ok() ? "" : "failed: " + st.error_message();
  }
  // A start or resume that is refused ends its stream at once with the
  // reason; one that is accepted would stream, so use these only where a
  // refusal is expected.
  std::string RefusedStart(const std::string& id) { return Refused(id, false); }
  std::string RefusedResume(const std::string& id) { return Refused(id, true); }

  // The saved report of `id` from the history, if any.
  std::optional<::services::ScanReport> FromHistory(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    auto reader = stub_->ScanHistory(&ctx, ::services::Empty());
    std::optional<::services::ScanReport> found;
    ::services::ScanReport r;
    while (reader->Read(&r)) {
      if (r.scan().id() == id) found = r;
    }
    const grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return found;
  }
  grpc::Status Summary(const std::string& id, ::services::ScanSummary* out) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    return stub_->ScanReportSummary(&ctx, ScanOf(id), out);
  }
  std::vector<::services::ScanEvent> Threats(const std::string& id) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    auto reader = stub_->ScanReportThreats(&ctx, ScanOf(id));
    std::vector<::services::ScanEvent> out;
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) out.push_back(ev);
    const grpc::Status st = reader->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return out;
  }
  const AgentProcess& Agent() const { return agent_; }

 private:
  std::string Refused(const std::string& id, bool resume) {
    ScanStream s(agent_, id, resume);
    const grpc::Status st = s.Wait();
    EXPECT_TRUE(s.Events().empty());
    return st.ok() ? "" : st.error_message();
  }

  const AgentProcess& agent_;
  std::unique_ptr<::services::TavroAgent::Stub> stub_;
};

int Count(const google::protobuf::Map<int32_t, int32_t>& m, int key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// A Custom scan streams the threat it finds and ends with a saved report
// that counts every file; the network caller's attempt to pass its scan off
// as the scheduler's is dropped from the stored request.
TEST(TavroScanTest, CustomScanStreamsItsEventsAndSavesAReportThatCountsThem) {
  EicarTree tree;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Scans scans(*agent);

  ::services::ScanCreateRequest req;
  req.set_type(::services::Custom);
  req.add_location(tree.root);
  (*req.mutable_meta())["scheduled-scan"] = "true";
  (*req.mutable_meta())["scanId"] = "forged";
  (*req.mutable_meta())["origin"] = "black-box";
  std::string id;
  grpc::Status created = scans.Create(req, &id);
  ASSERT_TRUE(created.ok()) << created.error_message();
  ASSERT_FALSE(id.empty());

  ScanStream stream(*agent, id);
  const grpc::Status st = stream.Wait();
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << agent->Log();
  std::vector<::services::ScanEvent> threats;
  for (const auto& ev : stream.Events()) {
    EXPECT_FALSE(ev.id().empty());
    if (!ev.threat().empty()) threats.push_back(ev);
  }
  ASSERT_EQ(threats.size(), 1u) << agent->Log();
  EXPECT_EQ(threats[0].threat(), "EICAR-Test-File");
  EXPECT_EQ(threats[0].object(), tree.eicar);
  EXPECT_EQ(threats[0].type(), ::services::File);
  EXPECT_EQ(threats[0].status(), ::services::Infected);

  // The saved report: every file counted, the one threat, the request as
  // stored without the keys only the scheduler may set.
  auto report = scans.FromHistory(id);
  ASSERT_TRUE(report.has_value()) << agent->Log();
  const ::services::ScanSummary& s = report->summary();
  EXPECT_EQ(Count(s.stats(), ::services::File), EicarTree::kClean + 1) << s.ShortDebugString();
  EXPECT_EQ(Count(s.threats(), ::services::File), 1) << s.ShortDebugString();
  EXPECT_EQ(s.request().type(), ::services::Custom);
  ASSERT_EQ(s.request().location_size(), 1);
  EXPECT_EQ(s.request().location(0), tree.root);
  EXPECT_EQ(s.request().meta().count("scheduled-scan"), 0u) << s.ShortDebugString();
  EXPECT_EQ(s.request().meta().count("scanId"), 0u) << s.ShortDebugString();
  ASSERT_EQ(s.request().meta().count("origin"), 1u) << s.ShortDebugString();
  EXPECT_EQ(s.request().meta().at("origin"), "black-box");
  EXPECT_NE(s.defversion(), "");
  EXPECT_NE(s.defversion(), "0");
  EXPECT_GE(s.end(), s.start());

  ::services::ScanSummary summary;
  const grpc::Status sum = scans.Summary(id, &summary);
  ASSERT_TRUE(sum.ok()) << sum.error_message();
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(summary, s))
      << summary.ShortDebugString() << "\n" << s.ShortDebugString();
  const auto stored = scans.Threats(id);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].threat(), "EICAR-Test-File");
  EXPECT_EQ(stored[0].object(), tree.eicar);

  // This caller may act on reports itself, so nothing was remediated for it.
  EXPECT_TRUE(std::filesystem::exists(tree.eicar));
  // The scan is no longer live; stopping it still succeeds.
  EXPECT_EQ(scans.Pause(id), "scan not found");
  EXPECT_EQ(scans.Stop(id), "");
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// Requests that no scan could serve are refused with the reason, create
// nothing and leave the agent serving.
TEST(TavroScanTest, ScanCreateRefusesBadRequests) {
  EicarTree tree;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Scans scans(*agent);
  auto make = [](int type, std::vector<std::string> locations) {
    ::services::ScanCreateRequest r;
    r.set_type(static_cast<::services::ScanType>(type));
    for (auto& l : locations) r.add_location(std::move(l));
    return r;
  };
  struct Case {
    ::services::ScanCreateRequest req;
    std::string want;
  } cases[] = {
      {make(3, {}), "invalid scan type"},
      {make(-1, {tree.root}), "invalid scan type"},
      {make(::services::Quick, {tree.root}), "scan type does not take locations"},
      {make(::services::Full, {tree.root}), "scan type does not take locations"},
      {make(::services::Custom, {}), "no locations"},
      {make(::services::Custom, {"tree"}), "location is not absolute: tree"},
      {make(::services::Custom, {""}), "location is not absolute: "},
      {make(::services::Custom, {tree.root + "/missing"}), "location not found: " + tree.root + "/missing"},
      {make(::services::Custom, std::vector<std::string>(5000, tree.root)), "too many locations (at most 4096)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string id;
    const grpc::Status st = scans.Create(c.req, &id);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(st.error_message(), c.want);
    EXPECT_EQ(id, "");
  }
  // A location that is not UTF-8 is refused, by the wire format or by the
  // agent.
  EXPECT_FALSE(scans.Create(make(::services::Custom, {tree.root + "/\xc3\x28"}), nullptr).ok());
  // Still serving: a good request after all of them runs to its report.
  const std::string id = scans.CreateCustom(tree.root);
  ScanStream run(*agent, id);
  const grpc::Status st = run.Wait();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_TRUE(scans.FromHistory(id).has_value());
  const int status = agent->Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every operation in every state it does not fit, then the ones that fit,
// through the whole life of a scan.
TEST(TavroScanTest, PauseResumeAndStopAnswerEachWrongState) {
  EicarTree small;
  SlowTree slow;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Scans scans(*agent);
  enum Op { kStart, kPause, kResume, kStop };
  auto run = [&](Op op, const std::string& id) {
    switch (op) {
      case kStart:
        return scans.RefusedStart(id);
      case kPause:
        return scans.Pause(id);
      case kResume:
        return scans.RefusedResume(id);
      case kStop:
        return scans.Stop(id);
    }
    return std::string("?");
  };
  struct Case {
    Op op;
    const char* want;
  };
  auto check = [&](const char* state, const std::string& id, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(state) + " op " + std::to_string(c.op));
      EXPECT_EQ(run(c.op, id), c.want);
    }
  };

  // No such scan: stopping one is no error.
  for (const std::string& unknown : {std::string("7ffffffffffffffe"), std::string("not-a-scan"), std::string()}) {
    check("unknown", unknown,
          {{kPause, "scan not found"}, {kResume, "scan not found"}, {kStart, "scan not found"}, {kStop, ""}});
  }

  // Created, not started.
  const std::string created = scans.CreateCustom(small.root);
  check("created", created, {{kPause, "scan not running"}, {kResume, "scan not paused"}});
  EXPECT_EQ(scans.Stop(created), "");
  check("created then stopped", created,
        {{kStart, "scan not found"}, {kPause, "scan not found"}, {kResume, "scan not found"}, {kStop, ""}});

  // Running: the first event shows that the scan runs.
  const std::string id = scans.CreateCustom(slow.root);
  auto first = std::make_unique<ScanStream>(*agent, id);
  ASSERT_TRUE(first->WaitForEvents(1)) << agent->Log();
  check("running", id, {{kStart, "scan already started"}, {kResume, "scan not paused"}});

  // Paused: the foreground caller's stream ends without an error.
  EXPECT_EQ(scans.Pause(id), "");
  const grpc::Status paused_end = first->Wait();
  EXPECT_TRUE(paused_end.ok()) << paused_end.error_message();
  first.reset();
  check("paused", id, {{kPause, "scan not running"}, {kStart, "scan already started"}});

  // Resumed: a new stream carries the rest of the scan.
  auto resumed = std::make_unique<ScanStream>(*agent, id, /*resume=*/true);
  ASSERT_TRUE(agent->WaitForLog("\"msg\":\"scan resumed\"")) << agent->Log();
  check("resumed", id, {{kResume, "scan not paused"}, {kStart, "scan already started"}});
  ASSERT_TRUE(resumed->WaitForEvents(1)) << agent->Log();

  // Stopped: the stream ends, the scan is gone and was not saved.
  EXPECT_EQ(scans.Stop(id), "");
  const grpc::Status stopped_end = resumed->Wait();
  EXPECT_TRUE(stopped_end.ok()) << stopped_end.error_message();
  resumed.reset();
  check("stopped", id,
        {{kPause, "scan not found"}, {kResume, "scan not found"}, {kStart, "scan not found"}, {kStop, ""}});
  EXPECT_FALSE(scans.FromHistory(id).has_value());
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// A foreground scan paused and resumed runs to its end on the resumed
// stream, and its report counts the whole scan: what came before the pause,
// while paused and after.
TEST(TavroScanTest, PausedAndResumedScanSavesTheWholeReport) {
  EicarTree tree;
  // Twenty seconds of work for the engine's workers: the pause comes long
  // before the end.
  constexpr int kSlow = 40;
  for (int i = 0; i < kSlow; ++i) {
    WriteFile(tree.root + "/slow/p" + std::to_string(i) + ".bin", qxscan::qxtest::TestPattern("PAUSE") + " " + std::to_string(i));
  }
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Scans scans(*agent);
  const std::string id = scans.CreateCustom(tree.root);
  std::vector<::services::ScanEvent> events;
  {
    ScanStream first(*agent, id);
    ASSERT_TRUE(first.WaitForEvents(1)) << agent->Log();
    EXPECT_EQ(scans.Pause(id), "");
    const grpc::Status st = first.Wait();
    EXPECT_TRUE(st.ok()) << st.error_message();
    events = first.Events();
  }
  {
    ScanStream rest(*agent, id, /*resume=*/true);
    const grpc::Status st = rest.Wait();
    ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << agent->Log();
    for (const auto& ev : rest.Events()) events.push_back(ev);
  }
  // Each threat streamed once over the two calls.
  std::set<std::string> objects;
  int threats = 0;
  for (const auto& ev : events) {
    if (ev.threat().empty()) continue;
    ++threats;
    objects.insert(ev.object());
  }
  EXPECT_EQ(threats, kSlow + 1);
  EXPECT_EQ(objects.size(), static_cast<size_t>(kSlow + 1));
  EXPECT_EQ(objects.count(tree.eicar), 1u);
  auto report = scans.FromHistory(id);
  ASSERT_TRUE(report.has_value()) << agent->Log();
  EXPECT_EQ(Count(report->summary().stats(), ::services::File), EicarTree::kClean + 1 + kSlow);
  EXPECT_EQ(Count(report->summary().threats(), ::services::File), kSlow + 1);
  EXPECT_EQ(scans.RefusedStart(id), "scan not found");
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// The client goes away after the first event of a long scan: the scan ends
// unsaved, and the engine's workers are free for the next scan at once.
// Were they still busy with the abandoned folder (five minutes of work for
// the engine's four workers), the next scan would run past its deadline;
// freed, it takes seconds.
TEST(TavroScanTest, ClientThatGoesAwayMidScanLeavesNoLiveScan) {
  EicarTree small;
  SlowTree slow;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Scans scans(*agent);

  const std::string id = scans.CreateCustom(slow.root);
  {
    ScanStream gone(*agent, id);
    ASSERT_TRUE(gone.WaitForEvents(1)) << agent->Log();
    gone.Cancel();
    EXPECT_EQ(gone.Wait().error_code(), grpc::StatusCode::CANCELLED);
  }
  // Asking to start it changes nothing: "scan already started" while it
  // lives, "scan not found" once it is gone.
  ASSERT_TRUE(Eventually([&] { return scans.RefusedStart(id) == "scan not found"; })) << agent->Log();
  ASSERT_TRUE(agent->WaitForLog("\"msg\":\"scan failed\"")) << agent->Log();
  EXPECT_FALSE(scans.FromHistory(id).has_value());

  const std::string next = scans.CreateCustom(small.root);
  ScanStream again(*agent, next, /*resume=*/false, /*deadline_s=*/120);
  const grpc::Status st = again.Wait();
  ASSERT_TRUE(st.ok()) << st.error_message() << "\n" << agent->Log();
  auto report = scans.FromHistory(next);
  ASSERT_TRUE(report.has_value()) << agent->Log();
  EXPECT_EQ(Count(report->summary().stats(), ::services::File), EicarTree::kClean + 1);
  EXPECT_EQ(Count(report->summary().threats(), ::services::File), 1);

  // Nothing is left for the orderly stop to wait for.
  const int status = agent->Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

::services::ScheduledScan Scheduled(::services::ScanType type, const std::string& name) {
  ::services::ScheduledScan s;
  s.mutable_id()->set_type(type);
  s.mutable_id()->set_name(name);
  s.set_enabled(true);
  return s;
}

::services::ScheduledScan Weekly(const std::string& name, int hour, int minute) {
  ::services::ScheduledScan s = Scheduled(::services::Full, name);
  s.mutable_schedule()->add_day("monday");
  s.mutable_schedule()->add_day("Friday");
  s.mutable_schedule()->set_hour(hour);
  s.mutable_schedule()->set_minute(minute);
  return s;
}

grpc::Status ScheduleScan(const AgentProcess& agent, const ::services::ScheduledScan& s) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(30));
  ::services::Empty e;
  return agent.Stub()->ScheduleScan(&ctx, s, &e);
}

std::vector<::services::ScheduledScan> ListScheduledScans(const AgentProcess& agent) {
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline(30));
  auto stub = agent.Stub();
  auto reader = stub->ListScheduledScans(&ctx, ::services::Empty());
  std::vector<::services::ScheduledScan> out;
  ::services::ScheduledScan s;
  while (reader->Read(&s)) out.push_back(s);
  const grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  return out;
}

// The stored records named `file` anywhere under `root`.
std::vector<std::string> FindFiles(const std::string& root, const std::string& file) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() == file) out.push_back(it->path().string());
  }
  return out;
}

// The record without its time of writing, which depends on the clock and
// the zone of the run.
std::string WithoutTimestamp(const std::string& record) {
  const std::string key = "\"Timestamp\": \"";
  const size_t at = record.find(key);
  if (at == std::string::npos) return record;
  const size_t end = record.find('"', at + key.size());
  if (end == std::string::npos) return record;
  return record.substr(0, at + key.size()) + record.substr(end);
}

// Scheduling one type and name twice replaces the first: one task, listed
// once with the later schedule, one stored record under the derived id in
// the stored form, still one after a restart. Requests that are refused
// change nothing.
TEST(TavroScanTest, SchedulingOneNameTwiceKeepsOneTask) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(ListScheduledScans(*agent).empty());
  grpc::Status st = ScheduleScan(*agent, Weekly("abc", 2, 30));
  ASSERT_TRUE(st.ok()) << st.error_message();
  st = ScheduleScan(*agent, Weekly("abc", 23, 5));
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto with = [](::services::ScheduledScan s, const std::function<void(::services::ScheduledScan&)>& change) {
    change(s);
    return s;
  };
  struct Case {
    ::services::ScheduledScan scan;
    std::string want;
  } refused[] = {
      // The hour is checked before the scan's own arguments.
      {with(Weekly("abc", 24, 0), [](auto& s) { s.add_location("/tmp"); }), "invalid hour"},
      {with(Weekly("abc", 1, 0), [](auto& s) { s.mutable_schedule()->add_day("someday"); }), "invalid day index"},
      {with(Weekly("abc", 1, 0), [](auto& s) { s.add_location("/tmp"); }), "invalid scan arguments"},
      {with(Weekly("abc", 1, 0), [](auto& s) { s.mutable_id()->set_type(static_cast<::services::ScanType>(3)); }),
       "invalid scan arguments"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.scan.ShortDebugString());
    const grpc::Status r = ScheduleScan(*agent, c.scan);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error_message(), c.want);
  }

  auto check = [&] {
    const auto listed = ListScheduledScans(*agent);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id().type(), ::services::Full);
    EXPECT_EQ(listed[0].id().name(), "abc");
    EXPECT_EQ(listed[0].schedule().hour(), 23);
    EXPECT_EQ(listed[0].schedule().minute(), 5);
    const auto records = FindFiles(agent->Home(), "SscanFull1a47e90b.json");
    ASSERT_EQ(records.size(), 1u) << agent->Home();
    EXPECT_EQ(WithoutTimestamp(ReadFile(records[0])),
              WithoutTimestamp(ReadFile(std::string(TAVRO_SOURCE_DIR) + "/tavro/agent/testdata/scheduled_scan_record.json")));
  };
  check();
  EXPECT_TRUE(agent->CountLog("\"taskId\":\"SscanFull1a47e90b\"") >= 2) << agent->Log();
  ASSERT_TRUE(WIFEXITED(agent->Stop()));
  ASSERT_FALSE(agent->Start());
  check();
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// A Custom scan scheduled to run once starts at once; a monitor sees the
// schedule change, the start, the progress and the end of that scan in this
// order, and its report is saved as the scheduler's.
TEST(TavroScanTest, RunOnceScheduledScanShowsItsLifeOnMonitorActivity) {
  using ::services::ActivityEvent;
  EicarTree tree;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Monitor monitor(*agent);
  ASSERT_TRUE(agent->WaitForLog("monitor client registered")) << agent->Log();

  ::services::ScheduledScan once = Scheduled(::services::Custom, "once");
  once.add_location(tree.root);
  const grpc::Status st = ScheduleScan(*agent, once);
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto scheduled = [](const ActivityEvent& e) {
    return e.observer().kind() == ActivityEvent::SchScanOp && e.source().kind() == ActivityEvent::ScheduleScan &&
           e.observer().id() == "once";
  };
  auto ended = [&] {
    for (const auto& e : monitor.Events()) {
      if (scheduled(e) && e.action() == ActivityEvent::Scan) return true;
    }
    return false;
  };
  ASSERT_TRUE(Eventually(ended)) << agent->Log();
  const auto events = monitor.Events();
  std::string seen;
  for (const auto& e : events) seen += e.ShortDebugString() + "\n";

  // The schedule change, then the start, progress and end of one scan.
  size_t i = 0;
  auto next = [&](const std::function<bool(const ActivityEvent&)>& pred) {
    while (i < events.size() && !pred(events[i])) ++i;
    return i < events.size() ? &events[i++] : nullptr;
  };
  ASSERT_TRUE(next([](const ActivityEvent& e) {
    return e.observer().kind() == ActivityEvent::SchScanOp && e.action() == ActivityEvent::Changed &&
           e.target().kind() == ActivityEvent::Schedule;
  })) << seen;
  const ActivityEvent* started = next([&](const ActivityEvent& e) { return scheduled(e) && e.action() == ActivityEvent::Started; });
  ASSERT_TRUE(started) << seen;
  const std::string sid = started->target().id();
  ASSERT_FALSE(sid.empty()) << seen;
  EXPECT_EQ(started->source().id(), "Custom");
  const ActivityEvent* progress = next([&](const ActivityEvent& e) {
    return scheduled(e) && e.action() == ActivityEvent::Changed && e.target().id() == sid;
  });
  ASSERT_TRUE(progress) << seen;
  EXPECT_EQ(progress->data().count("scanStage"), 1u) << seen;
  EXPECT_EQ(progress->data().count("scanProgress"), 1u) << seen;
  const ActivityEvent* end = next([&](const ActivityEvent& e) { return scheduled(e) && e.action() == ActivityEvent::Scan; });
  ASSERT_TRUE(end) << seen;
  EXPECT_EQ(end->target().id(), sid);
  EXPECT_EQ(end->outcome(), ActivityEvent::ThreatDetected) << seen;
  ASSERT_EQ(end->data().count("threats"), 1u) << seen;
  EXPECT_EQ(end->data().at("threats"), "1");
  // Nothing of this scan comes after its end.
  for (size_t k = i; k < events.size(); ++k) {
    EXPECT_FALSE(scheduled(events[k]) && events[k].target().id() == sid) << seen;
  }

  // Its report is the scheduler's; a run-once scan is never listed.
  Scans scans(*agent);
  auto report = scans.FromHistory(sid);
  ASSERT_TRUE(report.has_value()) << agent->Log();
  const auto& meta = report->summary().request().meta();
  ASSERT_EQ(meta.count("scheduled-scan"), 1u) << report->ShortDebugString();
  EXPECT_EQ(meta.at("scheduled-scan"), "true");
  ASSERT_EQ(meta.count("scanId"), 1u);
  EXPECT_EQ(meta.at("scanId"), "once");
  EXPECT_EQ(Count(report->summary().stats(), ::services::File), EicarTree::kClean + 1);
  EXPECT_TRUE(ListScheduledScans(*agent).empty());
  EXPECT_TRUE(WIFEXITED(agent->Stop()));
}

// A scheduled scan paused, resumed and stopped by a client: the monitor
// sees the pause and the resume, then the scan's end as canceled; nothing
// of it is saved.
TEST(TavroScanTest, ScheduledScanPausedResumedAndStoppedByAClient) {
  using ::services::ActivityEvent;
  SlowTree slow;
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  Monitor monitor(*agent);
  ASSERT_TRUE(agent->WaitForLog("monitor client registered")) << agent->Log();
  ::services::ScheduledScan once = Scheduled(::services::Custom, "long");
  once.add_location(slow.root);
  const grpc::Status st = ScheduleScan(*agent, once);
  ASSERT_TRUE(st.ok()) << st.error_message();

  auto info = [&] {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline(30));
    ::services::ScheduledScanInfo out;
    EXPECT_TRUE(agent->Stub()->GetScheduledScanInfo(&ctx, ::services::Empty(), &out).ok());
    return out;
  };
  // The tracker knows the running scan before it is paused, so that the
  // pause is its to tell.
  std::string sid;
  ASSERT_TRUE(Eventually([&] {
    const auto i = info();
    sid = i.has_current() ? i.current().scan().id() : "";
    return !sid.empty();
  })) << agent->Log();
  auto seen = [&](ActivityEvent::Action action) {
    for (const auto& e : monitor.Events()) {
      if (e.observer().kind() == ActivityEvent::SchScanOp && e.action() == action && e.target().id() == sid) return true;
    }
    return false;
  };
  Scans scans(*agent);
  EXPECT_EQ(scans.Pause(sid), "");
  ASSERT_TRUE(Eventually([&] { return seen(ActivityEvent::Paused); })) << agent->Log();
  EXPECT_EQ(info().current().state(), ::services::ScheduledScanInfo::Paused);
  EXPECT_EQ(scans.Pause(sid), "scan not running");
  // The scheduler's scan goes on in its own loop: the resume streams nothing.
  EXPECT_EQ(scans.RefusedResume(sid), "");
  ASSERT_TRUE(Eventually([&] { return seen(ActivityEvent::Resumed); })) << agent->Log();
  EXPECT_EQ(scans.Stop(sid), "");
  ASSERT_TRUE(Eventually([&] { return seen(ActivityEvent::Scan); })) << agent->Log();

  std::vector<ActivityEvent> mine;
  for (const auto& e : monitor.Events()) {
    if (e.observer().kind() == ActivityEvent::SchScanOp && e.target().id() == sid &&
        e.action() != ActivityEvent::Changed) {
      mine.push_back(e);
    }
  }
  std::string text;
  for (const auto& e : mine) text += e.ShortDebugString() + "\n";
  ASSERT_EQ(mine.size(), 4u) << text;
  EXPECT_EQ(mine[0].action(), ActivityEvent::Started) << text;
  EXPECT_EQ(mine[1].action(), ActivityEvent::Paused) << text;
  EXPECT_EQ(mine[2].action(), ActivityEvent::Resumed) << text;
  EXPECT_EQ(mine[3].action(), ActivityEvent::Scan) << text;
  EXPECT_EQ(mine[3].outcome(), ActivityEvent::Canceled) << text;
  EXPECT_FALSE(scans.FromHistory(sid).has_value());
  EXPECT_EQ(scans.RefusedStart(sid), "scan not found");
  const int status = agent->Stop();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tavro::scan_binary_test
