/*
 * Runs scans of folder trees and processes on an on-demand and an on-access pool that share one
 * scanner library. ScanFs walks the tree on the calling thread and hands each accepted file to a
 * pool under a slot number; the finished slot comes back through a queue, so file completions also
 * run on the calling thread while object reports come from the engine. A second, shallow walk may
 * run beside it to supply the total for the percentage. Process scans wait for each process before
 * going on. The sdk is created before the pools and closed after them.
 */
#include "core/scan/service.h"


#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/bounded_queue.h"
#include "base/path.h"
#include "base/vars.h"
#include "base/wait_group.h"

namespace tavro::scan {

namespace {

constexpr const char* kVarName = "scan_service";
constexpr uint64_t kNoService = ~uint64_t{0};

// The pool sizes of the last service created (on-demand in the high half),
// kNoService before the first: the one value behind "scan_service".
std::atomic<uint64_t>& LastSizes() {
  // Both sizes share one atomic, so a reader never sees the sizes of two different services mixed.
  static std::atomic<uint64_t> sizes{kNoService};
  return sizes;
}

std::string ScanServiceVar() {
  const uint64_t v = LastSizes().load();
  if (v == kNoService) return "null";
  // Splits the halves again: sizes 4 and 2 are stored as 4 * 2^32 + 2 and printed as OnDemand 4,
  // OnAccess 2.
  return base::Sprintf("{\"OnDemand\": %d, \"OnAccess\": %d}", static_cast<int>(v >> 32),
                       static_cast<int>(v & 0xffffffffu));
}

}  // namespace

void PublishScanServiceVar() { base::SetVar(kVarName, ScanServiceVar); }

// ---- Progress ----------------------------------------------------------------

int Progress::Depth(std::string_view path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

// Gives the greatest slash count that still belongs to the shallow levels. For "/a/b" it is 2 + 2
// = 4, so "/a/b/c/d" counts and anything below does not. "/" needs its own case because its single
// slash separates nothing: "/usr/bin" is at level 2.
int Progress::Level(const std::string& root) {
  std::string clean = base::path::Clean(root);
  int slashes = clean == "/" ? 0 : Depth(clean);
  return slashes + kLayerLimit;
}

void Progress::Count(const base::Context& ctx, const std::vector<std::string>& roots) {
  int32_t total = 0;
  WalkOptions opts;
  opts.stat = false;
  // The same limit as in Level, so the total and the counter in Update cover the same depth.
  opts.max_depth = kLayerLimit;
  for (const auto& root : roots) {
    if (ctx.Cancelled()) return;
    // A root that cannot be looked up adds nothing.
    (void)fs_.Walk(ctx, root, extra_, opts, [&](const WalkEntry&) { ++total; });
  }
  // Stored once, at the end: Update sees either 0 or a complete total, and a cancelled count is
  // never published.
  if (!ctx.Cancelled()) entries_.store(total);
}

// Called from the walking thread only; entries_ is the one member shared with the counting thread.
// Until the total is known the result stays 0.
int Progress::Update(const std::string& root, const std::string& entry) {
  if (root != level_root_) {
    level_root_ = root;
    level_ = Level(root);
  }
  if (Depth(entry) <= level_) ++counter_;
  // Loaded once, so the zero test and the division use the same value even if the count finishes
  // in between.
  const int32_t entries = entries_.load();
  if (entries != 0) {
    // Truncates: 3 of 8 entries give 37. The tree can change between the two walks, hence the cap
    // at 100, and 1 of 400 would give 0, which is raised to 1 so that a known total never shows as
    // no progress.
    int p = static_cast<int>(static_cast<float>(counter_) / static_cast<float>(entries) * 100.0f);
    if (p > 100) p = 100;
    if (p == 0) p = 1;
    progress_ = p;
  }
  return progress_;
}

// ---- Service -----------------------------------------------------------------

base::Result<std::unique_ptr<Service>> Service::New(const Config& config, log::Logger logger,
                                                    ServiceLayers layers) {
  auto sdk = Sdk::New(config.sdk, logger);
  if (!sdk.ok()) return sdk.error();
  std::unique_ptr<Service> s(new Service());
  s->sdk_ = std::move(*sdk);
  s->logger_ = logger;
  // Closes what exists so far, pools before the sdk they were built on, and sets closed_ so that
  // the destructor does not do it again.
  auto fail = [&](const base::Error& err) -> base::Error {
    if (s->access_pool_) s->access_pool_->Close();
    if (s->demand_pool_) s->demand_pool_->Close();
    s->sdk_->Close();
    s->closed_ = true;
    return err;
  };
  // A size of 0 means no pool, and scans that need it are then refused with an error.
  if (config.on_demand_pool_size > 0) {
    auto p = ScannerPool::New(s->sdk_, kProfileOnDemand, static_cast<int>(config.on_demand_pool_size),
                              logger.With("comp", "ondemand"));
    if (!p.ok()) return fail(p.error());
    s->demand_pool_ = std::move(*p);
  }
  if (config.on_access_pool_size > 0) {
    auto p = ScannerPool::New(s->sdk_, kProfileOnAccess, static_cast<int>(config.on_access_pool_size),
                              logger.With("comp", "onaccess"));
    if (!p.ok()) return fail(p.error());
    s->access_pool_ = std::move(*p);
  }
  if (layers.fs) {
    s->fs_ = std::move(layers.fs);
  } else {
    platform::FsConfig fc;
    fc.logger = logger.With("comp", "fs");
    fc.exclude_time_machine = false;
    s->fs_ = NewPlatformFsLayer(platform::NewFsLayer(std::move(fc)));
  }
  if (layers.sys) {
    s->sys_ = std::move(layers.sys);
  } else {
    platform::SysConfig sc;
    sc.logger = logger.With("comp", "sys");
    s->sys_ = NewPlatformSysLayer(platform::NewSysLayer(std::move(sc)));
  }
  s->max_size_ = config.max_file_size;
  logger.Info("created");
  // The published value keeps the sizes, never the service itself.
  const uint64_t on_demand = s->demand_pool_ ? static_cast<uint32_t>(s->demand_pool_->Size()) : 0;
  // The cast to 32 unsigned bits keeps this half from spilling into the on-demand half when the
  // two are combined.
  const uint64_t on_access = s->access_pool_ ? static_cast<uint32_t>(s->access_pool_->Size()) : 0;
  LastSizes().store(on_demand << 32 | on_access);
  PublishScanServiceVar();
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
  // Makes a later call, such as the destructor's, do nothing. The flag is a plain bool, so calls
  // must not overlap.
  if (closed_) return;
  closed_ = true;
  logger_.Info("closing");
  if (sys_) sys_->Close();
  if (fs_) fs_->Close();
  if (access_pool_) access_pool_->Close();
  if (demand_pool_) demand_pool_->Close();
  if (sdk_) sdk_->Close();
  logger_.Info("closed");
}

// Null means no estimate, and the visitor then gets 0 throughout. That is the case for no paths
// and for a single path that is not a folder or cannot be read; several paths get an estimate even
// if all are files.
std::unique_ptr<Progress> Service::MakeProgress(const std::vector<std::string>& paths,
                                                FilterPath visitor_filter) {
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) {
    struct stat st;
    if (::stat(paths[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  }
  return std::make_unique<Progress>(*fs_, std::move(visitor_filter));
}

base::Error Service::ScanFs(const base::Context& ctx, ScanProfile profile, int parallelism,
                            FsActionVisitor& visitor, const std::vector<std::string>& paths) {
  ScannerPool* pool = nullptr;
  if (profile == kProfileOnDemand) pool = demand_pool_.get();
  if (profile == kProfileOnAccess) pool = access_pool_.get();
  // Also reached for a known profile whose pool was configured with size 0.
  if (pool == nullptr) return base::Errorf("unknown scan profile (%d)", ProfileNumber(profile));
  if (parallelism <= 0) return base::Errorf("invalid parallelism factor (%d)", parallelism);

  FilterPath visitor_filter = [&visitor](std::string_view p, bool dir) {
    return visitor.OnFilterPath(p, dir);
  };
  std::unique_ptr<Progress> progress = MakeProgress(paths, visitor_filter);
  // A context of its own, so the count can be stopped at the end of the scan without cancelling
  // the caller's.
  base::Context count_ctx = base::Context::WithCancel(ctx);
  std::thread counter;
  if (progress) counter = std::thread([&] { progress->Count(count_ctx, paths); });
  // Stops the count on every way out. It cancels before joining, or the scan would wait for the
  // whole count, and it is declared after the progress and the context so that the thread ends
  // before they are destroyed.
  struct JoinCounter {
    std::thread& t;
    base::Context& ctx;
    ~JoinCounter() {
      ctx.Cancel();
      if (t.joinable()) t.join();
    }
  } join_counter{counter, count_ctx};

  ActionCallback on_object = [&visitor](const std::string& p, const ObjectStatus& st) {
    return visitor.OnObjectAction(p, st);
  };
  // At most `parallelism` files of this call are in the pool at once; each
  // is completed as soon as it is done, on this thread.
  struct Handed {
    std::string path;
    struct stat info;
  };
  const size_t slots_n = static_cast<size_t>(parallelism);
  std::vector<Handed> slots(slots_n);
  std::vector<size_t> free_slots;
  // Filled in descending order so that the back, which is taken first, is slot 0: a factor of 3
  // gives 2, 1, 0.
  for (size_t i = slots_n; i > 0; --i) free_slots.push_back(i - 1);
  // Has room for every slot, and a slot is in it at most once, so a worker always finds space.
  base::BoundedQueue<size_t> finished(slots_n);
  size_t in_flight = 0;
  // The visitor is called before the slot is freed, because the next file overwrites its path and
  // information. Slots and counters are used on the calling thread alone and need no lock.
  auto complete = [&](size_t slot) {
    visitor.OnFileComplete(slots[slot].path, slots[slot].info);
    free_slots.push_back(slot);
    --in_flight;
  };
  auto wait_one = [&] {
    if (auto slot = finished.Pop()) complete(*slot);
  };

  WalkOptions walk_opts;  // the walker reads the information, in order
  for (const std::string& root : paths) {
    base::Error err = fs_->Walk(ctx, root, visitor_filter, walk_opts, [&](const WalkEntry& e) {
      if (!e.has_info) return;
      // A file exactly at the limit is left out too. It gets no OnFileStart and so no
      // OnFileComplete.
      if (e.info.st_size >= max_size_) return;
      const int pct = progress ? progress->Update(root, e.path) : 0;
      if (e.is_dir) {
        visitor.OnFolderStart(e.path, e.info, pct);
        return;
      }
      // A refused file takes no slot, so it is not completed either.
      if (!visitor.OnFileStart(e.path, e.info, pct)) return;
      // There is always a free slot here: the loop at the end of this callback waits until fewer
      // than `parallelism` files are in flight.
      const size_t slot = free_slots.back();
      free_slots.pop_back();
      slots[slot].path = e.path;
      slots[slot].info = e.info;
      ++in_flight;
      const Options opts = visitor.OnScanOptions();
      FileScan job{e.path, opts, on_object, nullptr, &finished, slot, visitor.OnOpenedFile()};
      // With one file in flight the engine is called right here: handing
      // the file to a worker and waiting for it would only add two thread
      // switches per file.
      const bool queued = slots_n == 1 ? pool->ScanFileHere(std::move(job)) : pool->ScanFile(std::move(job));
      // A refused job never posts its slot, so it is posted here; otherwise in_flight would never
      // return to 0 and the wait after the walk would not end.
      if (!queued) finished.Push(slot);
      while (auto done = finished.TryPop()) complete(*done);
      while (in_flight >= slots_n) wait_one();
    });
    // A root that does not exist is normal and not logged. Other failures are logged, and the scan
    // goes on with the next root.
    if (err && err.Errno() != ENOENT) logger_.Error("failed to walk", {err, {"path", root}});
    while (in_flight > 0) wait_one();
  }
  return {};
}

base::Error Service::ScanSys(const base::Context& ctx, const ActionCallback& cb) {
  if (!demand_pool_) return base::Error::New("on demand pool not initialized");
  auto pids = sys_->Processes(ctx);
  if (!pids.ok()) return {};
  for (int pid : *pids) {
    // Checked between processes; one already handed over is waited for.
    if (ctx.Cancelled()) break;
    base::WaitGroup group;
    group.Add();
    // A refused job never marks the group done, so that happens here, or the Wait would block for
    // good.
    if (!demand_pool_->ScanPid(PidScan{pid, true, cb, &group})) group.Done();
    group.Wait();
  }
  return {};
}

base::Error Service::ScanPid(int pid, const ActionCallback& cb) {
  if (!demand_pool_) return base::Error::New("on demand pool not initialized");
  base::WaitGroup group;
  group.Add();
  if (!demand_pool_->ScanPid(PidScan{pid, false, cb, &group})) group.Done();
  // The job refers to this frame's group, so the call must not return before it is done.
  group.Wait();
  return {};
}

base::Error Service::SwitchDb(const std::string& path) {
  logger_.Debug("switchdb", {{"path", path}});
  return sdk_->Reload(path);
}

}  // namespace tavro::scan
