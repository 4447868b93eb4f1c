// A user-space process's connection to the simulated kernel: service
// matching, one user-client connection, external methods, the shared queue
// and its notification port, and injected accesses. Requests on one
// connection are answered in order; the calls are safe from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/kpi/kern_types.h"
#include "Kernel/kpi/sim_protocol.h"

namespace kpi::sim {

class SimClient {
 public:
  SimClient() = default;
  ~SimClient();
  SimClient(const SimClient&) = delete;
  SimClient& operator=(const SimClient&) = delete;

  // Connects to the simulator's socket; false with errno set on failure.
  bool Connect(const std::string& socket_path = SocketPath());
  void Disconnect();
  bool connected() const { return sock_ >= 0; }

  // kIOReturnSuccess when a service of the class is published,
  // kIOReturnNoDevice when not; kIOReturnIPCError when the simulator is
  // not reachable; kIOReturnNotPrivileged when it refused this process.
  IOReturn Match(const std::string& class_name);
  // Opens the service's user client of `type` on this connection.
  IOReturn Open(const std::string& class_name, uint32_t type);
  IOReturn CallMethod(uint32_t selector, const std::vector<uint64_t>& scalars, const void* structure = nullptr,
                      uint32_t structure_size = 0);
  // Maps the user client's memory of `type` (shared, read-write).
  IOReturn MapMemory(uint32_t type, void** address, size_t* size);
  void UnmapMemory();
  // Registers a new notification port; its descriptor becomes readable when
  // the kernel signals data (read 8 bytes to clear it).
  IOReturn RegisterNotificationPort(uint32_t type, uint32_t ref_con);
  int notification_fd() const { return port_fd_; }
  // Waits for a signal on the port: 1 signalled, 0 timed out, -1 error.
  int WaitForNotification(int timeout_ms);
  // Signals the notification port as the kernel does: a wait in progress,
  // or the next one, returns at once. Safe from another thread while the
  // port stays registered.
  void Notify();
  IOReturn CloseService();
  // Performs one access; *kauth_answer is KAUTH_RESULT_DENY for a refused one.
  IOReturn Inject(const InjectRequest& request, int32_t* kauth_answer);
  IOReturn Ping(uint32_t* simulator_pid);
  IOReturn Unload();

 private:
  IOReturn RoundTrip(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply, int send_fd,
                     int* recv_fd);

  std::mutex mu_;
  int sock_ = -1;
  int port_fd_ = -1;
  void* mapped_ = nullptr;
  size_t mapped_size_ = 0;
};

}  // namespace kpi::sim
