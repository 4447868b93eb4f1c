/*
 * Answers macOS-style system queries on Linux: the OS release, mounted volumes with their UUIDs
 * and flags, run loops and disk notifications. Volume calls go through one replaceable
 * VolumeSource, which by default reads /proc/self/mountinfo, statfs and /dev/disk/by-uuid. Disk
 * events take another path: posting one queues a callback on the run loop of each scheduled
 * session, and the thread inside CFRunLoopRun executes it later. A session therefore needs a
 * registered callback and a loop when the event is posted, and a thread running that loop.
 */
#include "src/Varrowin/platform/system.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

namespace tavro::es {
namespace {

std::mutex g_mu;
// Without a value, sysctlbyname reports the name as unknown.
std::optional<std::string> g_release = std::string("20.6.0");
std::string g_log_root = "/Library/QXLogging";
std::shared_ptr<VolumeSource> g_source;
int g_fail_sessions = 0;

void CopyField(char* dst, size_t size, const std::string& src) {
  // At most size - 1 bytes go into a zeroed field, so longer names are cut and the result still
  // ends in NUL. size must not be 0, as size - 1 would wrap.
  memset(dst, 0, size);
  memcpy(dst, src.data(), std::min(src.size(), size - 1));
}

// mountinfo escapes blanks and a few others as \ooo.
std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && isdigit(static_cast<unsigned char>(s[i + 1])) &&
        isdigit(static_cast<unsigned char>(s[i + 2])) && isdigit(static_cast<unsigned char>(s[i + 3]))) {
      // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a blank.
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// File systems reached over the network.
bool IsNetworkType(long type) {
  // Unlisted types count as local. The cast matters where long has 32 bits, as the cifs and smb2
  // numbers would be negative there.
  switch (static_cast<unsigned long>(type)) {
    case 0x6969:      // nfs
    case 0x517B:      // smb
    case 0xFF534D42:  // cifs
    case 0xFE534D42:  // smb2
    case 0x5346414F:  // afs
    case 0x00C36400:  // ceph
    case 0x73757245:  // coda
    case 0x564C:      // ncp
      return true;
    default:
      return false;
  }
}

// Mounts and Statfs both take their file system id from here, so a path can be matched to its
// mount by comparing f_fsid0.
std::optional<uint32_t> DeviceOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_dev);
}

class LinuxVolumeSource : public VolumeSource {
 public:
  std::vector<statfs_t> Mounts() override {
    std::ifstream in("/proc/self/mountinfo");
    std::stringstream ss;
    ss << in.rdbuf();
    auto mounts = ParseMountInfo(ss.str(), DeviceOf);
    for (auto& m : mounts) {
      struct statfs sf {};
      // A mount point that cannot be queried stays in the list, only without MNT_LOCAL.
      if (statfs(m.f_mntonname, &sf) == 0 && !IsNetworkType(sf.f_type)) m.f_flags |= MNT_LOCAL;
    }
    return mounts;
  }

  std::optional<CFUUIDBytes> VolumeUuid(const std::string& mount_point) override {
    std::string from;
    for (const auto& m : Mounts()) {
      // There is no break, so of several mounts on one point the last listed wins.
      if (mount_point == m.f_mntonname) from = m.f_mntfromname;
    }
    if (from.empty() || from[0] != '/') return std::nullopt;
    char real_from[PATH_MAX];
    if (realpath(from.c_str(), real_from) == nullptr) return std::nullopt;
    DIR* dir = opendir("/dev/disk/by-uuid");
    if (dir == nullptr) return std::nullopt;
    std::optional<CFUUIDBytes> found;
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::string link = std::string("/dev/disk/by-uuid/") + e->d_name;
      char real_link[PATH_MAX];
      // Both sides are resolved because by-uuid holds symbolic links and the mount source can be
      // one too, as with /dev/mapper names.
      if (realpath(link.c_str(), real_link) != nullptr && strcmp(real_link, real_from) == 0) {
        found = ParseUuidName(e->d_name);
        break;
      }
    }
    closedir(dir);
    return found;
  }

  std::optional<statfs_t> Statfs(const std::string& path) override {
    struct statfs sf {};
    if (statfs(path.c_str(), &sf) != 0) return std::nullopt;
    statfs_t out{};
    auto dev = DeviceOf(path);
    out.f_fsid0 = dev.value_or(0);
    out.f_flags = IsNetworkType(sf.f_type) ? 0 : MNT_LOCAL;
    return out;
  }
};

}  // namespace

