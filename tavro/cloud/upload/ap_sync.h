// The detection upload: at each event synchronisation, every detection of
// the history recorded after the last one the gateway accepted, oldest
// first, one SendApEvent each. The accepted id is the "ap_sync" mark.
//
// A pass stops at the first send that fails: the mark stays on the last
// accepted detection, so the failed one and everything after it go at the
// next pass, in order. (Going on past a failure would move the mark over
// the failed detection, which would then never be sent.) Each send has the
// client's upload deadline, and a closing client fails the send in flight,
// which ends the pass.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tavro/cloud/device_identity.h"
#include "tavro/cloud/upload/upload_common.h"
#include "tavro/cloud/work.h"

namespace tavro::cloud::upload {

// What a pass reads once for all its messages.
struct PassValues {
  gw::AgentIdentity identity;
  std::string policy_uuid;
  std::string agent_version;
  std::string installed_defs;  // for detections without their own version
};

class ApSyncWork final : public Work {
 public:
  // cloud.newWorkApSync: gathers the device identity (from `device`, or the
  // process-wide one when null); "failed to get device identity" and the
  // error when it cannot be had.
  static base::Result<std::unique_ptr<Work>> New(const log::Logger& logger, DeviceIdentityCache* device = nullptr);
  ApSyncWork(gw::DeviceIdentity did, log::Logger logger) : did_(std::move(did)), logger_(std::move(logger)) {}

  base::Error Execute(GatewayClient& client, AgentState& state, services::CoreServices& core) override;
  // The ids to send, oldest first.
  base::Result<std::vector<std::string>> Pending(AgentState& state, services::CoreServices& core) const;
  // The message of one detection.
  gw::ActiveProtectionThreat Message(const services::ApEvent& event, const PassValues& pass) const;

 private:
  gw::DeviceIdentity did_;
  log::Logger logger_;
};

// The device identity message from `device` (null: the process-wide cache).
base::Result<gw::DeviceIdentity> GatherDevice(DeviceIdentityCache* device);

}  // namespace tavro::cloud::upload
