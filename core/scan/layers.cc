#include "core/scan/layers.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>

#include "core/base/path.h"
#include "core/base/strings.h"

namespace tavro::scan {

FilterPath CombineFilters(FilterPath lhs, FilterPath rhs) {
  if (!lhs) return rhs;
  if (!rhs) return lhs;
  return [lhs = std::move(lhs), rhs = std::move(rhs)](std::string_view p, bool dir) {
    return lhs(p, dir) || rhs(p, dir);
  };
}

namespace {

class DirFsLayer : public FsLayer {
 public:
  void AddFilter(const std::string& name, FilterPath filter) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<Table>(*table_);
    (*next)[name] = std::move(filter);
    table_ = std::move(next);
  }
  void RemoveFilter(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto next = std::make_shared<Table>(*table_);
    next->erase(name);
    table_ = std::move(next);
  }
  FilterPath CurrentFilter() const override {
    return [this](std::string_view p, bool dir) {
      std::shared_ptr<const Table> t;
      {
        std::lock_guard<std::mutex> lock(mu_);
        t = table_;
      }
      for (auto& [name, f] : *t) {
        if (f && f(p, dir)) return true;
      }
      return false;
    };
  }

  base::Error Walk(const base::Context& ctx, const std::string& root, FilterPath extra,
                   const std::function<void(const WalkEntry&)>& visit) override {
    struct stat lst;
    if (::lstat(root.c_str(), &lst) != 0) return base::FsError("lstat", root, errno);
    FilterPath filter = CombineFilters(CurrentFilter(), std::move(extra));
    const bool dir = S_ISDIR(lst.st_mode);
    std::string path = dir ? base::path::Clean(root) : root;
    Visit(ctx, path, dir, filter, visit);
    return {};
  }

 private:
  using Table = std::map<std::string, FilterPath>;

  void Visit(const base::Context& ctx, const std::string& path, bool dir, const FilterPath& filter,
             const std::function<void(const WalkEntry&)>& visit) {
    if (ctx.Cancelled()) return;
    if (filter && filter(path, dir)) return;
    WalkEntry e;
    e.path = path;
    e.is_dir = dir;
    e.has_info = ::stat(path.c_str(), &e.info) == 0;
    visit(e);
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> children;
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) return;
    while (dirent* de = ::readdir(d)) {
      std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      std::string child = path == "/" ? "/" + std::string(name) : path + "/" + std::string(name);
      bool child_dir;
      if (de->d_type == DT_UNKNOWN) {
        struct stat st;
        child_dir = ::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      } else {
        child_dir = de->d_type == DT_DIR;
      }
      children.emplace_back(std::move(child), child_dir);
    }
    ::closedir(d);
    std::sort(children.begin(), children.end());
    for (auto& [child, child_dir] : children) {
      if (ctx.Cancelled()) return;
      Visit(ctx, child, child_dir, filter, visit);
    }
  }

  mutable std::mutex mu_;
  std::shared_ptr<const Table> table_ = std::make_shared<Table>();
};

class ProcSysLayer : public SysLayer {
 public:
  explicit ProcSysLayer(std::string root) : root_(std::move(root)) {}
  base::Result<std::vector<int>> Processes(const base::Context& ctx) override {
    DIR* d = ::opendir(root_.c_str());
    if (d == nullptr) return base::FsError("open", root_, errno);
    std::vector<int> pids;
    while (dirent* de = ::readdir(d)) {
      if (ctx.Cancelled()) break;
      auto v = base::ParseInt(de->d_name);
      if (v && *v > 0 && *v <= INT32_MAX) pids.push_back(static_cast<int>(*v));
    }
    ::closedir(d);
    std::sort(pids.begin(), pids.end());
    return pids;
  }

 private:
  std::string root_;
};

}  // namespace

std::unique_ptr<FsLayer> NewDirFsLayer() { return std::make_unique<DirFsLayer>(); }
std::unique_ptr<SysLayer> NewProcSysLayer(std::string proc_root) {
  return std::make_unique<ProcSysLayer>(std::move(proc_root));
}

}  // namespace tavro::scan
