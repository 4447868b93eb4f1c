// The feature, option and status operations over the real settings store,
// called in process and through the real server over TLS with client
// certificates.
#include "tavro/agent/features_handler.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/fake_app_update_plugin.h"
#include "tavro/services/fake_update_plugin.h"
#include "tavro/services/rpc/in_process_streams.h"
#include "tavro/services/rpc/rpc_server.h"
#include "tavro/services/rpc/testing/test_pki.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/fs_storage.h"

// A namespace of its own: the fixture named Agent would otherwise clash with
// the service object's class in the test program's other files.
namespace tavro::agent::features_test {
namespace {

using services::testing::kClientName;
using services::testing::TestPki;

// Real-time protection that starts or fails as told.
class FakeScanPlugin : public services::ScanPlugin {
 public:
  base::Error ApExcludeProcess(int64_t, int64_t) override { return {}; }
  base::Error ApFlushCache() override { return {}; }
  // Health follows the same flag as IsApRunning, so a test that clears `running` makes protection
  // look both stopped and unhealthy.
  bool ApHealthy() override { return running; }
  base::Error ApStart(services::ApActivityMonitor* m) override {
    // Stored before start_error is looked at, so a failed start leaves its trace here too. The
    // refusal tests rely on this: a null monitor means that no start was even attempted.
    monitor = m;
    if (start_error) return start_error;
    running = true;
    return {};
  }
  base::Error ApStop() override {
    // `monitor` stays set after a stop: it tells that a start was once asked for, not that
    // protection runs now.
    running = false;
    return {};
  }
  void Close() override {}
  bool IsApRunning() override { return running; }
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(const base::Context*, services::ScanType,
                                                                 services::ScanAction,
                                                                 const services::ScanCreateRequest_Options*,
                                                                 const std::vector<std::string>&,
                                                                 std::shared_ptr<services::ScanVisitor>) override {
    return base::Error::New("not here");
  }
  base::Error SwitchDb(const std::string&) override { return {}; }
  base::Error SyncSettings() override { return {}; }

  // Public so that a test can clear it directly, which looks like protection that died without
  // ApStop being called.
  bool running = false;
  // A default-constructed Error tests as false and means success, so ApStart succeeds until a test
  // puts an error here.
  base::Error start_error;
  services::ApActivityMonitor* monitor = nullptr;
};

// Stands in for the activity monitor the agent hands to the scan plugin. FakeScanPlugin keeps the
// pointer without calling it, so what counts in these tests is the object's address.
class NullMonitor : public services::ApActivityMonitor {
 public:
  std::pair<bool, int64_t> Filter(int64_t, const std::string&, uint64_t) override { return {false, 0}; }
  int64_t Verdict(const ::services::ApEvent&) override { return 0; }
};

// Reads the permissions from the enum's descriptor, so one added to the schema is included without
// a change here. It takes number() instead of the index because enum numbers need not be
// contiguous.
std::vector<services::Permission> AllPermissions() {
  std::vector<services::Permission> all;
  const auto* d = google::protobuf::GetEnumDescriptor<services::Permission>();
  for (int i = 0; i < d->value_count(); i++) all.push_back(static_cast<services::Permission>(d->value(i)->number()));
  return all;
}

// A container with the real settings store on a folder of its own, access
// control in memory ("*" holds everything unless a test says otherwise) and
// the fake protection above.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    auto st = storage::NewFsStorage(dir_.path() + "/store", log::Logger());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    storage_ = std::move(*st);
    // The settings store and the agent log into log_out_, which Log() reads back. The storage
    // above got a default logger instead, so its messages are not among those lines.
    logger_ = log::Logger(log_out_, log::LoggerOptions{});
    auto s = services::SettingsStore::Open(storage_.get(), logger_);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    settings_ = std::move(*s);
    acl_.SetPermissions(services::RequestContext("*"), AllPermissions());
    // The agent is given the address of core_, not copies of these pointers. A test can therefore
    // put another fake into core_ after SetUp and the next call uses it.
    core_.acl = &acl_;
    core_.settings = settings_.get();
    core_.scan = &scan_;
    HandlerDeps deps{&core_, logger_};
    // Must be set before the agent is built: FeaturesHandler keeps its own copy of the deps, and
    // this local is gone when SetUp returns.
    deps.ap_monitor = &monitor_;
    agent_ = std::make_unique<TavroAgent>(deps);
  }

