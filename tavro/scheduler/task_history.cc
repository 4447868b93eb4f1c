/*
 * Turns run outcomes into JSON and back and keeps them in a fixed-size ring guarded by a mutex. A
 * status is built from a run's start, error and end, stored in the slot at pos_, and read newest
 * first by Last and Walk, while ToJson writes oldest first. FromJson refills the ring from the
 * start in that stored order. Both decoders fill locals and assign them only once the whole input
 * has been decoded.
 */
#include "tavro/scheduler/task_history.h"

#include "tavro/scheduler/local_time.h"
#include "tavro/storage/record.h"

namespace tavro::scheduler {

void TaskStatus::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Timestamp");
  w.String(LocalRfc3339(Timestamp));
  w.Key("Duration");
  w.Int(Duration.count());
  w.Key("Success");
  w.Bool(Success);
  w.Key("Details");
  w.String(Details);
  w.EndObject();
}

base::Error TaskStatus::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "scheduler.TaskStatus");
  // Begins with the current values, so an absent key keeps its field, and an early error return
  // leaves *this untouched.
  TaskStatus out = *this;
  if (auto it = j.find("Timestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return storage::TypeMismatch(*it, "time.Time");
    auto t = base::Time::ParseRfc3339(it->get<std::string>());
    if (!t.ok()) return t.error();
    out.Timestamp = *t;
  }
  if (auto it = j.find("Duration"); it != j.end()) {
    int64_t ns = out.Duration.count();
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, ns));
    out.Duration = std::chrono::nanoseconds(ns);
  }
  if (auto it = j.find("Success"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, out.Success));
  if (auto it = j.find("Details"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, out.Details));
  *this = std::move(out);
  return {};
}

TaskStatus NewTaskStatus(base::Time start, const base::Error& result, base::Time end) {
  TaskStatus s;
  s.Timestamp = start;
  s.Duration = end.Sub(start);
  // An Error tests true when it holds an error, so a default one counts as success.
  s.Success = !result;
  s.Details = result ? result.Text() : "";
  return s;
}

TaskHistory::TaskHistory(std::string id) : id_(std::move(id)), records_(kCapacity) {}

void TaskHistory::PushLocked(TaskStatus status) {
  records_[pos_] = std::move(status);
  // pos_ is the slot the next push overwrites, which holds the oldest entry once the ring is full.
  // With one slot, (0 + 1) % 1 keeps it at 0.
  pos_ = (pos_ + 1) % records_.size();
}

void TaskHistory::Push(TaskStatus status) {
  std::lock_guard<std::mutex> lock(mu_);
  PushLocked(std::move(status));
}

std::optional<TaskStatus> TaskHistory::Last() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Adding the size before subtracting 1 keeps the unsigned index from wrapping below zero when
  // pos_ is 0.
  return records_[(pos_ + records_.size() - 1) % records_.size()];
}

base::Error TaskHistory::Walk(const std::function<base::Error(const TaskStatus&)>& visit) const {
  // The lock is held while the visitor runs and is not recursive, so a visitor must not call Push,
  // Last or another locking method of this history.
  std::lock_guard<std::mutex> lock(mu_);
  const size_t n = records_.size();
  for (size_t i = 1; i <= n; ++i) {
    const auto& r = records_[(pos_ + n - i) % n];
    if (!r) continue;
    TAVRO_RETURN_IF_ERROR(visit(*r));
  }
  return {};
}

void TaskHistory::ToJson(base::JsonWriter& w) const {
  std::lock_guard<std::mutex> lock(mu_);
  w.BeginObject();
  w.Key("Id");
  w.String(id_);
  w.Key("Records");
  w.BeginArray();
  // Oldest to most recent, then a null for each empty slot.
  const size_t n = records_.size();
  size_t empty = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto& r = records_[(pos_ + i) % n];
    if (r) {
      r->ToJson(w);
    } else {
      ++empty;
    }
  }
  // Together with the statuses above, this makes the array as long as the ring.
  for (size_t i = 0; i < empty; ++i) w.Null();
  w.EndArray();
  w.EndObject();
}

base::Error TaskHistory::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "scheduler.TaskHistory");
  std::lock_guard<std::mutex> lock(mu_);
  std::string id = id_;
  if (auto it = j.find("Id"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, id));
  std::vector<std::optional<TaskStatus>> read;
  if (auto it = j.find("Records"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return storage::TypeMismatch(*it, "[]scheduler.TaskStatus");
    for (const auto& e : *it) {
      if (e.is_null()) {
        read.emplace_back();
        continue;
      }
      TaskStatus s;
      TAVRO_RETURN_IF_ERROR(s.FromJson(e));
      read.emplace_back(std::move(s));
    }
  }
  // Nothing from here on returns an error, so id, slots and position change together. Missing or
  // null Records leave the ring empty, while a missing Id keeps the old one.
  id_ = std::move(id);
  records_.assign(kCapacity, std::nullopt);
  pos_ = 0;
  for (auto& r : read) {
    // A null keeps its slot empty; the last entries survive.
    records_[pos_] = std::move(r);
    pos_ = (pos_ + 1) % records_.size();
  }
  return {};
}

}  // namespace tavro::scheduler
