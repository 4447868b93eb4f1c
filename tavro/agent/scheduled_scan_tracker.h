// The scheduled-scan tracker: for display, the last scheduled scan that
// completed, the one running now with its stage and progress, and the
// next one due.
//
// It learns of running scans only from the activity events the scheduled-
// scan task publishes, asks the scheduler for the next due instance, and
// publishes events of its own when the schedule changes and when the
// running scheduled scan is paused or resumed. The supervisor owns it,
// starts it once the agent is ready and forwards schedule and pause/resume
// changes; GetScheduledScanInfo reads it.
//
// Threads: the tracker loop (the broadcaster's events), a publisher worker
// (the loop's own publications: the broadcaster waits for every listener,
// this tracker's included, so the loop never publishes itself), and the
// callers of OnScanChanged, OnStateChanged and GetInfo. The three records
// are read under the shared lock and changed under the exclusive one.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "core/log/logger.h"
#include "tavro/scheduler/scheduler.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/schema.h"

namespace tavro::agent {

class ScheduledScanTracker {
 public:
  // `scheduler` and `broadcaster` are not owned and must outlive Close.
  // `clock` null: the system's.
  ScheduledScanTracker(scheduler::Scheduler* scheduler, services::ActivityBroadcaster* broadcaster,
                       const log::Logger& logger, base::Clock* clock = nullptr);
  ~ScheduledScanTracker();
  ScheduledScanTracker(const ScheduledScanTracker&) = delete;
  ScheduledScanTracker& operator=(const ScheduledScanTracker&) = delete;

  // Registers the listener and starts the loop, which first recomputes the
  // next instance and publishes a schedule-change event. Once only.
  void Start();
  // Ends the loop and removes the listener; before Start it only logs.
  void Close();

  // Copies of current, last and next.
  ::services::ScheduledScanInfo GetInfo() const;
  // Recomputes the next instance and publishes a schedule-change event
  // (waits for the broadcaster; never call it from the loop).
  void OnScanChanged();
  // Publishes a pause (state 2) or resume (state 1) event for the current
  // scheduled scan when `scan_id` is its live scan.
  void OnStateChanged(const std::string& scan_id, int state);

 private:
  using Instance = ::services::ScheduledScanInfo_Instance;

  void Loop();
  void PublisherLoop();
  void Handle(const ::services::ActivityEvent& ev);
  void OnNext();
  void OnScanStart(const ::services::ScheduledScanId& id, const std::string& scan_id);
  void OnScanStop(::services::ActivityEvent_Outcome outcome);
  void OnProgress(const std::string& scan_id, const google::protobuf::Map<std::string, std::string>& data);
  services::ActivityEventPtr ScheduleChangeEvent() const;
  // From the loop: the publication goes to the publisher worker.
  void QueueScheduleChange();
  void Publish(services::ActivityEventPtr ev);

  scheduler::Scheduler* const scheduler_;
  services::ActivityBroadcaster* const broadcaster_;
  const log::Logger logger_;
  base::Clock* const clock_;

  mutable std::shared_mutex lock_;
  std::optional<Instance> last_;
  std::optional<Instance> current_;
  std::optional<Instance> next_;

  // Ends the loop and the publisher, and gives up a publication in progress.
  base::Context done_;
  base::Channel<services::ActivityEventPtr> listener_;

  std::mutex pub_mu_;
  std::condition_variable pub_cv_;
  int pending_changes_ = 0;
  bool pub_stop_ = false;

  std::mutex lifecycle_mu_;
  bool started_ = false;
  bool closed_ = false;
  // Declared last: joined first.
  std::thread publisher_;
  std::thread loop_;
};

}  // namespace tavro::agent
