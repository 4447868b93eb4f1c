// The kernel release text (the "kern.osrelease" sysctl on macOS, uname here).
#pragma once

#include <optional>
#include <string>

namespace tavro::compat {

class KernelInfo {
 public:
  virtual ~KernelInfo() = default;
  // For example "18.7.0"; nullopt when it cannot be read.
  virtual std::optional<std::string> Release() = 0;
};

class UnameKernelInfo : public KernelInfo {
 public:
  std::optional<std::string> Release() override;
};

class FakeKernelInfo : public KernelInfo {
 public:
  explicit FakeKernelInfo(std::optional<std::string> release) : release(std::move(release)) {}
  std::optional<std::string> release;
  std::optional<std::string> Release() override { return release; }
};

}  // namespace tavro::compat
