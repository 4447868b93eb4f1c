// Feeds arbitrary bytes to the readers of the scheduler's stored records:
// the task record of "schdlr" with its envelope and schedule, and the
// history of "tskhst". Each must return an error or a value, never crash;
// a decoded schedule that passes validation is evaluated and written back,
// and what was accepted reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tavro/scheduler/scheduled_task.h"
#include "tavro/scheduler/task_history.h"
#include "tavro/storage/record.h"
#include "tavro/tasks/registry.h"

using namespace tavro;

namespace {

template <typename T>
std::string Write(const T& v) {
  base::JsonWriter w;
  v.ToJson(w);
  return w.Finish();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto j = storage::ParseFirstJsonValue(in);
  if (!j.ok()) return 0;

  scheduler::ScheduledTask record;
  if (!record.FromJson(*j)) {
    (void)tasks::Unmarshal(record.State);
    if (!record.Schedule.Validate()) {
      const base::Time now = base::Time::FromUnix(1'781'000'000);
      (void)record.Schedule.Matches(now, now.Add(-std::chrono::hours(30)), true);
      (void)record.Schedule.NextMatch(now);
    }
    const std::string text = Write(record);
    auto again = storage::ParseFirstJsonValue(text);
    if (!again.ok()) abort();
    scheduler::ScheduledTask back;
    if (back.FromJson(*again)) abort();
    if (Write(back) != text) abort();
  }

  scheduler::TaskHistory history("fuzz");
  if (!history.FromJson(*j)) {
    const std::string text = Write(history);
    auto again = storage::ParseFirstJsonValue(text);
    if (!again.ok()) abort();
    scheduler::TaskHistory back;
    if (back.FromJson(*again)) abort();
    if (Write(back) != text) abort();
  }
  return 0;
}
