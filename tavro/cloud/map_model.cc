/*
 * Translates enumeration numbers, identities and times between the gateway's messages and the
 * local schema. The enumeration functions are plain switches over int32_t, so a number outside the
 * enumeration can be passed in and lands in the default branch. Two of them return an error as
 * well, because their fallback value alone would look like a real answer. Event times are built in
 * a chain: the zone offset is read, reduced to minutes and stored beside the timestamp.
 */
#include "tavro/cloud/map_model.h"

#include <time.h>

namespace tavro::cloud {

services::ScanAction ThreatActionToScanAction(int32_t action) {
  switch (action) {
    case gw::SKIP: return services::Skip;
    case gw::DISINFECT: return services::Disinfect;
    case gw::QUARANTINE: return services::Quarantine;
    case gw::DELETE: return services::Delete;
    case gw::PROMPT: return services::Prompt;
    case gw::EXCLUDE: return services::Exclude;
    default: return services::Quarantine;
  }
}

gw::ThreatAction ScanActionToThreatAction(int32_t action) {
  switch (action) {
    case services::Skip: return gw::SKIP;
    case services::Disinfect: return gw::DISINFECT;
    case services::Quarantine: return gw::QUARANTINE;
    case services::Delete: return gw::DELETE;
    case services::Prompt: return gw::PROMPT;
    case services::Exclude: return gw::EXCLUDE;
    default: return gw::QUARANTINE;
  }
}

services::ScanType ScanTypeToServicesScanType(int32_t type) {
  switch (type) {
    case gw::QUICK: return services::Quick;
    case gw::FULL: return services::Full;
    // CUSTOM has no case of its own. It shares this branch with unnamed numbers, so the two cannot
    // be told apart afterwards.
    default: return services::Custom;
  }
}

gw::ScanType ScanTypeToCloudScanType(int32_t type) {
  switch (type) {
    case services::Quick: return gw::QUICK;
    case services::Full: return gw::FULL;
    default: return gw::CUSTOM;
  }
}

gw::TraceType ObjectTypeToTraceType(int32_t type) {
  switch (type) {
    case services::Process: return gw::PROCESS;
    case services::System: return gw::SYSTEM;
    case services::Folder: return gw::FOLDER;
    default: return gw::FILE;
  }
}

std::pair<gw::QuarantineAction_Action, base::Error> LocalQuarActionToCloudQuarAction(int32_t action) {
  switch (action) {
    case services::QuarantineUpdateRequest_Action_Delete: return {gw::QuarantineAction_Action_DELETE, {}};
    // The three local forms collapse into one gateway action, so which of them was asked for
    // cannot be recovered from the result.
    case services::QuarantineUpdateRequest_Action_Restore:
    case services::QuarantineUpdateRequest_Action_RestoreIgnore:
    case services::QuarantineUpdateRequest_Action_DisinfectRestore:
      return {gw::QuarantineAction_Action_RESTORE, {}};
    default:
      // The action still reads DELETE beside the error, so the error has to be checked before the
      // action is used.
      return {gw::QuarantineAction_Action_DELETE, base::Error::New("unknown quarantine action string")};
  }
}

std::pair<bool, base::Error> QuarOutcomeToBool(int32_t outcome) {
  switch (outcome) {
    case services::ActivityEvent_Outcome_Succeeded: return {true, {}};
    // Failed is a known outcome, so this false comes without an error; only the error tells it
    // from an unknown outcome.
    case services::ActivityEvent_Outcome_Failed: return {false, {}};
    default: return {false, base::Error::New("unknown quarantine outcome")};
  }
}

// Integer division drops the odd seconds: -1172 gives -19, not -20.
int32_t OffsetMinutes(int64_t offset_seconds) { return static_cast<int32_t>(offset_seconds / 60); }

int32_t LocalOffsetTimeZoneMinutes() {
  time_t now = time(nullptr);
  struct tm local {};
  // If the conversion fails there is no offset to read, and the time is reported as UTC.
  if (localtime_r(&now, &local) == nullptr) return 0;
  return OffsetMinutes(local.tm_gmtoff);
}

gw::EventTime MakeEventTime(int64_t unix_seconds) {
  gw::EventTime t;
  // The timestamp is in milliseconds: 1700000000 becomes 1700000000000.
  t.set_timestamp(unix_seconds * 1000);
  t.set_timezoneoffset(LocalOffsetTimeZoneMinutes());
  return t;
}

gw::AgentIdentity ToMessage(const AgentIdentity& a) {
  gw::AgentIdentity m;
  m.set_tenantuuid(a.tenant_uuid);
  m.set_siteuuid(a.site_uuid);
  m.set_agentuuid(a.agent_uuid);
  return m;
}

AgentIdentity FromMessage(const gw::AgentIdentity& a) { return AgentIdentity{a.tenantuuid(), a.siteuuid(), a.agentuuid()}; }

gw::DeviceIdentity ToMessage(const DeviceIdentity& d) {
  gw::DeviceIdentity m;
  m.set_name(d.name);
  m.set_domain(d.domain);
  m.set_computertype(d.computer_type);
  m.set_osname(d.os_name);
  m.set_osversion(d.os_version);
  for (const auto& [mac, ip] : d.mac_and_ip) (*m.mutable_macandipaddresses())[mac] = ip;
  m.set_loggedinuser(d.logged_in_user);
  m.set_language(d.language);
  return m;
}

DeviceIdentity FromMessage(const gw::DeviceIdentity& d) {
  // Values are matched to the struct's fields by position, so their order here must follow its
  // declaration. The empty braces hold the place of mac_and_ip, which the loop below fills.
  DeviceIdentity out{d.name(), d.domain(), d.computertype(), d.osname(), d.osversion(), {}, d.loggedinuser(), d.language()};
  for (const auto& [mac, ip] : d.macandipaddresses()) out.mac_and_ip[mac] = ip;
  return out;
}

}  // namespace tavro::cloud
