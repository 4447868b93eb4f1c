/*
 * Implements counted objects and what is built on them: sealed shared memory, a queue inside it,
 * services, user clients and the driver host. KextHost::Load creates and starts a service, which
 * can publish itself through registerService; FindPublished then hands it out, and ServiceOpen has
 * it make a user client whose calls go through externalMethod. Objects start with one reference,
 * and the last release runs free(), where overrides drop their own resources before the base
 * deletes the object.
 */
#include "Kernel/kpi/iokit.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "Kernel/kpi/data_queue.h"

namespace kpi {

void OSObject::retain() const { refs_.fetch_add(1); }

// fetch_sub returns the count before the drop, so 1 means this was the last reference and just one
// thread runs free().
void OSObject::release() const {
  if (refs_.fetch_sub(1) == 1) const_cast<OSObject*>(this)->free();
}

int OSObject::getRetainCount() const { return refs_.load(); }

void OSObject::free() { delete this; }

IOMemoryDescriptor* IOMemoryDescriptor::withSharedMemory(size_t size, const char* name) {
  int fd = memfd_create(name ? name : "IOMemoryDescriptor", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // The descriptor is handed to a client, which must not be able to resize
  // the memory under the kernel: a shrink would make the kernel's next write
  // fault. Without the seals the memory is not handed out at all.
  if (ftruncate(fd, static_cast<off_t>(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
    ::close(fd);
    return nullptr;
  }
  void* addr = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (addr == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  auto* md = new (std::nothrow) IOMemoryDescriptor;
  if (!md) {
    munmap(addr, size);
    ::close(fd);
    return nullptr;
  }
  md->fd_ = fd;
  md->addr_ = addr;
  md->size_ = size;
  return md;
}

void IOMemoryDescriptor::free() {
  if (addr_) munmap(addr_, size_);
  if (fd_ >= 0) ::close(fd_);
  OSObject::free();
}

namespace {

struct QueueHeader {
  uint32_t queue_size;
  uint32_t head;
  uint32_t tail;
};

}  // namespace

IODataQueue* IODataQueue::withCapacity(uint32_t size) {
  // Multiples of 4 keep the indices aligned, and the 1 << 30 limit leaves room to add sizes in 32
  // bits: 256 passes, 258 does not.
  if (size == 0 || size > (1u << 30) || (size & 3u)) return nullptr;
  auto* q = new (std::nothrow) IODataQueue;
  if (!q) return nullptr;
  q->memory_ = IOMemoryDescriptor::withSharedMemory(kDataQueueHeaderSize + size, "IODataQueue");
  if (!q->memory_) {
    q->release();
    return nullptr;
  }
  q->capacity_ = size;
  auto* h = static_cast<QueueHeader*>(q->memory_->getBytesNoCopy());
  h->queue_size = size;
  h->head = 0;
  h->tail = 0;
  return q;
}

// Places a record at the tail or, when the end is too short, at the start, and publishes it by
// moving the tail last. Just the port is locked, so one queue must not be filled by two threads at
// once.
bool IODataQueue::enqueue(const void* data, uint32_t size) {
  if (!memory_ || (size > 0 && !data)) return false;
  auto* h = static_cast<QueueHeader*>(memory_->getBytesNoCopy());
  auto* area = static_cast<uint8_t*>(memory_->getBytesNoCopy()) + kDataQueueHeaderSize;
  const uint32_t qsize = capacity_;  // never the client-writable copy
  if (size > qsize) return false;
  const uint32_t esize = DataQueueEntrySize(size);
  // The tail is ours; the head is the client's and is checked before use.
  uint32_t tail = __atomic_load_n(&h->tail, __ATOMIC_RELAXED);
  uint32_t head = __atomic_load_n(&h->head, __ATOMIC_ACQUIRE);
  // Both indices lie in memory the client can write. With each below qsize, the subtractions
  // further down cannot wrap.
  if (tail >= qsize || (tail & 3u)) return false;
  if (head >= qsize || (head & 3u)) return false;
  uint32_t at;
  uint32_t new_tail;
  if (tail >= head) {
    // Equal head and tail mean empty, so a record may not close the ring. With capacity 256, tail
    // 152 and head 0, a 104-byte record would end at 256 and bring the tail to 0, so it is
    // refused.
    if (esize <= qsize - tail && !(tail + esize == qsize && head == 0)) {
      at = tail;
      new_tail = tail + esize == qsize ? 0 : tail + esize;
    } else if (esize < head) {
      // Wrap: mark the old tail so the reader goes to the start.
      if (qsize - tail >= kDataQueueEntryHeaderSize) std::memcpy(area + tail, &size, sizeof(size));
      // With tail 208 and head 104, a 96-byte entry takes 100 bytes: its size is marked at 208,
      // where only 48 bytes remain, the record goes to 0 and the tail becomes 100.
      at = 0;
      new_tail = esize;
    } else {
      return false;
    }
  } else {
    if (esize >= head - tail) return false;
    at = tail;
    new_tail = tail + esize;
  }
  std::memcpy(area + at, &size, sizeof(size));
  if (size) std::memcpy(area + at + kDataQueueEntryHeaderSize, data, size);
  // Release order makes the size and data visible before the tail that announces them.
  __atomic_store_n(&h->tail, new_tail, __ATOMIC_RELEASE);
  // Told every time: a client that drains and then waits never misses data.
  std::lock_guard<std::mutex> l(port_mu_);
  // port_mu_ stays held during the call so the port cannot be released meanwhile;
  // SendDataAvailable must therefore not call setNotificationPort on this queue.
  if (port_) port_->SendDataAvailable();
  return true;
}

void IODataQueue::setNotificationPort(mach_port_t port) {
  std::lock_guard<std::mutex> l(port_mu_);
  // Retaining first keeps the port alive when the same one is set again.
  if (port) port->retain();
  if (port_) port_->release();
  port_ = port;
}

IOMemoryDescriptor* IODataQueue::getMemoryDescriptor() {
  if (memory_) memory_->retain();
  return memory_;
}

void IODataQueue::free() {
  setNotificationPort(nullptr);
  if (memory_) memory_->release();
  OSObject::free();
}

bool IOService::init() { return true; }
bool IOService::start(IOService* provider) {
  provider_ = provider;
  return true;
}
void IOService::stop(IOService*) {}

bool IOService::terminate(IOOptionBits) {
  // The exchange lets stop() run once, even if clientClose and clientDied both arrive.
  if (inactive_.exchange(true)) return false;
  stop(provider_);
  return true;
}

bool IOService::open(IOService* for_client, IOOptionBits, void*) {
  std::lock_guard<std::mutex> l(open_mu_);
  // The holder may open again, but there is no count: one close frees the service.
  if (opened_by_ && opened_by_ != for_client) return false;
  if (inactive_.load()) return false;
  opened_by_ = for_client;
  return true;
}

void IOService::close(IOService* for_client, IOOptionBits) {
  std::lock_guard<std::mutex> l(open_mu_);
  if (opened_by_ == for_client) opened_by_ = nullptr;
}

bool IOService::isOpen(const IOService* for_client) const {
  std::lock_guard<std::mutex> l(open_mu_);
  return for_client ? opened_by_ == for_client : opened_by_ != nullptr;
}

namespace {

std::mutex g_registry_mu;
std::vector<IOService*>& Published() {
  static std::vector<IOService*> v;
  return v;
}

void Unpublish(IOService* s) {
  std::lock_guard<std::mutex> l(g_registry_mu);
  auto& v = Published();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (*it == s) {
      v.erase(it);
      // KextHost still holds its own reference, so this does not destroy the service under the
      // lock.
      s->release();
      return;
    }
  }
}

}  // namespace

void IOService::registerService(IOOptionBits) {
  std::lock_guard<std::mutex> l(g_registry_mu);
  for (IOService* s : Published()) {
    if (s == this) return;
  }
  retain();
  Published().push_back(this);
}

IOReturn IOService::newUserClient(task_t owning_task, void* security_id, uint32_t type, IOUserClient** handler) {
  if (!handler) return kIOReturnBadArgument;
  *handler = nullptr;
  if (!make_user_client_) return kIOReturnUnsupported;
  IOUserClient* uc = make_user_client_();
  if (!uc) return kIOReturnNoMemory;
  if (!uc->initWithTask(owning_task, security_id, type)) {
    uc->release();
    return kIOReturnBadArgument;
  }
  uc->attach(this);
  if (!uc->start(this)) {
    uc->release();
    return kIOReturnNotAttached;
  }
  *handler = uc;
  return kIOReturnSuccess;
}

bool IOUserClient::initWithTask(task_t owning_task, void*, uint32_t) {
  // Copied because the pointer may be to a local, as in ServiceOpen.
  if (owning_task) task_ = *owning_task;
  return init();
}

IOReturn IOUserClient::clientClose() {
  terminate();
  return kIOReturnSuccess;
}

IOReturn IOUserClient::clientDied() { return clientClose(); }

IOReturn IOUserClient::registerNotificationPort(mach_port_t, uint32_t, uint32_t) { return kIOReturnUnsupported; }

IOReturn IOUserClient::clientMemoryForType(uint32_t, IOOptionBits*, IOMemoryDescriptor**) {
  return kIOReturnUnsupported;
}

const IOExternalMethodDispatch* IOUserClient::getTargetAndMethodForIndex(IOService** target, uint32_t) {
  if (target) *target = nullptr;
  return nullptr;
}

IOReturn IOUserClient::externalMethod(uint32_t selector, IOExternalMethodArguments* args) {
  IOService* target = nullptr;
  const IOExternalMethodDispatch* d = getTargetAndMethodForIndex(&target, selector);
  if (!d || !d->function) return kIOReturnUnsupported;
  if (d->checkScalarInputCount != args->scalarInputCount) return kIOReturnBadArgument;
  if (d->checkStructureInputSize != kIOUCVariableStructureSize &&
      d->checkStructureInputSize != args->structureInputSize) {
    return kIOReturnBadArgument;
  }
  args->selector = selector;
  return d->function(target ? target : this, nullptr, args);
}

KextHost::KextHost(const KextPersonality& personality) : personality_(personality) {}

KextHost::~KextHost() { Unload(); }

bool KextHost::Load() {
  if (service_) return true;
  resources_ = new IOService;
  resources_->setClassName("IOResources");
  IOService* s = personality_.make_service();
  if (!s) return false;
  s->setClassName(personality_.io_class);
  // Set before start, where the service may publish itself and be opened at once.
  s->make_user_client_ = personality_.make_user_client;
  if (!s->init()) {
    s->release();
    return false;
  }
  s->attach(resources_);
  if (!s->start(resources_)) {
    s->release();
    return false;
  }
  service_ = s;
  return true;
}

// Unpublishing comes first so that no new client finds the service; the resources provider goes
// last because stop() still receives it. A client holding a reference keeps the object, now
// inactive.
void KextHost::Unload() {
  if (service_) {
    Unpublish(service_);
    service_->terminate();
    service_->release();
    service_ = nullptr;
  }
  if (resources_) {
    resources_->release();
    resources_ = nullptr;
  }
}

IOService* KextHost::FindPublished(const std::string& class_name) {
  std::lock_guard<std::mutex> l(g_registry_mu);
  for (IOService* s : Published()) {
    if (s->className() == class_name && !s->isInactive()) {
      // Taken under the lock, or Unload could drop the last reference before the caller has one.
      s->retain();
      return s;
    }
  }
  return nullptr;
}

IOReturn KextHost::ServiceOpen(IOService* service, const task& owning_task, uint32_t type, IOUserClient** out) {
  if (!service || !out) return kIOReturnBadArgument;
  if (service->isInactive()) return kIOReturnNotAttached;
  task t = owning_task;
  ProcInfo who{t.pid, 0, t.uid, t.name};
  CurrentProcessScope scope(who);
  return service->newUserClient(&t, nullptr, type, out);
}

}  // namespace kpi
