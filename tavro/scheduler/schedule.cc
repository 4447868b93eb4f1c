/*
 * Decides whether a task is due, works out the next time for display, and builds, checks and
 * stores schedules. Hours and minutes are bit masks tested against the local clock; a calendar
 * schedule that does not match the present minute can still be due through the search for a missed
 * run. Each evaluation adds one to a counter on which the completion of a once-schedule rests, so
 * evaluating changes the schedule while asking for the next time does not. Reading the stored form
 * checks types but not ranges, which is left to Validate.
 */
#include "tavro/scheduler/schedule.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "tavro/scheduler/local_time.h"
#include "tavro/storage/record.h"

namespace tavro::scheduler {
namespace {

constexpr std::chrono::nanoseconds kHour = std::chrono::hours(1);
constexpr std::chrono::nanoseconds kMinute = std::chrono::minutes(1);
constexpr std::chrono::nanoseconds kDay = std::chrono::hours(24);

// Positions outside 0 to 63 read as unset, because shifting a 64-bit value by 64 or more, or by a
// negative count, is undefined.
bool Bit(uint64_t mask, int pos) { return pos >= 0 && pos < 64 && ((mask >> pos) & 1u) != 0; }

template <typename Container>
uint64_t MaskOf(const Container& values, size_t limit) {
  uint64_t mask = 0;
  size_t n = 0;
  for (unsigned v : values) {
    // The limit bounds how many values are read, not how large they are: with a limit of 24 the
    // single value 40 still sets bit 40, which no hour of the day reaches.
    if (n++ >= limit) break;
    if (v < 64) mask |= uint64_t{1} << v;
  }
  return mask;
}

// The pattern starts anew at 0 instead of running on: a step of 7 below 24 gives 0, 7, 14 and 21,
// and then 0 again only three hours later.
uint64_t EveryN(unsigned n, unsigned below) {
  if (n == 0) n = 1;  // a step of 0 would never end; it means "every"
  uint64_t mask = 0;
  for (unsigned v = 0; v < below; v += n) mask |= uint64_t{1} << v;
  return mask;
}

}  // namespace

// Written out because std::atomic cannot be copied. The count goes along, so a copy of a completed
// once-schedule is complete too. The copy constructor also comes through here, so a new field must
// be added to this list or copies lose it.
Schedule& Schedule::operator=(const Schedule& o) {
  if (this == &o) return *this;
  Days = o.Days;
  Hour = o.Hour;
  Minute = o.Minute;
  Kind = o.Kind;
  Interval = o.Interval;
  count_.store(o.count_.load());
  return *this;
}

// With several bits set the highest one counts: hours 10 and 22 give 22, so the catch-up test
// looks only for the later run.
int ConvertSchedTime(uint64_t mask) {
  if (mask == 0) return -1;
  return static_cast<int>(std::floor(std::log2(static_cast<double>(mask))));
}

// An absent list matches no weekday here, while Matches takes it as every day. Catch-up and
// NextMatch both rest on this stricter reading.
bool Schedule::MatchWeekday(int weekday) const {
  if (!Days) return false;
  return std::find(Days->begin(), Days->end(), weekday) != Days->end();
}

bool Schedule::Matches(base::Time now, std::optional<base::Time> last, bool catchup) {
  // The tests see the count from before this call.
  struct Count {
    std::atomic<uint32_t>& c;
    // Runs on each way out, after the return value has been computed. That is how a once-schedule
    // sees 0 in its first call and 1 in its second.
    ~Count() { c.fetch_add(1); }
  } counted{count_};
  switch (Kind) {
    case ScheduleKind::kCalendar: {
      const LocalFields t = ToLocal(now);
      // Seconds and the last run play no part, so calls at 10:00:05 and at 10:00:50 both find a
      // 10:00 schedule due.
      if (Bit(Hour, t.hour) && Bit(Minute, t.minute)) {
        if (!Days) return true;
        if (std::find(Days->begin(), Days->end(), t.weekday) != Days->end()) return true;
      }
      if (catchup && last) return CheckMissedInterval(now, *last);
      return false;
    }
    case ScheduleKind::kOnce:
      return count_.load() == 0;
    case ScheduleKind::kPeriodic:
      if (!last) return true;
      return last->Add(Interval) < now;
  }
  return false;
}

bool Schedule::CheckMissedInterval(base::Time now, base::Time last) const {
  if (now < last) return false;
  const int hour = ConvertSchedTime(Hour);
  const int minute = ConvertSchedTime(Minute);
  // An empty mask names no time of day: nothing to catch up.
  if (hour < 0 || minute < 0) return false;
  const LocalFields today = ToLocal(now);
  base::Time candidate = FromLocal(today.year, today.month, today.day, hour, minute, 0);
  // Tries today and the five days before it, and the first listed weekday decides alone. On a
  // Monday at 09:00 a Monday 10:00 schedule gives false at once, because today's candidate is
  // still ahead, and last week is not looked at.
  for (int i = 0; i < 6; ++i) {
    if (MatchWeekday(ToLocal(candidate).weekday)) return candidate < now && last < candidate;
    // Exactly 24 hours, not a calendar day.
    candidate = candidate.Add(-kDay);
  }
  return false;
}

bool Schedule::IsComplete() const { return Kind == ScheduleKind::kOnce && count_.load() > 0; }

std::pair<base::Time, bool> Schedule::NextMatch(base::Time now) const {
  switch (Kind) {
    case ScheduleKind::kOnce:
      return {now, true};
    case ScheduleKind::kPeriodic:
      return {now.Add(Interval), false};
    case ScheduleKind::kCalendar:
      break;
    default:
      return {now, false};
  }
  const LocalFields t = ToLocal(now);
  int hour = t.hour;
  // The search wraps past midnight: from hour 22, hour 3 is found at i = 5. With no bit set, the
  // hour 23 hours on is kept.
  for (int i = 0; i < 24; ++i) {
    hour = (t.hour + i) % 24;
    if (Bit(Hour, hour)) break;
  }
  // Searched from the current minute even when the hour is a later one.
  int minute = t.minute;
  for (int j = 0; j < 60; ++j) {
    minute = (t.minute + j) % 60;
    if (Bit(Minute, minute)) break;
  }
  // A calendar schedule is due from the start of its minute: the scheduler
  // makes its passes then, so that start is when a due scan runs, not the
  // seconds `now` happens to have.
  const base::Time minute_start = now.Add(-(t.second * std::chrono::seconds(1) + std::chrono::nanoseconds(now.Nanos())));
  if (hour == t.hour && minute == t.minute && MatchWeekday(t.weekday)) return {minute_start, true};
  int d = 0;
  // Today's time has passed, so the weekday search starts tomorrow. Its seven steps then reach d =
  // 7, the same weekday next week.
  if (t.hour > hour || (t.hour == hour && t.minute > minute)) d = 1;
  for (int k = 0; k < 7; ++k) {
    if (MatchWeekday((t.weekday + d) % 7)) break;
    ++d;
  }
  const base::Time result = minute_start.Add(-(t.hour * kHour + t.minute * kMinute))
                                .Add(d * kDay + hour * kHour + minute * kMinute);
  return {result, result >= minute_start};
}

base::Error Schedule::Validate() const {
  if (Kind != ScheduleKind::kCalendar && Kind != ScheduleKind::kOnce && Kind != ScheduleKind::kPeriodic) {
    return base::Errorf("invalid schedule kind %lld", static_cast<long long>(Kind));
  }
  if (Interval.count() < 0) return base::Error::New("negative interval");
  if (Days) {
    for (int d : *Days) {
      if (d < 0 || d > 6) return base::Error::New("invalid day index");
    }
  }
  return {};
}

void Schedule::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Days");
  // Null and an empty array must stay apart: the first means every day to Matches, the second no
  // day.
  if (Days) {
    w.BeginArray();
    for (int d : *Days) w.Int(d);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("Hour");
  w.Uint(Hour);
  w.Key("Minute");
  w.Uint(Minute);
  w.Key("Kind");
  w.Int(static_cast<int64_t>(Kind));
  w.Key("Interval");
  w.Int(Interval.count());
  w.EndObject();
}

base::Error Schedule::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "scheduler.Schedule");
  // Decoding fills a copy, so an error half way leaves this schedule as it was. Keys missing from
  // the object keep their present values.
  Schedule out = *this;
  if (auto it = j.find("Days"); it != j.end()) {
    if (it->is_null()) {
      out.Days.reset();
    } else if (!it->is_array()) {
      return storage::TypeMismatch(*it, "[]time.Weekday");
    } else {
      std::vector<int> days;
      for (const auto& v : *it) {
        int d = 0;
        TAVRO_RETURN_IF_ERROR(storage::DecodeJson(v, d));
        days.push_back(d);
      }
      out.Days = std::move(days);
    }
  }
  if (auto it = j.find("Hour"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, out.Hour));
  if (auto it = j.find("Minute"); it != j.end()) TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, out.Minute));
  if (auto it = j.find("Kind"); it != j.end()) {
    int64_t kind = static_cast<int64_t>(out.Kind);
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, kind));
    out.Kind = static_cast<ScheduleKind>(kind);
  }
  if (auto it = j.find("Interval"); it != j.end()) {
    int64_t ns = out.Interval.count();
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, ns));
    out.Interval = std::chrono::nanoseconds(ns);
  }
  // Has to come before the assignment, which copies the counter as well.
  out.count_.store(0);
  *this = out;
  return {};
}

