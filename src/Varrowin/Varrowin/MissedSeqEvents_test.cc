/*
 * Drives the gap reporter end to end: the fixture registers Collect on the critical channel, a
 * test posts gaps, and the reader thread turns them into reports. Those reports arrive on that
 * thread, so g_mu guards g_reports and the tests poll for results instead of expecting them right
 * after post. uninit joins the thread, so once it returns g_reports no longer grows.
 */
#include "src/Varrowin/Varrowin/MissedSeqEvents.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

std::mutex g_mu;
std::vector<EktUmMissedCriticalEvt> g_reports;

void Collect(const EktUmCriticalEvent* e, void*) {
  std::lock_guard<std::mutex> l(g_mu);
  g_reports.push_back(*reinterpret_cast<const EktUmMissedCriticalEvt*>(e));
}

size_t Reports() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_reports.size();
}

// Polls up to 500 times at 5 ms, about 2.5 seconds, and returns as soon as n reports are in.
bool WaitReports(size_t n) {
  for (int i = 0; i < 500 && Reports() < n; ++i) std::this_thread::sleep_for(milliseconds(5));
  return Reports() >= n;
}

class MissedSeqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard<std::mutex> l(g_mu);
    g_reports.clear();
    registry_.RegisterCallback(&Collect, nullptr, "fp_critical_event_callback_fn");
  }
  CallbackHelper<fp_critical_event_callback_fn> registry_;
};

TEST_F(MissedSeqTest, GapOfThreeIsCounted) {
  MissedSeqEvents m(&registry_);
  ASSERT_TRUE(m.init());
  // With 10 seen last, 11 was due; receiving 14 means 11, 12 and 13 are missing, so 14 - 11 = 3.
  EXPECT_TRUE(m.post(33, 14 - (10 + 1)));
  ASSERT_TRUE(WaitReports(1));
  m.uninit();
  std::lock_guard<std::mutex> l(g_mu);
  EXPECT_EQ(g_reports[0].kind, 0u);
  for (int t = 0; t < 128; ++t) EXPECT_EQ(g_reports[0].missed[t], t == 33 ? 3u : 0u);
}

TEST_F(MissedSeqTest, BurstIsReportedIn128EntryPasses) {
  MissedSeqEvents m(&registry_);
  // Posted before the reader runs, so the passes are full.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(m.post(1, 1));
  ASSERT_TRUE(m.init());
  ASSERT_TRUE(WaitReports(3));
  m.uninit();
  std::lock_guard<std::mutex> l(g_mu);
  ASSERT_EQ(g_reports.size(), 3u);
  // 300 entries split into passes of 128, 128 and 44.
  EXPECT_EQ(g_reports[0].missed[1], 128u);
  EXPECT_EQ(g_reports[1].missed[1], 128u);
  EXPECT_EQ(g_reports[2].missed[1], 44u);
}

TEST_F(MissedSeqTest, TooLargeTypesAreDropped) {
  MissedSeqEvents m(&registry_);
  ASSERT_TRUE(m.init());
  m.post(128, 5);
  // The oversized type is still taken from the ring, and its pass still calls the registry, so an
  // all-zero report arrives.
  ASSERT_TRUE(WaitReports(1));
  m.uninit();
  std::lock_guard<std::mutex> l(g_mu);
  for (uint32_t c : g_reports[0].missed) EXPECT_EQ(c, 0u);
}

TEST_F(MissedSeqTest, ConcurrentPostersLoseNothing) {
  MissedSeqEvents m(&registry_);
  ASSERT_TRUE(m.init());
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) m.post(static_cast<uint32_t>(t), 1);
    });
  }
  for (auto& p : posters) p.join();
  uint64_t total = 0;
  for (int i = 0; i < 1000 && total < 8000; ++i) {
    std::this_thread::sleep_for(milliseconds(5));
    std::lock_guard<std::mutex> l(g_mu);
    // Entries spread over an unpredictable number of reports, so the sum restarts from zero on
    // each poll; 4 threads times 2000 posts gives 8000.
    total = 0;
    for (auto& r : g_reports) {
      for (int t = 0; t < 4; ++t) total += r.missed[t];
    }
  }
  m.uninit();
  EXPECT_EQ(total, 8000u);
}

TEST_F(MissedSeqTest, StopLeavesPendingUnreported) {
  MissedSeqEvents m(&registry_);
  ASSERT_TRUE(m.init());
  m.uninit();
  m.post(2, 1);
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(Reports(), 0u);
}

}  // namespace
