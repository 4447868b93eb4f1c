#include "core/platform/fs_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "core/base/path.h"

namespace tavro::platform {
namespace {

struct Child {
  std::string name;
  bool is_dir;
};

// The entries of `dir` in ascending byte order of their names; nullopt when
// the folder cannot be read.
std::optional<std::vector<Child>> ReadDir(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return std::nullopt;
  std::vector<Child> out;
  while (dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_dir;
    if (e->d_type != DT_UNKNOWN) {
      is_dir = e->d_type == DT_DIR;
    } else {
      struct stat st;
      if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      is_dir = S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), is_dir});
  }
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.name < b.name; });
  return out;
}

std::string JoinChild(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

bool IsDirFollow(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The producer of one walk over `roots`.
void WalkPaths(const base::Context& ctx, base::Channel<WalkEntry>& out, const std::vector<std::string>& roots,
               const FilterPath& filter, const log::Logger& logger) {
  for (const auto& root : roots) {
    if (ctx.Cancelled()) return;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      logger.Error("walk failed", {{"path", root}, {"error", base::FsError("lstat", root, errno)}});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file or a symbolic link is one entry, named as the caller named it.
      if (!filter(root, false)) {
        if (!out.Send(WalkEntry(root, false), &ctx)) return;
      }
      continue;
    }
    struct Frame {
      std::string dir;
      std::vector<Child> children;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    // Visits one node; false ends the whole walk.
    auto visit = [&](const std::string& path, bool is_dir) {
      if (ctx.Cancelled()) return false;
      if (filter(path, is_dir)) return true;
      if (!out.Send(WalkEntry(path, is_dir), &ctx)) return false;
      if (is_dir) {
        if (auto children = ReadDir(path)) stack.push_back({path, std::move(*children), 0});
      }
      return true;
    };
    if (!visit(base::path::Clean(root), true)) return;
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.children.size()) {
        stack.pop_back();
        continue;
      }
      const Child& c = top.children[top.next++];
      std::string path = JoinChild(top.dir, c.name);
      if (!visit(path, c.is_dir)) return;
    }
  }
}

}  // namespace

WalkEntry::WalkEntry(std::string path, bool is_dir)
    : path_(std::move(path)), is_dir_(is_dir), info_(std::make_shared<Lazy>()) {}

std::optional<struct stat> WalkEntry::Info() const {
  std::call_once(info_->once, [this] {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) info_->st = st;
  });
  return info_->st;
}

FsLayer::FsLayer(FsConfig config)
    : logger_(std::move(config.logger)), root_(std::move(config.root)), filters_(std::make_shared<Shared>()) {
  if (config.exclude_time_machine) AddFilter("tmfilter", TimeMachineFilterPath());
}

std::unique_ptr<FsLayer> NewFsLayer(FsConfig config) { return std::make_unique<FsLayer>(std::move(config)); }

void FsLayer::AddFilter(const std::string& name, FilterPath filter) {
  std::lock_guard<std::mutex> lock(filters_->mu);
  auto table = std::make_shared<FilterTable>(*filters_->table);
  if (filter) {
    (*table)[name] = std::move(filter);
  } else {
    table->erase(name);
  }
  filters_->table = std::move(table);
}

void FsLayer::RemoveFilter(const std::string& name) {
  std::lock_guard<std::mutex> lock(filters_->mu);
  if (!filters_->table->count(name)) return;
  auto table = std::make_shared<FilterTable>(*filters_->table);
  table->erase(name);
  filters_->table = std::move(table);
}

FilterPath FsLayer::CurrentFilter() const {
  return [shared = filters_](std::string_view path, bool is_dir) {
    std::shared_ptr<const FilterTable> table;
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      table = shared->table;
    }
    for (const auto& [name, f] : *table) {
      if (f(path, is_dir)) return true;
    }
    return false;
  };
}

base::Result<std::unique_ptr<WalkStream>> FsLayer::Walk(const base::Context& ctx, const std::string& root,
                                                        FilterPath extra) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::FsError("stat", root, errno);
  FilterPath filter = FilterPathCombine(CurrentFilter(), std::move(extra));
  return std::make_unique<WalkStream>(
      ctx, [roots = std::vector<std::string>{root}, filter = std::move(filter), logger = logger_](
               const base::Context& c, base::Channel<WalkEntry>& out) { WalkPaths(c, out, roots, filter, logger); });
}

base::Result<std::vector<std::string>> FsLayer::RootFolders() const {
  return std::vector<std::string>{std::string(kFullScanRoot)};
}

base::Result<std::vector<std::string>> FsLayer::UsersFolders() const {
  std::vector<std::string> out{root_ + std::string(kTempFoldersRoot)};
  std::string users = root_ + std::string(kUsersRoot);
  struct stat st;
  if (::lstat(users.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  auto add_quick = [&](const std::string& dir) {
    for (auto sub : kQuickScanUserFolders) {
      std::string p = JoinChild(dir, std::string(sub));
      if (IsDirFollow(p)) out.push_back(p);
    }
  };
  add_quick(users);
  if (auto children = ReadDir(users)) {
    for (const auto& c : *children) {
      if (c.is_dir) add_quick(JoinChild(users, c.name));
    }
  }
  return out;
}

}  // namespace tavro::platform
