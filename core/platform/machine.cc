/*
 * Answers questions about the machine through replaceable sources, and holds the process-wide
 * Machine that the free functions ask. That instance is built from the system sources on first
 * use; ScopedMachine swaps in another and later puts the former back. Callers receive a
 * shared_ptr, so a machine stays alive while in use even if it is replaced meanwhile. A missing
 * power, host, kernel or environment source gives false, an empty string or 0 instead of an error.
 */
#include "core/platform/machine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/strings.h"
#include "base/unique_fd.h"

namespace tavro::platform {
namespace {

struct Current {
  std::mutex mu;
  std::shared_ptr<const Machine> machine;
};

// A local static is built on the first call, and thread-safely, so it is ready even for callers
// that run during static initialization.
Current& TheCurrent() {
  static Current c;
  return c;
}

}  // namespace

const base::Error& ErrFullDiskAccess() {
  static const base::Error err = base::Error::New("full disk access permission required");
  return err;
}

Machine::Sources Machine::SystemSources() {
  Sources s;
  s.power = std::make_shared<compat::SysfsPowerSource>();
  s.host = std::make_shared<compat::FileHostIdentity>();
  s.kernel = std::make_shared<compat::UnameKernelInfo>();
  s.env = [](const char* name) -> std::optional<std::string> {
    // The value is copied at once, since getenv's pointer may not survive a later change to the
    // environment. An unset variable gives nullopt, a set but empty one "".
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  return s;
}

Machine::Machine(Sources sources) : s_(std::move(sources)) {}

bool Machine::IsBatteryOn() const {
  if (!s_.power) return false;
  return s_.power->TimeRemainingEstimate() != compat::kTimeRemainingUnlimited;
}

std::string Machine::HostIdentity() const {
  if (!s_.host) return "";
  return s_.host->HostUuid().value_or("");
}

std::string Machine::CurrentLocale() const {
  if (!s_.env) return "";
  return compat::LocaleIdentifier(s_.env).value_or("");
}

std::string Machine::CurrentUser() const { return compat::ConsoleOwner(s_.console).value_or(""); }

int Machine::KernMajorVersion() const {
  if (!s_.kernel) return 0;
  auto release = s_.kernel->Release();
  return release ? ParseKernMajorVersion(*release) : 0;
}

base::Error Machine::CheckFullDiskAccess() const {
  // Darwin 18 is macOS 10.14. An unknown release counts as 0 and so returns here without probing.
  if (KernMajorVersion() < 18) return {};
  // Opening the file is the whole test; nothing is read, and the descriptor closes on return.
  base::UniqueFd fd(::open(s_.full_disk_access_probe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return ErrFullDiskAccess();
  return {};
}

int ParseKernMajorVersion(std::string_view release) {
  // "18.7.0" is cut to "18". Without a dot, find gives npos and the whole text is parsed.
  auto v = base::ParseInt(release.substr(0, release.find('.')));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return 0;
  return static_cast<int>(*v);
}

std::shared_ptr<const Machine> CurrentMachine() {
  auto& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  // Creation happens under the lock, so threads racing on first use share one instance.
  if (!c.machine) c.machine = std::make_shared<Machine>(Machine::SystemSources());
  return c.machine;
}

ScopedMachine::ScopedMachine(Machine::Sources sources) {
  auto& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  // This is null if no machine was built yet; restoring null makes the next CurrentMachine call
  // build the system one. Nested scopes must end in reverse order.
  previous_ = c.machine;
  c.machine = std::make_shared<Machine>(std::move(sources));
}

ScopedMachine::~ScopedMachine() {
  auto& c = TheCurrent();
  std::lock_guard<std::mutex> lock(c.mu);
  c.machine = previous_;
}

bool IsBatteryOn() { return CurrentMachine()->IsBatteryOn(); }
std::string CurrentLocale() { return CurrentMachine()->CurrentLocale(); }
std::string CurrentUser() { return CurrentMachine()->CurrentUser(); }
int GetKernMajorVersion() { return CurrentMachine()->KernMajorVersion(); }
base::Error CheckFullDiskAccess() { return CurrentMachine()->CheckFullDiskAccess(); }

std::string MachineSerialNumber() {
  static std::once_flag once;
  static std::string serial;
  // The identity is read once and kept for the life of the process, so a ScopedMachine made later
  // does not change it.
  std::call_once(once, [] {
    std::string id = CurrentMachine()->HostIdentity();
    if (id.empty()) {
      std::fputs("failed to get machine serial number\n", stderr);
      // _Exit runs no destructors or exit handlers and may not flush streams, so the message is
      // flushed first.
      std::fflush(stderr);
      std::_Exit(1);
    }
    serial = std::move(id);
  });
  return serial;
}

}  // namespace tavro::platform
