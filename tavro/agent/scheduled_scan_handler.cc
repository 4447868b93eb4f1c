/*
 * Turns requests for scheduled scans into tasks of the scheduler, and back. Type and name become a
 * key, the same for scheduling and for removal, so no table of scans is kept here: the scheduler
 * holds them, and listing asks it for the tagged tasks. A request passes its checks before the
 * scheduler is touched, and the change callback runs after the scheduler has accepted a change.
 * The info call needs no scheduler: it copies the tracker's view and takes the current scan's
 * state from the scan manager.
 */
#include "tavro/agent/scheduled_scan_handler.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <vector>

#include "tavro/scheduler/schedule.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/tasks/scheduled_scan_task.h"

namespace tavro::agent {

using tasks::ScanTypeName;

// Each byte is XORed in before the multiplication, and the product wraps modulo 2^32 by the rules
// of uint32_t. The loop variable is unsigned so that bytes from 0x80 up are not sign-extended into
// the high bits. An empty input returns the start value, 0x811c9dc5.
uint32_t Fnv1a32(std::string_view bytes) {
  uint32_t h = 2166136261u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// Tasks are stored under this key, so a change of its form would leave earlier ones out of reach
// of RemoveScheduledScan. The hash is not padded: "scan36" hashes to 0xe04d5 and a Custom scan of
// that name gets "SscanCustome04d5".
std::string ScheduledScanKey(const ::services::ScheduledScanId& id) {
  char hash[16];
  std::snprintf(hash, sizeof hash, "%" PRIx32, Fnv1a32(id.name()));
  return "Sscan" + ScanTypeName(id.type()) + hash;
}

namespace {

base::Error SchedulerMissing() { return base::Error::New("task scheduler not available"); }

// What the scheduler and the task accept but that could never run as the
// user meant it: a minute no clock reaches, a type the engine does not
// know, locations that no scan would take.
base::Error CheckScheduledScan(const ::services::ScheduledScan& scan) {
  if (scan.has_schedule() && (scan.schedule().minute() < 0 || scan.schedule().minute() > 59)) {
    return base::Error::New("invalid minute");
  }
  // A request without an id gets past this test and is refused by NewScheduledScanTask.
  if (scan.has_id() && !CheckScanType(scan.id().type()).ok()) return base::Error::New("invalid scan arguments");
  // The folders may appear by the time the scan runs, so only their form
  // is checked here; the scan checks that they exist.
  return CheckScanLocations(scan.location(), /*must_exist=*/false);
}

}  // namespace

// Asked anew on each call; an unset function and a null result both mean no scheduler. Scheduling
// and removing then fail, while listing ends empty with success.
scheduler::Scheduler* ScheduledScanHandler::Scheduler() const {
  return deps_.scheduler ? deps_.scheduler() : nullptr;
}

void ScheduledScanHandler::ScheduleScanEntry(const services::RequestContext&,
                                             const ::services::ScheduledScan& request) const {
  if (request.has_id()) {
    deps_.logger.Debug("scheduling scan", {{"type", ScanTypeName(request.id().type())}, {"name", request.id().name()}});
  } else {
    deps_.logger.Debug("scheduling scan", {});
  }
}

base::Error ScheduledScanHandler::ScheduleScan(const services::RequestContext&,
                                               const ::services::ScheduledScan& request, ::services::Empty* response) {
  auto schedule = scheduler::ScheduledScanSchedule(request.has_schedule() ? &request.schedule() : nullptr);
  // Errors of the hour and the days come first: a Quick scan at hour 24 with a location gets
  // "invalid hour", not the error for its location.
  if (!schedule.ok()) return schedule.error();
  TAVRO_RETURN_IF_ERROR(CheckScheduledScan(request));
  auto made = tasks::NewScheduledScanTask(request);
  if (!made.ok()) return made.error();
  std::shared_ptr<tasks::ScheduledScanTask> task = std::move(*made);
  scheduler::Scheduler* sched = Scheduler();
  if (sched == nullptr) return SchedulerMissing();

  const std::string key = ScheduledScanKey(request.id());
  std::vector<std::string> tags;
  // The tag also serves as a flag: without it, ExecNow is called below.
  if (request.has_schedule()) {
    tags.push_back(kScheduledScanTag);
  } else {
    // Asked for now: the user wants it run even on battery.
    task->RunOnBattery = true;
  }
  // A failed registration returns here, so neither the callback nor ExecNow runs for a scan that
  // was not accepted.
  TAVRO_RETURN_IF_ERROR(sched->Register(key, *schedule, task, tags));
  if (deps_.on_scheduled_scans_changed) deps_.on_scheduled_scans_changed();
  // A run-once scan starts at once, through the scan queue and the task's
  // own checks (it runs only when enabled).
  if (tags.empty()) sched->ExecNow();
  deps_.logger.Debug("scan scheduled", {{"taskId", key}});
  if (response != nullptr) response->Clear();
  return {};
}

base::Error ScheduledScanHandler::ListScheduledScans(const ::services::Empty&,
                                                     services::TavroAgent_ListScheduledScansServer& stream) {
  deps_.logger.Debug("listing scheduled scans", {});
  scheduler::Scheduler* sched = Scheduler();
  if (sched == nullptr) return {};
  for (const std::string& id : sched->TasksWithTags({kScheduledScanTag})) {
    // The tag alone does not prove the kind of a task: one of another type gives null here and is
    // passed over.
    auto task = std::dynamic_pointer_cast<tasks::ScheduledScanTask>(sched->Get(id));
    if (task == nullptr) continue;
    TAVRO_RETURN_IF_ERROR(stream.Send(task->Params));
  }
  return {};
}

void ScheduledScanHandler::RemoveScheduledScanEntry(const services::RequestContext&,
                                                    const ::services::ScheduledScanId& request) const {
  deps_.logger.Debug("removing scheduled scan", {{"type", ScanTypeName(request.type())}, {"name", request.name()}});
}

base::Error ScheduledScanHandler::RemoveScheduledScan(const services::RequestContext&,
                                                      const ::services::ScheduledScanId& request, ::services::Empty* response) {
  scheduler::Scheduler* sched = Scheduler();
  if (sched == nullptr) return SchedulerMissing();
  base::Error err = sched->Revoke(ScheduledScanKey(request));
  // Revoking a key that is not registered succeeds too, so the callback can run though nothing was
  // removed.
  if (err.ok() && deps_.on_scheduled_scans_changed) deps_.on_scheduled_scans_changed();
  if (response != nullptr) response->Clear();
  return err;
}

base::Error ScheduledScanHandler::GetScheduledScanInfo(const services::RequestContext&, const ::services::Empty&,
                                                       ::services::ScheduledScanInfo* response) {
  deps_.logger.Debug("get scheduled scan info", {});
  if (!deps_.scheduled_scan_info) return base::Error::New("scheduled scan tracker not available");
  ::services::ScheduledScanInfo info = deps_.scheduled_scan_info();
  // The state is replaced in the local copy. Without a manager, a current scan or a match in the
  // manager, the tracked state is returned as it is.
  if (scans_ != nullptr && info.has_current() && info.current().has_scan()) {
    auto [state, found] = scans_->State(info.current().scan().id());
    if (found) {
      ::services::ScheduledScanInfo_State shown = ::services::ScheduledScanInfo::Pending;
      switch (state) {
        case ScanState::kCreated:
          shown = ::services::ScheduledScanInfo::Pending;
          break;
        case ScanState::kRunning:
          shown = ::services::ScheduledScanInfo::Running;
          break;
        case ScanState::kSuspended:
          shown = ::services::ScheduledScanInfo::Paused;
          break;
        case ScanState::kStopped:
          shown = ::services::ScheduledScanInfo::Complete;
          break;
      }
      info.mutable_current()->set_state(shown);
    }
  }
  if (response != nullptr) *response = std::move(info);
  return {};
}

}  // namespace tavro::agent
