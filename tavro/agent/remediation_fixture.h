// What the remediation, real-time-manager and detection tests share: a
// container with the real scan plugin on the stand-in engine (for
// disinfection), the real settings store, the detection and scan histories
// and quarantine doubles, and a folder of detected files.
#pragma once

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "engine/qxscan/test_support.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/fake_quarantine_plugin.h"
#include "tavro/services/history/fake_history.h"
#include "tavro/services/scan/scan_plugin_impl.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/storage.h"

namespace tavro::agent::testing {

// The real plugin, with the calls that only flush caches counted.
class CountingScanPlugin : public services::ScanPlugin {
 public:
  // Keeps a bare pointer without owning it, so the wrapped plugin must outlive this object.
  explicit CountingScanPlugin(services::ScanPlugin* inner) : inner_(inner) {}
  base::Error ApExcludeProcess(int64_t a, int64_t r) override { return inner_->ApExcludeProcess(a, r); }
  // Counted but not forwarded: the real plugin's cache stays as it is, and a test sees only that a
  // flush was asked for.
  base::Error ApFlushCache() override {
    flushes++;
    return base::Error();
  }
  bool ApHealthy() override { return inner_->ApHealthy(); }
  base::Error ApStart(services::ApActivityMonitor* m) override { return inner_->ApStart(m); }
  base::Error ApStop() override { return inner_->ApStop(); }
  // Does nothing, so closing the wrapper leaves the real plugin running; the fixture's TearDown
  // closes that one directly.
  void Close() override {}
  bool IsApRunning() override { return inner_->IsApRunning(); }
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(
      const base::Context* ctx, ::services::ScanType type, ::services::ScanAction action,
      const ::services::ScanCreateRequest_Options* opts, const std::vector<std::string>& locations,
      std::shared_ptr<services::ScanVisitor> visitor) override {
    // Counted before forwarding, so a scan that fails to start is included.
    scans++;
    return inner_->Scan(ctx, type, action, opts, locations, std::move(visitor));
  }
  base::Error SwitchDb(const std::string& folder) override { return inner_->SwitchDb(folder); }
  // Like the flush, this stops at the counter, so an added exclusion is not pushed into the real
  // plugin through here.
  base::Error SyncSettings() override {
    syncs++;
    return base::Error();
  }

  // Atomic, so a test can read the counts while another thread calls the plugin.
  std::atomic<int> flushes{0}, syncs{0}, scans{0};

 private:
  services::ScanPlugin* inner_;
};

// A quarantine double that takes the file away as the store does: by path,
// never through a link.
class ContentQuarantine : public services::FakeQuarantinePlugin {
 public:
  base::Result<std::string> Quarantine(const std::string& path, const std::string& threat) override {
    // Runs before the link check and before the lock is taken, so the hook can block, or change
    // the file, without holding up a reader of the stored content.
    if (before) before();
    std::error_code ec;
    // Refused before the base double is called, so it never hears of the attempt. Only the last
    // component of the path is tested.
    if (std::filesystem::is_symlink(path, ec)) return base::Error::New("link refused");
    auto id = services::FakeQuarantinePlugin::Quarantine(path, threat);
    if (!id.ok()) return id;
    std::lock_guard<std::mutex> lock(content_mu_);
    // The bytes must be read before the removal below, after which the map holds the only copy
    // made here.
    content[*id] = base::testing::ReadFile(path);
    std::filesystem::remove(path, ec);
    return id;
  }
  std::mutex content_mu_;
  std::map<std::string, std::string> content;
  // Runs before each quarantine: a test holds the store there.
  std::function<void()> before;
};

// Builds its parts in dependency order: log, storage, settings, scan plugin, then the container
// that points at them. A failed assertion leaves SetUp early, and gtest still runs TearDown, so
// later members may be null there.
class RemediationFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    log::Environment env;
    // Sends the log's stderr output to memory, where LogCount can search it and TearDown can print
    // it.
    env.stderr_writer = logs_;
    auto svc = log::NewService(false,
                               {log::ServiceConfig{"default", "Stderr", 0, "", 0, 0, 0},
                                log::ServiceConfig{"ap", "Stderr", 0, "", 0, 0, 0}},
                               env);
    ASSERT_TRUE(svc.ok());
    log_ = std::make_unique<log::Service>(std::move(*svc));
    auto st = storage::NewStorage(*log_, storage::Config{"fs", home_.Mkdir("store")});
    ASSERT_TRUE(st.ok()) << st.error().Text();
    store_ = std::move(*st);
    auto lg = log_->ServiceLogger("agent");
    ASSERT_TRUE(lg.ok());
    logger_ = *lg;
    auto settings = services::SettingsStore::Open(store_.get(), logger_);
    ASSERT_TRUE(settings.ok()) << settings.error().Text();
    settings_ = std::move(*settings);

