// File-system events of one directory (the macOS kqueue watcher's part that
// the agent uses), over inotify and an eventfd on Linux.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::compat {

// Operation bits of an event.
enum WatchOp : uint32_t {
  kWatchCreate = 1u << 0,
  kWatchWrite = 1u << 1,
  kWatchRemove = 1u << 2,
  kWatchRename = 1u << 3,
  kWatchChmod = 1u << 4,
};

struct WatchEvent {
  std::string path;  // the watched directory joined with the entry's name
  uint32_t ops = 0;  // WatchOp bits
};

class DirWatcher {
 public:
  enum class Wait { kEvent, kError, kInterrupted, kClosed };

  virtual ~DirWatcher() = default;
  // Watches the entries directly in `dir` (not its sub-directories). Fails
  // on a closed watcher.
  virtual base::Error Add(const std::string& dir) = 0;
  // Blocks for the next event or error; kInterrupted once Interrupt was
  // called, kClosed when the event stream ended. One waiter at a time.
  virtual Wait Next(WatchEvent* event, base::Error* error) = 0;
  // Wakes Next for good; safe from any thread.
  virtual void Interrupt() = 0;
  // Releases the watcher; call when no Next is running. Later Adds fail.
  virtual base::Error Close() = 0;
};

const base::Error& ErrWatcherClosed();  // "watcher closed"

// The inotify watcher.
base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher();

}  // namespace tavro::compat
