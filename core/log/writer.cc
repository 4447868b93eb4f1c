#include "core/log/writer.h"

#include <unistd.h>

#include <cerrno>

namespace tavro::log {

base::Error FdWriter::Write(std::string_view line) {
  // One write() per line; a short write (pipe full, signal) is finished off
  // rather than dropping the tail of the line.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::FsError("write", fd_ == 1 ? "/dev/stdout" : fd_ == 2 ? "/dev/stderr" : "fd", errno);
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

base::Error MemoryWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> MemoryWriter::Lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::string MemoryWriter::Text() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

void MemoryWriter::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

}  // namespace tavro::log
