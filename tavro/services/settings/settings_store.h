// The settings store behind SettingsManager (settings_manager.h): the
// settings record under one reader-writer lock, the exclusion lists beside
// it (exclusions.h), the definitions state in memory.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/log/logger.h"
#include "tavro/services/settings/exclusions.h"
#include "tavro/services/settings/settings_record.h"
#include "tavro/services/settings_manager.h"
#include "tavro/storage/storage.h"

namespace tavro::services {

// Getters answer from memory, and the record's setters go through CommitLocked, so memory and
// storage change together or not at all. The exclusion lists behave differently: an add whose save
// fails stays in memory and still returns the error. The record, extensions and definitions state
// share mu_, while the path and name lists lock themselves.
class SettingsStore final : public SettingsManager {
 public:
  // Reads the record and the lists from `store` (see NewSettingsManager).
  static base::Result<std::unique_ptr<SettingsStore>> Open(storage::Storage* store, log::Logger logger);

  void Close() override;
  // Unloads the user's local paths from memory when `sc` lacks ExclusionActions. The stored list
  // and the cloud list stay as they are.
  base::Error SyncPermissions(const SecurityContext& sc) override;

  Features GetFeatures() const override;
  std::optional<FeatureStatus> GetFeatureStatus(FeatureType feature) const override;
  base::Error SetFeatureState(const SecurityContext& sc, const FeatureState& state) override;
  // Replaces the whole status without a permission check, whereas SetFeatureState changes the
  // active flag alone and checks the caller.
  base::Error SetFeatureStatus(const FeatureStatus& status) override;

  DefVersionInfo DefVersion() const override;
  base::Error SetDefVersion(const std::string& version, base::Time timestamp) override;
  DefUpdateState DefUpdateStatus() const override;
  // Returns nothing because nothing is saved: after a restart the state is again not updating,
  // progress 0.
  void SetDefUpdateStatus(bool updating, int progress) override;
  ScanAction GetScanAction() const override;
  base::Error SetScanAction(ScanAction action) override;
  std::chrono::nanoseconds GetMaxDefLag() const override;
  base::Error SetMaxDefLag(std::chrono::nanoseconds lag) override;
  std::string DeviceId() const override;

  GeneralOptions GetGeneralOptions() const override;
  // Masks a non-empty proxy password unless `sc` is the internal identity; the overload without a
  // context returns plain text.
  GeneralOptions GetGeneralOptions(const SecurityContext& sc) const override;
  base::Error SetGeneralOptions(const SecurityContext& sc, const GeneralOptions& options) override;
  ApOptions GetApOptions() const override;
  base::Error SetApOptions(const SecurityContext& sc, const ApOptions& options) override;
  ScheduledScansOptions GetScheduledScansOptions() const override;
  base::Error SetScheduledScansOptions(const SecurityContext& sc, const ScheduledScansOptions& options) override;

  ExclusionAddResult AddExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                      const std::vector<std::string>& paths,
                                      const base::Context* stop = nullptr) override;
  // Has no way to report an error, so a refused caller gets an empty list.
  std::vector<std::string> GetExcludedPaths(const SecurityContext& sc, ExclusionType kind) const override;
  base::Error RemoveExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                  const std::vector<std::string>& paths) override;
  ExclusionAddResult AddExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                       const std::vector<std::string>& names) override;
  std::vector<std::string> GetExcludedFnames(const SecurityContext& sc, ExclusionType kind) const override;
  base::Error RemoveExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                   const std::vector<std::string>& names) override;
  base::Error AddExcludedExt(const std::string& ext) override;
  std::vector<std::string> GetExcludedExt() const override;
  base::Error LoadExcludedPaths(ExclusionType kind) override;
  base::Error UnloadExcludedPaths(ExclusionType kind) override;
  platform::FilterPath ExclusionFilter() const override;

  // Files above this size are excluded without their MD5 (tests lower it).
  void SetHashLimitForTesting(int64_t limit) { hash_limit_ = limit; }

 private:
  SettingsStore(storage::Storage* store, log::Logger logger);

  // Copies the record, lets `change` alter the copy, saves it and makes it
  // current when the save succeeded. The caller holds mu_ exclusively.
  base::Error CommitLocked(const std::function<void(SettingsRecord&)>& change);
  // Works on a copy: the system scan status is computed anew for each read, and the stored one is
  // left alone.
  FeatureStatus RefreshedLocked(const FeatureStatus& s) const;
  // Checks the caller's right before the kind, so a caller without it gets "access denied" even
  // for an unknown kind. The pointer is borrowed from the members below.
  base::Result<PathExclusions*> PathList(const SecurityContext& sc, ExclusionType kind) const;
  // Stricter than PathList: a caller other than the internal identity is refused even with every
  // permission.
  base::Result<FnameExclusions*> FnameList(const SecurityContext& sc, ExclusionType kind) const;

  // Not owned; it must outlive this object.
  storage::Storage* const store_;
  const log::Logger logger_;
  // Not guarded by mu_, so change it before other threads use the store.
  int64_t hash_limit_ = kExclusionHashLimit;

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  SettingsRecord state_ = SettingsRecord::Defaults();
  // Kept sorted. A filter copies it when made, so later additions show only in new filters.
  std::vector<std::string> ex_ext_;
  std::string def_version_;
  base::Time def_timestamp_;
  bool def_updating_ = false;
  int def_progress_ = 0;

  // Each list guards itself; shared with the filters handed out.
  const std::shared_ptr<PathExclusions> ex_paths_;
  const std::shared_ptr<PathExclusions> ex_paths_cloud_;
  const std::shared_ptr<FnameExclusions> ex_fnames_cloud_;
};

}  // namespace tavro::services
