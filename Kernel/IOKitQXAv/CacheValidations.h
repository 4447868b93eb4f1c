// Per mounted file system: is it a disk image whose backing file lies on a
// non-local mount? Established by a device lookup and a walk of all mounts,
// kept for 128 seconds (network) or 256 seconds (local).
#pragma once

#include <sys/time.h>

#include <atomic>
#include <cstdint>

#include "Kernel/IOKitQXAv/Settings.h"
#include "Kernel/kpi/vfs.h"

namespace com_Quovane_iokit_av_helper {

class ClockValidations {
 public:
  ClockValidations() = default;
  ~ClockValidations() { Clean(); }
  ClockValidations(const ClockValidations&) = delete;
  ClockValidations& operator=(const ClockValidations&) = delete;

  bool Init();
  void Clean();

  // The attribute filter's question; every 2048th request also sweeps.
  bool IsNetworkMount(kpi::mount_t mount, uint32_t request_counter, uint32_t fs_id);
  // The cached lookup: false when the mount is unknown.
  bool IsNetworkMount(kpi::mount_t mount, uint32_t fs_id, bool* network);
  // The uncached check of a mounted-from device path.
  static bool IsNetworkMount(const char* device_path);

  int EntryCount();

 private:
  struct Entry {
    char mount_path[1025];
    uint8_t network;
    uint32_t fs_id;
    struct timeval validated_at;
    Entry* next;
  };
  static bool Due(const Entry& e, const struct timeval& now);
  void Sweep();

  com_Quovane_settings::QXRWLock lock_;
  std::atomic<uint32_t> sweep_clock_{0};
  Entry* head_ = nullptr;
};

}  // namespace com_Quovane_iokit_av_helper
