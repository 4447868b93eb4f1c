// scheduler::Schedule: when a registered task is due. Three kinds:
//
//   calendar  due in the minutes of `Minute` of the hours of `Hour` on the
//             weekdays of `Days` (local time); may catch up a run missed
//             while the agent was off or the machine slept
//   once      due at its first evaluation, never again
//   periodic  due when `Interval` has passed since the last run
//
// Stored as {"Days","Hour","Minute","Kind","Interval"}; the evaluation
// counter is not stored, so a once-schedule read back is due once more.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "tavro/services/schema/schema.h"

namespace tavro::scheduler {

enum class ScheduleKind : int64_t { kCalendar = 0, kOnce = 1, kPeriodic = 2 };

class Schedule {
 public:
  // Weekdays 0 (Sunday) to 6; absent: every day; empty: no day.
  std::optional<std::vector<int>> Days;
  uint64_t Hour = 0;    // bit h: due in hour h (0-23)
  uint64_t Minute = 0;  // bit m: due in minute m (0-59)
  ScheduleKind Kind = ScheduleKind::kCalendar;
  std::chrono::nanoseconds Interval{0};

  Schedule() = default;
  Schedule(const Schedule& o) { *this = o; }
  Schedule& operator=(const Schedule& o);

  // Whether the schedule is due at `now`. `last` is the start of the last
  // run (or what the scheduler puts in its place); `catchup` allows the
  // calendar catch-up test. Every call counts as an evaluation.
  bool Matches(base::Time now, std::optional<base::Time> last, bool catchup);
  // A once-schedule that has been evaluated.
  bool IsComplete() const;
  // The next time the schedule is due, for display, and whether it is
  // valid. Calendar arithmetic is done in absolute time from today's
  // midnight-less wall clock, so across a daylight-saving change the
  // wall-clock result moves by the change. A calendar schedule's time is
  // the start of its minute, when the scheduler's pass runs it.
  std::pair<base::Time, bool> NextMatch(base::Time now) const;

  // Number of evaluations so far.
  uint32_t count() const { return count_.load(); }

  // Kind known, interval not negative, every day in 0-6; the error names
  // what is wrong ("invalid day index", "negative interval", "invalid
  // schedule kind").
  base::Error Validate() const;

  void ToJson(base::JsonWriter& w) const;
  // Reads the stored form over the current values; the counter restarts.
  base::Error FromJson(const nlohmann::json& j);

 private:
  bool CheckMissedInterval(base::Time now, base::Time last) const;
  bool MatchWeekday(int weekday) const;

  std::atomic<uint32_t> count_{0};
};

// Mask to an hour or minute: the integer part of log2 of the mask, the bit
// position for a one-bit mask; -1 for an empty mask.
int ConvertSchedTime(uint64_t mask);

Schedule NewScheduleOnce();
Schedule NewSchedulePeriodic(std::chrono::nanoseconds interval);

// Fluent maker of calendar schedules, preset to every minute of every day.
class ScheduleBuilder {
 public:
  ScheduleBuilder();
  ScheduleBuilder& Days(std::optional<std::vector<int>> days);
  // Hours of the first 24 values; a value of 64 or more adds no bit.
  ScheduleBuilder& Hours(std::initializer_list<unsigned> hours);
  ScheduleBuilder& Hours(const std::vector<unsigned>& hours);
  ScheduleBuilder& EveryNHours(unsigned n);
  ScheduleBuilder& Hourly() { return EveryNHours(1); }
  // Minutes of the first 60 values; a value of 64 or more adds no bit.
  ScheduleBuilder& Minutes(std::initializer_list<unsigned> minutes);
  ScheduleBuilder& Minutes(const std::vector<unsigned>& minutes);
  ScheduleBuilder& EveryNMinutes(unsigned n);
  ScheduleBuilder& EveryMinute() { return EveryNMinutes(1); }
  // Today, this hour and this minute of `now` in local time.
  ScheduleBuilder& Now(base::Time now);
  Schedule Build() const { return schedule_; }

 private:
  Schedule schedule_;
};

// The calendar schedule of a user's scheduled scan; a scan without a
// schedule runs once. Errors "invalid hour" and "invalid day index".
base::Result<Schedule> ScheduledScanSchedule(const services::ScheduledScan_Schedule* schedule);

}  // namespace tavro::scheduler
