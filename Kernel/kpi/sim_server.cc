/*
 * A listening Unix socket feeds one accept thread, which admits or refuses peers and gives an
 * admitted one its own thread. That thread reads request frames, answers each with one reply and
 * holds at most one user client between open and close, so calls, mappings and port registrations
 * need an open first. Injected accesses need none: they are turned into a vnode and mount and put
 * to the kauth scopes. The connection list is shared under mu_; a connection's descriptor is
 * closed only after its thread is joined.
 */
#include "Kernel/kpi/sim_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "Kernel/kpi/iokit.h"
#include "Kernel/kpi/kauth.h"
#include "Kernel/kpi/proc.h"
#include "Kernel/kpi/vfs.h"

namespace kpi::sim {

namespace {

// Owns the descriptor from construction on and closes it in free(), before handing over to the
// base class, as fd_ must not be read after that.
class EventfdPort : public NotificationPort {
 public:
  explicit EventfdPort(int fd) : fd_(fd) {}
  void SendDataAvailable() override {
    // An eventfd takes 8-byte integers and adds them to its counter, so a narrower type would make
    // the write fail. The result is dropped; the caller learns nothing of a failure.
    uint64_t one = 1;
    ssize_t unused = ::write(fd_, &one, sizeof(one));
    (void)unused;
  }

 protected:
  void free() override {
    ::close(fd_);
    NotificationPort::free();
  }

