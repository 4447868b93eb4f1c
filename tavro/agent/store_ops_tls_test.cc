// The quarantine, report, exclusion and update operations through the real
// local server over TLS with a client certificate: once while the
// certificate's common name holds every permission, once while its own
// entry is empty. What the client receives is what the table says.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/file.h"
#include "tavro/agent/testing/agent_over_stores.h"
#include "tavro/agent/update_handler.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"

namespace tavro::agent {
namespace {

using services::testing::kClientName;
using services::testing::TestPki;
using Stub = services::TavroAgent::Stub;

// Puts an RpcServer with the test PKI's certificates in front of the agent that AgentOverStores
// builds, and talks to it through a stub on a TLS channel. Tests reach the stores directly through
// the base fixture and the operations through `stub_`.
class StoreOpsOverTls : public testing::AgentOverStores {
 protected:
  void SetUp() override {
    AgentOverStores::SetUp();
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = std::move(*pki);
    // The server gets a plain pointer to the agent, so the base fixture must have built it first
    // and must keep it until the server is gone.
    auto s = services::RpcServer::New(pki_->LoopbackServerOptions(), agent_.get());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    stub_ = services::TavroAgent::NewStub(pki_->Channel(server_->Target()));
  }
  // Undoes SetUp in reverse: the client goes first, then the server, and only then the agent and
  // stores that the server works on.
  void TearDown() override {
    stub_.reset();
    server_.reset();
    AgentOverStores::TearDown();
  }
  // A ClientContext serves one call only and can be neither copied nor moved, hence a new one on
  // the heap each time. The deadline turns a hanging call into a failed row after 30 seconds.
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<services::RpcServer> server_;
  std::unique_ptr<Stub> stub_;
};

// Runs the same rows twice over the same stores, first refused and then permitted, so the expected
// texts depend on the order of both the passes and the rows.
TEST_F(StoreOpsOverTls, PermissionAndErrorTable) {
  // One stored report, one quarantined file, one exclusion, one package.
  services::ScanRecord r;
  r.id = "7ffffffffffffffd";
  // This start time comes back as "1760000000" in the ScanReportSummary row.
  r.start = base::Time::FromUnix(1'760'000'000);
  // A base::Error tests true when it holds an error, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(history_->Save(r));
  const std::string victim = dir_.Write("watch/a.bin", "X5O!P%@AP EICAR");
  auto qid = quarantine_->Quarantine(victim, "EICAR-Test-File");
  ASSERT_TRUE(qid.ok()) << qid.error().Text();
  // Added under the local security context, not as the client, so the setup does not depend on the
  // permissions under test.
  ASSERT_FALSE(
      settings_->AddExcludedPaths(services::AclLocalSecurityContext(), services::kExclusionTypeLocal, {"/srv/x"})
          .error);
  ASSERT_FALSE(base::WriteFileAtomically(
      repo_ + "/packages.json",
      R"([{"Id":"com.tavro.helper","Type":"app","Source":"file:///p","Location":"/Applications/h",)"
      R"("Timestamp":"2026-12-01T10:00:00Z","Version":{"Version":[2,1,0,7],"Commit":"c","Package":"h"}}])"));

  // One operation with its expected outcome for each caller: full_* for the pass with every
  // permission, none_* for the pass with the empty entry.
  struct Row {
    std::string op;
    // Calls the operation; `out` gets a short text of what came back.
    std::function<grpc::Status(std::string* out)> call;
    std::string full_error, none_error;  // expected error messages ("" = OK)
    std::string full_out, none_out;
  };
  // Shared by the calls that return nothing of interest; its content is never looked at.
  services::Empty e;
  // Rows that consume the stored items come last: UpdateQuarantine takes the one quarantined file
  // and RemoveScanReport the one report. Moved to the front, they would make the permitted pass of
  // ListQuarantine count 0 instead of 1 and leave ScanHistory without an id.
  const std::vector<Row> rows = {
      {"ListQuarantine",
       [&](std::string* out) {
         // The context is a named variable because it must live as long as the reader that streams
         // on it.
         auto ctx = Ctx();
         auto reader = stub_->ListQuarantine(ctx.get(), services::Empty());
         services::QuarantineEntry entry;
         int n = 0;
         while (reader->Read(&entry)) n++;
         *out = std::to_string(n);
         // Read returns false both at the end of the stream and on failure; only Finish tells
         // which it was.
         return reader->Finish();
       },
       "", "", "1", "1"},
      {"ScanHistory",
       [&](std::string* out) {
         auto ctx = Ctx();
         auto reader = stub_->ScanHistory(ctx.get(), services::Empty());
         services::ScanReport rep;
         while (reader->Read(&rep)) *out += rep.scan().id();
         // Ids are appended without a separator, so a second report would show up as a longer text
         // and fail the row.
         return reader->Finish();
       },
       "", "", r.id, r.id},
      {"ScanReportSummary",
       [&](std::string* out) {
         services::Scan s;
         s.set_id(r.id);
         services::ScanSummary sum;
         grpc::Status st = stub_->ScanReportSummary(Ctx().get(), s, &sum);
         *out = std::to_string(sum.start());
         return st;
       },
       "", "", "1760000000", "1760000000"},
      {"ScanReportThreats unknown",
       [&](std::string*) {
         services::Scan s;
         s.set_id("0bad");
         auto ctx = Ctx();
         auto reader = stub_->ScanReportThreats(ctx.get(), s);
         services::ScanEvent ev;
         // The stream is drained before Finish, although an unknown id is expected to yield no
         // events.
         while (reader->Read(&ev)) {
         }
         return reader->Finish();
       },
       "scan not found", "scan not found", "", ""},
      {"RemoveScanReport empty",
       [&](std::string*) {
         services::ScanReportRemoveResponse resp;
         // The same empty request gives two different errors: the refused caller sees "access
         // denied" and never learns that the parameter was invalid, so the permission is tested
         // before the request.
         return stub_->RemoveScanReport(Ctx().get(), services::ScanReportRemoveRequest(), &resp);
       },
       "invalid parameter", "access denied", "", ""},
      {"GetExcludedPaths",
       [&](std::string* out) {
         services::ExcludedPaths p;
         grpc::Status st = stub_->GetExcludedPaths(Ctx().get(), services::Empty(), &p);
         // The refused caller gets an OK status with an empty list, not an error, which is why
         // only the output differs in this row.
         for (const auto& s : p.paths()) *out += s;
         return st;
       },
       "", "", "/srv/x", ""},
      {"AddExcludedPaths",
       [&](std::string*) {
         services::ExcludedPaths p;
         p.add_paths("/srv/y");
         return stub_->AddExcludedPaths(Ctx().get(), p, &e);
       },
       "", "access denied", "", ""},
      {"RemoveExcludedPaths",
       [&](std::string*) {
         services::ExcludedPaths p;
         p.add_paths("/srv/y");
         // Takes out the path that the previous row added in the permitted pass.
         return stub_->RemoveExcludedPaths(Ctx().get(), p, &e);
       },
       "", "access denied", "", ""},
      {"GetPackageUpdates",
       [&](std::string* out) {
         services::PackageUpdatesResponse resp;
         grpc::Status st = stub_->GetPackageUpdates(Ctx().get(), services::Empty(), &resp);
         for (const auto& u : resp.updates()) *out += u.id() + " " + u.version();
         return st;
       },
       "", "", "com.tavro.helper 2.1.0.7", "com.tavro.helper 2.1.0.7"},
      {"GetPackageUpdate unknown",
       [&](std::string*) {
         services::PackageUpdateInfoRequest req;
         req.set_id("com.tavro.none");
         services::PackageUpdate u;
         return stub_->GetPackageUpdate(Ctx().get(), req, &u);
       },
       "not found", "not found", "", ""},
      {"HandlePackageUpdate",
       [&](std::string*) {
         services::PackageUpdateRequest req;
         req.set_id("com.tavro.helper");
         req.set_action(static_cast<services::PackageUpdateRequest_Action>(5));
         return stub_->HandlePackageUpdate(Ctx().get(), req, &e);
       },
       "", "access denied", "", ""},
      {"UpdateDefinitions",
       [&](std::string* out) {
         // The reply is empty, so the effect is read from the scheduler: a refused call must leave
         // the task unregistered, a permitted one must register it.
         grpc::Status st = stub_->UpdateDefinitions(Ctx().get(), services::Empty(), &e);
         *out = scheduler_->IsRegistered(kUpdateDefsNowTask) ? "registered" : "";
         return st;
       },
       "", "access denied", "registered", ""},
      {"UpdateQuarantine",
       [&](std::string* out) {
         services::QuarantineUpdateRequest req;
         auto* u = req.add_updates();
         // The id was returned by Quarantine in the setup; the refused pass must leave that entry
         // in place or the restore below cannot succeed.
         u->set_entryid(*qid);
         u->set_action(services::QuarantineUpdateRequest_Action_Restore);
         services::QuarantineUpdateResponse resp;
         grpc::Status st = stub_->UpdateQuarantine(Ctx().get(), req, &resp);
         for (const auto& res : resp.results()) *out += res.succeeded() ? "restored" : res.reason();
         return st;
       },
       "", "access denied", "restored", ""},
      {"RemoveScanReport",
       [&](std::string* out) {
         services::ScanReportRemoveRequest req;
         req.add_scans()->set_id(r.id);
         services::ScanReportRemoveResponse resp;
         grpc::Status st = stub_->RemoveScanReport(Ctx().get(), req, &resp);
         // A refused call brings no results, so the output stays empty and the status alone
         // carries the refusal.
         for (const auto& res : resp.results()) *out += res.value() ? "removed" : res.reason();
         return st;
       },
       "", "access denied", "removed", ""},
  };
  // The refused caller first: it must leave everything as it was for the
  // permitted one.
  for (bool full : {false, true}) {
    // Sets the entry under the common name of the client certificate. In the first pass the entry
    // exists but is empty.
    acl_.SetPermissions(services::RequestContext(kClientName),
                        full ? testing::AllPermissions() : std::vector<services::Permission>{});
    for (const Row& row : rows) {
      // Names the row and the pass in a failure message; the checks below are EXPECTs, so one bad
      // row does not hide the others.
      SCOPED_TRACE(row.op + (full ? " (every permission)" : " (empty entry)"));
      std::string out;
      grpc::Status st = row.call(&out);
      EXPECT_EQ(st.error_message(), full ? row.full_error : row.none_error);
      // An empty expected message stands for OK, so this also catches an error status that carries
      // no text.
      EXPECT_EQ(st.ok(), (full ? row.full_error : row.none_error).empty());
      EXPECT_EQ(out, full ? row.full_out : row.none_out);
    }
  }
  // Checks the stores behind the replies: the file is back at its old path with its old bytes, and
  // the report is gone.
  EXPECT_EQ(base::ReadFile(victim).value_or(""), "X5O!P%@AP EICAR");
  EXPECT_FALSE(history_->Get(r.id).ok());
}

}  // namespace
}  // namespace tavro::agent
