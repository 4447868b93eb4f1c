#include "tavro/core_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <tuple>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/test_util.h"
#include "tavro/services/history/scan_record.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/device_crypt.h"
#include "tavro/services/settings_manager.h"

namespace tavro::main {
namespace {

using agent::testing_util::TempDir;

constexpr const char* kHostUuid = "0D5C3F61-7A2B-4E9D-8C41-2F6B9E0A1D37";

class CoreServicesTest : public testing::Test {
 protected:
  CoreServicesTest() {
    // What main makes before any container.
    EXPECT_TRUE(services::testing::EnsurePackage());
    EXPECT_FALSE(services::InitDeviceCrypt(kHostUuid));
    agent::FakeConfigHost host;
    host.env["TAVRO_AGENT_HOME"] = home_.path();
    config_ = *agent::BuildDefaults(host, home_.path() + "/tavro").config;
    config_.core.log.services = {{"default", "Stdout", 0, "", 0, 0, 0}};
    config_.core.app_update.update_cmd = std::string(TAVRO_BIN_DIR) + "/tupdate";
    // The engine libraries the container opens, as built.
    config_.core.quarantine.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
    config_.core.update.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxupdatesdk.dylib";
    env_.stdout_writer = out_;
  }
  base::Result<std::unique_ptr<CoreServicesImpl>> Build() {
    return NewCoreServices(config_, cloud_, env_);
  }

  TempDir home_;
  agent::Config config_;
  cloud::Config cloud_ = cloud::DefaultConfig();
  std::shared_ptr<log::MemoryWriter> out_ = std::make_shared<log::MemoryWriter>();
  log::Environment env_;
};

TEST_F(CoreServicesTest, ConstructionFailures) {
  home_.Write("plain", "x");
  struct Case {
    const char* name;
    std::function<void(agent::Config&)> change;
    std::string want;
  };
  auto expect_failures = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      agent::Config saved = config_;
      c.change(config_);
      auto built = Build();
      ASSERT_FALSE(built.ok());
      if (!c.want.empty()) {
        EXPECT_EQ(built.error().Text(), c.want);
      }
      config_ = saved;
    }
  };
  expect_failures({
      {"missing plugins", [&](agent::Config& c) { c.core.plugins = home_.path() + "/none"; },
       "stat " + home_.path() + "/none: no such file or directory"},
      {"plugins is a file", [&](agent::Config& c) { c.core.plugins = home_.path() + "/plain"; },
       "invalid location"},
      {"unknown log type", [](agent::Config& c) { c.core.log.services[0].type = "Console"; },
       "invalid log type Console"},
      {"no log service", [](agent::Config& c) { c.core.log.services.clear(); }, "core not configured"},
      {"unknown store kind", [](agent::Config& c) { c.core.storage.kind = "bolt"; }, ""},
  });
  // A failure before the store leaves no store folder behind.
  EXPECT_FALSE(std::filesystem::exists(config_.core.storage.location));

  // A settings record that does not decode fails the start with its error.
  base::testing::WriteFile(config_.core.storage.location + "/svccfg/settings.json", "[]");
  auto bad = Build();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "json: cannot decode array into settings");
  std::filesystem::remove_all(config_.core.storage.location);

  // The plugins fail after the store was built: what was built is closed.
  expect_failures({
      {"quarantine library missing",
       [&](agent::Config& c) { c.core.quarantine.sdk.lib = home_.path() + "/none.dylib"; },
       "failed to load quarantine library"},
      {"quarantine folder is a file", [&](agent::Config& c) { c.core.quarantine.folder = home_.path() + "/plain"; },
       "invalid quarantine folder"},
      {"updater library missing", [&](agent::Config& c) { c.core.update.sdk.lib = home_.path() + "/none.dylib"; },
       "failed to load update library"},
  });
  // Nothing of a failed construction stays behind: every log line of the
  // bridges built on the way ends with their close.
  auto lines = [&](const std::string& svc, const std::string& msg) {
    int n = 0;
    for (const std::string& l : out_->Lines()) {
      n += l.find("\"svc\":\"" + svc + "\"") != std::string::npos &&
           l.find("\"msg\":\"" + msg + "\"") != std::string::npos;
    }
    return n;
  };
  EXPECT_GT(lines("quarsvc", "created"), 0);
  EXPECT_EQ(lines("quarsvc", "created"), lines("quarsvc", "closed")) << out_->Text();
  EXPECT_EQ(lines("updsvc", "created"), lines("updsvc", "closed")) << out_->Text();
}

