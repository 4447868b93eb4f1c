// Vnodes, mounts and their attributes as the simulated kernel shows them.
//
// A vnode here is a description of one file at the moment of an access: the
// access front that builds it (the injection tool, or a watched file opened
// by a real process, read with statx) fills in what the kernel would know.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Kernel/kpi/kern_types.h"
#include "Kernel/kpi/proc.h"

namespace kpi {

enum vtype : int32_t { VNON = 0, VREG = 1, VDIR = 2, VBLK = 3, VCHR = 4, VLNK = 5, VSOCK = 6, VFIFO = 7, VBAD = 8 };

constexpr uint64_t MNT_LOCAL = 0x1000;
constexpr uint64_t MNT_ROOTFS = 0x4000;

struct vfsstatfs {
  char f_mntonname[1024] = {};
  char f_mntfromname[1024] = {};
  uint32_t f_fsid = 0;
};

struct mount {
  uint64_t flags = 0;
  bool has_statfs = true;
  bool authopaque = false;
  vfsstatfs stat;
};
using mount_t = mount*;

// Attribute bits of vnode_attr's active and supported masks.
constexpr uint64_t VNODE_ATTR_va_data_size = 1ull << 4;
constexpr uint64_t VNODE_ATTR_va_total_size = 1ull << 5;
constexpr uint64_t VNODE_ATTR_va_fsid = 1ull << 8;
constexpr uint64_t VNODE_ATTR_va_fileid = 1ull << 9;

struct vnode_attr {
  uint64_t va_active = 0;
  uint64_t va_supported = 0;
  uint64_t va_data_size = 0;
  uint64_t va_total_size = 0;
  uint32_t va_fsid = 0;
  uint64_t va_fileid = 0;
};

inline void VATTR_INIT(vnode_attr* vap) { *vap = vnode_attr{}; }
inline void VATTR_WANTED(vnode_attr* vap, uint64_t bit) { vap->va_active |= bit; }
inline bool VATTR_IS_SUPPORTED(const vnode_attr* vap, uint64_t bit) { return (vap->va_supported & bit) != 0; }

struct vnode {
  vtype type = VREG;
  std::string path;
  mount_t mount = nullptr;
  bool system = false;
  // What vnode_getattr can tell (the supported mask) and its values.
  uint64_t supported = VNODE_ATTR_va_data_size | VNODE_ATTR_va_total_size | VNODE_ATTR_va_fsid | VNODE_ATTR_va_fileid;
  uint64_t data_size = 0;
  uint64_t total_size = 0;
  uint32_t fsid = 0;
  uint64_t fileid = 0;
  int getattr_error = 0;
};
using vnode_t = vnode*;

vtype vnode_vtype(vnode_t vp);
int vnode_isreg(vnode_t vp);
int vnode_islnk(vnode_t vp);
int vnode_issystem(vnode_t vp);
mount_t vnode_mount(vnode_t vp);
int vnode_getattr(vnode_t vp, vnode_attr* vap, vfs_context_t ctx);
// The vnode's path into buf; *len is the buffer size on entry and the
// length written including the NUL on return. KERN_ENOSPC when it does not fit.
int vn_getpath(vnode_t vp, char* buf, int* len);

uint64_t vfs_flags(mount_t mp);
vfsstatfs* vfs_statfs(mount_t mp);  // null when the mount has no statistics
int vfs_authopaque(mount_t mp);

// Calls `callout` for every mount until it returns non-zero.
constexpr int VFS_RETURNED = 0;
constexpr int VFS_RETURNED_DONE = 1;
int vfs_iterate(int flags, int (*callout)(mount_t mp, void* arg), void* arg);

// The mounts vfs_iterate walks.
class MountTable {
 public:
  virtual ~MountTable() = default;
  virtual std::vector<std::shared_ptr<mount>> Mounts() = 0;
};

// The host's mounts from /proc/self/mountinfo; a mount is local unless its
// file-system type is a network one.
class HostMountTable : public MountTable {
 public:
  std::vector<std::shared_ptr<mount>> Mounts() override;
};

class FakeMountTable : public MountTable {
 public:
  // Adds a mount on `on` from `from`.
  void Add(const std::string& on, const std::string& from, bool local, uint32_t fsid = 0);
  void Clear();
  std::vector<std::shared_ptr<mount>> Mounts() override;

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<mount>> mounts_;
};

// Installs the table (null: the host's). Not owned.
void SetMountTable(MountTable* table);

// True when a file system of this statfs type keeps its data elsewhere.
bool IsNetworkFileSystemType(int64_t f_type);

// Builds a mount description of the host mount that holds `path` (statfs).
std::shared_ptr<mount> MountForPath(const std::string& path);

}  // namespace kpi
