// services.ScanPlugin: the agent's one front for scanning and real-time
// protection, and the plugin's process-wide values (detection ids and the
// counter of on-access requests answered by a scan already running).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "tavro/services/schema/errors.h"
#include "tavro/services/schema/tavro.pb.h"

namespace tavro::services {

class ApActivityMonitor;
class ScanVisitor;


using ScanEventChannel = base::Channel<::services::ScanEvent>;

class ScanPlugin {
 public:
  virtual ~ScanPlugin() = default;

  // Process exclusions of on-access scanning; values of 0 or less are ignored.
  virtual base::Error ApExcludeProcess(int64_t add, int64_t remove) = 0;
  virtual base::Error ApFlushCache() = 0;
  virtual bool ApHealthy() = 0;
  // `monitor` must outlive the run of protection it starts (until ApStop
  // or Close).
  virtual base::Error ApStart(ApActivityMonitor* monitor) = 0;
  virtual base::Error ApStop() = 0;
  virtual void Close() = 0;
  virtual bool IsApRunning() = 0;
  // Starts one scan on a worker of its own and returns at once. The
  // channel is unbuffered: the caller reads it until it is closed, which
  // happens after the visitor's OnEnd and OnSummary. `ctx` cancels the
  // scan; `opts` may be null; null `ctx` or `visitor` is "invalid argument".
  virtual base::Result<std::shared_ptr<ScanEventChannel>> Scan(
      const base::Context* ctx, ::services::ScanType type, ::services::ScanAction action,
      const ::services::ScanCreateRequest_Options* opts, const std::vector<std::string>& locations,
      std::shared_ptr<ScanVisitor> visitor) = 0;
  virtual base::Error SwitchDb(const std::string& folder) = 0;
  virtual base::Error SyncSettings() = 0;
};

// Seeds the detection ids with the start time and publishes the debug
// variable "ScanApDupHits". Once, at start, before the first detection.
void InitScanPluginValues();

// The id of a new on-access detection: the largest signed 64-bit number
// minus a counter that starts at the start time in nanoseconds and grows by
// one per call, in lower-case hexadecimal; later ids are smaller.
std::string NextApEventId();

// The counter behind an id of the form above (16 lower-case hexadecimal
// digits above 4000000000000000, the form every id keeps until 2116);
// nullopt for any other text.
std::optional<int64_t> IdCounter(std::string_view id);
// Raises the detection id counter (never lowers it) so that the next id
// sorts before `newest`, the newest stored detection's id: ids made after
// the clock stepped back must still sort before the stored ones, which the
// uploads walk in that order. False for an id not of the form (ignored).
bool SeedApEventIdsAfter(std::string_view newest);
// Raises `counter` to at least `floor`.
void RaiseCounter(std::atomic<int64_t>& counter, int64_t floor);

// On-access requests answered by a scan of the same file already running.
std::atomic<int64_t>& ApDupScanHits();

}  // namespace tavro::services
