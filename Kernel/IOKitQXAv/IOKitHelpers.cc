/*
 * Compares a process name with a name or path, ignoring case, and copies a disk image's path into
 * a buffer that the caller must delete[].
 */
#include "Kernel/IOKitQXAv/IOKitHelpers.h"

#include <strings.h>

#include <cstring>
#include <new>
#include <string>

#include "Kernel/kpi/disk_image.h"

namespace com_Quovane_iokit_av_helper {

bool CompareProcNames(const char* proc_name, uint32_t length, const char* name) {
  if (!proc_name || !name) return false;
  const char* slash = std::strrchr(name, '/');
  const char* part = slash ? slash + 1 : name;
  // The 16 bounds the read when proc_name has no terminator. With length 0, "bash" gives 4, so
  // "/bin/BASH" matches on its last component.
  size_t n = length ? length : strnlen(proc_name, 16);
  if (n == 0) return false;
  return strncasecmp(proc_name, part, n) == 0;
}

char* GetImagePathForDevice(const char* bsd_name) {
  if (!bsd_name) return nullptr;
  std::string path = kpi::DiskImagePathForDevice(bsd_name);
  if (path.empty()) return nullptr;
  char* out = new (std::nothrow) char[path.size() + 1];
  if (!out) return nullptr;
  std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}

}  // namespace com_Quovane_iokit_av_helper
