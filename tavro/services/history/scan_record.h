// The report one on-demand or scheduled scan leaves: what kind of scan, where
// and how it ran, when and for how long, with which definitions, how many
// objects of each type it reported and every threat it found.
//
// Stored as a JSON object whose keys are the member names below ("Id",
// "Type", "Options", "Locations", "Action", "Start", "Duration",
// "DefVersion", "Stats", "Actions", "Threats", "Meta"); threats in the
// stored form of their scan events.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_writer.h"
#include "base/time.h"
#include "tavro/services/scan_visitor.h"
#include "tavro/services/schema/schema.h"

namespace tavro::services {

// One detection of a scan. `event.action` is the threat's current action and
// `event.result` the result of the last action taken on it. Whoever sends the
// event to a client or changes it holds `mu`.
struct DetectedThreat {
  DetectedThreat() = default;
  explicit DetectedThreat(ScanEvent e) : event(std::move(e)) {}

  mutable std::mutex mu;
  ScanEvent event;
};
using DetectedThreatPtr = std::shared_ptr<DetectedThreat>;

class ScanRecord;
using ScanRecordPtr = std::shared_ptr<ScanRecord>;

class ScanRecord {
 public:
  std::string id;
  ScanType type = Quick;
  // The request's options; absent when it gave none (stored as null).
  std::optional<ScanCreateRequest_Options> options;
  // Locations of a Custom scan; none is stored as null.
  std::vector<std::string> locations;
  // The action the scan applied to threats.
  ScanAction action = Skip;
  base::Time start;
  // Zone of `start` as written: seconds east of UTC.
  int start_offset = 0;
  std::chrono::nanoseconds duration{0};
  std::string def_version;
  // Objects reported per ObjectType number.
  std::map<int32_t, int64_t> stats;
  // Detected threats per ScanAction number.
  std::map<int32_t, int64_t> actions;
  // Every detection, by event id.
  std::map<std::string, DetectedThreatPtr> threats;
  // The request's metadata; none is stored as null.
  std::map<std::string, std::string> meta;

  // A copy with threats of its own (each read under its lock).
  ScanRecordPtr Clone() const;

  // The report as clients see it. Reads every threat under its lock.
  ScanSummary Summary() const;
  // Recounts `actions` from the threats' current actions, after remediation
  // changed them. Takes every threat's lock in turn.
  void PostRemediate();
  // "scheduled-scan" is "true" exactly.
  bool IsScheduledScan() const;
  // Some action other than Skip was counted.
  bool HasRemediations() const;
  // start + duration + d is strictly before `now`.
  bool OlderThan(std::chrono::nanoseconds d, base::Time now) const;

  // The stored form. Every threat is read under its lock, so do not save a
  // record while holding one of its threats' locks. A threat that cannot be
  // written (text that is not UTF-8) fails the writer.
  void ToJson(base::JsonWriter& w) const;
  // Reads the stored form over the current values; a member of the wrong
  // JSON type is an error naming the member.
  base::Error FromJson(const nlohmann::json& j);
};

// Fills the record of one scan. It is the scan's visitor: the scan's worker
// calls it one call at a time, and Build comes after the scan's channel has
// closed.
class ScanRecordBuilder final : public ScanVisitor {
 public:
  ScanRecordBuilder(std::string scan_id, std::string def_version, base::Clock* clock = &base::Clock::System());

  void SetInfo(ScanType type, ScanAction action, const ScanCreateRequest_Options* options,
               std::vector<std::string> locations);
  void SetMeta(std::map<std::string, std::string> meta);

  void OnEnd() override;
  void OnStart() override;
  void OnSummary(const ObjectCounts& stats) override;
  // Keeps a copy of the event under its id (a later one with the same id
  // replaces it); a File event gets the file's "md5" and "sha256" in its
  // metadata when the file can be digested.
  void OnThreat(const ScanEvent& event) override;

  // The record itself, not a copy.
  ScanRecordPtr Build() const { return record_; }
  void Close() {}

 private:
  base::Clock* clock_;
  std::chrono::steady_clock::time_point started_{};
  ScanRecordPtr record_;
};

}  // namespace tavro::services