Schedule NewScheduleOnce() {
  Schedule s;
  s.Kind = ScheduleKind::kOnce;
  return s;
}

Schedule NewSchedulePeriodic(std::chrono::nanoseconds interval) {
  Schedule s;
  s.Kind = ScheduleKind::kPeriodic;
  s.Interval = interval;
  return s;
}

ScheduleBuilder::ScheduleBuilder() {
  schedule_.Kind = ScheduleKind::kCalendar;
  // Listed in full rather than left absent, because MatchWeekday finds nothing in an absent list.
  schedule_.Days = std::vector<int>{0, 1, 2, 3, 4, 5, 6};
  schedule_.Hour = ~uint64_t{0};
  schedule_.Minute = ~uint64_t{0};
}

ScheduleBuilder& ScheduleBuilder::Days(std::optional<std::vector<int>> days) {
  schedule_.Days = std::move(days);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::Hours(std::initializer_list<unsigned> hours) {
  schedule_.Hour = MaskOf(hours, 24);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::Hours(const std::vector<unsigned>& hours) {
  schedule_.Hour = MaskOf(hours, 24);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::EveryNHours(unsigned n) {
  schedule_.Hour = EveryN(n, 24);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::Minutes(std::initializer_list<unsigned> minutes) {
  schedule_.Minute = MaskOf(minutes, 60);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::Minutes(const std::vector<unsigned>& minutes) {
  schedule_.Minute = MaskOf(minutes, 60);
  return *this;
}

ScheduleBuilder& ScheduleBuilder::EveryNMinutes(unsigned n) {
  schedule_.Minute = EveryN(n, 60);
  return *this;
}

// The result recurs weekly: made on a Monday at 07:42:11, it is due in the minute 07:42 of
// Mondays.
ScheduleBuilder& ScheduleBuilder::Now(base::Time now) {
  const LocalFields t = ToLocal(now);
  schedule_.Days = std::vector<int>{t.weekday};
  schedule_.Hour = uint64_t{1} << t.hour;
  schedule_.Minute = uint64_t{1} << t.minute;
  return *this;
}

base::Result<Schedule> ScheduledScanSchedule(const services::ScheduledScan_Schedule* schedule) {
  if (!schedule) return NewScheduleOnce();
  // The cast turns a negative hour into a huge number, so one comparison refuses both -1 and 24.
  if (static_cast<uint32_t>(schedule->hour()) >= 24) return base::Error::New("invalid hour");
  static const char* const kNames[] = {"sunday", "monday", "tuesday", "wednesday", "thursday", "friday", "saturday"};
  std::vector<int> days;
  // An empty list of names passes through as an empty day list, which makes a schedule that is due
  // on no day.
  for (const std::string& name : schedule->day()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    int found = -1;
    for (int i = 0; i < 7; ++i) {
      if (lower == kNames[i]) {
        found = i;
        break;
      }
    }
    if (found < 0) return base::Error::New("invalid day index");
    days.push_back(found);
  }
  // The minute is taken as it comes: 60 and above, or negative, give a mask
  // that never matches, so the scan is never due at its own time.
  const uint32_t minute = static_cast<uint32_t>(schedule->minute());
  return ScheduleBuilder()
      .Days(std::move(days))
      .Hours({static_cast<unsigned>(schedule->hour())})
      .Minutes({minute})
      .Build();
}

}  // namespace tavro::scheduler
