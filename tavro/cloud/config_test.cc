/*
 * Checks how the cloud configuration is put together from built-in defaults, a TOML file and
 * command-line values, in that order of increasing precedence. DecodeConfig writes into a Config
 * that already holds defaults, SetSite and SetGateway then lay single values over it, and
 * IsManaged and HasSite judge the outcome. The last test runs the file search with a fake host
 * environment and temporary folders, so the real machine's settings play no part. The error
 * results convert to true on failure, so ASSERT_FALSE around DecodeConfig means that it succeeded.
 */
#include "tavro/cloud/config.h"

#include <gtest/gtest.h>

#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/default_config.h"
#include "tavro/agent/test_util.h"

namespace tavro::cloud {
namespace {

using agent::testing_util::TempDir;
using namespace std::chrono_literals;

TEST(CloudConfigTest, DefaultsHaveEverySectionButNoSite) {
  Config c = DefaultConfig();
  ASSERT_TRUE(c.gateway && c.runtime && c.agent);
  EXPECT_FALSE(c.gateway->ssl);
  EXPECT_NE(c.gateway->url.find(":18083"), std::string::npos);
  EXPECT_EQ(c.gateway->timeout, 30s);
  EXPECT_EQ(c.runtime->heartbeat, 120s);
  EXPECT_EQ(c.runtime->scan_jitter, 300s);
  EXPECT_EQ(c.runtime->even_sync_timer, 60s);
  EXPECT_FALSE(c.IsManaged());
  EXPECT_FALSE(c.HasSite());
  // The built-in gateway makes a site from the command line enough.
  c.SetSite("site-1", "", "");
  EXPECT_TRUE(c.IsManaged());
}

TEST(CloudConfigTest, PresentTablesReplaceWholeSections) {
  Config c = DefaultConfig();
  // Keys match without regard to case: TENANTUUID has no exactly spelled twin and still fills
  // tenant_uuid. The unknown key `other` causes no error.
  ASSERT_FALSE(DecodeConfig("[gateway]\ngateway_url = \"gw:1\"\n[runtime]\npolicy_uuid = \"p\"\n"
                            "[agent]\nsiteuuid = \"s\"\nSiteUuid = \"exact\"\nTENANTUUID = \"t\"\nother = 1\n",
                            &c));
  EXPECT_EQ(c.gateway->url, "gw:1");
  EXPECT_EQ(c.gateway->timeout, 0s);  // missing keys of a present table are zero
  EXPECT_EQ(c.runtime->policy_uuid, "p");
  EXPECT_EQ(c.runtime->heartbeat, 0s);
  EXPECT_EQ(c.agent->site_uuid, "exact");  // the exact key wins
  EXPECT_EQ(c.agent->tenant_uuid, "t");
  EXPECT_TRUE(c.IsManaged());
}

TEST(CloudConfigTest, DeviceTableAndCaFile) {
  Config c = DefaultConfig();
  // The MAC address is quoted because a bare TOML key cannot contain colons. The lower-case
  // osversion must still reach os_version.
  ASSERT_FALSE(DecodeConfig("[gateway]\nca_file = \"/etc/gw.pem\"\n[device]\nname = \"mac-1\"\nosversion = \"14.1\"\n"
                            "[device.MacAndIpAddresses]\n\"aa:bb:cc:dd:ee:ff\" = \"10.0.0.9\"\n",
                            &c));
  EXPECT_EQ(c.gateway->ca_file, "/etc/gw.pem");
  ASSERT_TRUE(c.device);
  EXPECT_EQ(c.device->name, "mac-1");
  EXPECT_EQ(c.device->os_version, "14.1");
  EXPECT_EQ(c.device->mac_and_ip.at("aa:bb:cc:dd:ee:ff"), "10.0.0.9");
  Config bad = DefaultConfig();
  // Two levels of type checking: first an integer where the address table belongs, then a proper
  // table whose value is an integer instead of a string.
  EXPECT_TRUE(DecodeConfig("[device]\nMacAndIpAddresses = 3\n", &bad));
  EXPECT_TRUE(DecodeConfig("[device.MacAndIpAddresses]\nx = 3\n", &bad));
}

TEST(CloudConfigTest, DecodeErrors) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"[runtime]\nheartbeat_freq = \"120s\"\n",
       "toml: line 2 (last key \"runtime.heartbeat_freq\"): incompatible types: TOML value has type string; "
       "destination has type duration"},
      {"gateway = 1\n",
       "toml: line 1 (last key \"gateway\"): incompatible types: TOML value has type integer; destination has "
       "type table"},
      {"[agent\n", "toml: line 1"},
  };
  // Each `want` is compared as a prefix. The syntax error in the third case thus pins only the
  // line number, while the two type errors also pin the key's full path and both type names.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Config config = DefaultConfig();
    base::Error err = DecodeConfig(c.text, &config);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text().substr(0, std::string(c.want).size()), c.want);
  }
}

