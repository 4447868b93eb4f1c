// The scheduler's record of one registered task, stored in area "schdlr"
// as {"Id", "Schedule", "State", "Tags", "Timestamp"}; "State" holds the
// task's envelope as text.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/time.h"
#include "core/log/logger.h"
#include "tavro/scheduler/schedule.h"
#include "tavro/tasks/task.h"

namespace tavro::scheduler {

struct ScheduledTask {
  std::string Id;
  scheduler::Schedule Schedule;
  std::string State;  // the task's envelope
  std::map<std::string, bool> Tags;
  std::atomic<bool> running{false};
  std::atomic<int64_t> count{0};  // runs started
  std::shared_ptr<tasks::Task> task;
  log::Logger logger;  // the scheduler's, with "task" = Id
  base::Time Timestamp;  // registration

  void ToJson(base::JsonWriter& w) const;
  base::Error FromJson(const nlohmann::json& j);
};

}  // namespace tavro::scheduler
