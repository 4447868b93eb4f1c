// A queue's memory as a client may leave it: the kernel's enqueue and the
// reader's dequeue must stay inside the mapping whatever the indices say.
#include <cstdint>
#include <initializer_list>
#include <cstring>

#include "Kernel/kpi/data_queue.h"
#include "Kernel/kpi/iokit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kpi::IODataQueue* q = kpi::IODataQueue::withCapacity(4096);
  static kpi::IOMemoryDescriptor* md = q->getMemoryDescriptor();
  auto* mem = static_cast<uint8_t*>(md->getBytesNoCopy());
  size_t n = size < md->getLength() ? size : md->getLength();
  std::memset(mem, 0, md->getLength());
  std::memcpy(mem, data, n);
  uint8_t entry[300] = {1, 2, 3};
  for (uint32_t len : {1u, 17u, 300u}) q->enqueue(entry, len);
  uint8_t buf[4096];
  for (int i = 0; i < 8; ++i) {
    uint32_t got = sizeof(buf);
    if (kpi::DataQueueDequeue(mem, md->getLength(), buf, &got) != kpi::DequeueResult::kOk) break;
  }
  return 0;
}
