// agent.scanManager: every live on-demand scan between its creation and its
// end. It registers and starts scans through the scan plugin and hands the
// caller a loop that forwards the scan's events to the caller's stream and,
// at the end, saves the scan's record in the scan history.
//
// Pause, resume and stop reach a running loop through a mailbox of the
// loop's own: posting never blocks and never waits for the loop, so no
// operation holds the manager's lock while a loop could be waiting for it.
// A loop that is ending or has ended closes its mailbox and ignores late
// notices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "core/log/logger.h"
#include "tavro/services/core_services.h"
#include "tavro/services/history/scan_record.h"
#include "tavro/services/rpc/tavro_agent_server.h"
#include "tavro/services/scan_plugin.h"
#include "tavro/services/schema/security_context.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::agent {

enum class ScanState : int { kCreated = 0, kRunning = 1, kSuspended = 2, kStopped = 3 };

const base::Error& ErrScanNotFound();    // "scan not found"
const base::Error& ErrScanStarted();     // "scan already started"
const base::Error& ErrScanNotPaused();   // "scan not paused"
const base::Error& ErrScanNotRunning();  // "scan not running"

// The meta key that marks a scan started by the scheduler, and the key of
// the scheduler's own scan id; only in-process callers may set them.
inline constexpr const char* kScheduledScanKey = "scheduled-scan";
inline constexpr const char* kScanIdKey = "scanId";

// More locations than this in one request are refused.
inline constexpr size_t kMaxScanLocations = 4096;

// Refuses more than kMaxScanLocations locations, and any location that is
// not valid UTF-8, not absolute or (with `must_exist`) not there.
template <typename Locations>
base::Error CheckScanLocations(const Locations& locations, bool must_exist);
// "invalid scan type" for a value other than Quick, Full or Custom.
base::Error CheckScanType(int type);

// The id for a counter value: INT64_MAX minus it, lower-case hexadecimal.
std::string FormatScanId(uint64_t counter);
// A new id from the process-wide counter seeded with the start time.
std::string NextScanId();
// Raises the counter (never lowers it) so that new ids sort before the
// newest report in `history` (may be null), also after the clock stepped
// back: the uploads walk the reports in id order.
void SeedScanIds(services::ScanHistory* history);

using ScanEventStream = services::ServerStream<::services::ScanEvent>;

// Runs on the caller's thread until the scan ends, is paused (a foreground
// scan) or stopped, or the caller goes away. Must not be called after its
// manager has been destroyed; the manager's destructor waits for the loops
// that are running.
using ScanEventLoop = std::function<base::Error(services::CoreServices*, ScanEventStream&)>;

// Where the loop hands the threats it collected for remediation. Remediation
// proper is not built yet: the default does nothing and reports nothing.
struct RemediationAction {
  std::string event_id;
  ::services::ScanAction action = ::services::Skip;
};
struct RemediationResult {
  std::string event_id;
  ::services::ScanAction action = ::services::Skip;
  bool success = false;
  std::string reason;
};
using Remediator = std::function<std::vector<RemediationResult>(
    const services::SecurityContext& sc, services::CoreServices* core, const std::string& scan_id,
    const std::vector<RemediationAction>& actions, const services::ScanRecordPtr& record)>;

class ScanManager {
 public:
  // A maximum suspension of 0 means 180 s; a negative one collects nothing.
  ScanManager(std::chrono::nanoseconds max_suspend, log::Logger logger,
              base::Clock* clock = &base::Clock::System());
  ~ScanManager();
  ScanManager(const ScanManager&) = delete;
  ScanManager& operator=(const ScanManager&) = delete;

  base::Result<std::string> Create(const ::services::ScanCreateRequest* request, ::services::ScanAction action);
  base::Result<ScanEventLoop> Start(const std::string& id, services::CoreServices* core);
  base::Error Suspend(const std::string& id);
  // A loop for a foreground scan; none (and success) for a scheduled one.
  base::Result<std::optional<ScanEventLoop>> Resume(const std::string& id);
  base::Error Delete(const std::string& id);
  // (kStopped, false) for an unknown id.
  std::pair<ScanState, bool> State(const std::string& id);
  // "scheduled-scan" is "true"; false for an unknown id.
  bool IsScheduledScan(const std::string& id);
  // One pass of the collector: removes the scans paused, or created and
  // never started, for longer than the maximum suspension.
  void CollectSuspended();
  size_t LiveScans();

  void SetRemediator(Remediator r) { remediate_ = std::move(r); }
  std::chrono::nanoseconds MaxSuspend() const { return max_suspend_; }

 private:
  enum class Ended { kGone, kKeptPaused, kEnded };
  // Removes the scan; with `keep_paused` a scan paused meanwhile stays for
  // its resume. One lock decides, so a pause racing the end either lands
  // first and is kept, or finds no scan.
  Ended End(const std::string& id, bool keep_paused);

  struct Mailbox;
  struct Instance;

  ScanEventLoop MakeLoop(const std::shared_ptr<Instance>& inst);
  base::Error RunLoop(const std::shared_ptr<Instance>& inst, const std::shared_ptr<Mailbox>& box,
                      services::CoreServices* core, ScanEventStream& stream);
  // Cancels the scan and discards what it still sends; never under mu_.
  static void CancelAndDrain(const std::shared_ptr<Instance>& inst);
  void Transition(Instance& inst, ScanState s);
  void CollectorLoop();

  const std::chrono::nanoseconds max_suspend_;
  log::Logger logger_;
  base::Clock* clock_;
  Remediator remediate_;

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Instance>> scans_;

  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  // Loops running now; the destructor waits for them to end.
  int active_loops_ = 0;
  std::thread collector_;
};

}  // namespace tavro::agent