  std::string Log() const {
    std::string all;
    for (const std::string& l : log_out_->Lines()) all += l + "\n";
    return all;
  }

  // The order of the members matters, because they are destroyed in reverse. The agent goes first,
  // then core_ and the fakes it points to, then the settings store, the storage under it and
  // finally the folder.
  base::testing::TempDir dir_;
  std::unique_ptr<storage::FsStorage> storage_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Logger logger_;
  std::unique_ptr<services::SettingsStore> settings_;
  services::FakeAclService acl_;
  FakeScanPlugin scan_;
  NullMonitor monitor_;
  services::testing::FakeCoreServices core_;
  std::unique_ptr<TavroAgent> agent_;
};

// Returns the first entry for feature `t`. If there is none, the test is marked failed but goes on
// with a default status; without that mark, checks such as EXPECT_FALSE(error()) would pass on the
// empty value.
services::FeatureStatus Status(const services::Features& f, services::FeatureType t) {
  for (const auto& s : f.status()) {
    if (s.feature() == t) return s;
  }
  ADD_FAILURE() << "no status for feature " << t;
  return {};
}

TEST_F(Agent, FeaturesShowWhetherProtectionRuns) {
  const services::RequestContext ui(kClientName);
  services::Empty e;
  services::FeatureState on;
  on.set_feature(services::ActiveProtection);
  on.set_active(true);
  // An Error is true when it holds a failure, so ASSERT_FALSE around a call means that the call
  // succeeded.
  ASSERT_FALSE(agent_->ToggleFeature(ui, on, &e));
  EXPECT_EQ(scan_.monitor, &monitor_);

  services::Features f;
  ASSERT_FALSE(agent_->GetFeatures(ui, services::Empty(), &f));
  services::FeatureStatus ap = Status(f, services::ActiveProtection);
  EXPECT_TRUE(ap.active());
  EXPECT_TRUE(ap.ready());
  EXPECT_FALSE(ap.error());
  // Features that were not toggled must be ready as well, not just the one switched on above.
  for (const auto& s : f.status()) EXPECT_TRUE(s.ready()) << s.feature();

  // Enabled in the settings but not running: active, not ready.
  scan_.running = false;
  // The message is reused, and Status() returns the first match. Clearing it makes sure that an
  // entry of the earlier call cannot answer for this one.
  f.Clear();
  ASSERT_FALSE(agent_->GetFeatures(ui, services::Empty(), &f));
  ap = Status(f, services::ActiveProtection);
  EXPECT_TRUE(ap.active());
  EXPECT_FALSE(ap.ready());
}

// Switching on has two outcomes kept apart here: the setting is stored and the call succeeds,
// while the failed ApStart shows up as error and reason in the feature's status.
TEST_F(Agent, ProtectionThatFailsToStartIsReportedInTheStatusNotTheCall) {
  scan_.start_error = base::Error::New("kernel extension not loaded");
  services::FeatureState on;
  on.set_feature(services::ActiveProtection);
  on.set_active(true);
  services::Empty e;
  ASSERT_FALSE(agent_->ToggleFeature(services::RequestContext::Local(), on, &e));
  services::Features f;
  ASSERT_FALSE(agent_->GetFeatures(services::RequestContext::Local(), services::Empty(), &f));
  services::FeatureStatus ap = Status(f, services::ActiveProtection);
  EXPECT_TRUE(ap.active());
  EXPECT_TRUE(ap.error());
  EXPECT_EQ(ap.reason(), "kernel extension not loaded");

  // A later successful switch clears the error.
  scan_.start_error = base::Error();
  // The feature is already active in the settings at this point, so this sends the state that is
  // stored. Repeating it must still clear the error, which lets a user retry without switching off
  // first.
  ASSERT_FALSE(agent_->ToggleFeature(services::RequestContext::Local(), on, &e));
  f.Clear();
  ASSERT_FALSE(agent_->GetFeatures(services::RequestContext::Local(), services::Empty(), &f));
  EXPECT_FALSE(Status(f, services::ActiveProtection).error());
  EXPECT_EQ(Status(f, services::ActiveProtection).reason(), "");
}

