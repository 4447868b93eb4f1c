// What the work and policy tests share: a cloud state over a real record
// store, the real settings store and access control over the same store,
// and a local service that records each call in order, keeps scheduled
// scans by type and name as the agent does, passes option changes to the
// settings store with the caller's security context, and fails the
// operations a test names.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tavro/cloud/testing/state_fixture.h"
#include "tavro/cloud/work.h"
#include "tavro/services/acl_service.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/package.h"
#include "tavro/services/settings_manager.h"

namespace tavro::cloud::testing {

// Each override goes through Record first, which notes the call and returns any planned failure;
// only after that does it act, so a failed call is listed but has no other effect. `mu_` guards
// the private records. The public fields are open to tests without the lock, so set them before
// the calls under test and read them afterwards.
class RecordingAgent : public services::UnimplementedTavroAgentServer {
 public:
  RecordingAgent(services::SettingsManager* settings, services::AclService* acl) : settings_(settings), acl_(acl) {}

  // "SetGeneralOptions", "ScheduleScan Quick/Quick Scan", ... in call order.
  std::vector<std::string> calls() const {
    // The list is copied under the lock, so the caller's copy stays steady while further calls are
    // recorded.
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  std::vector<services::FeatureState> toggles() const {
    std::lock_guard<std::mutex> l(mu_);
    return toggles_;
  }
  std::map<std::pair<int, std::string>, services::ScheduledScan> scans() const {
    std::lock_guard<std::mutex> l(mu_);
    return scans_;
  }
  void AddScan(const services::ScheduledScan& s) {
    std::lock_guard<std::mutex> l(mu_);
    // Type and name form the key, so a second scan with the same pair replaces the first. Tests
    // can call this directly to plant a scan without a recorded call.
    scans_[{s.id().type(), s.id().name()}] = s;
  }
  // Operations that fail with "<name> failed".
  std::set<std::string> fail;
  // Prepared answer that GetScheduledScanInfo copies out; set it before the call.
  services::ScheduledScanInfo info;
  services::QuarantineUpdateResponse quarantine_response;
  services::QuarantineUpdateRequest last_quarantine;
  // Drops to false at the first call with another context and does not recover. It is also true
  // when nothing was called, so check calls() as well.
  bool all_internal = true;  // every call came with the internal context

  base::Error SetGeneralOptions(const services::RequestContext& ctx, const services::GeneralOptions& o,
                                services::Empty*) override {
    TAVRO_RETURN_IF_ERROR(Record("SetGeneralOptions", ctx));
    return settings_->SetGeneralOptions(acl_->FromContext(ctx), o);
  }
  base::Error SetScheduledScansOptions(const services::RequestContext& ctx, const services::ScheduledScansOptions& o,
                                       services::Empty*) override {
    TAVRO_RETURN_IF_ERROR(Record("SetScheduledScansOptions", ctx));
    return settings_->SetScheduledScansOptions(acl_->FromContext(ctx), o);
  }
  base::Error SetApOptions(const services::RequestContext& ctx, const services::ApOptions& o,
                           services::Empty*) override {
    TAVRO_RETURN_IF_ERROR(Record("SetApOptions", ctx));
    return settings_->SetApOptions(acl_->FromContext(ctx), o);
  }
  base::Error ToggleFeature(const services::RequestContext& ctx, const services::FeatureState& f,
                            services::Empty*) override {
    // The feature's text is part of the recorded call but not of the name looked up in `fail`, so
    // a planned failure hits every feature alike.
    TAVRO_RETURN_IF_ERROR(Record("ToggleFeature " + services::EnumText(f.feature()), ctx));
    std::lock_guard<std::mutex> l(mu_);
    toggles_.push_back(f);
    return {};
  }
  base::Error ListScheduledScans(const services::Empty&,
                                 services::TavroAgent_ListScheduledScansServer& stream) override {
    TAVRO_RETURN_IF_ERROR(Record("ListScheduledScans", stream.Context()));
    // Loops over the copy that scans() returns, so `mu_` is free during Send and a change to the
    // scans cannot upset the loop. The order is by type number, then by name. The first failed
    // Send ends the listing.
    for (const auto& [key, s] : scans()) TAVRO_RETURN_IF_ERROR(stream.Send(s));
    return {};
  }
  base::Error RemoveScheduledScan(const services::RequestContext& ctx, const services::ScheduledScanId& id,
                                  services::Empty*) override {
    TAVRO_RETURN_IF_ERROR(Record("RemoveScheduledScan " + id.name(), ctx));
    std::lock_guard<std::mutex> l(mu_);
    // Erasing a pair that is not there does nothing, so removing an unknown scan still succeeds.
    scans_.erase({id.type(), id.name()});
    return {};
  }
  base::Error ScheduleScan(const services::RequestContext& ctx, const services::ScheduledScan& s,
                           services::Empty*) override {
    TAVRO_RETURN_IF_ERROR(Record("ScheduleScan " + s.id().name(), ctx));
    // AddScan takes `mu_` itself. Holding the lock here as well would deadlock, since std::mutex
    // is not recursive.
    AddScan(s);
    return {};
  }
  base::Error GetScheduledScanInfo(const services::RequestContext& ctx, const services::Empty&,
                                   services::ScheduledScanInfo* out) override {
    TAVRO_RETURN_IF_ERROR(Record("GetScheduledScanInfo", ctx));
    *out = info;
    return {};
  }
  base::Error ScanPause(const services::RequestContext& ctx, const services::Scan& s, services::Empty*) override {
    return Record("ScanPause " + s.id(), ctx);
  }
  base::Error ScanStop(const services::RequestContext& ctx, const services::Scan& s, services::Empty*) override {
    return Record("ScanStop " + s.id(), ctx);
  }
  base::Error ScanResume(const services::Scan& s, services::TavroAgent_ScanResumeServer& stream) override {
    TAVRO_RETURN_IF_ERROR(Record("ScanResume " + s.id(), stream.Context()));
    // One default event is sent and the call ends with the result of that Send.
    services::ScanEvent ev;
    return stream.Send(ev);
  }
  base::Error UpdateQuarantine(const services::RequestContext& ctx, const services::QuarantineUpdateRequest& r,
                               services::QuarantineUpdateResponse* out) override {
    TAVRO_RETURN_IF_ERROR(Record("UpdateQuarantine", ctx));
    // Kept for the test to inspect. A planned failure returns before this line, so the field then
    // still holds the earlier request.
    last_quarantine = r;
    *out = quarantine_response;
    return {};
  }
  base::Error UpdateDefinitions(const services::RequestContext& ctx, const services::Empty&,
                                services::Empty*) override {
    return Record("UpdateDefinitions", ctx);
  }

 private:
  // Notes the call before looking at `fail`, so tests see failed attempts in calls() too. The lock
  // is released on return, which lets the overrides take it again for their own changes.
  base::Error Record(const std::string& call, const services::RequestContext& ctx) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(call);
    if (!ctx.Internal()) all_internal = false;
    // The operation is the text before the first space: "ScanStop 12" gives "ScanStop", and the
    // error reads "ScanStop failed". Without a space find returns npos and substr keeps the whole
    // text, as for "UpdateDefinitions".
    const std::string op = call.substr(0, call.find(' '));
    if (fail.count(op) != 0) return base::Error::New(op + " failed");
    return {};
  }