 private:
  int fd_;
};

// Reads 0 when fewer than four bytes remain, so a short payload counts as zeros: with 4 bytes,
// offset 0 gives the value and offset 4 gives 0. The copy avoids an unaligned read.
uint32_t Get32(const std::vector<uint8_t>& v, size_t at) {
  uint32_t x = 0;
  if (at + 4 <= v.size()) std::memcpy(&x, v.data() + at, 4);
  return x;
}

// The payload is the 4-byte status followed by the extra bytes, so an 8-byte size makes 12 bytes.
// A send_fd of -1 means that no descriptor goes along.
void Reply(int fd, uint32_t type, int32_t status, const void* extra = nullptr, size_t extra_size = 0,
           int send_fd = -1) {
  std::vector<uint8_t> p(4 + extra_size);
  std::memcpy(p.data(), &status, 4);
  if (extra_size) std::memcpy(p.data() + 4, extra, extra_size);
  SendFrame(fd, type | kReplyBit, p.data(), static_cast<uint32_t>(p.size()), send_fd);
}

// Fixed-size request fields may lack a NUL; strnlen stops at the cap instead of reading past the
// field.
std::string Bounded(const char* s, size_t cap) { return std::string(s, strnlen(s, cap)); }

}  // namespace

// The vnode, mount and path strings live in this stack frame, so a listener may use the pointers
// only until the call returns.
int PerformAccess(const InjectRequest& in) {
  InjectRequest r = in;
  ProcInfo who;
  who.pid = r.pid;
  who.ppid = r.ppid;
  who.uid = r.uid;
  who.name = Bounded(r.proc_name, 16);
  // Must stand before the credential and context are fetched below, so that both are taken with
  // the injected process as the current one.
  CurrentProcessScope scope(who);

  mount m;
  bool have_mount = r.mount_kind != kMountNone;
  if (have_mount) {
    // A network mount gets no flags, a root mount MNT_LOCAL | MNT_ROOTFS (0x5000), and the other
    // kinds MNT_LOCAL (0x1000).
    m.flags = r.mount_kind == kMountNetwork ? 0 : MNT_LOCAL;
    if (r.mount_kind == kMountRoot) m.flags |= MNT_ROOTFS;
    // The cap leaves one byte for the NUL, so the copies below take at most the field's own size.
    // The request fields must therefore not outgrow the name arrays of vfsstatfs.
    std::string on = Bounded(r.mount_on, sizeof(r.mount_on) - 1);
    std::string from = Bounded(r.mount_from, sizeof(r.mount_from) - 1);
    std::memcpy(m.stat.f_mntonname, on.c_str(), on.size() + 1);
    std::memcpy(m.stat.f_mntfromname, from.c_str(), from.size() + 1);
    m.stat.f_fsid = r.fs_id;
  }
  vnode v;
  v.type = static_cast<vtype>(r.vnode_type);
  v.path = Bounded(r.path, sizeof(r.path) - 1);
  v.mount = have_mount ? &m : nullptr;
  v.system = r.is_system != 0;
  v.data_size = r.data_size;
  v.total_size = r.total_size;
  // The same id went into the mount's statistics, so vnode and mount agree on their file system.
  v.fsid = r.fs_id;
  v.fileid = r.file_id;
  v.getattr_error = r.getattr_error;
  // Kept in a named string because a1 may point into it until the kauth call is over.
  std::string path2 = Bounded(r.path2, sizeof(r.path2) - 1);

  kauth_cred_t cred = kauth_cred_get();
  if (r.scope == 0) {
    return kauth_authorize_vnode(cred, static_cast<kauth_action_t>(r.action), vfs_context_current(), &v, nullptr);
  }
  int kind = static_cast<int>(r.action);
  uintptr_t a0 = 0, a1 = 0, a2 = 0;
  // The arguments depend on the operation: rename and exchange pass two path strings, the others a
  // vnode, its path and the flags.
  switch (kind) {
    case KAUTH_FILEOP_RENAME:
    case KAUTH_FILEOP_EXCHANGE:
      a0 = reinterpret_cast<uintptr_t>(v.path.c_str());
      a1 = reinterpret_cast<uintptr_t>(path2.c_str());
      break;
    default:
      a0 = reinterpret_cast<uintptr_t>(&v);
      a1 = reinterpret_cast<uintptr_t>(v.path.c_str());
      a2 = r.fileop_flags;
      break;
  }
  // File operations are notifications here: the result of the call is dropped and the answer is a
  // fixed defer.
  kauth_authorize_fileop(cred, kind, a0, a1, a2);
  return KAUTH_RESULT_DEFER;
}

SimServer::SimServer(ServerOptions options, std::function<void()> on_unload)
    : options_(std::move(options)), on_unload_(std::move(on_unload)) {}

SimServer::~SimServer() { Stop(); }

bool SimServer::Start() {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since the NUL needs a byte: a 108-byte sun_path holds at most 107
  // characters.
  if (options_.socket_path.size() >= sizeof(addr.sun_path)) {
    ::close(s);
    errno = ENAMETOOLONG;
    return false;
  }
  // The unlink that follows removes a socket file left by an earlier run; bind would fail with
  // EADDRINUSE on an existing path.
  std::memcpy(addr.sun_path, options_.socket_path.c_str(), options_.socket_path.size() + 1);
  ::unlink(options_.socket_path.c_str());
  // Created without any access for others from the first moment.
  mode_t old = ::umask(0177);
  // The file is created with 0777 & ~0177 = 0600. The mask belongs to the whole process, so it is
  // put back straight after.
  int b = ::bind(s, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (b != 0 || ::chmod(options_.socket_path.c_str(), 0600) != 0 || ::listen(s, 64) != 0) {
    // Saved because close may overwrite errno, which the caller reads.
    int e = errno;
    ::close(s);
    errno = e;
    return false;
  }
  listen_fd_ = s;
  accept_thread_ = std::thread([this] { AcceptLoop(); });
  return true;
}

// Only the first call does the work. It joins the connection threads, so it must not run on one of
// them, and on_unload_ is called on just such a thread. stopping_ stays set, so a stopped server
// cannot be started again.
void SimServer::Stop() {
  if (stopping_.exchange(true)) return;
  // Wakes the poll in AcceptLoop at once. The descriptor is closed only after the join, so the
  // loop cannot poll a number that has been reused.
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (accept_thread_.joinable()) accept_thread_.join();
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(options_.socket_path.c_str());
  }
  listen_fd_ = -1;
  std::list<std::unique_ptr<Connection>> all;
  {
    // The accept thread is gone, so nothing is added any more. The list is swapped out to keep the
    // joins outside the lock.
    std::lock_guard<std::mutex> l(mu_);
    all.swap(connections_);
  }
  // All sockets are shut down before the first join, so the threads wind up side by side instead
  // of one after another.
  for (auto& c : all) ::shutdown(c->fd, SHUT_RDWR);
  for (auto& c : all) {
    if (c->thread.joinable()) c->thread.join();
    ::close(c->fd);
  }
}

void SimServer::Reap() {
  std::list<std::unique_ptr<Connection>> finished;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done.load()) {
        finished.push_back(std::move(*it));
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; done is the last thing a connection thread sets, so the wait is
  // short.
  for (auto& c : finished) {
    c->thread.join();
    ::close(c->fd);
  }
}

void SimServer::AcceptLoop() {
  while (!stopping_.load()) {
    struct pollfd pfd = {listen_fd_, POLLIN, 0};
    // The 200 ms limit lets finished connections be reaped and a stop be noticed even when nobody
    // connects.
    int pr = ::poll(&pfd, 1, 200);
    Reap();
    if (pr <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (stopping_.load()) break;
      continue;
    }
    struct ::ucred cred = {};
    socklen_t len = sizeof(cred);
    // A failed credential lookup counts as not admitted.
    bool admitted = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                    (cred.uid == 0 || cred.uid == options_.admitted_uid);
    size_t count;
    {
      std::lock_guard<std::mutex> l(mu_);
      // Only this thread adds or reaps entries while the loop runs, so the count cannot grow
      // before the check. With a limit of 64, the 65th connection is refused.
      count = connections_.size();
    }
    if (!admitted || count >= static_cast<size_t>(options_.max_connections)) {
      int32_t status = admitted ? kIOReturnNoResources : kIOReturnNotPrivileged;
      SendFrame(fd, kRefused, &status, sizeof(status));
      ::close(fd);
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->fd = fd;
    Connection* raw = c.get();
    // Held until the thread member is assigned, so whoever takes mu_ finds no listed connection
    // without its thread.
    std::lock_guard<std::mutex> l(mu_);
    connections_.push_back(std::move(c));
    raw->thread = std::thread([this, raw] {
      Serve(raw);
      raw->done.store(true);
    });
  }
}

void SimServer::Serve(Connection* c) {
  struct ::ucred cred = {};
  socklen_t len = sizeof(cred);
  ::getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len);
  task owner;
  owner.pid = cred.pid;
  owner.uid = cred.uid;
  {
    char name[17] = {};
    proc_name(cred.pid, name, sizeof(name));
    owner.name = name;
  }
  ProcInfo who{owner.pid, 0, owner.uid, owner.name};
  IOUserClient* uc = nullptr;

  FrameHeader h;
  std::vector<uint8_t> p;
  int fd = -1;
  // A descriptor that came with a frame belongs to this loop and is closed at the end of the
  // round, unless a case takes it over and sets fd to -1.
  while (RecvFrame(c->fd, &h, &p, &fd)) {
    switch (h.type) {
      case kMatch: {
        IOService* s = KextHost::FindPublished(std::string(p.begin(), p.end()));
        Reply(c->fd, h.type, s ? kIOReturnSuccess : kIOReturnNoDevice);
        if (s) s->release();
        break;
      }
      case kOpen: {
        // A connection has one user client at a time; a second open fails until kClose. The first
        // four bytes are the type for ServiceOpen, the rest is the service name.
        if (uc || p.size() < 4) {
          Reply(c->fd, h.type, kIOReturnBadArgument);
          break;
        }
        IOService* s = KextHost::FindPublished(std::string(p.begin() + 4, p.end()));
        if (!s) {
          Reply(c->fd, h.type, kIOReturnNoDevice);
          break;
        }
        IOReturn st = KextHost::ServiceOpen(s, owner, Get32(p, 0), &uc);
        s->release();
        Reply(c->fd, h.type, st);
        break;
      }
      case kCall: {
        CallArgs call;
        if (!uc) {
          Reply(c->fd, h.type, kIOReturnNotOpen);
          break;
        }
        if (!ParseCallPayload(p, &call)) {
          Reply(c->fd, h.type, kIOReturnBadArgument);
          break;
        }
        IOExternalMethodArguments args;
        args.scalarInput = call.scalars;
        args.scalarInputCount = call.scalar_count;
        args.structureInput = call.structure;
        args.structureInputSize = call.structure_size;
        IOReturn st;
        {
          // The driver sees the peer as the current process during the call; the scope ends before
          // the reply is sent.
          CurrentProcessScope scope(who);
          st = uc->externalMethod(call.selector, &args);
        }
        Reply(c->fd, h.type, st);
        break;
      }
      case kMap: {
        if (!uc) {
          Reply(c->fd, h.type, kIOReturnNotOpen);
          break;
        }
        IOOptionBits opts = 0;
        IOMemoryDescriptor* md = nullptr;
        IOReturn st;
        {
          CurrentProcessScope scope(who);
          st = uc->clientMemoryForType(Get32(p, 0), &opts, &md);
        }
        // Success without a descriptor is reported as lack of memory, so a client that reads
        // success also gets a size and a descriptor.
        if (st != kIOReturnSuccess || !md) {
          Reply(c->fd, h.type, st != kIOReturnSuccess ? st : kIOReturnNoMemory);
        } else {
          uint64_t size = md->getLength();
          // Sent before md is released, because the shared descriptor is obtained from md.
          Reply(c->fd, h.type, kIOReturnSuccess, &size, sizeof(size), md->GetSharedFd());
        }
        if (md) md->release();
        break;
      }
      case kPort: {
        if (!uc || fd < 0) {
          Reply(c->fd, h.type, !uc ? kIOReturnNotOpen : kIOReturnBadArgument);
          break;
        }
        auto* port = new EventfdPort(fd);
        // The port closes the descriptor now; without this line the end of the round would close
        // it a second time.
        fd = -1;
        IOReturn st;
        {
          CurrentProcessScope scope(who);
          st = uc->registerNotificationPort(port, Get32(p, 0), Get32(p, 4));
        }
        port->release();
        Reply(c->fd, h.type, st);
        break;
      }
      case kClose: {
        if (!uc) {
          Reply(c->fd, h.type, kIOReturnNotOpen);
          break;
        }
        IOReturn st;
        {
          CurrentProcessScope scope(who);
          st = uc->clientClose();
        }
        uc->release();
        // Lets the connection open again and keeps the cleanup after the loop from reporting a
        // death for a client that closed properly.
        uc = nullptr;
        Reply(c->fd, h.type, st);
        break;
      }
      case kInject: {
        if (p.size() != sizeof(InjectRequest)) {
          Reply(c->fd, h.type, kIOReturnBadArgument);
          break;
        }
        InjectRequest r;
        std::memcpy(&r, p.data(), sizeof(r));
        int32_t answer = PerformAccess(r);
        // The status only says that the access was carried out; the kauth answer follows as the
        // extra four bytes.
        Reply(c->fd, h.type, kIOReturnSuccess, &answer, sizeof(answer));
        break;
      }
      case kPing: {
        uint32_t pid = static_cast<uint32_t>(::getpid());
        Reply(c->fd, h.type, kIOReturnSuccess, &pid, sizeof(pid));
        break;
      }
      case kUnload:
        // Replied first, so that the client has its answer before the callback begins to stop the
        // simulator.
        Reply(c->fd, h.type, kIOReturnSuccess);
        if (on_unload_) on_unload_();
        break;
      default:
        Reply(c->fd, h.type, kIOReturnUnsupported);
        break;
    }
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (uc) {
    // The owner went away without closing: as when its process dies.
    CurrentProcessScope scope(who);
    uc->clientDied();
    uc->release();
  }
}

}  // namespace kpi::sim