TEST_F(CoreServicesTest, BuildsWhatExistsAndClosesIt) {
  auto built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  CoreServicesImpl& c = **built;
  EXPECT_NE(c.Log(), nullptr);
  EXPECT_NE(c.Storage(), nullptr);
  ASSERT_NE(c.Activity(), nullptr);
  EXPECT_NE(c.Acl(), nullptr);
  EXPECT_NE(c.Settings(), nullptr);
  EXPECT_EQ(c.Settings(), c.Settings());
  EXPECT_FALSE(c.IsManagedAgent());
  // Services that do not exist yet, and the agent before SetAgent.
  EXPECT_EQ(c.Agent(), nullptr);
  EXPECT_NE(c.Scan(), nullptr);

  // The quarantine store and the updater, in the home's folders; the same
  // instance on every call.
  ASSERT_NE(c.Quarantine(), nullptr);
  EXPECT_EQ(c.Quarantine(), c.Quarantine());
  EXPECT_TRUE(std::filesystem::is_directory(config_.core.quarantine.folder));
  int pruned = -1;
  EXPECT_FALSE(c.Quarantine()->Prune(std::chrono::hours(1), &pruned));
  EXPECT_EQ(pruned, 0);
  ASSERT_NE(c.Update(), nullptr);
  EXPECT_EQ(c.Update(), c.Update());
  EXPECT_FALSE(c.Update()->SwitchDb(home_.path() + "/defs", "dbx").Text().empty());

  // The store works through the container.
  EXPECT_FALSE(c.Storage()->Save(storage::StoreType::kSvccfg, "k", storage::Bytes{"v"}));

  // Both histories keep their records in the container's store.
  ASSERT_NE(c.ScanHistory(), nullptr);
  ASSERT_NE(c.ApHistory(), nullptr);
  services::ScanRecordBuilder report("7ffe", "1.0");
  EXPECT_FALSE(c.ScanHistory()->Save(*report.Build()));
  services::ApEvent detection;
  detection.set_id("7ffd");
  EXPECT_FALSE(c.ApHistory()->Save(detection));
  for (auto [area, key, id_key] : {std::tuple{storage::StoreType::kScnhst, "7ffe", "Id"},
                                   std::tuple{storage::StoreType::kAphst, "7ffd", "id"}}) {
    nlohmann::json stored;
    auto found = c.Storage()->Get(area, key, stored);
    ASSERT_TRUE(found.ok() && *found) << key;
    EXPECT_EQ(stored[id_key], key);
  }

  // The broadcaster runs from construction until the container's close.
  base::Channel<services::ActivityEventPtr> listener(1);
  c.Activity()->Register(&listener);
  EXPECT_TRUE(c.Activity()->Submit(nullptr));
  EXPECT_TRUE(listener.Receive().has_value());
  c.Activity()->Unregister(&listener);

  c.Close();
  EXPECT_FALSE(c.Activity()->Submit(nullptr));
  c.Close();  // a second close does nothing
  std::string text = out_->Text();
  EXPECT_NE(text.find("\"lvl\":\"debug\",\"pid\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"svc\":\"core\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"closing\""), std::string::npos) << text;
  // The plugins are closed with the container: their bridges log it.
  EXPECT_NE(text.find("\"svc\":\"quarsvc\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"svc\":\"updsvc\""), std::string::npos) << text;
  EXPECT_EQ(c.Update()->Sync(base::Context(), home_.path() + "/defs", services::SyncInitial).error().Text(),
            "update plugin closed");
}

TEST_F(CoreServicesTest, ManagedFollowsTheCloudConfiguration) {
  cloud_.SetSite("site-1", "", "");
  auto built = Build();
  ASSERT_TRUE(built.ok());
  EXPECT_TRUE((*built)->IsManagedAgent());
  cloud_.gateway->url.clear();
  built = Build();
  ASSERT_TRUE(built.ok());
  EXPECT_FALSE((*built)->IsManagedAgent());
}

std::set<services::Permission> AllPermissions() {
  const auto& all = services::PermissionsAll();
  return {all.begin(), all.end()};
}

