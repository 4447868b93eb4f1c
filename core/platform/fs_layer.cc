#include "core/platform/fs_layer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <thread>

#include "base/path.h"

namespace tavro::platform {
namespace {

struct Child {
  std::string name;
  unsigned char type;  // d_type
};

// An open folder: its listing and the descriptor the entries are looked up
// against.
struct Dir {
  std::unique_ptr<DIR, int (*)(DIR*)> d{nullptr, ::closedir};
  std::vector<Child> children;
  int fd() const { return d ? ::dirfd(d.get()) : AT_FDCWD; }
};

// Opens `path` (relative to `parent_fd` as `name` when that is open) and
// lists it; false when the folder cannot be read.
bool OpenDir(int parent_fd, const std::string& name, const std::string& path, bool sorted, Dir& out) {
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
  int fd = parent_fd != AT_FDCWD ? ::openat(parent_fd, name.c_str(), flags) : ::open(path.c_str(), flags);
  if (fd < 0) return false;
  out.d.reset(::fdopendir(fd));
  if (!out.d) {
    ::close(fd);
    return false;
  }
  out.children.clear();
  while (dirent* e = ::readdir(out.d.get())) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    out.children.push_back({n, e->d_type});
  }
  if (sorted) {
    std::sort(out.children.begin(), out.children.end(),
              [](const Child& a, const Child& b) { return a.name < b.name; });
  }
  return true;
}

std::string JoinChild(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  out += '/';
  out += name;
  return out;
}

bool IsDirFollow(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a child is a folder (links are not) and, when asked for, its file
// information following links; false when it vanished meanwhile.
bool LookAt(int dir_fd, const std::string& dir_path, const Child& c, bool want_info, bool* is_dir,
            std::optional<struct stat>* info) {
  auto at = [&](struct stat* st, int flags) {
    if (dir_fd != AT_FDCWD) return ::fstatat(dir_fd, c.name.c_str(), st, flags) == 0;
    const std::string p = JoinChild(dir_path, c.name);
    return (flags & AT_SYMLINK_NOFOLLOW ? ::lstat(p.c_str(), st) : ::stat(p.c_str(), st)) == 0;
  };
  struct stat st;
  if (c.type == DT_UNKNOWN) {
    if (!at(&st, AT_SYMLINK_NOFOLLOW)) return false;
    *is_dir = S_ISDIR(st.st_mode);
    if (!want_info) return true;
    if (!S_ISLNK(st.st_mode)) {
      *info = st;
      return true;
    }
  } else {
    *is_dir = c.type == DT_DIR;
    if (!want_info) return true;
  }
  if (at(&st, 0)) *info = st;
  return true;
}

// Entries per hand-over, and hand-overs queued ahead of the reader per
// walking thread. A scan reads far slower than the walk lists, so the
// walker waits on a full queue and is woken once per hand-over taken: the
// larger the hand-over, the fewer those wake-ups.
constexpr size_t kWalkBatch = 256;
constexpr size_t kWalkBatches = 4;

// Folders kept open at once by one walk; deeper ones are looked up by path.
constexpr size_t kMaxOpenDirs = 64;

class Walker {
 public:
  Walker(const FilterPath& filter, const WalkOptions& opts) : filter_(filter), opts_(opts) {}

  // Pre-order, names in byte order, on one thread.
  void Sequential(const std::string& root, WalkStream::Sink& out) {
    struct Frame {
      std::string path;
      int depth;
      Dir dir;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](const std::string& path, const std::string& name, int depth) {
      if (!Descend(depth)) return;
      Frame f{path, depth, {}, 0};
      int parent = stack.empty() || stack.size() >= kMaxOpenDirs ? AT_FDCWD : stack.back().dir.fd();
      if (!OpenDir(parent, name, path, true, f.dir)) return;
      if (stack.size() + 1 >= kMaxOpenDirs) {
        f.dir.d.reset();  // keep the listing, give the descriptor back
      }
      stack.push_back(std::move(f));
    };
    if (!SendRoot(root, out)) return;
    enter(root, root, 0);
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.dir.children.size()) {
        stack.pop_back();
        continue;
      }
      if (out.Cancelled()) return;
      const Child& c = top.dir.children[top.next++];
      bool is_dir = false;
      std::string path = JoinChild(top.path, c.name);
      if (!Visit(top.dir.fd(), top.path, c, path, out, &is_dir)) return;
      if (is_dir) enter(path, c.name, top.depth + 1);
    }
  }

