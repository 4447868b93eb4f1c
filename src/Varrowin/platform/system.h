// The few system services the provider reads besides EndpointSecurity: the
// kernel release (sysctlbyname "kern.osrelease"), the mounted volumes with
// their file-system ids and UUIDs (getmntinfo, getattrlist, statfs), the
// disk notifications of DiskArbitration on a run loop, and the folder the
// diagnostic log lives under. Each has an injectable source for tests.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Kernel variables: only "kern.osrelease" exists here.
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);

constexpr uint32_t MNT_LOCAL = 0x00001000;

// The file-system record of a mounted volume.
struct statfs_t {
  char f_fstypename[16];
  char f_mntonname[1024];
  char f_mntfromname[1024];
  uint32_t f_fsid0;  // first word of the file-system id: st_dev of files on it
  uint32_t f_flags;
};

struct CFUUIDBytes {
  uint8_t byte[16];
};

namespace tavro::es {

// Where volumes come from. The default reads /proc/self/mountinfo,
// /dev/disk/by-uuid and st_dev.
class VolumeSource {
 public:
  virtual ~VolumeSource() = default;
  virtual std::vector<statfs_t> Mounts() = 0;
  // The UUID of the volume mounted at `mount_point`.
  virtual std::optional<CFUUIDBytes> VolumeUuid(const std::string& mount_point) = 0;
  // The volume holding `path`; nullopt when the path cannot be examined.
  virtual std::optional<statfs_t> Statfs(const std::string& path) = 0;
};

std::unique_ptr<VolumeSource> NewLinuxVolumeSource();
// Parses mountinfo text; `device_of` gives st_dev of a mount point
// (nullopt: the mount is left out). Lines that do not parse are skipped.
std::vector<statfs_t> ParseMountInfo(const std::string& text,
                                     const std::function<std::optional<uint32_t>(const std::string&)>& device_of);
// Turns a by-uuid name into 16 bytes: hex digits in order, short ones padded
// with zeros; nullopt when it holds no hex digit or something else.
std::optional<CFUUIDBytes> ParseUuidName(const std::string& name);

// The source every lookup uses; tests install their own (nullptr restores
// the default).
void SetVolumeSource(std::shared_ptr<VolumeSource> source);
std::shared_ptr<VolumeSource> CurrentVolumeSource();

// The kernel release that sysctlbyname reports; nullopt makes it fail.
void SetOsRelease(std::optional<std::string> release);

// Root of the diagnostic log tree, "/Library/QXLogging" unless set.
void SetLoggingRoot(const std::string& root);
std::string LoggingRoot();

}  // namespace tavro::es

// Volume enumeration and inspection, answered by the current source.
int getmntinfo_list(std::vector<statfs_t>* out);
int getattrlist_volume_uuid(const char* mount_point, CFUUIDBytes* uuid);
int statfs_path(const char* path, statfs_t* out);

// A run loop: the thread that calls CFRunLoopRun serves what is posted to
// it until CFRunLoopStop.
struct __CFRunLoop;
using CFRunLoopRef = __CFRunLoop*;
CFRunLoopRef CFRunLoopGetCurrent();
void CFRunLoopRun();
void CFRunLoopStop(CFRunLoopRef loop);

// Disk notifications.
struct DADiskDescription {
  std::optional<CFUUIDBytes> volume_uuid;  // "DAVolumeUUID"
  std::optional<std::string> volume_path;  // "DAVolumePath", file-system form
  bool mountable = true;
  bool network = false;
};
struct __DASession;
using DASessionRef = __DASession*;
using DADiskCallback = void (*)(const DADiskDescription* disk, void* context);
DASessionRef DASessionCreate();
void DASessionRelease(DASessionRef session);
// Callbacks see only disks that are mountable and not network volumes.
void DARegisterDiskDisappearedCallback(DASessionRef session, DADiskCallback callback, void* context);
void DARegisterDiskDescriptionChangedCallback(DASessionRef session, DADiskCallback callback, void* context);
void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef loop);
void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef loop);

namespace tavro::es {
// Injected disk notifications, served on the run loops of the scheduled
// sessions.
void PostDiskDescriptionChanged(const DADiskDescription& disk);
void PostDiskDisappeared(const DADiskDescription& disk);
// Fails the next DASessionCreate calls.
void FailSessionCreate(int count);
}  // namespace tavro::es
