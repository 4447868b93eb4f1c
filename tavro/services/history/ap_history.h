// services.ApHistory: the stored real-time detections, one per detection,
// keyed by event id. The real-time-protection manager saves each detection,
// remediation saves it again with the action taken, clients list them, and
// a pruning task removes old ones.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "tavro/services/history/scan_history.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

// "ap event not found": Get of an id without a detection.
const base::Error& ErrApEventNotFound();

// Visits one detection; an error stops the walk and is returned.
using ApEventVisitor = std::function<base::Error(const ApEvent& event)>;

class ApHistory {
 public:
  virtual ~ApHistory() = default;

  // Nothing to release: the store belongs to the container.
  virtual void Close() = 0;
  // Writes the whole detection under its id, replacing an earlier one.
  virtual base::Error Save(const ApEvent& event) = 0;
  // Every detection that can be read, in ascending order of id. One that
  // cannot be read is skipped (and logged once); an error of `visit` ends
  // the walk and is returned.
  virtual base::Error List(const ApEventVisitor& visit) = 0;
  // Every stored id in ascending order; true from `visit` stops the walk,
  // which then returns EOE().
  virtual base::Error Ids(const HistoryIdVisitor& visit) = 0;
  // The detection, ErrApEventNotFound() when there is none, or the store's
  // error.
  virtual base::Result<ApEvent> Get(const std::string& id) = 0;
  // Removing an absent detection is not an error.
  virtual base::Error Delete(const std::string& id) = 0;
  // Deletes every detection made ("at") strictly before now - `max_age` and
  // returns how many were found expired.
  virtual base::Result<int> Prune(std::chrono::nanoseconds max_age) = 0;
};

}  // namespace tavro::services
