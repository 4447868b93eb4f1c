// A TavroAgent front over a container of real services on a scratch
// folder: the record store, the settings store, the scan history, the
// quarantine over the stand-in store library, the application-update
// plugin over the stand-in update tool, and the scheduler (not started).
// Access control is in memory with two callers: kFull holds every
// permission, kNone has an entry of its own that is empty. Real-time
// protection is a double that counts SyncSettings.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "core/log/service.h"
#include "core/log/writer.h"
#include "tavro/agent/tavro_agent.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/services/acl_service_fake.h"
#include "tavro/services/history/stored_scan_history.h"
#include "tavro/services/plugins/quarantine_plugin_impl.h"
#include "tavro/services/plugins/tool_app_update_plugin.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/testing/init.h"
#include "tavro/services/settings/settings_store.h"
#include "tavro/services/testing/fake_core_services.h"
#include "tavro/storage/fs_storage.h"

namespace tavro::agent::testing {

// The two contexts differ only in their identity string. What each may do is decided in SetUp,
// where acl_ gets an entry for both.
inline const services::RequestContext kFull("ui-full");
inline const services::RequestContext kNone("ui-none");

// Reads the values from the protobuf enum descriptor, so a permission added to the schema reaches
// kFull without an edit here. The loop index is only a position in the descriptor; number() gives
// the enum's value, which need not be the same.
inline std::vector<services::Permission> AllPermissions() {
  std::vector<services::Permission> all;
  const auto* d = google::protobuf::GetEnumDescriptor<services::Permission>();
  for (int i = 0; i < d->value_count(); i++) all.push_back(static_cast<services::Permission>(d->value(i)->number()));
  return all;
}

// Counts SyncSettings and fails it when told; scans are not offered.
class SyncCountingScanPlugin : public services::ScanPlugin {
 public:
  base::Error ApExcludeProcess(int64_t, int64_t) override { return {}; }
  base::Error ApFlushCache() override { return {}; }
  bool ApHealthy() override { return false; }
  // Real-time protection cannot be started through this double, and Scan fails the same way; the
  // remaining calls that return an error object report success.
  base::Error ApStart(services::ApActivityMonitor*) override { return base::Error::New("not here"); }
  base::Error ApStop() override { return {}; }
  void Close() override {}
  bool IsApRunning() override { return false; }
  base::Result<std::shared_ptr<services::ScanEventChannel>> Scan(const base::Context*, services::ScanType,
                                                                 services::ScanAction,
                                                                 const services::ScanCreateRequest_Options*,
                                                                 const std::vector<std::string>&,
                                                                 std::shared_ptr<services::ScanVisitor>) override {
    return base::Error::New("not here");
  }
  base::Error SwitchDb(const std::string&) override { return {}; }
  // The count goes up before the result is returned, so a sync told to fail is counted too.
  base::Error SyncSettings() override {
    syncs++;
    return sync_error;
  }

