// The settings record and its stored form (record "settings" of area
// svccfg). The record is a value: the store copies it, changes the copy and
// saves it whole.
//
// Stored form, members in this order:
//   "Features"        {"<FeatureType number>": FeatureStatus, ...}
//   "DefVersion"      string
//   "DefTimestamp"    RFC 3339 with up to nine fractional digits
//   "Action"          ScanAction number
//   "General"         GeneralOptions ("proxy" only when there is one)
//   "ScheduledScans"  ScheduledScansOptions
//   "Ap"              ApOptions
//   "MaxDefLag"       nanoseconds
// Every member of the messages is written, zeros included: older records
// left zeros out, and a missing member reads as its default, which for
// notifyOn, reportUsage, the icon and the actions is not zero.
//
// Reading is over a record that holds the defaults: a missing top-level key
// or option member keeps its default; each feature read replaces that
// feature's status whole; unknown keys are ignored; a member of the wrong
// JSON type is an error.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

struct SettingsRecord {
  // Keyed by the FeatureType number; a stored record may name kinds the
  // schema does not (yet) have.
  std::map<int32_t, FeatureStatus> features;
  std::string def_version = "0";
  base::Time def_timestamp;
  ScanAction action = Prompt;
  GeneralOptions general;
  ScheduledScansOptions scheduled_scans;
  ApOptions ap;
  std::chrono::nanoseconds max_def_lag{0};

  // The record before anything was read.
  static SettingsRecord Defaults();

  void ToJson(base::JsonWriter& w) const;
  base::Error FromJson(const nlohmann::json& j);
};

}  // namespace tavro::services
