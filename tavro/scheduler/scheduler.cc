/*
 * Evaluates registered tasks against their schedules and runs the due ones. Register and
 * LoadDeferredTasks fill the task and history maps under one lock. The task loop reads them once a
 * cycle or on request, queues due scans for the scan loop, which runs them one by one, and gives
 * other due tasks a thread each. Both paths end in ExecTask, which records the outcome that later
 * evaluations read back as the last run. A set of busy task objects keeps one object from being
 * handed over twice. Close cancels a shared context, then joins the loops and after them the
 * workers.
 */
#include "tavro/scheduler/scheduler.h"

#include <limits>

#include "base/json_writer.h"
#include "base/vars.h"
#include "tavro/scheduler/local_time.h"
#include "tavro/storage/storage.h"
#include "tavro/tasks/registry.h"
#include "tavro/tasks/scan_task.h"

namespace tavro::scheduler {
namespace {

using storage::StoreType;

// How far `wall` lies into its minute of local time (a zone's minutes need
// not start with UTC's).
std::chrono::nanoseconds IntoLocalMinute(base::Time wall) {
  // A local time of 14:05:37.25 gives 37.25 s. Callers still test the result against one minute
  // before subtracting it from one.
  return std::chrono::seconds(ToLocal(wall).second) + std::chrono::nanoseconds(wall.Nanos());
}

// The scheduler behind "task_scheduler": the most recently built one that
// is still alive.
struct Published {
  // Held for the whole of a MetricsJson call too, so a scheduler being destroyed waits in
  // Unpublish until a snapshot of it is finished.
  std::mutex mu;
  const Scheduler* current = nullptr;
};

// Allocated once and never freed, so the published callback can still use it while static objects
// are being destroyed at exit.
Published& Snapshot() {
  static Published* p = new Published();
  return *p;
}

// The variable is registered once per process. Its callback looks up the current scheduler at each
// call, so a later scheduler only has to replace the pointer.
void Publish(const Scheduler* s) {
  static std::once_flag once;
  std::call_once(once, [] {
    base::PublishVar("task_scheduler", [] {
      auto& p = Snapshot();
      std::lock_guard<std::mutex> lock(p.mu);
      return p.current ? p.current->MetricsJson() : std::string("null");
    });
  });
  auto& p = Snapshot();
  std::lock_guard<std::mutex> lock(p.mu);
  p.current = s;
}

// Clears the pointer only if it is still this scheduler's: with A built and then B, destroying A
// leaves B published.
void Unpublish(const Scheduler* s) {
  auto& p = Snapshot();
  std::lock_guard<std::mutex> lock(p.mu);
  if (p.current == s) p.current = nullptr;
}

double Millis(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

base::Result<std::unique_ptr<Scheduler>> Scheduler::New(services::CoreServices* core, const log::Logger& logger,
                                                        SchedulerOptions options) {
  if (!core || !core->Storage()) return base::Error::New("invalid argument");
  std::unique_ptr<Scheduler> s(new Scheduler(core, core->Storage(), logger, options));
  Publish(s.get());
  return s;
}

// A zero or negative cycle or scan interval falls back to its default. NextTick depends on this:
// it adds cycle_ until it has passed the present, which would never end with a cycle of zero.
Scheduler::Scheduler(services::CoreServices* core, storage::Storage* store, const log::Logger& logger,
                     const SchedulerOptions& options)
    : core_(core),
      store_(store),
      logger_(logger.With("comp", "scheduler")),
      clock_(options.clock ? options.clock : &base::Clock::System()),
      cycle_(options.cycle.count() > 0 ? options.cycle : std::chrono::seconds(60)),
      scan_interval_(options.scan_interval.count() > 0 ? options.scan_interval : std::chrono::seconds(10)),
      run_catchup_(options.run_catchup),
      // Unbounded: a completion is kept until the supervisor takes it.
      task_events_(std::numeric_limits<size_t>::max()) {}

Scheduler::~Scheduler() {
  (void)Close();
  Unpublish(this);
}

// The maps change only after the record has been saved, so a failed validation, marshal or save
// leaves an earlier task of the same id in place. The exclusive lock is held across the save,
// which keeps evaluation passes and lookups waiting meanwhile.
base::Error Scheduler::Register(const std::string& id, const Schedule& schedule, std::shared_ptr<tasks::Task> task,
                                const std::vector<std::string>& tags) {
  if (!task) return base::Error::New("invalid param");
  std::unique_lock<std::shared_mutex> lock(lock_tasks_);
  logger_.Debug("registering task", {{"taskId", id}});
  if (auto err = schedule.Validate()) {
    logger_.Error("register failed", {{"taskId", id}, err});
    return err;
  }
  auto state = tasks::Marshal(*task);
  if (!state.ok()) {
    logger_.Error("register failed", {{"taskId", id}, state.error()});
    return state.error();
  }
  auto record = std::make_shared<ScheduledTask>();
  record->Id = id;
  record->Schedule = schedule;
  record->State = std::move(*state);
  for (const auto& tag : tags) record->Tags[tag] = true;
  record->task = std::move(task);
  record->logger = logger_.With("task", id);
  record->Timestamp = clock_->Now();
  if (auto err = store_->Save(StoreType::kSchdlr, id, *record)) {
    logger_.Error("storage save failed", {{"taskId", id}, err});
    return err;
  }
  // A run of the replaced record goes on, as it holds its own shared pointers. The new record
  // starts with running false, so when the same task object is registered again only the busy set
  // still shows that run.
  tasks_[id] = std::move(record);
  history_[id] = std::make_shared<TaskHistory>(id);
  return {};
}

// Memory is cleared first, so no later pass picks the task up even if a store delete fails. The
// history record is deleted only once the schedule record is gone.
base::Error Scheduler::Revoke(const std::string& id) {
  std::unique_lock<std::shared_mutex> lock(lock_tasks_);
  tasks_.erase(id);
  history_.erase(id);
  base::Error err = store_->Delete(StoreType::kSchdlr, id);
  if (!err) err = store_->Delete(StoreType::kTskhst, id);
  if (err) {
    logger_.Error("failed to delete task state", {err, {"id", id}});
    return err;
  }
  return {};
}

std::shared_ptr<tasks::Task> Scheduler::Get(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second->task;
}

// A tag stored as false counts as missing: with {a: true, b: false}, asking for a finds the task
// and asking for a and b does not. Ids come out in map order.
std::vector<std::string> Scheduler::TasksWithTags(const std::vector<std::string>& tags) const {
  std::vector<std::string> out;
  if (tags.empty()) return out;
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  for (const auto& [id, record] : tasks_) {
    bool all = true;
    for (const auto& tag : tags) {
      auto it = record->Tags.find(tag);
      if (it == record->Tags.end() || !it->second) {
        all = false;
        break;
      }
    }
    if (all) out.push_back(id);
  }
  return out;
}

bool Scheduler::IsRegistered(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  return tasks_.count(id) > 0;
}

// A scan waiting in the queue is not running yet: the flag is raised when ExecTask begins.
bool Scheduler::IsRunning(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  auto it = tasks_.find(id);
  return it != tasks_.end() && it->second->running.load();
}

// A registered task that has not run gives {nullopt, true}; an unknown id gives {nullopt, false}.
std::pair<std::optional<TaskStatus>, bool> Scheduler::LastStatus(const std::string& id) const {
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  auto it = history_.find(id);
  if (it == history_.end()) return {std::nullopt, false};
  return {it->second->Last(), true};
}

// Only evaluation passes stop. Both loops keep turning, runs in progress go on, and scans already
// queued are still run.
void Scheduler::Suspend() {
  logger_.Info("suspending");
  suspended_.store(true);
}

void Scheduler::Resume() {
  logger_.Info("resuming");
  suspended_.store(false);
}

base::Error Scheduler::Start() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (started_ || closed_) return {};
  started_ = true;
  task_thread_ = std::thread([this] { TaskLoop(); });
  scan_thread_ = std::thread([this] { ScanLoop(); });
  return {};
}

// The flag and wake_ share one mutex with the loop's check, so a request is either seen before the
// loop goes to wait or cancels that wait. The flag must be set as well, because a cancelled wait
// alone does not start a pass.
void Scheduler::ExecNow() {
  if (suspended_.load() || closing_.load()) return;
  std::lock_guard<std::mutex> lock(wake_mu_);
  exec_requested_ = true;
  if (wake_) wake_->Cancel();
}

// Once closed_ is set Start creates no more threads, so the handles can be read after its lock is
// released. The loops are joined before the workers because the task loop is what starts workers.
// A task must not call this from its own run, as the thread would then join itself.
void Scheduler::Close() {
  {
    std::lock_guard<std::mutex> lock(lifecycle_mu_);
    if (closed_) return;
    closed_ = true;
  }
  closing_.store(true);
  exit_.Cancel();
  if (task_thread_.joinable()) task_thread_.join();
  if (scan_thread_.joinable()) scan_thread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard<std::mutex> lock(workers_mu_);
    // Taken out of the shared list so that the joins, which last as long as the runs do, happen
    // without workers_mu_ held.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  // Closed after every join, so a completion sent by the last run still gets in.
  task_events_.Close();
  logger_.Info("closed");
}

void Scheduler::TaskLoop() {
  logger_.Info("starting");
  {
    // A request made before Start is what this first pass answers.
    std::lock_guard<std::mutex> lock(wake_mu_);
    exec_requested_ = false;
  }
  ProcessTasks();
  ++task_rounds_;
  auto next_tick = NextTick(clock_->Steady(), clock_->Steady());
  while (!exit_.Cancelled()) {
    std::optional<base::Context> wake;
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      if (exec_requested_) {
        exec_requested_ = false;
      } else {
        wake_ = base::Context::WithCancel(exit_);
        wake = wake_;
      }
    }
    // No wait was set up, so a request was pending. Its pass leaves next_tick alone: a requested
    // pass does not shift the timed ones.
    if (!wake) {
      ProcessTasks();
      ++task_rounds_;
      continue;
    }
    const auto now = clock_->Steady();
    // A tick that came due during a requested pass is served without sleeping. A sleep cut short
    // by ExecNow fails the tick test below, and the loop returns to the top, where the request
    // flag is found.
    if (now < next_tick) (void)clock_->Sleep(next_tick - now, &*wake);
    {
      std::lock_guard<std::mutex> lock(wake_mu_);
      wake_.reset();
    }
    if (exit_.Cancelled()) break;
    const auto after = clock_->Steady();
    if (after >= next_tick) {
      if (cycle_ == std::chrono::minutes(1)) {
        // The steady clock the loop sleeps on and the wall clock the
        // schedules read may drift apart: a wake just short of the minute
        // waits for it, or the minute's pass would see the one before.
        const auto into_minute = IntoLocalMinute(clock_->Now());
        // Example: a wake at 58.7 s into the minute moves the tick 1.3 s ahead and goes back to
        // waiting.
        if (into_minute >= std::chrono::seconds(58) && into_minute < std::chrono::minutes(1)) {
          next_tick = after + (std::chrono::minutes(1) - into_minute);
          continue;
        }
      }
      ProcessTasks();
      ++task_rounds_;
      next_tick = NextTick(clock_->Steady(), next_tick);
    }
  }
  logger_.Debug("tasks: exit detected");
}

// With a one-minute cycle the wall clock decides and `previous` is not used: 20.5 s into the local
// minute, the tick is 39.5 s after `after`. Other cycles keep a fixed grid on the steady clock.
std::chrono::steady_clock::time_point Scheduler::NextTick(std::chrono::steady_clock::time_point after,
                                                          std::chrono::steady_clock::time_point previous) const {
  if (cycle_ == std::chrono::minutes(1)) {
    // At the start of the next local minute: a calendar schedule is due
    // from then, and GetScheduledScanInfo reports that start as the time
    // of the run.
    const auto into_minute = IntoLocalMinute(clock_->Now());
    if (into_minute < std::chrono::minutes(1)) return after + (std::chrono::minutes(1) - into_minute);
  }
  // Ticks missed while a pass ran or the loop slept are not made up: at
  // most one is served.
  auto next = previous + cycle_;
  while (next <= after) next += cycle_;
  // With a 10 s cycle, previous at 100 s and after at 125 s, the steps are 110, 120 and 130, and
  // 130 is returned.
  return next;
}

// Called after the push, so a scan loop woken by this finds the scan in the queue.
void Scheduler::WakeScans() {
  std::lock_guard<std::mutex> lock(scan_wake_mu_);
  scans_queued_ = true;
  if (scan_wake_) scan_wake_->Cancel();
}

void Scheduler::ScanLoop() {
  while (!exit_.Cancelled()) {
    std::optional<base::Context> wake;
    {
      std::lock_guard<std::mutex> lock(scan_wake_mu_);
      if (scans_queued_) {
        scans_queued_ = false;
      } else {
        scan_wake_ = base::Context::WithCancel(exit_);
        wake = scan_wake_;
      }
    }
    if (wake) {
      (void)clock_->Sleep(scan_interval_, &*wake);
      std::lock_guard<std::mutex> lock(scan_wake_mu_);
      scan_wake_.reset();
      // The drain below takes whatever was pushed before this point, so the flag can go. A
      // WakeScans after it sets the flag again and the next round drains without waiting.
      scans_queued_ = false;
    }
    if (exit_.Cancelled()) break;
    // The queue is drained whole; exit is not looked at meanwhile (each run
    // sees it through its context).
    for (;;) {
      auto [record, history] = stq_.Pop();
      if (!record) break;
      ExecTask(record, history);
    }
    ++scan_rounds_;
  }
  logger_.Debug("scans: exit detected");
}

// Evaluation comes before the purge, and scans are woken before it, so deleting stored records
// does not delay them. Without a broadcaster the collected events are dropped.
void Scheduler::ProcessTasks() {
  if (suspended_.load()) return;
  tasks::ActivityOutbox outbox;
  // A scan found due runs now, not at the scan loop's next look.
  if (ExecPendingTasks(outbox)) WakeScans();
  PurgeCompletedTasks();
  // Submitted with no lock held: a listener may call back into the
  // scheduler.
  auto* bcast = core_->Activity();
  for (auto& event : outbox.Take()) {
    if (bcast) (void)bcast->Submit(std::move(event), &exit_);
  }
}

bool Scheduler::ExecPendingTasks(tasks::ActivityOutbox& outbox) {
  // Read once, so every schedule in the pass is judged against the same instant.
  const base::Time now = clock_->Now();
  bool caught_up = false;
  bool queued = false;
  {
    std::shared_lock<std::shared_mutex> lock(lock_tasks_);
    for (const auto& [id, record] : tasks_) {
      auto found = history_.find(id);
      if (found == history_.end()) continue;
      const auto& history = found->second;
      std::optional<base::Time> last;
      if (auto status = history->Last()) last = status->Timestamp;
      // The busy set catches what running does not: a scan still in the queue, or a run begun
      // under a record since replaced.
      if (record->running.load() || Busy(record->task.get())) {
        record->logger.Debug("exec: skipping (running)");
        continue;
      }
      bool catchup = false;
      const auto* scan = dynamic_cast<const tasks::ScanTask*>(record->task.get());
      // A scan that has never run counts from its registration. Until the first pass with such a
      // scan is over, catch-up is on for all of them; after that a gap of more than an hour is
      // needed. With a last run at 02:00, 03:30 turns it on, while 02:45 does not.
      if (scan && run_catchup_ && scan->ExecMissed()) {
        if (!last) last = record->Timestamp;
        catchup = exec_missed_ || now.Sub(*last) > std::chrono::hours(1);
        if (catchup) caught_up = true;
      }
      if (last && now < *last) {
        // The clock went back past the last run (or the registration): the
        // time tells nothing any more. Evaluated as never run, so a periodic
        // task is not held back until the clock reaches its old time again.
        record->logger.Warn("exec: last run is later than now, clock moved back",
                            {{"last", *last}, {"now", now}});
        last.reset();
      }
      if (!record->Schedule.Matches(now, last, catchup)) continue;
      record->logger.Debug("exec: matches, checking state");
      // Runs under the shared lock, so it must not call Register or Revoke, which take the same
      // lock exclusively. Events go to the outbox for the same reason and are submitted after the
      // lock is released.
      auto pre = record->task->PreExec(core_, record->logger, outbox);
      if (!pre.ok()) {
        record->logger.Error("exec: skipping (pre error)", {pre.error()});
        continue;
      }
      if (!*pre) {
        record->logger.Debug("exec: skipping (pre false)");
        continue;
      }
      // Marked before the hand-over, so a later pass sees the run even if its thread or the scan
      // loop has not begun it.
      if (!MarkBusy(record->task.get())) continue;
      if (scan) {
        record->logger.Debug("scans: ready to execute, pushing to queue");
        if (stq_.Push(record, history)) {
          queued = true;
        } else {
          // A refused push means no ExecTask will follow to clear the mark, and with the mark left
          // on, later passes would skip this task.
          ClearBusy(record->task.get());
        }
      } else {
        record->logger.Debug("tasks: ready to execute, starting");
        StartWorker(record, history);
      }
    }
  }
  // Cleared after the loop rather than inside it, so that all scans of the first catch-up pass are
  // treated alike.
  if (caught_up) exec_missed_ = false;
  return queued;
}

// Ids are collected first and erased afterwards, since erasing inside the range loop would
// invalidate its iterator. A task whose stored records could not be deleted stays in the maps and
// is tried again by the next pass.
void Scheduler::PurgeCompletedTasks() {
  std::unique_lock<std::shared_mutex> lock(lock_tasks_);
  std::vector<std::string> removed;
  for (const auto& [id, record] : tasks_) {
    if (record->running.load()) {
      logger_.Debug("purge: skipping (running)", {{"id", id}});
      continue;
    }
    if (!record->Schedule.IsComplete()) continue;
    record->logger.Debug("purge: complete, removing");
    base::Error err = store_->Delete(StoreType::kSchdlr, id);
    if (!err) err = store_->Delete(StoreType::kTskhst, id);
    if (err) {
      logger_.Error("purge: failed", {err});
      continue;
    }
    removed.push_back(id);
  }
  for (const auto& id : removed) {
    tasks_.erase(id);
    history_.erase(id);
  }
  logger_.Debug("tasks purged", {{"count", static_cast<int64_t>(removed.size())}});
}

// Takes over a task already marked busy; when closing it starts no thread and must clear the mark
// itself.
void Scheduler::StartWorker(std::shared_ptr<ScheduledTask> record, std::shared_ptr<TaskHistory> history) {
  std::lock_guard<std::mutex> lock(workers_mu_);
  if (closing_.load()) {
    ClearBusy(record->task.get());
    return;
  }
  // Finished threads are joined here, so the list does not grow with every run. `done` is set as a
  // worker's last step, so these joins are short.
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  workers_.push_back({std::thread([this, record = std::move(record), history = std::move(history), done] {
                        ExecTask(record, history);
                        done->store(true);
                      }),
                      done});
}

// Shared by the workers and the scan loop; the caller must have marked the task busy. It takes no
// scheduler lock, so tasks can be registered, revoked and queried during a long run.
void Scheduler::ExecTask(const std::shared_ptr<ScheduledTask>& record, const std::shared_ptr<TaskHistory>& history) {
  record->running.store(true);
  const base::Time start = clock_->Now();
  const int64_t inst = record->count.fetch_add(1) + 1;
  record->logger.Debug("execution starting", {{"time", start}, {"inst", inst}});
  // Derived from exit_, so Close cancels the run; Revoke does not.
  const base::Context ctx = base::Context::WithCancel(exit_);
  const base::Error result = record->task->Execute(ctx);
  const base::Time end = clock_->Now();
  const TaskStatus status = NewTaskStatus(start, result, end);
  history->Push(status);
  // A failed save is only logged. The in-memory history already has the status, and that is what
  // the next evaluation reads.
  if (auto err = store_->Save(StoreType::kTskhst, record->Id, *history)) {
    record->logger.Error("exec: failed to save history", {err});
  }
  record->logger.Info("execution complete", {{"duration", Millis(status.Duration)},
                                             {"time", start},
                                             {"success", status.Success},
                                             {"details", status.Details},
                                             {"inst", record->count.load()}});
  if (record->Schedule.IsComplete()) {
    (void)task_events_.TrySend(TaskEvent{EventType::kOnceCompleted, record->Id, result});
  }
  (void)record->task->PostExec(result);
  // Lowered only after the history is saved and PostExec has returned. The purge skips running
  // records, so it does not delete a history that this run would then write back. The busy mark
  // goes last, which lets the next run of this object begin.
  record->running.store(false);
  ClearBusy(record->task.get());
}

// Test and insertion happen under one lock. The key is the task object, not the id, so two records
// sharing one object exclude each other.
bool Scheduler::MarkBusy(const tasks::Task* task) {
  std::lock_guard<std::mutex> lock(busy_mu_);
  return busy_.insert(task).second;
}

bool Scheduler::Busy(const tasks::Task* task) const {
  std::lock_guard<std::mutex> lock(busy_mu_);
  return busy_.count(task) > 0;
}

void Scheduler::ClearBusy(const tasks::Task* task) {
  std::lock_guard<std::mutex> lock(busy_mu_);
  busy_.erase(task);
}

// Considers only scans with ExecMissed set and a valid next match. The raw pointer to the best
// record stays good because the shared lock is held until the return.
std::pair<std::optional<services::ScheduledScanId>, int64_t> Scheduler::NextScanInstance(base::Time now) const {
  std::shared_lock<std::shared_mutex> lock(lock_tasks_);
  const ScheduledTask* best = nullptr;
  base::Time best_at;
  for (const auto& [id, record] : tasks_) {
    const auto* scan = dynamic_cast<const tasks::ScanTask*>(record->task.get());
    if (!scan || !scan->ExecMissed()) continue;
    auto [at, valid] = record->Schedule.NextMatch(now);
    if (!valid) continue;
    logger_.Debug("scan matches", {{"id", scan->ScanId().name()}, {"at", at}});
    // The earlier time wins: 01:30 replaces 02:00. At equal times LesserPriorityScan, given the
    // best so far and then the candidate, decides whether to replace it.
    if (!best || at < best_at ||
        (at == best_at && tasks::LesserPriorityScan(best->task.get(), record->task.get()))) {
      best = record.get();
      best_at = at;
    }
  }
  if (!best) return {std::nullopt, 0};
  auto id = dynamic_cast<const tasks::ScanTask*>(best->task.get())->ScanId();
  logger_.Debug("returning next scan", {{"id", id.name()}, {"at", best_at}});
  return {std::move(id), best_at.Unix()};
}

// Holds the exclusive lock for the whole listing, so the filter must not call back into the
// scheduler. The store must allow the history read that is made from inside its List callback.
base::Error Scheduler::LoadDeferredTasks(const std::function<bool(const std::string&)>& filter) {
  std::unique_lock<std::shared_mutex> lock(lock_tasks_);
  logger_.Debug("loading deferred tasks");
  base::Error first;
  // Remembers the first error but returns success, so the listing goes on. If b has a bad schedule
  // and c a bad state, a still loads and b's error is returned, unless the listing itself failed.
  auto keep = [&first](const base::Error& err) {
    if (!first) first = err;
    return base::Error();
  };
  base::Error listed = store_->List(StoreType::kSchdlr, [&](const std::string& key, const storage::ReadValue& read) {
    if (filter && filter(key)) return base::Error();
    logger_.Debug(base::Sprintf("found %s", key.c_str()));
    auto record = std::make_shared<ScheduledTask>();
    if (auto err = read(*record)) {
      logger_.Error("read failed", {err, {"taskId", key}});
      return keep(err);
    }
    if (auto err = record->Schedule.Validate()) {
      logger_.Error("invalid schedule", {err, {"taskId", key}});
      return keep(err);
    }
    auto task = tasks::Unmarshal(record->State);
    if (!task.ok()) {
      logger_.Error("unmarshal state failed", {task.error(), {"taskId", key}});
      return keep(task.error());
    }
    // The registration time stays the one read from the store, so catch-up for a scan that has
    // never run still counts from its first registration, not from this load.
    record->task = std::move(*task);
    record->logger = logger_.With("task", key);
    auto history = std::make_shared<TaskHistory>(key);
    auto found = store_->Get(StoreType::kTskhst, key, *history);
    // A fresh object replaces one that a failed read may have partly filled. The task then counts
    // as never run.
    if (!found.ok() || !*found) history = std::make_shared<TaskHistory>(key);
    tasks_[key] = std::move(record);
    history_[key] = std::move(history);
    return base::Error();
  });
  logger_.Debug("tasks load complete", {{"count", static_cast<int64_t>(tasks_.size())}});
  return listed ? listed : first;
}

// The shared lock covers both maps, so tasks and histories come from the same moment. Compacting
// the text needs no scheduler state and is done after the lock is released.
std::string Scheduler::MetricsJson() const {
  base::JsonWriter w;
  {
    std::shared_lock<std::shared_mutex> lock(lock_tasks_);
    w.BeginObject();
    w.Key("Tasks");
    w.BeginObject();
    for (const auto& [id, record] : tasks_) {
      w.Key(id);
      w.BeginObject();
      w.Key("Schedule");
      record->Schedule.ToJson(w);
      w.Key("IsRunning");
      w.Bool(record->running.load());
      w.EndObject();
    }
    w.EndObject();
    w.Key("History");
    w.BeginObject();
    for (const auto& [id, history] : history_) {
      w.Key(id);
      history->ToJson(w);
    }
    w.EndObject();
    w.Key("ScanQueueSize");
    w.Uint(stq_.Len());
    w.EndObject();
  }
  return tasks::CompactJson(w.Finish());
}

}  // namespace tavro::scheduler