std::vector<statfs_t> ParseMountInfo(const std::string& text,
                                     const std::function<std::optional<uint32_t>(const std::string&)>& device_of) {
  std::vector<statfs_t> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string w;
    while (fields >> w) f.push_back(w);
    // id parent maj:min root mount-point options [optional...] - type source super-options
    size_t dash = 0;
    // Optional fields vary in number, so the lone dash is searched for from index 6, the first
    // place it can stand. In "36 35 98:0 / /mnt rw - ext4 /dev/sda1 rw" it is at 6, the type at 7
    // and the source at 8.
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    // A line without a dash, or cut off before its source, is dropped and the rest of the table is
    // still read.
    if (dash == 0 || dash + 2 >= f.size()) continue;
    statfs_t s{};
    std::string on = Unescape(f[4]);
    if (on.empty() || on[0] != '/') continue;
    auto dev = device_of(on);
    if (!dev) continue;
    CopyField(s.f_mntonname, sizeof(s.f_mntonname), on);
    CopyField(s.f_fstypename, sizeof(s.f_fstypename), f[dash + 1]);
    CopyField(s.f_mntfromname, sizeof(s.f_mntfromname), Unescape(f[dash + 2]));
    s.f_fsid0 = *dev;
    out.push_back(s);
  }
  return out;
}

std::optional<CFUUIDBytes> ParseUuidName(const std::string& name) {
  CFUUIDBytes b{};
  int nibbles = 0;
  for (char c : name) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else if (c == '-') {
      continue;
    } else {
      return std::nullopt;
    }
    // 32 digits fill the 16 bytes; a further one would be written past the array.
    if (nibbles >= 32) return std::nullopt;
    // The first digit of a pair fills the high half. A short name such as 1A2B-3C4D gives the
    // bytes 1A 2B 3C 4D and leaves the other twelve zero.
    b.byte[nibbles / 2] = static_cast<uint8_t>(b.byte[nibbles / 2] | (nibbles % 2 == 0 ? v << 4 : v));
    nibbles++;
  }
  if (nibbles == 0) return std::nullopt;
  return b;
}

std::unique_ptr<VolumeSource> NewLinuxVolumeSource() { return std::make_unique<LinuxVolumeSource>(); }

void SetVolumeSource(std::shared_ptr<VolumeSource> source) {
  std::lock_guard<std::mutex> l(g_mu);
  g_source = std::move(source);
}

// The caller becomes a shared owner, so a source replaced during a call lives until that call
// ends. After SetVolumeSource(nullptr) the next call creates the Linux source again.
std::shared_ptr<VolumeSource> CurrentVolumeSource() {
  std::lock_guard<std::mutex> l(g_mu);
  if (!g_source) g_source = NewLinuxVolumeSource();
  return g_source;
}

void SetOsRelease(std::optional<std::string> release) {
  std::lock_guard<std::mutex> l(g_mu);
  g_release = std::move(release);
}

void SetLoggingRoot(const std::string& root) {
  std::lock_guard<std::mutex> l(g_mu);
  g_log_root = root;
}

std::string LoggingRoot() {
  std::lock_guard<std::mutex> l(g_mu);
  return g_log_root;
}

void FailSessionCreate(int count) {
  std::lock_guard<std::mutex> l(g_mu);
  g_fail_sessions = count;
}

}  // namespace tavro::es

int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen) {
  if (name == nullptr || oldlenp == nullptr || newp != nullptr || newlen != 0) {
    errno = EINVAL;
    return -1;
  }
  std::optional<std::string> release;
  {
    std::lock_guard<std::mutex> l(tavro::es::g_mu);
    release = tavro::es::g_release;
  }
  if (strcmp(name, "kern.osrelease") != 0 || !release) {
    errno = ENOENT;
    return -1;
  }
  // The size counts the closing NUL: "20.6.0" needs 7 bytes. A null oldp asks for that size alone.
  size_t need = release->size() + 1;
  if (oldp == nullptr) {
    *oldlenp = need;
    return 0;
  }
  if (*oldlenp < need) {
    errno = ENOMEM;
    return -1;
  }
  memcpy(oldp, release->c_str(), need);
  *oldlenp = need;
  return 0;
}

int getmntinfo_list(std::vector<statfs_t>* out) {
  *out = tavro::es::CurrentVolumeSource()->Mounts();
  return static_cast<int>(out->size());
}

int getattrlist_volume_uuid(const char* mount_point, CFUUIDBytes* uuid) {
  if (mount_point == nullptr || uuid == nullptr) return -1;
  auto u = tavro::es::CurrentVolumeSource()->VolumeUuid(mount_point);
  if (!u) return -1;
  *uuid = *u;
  return 0;
}

int statfs_path(const char* path, statfs_t* out) {
  if (path == nullptr || out == nullptr) return -1;
  auto s = tavro::es::CurrentVolumeSource()->Statfs(path);
  if (!s) return -1;
  *out = *s;
  return 0;
}

