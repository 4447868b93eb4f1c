/*
 * Answers questions about vnodes and mounts from plain structs that others fill in. Mount walks go
 * through one process-wide table pointer: an installed table if there is one, otherwise the
 * host's, read afresh from /proc/self/mountinfo on each walk. Tables hand out shared pointers,
 * which keep a mount alive for whoever is still looking at it. MountForPath reads the host's
 * mounts even when another table is installed.
 */
#include "Kernel/kpi/vfs.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kpi {

vtype vnode_vtype(vnode_t vp) { return vp ? vp->type : VNON; }
int vnode_isreg(vnode_t vp) { return vp && vp->type == VREG; }
int vnode_islnk(vnode_t vp) { return vp && vp->type == VLNK; }
int vnode_issystem(vnode_t vp) { return vp && vp->system; }
mount_t vnode_mount(vnode_t vp) { return vp ? vp->mount : nullptr; }

// Fills in only attributes that were asked for and that the vnode knows. With va_active 0x30 and
// supported 0x10, va_supported becomes 0x10 and va_total_size is left alone, so callers must test
// the bit before using a value. A set getattr_error returns before vap is touched.
int vnode_getattr(vnode_t vp, vnode_attr* vap, vfs_context_t) {
  if (!vp || !vap) return KERN_EINVAL;
  if (vp->getattr_error) return vp->getattr_error;
  vap->va_supported = 0;
  auto give = [&](uint64_t bit) {
    bool ok = (vap->va_active & bit) && (vp->supported & bit);
    if (ok) vap->va_supported |= bit;
    return ok;
  };
  if (give(VNODE_ATTR_va_data_size)) vap->va_data_size = vp->data_size;
  if (give(VNODE_ATTR_va_total_size)) vap->va_total_size = vp->total_size;
  if (give(VNODE_ATTR_va_fsid)) vap->va_fsid = vp->fsid;
  if (give(VNODE_ATTR_va_fileid)) vap->va_fileid = vp->fileid;
  return 0;
}

int vn_getpath(vnode_t vp, char* buf, int* len) {
  if (!vp || !buf || !len || *len <= 0) return KERN_EINVAL;
  size_t need = vp->path.size() + 1;
  // A path of 10 characters needs 11 bytes. On failure both the buffer and *len stay as they were.
  if (need > static_cast<size_t>(*len)) return KERN_ENOSPC;
  std::memcpy(buf, vp->path.c_str(), need);
  *len = static_cast<int>(need);
  return 0;
}

uint64_t vfs_flags(mount_t mp) { return mp ? mp->flags : 0; }
vfsstatfs* vfs_statfs(mount_t mp) { return mp && mp->has_statfs ? &mp->stat : nullptr; }
int vfs_authopaque(mount_t mp) { return mp && mp->authopaque; }

