// agent.apManager: the judge of on-access detections. The scan plugin asks
// Filter, then Verdict, for every file in which a scan found a threat, on
// the protection library's workers while the accessing process waits.
//
// Filter lets through the browsers' temporary downloads (denied, nothing
// recorded) and the processes of excluded application bundles (allowed,
// nothing recorded). A process counts as such a bundle only when the
// platform vouches for the executable it runs (compat/code_identity.h); what
// a process says about itself is never enough.
//
// Verdict answers as soon as the action is known: the file is denied (or,
// for Skip, denied uncached) while the kernel waits, and the file itself is
// dealt with afterwards. Quarantine, deletion and the secondary action run
// on a remediation worker with a bounded queue, then the detection is
// recorded and broadcast on a small pool of workers of its own, in that
// order, as for a remediation on the caller's thread. Only a disinfection
// stays on the verdict's path, since its outcome is the verdict (a cleaned
// file is allowed). A burst of detections thus never holds the accessing
// processes for the time of the copies into the quarantine and the records:
// a writer waits for the scan only.
//
// When the remediation queue is full the file is still denied; the detection
// is recorded as pending, awaiting the user's decision like a prompt, so it
// is never lost nor allowed because the agent is busy. When the recording
// pool is full too, the record is written on the caller's thread and only
// its broadcast is dropped. A flood of detections never creates unbounded
// threads nor loses a record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/thread_pool.h"
#include "compat/code_identity.h"
#include "core/log/logger.h"
#include "core/platform/sys_layer.h"
#include "core/scan/results.h"
#include "tavro/services/ap_activity_monitor.h"
#include "tavro/services/cache/fs_ttl_cache.h"
#include "tavro/services/core_services.h"
#include "tavro/services/schema/schema.h"

namespace tavro::agent {

// Verdict codes for the on-access path.
inline constexpr int64_t kVerdictClean = 1;      // allowed, may be cached
inline constexpr int64_t kVerdictInfected = 2;   // denied, may be cached
inline constexpr int64_t kVerdictNone = 6;       // allowed, nothing cached
inline constexpr int64_t kVerdictDenied = 10;    // denied, nothing cached

struct ApManagerOptions {
  // How long a prompted path is not prompted again (below 1 s: 1 s).
  std::chrono::nanoseconds suppress{std::chrono::seconds(10)};
  std::vector<std::string> exclude_bundles{"com.tavro.macos.client"};
  // The process layer; null: the machine's, logging on the "ap" logger.
  std::shared_ptr<platform::SysLayer> sys;
  // Who vouches for a process's bundle; null: nobody is vouched for, so no
  // process is treated as an excluded bundle.
  std::shared_ptr<compat::CodeIdentity> identity;
  // The logger when the container has no log service (tests).
  std::optional<log::Logger> logger;
  // Workers that record and broadcast detections (0: the CPU count) and
  // how many detections may wait for them.
  size_t post_workers = 0;
  size_t post_queue = 256;
  // Workers that quarantine, delete or apply the secondary action after the
  // verdict was given, and how many detections may wait for them. The
  // quarantine store takes one file at a time: two workers keep it busy
  // while one of them inspects a file or hands a record over; more would
  // only wait for the store and take CPU from the scans of the accesses
  // still waiting.
  size_t remediation_workers = 2;
  size_t remediation_queue = 4096;
  base::Clock* clock = &base::Clock::System();
};

class ApManager final : public services::ApActivityMonitor {
 public:
  // The "ap" logger of the container's log service, the process layer, the
  // excluded bundles and the prompted-path cache; the first failure is
  // returned and nothing is built.
  static base::Result<std::unique_ptr<ApManager>> New(services::CoreServices* core, ApManagerOptions options);
  ~ApManager() override;
  ApManager(const ApManager&) = delete;
  ApManager& operator=(const ApManager&) = delete;

  // Stops the workers (detections queued are still remediated and
  // recorded; broadcasts still waiting are given up) and the cache's purge.
  // Later calls do nothing.
  void Close();

  std::pair<bool, int64_t> Filter(int64_t pid, const std::string& path, uint64_t size) override;
  int64_t Verdict(const ::services::ApEvent& event) override;

  // The user decided on `path`: a new detection of it prompts again.
  void ForgetPrompted(const std::string& path);

  // Broadcasts dropped because the workers' queue was full.
  int64_t DroppedBroadcasts() const { return dropped_.load(); }
  size_t PostWorkers() const { return pool_ ? pool_->Size() : 0; }
  // Detections left pending because the remediation queue was full.
  int64_t PendingRemediations() const { return pending_.load(); }
  // Paths prompted for whose suppression has not been purged yet.
  size_t PromptedPaths() const { return cache_->Size(); }

 private:
  // A detection whose file is dealt with after its verdict.
  struct Remedy {
    ::services::ApEvent ev;
    ::services::ApOptions options;
    std::optional<scan::FileStamp> identity;
    // The primary action (Delete or Quarantine) is still to be applied.
    bool primary_pending = false;
    // The primary action failed: the secondary one decides.
    bool primary_failed = false;
    bool remediated = false;
  };

  ApManager(services::CoreServices* core, log::Logger logger, std::shared_ptr<platform::SysLayer> sys,
            std::shared_ptr<compat::CodeIdentity> identity, std::set<std::string> bundles,
            std::chrono::nanoseconds suppress, size_t workers, size_t queue, size_t remediation_workers,
            size_t remediation_queue, base::Clock* clock);

  // On a remediation worker: the primary action when pending, the secondary
  // one when it failed, then the hand-off to recording.
  void Remediate(Remedy& r);
  // Queues the recording and broadcast of a finished detection; when the
  // pool is full (or closed) records it on this thread and drops the
  // broadcast.
  // The file of `key` is no longer being taken (empty: none was noted).
  void Taken(const std::string& key);
  void HandOff(const ::services::ApEvent& ev, ::services::ActivityEvent_Completion completion,
               const ::services::ApOptions& options);

  // Records the detection, then broadcasts it when notifications are on or
  // it awaits the user.
  void Post(const ::services::ApEvent& event, ::services::ActivityEvent_Completion completion,
            const ::services::ApOptions& options);
  // The process details of step "by": pid, its path and its display name.
  void FillProcess(::services::ApEvent& ev);

  services::CoreServices* core_;
  log::Logger logger_;
  std::shared_ptr<platform::SysLayer> sys_;
  std::shared_ptr<compat::CodeIdentity> identity_;
  // Filled at construction, only read afterwards.
  const std::set<std::string> xb_;
  base::Clock* clock_;
  std::unique_ptr<services::FsTtlCache> cache_;
  std::atomic<int64_t> dropped_{0};
  std::atomic<int64_t> pending_{0};
  // The files (path and identity) whose taking is queued or running: a file
  // is read again and again while it waits (its writer's close, a reader),
  // and each of those reads is denied without being taken or recorded twice.
  std::mutex taking_mu_;
  std::set<std::string> taking_;
  // Cancelled by Close: a broadcast waiting for the broadcaster gives up.
  base::Context done_;
  std::once_flag closed_;
  // Last: their workers stop before anything they use; the remediation
  // workers hand off to the recording pool, so they stop first.
  std::unique_ptr<base::ThreadPool> pool_;
  std::unique_ptr<base::ThreadPool> remedy_;
};

}  // namespace tavro::agent
