/*
 * Pins down when schedules are due, what next time they show, how they are built from masks or
 * from a user's scan settings, and what their stored form looks like. The larger tests are tables
 * whose rows run through one loop, with the row's name printed on failure. Expected times depend
 * on the process time zone, so a zone is set before local times are made; dates around the clock
 * changes show where 24-hour steps and the wall clock part. The stored form is compared as exact
 * text.
 */
#include "tavro/scheduler/schedule.h"

#include <gtest/gtest.h>

#include "tavro/scheduler/local_time.h"
#include "tavro/scheduler/tz_for_test.h"
#include "tavro/storage/record.h"
#include "tavro/tasks/registry.h"

namespace tavro::scheduler {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using testing::L;

// 2026-12-14 is a Monday.
constexpr int kMon = 14;

Schedule Calendar(std::optional<std::vector<int>> days, std::initializer_list<unsigned> hrs,
                  std::initializer_list<unsigned> mins) {
  return ScheduleBuilder().Days(std::move(days)).Hours(hrs).Minutes(mins).Build();
}

class ScheduleTest : public ::testing::Test {
 protected:
  // As a fixture member it is in place before a test body starts, so the local times in the tables
  // are Berlin times: UTC+1 in winter and UTC+2 in summer.
  testing::ScopedTz tz_{"Europe/Berlin"};
};

TEST_F(ScheduleTest, LocalTimeFollowsTheZone) {
  const base::Time t = L(2026, 12, kMon, 10, 0);
  // 10:00 in Berlin in December is 09:00 UTC. The check ties the local helper to an absolute time,
  // on which the other tables depend.
  EXPECT_EQ(t.Unix(), base::Time::FromCivil(2026, 12, kMon, 9, 0, 0).Unix());
  const LocalFields f = ToLocal(t);
  EXPECT_EQ(f.weekday, 1);
  EXPECT_EQ(f.hour, 10);
  // Half a second is written as .5, without trailing zeros.
  EXPECT_EQ(LocalRfc3339(t.Add(std::chrono::nanoseconds(500'000'000))), "2026-12-14T10:00:00.5+01:00");
  EXPECT_EQ(LocalRfc3339(L(2026, 7, 1, 12, 0)), "2026-07-01T12:00:00+02:00");
  // The last instants of year 9999 stay in UTC, where they can be read back.
  const base::Time end = base::Time::FromCivil(9999, 12, 31, 23, 30, 0);
  // In Berlin this instant is already 00:30 on 1 January 10000, and RFC 3339 has only four digits
  // for the year.
  EXPECT_EQ(LocalRfc3339(end), "9999-12-31T23:30:00Z");
  EXPECT_TRUE(base::Time::ParseRfc3339(LocalRfc3339(end)).ok());
  // Local mean time of 1850 is 53 minutes 28 seconds east: UTC instead.
  const base::Time old = base::Time::FromCivil(1850, 1, 1, 12, 0, 0);
  // An RFC 3339 offset has hours and minutes but no seconds, so an offset of 53:28 cannot be
  // written.
  EXPECT_EQ(LocalRfc3339(old), "1850-01-01T12:00:00Z");
}

TEST_F(ScheduleTest, Matches) {
  struct Case {
    const char* name;
    Schedule schedule;
    base::Time now;
    std::optional<base::Time> last;
    bool catchup;
    bool want;
  };
  // Four schedules that differ only in their days, all at 10:00, so that a row's result turns on
  // the weekday alone. Monday is 1 and the test week's Monday is the 14th.
  const Schedule monday10 = Calendar(std::vector<int>{1}, {10}, {0});
  const Schedule tuesday10 = Calendar(std::vector<int>{2}, {10}, {0});
  const Schedule saturday10 = Calendar(std::vector<int>{6}, {10}, {0});
  const Schedule daily10 = Calendar(std::nullopt, {10}, {0});
  const Schedule periodic = NewSchedulePeriodic(hours(24));
  Schedule weird;
  // 7 names no kind, so the switch falls through to the final false; its row allows catch-up to
  // show that this does not help.
  weird.Kind = static_cast<ScheduleKind>(7);
  // The rows for stray bits use times that a wrapped value would hit: 40 modulo 24 is 16, hence
  // 16:00, and 60 modulo 60 is 0, hence 10:00. In the row five days back, the candidates run
  // Monday 14, Sunday 13, Saturday 12, Friday 11, Thursday 10 and Wednesday 9, the sixth and last
  // try; Tuesday the 8th would need a seventh.
  const Case cases[] = {
      {"builder alone: every minute", ScheduleBuilder().Build(), L(2026, 12, kMon + 3, 3, 17, 9), {}, false, true},
      {"calendar at its minute", monday10, L(2026, 12, kMon, 10, 0, 59), {}, false, true},
      {"calendar a minute late", monday10, L(2026, 12, kMon, 10, 1), {}, false, false},
      {"calendar on another day", monday10, L(2026, 12, kMon + 1, 10, 0), {}, false, false},
      {"absent days: every day", daily10, L(2026, 12, kMon + 4, 10, 0), {}, false, true},
      {"empty days: no day", Calendar(std::vector<int>{}, {10}, {0}), L(2026, 12, kMon, 10, 0), {}, false, false},
      {"hour bit past 23 never matches", Calendar(std::nullopt, {40}, {0}), L(2026, 12, kMon, 16, 0), {}, false,
       false},
      {"minute bit 60 never matches", Calendar(std::nullopt, {10}, {60}), L(2026, 12, kMon, 10, 0), {}, false,
       false},
      {"periodic without last", periodic, L(2026, 12, kMon, 10, 0), {}, false, true},
      {"periodic exactly one interval on", periodic, L(2026, 12, kMon, 10, 0, 30), L(2026, 12, kMon - 1, 10, 0, 30),
       false, false},
      {"periodic just after", periodic, L(2026, 12, kMon, 10, 0, 31), L(2026, 12, kMon - 1, 10, 0, 30), false, true},
      {"unknown kind", weird, L(2026, 12, kMon, 10, 0), {}, true, false},
      // Catch-up.
      {"catch-up of this morning", monday10, L(2026, 12, kMon, 11, 30), L(2026, 12, kMon - 7, 10, 0), true, true},
      {"catch-up without the flag", monday10, L(2026, 12, kMon, 11, 30), L(2026, 12, kMon - 7, 10, 0), false, false},
      {"catch-up without last", monday10, L(2026, 12, kMon, 11, 30), {}, true, false},
      {"already ran after the time", monday10, L(2026, 12, kMon, 11, 30), L(2026, 12, kMon, 10, 0, 5), true, false},
      {"today decides even before its time", monday10, L(2026, 12, kMon, 9, 0), L(2026, 12, kMon - 7, 9, 0),
       true, false},
      {"configured day 5 days back", Calendar(std::vector<int>{3}, {10}, {0}), L(2026, 12, kMon, 9, 0),
       L(2026, 12, kMon - 7, 9, 0), true, true},
      {"configured day 6 days back", tuesday10, L(2026, 12, kMon, 11, 0), L(2026, 12, kMon - 14, 9, 0), true, false},
      {"now before last", monday10, L(2026, 12, kMon, 11, 30), L(2026, 12, kMon, 12, 0), true, false},
      {"absent days never catch up", daily10, L(2026, 12, kMon, 11, 30), L(2026, 12, kMon - 7, 10, 0), true, false},
      // Candidates step back by 24 hours: across the spring change the
      // Saturday candidate is 09:00, not 10:00.
      {"spring change: candidate at 09:00", saturday10, L(2026, 3, 30, 9, 0), L(2026, 3, 28, 9, 30), true, false},
      {"spring change: run before 09:00", saturday10, L(2026, 3, 30, 9, 0), L(2026, 3, 28, 8, 30), true, true},
      // Across the autumn change the Saturday candidate is 11:00.
      {"autumn change: candidate at 11:00", saturday10, L(2026, 10, 26, 9, 0), L(2026, 10, 24, 10, 30), true, true},
      {"autumn change: run after 11:00", saturday10, L(2026, 10, 26, 9, 0), L(2026, 10, 24, 11, 30), true, false},
  };
  for (const auto& c : cases) {
    // Matches changes the counter and the table is const, so each row works on its own copy, which
    // starts at 0.
    Schedule s = c.schedule;
    EXPECT_EQ(s.Matches(c.now, c.last, c.catchup), c.want) << c.name;
    // The count goes up by one whatever the answer was, also for the unknown kind.
    EXPECT_EQ(s.count(), 1u) << c.name;
  }
}

TEST_F(ScheduleTest, OnceIsDueAtTheFirstEvaluationOnly) {
  Schedule once = NewScheduleOnce();
  const base::Time now = L(2026, 12, kMon, 10, 0);
  EXPECT_FALSE(once.IsComplete());
  EXPECT_TRUE(once.Matches(now, {}, false));
  EXPECT_TRUE(once.IsComplete());
  EXPECT_FALSE(once.Matches(now, {}, true));
  // Neither a last run nor permission to catch up makes a completed once-schedule due again; only
  // the counter is asked.
  EXPECT_FALSE(once.Matches(now, now, true));

  // Whatever the first evaluation said, the schedule is complete after it.
  Schedule periodic = NewSchedulePeriodic(hours(1));
  EXPECT_TRUE(periodic.Matches(now, {}, false));
  // The count is 1 here as well, but only the once kind can complete.
  EXPECT_FALSE(periodic.IsComplete());

  // A copy carries the counter; the stored form does not.
  Schedule copy = once;
  EXPECT_TRUE(copy.IsComplete());
  base::JsonWriter w;
  once.ToJson(w);
  auto j = storage::ParseFirstJsonValue(w.Finish());
  ASSERT_TRUE(j.ok());
  Schedule back;
  // An error converts to true, so false means that the text was read.
  ASSERT_FALSE(back.FromJson(*j));
  EXPECT_FALSE(back.IsComplete());
  // The counter restarted at 0 on reading, so the first evaluation after loading is due once more.
  EXPECT_TRUE(back.Matches(now, {}, false));
}

TEST_F(ScheduleTest, NextMatch) {
  struct Case {
    const char* name;
    Schedule schedule;
    base::Time now;
    base::Time want;
    bool valid;
  };
  // The 20 seconds are there on purpose: calendar rows must drop them, while the once and periodic
  // rows start from this exact time.
  const base::Time now = L(2026, 12, kMon, 10, 0, 20);
  Schedule weird;
  weird.Kind = static_cast<ScheduleKind>(9);
  // In the row for earlier today, hour 9 is found last, 23 hours on from 10. It lies before the
  // present hour, so the day search starts at Tuesday and reaches Monday at d = 7. With absent or
  // empty days and a later hour, the search starts at d = 0, fails seven times and also ends at 7.
  const Case cases[] = {
      // A calendar schedule is due from the start of its minute, when the
      // scheduler's pass runs it: the seconds of `now` are not kept.
      {"due now", Calendar(std::vector<int>{1}, {10}, {0}), now, L(2026, 12, kMon, 10, 0), true},
      {"once", NewScheduleOnce(), now, now, true},
      {"periodic", NewSchedulePeriodic(hours(2)), now, now.Add(hours(2)), false},
      {"unknown kind", weird, now, now, false},
      {"later today, at the minute's start", Calendar(std::vector<int>{1}, {22}, {30}), now,
       L(2026, 12, kMon, 22, 30), true},
      {"fractions dropped", Calendar(std::vector<int>{2}, {8}, {15}), now.Add(std::chrono::milliseconds(750)),
       L(2026, 12, kMon + 1, 8, 15), true},
      // The minute is searched from the current one even for a later hour:
      // 22:50, not 22:10.
      {"minute searched from now", Calendar(std::vector<int>{1}, {22}, {10, 50}), L(2026, 12, kMon, 10, 45),
       L(2026, 12, kMon, 22, 50), true},
      {"earlier today: next week", Calendar(std::vector<int>{1}, {9}, {0}), L(2026, 12, kMon, 10, 0),
       L(2026, 12, kMon + 7, 9, 0), true},
      {"tomorrow", Calendar(std::vector<int>{2}, {8}, {15}), L(2026, 12, kMon, 10, 0), L(2026, 12, kMon + 1, 8, 15),
       true},
      // An absent day list contains no day for this search: a week on.
      {"absent days", Calendar(std::nullopt, {22}, {30}), L(2026, 12, kMon, 10, 0), L(2026, 12, kMon + 7, 22, 30),
       true},
      {"empty days", Calendar(std::vector<int>{}, {22}, {30}), L(2026, 12, kMon, 10, 0),
       L(2026, 12, kMon + 7, 22, 30), true},
      // The sum is taken in absolute time: across the spring change the
      // Sunday 10:00 is 11:00 on the wall clock, across the autumn one 09:00.
      {"spring change", Calendar(std::vector<int>{0}, {10}, {0}), L(2026, 3, 28, 23, 0), L(2026, 3, 29, 11, 0),
       true},
      {"autumn change", Calendar(std::vector<int>{0}, {10}, {0}), L(2026, 10, 24, 23, 0), L(2026, 10, 25, 9, 0),
       true},
      // No hour bit: the last hour tried (now + 23) is kept; being earlier
      // than now, it lands a week on.
      {"empty hour mask", Calendar(std::vector<int>{1}, {}, {0}), L(2026, 12, kMon, 10, 0),
       L(2026, 12, kMon + 7, 9, 0), true},
  };
  for (const auto& c : cases) {
    auto [at, valid] = c.schedule.NextMatch(c.now);
    EXPECT_EQ(at.Unix(), c.want.Unix()) << c.name << ": " << LocalRfc3339(at) << " want " << LocalRfc3339(c.want);
    // For a calendar schedule the flag says that the time is not before the present minute, not
    // that a weekday was found: the rows without days expect true as well.
    EXPECT_EQ(valid, c.valid) << c.name;
  }
}

// In a zone whose offset has seconds the local minute starts at 28 seconds
// past a UTC minute; the next run is that start.
TEST(ScheduleZoneTest, NextMatchAtTheLocalMinuteStart) {
  // POSIX zone strings count the offset westward: the first zone is 19 minutes 32 seconds behind
  // UTC, the second 5 hours 30 minutes ahead. The second has no odd seconds and serves as a
  // comparison.
  for (const char* zone : {"LMT0:19:32", "IST-5:30"}) {
    SCOPED_TRACE(zone);
    // Set before any local time is made, since the meaning of those times depends on the zone in
    // force.
    testing::ScopedTz tz(zone);
    Schedule s = Calendar(std::vector<int>{1}, {22}, {30});
    // In the first zone 10:00:20.4 is 10:19:52.4 UTC. Cutting the seconds off the UTC time would
    // give 09:59:28 local, so the start of the minute has to come from the local seconds.
    auto [at, valid] = s.NextMatch(L(2026, 12, kMon, 10, 0, 20).Add(std::chrono::milliseconds(400)));
    EXPECT_TRUE(valid);
    EXPECT_EQ(at, L(2026, 12, kMon, 22, 30));
    EXPECT_EQ(ToLocal(at).second, 0);
  }
}

TEST(ScheduleZoneTest, NewYorkSpringChange) {
  testing::ScopedTz tz("America/New_York");
  // 2026-03-08 02:00 EST becomes 03:00 EDT; a Sunday.
  Schedule s = Calendar(std::vector<int>{0}, {12}, {0});
  // Saturday 12:00 plus 24 hours is 17:00 UTC on Sunday, which reads 13:00 once the clocks have
  // gone forward.
  auto [at, valid] = s.NextMatch(L(2026, 3, 7, 12, 0, 0));
  EXPECT_TRUE(valid);
  EXPECT_EQ(at.Unix(), L(2026, 3, 8, 13, 0).Unix());
  // Being due goes by the wall clock, so the scan is due at 12:00 although 13:00 was shown the day
  // before.
  EXPECT_TRUE(s.Matches(L(2026, 3, 8, 12, 0), {}, false));
}

TEST_F(ScheduleTest, Builder) {
  EXPECT_EQ(ScheduleBuilder().Hourly().Build().Hour, 0xFFFFFFu);
  // Bit 3 is the value 8; 70 has no place in a 64-bit mask and is dropped.
  EXPECT_EQ(ScheduleBuilder().Hours({3, 70}).Build().Hour, 8u);
  EXPECT_EQ(ScheduleBuilder().EveryNHours(6).Build().Hour, (1u << 0) | (1u << 6) | (1u << 12) | (1u << 18));
  EXPECT_EQ(ScheduleBuilder().EveryNMinutes(15).Build().Minute,
            (uint64_t{1} << 0) | (uint64_t{1} << 15) | (uint64_t{1} << 30) | (uint64_t{1} << 45));
  // Exactly the bits 0 to 59, unlike the untouched preset, which has all 64 set.
  EXPECT_EQ(ScheduleBuilder().EveryMinute().Build().Minute, (uint64_t{1} << 60) - 1);
  // Only the first 24 hour values count.
  std::vector<unsigned> many(24, 1);
  many.push_back(5);
  // The 5 is the 25th value and is not read; the 24 repeated ones all set bit 1, which is the
  // value 2.
  EXPECT_EQ(ScheduleBuilder().Hours(many).Build().Hour, 2u);

  Schedule preset = ScheduleBuilder().Build();
  EXPECT_EQ(preset.Kind, ScheduleKind::kCalendar);
  EXPECT_EQ(preset.Days, (std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(preset.Hour, ~uint64_t{0});
  EXPECT_EQ(preset.Minute, ~uint64_t{0});

  ScheduleBuilder b;
  // Build hands out a copy, so the later change to the builder does not reach it. Order and
  // duplicates of the days are kept as given.
  Schedule built = b.Days(std::vector<int>{3, 3, 1}).Build();
  b.Days(std::nullopt);
  EXPECT_EQ(built.Days, (std::vector<int>{3, 3, 1}));
  EXPECT_FALSE(b.Build().Days.has_value());

  // The 11 seconds have no place in the masks and are lost; the rest becomes one weekday, one hour
  // bit and one minute bit.
  Schedule now = ScheduleBuilder().Now(L(2026, 12, kMon, 7, 42, 11)).Build();
  EXPECT_EQ(now.Days, (std::vector<int>{1}));
  EXPECT_EQ(now.Hour, uint64_t{1} << 7);
  EXPECT_EQ(now.Minute, uint64_t{1} << 42);
}

TEST(ConvertSchedTimeTest, BitPositionOfOneBitMasks) {
  EXPECT_EQ(ConvertSchedTime(1), 0);
  EXPECT_EQ(ConvertSchedTime(uint64_t{1} << 22), 22);
  // log2 of this mask lies just above 22 and is rounded down, so the lower bit has no effect.
  EXPECT_EQ(ConvertSchedTime((uint64_t{1} << 22) | 1), 22);
  EXPECT_EQ(ConvertSchedTime(~uint64_t{0}), 64);  // log2 of the double rounds up
  EXPECT_EQ(ConvertSchedTime(0), -1);
}

TEST_F(ScheduleTest, EmptyMasksNeverCatchUp) {
  // 70 is dropped and leaves the minute mask empty, which converts to -1. With a proper minute, a
  // Monday at 11:00 and a last run a week ago would be a missed run.
  Schedule s = Calendar(std::vector<int>{1}, {10}, {70});
  EXPECT_EQ(s.Minute, 0u);
  EXPECT_FALSE(s.Matches(L(2026, 12, kMon, 11, 0), L(2026, 12, kMon - 7, 10, 0), true));
}

services::ScheduledScan_Schedule Sched(std::vector<std::string> days, int hour, int minute) {
  services::ScheduledScan_Schedule s;
  for (auto& d : days) s.add_day(d);
  s.set_hour(hour);
  s.set_minute(minute);
  return s;
}

TEST(ScheduledScanScheduleTest, Converts) {
  struct Case {
    const char* name;
    services::ScheduledScan_Schedule in;
    const char* error;
    std::vector<int> days;
    uint64_t hour, minute;
  };
  // The masks are bit values: hour 3 gives 8, minute 4 gives 16. Minute 61 still fits the mask, so
  // its bit is stored though no clock shows it, while 64 and -1 leave the mask empty. Day names
  // are compared whole, so an abbreviation is refused like an unknown name.
  const Case cases[] = {
      {"names in any case", Sched({"monday", "FRIDAY"}, 22, 30), nullptr, {1, 5}, uint64_t{1} << 22,
       uint64_t{1} << 30},
      {"order and duplicates kept", Sched({"Sunday", "saturday", "sunday"}, 0, 0), nullptr, {0, 6, 0}, 1, 1},
      {"no names: no day", Sched({}, 3, 4), nullptr, {}, 8, 16},
      {"minute 61 never matches", Sched({"monday"}, 3, 61), nullptr, {1}, 8, uint64_t{1} << 61},
      {"minute 64: empty mask", Sched({"monday"}, 3, 64), nullptr, {1}, 8, 0},
      {"negative minute: empty mask", Sched({"monday"}, 3, -1), nullptr, {1}, 8, 0},
      {"hour 24", Sched({"monday"}, 24, 0), "invalid hour", {}, 0, 0},
      {"negative hour", Sched({"monday"}, -1, 0), "invalid hour", {}, 0, 0},
      {"unknown day", Sched({"monday", "Caturday"}, 1, 0), "invalid day index", {}, 0, 0},
      {"abbreviated day", Sched({"mon"}, 1, 0), "invalid day index", {}, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = ScheduledScanSchedule(&c.in);
    if (c.error) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text(), c.error) << c.name;
      // A failed conversion holds no schedule, so the expected fields of such a row are
      // placeholders and must not be compared.
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->Kind, ScheduleKind::kCalendar) << c.name;
    ASSERT_TRUE(r->Days.has_value()) << c.name;
    EXPECT_EQ(*r->Days, c.days) << c.name;
    EXPECT_EQ(r->Hour, c.hour) << c.name;
    EXPECT_EQ(r->Minute, c.minute) << c.name;
  }
  auto none = ScheduledScanSchedule(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Kind, ScheduleKind::kOnce);
}

// Brings the written text into compact form, so that the tests can compare key order and values as
// one string.
std::string Stored(const Schedule& s) {
  base::JsonWriter w;
  s.ToJson(w);
  return tasks::CompactJson(w.Finish());
}

// Intervals are stored in nanoseconds, so an hour is 3600 times 10^9. The masks are plain unsigned
// numbers: hour 22 is 2^22 = 4194304, minute 30 is 2^30 = 1073741824, and the preset is 2^64 - 1,
// which a signed field could not hold.
TEST(ScheduleJsonTest, StoredForm) {
  EXPECT_EQ(Stored(NewScheduleOnce()), R"({"Days":null,"Hour":0,"Minute":0,"Kind":1,"Interval":0})");
  EXPECT_EQ(Stored(NewSchedulePeriodic(hours(1))),
            R"({"Days":null,"Hour":0,"Minute":0,"Kind":2,"Interval":3600000000000})");
  EXPECT_EQ(Stored(ScheduleBuilder().Days(std::vector<int>{1, 5}).Hours({22}).Minutes({30}).Build()),
            R"({"Days":[1,5],"Hour":4194304,"Minute":1073741824,"Kind":0,"Interval":0})");
  EXPECT_EQ(Stored(ScheduleBuilder().Days(std::vector<int>{}).Build()),
            R"({"Days":[],"Hour":18446744073709551615,"Minute":18446744073709551615,"Kind":0,"Interval":0})");
}

TEST(ScheduleJsonTest, ReadsBackAndRefusesBadValues) {
  struct Case {
    const char* name;
    const char* text;
    bool decodes;
    bool valid;
  };
  // Wrong types and masks outside 64 bits fail while reading; day 7, a negative interval and kind
  // 3 are read and refused only by Validate. Rows name just the keys they test, since missing ones
  // keep the defaults of a new schedule.
  const Case cases[] = {
      {"calendar", R"({"Days":[1,5],"Hour":4194304,"Minute":1073741824,"Kind":0,"Interval":0})", true, true},
      {"any key order", R"({"Kind":2,"Interval":5,"Days":null})", true, true},
      {"negative mask", R"({"Hour":-1})", false, false},
      {"mask beyond 64 bits", R"({"Minute":18446744073709551616})", false, false},
      {"fractional mask", R"({"Hour":1.5})", false, false},
      {"mask as text", R"({"Hour":"1"})", false, false},
      {"days not a list", R"({"Days":3})", false, false},
      {"day as text", R"({"Days":["monday"]})", false, false},
      {"day 7", R"({"Days":[7]})", true, false},
      {"negative day", R"({"Days":[-1]})", true, false},
      {"negative interval", R"({"Kind":2,"Interval":-1})", true, false},
      {"unknown kind", R"({"Kind":3})", true, false},
      {"not an object", "[]", false, false},
  };
  for (const auto& c : cases) {
    auto j = storage::ParseFirstJsonValue(c.text);
    // All the texts are well-formed JSON, so a refusal must come from reading the schedule and not
    // from parsing.
    ASSERT_TRUE(j.ok()) << c.name;
    Schedule s;
    base::Error err = s.FromJson(*j);
    EXPECT_EQ(!err, c.decodes) << c.name;
    // Validity is asked only of what was read, so the last column has no effect in rows that do
    // not decode.
    if (!err) {
      EXPECT_EQ(!s.Validate(), c.valid) << c.name << ": " << s.Validate().Text();
    }
  }
}

}  // namespace
}  // namespace tavro::scheduler
