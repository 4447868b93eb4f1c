// The outcome of a task's runs: scheduler::TaskStatus, and the task's
// history of recent statuses (the most recent one only), stored in area
// "tskhst" as {"Id": id, "Records": [status or null, ...]}.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"

namespace tavro::scheduler {

struct TaskStatus {
  base::Time Timestamp;  // start of the run
  std::chrono::nanoseconds Duration{0};
  bool Success = false;
  std::string Details;  // the run's error text; empty on success

  void ToJson(base::JsonWriter& w) const;
  base::Error FromJson(const nlohmann::json& j);
  friend bool operator==(const TaskStatus&, const TaskStatus&) = default;
};

// The status of a run that started at `start`, ended at `end` and returned
// `result`.
TaskStatus NewTaskStatus(base::Time start, const base::Error& result, base::Time end);

class TaskHistory {
 public:
  static constexpr size_t kCapacity = 1;

  explicit TaskHistory(std::string id = "");
  TaskHistory(const TaskHistory&) = delete;
  TaskHistory& operator=(const TaskHistory&) = delete;

  const std::string& id() const { return id_; }

  void Push(TaskStatus status);
  // The most recent status; nullopt when none was pushed.
  std::optional<TaskStatus> Last() const;
  // From the most recent status to the oldest; stops at the first error the
  // visitor returns and returns it.
  base::Error Walk(const std::function<base::Error(const TaskStatus&)>& visit) const;

  void ToJson(base::JsonWriter& w) const;
  // Replaces id and statuses with the stored form's; malformed input is an
  // error and leaves the history as it was.
  base::Error FromJson(const nlohmann::json& j);

 private:
  void PushLocked(TaskStatus status);

  mutable std::mutex mu_;
  std::string id_;
  std::vector<std::optional<TaskStatus>> records_;
  size_t pos_ = 0;
};

}  // namespace tavro::scheduler