// Unmanaged, "*" holds every permission after each start, whatever was
// stored; managed, "*" keeps what the cloud's policy last left it.
TEST_F(CoreServicesTest, AccessControlAtStart) {
  const services::RequestContext any;
  const services::RequestContext console("console");
  {
    auto built = Build();
    ASSERT_TRUE(built.ok()) << built.error().Text();
    services::AclService* acl = (*built)->Acl();
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ((*built)->Acl(), acl);
    EXPECT_EQ(acl->FromContext(any).Permissions(), AllPermissions());
    EXPECT_EQ(acl->FromContext(console).Permissions(), AllPermissions());
    acl->SetPermissions(any, {services::ScanRun});
    acl->SetPermissions(console, {});
  }
  EXPECT_TRUE(std::filesystem::exists(config_.core.storage.location + "/svccfg/acs.json"));

  cloud_.SetSite("site-1", "", "");
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    ASSERT_TRUE((*built)->IsManagedAgent());
    services::AclService* acl = (*built)->Acl();
    EXPECT_EQ(acl->FromContext(any).Permissions(), std::set<services::Permission>{services::ScanRun});
    EXPECT_TRUE(acl->FromContext(console).Permissions().empty());
  }

  cloud_.gateway->url.clear();
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    services::AclService* acl = (*built)->Acl();
    EXPECT_EQ(acl->FromContext(any).Permissions(), AllPermissions());
    // Identities of their own keep their entries.
    EXPECT_TRUE(acl->FromContext(console).Permissions().empty());
  }

  // A store written on another machine: its record does not open here, a
  // warning is logged and "*" gets every permission; own entries are gone.
  ASSERT_FALSE(services::InitDeviceCrypt("another machine"));
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->Acl()->FromContext(console).Permissions(), AllPermissions());
  }
  ASSERT_FALSE(services::InitDeviceCrypt(kHostUuid));
  out_->Clear();
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    EXPECT_EQ((*built)->Acl()->FromContext(console).Permissions(), AllPermissions());
  }
  EXPECT_NE(out_->Text().find("failed to read acl state"), std::string::npos) << out_->Text();
}

// Zero values of the options survive a rebuild of the container on the same
// home, and the stored record has its golden form.
TEST_F(CoreServicesTest, SettingsSurviveARestart) {
  const services::SecurityContext agent = services::AclLocalSecurityContext();
  {
    auto built = Build();
    ASSERT_TRUE(built.ok()) << built.error().Text();
    services::SettingsManager* s = (*built)->Settings();
    services::GeneralOptions g = s->GetGeneralOptions();
    g.set_icon(services::GeneralOptions::None);
    g.set_reportusage(false);
    ASSERT_FALSE(s->SetGeneralOptions(agent, g));
    services::ApOptions ap;
    ap.set_primaryaction(services::Skip);
    ap.set_secondaryaction(services::Skip);
    ap.set_notifyon(false);
    ASSERT_FALSE(s->SetApOptions(agent, ap));
    services::ScheduledScansOptions ss;
    ss.set_primaryaction(services::Skip);
    ss.set_secondaryaction(services::Skip);
    ASSERT_FALSE(s->SetScheduledScansOptions(agent, ss));
    ASSERT_FALSE(s->SetScanAction(services::Skip));
    (*built)->Close();
  }
  auto built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  services::SettingsManager* s = (*built)->Settings();
  EXPECT_EQ(s->GetGeneralOptions().icon(), services::GeneralOptions::None);
  EXPECT_FALSE(s->GetGeneralOptions().reportusage());
  EXPECT_EQ(s->GetApOptions().primaryaction(), services::Skip);
  EXPECT_EQ(s->GetApOptions().secondaryaction(), services::Skip);
  EXPECT_FALSE(s->GetApOptions().notifyon());
  EXPECT_EQ(s->GetScheduledScansOptions().primaryaction(), services::Skip);
  EXPECT_EQ(s->GetScanAction(), services::Skip);
  const std::string stored = base::testing::ReadFile(config_.core.storage.location + "/svccfg/settings.json");
  const std::string golden = std::string(TAVRO_SETTINGS_TESTDATA) + "/settings_restart.json";
  if (const char* u = std::getenv("TAVRO_UPDATE_GOLDEN"); u != nullptr && std::string(u) == "1") {
    base::testing::WriteFile(golden, stored);
  }
  EXPECT_EQ(stored, base::testing::ReadFile(golden));
}

