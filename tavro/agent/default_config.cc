#include "tavro/agent/default_config.h"

#include "base/path.h"
#include "base/strings.h"
#include "core/update/package_version.h"
#include "core/update/service.h"
#include "tavro/version/build_info.h"

namespace tavro::agent {
namespace {

using base::path::Join;

// Issued to this product by the engine's maker; a setting of the build.
constexpr const char* kEngineClientId = "5C0F7A2E-9B41-4D83-A6E2-71B3C9D04F18";
// Definitions update source; the real host is set in tavro.toml.
constexpr const char* kDefinitionsRemote = "http://update.tavro.invalid/qx/av64bit";

Folders DeriveFolders(ConfigHost& host, const std::string& argv0) {
  Folders f;
  f.config_search = ConfigSearchFolders(host, argv0);
  std::string home = host.Getenv("TAVRO_AGENT_HOME").value_or("");
  std::string app = host.Getenv("TAVRO_APP").value_or("Tavro");
  if (!home.empty()) {
    host.Print("using  " + home + " as agent home\n");
    f.install = f.support = f.log = home;
  } else {
    f.install = base::path::Dir(argv0);
    std::string agent_base = host.Getenv("TAVRO_AGENT_BASE").value_or("");
    if (!agent_base.empty()) {
      base::Result<bool> is_dir = host.IsDir(agent_base);
      if (is_dir.ok() && *is_dir) {
        host.Print("using " + agent_base + " as agent base\n");
        f.install = std::string(base::TrimSpace(agent_base));
      } else {
        host.Print("invalid " + agent_base + " agent base\n");
      }
    }
    f.support = base::Sprintf("/Library/Application Support/%s/Agent", app.c_str());
    if (base::Error err = host.MkdirAll(f.support, 0777); err && !err.Is(base::ErrExist())) {
      host.Print("failed to create support path: " + err.Text() + "\n");
    }
    f.log = base::Sprintf("/Library/Logs/%s/Agent", app.c_str());
    if (base::Error err = host.MkdirAll(f.log, 0777); err && !err.Is(base::ErrExist())) {
      host.Print("failed to create log path: " + err.Text() + "\n");
    }
  }
  (void)host.Chdir(f.install);
  return f;
}

void FillDefaults(const Folders& f, const std::string& program, const std::string& ap_test_source,
                  Config* c) {
  const std::string& in = f.install;
  const std::string& sup = f.support;
  c->supervisor.defs = Join(sup, "ddb");

  auto& scan = c->core.scan;
  scan.on_demand_pool_size = 4;
  scan.on_access_pool_size = 10;
  scan.sdk.lib = Join(in, "libqxscan.dylib");
  scan.sdk.client_id = kEngineClientId;
  scan.sdk.plugins = Join(sup, "sync/dba");
  scan.sdk.scan_timeout = std::chrono::seconds(30);
  scan.max_file_size = int64_t{1} << 30;

  auto& ap = c->core.ap;
  ap.sdk.lib = Join(in, "libHastrel.dylib");
  ap.sdk.threads = 10;
  ap.location.clear();
  ap.protect.protected_paths.clear();
  ap.protect.excepted_paths = {
      base::path::Clean(f.log),     program,
      Join(in, "ver"),              Join(in, "app.ver"),
      Join(in, "remove.sh"),        Join(in, "shutdown.sh"),
      Join(in, "uninst.sh"),        Join(in, "tcloud.toml"),
      Join(in, "tupdate"),          Join(sup, "upd"),
  };
  ap.test_source = ap_test_source;

  auto& upd = c->core.update;
  upd.sdk.lib = Join(in, "libqxupdatesdk.dylib");
  upd.remote = kDefinitionsRemote;
  upd.proxy = {};
  // Definitions are installed only with a manifest signed by this key.
  upd.trusted_key = update::DefaultTrustedKey();

  auto& app = c->core.app_update;
  app.update_cmd = Join(in, "tupdate");
  app.uninst_cmd = Join(in, "uninst.sh");
  app.shutdown_cmd = Join(in, "shutdown.sh");
  app.code = version::BuildProductTPE().code;
  app.vendor = "Mac";
  app.repo_type.clear();
  app.repo_url.clear();
  app.packages.clear();
  app.product_name = version::BuildProductTPE().name;
  app.timeout = services::kDefaultAppUpdateTimeout;

  c->core.plugins = sup;  // as built, not cleaned

  c->core.quarantine.sdk.lib = Join(in, "libqxquar.dylib");
  c->core.quarantine.folder = Join(sup, "qdb");

  c->core.log.interactive = false;
  c->core.log.services = {
      {"default", "File", 1, Join(f.log, "tavro.log"), 30, 3, 0},
      {"ap", "File", 1, Join(f.log, "ap.log"), 30, 3, 0},
  };

  c->core.storage.kind = "fs";
  c->core.storage.location = Join(sup, "cdb");

  c->agent.addr_type = "tcp";
  c->agent.address = "127.0.0.1:50051";
  c->agent.ssl = true;
  c->agent.ap.suppress = std::chrono::seconds(10);
  c->agent.ap.exclude_bundles = {"com.tavro.macos.client"};
  // No application is listed until the administrator lists them.
  c->agent.ap.applications.clear();
  c->agent.ap.install_dir = in;
  c->agent.max_suspend_timeout = std::chrono::nanoseconds(0);

  c->product_code = version::BuildProductTPE().code;
  c->product_sku = version::BuildProductTPE().sku;
}

// app.ver, else ver, in the install folder replace the build identity. Lines
// that a failing app.ver applied before its error stay in the record.
void OverrideBuildIdentity(const Folders& f) {
  base::Result<update::PackageVersion> rec = update::BuildPackageVersion(
      version::BuildVersion(), version::BuildNumber(), version::BuildCommit());
  if (!rec.ok()) return;  // a build identity that is no version: keep it as built
  if (update::LoadPackageVersion(Join(f.install, "app.ver"), &*rec) &&
      update::LoadPackageVersion(Join(f.install, "ver"), &*rec)) {
    return;
  }
  version::SetBuildVersion(rec->ShortVersion(), rec->BuildNumber(), rec->commit);
  version::RebuildPackageVersion();
  version::SetBuildProductName(rec->package);
}

Defaults& Stored() {
  static Defaults* d = new Defaults;  // read by every generation until the process ends
  return *d;
}

}  // namespace

std::vector<std::string> ConfigSearchFolders(const ConfigHost& host, const std::string& argv0) {
  std::vector<std::string> folders;
  for (const char* var : {"TAVRO_AGENT_HOME", "TAVRO_AGENT_BASE"}) {
    std::string v = host.Getenv(var).value_or("");
    if (!v.empty()) folders.push_back(v);
  }
  folders.push_back(base::path::Dir(argv0));
  return folders;
}

Defaults BuildDefaults(ConfigHost& host, const std::string& argv0) {
  Defaults d;
  d.argv0 = argv0;
  d.folders = DeriveFolders(host, argv0);
  d.config = std::make_shared<Config>();
  // Real-time protection matches absolute paths only: the program started
  // by a relative path (scripts/run starts build/bin/tavro) is excluded by
  // the path the system knows it by. The path as given is the last resort.
  const std::string program = host.Processes().SelfExecutablePath().value_or(argv0);
  FillDefaults(d.folders, program, host.Getenv("AP_TEST_SOURCE").value_or(""), d.config.get());
  OverrideBuildIdentity(d.folders);
  return d;
}

void InitDefaultConfig(ConfigHost& host, const std::string& argv0) {
  Stored() = BuildDefaults(host, argv0);
}

void InitDefaultConfig(const std::string& argv0) {
  SystemConfigHost host;
  InitDefaultConfig(host, argv0);
}

std::shared_ptr<Config> DefaultConfig() { return Stored().config; }

const Defaults& ProcessDefaults() { return Stored(); }

}  // namespace tavro::agent
