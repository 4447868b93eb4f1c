/*
 * Formats one log line about a vnode from a caller's format string, a path and a 0 or 1 file flag,
 * with "?" standing in when no path can be had.
 */
#include "Kernel/IOKitQXAv/Debug.h"

#include "Kernel/kpi/iolog.h"

namespace com_Quovane_iokit_av_helper {

void UserClientDebug::TracePath(const char* format, int error, kpi::vnode_t vp) {
  char text[1024];
  int len = sizeof(text);
  if (!vp || kpi::vn_getpath(vp, text, &len) != 0) {
    text[0] = '?';
    text[1] = '\0';
  }
  unsigned is_file = (kpi::vnode_isreg(vp) || kpi::vnode_islnk(vp)) ? 1 : 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  if (error != 0) {
    // This branch passes three values, so the format needs an int conversion ahead of %s and %u.
    kpi::IOLog(format, error, text, is_file);
  } else {
    kpi::IOLog(format, text, is_file);
  }
#pragma GCC diagnostic pop
}

}  // namespace com_Quovane_iokit_av_helper
