/*
 * Turns each request to the simulated kernel into one frame sent and one frame received over a
 * Unix stream socket. The public calls pack their arguments into bytes, and RoundTrip sends them,
 * waits and checks the reply while holding mu_, so two requests never mix. A reply starts with a
 * 32-bit status, and results follow at offset 4. Connect has to succeed first, as RoundTrip fails
 * without a socket. The mapping and the notification eventfd belong to the object: a newer one
 * replaces them and Disconnect releases them.
 */
#include "Kernel/kpi/sim_client.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kpi::sim {

namespace {

// Appends the value in the host's byte order, which is how ParseCallPayload reads it back.
void Put32(std::vector<uint8_t>* v, uint32_t x) {
  uint8_t b[4];
  std::memcpy(b, &x, 4);
  v->insert(v->end(), b, b + 4);
}

void Put64(std::vector<uint8_t>* v, uint64_t x) {
  uint8_t b[8];
  std::memcpy(b, &x, 8);
  v->insert(v->end(), b, b + 8);
}

}  // namespace

SimClient::~SimClient() { Disconnect(); }

// Drops the earlier connection with its mapping and port first, even if the new attempt then
// fails. `sock_` is set only after connect succeeds.
bool SimClient::Connect(const std::string& socket_path) {
  Disconnect();
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // `>=` keeps room for the terminating NUL that is copied along with the path.
  if (socket_path.size() >= sizeof(addr.sun_path)) {
    ::close(s);
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  if (::connect(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    // close may overwrite errno, so the reason for the failed connect is saved and put back for
    // the caller.
    int e = errno;
    ::close(s);
    errno = e;
    return false;
  }
  sock_ = s;
  return true;
}

// Resets each field after releasing it, so a second call, or the destructor after an explicit one,
// finds nothing to do.
void SimClient::Disconnect() {
  UnmapMemory();
  if (port_fd_ >= 0) ::close(port_fd_);
  port_fd_ = -1;
  if (sock_ >= 0) ::close(sock_);
  sock_ = -1;
}

// Other threads wait on the lock until this reply has arrived. A descriptor in an accepted reply
// passes to the caller through `recv_fd`, who must close it; in other cases it is closed here, so
// none leaks.
IOReturn SimClient::RoundTrip(uint32_t type, const std::vector<uint8_t>& payload, std::vector<uint8_t>* reply,
                              int send_fd, int* recv_fd) {
  std::lock_guard<std::mutex> l(mu_);
  if (recv_fd) *recv_fd = -1;
  if (sock_ < 0) return kIOReturnIPCError;
  if (!SendFrame(sock_, type, payload.data(), static_cast<uint32_t>(payload.size()), send_fd)) {
    return kIOReturnIPCError;
  }
  FrameHeader h;
  int fd = -1;
  if (!RecvFrame(sock_, &h, reply, &fd)) return kIOReturnIPCError;
  // Starts as an error so that a reply too short to hold a status cannot pass for success.
  int32_t status = kIOReturnIPCError;
  if (reply->size() >= 4) std::memcpy(&status, reply->data(), 4);
  // A refusal can arrive in place of the expected reply. A status of 0 in it is changed to an
  // error, so that it never looks like success.
  if (h.type == kRefused) {
    if (fd >= 0) ::close(fd);
    return status != 0 ? status : kIOReturnNotPrivileged;
  }
  // The reply must repeat the request's type with the reply bit: kOpen, 2, expects 0x80000002.
  if (h.type != (type | kReplyBit) || reply->size() < 4) {
    if (fd >= 0) ::close(fd);
    return kIOReturnIPCError;
  }
  if (recv_fd) {
    *recv_fd = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
  return status;
}

IOReturn SimClient::Match(const std::string& class_name) {
  std::vector<uint8_t> p(class_name.begin(), class_name.end()), r;
  return RoundTrip(kMatch, p, &r, -1, nullptr);
}

IOReturn SimClient::Open(const std::string& class_name, uint32_t type) {
  std::vector<uint8_t> p, r;
  Put32(&p, type);
  // The name needs no length of its own, as it runs to the end of the payload.
  p.insert(p.end(), class_name.begin(), class_name.end());
  return RoundTrip(kOpen, p, &r, -1, nullptr);
}

IOReturn SimClient::CallMethod(uint32_t selector, const std::vector<uint64_t>& scalars, const void* structure,
                               uint32_t structure_size) {
  // The 200 bytes leave room for what surrounds the structure: three 32-bit numbers and at most 16
  // scalars, 12 + 128 = 140 bytes.
  if (scalars.size() > kMaxScalars || structure_size > kMaxPayload - 200) return kIOReturnBadArgument;
  std::vector<uint8_t> p, r;
  Put32(&p, selector);
  Put32(&p, static_cast<uint32_t>(scalars.size()));
  for (uint64_t s : scalars) Put64(&p, s);
  Put32(&p, structure_size);
  if (structure_size) {
    auto* b = static_cast<const uint8_t*>(structure);
    p.insert(p.end(), b, b + structure_size);
  }
  return RoundTrip(kCall, p, &r, -1, nullptr);
}

IOReturn SimClient::MapMemory(uint32_t type, void** address, size_t* size) {
  std::vector<uint8_t> p, r;
  Put32(&p, type);
  int fd = -1;
  IOReturn st = RoundTrip(kMap, p, &r, -1, &fd);
  // 12 bytes are the 4-byte status and the 8-byte size after it.
  if (st != kIOReturnSuccess || fd < 0 || r.size() < 12) {
    if (fd >= 0) ::close(fd);
    return st != kIOReturnSuccess ? st : kIOReturnIPCError;
  }
  uint64_t n;
  std::memcpy(&n, r.data() + 4, 8);
  // The mapping stays valid after its descriptor is closed, so the descriptor is not kept.
  void* a = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (a == MAP_FAILED) return kIOReturnNoMemory;
  // The old mapping goes only once the new one exists, so a failed call leaves earlier addresses
  // usable. After success they are invalid.
  UnmapMemory();
  mapped_ = a;
  mapped_size_ = n;
  *address = a;
  *size = n;
  return kIOReturnSuccess;
}

void SimClient::UnmapMemory() {
  if (mapped_) munmap(mapped_, mapped_size_);
  mapped_ = nullptr;
  mapped_size_ = 0;
}

IOReturn SimClient::RegisterNotificationPort(uint32_t type, uint32_t ref_con) {
  int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return kIOReturnNoResources;
  std::vector<uint8_t> p, r;
  Put32(&p, type);
  Put32(&p, ref_con);
  // The simulator receives its own descriptor for the same eventfd counter, while this side keeps
  // `efd` to wait on. The previous port is closed only after the new one is accepted.
  IOReturn st = RoundTrip(kPort, p, &r, efd, nullptr);
  if (st != kIOReturnSuccess) {
    ::close(efd);
    return st;
  }
  if (port_fd_ >= 0) ::close(port_fd_);
  port_fd_ = efd;
  return st;
}

int SimClient::WaitForNotification(int timeout_ms) {
  if (port_fd_ < 0) return -1;
  struct pollfd pfd = {port_fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&pfd, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return r;
  uint64_t v;
  // Reading sets the counter back to 0, so several signals before a wait count as one. The
  // descriptor is non-blocking: if another reader was first, this returns at once.
  ssize_t unused = ::read(port_fd_, &v, sizeof(v));
  (void)unused;
  return 1;
}

void SimClient::Notify() {
  if (port_fd_ < 0) return;
  // Adding 1 to the counter leaves it readable until someone reads it, so a signal sent before the
  // wait is not lost.
  const uint64_t one = 1;
  ssize_t unused = ::write(port_fd_, &one, sizeof(one));
  (void)unused;
}

IOReturn SimClient::CloseService() {
  std::vector<uint8_t> p, r;
  return RoundTrip(kClose, p, &r, -1, nullptr);
}

IOReturn SimClient::Inject(const InjectRequest& request, int32_t* kauth_answer) {
  std::vector<uint8_t> p(sizeof(request)), r;
  // The record travels as its raw bytes, so both ends must agree on its layout.
  std::memcpy(p.data(), &request, sizeof(request));
  IOReturn st = RoundTrip(kInject, p, &r, -1, nullptr);
  // The answer follows the status. `*kauth_answer` is left alone when the request fails, and the
  // pointer may be null.
  if (st == kIOReturnSuccess && r.size() >= 8 && kauth_answer) std::memcpy(kauth_answer, r.data() + 4, 4);
  return st;
}

IOReturn SimClient::Ping(uint32_t* simulator_pid) {
  std::vector<uint8_t> p, r;
  IOReturn st = RoundTrip(kPing, p, &r, -1, nullptr);
  if (st == kIOReturnSuccess && r.size() >= 8 && simulator_pid) std::memcpy(simulator_pid, r.data() + 4, 4);
  return st;
}

IOReturn SimClient::Unload() {
  std::vector<uint8_t> p, r;
  return RoundTrip(kUnload, p, &r, -1, nullptr);
}

}  // namespace kpi::sim