  // Both services are borrowed and must outlive this object.
  services::SettingsManager* settings_;
  services::AclService* acl_;
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<services::FeatureState> toggles_;
  std::map<std::pair<int, std::string>, services::ScheduledScan> scans_;
};

// A scan plugin that counts settings synchronisations and scans nothing.
class SyncCountingScanPlugin : public services::ScanPlugin {
 public:
  // What SyncSettings returns. The count in `syncs` rises even when this holds a failure, so it
  // tells attempts, not successes.
  base::Error sync_error;
  int syncs = 0;

  base::Error ApExcludeProcess(int64_t, int64_t) override { return {}; }
  base::Error ApFlushCache() override { return {}; }
  bool ApHealthy() override { return true; }
  base::Error ApStart(services::ApActivityMonitor*) override { return {}; }
  base::Error ApStop() override { return {}; }
  void Close() override {}
  bool IsApRunning() override { return false; }
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(const base::Context*, ::services::ScanType,
                                                                 ::services::ScanAction,
                                                                 const ::services::ScanCreateRequest_Options*,
                                                                 const std::vector<std::string>&,
                                                                 std::shared_ptr<services::ScanVisitor>) override {
    // An error rather than an empty channel, so code that starts a scan through the plugin gets a
    // plain failure.
    return base::Error::New("not scanning here");
  }
  base::Error SwitchDb(const std::string&) override { return {}; }
  base::Error SyncSettings() override {
    syncs++;
    return sync_error;
  }
};

// Adds the services that work items act on to the inherited `core`, then builds the state; Run
// makes an item and executes it against them. Members are destroyed in reverse order, so `state`
// goes first and `agent` goes before the settings and access services it borrows. The store
// belongs to the base and outlives them all.
struct WorkFixture : StateFixture {
  WorkFixture() {
    // The static runs InitPackage once per process, however many tests build the fixture, and
    // keeps the outcome so that each of them still checks it. An error tests false on success,
    // hence the negation.
    static const bool package_ready = !services::InitPackage();
    EXPECT_TRUE(package_ready);
    auto s = services::NewSettingsManager(store.get(), log.logger);
    EXPECT_TRUE(s.ok());
    settings = std::move(*s);
    auto a = services::NewAclService(store.get(), log.logger);
    EXPECT_TRUE(a.ok());
    acl = std::move(*a);
    agent = std::make_unique<RecordingAgent>(settings.get(), acl.get());
    // `core` receives plain addresses while the fixture keeps ownership.
    core.settings = settings.get();
    core.acl = acl.get();
    core.agent = agent.get();
    core.scan = &scan;
    Config c = DefaultConfig();
    // Replaces the default identity, so the state starts with tenant, site and agent ids all
    // filled in.
    c.agent = AgentIdentity{"t", "s", "a"};
    state = Make(c);
  }

