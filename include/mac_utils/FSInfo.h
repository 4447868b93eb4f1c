// Volume table: file-system id (st_dev of files) to volume UUID, filled from
// the mounted volumes at start and kept current by disk notifications served
// on a thread of its own.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "src/Varrowin/platform/system.h"

struct CFUUIDBytesHash {
  size_t operator()(const CFUUIDBytes& u) const {
    uint64_t seed = 0;
    for (uint8_t b : u.byte) seed ^= b + 0x9E3779B9ull + (seed << 6) + (seed >> 2);
    return static_cast<size_t>(seed);
  }
};
struct CFUUIDBytesPred {
  bool operator()(const CFUUIDBytes& a, const CFUUIDBytes& b) const {
    for (int i = 0; i < 16; ++i) {
      if (a.byte[i] != b.byte[i]) return false;
    }
    return true;
  }
};

class FSInfo {
 public:
  FSInfo();
  ~FSInfo();
  FSInfo(const FSInfo&) = delete;
  FSInfo& operator=(const FSInfo&) = delete;

  bool GetFSUUID(uint32_t fsid, uint64_t* low, uint64_t* high);
  bool HasThread() const { return thread_.joinable(); }

 private:
  struct Uuid {
    uint64_t low;
    uint64_t high;
  };
  void GetFSID(const statfs_t& fs, CFUUIDBytes* uuid_out);
  void ThreadFn();
  static void OnDisappeared(const DADiskDescription* disk, void* ctx);
  static void OnChanged(const DADiskDescription* disk, void* ctx);

  std::unordered_map<uint32_t, Uuid> volumes_;
  std::unordered_map<CFUUIDBytes, uint32_t, CFUUIDBytesHash, CFUUIDBytesPred> reverse_;
  std::mutex mu_;
  std::condition_variable cv_;
  DASessionRef session_ = nullptr;
  CFRunLoopRef loop_ = nullptr;
  std::thread thread_;
};
