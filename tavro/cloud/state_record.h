// The stored form of the cloud state, record "tcloud" of area svccfg. It
// knows nothing of the gateway's messages (their conversions are in
// map_model.h), so its reader builds without the gateway schema.
//
//   {
//    "Config": {"Gateway": {"Ssl", "Url", "Timeout"} | null,
//               "Runtime": {"Heartbeat", "PowerSave", "PolicyUuid", "PolicyName",
//                           "MagicNumber", "ScanJitter", "EvenSyncTimer"} | null,
//               "Device": {"name", ..., "language"; empty members left out} | null,
//               "Agent": {"tenantUuid", "siteUuid", "agentUuid"; empty left out} | null} | null,
//    "LastSync": {"0": text, "1": text, "2": text} | null
//   }
//
// Durations are integer nanoseconds. A record is decoded over what the
// state holds: members present replace, members missing keep their value,
// a section stored as null becomes absent; names match exactly first, then
// without regard to case.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "tavro/cloud/config.h"

namespace tavro::cloud {

enum class SyncType : int { kAp = 0, kScan = 1, kHeartbeat = 2 };
// "ap_sync", "scan_sync", "hb_sync"; "" for any other value.
std::string SyncTypeText(SyncType type);

struct StateData {
  std::optional<Config> config;
  // Absent only after a record that stored null.
  std::optional<std::map<int, std::string>> last_sync = std::map<int, std::string>{};
};

void EncodeStateRecord(const StateData& data, base::JsonWriter& w);
// Decodes `j` over `data`. A member of the wrong type is skipped and the
// rest decoded; the first such error is returned. A record that is not an
// object changes nothing.
base::Error DecodeStateRecord(const nlohmann::json& j, StateData* data);

}  // namespace tavro::cloud
