// Status conversions, verdict mapping and scan flags of libHastrel: the pure
// tables that the exported functions and the scan workers share.
#pragma once

#include <cstdint>

#include "Kernel/IOKitQXAv/IOKitQXAvHelp.h"
#include "User/Antivirus/OnAccess/DriverSDK/include/Hastrel.h"

namespace qx::hastrel {

using IOReturn = int32_t;

// Library-private codes in the IOKit return-code space.
constexpr IOReturn QX_RETURN_NO_REPLY = static_cast<IOReturn>(0xE3FF8666u);
constexpr IOReturn QX_RETURN_STOP = static_cast<IOReturn>(0xE3FF8667u);
constexpr IOReturn QX_RETURN_RESTART = static_cast<IOReturn>(0xE3FF8668u);
constexpr IOReturn QX_RETURN_CLASS_NOT_FOUND = static_cast<IOReturn>(0xE3FF8777u);
constexpr IOReturn QX_RETURN_NO_SERVICE = static_cast<IOReturn>(0xE3FF8778u);
constexpr uint32_t kRestartFlags = 0x04000100u;
constexpr uint32_t kCallbackCode = 0x666u;

// Scan flags handed to the scan callback.
constexpr uint32_t FL_SCAN_NO_REPLY = 0x1;
constexpr uint32_t FL_SCAN_ADS = 0x8;
constexpr uint32_t FL_SCAN_NETWORK = 0x20;
constexpr uint32_t FL_SCAN_READ = 0x1000000;
constexpr uint32_t FL_SCAN_NETWORK_IMAGE = 0x2000000;
constexpr uint32_t FL_SCAN_EXTATTR = 0x4000000;

// Library flag word bits.
constexpr uint32_t FL_LIB_DEBUG_LOG = 0x1;
constexpr uint32_t FL_LIB_TRACE = 0x2;
constexpr uint32_t FL_LIB_INITIALISED = 0x4;
constexpr uint32_t kLibInitialFlags = 0x30004;
constexpr uint32_t kLibVerdictCacheBit = 0x20000;

FLSTATUS kern_return_tToFLSTATUS(IOReturn code);
FLSTATUS kern_return_tToFLSTATUS_Weak(IOReturn code);
FLSTATUS errnoToFLSTATUS(int err);
FLSTATUS OSStatusToFLSTATUS(int32_t status);
IOReturn Int_errnoTokern_return_t(int err);

// The verdict bit (qx_scan_results) for a scan callback's result code.
uint32_t VerdictForResult(uint32_t result_code);
// The scan flags of a request record.
uint32_t ScanFlagsFor(const VnodeWatcherData_3_& record);
// Whether the reader hands a valid record to the scan workers at all.
bool ShouldDispatch(const VnodeWatcherData_3_& record);
// The open command's option word for a library flag word.
inline uint32_t OptionWordFor(uint32_t lib_flags) {
  return (lib_flags & 0xFFFF0000u) | com_Quovane_iokit_av_const::kLibraryProtocolVersion;
}

}  // namespace qx::hastrel
