// tasks::ScanTask: what the scheduler needs to know of a user-scheduled
// scan: its id (scan type and name), whether it is enabled, and its
// priority against another scan.
#pragma once

#include "tavro/services/schema/schema.h"
#include "tavro/tasks/task.h"

namespace tavro::tasks {

class ScanTask : public Task {
 public:
  // The scan's type and name.
  virtual services::ScheduledScanId ScanId() const = 0;
  // The scan is enabled: it may run, be shown as next, and a run missed
  // while the agent was off may be caught up.
  virtual bool ExecMissed() const = 0;
};

// True when `a` ranks strictly below `b` (Custom above Quick above Full);
// true as well whenever either is null, not a scan, or of a type outside
// the three, so such an entry never goes before another.
bool LesserPriorityScan(const Task* a, const Task* b);

}  // namespace tavro::tasks
