/*
 * Carries the Registry and Connection calls over to kpi::sim::SimClient, so callers depend on the
 * two interfaces alone. Match uses a client that lives for one call, while Open hands its client
 * to the caller inside a shared SimConnection. The calls on that connection go to this one client
 * until the last reference is dropped and the destructor disconnects it.
 */
#include "User/_common/Projects/CommonKext/iokit_user.h"

#include "Kernel/kpi/kern_types.h"

namespace qx::iokit {

IOReturn SimRegistry::Match(const std::string& class_name) {
  kpi::sim::SimClient c;
  if (!c.Connect()) return kpi::kIOReturnNoDevice;  // no simulator: nothing published
  return c.Match(class_name);
}

IOReturn SimRegistry::Open(const std::string& class_name, uint32_t type, std::shared_ptr<Connection>* out) {
  auto conn = std::make_shared<SimConnection>();
  if (!conn->client().Connect()) return kpi::kIOReturnNoDevice;
  IOReturn r = conn->client().Open(class_name, type);
  // *out is set on success only; on failure conn is the sole owner, so returning destroys it and
  // disconnects the client.
  if (r != kpi::kIOReturnSuccess) return r;
  *out = std::move(conn);
  return kpi::kIOReturnSuccess;
}

SimConnection::~SimConnection() { client_.Disconnect(); }

IOReturn SimConnection::CallScalar(uint32_t selector, const std::vector<uint64_t>& inputs) {
  return client_.CallMethod(selector, inputs);
}

IOReturn SimConnection::CallStruct(uint32_t selector, const void* data, uint32_t size) {
  return client_.CallMethod(selector, {}, data, size);
}

IOReturn SimConnection::MapQueue(void** address, size_t* size) {
  // If the port is refused, no memory is mapped.
  IOReturn r = client_.RegisterNotificationPort(1, 0);
  if (r != kpi::kIOReturnSuccess) return r;
  return client_.MapMemory(0 /* queue memory type */, address, size);
}

IOReturn SimConnection::UnmapQueue() {
  // The simulator's mapping is released on our side alone and cannot fail.
  client_.UnmapMemory();
  return 0;
}

int SimConnection::WaitForData(int timeout_ms) { return client_.WaitForNotification(timeout_ms); }

void SimConnection::Wake() { client_.Notify(); }

IOReturn SimConnection::Close() { return client_.CloseService(); }

Registry& DefaultRegistry() {
  static SimRegistry registry;
  return registry;
}

}  // namespace qx::iokit
