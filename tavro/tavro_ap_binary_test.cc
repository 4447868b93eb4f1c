// Real-time protection of the real tavro program, end to end: the test
// notification source watches a folder, the stand-in scanner judges what is
// written there, and a C++ gRPC client over TLS sees the detection record,
// the activity stream and the quarantine (fixture:
// tavro/testing/agent_process.h).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log/logger.h"
#include "core/platform/machine.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/access/acl_service_impl.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/storage/fs_storage.h"
#include "tavro/testing/agent_process.h"

namespace tavro::ap_binary_test {
namespace {

namespace fs = std::filesystem;
using testing::AgentProcess;
using Monitor = testing::ActivityMonitor;
using qxscan::qxtest::Eicar;

// The AP detections of `path` the monitor has seen so far.
std::vector<::services::ActivityEvent> Detections(Monitor& monitor, const std::string& path) {
  // The monitor may hold other activity as well, so the list is narrowed to threat detections by
  // the AP observer on exactly this path. The result is a snapshot: a later call can return more.
  std::vector<::services::ActivityEvent> out;
  for (const auto& e : monitor.Events()) {
    if (e.observer().kind() == ::services::ActivityEvent::AP &&
        e.outcome() == ::services::ActivityEvent::ThreatDetected && e.target().id() == path) {
      out.push_back(e);
    }
  }
  return out;
}

// A gRPC client context serves a single call, so callers take a new one each time. For a blocking
// unary call a temporary is enough, as it lives until the call returns; a streaming call needs a
// named one that outlives its reader. The deadline turns a hung agent into a failed call instead
// of a test that blocks for good.
std::unique_ptr<grpc::ClientContext> Ctx(int seconds = 30) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
  return c;
}

// Returns void because a failing ASSERT leaves the function with a bare return. That ends only
// this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test as well. An existing
// file is truncated, and binary mode keeps the bytes exactly as in `body`.
void WriteFile(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << body;
  ASSERT_TRUE(f.good()) << path;
}

// A file that is missing or cannot be opened reads as an empty string, so comparing the result
// with non-empty content also checks that the file is there.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Polls `pred` for up to two minutes: an agent under AddressSanitizer on a
// loaded machine may take a while.
bool Eventually(const std::function<bool()>& pred) {
  // The steady clock keeps the limit at two minutes even if the system time is adjusted while the
  // test waits.
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Stores the access control the agent loads at start: every permission for
// the caller "*" and the first client's name, none for the other client's.
// Sealed with this machine's key, as the agent started here opens it.
base::Error SeedAcl(const std::string& home) {
  // Static, so the key is set up once per test process and later calls see the same outcome. It
  // must come before SealAclState, which seals the map for the agent to open.
  static const base::Error key = services::InitDeviceCrypt(platform::MachineSerialNumber());
  if (key) return key;
  // The store is local to this function and is released on return, before StartWatching launches
  // the agent on the same home.
  auto store = storage::NewFsStorage(home + "/cdb", log::Logger());
  if (!store.ok()) return store.error();
  std::set<::services::Permission> all;
  // The permissions are read from the protobuf enum descriptor, so a value added to the enum is
  // granted here without a change to this code.
  const auto* d = google::protobuf::GetEnumDescriptor<::services::Permission>();
  for (int i = 0; i < d->value_count(); i++) all.insert(static_cast<::services::Permission>(d->value(i)->number()));
  services::AclIdentityMap ids;
  ids[std::string(services::kAnyIdentity)] = all;
  ids[AgentProcess::ClientName()] = all;
  // An entry with an empty set is not the same as no entry. The permission table expects this
  // client to be refused although "*" holds every permission, so its own entry has to take the
  // place of the general one.
  ids[AgentProcess::OtherClientName()] = {};
  auto sealed = services::SealAclState(ids);
  if (!sealed.ok()) return sealed.error();
  return (*store)->Save(storage::StoreType::kSvccfg, services::kAclRecordKey, services::AclRecord{*sealed});
}

// Starts the agent with the test source watching `<home>/watch`. The folder
// lies inside the home, which the fixture removes.
std::unique_ptr<AgentProcess> StartWatching(std::string* watch, const std::string& extra_toml = "",
                                            bool seed_acl = false) {
  // The home is only known after Make, so the source is named by the
  // configuration written afterwards: append the table to tavro.toml.
  auto made = AgentProcess::Make();
  EXPECT_TRUE(made.ok()) << made.error().Text();
  // The ASSERT macros cannot be used in a function that returns a value, so each failed step is
  // recorded with EXPECT and ends in a null pointer. Callers check the pointer before using the
  // agent.
  if (!made.ok()) return nullptr;
  std::unique_ptr<AgentProcess> agent = std::move(*made);
  *watch = agent->Home() + "/watch";
  std::error_code ec;
  fs::create_directory(*watch, ec);
  EXPECT_FALSE(ec) << ec.message();
  // Append mode keeps the configuration Make has written. The newline in front puts the table
  // header on its own line, and `extra_toml` comes last so that it can open a table of its own.
  std::ofstream toml(agent->Home() + "/tavro.toml", std::ios::app);
  toml << "\n[services.ap]\ntest_source = \"" << *watch << "\"\n" << extra_toml;
  // Closing flushes the file before the agent is started to read it, and the check that follows
  // also covers a failed flush.
  toml.close();
  EXPECT_TRUE(toml.good());
  // Seeding has to happen between Make, which creates the home, and Start, when the agent loads
  // the access control.
  if (seed_acl) {
    base::Error seeded = SeedAcl(agent->Home());
    EXPECT_FALSE(seeded) << seeded.Text();
    if (seeded) return nullptr;
  }
  base::Error err = agent->Start();
  EXPECT_FALSE(err) << err.Text();
  if (err) return nullptr;
  EXPECT_TRUE(agent->WaitForLog("using ap test source")) << agent->Log();
  return agent;
}

// Sets the options and reads the primary action back, so a test does not go on with settings the
// agent accepted but did not take over. The secondary action is Skip throughout.
void SetAp(AgentProcess& agent, ::services::ScanAction primary, bool notify) {
  ::services::ApOptions o;
  o.set_primaryaction(primary);
  o.set_secondaryaction(::services::Skip);
  o.set_notifyon(notify);
  ::services::Empty e;
  const grpc::Status st = agent.Stub()->SetApOptions(Ctx().get(), o, &e);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ::services::ApOptions got;
  ASSERT_TRUE(agent.Stub()->GetApOptions(Ctx().get(), ::services::Empty(), &got).ok());
  EXPECT_EQ(got.primaryaction(), primary);
}

void ToggleAp(AgentProcess& agent, bool on) {
  ::services::FeatureState req;
  req.set_feature(::services::ActiveProtection);
  req.set_active(on);
  ::services::Empty e;
  const grpc::Status st = agent.Stub()->ToggleFeature(Ctx().get(), req, &e);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ::services::Features f;
  ASSERT_TRUE(agent.Stub()->GetFeatures(Ctx().get(), ::services::Empty(), &f).ok());
  // The reply lists the state of several features, so the loop picks out the one just switched.
  // Being ready is demanded only after switching on; after switching off only the active flag is
  // compared.
  for (const auto& s : f.status()) {
    if (s.feature() != ::services::ActiveProtection) continue;
    EXPECT_EQ(s.active(), on) << s.ShortDebugString();
    if (on) {
      EXPECT_TRUE(s.ready()) << s.ShortDebugString() << "\n" << agent.Log();
    }
  }
}

std::vector<::services::ApEvent> History(AgentProcess& agent) {
  std::vector<::services::ApEvent> out;
  // The context and the stub are named locals because the reader goes on using the call until
  // Finish; temporaries would be gone after the statement that created them.
  auto ctx = Ctx();
  auto stub = agent.Stub();
  auto reader = stub->ApHistory(ctx.get(), ::services::Empty());
  ::services::ApEvent ev;
  while (reader->Read(&ev)) out.push_back(ev);
  // Read returns false both at the end of the stream and on a broken call. Only the status from
  // Finish tells a complete history from one that was cut short.
  const grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  return out;
}

std::vector<::services::QuarantineEntry> Quarantined(AgentProcess& agent) {
  std::vector<::services::QuarantineEntry> out;
  // Same pattern as in History: context and stub outlive the reader, and Finish decides whether
  // the list is complete.
  auto ctx = Ctx();
  auto stub = agent.Stub();
  auto reader = stub->ListQuarantine(ctx.get(), ::services::Empty());
  ::services::QuarantineEntry e;
  while (reader->Read(&e)) out.push_back(e);
  const grpc::Status st = reader->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();
  return out;
}

::services::QuarantineUpdateResponse_Result Restore(AgentProcess& agent, const std::string& id) {
  ::services::QuarantineUpdateRequest req;
  auto* u = req.add_updates();
  u->set_entryid(id);
  u->set_action(::services::QuarantineUpdateRequest_Action_Restore);
  ::services::QuarantineUpdateResponse resp;
  const grpc::Status st = agent.Stub()->UpdateQuarantine(Ctx().get(), req, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // One update was sent, so exactly one result is expected. Otherwise the failure is recorded and
  // a default result returned, whose `succeeded` is false, so that results(0) is not read out of
  // range.
  if (!st.ok() || resp.results_size() != 1) {
    ADD_FAILURE() << resp.ShortDebugString();
    return {};
  }
  return resp.results(0);
}

std::vector<::services::ApEvent> RecordsOf(AgentProcess& agent, const std::string& path) {
  std::vector<::services::ApEvent> out;
  // Fetches the history anew on each call, which lets callers poll it through Eventually. The path
  // must match exactly.
  for (auto& e : History(agent)) {
    if (e.object() == path) out.push_back(e);
  }
  return out;
}

TEST(TavroApTest, QuarantinedOnWriteListedAndRestoredWithoutOverwriting) {
  std::string watch;
  auto agent = StartWatching(&watch);
  ASSERT_TRUE(agent);
  // The monitor is attached, and its registration awaited, before protection is switched on; an
  // event published earlier could be missed.
  Monitor monitor(*agent);
  ASSERT_TRUE(agent->WaitForLog("monitor client registered")) << agent->Log();
  // The action is set before protection is switched on, so the first detection is already handled
  // by it. Notifications are on because the test expects an activity event with the completion
  // Notify.
  ASSERT_NO_FATAL_FAILURE(SetAp(*agent, ::services::Quarantine, /*notify=*/true));
  ASSERT_NO_FATAL_FAILURE(ToggleAp(*agent, true));

  const std::string victim = watch + "/sample.com";
  ASSERT_NO_FATAL_FAILURE(WriteFile(victim, Eicar()));

  // The record, with the quarantine entry's id in its meta.
  std::string qid;
  ASSERT_TRUE(Eventually([&] {
    // A record without a quarantine id is passed over and the history fetched again at the next
    // poll, so the other fields are compared only once the quarantine has been recorded.
    for (const auto& e : RecordsOf(*agent, victim)) {
      auto it = e.meta().find("rem_qid");
      if (it != e.meta().end() && !it->second.empty()) {
        EXPECT_EQ(e.threat(), "EICAR-Test-File");
        EXPECT_EQ(e.action(), ::services::Quarantine);
        qid = it->second;
        return true;
      }
    }
    return false;
  })) << agent->Log();
  EXPECT_FALSE(fs::exists(victim));

  // The activity event, naming the same quarantine entry.
  ASSERT_TRUE(Eventually([&] { return !Detections(monitor, victim).empty(); })) << agent->Log();
  // Copied by value: the vector returned by Detections is a temporary and is gone after this
  // statement.
  const ::services::ActivityEvent act = Detections(monitor, victim).front();
  EXPECT_EQ(act.action(), ::services::ActivityEvent::Access);
  EXPECT_EQ(act.completion(), ::services::ActivityEvent::Notify);
  EXPECT_EQ(act.data().at("rem_qid"), qid);
  EXPECT_EQ(act.data().at("threat"), "EICAR-Test-File");

  // The quarantine lists the entry.
  const auto entries = Quarantined(*agent);
  // Fatal, because the lines below index the first entry.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].entryid(), qid);
  EXPECT_EQ(entries[0].object(), victim);
  EXPECT_EQ(entries[0].threat(), "EICAR-Test-File");
  // The listed size is that of the original file content.
  EXPECT_EQ(entries[0].size(), static_cast<int64_t>(Eicar().size()));

  // Off now, so a restored file is not caught again at once.
  ASSERT_NO_FATAL_FAILURE(ToggleAp(*agent, false));

  // A file that took the place meanwhile is not overwritten, and the entry
  // stays.
  ASSERT_NO_FATAL_FAILURE(WriteFile(victim, "mine"));
  // A refused restore is not a failed call: the RPC status is OK, which Restore checks, and the
  // refusal stands in the result with a reason.
  const auto refused = Restore(*agent, qid);
  EXPECT_FALSE(refused.succeeded()) << refused.ShortDebugString();
  EXPECT_FALSE(refused.reason().empty());
  EXPECT_EQ(ReadFile(victim), "mine");
  ASSERT_EQ(Quarantined(*agent).size(), 1u);

  // With the place free, the file comes back as it was.
  ASSERT_TRUE(fs::remove(victim));
  // The same id works a second time only because the refused attempt kept the entry. A successful
  // restore then removes it, as the empty list below shows.
  const auto restored = Restore(*agent, qid);
  EXPECT_TRUE(restored.succeeded()) << restored.ShortDebugString();
  EXPECT_EQ(ReadFile(victim), Eicar());
  EXPECT_TRUE(Quarantined(*agent).empty());
  // WIFEXITED is true when the process ended by exiting and false when a signal killed it, so a
  // crash during the test or the shutdown shows up here. The exit code itself is not compared.
  EXPECT_TRUE(WIFEXITED(agent->Stop())) << agent->Log();
}

TEST(TavroApTest, PromptIsSuppressedWithinTheWindowAndCannotBeTheAnswer) {
  std::string watch;
  // Ten seconds, in the configuration's nanoseconds.
  auto agent = StartWatching(&watch, "\n[agent.ap]\nsuppress = 10000000000\n");
  ASSERT_TRUE(agent);
  Monitor monitor(*agent);
  ASSERT_TRUE(agent->WaitForLog("monitor client registered")) << agent->Log();
  ASSERT_NO_FATAL_FAILURE(SetAp(*agent, ::services::Prompt, /*notify=*/false));
  ASSERT_NO_FATAL_FAILURE(ToggleAp(*agent, true));

  const std::string victim = watch + "/prompt.com";
  ASSERT_NO_FATAL_FAILURE(WriteFile(victim, Eicar()));
  // A prompt is broadcast even with notifications off.
  ASSERT_TRUE(Eventually([&] { return !Detections(monitor, victim).empty(); })) << agent->Log();
  EXPECT_EQ(Detections(monitor, victim).front().completion(), ::services::ActivityEvent::Prompt);

  // The same file written again five seconds later, well inside the window.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  // Counted now, so that the first write's own later events are not taken
  // for the second write's.
  const int suppressed = agent->CountLog("already prompted, suppressing");
  // Counted from the first prompt, the window of ten seconds less the sleep of five leaves
  // somewhat under five seconds for the agent to notice this write. A shorter window or a longer
  // sleep eats into that margin.
  ASSERT_NO_FATAL_FAILURE(WriteFile(victim, Eicar()));
  // Waits for the count to rise above the earlier value: if one line was there before, a second
  // must appear. An agent that had logged none before needs just one.
  ASSERT_TRUE(Eventually([&] { return agent->CountLog("already prompted, suppressing") > suppressed; }))
      << agent->Log();
  // Checked only after the suppression was logged. Looking right after the write would pass even
  // if a second prompt were still on its way.
  EXPECT_EQ(Detections(monitor, victim).size(), 1u);
  const auto records = RecordsOf(*agent, victim);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].action(), ::services::Prompt);
  EXPECT_TRUE(fs::exists(victim));  // a prompt leaves the file to the user

  // Prompt is a question, not an answer.
  ::services::ApRemediationRequest req;
  req.set_eventid(records[0].id());
  req.set_action(::services::Prompt);
  ::services::ApRemediationResponse resp;
  const grpc::Status st = agent->Stub()->ApRemediate(Ctx().get(), req, &resp);
  // The call itself succeeds; the rejection is carried by the value and the reason in the
  // response, together with the id of the event asked about.
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_FALSE(resp.value());
  EXPECT_EQ(resp.reason(), "action required");
  EXPECT_EQ(resp.eventid(), records[0].id());
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_TRUE(WIFEXITED(agent->Stop())) << agent->Log();
}

// The operations on detections, quarantine, reports, exclusions and
// updates, called over TLS by a client whose name holds every permission and
// by one whose own entry is empty. The refused caller goes first and must
// leave everything as it was for the permitted one.
TEST(TavroApTest, PermissionTableOfTwoClientCertificates) {
  std::string watch;
  auto agent = StartWatching(&watch, "", /*seed_acl=*/true);
  ASSERT_TRUE(agent);
  // One detection and its quarantine entry to act on.
  ASSERT_NO_FATAL_FAILURE(SetAp(*agent, ::services::Quarantine, /*notify=*/false));
  // With notifications off from SetAp, the SetApOptions row below can tell whether its own change
  // took effect.
  ASSERT_NO_FATAL_FAILURE(ToggleAp(*agent, true));
  const std::string victim = watch + "/table.com";
  ASSERT_NO_FATAL_FAILURE(WriteFile(victim, Eicar()));
  std::string qid, event_id;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : RecordsOf(*agent, victim)) {
      auto it = e.meta().find("rem_qid");
      if (it == e.meta().end()) continue;
      // Both ids are kept for the rows below, which look for this detection and its quarantine
      // entry by id.
      qid = it->second;
      event_id = e.id();
      return true;
    }
    return false;
  })) << agent->Log();
  // Off before the table runs, because its last row restores the detected file into the watched
  // folder, where it could be caught again.
  ASSERT_NO_FATAL_FAILURE(ToggleAp(*agent, false));

  // The rows capture this variable by reference. Assigning another client's stub in the loop below
  // therefore redirects the same calls without rebuilding the table.
  std::unique_ptr<::services::TavroAgent::Stub> stub;
  ::services::Empty e;
  // A marker compared by value, not a message the agent sends. It stands for errors whose text the
  // table does not pin down.
  const std::string kAnyOtherError = "(any error but a refusal)";
  // A row is run once for each client. The status message and the text a call writes to `out` are
  // compared separately, since some operations report a problem in the response while the status
  // is OK.
  struct Row {
    std::string op;
    std::function<grpc::Status(std::string* out)> call;
    std::string full_error, none_error;  // expected error messages ("" = OK)
    std::string full_out, none_out;
  };
  // The order matters. The excluded path is added, then looked up, then removed, and the restore
  // comes last because it uses up the quarantine entry that ListQuarantine expects to find.
  const std::vector<Row> rows = {
      {"GetPermissions",
       [&](std::string* out) {
         ::services::PermissionsResponse p;
         // The call is open to both clients; only the count differs. The larger number depends on
         // SeedAcl granting the whole enum, so it needs another look when a permission is added.
         grpc::Status st = stub->GetPermissions(Ctx().get(), ::services::Empty(), &p);
         *out = std::to_string(p.permissions_size());
         return st;
       },
       "", "", "13", "0"},
      {"ApHistory",
       [&](std::string* out) {
         auto ctx = Ctx();
         auto reader = stub->ApHistory(ctx.get(), ::services::Empty());
         ::services::ApEvent ev;
         while (reader->Read(&ev)) *out += ev.id() == event_id ? "found" : "";
         return reader->Finish();
       },
       "", "", "found", "found"},
      {"ApRemediate unknown",
       [&](std::string* out) {
         ::services::ApRemediationRequest req;
         // An id that matches no event lets the permitted call pass the permission check without
         // changing anything. It gets an OK status with the reason in the response, while the
         // other client gets an error status.
         req.set_eventid("0bad");
         req.set_action(::services::Delete);
         ::services::ApRemediationResponse resp;
         grpc::Status st = stub->ApRemediate(Ctx().get(), req, &resp);
         *out = resp.reason();
         return st;
       },
       "", "access denied", "ap event not found", ""},
      {"ApPendingRemediation",
       [&](std::string* out) {
         // Empty for both clients: the detection has already been quarantined, so it must not be
         // listed as waiting for a decision.
         auto ctx = Ctx();
         auto reader = stub->ApPendingRemediation(ctx.get(), ::services::Empty());
         ::services::ApEvent ev;
         while (reader->Read(&ev)) *out += ev.id() == event_id ? "pending" : "";
         return reader->Finish();
       },
       "", "", "", ""},
      {"SetApOptions",
       [&](std::string* out) {
         ::services::ApOptions o;
         // The options are read back through the same client. After the refused call `notifyon`
         // must still be false, which gives the empty text; after the permitted one it is true and
         // gives "notify".
         o.set_primaryaction(::services::Skip);
         o.set_notifyon(true);
         grpc::Status st = stub->SetApOptions(Ctx().get(), o, &e);
         ::services::ApOptions got;
         (void)stub->GetApOptions(Ctx().get(), ::services::Empty(), &got);
         *out = got.notifyon() ? "notify" : "";
         return st;
       },
       "", "access denied", "notify", ""},
      {"ListQuarantine",
       [&](std::string* out) {
         auto ctx = Ctx();
         auto reader = stub->ListQuarantine(ctx.get(), ::services::Empty());
         ::services::QuarantineEntry entry;
         while (reader->Read(&entry)) *out += entry.entryid() == qid ? "found" : "";
         return reader->Finish();
       },
       "", "", "found", "found"},
      {"ScanReportThreats unknown",
       [&](std::string*) {
         ::services::Scan s;
         s.set_id("0bad");
         auto ctx = Ctx();
         auto reader = stub->ScanReportThreats(ctx.get(), s);
         ::services::ScanEvent ev;
         // The events are of no interest, but the stream is drained before Finish so that the
         // final status can be collected.
         while (reader->Read(&ev)) {
         }
         return reader->Finish();
       },
       "scan not found", "scan not found", "", ""},
      {"ScanReportRemediate unknown",
       [&](std::string* out) {
         ::services::ScanRemediationRequest req;
         req.set_scanid("0bad");
         auto* a = req.add_actions();
         a->set_eventid("1");
         a->set_action(::services::Delete);
         ::services::ScanRemediationResponse resp;
         grpc::Status st = stub->ScanReportRemediate(Ctx().get(), req, &resp);
         for (const auto& r : resp.results()) *out += r.reason();
         return st;
       },
       "scan not found", "access denied", "", ""},
      {"RemoveScanReport empty",
       [&](std::string*) {
         ::services::ScanReportRemoveResponse resp;
         // An empty request shows the order of the checks: the client without permissions is
         // refused before the parameters are looked at, and only the permitted one learns that
         // they are invalid.
         return stub->RemoveScanReport(Ctx().get(), ::services::ScanReportRemoveRequest(), &resp);
       },
       "invalid parameter", "access denied", "", ""},
      {"AddExcludedPaths",
       [&](std::string*) {
         ::services::ExcludedPaths p;
         p.add_paths("/srv/y");
         return stub->AddExcludedPaths(Ctx().get(), p, &e);
       },
       "", "access denied", "", ""},
      {"GetExcludedPaths",
       [&](std::string* out) {
         ::services::ExcludedPaths p;
         grpc::Status st = stub->GetExcludedPaths(Ctx().get(), ::services::Empty(), &p);
         // Only the path from the row above is reported, so other exclusions would not disturb the
         // comparison. The refused client finds nothing because its own attempt to add the path
         // failed.
         for (const auto& s : p.paths()) *out += s == "/srv/y" ? s : "";
         return st;
       },
       "", "", "/srv/y", ""},
      {"RemoveExcludedPaths",
       [&](std::string*) {
         ::services::ExcludedPaths p;
         p.add_paths("/srv/y");
         return stub->RemoveExcludedPaths(Ctx().get(), p, &e);
       },
       "", "access denied", "", ""},
      // The agent here has no package repository, so the update tool fails
      // the permitted call; only the refusal is the table's.
      {"HandlePackageUpdate",
       [&](std::string*) {
         ::services::PackageUpdateRequest req;
         req.set_id("com.tavro.helper");
         return stub->HandlePackageUpdate(Ctx().get(), req, &e);
       },
       kAnyOtherError, "access denied", "", ""},
      {"UpdateDefinitions",
       [&](std::string*) { return stub->UpdateDefinitions(Ctx().get(), ::services::Empty(), &e); }, "",
       "access denied", "", ""},
      {"UpdateQuarantine Restore",
       [&](std::string* out) {
         ::services::QuarantineUpdateRequest req;
         auto* u = req.add_updates();
         u->set_entryid(qid);
         u->set_action(::services::QuarantineUpdateRequest_Action_Restore);
         ::services::QuarantineUpdateResponse resp;
         grpc::Status st = stub->UpdateQuarantine(Ctx().get(), req, &resp);
         // A failed restore puts its reason into the output, so a mismatch with "restored" shows
         // at once why it failed.
         for (const auto& res : resp.results()) *out += res.succeeded() ? "restored" : res.reason();
         return st;
       },
       "", "access denied", "restored", ""},
  };
  // The client with the empty entry runs first. Had one of its refused calls taken effect, the
  // permitted round would start from a changed state, for example without the quarantine entry.
  for (bool full : {false, true}) {
    stub = agent->Stub(full ? testing::ClientCert::kAgentCa : testing::ClientCert::kOtherName);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.op + (full ? " (every permission)" : " (empty entry)"));
      std::string out;
      const grpc::Status st = row.call(&out);
      const std::string& want = full ? row.full_error : row.none_error;
      if (want == kAnyOtherError) {
        EXPECT_FALSE(st.ok());
        EXPECT_NE(st.error_message(), "access denied");
      } else {
        EXPECT_EQ(st.error_message(), want);
        // Comparing the message alone would let an error with an empty text pass as success, so
        // the status must be OK exactly when no message is expected.
        EXPECT_EQ(st.ok(), want.empty());
      }
      EXPECT_EQ(out, full ? row.full_out : row.none_out);
    }
    // Between the rounds the file must still be missing, which shows that the refused restore did
    // not put it back despite the error it returned.
    if (!full) {
      EXPECT_FALSE(fs::exists(victim));
    }
  }
  EXPECT_EQ(ReadFile(victim), Eicar());
  EXPECT_TRUE(WIFEXITED(agent->Stop())) << agent->Log();
}

}  // namespace
}  // namespace tavro::ap_binary_test
