/*
 * Supplies the settings a fresh agent starts from and turns a record into its stored JSON and
 * back. Reading merges into the record it is called on, so a caller begins with Defaults() and
 * applies the stored text over it. The writer and the reader must agree on member names and number
 * forms, because a name the reader does not look for is passed over without an error.
 */
#include "tavro/services/settings/settings_record.h"

#include <algorithm>
#include <climits>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "tavro/services/schema/stored_json.h"
#include "tavro/storage/record.h"

namespace tavro::services {
namespace {

// Each kind listed here has a status in the default record. SettingsStore::SetFeatureState refuses
// a kind without one, so a kind not listed can be switched only after a stored record or
// SetFeatureStatus has added it.
constexpr FeatureType kFeatureTypes[] = {ActiveProtection, AppUpdate, DefUpdate, SystemScan};

}  // namespace

SettingsRecord SettingsRecord::Defaults() {
  SettingsRecord r;
  for (FeatureType t : kFeatureTypes) {
    FeatureStatus s;
    s.set_feature(t);
    s.set_active(true);
    r.features[t] = s;
  }
  // "0" stands for no definitions yet: the store reports SystemScan as ready once the version
  // differs from it.
  r.def_version = "0";
  r.def_timestamp = base::Time();
  r.action = Prompt;
  r.general.set_quarantinettl(14);
  r.general.set_scanreportttl(14);
  r.general.set_icon(GeneralOptions::Default);
  r.general.set_definitionupdate(30);
  r.general.set_updates(GeneralOptions::Install);
  r.general.set_reportusage(true);
  r.scheduled_scans.set_primaryaction(Quarantine);
  r.scheduled_scans.set_secondaryaction(Delete);
  r.ap.set_primaryaction(Quarantine);
  r.ap.set_secondaryaction(Delete);
  r.ap.set_notifyon(true);
  // Stored as a count of nanoseconds, so this day is written as 86400000000000.
  r.max_def_lag = std::chrono::hours(24);
  return r;
}

void SettingsRecord::ToJson(base::JsonWriter& w) const {
  w.BeginObject();
  w.Key("Features");
  // Keys in the byte order of their text, as every stored map.
  std::vector<std::pair<std::string, const FeatureStatus*>> keyed;
  for (const auto& [k, s] : features) keyed.emplace_back(std::to_string(k), &s);
  // The map is in numeric order, the text is not: 2, 9 and 10 are written as "10", "2", "9". The
  // pairs point into features, which must stay unchanged until they are written.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  w.BeginObject();
  for (const auto& [k, s] : keyed) {
    w.Key(k);
    if (WriteStoredJsonWithZeros(&w, *s)) return;
  }
  w.EndObject();
  w.Key("DefVersion");
  w.String(def_version);
  w.Key("DefTimestamp");
  w.String(def_timestamp.Rfc3339(true));
  w.Key("Action");
  w.Int(action);
  w.Key("General");
  if (WriteStoredJsonWithZeros(&w, general)) return;
  w.Key("ScheduledScans");
  if (WriteStoredJsonWithZeros(&w, scheduled_scans)) return;
  w.Key("Ap");
  if (WriteStoredJsonWithZeros(&w, ap)) return;
  w.Key("MaxDefLag");
  w.Int(max_def_lag.count());
  w.EndObject();
}

base::Error SettingsRecord::FromJson(const nlohmann::json& j) {
  if (j.is_null()) return {};
  if (!j.is_object()) return storage::TypeMismatch(j, "settings");
  // Decoded into a copy, so that a record that fails half-way changes nothing.
  SettingsRecord r = *this;
  if (auto it = j.find("Features"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return storage::TypeMismatch(*it, "settings.Features");
    for (const auto& [key, value] : it->items()) {
      auto n = base::ParseInt(key);
      // Printing the number back leaves one spelling for each feature: "01" would print as "1" and
      // is refused, so two keys cannot name the same one. The range test keeps the cast below
      // exact.
      if (!n || std::to_string(*n) != key || *n < INT32_MIN || *n > INT32_MAX) {
        return base::Errorf("settings.Features: key %s is not a feature number", base::Quote(key).c_str());
      }
      FeatureStatus s;
      TAVRO_RETURN_IF_ERROR(ReadStoredJson(value, &s));
      r.features[static_cast<int32_t>(*n)] = std::move(s);
    }
  }
  if (auto it = j.find("DefVersion"); it != j.end()) {
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, r.def_version).Prefix("settings.DefVersion"));
  }
  if (auto it = j.find("DefTimestamp"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return storage::TypeMismatch(*it, "settings.DefTimestamp");
    auto t = base::Time::ParseRfc3339(it->get<std::string>());
    if (!t.ok()) return t.error().Prefix("settings.DefTimestamp");
    r.def_timestamp = *t;
  }
  if (auto it = j.find("Action"); it != j.end()) {
    int32_t action = r.action;
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, action).Prefix("settings.Action"));
    r.action = static_cast<ScanAction>(action);
  }
  // Merged into the options r already has, unlike a feature status: {"quarantineTtl": 3} leaves
  // the icon as it was.
  if (auto it = j.find("General"); it != j.end()) TAVRO_RETURN_IF_ERROR(MergeStoredJson(*it, &r.general));
  if (auto it = j.find("ScheduledScans"); it != j.end()) {
    TAVRO_RETURN_IF_ERROR(MergeStoredJson(*it, &r.scheduled_scans));
  }
  if (auto it = j.find("Ap"); it != j.end()) TAVRO_RETURN_IF_ERROR(MergeStoredJson(*it, &r.ap));
  if (auto it = j.find("MaxDefLag"); it != j.end()) {
    int64_t lag = r.max_def_lag.count();
    TAVRO_RETURN_IF_ERROR(storage::DecodeJson(*it, lag).Prefix("settings.MaxDefLag"));
    r.max_def_lag = std::chrono::nanoseconds(lag);
  }
  *this = std::move(r);
  return {};
}

}  // namespace tavro::services