// One choice seen from two sides: switching the feature off turns the update mode into Notify, and
// choosing Install as the mode makes the feature active again.
TEST_F(Agent, AppUpdateFeatureAndUpdateModeFollowEachOther) {
  const services::RequestContext ui(kClientName);
  services::Empty e;
  services::FeatureState off;
  off.set_feature(services::AppUpdate);
  off.set_active(false);
  ASSERT_FALSE(agent_->ToggleFeature(ui, off, &e));
  services::GeneralOptions o;
  ASSERT_FALSE(agent_->GetGeneralOptions(ui, services::Empty(), &o));
  EXPECT_EQ(o.updates(), services::GeneralOptions::Notify);

  o.set_updates(services::GeneralOptions::Install);
  ASSERT_FALSE(agent_->SetGeneralOptions(ui, o, &e));
  services::Features f;
  ASSERT_FALSE(agent_->GetFeatures(ui, services::Empty(), &f));
  EXPECT_TRUE(Status(f, services::AppUpdate).active());
}

// Who may change what: the store checks each changed field or feature
// against the caller's permissions and refuses without changing anything.
TEST_F(Agent, SettersRefuseCallersWithoutThePermission) {
  const services::RequestContext limited("limited");
  // An entry of its own replaces what "*" grants, so this caller is left with ScanRun, which
  // covers none of the changes below.
  acl_.SetPermissions(limited, {services::ScanRun});
  const services::GeneralOptions before = settings_->GetGeneralOptions();

  // The calls are stored as lambdas and run in the loop below, so one check serves them all and
  // `name` tells which one failed.
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  };
  services::Empty e;
  const Case cases[] = {
      {"ToggleFeature ActiveProtection",
       [&] {
         // Only a change of state needs the permission.
         services::FeatureState s;
         s.set_feature(services::ActiveProtection);
         // Asks for the opposite of the stored state, so the request is a real change whatever the
         // store's default is.
         s.set_active(!settings_->GetFeatureStatus(services::ActiveProtection)->active());
         return agent_->ToggleFeature(limited, s, &e);
       }},
      {"SetGeneralOptions scanReportTtl",
       [&] {
         services::GeneralOptions o = before;
         // One more than the stored value, so exactly this field differs from `before` and the
         // refusal can be traced to it.
         o.set_scanreportttl(before.scanreportttl() + 1);
         return agent_->SetGeneralOptions(limited, o, &e);
       }},
      {"SetGeneralOptions definitionUpdate",
       [&] {
         services::GeneralOptions o = before;
         o.set_definitionupdate(before.definitionupdate() + 1);
         return agent_->SetGeneralOptions(limited, o, &e);
       }},
      {"SetApOptions", [&] { return agent_->SetApOptions(limited, settings_->GetApOptions(), &e); }},
      {"SetScheduledScansOptions",
       [&] { return agent_->SetScheduledScansOptions(limited, settings_->GetScheduledScansOptions(), &e); }},
  };
  // The last two cases send the stored options back unchanged and must be refused all the same,
  // unlike a feature toggle, where just a change of state needs the permission.
  for (const Case& c : cases) {
    base::Error err = c.call();
    EXPECT_TRUE(err.Is(services::ErrAccessDenied())) << c.name << ": " << err.Text();
  }
  // Comparing the serialized messages covers all fields at once, so a refused call that had
  // altered some other option would show up too.
  EXPECT_EQ(settings_->GetGeneralOptions().SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(scan_.monitor, nullptr) << "protection was switched";
  EXPECT_NE(Log().find("set options failed"), std::string::npos);
}

