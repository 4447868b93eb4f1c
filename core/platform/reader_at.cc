/*
 * Copies bytes at a given offset from a descriptor or from memory; a count below the request means
 * the data ended.
 */
#include "core/platform/reader_at.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavro::platform {

base::Result<size_t> FdReaderAt::ReadAt(void* buf, size_t n, uint64_t off) {
  size_t done = 0;
  // One pread may return less than asked, so reading goes on until the request is filled or pread
  // returns 0.
  while (done < n) {
    ssize_t r = ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(off + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno);
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

base::Result<uint64_t> FdReaderAt::Size() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return base::Error::FromErrno(errno);
  return static_cast<uint64_t>(st.st_size);
}

base::Result<size_t> BytesReaderAt::ReadAt(void* buf, size_t n, uint64_t off) {
  // Without this check the subtraction below would wrap.
  if (off >= data_.size()) return size_t{0};
  size_t k = std::min<uint64_t>(n, data_.size() - off);
  std::memcpy(buf, data_.data() + off, k);
  return k;
}

}  // namespace tavro::platform
