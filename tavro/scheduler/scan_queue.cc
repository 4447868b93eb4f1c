#include "tavro/scheduler/scan_queue.h"

#include <mutex>

#include "tavro/tasks/scan_task.h"

namespace tavro::scheduler {

// Entry i goes before entry j unless i ranks strictly below j. Not a strict
// order (equal types go before each other, unknown types before none): the
// heap below needs only this test, as a standard library heap would need
// a strict weak order.
bool ScanTaskQueue::Less(size_t i, size_t j) const {
  return !tasks::LesserPriorityScan(scans_[i].first->task.get(), scans_[j].first->task.get());
}

void ScanTaskQueue::Up(size_t j) {
  while (j > 0) {
    const size_t i = (j - 1) / 2;
    if (!Less(j, i)) break;
    std::swap(scans_[i], scans_[j]);
    j = i;
  }
}

void ScanTaskQueue::Down(size_t i, size_t n) {
  for (;;) {
    const size_t j1 = 2 * i + 1;
    if (j1 >= n) break;
    size_t j = j1;
    if (const size_t j2 = j1 + 1; j2 < n && Less(j2, j1)) j = j2;
    if (!Less(j, i)) break;
    std::swap(scans_[i], scans_[j]);
    i = j;
  }
}

bool ScanTaskQueue::Push(std::shared_ptr<ScheduledTask> record, std::shared_ptr<TaskHistory> history) {
  if (!record || !record->task) return false;
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (!dynamic_cast<const tasks::ScanTask*>(record->task.get())) return false;
  if (!ids_.insert(record->Id).second) return false;
  scans_.emplace_back(std::move(record), std::move(history));
  Up(scans_.size() - 1);
  return true;
}

ScanTaskQueue::Entry ScanTaskQueue::Pop() {
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (scans_.empty()) return {};
  const size_t n = scans_.size() - 1;
  std::swap(scans_[0], scans_[n]);
  Down(0, n);
  Entry out = std::move(scans_.back());
  scans_.pop_back();
  ids_.erase(out.first->Id);
  return out;
}

ScanTaskQueue::Entry ScanTaskQueue::Peek() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (scans_.empty()) return {};
  return scans_.front();
}

size_t ScanTaskQueue::Len() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return ids_.size();
}

}  // namespace tavro::scheduler
