// The scan visitors: they turn the scan service's callbacks into the
// ScanEvent messages of one scan, choose what the engine does with an
// infected object, consult and feed the clean-file cache, and hand every
// event to the scan's event sink.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "core/platform/sys_layer.h"
#include "core/scan/layers.h"
#include "core/scan/results.h"
#include "core/scan/service.h"
#include "tavro/services/cache/clean_file_cache.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

using ScanEventCallback = std::function<void(const ::services::ScanEvent&)>;

// A scan event id: the Unix time in seconds immediately followed by a
// process-wide counter.
std::string NextEventId();

// The engine action code for a scan action: Disinfect 10, Delete 5, every
// other action 1 (the runtime carries those out after the scan).
int EngineActionFor(::services::ScanAction action);

// The visitor of on-demand file scans and of every on-access scan. Used by
// one thread at a time (the walk's thread, and a pool thread while the walk
// waits for the file), so it keeps no lock.
class FsScanVisitor final : public scan::FsActionVisitor {
 public:
  // `cache` may be null (nothing is looked up or learnt).
  FsScanVisitor(scan::Options opts, ::services::ScanAction action, CleanFileCache* cache,
                ScanEventCallback sink);

  // Extra paths to leave out.
  void PathFilter(scan::FilterPath filter) { filter_ = std::move(filter); }
  // The cache's answer for `path`, already asked by the caller: the file is
  // not looked up (read and hashed) a second time when the walk finds it
  // unchanged, and the engine reads `file`, the descriptor the lookup read
  // (when valid), instead of opening the path again.
  void KnownMiss(std::string path, CleanCacheToken token, base::UniqueFd file = {}) {
    known_path_ = std::move(path);
    known_ = std::move(token);
    known_file_ = std::move(file);
  }

  bool OnFilterPath(std::string_view path, bool is_dir) override;
  void OnFolderStart(const std::string& path, const struct stat& info, int progress) override;
  bool OnFileStart(const std::string& path, const struct stat& info, int progress) override;
  scan::Options OnScanOptions() override { return opts_; }
  scan::OpenedFile OnOpenedFile() override;
  int OnObjectAction(const std::string& path, const scan::ObjectStatus& status) override;
  void OnFileComplete(const std::string& path, const struct stat& info) override;

 private:
  void KeepOpened(base::UniqueFd file, const FileIdentity& id);

  const scan::Options opts_;
  const int scan_action_;
  const ::services::ScanAction action_;
  ::services::ScanEvent event_;
  ScanEventCallback sink_;
  std::set<std::string> threats_;
  CleanFileCache* cache_;
  scan::FilterPath filter_;
  std::optional<CleanCacheToken> current_;
  std::string known_path_;
  std::optional<CleanCacheToken> known_;
  base::UniqueFd known_file_;
  // The file of the current OnFileStart as its cache lookup opened it, held
  // until OnFileComplete, and whether the engine was handed it.
  base::UniqueFd held_;
  scan::FileStamp held_stamp_;
  bool handed_ = false;
  bool engine_read_held_ = false;
  // The folder of the files being looked up.
  CleanCacheFolder folder_;
};

// The object-result callback of a scan of the running processes: one clean
// event per process, one event per infected object. Safe for concurrent use.
scan::ActionCallback NewSysScanVisitor(platform::SysLayer* sys, ::services::ScanAction action,
                                       ScanEventCallback sink);

}  // namespace tavro::services
