#include "tavro/core_services.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "core/log/writer.h"
#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/test_util.h"

namespace tavro::main {
namespace {

using agent::testing_util::TempDir;

class CoreServicesTest : public testing::Test {
 protected:
  CoreServicesTest() {
    agent::FakeConfigHost host;
    host.env["TAVRO_AGENT_HOME"] = home_.path();
    config_ = *agent::BuildDefaults(host, home_.path() + "/tavro").config;
    config_.core.log.services = {{"default", "Stdout", 0, "", 0, 0, 0}};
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
  } cases[] = {
      {"missing plugins", [&](agent::Config& c) { c.core.plugins = home_.path() + "/none"; },
       "stat " + home_.path() + "/none: no such file or directory"},
      {"plugins is a file", [&](agent::Config& c) { c.core.plugins = home_.path() + "/plain"; },
       "invalid location"},
      {"unknown log type", [](agent::Config& c) { c.core.log.services[0].type = "Console"; },
       "invalid log type Console"},
      {"no log service", [](agent::Config& c) { c.core.log.services.clear(); }, "core not configured"},
      {"unknown store kind", [](agent::Config& c) { c.core.storage.kind = "bolt"; }, ""},
  };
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
  // A failure before the store leaves no store folder behind.
  EXPECT_FALSE(std::filesystem::exists(config_.core.storage.location));
}

TEST_F(CoreServicesTest, BuildsWhatExistsAndClosesIt) {
  auto built = Build();
  ASSERT_TRUE(built.ok()) << built.error().Text();
  CoreServicesImpl& c = **built;
  EXPECT_NE(c.Log(), nullptr);
  EXPECT_NE(c.Storage(), nullptr);
  ASSERT_NE(c.Activity(), nullptr);
  EXPECT_FALSE(c.IsManagedAgent());
  // Services that do not exist yet, and the agent before SetAgent.
  EXPECT_EQ(c.Acl(), nullptr);
  EXPECT_EQ(c.Agent(), nullptr);
  EXPECT_EQ(c.ApHistory(), nullptr);
  EXPECT_EQ(c.AppUpdate(), nullptr);
  EXPECT_EQ(c.Quarantine(), nullptr);
  EXPECT_EQ(c.Scan(), nullptr);
  EXPECT_EQ(c.ScanHistory(), nullptr);
  EXPECT_EQ(c.Settings(), nullptr);
  EXPECT_EQ(c.Update(), nullptr);

  // The store works through the container.
  EXPECT_FALSE(c.Storage()->Save(storage::StoreType::kSvccfg, "k", storage::Bytes{"v"}));

  // The broadcaster runs from construction until the container's close.
  base::Channel<services::ActivityEventPtr> listener(1);
  c.Activity()->Register(&listener);
  EXPECT_TRUE(c.Activity()->Submit(nullptr));
  EXPECT_TRUE(listener.Receive().has_value());
  c.Activity()->Unregister(&listener);

  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Activity()->Submit(nullptr));
  EXPECT_FALSE(c.Close());  // a second close does nothing
  std::string text = out_->Text();
  EXPECT_NE(text.find("\"lvl\":\"debug\",\"pid\":"), std::string::npos) << text;
  EXPECT_NE(text.find("\"svc\":\"core\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"closing\""), std::string::npos) << text;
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

// Many generations in a row: each container's threads end with its close.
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
    EXPECT_FALSE((*built)->Close());
  }
}

}  // namespace
}  // namespace tavro::main
