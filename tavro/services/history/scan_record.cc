/*
 * Builds a scan report while the scan runs, copies and summarises it, and converts it to and from
 * its stored JSON. ScanRecordBuilder fills one record through its callbacks; OnStart must precede
 * OnEnd, which measures from the steady time taken there. Threats are shared pointers with a mutex
 * each: Clone, Summary, PostRemediate and ToJson lock one threat at a time while they read its
 * event. The other fields are used without a lock here, so callers must not change them
 * concurrently.
 */
#include "tavro/services/history/scan_record.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include "base/strings.h"
#include "tavro/services/history/file_hashes.h"
#include "tavro/services/schema/stored_json.h"
#include "tavro/storage/record.h"

namespace tavro::services {
namespace {

using storage::DecodeJson;
using storage::TypeMismatch;

constexpr std::string_view kScheduledScanKey = "scheduled-scan";

// Maps with integer keys are written with the keys' decimal texts in the
// order of those texts ("10" before "2"), as the reader of the schema's
// maps expects.
void WriteCounts(const std::map<int32_t, int64_t>& counts, base::JsonWriter& w) {
  std::vector<std::pair<std::string, int64_t>> items;
  items.reserve(counts.size());
  for (const auto& [k, v] : counts) items.emplace_back(std::to_string(k), v);
  std::sort(items.begin(), items.end());
  w.BeginObject();
  for (const auto& [k, v] : items) {
    w.Key(k);
    w.Int(v);
  }
  w.EndObject();
}

// Passes success through, so FromJson can wrap the outcome of each member; an error in "Stats"
// gets the prefix "ScanRecord.Stats".
base::Error Member(std::string_view name, base::Error err) {
  if (!err) return err;
  return err.Prefix(base::Sprintf("ScanRecord.%.*s", static_cast<int>(name.size()), name.data()));
}

// Null leaves `out` as it is. Entries are added to what `out` already holds, and those read before
// an error stay in it.
base::Error ReadCounts(const nlohmann::json& j, std::map<int32_t, int64_t>& out) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeMismatch(j, "map[int32]int64");
  for (const auto& [k, v] : j.items()) {
    int32_t key = 0;
    const char* end = k.data() + k.size();
    auto [p, ec] = std::from_chars(k.data(), end, key);
    // The whole key must be a decimal int32: "12" and "-1" pass, while "", "1x", "+1" and
    // "2147483648" are errors.
    if (ec != std::errc() || p != end || k.empty()) {
      return base::Errorf("json: cannot unmarshal number %s into a map key of type int32", base::Quote(k).c_str());
    }
    int64_t count = 0;
    TAVRO_RETURN_IF_ERROR(DecodeJson(v, count));
    out[key] = count;
  }
  return {};
}

// Starts from the current value, so a decode that succeeds without assigning leaves the enum
// unchanged. The number is not checked against the named values.
template <typename E>
base::Error ReadEnum(const nlohmann::json& j, E& out) {
  int32_t n = static_cast<int32_t>(out);
  TAVRO_RETURN_IF_ERROR(DecodeJson(j, n));
  out = static_cast<E>(n);
  return {};
}

// The zone offset written at the end of an RFC 3339 text that parsed.
int TrailingOffset(std::string_view text) {
  if (text.empty() || text.back() == 'Z' || text.back() == 'z' || text.size() < 6) return 0;
  // The last six characters have the form "+hh:mm". "-05:30" gives (5 * 3600 + 30 * 60) * -1 =
  // -19800 seconds.
  const std::string_view z = text.substr(text.size() - 6);
  const int h = (z[1] - '0') * 10 + (z[2] - '0');
  const int m = (z[4] - '0') * 10 + (z[5] - '0');
  return (h * 3600 + m * 60) * (z[0] == '-' ? -1 : 1);
}

}  // namespace

ScanRecordPtr ScanRecord::Clone() const {
  // This copies only the pointers to the threats; the loop then gives the copy threats and mutexes
  // of its own, so later changes to one record's events do not reach the other.
  auto c = std::make_shared<ScanRecord>(*this);
  for (auto& [tid, t] : c->threats) {
    if (!t) continue;
    // Keeps the old threat, and with it the locked mutex, alive after `t` is reassigned; being
    // declared before the lock, it is released after it.
    const DetectedThreatPtr shared = t;
    std::lock_guard lock(shared->mu);
    t = std::make_shared<DetectedThreat>(shared->event);
  }
  return c;
}

