/*
 * Turns fanotify events into access requests and answers those whose opener is waiting. One thread
 * polls the fanotify group and a stop eventfd and passes records to a worker pool, where Handle
 * describes the process, file and mount and asks PerformAccess for a verdict. The event's
 * descriptor travels with the record: whichever of Handle and the loop finishes it sends any
 * answer first and then closes it.
 */
#include "Kernel/kpi/fanotify_front.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Kernel/kpi/kauth.h"
#include "Kernel/kpi/proc.h"
#include "Kernel/kpi/sim_protocol.h"
#include "Kernel/kpi/sim_server.h"
#include "Kernel/kpi/vfs.h"

namespace kpi::sim {

namespace {

constexpr uint64_t kPermMask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM;

// cap must be at least 1, as cap - 1 would wrap at 0; longer text is cut and still terminated.
void Copy(char* dst, size_t cap, const std::string& s) {
  size_t n = std::min(s.size(), cap - 1);
  std::memcpy(dst, s.data(), n);
  dst[n] = '\0';
}

}  // namespace

FanotifyFront::~FanotifyFront() { Stop(); }

bool FanotifyFront::Available(std::string* why) {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
  if (fd < 0) {
    if (why) *why = std::string("fanotify_init: ") + std::strerror(errno);
    return false;
  }
  ::close(fd);
  return true;
}

bool FanotifyFront::Start(const std::vector<Watch>& watches) {
  int fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
  if (fd < 0) return false;
  fan_.Reset(fd);
  for (const auto& w : watches) {
    unsigned flags = FAN_MARK_ADD | (w.whole_mount ? FAN_MARK_MOUNT : 0);
    // A folder mark needs FAN_EVENT_ON_CHILD to cover the entries directly inside it; a mount mark
    // covers the whole mount without it.
    uint64_t mask = FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM | FAN_CLOSE_WRITE | (w.whole_mount ? 0 : FAN_EVENT_ON_CHILD);
    if (fanotify_mark(fd, flags, mask, AT_FDCWD, w.path.c_str()) != 0) {
      // Older kernels lack the execution event.
      mask &= ~static_cast<uint64_t>(FAN_OPEN_EXEC_PERM);
      if (fanotify_mark(fd, flags, mask, AT_FDCWD, w.path.c_str()) != 0) {
        // Closing the group may change errno, which the caller reads for the reason.
        int e = errno;
        fan_.Reset();
        errno = e;
        return false;
      }
    }
  }
  stop_.Reset(eventfd(0, EFD_CLOEXEC));
  // Each access may wait for its verdict; enough workers that waiting ones
  // do not hold up the rest.
  pool_ = std::make_unique<tavro::base::ThreadPool>(32, 4096);
  loop_ = std::thread([this] { Loop(); });
  return true;
}

// The loop is joined first so that nothing new is submitted, and the pool goes before fan_ because
// workers write their verdicts to it. A second call finds nothing to do, so the destructor can
// follow an explicit Stop.
void FanotifyFront::Stop() {
  if (stop_.valid()) {
    uint64_t one = 1;
    ssize_t unused = ::write(stop_.get(), &one, sizeof(one));
    (void)unused;
  }
  if (loop_.joinable()) loop_.join();
  if (pool_) pool_->Close();
  pool_.reset();
  fan_.Reset();
  stop_.Reset();
}

void FanotifyFront::Loop() {
  alignas(struct fanotify_event_metadata) char buf[8192];
  for (;;) {
    struct pollfd p[2] = {{fan_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    ssize_t n = ::read(fan_.get(), buf, sizeof(buf));
    if (n <= 0) continue;
    auto* m = reinterpret_cast<struct fanotify_event_metadata*>(buf);
    for (; FAN_EVENT_OK(m, n); m = FAN_EVENT_NEXT(m, n)) {
      // A queue overflow record carries no descriptor, so there is nothing to answer or close.
      if (m->fd < 0) continue;
      int fd = m->fd;
      uint64_t mask = m->mask;
      int32_t pid = m->pid;
      // A record of another layout version is not read further, but its
      // opener must not be left waiting on an answer nobody gives.
      if (m->vers != FANOTIFY_METADATA_VERSION || !pool_->Submit([this, fd, mask, pid] { Handle(fd, mask, pid); })) {
        // A refused Submit lands here too: the open is allowed without asking the listeners.
        if (mask & kPermMask) {
          struct fanotify_response r = {fd, FAN_ALLOW};
          ssize_t unused = ::write(fan_.get(), &r, sizeof(r));
          (void)unused;
        }
        ::close(fd);
      }
    }
  }
}

void FanotifyFront::Handle(int fd, uint64_t mask, int32_t pid) {
  static InjectRequest blank;
  auto r = std::make_unique<InjectRequest>(blank);
  r->pid = pid;
  if (auto info = HostProcessTable().Lookup(pid)) {
    r->ppid = info->ppid;
    r->uid = info->uid;
    Copy(r->proc_name, 17, info->name);
  }
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t len = ::readlink(link, r->path, sizeof(r->path) - 1);
  r->path[len > 0 ? len : 0] = '\0';
  struct statx sx;
  // Asks about the open descriptor rather than the path, so a rename meanwhile cannot switch
  // files.
  bool have = ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE | STATX_INO, &sx) == 0;
  r->vnode_type = !have                      ? VREG
                  : S_ISREG(sx.stx_mode)     ? VREG
                  : S_ISLNK(sx.stx_mode)     ? VLNK
                  : S_ISDIR(sx.stx_mode)     ? VDIR
                                             : VCHR;
  if (have) {
    r->data_size = sx.stx_size;
    r->total_size = sx.stx_size;
    r->file_id = sx.stx_ino;
    // The low bit keeps the id from being 0: device 8:2 gives 0x802 and is stored as 0x803.
    r->fs_id = static_cast<uint32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor)) | 1u;
  }
  r->mount_kind = kMountLocal;
  if (auto m = MountForPath(r->path)) {
    r->mount_kind = (m->flags & MNT_LOCAL) ? ((m->flags & MNT_ROOTFS) ? kMountRoot : kMountLocal) : kMountNetwork;
    Copy(r->mount_on, sizeof(r->mount_on), m->stat.f_mntonname);
    Copy(r->mount_from, sizeof(r->mount_from), m->stat.f_mntfromname);
  }
  int answer = KAUTH_RESULT_DEFER;
  if (mask & (FAN_OPEN_PERM | FAN_OPEN_EXEC_PERM)) {
    r->scope = 0;
    r->action = (mask & FAN_OPEN_EXEC_PERM) ? KAUTH_VNODE_EXECUTE : KAUTH_VNODE_READ_DATA;
    answer = PerformAccess(*r);
    // Only a deny blocks the opener; defer counts as allow. The write must precede the close,
    // since the kernel matches the answer by descriptor number.
    struct fanotify_response resp = {fd, answer == KAUTH_RESULT_DENY ? static_cast<uint32_t>(FAN_DENY)
                                                                        : static_cast<uint32_t>(FAN_ALLOW)};
    ssize_t unused = ::write(fan_.get(), &resp, sizeof(resp));
    (void)unused;
  }
  // Nobody waits on a close notice, so the result is dropped.
  if (mask & FAN_CLOSE_WRITE) {
    r->scope = 1;
    r->action = KAUTH_FILEOP_CLOSE;
    r->fileop_flags = KAUTH_FILEOP_CLOSE_MODIFIED;
    PerformAccess(*r);
  }
  ::close(fd);
}

}  // namespace kpi::sim