// The user's path exclusions stay out of memory while "*" may not see them,
// and come back, never having left the store, when it may again.
TEST_F(CoreServicesTest, ExclusionsFollowThePermissionsOfTheAnonymousCaller) {
  const services::SecurityContext agent = services::AclLocalSecurityContext();
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    ASSERT_FALSE((*built)->Settings()->AddExcludedPaths(agent, services::kExclusionTypeLocal, {"/srv/x"}).error);
    (*built)->Acl()->SetPermissions(services::RequestContext(), {services::ScanRun});
  }
  cloud_.SetSite("site-1", "", "");
  {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    EXPECT_TRUE((*built)->Settings()->GetExcludedPaths(agent, services::kExclusionTypeLocal).empty());
    EXPECT_FALSE((*built)->Settings()->ExclusionFilter()("/srv/x/a", false));
  }
  cloud_.gateway->url.clear();
  auto built = Build();
  ASSERT_TRUE(built.ok());
  EXPECT_EQ((*built)->Settings()->GetExcludedPaths(agent, services::kExclusionTypeLocal),
            std::vector<std::string>{"/srv/x"});
}

TEST_F(CoreServicesTest, UnmanagedAgentNeedsTheUpdateTool) {
  for (const std::string& cmd : {home_.path() + "/none", home_.path(), std::string()}) {
    SCOPED_TRACE(cmd);
    config_.core.app_update.update_cmd = cmd;
    auto built = Build();
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().Text(), "invalid tupdate location");
  }
}

TEST_F(CoreServicesTest, ApplicationUpdatePluginByManagement) {
  // Unmanaged: the plugin runs the update tool over its repository.
  home_.Write("repo/packages.json",
              R"([{"Id":"agent","Version":{"Version":[11,0,30,737],"Commit":"c","Package":"TAVRO Personal"}}])");
  config_.core.app_update.repo_type = "direct";
  config_.core.app_update.repo_url = "file://" + home_.path() + "/repo";
  config_.core.update.proxy = {"defs-proxy:8080", "u:p"};
  auto built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  services::AppUpdatePlugin* app = (*built)->AppUpdate();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app, (*built)->AppUpdate());
  EXPECT_EQ(app->Config().config, config_.core.app_update);
  EXPECT_EQ(app->Config().proxy.server, "defs-proxy:8080");
  auto list = app->GetPackageUpdates();
  ASSERT_TRUE(list.ok()) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].version(), "11.0.30.737");
  (*built)->Close();

  // Managed: the cloud's plugin, which needs no tool and runs none.
  cloud_.SetSite("site-1", "", "");
  config_.core.app_update.update_cmd = home_.path() + "/none";
  built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  app = (*built)->AppUpdate();
  ASSERT_NE(app, nullptr);
  list = app->GetPackageUpdates();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(app->GetPackageUpdate("agent").error().Text(), "not found");
  EXPECT_EQ(app->Config().config.update_cmd, home_.path() + "/none");
}

// Many generations in a row: each container's threads end with its close.
// A store holding a detection made while the clock was a day ahead: the
// detections made after it sort before it, so the uploads still see them.
TEST_F(CoreServicesTest, DetectionIdsSortBeforeTheStoredOnesAfterTheClockSteppedBack) {
  services::InitScanPluginValues();
  const int64_t ahead_counter =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch() +
                                                           std::chrono::hours(24))
          .count();
  char ahead[32];
  std::snprintf(ahead, sizeof ahead, "%llx", static_cast<unsigned long long>(INT64_MAX - ahead_counter));
  {
    auto built = Build();
    ASSERT_TRUE(built.ok()) << built.error().Text();
    services::ApEvent detection;
    detection.set_id(ahead);
    ASSERT_FALSE((*built)->ApHistory()->Save(detection));
    (*built)->Close();
  }
  auto built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  const std::string next = services::NextApEventId();
  EXPECT_LT(next, std::string(ahead));
  EXPECT_EQ(next.size(), std::string(ahead).size());
  (*built)->Close();
}

TEST_F(CoreServicesTest, RepeatedBuildAndClose) {
  for (int i = 0; i < 50; ++i) {
    auto built = Build();
    ASSERT_TRUE(built.ok());
    base::Channel<services::ActivityEventPtr> listener(0);
    (*built)->Activity()->Register(&listener);
    std::thread submitter([&] { (*built)->Activity()->Submit(nullptr); });
    (void)listener.Receive();
    submitter.join();
    (*built)->Activity()->Unregister(&listener);
    (*built)->Close();
  }
}

}  // namespace
}  // namespace tavro::main
