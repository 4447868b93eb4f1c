/*
 * Fills a buffer from getrandom and turns to /dev/urandom for whatever is left, with one running
 * count across both loops so that bytes already obtained are kept.
 */
#include "base/random.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "base/unique_fd.h"

namespace tavro::base {

Error RandomBytes(void* buf, size_t n) {
  auto* out = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got == n) return {};
  UniqueFd fd(open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return FsError("open", "/dev/urandom", errno);
  while (got < n) {
    ssize_t r = read(fd.get(), out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    // End of file sets no errno, so a zero-length read is reported as EIO.
    if (r <= 0) return FsError("read", "/dev/urandom", r < 0 ? errno : EIO);
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace tavro::base
