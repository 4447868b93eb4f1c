// What the scan service needs of the file system and of the process table:
// walks of folder trees under path filters, and the running processes.
// The agent's platform layer provides both (adapters below); tests put
// fakes in their place.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/platform/fs_layer.h"
#include "core/platform/sys_layer.h"

namespace tavro::scan {

// (path, is_dir) -> true leaves the path out (a folder with its subtree).
using FilterPath = platform::FilterPath;

// rhs alone when lhs is empty and the reverse; else lhs || rhs.
FilterPath CombineFilters(FilterPath lhs, FilterPath rhs);

using WalkOptions = platform::WalkOptions;

struct WalkEntry {
  std::string path;
  bool is_dir = false;
  bool has_info = false;  // the file information could be read
  struct stat info {};
};

class FsLayer {
 public:
  virtual ~FsLayer() = default;
  virtual void AddFilter(const std::string& name, FilterPath filter) = 0;
  virtual void RemoveFilter(const std::string& name) = 0;
  // Asks the filters registered at the moment of each call.
  virtual FilterPath CurrentFilter() const = 0;
  // Walks `root` in pre-order (a folder, then its entries in byte order),
  // leaving out what the current filters or `extra` reject. Fails, before
  // any visit, only when the root cannot be looked up. Stops when `ctx` is
  // cancelled. Without `options.stat` the entries carry no information.
  virtual base::Error Walk(const base::Context& ctx, const std::string& root, FilterPath extra,
                           const WalkOptions& options,
                           const std::function<void(const WalkEntry&)>& visit) = 0;
  virtual void Close() {}
  // The platform layer underneath, or null for a fake.
  virtual platform::FsLayer* Platform() { return nullptr; }
};

class SysLayer {
 public:
  virtual ~SysLayer() = default;
  // The ids of the running processes; an error when the table cannot be read.
  virtual base::Result<std::vector<int>> Processes(const base::Context& ctx) = 0;
  virtual void Close() {}
};

// The platform layer's walker and filter table.
std::unique_ptr<FsLayer> NewPlatformFsLayer(std::unique_ptr<platform::FsLayer> fs);
// The platform layer's process table.
std::unique_ptr<SysLayer> NewPlatformSysLayer(std::unique_ptr<platform::SysLayer> sys);

}  // namespace tavro::scan