// Run loops.
struct __CFRunLoop {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  bool stopped = false;
};

CFRunLoopRef CFRunLoopGetCurrent() {
  // The loop is destroyed when its thread ends, so sessions must be unscheduled from it before
  // then; Post follows the stored pointer.
  thread_local __CFRunLoop loop;
  return &loop;
}

void CFRunLoopRun() {
  CFRunLoopRef loop = CFRunLoopGetCurrent();
  std::unique_lock<std::mutex> l(loop->mu);
  // The reset lets the same thread run its loop again. A stop takes effect only when it comes
  // after this point.
  loop->stopped = false;
  for (;;) {
    loop->cv.wait(l, [&] { return loop->stopped || !loop->work.empty(); });
    // A stop wins over queued work; callbacks not yet started are dropped after the loop.
    if (loop->stopped) break;
    auto fn = std::move(loop->work.front());
    loop->work.pop_front();
    // Callbacks run unlocked, so they may stop this loop or post further events. Post takes the
    // session lock before a loop's mutex, and holding the mutex here would reverse that order.
    l.unlock();
    fn();
    l.lock();
  }
  loop->work.clear();
}

void CFRunLoopStop(CFRunLoopRef loop) {
  if (loop == nullptr) return;
  std::lock_guard<std::mutex> l(loop->mu);
  loop->stopped = true;
  loop->cv.notify_all();
}

// Disk sessions.
struct __DASession {
  DADiskCallback disappeared = nullptr;
  void* disappeared_ctx = nullptr;
  DADiskCallback changed = nullptr;
  void* changed_ctx = nullptr;
  CFRunLoopRef loop = nullptr;
};

namespace {
std::mutex g_sessions_mu;
std::set<DASessionRef> g_sessions;

void Post(const DADiskDescription& disk, bool disappeared) {
  std::lock_guard<std::mutex> l(g_sessions_mu);
  if (!disk.mountable || disk.network) return;
  for (DASessionRef s : g_sessions) {
    if (s->loop == nullptr) continue;
    DADiskCallback cb = disappeared ? s->disappeared : s->changed;
    void* ctx = disappeared ? s->disappeared_ctx : s->changed_ctx;
    if (cb == nullptr) continue;
    std::lock_guard<std::mutex> ll(s->loop->mu);
    // The closure owns a copy of the disk, which dies after the call, so a callback must not keep
    // the pointer. ctx is copied as a bare pointer and must stay valid until the queued work has
    // run or been dropped.
    s->loop->work.push_back([cb, ctx, disk] { cb(&disk, ctx); });
    s->loop->cv.notify_all();
  }
}
}  // namespace

DASessionRef DASessionCreate() {
  {
    std::lock_guard<std::mutex> l(tavro::es::g_mu);
    if (tavro::es::g_fail_sessions > 0) {
      tavro::es::g_fail_sessions--;
      return nullptr;
    }
  }
  auto* s = new __DASession();
  std::lock_guard<std::mutex> l(g_sessions_mu);
  g_sessions.insert(s);
  return s;
}

void DASessionRelease(DASessionRef session) {
  if (session == nullptr) return;
  std::lock_guard<std::mutex> l(g_sessions_mu);
  // Removal and deletion share the lock with Post, which therefore cannot be using the session.
  // Callbacks already queued may still run afterwards, since they hold the context and not the
  // session.
  g_sessions.erase(session);
  delete session;
}

void DARegisterDiskDisappearedCallback(DASessionRef session, DADiskCallback callback, void* context) {
  std::lock_guard<std::mutex> l(g_sessions_mu);
  session->disappeared = callback;
  session->disappeared_ctx = context;
}

void DARegisterDiskDescriptionChangedCallback(DASessionRef session, DADiskCallback callback, void* context) {
  std::lock_guard<std::mutex> l(g_sessions_mu);
  session->changed = callback;
  session->changed_ctx = context;
}

void DASessionScheduleWithRunLoop(DASessionRef session, CFRunLoopRef loop) {
  std::lock_guard<std::mutex> l(g_sessions_mu);
  session->loop = loop;
}

void DASessionUnscheduleFromRunLoop(DASessionRef session, CFRunLoopRef loop) {
  std::lock_guard<std::mutex> l(g_sessions_mu);
  // A loop other than the scheduled one leaves the session as it is.
  if (session->loop == loop) session->loop = nullptr;
}

namespace tavro::es {
// Both functions only queue callbacks and return, so a caller must not expect them to have run
// yet.
void PostDiskDescriptionChanged(const DADiskDescription& disk) { Post(disk, false); }
void PostDiskDisappeared(const DADiskDescription& disk) { Post(disk, true); }
}  // namespace tavro::es
