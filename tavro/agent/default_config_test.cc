/*
 * Checks BuildDefaults from end to end: how environment and program path become the install,
 * support and log folders, how the record's paths follow from those folders, and how version files
 * replace the build identity. A fake host supplies the environment and records printed text,
 * created folders and changes of working folder, while temporary folders hold the files that must
 * exist. The build identity is state of the whole process, so a guard is declared before
 * BuildDefaults runs in each test. The last two tests pass the result on to the edition setter and
 * to the real-time protection policy.
 */
#include "tavro/agent/default_config.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "core/ap/fs_policy.h"
#include "core/log/writer.h"
#include "core/update/service.h"
#include "tavro/agent/config_host_fake.h"
#include "tavro/agent/test_util.h"
#include "tavro/version/build_info.h"

namespace tavro::agent {
namespace {

using testing_util::BuildIdentityGuard;
using testing_util::TempDir;

// With no variables set, install is the folder of argv0, while support and log lie under /Library.
// The whole record is compared, so a changed default must be changed here too.
TEST(DefaultConfigTest, NoEnvironmentUsesLibraryFoldersAndKeyTable) {
  BuildIdentityGuard guard;
  FakeConfigHost host;
  Defaults d = BuildDefaults(host, "/nonexistent/bin/tavro");
  const Config& c = *d.config;

  EXPECT_EQ(d.folders.install, "/nonexistent/bin");
  EXPECT_EQ(d.folders.support, "/Library/Application Support/Tavro/Agent");
  EXPECT_EQ(d.folders.log, "/Library/Logs/Tavro/Agent");
  // The order counts in this comparison: the support folder is made before the log folder.
  EXPECT_EQ(host.made, (std::vector<std::string>{"/Library/Application Support/Tavro/Agent",
                                                 "/Library/Logs/Tavro/Agent"}));
  EXPECT_EQ(host.chdirs, std::vector<std::string>{"/nonexistent/bin"});
  EXPECT_EQ(host.out, "");

  const std::string sup = "/Library/Application Support/Tavro/Agent";
  const std::string in = "/nonexistent/bin";
  EXPECT_EQ(c.supervisor.defs, sup + "/ddb");
  EXPECT_EQ(c.core.scan.on_demand_pool_size, 4);
  EXPECT_EQ(c.core.scan.on_access_pool_size, 10);
  EXPECT_EQ(c.core.scan.sdk.lib, in + "/libqxscan.dylib");
  EXPECT_EQ(c.core.scan.sdk.client_id.size(), 36u);
  EXPECT_EQ(c.core.scan.sdk.plugins, sup + "/sync/dba");
  EXPECT_EQ(c.core.scan.sdk.scan_timeout, std::chrono::seconds(30));
  // One GiB, 1 << 30, written out so that the test doesn't repeat the expression it checks.
  EXPECT_EQ(c.core.scan.max_file_size, 1073741824);
  EXPECT_EQ(c.core.ap.sdk.lib, in + "/libHastrel.dylib");
  EXPECT_EQ(c.core.ap.sdk.threads, 10);
  EXPECT_EQ(c.core.ap.location, "");
  EXPECT_TRUE(c.core.ap.protect.protected_paths.empty());
  // The list is compared in order. Other tests rely on its first two places: entry 0 is the
  // cleaned log folder and entry 1 the program.
  EXPECT_EQ(c.core.ap.protect.excepted_paths,
            (std::vector<std::string>{"/Library/Logs/Tavro/Agent", "/nonexistent/bin/tavro",
                                      in + "/ver", in + "/app.ver", in + "/remove.sh",
                                      in + "/shutdown.sh", in + "/uninst.sh", in + "/tcloud.toml",
                                      in + "/tupdate", sup + "/upd"}));
  EXPECT_EQ(c.core.ap.test_source, "");
  EXPECT_EQ(c.core.update.sdk.lib, in + "/libqxupdatesdk.dylib");
  // Only scheme and path are compared, so the host part of the default can change without breaking
  // this test.
  EXPECT_TRUE(c.core.update.remote.starts_with("http://"));
  EXPECT_TRUE(c.core.update.remote.ends_with("/qx/av64bit"));
  EXPECT_EQ(c.core.update.proxy.server, "");
  EXPECT_EQ(c.core.update.proxy.auth, "");
  EXPECT_EQ(c.core.update.trusted_key, update::DefaultTrustedKey());
  EXPECT_FALSE(c.core.update.trusted_key.empty());
  EXPECT_EQ(c.core.app_update.update_cmd, in + "/tupdate");
  EXPECT_EQ(c.core.app_update.uninst_cmd, in + "/uninst.sh");
  EXPECT_EQ(c.core.app_update.shutdown_cmd, in + "/shutdown.sh");
  EXPECT_EQ(c.core.app_update.code, "422");
  EXPECT_EQ(c.core.app_update.vendor, "Mac");
  EXPECT_EQ(c.core.app_update.repo_type, "");
  EXPECT_EQ(c.core.app_update.repo_url, "");
  EXPECT_EQ(c.core.app_update.packages, "");
  EXPECT_EQ(c.core.app_update.product_name, "TAVRO Personal");
  EXPECT_EQ(c.core.app_update.timeout, services::kDefaultAppUpdateTimeout);
  EXPECT_EQ(c.core.plugins, sup);
  EXPECT_EQ(c.core.quarantine.sdk.lib, in + "/libqxquar.dylib");
  EXPECT_EQ(c.core.quarantine.folder, sup + "/qdb");
  EXPECT_FALSE(c.core.log.interactive);
  ASSERT_EQ(c.core.log.services.size(), 2u);
  const auto& l0 = c.core.log.services[0];
  EXPECT_EQ(l0.service, "default");
  EXPECT_EQ(l0.type, "File");
  EXPECT_EQ(l0.level, 1);
  EXPECT_EQ(l0.filename, "/Library/Logs/Tavro/Agent/tavro.log");
  EXPECT_EQ(l0.max_size, 30);
  EXPECT_EQ(l0.max_backups, 3);
  EXPECT_EQ(l0.max_age, 0);
  const auto& l1 = c.core.log.services[1];
  EXPECT_EQ(l1.service, "ap");
  EXPECT_EQ(l1.filename, "/Library/Logs/Tavro/Agent/ap.log");
  EXPECT_EQ(c.core.storage.kind, "fs");
  EXPECT_EQ(c.core.storage.location, sup + "/cdb");
  EXPECT_EQ(c.agent.addr_type, "tcp");
  EXPECT_EQ(c.agent.address, "127.0.0.1:50051");
  EXPECT_TRUE(c.agent.ssl);
  EXPECT_EQ(c.agent.ap.suppress, std::chrono::seconds(10));
  EXPECT_EQ(c.agent.ap.exclude_bundles, std::vector<std::string>{"com.tavro.macos.client"});
  EXPECT_TRUE(c.agent.ap.applications.empty());
  EXPECT_EQ(c.agent.ap.install_dir, in);
  EXPECT_EQ(c.agent.max_suspend_timeout, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.product_code, "422");
  EXPECT_EQ(c.product_sku, "TAVRO_MAC_EN");
}

TEST(DefaultConfigTest, FolderRules) {
  TempDir tmp;
  // A plain file exists but is no folder, so as agent base it must be refused just like a missing
  // path.
  std::string file = tmp.Write("plain", "x");
  // The folder's name really ends in a blank. The folder check and the printed message use the
  // value as given; only the install path is trimmed.
  std::string blank_dir = tmp.Mkdir("base ");
  // Home wins over base and puts all three folders in one place, so nothing is created and
  // want_made is 0. A base replaces only the install folder, so support and log are still made and
  // the count is 2. A refused base falls back to the folder of argv0, which is "." for plain
  // "tavro". The name "Tavro" stands in only for an unset TAVRO_APP; a set but empty one is used
  // as it is.
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string argv0;
    std::string want_install, want_support, want_log, want_out;
    size_t want_made;
  } cases[] = {
      {"app name", {{"TAVRO_APP", "Other"}}, "tavro", ".",
       "/Library/Application Support/Other/Agent", "/Library/Logs/Other/Agent", "", 2},
      {"empty app name", {{"TAVRO_APP", ""}}, "/b/tavro", "/b",
       "/Library/Application Support//Agent", "/Library/Logs//Agent", "", 2},
      {"home", {{"TAVRO_AGENT_HOME", "/opt/t"}, {"TAVRO_AGENT_BASE", tmp.path()}}, "/b/tavro",
       "/opt/t", "/opt/t", "/opt/t", "using  /opt/t as agent home\n", 0},
      {"base folder", {{"TAVRO_AGENT_BASE", tmp.path()}}, "/b/tavro", tmp.path(),
       "/Library/Application Support/Tavro/Agent", "/Library/Logs/Tavro/Agent",
       "using " + tmp.path() + " as agent base\n", 2},
      {"base is a file", {{"TAVRO_AGENT_BASE", file}}, "/b/tavro", "/b",
       "/Library/Application Support/Tavro/Agent", "/Library/Logs/Tavro/Agent",
       "invalid " + file + " agent base\n", 2},
      {"base missing", {{"TAVRO_AGENT_BASE", "/nonexistent"}}, "/b/tavro", "/b",
       "/Library/Application Support/Tavro/Agent", "/Library/Logs/Tavro/Agent",
       "invalid /nonexistent agent base\n", 2},
      {"base with trailing blank", {{"TAVRO_AGENT_BASE", blank_dir}}, "/b/tavro", tmp.path() + "/base",
       "/Library/Application Support/Tavro/Agent", "/Library/Logs/Tavro/Agent",
       "using " + blank_dir + " as agent base\n", 2},
      {"empty base is unset", {{"TAVRO_AGENT_BASE", ""}}, "/b/tavro", "/b",
       "/Library/Application Support/Tavro/Agent", "/Library/Logs/Tavro/Agent", "", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildIdentityGuard guard;
    FakeConfigHost host;
    host.env = c.env;
    Defaults d = BuildDefaults(host, c.argv0);
    EXPECT_EQ(d.folders.install, c.want_install);
    EXPECT_EQ(d.folders.support, c.want_support);
    EXPECT_EQ(d.folders.log, c.want_log);
    EXPECT_EQ(host.out, c.want_out);
    EXPECT_EQ(host.made.size(), c.want_made);
    // The working folder changes exactly once, to the install folder finally chosen, not to a
    // refused base.
    EXPECT_EQ(host.chdirs, std::vector<std::string>{c.want_install});
    EXPECT_EQ(d.config->core.plugins, c.want_support);
  }
}

TEST(DefaultConfigTest, AgentHomePutsEverythingInOneFolder) {
  BuildIdentityGuard guard;
  FakeConfigHost host;
  // The trailing slash shows which values are cleaned: joined paths and the excepted log folder
  // lose it, while the plugins folder keeps it.
  host.env["TAVRO_AGENT_HOME"] = "/opt/t/";
  host.env["AP_TEST_SOURCE"] = "/watch";
  Defaults d = BuildDefaults(host, "./tavro");
  EXPECT_EQ(d.config->core.log.services[0].filename, "/opt/t/tavro.log");
  EXPECT_EQ(d.config->core.storage.location, "/opt/t/cdb");
  EXPECT_EQ(d.config->core.plugins, "/opt/t/");  // as given, not cleaned
  EXPECT_EQ(d.config->core.ap.protect.excepted_paths[0], "/opt/t");
  EXPECT_EQ(d.config->core.ap.protect.excepted_paths[1], "./tavro");
  EXPECT_EQ(d.config->core.ap.test_source, "/watch");
  EXPECT_TRUE(host.made.empty());
}

TEST(DefaultConfigTest, ProgramIsExcludedByThePathTheSystemKnows) {
  // A null self means that the system gives no path, and then argv0 is used. Otherwise the
  // system's path wins, even when argv0 is absolute, as in the link case.
  struct Case {
    const char* name;
    std::optional<std::string> self;
    std::string argv0, want;
  } cases[] = {
      {"started by a relative path", "/work/build/bin/tavro", "build/bin/tavro", "/work/build/bin/tavro"},
      {"started through a link", "/opt/tavro/bin/tavro", "/usr/local/bin/tavro", "/opt/tavro/bin/tavro"},
      {"system cannot tell", std::nullopt, "./tavro", "./tavro"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildIdentityGuard guard;
    FakeConfigHost host;
    host.env["TAVRO_AGENT_HOME"] = "/opt/t";
    host.processes.self_path = c.self;
    Defaults d = BuildDefaults(host, c.argv0);
    EXPECT_EQ(d.config->core.ap.protect.excepted_paths[1], c.want);
    // Defaults keeps the path as given; only the exclusion uses the system's path.
    EXPECT_EQ(d.argv0, c.argv0);
  }
}

TEST(DefaultConfigTest, FolderCreationFailureIsReportedAndIgnored) {
  BuildIdentityGuard guard;
  FakeConfigHost host;
  // One error serves both creation calls. A failure for support must not stop the attempt for log,
  // so two messages are expected. Only an error saying that the folder exists would pass silently.
  host.mkdir_error = base::FsError("mkdir", "/Library", EACCES);
  Defaults d = BuildDefaults(host, "/b/tavro");
  EXPECT_EQ(host.out,
            "failed to create support path: mkdir /Library: permission denied\n"
            "failed to create log path: mkdir /Library: permission denied\n");
  EXPECT_EQ(d.folders.install, "/b");
}

TEST(DefaultConfigTest, VersionFilesReplaceBuildIdentity) {
  struct Case {
    const char* name;
    const char* app_ver;  // nullptr: no file
    const char* ver;
    const char *want_version, *want_number, *want_commit, *want_product;
  } cases[] = {
      {"app.ver", "A_VERSION=2.1.0\nA_BUILD=77\nA_COMMIT=\"a1b2\"\nA_PACKAGE=TAVRO Business\n",
       nullptr, "2.1.0", "77", "a1b2", "TAVRO Business"},
      {"app.ver without package", "A_VERSION=3.0.1.9\n", "B_VERSION=9.9.9\n", "3.0.1", "9", "",
       ""},
      {"ver after failing app.ver keeps applied lines", "A_COMMIT=c1\nA_VERSION=x\n",
       "B_BUILD=5\n", nullptr, "5", "c1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BuildIdentityGuard guard;
    // A known starting identity makes it visible which parts a file replaced and which it left
    // alone.
    version::SetBuildVersion("1.2.3", "4", "");
    TempDir tmp;
    if (c.app_ver) tmp.Write("app.ver", c.app_ver);
    if (c.ver) tmp.Write("ver", c.ver);
    FakeConfigHost host;
    host.env["TAVRO_AGENT_HOME"] = tmp.path();
    BuildDefaults(host, "/b/tavro");
    EXPECT_EQ(version::BuildVersion(), c.want_version ? c.want_version : "1.2.3");
    EXPECT_EQ(version::BuildNumber(), c.want_number);
    EXPECT_EQ(version::BuildCommit(), c.want_commit);
    // The product name is replaced whenever a file loads, so a file without a package line leaves
    // it empty.
    EXPECT_EQ(version::BuildProductName(), c.want_product);
    // The parsed package version is kept apart from the build strings and must be rebuilt after
    // they change; this catches a missing or too early rebuild.
    EXPECT_EQ(version::PackageVersion().ShortVersion(), version::BuildVersion());
  }
}

// When both files fail to load, the override returns before it sets anything. The product name
// therefore survives here, unlike after a file that loads without a package line.
TEST(DefaultConfigTest, NoVersionFilesKeepBuildIdentity) {
  BuildIdentityGuard guard;
  version::SetBuildVersion("1.2.3", "4", "c");
  version::SetBuildProductName("TAVRO Personal");
  TempDir tmp;
  tmp.Mkdir("app.ver");  // a folder is no version file
  FakeConfigHost host;
  host.env["TAVRO_AGENT_HOME"] = tmp.path();
  BuildDefaults(host, "/b/tavro");
  EXPECT_EQ(version::BuildVersion(), "1.2.3");
  EXPECT_EQ(version::BuildNumber(), "4");
  EXPECT_EQ(version::BuildCommit(), "c");
  EXPECT_EQ(version::BuildProductName(), "TAVRO Personal");
}

TEST(DefaultConfigTest, ManagedPackageSelectsManagedEdition) {
  BuildIdentityGuard guard;
  TempDir tmp;
  tmp.Write("app.ver", "X_VERSION=1.0.0\nX_PACKAGE=\"TAVRO Business\"\n");
  FakeConfigHost host;
  host.env["TAVRO_AGENT_HOME"] = tmp.path();
  Defaults d = BuildDefaults(host, "/b/tavro");
  // The defaults are filled before the version files are read, so the package name doesn't choose
  // the edition by itself. The caller has to pass the product name to SetProduct, which matches it
  // exactly; the quotes in the file must be gone by then. Working on a copy leaves the built
  // record unchanged.
  Config c = *d.config;
  c.SetProduct(version::BuildProductName());
  EXPECT_EQ(c.product_code, "443");
  EXPECT_EQ(c.product_sku, "TBE");
}

// The real-time protection's path lists of a home laid out as scripts/run
// lays it out: files of the home are excepted besides the home itself, which
// is redundant, not wrong, and no reason for a warning at every start.
TEST(DefaultConfigTest, HomeLayoutGivesProtectionListsWithoutWarnings) {
  BuildIdentityGuard guard;
  FakeConfigHost host;
  // Log and home are the same folder here, so the first excepted path is the home and entries such
  // as its ver and app.ver lie inside it. The program lies outside and is an exception of its own.
  host.env["TAVRO_AGENT_HOME"] = "/src/tavro/var";
  Defaults d = BuildDefaults(host, "/src/tavro/build/bin/tavro");
  auto sink = std::make_shared<log::MemoryWriter>();
  ap::FsPolicy policy(d.config->core.ap.protect, log::Logger(sink, {}));
  // Guards against a hollow pass: an empty policy would log no warnings either.
  EXPECT_GT(policy.ExceptedCount(), 0);
  for (const std::string& line : sink->Lines()) {
    EXPECT_EQ(line.find(R"("lvl":"warn")"), std::string::npos) << line;
    EXPECT_EQ(line.find(R"("lvl":"error")"), std::string::npos) << line;
  }
  // The overlap must still be noticed and logged, only below warning level.
  EXPECT_NE(sink->Text().find("already included"), std::string::npos);
}

}  // namespace
}  // namespace tavro::agent
