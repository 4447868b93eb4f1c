// Small shared types of the provider.
#pragma once

#include <cstdint>
#include <functional>
#include <shared_mutex>

namespace qx {
using shared_mutex = std::shared_mutex;
}  // namespace qx

// A file's identity: its volume's UUID halves and its inode.
struct FileUnique {
  uint64_t uuid_low = 0;
  uint64_t uuid_high = 0;
  uint64_t inode = 0;
  bool operator==(const FileUnique& o) const {
    return uuid_low == o.uuid_low && uuid_high == o.uuid_high && inode == o.inode;
  }
};

struct FileUniqueHash {
  size_t operator()(const FileUnique& f) const {
    uint64_t h = f.inode * 0x9E3779B97F4A7C15ull;
    h ^= f.uuid_low + 0x9E3779B9 + (h << 6) + (h >> 2);
    h ^= f.uuid_high + 0x9E3779B9 + (h << 6) + (h >> 2);
    return static_cast<size_t>(h);
  }
};

// Exception flags and exec identifiers of a process as an event carries them.
struct ProcInfoMetadata {
  uint64_t except_flags = 0;
  uint64_t exec_id = 0;
  uint64_t parent_exec_id = 0;
};