TEST(CloudConfigTest, SetSiteAndSetGateway) {
  Config c;  // no sections at all
  // One non-empty argument is enough to create both the agent and the runtime section, so the
  // policy can be read back as empty.
  c.SetSite("", "t", "");
  ASSERT_TRUE(c.agent && c.runtime);
  EXPECT_EQ(c.agent->tenant_uuid, "t");
  EXPECT_EQ(c.runtime->policy_uuid, "");
  c.SetGateway("", true);
  EXPECT_FALSE(c.gateway);  // an empty gateway changes nothing
  c.SetGateway("gw:2", false);
  ASSERT_TRUE(c.gateway);
  EXPECT_EQ(c.gateway->url, "gw:2");
  EXPECT_FALSE(c.IsManaged());  // no site yet

  Config d = DefaultConfig();
  ASSERT_FALSE(DecodeConfig("[gateway]\nssl = true\ngateway_url = \"file:1\"\n[agent]\nSiteUuid = \"file\"\n", &d));
  d.SetSite("", "", "pol");
  EXPECT_EQ(d.agent->site_uuid, "file");  // empty keeps the file's value
  EXPECT_EQ(d.runtime->policy_uuid, "pol");
  d.SetSite("cmd", "", "");
  EXPECT_EQ(d.agent->site_uuid, "cmd");
  // The switch can only add TLS: the address changes to cmd:3, but passing false leaves the file's
  // true in place.
  d.SetGateway("cmd:3", false);
  EXPECT_TRUE(d.gateway->ssl);  // the file's ssl holds without the switch
  // Cleared first, so that the true expected below can come only from the switch.
  d.gateway->ssl = false;
  d.SetGateway("cmd:4", true);
  EXPECT_TRUE(d.gateway->ssl);  // the switch turns TLS on
  // A site without a gateway address is not managed, but the start line
  // still calls it managed.
  d.gateway->url.clear();
  EXPECT_FALSE(d.IsManaged());
  EXPECT_TRUE(d.HasSite());
}

TEST(CloudConfigTest, SearchOrderSkipsFoldersAndMissingFiles) {
  TempDir home, base, prog;
  home.Mkdir("tcloud.toml");  // a folder of that name is skipped
  base.Write("tcloud.toml", "[agent]\nSiteUuid = \"from-base\"\n");
  prog.Write("tcloud.toml", "[agent]\nSiteUuid = \"from-prog\"\n");
  agent::FakeConfigHost host;
  // Three folders compete here: home, base and the program's own. Home comes first but offers only
  // a folder of the right name, so base supplies the site and the program's file is never used.
  host.env = {{"TAVRO_AGENT_HOME", home.path()}, {"TAVRO_AGENT_BASE", base.path()}};
  auto c = LoadDefaultConfig(host, agent::ConfigSearchFolders(host, prog.path() + "/tavro"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  EXPECT_EQ(c->agent->site_uuid, "from-base");
  EXPECT_EQ(c->gateway->timeout, 30s);  // tables the file lacks keep the defaults

  // Assigning the map also drops TAVRO_AGENT_BASE, and an empty TAVRO_AGENT_HOME leads to no file,
  // which leaves the folder of the program path.
  host.env = {{"TAVRO_AGENT_HOME", ""}};
  c = LoadDefaultConfig(host, agent::ConfigSearchFolders(host, prog.path() + "/tavro"));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->agent->site_uuid, "from-prog");

  TempDir empty;
  // Finding no file at all is not an error: the defaults come back, unmanaged because they carry
  // no site.
  c = LoadDefaultConfig(host, agent::ConfigSearchFolders(host, empty.path() + "/tavro"));
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->IsManaged());

  // The program's folder still holds a valid file, so a search that went on after the decoding
  // error would succeed and fail this test.
  base.Write("tcloud.toml", "[runtime]\nscan_jitter = 1.5\n");
  host.env = {{"TAVRO_AGENT_BASE", base.path()}};
  c = LoadDefaultConfig(host, agent::ConfigSearchFolders(host, prog.path() + "/tavro"));
  ASSERT_FALSE(c.ok());  // the first file found decides, even when it is bad
  EXPECT_NE(c.error().Text().find("runtime.scan_jitter"), std::string::npos) << c.error().Text();
}

}  // namespace
}  // namespace tavro::cloud
