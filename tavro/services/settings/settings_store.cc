/*
 * Keeps the agent's settings in memory, answers reads from there and writes changes through to the
 * store. The settings record, the copies of the definitions version, the update progress and the
 * extension list are guarded by mu_; the path and file-name lists do their own locking and are
 * reached through PathList and FnameList, which decide who may use them. Setters of the record
 * check their input and the caller's rights, then pass through CommitLocked, which saves before it
 * changes memory. Open must have loaded everything before the object is used.
 */
#include "tavro/services/settings/settings_store.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "core/platform/machine.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/settings/device_crypt.h"

namespace tavro::services {
namespace {

using storage::StoreType;

// The longest proxy server, user or password taken, in bytes.
constexpr size_t kMaxProxyText = 1024;

// Names what is accepted instead of what is not, so Prompt, Exclude and numbers the enum does not
// know are all refused.
bool ValidSecondaryAction(ScanAction a) { return a == Skip || a == Quarantine || a == Delete; }

// Checks the two actions of a scan option group (AP or scheduled scans).
base::Error CheckActions(const SecurityContext& sc, ScanAction primary, ScanAction secondary,
                         bool prompt_allowed) {
  // Exclude is refused for both option groups. Prompt depends on the caller: SetApOptions allows
  // it and SetScheduledScansOptions does not.
  if (!ScanAction_IsValid(primary) || primary == Exclude || (!prompt_allowed && primary == Prompt)) {
    return ErrInvalidPrimaryAction();
  }
  if (!ValidSecondaryAction(secondary)) return ErrInvalidSecondaryAction();
  // Quarantine in either place needs this right in addition to the one the setter has already
  // asserted. A primary Delete with a secondary Quarantine is therefore refused without it.
  if ((primary == Quarantine || secondary == Quarantine) && !sc.Check({QuarantineActions})) {
    return ErrQuarantinePermission();
  }
  return {};
}

// The stored form of a proxy user or password: the device-encrypted bytes
// in lower-case hexadecimal; empty stays empty.
base::Result<std::string> EncryptCredential(const std::string& plain) {
  if (plain.empty()) return std::string();
  auto sealed = DeviceEncrypt(plain);
  if (!sealed.ok()) return sealed.error().Prefix("encrypting proxy credentials");
  return base::HexEncode(*sealed);
}

// The plain text of a stored credential; one that does not decode or
// decrypt (another machine's, or altered) reads as empty.
std::string DecryptCredential(const std::string& stored) {
  if (stored.empty()) return "";
  auto bytes = base::HexDecode(stored);
  if (!bytes) return "";
  auto plain = DeviceDecrypt(*bytes);
  // There are two ways to have no text: decryption returned an error, or it succeeded without
  // yielding a value. Both must be ruled out before the double dereference below.
  if (!plain.ok() || !*plain) return "";
  return **plain;
}

}  // namespace

// This accessor and those below each return one static object made on the first call, so the
// reference stays valid for the life of the process and callers can test an error against it with
// Is().
const base::Error& ErrInvalidDuration() {
  static const base::Error err = base::Error::New("invalid duration");
  return err;
}
const base::Error& ErrInvalidPrimaryAction() {
  static const base::Error err = base::Error::New("invalid primary action");
  return err;
}
const base::Error& ErrInvalidSecondaryAction() {
  static const base::Error err = base::Error::New("invalid secondary action");
  return err;
}
const base::Error& ErrQuarantinePermission() {
  static const base::Error err = base::Error::New("insufficient permission for quarantine actions");
  return err;
}
const base::Error& ErrUnknownExclusionType() {
  static const base::Error err = base::Error::New("unknown exclusion type");
  return err;
}
const base::Error& ErrInsufficientPermission() {
  static const base::Error err = base::Error::New("insufficient permission");
  return err;
}
const base::Error& ErrLocalFnameNotAllowed() {
  static const base::Error err = base::Error::New("invalid operation, local fname not allowed");
  return err;
}
const base::Error& ErrWildcardNotAllowed() {
  static const base::Error err = base::Error::New("wildcard not allowed");
  return err;
}
const base::Error& ErrUnknownFeature() {
  static const base::Error err = base::Error::New("unknown feature type");
  return err;
}

base::Result<std::unique_ptr<SettingsManager>> NewSettingsManager(storage::Storage* store, log::Logger logger) {
  auto s = SettingsStore::Open(store, std::move(logger));
  if (!s.ok()) return s.error();
  return std::unique_ptr<SettingsManager>(std::move(*s));
}

// Reads nothing from the store; Open does that, because a constructor could not return the error.
// The lists are shared pointers so that ExclusionFilter can hand them on to the filter it builds.
SettingsStore::SettingsStore(storage::Storage* store, log::Logger logger)
    : store_(store),
      logger_(std::move(logger)),
      ex_paths_(std::make_shared<PathExclusions>(store, std::string(kExcludedPathKey))),
      ex_paths_cloud_(std::make_shared<PathExclusions>(store, std::string(kCloudExcludedPathKey))),
      ex_fnames_cloud_(std::make_shared<FnameExclusions>(store, std::string(kCloudExcludedFnameKey))) {}

// A record that cannot be read fails the whole call, and the half-loaded object is destroyed with
// s. A failure to save the defaults is only logged, since the agent can run on the values in
// memory.
base::Result<std::unique_ptr<SettingsStore>> SettingsStore::Open(storage::Storage* store, log::Logger logger) {
  std::unique_ptr<SettingsStore> s(new SettingsStore(store, std::move(logger)));
  auto found = store->Get(StoreType::kSvccfg, kSettingsKey, s->state_);
  if (!found.ok()) return found.error();
  // A fresh home gets the defaults on disk, so that what the agent runs with
  // can be read there from the first start on.
  if (!*found) {
    if (base::Error err = store->Save(StoreType::kSvccfg, kSettingsKey, s->state_)) {
      s->logger_.Error("failed to save default settings", {err});
    }
  }
  TAVRO_RETURN_IF_ERROR(s->ex_paths_->Load());
  TAVRO_RETURN_IF_ERROR(s->ex_paths_cloud_->Load());
  TAVRO_RETURN_IF_ERROR(s->ex_fnames_cloud_->Load());
  // Set before the read, so that a home with no stored extension list starts with the built-in
  // ones.
  s->ex_ext_ = BuiltInExcludedExt();
  found = store->Get(StoreType::kSvccfg, kExcludedExtKey, s->ex_ext_);
  if (!found.ok()) return found.error();
  std::sort(s->ex_ext_.begin(), s->ex_ext_.end());
  // These copies are what DefVersion() returns, while RefreshedLocked looks at state_.
  // SetDefVersion has to keep the two in step.
  s->def_version_ = s->state_.def_version;
  s->def_timestamp_ = s->state_.def_timestamp;
  return s;
}

// Changes to the settings record are saved before their setter returns, so there is nothing to
// flush.
void SettingsStore::Close() {}

// Without the right to manage exclusions, the local path exclusions are dropped from memory while
// the stored list stays. With the right nothing happens here; a list unloaded earlier comes back
// through LoadExcludedPaths.
base::Error SettingsStore::SyncPermissions(const SecurityContext& sc) {
  if (!sc.Check({ExclusionActions})) return UnloadExcludedPaths(kExclusionTypeLocal);
  return {};
}

// The caller must hold mu_ exclusively, because state_ is read here and then replaced. The change
// is made on a copy and takes effect only after the save: if that fails, readers go on seeing the
// old record and the setter returns the error. A new setter should come through here and not write
// to state_ itself.
base::Error SettingsStore::CommitLocked(const std::function<void(SettingsRecord&)>& change) {
  SettingsRecord copy = state_;
  change(copy);
  TAVRO_RETURN_IF_ERROR(store_->Save(StoreType::kSvccfg, kSettingsKey, copy));
  state_ = std::move(copy);
  return {};
}

// ---- features ----

FeatureStatus SettingsStore::RefreshedLocked(const FeatureStatus& stored) const {
  FeatureStatus s = stored;
  // Other features are returned as stored. For SystemScan the stored flags are worked out anew on
  // each read, since the definitions and the disk access may have changed after they were saved.
  // With version "0" and no full disk access the result is active, not ready, and in error with
  // the reason filled in.
  if (s.feature() != SystemScan) return s;
  s.set_active(true);
  s.set_ready(state_.def_version != "0");
  s.set_error(false);
  s.clear_reason();
  if (base::Error err = platform::CheckFullDiskAccess()) {
    s.set_error(true);
    s.set_reason(err.Text());
  }
  return s;
}

Features SettingsStore::GetFeatures() const {
  std::shared_lock lock(mu_);
  Features out;
  // The statuses come out in the order of their feature numbers, which is the order of the map.
  // The lock stays held because RefreshedLocked also reads the definitions version.
  for (const auto& [kind, status] : state_.features) *out.add_status() = RefreshedLocked(status);
  return out;
}

std::optional<FeatureStatus> SettingsStore::GetFeatureStatus(FeatureType feature) const {
  std::shared_lock lock(mu_);
  auto it = state_.features.find(feature);
  if (it == state_.features.end()) return std::nullopt;
  return RefreshedLocked(it->second);
}

base::Error SettingsStore::SetFeatureState(const SecurityContext& sc, const FeatureState& state) {
  std::unique_lock lock(mu_);
  auto it = state_.features.find(state.feature());
  // Nothing to compare with: a kind the record never had is refused rather
  // than switched without a permission check.
  if (it == state_.features.end()) return ErrUnknownFeature();
  // A right is asked for only when the flag really changes, so sending back the current state
  // passes without one. The comparison and the save share one exclusive lock, which keeps another
  // setter from changing the flag in between.
  if (it->second.active() != state.active()) {
    switch (state.feature()) {
      case ActiveProtection: TAVRO_RETURN_IF_ERROR(sc.Assert({ApState})); break;
      case AppUpdate: TAVRO_RETURN_IF_ERROR(sc.Assert({AppManageUpdates})); break;
      case DefUpdate: TAVRO_RETURN_IF_ERROR(sc.Assert({DefManageUpdates})); break;
      default: break;
    }
  }
  // Changes the active flag alone; the other fields of the stored status stay as they are.
  return CommitLocked([&](SettingsRecord& r) { r.features[state.feature()].set_active(state.active()); });
}

// Replaces the status whole and adds the kind if the record has none, after which SetFeatureState
// accepts it too. There is no security context here, so no right is checked.
base::Error SettingsStore::SetFeatureStatus(const FeatureStatus& status) {
  std::unique_lock lock(mu_);
  return CommitLocked([&](SettingsRecord& r) { r.features[status.feature()] = status; });
}

// ---- definitions, scan action, definitions age, device ----

DefVersionInfo SettingsStore::DefVersion() const {
  std::shared_lock lock(mu_);
  return {def_version_, def_timestamp_};
}

base::Error SettingsStore::SetDefVersion(const std::string& version, base::Time timestamp) {
  std::unique_lock lock(mu_);
  TAVRO_RETURN_IF_ERROR(CommitLocked([&](SettingsRecord& r) {
    r.def_version = version;
    r.def_timestamp = timestamp;
  }));
  // Updated only once the save has succeeded; after a failed one DefVersion() goes on reporting
  // the old version, in agreement with state_.
  def_version_ = version;
  def_timestamp_ = timestamp;
  return {};
}

DefUpdateState SettingsStore::DefUpdateStatus() const {
  std::shared_lock lock(mu_);
  return {def_updating_, def_progress_};
}

// Kept in memory only and never part of the record, so a restart begins without an update in
// progress carried over from the last run.
void SettingsStore::SetDefUpdateStatus(bool updating, int progress) {
  std::unique_lock lock(mu_);
  def_updating_ = updating;
  def_progress_ = progress;
}

ScanAction SettingsStore::GetScanAction() const {
  std::shared_lock lock(mu_);
  return state_.action;
}

base::Error SettingsStore::SetScanAction(ScanAction action) {
  std::unique_lock lock(mu_);
  return CommitLocked([&](SettingsRecord& r) { r.action = action; });
}

std::chrono::nanoseconds SettingsStore::GetMaxDefLag() const {
  std::shared_lock lock(mu_);
  return state_.max_def_lag;
}

base::Error SettingsStore::SetMaxDefLag(std::chrono::nanoseconds lag) {
  std::unique_lock lock(mu_);
  return CommitLocked([&](SettingsRecord& r) { r.max_def_lag = lag; });
}

std::string SettingsStore::DeviceId() const { return platform::MachineSerialNumber(); }

// ---- options ----

GeneralOptions SettingsStore::GetGeneralOptions() const {
  GeneralOptions o;
  {
    // The lock covers the copying alone. Decryption works on the copy afterwards and does not hold
    // up setters.
    std::shared_lock lock(mu_);
    o = state_.general;
  }
  // Without this test mutable_proxy() would create an empty proxy in options that have none.
  if (o.has_proxy()) {
    ProxyConfiguration* p = o.mutable_proxy();
    p->set_user(DecryptCredential(p->user()));
    p->set_password(DecryptCredential(p->password()));
  }
  return o;
}

GeneralOptions SettingsStore::GetGeneralOptions(const SecurityContext& sc) const {
  GeneralOptions o = GetGeneralOptions();
  // Internal callers get the password in plain text, others the mask, which SetGeneralOptions
  // understands as "leave it as it is". An empty password is not masked, so a caller can tell that
  // none is set.
  if (!sc.Internal() && o.has_proxy() && !o.proxy().password().empty()) {
    o.mutable_proxy()->set_password(std::string(kMaskedPassword));
  }
  return o;
}

// Replaces the whole group of general options, so the caller must send a complete message: one
// that sets only the icon has durations of 0 and is refused. Checks that need no current values
// come first; the rest run under the lock, and the record is touched only after all of them have
// passed.
base::Error SettingsStore::SetGeneralOptions(const SecurityContext& sc, const GeneralOptions& options) {
  if (options.quarantinettl() <= 0 || options.scanreportttl() <= 0 || options.definitionupdate() <= 0) {
    return ErrInvalidDuration();
  }
  if (!GeneralOptions_AppIcon_IsValid(options.icon())) return base::Errorf("invalid icon %d", options.icon());
  if (!GeneralOptions_AppUpdate_IsValid(options.updates())) {
    return base::Errorf("invalid update mode %d", options.updates());
  }
  // When options has no proxy, this is protobuf's empty default message. Compared with a stored
  // proxy that has a server, its empty server counts as a change, so removing a proxy takes the
  // same right as altering one.
  const ProxyConfiguration& asked = options.proxy();
  if (asked.server().size() > kMaxProxyText || asked.user().size() > kMaxProxyText ||
      asked.password().size() > kMaxProxyText) {
    return base::Error::New("proxy setting too long");
  }

  // Held from the comparison with the current values to the save.
  std::unique_lock lock(mu_);
  const GeneralOptions& cur = state_.general;
  // Each right is needed only if its own field differs: raising the scan report time from 14 to 30
  // asks for ScanHistoryManage and nothing else. A caller may therefore send back the values it
  // was shown along with the one it changes.
  if (options.scanreportttl() != cur.scanreportttl()) TAVRO_RETURN_IF_ERROR(sc.Assert({ScanHistoryManage}));
  if (options.quarantinettl() != cur.quarantinettl()) TAVRO_RETURN_IF_ERROR(sc.Assert({QuarantineManage}));
  if (options.updates() != cur.updates()) TAVRO_RETURN_IF_ERROR(sc.Assert({AppManageUpdates}));
  if (options.definitionupdate() != cur.definitionupdate()) TAVRO_RETURN_IF_ERROR(sc.Assert({DefManageUpdates}));

  // The proxy carries every definitions and application download, so
  // changing it takes the right to manage one of them. The masked password
  // a network caller was shown stands for the stored one.
  const bool masked = asked.password() == kMaskedPassword;
  // Trimmed before it is compared, so spaces around the stored server do not count as a change.
  const std::string server(base::TrimSpace(asked.server()));
  // Compared as plain text, because the record holds encrypted hexadecimal that a caller's text
  // would not match.
  const std::string cur_password = DecryptCredential(cur.proxy().password());
  // With the mask both sides of the later comparison are the current password, so the mask by
  // itself never counts as a change.
  const std::string password = masked ? cur_password : asked.password();
  const bool proxy_changed = server != cur.proxy().server() || asked.user() != DecryptCredential(cur.proxy().user()) ||
                             password != cur_password;
  if (proxy_changed && !sc.Check({DefManageUpdates}) && !sc.Check({AppManageUpdates})) return ErrAccessDenied();

  GeneralOptions next = options;
  if (options.has_proxy()) {
    const std::vector<std::string> parts = base::Split(server, ':');
    // Looks only at a server with a single colon: "host:" and ":3128" are refused for the missing
    // half. A plain "host" gives one part, and a text with more colons gives more than two; both
    // pass as they are.
    if (parts.size() == 2 && (parts[0].empty() || parts[1].empty())) return ErrInvalidFormat();
    ProxyConfiguration* p = next.mutable_proxy();
    p->set_server(server);
    auto user = EncryptCredential(asked.user());
    if (!user.ok()) return user.error();
    p->set_user(*user);
    if (masked) {
      // The stored text is carried over unchanged. Encrypting what the caller sent would replace
      // the real password with the mask, and encrypting cur_password would lose a stored one that
      // does not decrypt here.
      p->set_password(cur.proxy().password());
    } else {
      auto sealed = EncryptCredential(asked.password());
      if (!sealed.ok()) return sealed.error();
      p->set_password(*sealed);
    }
  }
  return CommitLocked([&](SettingsRecord& r) { r.general = std::move(next); });
}

ApOptions SettingsStore::GetApOptions() const {
  std::shared_lock lock(mu_);
  return state_.ap;
}

base::Error SettingsStore::SetApOptions(const SecurityContext& sc, const ApOptions& options) {
  TAVRO_RETURN_IF_ERROR(sc.Assert({ApActions}));
  // Checked before the lock is taken, as neither the rights nor the actions depend on the current
  // record.
  TAVRO_RETURN_IF_ERROR(CheckActions(sc, options.primaryaction(), options.secondaryaction(), true));
  std::unique_lock lock(mu_);
  return CommitLocked([&](SettingsRecord& r) { r.ap = options; });
}

ScheduledScansOptions SettingsStore::GetScheduledScansOptions() const {
  std::shared_lock lock(mu_);
  return state_.scheduled_scans;
}

base::Error SettingsStore::SetScheduledScansOptions(const SecurityContext& sc,
                                                    const ScheduledScansOptions& options) {
  TAVRO_RETURN_IF_ERROR(sc.Assert({ScheduleScanManage}));
  TAVRO_RETURN_IF_ERROR(CheckActions(sc, options.primaryaction(), options.secondaryaction(), false));
  std::unique_lock lock(mu_);
  return CommitLocked([&](SettingsRecord& r) { r.scheduled_scans = options; });
}

// ---- exclusions ----

base::Result<PathExclusions*> SettingsStore::PathList(const SecurityContext& sc, ExclusionType kind) const {
  // Callers that are not internal need ExclusionActions and even then reach only the local list.
  // The pointer returned still belongs to the store and must not outlive it.
  if (!sc.Internal()) {
    TAVRO_RETURN_IF_ERROR(sc.Assert({ExclusionActions}));
    if (kind == kExclusionTypeCloud) return ErrInsufficientPermission();
  }
  if (kind == kExclusionTypeLocal) return ex_paths_.get();
  if (kind == kExclusionTypeCloud) return ex_paths_cloud_.get();
  return ErrUnknownExclusionType();
}

base::Result<FnameExclusions*> SettingsStore::FnameList(const SecurityContext& sc, ExclusionType kind) const {
  // File-name lists are for internal callers, and only the cloud kind has one; asking for the
  // local kind gets an error of its own, distinct from that for an unknown kind.
  if (!sc.Internal()) return ErrInsufficientPermission();
  if (kind == kExclusionTypeCloud) return ex_fnames_cloud_.get();
  if (kind == kExclusionTypeLocal) return ErrLocalFnameNotAllowed();
  return ErrUnknownExclusionType();
}

namespace {

// Texts an exclusion cannot hold: too long for a path, or not UTF-8 (the
// stored form could not keep them as they are).
base::Error CheckExclusionText(const std::string& text) {
  if (text.size() > kMaxExclusionText) return base::Error::New("exclusion text too long");
  if (!base::ValidUtf8(text)) return base::Error::New("exclusion text is not valid utf-8");
  return {};
}

}  // namespace

ExclusionAddResult SettingsStore::AddExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                                   const std::vector<std::string>& paths,
                                                   const base::Context* stop) {
  if (paths.empty()) return {};
  auto list = PathList(sc, kind);
  if (!list.ok()) return {0, list.error()};
  // A relative path is matched against nothing a scan sees, and looked up
  // in the agent's own folder: the caller is told rather than left with an
  // exclusion that never works. Texts that are refused one by one below
  // (too long, not UTF-8, a pattern covering everything) keep that refusal.
  for (const std::string& path : paths) {
    // The test for empty must come first, since front() needs at least one character. "*" has no
    // leading slash but covers everything, so it goes on to be refused alone, while "a/b" ends the
    // call.
    if (path.empty() || path.front() == '/' || CheckExclusionText(path) ||
        CoversEveryPath(base::path::Clean(path))) {
      continue;
    }
    return {0, base::Errorf("relative exclusion path not allowed: \"%s\"", path.c_str())};
  }
  // Made before the list is locked: hashing a file may take a while.
  std::vector<std::pair<std::string, ExcludedPathInfo>> made;
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    // A placeholder only; both branches below assign it.
    base::Result<ExcludedPathInfo> entry = base::Error();
    if (base::Error bad = CheckExclusionText(path)) {
      entry = bad;
    } else {
      entry = MakeExcludedPathEntry(path, hash_limit_, stop);
    }
    // Asked before the entry's own error is looked at. Otherwise a stop during hashing would be
    // logged as a rejected path and the loop would go on to the next one. The list has not been
    // touched yet, hence the count of 0.
    if (stop != nullptr && stop->Cancelled()) return {0, stop->Err()};
    if (!entry.ok()) {
      logger_.Warn("rejected new path exclusion", {entry.error(), {"path", path}});
      continue;
    }
    made.emplace_back(path, std::move(*entry));
  }
  // Added in a single change. A path already in the list gets the new entry, and with it a digest
  // of the file as it is now. The count is of accepted texts, so a path given twice counts as 2
  // but leaves one entry.
  base::Error err = (*list)->Change([&](PathExclusions::Map& m) {
    for (auto& [path, entry] : made) m[path] = entry;
  });
  return {static_cast<int>(made.size()), err};
}

