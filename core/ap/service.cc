/*
 * Puts the path policy in front of one notification source and controls that source's life. New
 * picks either a test directory or the driver behind an Sdk, and StartNotify wraps the caller's
 * callback so that the policy answers first. Exclusions go to the source and cache flushes to the
 * Sdk. Close tears down the source before the Sdk it came from, and the methods that use either
 * one check for null afterwards.
 */
#include "core/ap/service.h"

#include "core/ap/fs_notification_source.h"
#include "core/ap/sdk_notification_source.h"

namespace tavro::ap {

// Built on first use, which the language makes thread-safe, and returned by reference so that
// callers compare against one object.
const base::Error& ErrSourceNotStarted() {
  static const base::Error e = base::Error::New("source not started");
  return e;
}
const base::Error& ErrSourceAlreadyStarted() {
  static const base::Error e = base::Error::New("source already started");
  return e;
}

base::Result<std::unique_ptr<Service>> Service::New(const Config& config, log::Logger log) {
  log::Logger sdk_log = log.With({{"comp", "apsdk"}});
  log::Logger fs_log = sdk_log.With({{"comp", "fs"}});
  // Set before the source is built, so that package code logging during construction already uses
  // this logger.
  SetPackageLogger(sdk_log);

  std::unique_ptr<Sdk> sdk;
  std::shared_ptr<NotificationSource> source;
  if (!config.test_source.empty()) {
    // Stands in for kernel protection, which is then off.
    log.Warn("using ap test source", {{"path", config.test_source}});
    // No Sdk is made on this path, so sdk_ stays null and FlushCache has nothing to do.
    auto fs = FsNotificationSource::New(config.test_source);
    if (!fs.ok()) return fs.error();
    source = std::move(fs.value());
  } else {
    auto s = Sdk::New(config.sdk.lib, config.sdk.threads, sdk_log);
    if (!s.ok()) return s.error();
    sdk = std::move(s.value());
    auto src = sdk->NewSource();
    if (!src.ok()) {
      // Sdk::New has already loaded the library, so it is closed before the error is returned.
      sdk->Close();
      return src.error();
    }
    source = std::move(src.value());
  }
  auto policy = std::make_shared<FsPolicy>(config.protect, fs_log);
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<Service>(new Service(std::move(sdk), std::move(policy), std::move(log), std::move(source)));
}

Service::~Service() { Close(); }

bool Service::IsRunning() { return source_ && source_->IsActive(); }

bool Service::IsHealthy() { return source_ && source_->Verify(); }

base::Error Service::StartNotify(OnAccessCallback callback) {
  if (!source_) return ErrSourceNotStarted();
  if (source_->IsActive()) return ErrSourceAlreadyStarted();
  // An empty callback is passed on as nullptr, since the wrapper would otherwise call it for an
  // unprotected path.
  if (!callback) return source_->Start(nullptr);
  // The wrapper shares ownership of the policy, so a request still in flight keeps it alive, and
  // paths added later apply without a restart.
  return source_->Start([policy = fs_policy_, cb = std::move(callback)](
                            int64_t pid, std::string_view path, int64_t flags, uint64_t size,
                            int64_t seq) -> int64_t {
    if (policy->IsProtected(path)) return 2;
    return cb(pid, path, flags, size, seq);
  });
}

base::Error Service::StopNotify() {
  if (source_ && source_->IsActive()) return source_->Stop();
  return {};
}

base::Error Service::FlushCache() {
  if (!sdk_) return {};
  return sdk_->InvalidateCache();
}

base::Result<bool> Service::ExcludePid(int64_t pid) {
  // Exclusions are not stored here for a later start, so a call without an active source is
  // refused.
  if (!source_ || !source_->IsActive()) return ErrSourceNotStarted();
  return source_->ExcludePid(pid);
}

base::Result<bool> Service::RemoveExcludedPid(int64_t pid) {
  if (!source_ || !source_->IsActive()) return ErrSourceNotStarted();
  return source_->RemoveExcludedPid(pid);
}

base::Error Service::ProtectPath(std::string_view path) {
  fs_policy_->Protect(path);
  return {};
}

base::Error Service::ExceptPath(std::string_view path) {
  fs_policy_->Except(path);
  return {};
}

void Service::Close() {
  if (source_) {
    // Requests stop before the driver is stopped and the library unloaded.
    if (source_->IsActive()) {
      base::Error err = source_->Stop();
      // A failed stop is logged and the teardown goes on, so the library is still released.
      if (err) log_.Warn("stop on close failed", {err});
    }
    if (base::Error err = source_->Close()) log_.Warn("source close failed", {err});
    source_.reset();
  }
  if (sdk_) {
    sdk_->Close();
    sdk_.reset();
  }
}

}  // namespace tavro::ap
