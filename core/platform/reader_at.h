// Random-access reads, from an open file or from memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::platform {

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Reads up to `n` bytes at `off`; fewer only at the end of the data.
  virtual base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) = 0;
  virtual base::Result<uint64_t> Size() = 0;
};

// Reads an open descriptor with pread; does not own it.
class FdReaderAt : public ReaderAt {
 public:
  explicit FdReaderAt(int fd) : fd_(fd) {}
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override;
  base::Result<uint64_t> Size() override;

 private:
  int fd_;
};

class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  base::Result<size_t> ReadAt(void* buf, size_t n, uint64_t off) override;
  base::Result<uint64_t> Size() override { return static_cast<uint64_t>(data_.size()); }

 private:
  std::string_view data_;
};

}  // namespace tavro::platform
