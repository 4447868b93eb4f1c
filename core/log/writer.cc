#include "core/log/writer.h"

#include <unistd.h>

#include <cerrno>

#include "base/file.h"

namespace tavro::log {

base::Error FdWriter::Write(std::string_view line) {
  // A short write (pipe full, signal) is finished off rather than dropping
  // the tail of the line.
  return base::WriteAll(fd_, line, fd_ == 1 ? "/dev/stdout" : fd_ == 2 ? "/dev/stderr" : "fd");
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