namespace {
std::atomic<MountTable*> g_mounts{nullptr};

MountTable& Mounts() {
  static HostMountTable host;
  // The installed table is not owned, so it must outlive every walk that may have loaded this
  // pointer.
  MountTable* t = g_mounts.load();
  return t ? *t : host;
}

// Mountinfo escapes blanks and a few other bytes as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three characters after the backslash: "\040" gives 4 * 8 = 32, a blank. A sequence
    // with a non-octal digit is copied through unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      int v = 0;
      bool ok = true;
      for (int k = 1; k <= 3; ++k) {
        char c = s[i + k];
        if (c < '0' || c > '7') ok = false;
        v = v * 8 + (c - '0');
      }
      if (ok) {
        out.push_back(static_cast<char>(v));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void CopyName(char (&dst)[1024], const std::string& src) {
  // Longer names are cut to 1023 bytes to leave room for the NUL.
  size_t n = std::min(src.size(), sizeof(dst) - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

}  // namespace

void SetMountTable(MountTable* table) { g_mounts.store(table); }

int vfs_iterate(int, int (*callout)(mount_t, void*), void* arg) {
  // The walk runs over a copy, so a callout may change the table without a deadlock, and its
  // mounts stay alive until the walk ends.
  auto all = Mounts().Mounts();
  for (auto& m : all) {
    if (callout(m.get(), arg) != VFS_RETURNED) break;
  }
  return 0;
}

bool IsNetworkFileSystemType(int64_t f_type) {
  // The cast drops sign extension, so 0xFF534D42 matches even where the field is a signed 32-bit
  // value.
  switch (static_cast<uint32_t>(f_type)) {
    case 0x6969:      // nfs
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x517B:      // smb
    case 0x65735546:  // fuse
    case 0x564C:      // ncp
    case 0x6B414653:  // afs
    case 0x5346414F:  // openafs
    case 0x73757245:  // coda
    case 0x01021997:  // v9fs
    case 0x00C36400:  // ceph
      return true;
    default:
      return false;
  }
}

std::vector<std::shared_ptr<mount>> HostMountTable::Mounts() {
  std::vector<std::shared_ptr<mount>> out;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, devno, root, on;
    fields >> id >> parent >> devno >> root >> on;
    std::string f;
    // A varying number of optional fields precedes the "-"; type and source can be found only
    // after it.
    while (fields >> f && f != "-") {
    }
    std::string fstype, from;
    fields >> fstype >> from;
    auto m = std::make_shared<mount>();
    std::string mount_on = Unescape(on);
    CopyName(m->stat.f_mntonname, mount_on);
    CopyName(m->stat.f_mntfromname, Unescape(from));
    struct statfs sfs;
    // The type name decides even when statfs fails. The rfind tests match prefixes, so "nfs4" and
    // "fuse.sshfs" count as network.
    bool network = fstype.rfind("nfs", 0) == 0 || fstype == "cifs" || fstype == "smb3" || fstype.rfind("fuse", 0) == 0 ||
                   fstype == "9p" || fstype == "ceph";
    if (::statfs(mount_on.c_str(), &sfs) == 0) {
      network = network || IsNetworkFileSystemType(sfs.f_type);
      uint32_t a = 0, b = 0;
      std::memcpy(&a, &sfs.f_fsid, sizeof(a));
      std::memcpy(&b, reinterpret_cast<const char*>(&sfs.f_fsid) + sizeof(a), sizeof(b));
      // Folds the 64-bit id into 32 bits: halves 0x12 and 0x05 give 0x17. It stays 0 when statfs
      // fails.
      m->stat.f_fsid = a ^ b;
    }
    m->flags = network ? 0 : MNT_LOCAL;
    if (mount_on == "/") m->flags |= MNT_ROOTFS;
    out.push_back(std::move(m));
  }
  return out;
}

void FakeMountTable::Add(const std::string& on, const std::string& from, bool local, uint32_t fsid) {
  auto m = std::make_shared<mount>();
  CopyName(m->stat.f_mntonname, on);
  CopyName(m->stat.f_mntfromname, from);
  m->stat.f_fsid = fsid;
  m->flags = local ? MNT_LOCAL : 0;
  if (on == "/") m->flags |= MNT_ROOTFS;
  std::lock_guard<std::mutex> l(mu_);
  mounts_.push_back(std::move(m));
}

void FakeMountTable::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  mounts_.clear();
}

std::vector<std::shared_ptr<mount>> FakeMountTable::Mounts() {
  std::lock_guard<std::mutex> l(mu_);
  // Copies the pointers, not the mounts, so a later Clear() leaves the caller's list intact.
  return mounts_;
}

std::shared_ptr<mount> MountForPath(const std::string& path) {
  // The longest mount point that prefixes the path holds it.
  std::shared_ptr<mount> best;
  size_t best_len = 0;
  for (auto& m : HostMountTable().Mounts()) {
    std::string on = m->stat.f_mntonname;
    // The match must end at a path separator: "/home" holds "/home/a" but not "/homework". Paths
    // are compared as text, without resolving links.
    bool prefix = path.compare(0, on.size(), on) == 0 &&
                  (on == "/" || path.size() == on.size() || path[on.size()] == '/');
    // With >= the later of two mounts on the same point wins, which is the one stacked on top.
    if (prefix && on.size() >= best_len) {
      best = m;
      best_len = on.size();
    }
  }
  return best;
}

}  // namespace kpi
