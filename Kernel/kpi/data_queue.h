// Memory layout of a data queue shared between the kernel and one client,
// and the client's side of it. Only plain integers and bytes: a client
// library includes this header without the rest of the layer.
//
//   offset 0  u32 queue size   bytes of the entry area (fixed at creation)
//   offset 4  u32 head         next entry to dequeue (written by the client)
//   offset 8  u32 tail         where the next entry goes (written by the kernel)
//   offset 12 entry area       entries: u32 size, then size bytes, padded
//                              to a multiple of 4
//
// The queue is empty when head == tail. An entry never wraps: when the end
// of the area cannot hold it, the kernel writes its size field at the old
// tail (when 4 bytes remain) and the entry itself at offset 0; a reader that
// finds an entry that would pass the end goes to offset 0.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kpi {

constexpr uint32_t kDataQueueHeaderSize = 12;
constexpr uint32_t kDataQueueEntryHeaderSize = 4;

constexpr uint32_t DataQueueEntrySize(uint32_t data_size) {
  return kDataQueueEntryHeaderSize + ((data_size + 3u) & ~3u);
}

// Result of a dequeue.
enum class DequeueResult {
  kOk,          // one entry copied, head advanced
  kEmpty,       // nothing queued
  kTooSmall,    // the entry does not fit the buffer; *size tells its size, nothing taken
  kCorrupt,     // indices or sizes that cannot be right; nothing taken
};

// Takes one entry from a mapped queue of `mapped_size` bytes into `buf`
// (capacity `*size`; on return the entry's size). Every index and size is
// checked against the mapping before it is used.
DequeueResult DataQueueDequeue(void* mapped, size_t mapped_size, void* buf, uint32_t* size);
// True when an entry is waiting.
bool DataQueueDataAvailable(const void* mapped, size_t mapped_size);

}  // namespace kpi