// A network caller is shown the proxy password masked; sending the options
// back unchanged must leave the updaters with the stored password, not the
// mask.
TEST_F(Agent, UpdatersGetTheStoredProxyNotTheMaskedOne) {
  // Stored credentials are sealed with the device key.
  ASSERT_FALSE(services::InitDeviceCrypt("features test host"));
  services::FakeUpdatePlugin defs;
  services::FakeAppUpdatePlugin app;
  core_.update = &defs;
  core_.app_update = &app;
  services::Empty e;
  services::GeneralOptions o = settings_->GetGeneralOptions();
  o.mutable_proxy()->set_server("proxy.lan:3128");
  o.mutable_proxy()->set_user("alice");
  o.mutable_proxy()->set_password("s3cret");
  // The agent's own context stores the real password. This first write gives the store something
  // to put back when the mask arrives later.
  base::Error err = agent_->SetGeneralOptions(services::RequestContext::Local(), o, &e);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(defs.Proxy(), "proxy.lan:3128|alice|s3cret");

  const services::RequestContext ui(kClientName);
  services::GeneralOptions shown;
  ASSERT_FALSE(agent_->GetGeneralOptions(ui, services::Empty(), &shown));
  ASSERT_EQ(shown.proxy().password(), services::kMaskedPassword);
  // Changes an unrelated option, so the call has something to store while the proxy part still
  // carries the mask as its password.
  shown.set_reportusage(!shown.reportusage());
  ASSERT_FALSE(agent_->SetGeneralOptions(ui, shown, &e));
  // Had the mask been passed on, the last part would be kMaskedPassword instead of s3cret.
  EXPECT_EQ(defs.Proxy(), "proxy.lan:3128|alice|s3cret");
  EXPECT_EQ(app.Config().proxy.server, "proxy.lan:3128");
  // The app updater takes the credentials as one string, user and password joined by a colon:
  // alice and s3cret become alice:s3cret.
  EXPECT_EQ(app.Config().proxy.auth, "alice:s3cret");
  // The server the plugins get is the one stored, trimmed by the store.
  shown.mutable_proxy()->set_server("  proxy2.lan:8080 ");
  ASSERT_FALSE(agent_->SetGeneralOptions(ui, shown, &e));
  // `shown` still holds the mask here, so a new server must not cost the stored password: "
  // proxy2.lan:8080 " loses its spaces, while alice and s3cret stay.
  EXPECT_EQ(defs.Proxy(), "proxy2.lan:8080|alice|s3cret");
}

// Writes to the store directly and reads through the agent. The time given as Unix seconds must
// come back as the same number, and the pair (true, 42) as updating and progress.
TEST_F(Agent, ThreatDefStatusReadsTheStore) {
  ASSERT_FALSE(settings_->SetDefVersion("2026121701", base::Time::FromUnix(1797500000)));
  settings_->SetDefUpdateStatus(true, 42);
  services::ThreatDefStatus st;
  ASSERT_FALSE(agent_->GetThreatDefStatus(services::RequestContext(kClientName), services::Empty(), &st));
  EXPECT_EQ(st.version(), "2026121701");
  EXPECT_EQ(st.timestamp(), 1797500000);
  EXPECT_TRUE(st.updating());
  EXPECT_EQ(st.progress(), 42);
}

// The same operations through the real server with TLS.
class OverTls : public Agent {
 protected:
  void SetUp() override {
    // Runs first because the server below is given a pointer to the agent that this creates.
    Agent::SetUp();
    auto pki = TestPki::Make();
    ASSERT_TRUE(pki.ok()) << pki.error().Text();
    pki_ = std::move(*pki);
    auto s = services::RpcServer::New(pki_->LoopbackServerOptions(), agent_.get());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(*s);
  }
  // Stops the server while the agent it calls into still exists; TearDown runs before the
  // fixture's members are destroyed.
  void TearDown() override { server_.reset(); }

  std::unique_ptr<services::TavroAgent::Stub> Stub(const std::string& client) {
    return services::TavroAgent::NewStub(pki_->Channel(server_->Target(), client));
  }
  // A gRPC ClientContext serves a single call, so each call asks for a new one. As a temporary it
  // lives until the end of the full expression, long enough for a synchronous call. The deadline
  // turns a hanging call into a failure after 30 seconds.
  static std::unique_ptr<grpc::ClientContext> Ctx() {
    auto c = std::make_unique<grpc::ClientContext>();
    c->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    return c;
  }

  std::unique_ptr<TestPki> pki_;
  std::unique_ptr<services::RpcServer> server_;
};

TEST_F(OverTls, OnlyClientsOfTheAgentsCaGetThrough) {
  struct Case {
    const char* client;
    grpc::StatusCode code;
  };
  // A client without a certificate, or with one from a foreign CA, fails in the TLS handshake. No
  // call reaches the agent, so gRPC reports UNAVAILABLE and not a permission error.
  for (const Case& c : {Case{"client", grpc::StatusCode::OK}, Case{"", grpc::StatusCode::UNAVAILABLE},
                        Case{"foreign", grpc::StatusCode::UNAVAILABLE}}) {
    services::Features f;
    grpc::Status st = Stub(c.client)->GetFeatures(Ctx().get(), services::Empty(), &f);
    EXPECT_EQ(st.error_code(), c.code) << "client \"" << c.client << "\": " << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(f.status_size(), 4);
    }
  }
}

