/*
 * Tells local file systems from others by comparing the type number from statfs with a fixed list.
 * The fake answers from a prefix map instead and counts its calls.
 */
#include "compat/volumes.h"

#include <sys/vfs.h>

#include <cerrno>

namespace tavro::compat {

bool IsLocalFsMagic(uint64_t magic) {
  switch (magic) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x65735546:  // FUSE
    case 0x01021997:  // 9P
    case 0x00C36400:  // Ceph
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x73757245:  // Coda
    case 0x564C:      // NCP
    case 0x0BD00BD0:  // Lustre
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
      return false;
    // An unlisted type counts as local.
    default:
      return true;
  }
}

std::optional<bool> StatfsVolumeInfo::IsLocal(const std::string& path) {
  struct statfs st;
  int rc;
  do {
    rc = ::statfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::nullopt;
  // The step through uint32_t prevents sign extension: 0xFF534D42 in a signed 32-bit field would
  // otherwise widen to 0xFFFFFFFFFF534D42 and miss its case.
  return IsLocalFsMagic(static_cast<uint64_t>(static_cast<uint32_t>(st.f_type)));
}

std::optional<bool> FakeVolumeInfo::IsLocal(const std::string& path) {
  ++calls;
  const std::pair<const std::string, bool>* best = nullptr;
  for (const auto& kv : local_by_prefix) {
    if (path.compare(0, kv.first.size(), kv.first) == 0 && (!best || kv.first.size() > best->first.size())) {
      best = &kv;
    }
  }
  if (!best) return std::nullopt;
  return best->second;
}

}  // namespace tavro::compat
