// Scans through the real local server over TLS with a client certificate,
// in front of the TavroAgent front, the scan manager and the stand-in
// engine loaded by path.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <time.h>

#include <iostream>
#include <thread>

#include "base/clock.h"
#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/testing/fake_core_services.h"

namespace tavro::agent {
namespace {

using base::testing::Eventually;

// Wires a real plugin, agent and TLS server over fake history, permissions and core services.
// Tests call the server through stub_ and read history_ and logs_ directly to see what it did. The
// parts hold raw pointers to one another, so the build order in SetUp and the reverse order in
// TearDown matter.
class ScanRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    log::Environment env;
    // The log goes to memory: the cancel test searches it, and TearDown prints it when a test has
    // failed.
    env.stderr_writer = logs_;
    auto svc = log::NewService(false, {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(svc.ok());
    log_ = std::make_unique<log::Service>(std::move(*svc));
    scan::Config c;
    c.on_demand_pool_size = 1;
    c.on_access_pool_size = 1;
    c.max_file_size = int64_t{1} << 30;
    c.sdk.lib = qxscan::qxtest::LibPath();
    c.sdk.client_id = qxscan::qxtest::kClientId;
    services::ScanPluginFactories f;
    f.cache_clock = &cache_clock_;
    auto p = services::ScanPluginImpl::New(c, ap::Config(), nullptr, *log_, nullptr, std::move(f));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
    ASSERT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
    core_.scan = plugin_.get();
    core_.scan_history = &history_;
    core_.acl = &acl_;
    acl_.SetPermissions(services::RequestContext(services::testing::kClientName),
                        {services::ScanRun, services::ScanReportActions});
    folder_ = home_.Mkdir("tree");
    eicar_ = home_.Write("tree/eicar.com", qxscan::qxtest::Eicar());
    // With eicar.com this makes kClean + 1 = 6 files in the tree, the count the first test expects
    // in the saved record.
    for (int i = 0; i < kClean; ++i) home_.Write("tree/clean" + std::to_string(i) + ".txt", "clean " + std::to_string(i));
    auto lg = log_->ServiceLogger("agent");
    ASSERT_TRUE(lg.ok());
    agent_ = std::make_unique<TavroAgent>(HandlerDeps{&core_, *lg});

    auto pki = services::testing::TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = std::move(*pki);
    auto s = services::RpcServer::New(pki_->LoopbackServerOptions(), agent_.get());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
    stub_ = ::services::TavroAgent::NewStub(pki_->Channel(server_->Target()));
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << l << "\n";
    }
    // Taken down from the client inward: the server was built on agent_.get() and the agent
    // reaches the plugin through core_, so each goes before what it uses. plugin_ is null if an
    // assertion ended SetUp early.
    stub_.reset();
    server_.reset();
    agent_.reset();
    if (plugin_) plugin_->Close();
  }

  // Returns the new scan's id. A failed call is recorded with EXPECT, as ASSERT cannot be used in
  // a function that returns a value.
  std::string Create(const std::string& location) {
    ::services::ScanCreateRequest r;
    r.set_type(::services::Custom);
    r.add_location(location);
    ::services::Scan scan;
    grpc::ClientContext c;
    grpc::Status st = stub_->ScanCreate(&c, r, &scan);
    EXPECT_TRUE(st.ok()) << st.error_message();
    return scan.id();
  }
  // Asks to start the scan, which changes nothing of a scan that has
  // started: "scan already started" while it lives, "scan not found" after.
  std::string Probe(const std::string& id) {
    ::services::Scan scan;
    scan.set_id(id);
    grpc::ClientContext c;
    auto reader = stub_->ScanStart(&c, scan);
    ::services::ScanEvent ev;
    while (reader->Read(&ev)) {
    }
    // An OK status has an empty message, so a scan that this call itself started and ran to its
    // end yields neither of the two texts.
    return reader->Finish().error_message();
  }
  grpc::Status Pause(const std::string& id) {
    ::services::Scan scan;
    scan.set_id(id);
    ::services::Empty e;
    grpc::ClientContext c;
    return stub_->ScanPause(&c, scan, &e);
  }

