// The agent's entry to the scanning engine: the loaded scanner library, an
// on-demand and an on-access scanner pool, and scans of folder trees, files
// and processes with per-object results.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "core/scan/config.h"
#include "core/scan/layers.h"
#include "core/scan/results.h"
#include "core/scan/scanner_pool.h"
#include "core/scan/sdk.h"

namespace tavro::scan {

// The caller's view of one file-system scan.
class FsActionVisitor {
 public:
  virtual ~FsActionVisitor() = default;
  // Calling thread, once per file handed out, after its scan ended.
  virtual void OnFileComplete(const std::string& path, const struct stat& info) = 0;
  // Calling thread; false skips the file.
  virtual bool OnFileStart(const std::string& path, const struct stat& info, int progress) = 0;
  // Walker and progress threads, possibly at once; true leaves the path out.
  virtual bool OnFilterPath(std::string_view path, bool is_dir) = 0;
  virtual void OnFolderStart(const std::string& path, const struct stat& info, int progress) = 0;
  // Engine threads: one reported object of a scanned file; returns the action.
  virtual int OnObjectAction(const std::string& path, const ObjectStatus& status) = 0;
  // Calling thread, right after OnFileStart said true.
  virtual Options OnScanOptions() = 0;
  // Calling thread, right after OnScanOptions: the file of the last
  // OnFileStart when the visitor opened it already (to look it up), for the
  // engine to read; an invalid descriptor lets the scan open the path. The
  // visitor keeps the descriptor open until that file's OnFileComplete.
  virtual OpenedFile OnOpenedFile() { return {}; }
};

class FsLayer;

// Shallow-entry progress estimate of one file-system scan. The count walks
// each root through the file-system layer, at most kLayerLimit levels deep
// and without reading file information: it costs a fraction of the scan's
// own walk, and files above the size limit are counted too.
class Progress {
 public:
  static constexpr int kLayerLimit = 2;
  // `extra` is asked after the layer's own filters.
  Progress(FsLayer& fs, FilterPath extra) : fs_(fs), extra_(std::move(extra)) {}

  // Counts the shallow entries of `roots`; run on a thread of its own and
  // stopped by `ctx`.
  void Count(const base::Context& ctx, const std::vector<std::string>& roots);
  // Notes one walked entry of `root` and returns the percentage.
  int Update(const std::string& root, const std::string& entry);

  // Number of "/" in the cleaned root ("/" counts 0) plus the layer limit.
  static int Level(const std::string& root);
  static int Depth(std::string_view path);

 private:
  FsLayer& fs_;
  FilterPath extra_;
  int32_t counter_ = 0;
  std::atomic<int32_t> entries_{0};
  int progress_ = 0;
  // The level of the last root seen by Update.
  std::string level_root_;
  int level_ = 0;
};

struct ServiceLayers {
  std::unique_ptr<FsLayer> fs;    // the platform's file-system layer when null
  std::unique_ptr<SysLayer> sys;  // the platform's system layer when null
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> New(const Config& config, log::Logger logger,
                                                    ServiceLayers layers = {});
  ~Service();

  FsLayer& GetFsLayer() { return *fs_; }
  SysLayer& GetSysLayer() { return *sys_; }

  // Walks `paths`, hands every accepted file to the pool of `profile` (1
  // on-demand, 2 on-access), and reports through `visitor`.
  base::Error ScanFs(const base::Context& ctx, ScanProfile profile, int parallelism,
                     FsActionVisitor& visitor, const std::vector<std::string>& paths);
  // Every running process, one at a time, on the on-demand pool.
  base::Error ScanSys(const base::Context& ctx, const ActionCallback& cb);
  base::Error ScanPid(int pid, const ActionCallback& cb);
  // Re-initialises the engine on another definitions folder.
  base::Error SwitchDb(const std::string& path);
  void Close();

  const Sdk& sdk() const { return *sdk_; }

 private:
  Service() = default;
  std::unique_ptr<Progress> MakeProgress(const std::vector<std::string>& paths,
                                         FilterPath visitor_filter);

  std::shared_ptr<Sdk> sdk_;
  log::Logger logger_;
  std::unique_ptr<ScannerPool> demand_pool_;
  std::unique_ptr<ScannerPool> access_pool_;
  std::unique_ptr<FsLayer> fs_;
  std::unique_ptr<SysLayer> sys_;
  int64_t max_size_ = 0;
  bool closed_ = false;
};

// Publishes "scan_service", which this file alone writes: null until a
// service is created, from then on the pool sizes of the last service
// created. Creating a service publishes it too.
void PublishScanServiceVar();

}  // namespace tavro::scan
