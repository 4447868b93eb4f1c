// Operations and proxy changes from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/writer.h"
#include "tavro/services/plugins/tool_app_update_plugin.h"

namespace tavro::services {
namespace {

// Four threads run Update while a fifth keeps swapping the proxy pair, and each recorded command
// line must carry a server and credentials from the same pair.
TEST(AppUpdatePluginConcurrencyTest, CommandLinesNeverMixTwoProxies) {
  base::testing::TempDir dir;
  auto logs = log::NewService(false, {{"default", "Stdout", 3, "", 0, 0, 0}},
                              {std::make_shared<log::MemoryWriter>(), nullptr, nullptr, false});
  ASSERT_TRUE(logs.ok());
  AppUpdateConfig config;
  config.update_cmd = dir.Write("tupdate", "");
  auto runner = std::make_unique<platform::FakeCommandRunner>();
  // The raw pointer is taken before the runner moves into the plugin, which then owns it, so the
  // plugin must still be alive when calls() is read.
  platform::FakeCommandRunner* fake = runner.get();
  auto plugin = NewAppUpdatePlugin(config, {}, *logs, std::move(runner));
  ASSERT_TRUE(plugin.ok()) << plugin.error().Text();
  AppUpdatePlugin& p = **plugin;

  ::services::ProxyConfiguration a, b;
  a.set_server("a:1");
  a.set_user("ua");
  a.set_password("pa");
  b.set_server("b:2");
  b.set_user("ub");
  b.set_password("pb");

  // Every call runs with one pair or the other, never with none.
  ASSERT_FALSE(p.SetProxy(&a));
  std::atomic<bool> stop{false};
  std::thread setter([&] {
    for (int i = 0; !stop; ++i) (void)p.SetProxy(i % 2 == 0 ? &a : &b);
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) (void)p.Update();
    });
  }
  // The callers are joined before the stop flag is set, so the swapping can go on until the last
  // Update has returned.
  for (auto& c : callers) c.join();
  stop = true;
  setter.join();

  auto calls = fake->calls();
  ASSERT_EQ(calls.size(), 800u);
  for (const auto& c : calls) {
    // Only the proxy options are set, so the six arguments are pkg, update, --proxy_server, the
    // server, --proxy_auth and the credentials, with the values at indexes 3 and 5.
    ASSERT_EQ(c.args.size(), 6u);
    bool pair_a = c.args[3] == "a:1" && c.args[5] == "ua:pa";
    bool pair_b = c.args[3] == "b:2" && c.args[5] == "ub:pb";
    EXPECT_TRUE(pair_a || pair_b) << c.args[3] << " " << c.args[5];
  }
}

}  // namespace
}  // namespace tavro::services