  // Atomic, so a sync made on another thread can be counted while the test reads the number.
  // sync_error has no such protection and has to be set before calls can arrive.
  std::atomic<int> syncs{0};
  base::Error sync_error;
};

class AgentOverStores : public ::testing::Test {
 protected:
  // Builds from the bottom up: logs, storage, the stores over it, the plugins, the container, the
  // scheduler, then the front. A failed ASSERT leaves this function at once with the later members
  // still null; gtest then skips the test body but still runs TearDown.
  void SetUp() override {
    ASSERT_TRUE(services::testing::EnsurePackage());
    log::Environment env;
    // Sends the "Stdout" log to memory, which is what Log() and Logged() read.
    env.stdout_writer = log_out_;
    auto logs = log::NewService(false, {{"default", "Stdout", 0, "", 0, 0, 0}}, env);
    ASSERT_TRUE(logs.ok()) << logs.error().Text();
    logs_ = std::move(*logs);
    logger_ = *logs_.ServiceLogger("agent");

    auto st = storage::NewFsStorage(dir_.Path("store"), logger_);
    ASSERT_TRUE(st.ok()) << st.error().Text();
    storage_ = std::move(*st);
    auto s = services::SettingsStore::Open(storage_.get(), *logs_.ServiceLogger("core"));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    settings_ = std::move(*s);
    auto h = services::NewScanHistory(storage_.get(), logger_);
    ASSERT_TRUE(h.ok()) << h.error().Text();
    history_ = std::move(*h);

    quarantine::Config qc;
    qc.sdk.lib = std::string(TAVRO_LIB_DIR) + "/libqxquar.dylib";
    qc.folder = dir_.Path("qdb");
    auto q = services::NewQuarantinePlugin(qc, core_.Activity(), logs_);
    ASSERT_TRUE(q.ok()) << q.error().Text();
    quarantine_ = std::move(*q);

    repo_ = dir_.Mkdir("repo");
    services::AppUpdateConfig ac;
    ac.update_cmd = std::string(TAVRO_BIN_DIR) + "/tupdate";
    ac.repo_type = "direct";
    ac.repo_url = "file://" + repo_;
    auto a = services::NewAppUpdatePlugin(ac, {}, logs_);
    ASSERT_TRUE(a.ok()) << a.error().Text();
    app_update_ = std::move(*a);

    acl_.SetPermissions(kFull, AllPermissions());
    acl_.SetPermissions(kNone, {});
    // The container gets plain pointers and the fixture keeps ownership, so a test that puts in an
    // object of its own must clear the pointer before that object goes away.
    core_.acl = &acl_;
    core_.settings = settings_.get();
    core_.scan = &scan_;
    core_.scan_history = history_.get();
    core_.quarantine = quarantine_.get();
    core_.app_update = app_update_.get();
    core_.storage = storage_.get();
    core_.log = &logs_;

    auto sched = scheduler::Scheduler::New(&core_, logger_);
    ASSERT_TRUE(sched.ok()) << sched.error().Text();
    scheduler_ = std::move(*sched);

    deps_.container = &core_;
    deps_.logger = logger_;
    // Looks scheduler_ up on each call instead of capturing the pointer, so a test can replace the
    // scheduler and the existing front uses the new one without Rebuild().
    deps_.scheduler = [this] { return scheduler_.get(); };
    deps_.definitions_location = dir_.Mkdir("defs");
    deps_.private_temp_folder = dir_.Path("private");
    Rebuild();
  }

  // The front goes first because it reaches into the scheduler and the container. The null checks
  // cover a SetUp that stopped early. A test may already have closed scheduler_, so Close can come
  // a second time here.
  void TearDown() override {
    agent_.reset();
    if (scheduler_) scheduler_->Close();
    if (quarantine_) (void)quarantine_->Close();
  }

  // Builds the front again after a test changed deps_.
  void Rebuild() { agent_ = std::make_unique<TavroAgent>(deps_); }

  // The log lines written since the start, one JSON object each.
  std::string Log() const { return log_out_->Text(); }
  // The closing quote is part of the search, so "handle package update" does not match a line
  // whose message is "handle package update denied". A message with characters that JSON escapes
  // must be given in its escaped form.
  bool Logged(const std::string& msg) const { return Log().find("\"msg\":\"" + msg + "\"") != std::string::npos; }
  void ClearLog() { log_out_->Clear(); }

  // Members are destroyed in reverse order, so the order here matters: agent_ and scheduler_ go
  // before the container, the stores before the storage_ they were opened on, and the folder last.
  base::testing::TempDir dir_;
  std::shared_ptr<log::MemoryWriter> log_out_ = std::make_shared<log::MemoryWriter>();
  log::Service logs_;
  log::Logger logger_;
  std::unique_ptr<storage::FsStorage> storage_;
  std::unique_ptr<services::SettingsStore> settings_;
  std::unique_ptr<services::ScanHistory> history_;
  std::unique_ptr<services::QuarantinePlugin> quarantine_;
  std::unique_ptr<services::AppUpdatePlugin> app_update_;
  std::string repo_;
  services::FakeAclService acl_;
  SyncCountingScanPlugin scan_;
  services::testing::FakeCoreServices core_;
  std::unique_ptr<scheduler::Scheduler> scheduler_;
  HandlerDeps deps_;
  std::unique_ptr<TavroAgent> agent_;
};

}  // namespace tavro::agent::testing
