// Destinations of log lines. Each Write call carries one whole line and is
// handed to the destination in one piece.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::log {

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes one complete line (ending in a newline). Must be safe to call
  // from any thread.
  virtual base::Error Write(std::string_view line) = 0;
};

// A file descriptor owned by someone else (standard output or error).
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  base::Error Write(std::string_view line) override;

 private:
  int fd_;
};

// Keeps every line in memory; for tests and tools that capture output.
class MemoryWriter : public Writer {
 public:
  base::Error Write(std::string_view line) override;
  std::vector<std::string> Lines() const;
  std::string Text() const;
  void Clear();

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tavro::log
