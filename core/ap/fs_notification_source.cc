/*
 * Turns events from a directory watcher into numbered access requests. New checks the directory
 * and obtains the watcher, Start registers the directory and launches a worker, and Run passes
 * events to the callback until the watcher is interrupted or closed. The mutex guards the state
 * changed by callers; the worker does not take it.
 */
#include "core/ap/fs_notification_source.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>

namespace tavro::ap {
namespace {

std::atomic<int64_t>& FsEventId() {
  static std::atomic<int64_t> id{0};
  return id;
}

}  // namespace

int64_t LastFsEventId() { return FsEventId().load(); }

base::Result<std::unique_ptr<FsNotificationSource>> FsNotificationSource::New(
    const std::string& root, const WatcherFactory& make_watcher) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return base::FsError("stat", root, errno);
  if (!S_ISDIR(st.st_mode)) return base::Error::New("not a directory");
  auto watcher = make_watcher();
  if (!watcher.ok()) return watcher.error();
  // The constructor is private, so make_unique cannot be used.
  return std::unique_ptr<FsNotificationSource>(
      new FsNotificationSource(root, std::move(watcher.value())));
}

FsNotificationSource::~FsNotificationSource() {
  // A destructor has no one to tell; callers who care call Stop or Close.
  (void)Stop();
}

bool FsNotificationSource::IsActive() {
  std::lock_guard<std::mutex> lock(lock_);
  return active_;
}

base::Error FsNotificationSource::Start(OnAccessCallback callback) {
  std::lock_guard<std::mutex> lock(lock_);
  if (active_) return base::Error::New("already started");
  if (!callback) return base::Error::New("invalid callback");
  // Registering comes before the thread exists, so a failure leaves nothing to join.
  TAVRO_RETURN_IF_ERROR(watcher_->Add(root_));
  worker_ = std::thread([this, cb = std::move(callback)] { Run(cb); });
  active_ = true;
  return {};
}

void FsNotificationSource::Run(const OnAccessCallback& callback) {
  for (;;) {
    compat::WatchEvent ev;
    base::Error err;
    switch (watcher_->Next(&ev, &err)) {
      case compat::DirWatcher::Wait::kInterrupted:
      case compat::DirWatcher::Wait::kClosed:
        return;
      case compat::DirWatcher::Wait::kError:
        continue;
      case compat::DirWatcher::Wait::kEvent:
        break;
    }
    // Ops is a bit mask: write together with chmod passes, chmod alone does not.
    if (!(ev.ops & (compat::kWatchCreate | compat::kWatchWrite))) continue;
    struct stat st;
    if (::lstat(ev.path.c_str(), &st) != 0) continue;  // gone before we looked
    // fetch_add returns the old value, so the first number is 1. Events dropped above use up no
    // number.
    const int64_t seq = FsEventId().fetch_add(1) + 1;
    callback(0, ev.path, 0, static_cast<uint64_t>(st.st_size), seq);
  }
}

base::Error FsNotificationSource::Stop() {
  std::lock_guard<std::mutex> lock(lock_);
  if (active_) {
    watcher_->Interrupt();
    // The lock is held while joining, so a callback that called IsActive or Stop would wait for
    // ever.
    if (worker_.joinable()) worker_.join();
    active_ = false;
  }
  return watcher_->Close();
}

base::Error FsNotificationSource::Close() { return Stop(); }

base::Result<bool> FsNotificationSource::ExcludePid(int64_t pid) {
  std::lock_guard<std::mutex> lock(lock_);
  xpid_.insert(pid);
  return true;
}

base::Result<bool> FsNotificationSource::RemoveExcludedPid(int64_t pid) {
  std::lock_guard<std::mutex> lock(lock_);
  xpid_.erase(pid);
  return true;
}

}  // namespace tavro::ap