  // Builds the item of `type` with `params` (serialised) and runs it.
  base::Error Run(const WorkTable& table, int type, const google::protobuf::Message* params) {
    gw::AgentWork w;
    w.set_workid("w-1");
    // `type` is an int so that a test can also pass a number the enum does not name.
    w.set_worktype(static_cast<gw::AgentWorkType>(type));
    // With null the params field is left unset, which differs from passing an empty message: that
    // sets the field with an empty value.
    if (params != nullptr) w.mutable_params()->set_value(params->SerializeAsString());
    // The item is built from the address of the local `w`, which stays alive until Execute has
    // returned.
    auto work = table.NewWorkItem(&w, WorkLogger(log.logger, w));
    // A refusal to build the item and a failure while running it come back through the same return
    // value.
    if (!work.ok()) return work.error();
    return (*work)->Execute(client, *state, core);
  }
  // The quotes make this match a whole quoted string: "sync" does not match "sync done". Keys and
  // values of the log line match alike.
  bool Logged(const std::string& msg) const { return log.sink->Text().find("\"" + msg + "\"") != std::string::npos; }

  std::unique_ptr<services::SettingsManager> settings;
  std::unique_ptr<services::AclService> acl;
  std::unique_ptr<RecordingAgent> agent;
  SyncCountingScanPlugin scan;
  GatewayClient client{nullptr, [] { return std::chrono::seconds(1); }};
  std::unique_ptr<AgentState> state;
};

}  // namespace tavro::cloud::testing
