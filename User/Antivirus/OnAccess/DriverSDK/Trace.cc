/*
 * Formats a request record as one line of text and writes it to a descriptor. The head (sequence,
 * path, type, process, user and flags) goes through a fixed buffer and must fit whole; the list of
 * actions is appended afterwards and may be cut. The name tables serve this formatting and outside
 * callers alike, and nothing here keeps state between calls.
 */
#include "User/Antivirus/OnAccess/DriverSDK/Trace.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace qx::hastrel {
namespace {

// Counts the terminator of the head's buffer, so the longest line has 1023 characters.
constexpr size_t kTraceLineMax = 1024;

// Words appear in table order and bits without a word are left out: 0x9 gives "{no reply, ads}"
// and 0 gives "{}".
std::string FlagWords(uint32_t flags) {
  static const struct {
    uint32_t bit;
    const char* word;
  } kWords[] = {{0x1, "no reply"}, {0x8, "ads"}, {0x20, "network"}, {0x1000000, "read"}, {0x2000000, "network image"}};
  std::string out = "{";
  bool first = true;
  for (const auto& w : kWords) {
    if (!(flags & w.bit)) continue;
    if (!first) out += ", ";
    out += w.word;
    first = false;
  }
  return out + "}";
}

}  // namespace

const char* vtype_name(int64_t type) {
  static const char* const kNames[] = {"VNON", "VREG", "VDIR", "VBLK", "VCHR", "VLNK",
                                       "VSOCK", "VFIFO", "VBAD", "VSTR", "VCPLX"};
  if (type >= 0 && type <= 10) return kNames[type];
  return "(unknown)";
}

const char* fileop_action_name(uint32_t code) {
  static const char* const kNames[] = {"OPEN ", "CLOSE", "RENAME", "EXCHANGE", "LINK", "EXEC", "DELETE"};
  // Codes start at 1 and the table at 0, so code 7 reads kNames[6], "DELETE".
  if (code >= 1 && code <= 7) return kNames[code - 1];
  return "(unknown)";
}

const char* vtag_name(int64_t tag) {
  static const char* const kNames[] = {
      "VT_NON",  "VT_UFS",    "VT_NFS",   "VT_MFS",   "VT_MSDOSFS", "VT_LFS",   "VT_LOFS", "VT_FDESC", "VT_PORTAL",
      "VT_NULL", "VT_UMAP",   "VT_KERNFS", "VT_PROCFS", "VT_AFS",   "VT_ISOFS", "VT_UNION", "VT_HFS",  "VT_VOLFS",
      "VT_DEVFS", "VT_WEBDAV", "VT_UDF",  "VT_AFP",   "VT_CDDA",    "VT_CIFS",  "VT_OTHER"};
  if (tag == -1) return "(unknown)";
  if (tag >= 0 && tag <= 24) return kNames[tag];
  fprintf(stderr, "Invalid vtag type: %d\n", static_cast<int>(tag));
  // Callers must check for null before they print the name or build a string from it.
  return nullptr;
}

std::string TraceLine(const VnodeWatcherData_3_& r, uint32_t scan_flags) {
  // The copies are one byte longer than the fields, so a field filled to its last byte still ends
  // in a terminator.
  char path[sizeof(r.path) + 1];
  memcpy(path, r.path, sizeof(r.path));
  path[sizeof(r.path)] = '\0';
  char name[sizeof(r.proc_name) + 1];
  memcpy(name, r.proc_name, sizeof(r.proc_name));
  name[sizeof(r.proc_name)] = '\0';
  char buf[kTraceLineMax];
  int n = snprintf(buf, sizeof(buf), "[%4lu] \"%s\" %s %lu(%s) uid=%lu %s(0x%llx)",
                   static_cast<unsigned long>(r.sequence), path, vtype_name(r.vnode_type),
                   static_cast<unsigned long>(r.pid), name, static_cast<unsigned long>(r.uid),
                   FlagWords(scan_flags).c_str(), static_cast<unsigned long long>(r.flags));
  // snprintf returns the length that the full text would need, so a value of 1024 or more means
  // the head was cut. Such a record gives no line at all.
  if (n < 0 || static_cast<size_t>(n) >= sizeof(buf)) return std::string();
  std::string line(buf, static_cast<size_t>(n));
  std::string tail;
  // This bit decides how `action` is read: as a single file operation code when set, as a mask of
  // access rights when clear.
  if (r.flags & 0x1) {
    tail = std::string(" { ") + fileop_action_name(r.action) + " }\n";
  } else {
    // These bits have one word for files and another for directories. 0x40 has none for a file, so
    // a file with 0x44 shows only WRITE_DATA.
    static const struct {
      uint32_t bit;
      const char* file;
      const char* dir;
    } kFirst[] = {{0x2, "READ_DATA", "LIST_DIRECTORY"},
                  {0x4, "WRITE_DATA", "ADD_FILE"},
                  {0x8, "EXECUTE", "SEARCH"},
                  {0x20, "APPEND_DATA", "ADD_SUBDIRECTORY"},
                  {0x40, nullptr, "DELETE_CHILD"}};
    // These words are the same for files and directories and follow table order, not bit order:
    // ACCESS comes before NOIMMUTABLE.
    static const struct {
      uint32_t bit;
      const char* name;
    } kRest[] = {{0x10, "DELETE"},           {0x80, "READ_ATTRIBUTES"},      {0x100, "WRITE_ATTRIBUTES"},
                 {0x200, "READ_EXTATTRIBUTES"}, {0x400, "WRITE_EXTATTRIBUTES"}, {0x800, "READ_SECURITY"},
                 {0x1000, "WRITE_SECURITY"}, {0x2000, "TAKE_OWNERSHIP"},     {0x2000000, "LINKTARGET"},
                 {0x4000000, "CHECKIMMUTABLE"}, {0x80000000u, "ACCESS"},     {0x40000000, "NOIMMUTABLE"}};
    bool dir = (r.vnode_type & 0x2) != 0;
    tail = " { ";
    for (const auto& a : kFirst) {
      const char* word = dir ? a.dir : a.file;
      if ((r.action & a.bit) && word != nullptr) tail += std::string(word) + " ";
    }
    for (const auto& a : kRest) {
      if (r.action & a.bit) tail += std::string(a.name) + " ";
    }
    tail += "}\n";
  }
  line += tail;
  // An overlong line keeps its first 1022 characters and gets a line feed as the 1023rd, so the
  // next line still starts on its own.
  if (line.size() >= kTraceLineMax) {
    line.resize(kTraceLineMax - 1);
    line.back() = '\n';
  }
  return line;
}

void VNodeTrace(int fd, const VnodeWatcherData_3_& record, uint32_t scan_flags) {
  std::string line = TraceLine(record, scan_flags);
  if (line.empty()) return;
  ssize_t ignored = write(fd, line.data(), line.size());
  (void)ignored;
}

}  // namespace qx::hastrel
