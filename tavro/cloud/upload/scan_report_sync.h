// The scan-report upload: at each event synchronisation, the reports stored
// after the "scan_sync" mark, oldest first, one SendScanResult each. While a
// scheduled scan runs nothing is sent. A report of a scan that was not
// scheduled waits until its scan ended longer ago than the hold (ten
// minutes); from such a report on, the mark stays put for the rest of the
// pass, and reports sent after it are remembered in the forwarded filter,
// so the next pass, which lists them again, walks over them.
//
// As with detections, nothing goes before the agent is registered; a pass
// stops at a send that fails because the gateway is away, the mark staying
// on the last report accepted, so nothing is skipped; and a report the
// gateway refuses for what it is, or that keeps failing, is logged and
// passed over. A report whose threats would make the message too large is
// sent with its counters whole and its threat list cut to kThreatListLimit;
// threatsLeftOut tells the gateway how many threats were left out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "tavro/cloud/device_identity.h"
#include "tavro/cloud/upload/ap_sync.h"
#include "tavro/cloud/upload/forwarded_filter.h"
#include "tavro/cloud/upload/upload_common.h"
#include "tavro/cloud/work.h"
#include "tavro/services/history/scan_record.h"

namespace tavro::cloud::upload {

inline constexpr std::chrono::minutes kReportHold{10};

struct ScanSyncOptions {
  DeviceIdentityCache* device = nullptr;  // null: the process-wide identity
  base::Clock* clock = nullptr;           // null: the system clock
  // How long after its end a report of a scan that was not scheduled waits.
  std::chrono::nanoseconds hold = kReportHold;
};

class ScanReportSyncWork final : public Work {
 public:
  // cloud.newWorkScanReportSync: "failed to get device identity" and the
  // error when the identity cannot be had. `filter` outlives the work.
  // `failed` carries the report that stopped earlier passes (null: this
  // pass alone).
  static base::Result<std::unique_ptr<Work>> New(ForwardedFilter& filter, const log::Logger& logger,
                                                 const ScanSyncOptions& options,
                                                 std::shared_ptr<FailedEntry> failed = nullptr);
  ScanReportSyncWork(ForwardedFilter& filter, gw::DeviceIdentity did, log::Logger logger, ScanSyncOptions options,
                     std::shared_ptr<FailedEntry> failed = nullptr);

  base::Error Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) override;
  base::Result<std::vector<std::string>> Pending(AgentState& state, services::CoreServices& core) const;
  // The message without identity, device and policy; the threat list cut
  // to kThreatListLimit bytes.
  gw::ScanResult Message(const services::ScanRecord& report) const;

 private:
  // True when a scheduled scan is current (the pass then sends nothing).
  bool ScheduledScanRunning(services::CoreServices& core) const;

  ForwardedFilter& filter_;
  gw::DeviceIdentity did_;
  log::Logger logger_;
  ScanSyncOptions options_;
  std::shared_ptr<FailedEntry> failed_;
  std::string ver_;
};

// The factory of "scan_sync" with its filter and its FailedEntry (made
// once; every work it makes shares them). cloud.newWorkScanReportSyncFactory.
std::function<base::Result<std::unique_ptr<Work>>(const log::Logger&)> NewScanReportSyncFactory(
    ScanSyncOptions options = {});

}  // namespace tavro::cloud::upload
