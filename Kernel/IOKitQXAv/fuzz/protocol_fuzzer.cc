// Records as they cross between user space and the driver: verdicts and
// string commands from the client, queue entries as the client reads them.
#include <cstdint>
#include <initializer_list>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace proto = com_Quovane_iokit_av_protocol;
  proto::ScanResult r;
  proto::ParseScanResult(data, size, &r);
  proto::StrCommand c;
  proto::ParseStrCommand(data, size, &c);
  auto e = proto::ParseQueueEntry(data, size);
  if (e.kind == proto::EntryKind::kRecord) {
    uint8_t out[com_Quovane_iokit_av_const::kRecordSize];
    for (uint32_t v : {48u, 36u, 20u}) proto::BuildQueueEntry(e.record, v, out);
  }
  return 0;
}
