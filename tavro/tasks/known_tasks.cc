#include "tavro/tasks/app_update_task.h"
#include "tavro/tasks/def_update_task.h"
#include "tavro/tasks/prune_tasks.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/scheduled_scan_task.h"

namespace tavro::tasks {

// The kinds that can be read back from storage. A kind that was stored
// by an earlier version and is no longer listed here fails to load with
// "unknown task <type>" and is skipped.
void RegisterKnownTasks() {
  RegisterTaskType<PruneApHistoryTask>();
  RegisterTaskType<AppUpdateTask>();
  RegisterTaskType<DefUpdateTask>();
  RegisterTaskType<PruneQuarantineTask>();
  RegisterTaskType<PruneScanHistoryTask>();
  RegisterTaskType<ScheduledScanTask>();
}

}  // namespace tavro::tasks
