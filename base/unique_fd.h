// Owner of a file descriptor: closed once, on destruction or Reset.
#pragma once

#include <unistd.h>

#include <utility>

namespace tavro::base {

// Keeps -1 when empty; moves and Release pass the descriptor on and leave -1 behind, so the old
// holder's Reset closes nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The caller now has to close the returned descriptor.
  int Release() { return std::exchange(fd_, -1); }
  // `fd` must not be the descriptor already held, which is closed before `fd` is stored.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace tavro::base
