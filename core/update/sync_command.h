// update::SyncCommand: one definitions sync over the A/B folders of a
// definitions location, and the switch and compaction that follow it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/log/logger.h"
#include "core/update/def_state.h"
#include "core/update/service.h"
#include "core/update/sync_state.h"

namespace tavro::update {

// Observer of one sync. OnProgress may come from the library's threads; the
// others come from the thread running Exec.
class SyncVisitor {
 public:
  virtual ~SyncVisitor() = default;
  // Part of the interface; Exec never calls it.
  virtual bool OnCompact() = 0;
  // Last call of every Exec: the download's or install's failure, or none.
  virtual void OnEnd(const base::Error& err) = 0;
  // Whenever the computed percentage changes.
  virtual void OnProgress(int percent) = 0;
  // First call of every Exec.
  virtual void OnStart() = 0;
  // After an installed download whose state could be read: the state, the
  // new folder's full path and its name ("dba" or "dbb").
  virtual base::Error OnUpdates(const DefState& state, const std::string& path,
                                const std::string& folder) = 0;
};

class SyncCommand {
 public:
  // Reads the location's state. "invalid parameters" without service or
  // location. An unreadable current folder does not stop the command.
  static base::Result<std::unique_ptr<SyncCommand>> New(Service* svc, const std::string& location,
                                                        log::Logger logger);

  // Downloads into the next folder with the current one as extra; reports
  // everything to the visitor. Never writes .sync, switches or compacts.
  void Exec(SyncVisitor* visitor);
  // Makes `folder` ("dba" or "dbb") current once its state can be read and
  // writes .sync.
  base::Error SwitchDb(const std::string& folder);
  // Removes the next folder (the previous definitions after a switch).
  base::Error Compact();

  const SyncState& state() const { return state_; }

  // The answer to one progress call of Exec; shared by the library's
  // threads. Public for tests of the arithmetic.
  class Progress {
   public:
    Progress(SyncVisitor* visitor, log::Logger logger) : visitor_(visitor), logger_(std::move(logger)) {}
    int32_t operator()(int32_t code, const std::string& text);

   private:
    SyncVisitor* visitor_;
    log::Logger logger_;
    std::atomic<int32_t> total_{0};
    std::atomic<int32_t> current_{0};
    std::atomic<int32_t> last_{0};
    std::atomic<int32_t> retries_{0};
  };

 private:
  SyncCommand() = default;

  Service* svc_ = nullptr;
  SyncState state_;
  std::string location_;
  log::Logger logger_;
};

struct CurrentDb {
  DefState state;
  std::string path;  // full path of the current folder; empty when it does not exist
};

// The current folder of `location` and its state. Without a state file:
// location/dba when it exists.
base::Result<CurrentDb> GetCurrentDb(const std::string& location);

}  // namespace tavro::update
