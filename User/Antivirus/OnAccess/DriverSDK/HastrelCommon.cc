/*
 * Translates between status spaces and turns driver request records into scan decisions. The
 * functions keep no state and depend on their arguments alone, so they can be called from
 * different threads without locking. Codes without a case of their own fall to a general failure,
 * or to the clean result for verdicts, so a new code needs its own case to be told apart.
 */
#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"

#include <cerrno>

#include "Kernel/kpi/kern_types.h"

namespace qx::hastrel {

FLSTATUS kern_return_tToFLSTATUS(IOReturn code) {
  switch (code) {
    case 0:
      return FL_STATUS_SUCCESS;
    case QX_RETURN_CLASS_NOT_FOUND:
      return FL_STATUS_DRIVER_NOT_LOADED;
    case QX_RETURN_NO_SERVICE:
    case kpi::kIOReturnNoDevice:
      return FL_STATUS_DRIVER_NOT_PUBLISHED;
    case kpi::kIOReturnNoMemory:
    case kpi::kIOReturnNoResources:
      return FL_STATUS_NO_MEMORY;
    case kpi::kIOReturnNotPrivileged:
    case kpi::kIOReturnExclusiveAccess:
      return FL_STATUS_NOT_ROOT;
    case kpi::kIOReturnBadArgument:
      return FL_STATUS_INVALID_PARAMETER;
    default:
      return FL_STATUS_FAILURE;
  }
}

// Takes two codes as success that the strict table reports as errors: kIOReturnExclusiveAccess,
// for one, is FL_STATUS_NOT_ROOT there.
FLSTATUS kern_return_tToFLSTATUS_Weak(IOReturn code) {
  if (code == kpi::kIOReturnExclusiveAccess || code == kpi::kIOReturnNotAttached) return FL_STATUS_SUCCESS;
  return kern_return_tToFLSTATUS(code);
}

FLSTATUS errnoToFLSTATUS(int err) {
  switch (err) {
    case 0:
      return FL_STATUS_SUCCESS;
    case ENOENT:
      return FL_STATUS_FILE_NOT_FOUND;
    case ENOMEM:
      return FL_STATUS_NO_MEMORY;
    case EACCES:
      return FL_STATUS_NOT_ROOT;
    case EINVAL:
      return FL_STATUS_INVALID_PARAMETER;
    default:
      return FL_STATUS_FAILURE;
  }
}

FLSTATUS OSStatusToFLSTATUS(int32_t status) {
  switch (status) {
    case 0:
      return FL_STATUS_SUCCESS;
    case -50:
    case -2551:
      return FL_STATUS_INVALID_PARAMETER;
    case -620:
      return FL_STATUS_NO_MEMORY;
    case -43:
      return FL_STATUS_FILE_NOT_FOUND;
    default:
      return FL_STATUS_FAILURE;
  }
}

// Coarser than errnoToFLSTATUS: ENOENT becomes kIOReturnError here, so going through both tables
// yields FL_STATUS_FAILURE instead of FL_STATUS_FILE_NOT_FOUND.
IOReturn Int_errnoTokern_return_t(int err) {
  switch (err) {
    case 0:
      return kpi::kIOReturnSuccess;
    case ENOMEM:
      return kpi::kIOReturnNoMemory;
    case EINVAL:
      return kpi::kIOReturnBadArgument;
    case EACCES:
      return kpi::kIOReturnNotPrivileged;
    default:
      return kpi::kIOReturnError;
  }
}

uint32_t VerdictForResult(uint32_t result_code) {
  switch (result_code) {
    case FL_VERDICT_INFECTED:
      return QX_SCAN_RESULT_INFECTED;
    case FL_VERDICT_NONE_6:
    case FL_VERDICT_NONE_11:
      return QX_SCAN_RESULT_NO_VERDICT;
    case FL_VERDICT_DENY:
      return QX_SCAN_RESULT_DENY;
    case FL_VERDICT_ALLOW_UNCACHED:
      return QX_SCAN_RESULT_ALLOW_UNCACHED;
    default:
      return QX_SCAN_RESULT_CLEAN;
  }
}

uint32_t ScanFlagsFor(const VnodeWatcherData_3_& r) {
  uint32_t f = 0;
  if (r.flags & 0x4) f |= FL_SCAN_NO_REPLY;
  if (r.flags & 0x80) f |= FL_SCAN_ADS;
  if (r.flags & 0x100) f |= FL_SCAN_NETWORK;
  if (r.flags & 0x200) f |= FL_SCAN_NETWORK_IMAGE;
  // Bit 0x1 decides how action is read: as an operation number when set, as a mask of access bits
  // otherwise.
  if (r.flags & 0x1) {
    // File operations: only close, exchange and link are not reads.
    if (r.action == 3 || r.action < 2 || r.action > 5) f |= FL_SCAN_READ;
  } else if (r.action & 0xA8A) {
    f |= FL_SCAN_READ;
  }
  // Overlaps the mask above in 0x200 alone: 0x200 sets both the read and the attribute flag, 0x400
  // just the latter.
  if (r.action & 0x600) f |= FL_SCAN_EXTATTR;
  return f;
}

bool ShouldDispatch(const VnodeWatcherData_3_& r) {
  if (!(r.flags & 0x4)) return true;
  // A record with bit 0x4 is passed on only if 0x20 is set too: flags 0x24 dispatch, 0x4 does not.
  return (r.flags & 0x20) != 0;
}

}  // namespace qx::hastrel