    scan::Config c;
    c.on_demand_pool_size = 2;
    c.on_access_pool_size = 1;
    // 1,073,741,824, far above the few bytes that the file helpers write.
    c.max_file_size = int64_t{1} << 30;
    c.sdk.lib = qxscan::qxtest::LibPath();
    c.sdk.client_id = qxscan::qxtest::kClientId;
    services::ScanPluginFactories f;
    // The plugin gets a pointer to the fixture's own clock, so a test decides when that clock
    // moves.
    f.cache_clock = &cache_clock_;
    auto p = services::ScanPluginImpl::New(c, ap::Config(), nullptr, *log_, store_.get(), std::move(f));
    ASSERT_TRUE(p.ok()) << p.error().Text();
    plugin_ = std::move(*p);
    // Definitions are loaded on the real plugin before it is wrapped, so the fixture's container
    // only sees a plugin that has them.
    ASSERT_TRUE(plugin_->SwitchDb(qxscan::qxtest::SampleDefs()).ok());
    scan_ = std::make_unique<CountingScanPlugin>(plugin_.get());

    // The container gets the counting wrapper, not the real plugin, so calls made through it show
    // up in the counters.
    core_.scan = scan_.get();
    core_.settings = settings_.get();
    core_.quarantine = &quarantine_;
    core_.ap_history = &ap_history_;
    core_.scan_history = &scan_history_;
    core_.acl = &acl_;
    core_.log = log_.get();
    // The file helpers write below this folder, and tests can build further paths from it.
    files_ = home_.Mkdir("files");
  }
  void TearDown() override {
    // The captured log is printed only for a failed test, which keeps passing runs quiet.
    if (HasFailure()) {
      for (const auto& l : logs_->Lines()) std::cerr << l << "\n";
    }
    // The plugin was built on the store's pointer, so it is closed first.
    if (plugin_) plugin_->Close();
    if (store_) store_->Close();
  }

  std::string Infected(const std::string& name) { return home_.Write("files/" + name, qxscan::qxtest::Eicar()); }
  std::string CleanFile(const std::string& name) { return home_.Write("files/" + name, "nothing here"); }
  // EICAR after some clean bytes: the stand-in engine disinfects by cutting
  // the file before the signature.
  std::string Disinfectable(const std::string& name) {
    // The clean part is 10 bytes including the newline, so a successful disinfection leaves
    // exactly "keep this\n".
    return home_.Write("files/" + name, "keep this\n" + qxscan::qxtest::Eicar());
  }
  static bool Exists(const std::string& p) {
    std::error_code ec;
    // The link itself is examined, so a dangling link still counts as existing, and a test can
    // tell that a link was left in place.
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  }
  size_t LogCount(const std::string& text) {
    size_t n = 0;
    // Counts lines, not occurrences: a line that contains the text twice adds one.
    for (const auto& l : logs_->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  void SetApOptions(::services::ScanAction primary, ::services::ScanAction secondary, bool notify) {
    ::services::ApOptions o;
    o.set_primaryaction(primary);
    o.set_secondaryaction(secondary);
    o.set_notifyon(notify);
    base::Error e = settings_->SetApOptions(services::AclLocalSecurityContext(), o);
    // A fatal assertion returns only from this helper, so the calling test goes on unless it
    // checks for the failure itself.
    ASSERT_TRUE(e.ok()) << e.Text();
  }

  // Members are destroyed in reverse order, so the folder goes last, after the store and plugin
  // that use it.
  base::testing::TempDir home_{"remediation"};
  std::shared_ptr<log::MemoryWriter> logs_ = std::make_shared<log::MemoryWriter>();
  std::unique_ptr<log::Service> log_;
  std::unique_ptr<storage::Storage> store_;
  log::Logger logger_;
  std::unique_ptr<services::SettingsStore> settings_;
  // Starts 60 seconds ahead of the real time at construction, and from then on moves only when
  // told to.
  base::FakeClock cache_clock_{base::Time::FromUnix(::time(nullptr) + 60, 0)};
  std::unique_ptr<services::ScanPluginImpl> plugin_;
  // Declared after the plugin it wraps, so it is destroyed before it.
  std::unique_ptr<CountingScanPlugin> scan_;
  ContentQuarantine quarantine_;
  services::FakeApHistory ap_history_;
  services::FakeScanHistory scan_history_;
  services::FakeAclService acl_;
  services::testing::FakeCoreServices core_;
  std::string files_;
};

}  // namespace tavro::agent::testing
