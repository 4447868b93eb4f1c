// Conversions between the gateway's enumerations and the local schema's,
// between the configuration's identity sections and the gateway's messages,
// and the one way an EventTime is made. Every conversion is total: a number
// the source enumeration does not name still gives a defined value.
#pragma once

#include <cstdint>
#include <utility>

#include "base/error.h"
#include "tavro/cloud/config.h"
#include "tavro/cloud/gateway.h"
#include "tavro/services/schema/schema.h"

namespace tavro::cloud {

// Gateway ThreatAction -> local ScanAction; unnamed -> Quarantine.
services::ScanAction ThreatActionToScanAction(int32_t action);
// Local ScanAction -> gateway ThreatAction; unnamed -> QUARANTINE.
gw::ThreatAction ScanActionToThreatAction(int32_t action);
// Gateway ScanType -> local ScanType; unnamed -> Custom.
services::ScanType ScanTypeToServicesScanType(int32_t type);
// Local ScanType -> gateway ScanType; unnamed -> CUSTOM.
gw::ScanType ScanTypeToCloudScanType(int32_t type);
// Local ObjectType -> gateway TraceType; unnamed -> FILE.
gw::TraceType ObjectTypeToTraceType(int32_t type);
// Local quarantine action -> gateway action: both restore forms report
// RESTORE; unnamed -> DELETE with "unknown quarantine action string".
std::pair<gw::QuarantineAction_Action, base::Error> LocalQuarActionToCloudQuarAction(int32_t action);
// Succeeded -> true, Failed -> false; anything else false with
// "unknown quarantine outcome".
std::pair<bool, base::Error> QuarOutcomeToBool(int32_t outcome);

// Minutes east of UTC of `offset_seconds`, truncated toward zero.
int32_t OffsetMinutes(int64_t offset_seconds);
// The local zone's offset from UTC in force now, in minutes east.
int32_t LocalOffsetTimeZoneMinutes();
// An EventTime of `unix_seconds` with the zone offset in force at the call
// (not at the moment converted).
gw::EventTime MakeEventTime(int64_t unix_seconds);

gw::AgentIdentity ToMessage(const AgentIdentity& a);
AgentIdentity FromMessage(const gw::AgentIdentity& a);
gw::DeviceIdentity ToMessage(const DeviceIdentity& d);
DeviceIdentity FromMessage(const gw::DeviceIdentity& d);

}  // namespace tavro::cloud