// A caller without the right to the list gets an empty result and no error, the same answer as for
// a list without entries.
std::vector<std::string> SettingsStore::GetExcludedPaths(const SecurityContext& sc, ExclusionType kind) const {
  auto list = PathList(sc, kind);
  return list.ok() ? (*list)->Keys() : std::vector<std::string>();
}

base::Error SettingsStore::RemoveExcludedPaths(const SecurityContext& sc, ExclusionType kind,
                                               const std::vector<std::string>& paths) {
  // An empty request succeeds before any right is checked, as in the other calls that add or
  // remove paths and names.
  if (paths.empty()) return {};
  auto list = PathList(sc, kind);
  return list.ok() ? (*list)->Remove(paths) : list.error();
}

ExclusionAddResult SettingsStore::AddExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                                    const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto list = FnameList(sc, kind);
  if (!list.ok()) return {0, list.error()};
  std::vector<std::string> made;
  // Refused names are logged and skipped one by one, so the rest of the request still goes through
  // and the count tells how many were taken.
  for (const std::string& name : names) {
    if (name.empty()) {
      logger_.Warn("rejected empty fname exclusion");
      continue;
    }
    if (base::Error bad = CheckExclusionText(name)) {
      logger_.Warn("rejected fname exclusion", {bad, {"fname", name}});
      continue;
    }
    made.push_back(name);
  }
  base::Error err = (*list)->Change([&](FnameExclusions::Map& m) {
    for (const std::string& name : made) m[name] = true;
  });
  return {static_cast<int>(made.size()), err};
}

