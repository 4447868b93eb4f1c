/*
 * Creates the agent's handle on the driver library and the sources that receive its scan requests.
 * Sdk::New checks the thread count, publishes the path of a companion library in the environment,
 * then loads the driver library. NewSource initialises the driver and registers a source under a
 * new id, by which callbacks find it. The remaining methods forward to the bridge and turn its
 * statuses into errors.
 */
#include "core/ap/sdk.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>

#include "core/ap/registry.h"
#include "core/ap/sdk_notification_source.h"
#include "base/path.h"

namespace tavro::ap {
namespace {

constexpr uint64_t kMaxThreads = 20;
constexpr char kEpSecVar[] = "QXEPSEC_DYLIB_PATH";

// One per process; mu guards both fields, and value has meaning only while done is true.
struct Announcement {
  std::mutex mu;
  bool done = false;
  std::string value;
};
Announcement& GetAnnouncement() {
  static Announcement* a = new Announcement();
  return *a;
}

// Separates three outcomes: done, not possible with these arguments, and refused with an error. A
// closed Sdk has a null library, which the bridge reports as an invalid parameter, so it yields
// false and not an error.
base::Result<bool> PidResult(FLSTATUS status) {
  if (status == FL_STATUS_SUCCESS) return true;
  if (status == FL_STATUS_INVALID_PARAMETER) return false;
  return base::Errorf("failed (%s)", StatusText(status).c_str());
}

}  // namespace

const base::Error& ErrInvalidThreads() {
  static const base::Error e = base::Error::New("invalid number of threads");
  return e;
}
const base::Error& ErrLoadLibrary() {
  static const base::Error e = base::Error::New("failed to load ap library");
  return e;
}
const base::Error& ErrInsufficientPrivileges() {
  static const base::Error e = base::Error::New("insufficient privileges");
  return e;
}

std::string EpSecLibPath(const std::string& lib) {
  return base::path::Clean(base::path::Join(base::path::Dir(lib), "libVarrowin.dylib"));
}

// The first path wins. A later call with another library returns the first value and leaves the
// environment alone.
std::string AnnounceEpSecLib(const std::string& lib) {
  auto& a = GetAnnouncement();
  std::lock_guard<std::mutex> lock(a.mu);
  if (!a.done) {
    a.value = EpSecLibPath(lib);
    a.done = true;
    // Inherited by the processes the agent starts; a failure is not fatal.
    ::setenv(kEpSecVar, a.value.c_str(), 1);
  }
  return a.value;
}

namespace testing {
void ResetEpSecAnnouncement() {
  auto& a = GetAnnouncement();
  std::lock_guard<std::mutex> lock(a.mu);
  a.done = false;
  a.value.clear();
}
}  // namespace testing

base::Result<std::unique_ptr<Sdk>> Sdk::New(std::string lib, int64_t threads, log::Logger log) {
  // Compared unsigned, so every negative count is out of range too.
  if (static_cast<uint64_t>(threads) > kMaxThreads) return ErrInvalidThreads();
  // The default must be set before the companion path is derived from it.
  if (lib.empty()) lib = "libHastrel.dylib";
  const std::string ep = EpSecLibPath(lib);
  log.Debug("ep sec lib path", {{"path", ep}});
  AnnounceEpSecLib(lib);
  log.Debug("loading ap library", {{"path", lib}});
  auto record = GoHastrelLoad(lib);
  if (!record) {
    PackageLogger().Error("failed to load ap lib", {{"path", lib}});
    return ErrLoadLibrary();
  }
  return std::unique_ptr<Sdk>(new Sdk(std::move(record), static_cast<int32_t>(threads), std::move(log)));
}

Sdk::~Sdk() { Close(); }

void Sdk::Close() {
  // May be called repeatedly; the destructor calls it again after an explicit Close.
  if (lib_) GoHastrelUnload(lib_);
}

base::Result<std::shared_ptr<SdkNotificationSource>> Sdk::NewSource() {
  if (::geteuid() != 0) return ErrInsufficientPrivileges();
  // Runs before an id is taken, so a failed init uses up no id and leaves nothing registered.
  FLSTATUS status = GoHastrelInit(lib_.get());
  if (status != FL_STATUS_SUCCESS) return base::Errorf("init failed (%s)", StatusText(status).c_str());
  const int32_t id = ShimNewId();
  log::Logger log = log_.With({{"comp", "ap"}, {"id", id}});
  auto source = std::make_shared<SdkNotificationSource>(id, this, std::move(log));
  // Registered before the caller can start it, so its first request already finds it. The registry
  // shares ownership, so the source lives on until it is unregistered, even if the caller drops
  // its pointer.
  ShimRegisterInstance(source);
  return source;
}

// Fails while the scanner is connected, because the callbacks are refused then.
base::Error Sdk::Reinit() {
  FLSTATUS status = GoHastrelInit(lib_.get());
  if (status != FL_STATUS_SUCCESS) return base::Errorf("reinit failed (%s)", StatusText(status).c_str());
  return {};
}

base::Error Sdk::InvalidateCache() {
  FLSTATUS status = GoHastrelInvalidateCache(lib_.get());
  if (status != FL_STATUS_SUCCESS) return base::Errorf("failed (%s)", StatusText(status).c_str());
  return {};
}

base::Result<bool> Sdk::ExcludePid(int64_t pid) {
  return PidResult(GoHastrelExcludePid(lib_.get(), static_cast<int32_t>(pid)));
}

base::Result<bool> Sdk::RemoveExcludePid(int64_t pid) {
  return PidResult(GoHastrelRemoveExcludePid(lib_.get(), static_cast<int32_t>(pid)));
}

}  // namespace tavro::ap
