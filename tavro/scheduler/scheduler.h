// scheduler::Scheduler: the agent's task scheduler. Keeps the registered
// tasks (persisted in area "schdlr" before a registration is accepted),
// evaluates every schedule once a cycle or on ExecNow, runs due scheduled
// scans one at a time on the scan loop and every other due task on a
// worker of its own, records each run's outcome (area "tskhst"), removes
// once-tasks that have completed and reports their completion on
// TaskEvents.
//
//   auto s = Scheduler::New(core, logger, {.run_catchup = opts.runcatchup()});
//   (*s)->Register("UpdateDefinitions", NewSchedulePeriodic(1h), task);
//   (*s)->Start();
//   ...
//   (*s)->Close();  // cancels and joins every run
//
// Lock order: the scheduler's lock, then a history's or the scan queue's.
// Runs take no scheduler lock; PreExec runs under the read lock.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/scheduler/scan_queue.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/scheduler/scheduled_task.h"
#include "tavro/scheduler/task_history.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/schema.h"
#include "tavro/tasks/task.h"

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::scheduler {

enum class EventType : int { kOnceCompleted = 0 };

// A once-task's run has ended; `Ret` is what the run returned.
struct TaskEvent {
  EventType Type = EventType::kOnceCompleted;
  std::string Id;
  base::Error Ret;
};

struct SchedulerOptions {
  // Every schedule test and both loops read this clock; null: the system's.
  base::Clock* clock = nullptr;
  // Evaluation period of the task loop. With one minute, the timed passes
  // fall on the start of each local minute, when calendar schedules become
  // due.
  std::chrono::nanoseconds cycle = std::chrono::seconds(60);
  // Wait of the scan loop between two drains of the scan queue; a pass
  // that queued a scan wakes it at once.
  std::chrono::nanoseconds scan_interval = std::chrono::seconds(10);
  // The user's option to catch up scheduled scans missed while the agent
  // was off; taken once, at construction.
  bool run_catchup = false;
};

class Scheduler {
 public:
  // Fails with "invalid argument" without core services or their store.
  // The new scheduler becomes the one published as "task_scheduler".
  static base::Result<std::unique_ptr<Scheduler>> New(services::CoreServices* core, const log::Logger& logger,
                                                      SchedulerOptions options = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Persists and adds (or replaces) a task; its in-memory history starts
  // empty. "invalid param" without a task; the schedule's own error for a
  // schedule that cannot be evaluated.
  base::Error Register(const std::string& id, const Schedule& schedule, std::shared_ptr<tasks::Task> task,
                       const std::vector<std::string>& tags = {});
  // Removes the task and its two stored records; a run in progress goes on.
  base::Error Revoke(const std::string& id);
  // Null when not registered.
  std::shared_ptr<tasks::Task> Get(const std::string& id) const;
  // Ids of the tasks carrying every tag; empty for no tags.
  std::vector<std::string> TasksWithTags(const std::vector<std::string>& tags) const;
  bool IsRegistered(const std::string& id) const;
  bool IsRunning(const std::string& id) const;
  // The last status (nullopt before the first run) and whether the id is
  // registered.
  std::pair<std::optional<TaskStatus>, bool> LastStatus(const std::string& id) const;

  void Suspend();
  void Resume();
  bool Suspended() const { return suspended_.load(); }

  // Starts the task loop (one pass at once, then one per cycle or request)
  // and the scan loop. A second call does nothing.
  base::Error Start();
  // Asks for an evaluation pass and returns at once. Requests coalesce; one
  // made before Start is served by the first pass; while suspended or once
  // closing, the request is dropped.
  void ExecNow();
  // Stops both loops (the scan loop after draining its queue), cancels
  // every run through its context and joins it, then closes TaskEvents.
  void Close();

  // The enabled scheduled scan due next and when (Unix seconds); nullopt
  // and 0 when there is none.
  std::pair<std::optional<services::ScheduledScanId>, int64_t> NextScanInstance(base::Time now) const;

  // Reloads the tasks of area "schdlr", skipping the ids `filter` accepts.
  // A record that cannot be read, holds an unusable schedule or names an
  // unknown kind is logged and skipped; the others load. Returns the first
  // such error, or the listing's.
  base::Error LoadDeferredTasks(const std::function<bool(const std::string&)>& filter = nullptr);

  // Completions of once-tasks, kept until taken; closed by Close after the
  // last run has ended.
  base::Channel<TaskEvent>& TaskEvents() { return task_events_; }

  // The status snapshot published as "task_scheduler":
  // {"Tasks": {id: {"Schedule", "IsRunning"}}, "History": {id: history},
  //  "ScanQueueSize": n}, one line.
  std::string MetricsJson() const;

  // Wake-ups each loop has handled (a tick, a request, the first pass; a
  // wait and the drain after it), for tests that step a fake clock.
  uint64_t TaskRoundsForTesting() const { return task_rounds_.load(); }
  uint64_t ScanRoundsForTesting() const { return scan_rounds_.load(); }

 private:
  Scheduler(services::CoreServices* core, storage::Storage* store, const log::Logger& logger,
            const SchedulerOptions& options);

  void TaskLoop();
  void ScanLoop();
  // One evaluation pass.
  void ProcessTasks();
  // True when it queued a scan.
  bool ExecPendingTasks(tasks::ActivityOutbox& outbox);
  // When the timed pass after one that ended at steady time `after` is due.
  std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point after,
                                                 std::chrono::steady_clock::time_point previous) const;
  // Lets the scan loop drain the queue now.
  void WakeScans();
  void PurgeCompletedTasks();
  void StartWorker(std::shared_ptr<ScheduledTask> record, std::shared_ptr<TaskHistory> history);
  void ExecTask(const std::shared_ptr<ScheduledTask>& record, const std::shared_ptr<TaskHistory>& history);
  // False when a run of `task` is already queued or in progress.
  bool MarkBusy(const tasks::Task* task);
  bool Busy(const tasks::Task* task) const;
  void ClearBusy(const tasks::Task* task);

  services::CoreServices* const core_;
  storage::Storage* const store_;
  const log::Logger logger_;
  base::Clock* const clock_;
  const std::chrono::nanoseconds cycle_;
  const std::chrono::nanoseconds scan_interval_;
  const bool run_catchup_;

  mutable std::shared_mutex lock_tasks_;
  std::map<std::string, std::shared_ptr<ScheduledTask>> tasks_;
  std::map<std::string, std::shared_ptr<TaskHistory>> history_;

  // Cancelled by Close: ends both loops and every run.
  base::Context exit_;
  std::atomic<bool> suspended_{false};
  // Written by the task loop only.
  bool exec_missed_ = true;
  ScanTaskQueue stq_;
  // Task objects with a run queued or in progress. PreExec writes what
  // Execute reads, and one object can be due twice while a run of it is
  // pending: re-registered under the same id while it runs, or found due
  // again by a later pass while it waits in the scan queue.
  mutable std::mutex busy_mu_;
  std::unordered_set<const tasks::Task*> busy_;
  base::Channel<TaskEvent> task_events_;

  // ExecNow's request and the wake-up of the task loop's wait.
  std::mutex wake_mu_;
  bool exec_requested_ = false;
  std::optional<base::Context> wake_;
  // The same for the scan loop: a scan was queued.
  std::mutex scan_wake_mu_;
  bool scans_queued_ = false;
  std::optional<base::Context> scan_wake_;

  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<bool> closing_{false};
  std::atomic<uint64_t> task_rounds_{0};
  std::atomic<uint64_t> scan_rounds_{0};

  // Declared last: stopped and joined first.
  std::mutex workers_mu_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;
  std::thread task_thread_;
  std::thread scan_thread_;
};

}  // namespace tavro::scheduler
