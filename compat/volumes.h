// Whether the file system holding a path is local (the MNT_LOCAL flag of
// statfs on macOS). Here the file-system type's magic number decides:
// network and user-space file systems are not local.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tavro::compat {

class VolumeInfo {
 public:
  virtual ~VolumeInfo() = default;
  // nullopt when the file system cannot be asked (statfs failed).
  virtual std::optional<bool> IsLocal(const std::string& path) = 0;
};

class StatfsVolumeInfo : public VolumeInfo {
 public:
  std::optional<bool> IsLocal(const std::string& path) override;
};

// Answers by longest matching path prefix; paths without one fail.
class FakeVolumeInfo : public VolumeInfo {
 public:
  std::map<std::string, bool> local_by_prefix;
  int calls = 0;
  std::optional<bool> IsLocal(const std::string& path) override;
};

// False for the magic numbers of network, cluster and user-space file
// systems (NFS, SMB/CIFS, FUSE, 9P, Ceph, AFS, Coda, NCP, Lustre...).
bool IsLocalFsMagic(uint64_t magic);

}  // namespace tavro::compat
