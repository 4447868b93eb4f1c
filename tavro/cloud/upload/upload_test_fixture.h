// A recording gateway on loopback whose answers a test decides per request,
// a gateway client to it, and a registered cloud state over real stores.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "tavro/cloud/gateway_client.h"
#include "tavro/cloud/gateway_types.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings/settings_store.h"

namespace tavro::cloud::upload::testing {

// Handlers run on the gRPC server's threads while the test reads from its own, so the handlers and
// the reading methods lock `mu`. `answer` is called with `mu` held: it must not call ApIds,
// ScanIds, Events or Release, which would deadlock. Set `answer` and `event_delay` before requests
// can arrive, since setting them takes no lock.
class RecordingGateway final : public gw::AgentService::Service {
 public:
  // Decides each upload by the entry's id; unset: accept.
  std::function<grpc::Status(const std::string& id)> answer;
  // Each agent event waits this long first (a slow gateway).
  std::chrono::milliseconds event_delay{0};

  grpc::Status SendApEvent(grpc::ServerContext*, const gw::ActiveProtectionThreat* req,
                           google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> l(mu);
    grpc::Status st = answer ? answer(req->threatid()) : grpc::Status::OK;
    // Refused entries are not recorded, so ApIds lists what was accepted, in order of acceptance,
    // and an entry sent again after a refusal appears once.
    if (st.ok()) ap.push_back(*req);
    return st;
  }
  grpc::Status SendScanResult(grpc::ServerContext*, const gw::ScanResult* req, google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> l(mu);
    grpc::Status st = answer ? answer(req->scanuuid()) : grpc::Status::OK;
    if (st.ok()) scans.push_back(*req);
    return st;
  }
  grpc::Status SendAgentEvent(grpc::ServerContext* ctx, const gw::AgentEvent* req,
                              google::protobuf::Empty*) override {
    std::unique_lock<std::mutex> l(mu);
    // Counted before the wait, so a test can tell an event that has arrived and is being held from
    // one already recorded.
    ++event_calls;
    // The wait gives up `mu`, so other requests proceed meanwhile. A cancelled call does not
    // notify `cv`, so it is noticed at the next notification or when the delay runs out. The event
    // is recorded however the wait ends, even if its caller has gone.
    cv.wait_for(l, event_delay, [&] { return ctx->IsCancelled() || released; });
    events.push_back(*req);
    cv.notify_all();
    return grpc::Status::OK;
  }
  // Ends the waits of slow agent events.
  void Release() {
    std::lock_guard<std::mutex> l(mu);
    // Stays set, so later events are not delayed either.
    released = true;
    cv.notify_all();
  }
  std::vector<std::string> ApIds() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& m : ap) out.push_back(m.threatid());
    return out;
  }
  std::vector<std::string> ScanIds() {
    std::lock_guard<std::mutex> l(mu);
    std::vector<std::string> out;
    for (const auto& m : scans) out.push_back(m.scanuuid());
    return out;
  }
  std::vector<gw::AgentEvent> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  int event_calls = 0;  // arrived, answered or not
  std::vector<gw::ActiveProtectionThreat> ap;
  std::vector<gw::ScanResult> scans;
  std::vector<gw::AgentEvent> events;
};

// UNAVAILABLE counts as an absent gateway, so a pass that meets it stops and does not add to the
// entry's failed passes.
inline grpc::Status Unavailable() { return grpc::Status(grpc::UNAVAILABLE, "down"); }

struct UploadFixture : cloud::testing::StateFixture {
  UploadFixture() {
    (void)services::InitPackage();
    (void)InitGatewayPackage();
    grpc::ServerBuilder b;
    // Port 0 lets the system choose a free port, so tests running side by side do not collide. The
    // number is written to `port` when the server starts, so the channel has to be made after
    // that.
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&gateway);
    server = b.BuildAndStart();
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    client = std::make_unique<GatewayClient>(
        std::shared_ptr<gw::AgentService::StubInterface>(gw::AgentService::NewStub(channel)),
        [] { return std::chrono::nanoseconds(std::chrono::seconds(2)); });
    Config config = DefaultConfig();
    config.SetSite("site-1", "tenant-1", "policy-1");
    // The agent identity stored right after this gives the state an agent UUID. Without one
    // ReadyToUpload returns false and nothing is sent.
    state = Make(config);
    (void)state->SetAgentIdentity(AgentIdentity{"tenant-1", "site-1", "agent-1"});
    core.ap_history = &ap;
    core.scan_history = &scans;
  }
  ~UploadFixture() {
    // Must come first: Shutdown waits for running handlers, and a slow agent event would otherwise
    // hold the teardown for its full delay.
    gateway.Release();
    client->Close();
    server->Shutdown();
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const auto& l : log.Lines()) n += l.value("msg", "") == msg;
    return n;
  }
  const nlohmann::json* Find(const std::string& msg) const {
    // The returned pointer leads into this buffer, which the next Find on the same thread
    // overwrites. Copy what is needed before searching again, even through another fixture.
    static thread_local std::vector<nlohmann::json> lines;
    lines = log.Lines();
    for (const auto& l : lines) {
      if (l.value("msg", "") == msg) return &l;
    }
    return nullptr;
  }

  // Declared before `server` so that it is destroyed after it; the server keeps a plain pointer to
  // the service.
  RecordingGateway gateway;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<GatewayClient> client;
  std::unique_ptr<AgentState> state;
  services::FakeApHistory ap;
  services::FakeScanHistory scans;
};

}  // namespace tavro::cloud::upload::testing
