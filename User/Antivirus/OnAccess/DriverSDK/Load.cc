/*
 * Starts, stops and queries the driver by running the kextload and kextunload tools and by asking
 * the IOKit registry whether the service is published. FlStartDriver goes through
 * DriverGetConnection, which loads only when the registry has no match and then waits for
 * publication. FlStopDriver runs the unload tool and asks the registry only to explain a failure.
 * Both rely on FlQueryDriver, which probes the registry without opening a connection.
 */
#include "User/Antivirus/OnAccess/DriverSDK/Load.h"

#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "Kernel/kpi/kern_types.h"
#include "User/Antivirus/OnAccess/DriverSDK/Singleton.h"

extern char** environ;

namespace qx::hastrel {
namespace {

constexpr auto kPublishWait = std::chrono::seconds(5);
constexpr uint32_t kConnectWait = 0x2;

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutable(const std::string& path) { return access(path.c_str(), X_OK) == 0; }

int DriverLoad(const char* path, const char* bundle_id, bool load) {
  int r = DriverLoadBase(path, bundle_id, load);
  if (r == 0 || (!load && bundle_id != nullptr)) return r;
  // A bundle's own plug-ins folder is the last place a driver may sit.
  std::string p = path;
  // For /a/X.kext the second try is /a/X.kext/Contents/PlugIns/X.kext. Without a slash rfind gives
  // npos, and npos + 1 wraps to 0, so the whole path serves as the name.
  std::string last = p.substr(p.rfind('/') + 1);
  std::string plugin = p + "/Contents/PlugIns/" + last;
  if (!IsFolder(plugin)) return ENOMEM;
  return DriverLoadBase(plugin.c_str(), bundle_id, load);
}

// A service already in the registry skips loading and goes straight to the connection step. The
// second attempt, beside the running executable, is made only if the driver's folder exists there.
IOReturn DriverGetConnection(const char* file_name, const char* class_name, const char* bundle_id, uint32_t flags,
                             std::shared_ptr<iokit::Connection>* out) {
  if (iokit::DefaultRegistry().Match(class_name) != kpi::kIOReturnSuccess) {
    std::string system_path = std::string("/System/Library/Extensions/") + file_name;
    if (system_path.size() > 1023) system_path.resize(1023);
    int r = DriverLoad(system_path.c_str(), bundle_id, true);
    if (r != 0) {
      char exe[PATH_MAX];
      // readlink adds no terminating null and returns the length, so the string is built from that
      // length. /opt/app/host then yields /opt/app/ followed by file_name.
      ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
      if (n <= 0) return r;
      std::string folder(exe, static_cast<size_t>(n));
      std::string beside = folder.substr(0, folder.rfind('/') + 1) + file_name;
      if (!IsFolder(beside)) return r;
      r = DriverLoad(beside.c_str(), bundle_id, true);
      if (r != 0) return r;
    }
  }
  if (flags & kConnectWait) return WaitForDriverToBePublished(class_name, out);
  return DriverGetConnection_Base(class_name, out);
}

}  // namespace

// A non-empty QX_KEXT_TOOLS_DIR decides at once, without a test that the tool exists there; a
// missing tool shows up when it is spawned.
std::string KextToolPath(const char* name) {
  if (const char* dir = getenv("QX_KEXT_TOOLS_DIR"); dir != nullptr && *dir != '\0') {
    return std::string(dir) + "/" + name;
  }
  std::string beside = std::string(LibraryFolder()) + "../bin/" + name;
  if (IsExecutable(beside)) return beside;
  return std::string("/sbin/") + name;
}

// A null `out` makes this a pure probe: nothing is opened, and an absent driver is not logged
// because FlQueryDriver expects that answer.
IOReturn DriverGetConnection_Base(const char* class_name, std::shared_ptr<iokit::Connection>* out) {
  IOReturn r = iokit::DefaultRegistry().Match(class_name);
  if (r == kpi::kIOReturnNoDevice) {
    if (out != nullptr) Log(kCritical, "Couldn't find any matching drivers");
    return QX_RETURN_NO_SERVICE;
  }
  if (r != kpi::kIOReturnSuccess) {
    Log(kCritical, "IOServiceGetMatchingServices_ returned 0x%08x", static_cast<unsigned>(r));
    return r;
  }
  if (out == nullptr) return kpi::kIOReturnSuccess;
  r = iokit::DefaultRegistry().Open(class_name, 0, out);
  if (r != kpi::kIOReturnSuccess) Log(kCritical, "IOServiceOpen_ returned 0x%08x", static_cast<unsigned>(r));
  return r;
}

IOReturn WaitForDriverToBePublished(const char* class_name, std::shared_ptr<iokit::Connection>* out) {
  // The simulator has no publication notification: poll the registry.
  auto deadline = std::chrono::steady_clock::now() + kPublishWait;
  // The registry is asked before the clock, so a driver already published returns without
  // sleeping. Any result but success counts as not yet published.
  while (iokit::DefaultRegistry().Match(class_name) != kpi::kIOReturnSuccess) {
    if (std::chrono::steady_clock::now() >= deadline) return kpi::kIOReturnNoDevice;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The connection is opened into a local, so the caller's `out` stays untouched on failure.
  std::shared_ptr<iokit::Connection> conn;
  IOReturn r = iokit::DefaultRegistry().Open(class_name, 0, &conn);
  if (r != kpi::kIOReturnSuccess) {
    Log(kCritical, "IOServiceOpen_ returned 0x%08x", static_cast<unsigned>(r));
    return r;
  }
  if (out != nullptr) {
    *out = std::move(conn);
  } else {
    conn->Close();
  }
  return kpi::kIOReturnSuccess;
}

int DriverLoadBase(const char* path, const char* bundle_id, bool load) {
  // posix_spawn by absolute path: the host is threaded and may run as root,
  // so neither fork nor a search of PATH is acceptable here.
  std::string tool = KextToolPath(load ? "kextload" : "kextunload");
  std::vector<std::string> args = {tool};
  // With a bundle id the tool receives only -b and the id; the path is passed only when there is
  // none.
  if (bundle_id != nullptr) {
    args.push_back("-b");
    args.push_back(bundle_id);
  } else {
    args.push_back(path);
  }
  std::vector<char*> argv;
  // argv points into the strings of args, so args must be complete before this loop and must not
  // change until the spawn returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int result;
  int status = 0;
  // posix_spawn returns its error code instead of setting errno, hence strerror(err) below.
  int err = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
  if (err != 0) {
    // Name the tool tried: a missing one is otherwise a riddle.
    fprintf(stderr, "execlp error: %s: %s\n", tool.c_str(), strerror(err));
    result = 1;
  } else {
    pid_t w;
    // A signal handler in the host can interrupt the wait; without the retry the child's exit
    // status would be lost.
    do {
      w = waitpid(pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      result = errno;
      perror("wait error");
    } else {
      result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
  }
  if (result != 0) {
    fprintf(stderr, "DriverLoad(%d): error =  %d (exit = %u, exit status = %d)\n", load ? 1 : 0, result,
            WIFEXITED(status) ? 1u : 0u, WEXITSTATUS(status));
  }
  return result;
}

}  // namespace qx::hastrel

using namespace qx::hastrel;

extern "C" {

// Not published means known but not running, and not loaded means neither; both are valid answers
// and become success. On other failures the flags are still written, as 0.
FLSTATUS FlQueryDriver(uint8_t* known, uint8_t* running) {
  if (known == nullptr && running == nullptr) return FL_STATUS_INVALID_PARAMETER;
  Shared();
  FLSTATUS st = kern_return_tToFLSTATUS(DriverGetConnection_Base(NAME_DRIVER_AV, nullptr));
  bool k = false, r = false;
  if (st == FL_STATUS_SUCCESS) {
    k = r = true;
  } else if (st == FL_STATUS_DRIVER_NOT_PUBLISHED) {
    k = true;
    st = FL_STATUS_SUCCESS;
  } else if (st == FL_STATUS_DRIVER_NOT_LOADED) {
    st = FL_STATUS_SUCCESS;
  }
  if (known != nullptr) *known = k;
  if (running != nullptr) *running = r;
  return st;
}

FLSTATUS FlStopDriver(void);

FLSTATUS FlStartDriver(uint8_t restart, uint8_t* was_running) {
  Shared();
  uint8_t running = 0;
  FLSTATUS q = FlQueryDriver(nullptr, &running);
  // was_running is left unwritten when the query failed, so the caller must read it only after
  // setting it beforehand.
  if (was_running != nullptr && q == FL_STATUS_SUCCESS) *was_running = running;
  if (restart) {
    // A restart needs a reliable answer on whether to stop first, so a failed query ends it. A
    // plain start goes on to the load regardless.
    if (q != FL_STATUS_SUCCESS) return q;
    if (running) {
      FLSTATUS s = FlStopDriver();
      if (s != FL_STATUS_SUCCESS) return s;
    }
  } else if (q == FL_STATUS_SUCCESS && running) {
    return FL_STATUS_DRIVER_ALREADY_LOADED;
  }
  return kern_return_tToFLSTATUS(
      DriverGetConnection(FILENAME_DRIVER_AV, NAME_DRIVER_AV, NAME_DRIVER_AV_ID, kConnectWait, nullptr));
}

FLSTATUS FlStopDriver(void) {
  Shared();
  int r = DriverLoad(FILENAME_DRIVER_AV, NAME_DRIVER_AV_ID, false);
  if (r == 0) return FL_STATUS_SUCCESS;
  // This status is only the fallback. If the query below finds the driver not loaded or not
  // running, that answer wins, even for a caller who is not root.
  FLSTATUS st = getuid() != 0 ? FL_STATUS_NOT_ROOT : errnoToFLSTATUS(r);
  uint8_t known = 0, running = 0;
  if (FlQueryDriver(&known, &running) != FL_STATUS_SUCCESS) return st;
  if (!known) return FL_STATUS_DRIVER_NOT_LOADED;
  if (!running) return FL_STATUS_DRIVER_NOT_RUNNING;
  return st;
}

}  // extern "C"
