#include "core/scan/service.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "core/base/path.h"
#include "core/base/vars.h"
#include "core/base/wait_group.h"

namespace tavro::scan {

namespace {
constexpr const char* kVarName = "scan_service";
}  // namespace

void PublishScanServiceVar() {
  base::PublishVar(kVarName, [] { return std::string("null"); });
}

// ---- Progress ----------------------------------------------------------------

int Progress::Depth(std::string_view path) {
  return static_cast<int>(std::count(path.begin(), path.end(), '/'));
}

int Progress::Level(const std::string& root) {
  std::string clean = base::path::Clean(root);
  int slashes = clean == "/" ? 0 : Depth(clean);
  return slashes + kLayerLimit;
}

void Progress::CountTree(const std::string& path, int level, const std::atomic<bool>& stop,
                         int32_t& total) {
  if (stop.load()) return;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  const bool dir = S_ISDIR(st.st_mode);
  if (filter_ && filter_(path, dir)) return;
  const int depth = Depth(path);
  if (st.st_size < max_size_ && depth <= level) ++total;
  if (!dir || depth > level) return;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* de = ::readdir(d)) {
    std::string_view n = de->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) CountTree(path == "/" ? "/" + n : path + "/" + n, level, stop, total);
}

void Progress::Count(const std::vector<std::string>& roots, const std::atomic<bool>& stop) {
  int32_t total = 0;
  for (auto& r : roots) {
    std::string root = base::path::Clean(r);
    CountTree(root, Level(root), stop, total);
  }
  entries_.store(total);
}

int Progress::Update(const std::string& root, const std::string& entry) {
  if (Depth(entry) <= Level(root)) ++counter_;
  const int32_t entries = entries_.load();
  if (entries != 0) {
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
  auto fail = [&](const base::Error& err) -> base::Error {
    if (s->access_pool_) s->access_pool_->Close();
    if (s->demand_pool_) s->demand_pool_->Close();
    s->sdk_->Close();
    s->closed_ = true;
    return err;
  };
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
  const int on_demand = s->demand_pool_ ? s->demand_pool_->Size() : 0;
  const int on_access = s->access_pool_ ? s->access_pool_->Size() : 0;
  base::SetVar(kVarName, [on_demand, on_access] {
    return base::Sprintf("{\"OnDemand\": %d, \"OnAccess\": %d}", on_demand, on_access);
  });
  return s;
}

Service::~Service() { Close(); }

void Service::Close() {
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

std::unique_ptr<Progress> Service::MakeProgress(const std::vector<std::string>& paths,
                                                FilterPath visitor_filter) {
  if (paths.empty()) return nullptr;
  if (paths.size() == 1) {
    struct stat st;
    if (::stat(paths[0].c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return nullptr;
  }
  return std::make_unique<Progress>(CombineFilters(fs_->CurrentFilter(), std::move(visitor_filter)),
                                    max_size_);
}

base::Error Service::ScanFs(const base::Context& ctx, int profile, int parallelism,
                            FsActionVisitor& visitor, const std::vector<std::string>& paths) {
  ScannerPool* pool = nullptr;
  if (profile == kProfileOnDemand) pool = demand_pool_.get();
  if (profile == kProfileOnAccess) pool = access_pool_.get();
  if (pool == nullptr) return base::Errorf("unknown scan profile (%d)", profile);
  if (parallelism <= 0) return base::Errorf("invalid parallelism factor (%d)", parallelism);

  FilterPath visitor_filter = [&visitor](std::string_view p, bool dir) {
    return visitor.OnFilterPath(p, dir);
  };
  std::unique_ptr<Progress> progress = MakeProgress(paths, visitor_filter);
  std::atomic<bool> stop_count{false};
  std::thread counter;
  if (progress) counter = std::thread([&] { progress->Count(paths, stop_count); });
  struct JoinCounter {
    std::thread& t;
    std::atomic<bool>& stop;
    ~JoinCounter() {
      stop.store(true);
      if (t.joinable()) t.join();
    }
  } join_counter{counter, stop_count};

  ActionCallback on_object = [&visitor](const std::string& p, const ObjectStatus& st) {
    return visitor.OnObjectAction(p, st);
  };
  base::WaitGroup group;
  int64_t files = 0;
  struct Handed {
    std::string path;
    struct stat info;
  };
  std::vector<Handed> batch;
  auto complete_batch = [&] {
    group.Wait();
    for (auto& h : batch) visitor.OnFileComplete(h.path, h.info);
    batch.clear();
  };

  for (const std::string& root : paths) {
    batch.clear();
    base::Error err = fs_->Walk(ctx, root, visitor_filter, [&](const WalkEntry& e) {
      if (!e.has_info) return;
      if (e.info.st_size >= max_size_) return;
      const int pct = progress ? progress->Update(root, e.path) : 0;
      if (e.is_dir) {
        visitor.OnFolderStart(e.path, e.info, pct);
        return;
      }
      ++files;
      if (visitor.OnFileStart(e.path, e.info, pct)) {
        batch.push_back({e.path, e.info});
        group.Add();
        const Options opts = visitor.OnScanOptions();
        if (!pool->ScanFile(FileScan{e.path, opts, on_object, &group})) group.Done();
        if (files % parallelism == 0) complete_batch();
      }
    });
    if (err) {
      if (err.Errno() != ENOENT) logger_.Error("failed to walk", {err, {"path", root}});
      continue;
    }
    complete_batch();
  }
  return {};
}

base::Error Service::ScanSys(const base::Context& ctx, const ActionCallback& cb) {
  if (!demand_pool_) return base::Error::New("on demand pool not initialized");
  auto pids = sys_->Processes(ctx);
  if (!pids.ok()) return {};
  for (int pid : *pids) {
    if (ctx.Cancelled()) break;
    base::WaitGroup group;
    group.Add();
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
  group.Wait();
  return {};
}

base::Error Service::SwitchDb(const std::string& path) {
  logger_.Debug("switchdb", {{"path", path}});
  return sdk_->Reload(path);
}

}  // namespace tavro::scan