std::vector<std::string> SettingsStore::GetExcludedFnames(const SecurityContext& sc, ExclusionType kind) const {
  auto list = FnameList(sc, kind);
  return list.ok() ? (*list)->Keys() : std::vector<std::string>();
}

base::Error SettingsStore::RemoveExcludedFnames(const SecurityContext& sc, ExclusionType kind,
                                                const std::vector<std::string>& names) {
  if (names.empty()) return {};
  auto list = FnameList(sc, kind);
  return list.ok() ? (*list)->Remove(names) : list.error();
}

base::Error SettingsStore::AddExcludedExt(const std::string& ext) {
  // "tmp" and ".tmp" both become ".tmp", so adding the second finds the first and returns without
  // a save. The comparison is exact, which makes ".TMP" an entry of its own.
  const std::string e = base::HasPrefix(ext, ".") ? ext : "." + ext;
  TAVRO_RETURN_IF_ERROR(CheckExclusionText(e));
  std::unique_lock lock(mu_);
  if (std::find(ex_ext_.begin(), ex_ext_.end(), e) != ex_ext_.end()) return {};
  ex_ext_.push_back(e);
  // Keeps the order Open establishes, so callers get the same sorted list before and after a
  // restart.
  std::sort(ex_ext_.begin(), ex_ext_.end());
  return store_->Save(StoreType::kSvccfg, kExcludedExtKey, ex_ext_);
}

