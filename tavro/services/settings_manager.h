// The settings store: the agent's persistent settings (feature states, the
// installed definitions, the default scan action, the three option groups,
// the tolerated age of definitions) and the exclusion lists with the filter
// that scans apply. One store per process; everything else reads and
// changes settings only through it.
//
//   SettingsManager* settings = core->Settings();
//   GeneralOptions o = settings->GetGeneralOptions();
//   o.set_reportusage(false);
//   TAVRO_RETURN_IF_ERROR(settings->SetGeneralOptions(sc, o));
//
// Every change of the record is copy-on-write: the changed copy is saved
// whole first and becomes current only when the save succeeded, so a failed
// save leaves memory and disk as they were and returns the store's error.
// Getters return copies. Setters taking a SecurityContext check the caller's
// permissions (errors below); in-process callers pass
// AclLocalSecurityContext(), which passes every check.
//
// Stored records, area svccfg: "settings" (the record, every option member
// written out, zeros included), "excluded-path" and "tcloud.excluded-path"
// (path text -> {"IsWildcard", "IsFolder", "Md5"}), "tcloud.excluded-fname"
// (name -> true), "excluded-ext" (array of extensions).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "core/log/logger.h"
#include "core/platform/filters.h"
#include "tavro/services/schema/schema.h"
#include "tavro/services/schema/security_context.h"

namespace tavro::storage {
class Storage;
}  // namespace tavro::storage

namespace tavro::services {

// Record keys in area svccfg.
inline constexpr std::string_view kSettingsKey = "settings";
inline constexpr std::string_view kExcludedPathKey = "excluded-path";
inline constexpr std::string_view kCloudExcludedPathKey = "tcloud.excluded-path";
inline constexpr std::string_view kCloudExcludedFnameKey = "tcloud.excluded-fname";
inline constexpr std::string_view kExcludedExtKey = "excluded-ext";

// Which exclusion lists an operation means; any other value is unknown.
using ExclusionType = uint8_t;
inline constexpr ExclusionType kExclusionTypeLocal = 7;  // the user's paths
inline constexpr ExclusionType kExclusionTypeCloud = 8;  // the cloud's paths and file names

// What GetGeneralOptions shows a network caller in place of a proxy
// password; sent back to SetGeneralOptions it keeps the stored password.
inline constexpr std::string_view kMaskedPassword = "********";

// Files larger than this are excluded without the MD5 of their content.
inline constexpr int64_t kExclusionHashLimit = 64 << 20;

// Error values, compared with Is().
const base::Error& ErrInvalidDuration();          // "invalid duration"
const base::Error& ErrInvalidPrimaryAction();     // "invalid primary action"
const base::Error& ErrInvalidSecondaryAction();   // "invalid secondary action"
const base::Error& ErrQuarantinePermission();     // "insufficient permission for quarantine actions"
const base::Error& ErrUnknownExclusionType();     // "unknown exclusion type"
const base::Error& ErrInsufficientPermission();   // "insufficient permission"
const base::Error& ErrLocalFnameNotAllowed();     // "invalid operation, local fname not allowed"
const base::Error& ErrWildcardNotAllowed();       // "wildcard not allowed"
const base::Error& ErrUnknownFeature();           // "unknown feature type"
// ErrAccessDenied() (schema/errors.h) for a failed permission check and
// ErrInvalidFormat() for a proxy server with one ":" and an empty side.

struct DefVersionInfo {
  std::string version;  // "0" until definitions were installed
  base::Time timestamp;
};

struct DefUpdateState {
  bool updating = false;
  int progress = 0;
};

// How many paths or names an Add took, and the result of saving the list.
struct ExclusionAddResult {
  int added = 0;
  base::Error error;
};

class SettingsManager {
 public:
  virtual ~SettingsManager() = default;

  // Releases nothing; always succeeds.
  virtual void Close() = 0;
  // Drops the user's path exclusions from memory (the stored list stays)
  // when `sc` lacks ExclusionActions.
  virtual base::Error SyncPermissions(const SecurityContext& sc) = 0;

  // ---- features ----
  // Copies of every status; SystemScan's copy is refreshed: active, ready
  // once definitions are installed, and the full-disk-access check's error.
  virtual Features GetFeatures() const = 0;
  virtual std::optional<FeatureStatus> GetFeatureStatus(FeatureType feature) const = 0;
  // Switching ActiveProtection, AppUpdate or DefUpdate needs ApState,
  // AppManageUpdates or DefManageUpdates; the same value needs nothing and
  // is saved again. A kind the record has no status for: ErrUnknownFeature.
  virtual base::Error SetFeatureState(const SecurityContext& sc, const FeatureState& state) = 0;
  // Replaces (or adds) the status of status.feature; no permission.
  virtual base::Error SetFeatureStatus(const FeatureStatus& status) = 0;

