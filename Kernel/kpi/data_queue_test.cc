/*
 * Drives a 256-byte queue from both ends: entries go in through enqueue as the kernel would put
 * them, and come out through DataQueueDequeue on the raw shared memory as a client would read
 * them. The two ends meet only in that memory, so tests can also overwrite its header between
 * calls and check how each side reacts. The fixture holds one reference on the queue and one on
 * its memory.
 */
#include "Kernel/kpi/data_queue.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "Kernel/kpi/iokit.h"

namespace kpi {
namespace {

struct Header {
  uint32_t queue_size, head, tail;
};

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    q_ = IODataQueue::withCapacity(256);
    ASSERT_NE(q_, nullptr);
    md_ = q_->getMemoryDescriptor();
  }
  void TearDown() override {
    md_->release();
    q_->release();
  }
  Header* H() { return static_cast<Header*>(md_->getBytesNoCopy()); }
  DequeueResult Take(std::vector<uint8_t>* out) {
    uint8_t buf[512];
    uint32_t size = sizeof(buf);
    auto r = DataQueueDequeue(md_->getBytesNoCopy(), md_->getLength(), buf, &size);
    if (r == DequeueResult::kOk) out->assign(buf, buf + size);
    return r;
  }
  IODataQueue* q_ = nullptr;
  IOMemoryDescriptor* md_ = nullptr;
};

TEST_F(QueueTest, EntriesComeOutInOrderAcrossTheWrap) {
  std::deque<std::vector<uint8_t>> expected;
  std::vector<uint8_t> got;
  for (int round = 0; round < 500; ++round) {
    // Varying sizes make the wrap land everywhere.
    uint32_t n = 1 + static_cast<uint32_t>(round * 37) % 90;
    std::vector<uint8_t> e(n, static_cast<uint8_t>(round));
    // Draining one entry per refusal keeps the queue nearly full. An empty queue must take any of
    // these entries: the largest, 90 bytes, occupies 96, which fits behind a tail up to 160 or
    // before a head beyond it.
    while (!q_->enqueue(e.data(), n)) {
      ASSERT_FALSE(expected.empty());
      ASSERT_EQ(Take(&got), DequeueResult::kOk);
      EXPECT_EQ(got, expected.front());
      expected.pop_front();
    }
    expected.push_back(e);
  }
  while (!expected.empty()) {
    ASSERT_EQ(Take(&got), DequeueResult::kOk);
    EXPECT_EQ(got, expected.front());
    expected.pop_front();
  }
  EXPECT_EQ(Take(&got), DequeueResult::kEmpty);
  EXPECT_FALSE(DataQueueDataAvailable(md_->getBytesNoCopy(), md_->getLength()));
}

TEST_F(QueueTest, FullQueueRefusesWhatDoesNotFit) {
  std::vector<uint8_t> e(100, 1);
  EXPECT_TRUE(q_->enqueue(e.data(), 100));
  EXPECT_TRUE(q_->enqueue(e.data(), 100));
  // Two records of 104 bytes put the tail at 208; the 48 bytes left are too few, and with the head
  // at 0 there is no room at the start.
  EXPECT_FALSE(q_->enqueue(e.data(), 100));
  EXPECT_FALSE(q_->enqueue(e.data(), 257));
  std::vector<uint8_t> got;
  EXPECT_EQ(Take(&got), DequeueResult::kOk);
  // The freed start holds 104 bytes; an entry must leave a gap to the head.
  EXPECT_FALSE(q_->enqueue(e.data(), 100));
  // 96 bytes make a record of 100, which stays below the head at 104, so it wraps to the start.
  EXPECT_TRUE(q_->enqueue(e.data(), 96));
}

TEST_F(QueueTest, ClientWrittenIndicesAreNeverTrusted) {
  std::vector<uint8_t> e(8, 7);
  ASSERT_TRUE(q_->enqueue(e.data(), 8));
  // Just past the end, far past it, unaligned, and exactly the capacity, which is already out of
  // range.
  struct Case {
    uint32_t head;
  } cases[] = {{257}, {0xFFFFFFF0u}, {3}, {256}};
  for (const auto& c : cases) {
    H()->head = c.head;
    EXPECT_FALSE(q_->enqueue(e.data(), 8)) << c.head;
  }
  // A client that shrinks the size it sees cannot make the kernel write elsewhere.
  H()->head = 0;
  H()->queue_size = 1u << 30;
  EXPECT_TRUE(q_->enqueue(e.data(), 8));
  // The reader refuses what cannot be right as well.
  std::vector<uint8_t> got;
  EXPECT_EQ(Take(&got), DequeueResult::kCorrupt);
  H()->queue_size = 256;
  uint32_t huge = 100000;
  std::memcpy(static_cast<uint8_t*>(md_->getBytesNoCopy()) + kDataQueueHeaderSize, &huge, 4);
  H()->head = 0;
  // Head 0 and tail 12 are plausible indices, so the entry's own size of 100000 is what gives the
  // corruption away.
  H()->tail = 12;
  EXPECT_EQ(Take(&got), DequeueResult::kCorrupt);
}

// The memory's descriptor goes to the client; neither a shrink (which would
// make the kernel's next write fault) nor a growth may take.
TEST_F(QueueTest, ClientCannotResizeTheMemory) {
  const int fd = md_->GetSharedFd();
  ASSERT_GE(fd, 0);
  for (off_t size : {off_t{0}, static_cast<off_t>(md_->getLength()) * 2}) {
    errno = 0;
    EXPECT_EQ(ftruncate(fd, size), -1) << size;
    EXPECT_EQ(errno, EPERM) << size;
  }
  struct stat st;
  ASSERT_EQ(fstat(fd, &st), 0);
  EXPECT_EQ(static_cast<size_t>(st.st_size), md_->getLength());
  std::vector<uint8_t> e(8, 7), got;
  ASSERT_TRUE(q_->enqueue(e.data(), 8));
  EXPECT_EQ(Take(&got), DequeueResult::kOk);
  EXPECT_EQ(got, e);
}

TEST_F(QueueTest, NotificationPortHearsEveryEnqueue) {
  struct Port : NotificationPort {
    int signals = 0;
    void SendDataAvailable() override { ++signals; }
  };
  // Must be on the heap, since the last release deletes it. The queue takes its own reference, so
  // the test's stays good for reading signals.
  auto* p = new Port;
  q_->setNotificationPort(p);
  uint8_t b = 1;
  q_->enqueue(&b, 1);
  q_->enqueue(&b, 1);
  EXPECT_EQ(p->signals, 2);
  q_->setNotificationPort(nullptr);
  p->release();
}

}  // namespace
}  // namespace kpi
