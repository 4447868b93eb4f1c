/*
 * Runs on-demand scans and answers on-access requests over one scan service, with caches of clean
 * files beside it. SwitchDb comes first: its first call builds the services, and until then Scan
 * and ApStart return an error. Scan starts a worker thread that feeds the returned channel, while
 * ApStart hands the access service a callback that ends in OnAccess. mu_ guards the services and
 * the closed flag, ap_mu_ keeps protection starts and stops apart, and scans_mu_ guards the worker
 * list; nested, they are taken in the order ap_mu_, mu_, scans_mu_. Close ends the workers before
 * it closes the scan service and saves the caches.
 */
#include "tavro/services/scan/scan_plugin_impl.h"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <map>

#include <sys/stat.h>

#include "core/platform/machine.h"
#include "core/platform/sys_layer.h"
#include "core/update/def_state.h"
#include "tavro/services/history/file_hashes.h"
#include "tavro/services/scan/scan_visitors.h"
#include "tavro/services/scan_visitor.h"
#include "tavro/services/settings_manager.h"

namespace tavro::services {
namespace {

constexpr size_t kPersistentCapacity = 2'000'000;
constexpr int64_t kFlagNoWait = 0x1;
constexpr int64_t kFlagRemote = 0x20;
constexpr int64_t kVerdictNone = 6;
constexpr int64_t kVerdictClean = 1;

const base::Error& ErrInvalidArgument() {
  static const base::Error e = base::Error::New("invalid argument");
  return e;
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Prepares loggers, factories and caches only; the scan and access services wait for the first
// SwitchDb, which brings the definitions folder. Without a store the caches are neither read here
// nor written by Close, and a cache that cannot be read costs a warning, not the plugin.
base::Result<std::unique_ptr<ScanPluginImpl>> ScanPluginImpl::New(
    const scan::Config& sc, const ap::Config& ac, SettingsManager* settings, const log::Service& log,
    storage::Storage* store, ScanPluginFactories factories) {
  std::unique_ptr<ScanPluginImpl> p(new ScanPluginImpl());
  p->sc_ = sc;
  p->ac_ = ac;
  p->sm_ = settings;
  p->ss_ = store;
  base::Result<log::Logger> scan_log = log.ServiceLogger("scansvc");
  if (!scan_log.ok()) return scan_log.error();
  base::Result<log::Logger> ap_log = log.ServiceLogger("ap");
  if (!ap_log.ok()) return ap_log.error();
  base::Result<log::Logger> own = log.ServiceLogger("scanplugin");
  if (!own.ok()) return own.error();
  p->scan_logger_ = *scan_log;
  p->ap_logger_ = *ap_log;
  p->logger_ = *own;
  // Each factory left empty gets the real one, so a caller may replace just some of them.
  if (!factories.scan) factories.scan = [](const scan::Config& c, log::Logger l) { return scan::Service::New(c, std::move(l)); };
  if (!factories.ap) factories.ap = [](const ap::Config& c, log::Logger l) { return ap::Service::New(c, std::move(l)); };
  if (!factories.full_disk_access) factories.full_disk_access = [] { return platform::CheckFullDiskAccess(); };
  if (!factories.process_exists) {
    factories.process_exists = [sys = std::shared_ptr<platform::SysLayer>(platform::NewSysLayer(
                                    platform::SysConfig{p->logger_}))](int64_t pid) {
      // The range is checked before the cast to int, which would otherwise turn a pid such as
      // 4294967297 into 1 and report on the wrong process.
      return pid >= 0 && pid <= INT32_MAX && sys->ProcName(static_cast<int>(pid)).second;
    };
  }
  p->factories_ = std::move(factories);

  p->ap_cache_ = std::make_unique<CleanFileCache>(CleanCacheType::kRealTime, kPersistentCapacity, p->CacheClock());
  p->scan_cache_ = std::make_unique<CleanFileCache>(CleanCacheType::kOnDemand, kPersistentCapacity, p->CacheClock());
  if (store != nullptr) {
    for (CleanFileCache* cache : {p->ap_cache_.get(), p->scan_cache_.get()}) {
      if (base::Error err = cache->ReadFrom(*store); err) p->logger_.Warn("failed to read cache", {err});
    }
  }
  return p;
}

ScanPluginImpl::~ScanPluginImpl() { Close(); }

// Called by SwitchDb with mu_ held exclusively and the folder already in sc_. scan_ is set only
// once the filters are in place, and a failed factory leaves it null, so the next SwitchDb tries
// again. A failure of ApInit is ignored: scans work without protection, and ApStart makes another
// attempt.
base::Error ScanPluginImpl::Initialize() {
  base::Result<std::unique_ptr<scan::Service>> s = factories_.scan(sc_, scan_logger_);
  if (!s.ok()) return s.error();
  std::shared_ptr<scan::Service> svc = std::move(*s);
  scan::FsLayer& fs = svc->GetFsLayer();
  fs.AddFilter("sysfldrFilter", platform::SysFolderFilterPath);
  fs.AddFilter("tmachineFilter", platform::TimeMachineFilterPath());
  if (sm_ != nullptr) fs.AddFilter("settingsFilter", sm_->ExclusionFilter());
  scan_ = std::move(svc);
  BindCacheVersions(sc_.sdk.plugins);
  (void)ApInit();
  return base::Error();
}

void ScanPluginImpl::BindCacheVersions(const std::string& folder) {
  // Clean results belong to the definitions and the engine that found them:
  // a detection added by newer definitions must not be hidden by a result
  // saved under older ones. The engine library's identity stands for the
  // engine's version, which its interface does not report.
  CacheVersions v;
  if (base::Result<update::DefState> st = update::LoadDefState(folder); st.ok()) {
    v.definitions = st->Version;
  } else {
    // With no readable state the folder itself marks the version, so that two such folders still
    // count as different definitions.
    v.definitions = "unknown:" + folder;
  }
  struct stat lib {};
  if (::stat(sc_.sdk.lib.c_str(), &lib) == 0) {
    // Path, size and modification time: a library /x/lib of 1000 bytes changed at second 5000
    // gives "/x/lib:1000:5000", so replacing it in place normally changes the string. When stat
    // fails, the path alone is used.
    v.engine = base::Sprintf("%s:%lld:%lld", sc_.sdk.lib.c_str(), static_cast<long long>(lib.st_size),
                             static_cast<long long>(lib.st_mtim.tv_sec));
  } else {
    v.engine = sc_.sdk.lib;
  }
  ap_cache_->BindVersions(v);
  scan_cache_->BindVersions(v);
}

// Needs mu_ held exclusively, as it replaces ap_. On failure ap_ stays null, the state that
// ApStart takes as a reason to try again, and the error is also put into the stored feature status
// where there is one.
base::Error ScanPluginImpl::ApInit() {
  base::Result<std::unique_ptr<ap::Service>> a = factories_.ap(ac_, ap_logger_);
  if (!a.ok()) {
    logger_.Error("cannot start ap", {a.error()});
    if (sm_ != nullptr) {
      if (std::optional<::services::FeatureStatus> st = sm_->GetFeatureStatus(::services::ActiveProtection)) {
        st->set_error(true);
        st->set_reason("Kernel extension not loaded");
        if (base::Error err = sm_->SetFeatureStatus(*st); err) logger_.Warn("failed to save feature status", {err});
      }
    }
    ap_.reset();
    return a.error();
  }
  ap_ = std::move(*a);
  return base::Error();
}

// The exclusive lock holds off new scans but does not wait for running ones: their workers hold a
// reference to the service and not mu_.
base::Error ScanPluginImpl::SwitchDb(const std::string& folder) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrNoScan();
  if (scan_ == nullptr) {
    // Set before Initialize, which passes sc_ to the scan factory and binds the cache versions to
    // this folder.
    sc_.sdk.plugins = folder;
    if (base::Error err = Initialize(); err) return err;
    if (ap_ != nullptr) {
      if (base::Error err = ap_->FlushCache(); err) logger_.Warn("ap cache flush failed", {err});
    }
    return base::Error();
  }
  // On an error nothing below has run, so the old folder, the caches and their versions stay as
  // they were.
  if (base::Error err = scan_->SwitchDb(folder); err) return err;
  sc_.sdk.plugins = folder;
  if (ap_ != nullptr) {
    if (base::Error err = ap_->FlushCache(); err) logger_.Warn("ap cache flush failed", {err});
  }
  // Emptied after the switch: if this came first, a scan still running on the old definitions
  // could fill the caches again before the new ones were in place.
  ap_cache_->Reset();
  scan_cache_->Reset();
  BindCacheVersions(folder);
  return base::Error();
}

// Returns as soon as the worker is started; results arrive on the channel. mu_ stays held in
// shared mode until the worker is in scans_, so Close, which sets closed_ under the exclusive
// lock, either finds the worker in the list or makes this call fail.
base::Result<std::shared_ptr<ScanEventChannel>> ScanPluginImpl::Scan(
    const base::Context* ctx, ::services::ScanType type, ::services::ScanAction action,
    const ::services::ScanCreateRequest_Options* opts, const std::vector<std::string>& locations,
    std::shared_ptr<ScanVisitor> visitor) {
  if (ctx == nullptr || visitor == nullptr) return ErrInvalidArgument();
  std::shared_lock lock(mu_);
  if (scan_ == nullptr || closed_) return ErrNoScan();
  // Without options both kinds of container are opened. Given options replace this default
  // entirely, so naming only archives turns emails off.
  scan::Options bits = scan::kScanArchives | scan::kScanEmails;
  if (opts != nullptr) {
    bits = (opts->scanarchives() ? scan::kScanArchives : 0) | (opts->scanemails() ? scan::kScanEmails : 0);
  }
  std::vector<std::string> roots;
  // Matters only when exactly one of archives and emails is on, the case in which RunScan makes a
  // cache for the one scan.
  size_t capacity = 100'000;
  bool system_scan = false;
  bool external = false;
  platform::FsLayer* fs = scan_->GetFsLayer().Platform();
  switch (type) {
    case ::services::Quick: {
      if (fs == nullptr) return base::Error::New("no file-system layer");
      base::Result<std::vector<std::string>> r = fs->UsersFolders();
      if (!r.ok()) return r.error();
      roots = std::move(*r);
      capacity = 500'000;
      system_scan = true;
      break;
    }
    case ::services::Full: {
      if (fs == nullptr) return base::Error::New("no file-system layer");
      base::Result<std::vector<std::string>> r = fs->RootFolders();
      if (!r.ok()) return r.error();
      roots = std::move(*r);
      capacity = 2'000'000;
      system_scan = true;
      external = true;
      break;
    }
    case ::services::Custom:
      roots = locations;
      external = true;
      break;
    default:
      break;
  }
  auto events = std::make_shared<ScanEventChannel>(0);
  // The scan's own context: the caller's, and cancelled by Close so that no
  // worker outlives the plugin.
  base::Context scan_ctx = base::Context::WithCancel(*ctx);
  // Must come before the lock below, since ReapScans takes scans_mu_ itself. Joining finished
  // workers here keeps the list from growing with each scan.
  ReapScans();
  std::lock_guard slock(scans_mu_);
  ScanWorker w;
  // Shared with the thread because the record is moved into scans_, and may be moved again as the
  // vector grows, while the thread runs.
  w.done = std::make_shared<std::atomic<bool>>(false);
  w.ctx = scan_ctx;
  // The worker has its own reference to the service. It uses this as a plain pointer, which holds
  // because Close, also called by the destructor, joins it.
  w.thread = std::thread([this, svc = scan_, scan_ctx, type, action, bits, roots = std::move(roots), capacity, system_scan,
                          external, visitor = std::move(visitor), events, done = w.done]() mutable {
    RunScan(std::move(svc), scan_ctx, type, action, bits, std::move(roots), capacity, system_scan, external, std::move(visitor),
            events);
    // Set as the last step, so the join in ReapScans waits for no more than the thread's exit.
    done->store(true);
  });
  scans_.push_back(std::move(w));
  return events;
}

// Runs on the worker thread. The channel is closed last, after OnEnd and OnSummary, so a reader
// that sees the end knows that the visitor has had its final calls. This order also holds when the
// scan is cancelled or fails.
void ScanPluginImpl::RunScan(std::shared_ptr<scan::Service> svc, base::Context ctx, ::services::ScanType type, ::services::ScanAction action,
                             scan::Options opts, std::vector<std::string> roots, size_t cache_capacity,
                             bool system_scan, bool external_filter, std::shared_ptr<ScanVisitor> visitor,
                             std::shared_ptr<ScanEventChannel> events) {
  (void)type;
  visitor->OnStart();
  std::map<::services::ObjectType, int64_t> summary;
  // Every event that arrives before cancellation is counted, but clean objects are forwarded only
  // when they are folders or processes. Events for three clean files and one clean folder thus add
  // four to the summary and send one event.
  ScanEventCallback sink = [&](const ::services::ScanEvent& e) {
    if (ctx.Cancelled()) return;
    try {
      summary[e.type()]++;
      if (e.status() != ::services::Clean) {
        visitor->OnThreat(e);
        (void)events->Send(e, &ctx);
      } else if (e.type() == ::services::Folder || e.type() == ::services::Process) {
        (void)events->Send(e, &ctx);
      }
    } catch (const std::exception& ex) {
      // An exception from the visitor stops here and costs only the rest of this event; let out of
      // the thread function, it would end the process.
      logger_.Warn("event fwd recover", {{"r", ex.what()}});
    }
  };
  if (svc != nullptr) {
    if (system_scan) {
      std::unique_ptr<platform::SysLayer> sys = platform::NewSysLayer(platform::SysConfig{logger_});
      (void)svc->ScanSys(ctx, NewSysScanVisitor(sys.get(), action, sink));
    }
    std::unique_ptr<CleanFileCache> own;
    CleanFileCache* cache = nullptr;
    const bool archives = (opts & scan::kScanArchives) != 0;
    const bool emails = (opts & scan::kScanEmails) != 0;
    // A clean result holds only for the containers that were opened. With neither kind on, the
    // scan shares the cache of OnAccess, which also scans with options 0; with both on it uses the
    // on-demand cache. With just one, the results would fit neither, so they go into a cache
    // dropped after the scan.
    if (!archives && !emails) {
      cache = ap_cache_.get();
    } else if (archives && emails) {
      cache = scan_cache_.get();
    } else {
      own = std::make_unique<CleanFileCache>(CleanCacheType::kOneScan, cache_capacity, CacheClock());
      cache = own.get();
    }
    FsScanVisitor fsv(opts, action, cache, sink);
    if (external_filter) fsv.PathFilter(platform::ExternalVolumesFilter());
    if (base::Error err = svc->ScanFs(ctx, scan::kProfileOnDemand, 1, fsv, roots); err) {
      logger_.Debug("file scan ended early", {err});
    }
  }
  visitor->OnEnd();
  visitor->OnSummary(summary);
  events->Close();
}

void ScanPluginImpl::ReapScans() {
  std::lock_guard lock(scans_mu_);
  for (auto it = scans_.begin(); it != scans_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = scans_.erase(it);
    } else {
      ++it;
    }
  }
}

// The monitor is kept as a plain pointer and has to outlive the run. A call while protection is
// running succeeds but changes nothing: the earlier monitor stays in use.
base::Error ScanPluginImpl::ApStart(ApActivityMonitor* monitor) {
  if (monitor == nullptr) return ErrInvalidArgument();
  std::lock_guard ap_lock(ap_mu_);
  std::unique_lock lock(mu_);
  if (scan_ == nullptr || closed_) return ErrNoScan();
  if (ac_.test_source.empty()) {
    if (base::Error err = factories_.full_disk_access(); err) return err;
  }
  if (ap_ == nullptr) {
    (void)ApInit();
    if (ap_ == nullptr) return ErrNoAp();
  }
  if (ap_->IsRunning()) {
    logger_.Info("ap already running");
    return base::Error();
  }
  // One run ties together the monitor, the service and the shared flights. The callback holds its
  // own reference, so a request still being answered keeps them after ap_run_ is reset.
  auto run = std::make_shared<ApRun>();
  run->monitor = monitor;
  run->scan = scan_;
  ap_run_ = run;
  if (base::Error err = ap_->StartNotify([this, run](int64_t pid, std::string_view path, int64_t flags,
                                                      uint64_t size, int64_t) {
        return OnAccess(*run, pid, path, flags, size);
      });
      err) {
    return err;
  }
  // The agent itself, the kernel's own process and the first process.
  // Not every system has a process 0 (Linux lists none): a process that is
  // not there is not excluded.
  for (int64_t pid : {static_cast<int64_t>(::getpid()), int64_t{0}, int64_t{1}}) {
    if (!factories_.process_exists(pid)) {
      logger_.Debug("not excluded (no such process)", {{"pid", pid}});
      continue;
    }
    // Neither an error nor a false result undoes the start; the two differ only in the warning.
    base::Result<bool> r = ap_->ExcludePid(pid);
    if (!r.ok()) {
      logger_.Warn("failed to exclude (error)", {{"pid", pid}, r.error()});
    } else if (!*r) {
      logger_.Warn("failed to exclude (no such process)", {{"pid", pid}});
    }
  }
  return base::Error();
}

int64_t ScanPluginImpl::OnAccess(ApRun& run, int64_t pid, std::string_view path, int64_t flags,
                                 uint64_t size) {
  // The no-wait bit is tested first: flags 0x21 carry both bits and give 6, while 0x20 alone gives
  // 1. Both answers come before any file access.
  if (flags & kFlagNoWait) return kVerdictNone;
  if (flags & kFlagRemote) return kVerdictClean;
  const std::shared_ptr<scan::Service>& svc = run.scan;
  const std::string p(path);
  // A file the shared cache knows to be clean is answered without handing
  // it to the scan service: the answer is the one its visitor would give,
  // at a fraction of the cost, while the accessing process waits.
  std::optional<CleanCacheToken> miss;
  base::UniqueFd miss_file;
  // lstat does not follow links, so links, folders and paths that cannot be read skip the cache
  // lookup and go on to the scan.
  if (struct stat st {}; ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    CleanCacheLookup found = ap_cache_->Get(p, st, /*keep_open=*/true);
    if (found.hit) {
      CleanCacheHits().fetch_add(1, std::memory_order_relaxed);
      return kVerdictClean;
    }
    miss = std::move(found.token);
    miss_file = std::move(found.file);
  }
  // Requests for one path at the same moment share a single scan: one caller runs the lambda and
  // the others wait for its result. Only what depends on the path belongs inside; the pid and the
  // time are added afterwards for each caller.
  auto outcome = run.flight.Do(p, [&]() -> std::shared_ptr<const ::services::ApEvent> {
    std::shared_ptr<::services::ApEvent> found;
    FsScanVisitor v(0, ::services::Skip, ap_cache_.get(), [&](const ::services::ScanEvent& e) {
      // Events without a threat leave the result null, which becomes the clean verdict below. If
      // several carry one, the last is kept.
      if (e.threat().empty()) return;
      auto d = std::make_shared<::services::ApEvent>();
      d->set_id(NextApEventId());
      d->set_object(e.object());
      d->set_type(e.type());
      d->set_threat(e.threat());
      d->set_action(e.action());
      d->set_candisinfect(e.candisinfect());
      *d->mutable_meta() = e.meta();
      d->set_threatcategory(e.threatcategory());
      d->set_threatseverity(e.threatseverity());
      if (sm_ != nullptr) d->set_defversion(sm_->DefVersion().version);
      found = std::move(d);
    });
    // Hands over the lookup made above together with the opened file, so that the visitor can use
    // them for this path.
    if (miss) v.KnownMiss(p, *miss, std::move(miss_file));
    (void)svc->ScanFs(base::Context::Background(), scan::kProfileOnAccess, 1, v, {p});
    return found;
  });
  if (outcome.shared) ApDupScanHits().fetch_add(1, std::memory_order_relaxed);
  if (outcome.value == nullptr) return kVerdictClean;
  // Asked for each caller, even when the scan was shared, because the answer may depend on the
  // pid. It is reached only when a threat was found.
  if (auto [handled, code] = run.monitor->Filter(pid, p, size); handled) return code;
  ::services::ApEvent detection = *outcome.value;
  detection.set_at(NowSeconds());
  detection.set_by(std::to_string(pid));
  if (detection.meta_size() > 0) (void)MetaBuildFileHashes(detection.mutable_meta(), detection.object());
  return run.monitor->Verdict(detection);
}

// Answers a request directly, without the access service. The run is copied under the lock and
// used after its release, so a slow scan does not hold up SwitchDb or ApStop; with no run the
// answer is clean.
int64_t ScanPluginImpl::OnAccessRequest(int64_t pid, std::string_view path, int64_t flags, uint64_t size) {
  std::shared_ptr<ApRun> run;
  {
    std::shared_lock lock(mu_);
    run = ap_run_;
  }
  return run == nullptr ? kVerdictClean : OnAccess(*run, pid, path, flags, size);
}

// ap_mu_ is held throughout, so no ApStart can slip in between the stop and the reset of ap_run_.
// The service pointer is copied so that mu_ can be released for the wait. The run is dropped even
// when StopNotify reports an error.
base::Error ScanPluginImpl::ApStop() {
  std::lock_guard ap_lock(ap_mu_);
  std::shared_ptr<ap::Service> ap;
  {
    std::shared_lock lock(mu_);
    if (scan_ == nullptr || closed_) return ErrNoScan();
    if (ap_ == nullptr) return base::Error();
    ap = ap_;
  }
  // Waits for the workers; one of them may be inside Scan.
  base::Error err = ap->StopNotify();
  std::unique_lock lock(mu_);
  ap_run_.reset();
  return err;
}

// A pid of zero or below skips its half: add 0 with remove 42 only lifts an exclusion. Failures
// are logged at debug level and the call still succeeds.
base::Error ScanPluginImpl::ApExcludeProcess(int64_t add, int64_t remove) {
  std::shared_lock lock(mu_);
  if (scan_ == nullptr || closed_) return ErrNoScan();
  if (ap_ == nullptr) return ErrNoAp();
  if (add > 0) {
    if (base::Result<bool> r = ap_->ExcludePid(add); !r.ok()) {
      logger_.Debug("failed to exclude", {{"pid", add}, r.error()});
    }
  }
  if (remove > 0) {
    if (base::Result<bool> r = ap_->RemoveExcludedPid(remove); !r.ok()) {
      logger_.Debug("failed to remove exclusion", {{"pid", remove}, r.error()});
    }
  }
  return base::Error();
}

base::Error ScanPluginImpl::ApFlushCache() {
  std::shared_lock lock(mu_);
  if (ap_ != nullptr && !closed_) {
    if (base::Error err = ap_->FlushCache(); err) logger_.Warn("ap cache flush failed", {err});
  }
  return base::Error();
}

// Flushes the access service's own cache only; the two clean-file caches keep their entries.
base::Error ScanPluginImpl::SyncSettings() { return ApFlushCache(); }

bool ScanPluginImpl::IsApRunning() {
  std::shared_lock lock(mu_);
  return ap_ != nullptr && !closed_ && ap_->IsRunning();
}

bool ScanPluginImpl::ApHealthy() {
  std::shared_lock lock(mu_);
  return ap_ != nullptr && !closed_ && ap_->IsHealthy();
}

void ScanPluginImpl::Close() {
  std::vector<ScanWorker> workers;
  {
    std::unique_lock lock(mu_);
    if (closed_) return;
    // Set before the workers are taken, under the same lock, so no scan can join the list
    // afterwards. A second Close returns above.
    closed_ = true;
    std::lock_guard slock(scans_mu_);
    workers = std::move(scans_);
  }
  // Scans end at their next step once cancelled; their events are dropped.
  for (ScanWorker& w : workers) w.ctx.Cancel();
  // All workers are cancelled before the first join, so they wind down side by side. mu_ is free
  // meanwhile, since a visitor may call a method that needs it.
  for (ScanWorker& w : workers) w.thread.join();
  // Closed, so nothing else touches ap_ now; its workers are waited for
  // without mu_, which they may need.
  {
    // Waits for an ApStart or ApStop under way; a later one finds closed_ set and returns an
    // error.
    std::lock_guard ap_lock(ap_mu_);
    if (ap_ != nullptr) ap_->Close();
  }
  std::unique_lock lock(mu_);
  ap_run_.reset();
  if (scan_ != nullptr) scan_->Close();
  // Written last, when the scans and the access service have ended, so the stored caches include
  // their final results.
  if (ss_ != nullptr) {
    for (CleanFileCache* cache : {ap_cache_.get(), scan_cache_.get()}) {
      if (base::Error err = cache->WriteTo(*ss_); err) logger_.Warn("failed to write cache", {err});
    }
  }
}

}  // namespace tavro::services