ScanSummary ScanRecord::Summary() const {
  ScanSummary s;
  ScanCreateRequest* req = s.mutable_request();
  req->set_type(type);
  if (options) *req->mutable_opts() = *options;
  for (const auto& l : locations) req->add_location(l);
  for (const auto& [k, v] : meta) (*req->mutable_meta())[k] = v;

  // Whole seconds, cut off: 90.9 s counts as 90. The end is derived from the same number, so
  // start, duration and end agree.
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  s.set_start(start.Unix());
  s.set_duration(static_cast<int32_t>(secs));
  s.set_end(start.Unix() + secs);
  s.set_defversion(def_version);
  for (const auto& [k, v] : stats) (*s.mutable_stats())[k] = static_cast<int32_t>(v);
  auto& by_type = *s.mutable_threats();
  auto& by_action = *s.mutable_actions();
  // Counts from the events as they are now, not from `actions`, so changes by remediation show
  // even before PostRemediate has run.
  for (const auto& [id, t] : threats) {
    if (!t) continue;
    std::lock_guard lock(t->mu);
    ++by_type[t->event.type()];
    ++by_action[t->event.action()];
  }
  return s;
}

// Recounts from scratch and replaces the tally kept by OnThreat. With three threats quarantined
// and one of them since changed to Delete, the result is Quarantine 2, Delete 1.
void ScanRecord::PostRemediate() {
  std::map<int32_t, int64_t> counts;
  for (const auto& [id, t] : threats) {
    if (!t) continue;
    std::lock_guard lock(t->mu);
    ++counts[t->event.action()];
  }
  actions = std::move(counts);
}

// Only the exact text "true" counts; a missing key or "1" gives false.
bool ScanRecord::IsScheduledScan() const {
  auto it = meta.find(std::string(kScheduledScanKey));
  return it != meta.end() && it->second == "true";
}

// Reads the stored tally, so after events have changed PostRemediate must run first for the answer
// to be current.
bool ScanRecord::HasRemediations() const {
  return std::any_of(actions.begin(), actions.end(), [](const auto& a) { return a.first != Skip && a.second > 0; });
}

// Age runs from the end of the scan. A start at 1000 s, a length of 60 s and a `d` of 3600 s make
// it older only once `now` is past 4660 s.
bool ScanRecord::OlderThan(std::chrono::nanoseconds d, base::Time now) const {
  return start.Add(duration).Add(d) < now;
}

void ScanRecord::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Id");
  w.String(id);
  w.Key("Type");
  w.Int(type);
  w.Key("Options");
  if (options) {
    (void)WriteStoredJson(&w, *options);
  } else {
    w.Null();
  }
  w.Key("Locations");
  // An empty list is written as null, which FromJson turns back into an empty list.
  if (locations.empty()) {
    w.Null();
  } else {
    storage::EncodeJson(locations, w);
  }
  w.Key("Action");
  w.Int(action);
  w.Key("Start");
  // Written with the stored offset, so a start read from text keeps its zone when saved again.
  w.String(start.Rfc3339(true, start_offset));
  w.Key("Duration");
  w.Int(duration.count());
  w.Key("DefVersion");
  w.String(def_version);
  w.Key("Stats");
  WriteCounts(stats, w);
  w.Key("Actions");
  WriteCounts(actions, w);
  w.Key("Threats");
  w.BeginObject();
  for (const auto& [tid, t] : threats) {
    if (!t) continue;
    w.Key(tid);
    // Held while this one event is written, so each threat is whole, though the report may mix
    // threats from before and after a concurrent remediation.
    std::lock_guard lock(t->mu);
    (void)WriteStoredJson(&w, t->event);
  }
  w.EndObject();
  w.Key("Meta");
  if (meta.empty()) {
    w.Null();
  } else {
    storage::EncodeJson(meta, w);
  }
  w.EndObject();
}

