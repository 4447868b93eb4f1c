// The test source: each creation of or write to an entry directly in one
// directory becomes a request (pid 0, flags 0). It stands in for the kernel
// driver when the agent is configured with a test directory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "compat/dir_watcher.h"
#include "core/ap/notification_source.h"

namespace tavro::ap {

class FsNotificationSource : public NotificationSource {
 public:
  using WatcherFactory = std::function<base::Result<std::unique_ptr<compat::DirWatcher>>()>;

  // Fails with the lookup's error, "not a directory", or the watcher's error.
  static base::Result<std::unique_ptr<FsNotificationSource>> New(
      const std::string& root, const WatcherFactory& make_watcher = compat::NewDirWatcher);
  ~FsNotificationSource() override;

  base::Error Close() override;
  base::Result<bool> ExcludePid(int64_t pid) override;
  bool IsActive() override;
  base::Result<bool> RemoveExcludedPid(int64_t pid) override;
  // One event worker delivers the requests, one at a time; the callback
  // must not call back into the source.
  base::Error Start(OnAccessCallback callback) override;
  // Ends the worker and closes the watcher; the source cannot start again.
  base::Error Stop() override;
  bool Verify() override { return true; }

 private:
  FsNotificationSource(std::string root, std::unique_ptr<compat::DirWatcher> watcher)
      : root_(std::move(root)), watcher_(std::move(watcher)) {}
  void Run(const OnAccessCallback& callback);

  std::mutex lock_;
  bool active_ = false;
  const std::string root_;
  std::thread worker_;
  std::unique_ptr<compat::DirWatcher> watcher_;
  std::set<int64_t> xpid_;  // kept as a record only
};

// Number of the most recent test-source request (process-wide, first is 1).
int64_t LastFsEventId();

}  // namespace tavro::ap
