// IOKit's kernel classes as the simulated kernel offers them: reference
// counted objects, services that are published and opened, user clients with
// external methods, data queues in shared memory with a notification port,
// and the loading of a driver's personality.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Kernel/kpi/kern_types.h"
#include "Kernel/kpi/proc.h"

namespace kpi {

class OSObject {
 public:
  OSObject() = default;
  OSObject(const OSObject&) = delete;
  OSObject& operator=(const OSObject&) = delete;
  void retain() const;
  void release() const;
  int getRetainCount() const;

 protected:
  virtual ~OSObject() = default;
  // Called when the last reference goes.
  virtual void free();

 private:
  mutable std::atomic<int> refs_{1};
};

// A port that a client registered to hear that queued data is available.
class NotificationPort : public OSObject {
 public:
  virtual void SendDataAvailable() = 0;
};
using mach_port_t = NotificationPort*;

// Memory that the kernel can hand to a client (an anonymous shared file).
class IOMemoryDescriptor : public OSObject {
 public:
  // Creates `size` bytes of zeroed shared memory; null on failure.
  static IOMemoryDescriptor* withSharedMemory(size_t size, const char* name);
  void* getBytesNoCopy() const { return addr_; }
  size_t getLength() const { return size_; }
  // The file that backs the memory, for handing it to a client process.
  int GetSharedFd() const { return fd_; }

 protected:
  void free() override;

 private:
  int fd_ = -1;
  void* addr_ = nullptr;
  size_t size_ = 0;
};

class IODataQueue : public OSObject {
 public:
  // A queue whose entry area holds `size` bytes; null on failure.
  static IODataQueue* withCapacity(uint32_t size);
  // Queues one entry; false when it does not fit. The client-written head is
  // checked before use: a value that cannot be right fails the enqueue and
  // nothing is written.
  bool enqueue(const void* data, uint32_t size);
  void setNotificationPort(mach_port_t port);
  // The queue's memory, with a reference for the caller.
  IOMemoryDescriptor* getMemoryDescriptor();

 protected:
  void free() override;

 private:
  IOMemoryDescriptor* memory_ = nullptr;
  uint32_t capacity_ = 0;
  std::mutex port_mu_;
  mach_port_t port_ = nullptr;
};

struct task {
  int32_t pid = 0;
  uint32_t uid = 0;
  std::string name;
};
using task_t = task*;

class IOUserClient;

class IOService : public OSObject {
 public:
  virtual bool init();
  virtual bool start(IOService* provider);
  virtual void stop(IOService* provider);
  // Marks the service inactive and stops it.
  virtual bool terminate(IOOptionBits options = 0);

  // Exclusive open: one client at a time; false when another holds it.
  virtual bool open(IOService* for_client, IOOptionBits options = 0, void* arg = nullptr);
  virtual void close(IOService* for_client, IOOptionBits options = 0);
  // With a client: whether that client holds it; without: whether anyone does.
  virtual bool isOpen(const IOService* for_client = nullptr) const;
  bool isInactive() const { return inactive_.load(); }

  void registerService(IOOptionBits options = 0);
  IOService* getProvider() const { return provider_; }
  void attach(IOService* provider) { provider_ = provider; }

  // Creates, initialises and starts a user client of the personality's
  // class for `owning_task`.
  virtual IOReturn newUserClient(task_t owning_task, void* security_id, uint32_t type, IOUserClient** handler);

  const std::string& className() const { return class_name_; }
  void setClassName(std::string name) { class_name_ = std::move(name); }

 protected:
  std::atomic<bool> inactive_{false};

 private:
  friend class KextHost;
  IOService* provider_ = nullptr;
  mutable std::mutex open_mu_;
  const IOService* opened_by_ = nullptr;
  std::string class_name_;
  IOUserClient* (*make_user_client_)() = nullptr;
};

constexpr uint32_t kIOUCVariableStructureSize = 0xFFFFFFFFu;

struct IOExternalMethodArguments {
  uint32_t selector = 0;
  const uint64_t* scalarInput = nullptr;
  uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  uint32_t structureInputSize = 0;
};

using IOExternalMethodAction = IOReturn (*)(OSObject* target, void* reference, IOExternalMethodArguments* args);

struct IOExternalMethodDispatch {
  IOExternalMethodAction function;
  uint32_t checkScalarInputCount;
  uint32_t checkStructureInputSize;
  uint32_t checkScalarOutputCount;
  uint32_t checkStructureOutputSize;
};

class IOUserClient : public IOService {
 public:
  virtual bool initWithTask(task_t owning_task, void* security_id, uint32_t type);
  virtual IOReturn clientClose();
  virtual IOReturn clientDied();
  virtual IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uint32_t ref_con);
  virtual IOReturn clientMemoryForType(uint32_t type, IOOptionBits* options, IOMemoryDescriptor** memory);
  // The method of a selector and the object it runs on; null: no method.
  virtual const IOExternalMethodDispatch* getTargetAndMethodForIndex(IOService** target, uint32_t index);
  // Checks the argument counts and sizes against the method's and runs it:
  // no method answers kIOReturnUnsupported, a mismatch kIOReturnBadArgument.
  virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* args);

  task_t owningTask() { return &task_; }

 private:
  task task_;
};

// What a driver's property list says: the service class that the kernel
// instantiates on a provider that is always present, and the user-client
// class that opening it creates.
struct KextPersonality {
  const char* bundle_identifier;
  const char* bundle_version;
  const char* io_class;
  IOService* (*make_service)();
  const char* user_client_class;
  IOUserClient* (*make_user_client)();
};

// Loads one driver: its service is created, started on the resources
// provider and, when it registers itself, published.
class KextHost {
 public:
  explicit KextHost(const KextPersonality& personality);
  ~KextHost();
  KextHost(const KextHost&) = delete;
  KextHost& operator=(const KextHost&) = delete;

  // Starts the service; false when its start failed.
  bool Load();
  // Terminates the service and drops it.
  void Unload();

  const KextPersonality& personality() const { return personality_; }
  // The published service of this class with a reference, or null.
  static IOService* FindPublished(const std::string& class_name);
  // Opens a connection: a user client of `type` for `owning_task`.
  static IOReturn ServiceOpen(IOService* service, const task& owning_task, uint32_t type, IOUserClient** out);

 private:
  KextPersonality personality_;
  IOService* resources_ = nullptr;
  IOService* service_ = nullptr;
};

}  // namespace kpi
