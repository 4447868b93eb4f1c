// tasks::Task: one kind of scheduled work as the scheduler drives it, and
// the outbox through which a task hands activity events to the scheduler
// while the scheduler holds its lock.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "core/log/logger.h"
#include "tavro/services/core_services.h"

namespace tavro::tasks {

// Activity events a task produces in PreExec. PreExec runs under the
// scheduler's read lock, and a listener of the broadcaster may call back
// into the scheduler; so PreExec leaves its events here and the scheduler
// submits them once it holds no lock.
class ActivityOutbox {
 public:
  void Add(services::ActivityEventPtr event) { events_.push_back(std::move(event)); }
  std::vector<services::ActivityEventPtr> Take() { return std::exchange(events_, {}); }
  bool empty() const { return events_.empty(); }

 private:
  std::vector<services::ActivityEventPtr> events_;
};

class Task {
 public:
  virtual ~Task() = default;

  // One run. `ctx` is cancelled when the scheduler closes; a run that
  // outlasts it holds up the close.
  virtual base::Error Execute(const base::Context& ctx) = 0;
  // After every run with that run's result; what it returns is ignored.
  virtual base::Error PostExec(const base::Error& result) = 0;
  // Whether to run now, asked in each pass in which the schedule is due.
  // Takes the services the task needs from `core` (a task read back from
  // storage has only its stored state until then). Runs under the
  // scheduler's read lock: it must not call back into the scheduler, and
  // leaves activity events in `outbox`. Never called while a run of the
  // same object is queued or in progress, so it may set what Execute reads.
  virtual base::Result<bool> PreExec(services::CoreServices* core, const log::Logger& logger,
                                     ActivityOutbox& outbox) = 0;

  // The kind's stored type string ("*tasks.DefUpdateTask"); part of the
  // stored format.
  virtual std::string_view TypeName() const = 0;
  // The task's stored state as one JSON object; an encoding failure goes
  // to w.Fail.
  virtual void WriteState(base::JsonWriter& w) const = 0;
  // Fills the stored state from `state` (a JSON object); missing keys keep
  // their zero values.
  virtual base::Error ReadState(const nlohmann::json& state) = 0;
};

}  // namespace tavro::tasks
