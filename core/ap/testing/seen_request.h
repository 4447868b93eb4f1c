// One on-access request as a host's callback received it.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::ap::testing {

struct SeenRequest {
  int64_t pid;
  std::string path;
  int64_t flags;
  uint64_t size;
  int64_t seq;
};

}  // namespace tavro::ap::testing
