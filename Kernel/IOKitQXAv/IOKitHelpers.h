// Kernel-side helpers: the request record with its kernel tail, process
// name comparison and the image path of a disk-image device.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"

// The request as the kernel builds it: the version-3 record, then what only
// the kernel uses.
struct VnodeWatcherDataInternal {
  VnodeWatcherData_3_ data;
  uint64_t file_id;
  uint32_t fs_id;
  uint32_t key_word1;  // stay 0; part of the verdict-cache key
  uint32_t key_word2;
  uint64_t mount_flags;
  struct timeval start_time;
};
static_assert(offsetof(VnodeWatcherDataInternal, file_id) == 1120);

namespace com_Quovane_iokit_av_helper {

// Whether `name` (or the last component of a path) names the process whose
// kernel name is `proc_name`: `length` characters (0: the process name's
// length) compared ignoring case.
bool CompareProcNames(const char* proc_name, uint32_t length, const char* name);

// The image path behind a BSD disk device, newly allocated with new[] and
// NUL-terminated; null when the device is no disk image.
char* GetImagePathForDevice(const char* bsd_name);

}  // namespace com_Quovane_iokit_av_helper