// Absent members keep their current values. After an error the members already read stay assigned,
// so the record is then only partly filled.
base::Error ScanRecord::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return TypeMismatch(j, "ScanRecord");
  for (const auto& [name, v] : j.items()) {
    base::Error err;
    if (name == "Id") {
      err = DecodeJson(v, id);
    } else if (name == "Type") {
      err = ReadEnum(v, type);
    } else if (name == "Options") {
      if (v.is_null()) {
        options.reset();
      } else {
        // Decoded into a temporary so that a failed read leaves the earlier options in place.
        ScanCreateRequest_Options o;
        err = ReadStoredJson(v, &o);
        if (!err) options = std::move(o);
      }
    } else if (name == "Locations") {
      if (v.is_null()) {
        locations.clear();
      } else {
        err = DecodeJson(v, locations);
      }
    } else if (name == "Action") {
      err = ReadEnum(v, action);
    } else if (name == "Start") {
      if (v.is_null()) continue;
      if (!v.is_string()) {
        err = TypeMismatch(v, "time");
      } else {
        const std::string text = v.get<std::string>();
        auto t = base::Time::ParseRfc3339(text);
        if (!t.ok()) {
          err = t.error();
        } else {
          start = *t;
          start_offset = TrailingOffset(text);
        }
      }
    } else if (name == "Duration") {
      int64_t ns = duration.count();
      err = DecodeJson(v, ns);
      duration = std::chrono::nanoseconds(ns);
    } else if (name == "DefVersion") {
      err = DecodeJson(v, def_version);
    } else if (name == "Stats") {
      err = ReadCounts(v, stats);
    } else if (name == "Actions") {
      err = ReadCounts(v, actions);
    } else if (name == "Threats") {
      if (v.is_null()) continue;
      if (!v.is_object()) {
        err = TypeMismatch(v, "map[string]DetectedThreat");
      } else {
        for (const auto& [tid, tv] : v.items()) {
          // A null threat carries nothing to keep.
          if (tv.is_null()) continue;
          // The threat enters the map only after it has decoded, so no other thread can see it yet
          // and no lock is needed.
          auto t = std::make_shared<DetectedThreat>();
          if ((err = ReadStoredJson(tv, &t->event))) break;
          threats[tid] = std::move(t);
        }
      }
    } else if (name == "Meta") {
      if (v.is_null()) {
        meta.clear();
      } else {
        err = DecodeJson(v, meta);
      }
    }
    // Unknown members are ignored.
    TAVRO_RETURN_IF_ERROR(Member(name, err));
  }
  return {};
}

ScanRecordBuilder::ScanRecordBuilder(std::string scan_id, std::string def_version, base::Clock* clock)
    : clock_(clock), record_(std::make_shared<ScanRecord>()) {
  record_->id = std::move(scan_id);
  record_->def_version = std::move(def_version);
}

void ScanRecordBuilder::SetInfo(ScanType type, ScanAction action, const ScanCreateRequest_Options* options,
                                std::vector<std::string> locations) {
  record_->type = type;
  record_->action = action;
  if (options != nullptr) {
    // Copied, so the caller's options need not outlive the call.
    record_->options = *options;
  } else {
    record_->options.reset();
  }
  record_->locations = std::move(locations);
}

void ScanRecordBuilder::SetMeta(std::map<std::string, std::string> meta) { record_->meta = std::move(meta); }

void ScanRecordBuilder::OnStart() {
  // The wall clock gives the date to show and prune by; the steady reading below serves only to
  // measure the length.
  record_->start = clock_->Now();
  record_->start_offset = base::LocalOffset(record_->start);
  started_ = clock_->Steady();
}

void ScanRecordBuilder::OnEnd() {
  // The monotonic clock: a wall-clock step during the scan must not give
  // it a negative or inflated length.
  record_->duration = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Steady() - started_);
}

void ScanRecordBuilder::OnSummary(const ObjectCounts& stats) {
  // Each summary replaces the previous one instead of adding to it.
  record_->stats.clear();
  for (const auto& [type, count] : stats) record_->stats[type] = count;
}

void ScanRecordBuilder::OnThreat(const ScanEvent& event) {
  // A private copy until it is put in the map, so the digests can be added without its lock.
  auto threat = std::make_shared<DetectedThreat>(event);
  if (event.type() == File) {
    // Without digests the threat is still worth recording.
    (void)MetaBuildFileHashes(threat->event.mutable_meta(), event.object());
  }
  record_->threats[event.id()] = std::move(threat);
  ++record_->actions[event.action()];
}

}  // namespace tavro::services
