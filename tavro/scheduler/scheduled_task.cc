/*
 * Converts a scheduler record to and from the JSON object it is stored as. ToJson writes the
 * persisted fields in a fixed order, and FromJson fills them from whichever keys are present. The
 * members running, count, task and logger stay out of the JSON, so the loader has to rebuild task
 * and logger from State and the id.
 */
#include "tavro/scheduler/scheduled_task.h"

#include "tavro/scheduler/local_time.h"
#include "tavro/storage/record.h"

namespace tavro::scheduler {

void ScheduledTask::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Id");
  w.String(Id);
  w.Key("Schedule");
  Schedule.ToJson(w);
  w.Key("State");
  w.String(State);
  w.Key("Tags");
  w.BeginObject();
  for (const auto& [tag, on] : Tags) {
    w.Key(tag);
    w.Bool(on);
  }
  w.EndObject();
  w.Key("Timestamp");
  w.String(LocalRfc3339(Timestamp));
  w.EndObject();
}

// A null document and absent keys change nothing. Decoding stops at the first bad key, and the
// fields decoded before it keep their new values.
base::Error ScheduledTask::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "scheduler.scheduledTask");
  if (auto it = j.find("Id"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, Id));
  if (auto it = j.find("Schedule"); it != j.end()) TAVRO_RETURN_IF_ERROR(Schedule.FromJson(*it));
  if (auto it = j.find("State"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, State));
  if (auto it = j.find("Tags"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return storage::TypeMismatch(*it, "map[string]bool");
    for (const auto& [tag, v] : it->items()) {
      bool on = false;
      TAVRO_RETURN_IF_ERROR(storage::DecodeJson(v, on));
      Tags[tag] = on;
    }
  }
  if (auto it = j.find("Timestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return storage::TypeMismatch(*it, "time.Time");
    auto t = base::Time::ParseRfc3339(it->get<std::string>());
    if (!t.ok()) return t.error();
    Timestamp = *t;
  }
  return {};
}

}  // namespace tavro::scheduler
