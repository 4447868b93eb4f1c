// A cloud client against an in-process gateway simulator on loopback, with
// the script and request log in a temporary folder.
#pragma once

#include <atomic>
#include <fstream>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/eventually.h"
#include "tavro/cloud/agent.h"
#include "tavro/cloud/work/work_table.h"
#include "tavro/cloud/testing/state_fixture.h"
#include "tavro/cloud/tgateway/gateway_sim.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/schema/package.h"

namespace tavro::cloud::testing {

struct AgentFixture : StateFixture {
  AgentFixture() {
    (void)services::InitPackage();
    core.acl = &acl;
    tgateway::Options o;
    o.script = dir.path() + "/script.json";
    o.log = dir.path() + "/requests.jsonl";
    auto sim = tgateway::GatewaySim::Start(o);
    gateway = std::move(*sim);
    config = DefaultConfig();
    config.SetSite("site-1", "tenant-1", "");
    config.SetGateway("127.0.0.1:" + std::to_string(gateway->port()), false);
    // Long enough for a first TLS call under ThreadSanitizer on a loaded
    // machine: a timed-out registration is sent again and reorders the calls
    // the tests read. Tests of the deadline set their own.
    config.gateway->timeout = std::chrono::seconds(15);
    config.runtime->heartbeat = std::chrono::milliseconds(300);
    config.runtime->even_sync_timer = std::chrono::hours(1);
  }
  ~AgentFixture() {
    if (agent) (void)agent->Close();
  }
  void Script(const nlohmann::json& j) { std::ofstream(dir.path() + "/script.json") << j.dump(); }
  base::Error Make() {
    AgentOptions o;
    o.work = work;
    o.device = &device;
    o.clock = &clock;
    o.logger = log.logger;
    o.hardware_id = [] { return std::string("4C4C4544-0000-1000-8000-000000000001"); };
    o.readiness_poll = std::chrono::milliseconds(20);
    o.event_sync = event_sync;
    auto a = Agent::New(config, core, std::move(o));
    if (!a.ok()) return a.error();
    agent = std::move(*a);
    return {};
  }
  void StartReady() { (void)agent->Start([this] { return ready.load(); }); }
  // The calls the gateway received, in order ("Register", "Heartbeat").
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    base::Result<std::string> text = base::ReadFile(dir.path() + "/requests.jsonl");
    if (!text.ok()) return out;
    size_t start = 0;
    while (start < text->size()) {
      size_t end = text->find('\n', start);
      if (end == std::string::npos) break;
      out.push_back(nlohmann::json::parse(text->substr(start, end - start)));
      start = end + 1;
    }
    return out;
  }
  std::vector<std::string> Calls() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r["call"]);
    return out;
  }
  int Count(const std::string& msg) const {
    int n = 0;
    for (const std::string& l : log.sink->Lines()) n += l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    return n;
  }

  services::FakeAclService acl;
  std::unique_ptr<tgateway::GatewaySim> gateway;
  Config config;
  // The agent's work table; tests may add their own kinds before Make.
  WorkTable work = DefaultWorkTable();
  std::atomic<int> ready{2};
  std::map<SyncType, EventSyncFactory> event_sync;
  std::unique_ptr<Agent> agent;
};

}  // namespace tavro::cloud::testing
