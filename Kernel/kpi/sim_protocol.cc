/*
 * Moves frames over a stream socket: a 16-byte header, then the payload it announces, with an
 * optional descriptor attached to the header. SendFrame and RecvFrame mirror each other and finish
 * partial transfers through WriteAll and ReadAll. ParseCallPayload works on a payload already
 * received. Nothing here locks, so callers must keep two frames from mixing on one socket, as
 * SimClient does with its mutex.
 */
#include "Kernel/kpi/sim_protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kpi::sim {

std::string SocketPath() {
  const char* env = std::getenv("QXKSIM_SOCKET");
  // An empty variable counts as unset.
  if (env && *env) return env;
  return "/var/run/qxksimd.sock";
}

namespace {

bool WriteAll(int sock, const void* data, size_t n) {
  auto* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as a failed send instead of a SIGPIPE that could
    // end the process.
    ssize_t w = ::send(sock, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int sock, void* data, size_t n) {
  auto* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    ssize_t r = ::recv(sock, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the peer closed the connection; that is a failure even if part of the data has
    // arrived.
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

bool ParseCallPayload(const std::vector<uint8_t>& p, CallArgs* out) {
  CallArgs a;
  // The shortest call has no scalars and no structure: three 32-bit numbers.
  if (p.size() < 12) return false;
  std::memcpy(&a.selector, p.data(), 4);
  std::memcpy(&a.scalar_count, p.data() + 4, 4);
  // Must precede the copy, as it keeps the scalars within the fixed array.
  if (a.scalar_count > kMaxScalars) return false;
  // Offset of the structure size: with 2 scalars it is 24, and the structure starts at 28.
  size_t at = 8 + 8ull * a.scalar_count;
  if (p.size() < at + 4) return false;
  std::memcpy(a.scalars, p.data() + 8, 8ull * a.scalar_count);
  std::memcpy(&a.structure_size, p.data() + at, 4);
  at += 4;
  // The rest must match exactly, so bytes left over are refused as well as missing ones.
  if (p.size() - at != a.structure_size) return false;
  // Points into `p`, so the payload must outlive the result and must not be resized.
  a.structure = a.structure_size ? p.data() + at : nullptr;
  *out = a;
  return true;
}

bool SendFrame(int sock, uint32_t type, const void* payload, uint32_t length, int fd) {
  if (length > kMaxPayload) return false;
  FrameHeader h{kFrameMagic, type, length, 0};
  struct iovec iov = {&h, sizeof(h)};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  ssize_t w;
  do {
    w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return false;
  // The descriptor left with the first bytes, so the rest of the header goes out as plain data and
  // the descriptor is not sent twice.
  if (static_cast<size_t>(w) < sizeof(h) && !WriteAll(sock, reinterpret_cast<uint8_t*>(&h) + w, sizeof(h) - w)) {
    return false;
  }
  return length == 0 || WriteAll(sock, payload, length);
}

// On success an attached descriptor belongs to the caller, who must close it. `payload` is resized
// to fit, so its old contents are not kept.
bool RecvFrame(int sock, FrameHeader* header, std::vector<uint8_t>* payload, int* fd) {
  *fd = -1;
  struct iovec iov = {header, sizeof(*header)};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // Has room for several descriptors, so that extra ones are received and can be closed below.
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t r;
  do {
    r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      // The count follows from the data length: 8 bytes of data are two descriptors.
      size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; ++i) {
        int got;
        std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
        if (*fd < 0) {
          *fd = got;
        } else {
          ::close(got);  // only one descriptor per frame is meant
        }
      }
    }
  }
  // Failures from here on must close a descriptor already taken, so that the caller sees -1 and
  // owns nothing.
  auto fail = [&] {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
    return false;
  };
  if (static_cast<size_t>(r) < sizeof(*header) &&
      !ReadAll(sock, reinterpret_cast<uint8_t*>(header) + r, sizeof(*header) - static_cast<size_t>(r))) {
    return fail();
  }
  // Checked before the resize, so the length a peer announces cannot make the buffer grow beyond
  // kMaxPayload.
  if (header->magic != kFrameMagic || header->length > kMaxPayload) return fail();
  payload->resize(header->length);
  if (header->length > 0 && !ReadAll(sock, payload->data(), header->length)) return fail();
  return true;
}

}  // namespace kpi::sim
