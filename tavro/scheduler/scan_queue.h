// The scheduled scans that are due and wait for the scan loop, highest
// priority first (Custom, then Quick, then Full), each task id at most
// once. Push and Pop are each atomic: the task loop pushes while the scan
// loop pops.
#pragma once

#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tavro/scheduler/scheduled_task.h"
#include "tavro/scheduler/task_history.h"

namespace tavro::scheduler {

class ScanTaskQueue {
 public:
  using Entry = std::pair<std::shared_ptr<ScheduledTask>, std::shared_ptr<TaskHistory>>;

  // Queues a due scan; ignored (false) for a record without a task, a task
  // that is not a scheduled scan, or an id that is already waiting.
  bool Push(std::shared_ptr<ScheduledTask> record, std::shared_ptr<TaskHistory> history);
  // An entry of the highest priority present; {null, null} when empty.
  Entry Pop();
  // The entry Pop would return, left in place.
  Entry Peek() const;
  size_t Len() const;

 private:
  bool Less(size_t i, size_t j) const;
  void Up(size_t j);
  void Down(size_t i, size_t n);

  mutable std::shared_mutex mu_;
  std::set<std::string> ids_;
  std::vector<Entry> scans_;  // a binary heap
};

}  // namespace tavro::scheduler
