/*
 * Maps file-system ids to volume UUIDs, each held as two 64-bit halves. The constructor fills the
 * table from the mount list, then opens a disk session and starts a thread whose run loop delivers
 * change and removal notifications. Those callbacks edit the table under mu_, which lookups also
 * take. A change also records UUID to fsid in reverse_, because the removal handler finds volumes
 * by UUID. The destructor stops the loop and joins the thread before it releases the session.
 */
#include "include/mac_utils/FSInfo.h"

#include <cstring>

#include "src/Varrowin/Varrowin/Trace.h"

namespace {
// Walks from byte 7 down so that byte 0 ends up lowest: 01 02 02 02 02 02 02 02 gives
// 0x0202020202020201.
uint64_t LittleEndian(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}
}  // namespace

FSInfo::FSInfo() {
  volumes_.max_load_factor(1.0);
  std::vector<statfs_t> mounts;
  getmntinfo_list(&mounts);
  if (mounts.empty()) {
    EKT_TRACE("Could not get mnt info");
    return;
  }
  for (size_t i = 0; i < mounts.size(); ++i) {
    EKT_TRACE("Device[%d] mounted from [%s] to [%s] fsid[%u] type[%s]", static_cast<int>(i),
              mounts[i].f_mntfromname, mounts[i].f_mntonname, mounts[i].f_fsid0, mounts[i].f_fstypename);
    // No lock is needed here, since the notification thread does not exist yet.
    GetFSID(mounts[i], nullptr);
  }
  session_ = DASessionCreate();
  if (session_ == nullptr) {
    EKT_TRACE("[ERROR] Could not create session");
    return;
  }
  DARegisterDiskDisappearedCallback(session_, &FSInfo::OnDisappeared, this);
  DARegisterDiskDescriptionChangedCallback(session_, &FSInfo::OnChanged, this);
  std::unique_lock<std::mutex> l(mu_);
  thread_ = std::thread([this] { ThreadFn(); });
  // The wait releases mu_ so that ThreadFn can store loop_. The destructor passes loop_ to
  // CFRunLoopStop, so construction must not finish before it is set.
  cv_.wait(l, [&] { return loop_ != nullptr; });
}

FSInfo::~FSInfo() {
  EKT_SCOPE_TRACE();
  if (thread_.joinable()) {
    CFRunLoopStop(loop_);
    thread_.join();
  }
  if (session_ != nullptr) DASessionRelease(session_);
}

// Does not lock: OnChanged already holds mu_, and taking it again here would deadlock. uuid_out is
// optional and is written only on success.
void FSInfo::GetFSID(const statfs_t& fs, CFUUIDBytes* uuid_out) {
  CFUUIDBytes uuid{};
  if (getattrlist_volume_uuid(fs.f_mntonname, &uuid) != 0) {
    EKT_TRACE("getattrlist failed");
    return;
  }
  uint64_t low = LittleEndian(uuid.byte), high = LittleEndian(uuid.byte + 8);
  EKT_TRACE("Saved  mounted from [%s] to [%s] fsid[%u] type[%s] fsuuidLow[%llu] fsuuidHigh[%llu]", fs.f_mntfromname,
            fs.f_mntonname, fs.f_fsid0, fs.f_fstypename, static_cast<unsigned long long>(low),
            static_cast<unsigned long long>(high));
  const uint8_t* u = uuid.byte;
  EKT_TRACE("UUID[%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X]\n", u[0], u[1], u[2], u[3],
            u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  volumes_.emplace(fs.f_fsid0, Uuid{low, high});
  if (uuid_out != nullptr) *uuid_out = uuid;
}

bool FSInfo::GetFSUUID(uint32_t fsid, uint64_t* low, uint64_t* high) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = volumes_.find(fsid);
  if (it == volumes_.end()) return false;
  *low = it->second.low;
  *high = it->second.high;
  return true;
}

void FSInfo::ThreadFn() {
  EKT_TRACE("[INFO] VolumeTypeCache thread started");
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  {
    std::lock_guard<std::mutex> l(mu_);
    loop_ = loop;
    // CFRunLoopRun returns at once when the loop has nothing to serve, so the session is attached
    // first.
    DASessionScheduleWithRunLoop(session_, loop);
  }
  cv_.notify_all();
  CFRunLoopRun();
  DASessionUnscheduleFromRunLoop(session_, loop);
  EKT_TRACE("[INFO] VolumeTypeCache thread exited");
}

void FSInfo::OnChanged(const DADiskDescription* disk, void* ctx) {
  auto* self = static_cast<FSInfo*>(ctx);
  std::lock_guard<std::mutex> l(self->mu_);
  if (disk == nullptr) {
    EKT_TRACE("[ERROR] Could not get info");
    return;
  }
  if (!disk->volume_uuid) {
    EKT_TRACE("[WARNING] DAVolumeUUID key does not exist");
    return;
  }
  if (!disk->volume_path) {
    EKT_TRACE("[WARNING] DAVolumePath key does not exist");
    return;
  }
  std::string path = disk->volume_path->substr(0, 1023);
  statfs_t fs{};
  if (statfs_path(path.c_str(), &fs) != 0) return;
  // GetFSID reads the UUID through f_mntonname, so an empty one is filled from the notification's
  // path.
  if (fs.f_mntonname[0] == 0) strncpy(fs.f_mntonname, path.c_str(), sizeof(fs.f_mntonname) - 1);
  CFUUIDBytes got{};
  self->GetFSID(fs, &got);
  self->reverse_[*disk->volume_uuid] = fs.f_fsid0;
}

void FSInfo::OnDisappeared(const DADiskDescription* disk, void* ctx) {
  auto* self = static_cast<FSInfo*>(ctx);
  std::lock_guard<std::mutex> l(self->mu_);
  if (disk == nullptr) {
    EKT_TRACE("[ERROR] Could not get info");
    return;
  }
  if (!disk->volume_uuid) {
    EKT_TRACE("[ERROR] Could not get volumeUUID");
    return;
  }
  auto it = self->reverse_.find(*disk->volume_uuid);
  if (it == self->reverse_.end()) {
    EKT_TRACE("[WARNING] Could not find volume uuid in cache");
    return;
  }
  EKT_TRACE("[INFO] Removing volume '%d' from cache", static_cast<int>(it->second));
  // Uses the fsid stored in the reverse entry, so that entry must be erased last.
  self->volumes_.erase(it->second);
  self->reverse_.erase(it);
}
