/*
 * Checks the order in which waiting scans leave the queue, that an id waits at most once, and
 * which records Push refuses. Two helpers wrap probe tasks in records, and a third pops until the
 * queue is empty, so that a test can compare the whole order at once.
 */
#include "tavro/scheduler/scan_queue.h"

#include <gtest/gtest.h>

#include "tavro/tasks/testing_tasks.h"

namespace tavro::scheduler {
namespace {

using tasks::testing::ProbeScanTask;
using tasks::testing::ProbeTask;

std::shared_ptr<ScheduledTask> Record(const std::string& id, std::shared_ptr<tasks::Task> task) {
  auto r = std::make_shared<ScheduledTask>();
  r->Id = id;
  r->task = std::move(task);
  return r;
}

std::shared_ptr<ScheduledTask> Scan(const std::string& id, services::ScanType type) {
  return Record(id, std::make_shared<ProbeScanTask>(type, id));
}

std::vector<std::string> Drain(ScanTaskQueue& q) {
  std::vector<std::string> out;
  // Pop gives a null record on an empty queue and Push refuses null records, so a null here can
  // only mean the end.
  for (auto [r, h] = q.Pop(); r; std::tie(r, h) = q.Pop()) out.push_back(r->Id);
  return out;
}

TEST(ScanTaskQueueTest, PopsCustomThenQuickThenFull) {
  ScanTaskQueue q;
  // Pushed lowest priority first, so that insertion order, A, B, C, would fail the test.
  q.Push(Scan("A", services::Full), std::make_shared<TaskHistory>("A"));
  q.Push(Scan("B", services::Quick), std::make_shared<TaskHistory>("B"));
  q.Push(Scan("C", services::Custom), std::make_shared<TaskHistory>("C"));
  EXPECT_EQ(q.Len(), 3u);
  EXPECT_EQ(q.Peek().first->Id, "C");
  auto [record, history] = q.Pop();
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Id, "C");
  EXPECT_EQ(history->id(), "C");
  EXPECT_EQ(Drain(q), (std::vector<std::string>{"B", "A"}));
}

TEST(ScanTaskQueueTest, ManyOfEachKeepTheTypeOrder) {
  ScanTaskQueue q;
  const services::ScanType order[] = {services::Full, services::Quick, services::Custom};
  for (int i = 0; i < 30; ++i) {
    // 7 leaves 1 when divided by 3, so the types rotate and each gets 10 of the 30 scans.
    const auto type = order[(i * 7) % 3];
    q.Push(Scan(std::to_string(type) + "-" + std::to_string(i), type), nullptr);
  }
  std::vector<std::string> ids = Drain(q);
  ASSERT_EQ(ids.size(), 30u);
  for (size_t i = 0; i < ids.size(); ++i) {
    // Ids begin with the type's number, which does not follow the priority: 2 is Custom, 0 Quick,
    // 1 Full.
    const char want = i < 10 ? '2' : i < 20 ? '0' : '1';
    EXPECT_EQ(ids[i][0], want) << i;
  }
}

TEST(ScanTaskQueueTest, EachIdWaitsOnce) {
  ScanTaskQueue q;
  auto c = Scan("C", services::Custom);
  q.Push(c, nullptr);
  q.Push(c, nullptr);
  // A different record under a waiting id is refused too: the id decides, not the pointer.
  q.Push(Scan("C", services::Quick), nullptr);
  EXPECT_EQ(q.Len(), 1u);
  EXPECT_EQ(q.Pop().first, c);
  // Pop has freed the id, so the same record may wait again.
  q.Push(c, nullptr);
  EXPECT_EQ(q.Len(), 1u);
}

TEST(ScanTaskQueueTest, RefusesWhatIsNoScan) {
  ScanTaskQueue q;
  q.Push(nullptr, nullptr);
  q.Push(Record("plain", std::make_shared<ProbeTask>()), nullptr);
  q.Push(Record("empty", nullptr), nullptr);
  EXPECT_EQ(q.Len(), 0u);
  auto [r, h] = q.Pop();
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(q.Peek().first, nullptr);
}

TEST(ScanTaskQueueTest, UnknownTypeStillComesOut) {
  ScanTaskQueue q;
  // Push tests the task's class and not its scan type, so the unknown type 9 is accepted.
  q.Push(Scan("odd", static_cast<services::ScanType>(9)), nullptr);
  q.Push(Scan("Q", services::Quick), nullptr);
  q.Push(Scan("F", services::Full), nullptr);
  auto ids = Drain(q);
  ASSERT_EQ(ids.size(), 3u);
  // Quick before Full; the unknown one anywhere.
  auto pos = [&](const char* id) { return std::find(ids.begin(), ids.end(), id) - ids.begin(); };
  EXPECT_LT(pos("Q"), pos("F"));
}

}  // namespace
}  // namespace tavro::scheduler