  // Several folders at once; a folder's entries are passed on before any of
  // its sub-folders is read.
  void Parallel(const std::string& root, WalkStream::Sink& out) {
    if (!SendRoot(root, out) || !out.Flush()) return;
    if (!Descend(0)) return;
    work_.push_back({root, 0});
    std::vector<std::thread> helpers;
    std::vector<std::unique_ptr<WalkStream::Sink>> sinks;
    for (int i = 1; i < opts_.threads; ++i) sinks.push_back(out.Fork());
    for (auto& s : sinks) helpers.emplace_back([this, sink = s.get()] { Work(*sink); });
    Work(out);
    for (auto& t : helpers) t.join();
  }

 private:
  struct Pending {
    std::string path;
    int depth;
  };

  bool Descend(int depth) const { return opts_.max_depth < 0 || depth < opts_.max_depth; }

  bool SendRoot(const std::string& root, WalkStream::Sink& out) {
    if (out.Cancelled() || filter_(root, true)) return false;
    std::optional<struct stat> info;
    if (opts_.stat) {
      struct stat st;
      if (::stat(root.c_str(), &st) == 0) info = st;
    }
    return out.Send(opts_.stat ? WalkEntry(root, true, info) : WalkEntry(root, true));
  }

  // Filters and sends one child; false ends the walk. `is_dir` says whether
  // to enter it.
  bool Visit(int dir_fd, const std::string& dir_path, const Child& c, std::string& path,
             WalkStream::Sink& out, bool* is_dir) {
    *is_dir = false;
    std::optional<struct stat> info;
    bool dir = false;
    // The type first (the listing usually knows it), the filter, and only
    // then the information.
    if (c.type != DT_UNKNOWN) {
      dir = c.type == DT_DIR;
    } else if (!LookAt(dir_fd, dir_path, c, false, &dir, &info)) {
      return true;
    }
    if (filter_(path, dir)) return true;
    if (opts_.stat && !LookAt(dir_fd, dir_path, c, true, &dir, &info)) return true;
    *is_dir = dir;
    // A folder's path is still needed to enter it.
    std::string sent = dir ? path : std::move(path);
    return out.Send(opts_.stat ? WalkEntry(std::move(sent), dir, info) : WalkEntry(std::move(sent), dir));
  }