  // ---- definitions, scan action, definitions age, device ----
  virtual DefVersionInfo DefVersion() const = 0;
  virtual base::Error SetDefVersion(const std::string& version, base::Time timestamp) = 0;
  // In memory only: false and 0 after every start.
  virtual DefUpdateState DefUpdateStatus() const = 0;
  virtual void SetDefUpdateStatus(bool updating, int progress) = 0;
  virtual ScanAction GetScanAction() const = 0;
  virtual base::Error SetScanAction(ScanAction action) = 0;
  virtual std::chrono::nanoseconds GetMaxDefLag() const = 0;
  virtual base::Error SetMaxDefLag(std::chrono::nanoseconds lag) = 0;
  // The host's hardware UUID, upper case.
  virtual std::string DeviceId() const = 0;

  // ---- options ----
  // With the proxy user and password in plain text, for in-process readers.
  virtual GeneralOptions GetGeneralOptions() const = 0;
  // As a caller sees them: a network caller gets kMaskedPassword in place
  // of a non-empty proxy password.
  virtual GeneralOptions GetGeneralOptions(const SecurityContext& sc) const = 0;
  // Checks, in this order: a lifetime or the update period not above 0
  // (ErrInvalidDuration); an icon or update mode outside its enumeration;
  // then, for each changed field, its permission: scanReportTtl
  // ScanHistoryManage, quarantineTtl QuarantineManage, updates
  // AppManageUpdates, definitionUpdate DefManageUpdates, the proxy (server,
  // user or password) DefManageUpdates or AppManageUpdates; then the proxy
  // server's form. The server is kept trimmed, user and password encrypted
  // with the device key.
  virtual base::Error SetGeneralOptions(const SecurityContext& sc, const GeneralOptions& options) = 0;
  virtual ApOptions GetApOptions() const = 0;
  // ApActions; a primary action other than Exclude (and known); a secondary
  // action of Skip, Quarantine or Delete; QuarantineActions when either is
  // Quarantine.
  virtual base::Error SetApOptions(const SecurityContext& sc, const ApOptions& options) = 0;
  virtual ScheduledScansOptions GetScheduledScansOptions() const = 0;
  // ScheduleScanManage; then as SetApOptions, with Prompt also refused as
  // the primary action.
  virtual base::Error SetScheduledScansOptions(const SecurityContext& sc,
                                               const ScheduledScansOptions& options) = 0;

  // ---- exclusions ----
  // The internal identity reaches the user's list with kind 7 and the
  // cloud's with 8; any other caller needs ExclusionActions and reaches
  // only the user's list. Paths are kept as given and matched ignoring
  // case. A path that cannot be taken is logged ("rejected new path
  // exclusion") and skipped; the others are added. A relative path could
  // never match what a scan sees: the call is refused and adds nothing. So
  // it is when `stop` (the caller's call, the agent's stop) is cancelled
  // while files are read for their digests.
  virtual ExclusionAddResult AddExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                              const std::vector<std::string>& paths,
                                              const base::Context* stop = nullptr) = 0;
  // Sorted; empty when the caller may not see the list.
  virtual std::vector<std::string> GetExcludedPaths(const SecurityContext& sc, ExclusionType kind) const = 0;
  // Removes entries whose text equals a given one exactly.
  virtual base::Error RemoveExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                          const std::vector<std::string>& paths) = 0;
  // File names: only the internal identity, and only the cloud's list.
  virtual ExclusionAddResult AddExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                               const std::vector<std::string>& names) = 0;
  virtual std::vector<std::string> GetExcludedFnames(const SecurityContext& sc, ExclusionType kind) const = 0;
  virtual base::Error RemoveExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                           const std::vector<std::string>& names) = 0;
  // A "." is put in front when missing; no permission.
  virtual base::Error AddExcludedExt(const std::string& ext) = 0;
  virtual std::vector<std::string> GetExcludedExt() const = 0;
  // Memory only: reads the stored path list of `kind` again, or empties it.
  virtual base::Error LoadExcludedPaths(ExclusionType kind) = 0;
  virtual base::Error UnloadExcludedPaths(ExclusionType kind) = 0;
  // The predicate scans install (FsLayer::AddFilter): true leaves a path
  // out. It keeps the extension list of this moment and follows every
  // later change of the path and name lists; it may outlive the store.
  virtual platform::FilterPath ExclusionFilter() const = 0;
};

// Builds the store from what `store` holds ("settings", then the exclusion
// records); a record that is missing or empty leaves the defaults, the
// first that cannot be read or decoded fails. A missing "settings" is
// written with the defaults (a failure to write it is only logged). `store`
// must outlive the store.
base::Result<std::unique_ptr<SettingsManager>> NewSettingsManager(storage::Storage* store, log::Logger logger);

}  // namespace tavro::services
