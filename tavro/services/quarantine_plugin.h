// services::QuarantinePlugin: the agent's front of the quarantine store, as
// the remediation, the quarantine operations, the pruning task and the
// cloud client reach it through the container.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/quarantine/quarantine.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

// Work that must succeed before an entry is restored or removed (an
// exclusion added for the restored path, say). Steps run in the order
// given; the first error stops the operation and is its result.
using QuarantineStep = std::function<base::Error()>;

class QuarantinePlugin {
 public:
  virtual ~QuarantinePlugin() = default;

  // Closes the store and unloads its library.
  virtual void Close() = 0;
  // Copies the stored file out to `destination`; the entry stays.
  virtual base::Error Copy(const std::string& id, const std::string& destination) = 0;
  virtual base::Result<quarantine::Entry> Get(const std::string& id) = 0;
  // Deletes every entry older than `max_age`. `count` (optional) gets the
  // number of attempts, failed ones included, also when an error is
  // returned.
  virtual base::Error Prune(std::chrono::nanoseconds max_age, int* count) = 0;
  // Moves the file into the store; the new entry's id.
  virtual base::Result<std::string> Quarantine(const std::string& path, const std::string& threat) = 0;
  // Runs `steps`, then deletes the entry; `action` is why, for the activity
  // event.
  virtual base::Error Remove(const std::string& id, ::services::QuarantineUpdateRequest_Action action,
                             const std::vector<QuarantineStep>& steps) = 0;
  // Runs `steps`, then puts the file back at `destination` (empty: where it
  // was quarantined from) and drops the entry.
  virtual base::Error Restore(const std::string& id, const std::string& destination,
                              const std::vector<QuarantineStep>& steps) = 0;
  // Every entry in the store's order, until the visitor returns an error.
  virtual base::Error Walk(const quarantine::EntryCallback& visitor) = 0;
};

}  // namespace tavro::services