  // Each thread goes on with the sub-folders it found itself, through its
  // own sink, so their entries follow their folder's without a flush; it
  // shares them (after a flush) only when another thread has nothing to do.
  void Work(WalkStream::Sink& out) {
    Dir dir;
    std::vector<Pending> local;
    for (;;) {
      Pending p;
      if (local.empty()) {
        if (!out.Flush()) return Stop();
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        idle_waiting_.store(true, std::memory_order_relaxed);
        cv_.wait(lock, [&] { return stop_ || !work_.empty() || idle_ == opts_.threads; });
        if (stop_ || work_.empty()) {
          stop_ = true;
          cv_.notify_all();
          return;
        }
        --idle_;
        idle_waiting_.store(idle_ > 0, std::memory_order_relaxed);
        p = std::move(work_.back());
        work_.pop_back();
      } else {
        p = std::move(local.back());
        local.pop_back();
      }
      if (OpenDir(AT_FDCWD, p.path, p.path, false, dir)) {
        for (const Child& c : dir.children) {
          bool is_dir = false;
          std::string path = JoinChild(p.path, c.name);
          if (out.Cancelled() || !Visit(dir.fd(), p.path, c, path, out, &is_dir)) return Stop();
          if (is_dir && Descend(p.depth + 1)) local.push_back({std::move(path), p.depth + 1});
        }
        dir.d.reset();
      }
      if (local.size() > 1 && idle_waiting_.load(std::memory_order_relaxed)) {
        // The entries of the shared folders go out before anyone reads them.
        if (!out.Flush()) return Stop();
        std::lock_guard<std::mutex> lock(mu_);
        const size_t give = local.size() / 2;  // the shallowest half
        work_.insert(work_.end(), std::make_move_iterator(local.begin()),
                     std::make_move_iterator(local.begin() + static_cast<std::ptrdiff_t>(give)));
        local.erase(local.begin(), local.begin() + static_cast<std::ptrdiff_t>(give));
        cv_.notify_all();
      }
    }
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

  const FilterPath& filter_;
  const WalkOptions& opts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> work_;
  int idle_ = 0;
  // Mirrors idle_ > 0 for a cheap look without the lock.
  std::atomic<bool> idle_waiting_{false};
  bool stop_ = false;
};

// The producer of one walk over `roots`.
void WalkPaths(const base::Context& ctx, WalkStream::Sink& out, const std::vector<std::string>& roots,
               const FilterPath& filter, const WalkOptions& opts, const log::Logger& logger) {
  for (const auto& root : roots) {
    if (out.Cancelled()) return;
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      logger.Error("walk failed", {{"path", root}, {"error", base::FsError("lstat", root, errno)}});
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // A file or a symbolic link is one entry, named as the caller named it.
      if (!filter(root, false)) {
        std::optional<struct stat> info;
        struct stat follow;
        if (opts.stat && ::stat(root.c_str(), &follow) == 0) info = follow;
        if (!out.Send(opts.stat ? WalkEntry(root, false, info) : WalkEntry(root, false))) return;
      }
      continue;
    }
    Walker w(filter, opts);
    if (opts.threads > 1) {
      w.Parallel(base::path::Clean(root), out);
    } else {
      w.Sequential(base::path::Clean(root), out);
    }
  }
  (void)ctx;
}

}  // namespace

WalkEntry::WalkEntry(std::string path, bool is_dir)
    : path_(std::move(path)), is_dir_(is_dir), lazy_(std::make_shared<Lazy>()) {}

WalkEntry::WalkEntry(std::string path, bool is_dir, std::optional<struct stat> info)
    : path_(std::move(path)), is_dir_(is_dir), st_(info) {}

std::optional<struct stat> WalkEntry::Info() const {
  if (!lazy_) return st_;
  std::call_once(lazy_->once, [this] {
    struct stat st;
    if (::stat(path_.c_str(), &st) == 0) lazy_->st = st;
  });
  return lazy_->st;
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
                                                        FilterPath extra, WalkOptions options) {
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) return base::FsError("stat", root, errno);
  // A root that is not a folder, a link included, is one entry (its
  // information follows the link). For anything but a link, what lstat saw
  // is what stat would see.
  const bool single = !S_ISDIR(st.st_mode);
  if (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &st) != 0) return base::FsError("stat", root, errno);
  FilterPath filter = FilterPathCombine(CurrentFilter(), std::move(extra));
  if (single) {
    // A single file, the usual on-access request, is one entry known right
    // now: it needs no producer thread, and a thread per request would cost
    // more than the lookup itself.
    std::vector<WalkEntry> one;
    if (!filter(root, false)) one.push_back(options.stat ? WalkEntry(root, false, st) : WalkEntry(root, false));
    return std::make_unique<WalkStream>(std::move(one));
  }
  return std::make_unique<WalkStream>(
      ctx, [roots = std::vector<std::string>{root}, filter = std::move(filter), options, logger = logger_](
               const base::Context& c, WalkStream::Sink& out) { WalkPaths(c, out, roots, filter, options, logger); },
      kWalkBatch, kWalkBatches * static_cast<size_t>(std::max(options.threads, 1)));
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
  Dir listing;
  if (OpenDir(AT_FDCWD, users, users, true, listing)) {
    for (const auto& c : listing.children) {
      bool is_dir = false;
      std::optional<struct stat> unused;
      if (LookAt(listing.fd(), users, c, false, &is_dir, &unused) && is_dir) add_quick(JoinChild(users, c.name));
    }
  }
  return out;
}

}  // namespace tavro::platform