TEST_F(OverTls, GeneralOptionsKeepZeroValues) {
  auto stub = Stub("client");
  services::GeneralOptions o;
  ASSERT_TRUE(stub->GetGeneralOptions(Ctx().get(), services::Empty(), &o).ok());
  // Zero is a value of its own here, not "unset".
  o.set_reportusage(false);
  // The cast through decltype gives a zero of the field's own type, which an enum field would not
  // accept as a plain integer.
  o.set_icon(static_cast<decltype(o.icon())>(0));
  o.set_updates(services::GeneralOptions::Install);
  services::Empty e;
  grpc::Status st = stub->SetGeneralOptions(Ctx().get(), o, &e);
  ASSERT_TRUE(st.ok()) << st.error_message();

  // A fresh store over the same folder reads back what was sent.
  auto reopened = services::SettingsStore::Open(storage_.get(), logger_);
  ASSERT_TRUE(reopened.ok()) << reopened.error().Text();
  // settings_ could answer from memory, but the reopened store knows just what was written to
  // storage_, so this proves that the zeros were saved and not skipped.
  services::GeneralOptions stored = (*reopened)->GetGeneralOptions();
  EXPECT_FALSE(stored.reportusage());
  EXPECT_EQ(static_cast<int>(stored.icon()), 0);
  EXPECT_EQ(stored.updates(), services::GeneralOptions::Install);

  services::GeneralOptions got;
  ASSERT_TRUE(stub->GetGeneralOptions(Ctx().get(), services::Empty(), &got).ok());
  // The whole message must match what was sent, so this also catches an option that was changed on
  // the way although nobody asked for it.
  EXPECT_EQ(got.SerializeAsString(), o.SerializeAsString());
}

TEST_F(OverTls, PermissionsOfTheCaller) {
  const std::vector<services::Permission> all = AllPermissions();
  struct Case {
    const char* name;
    std::vector<services::Permission> own;  // empty: no entry of its own
    // Tells apart two cases that both leave `own` empty: without an entry the caller gets what "*"
    // holds, while an empty entry of its own gives it nothing.
    bool has_entry;
    std::set<int> want;
  };
  const Case cases[] = {
      {"no entry: those of *", {}, false, std::set<int>(all.begin(), all.end())},
      {"own entry", {services::ScanRun, services::ApState}, true, {services::ScanRun, services::ApState}},
      {"empty own entry", {}, true, {}},
  };
  for (const Case& c : cases) {
    // A new service per case, so an entry made for one case cannot carry over into the next.
    services::FakeAclService acl;
    acl.SetPermissions(services::RequestContext("*"), all);
    if (c.has_entry) acl.SetPermissions(services::RequestContext(kClientName), c.own);
    // The server keeps running during the swap. The stub's calls are synchronous, so no
    // GetPermissions call of this test is under way when the pointer changes.
    core_.acl = &acl;
    services::PermissionsResponse resp;
    grpc::Status st = Stub("client")->GetPermissions(Ctx().get(), services::Empty(), &resp);
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error_message();
    // Collected into a set because neither the order of the permissions nor a repeated one matters
    // here.
    std::set<int> got(resp.permissions().begin(), resp.permissions().end());
    EXPECT_EQ(got, c.want) << c.name;
    // The local service is destroyed at the end of this round, so core_ has to point back to the
    // fixture's own before that.
    core_.acl = &acl_;
  }
  EXPECT_NE(Log().find("get permissions"), std::string::npos);
}

TEST_F(OverTls, RefusalReachesTheClientAsTheStoresError) {
  // An empty entry takes away what "*" would grant. It is set for kClientName, the identity the
  // server gives to a caller with the "client" certificate.
  acl_.SetPermissions(services::RequestContext(kClientName), {});
  services::FeatureState on;
  on.set_feature(services::ActiveProtection);
  on.set_active(!settings_->GetFeatureStatus(services::ActiveProtection)->active());
  services::Empty e;
  grpc::Status st = Stub("client")->ToggleFeature(Ctx().get(), on, &e);
  EXPECT_FALSE(st.ok());
  // The client must see the store's own text, so the error has to cross the connection without
  // being reworded.
  EXPECT_EQ(st.error_message(), services::ErrAccessDenied().Text());
  // `on` holds the negation of the original state, so negating it again gives the original: stored
  // false means true was requested, and false is expected to remain.
  EXPECT_EQ(settings_->GetFeatureStatus(services::ActiveProtection)->active(), !on.active());
  EXPECT_EQ(scan_.monitor, nullptr) << "protection was switched";
}

}  // namespace
}  // namespace tavro::agent::features_test
