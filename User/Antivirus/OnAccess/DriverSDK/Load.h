// Loading, unloading and finding the file-access driver.
#pragma once

#include <memory>
#include <string>

#include "User/Antivirus/OnAccess/DriverSDK/HastrelCommon.h"
#include "User/_common/Projects/CommonKext/iokit_user.h"

namespace qx::hastrel {

inline constexpr const char* NAME_DRIVER_AV_ID = "com.Quovane.iokit.av";
inline constexpr const char* FILENAME_DRIVER_AV = "IOKitQXAv.kext";
inline constexpr const char* NAME_DRIVER_AV = "com_Quovane_iokit_av";

// Finds the published service; with `out` also opens a connection of type 0.
IOReturn DriverGetConnection_Base(const char* class_name, std::shared_ptr<iokit::Connection>* out);
// Waits up to five seconds for the service to be published, then opens it
// (and, without `out`, closes it again as the proof).
IOReturn WaitForDriverToBePublished(const char* class_name, std::shared_ptr<iokit::Connection>* out);
// Runs the load or unload tool; 0, the tool's exit status, -1 for a tool
// ended by a signal, or an errno value when it could not be started.
int DriverLoadBase(const char* path, const char* bundle_id, bool load);
// The absolute path of a load tool ("kextload" or "kextunload"): beside the
// library's own build tree when there, else the system's.
std::string KextToolPath(const char* name);

}  // namespace qx::hastrel
