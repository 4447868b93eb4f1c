/*
 * Checks how a status is derived from a run, that a history keeps one status, the exact text it
 * stores, and how it reads good and malformed input. The tests work mostly on text: one helper
 * renders a history as compact JSON, the other parses a literal and passes it to FromJson. The
 * fixture fixes the time zone because timestamps are written with the local offset.
 */
#include "tavro/scheduler/task_history.h"

#include <gtest/gtest.h>

#include "tavro/scheduler/local_time.h"
#include "tavro/scheduler/tz_for_test.h"
#include "tavro/storage/record.h"
#include "tavro/tasks/registry.h"

namespace tavro::scheduler {
namespace {

std::string Stored(const TaskHistory& h) {
  base::JsonWriter w;
  h.ToJson(w);
  return tasks::CompactJson(w.Finish());
}

// A parse failure and a FromJson failure both come back as an error, so callers cannot tell them
// apart.
base::Error Read(TaskHistory& h, const char* text) {
  auto j = storage::ParseFirstJsonValue(text);
  if (!j.ok()) return j.error();
  return h.FromJson(*j);
}

class TaskHistoryTest : public ::testing::Test {
 protected:
  testing::ScopedTz tz_{"Europe/Berlin"};
  // This is 2026-06-09T10:13:20.25Z, which is 12:13:20.25 in Berlin with its summer offset of
  // +02:00.
  const base::Time start_ = base::Time::FromUnix(1'781'000'000, 250'000'000);
};

TEST_F(TaskHistoryTest, StatusOfARun) {
  TaskStatus bad = NewTaskStatus(start_, base::Error::New("boom"), start_.Add(std::chrono::seconds(3)));
  EXPECT_FALSE(bad.Success);
  EXPECT_EQ(bad.Details, "boom");
  EXPECT_EQ(bad.Duration, std::chrono::seconds(3));
  TaskStatus good = NewTaskStatus(start_, {}, start_);
  EXPECT_TRUE(good.Success);
  EXPECT_EQ(good.Details, "");
}

TEST_F(TaskHistoryTest, KeepsOnlyTheLastStatus) {
  TaskHistory h("UpdateDefinitions");
  EXPECT_FALSE(h.Last().has_value());
  EXPECT_EQ(Stored(h), R"({"Id":"UpdateDefinitions","Records":[null]})");
  int visits = 0;
  EXPECT_FALSE(h.Walk([&](const TaskStatus&) {
    ++visits;
    return base::Error();
  }));
  EXPECT_EQ(visits, 0);

  h.Push(NewTaskStatus(start_, base::Error::New("first"), start_));
  // One hour after start_ gives 13:13:20.25+02:00 in the stored text, and the 1500 ms run gives a
  // Duration of 1500000000 ns.
  h.Push(NewTaskStatus(start_.Add(std::chrono::hours(1)), {}, start_.Add(std::chrono::hours(1) + std::chrono::milliseconds(1500))));
  ASSERT_TRUE(h.Last().has_value());
  EXPECT_TRUE(h.Last()->Success);
  EXPECT_EQ(Stored(h),
            R"({"Id":"UpdateDefinitions","Records":[{"Timestamp":"2026-06-09T13:13:20.25+02:00",)"
            R"("Duration":1500000000,"Success":true,"Details":""}]})");
  const base::Error stop = base::Error::New("stop");
  // The empty walk left visits at 0, so a single call brings it to 1, and the visitor's error
  // comes back as Walk's result.
  EXPECT_EQ(h.Walk([&](const TaskStatus&) {
    ++visits;
    return stop;
  }),
            stop);
  EXPECT_EQ(visits, 1);
}

TEST_F(TaskHistoryTest, ReadsTheStoredForm) {
  TaskHistory h("x");
  // Two entries meet one slot, so the second overwrites the first. Its +02:00 timestamp names the
  // same instant as start_.
  ASSERT_FALSE(Read(h,
                    R"({"Id":"UpdateDefinitions","Records":[)"
                    R"({"Timestamp":"2026-06-09T10:13:20Z","Duration":1,"Success":false,"Details":"one"},)"
                    R"({"Timestamp":"2026-06-09T12:13:20.25+02:00","Duration":2,"Success":true,"Details":""}]})"));
  EXPECT_EQ(h.id(), "UpdateDefinitions");
  ASSERT_TRUE(h.Last().has_value());
  EXPECT_EQ(h.Last()->Duration.count(), 2);
  EXPECT_EQ(h.Last()->Timestamp, start_);

  // A trailing null empties the slot: the last entry survives.
  ASSERT_FALSE(Read(h, R"({"Id":"y","Records":[{"Duration":5},null]})"));
  EXPECT_FALSE(h.Last().has_value());
  ASSERT_FALSE(Read(h, R"({"Id":"y","Records":[null]})"));
  EXPECT_EQ(Stored(h), R"({"Id":"y","Records":[null]})");
}

TEST_F(TaskHistoryTest, MalformedInputLeavesTheHistory) {
  TaskHistory h("keep");
  h.Push(NewTaskStatus(start_, {}, start_));
  const std::string before = Stored(h);
  // Covers a wrong type at each level: the document, Id, Records, an entry and an entry's fields.
  // "yesterday" is a string and so passes the type check, but fails as RFC 3339. A JSON null is
  // not listed because FromJson accepts it and changes nothing.
  const char* bad[] = {
      R"({"Id":1})",
      R"({"Records":{}})",
      R"({"Records":[{"Timestamp":"yesterday"}]})",
      R"({"Records":[{"Duration":"1s"}]})",
      R"({"Records":[{"Success":1}]})",
      R"({"Records":[5]})",
      R"("text")",
  };
  for (const char* text : bad) {
    EXPECT_TRUE(Read(h, text)) << text;
    EXPECT_EQ(Stored(h), before) << text;
  }
}

}  // namespace
}  // namespace tavro::scheduler
