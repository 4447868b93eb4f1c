/*
 * Turns the inotify records of one directory into WatchEvents. Next hands out queued events first
 * and polls the inotify descriptor and an eventfd only when none is left; ReadEvents refills the
 * queue. Interrupt may come from another thread, through an atomic flag and the eventfd, while the
 * queue and the directory path have no lock.
 */
#include "compat/dir_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>

#include "base/path.h"
#include "base/unique_fd.h"

namespace tavro::compat {
namespace {

// Creation and writes are what callers act on; removal, renames and
// attribute changes are reported so that callers can tell them apart.
constexpr uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR;

// A file moved into the directory counts as created, one moved out as renamed. Masks with no
// matching bit, such as IN_IGNORED, give 0.
uint32_t OpsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= kWatchCreate;
  if (mask & IN_MODIFY) ops |= kWatchWrite;
  if (mask & IN_DELETE) ops |= kWatchRemove;
  if (mask & IN_MOVED_FROM) ops |= kWatchRename;
  if (mask & IN_ATTRIB) ops |= kWatchChmod;
  return ops;
}

class InotifyWatcher : public DirWatcher {
 public:
  InotifyWatcher(base::UniqueFd in, base::UniqueFd wake) : in_(std::move(in)), wake_(std::move(wake)) {}

  base::Error Add(const std::string& dir) override {
    if (!in_.valid()) return ErrWatcherClosed();
    // IN_ONLYDIR in the mask makes a plain file fail with ENOTDIR.
    int wd = inotify_add_watch(in_.get(), dir.c_str(), kMask);
    if (wd < 0) return base::FsError("watch", dir, errno);
    dir_ = dir;
    return {};
  }

  Wait Next(WatchEvent* event, base::Error* error) override {
    for (;;) {
      // Checked before the queue, so an interrupt wins over events still pending.
      if (interrupted_.load(std::memory_order_acquire)) return Wait::kInterrupted;
      // Looked at before the descriptor, so events already read are still delivered after Close.
      if (!pending_.empty()) {
        *event = std::move(pending_.front());
        pending_.pop_front();
        return Wait::kEvent;
      }
      if (!in_.valid()) return Wait::kClosed;
      pollfd fds[2] = {{in_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        *error = base::Error::FromErrno(errno).Prefix("poll");
        return Wait::kError;
      }
      if (fds[1].revents) return Wait::kInterrupted;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::kClosed;
      if (fds[0].revents & POLLIN) {
        base::Error err = ReadEvents();
        if (err) {
          *error = err;
          return Wait::kError;
        }
      }
    }
  }

  void Interrupt() override {
    // The flag stops later calls of Next, the eventfd wakes one blocked in poll. The eventfd is
    // never read back, so it stays readable.
    interrupted_.store(true, std::memory_order_release);
    uint64_t one = 1;
    if (wake_.valid()) {
      ssize_t r = write(wake_.get(), &one, sizeof one);
      (void)r;
    }
  }

  base::Error Close() override {
    if (!in_.valid()) return {};
    // Ownership is given up before closing, so neither the destructor nor a second Close closes
    // the number again.
    int fd = in_.Release();
    if (::close(fd) != 0) return base::Error::FromErrno(errno).Prefix("close");
    return {};
  }

 private:
  base::Error ReadEvents() {
    alignas(inotify_event) char buf[16 * 1024];
    ssize_t n = read(in_.get(), buf, sizeof buf);
    if (n < 0) {
      // Not failures: Next simply goes back to poll.
      if (errno == EINTR || errno == EAGAIN) return {};
      return base::Error::FromErrno(errno).Prefix("read");
    }
    bool overflow = false;
    for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // A record is the header plus `len` bytes of padded name: with a 16-byte header and a len of
      // 16, the next one starts 32 bytes on.
      off += sizeof(inotify_event) + ev->len;
      if (ev->mask & IN_Q_OVERFLOW) overflow = true;
      const uint32_t ops = OpsOf(ev->mask);
      // A zero len means the event concerns the watched directory itself, not an entry in it.
      if (ops == 0 || ev->len == 0) continue;
      pending_.push_back(WatchEvent{base::path::Join(dir_, ev->name), ops});
    }
    if (overflow && pending_.empty()) return base::Error::New("event queue overflow");
    return {};
  }

  base::UniqueFd in_;
  base::UniqueFd wake_;
  // Entry names are joined to this one path, so a watcher serves a single directory.
  std::string dir_;
  std::deque<WatchEvent> pending_;
  std::atomic<bool> interrupted_{false};
};

}  // namespace

const base::Error& ErrWatcherClosed() {
  static const base::Error e = base::Error::New("watcher closed");
  return e;
}

base::Result<std::unique_ptr<DirWatcher>> NewDirWatcher() {
  base::UniqueFd in(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!in.valid()) return base::Error::FromErrno(errno).Prefix("inotify_init1");
  base::UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return base::Error::FromErrno(errno).Prefix("eventfd");
  return std::unique_ptr<DirWatcher>(new InotifyWatcher(std::move(in), std::move(wake)));
}

}  // namespace tavro::compat
