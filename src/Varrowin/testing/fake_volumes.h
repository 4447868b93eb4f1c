// A volume source for tests: volumes by device number with fixed UUIDs.
#pragma once

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "src/Varrowin/platform/system.h"

namespace tavro::varrowin {

// Holds volumes in a map keyed by mount point and builds the statfs records on demand. One mutex
// guards the map, so a test can add or remove volumes while other threads look them up.
class FakeVolumes : public es::VolumeSource {
 public:
  struct Volume {
    uint32_t dev;
    std::string on;
    CFUUIDBytes uuid;
    bool local = true;
  };
  void Add(const Volume& v) {
    std::lock_guard<std::mutex> l(mu_);
    // A second volume at the same mount point replaces the first.
    volumes_[v.on] = v;
  }
  void Remove(const std::string& on) {
    std::lock_guard<std::mutex> l(mu_);
    volumes_.erase(on);
  }
  std::vector<statfs_t> Mounts() override {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<statfs_t> out;
    for (auto& [on, v] : volumes_) out.push_back(Record(v));
    return out;
  }
  std::optional<CFUUIDBytes> VolumeUuid(const std::string& mount_point) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = volumes_.find(mount_point);
    if (it == volumes_.end()) return std::nullopt;
    return it->second.uuid;
  }
  std::optional<statfs_t> Statfs(const std::string& path) override {
    std::lock_guard<std::mutex> l(mu_);
    const Volume* best = nullptr;
    for (auto& [on, v] : volumes_) {
      // The longest mount point that begins the path wins: with "/" and "/Volumes/A" present,
      // "/Volumes/A/x" belongs to the latter.
      if (path.rfind(on, 0) == 0 && (best == nullptr || on.size() > best->on.size())) best = &v;
    }
    if (best == nullptr) return std::nullopt;
    return Record(*best);
  }

  // The first byte tells volumes apart; the other 15 carry the fill value.
  static CFUUIDBytes Uuid(uint8_t first, uint8_t fill = 0x11) {
    CFUUIDBytes u;
    memset(u.byte, fill, sizeof(u.byte));
    u.byte[0] = first;
    return u;
  }

 private:
  static statfs_t Record(const Volume& v) {
    // Zeroing the record and copying at most one byte less than each array keeps the strings
    // terminated, even when a mount point is too long and gets cut.
    statfs_t s{};
    strncpy(s.f_mntonname, v.on.c_str(), sizeof(s.f_mntonname) - 1);
    strncpy(s.f_mntfromname, ("/dev/fake" + std::to_string(v.dev)).c_str(), sizeof(s.f_mntfromname) - 1);
    strncpy(s.f_fstypename, "apfs", sizeof(s.f_fstypename) - 1);
    s.f_fsid0 = v.dev;
    s.f_flags = v.local ? MNT_LOCAL : 0;
    return s;
  }
  std::mutex mu_;
  std::map<std::string, Volume> volumes_;
};

}  // namespace tavro::varrowin
