// Questions about the host: power, identity, locale, console user, kernel
// version and the full-disk-access permission. The free functions ask the
// process's machine, which tests replace with ScopedMachine.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "compat/host_identity.h"
#include "compat/kernel_info.h"
#include "compat/power_source.h"
#include "compat/user_session.h"
#include "base/error.h"

namespace tavro::platform {

// "full disk access permission required".
const base::Error& ErrFullDiskAccess();

inline constexpr std::string_view kFullDiskAccessProbe = "/Library/Application Support/com.apple.TCC";
inline constexpr std::string_view kConsoleDevice = "/dev/console";

class Machine {
 public:
  struct Sources {
    std::shared_ptr<compat::PowerSource> power;
    std::shared_ptr<compat::HostIdentity> host;
    std::shared_ptr<compat::KernelInfo> kernel;
    compat::EnvLookup env;
    std::string console = std::string(kConsoleDevice);
    std::string full_disk_access_probe = std::string(kFullDiskAccessProbe);
  };
  // The real sources of this machine.
  static Sources SystemSources();

  explicit Machine(Sources sources);

  // True unless the power source reports external power; an estimate still
  // being computed counts as battery, an unknown state as external power.
  bool IsBatteryOn() const;
  // The host UUID (upper-case 8-4-4-4-12), "" when the host has none.
  std::string HostIdentity() const;
  std::string CurrentLocale() const;  // "en_US", "" when unknown
  std::string CurrentUser() const;    // owner of the console, "" when unknown
  int KernMajorVersion() const;       // 0 when unknown
  // None below kernel 18 (without touching the disk); otherwise none when
  // the probe folder opens for reading, else ErrFullDiskAccess.
  base::Error CheckFullDiskAccess() const;

 private:
  Sources s_;
};

// The number before the first "." of a kernel release ("18.7.0" -> 18); 0
// when that is not a decimal 32-bit number.
int ParseKernMajorVersion(std::string_view release);

// The process's machine: the system one unless a ScopedMachine is alive.
std::shared_ptr<const Machine> CurrentMachine();

// Replaces the process's machine for its lifetime (tests).
class ScopedMachine {
 public:
  explicit ScopedMachine(Machine::Sources sources);
  ~ScopedMachine();
  ScopedMachine(const ScopedMachine&) = delete;
  ScopedMachine& operator=(const ScopedMachine&) = delete;

 private:
  std::shared_ptr<const Machine> previous_;
};

bool IsBatteryOn();
std::string CurrentLocale();
std::string CurrentUser();
int GetKernMajorVersion();
base::Error CheckFullDiskAccess();

// The host identity, read once per process (concurrent first callers wait)
// and kept. A host without one ends the process: "failed to get machine
// serial number" on standard error, exit status 1.
std::string MachineSerialNumber();

}  // namespace tavro::platform
