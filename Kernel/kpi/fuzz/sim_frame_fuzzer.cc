// Frames and call payloads as a client may send them to the simulator.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "Kernel/kpi/sim_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> payload(data, data + size);
  kpi::sim::CallArgs call;
  kpi::sim::ParseCallPayload(payload, &call);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  size_t n = size > 60000 ? 60000 : size;  // fits the socket buffer
  if (n) (void)!write(sv[0], data, n);
  shutdown(sv[0], SHUT_WR);
  kpi::sim::FrameHeader h;
  std::vector<uint8_t> p;
  int fd = -1;
  while (kpi::sim::RecvFrame(sv[1], &h, &p, &fd)) {
    if (fd >= 0) close(fd);
    if (h.type == kpi::sim::kCall) kpi::sim::ParseCallPayload(p, &call);
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
