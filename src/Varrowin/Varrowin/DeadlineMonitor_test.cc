/*
 * Tests the fire-time formula on its own, then the monitor against simulated messages with real
 * deadlines. The fixture's handler keeps each message unanswered, so an answer comes from the
 * monitor or from the test itself. The simulator records when and how each message was answered
 * and how many deadlines were missed.
 */
#include "src/Varrowin/Varrowin/DeadlineMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "src/Varrowin/platform/es_simulator.h"
#include "src/Varrowin/platform/mach_time.h"

namespace {

using tavro::es::EsSimulator;
using tavro::es::FileSpec;
using std::chrono::milliseconds;

// The rows at 1500 and 1501 sit on either side of the limit: 500 ms left gives the midpoint 1250,
// while 501 ms left gives 1501 - 500 = 1001.
TEST(FireTimeTest, Table) {
  struct Case {
    uint64_t now, deadline, fire;
  };
  const Case cases[] = {
      {1000, 11000, 10500},  // ten seconds left: 500 ms before
      {1000, 1500, 1250},    // 500 ms left: the midpoint
      {1000, 1300, 1150},
      {1000, 1501, 1001},
      {2000, 1000, 500},  // already past: deadline - 500, in the past
  };
  for (const auto& c : cases) EXPECT_EQ(FireTime(c.now, c.deadline), c.fire) << c.now << " " << c.deadline;
}

class DeadlineMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last test expects exactly one missed deadline, so counts from earlier tests must not
    // carry over.
    EsSimulator::Get().Reset();
    ASSERT_EQ(es_new_client(&client_, [this](es_client_t*, const es_message_t* m) {
      std::lock_guard<std::mutex> l(mu_);
      // A message is valid only during the handler, so a copy is kept until TearDown frees it.
      held_.push_back(es_copy_message(m));
      cv_.notify_all();
    }), ES_NEW_CLIENT_RESULT_SUCCESS);
    es_event_type_t types[] = {ES_EVENT_TYPE_AUTH_OPEN, ES_EVENT_TYPE_AUTH_EXEC};
    es_subscribe(client_, types, 2);
  }
  void TearDown() override {
    for (auto* m : held_) es_free_message(m);
    es_delete_client(client_);
  }
  es_message_t* Deliver(std::unique_ptr<tavro::es::Message> m, uint64_t* id) {
    size_t n;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The size before injection is the index the new message will get, which holds as long as
      // messages are delivered one at a time.
      n = held_.size();
    }
    *id = EsSimulator::Get().Inject(std::move(m)).at(0);
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return held_.size() > n; });
    return held_[n];
  }
  es_client_t* client_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<es_message_t*> held_;
};

TEST_F(DeadlineMonitorTest, AnswersShortlyBeforeTheDeadlineWithRequestedFlags) {
  DeadlineMonitor mon;
  ASSERT_TRUE(mon.Init());
  auto m = tavro::es::MakeOpen(ES_ACTION_TYPE_AUTH, FileSpec{"/f", 0100644, 1, 1, 1}, FREAD);
  // Due in 1.5 seconds, so the fire time is about 1 second from now.
  m->SetDeadlineIn(1'500'000'000ull);
  uint64_t id = 0;
  es_message_t* msg = Deliver(std::move(m), &id);
  EventMonitorData rec(client_, msg);
  mon.Add(&rec);
  auto a = EsSimulator::Get().WaitAnswer(id, milliseconds(3000));
  ASSERT_TRUE(a.has_value());
  EXPECT_TRUE(a->flags_form);
  EXPECT_EQ(a->flags, FREAD);
  EXPECT_FALSE(a->cache);
  int64_t before = static_cast<int64_t>(a->deadline - a->answered_at) / 1'000'000;
  // The monitor wakes 100 ms before the fire time, so the answer lands about 600 ms ahead of the
  // deadline. The bounds leave room for a late wake-up.
  EXPECT_GE(before, 450);
  EXPECT_LE(before, 700);
  // Taking the monitor's lock here makes its write to responded visible to the check below.
  mon.Remove(&rec);
  EXPECT_TRUE(rec.responded);
  mon.Uninit();
}

TEST_F(DeadlineMonitorTest, ShortAndPastDeadlinesAndRemoval) {
  DeadlineMonitor mon;
  ASSERT_TRUE(mon.Init());
  auto exec = [] {
    return tavro::es::MakeExec(ES_ACTION_TYPE_AUTH, tavro::es::ProcessSpec{}, {"x"});
  };
  auto m = exec();
  // The midpoint is only 150 ms away, inside the monitor's 200 ms window, so it answers as soon as
  // it sees the record.
  m->SetDeadlineIn(300'000'000ull);
  uint64_t id1 = 0;
  es_message_t* short_msg = Deliver(std::move(m), &id1);
  EventMonitorData short_rec(client_, short_msg);
  mon.Add(&short_rec);
  auto a = EsSimulator::Get().WaitAnswer(id1, milliseconds(1000));
  ASSERT_TRUE(a.has_value());
  EXPECT_FALSE(a->late);
  mon.Remove(&short_rec);

  // A record removed in time is never answered by the monitor.
  m = exec();
  uint64_t id2 = 0;
  es_message_t* msg = Deliver(std::move(m), &id2);
  EventMonitorData rec(client_, msg);
  mon.Add(&rec);
  mon.Remove(&rec);
  EXPECT_FALSE(rec.responded);
  es_respond_auth_result(client_, msg, ES_AUTH_RESULT_DENY, false);

  // After Uninit nothing is watched.
  mon.Uninit();
  m = exec();
  m->SetDeadlineIn(100'000'000ull);
  uint64_t id3 = 0;
  es_message_t* late = Deliver(std::move(m), &id3);
  EventMonitorData late_rec(client_, late);
  // The monitor is stopped and ignores the record, so the message runs out its 100 ms unanswered.
  mon.Add(&late_rec);
  // Polls for up to 2 seconds until the simulator notices the missed deadline.
  for (int i = 0; i < 400 && EsSimulator::Get().Stats().missed_deadlines == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_FALSE(late_rec.responded);
  // A count of one also shows that the first two messages were answered in time.
  EXPECT_EQ(EsSimulator::Get().Stats().missed_deadlines, 1u);
}

}  // namespace
