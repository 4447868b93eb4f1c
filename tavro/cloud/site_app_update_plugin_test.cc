/*
 * Checks the plugin's fixed answers and, with a planted executable as the configured command, that
 * none of the calls runs it. The calls come first and the search for the script's trace file comes
 * last.
 */
#include "tavro/cloud/site_app_update_plugin.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

namespace tavro::cloud {
namespace {

TEST(SiteAppUpdatePluginTest, AnswersWithoutLocalWork) {
  // A tool that would leave a trace if anything ran it.
  base::testing::TempDir dir;
  std::string trace = dir.Path("ran");
  std::string tool = dir.Write("tupdate", "#!/bin/sh\ntouch '" + trace + "'\n");
  // Without the execute bit the script could not run even if something called it, and a missing
  // trace would prove nothing.
  chmod(tool.c_str(), 0755);
  services::AppUpdateConfig config;
  config.update_cmd = tool;
  config.repo_type = "direct";
  config.code = "443";
  auto p = NewSiteAppUpdatePlugin(config);

  auto list = p->GetPackageUpdates();
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(p->GetPackageUpdate("agent").error().Text(), "not found");
  for (auto action : {::services::PackageUpdateRequest_Action_Skip, ::services::PackageUpdateRequest_Action_Deploy}) {
    EXPECT_EQ(p->HandlePackageUpdate("agent", action).Text(), "not found");
  }
  auto synced = p->Sync();
  ASSERT_TRUE(synced.ok());
  EXPECT_EQ(*synced, update::Package{});
  auto installed = p->Update();
  ASSERT_TRUE(installed.ok());
  EXPECT_TRUE(installed->empty());

  ::services::ProxyConfiguration proxy;
  proxy.set_server("p:1");
  proxy.set_user("u");
  // An error tests true when it holds a failure, so false means success here.
  EXPECT_FALSE(p->SetProxy(&proxy));
  EXPECT_FALSE(p->SetProxy(nullptr));
  EXPECT_EQ(p->Config().config, config);
  // The server and user passed above must not show up in the configuration.
  EXPECT_EQ(p->Config().proxy.server, "");
  EXPECT_EQ(p->Config().proxy.auth, "");
  p->Close();

  EXPECT_FALSE(std::filesystem::exists(trace));
}

}  // namespace
}  // namespace tavro::cloud
