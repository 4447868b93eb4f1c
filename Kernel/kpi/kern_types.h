// Basic types and return codes of the simulated kernel's programming layer.
//
// The driver is written against these names only; a kernel build would get
// them from the platform, the simulator gets them from here.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace kpi {

using kern_return_t = int32_t;
using IOReturn = kern_return_t;
using IOOptionBits = uint32_t;
using errno_t = int;
using kauth_action_t = int32_t;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_FAILURE = 5;

// IOKit return codes, common subsystem, with their published values.
constexpr IOReturn IOKitCommonError(uint32_t code) { return static_cast<IOReturn>(0xE0000000u | code); }
constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnError = IOKitCommonError(0x2BC);
constexpr IOReturn kIOReturnNoMemory = IOKitCommonError(0x2BD);
constexpr IOReturn kIOReturnNoResources = IOKitCommonError(0x2BE);
constexpr IOReturn kIOReturnIPCError = IOKitCommonError(0x2BF);
constexpr IOReturn kIOReturnNoDevice = IOKitCommonError(0x2C0);
constexpr IOReturn kIOReturnNotPrivileged = IOKitCommonError(0x2C1);
constexpr IOReturn kIOReturnBadArgument = IOKitCommonError(0x2C2);
constexpr IOReturn kIOReturnExclusiveAccess = IOKitCommonError(0x2C5);
constexpr IOReturn kIOReturnUnsupported = IOKitCommonError(0x2C7);
constexpr IOReturn kIOReturnInternalError = IOKitCommonError(0x2C9);
constexpr IOReturn kIOReturnNotOpen = IOKitCommonError(0x2CD);
constexpr IOReturn kIOReturnNotAttached = IOKitCommonError(0x2D9);

// Error numbers as the kernel numbers them (where they differ from Linux).
constexpr int KERN_EPERM = 1;
constexpr int KERN_ENOMEM = 12;
constexpr int KERN_EINVAL = 22;
constexpr int KERN_ENOSPC = 28;
constexpr int KERN_EWOULDBLOCK = 35;

// Kauth answers.
constexpr int KAUTH_RESULT_ALLOW = 1;
constexpr int KAUTH_RESULT_DENY = 2;
constexpr int KAUTH_RESULT_DEFER = 3;

}  // namespace kpi
