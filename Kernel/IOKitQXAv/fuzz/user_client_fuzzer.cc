// Everything a client can send the driver's user client: selectors, scalar
// commands and options, verdict records and string commands.
#include <cstdint>
#include <cstring>
#include <vector>

#include "Kernel/IOKitQXAv/IOKitQXAv.h"
#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"
#include "Kernel/kpi/clock.h"
#include "Kernel/kpi/iolog.h"
#include "Kernel/kpi/proc.h"

namespace {

struct Kernel {
  kpi::FakeProcessTable procs;
  kpi::CapturingLogSink log;
  kpi::KextHost kext{IOKitQXAvPersonality()};
  kpi::IOService* service = nullptr;
  kpi::ProcInfo client{100, 1, 0, "client"};
  Kernel() {
    kpi::SetProcessTable(&procs);
    kpi::SetLogSink(&log);
    // Closing a session keeps a kernel second for late listener calls; no
    // access runs here, so let that second pass in a millisecond.
    kpi::SetClockRate(1000.0);
    procs.Add(client);
    procs.Add({200, 1, 0, "other"});
    kext.Load();
    service = kpi::KextHost::FindPublished(com_Quovane_iokit_av_const::kServiceClass);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Kernel k;
  // The lines of the input before, including those logged after it
  // returned or by an input that never got a session: the sink keeps only
  // one input's worth.
  k.log.Clear();
  kpi::IOUserClient* uc = nullptr;
  kpi::task t{k.client.pid, k.client.uid, k.client.name};
  if (kpi::KextHost::ServiceOpen(k.service, t, 0, &uc) != kpi::kIOReturnSuccess) return 0;
  kpi::CurrentProcessScope scope(k.client);
  // Input: a sequence of calls, each: u16 selector offset, u8 scalar count,
  // u16 structure size, scalars (u32 each), structure bytes.
  size_t at = 0;
  while (at + 5 <= size) {
    uint16_t sel;
    std::memcpy(&sel, data + at, 2);
    uint8_t nscalars = data[at + 2] % 5;
    uint16_t ssize;
    std::memcpy(&ssize, data + at + 3, 2);
    at += 5;
    uint64_t scalars[4] = {};
    for (int i = 0; i < nscalars && at + 4 <= size; ++i, at += 4) {
      uint32_t v;
      std::memcpy(&v, data + at, 4);
      scalars[i] = v;
    }
    size_t take = ssize < size - at ? ssize : size - at;
    std::vector<uint8_t> structure(data + at, data + at + take);
    at += take;
    kpi::IOExternalMethodArguments a;
    a.scalarInput = scalars;
    a.scalarInputCount = nscalars;
    a.structureInput = structure.empty() ? nullptr : structure.data();
    a.structureInputSize = static_cast<uint32_t>(structure.size());
    uc->externalMethod(660u + (sel % 16u), &a);
  }
  uc->clientClose();
  uc->release();
  return 0;
}
