// The IOKit user-space calls that libHastrel makes, as a small interface of
// our own: service matching, opening a user client, external methods, the
// shared request queue and its notification port. The implementation here
// speaks the simulated kernel's socket protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/kpi/sim_client.h"

namespace qx::iokit {

using IOReturn = int32_t;

// One user-client connection. Shared ownership stands for the connection's
// references: whoever holds one keeps the connection usable.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual IOReturn CallScalar(uint32_t selector, const std::vector<uint64_t>& inputs) = 0;
  virtual IOReturn CallStruct(uint32_t selector, const void* data, uint32_t size) = 0;
  // Registers the queue's notification port and maps the queue memory.
  virtual IOReturn MapQueue(void** address, size_t* size) = 0;
  virtual IOReturn UnmapQueue() = 0;
  // 1 signalled, 0 timed out, -1 the port failed; a negative timeout
  // waits without end.
  virtual int WaitForData(int timeout_ms) = 0;
  // Ends a WaitForData in progress (or the next one) as a signal would.
  virtual void Wake() = 0;
  virtual IOReturn Close() = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // 0 when a service of the class is published, kIOReturnNoDevice when not.
  virtual IOReturn Match(const std::string& class_name) = 0;
  virtual IOReturn Open(const std::string& class_name, uint32_t type, std::shared_ptr<Connection>* out) = 0;
};

// Over the simulator's socket ($QXKSIM_SOCKET).
class SimRegistry : public Registry {
 public:
  IOReturn Match(const std::string& class_name) override;
  IOReturn Open(const std::string& class_name, uint32_t type, std::shared_ptr<Connection>* out) override;
};

class SimConnection : public Connection {
 public:
  SimConnection() = default;
  ~SimConnection() override;
  kpi::sim::SimClient& client() { return client_; }
  IOReturn CallScalar(uint32_t selector, const std::vector<uint64_t>& inputs) override;
  IOReturn CallStruct(uint32_t selector, const void* data, uint32_t size) override;
  IOReturn MapQueue(void** address, size_t* size) override;
  IOReturn UnmapQueue() override;
  int WaitForData(int timeout_ms) override;
  void Wake() override;
  IOReturn Close() override;

 private:
  kpi::sim::SimClient client_;
};

// The registry the library uses (the simulator's unless a test put another).
Registry& DefaultRegistry();

}  // namespace qx::iokit
