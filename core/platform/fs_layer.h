// The agent's view of the file system for scanning: walks of folder trees
// on a producer thread, named path filters, and the standard scan roots.
#pragma once

#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/platform/filters.h"
#include "core/log/logger.h"
#include "core/platform/stream.h"

namespace tavro::platform {

// The full-scan root and the quick-scan folders.
inline constexpr std::string_view kFullScanRoot = "/";
inline constexpr std::string_view kTempFoldersRoot = "/private/var/folders";
inline constexpr std::string_view kUsersRoot = "/Users";
inline constexpr std::string_view kQuickScanUserFolders[] = {"Documents", "Downloads", "Desktop"};

// One walked path.
class WalkEntry {
 public:
  // The file information is read at the first call of Info.
  WalkEntry(std::string path, bool is_dir);
  // The file information read by the walker (nullopt: it could not be read).
  WalkEntry(std::string path, bool is_dir, std::optional<struct stat> info);

  // Cleaned (no trailing or doubled "/"), except the entry of a root that is
  // not a folder, which carries the root text as the caller gave it.
  const std::string& Path() const { return path_; }
  // True for a folder; a symbolic link is never a folder here.
  bool IsDir() const { return is_dir_; }
  // The file information of Path, following links; nullopt when it cannot be
  // read. The file system is asked once, at the first call, from any thread.
  std::optional<struct stat> Info() const;

 private:
  struct Lazy {
    std::once_flag once;
    std::optional<struct stat> st;
  };
  std::string path_;
  bool is_dir_;
  std::optional<struct stat> st_;
  std::shared_ptr<Lazy> lazy_;  // null when the walker read the information
};

using WalkStream = Stream<WalkEntry>;

struct WalkOptions {
  // Read each entry's file information in the walker, next to the folder
  // listing (one fstatat on the folder's descriptor). Without it, Info
  // reads it at the first call.
  bool stat = true;
  // Folders read at once. 1 keeps the pre-order; more walk a tree of many
  // folders faster but only promise that a folder comes before its
  // contents.
  int threads = 1;
  // Entries deeper than this below the root are neither sent nor entered;
  // negative: no limit.
  int max_depth = -1;
};

struct FsConfig {
  log::Logger logger;  // walk errors
  bool exclude_time_machine = false;
  // Prepended to the folder constants above (the users' root and the
  // temporary folders); empty on the machine, a fixture folder in tests.
  std::string root;
};

class FsLayer {
 public:
  explicit FsLayer(FsConfig config);
  void Close() {}

  // Registers `filter` under `name`, replacing one of that name.
  void AddFilter(const std::string& name, FilterPath filter);
  // Removes it; an absent name is no error.
  void RemoveFilter(const std::string& name);
  // A predicate that asks the filters registered at the moment of each call
  // and is true as soon as one is; false with none.
  FilterPath CurrentFilter() const;

  // Walks `root` depth first in pre-order (a folder, then its entries in
  // byte order of their names), leaving out what the current filters or
  // `extra` reject and not entering rejected folders. Fails only when the
  // root cannot be looked up. Destroying the stream stops the walk.
  base::Result<std::unique_ptr<WalkStream>> Walk(const base::Context& ctx, const std::string& root,
                                                 FilterPath extra = nullptr, WalkOptions options = {});

  // ["/"].
  base::Result<std::vector<std::string>> RootFolders() const;
  // The temporary folders root, then Documents, Downloads and Desktop of the
  // users' root and of each folder directly inside it, those that exist.
  base::Result<std::vector<std::string>> UsersFolders() const;

 private:
  using FilterTable = std::map<std::string, FilterPath>;

  log::Logger logger_;
  std::string root_;
  // Copy on write: a walk reads the table of the moment without a copy.
  struct Shared {
    std::mutex mu;
    std::shared_ptr<const FilterTable> table = std::make_shared<FilterTable>();
  };
  std::shared_ptr<Shared> filters_;
};

std::unique_ptr<FsLayer> NewFsLayer(FsConfig config);

}  // namespace tavro::platform