  static constexpr int kClean = 5;
  base::testing::TempDir home_{"scanrpc"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<log::Service> log_;
  // Starts 60 seconds ahead of the wall clock, so files written in the first minute of a test lie
  // in the past for the cache.
  base::FakeClock cache_clock_{base::Time::FromUnix(::time(nullptr) + 60, 0)};
  std::unique_ptr<services::ScanPluginImpl> plugin_;
  services::FakeScanHistory history_;
  services::FakeAclService acl_;
  services::testing::FakeCoreServices core_;
  std::string folder_, eicar_;
  std::unique_ptr<TavroAgent> agent_;
  std::unique_ptr<services::testing::TestPki> pki_;
  std::unique_ptr<services::RpcServer> server_;
  std::unique_ptr<::services::TavroAgent::Stub> stub_;
};

TEST_F(ScanRpcTest, CustomScanStreamsToTheClientAndSavesItsReport) {
  const std::string id = Create(folder_);
  ::services::Scan scan;
  scan.set_id(id);
  grpc::ClientContext c;
  auto reader = stub_->ScanStart(&c, scan);
  ::services::ScanEvent ev;
  int threats = 0;
  while (reader->Read(&ev)) threats += !ev.threat().empty();
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(threats, 1);
  // Read right after Finish without polling: the record has to be in the history by the time the
  // client sees the final status.
  auto rec = history_.Get(id);
  ASSERT_TRUE(rec.ok()) << rec.error().Text();
  EXPECT_EQ((*rec)->stats[::services::File], kClean + 1);
  EXPECT_EQ((*rec)->threats.size(), 1u);
  // Gone from the manager; a stop of it still succeeds.
  EXPECT_EQ(Pause(id).error_message(), "scan not found");
  ::services::Empty e;
  grpc::ClientContext stop;
  EXPECT_TRUE(stub_->ScanStop(&stop, scan, &e).ok());
}

// The client goes away after its first event: the call's context ends, the
// scan is stopped unsaved, and the engine's one worker serves the next scan.
TEST_F(ScanRpcTest, ClientThatCancelsMidStreamLeavesNoLiveScan) {
  // 400 extra files, 406 in all, give the scan enough work to be still running when the client
  // cancels after one event.
  for (int i = 0; i < 400; ++i) home_.Write("tree/more" + std::to_string(i) + ".txt", "more " + std::to_string(i));
  const std::string id = Create(folder_);
  ::services::Scan scan;
  scan.set_id(id);
  {
    grpc::ClientContext c;
    auto reader = stub_->ScanStart(&c, scan);
    ::services::ScanEvent ev;
    // An event received proves that the scan had started on the server, so the cancel below does
    // not merely drop a call that never got there.
    ASSERT_TRUE(reader->Read(&ev));
    c.TryCancel();
    // Read may still hand over events that arrived before the cancel; once it returns false,
    // Finish gives the status.
    while (reader->Read(&ev)) {
    }
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  }
  // The client can see CANCELLED while the server is still winding the scan down, so this polls
  // until the manager has dropped it.
  ASSERT_TRUE(Eventually([&] { return Probe(id) == "scan not found"; }));
  EXPECT_FALSE(history_.Get(id).ok());
  ASSERT_TRUE(Eventually([&] { return logs_->Text().find("\"msg\":\"scan failed\"") != std::string::npos; }));

  // The on-demand pool has one worker, so this scan can finish with OK only after the cancelled
  // one has let go of it.
  const std::string next = Create(eicar_);
  ::services::Scan again;
  again.set_id(next);
  grpc::ClientContext c;
  auto reader = stub_->ScanStart(&c, again);
  ::services::ScanEvent ev;
  while (reader->Read(&ev)) {
  }
  EXPECT_TRUE(reader->Finish().ok());
  EXPECT_TRUE(history_.Get(next).ok());
}

}  // namespace
}  // namespace tavro::agent
