// Sources of on-access requests: the driver through libHastrel, or a watched
// test directory. Each delivers requests to one callback at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace tavro::ap {

// Decides one request: (pid, path, flags, size, seq) -> verdict code.
// pid is 0 and flags 0 from the test source; size is all ones when the
// driver reports none; the code maps to the driver's verdict bits.
using OnAccessCallback =
    std::function<int64_t(int64_t pid, std::string_view path, int64_t flags, uint64_t size, int64_t seq)>;

class NotificationSource {
 public:
  virtual ~NotificationSource() = default;
  virtual base::Error Close() = 0;
  // Whether the exclusion was done; an error when the driver refused it.
  virtual base::Result<bool> ExcludePid(int64_t pid) = 0;
  virtual bool IsActive() = 0;
  virtual base::Result<bool> RemoveExcludedPid(int64_t pid) = 0;
  virtual base::Error Start(OnAccessCallback callback) = 0;
  virtual base::Error Stop() = 0;
  // Health check: true when healthy.
  virtual bool Verify() = 0;
};

}  // namespace tavro::ap
