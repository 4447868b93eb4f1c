/*
 * Reads entries from the shared queue on the client's side. Indices are loaded with acquire and
 * copied to locals before they are checked, since the other side can change the memory meanwhile.
 * The head is stored last, with release, so an entry is copied out before its space is given back.
 */
#include "Kernel/kpi/data_queue.h"

#include <atomic>
#include <cstring>

namespace kpi {
namespace {

struct Header {
  uint32_t queue_size;
  uint32_t head;
  uint32_t tail;
};

uint32_t Load(const void* p) { return __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_ACQUIRE); }
void Store(void* p, uint32_t v) { __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELEASE); }

}  // namespace

bool DataQueueDataAvailable(const void* mapped, size_t mapped_size) {
  if (!mapped || mapped_size < kDataQueueHeaderSize) return false;
  auto* h = static_cast<const Header*>(mapped);
  return Load(&h->head) != Load(&h->tail);
}

DequeueResult DataQueueDequeue(void* mapped, size_t mapped_size, void* buf, uint32_t* size) {
  if (!mapped || !size || mapped_size < kDataQueueHeaderSize) return DequeueResult::kCorrupt;
  auto* h = static_cast<Header*>(mapped);
  auto* area = static_cast<uint8_t*>(mapped) + kDataQueueHeaderSize;
  uint32_t qsize = Load(&h->queue_size);
  if (qsize > mapped_size - kDataQueueHeaderSize) return DequeueResult::kCorrupt;
  uint32_t head = Load(&h->head);
  uint32_t tail = Load(&h->tail);
  if (head == tail) return DequeueResult::kEmpty;
  if (head > qsize || tail > qsize || (head & 3u) || (tail & 3u)) return DequeueResult::kCorrupt;
  uint32_t at = head;
  uint32_t dsize = 0;
  // With a 100-byte area and the head at 96, 4 bytes remain: the size can be read, but a 20-byte
  // entry needs 24, so reading goes on at offset 0.
  if (qsize - at < kDataQueueEntryHeaderSize) {
    at = 0;
  } else {
    std::memcpy(&dsize, area + at, sizeof(dsize));
    if (dsize > qsize || DataQueueEntrySize(dsize) > qsize - at) at = 0;
  }
  std::memcpy(&dsize, area + at, sizeof(dsize));
  // The plain comparison comes first because rounding up could overflow: a size of 0xFFFFFFFF
  // would count as a 4-byte entry.
  if (dsize > qsize || DataQueueEntrySize(dsize) > qsize - at) return DequeueResult::kCorrupt;
  if (dsize > *size) {
    *size = dsize;
    return DequeueResult::kTooSmall;
  }
  std::memcpy(buf, area + at + kDataQueueEntryHeaderSize, dsize);
  *size = dsize;
  uint32_t next = at + DataQueueEntrySize(dsize);
  if (next >= qsize) next = 0;
  Store(&h->head, next);
  return DequeueResult::kOk;
}

}  // namespace kpi