std::vector<std::string> SettingsStore::GetExcludedExt() const {
  std::shared_lock lock(mu_);
  return ex_ext_;
}

// Reads the list from the store again, which also brings back one that was unloaded. A record that
// does not decode leaves the entries in memory as they were and its error is returned; a kind
// other than these two does nothing.
base::Error SettingsStore::LoadExcludedPaths(ExclusionType kind) {
  if (kind == kExclusionTypeLocal) return ex_paths_->Load();
  if (kind == kExclusionTypeCloud) return ex_paths_cloud_->Load();
  return {};
}

// Empties the list in memory only. The stored record is left alone, so LoadExcludedPaths can
// restore it.
base::Error SettingsStore::UnloadExcludedPaths(ExclusionType kind) {
  if (kind == kExclusionTypeLocal) ex_paths_->Unload();
  if (kind == kExclusionTypeCloud) ex_paths_cloud_->Unload();
  return {};
}

platform::FilterPath SettingsStore::ExclusionFilter() const {
  std::vector<std::string> exts;
  {
    std::shared_lock lock(mu_);
    exts = ex_ext_;
  }
  // The path and name lists are passed as the store's own shared objects, the extensions as a copy
  // made just above. An extension added later therefore needs a new filter. The lock is released
  // before the filter is built.
  return MakeExclusionFilter(ex_paths_, ex_paths_cloud_, ex_fnames_cloud_, exts);
}

}  // namespace tavro::services
